// Action 6: picture file to fax file. Geometry and resolution choice, tall
// pages, the TIFF Class F tags as libtiff reads them back, the ITU charts
// going through unchanged, and every kind of bad input.
#include "device/image/conversion.h"

#include <gtest/gtest.h>
#include <spandsp.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "commun/outils_image.h"
#include "device/image/pcx.h"
#include "device/image/pcx_writer.h"
#include "device/image/tiff_fax.h"

namespace vesko {
namespace {

using test::Chart;
using test::LireChart;
using test::Motif;
using test::PcxBrut;
using test::RepertoireTemporaire;

// Rows [debut, debut + n) of an image, as bytes.
std::vector<uint8_t> Lignes(const ImageBinaire& im, int debut, int n) {
    return std::vector<uint8_t>(im.Ligne(debut), im.Ligne(debut) + im.OctetsParLigne() * n);
}

struct CasGeometrie {
    int largeur, hauteur, dpi_h, dpi_v;
    bool fine;
    int lignes;
};

class Geometry : public ::testing::TestWithParam<CasGeometrie> {};

TEST_P(Geometry, ResolutionAndNumberOfLines) {
    const auto& c = GetParam();
    GeometrieFax g;
    ASSERT_EQ(CalculerGeometrieFax(c.largeur, c.hauteur, c.dpi_h, c.dpi_v, g), 0);
    EXPECT_EQ(g.fine, c.fine);
    EXPECT_EQ(g.hauteur, c.lignes);
}

INSTANTIATE_TEST_SUITE_P(
    Cas, Geometry,
    ::testing::Values(CasGeometrie{1728, 2376, 200, 200, true, 2376},   // already a fine fax page
                      CasGeometrie{1728, 1000, 200, 100, false, 1000},  // already a standard one
                      CasGeometrie{1728, 1000, 200, 150, true, 1333},   // finer than 100 dpi: fine
                      CasGeometrie{1728, 1000, 200, 75, false, 1333},
                      CasGeometrie{2480, 3508, 300, 300, true, 2444},  // A4 at 300 dpi
                      CasGeometrie{864, 1188, 100, 100, false, 1188},  // A4 at 100 dpi
                      CasGeometrie{1728, 2376, 0, 0, true, 2376},      // no resolution: 200
                      CasGeometrie{864, 1188, 0, 100, false, 1188},    // one given: both
                      CasGeometrie{5000, 1, 200, 200, true, 1},        // never less than a line
                      CasGeometrie{1728, 2376, 204, 196, true, 2376},  // a fax's own resolution
                      CasGeometrie{1728, 1000, 204, 98, false, 1000},
                      // 17 inches across is no paper: the fields are not a
                      // resolution, and the chart goes line for line.
                      CasGeometrie{1728, 2376, 100, 100, true, 2376},
                      CasGeometrie{1728, 2376, 72, 72, true, 2376},
                      // A landscape A4 at 200 dpi is turned, then fitted like a portrait one.
                      CasGeometrie{2339, 1654, 200, 200, true, 2444},
                      // A long strip keeps its resolution (its short side is paper).
                      CasGeometrie{1700, 20000, 200, 200, true, 20329}));

TEST(Geometry, OnlyLandscapePagesWiderThanTheFaxLineAreTurned) {
    GeometrieFax g;
    ASSERT_EQ(CalculerGeometrieFax(2339, 1654, 200, 200, g), 0);
    EXPECT_TRUE(g.tourner);
    ASSERT_EQ(CalculerGeometrieFax(1654, 1165, 200, 200, g), 0);  // A5 landscape fits across
    EXPECT_FALSE(g.tourner);
    ASSERT_EQ(CalculerGeometrieFax(1728, 1000, 200, 100, g), 0);  // a fax-wide strip
    EXPECT_FALSE(g.tourner);
    ASSERT_EQ(CalculerGeometrieFax(3000, 2000, 0, 0, g), 0);  // no resolution: by pixels
    EXPECT_TRUE(g.tourner);
    ASSERT_EQ(CalculerGeometrieFax(3000, 1000, 200, 200, g), 0);  // a banner goes across
    EXPECT_FALSE(g.tourner);
    ASSERT_EQ(CalculerGeometrieFax(3000, 2000, 0, 0, g), 0);
    EXPECT_TRUE(g.tourner);
}

TEST(Geometry, APageLongerThanAFaxCanCarryIsRefused) {
    GeometrieFax g;
    EXPECT_EQ(CalculerGeometrieFax(1, 20000, 200, 200, g), kFaxFichierInvalide);
}

TEST(Scaling, AHalfWidthPictureIsDoubledBothWays) {
    ImageBinaire source = Motif(864, 50, 3);
    ImageBinaire page;
    MettreAuFormatFax(source, 100, 0, 100, page);
    ASSERT_EQ(page.largeur, kLargeurFax);
    ASSERT_EQ(page.hauteur, 100);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < kLargeurFax; ++x)
            ASSERT_EQ(page.Noir(x, y), source.Noir(x / 2, y / 2)) << x << "," << y;
}

TEST(Scaling, AWiderPictureIsShrunkWithinItsEdges) {
    // 3456 columns -> one in two, the one under each fax pixel's centre; the
    // frame's last column is the last one read.
    ImageBinaire source = Motif(3456, 20, 4);
    ImageBinaire page;
    MettreAuFormatFax(source, 10, 0, 10, page);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < kLargeurFax; ++x)
            ASSERT_EQ(page.Noir(x, y), source.Noir(2 * x + 1, 2 * y + 1)) << x << "," << y;
}

