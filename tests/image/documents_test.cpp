// Documents as other programs write them, made here at test time from the
// ITU charts: TIFF by ImageMagick and libtiff's tools in every compression,
// PDF by ghostscript's ps2pdf and img2pdf, PNG and JPEG by ImageMagick, PCX by
// Pillow. Black-and-white pages at the fax's size must arrive pixel for
// pixel; a PDF page must match poppler's own rendering (pdftoppm) at the fax
// resolution. Then the hostile files, and the page-length rules.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "commun/outils_image.h"
#include "commun/umask_fixe.h"
#include "device/codes_fax.h"
#include "device/image/conversion.h"
#include "device/image/document.h"
#include "device/image/tiff_fax.h"

namespace vesko {
namespace {

using test::Chart;
using test::Executer;
using test::LireChart;
using test::ModeDe;
using test::Octets;
using test::RepertoireTemporaire;
using test::UmaskFixe;

std::vector<ImageBinaire> Convertir(const std::string& image, int attendu = 0) {
    RepertoireTemporaire dir;
    EXPECT_EQ(ConvertirImageEnFax(image, dir.Sous("fax.tif")), attendu) << image;
    std::vector<ImageBinaire> pages;
    if (attendu == 0) {
        EXPECT_EQ(LireTiffFax(dir.Sous("fax.tif"), pages), 0);
    }
    return pages;
}

// Share of pixels that differ between two pictures of the same width, over
// the rows both have (renderers may round a page's height differently by one).
double Ecart(const ImageBinaire& a, const ImageBinaire& b) {
    if (a.largeur != b.largeur || std::abs(a.hauteur - b.hauteur) > 1) return 1.0;
    const int h = std::min(a.hauteur, b.hauteur);
    long long differents = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < a.largeur; ++x) differents += a.Noir(x, y) != b.Noir(x, y);
    return static_cast<double>(differents) / (static_cast<double>(a.largeur) * h);
}

double PartDeNoir(const ImageBinaire& a) {
    long long noirs = 0;
    for (int y = 0; y < a.hauteur; ++y)
        for (int x = 0; x < a.largeur; ++x) noirs += a.Noir(x, y);
    return static_cast<double>(noirs) / (static_cast<double>(a.largeur) * a.hauteur);
}

// Black-and-white charts in a TIFF, as the tools write them: every page arrives as it was.
struct CasTiff {
    const char* nom;
    const char* commande;  // %s: the charts, then the output
};

class TiffFromOtherTools : public ::testing::TestWithParam<CasTiff> {};

TEST_P(TiffFromOtherTools, EveryPageArrivesPixelForPixel) {
    RepertoireTemporaire dir;
    const std::string sortie = dir.Sous("doc.tif");
    char commande[2048];
    std::snprintf(commande, sizeof commande, GetParam().commande,
                  (Chart(1) + " " + Chart(2)).c_str(), sortie.c_str(), dir.Sous("").c_str());
    ASSERT_TRUE(Executer(commande)) << commande;
    const auto pages = Convertir(sortie);
    ASSERT_EQ(pages.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pages[i].dpi_v, 196);
        EXPECT_TRUE(pages[i].bits == LireChart(i + 1).bits);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cas, TiffFromOtherTools,
    ::testing::Values(CasTiff{"imagemagick_g4",
                              "convert %1$s -density 204x196 -units PixelsPerInch "
                              "-compress Group4 %2$s"},
                      CasTiff{"imagemagick_g3",
                              "convert %1$s -density 204x196 -units PixelsPerInch "
                              "-compress Fax %2$s"},
                      // Without a resolution ImageMagick writes 72 dpi: 24 inches across is
                      // no paper, so the pages go line for line.
                      CasTiff{"imagemagick_lzw", "convert %1$s -compress LZW %2$s"},
                      CasTiff{"imagemagick_deflate", "convert %1$s -compress Zip %2$s"},
                      CasTiff{"imagemagick_sans_compression", "convert %1$s -compress None %2$s"},
                      // libtiff's own tool recodes an uncompressed file: G3 2-D and G4.
                      CasTiff{"tiffcp_g3_2d",
                              "convert %1$s -compress None %3$s/brut.tif && "
                              "tiffcp -c g3:2d %3$s/brut.tif %2$s"},
                      CasTiff{"tiffcp_g4",
                              "convert %1$s -compress None %3$s/brut.tif && "
                              "tiffcp -c g4 %3$s/brut.tif %2$s"}),
    [](const auto& info) { return std::string(info.param.nom); });

TEST(TiffFromOtherTools, GreyAndColourPagesAreDiffused) {
    RepertoireTemporaire dir;
    // A page of 50 % grey, then a colour page (JPEG-compressed, YCbCr) at 200 dpi.
    ASSERT_TRUE(
        Executer("convert -size 1728x1000 xc:'gray(50%)' -density 200 -units "
                 "PixelsPerInch -depth 8 " +
                 dir.Sous("gris.tif")));
    ASSERT_TRUE(
        Executer("convert -size 1728x1000 gradient:red-blue -density 200 -units "
                 "PixelsPerInch -compress JPEG " +
                 dir.Sous("jpeg.tif")));
    ASSERT_TRUE(Executer("tiffcp " + dir.Sous("gris.tif") + " " + dir.Sous("jpeg.tif") + " " +
                         dir.Sous("doc.tif")));
    const auto pages = Convertir(dir.Sous("doc.tif"));
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].hauteur, 1000);
    EXPECT_NEAR(PartDeNoir(pages[0]), 0.5, 0.02);  // half the dots, not all or none
    EXPECT_GT(PartDeNoir(pages[1]), 0.2);
    EXPECT_LT(PartDeNoir(pages[1]), 0.9);
}

