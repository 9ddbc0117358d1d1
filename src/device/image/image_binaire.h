// A black-and-white picture held in memory: rows of packed bits, the leftmost
// pixel in the most significant bit, 1 = black. This is the one in-memory form
// shared by the picture decoders, the fax page builder and the fax file
// reader/writer, so a page can go from one to the other without conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesko {

struct ImageBinaire {
    int largeur = 0;
    int hauteur = 0;
    // Resolution in dots per inch; 0 when the source did not say.
    int dpi_h = 0;
    int dpi_v = 0;
    std::vector<uint8_t> bits;  // hauteur rows of OctetsParLigne() bytes; padding bits are 0

    size_t OctetsParLigne() const { return (static_cast<size_t>(largeur) + 7) / 8; }

    // Resizes to largeur x hauteur, all white.
    void Allouer(int l, int h) {
        largeur = l;
        hauteur = h;
        bits.assign(OctetsParLigne() * static_cast<size_t>(h), 0);
    }

    uint8_t* Ligne(int y) { return bits.data() + OctetsParLigne() * static_cast<size_t>(y); }
    const uint8_t* Ligne(int y) const {
        return bits.data() + OctetsParLigne() * static_cast<size_t>(y);
    }

    bool Noir(int x, int y) const { return (Ligne(y)[x >> 3] >> (7 - (x & 7))) & 1; }
    void MettreNoir(int x, int y, bool noir) {
        uint8_t masque = static_cast<uint8_t>(0x80 >> (x & 7));
        if (noir) {
            Ligne(y)[x >> 3] |= masque;
        } else {
            Ligne(y)[x >> 3] &= static_cast<uint8_t>(~masque);
        }
    }
};

}  // namespace vesko
