// Helpers shared by the picture tests: a scratch directory, deterministic
// pictures, and hand-made PCX bytes for layouts the writer does not produce.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "commun/repertoire_temporaire.h"
#include "device/image/conversion.h"
#include "device/image/image_binaire.h"
#include "device/image/pbm.h"
#include "device/image/pcx_writer.h"
#include "device/image/tiff_fax.h"

namespace vesko::test {

#ifdef VESKO_TEST_CHARTS
// ITU test chart `n` (1 to 8), as the build unpacked it.
inline std::string Chart(int n) {
    return std::string(VESKO_TEST_CHARTS) + "/itu" + std::to_string(n) + ".pbm";
}

inline ImageBinaire LireChart(int n) {
    ImageBinaire im;
    EXPECT_TRUE(LirePbm(Chart(n), im)) << Chart(n);
    return im;
}
#endif

#ifdef VESKO_SOURCE_DIR
// The sample documents kept with the tests.
inline const std::string kDocumentsDeTest = std::string(VESKO_SOURCE_DIR) + "/tests/data/documents";
#endif

// The bytes of `texte`, as a file holding it would give them.
inline std::vector<uint8_t> Octets(const std::string& texte) {
    return {texte.begin(), texte.end()};
}

// Runs `commande` through the shell, its output thrown away: true when it
// succeeded (the third-party tools that make test documents).
inline bool Executer(const std::string& commande) {
    return std::system((commande + " > /dev/null 2>&1").c_str()) == 0;
}

// A picture with structure in every byte and at the edges: pseudo-random
// pixels plus a frame, so any bit shifted, dropped or inverted shows.
inline ImageBinaire Motif(int largeur, int hauteur, uint32_t graine = 1, int dpi = 200) {
    ImageBinaire im;
    im.Allouer(largeur, hauteur);
    im.dpi_h = im.dpi_v = dpi;
    uint32_t s = graine;
    for (int y = 0; y < hauteur; ++y) {
        for (int x = 0; x < largeur; ++x) {
            s = s * 1103515245u + 12345u;
            bool noir =
                ((s >> 16) & 3) == 0 || x == 0 || y == 0 || x == largeur - 1 || y == hauteur - 1;
            im.MettreNoir(x, y, noir);
        }
    }
    return im;
}

// The 128-byte PCX header followed by the RLE of `lignes` (each one whole
// scanline of plans * octets_par_ligne bytes).
struct PcxBrut {
    int version = 5;
    int bits = 1;
    int plans = 1;
    int largeur = 8;
    int hauteur = 1;
    int octets_par_ligne = 2;
    int dpi_h = 200;
    int dpi_v = 200;
    uint8_t palette16[48] = {};
    std::vector<std::vector<uint8_t>> lignes;
    std::vector<uint8_t> fin;  // appended after the image data (a 256-colour palette)

    std::vector<uint8_t> Octets() const {
        std::vector<uint8_t> o(128, 0);
        o[0] = 10;
        o[1] = static_cast<uint8_t>(version);
        o[2] = 1;
        o[3] = static_cast<uint8_t>(bits);
        auto w16 = [&o](size_t pos, int v) {
            o[pos] = static_cast<uint8_t>(v & 0xFF);
            o[pos + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
        };
        w16(8, largeur - 1);
        w16(10, hauteur - 1);
        w16(12, dpi_h);
        w16(14, dpi_v);
        std::memcpy(o.data() + 16, palette16, 48);
        o[65] = static_cast<uint8_t>(plans);
        w16(66, octets_par_ligne);
        w16(68, 1);
        for (const auto& l : lignes) EncoderLigneRle(l.data(), l.size(), o);
        o.insert(o.end(), fin.begin(), fin.end());
        return o;
    }
};

inline PcxBrut Brut(int largeur, int hauteur, int octets_par_ligne) {
    PcxBrut p;
    p.largeur = largeur;
    p.hauteur = hauteur;
    p.octets_par_ligne = octets_par_ligne;
    return p;
}

inline std::vector<uint8_t> Palette256(const std::vector<std::array<uint8_t, 3>>& couleurs) {
    std::vector<uint8_t> p(769, 0);
    p[0] = 0x0C;
    for (size_t i = 0; i < couleurs.size(); ++i) {
        std::memcpy(p.data() + 1 + 3 * i, couleurs[i].data(), 3);
    }
    return p;
}

// The pages `document` converts to, read back from the fax file written at
// `tiff`; `code` is the conversion's result, and there is no page unless it
// is 0.
inline std::vector<ImageBinaire> PagesConverties(const std::string& document,
                                                 const std::string& tiff, int& code) {
    code = ConvertirImageEnFax(document, tiff);
    std::vector<ImageBinaire> pages;
    if (code == 0) {
        EXPECT_EQ(LireTiffFax(tiff, pages), 0);
    }
    return pages;
}

}  // namespace vesko::test