TEST(Pillow, APcxItWroteGoesLineForLineAtFineResolution) {
    // Pillow writes 100 dpi in a PCX whatever the picture: a 1728-pixel
    // chart would be 17 inches wide, so the fields are not a resolution.
    RepertoireTemporaire dir;
    ASSERT_TRUE(Executer("/usr/bin/python3 -c \"from PIL import Image; Image.open('" + Chart(1) +
                         "').save('" + dir.Sous("pillow.pcx") + "')\""))
        << "python3-pil";
    const auto pages = Convertir(dir.Sous("pillow.pcx"));
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].hauteur, 2376);
    EXPECT_EQ(pages[0].dpi_v, 196);
    EXPECT_TRUE(pages[0].bits == LireChart(1).bits);
}

TEST(Pictures, PngAndJpegFromImageMagick) {
    RepertoireTemporaire dir;
    // A one-bit PNG of a chart stays black and white, pixel for pixel.
    ASSERT_TRUE(Executer("convert " + Chart(3) + " -density 200 -units PixelsPerInch " +
                         dir.Sous("chart.png")));
    auto pages = Convertir(dir.Sous("chart.png"));
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_TRUE(pages[0].bits == LireChart(3).bits);

    // A grey photograph-like JPEG at 300 dpi, A4: fitted across, diffused.
    ASSERT_TRUE(
        Executer("convert -size 2480x3508 gradient:white-black -density 300 -units "
                 "PixelsPerInch -quality 90 " +
                 dir.Sous("photo.jpg")));
    pages = Convertir(dir.Sous("photo.jpg"));
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].largeur, kLargeurFax);
    EXPECT_EQ(pages[0].hauteur, 2444);
    EXPECT_NEAR(PartDeNoir(pages[0]), 0.5, 0.03);

    // A landscape picture wider than the line is turned: its top on the left.
    ASSERT_TRUE(
        Executer("convert -size 2339x1654 xc:white -fill black -draw 'rectangle 0,0 "
                 "2338,99' -density 200 -units PixelsPerInch " +
                 dir.Sous("paysage.png")));
    pages = Convertir(dir.Sous("paysage.png"));
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_GT(pages[0].hauteur, pages[0].largeur);
    EXPECT_TRUE(pages[0].Noir(10, pages[0].hauteur / 2));     // the black band: left edge
    EXPECT_FALSE(pages[0].Noir(1700, pages[0].hauteur / 2));  // the rest is white
}