// Rows of pure black and white with no error carried in go straight to
// bits; any other row goes through the diffusion. Both must give what the
// diffusion alone gives, the error carried across a pure row included: the
// same rows fed twice each (two source rows per fax line, so never the
// shortcut) are the reference.
TEST(Diffusion, PureRowsGiveWhatTheDiffusionGives) {
    constexpr int kHauteur = 60;
    std::vector<std::vector<uint8_t>> lignes(kHauteur, std::vector<uint8_t>(kLargeurFax, 255));
    for (int y = 0; y < kHauteur; ++y) {
        auto& l = lignes[y];
        if (y < 10 || y == 25 || y >= 50) {
            // Text-like: black strokes on white, and a white row or two.
            for (int x = 0; x < kLargeurFax; ++x)
                if ((x / 3 + y) % 7 < 2 && y % 9 != 0) l[x] = 0;
        } else {
            for (int x = 0; x < kLargeurFax; ++x)
                l[x] = static_cast<uint8_t>((x * 7 + y * 13) % 256);
        }
    }
    GeometrieFax g;
    g.hauteur = kHauteur;
    TrameurFax direct(kLargeurFax, kHauteur, g);
    TrameurFax reference(kLargeurFax, 2 * kHauteur, g);
    for (const auto& l : lignes) {
        direct.AjouterLigne(l.data());
        reference.AjouterLigne(l.data());
        reference.AjouterLigne(l.data());
    }
    ImageBinaire a, b;
    direct.Terminer(a);
    reference.Terminer(b);
    ASSERT_EQ(a.hauteur, kHauteur);
    ASSERT_EQ(b.hauteur, kHauteur);
    for (int y = 0; y < kHauteur; ++y) ASSERT_EQ(Lignes(a, y, 1), Lignes(b, y, 1)) << "row " << y;
    // The first rows carry nothing in: black stays black, white stays white.
    for (int x = 0; x < kLargeurFax; ++x) ASSERT_EQ(a.Noir(x, 1), lignes[1][x] == 0) << x;
}

class Conversion : public ::testing::Test {
  protected:
    RepertoireTemporaire dir_;
    std::string pcx_ = dir_.Sous("image.pcx");
    std::string tiff_ = dir_.Sous("fax.tif");

    std::vector<ImageBinaire> Convertir(LongueurPage longueur, int attendu = 0) {
        EXPECT_EQ(ConvertirImageEnFax(pcx_, tiff_, longueur), attendu);
        std::vector<ImageBinaire> pages;
        if (attendu == 0) {
            EXPECT_EQ(LireTiffFax(tiff_, pages), 0);
        }
        return pages;
    }
};

