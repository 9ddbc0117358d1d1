// The PCX/DCX decoder: every supported layout, both conventions of 1-bit
// files, the luminance threshold, and the DCX page table.
#include "device/image/pcx.h"

#include <gtest/gtest.h>

#include "commun/outils_image.h"
#include "device/image/pcx_writer.h"

namespace vesko {
namespace {

using test::Motif;
using test::PcxBrut;

// One round trip through EcrirePcx and DecoderPcx: the layout written and the size of the drawing
// in pixels.
struct CasAllerRetour {
    FormatPcx format;
    int largeur;
    int hauteur;
};

class PcxRoundTrip : public ::testing::TestWithParam<CasAllerRetour> {};

TEST_P(PcxRoundTrip, TheDecoderGivesBackTheSameDrawing) {
    const auto& c = GetParam();
    ImageBinaire source = Motif(c.largeur, c.hauteur, 7, 150);
    // The vertical resolution is set apart from the horizontal 150, so a decoder that read one
    // field into both would fail the checks below.
    source.dpi_v = 300;
    std::vector<uint8_t> pcx = EcrirePcx(source, c.format);
    ImageBinaire lu;
    ASSERT_EQ(DecoderPcx(pcx, lu), 0);
    EXPECT_EQ(lu.largeur, c.largeur);
    EXPECT_EQ(lu.hauteur, c.hauteur);
    EXPECT_EQ(lu.dpi_h, 150);
    EXPECT_EQ(lu.dpi_v, 300);
    // Comparing the packed rows whole goes further than comparing pixels: stray bits after the
    // last pixel of a row would also fail the test.
    EXPECT_EQ(lu.bits, source.bits);  // padding bits included
}

// The widths cover the ways a packed row can end: 1 pixel leaves seven spare bits in its byte, 13
// leave three in the second byte, 300 leave four in the thirty-eighth, and 1728 fill 216 bytes
// exactly.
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
    // The three drawings differ in size as well as content, so a page cut at the wrong offset or
    // returned in the wrong order cannot match its source.
    std::vector<ImageBinaire> images = {Motif(17, 5, 1), Motif(40, 9, 2), Motif(8, 1, 3)};
    std::vector<std::vector<uint8_t>> pcx;
    for (const auto& im : images) pcx.push_back(EcrirePcx(im, FormatPcx::kMono));
    std::vector<uint8_t> dcx = EcrireDcx(pcx);
    // Spans own no bytes: dcx has to stay alive and unresized for as long as the pages are being
    // decoded.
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
    // The first page starts at 16: a 4-byte signature, two 4-byte offsets and the 4-byte zero that
    // ends the table. EcrireDcx was given pb first, so pb sits at 16 and pa right behind it.
    uint32_t off_b = 16, off_a = static_cast<uint32_t>(16 + pb.size());
    // Exchanging the two entries makes page 1 the one stored last. Its end is then the end of the
    // file, while page 2 ends at off_a, which is an earlier entry of the table. Taking the next
    // entry as the end would give page 1 a negative length.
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
    // Shown in failure messages and, with its spaces replaced, used as the name of the test.
    const char* nom;
    int version;
    // Red, green and blue of palette entry 0, the colour of a clear bit, then of entry 1, the
    // colour of a set bit.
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
    // Reads 1111 0000 0000 1111: pixels 0 to 3 and 12 to 15 are set. Half the bits are set, so the
    // line is half black under either convention and cannot pass for a mostly black page.
    p.lignes = {{0xF0, 0x0F}};
    ImageBinaire im;
    ASSERT_EQ(DecoderPcx(p.Octets(), im), 0);
    for (int x = 0; x < 16; ++x) {
        bool bit = x < 4 || x >= 12;
        // A pixel is black when its bit has the value expected to be black. With bit_un_noir
        // false, pixel 0 (set) must be white and pixel 4 (clear) must be black.
        EXPECT_EQ(im.Noir(x, 0), bit == c.bit_un_noir) << c.nom << " x=" << x;
    }
}

// The palette decides when its two entries differ and the version has one: white then black makes
// a set bit black in versions 5 and 2, but the same bytes are ignored in version 3. Two equal
// entries say nothing, so the default applies. Black then blue are both dark, yet the set bit
// still has to come out white.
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
        // Googletest accepts letters, digits and underscores in the name of a parameterised test,
        // so the spaces have to go.
        std::string n = info.param.nom;
        for (char& ch : n)
            if (ch == ' ') ch = '_';
        return n;
    });