// A PostScript page of text and rules, made into PDF by ghostscript.
const char* kPostScript = R"(%!PS
<< /PageSize [595 842] >> setpagedevice
/Helvetica findfont 11 scalefont setfont
1 1 60 { /n exch def 60 800 n 12 mul sub moveto
  (Le fichier n'est pas valide pour l'emission du fax - 0123456789 ABCDEFGHIJKLM) show } for
2 setlinewidth 50 60 moveto 545 60 lineto stroke
showpage
<< /PageSize [842 595] >> setpagedevice
/Helvetica findfont 24 scalefont setfont 60 500 moveto (Paysage) show
showpage
)";

// The first page of `pdf` as poppler's own tool draws it at the resolution
// the conversion renders at (204 x 196 dpi less two millionths, see
// lecteur_pdf.cpp: glyphs placed on a pixel boundary would otherwise fall on
// the other side of it), centred on the fax line (or from `marge` when one
// is given, over `colonnes` columns at most). Exact: drawn antialiased at
// four times that resolution, each fax pixel black when its sixteen pixels
// are on average darker than half grey, the page as exactly as it can be had
// in fax pixels. Otherwise: drawn without antialiasing at the fax's
// resolution, as poppler draws it for a fax (each glyph at the whole pixel
// below its place, which the conversion does not do: rendu_pdf.h). `l` x
// `h`: its size in fax pixels; 0 x 0 when the tool failed.
ImageBinaire RenduDePdftoppm(const std::string& pdf, const std::string& prefixe, bool exact, int& l,
                             int& h, int marge = -1, int colonnes = kLargeurFax) {
    l = h = 0;
    ImageBinaire page;
    const int f = exact ? 4 : 1;
    if (!Executer(std::string("pdftoppm -f 1 -l 1 -gray ") +
                  (exact ? "-rx 815.998368 -ry 783.998432 "
                         : "-aa no -aaVector no -rx 203.999592 -ry 195.999608 ") +
                  pdf + " " + prefixe)) {
        ADD_FAILURE() << "pdftoppm (poppler-utils)";
        return page;
    }
    std::ifstream pgm(prefixe + "-1.pgm", std::ios::binary);
    std::string magique;
    int lf = 0, hf = 0, max = 0;
    pgm >> magique >> lf >> hf >> max;
    pgm.get();
    EXPECT_EQ(magique, "P5");
    std::vector<uint8_t> gris(static_cast<size_t>(lf) * hf);
    pgm.read(reinterpret_cast<char*>(gris.data()), static_cast<std::streamsize>(gris.size()));
    l = lf / f;
    h = hf / f;
    if (marge < 0) marge = (kLargeurFax - l) / 2;
    page.Allouer(kLargeurFax, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < std::min(l, colonnes); ++x) {
            int somme = 0;
            for (int j = 0; j < f; ++j)
                for (int i = 0; i < f; ++i)
                    somme += gris[static_cast<size_t>(f * y + j) * lf + f * x + i];
            page.MettreNoir(x + marge, y, somme < 128 * f * f);
        }
    return page;
}