TEST_F(Conversion, AnItuChartGoesWholeAndIdenticalAtFineResolution) {
    ImageBinaire chart = LireChart(1);
    ASSERT_TRUE(EcrireFichier(pcx_, EcrirePcx(chart, FormatPcx::kMono)));
    auto pages = Convertir(LongueurPage::kIllimitee);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].largeur, 1728);
    EXPECT_EQ(pages[0].hauteur, 2376);
    EXPECT_EQ(pages[0].dpi_h, 204);
    EXPECT_EQ(pages[0].dpi_v, 196);
    EXPECT_TRUE(pages[0].bits == chart.bits);
}

TEST_F(Conversion, TheEightChartsInOneDcxGiveEightIdenticalPages) {
    std::vector<ImageBinaire> charts;
    std::vector<std::vector<uint8_t>> pcx;
    for (int n = 1; n <= 8; ++n) {
        charts.push_back(LireChart(n));
        pcx.push_back(EcrirePcx(charts.back(), n % 2 ? FormatPcx::kMono : FormatPcx::kMonoNoirUn));
    }
    ASSERT_TRUE(EcrireFichier(pcx_, EcrireDcx(pcx)));
    auto pages = Convertir(LongueurPage::kIllimitee);
    ASSERT_EQ(pages.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(pages[i].bits == charts[i].bits) << "chart " << i + 1;
}

TEST_F(Conversion, AChartTallerThanA4LosesOnlyItsWhiteBottomOnAnA4Machine) {
    // Chart 1 has 2376 lines and a white bottom margin: on an A4-only
    // machine it stays one page, the same down to the A4 line.
    ImageBinaire chart = LireChart(1);
    ASSERT_TRUE(EcrireFichier(pcx_, EcrirePcx(chart, FormatPcx::kMono)));
    auto entiere = Convertir(LongueurPage::kIllimitee);
    auto a4 = Convertir(LongueurPage::kA4);
    ASSERT_EQ(entiere.size(), 1u);
    ASSERT_EQ(a4.size(), 1u);
    EXPECT_EQ(entiere[0].hauteur, 2376);
    EXPECT_EQ(a4[0].hauteur, kLignesA4Fine);
    EXPECT_EQ(Lignes(a4[0], 0, kLignesA4Fine), Lignes(chart, 0, kLignesA4Fine));
}

TEST_F(Conversion, StandardResolutionA4PagesHave1143Lines) {
    ImageBinaire source = Motif(1728, 3000, 9, 200);
    source.dpi_v = 100;
    ASSERT_TRUE(EcrireFichier(pcx_, EcrirePcx(source, FormatPcx::kMono)));
    auto pages = Convertir(LongueurPage::kA4);
    ASSERT_EQ(pages.size(), 3u);
    int debut = 0;
    for (const auto& p : pages) {
        EXPECT_EQ(p.dpi_v, 98);
        EXPECT_EQ(Lignes(p, 0, p.hauteur), Lignes(source, debut, p.hauteur));
        debut += p.hauteur;
    }
    EXPECT_EQ(pages[0].hauteur, kLignesA4Standard);
    EXPECT_EQ(pages[1].hauteur, kLignesA4Standard);
    EXPECT_EQ(debut, 3000);
}

TEST_F(Conversion, TheTiffTagsAreThoseOfAClassFFax) {
    // A DCX: a fine page that splits in two, then a standard page.
    ImageBinaire fine = Motif(1728, 2500, 1, 200);
    ImageBinaire standard = Motif(1728, 500, 2, 200);
    standard.dpi_v = 100;
    ASSERT_TRUE(EcrireFichier(pcx_, EcrireDcx({EcrirePcx(fine, FormatPcx::kMono),
                                               EcrirePcx(standard, FormatPcx::kPalette256)})));
    ASSERT_EQ(ConvertirImageEnFax(pcx_, tiff_, LongueurPage::kA4), 0);

    TIFF* t = TIFFOpen(tiff_.c_str(), "r");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(TIFFNumberOfDirectories(t), 3);
    const int hauteurs[3] = {kLignesA4Fine, 2500 - kLignesA4Fine, 500};
    const float yres[3] = {196, 196, 98};
    for (int page = 0; page < 3; ++page) {
        SCOPED_TRACE(page);
        ASSERT_TRUE(TIFFSetDirectory(t, static_cast<tdir_t>(page)));
        uint32_t l = 0, h = 0, lignes_bande = 0, sous_type = 0, options = 0;
        uint16_t bps = 0, photo = 0, ordre = 0, compression = 0, unite = 0, num = 0, total = 0;
        float xr = 0, yr = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &l);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
        TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bps);
        TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photo);
        TIFFGetField(t, TIFFTAG_FILLORDER, &ordre);
        TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
        TIFFGetField(t, TIFFTAG_GROUP3OPTIONS, &options);
        TIFFGetField(t, TIFFTAG_XRESOLUTION, &xr);
        TIFFGetField(t, TIFFTAG_YRESOLUTION, &yr);
        TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &unite);
        TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &lignes_bande);
        TIFFGetField(t, TIFFTAG_SUBFILETYPE, &sous_type);
        TIFFGetField(t, TIFFTAG_PAGENUMBER, &num, &total);
        EXPECT_EQ(l, 1728u);
        EXPECT_EQ(h, static_cast<uint32_t>(hauteurs[page]));
        EXPECT_EQ(bps, 1);
        EXPECT_EQ(photo, PHOTOMETRIC_MINISWHITE);
        EXPECT_EQ(ordre, FILLORDER_LSB2MSB);
        EXPECT_EQ(compression, COMPRESSION_CCITTFAX3);
        EXPECT_EQ(options & GROUP3OPT_FILLBITS, static_cast<uint32_t>(GROUP3OPT_FILLBITS));
        EXPECT_EQ(options & GROUP3OPT_2DENCODING, 0u);
        EXPECT_FLOAT_EQ(xr, 204);
        EXPECT_FLOAT_EQ(yr, yres[page]);
        EXPECT_EQ(unite, RESUNIT_INCH);
        EXPECT_EQ(lignes_bande, h);
        EXPECT_EQ(TIFFNumberOfStrips(t), 1u);
        EXPECT_EQ(sous_type, static_cast<uint32_t>(FILETYPE_PAGE));
        EXPECT_EQ(num, page);
        EXPECT_EQ(total, 3);
    }
    TIFFClose(t);
}

