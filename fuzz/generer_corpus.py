#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_pcx: one small file per layout the decoder
takes (1-bit both conventions, 16 colours planar and packed, 256 colours,
grey, RGB), a run crossing scanlines, and DCX files. Run from anywhere:
  fuzz/generer_corpus.py
"""
import os
import struct

ICI = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def rle(ligne):
    out = bytearray()
    i = 0
    while i < len(ligne):
        v = ligne[i]
        k = 1
        while i + k < len(ligne) and k < 63 and ligne[i + k] == v:
            k += 1
        if k > 1 or v >= 0xC0:
            out.append(0xC0 | k)
        out.append(v)
        i += k
    return bytes(out)


def pcx(bits, plans, largeur, hauteur, bpl, lignes, palette16=b"", fin=b"", version=5, dpi=(200, 200)):
    h = bytearray(128)
    h[0], h[1], h[2], h[3] = 10, version, 1, bits
    struct.pack_into("<HHHHHH", h, 4, 0, 0, largeur - 1, hauteur - 1, dpi[0], dpi[1])
    h[16:16 + len(palette16)] = palette16
    h[65] = plans
    struct.pack_into("<HH", h, 66, bpl, 1)
    return bytes(h) + b"".join(rle(l) for l in lignes) + fin


def motif(n, graine):
    s = graine
    out = bytearray()
    for _ in range(n):
        s = (s * 1103515245 + 12345) & 0xFFFFFFFF
        out.append((s >> 16) & 0xFF)
    return bytes(out)


def dcx(pages):
    table = 4 + 4 * (len(pages) + 1)
    offs, corps = [], b""
    for p in pages:
        offs.append(table + len(corps))
        corps += p
    return struct.pack("<I", 987654321) + b"".join(struct.pack("<I", o) for o in offs) + b"\0\0\0\0" + corps


def main():
    os.makedirs(ICI, exist_ok=True)
    w, h = 64, 24
    mono = [motif(8, y) for y in range(h)]
    fichiers = {
        "mono.pcx": pcx(1, 1, w, h, 8, mono, bytes([0, 0, 0, 255, 255, 255])),
        "mono_noir_un.pcx": pcx(1, 1, w, h, 8, mono, bytes([255, 255, 255, 0, 0, 0])),
        "mono_v3.pcx": pcx(1, 1, 61, h, 8, mono, version=3, dpi=(100, 100)),
        "ega_plans.pcx": pcx(1, 4, w, h, 8, [motif(32, y) for y in range(h)]),
        "seize_compact.pcx": pcx(4, 1, 30, h, 16, [motif(16, y) for y in range(h)],
                                 motif(48, 99)),
        "palette256.pcx": pcx(8, 1, 40, 12, 40, [motif(40, y) for y in range(12)],
                              fin=b"\x0c" + motif(768, 5)),
        "gris.pcx": pcx(8, 1, 40, 12, 40, [motif(40, y) for y in range(12)]),
        "rvb.pcx": pcx(8, 3, 20, 10, 20, [motif(60, y) for y in range(10)], dpi=(300, 150)),
        "serie_a_cheval.pcx": pcx(1, 1, 16, 4, 2, []) + b"\xc8\x00",
        "deux_pages.dcx": dcx([pcx(1, 1, w, h, 8, mono), pcx(8, 3, 20, 10, 20,
                                                              [motif(60, y) for y in range(10)])]),
        "une_page.dcx": dcx([pcx(4, 1, 30, h, 16, [motif(16, y) for y in range(h)])]),
    }
    for nom, octets in fichiers.items():
        with open(os.path.join(ICI, nom), "wb") as f:
            f.write(octets)


if __name__ == "__main__":
    main()