TEST(Pdf, TextPagesComeNearerTheExactPageThanPopplersDrawingWithoutAntialiasing) {
    RepertoireTemporaire dir;
    {
        std::ofstream f(dir.Sous("texte.ps"));
        f << kPostScript;
    }
    ASSERT_TRUE(Executer("ps2pdf " + dir.Sous("texte.ps") + " " + dir.Sous("texte.pdf")))
        << "ghostscript";
    const auto pages = Convertir(dir.Sous("texte.pdf"));
    ASSERT_EQ(pages.size(), 2u);

    // Nearer the exact page than poppler's own drawing without
    // antialiasing, whose letters stand up to a pixel left of and above
    // their place; and near it (the rest are strokes' edges, which a pixel's
    // centre and half its area place on either side).
    int l = 0, h = 0, l1 = 0, h1 = 0;
    const ImageBinaire exacte =
        RenduDePdftoppm(dir.Sous("texte.pdf"), dir.Sous("exacte"), true, l, h);
    const ImageBinaire poppler =
        RenduDePdftoppm(dir.Sous("texte.pdf"), dir.Sous("nette"), false, l1, h1);
    ASSERT_GT(l, 0);
    ASSERT_GT(l1, 0);
    EXPECT_NEAR(pages[0].hauteur, h, 1);
    EXPECT_LT(Ecart(pages[0], exacte), 0.8 * Ecart(poppler, exacte));
    EXPECT_LT(Ecart(pages[0], exacte), 0.03);
    EXPECT_GT(PartDeNoir(pages[0]), 0.01);  // the text is there

    // The landscape page is turned to stand on the fax line.
    EXPECT_EQ(pages[1].largeur, kLargeurFax);
    EXPECT_GT(pages[1].hauteur, 2000);
}

TEST(Pdf, APageNarrowerThanTheLineIsCentredPixelForPixel) {
    // 605 points across: about 1,714 pixels, centred a few pixels in, so
    // that each byte of the page's rows holds pixels of two bytes of the
    // fax's; rules on its very edges, text up to them.
    RepertoireTemporaire dir;
    {
        std::ofstream f(dir.Sous("etroite.ps"));
        f << "%!PS\n<< /PageSize [605 800] >> setpagedevice\n"
             "/Times-Roman findfont 9 scalefont setfont\n"
             "0 0 1 800 rectfill 604 0 1 800 rectfill\n"
             "1 1 80 { /n exch def 4 790 n 9.5 mul sub moveto (Bords: du texte jusqu'au "
             "bord de la page, 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRST) show "
             "} for showpage\n";
    }
    ASSERT_TRUE(Executer("ps2pdf " + dir.Sous("etroite.ps") + " " + dir.Sous("etroite.pdf")));
    const auto pages = Convertir(dir.Sous("etroite.pdf"));
    ASSERT_EQ(pages.size(), 1u);
    const ImageBinaire& page = pages[0];
    // The rules: the page's first and last columns, centred, white around.
    int premiere = 0, derniere = kLargeurFax - 1;
    while (premiere < kLargeurFax && !page.Noir(premiere, page.hauteur / 2)) ++premiere;
    while (derniere > 0 && !page.Noir(derniere, page.hauteur / 2)) --derniere;
    const int largeur = derniere - premiere + 1;
    EXPECT_NEAR(largeur, 605.0 * 204 / 72, 1.0);
    EXPECT_EQ(premiere, (kLargeurFax - largeur) / 2);
    ASSERT_NE(premiere % 8, 0) << "the case meant: a margin that is not whole bytes";
    for (int y = 0; y < page.hauteur; ++y) {
        ASSERT_TRUE(page.Noir(premiere, y) && page.Noir(derniere, y)) << "row " << y;
        ASSERT_FALSE(page.Noir(premiere - 1, y) || page.Noir(derniere + 1, y)) << "row " << y;
    }
    // The text, nearer the exact page from the same left edge than poppler's
    // own drawing without antialiasing.
    int l = 0, h = 0, l1 = 0, h1 = 0;
    const ImageBinaire exacte =
        RenduDePdftoppm(dir.Sous("etroite.pdf"), dir.Sous("exacte"), true, l, h, premiere, largeur);
    const ImageBinaire poppler = RenduDePdftoppm(dir.Sous("etroite.pdf"), dir.Sous("nette"), false,
                                                 l1, h1, premiere, largeur);
    ASSERT_GT(l, 0);
    ASSERT_GT(l1, 0);
    EXPECT_LT(Ecart(page, exacte), 0.85 * Ecart(poppler, exacte));
    EXPECT_LT(Ecart(page, exacte), 0.045);
    EXPECT_GT(PartDeNoir(page), 0.02);
}

