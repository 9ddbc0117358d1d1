// Text in PDF pages, its glyphs laid by the reader itself where it can and
// by poppler elsewhere: a page must come out the same, bit for bit, whoever
// laid its glyphs. Each case is a page written by hand around some text
// (fonts poppler finds on the system, as for most office PDFs), placed,
// turned, cut and painted as PDF writers do; each says whether the reader
// must have laid glyphs itself, so that a case silently left to poppler
// cannot pass for a test of ours.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commun/outils_image.h"
#include "commun/pages_lues.h"
#include "commun/pdf_a_la_main.h"
#include "device/image/document.h"
#include "device/image/lecteur_pdf.h"

namespace vesko {
namespace {

using test::Flux;
using test::PdfDe;
using test::RepertoireTemporaire;

// One A4 page drawing `contenu`, with three fonts (/F1 Times, /F2
// Helvetica, /F3 Courier), a half-transparent state /Demi and a knockout
// transparency group /Groupe that draws `groupe`.
std::string PageDeTexte(const std::string& contenu, const std::string& groupe = "") {
    std::vector<std::string> objets = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 5 0 "
        "R /F2 6 0 R /F3 7 0 R >> /ExtGState << /Demi << /ca 0.5 >> >> /XObject << /Groupe 8 "
        "0 R >> >> /Contents 4 0 R >>",
        Flux("", contenu)};
    for (const char* police : {"Times-Roman", "Helvetica", "Courier"})
        objets.push_back(std::string("<< /Type /Font /Subtype /Type1 /BaseFont /") + police +
                         " /Encoding /WinAnsiEncoding >>");
    objets.push_back(Flux(
        "/Type /XObject /Subtype /Form /BBox [0 0 595 842] /Group << /S /Transparency /K true >> "
        "/Resources << /Font << /F1 5 0 R >> >>",
        groupe));
    return PdfDe(objets);
}

const std::string kPhrase = "(Madame, Monsieur, veuillez trouver ci-joint la facture) Tj";

struct CasTexte {
    const char* nom;
    std::string pdf;
    bool par_le_lecteur;  // whether the reader must have laid glyphs itself
};

std::vector<CasTexte> Cas() {
    return {
        // Three fonts at three sizes, black and grey, at fractions of a
        // pixel everywhere.
        {"lignes_en_trois_polices",
         PageDeTexte("BT /F1 11 Tf 60.3 780.1 Td " + kPhrase + " 0 -14.37 Td /F2 7 Tf " + kPhrase +
                     " 0.5 g 0 -40.2 Td /F3 30 Tf (Gros titre) Tj ET"),
         true},
        // The font changed within a text object, and put back by Q: the
        // glyphs after each change are those of the font in force.
        {"polices_changees_et_rendues",
         PageDeTexte("BT /F1 12 Tf 60 700 Td (abc) Tj /F2 12 Tf (def) Tj /F3 12 Tf (ghi) Tj ET "
                     "q BT /F2 20 Tf 60 650 Td (dans q) Tj ET Q BT 60 620 Td (apres Q) Tj ET"),
         true},
        // Glyphs cut by every edge of the page.
        {"debordant_des_bords",
         PageDeTexte("BT /F1 24 Tf -10.4 400 Td " + kPhrase + " 1 0 0 1 300 835.6 Tm " + kPhrase +
                     " 1 0 0 1 200 -6.3 Tm " + kPhrase + " ET"),
         true},
        // A rectangle that cuts through letters, and one they fit in.
        {"dans_un_cadre",
         PageDeTexte("q 100 500 200 12 re W n BT /F1 24 Tf 80 503 Td " + kPhrase +
                     " ET Q q 50 300 500 60 re W n BT /F2 14 Tf 60 320 Td " + kPhrase + " ET Q"),
         true},
        // Turned and slanted.
        {"tourne_et_penche",
         PageDeTexte("BT /F1 14 Tf 0.866 0.5 -0.5 0.866 200 300 Tm " + kPhrase +
                     " 1 0 0.3 1 100 200 Tm " + kPhrase + " ET"),
         true},
        // Invisible text first (the font is not looked up for it), then
        // filled text of the same font.
        {"invisible_puis_visible",
         PageDeTexte("BT /F2 16 Tf 3 Tr 60 500 Td (invisible) Tj 0 Tr 0 -30 Td " + kPhrase + " ET"),
         true},
        // Poppler's: outlined, filled and outlined, clipping (the page then
        // filled through the letters), half transparent, in a group.
        {"contour_et_decoupe",
         PageDeTexte("BT /F1 40 Tf 1 Tr 60 700 Td (Contour) Tj 2 Tr 0 -60 Td (Les deux) Tj ET "
                     "q BT /F1 40 Tf 7 Tr 60 500 Td (Cadre) Tj ET 0 0 595 842 re f Q"),
         false},
        {"a_demi_transparent", PageDeTexte("/Demi gs BT /F1 20 Tf 60 600 Td " + kPhrase + " ET"),
         false},
        {"dans_un_groupe", PageDeTexte("/Groupe Do", "BT /F1 20 Tf 60 600 Td " + kPhrase + " ET"),
         false},
    };
}

class PdfText : public ::testing::TestWithParam<CasTexte> {};

TEST_P(PdfText, ComesOutAsPopplerDrawsIt) {
    RepertoireTemporaire dir;
    const std::string chemin = dir.Sous("page.pdf");
    ASSERT_TRUE(EcrireFichier(chemin, test::Octets(GetParam().pdf)));
    long a_nous = 0, aucun = 0;
    // Ours, counting the glyphs the reader laid, and poppler's alone.
    const std::vector<PageFax> nous =
        test::PagesLues(chemin, OptionsPdf{.glyphes_dessines = &a_nous});
    const std::vector<PageFax> poppler =
        test::PagesLues(chemin, OptionsPdf{.texte_par_poppler = true, .glyphes_dessines = &aucun});
    EXPECT_EQ(aucun, 0);
    EXPECT_EQ(a_nous > 0, GetParam().par_le_lecteur) << a_nous << " glyphs laid by the reader";
    ASSERT_EQ(nous.size(), 1u);
    test::ExpectPagesIdentiques(nous, poppler);
    EXPECT_GT(test::OctetsNoirs(nous[0].image), 100u) << "the text is on the page";
}

INSTANTIATE_TEST_SUITE_P(Cas, PdfText, ::testing::ValuesIn(Cas()),
                         [](const auto& info) { return std::string(info.param.nom); });

}  // namespace
}  // namespace vesko
