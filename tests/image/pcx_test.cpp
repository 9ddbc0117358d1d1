// The PCX/DCX decoder: every supported layout, both conventions of 1-bit
// files, the luminance threshold, and the DCX page table.
#include <gtest/gtest.h>

#include "device/image/pcx.h"
#include "device/image/pcx_writer.h"
#include "commun/outils_image.h"

namespace vesko {
namespace {

using test::Motif;
using test::PcxBrut;

struct CasAllerRetour {
    FormatPcx format;
    int largeur;
    int hauteur;
};

class PcxRoundTrip : public ::testing::TestWithParam<CasAllerRetour> {};

TEST_P(PcxRoundTrip, TheDecoderGivesBackTheSameDrawing) {
    const auto& c = GetParam();
    ImageBinaire source = Motif(c.largeur, c.hauteur, 7, 150);
    source.dpi_v = 300;
    std::vector<uint8_t> pcx = EcrirePcx(source, c.format);
    ImageBinaire lu;
    ASSERT_EQ(DecoderPcx(pcx, lu), 0);
    EXPECT_EQ(lu.largeur, c.largeur);
    EXPECT_EQ(lu.hauteur, c.hauteur);
    EXPECT_EQ(lu.dpi_h, 150);
    EXPECT_EQ(lu.dpi_v, 300);
    EXPECT_EQ(lu.bits, source.bits);  // padding bits included
}

INSTANTIATE_TEST_SUITE_P(Formats, PcxRoundTrip,
                         ::testing::Values(CasAllerRetour{FormatPcx::kMono, 1, 1},
                                           CasAllerRetour{FormatPcx::kMono, 13, 7},
                                           CasAllerRetour{FormatPcx::kMono, 1728, 40},
                                           CasAllerRetour{FormatPcx::kMonoNoirUn, 13, 7},
                                           CasAllerRetour{FormatPcx::kMonoNoirUn, 1728, 40},
                                           CasAllerRetour{FormatPcx::kPalette256, 1, 1},
                                           CasAllerRetour{FormatPcx::kPalette256, 13, 7},
                                           CasAllerRetour{FormatPcx::kPalette256, 300, 20},
                                           CasAllerRetour{FormatPcx::kCouleur24, 13, 7},
                                           CasAllerRetour{FormatPcx::kCouleur24, 300, 20}));

TEST(DcxPages, PagesComeOutInTheOrderOfTheTable) {
    std::vector<ImageBinaire> images = {Motif(17, 5, 1), Motif(40, 9, 2), Motif(8, 1, 3)};
    std::vector<std::vector<uint8_t>> pcx;
    for (const auto& im : images) pcx.push_back(EcrirePcx(im, FormatPcx::kMono));
    std::vector<uint8_t> dcx = EcrireDcx(pcx);
    std::vector<std::span<const uint8_t>> pages;
    ASSERT_EQ(DecouperPages(dcx, pages), 0);
    ASSERT_EQ(pages.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        ImageBinaire lu;
        ASSERT_EQ(DecoderPcx(pages[i], lu), 0) << i;
        EXPECT_EQ(lu.bits, images[i].bits) << i;
    }
}

TEST(DcxPages, AnUnorderedTableStillGivesWholePages) {
    // Page 1 is stored after page 2: each page still ends where the next one begins.
    ImageBinaire a = Motif(30, 4, 5), b = Motif(20, 6, 6);
    std::vector<uint8_t> pa = EcrirePcx(a, FormatPcx::kMono), pb = EcrirePcx(b, FormatPcx::kMono);
    std::vector<uint8_t> dcx = EcrireDcx({pb, pa});
    uint32_t off_b = 16, off_a = static_cast<uint32_t>(16 + pb.size());
    std::memcpy(dcx.data() + 4, &off_a, 4);
    std::memcpy(dcx.data() + 8, &off_b, 4);
    std::vector<std::span<const uint8_t>> pages;
    ASSERT_EQ(DecouperPages(dcx, pages), 0);
    ImageBinaire lu;
    ASSERT_EQ(DecoderPcx(pages[0], lu), 0);
    EXPECT_EQ(lu.bits, a.bits);
    ASSERT_EQ(DecoderPcx(pages[1], lu), 0);
    EXPECT_EQ(lu.bits, b.bits);
}

// 1-bit files: which value of a bit is black depends on the header palette
// when it means something, and defaults to "a set bit is white".
struct CasMono {
    const char* nom;
    int version;
    std::array<uint8_t, 6> couleurs01;
    bool bit_un_noir;
};

class MonoConvention : public ::testing::TestWithParam<CasMono> {};

TEST_P(MonoConvention, TheOneBitTakesTheExpectedColour) {
    const auto& c = GetParam();
    PcxBrut p;
    p.version = c.version;
    p.largeur = 16;
    std::memcpy(p.palette16, c.couleurs01.data(), 6);
    p.lignes = {{0xF0, 0x0F}};
    ImageBinaire im;
    ASSERT_EQ(DecoderPcx(p.Octets(), im), 0);
    for (int x = 0; x < 16; ++x) {
        bool bit = x < 4 || x >= 12;
        EXPECT_EQ(im.Noir(x, 0), bit == c.bit_un_noir) << c.nom << " x=" << x;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Palettes, MonoConvention,
    ::testing::Values(CasMono{"noir puis blanc", 5, {0, 0, 0, 255, 255, 255}, false},
                      CasMono{"blanc puis noir", 5, {255, 255, 255, 0, 0, 0}, true},
                      CasMono{"palette vide", 5, {0, 0, 0, 0, 0, 0}, false},
                      CasMono{"deux entrees egales", 5, {90, 90, 90, 90, 90, 90}, false},
                      CasMono{"ega noir puis bleu", 5, {0, 0, 0, 0, 0, 0xAA}, false},
                      CasMono{"version sans palette", 3, {255, 255, 255, 0, 0, 0}, false},
                      CasMono{"ancienne version avec palette", 2, {255, 255, 255, 0, 0, 0}, true}),
    [](const auto& info) {
        std::string n = info.param.nom;
        for (char& ch : n)
            if (ch == ' ') ch = '_';
        return n;
    });

// Indexed and RGB layouts, each pixel a colour whose black/white outcome is
// known: luminance below 50% is black.
TEST(LuminanceThreshold, SixteenColourPlanesUseTheDefaultEgaPalette) {
    PcxBrut p;
    p.bits = 1;
    p.plans = 4;
    p.largeur = 6;
    p.octets_par_ligne = 2;
    // Colour indexes 0 (black), 15 (white), 7 (light grey), 8 (dark grey),
    // 1 (dark blue), 14 (yellow); bit i of the index in plane i.
    const int index[6] = {0, 15, 7, 8, 1, 14};
    std::vector<uint8_t> ligne(8, 0);
    for (int x = 0; x < 6; ++x)
        for (int plan = 0; plan < 4; ++plan)
            if ((index[x] >> plan) & 1) ligne[plan * 2] |= static_cast<uint8_t>(0x80 >> x);
    p.lignes = {ligne};
    ImageBinaire im;
    ASSERT_EQ(DecoderPcx(p.Octets(), im), 0);
    const bool attendu[6] = {true, false, false, true, true, false};
    for (int x = 0; x < 6; ++x) EXPECT_EQ(im.Noir(x, 0), attendu[x]) << x;
}

TEST(LuminanceThreshold, PackedSixteenColoursUseTheHeaderPalette) {
    PcxBrut p;
    p.bits = 4;
    p.largeur = 5;
    p.octets_par_ligne = 4;
    const uint8_t couleurs[4][3] = {{127, 127, 127}, {128, 128, 128}, {255, 0, 0}, {0, 255, 0}};
    std::memcpy(p.palette16, couleurs, sizeof couleurs);
    p.lignes = {{0x01, 0x23, 0x10, 0x00}};  // indexes 0 1 2 3 1
    ImageBinaire im;
    ASSERT_EQ(DecoderPcx(p.Octets(), im), 0);
    const bool attendu[5] = {true, false, true, false, false};
    for (int x = 0; x < 5; ++x) EXPECT_EQ(im.Noir(x, 0), attendu[x]) << x;
}

TEST(LuminanceThreshold, EightBitsWithAPaletteAtTheEndOfTheFile) {
    PcxBrut p;
    p.bits = 8;
    p.largeur = 6;
    p.octets_par_ligne = 6;
    p.lignes = {{0, 1, 2, 3, 4, 5}};
    p.fin = test::Palette256(
        {{127, 127, 127}, {128, 128, 128}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}});
    ImageBinaire im;
    ASSERT_EQ(DecoderPcx(p.Octets(), im), 0);
    const bool attendu[6] = {true, false, true, false, true, false};
    for (int x = 0; x < 6; ++x) EXPECT_EQ(im.Noir(x, 0), attendu[x]) << x;
}

TEST(LuminanceThreshold, EightBitsWithoutAPaletteAreGreyLevels) {
    PcxBrut p;
    p.bits = 8;
    p.largeur = 4;
    p.octets_par_ligne = 4;
    p.lignes = {{0, 127, 128, 255}};
    ImageBinaire im;
    ASSERT_EQ(DecoderPcx(p.Octets(), im), 0);
    EXPECT_TRUE(im.Noir(0, 0));
    EXPECT_TRUE(im.Noir(1, 0));
    EXPECT_FALSE(im.Noir(2, 0));
    EXPECT_FALSE(im.Noir(3, 0));
}

TEST(LuminanceThreshold, TwentyFourBitsInThreePlanes) {
    PcxBrut p;
    p.bits = 8;
    p.plans = 3;
    p.largeur = 5;
    p.octets_par_ligne = 6;
    // Grey 127, grey 128, red, yellow, blue: planes R, G, B one after the other.
    p.lignes = {{127, 128, 255, 255, 0, 0, 127, 128, 0, 255, 0, 0, 127, 128, 0, 0, 255, 0}};
    ImageBinaire im;
    ASSERT_EQ(DecoderPcx(p.Octets(), im), 0);
    const bool attendu[5] = {true, false, true, false, true};
    for (int x = 0; x < 5; ++x) EXPECT_EQ(im.Noir(x, 0), attendu[x]) << x;
}

TEST(PcxResolution, AScreenSizeInPlaceOfTheDpiIsIgnored) {
    struct Cas {
        int dpi_h, dpi_v, attendu_h, attendu_v;
    };
    for (Cas c : {Cas{640, 480, 0, 0}, Cas{640, 350, 0, 0}, Cas{200, 100, 200, 100},
                  Cas{300, 7, 300, 0}, Cas{9999, 200, 0, 200}}) {
        PcxBrut p;
        p.dpi_h = c.dpi_h;
        p.dpi_v = c.dpi_v;
        p.lignes = {{0, 0}};
        ImageBinaire im;
        ASSERT_EQ(DecoderPcx(p.Octets(), im), 0);
        EXPECT_EQ(im.dpi_h, c.attendu_h) << c.dpi_h << "x" << c.dpi_v;
        EXPECT_EQ(im.dpi_v, c.attendu_v) << c.dpi_h << "x" << c.dpi_v;
    }
}

TEST(RleStream, ARunSpillingOverToTheNextLineIsAccepted) {
    // Some writers let a run carry on into the next scanline: 4 lines of 2
    // bytes encoded as one run of 8.
    std::vector<uint8_t> octets = test::Brut(16, 4, 2).Octets();
    octets.resize(128);
    octets.push_back(0xC8);
    octets.push_back(0x00);
    ImageBinaire im;
    ASSERT_EQ(DecoderPcx(octets, im), 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 16; ++x) EXPECT_TRUE(im.Noir(x, y));
}

}  // namespace
}  // namespace vesko