TEST(Pdf, AnImageMadeIntoPdfByImg2pdfArrivesPixelForPixel) {
    // img2pdf embeds the chart unchanged on a page of 1728/204 x 2376/196
    // inches (rounded to four decimals): rendered at the fax resolution it
    // is the chart again, every pixel of it. Rendered at exactly 204 dpi the
    // chart's edge would fall on a pixel boundary and be resampled onto 1729
    // columns, moving about a tenth of its black pixels.
    for (int n : {1, 4}) {
        SCOPED_TRACE(Chart(n));
        RepertoireTemporaire dir;
        ASSERT_TRUE(Executer("convert " + Chart(n) + " " + dir.Sous("chart.png")));
        ASSERT_TRUE(Executer("img2pdf --pagesize 609.8824x872.8163 --fit exact -o " +
                             dir.Sous("chart.pdf") + " " + dir.Sous("chart.png")))
            << "img2pdf";
        const auto pages = Convertir(dir.Sous("chart.pdf"));
        ASSERT_EQ(pages.size(), 1u);
        const ImageBinaire chart = LireChart(n);
        ASSERT_EQ(pages[0].hauteur, chart.hauteur);
        EXPECT_EQ(Ecart(pages[0], chart), 0.0);
    }
}

// Black runs on the fax row `y`.
int Courses(const ImageBinaire& page, int y) {
    int n = 0;
    for (int x = 0; x < page.largeur; ++x) n += page.Noir(x, y) && (x == 0 || !page.Noir(x - 1, y));
    return n;
}

TEST(Pdf, PagesDecodedSideBySideArriveInTheirOrderAPictureAmongThem) {
    // Twelve pages, page k with k black bars across its middle, and a
    // photograph after the sixth: where the machine has processors the pages
    // are decoded by several workers, the photograph first.
    RepertoireTemporaire dir;
    {
        std::ofstream f(dir.Sous("barres.ps"));
        f << "%!PS\n<< /PageSize [595 842] >> setpagedevice\n"
             "1 1 12 { /k exch def 1 1 k { 40 mul 20 exch 300 20 200 rectfill } for showpage } "
             "for\n";
    }
    ASSERT_TRUE(Executer("ps2pdf " + dir.Sous("barres.ps") + " " + dir.Sous("barres.pdf")));
    ASSERT_TRUE(Executer("convert -size 600x800 gradient:white-black -colorspace Gray " +
                         dir.Sous("photo.png")));
    ASSERT_TRUE(
        Executer("img2pdf --pagesize A4 -o " + dir.Sous("photo.pdf") + " " + dir.Sous("photo.png")))
        << "img2pdf";
    ASSERT_TRUE(Executer(
        "gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile=" + dir.Sous("tout.pdf") +
        " -dFirstPage=1 -dLastPage=6 " + dir.Sous("barres.pdf") + " " + dir.Sous("photo.pdf")));
    ASSERT_TRUE(
        Executer("gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile=" + dir.Sous("fin.pdf") +
                 " -dFirstPage=7 -dLastPage=12 " + dir.Sous("barres.pdf")));
    ASSERT_TRUE(Executer(
        "gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile=" + dir.Sous("document.pdf") + " " +
        dir.Sous("tout.pdf") + " " + dir.Sous("fin.pdf")));
    const auto pages = Convertir(dir.Sous("document.pdf"));
    ASSERT_EQ(pages.size(), 13u);
    for (int i = 0; i < 13; ++i) {
        SCOPED_TRACE(i);
        if (i == 6) {
            // The photograph: diffused grey, neither white nor black.
            EXPECT_GT(PartDeNoir(pages[i]), 0.3);
            EXPECT_LT(PartDeNoir(pages[i]), 0.7);
            continue;
        }
        EXPECT_EQ(Courses(pages[i], pages[i].hauteur / 2), i < 6 ? i + 1 : i);
    }
}