TEST_F(Conversion, TheT4TransmitterAcceptsTheFile) {
    ImageBinaire standard = Motif(1728, 300, 2, 200);
    standard.dpi_v = 100;
    ASSERT_TRUE(EcrireFichier(pcx_, EcrireDcx({EcrirePcx(LireChart(2), FormatPcx::kMono),
                                               EcrirePcx(standard, FormatPcx::kMono)})));
    ASSERT_EQ(ConvertirImageEnFax(pcx_, tiff_), 0);
    t4_tx_state_t* t4 = t4_tx_init(nullptr, tiff_.c_str(), -1, -1);
    ASSERT_NE(t4, nullptr);
    EXPECT_EQ(t4_tx_get_pages_in_file(t4), 2);
    EXPECT_EQ(t4_tx_start_page(t4), 0);
    EXPECT_EQ(t4_tx_get_image_width(t4), 1728);
    EXPECT_EQ(t4_tx_get_x_resolution(t4), T4_X_RESOLUTION_R8);
    EXPECT_EQ(t4_tx_get_y_resolution(t4), T4_Y_RESOLUTION_FINE);
    // The whole first page encodes, then the standard one follows.
    std::vector<uint8_t> tampon(4096);
    long long octets = 0;
    for (int n; (n = t4_tx_get_chunk(t4, tampon.data(), static_cast<int>(tampon.size()))) > 0;) {
        octets += n;
    }
    EXPECT_GT(octets, 1000);
    EXPECT_EQ(t4_tx_end_page(t4), 0);
    EXPECT_EQ(t4_tx_start_page(t4), 0);
    EXPECT_EQ(t4_tx_get_y_resolution(t4), T4_Y_RESOLUTION_STANDARD);
    t4_tx_free(t4);
}