// One-bit pages whose palette leaves the meaning of a set bit open: a page
// that would come out mostly black is a file written the other way round.
TEST(OneBitPolarity, APageThatWouldBeMostlyBlackIsReadTheOtherWay) {
    struct Cas {
        const char* nom;
        std::array<uint8_t, 6> couleurs01;
        // Share of clear bits. They fill the page from the top left, and the remaining pixels are
        // set.
        int pour_cent_de_bits_nuls;
        // True when the decoder is expected to swap black and white relative to what the palette,
        // or the default, would give.
        bool redresse;
    };
    // The swap has to happen at 90 % black and not at 70 %. In the last case 10 % clear bits also
    // mean 90 % black, but the palette states outright that a set bit is black, so the page is
    // kept as it is.
    for (Cas c : {Cas{"noir puis blanc, 90 %", {0, 0, 0, 255, 255, 255}, 90, true},
                  Cas{"palette vide, 90 %", {0, 0, 0, 0, 0, 0}, 90, true},
                  Cas{"noir puis blanc, 70 %", {0, 0, 0, 255, 255, 255}, 70, false},
                  Cas{"blanc puis noir, 10 %", {255, 255, 255, 0, 0, 0}, 10, false}}) {
        // 68 x 64 pixels (a width that leaves padding bits: they stay white).
        constexpr int kL = 68, kH = 64;
        // 68 pixels need 9 bytes, and PCX rows take an even number of them, hence 10.
        PcxBrut p = test::Brut(kL, kH, 10);
        std::memcpy(p.palette16, c.couleurs01.data(), 6);
        // For 90 %, 4352 pixels give 3916 clear ones after truncation: 57 full rows and the first
        // 40 pixels of the next. The check below uses the same bound, so rounding cannot separate
        // the two.
        const int nuls = kL * kH * c.pour_cent_de_bits_nuls / 100;
        for (int y = 0; y < kH; ++y) {
            std::vector<uint8_t> ligne(10, 0);
            for (int x = 0; x < kL; ++x) {
                if (y * kL + x >= nuls) ligne[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            }
            p.lignes.push_back(ligne);
        }
        ImageBinaire im;
        ASSERT_EQ(DecoderPcx(p.Octets(), im), 0) << c.nom;
        // A first entry of 0 covers both the black-then-white palette and the empty one, where a
        // set bit normally reads as white; redresse cancels that. In the first case the result is
        // false, so a clear bit is expected to be white and a set bit black.
        const bool bit_un_blanc = c.couleurs01[0] == 0 && !c.redresse;
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kL; ++x) {
                const bool bit = y * kL + x >= nuls;
                ASSERT_EQ(im.Noir(x, y), bit != bit_un_blanc) << c.nom << " " << x << "," << y;
            }
            // Byte 8 holds pixels 64 to 67 in its high half; the low half is padding. Swapping
            // colours by complementing whole bytes would turn that padding black.
            EXPECT_EQ(im.Ligne(y)[8] & 0x0F, 0) << c.nom << ": padding";
        }
    }
}

TEST(OneBitPolarity, ASmallSolidBlackMarkStaysBlack) {
    // 63 x 200 pixels all black under a set-bit-white reading: a bar, not a negative.
    PcxBrut p = test::Brut(63, 200, 8);
    p.palette16[3] = p.palette16[4] = p.palette16[5] = 255;
    // With every bit clear the picture is entirely black, a larger share than the 90 % that
    // triggers the swap above. Its 12600 pixels also outnumber the 4352 of the swapped page, so
    // neither blackness nor area alone may decide.
    p.lignes.assign(200, std::vector<uint8_t>(8, 0));
    ImageBinaire im;
    ASSERT_EQ(DecoderPcx(p.Octets(), im), 0);
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 63; ++x) ASSERT_TRUE(im.Noir(x, y)) << x << "," << y;
}