TEST(Examination, SaysHowManyPagesOrWhy) {
    RepertoireTemporaire dir;
    ASSERT_TRUE(Executer("convert " + Chart(1) + " " + Chart(2) + " " + Chart(3) +
                         " -compress Group4 " + dir.Sous("trois.tif")));
    int pages = -1;
    EXPECT_EQ(ExaminerImage(dir.Sous("trois.tif"), pages), 0);
    EXPECT_EQ(pages, 3);
    ASSERT_TRUE(EcrireFichier(dir.Sous("faux.pdf"), {'%', 'P', 'D', 'F', '-', '1', '.', '4'}));
    EXPECT_EQ(ExaminerImage(dir.Sous("faux.pdf"), pages), kFaxFichierInvalide);
    EXPECT_EQ(pages, 0);
    EXPECT_EQ(ExaminerImage(dir.Sous("absent.pdf"), pages), kFaxFichierIntrouvable);
}

// Hostile documents: each is refused with 32003, quickly, and the process goes on.
// A PDF written by hand; poppler rebuilds the cross-reference table itself.
std::vector<uint8_t> Pdf(const std::string& objets) {
    return Octets("%PDF-1.4\n" + objets + "trailer << /Root 1 0 R >>\n%%EOF\n");
}

std::vector<uint8_t> TiffGeant() {
    // Little-endian TIFF, one IFD: 1728 x 2^31 pixels, 1 bit, one strip.
    std::vector<uint8_t> o = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto entree = [&o](uint16_t tag, uint16_t type, uint32_t n, uint32_t valeur) {
        for (int i = 0; i < 2; ++i) o.push_back(static_cast<uint8_t>(tag >> (8 * i)));
        for (int i = 0; i < 2; ++i) o.push_back(static_cast<uint8_t>(type >> (8 * i)));
        for (int i = 0; i < 4; ++i) o.push_back(static_cast<uint8_t>(n >> (8 * i)));
        for (int i = 0; i < 4; ++i) o.push_back(static_cast<uint8_t>(valeur >> (8 * i)));
    };
    o.push_back(6);
    o.push_back(0);
    entree(256, 4, 1, 1728);         // width
    entree(257, 4, 1, 0x80000000u);  // length: 2^31 rows
    entree(258, 3, 1, 1);            // 1 bit
    entree(259, 3, 1, 4);            // G4
    entree(273, 4, 1, 200);          // strip offset
    entree(279, 4, 1, 100);          // strip byte count
    for (int i = 0; i < 4; ++i) o.push_back(0);
    o.resize(400, 0);
    return o;
}

struct CasHostile {
    const char* nom;
    std::vector<uint8_t> (*fabriquer)();
};

class HostileDocument : public ::testing::TestWithParam<CasHostile> {};

TEST_P(HostileDocument, IsRefusedAsNotValid) {
    RepertoireTemporaire dir;
    ASSERT_TRUE(EcrireFichier(dir.Sous("doc"), GetParam().fabriquer()));
    EXPECT_EQ(ConvertirImageEnFax(dir.Sous("doc"), dir.Sous("fax.tif")), kFaxFichierInvalide);
    std::vector<ImageBinaire> pages;
    EXPECT_NE(LireTiffFax(dir.Sous("fax.tif"), pages), 0);  // nothing to send
}