TEST_F(Conversion, SimultaneousConversionsOnSeveralThreadsGiveTheSameResult) {
    ImageBinaire chart = LireChart(3);
    ASSERT_TRUE(EcrireFichier(pcx_, EcrirePcx(chart, FormatPcx::kMono)));
    int codes[4] = {-1, -1, -1, -1};
    std::vector<std::thread> fils;
    for (int i = 0; i < 4; ++i) {
        fils.emplace_back([&, i] {
            codes[i] = ConvertirImageEnFax(pcx_, dir_.Sous("fax" + std::to_string(i) + ".tif"),
                                           i % 2 ? LongueurPage::kIllimitee : LongueurPage::kA4);
        });
    }
    for (auto& f : fils) f.join();
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(codes[i], 0);
        std::vector<ImageBinaire> pages;
        ASSERT_EQ(LireTiffFax(dir_.Sous("fax" + std::to_string(i) + ".tif"), pages), 0);
        ASSERT_FALSE(pages.empty());
        EXPECT_EQ(Lignes(pages[0], 0, pages[0].hauteur), Lignes(chart, 0, pages[0].hauteur));
    }
}

// Bad input: every one is refused with 32003, without a crash, and leaves no
// page in the fax file.
std::vector<uint8_t> PcxValide() { return EcrirePcx(Motif(40, 30, 5), FormatPcx::kMono); }

std::vector<uint8_t> Dcx(std::vector<uint32_t> offsets, size_t taille_totale) {
    std::vector<uint8_t> o(std::max<size_t>(taille_totale, 4 + 4 * offsets.size()), 0);
    uint32_t magique = kSignatureDcx;
    std::memcpy(o.data(), &magique, 4);
    for (size_t i = 0; i < offsets.size(); ++i) std::memcpy(o.data() + 4 + 4 * i, &offsets[i], 4);
    return o;
}

struct CasInvalide {
    const char* nom;
    std::vector<uint8_t> (*fabriquer)();
};

class InvalidFile : public Conversion, public ::testing::WithParamInterface<CasInvalide> {};

TEST_P(InvalidFile, IsRefusedWith32003) {
    ASSERT_TRUE(EcrireFichier(pcx_, GetParam().fabriquer()));
    ASSERT_TRUE(EcrireFichier(tiff_, {1, 2, 3}));
    EXPECT_EQ(ConvertirImageEnFax(pcx_, tiff_), kFaxFichierInvalide);
    std::vector<ImageBinaire> pages;
    EXPECT_NE(LireTiffFax(tiff_, pages), 0);  // no page of a bad picture is ever sent
}

std::vector<uint8_t> Tronque(size_t garder) {
    auto o = PcxValide();
    o.resize(std::min(garder, o.size()));
    return o;
}

std::vector<uint8_t> Modifie(size_t pos, std::vector<uint8_t> octets) {
    auto o = PcxValide();
    std::copy(octets.begin(), octets.end(), o.begin() + static_cast<long>(pos));
    return o;
}

std::vector<uint8_t> DcxDeuxPages() {
    return EcrireDcx({PcxValide(), EcrirePcx(Motif(16, 4, 2), FormatPcx::kMono)});
}