// Indexed and RGB layouts, each pixel a colour whose black/white outcome is
// known: luminance below 50% is black.
TEST(LuminanceThreshold, SixteenColourPlanesUseTheDefaultEgaPalette) {
    PcxBrut p;
    p.bits = 1;
    p.plans = 4;
    p.largeur = 6;
    // Six pixels fit in one byte, but the row of a plane takes two, so plane n starts at byte 2n
    // of the 8-byte line.
    p.octets_par_ligne = 2;
    // Colour indexes 0 (black), 15 (white), 7 (light grey), 8 (dark grey),
    // 1 (dark blue), 14 (yellow); bit i of the index in plane i.
    const int index[6] = {0, 15, 7, 8, 1, 14};
    std::vector<uint8_t> ligne(8, 0);
    // Spreads each index over the four planes. Index 7 at x = 2 sets bit 0x20 in bytes 0, 2 and 4,
    // and leaves byte 6 alone.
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
    // Greys 127 and 128 sit on either side of the threshold. Pure red is dark enough to be black
    // and pure green light enough to be white, so a plain average of the three channels would fail
    // on green.
    const uint8_t couleurs[4][3] = {{127, 127, 127}, {128, 128, 128}, {255, 0, 0}, {0, 255, 0}};
    std::memcpy(p.palette16, couleurs, sizeof couleurs);
    // The high half of a byte is the left pixel. The fifth pixel is the high half of 0x10; what
    // follows is filler.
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
    // This trailing palette is what gives the indexes their colours. Without it the values 0 to 5
    // would be read as grey levels, as in the next test, and the whole line would be black.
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
    // Each plane has five samples and a zero that fills its row up to six bytes. Pixel 3 takes
    // 255, 255 and 0 from positions 3, 9 and 15, which makes it yellow.
    p.octets_par_ligne = 6;
    // Grey 127, grey 128, red, yellow, blue: planes R, G, B one after the other.
    p.lignes = {{127, 128, 255, 255, 0, 0, 127, 128, 0, 255, 0, 0, 127, 128, 0, 0, 255, 0}};
    ImageBinaire im;
    ASSERT_EQ(DecoderPcx(p.Octets(), im), 0);
    const bool attendu[5] = {true, false, true, false, true};
    for (int x = 0; x < 5; ++x) EXPECT_EQ(im.Noir(x, 0), attendu[x]) << x;
}

TEST(PcxResolution, FieldsThatCannotBeAResolutionCountAsUnknown) {
    struct Cas {
        // A field that is refused comes back as 0.
        int largeur, hauteur, dpi_h, dpi_v, attendu_h, attendu_v;
    };
    // The range test treats each field alone and includes its bounds: 50 and 2400 pass, while 300
    // by 7 keeps its 300. Screen sizes and the picture's own size are refused as pairs. Hence 1728
    // by 1728 on a 1728 by 2376 picture is kept, since the height is not matched.
    for (Cas c : {Cas{8, 1, 640, 480, 0, 0},           // a screen size
                  Cas{8, 1, 640, 350, 0, 0},           //
                  Cas{8, 1, 200, 100, 200, 100},       // a real fax resolution
                  Cas{8, 1, 300, 7, 300, 0},           // below 50 dpi
                  Cas{8, 1, 49, 50, 0, 50},            //
                  Cas{8, 1, 9999, 200, 0, 200},        // above 2400 dpi
                  Cas{8, 1, 2400, 2401, 2400, 0},      //
                  Cas{1728, 2376, 1728, 2376, 0, 0},   // the picture's own size (netpbm)
                  Cas{1728, 2376, 2376, 1728, 0, 0},   // the same, crossed
                  Cas{864, 1188, 864, 1188, 0, 0},     //
                  Cas{1728, 200, 1728, 200, 0, 0},     //
                  Cas{1728, 100, 200, 100, 200, 100},  // one field equal to a size: a resolution
                  Cas{300, 1728, 300, 300, 300, 300},  //
                  Cas{1728, 2376, 1728, 1728, 1728, 1728}}) {
        // Bytes per row, rounded up to an even number: 8 pixels give 2, 300 give 38 and 1728 give
        // 216.
        PcxBrut p = test::Brut(c.largeur, c.hauteur, (c.largeur + 15) / 16 * 2);
        p.dpi_h = c.dpi_h;
        p.dpi_v = c.dpi_v;
        p.lignes.assign(c.hauteur, std::vector<uint8_t>(p.octets_par_ligne, 0));
        ImageBinaire im;
        const std::string cas = std::to_string(c.largeur) + "x" + std::to_string(c.hauteur) +
                                " at " + std::to_string(c.dpi_h) + "x" + std::to_string(c.dpi_v);
        ASSERT_EQ(DecoderPcx(p.Octets(), im), 0) << cas;
        EXPECT_EQ(im.dpi_h, c.attendu_h) << cas;
        EXPECT_EQ(im.dpi_v, c.attendu_v) << cas;
    }
}

TEST(RleStream, ARunSpillingOverToTheNextLineIsAccepted) {
    // Some writers let a run carry on into the next scanline: 4 lines of 2
    // bytes encoded as one run of 8.
    std::vector<uint8_t> octets = test::Brut(16, 4, 2).Octets();
    // Keeps the 128-byte header and drops any row data behind it, so the stream can be written by
    // hand.
    octets.resize(128);
    // The two high bits mark a run and the low six hold its length: 0xC8 repeats the next byte 8
    // times, which is exactly 4 rows of 2 bytes.
    octets.push_back(0xC8);
    octets.push_back(0x00);
    ImageBinaire im;
    ASSERT_EQ(DecoderPcx(octets, im), 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 16; ++x) EXPECT_TRUE(im.Noir(x, y));
}

}  // namespace
}  // namespace vesko
