#!/bin/sh
# Makes the PCX and DCX files of this folder with ImageMagick 6 (Debian's
# imagemagick package) and netpbm, from the ITU charts of ../charts. Run once
# by hand; the tests read the committed files and never run this script.
#   usage: tests/data/pcx_autres/fabriquer.sh
set -eu
ici=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
tar -xJf "$ici/../charts/itu-charts.tar.xz" -C "$tmp"
convert=/usr/bin/convert  # ImageMagick itself, whatever stands first in PATH
bande() { pamcut -top "$2" -height "$3" "$tmp/itu$1.pbm" > "$tmp/$4.pbm"; }

# A bilevel source (GIF) gives a 1-bit PCX; the resolution asked for is written.
bande 1 1000 200 a
"$convert" "$tmp/a.pbm" "$tmp/a.gif"
"$convert" "$tmp/a.gif" -units PixelsPerInch -density 200 "$ici/im_1bit_200dpi.pcx"
# A PBM source gives a 24-bit PCX (three 8-bit planes), resolution fields 0.
bande 1 600 64 b
"$convert" "$tmp/b.pbm" "$ici/im_rgb_sans_resolution.pcx"
# Two pages in one DCX: a 1-bit page then a 24-bit one.
bande 2 1400 100 c
bande 3 1800 80 d
"$convert" "$tmp/c.pbm" "$tmp/c.gif"
"$convert" "$tmp/c.gif" "$tmp/d.pbm" -units PixelsPerInch -density 200 "$ici/im_deux_pages.dcx"