INSTANTIATE_TEST_SUITE_P(
    Cas, InvalidFile,
    ::testing::Values(
        CasInvalide{"vide", [] { return std::vector<uint8_t>{}; }},
        CasInvalide{"entete_coupee", [] { return Tronque(100); }},
        CasInvalide{"entete_seule", [] { return Tronque(128); }},
        CasInvalide{"donnees_coupees", [] { return Tronque(PcxValide().size() - 3); }},
        CasInvalide{"serie_coupee_avant_sa_valeur",
                    [] {
                        auto o = test::Brut(16, 4, 2).Octets();
                        o.resize(128);
                        o.push_back(0xC8);
                        return o;
                    }},
        CasInvalide{"pas_un_pcx", [] { return Modifie(0, {0x0B}); }},
        CasInvalide{"signature_png",
                    [] {
                        std::vector<uint8_t> o = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
                        o.resize(300, 0);
                        return o;
                    }},
        CasInvalide{"octets_au_hasard",
                    [] {
                        std::vector<uint8_t> o(5000);
                        uint32_t s = 42;
                        for (auto& b : o)
                            b = static_cast<uint8_t>((s = s * 1664525u + 1013904223u) >> 24);
                        return o;
                    }},
        CasInvalide{"version_inconnue", [] { return Modifie(1, {7}); }},
        CasInvalide{"sans_compression", [] { return Modifie(2, {0}); }},
        CasInvalide{"deux_bits", [] { return Modifie(3, {2}); }},
        CasInvalide{"seize_bits", [] { return Modifie(3, {16}); }},
        CasInvalide{"huit_bits_deux_plans",
                    [] {
                        return Modifie(3, {8, 0});
                    }},
        CasInvalide{"cinq_plans", [] { return Modifie(65, {5}); }},
        CasInvalide{"fenetre_a_l_envers",
                    [] {
                        return Modifie(4, {5, 0, 5, 0, 0, 0, 0, 0});
                    }},
        CasInvalide{"dimensions_enormes",
                    [] {
                        return Modifie(8, {0xFF, 0xFF, 0xFF, 0xFF});
                    }},
        CasInvalide{"largeur_au_dela_de_la_limite",
                    [] {
                        PcxBrut p = test::Brut(10001, 1, 1252);
                        p.lignes = {std::vector<uint8_t>(1252, 0)};
                        return p.Octets();
                    }},
        CasInvalide{"hauteur_au_dela_de_la_limite",
                    [] {
                        PcxBrut p = test::Brut(8, 20001, 1);
                        p.lignes.assign(20001, std::vector<uint8_t>{0});
                        return p.Octets();
                    }},
        CasInvalide{"plus_de_pixels_que_d_octets",
                    [] {
                        return Modifie(10, {0xFF, 0x40});
                    }},
        CasInvalide{"octets_par_ligne_trop_petit",
                    [] {
                        return Modifie(66, {4, 0});
                    }},
        CasInvalide{"dcx_sans_page", [] { return Dcx({}, 200); }},
        CasInvalide{"dcx_qui_pointe_sur_lui_meme",
                    [] {
                        auto o = DcxDeuxPages();
                        o[4] = 4;  // the first entry names its own position
                        o[5] = o[6] = o[7] = 0;
                        return o;
                    }},
        CasInvalide{"dcx_dans_sa_table",
                    [] {
                        auto o = DcxDeuxPages();
                        o[8] = 8;  // second page starts inside the table
                        o[9] = o[10] = o[11] = 0;
                        return o;
                    }},
        CasInvalide{"dcx_page_repetee",
                    [] {
                        auto o = DcxDeuxPages();
                        std::copy(o.begin() + 4, o.begin() + 8, o.begin() + 8);
                        return o;
                    }},
        CasInvalide{"dcx_hors_du_fichier",
                    [] {
                        return Dcx({16, 0x7FFFFFF0}, 2000);
                    }},
        CasInvalide{"dcx_page_trop_courte",
                    [] {
                        auto o = DcxDeuxPages();
                        const size_t seconde = o[8] | o[9] << 8;
                        o.resize(seconde + 100);  // less than a header
                        return o;
                    }},
        CasInvalide{"dcx_table_sans_fin",
                    [] {
                        std::vector<uint8_t> o = Dcx({}, 4);
                        for (int i = 0; i < 10; ++i) {
                            o.push_back(100);
                            o.push_back(0);
                            o.push_back(0);
                            o.push_back(0);
                        }
                        return o;
                    }},
        CasInvalide{"dcx_plus_de_1023_pages",
                    [] {
                        std::vector<uint32_t> offsets;
                        for (uint32_t i = 0; i < 1024; ++i) offsets.push_back(5000 + 128 * i);
                        return Dcx(offsets, 5000 + 128 * 1024 + 4);
                    }},
        CasInvalide{"dcx_de_minuscules_pages_qui_feraient_des_kilometres_de_fax",
                    [] {
                        // 10 x 200 pixels become 34560 fax lines each.
                        PcxBrut p = test::Brut(10, 200, 2);
                        p.lignes.assign(200, std::vector<uint8_t>{0, 0});
                        return EcrireDcx(
                            std::vector<std::vector<uint8_t>>(kPagesMaxDcx, p.Octets()));
                    }},
        CasInvalide{"dcx_seconde_page_mauvaise",
                    [] {
                        auto o = DcxDeuxPages();
                        o.resize(o.size() - 5);
                        return o;
                    }}),
    [](const auto& info) { return std::string(info.param.nom); });

