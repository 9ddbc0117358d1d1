// Action 6 of the Fax control: turning the picture file (PCX or DCX) into the
// fax file (TIFF Class F). Each picture page is scaled to the 1728-pixel fax
// width keeping its proportions (nearest pixel, so a 1728-wide picture at
// 200 dpi goes through unchanged), sent in fine resolution when the picture
// has 150 dpi or more down and in standard resolution otherwise.
//
// Everything works on the caller's data only: the conversion may run on a
// worker thread while the server goes on.
#pragma once

#include <string>

#include "device/image/image_binaire.h"

namespace vesko {

// Fax lines of an A4 page (297 mm) in fine and in standard resolution.
inline constexpr int kLignesA4Fine = 2339;
inline constexpr int kLignesA4Standard = 1169;
// Longest page made from one picture page (about five metres of paper in fine
// resolution); a taller result means a picture no fax could carry.
inline constexpr int kLignesMaxPageFax = 40000;
// Most fax lines made from one picture file: a full DCX of A4 pages in fine
// resolution. Tiny pictures blown up to the fax width could otherwise make
// gigabytes of fax from a few kilobytes.
inline constexpr long long kLignesMaxFichier = 1023LL * kLignesA4Fine;
// Largest picture file read.
inline constexpr long long kTailleMaxImage = 256LL << 20;

// Converts chemin_image into the fax file chemin_tiff. A page taller than A4
// goes whole when longueur_illimitee, otherwise over as many A4 pages as it
// takes, losing no line. The picture is opened by OuvrirImage (a regular file
// only, never through a symbolic link). Returns 0 or the FaxError: 32015 the
// picture file does not exist, 32020 its name is a symbolic link, 32003 it is
// not a readable PCX/DCX, 32022 it is not a regular file or cannot be read, or
// the fax file cannot be written, 32023 the disk is full. On failure the
// fax file holds no page (emptied when it had been started).
int ConvertirImageEnFax(const std::string& chemin_image, const std::string& chemin_tiff,
                        bool longueur_illimitee = true);

// How a picture page lands on the fax: resolution and number of lines.
struct GeometrieFax {
    bool fine = true;
    int hauteur = 0;
};

// Geometry of a largeur x hauteur picture at dpi_h x dpi_v (0 = unknown:
// taken from the other one, or 200). 0 or 32003 when the page would exceed
// kLignesMaxPageFax.
int CalculerGeometrieFax(int largeur, int hauteur, int dpi_h, int dpi_v, GeometrieFax& g);

// Lines [premiere, premiere + nombre) of `source` scaled to kLargeurFax x
// hauteur_totale, into `page` (kLargeurFax x nombre).
void MettreAuFormatFax(const ImageBinaire& source, int hauteur_totale, int premiere, int nombre,
                       ImageBinaire& page);

}  // namespace vesko