INSTANTIATE_TEST_SUITE_P(
    Cas, HostileDocument,
    ::testing::Values(
        CasHostile{"pdf_coupe_avant_sa_premiere_page",
                   [] { return Octets("%PDF-1.7\n1 0 obj\n<<"); }},
        CasHostile{"pdf_arbre_des_pages_en_boucle",
                   [] {
                       return Pdf(
                           "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                           "2 0 obj << /Type /Pages /Kids [2 0 R 3 0 R] /Count 2 >> endobj\n"
                           "3 0 obj << /Type /Pages /Kids [2 0 R] /Parent 2 0 R /Count 1 >> "
                           "endobj\n");
                   }},
        CasHostile{"pdf_page_de_100_m_sur_100_m",
                   [] {
                       return Pdf(
                           "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                           "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
                           "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 283465 283465] "
                           ">> endobj\n");
                   }},
        // Decoded side by side with good pages: the whole document fails.
        CasHostile{"pdf_une_page_de_100_m_parmi_dix",
                   [] {
                       std::string objets =
                           "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                           "2 0 obj << /Type /Pages /Count 10 /Kids [";
                       for (int i = 0; i < 10; ++i) objets += std::to_string(3 + i) + " 0 R ";
                       objets += "] >> endobj\n";
                       for (int i = 0; i < 10; ++i)
                           objets += std::to_string(3 + i) +
                                     " 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 " +
                                     (i == 6 ? "283465 283465" : "595 842") + "] >> endobj\n";
                       return Pdf(objets);
                   }},
        CasHostile{"tiff_de_2_puissance_31_lignes", TiffGeant},
        CasHostile{"tiff_coupe", [] { return std::vector<uint8_t>{'I', 'I', 42, 0, 8, 0}; }},
        CasHostile{"png_coupe", [] { return Octets("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR"); }},
        CasHostile{"jpeg_coupe", [] { return Octets("\xff\xd8\xff\xe0\0\x10JFIF"); }},
        // A word processor's file (a ZIP archive): no format read here.
        CasHostile{"format_inconnu",
                   [] { return Octets(std::string("PK\3\4\x14\0\6\0\b\0\0\0!\0", 16)); }}),
    [](const auto& info) { return std::string(info.param.nom); });

// Page length: a table of (far end's length x page), each with the pieces sent.
ImageBinaire PageAvecTexte(int hauteur, std::vector<std::pair<int, int>> bandes_noires) {
    ImageBinaire p;
    p.Allouer(kLargeurFax, hauteur);
    for (auto [debut, n] : bandes_noires)
        for (int y = debut; y < debut + n; ++y) p.MettreNoir(100 + y % 50, y, true);
    return p;
}

struct CasLongueur {
    const char* nom;
    LongueurPage longueur;
    int hauteur;
    std::vector<std::pair<int, int>> texte;     // black rows
    std::vector<std::pair<int, int>> morceaux;  // what goes: [debut, nombre)
};

class PageLength : public ::testing::TestWithParam<CasLongueur> {};

TEST_P(PageLength, TrailingWhiteGoesFirstThenCutsNeverMakeABlankPage) {
    const CasLongueur& c = GetParam();
    const ImageBinaire page = PageAvecTexte(c.hauteur, c.texte);
    EXPECT_EQ(DecouperPourLongueur(page, LignesMaxPage(c.longueur, true)), c.morceaux);
}

using P = std::pair<int, int>;
INSTANTIATE_TEST_SUITE_P(
    Cas, PageLength,
    ::testing::Values(
        // A chart of 2376 lines whose last text line is at 2200: it fits an A4 once
        // its white bottom is gone, and still goes whole where length is free.
        CasLongueur{"a4_chart_blanc_en_bas", LongueurPage::kA4, 2376, {{100, 2100}}, {P{0, 2287}}},
        CasLongueur{"b4_chart_entier", LongueurPage::kB4, 2376, {{100, 2276}}, {P{0, 2376}}},
        CasLongueur{
            "illimite_rien_de_coupe", LongueurPage::kIllimitee, 9000, {{0, 9000}}, {P{0, 9000}}},
        CasLongueur{"a4_page_a4_inchangee", LongueurPage::kA4, 2287, {{0, 2287}}, {P{0, 2287}}},
        // Text to the bottom of 2376 lines: cut once, at the white gap in
        // the lower third, the second page starting at its text.
        CasLongueur{"a4_texte_jusqu_en_bas",
                    LongueurPage::kA4,
                    2376,
                    {{0, 2000}, {2100, 276}},
                    {P{0, 2099}, P{2100, 276}}},
        // No white row anywhere: cut at the A4 line, nothing lost.
        CasLongueur{"a4_sans_blanc",
                    LongueurPage::kA4,
                    5000,
                    {{0, 5000}},
                    {P{0, 2287}, P{2287, 2287}, P{4574, 426}}},
        // A 37-line white tail (the old blank second page) is simply gone.
        CasLongueur{"a4_queue_blanche", LongueurPage::kA4, 2324, {{0, 2287}}, {P{0, 2287}}}),
    [](const auto& info) { return std::string(info.param.nom); });

TEST(PageLength, TheFaxFileIsRewrittenToTheFarEndsLength) {
    RepertoireTemporaire dir;
    const std::string tiff = dir.Sous("fax.tif");
    {
        EcrivainTiffFax e;
        ASSERT_EQ(e.Ouvrir(tiff), 0);
        ASSERT_EQ(e.AjouterPage(PageAvecTexte(5000, {{0, 5000}}), true, 0, 2), 0);
        ASSERT_EQ(e.AjouterPage(PageAvecTexte(1000, {{0, 1000}}), true, 1, 2), 0);
        ASSERT_EQ(e.Fermer(), 0);
    }
    ASSERT_EQ(AjusterLongueurFax(tiff, LongueurPage::kIllimitee), 0);
    std::vector<ImageBinaire> pages;
    ASSERT_EQ(LireTiffFax(tiff, pages), 0);
    EXPECT_EQ(pages.size(), 2u);
    ASSERT_EQ(AjusterLongueurFax(tiff, LongueurPage::kA4), 0);
    ASSERT_EQ(LireTiffFax(tiff, pages), 0);
    ASSERT_EQ(pages.size(), 4u);
    EXPECT_EQ(pages[0].hauteur, 2287);
    EXPECT_EQ(pages[2].hauteur, 426);
    EXPECT_EQ(pages[3].hauteur, 1000);
    EXPECT_EQ(pages[3].dpi_v, 196);
}

TEST(PageLength, AFaxFileRewrittenToTheFarEndsLengthStaysReadableByItsOwnerOnly) {
    RepertoireTemporaire dir;
    UmaskFixe umask(0);
    const std::string tiff = dir.Sous("fax.tif");
    {
        EcrivainTiffFax e;
        ASSERT_EQ(e.Ouvrir(tiff), 0);
        ASSERT_EQ(e.AjouterPage(PageAvecTexte(5000, {{0, 5000}}), true, 0, 1), 0);
        ASSERT_EQ(e.Fermer(), 0);
    }
    EXPECT_EQ(ModeDe(tiff), 0600);
    ASSERT_EQ(AjusterLongueurFax(tiff, LongueurPage::kA4), 0);
    std::vector<ImageBinaire> pages;
    ASSERT_EQ(LireTiffFax(tiff, pages), 0);
    ASSERT_EQ(pages.size(), 3u);  // rewritten, not left as it was
    EXPECT_EQ(ModeDe(tiff), 0600);
    // A picture (here that fax file) converted into a fax file not there yet.
    const std::string converti = dir.Sous("converti.tif");
    ASSERT_EQ(ConvertirImageEnFax(tiff, converti, LongueurPage::kA4), 0);
    EXPECT_EQ(ModeDe(converti), 0600);
}

}  // namespace
}  // namespace vesko