TEST_F(Conversion, AMissingFileGives32015) {
    EXPECT_EQ(ConvertirImageEnFax(dir_.Sous("absent.pcx"), tiff_), kFaxFichierIntrouvable);
    EXPECT_EQ(ConvertirImageEnFax(dir_.Sous("absent/image.pcx"), tiff_), kFaxFichierIntrouvable);
}

TEST_F(Conversion, AnUnreadableFileGives32022) {
    EXPECT_EQ(ConvertirImageEnFax(dir_.Sous(""), tiff_), kFaxAccesFichier);  // a directory
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file: no permission case";
    ASSERT_TRUE(EcrireFichier(pcx_, PcxValide()));
    ASSERT_EQ(chmod(pcx_.c_str(), 0), 0);
    EXPECT_EQ(ConvertirImageEnFax(pcx_, tiff_), kFaxAccesFichier);
}

TEST_F(Conversion, AFaxThatCannotBeWrittenGives32022OrDiskFull32023) {
    ASSERT_TRUE(EcrireFichier(pcx_, PcxValide()));
    EXPECT_EQ(ConvertirImageEnFax(pcx_, dir_.Sous("absent/fax.tif")), kFaxAccesFichier);
    EXPECT_EQ(ConvertirImageEnFax(pcx_, dir_.Sous("")), kFaxAccesFichier);
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(ConvertirImageEnFax(pcx_, "/dev/full"), kFaxDisquePlein);
    }
}

TEST(FaxReading, AFileThatIsNotATiffIsRefused) {
    RepertoireTemporaire dir;
    EXPECT_EQ(LireTiffFax(dir.Sous("absent.tif"), *std::make_unique<std::vector<ImageBinaire>>()),
              kFaxFichierIntrouvable);
    ASSERT_TRUE(EcrireFichier(dir.Sous("x.tif"), {'I', 'I', 42, 0, 9, 9, 9, 9}));
    std::vector<ImageBinaire> pages;
    EXPECT_EQ(LireTiffFax(dir.Sous("x.tif"), pages), kFaxFichierInvalide);
    EXPECT_TRUE(pages.empty());
}

// Every file in `dossier` through the whole conversion: accepted ones must
// give a readable fax. Returns how many files were seen.
int ConvertirDossier(const std::filesystem::path& dossier, bool doivent_passer) {
    if (!std::filesystem::is_directory(dossier)) return 0;
    RepertoireTemporaire dir;
    int vus = 0;
    for (const auto& f : std::filesystem::directory_iterator(dossier)) {
        if (!f.is_regular_file() || f.path().filename() == "README") continue;
        ++vus;
        SCOPED_TRACE(f.path().string());
        int code = ConvertirImageEnFax(f.path().string(), dir.Sous("fax.tif"));
        if (doivent_passer) {
            EXPECT_EQ(code, 0);
        } else {
            EXPECT_TRUE(code == 0 || code == kFaxFichierInvalide) << code;
        }
        if (code == 0) {
            std::vector<ImageBinaire> pages;
            EXPECT_EQ(LireTiffFax(dir.Sous("fax.tif"), pages), 0);
            EXPECT_FALSE(pages.empty());
        }
    }
    return vus;
}

// The source tree from the build, not from __FILE__: a compiler cache may
// make __FILE__ relative to the build directory.
const std::filesystem::path kSources = VESKO_SOURCE_DIR;

// The fuzzing seeds are one small valid file per layout: each must make a fax.
TEST(FuzzCorpus, EveryLayoutBecomesAFax) {
    EXPECT_GT(ConvertirDossier(kSources / "fuzz" / "corpus", true), 0);
}

// Inputs that once broke the decoder (kept from fuzzing): each must be
// handled, either refused or converted into a readable fax.
TEST(Regressions, InputsThatOnceCrashedTheDecoderAreHandled) {
    if (ConvertirDossier(kSources / "tests" / "image" / "regressions", false) == 0) {
        GTEST_SKIP() << "no regression input kept yet";
    }
}

}  // namespace
}  // namespace vesko
