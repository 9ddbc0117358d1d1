// Pictures in PDF pages, drawn by the reader itself where it can and by
// poppler elsewhere: a page must come out the same, bit for bit, whoever
// drew its pictures. Each case is a page written by hand around one
// picture (made here, with structure in every pixel), placed, scaled,
// flipped and clipped as PDF writers do; each says whether the reader's
// own drawing must have drawn, so that a case silently left to poppler
// cannot pass for a test of ours.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "commun/outils_image.h"
#include "commun/pages_lues.h"
#include "commun/pdf_a_la_main.h"
#include "device/image/document.h"
#include "device/image/lecteur_pdf.h"

namespace vesko {
namespace {

using test::Executer;
using test::Flux;
using test::PdfDe;
using test::RepertoireTemporaire;

// Pixels of a `largeur` x `hauteur` picture of `composantes` samples of
// `bits` bits each: gradients across and down with pseudo-random noise, so
// that the rounding of any scaled pixel shows.
std::string Echantillons(int largeur, int hauteur, int composantes, int bits) {
    std::string octets;
    uint32_t s = 7;
    const int max = (1 << bits) - 1;
    for (int y = 0; y < hauteur; ++y) {
        uint32_t accumulateur = 0;
        int remplis = 0;
        for (int x = 0; x < largeur; ++x) {
            for (int k = 0; k < composantes; ++k) {
                s = s * 1103515245u + 12345u;
                const int base = (x * 255 / largeur + y * 255 / hauteur + k * 85) % 256;
                const int v = ((base + static_cast<int>((s >> 16) % 61) - 30) & 255) * max / 255;
                accumulateur = (accumulateur << bits) | static_cast<uint32_t>(v);
                remplis += bits;
                while (remplis >= 8) {
                    octets += static_cast<char>((accumulateur >> (remplis - 8)) & 0xFF);
                    remplis -= 8;
                }
            }
        }
        if (remplis > 0) octets += static_cast<char>((accumulateur << (8 - remplis)) & 0xFF);
    }
    return octets;
}

// One A4 page (or `boite`) drawing image /Im with `contenu`; `image` is the
// image's dictionary entries, `donnees` its stream. Lengths are written
// right so that poppler reads the file as it stands.
std::string PagePdf(const std::string& image, const std::string& donnees,
                    const std::string& contenu, const std::string& ressources = "",
                    const std::string& boite = "[0 0 595 842]") {
    return PdfDe({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox " + boite +
                      " /Resources << /XObject << /Im 4 0 R >> " + ressources +
                      " >> /Contents 5 0 R >>",
                  Flux("/Type /XObject /Subtype /Image " + image, donnees), Flux("", contenu)});
}

std::string Grise(int l, int h, int bits = 8, const std::string& plus = "") {
    return "/Width " + std::to_string(l) + " /Height " + std::to_string(h) +
           " /ColorSpace /DeviceGray /BitsPerComponent " + std::to_string(bits) + " " + plus;
}

struct CasImage {
    const char* nom;
    std::string pdf;
    int par_le_lecteur;  // pictures the reader's own drawing must have drawn
};

std::vector<CasImage> Cas() {
    const std::string gris120 = Echantillons(120, 90, 1, 8);
    return {
        // Scaled up about 3.5 times each way (a point is 2.8 pixels across),
        // between pixels, at a position that falls inside pixels.
        {"gris_agrandi_entre_les_pixels",
         PagePdf(Grise(120, 90), gris120, "q 150.3 0 0 110.7 50.2 400.9 cm /Im Do Q"), 1},
        // A 300 dpi scan brought down to the fax's resolution.
        {"gris_reduit_par_moyenne",
         PagePdf(Grise(900, 700), Echantillons(900, 700, 1, 8),
                 "q 200 0 0 150 60.4 300.6 cm /Im Do Q"),
         1},
        // Colour, each pixel through its colour space.
        {"couleur_agrandie",
         PagePdf("/Width 64 /Height 48 /ColorSpace /DeviceRGB /BitsPerComponent 8",
                 Echantillons(64, 48, 3, 8), "q 80 0 0 60.5 100 500 cm /Im Do Q"),
         1},
        // Four times and more: pixels repeated, not interpolated (here 28
        // times)...
        {"un_bit_repete",
         PagePdf(Grise(40, 30, 1), Echantillons(40, 30, 1, 1),
                 "q 400 0 0 300 90.5 200 cm /Im Do Q"),
         1},
        // ...unless the picture asks for it; a palette of 4 bits, inverted
        // by its decode array.
        {"palette_interpolee_a_sa_demande",
         PagePdf("/Width 50 /Height 40 /BitsPerComponent 4 /Interpolate true /ColorSpace "
                 "[/Indexed /DeviceGray 15 <00112233445566778899AABBCCDDEEFF>] /Decode [15 0]",
                 Echantillons(50, 40, 1, 4), "q 420 0 0 330 80 300 cm /Im Do Q"),
         1},
        {"gris_inverse_par_son_decode",
         PagePdf(Grise(120, 90, 8, "/Decode [1 0]"), gris120, "q 300 0 0 200 40 40 cm /Im Do Q"),
         1},
        // Upside down (writers that flip the page's axis draw pictures so).
        {"retournee", PagePdf(Grise(120, 90), gris120, "q 150 0 0 -100 50.7 600.2 cm /Im Do Q"), 1},
        // Off the page on two sides: only what the page shows.
        {"debordant_de_la_page",
         PagePdf(Grise(120, 90), gris120, "q 500 0 0 400 300.5 600.5 cm /Im Do Q"), 1},
        {"dans_un_cadre_rectangulaire",
         PagePdf(Grise(120, 90), gris120,
                 "q 100.5 100 200 150.5 re W n 400 0 0 300 50 50 cm /Im Do Q"),
         1},
        // In the page's content itself, the rest of the content after it:
        // its bytes must be read to their end, no more, no less.
        {"image_dans_le_contenu",
         PagePdf(Grise(120, 90), gris120,
                 "q 150 0 0 110 60 80 cm BI /W 40 /H 30 /CS /G /BPC 8 ID\n" +
                     Echantillons(40, 30, 1, 8) +
                     "\nEI Q 0 g 300 300 120 90 re f q 150 0 0 110 300 500 cm /Im Do Q"),
         2},
        // Left to poppler: turned, half transparent, clipped by a curve, on
        // a landscape page that the reader turns.
        {"tournee", PagePdf(Grise(120, 90), gris120, "q 0 300 -200 0 400 100 cm /Im Do Q"), 0},
        {"transparente",
         PagePdf(Grise(120, 90), gris120, "q /Demi gs 300 0 0 200 50 50 cm /Im Do Q",
                 "/ExtGState << /Demi << /ca 0.5 >> >>"),
         0},
        {"dans_une_courbe",
         PagePdf(Grise(120, 90), gris120,
                 "q 100 100 m 300 400 400 0 500 300 c h W n 400 0 0 300 50 50 cm /Im Do Q"),
         0},
        {"page_couchee",
         PagePdf(Grise(120, 90), gris120, "q 300 0 0 200 50 50 cm /Im Do Q", "", "[0 0 842 595]"),
         0},
    };
}

class PdfPicture : public ::testing::TestWithParam<CasImage> {};

void ComparerAvecPoppler(const std::string& chemin, int par_le_lecteur) {
    int a_nous = 0, aucune = 0;
    // Ours, counting the pictures the reader drew, and poppler's alone.
    const std::vector<PageFax> nous =
        test::PagesLues(chemin, OptionsPdf{.images_dessinees = &a_nous});
    const std::vector<PageFax> poppler = test::PagesLues(
        chemin, OptionsPdf{.images_par_poppler = true, .images_dessinees = &aucune});
    EXPECT_EQ(aucune, 0);
    EXPECT_EQ(a_nous, par_le_lecteur) << "pictures drawn by the reader";
    test::ExpectPagesIdentiques(nous, poppler);
    // The picture is on the page (the smallest covers about a hundredth of
    // it).
    for (size_t i = 0; i < nous.size(); ++i)
        EXPECT_GT(test::OctetsNoirs(nous[i].image), nous[i].image.bits.size() / 500)
            << "page " << i;
}

TEST_P(PdfPicture, ComesOutAsPopplerDrawsIt) {
    RepertoireTemporaire dir;
    const std::string chemin = dir.Sous("page.pdf");
    ASSERT_TRUE(EcrireFichier(chemin, test::Octets(GetParam().pdf)));
    ComparerAvecPoppler(chemin, GetParam().par_le_lecteur);
}

INSTANTIATE_TEST_SUITE_P(Cas, PdfPicture, ::testing::ValuesIn(Cas()),
                         [](const auto& info) { return std::string(info.param.nom); });

// Photographs as the tools embed them: a JPEG through img2pdf at 150 dpi
// (brought up to the fax's resolution) and at 300 dpi (brought down), and
// a colour PNG; the JPEG decoder sits between the file and the drawing.
TEST(PdfPhotograph, EmbeddedByImg2pdfComesOutAsPopplerDrawsIt) {
    RepertoireTemporaire dir;
    struct Photo {
        const char* image;
        const char* convert;
    };
    for (const Photo& p : {Photo{"photo150.jpg",
                                 "-size 600x850 plasma:fractal -colorspace Gray "
                                 "-density 150 -units PixelsPerInch"},
                           Photo{"photo300.jpg",
                                 "-size 1200x1700 plasma:fractal -colorspace Gray "
                                 "-density 300 -units PixelsPerInch"},
                           Photo{"logo.png",
                                 "-size 300x200 gradient:red-blue -density 72 "
                                 "-units PixelsPerInch"}}) {
        SCOPED_TRACE(p.image);
        const std::string image = dir.Sous(p.image), pdf = image + ".pdf";
        ASSERT_TRUE(Executer(std::string("convert -seed 3 ") + p.convert + " " + image))
            << "ImageMagick";
        ASSERT_TRUE(Executer("img2pdf --pagesize A4 -o " + pdf + " " + image)) << "img2pdf";
        ComparerAvecPoppler(pdf, 1);
    }
}

}  // namespace
}  // namespace vesko
