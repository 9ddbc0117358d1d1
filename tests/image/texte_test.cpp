// Plain text: a letter with accents, tabs, a form feed and a long line is
// set on A4 pages of 80 columns (the line wrapped, the tab at its column,
// the form feed a new page), reads back by OCR when tesseract is there, and
// comes out the same from Latin-1 (Windows-1252) as from UTF-8; what is not
// text, or too much of it, is refused. The glyphs the reader lays on the
// page itself land on the very pixels cairo draws them on.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "commun/outils_image.h"
#include "commun/pages_lues.h"
#include "commun/repertoire_temporaire.h"
#include "device/codes_fax.h"
#include "device/image/conversion.h"
#include "device/image/document.h"
#include "device/image/lecteur_texte.h"
#include "device/image/pcx_writer.h"
#include "device/image/tiff_fax.h"

namespace vesko {
namespace {

using test::Octets;
using test::RepertoireTemporaire;

// The rows of `page` holding ink, grouped into bands (lines of text): each
// band's first and last row, and its leftmost and rightmost black column.
struct Bande {
    int haut, bas, gauche, droite;
};
std::vector<Bande> Bandes(const ImageBinaire& page) {
    std::vector<Bande> bandes;
    bool dedans = false;
    for (int y = 0; y < page.hauteur; ++y) {
        int gauche = -1, droite = -1;
        for (int x = 0; x < page.largeur; ++x) {
            if (!page.Noir(x, y)) continue;
            if (gauche < 0) gauche = x;
            droite = x;
        }
        if (gauche < 0) {
            dedans = false;
            continue;
        }
        if (!dedans) bandes.push_back({y, y, gauche, droite});
        Bande& b = bandes.back();
        b.bas = y;
        b.gauche = std::min(b.gauche, gauche);
        b.droite = std::max(b.droite, droite);
        dedans = true;
    }
    return bandes;
}

class Texte : public ::testing::Test {
  protected:
    std::vector<ImageBinaire> Convertir(const std::string& contenu, int& code) {
        EXPECT_TRUE(EcrireFichier(dir_.Sous("lettre.txt"), Octets(contenu)));
        return test::PagesConverties(dir_.Sous("lettre.txt"), dir_.Sous("fax.tif"), code);
    }
    RepertoireTemporaire dir_;
};

const std::string kLongue =
    "Une ligne très longue qui dépasse largement les quatre-vingts colonnes de la page et "
    "qui doit donc être coupée proprement sur plusieurs lignes sans perdre un seul mot.";

const std::string kLettre =
    "Objet : évaluation de l'été à l'hôpital, ça coûte 12 €.\n"
    "\tTabulé\tici\n" +
    kLongue + "\n\fDeuxième page.\n";

TEST_F(Texte, ALetterIsSetOnA4PagesOf80Columns) {
    int code = -1;
    const auto pages = Convertir(kLettre, code);
    ASSERT_EQ(code, 0);
    ASSERT_EQ(pages.size(), 2u);  // the form feed
    const ImageBinaire& p = pages[0];
    EXPECT_EQ(p.largeur, kLargeurFax);
    EXPECT_EQ(p.hauteur, kLignesA4Fine);
    // One line, the tabbed one, then the long one (167 characters) over three
    // lines.
    const auto bandes = Bandes(p);
    ASSERT_EQ(bandes.size(), 5u);
    // A column is the line's 80th part of the text's width; the tab puts its
    // word at column 8, the second one the next at 16.
    const double colonne = (kLargeurFax - 2.0 * bandes[0].gauche) / kColonnesTexte;
    EXPECT_NEAR(colonne, 204.0 / 72 * 6.02, 0.6);  // 10 points of DejaVu Sans Mono
    EXPECT_NEAR(bandes[1].gauche, bandes[0].gauche + 8 * colonne, 3);
    // The long line is wrapped at spaces: its lines begin at the margin and
    // end inside the 80 columns.
    for (int k : {2, 3, 4}) {
        EXPECT_NEAR(bandes[k].gauche, bandes[0].gauche, 2);
        EXPECT_LE(bandes[k].droite, kLargeurFax - bandes[0].gauche + 2);
    }
    EXPECT_GT(bandes[2].droite, bandes[0].gauche + 70 * colonne);
    EXPECT_GT(bandes[3].droite, bandes[0].gauche + 70 * colonne);
    // Lines are 12 points apart, and the first begins below a 15 mm margin.
    EXPECT_NEAR(bandes[3].haut - bandes[2].haut, 12 * 196.0 / 72, 2);
    EXPECT_NEAR(bandes[0].haut, 15 / 25.4 * 196, 20);
    EXPECT_EQ(Bandes(pages[1]).size(), 1u);
}

// The words read back by tesseract, when it is installed, from the page as
// it leaves: a person could read them.
TEST_F(Texte, TheWordsReadBack) {
    if (std::system("tesseract --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tesseract is not installed";
    int code = -1;
    const auto pages = Convertir(kLettre, code);
    ASSERT_EQ(code, 0);
    ASSERT_FALSE(pages.empty());
    // The page as a PBM at its own resolution.
    {
        std::ofstream pbm(dir_.Sous("page.pbm"), std::ios::binary);
        pbm << "P4\n" << pages[0].largeur << " " << pages[0].hauteur << "\n";
        pbm.write(reinterpret_cast<const char*>(pages[0].bits.data()),
                  static_cast<std::streamsize>(pages[0].bits.size()));
    }
    const std::string langue =
        std::system("tesseract --list-langs 2>/dev/null | grep -qx fra") == 0 ? "fra" : "eng";
    ASSERT_TRUE(test::Executer("tesseract " + dir_.Sous("page.pbm") + " " + dir_.Sous("lu") +
                               " -l " + langue + " --dpi 200 >/dev/null 2>&1"));
    std::ifstream f(dir_.Sous("lu.txt"));
    const std::string lu((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (const char* mot : {"Objet", "hôpital", "coûte", "Tabulé", "ici", "longue", "colonnes",
                            "proprement", "plusieurs", "perdre"}) {
        EXPECT_NE(lu.find(mot), std::string::npos) << mot << " not in:\n" << lu;
    }
}

// The same letter in Windows-1252 (its € and œ at 0x80 and 0x9C, which
// Latin-1 lacks) gives the very pages of its UTF-8.
TEST_F(Texte, Latin1GivesThePageOfItsUtf8) {
    const std::string utf8 = "Cœur à 12 € — déjà vu.\n\tÇa, c'est l'été.\n";
    const std::string latin1 =
        "C\x9C"
        "ur \xE0 12 \x80 \x97 d\xE9j\xE0 vu.\n\t\xC7"
        "a, c'est l'\xE9t\xE9.\n";
    int code = -1;
    const auto a = Convertir(utf8, code);
    ASSERT_EQ(code, 0);
    const auto b = Convertir(latin1, code);
    ASSERT_EQ(code, 0);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(Bandes(a[0]).size(), 2u);
    EXPECT_TRUE(a[0].bits == b[0].bits);
}

// Pages whose every glyph the reader lays itself, and pages it must leave to
// cairo whole (a character no font has is drawn by cairo as a box with its
// code): each comes out bit for bit as cairo draws it.
TEST_F(Texte, GlyphsLaidByTheReaderFallWhereCairoDrawsThem) {
    struct Cas {
        const char* nom;
        std::string contenu;
        int posees;  // pages the reader must have laid itself
    };
    const Cas cas[] = {
        {"une lettre, ses accents, ses tabulations et ses deux pages", kLettre, 2},
        // Every printable character of Latin-1 and the signs of
        // Windows-1252, each at many fractions of a pixel along the lines.
        {"tout Latin-1",
         [] {
             std::string t;
             for (int ligne = 0; ligne < 40; ++ligne) {
                 for (int c = 0x21 + ligne; c < 0x7F; c += 3) t += static_cast<char>(c);
                 t += " àâçéèêëîïôöùûüÿœæ€—«»…ÀÉÈÇŒ ";
                 t += ligne % 2 ? "\t\tx\n" : "\n";
             }
             return t;
         }(),
         1},
        // Accents put on by a combining character, glyphs drawn over one
        // another.
        {"accents combinants", "e\xCC\x81te\xCC\x81 cafe\xCC\x81 n\xCC\x83 a\xCC\x8A\n", 1},
        // A character of the last private plane, in no font.
        {"un caractère d'aucune police", "avant \xF4\x8F\xBF\xBD apr\xC3\xA8s\n\fseconde page\n",
         1},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.nom);
        ASSERT_TRUE(EcrireFichier(dir_.Sous("doc.txt"), Octets(c.contenu)));
        int posees = 0, aucune = 0;
        // Ours, counting the pages the reader laid, and cairo's alone.
        const auto nous =
            test::PagesLues(dir_.Sous("doc.txt"), OptionsTexte{.pages_posees = &posees});
        const auto cairo = test::PagesLues(
            dir_.Sous("doc.txt"), OptionsTexte{.par_cairo = true, .pages_posees = &aucune});
        EXPECT_EQ(aucune, 0);
        EXPECT_EQ(posees, c.posees);
        test::ExpectPagesIdentiques(nous, cairo);
        for (size_t i = 0; i < nous.size(); ++i)
            EXPECT_FALSE(Bandes(nous[i].image).empty()) << "page " << i;
    }
}

TEST_F(Texte, WhatIsNotTextOrTooMuchOfItIsRefused) {
    struct Cas {
        const char* nom;
        std::string contenu;
        int attendu;
        int pages;
    };
    std::string mille;  // 1,023 pages, then one more
    for (int i = 0; i < kPagesMaxDocument; ++i) mille += "page\f";
    const Cas cas[] = {
        {"un NUL", std::string("du texte\0 puis du binaire", 25), kFaxFichierInvalide, 0},
        {"des octets de contrôle", std::string(50, 'a') + "\x01\x02\x03\x04", kFaxFichierInvalide,
         0},
        {"un NUL après la reconnaissance", std::string(5000, 'a') + std::string(1, '\0'),
         kFaxFichierInvalide, 0},
        {"1023 pages", mille, 0, kPagesMaxDocument},
        {"1024 pages", mille + "encore", kFaxFichierInvalide, 0},
        {"fin de lignes CR LF, BOM", "\xEF\xBB\xBFune\r\ndeux\r\n", 0, 1},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.nom);
        ASSERT_TRUE(EcrireFichier(dir_.Sous("doc.txt"), Octets(c.contenu)));
        int pages = -1;
        EXPECT_EQ(ExaminerImage(dir_.Sous("doc.txt"), pages), c.attendu);
        EXPECT_EQ(pages, c.pages);
    }
    EXPECT_NE(ExpliquerRefusDocument(dir_.Sous("doc.txt")).find("fonts-dejavu-core"),
              std::string::npos);
}

}  // namespace
}  // namespace vesko
