// Word-processor and spreadsheet files through LibreOffice: each format is
// recognised by its content, an RTF letter written here and a DOCX letter
// arrive with their ink where the text is (and read back by OCR when
// tesseract is there), a spreadsheet converts, nothing is left in the
// temporary folder, and without LibreOffice the refusal names the package
// to install. LibreOffice takes about a second to start: three conversions
// in all.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commun/outils_image.h"
#include "commun/repertoire_temporaire.h"
#include "device/codes_fax.h"
#include "device/image/conversion.h"
#include "device/image/document.h"
#include "device/image/lecteur_bureautique.h"
#include "device/image/tiff_fax.h"

namespace vesko {
namespace {

namespace fs = std::filesystem;
using test::Octets;
using test::RepertoireTemporaire;

// A ZIP's first local header naming `nom`, its data `donnees` stored as
// they are.
std::string EnteteZip(const std::string& nom, const std::string& donnees) {
    std::string h = "PK\x03\x04";
    h += std::string("\x14\0\0\0\0\0\0\0\0\0\0\0\0\0", 14);  // version, flags, method, time, crc
    const auto mot = [&h](size_t v, int octets) {
        for (int i = 0; i < octets; ++i) h.push_back(static_cast<char>(v >> (8 * i)));
    };
    mot(donnees.size(), 4);
    mot(donnees.size(), 4);
    mot(nom.size(), 2);
    mot(0, 2);
    return h + nom + donnees;
}

TEST(ReconnaissanceBureautique, EachOfficeFormatByItsContent) {
    const struct {
        std::string debut;
        FormatDocument attendu;
    } cas[] = {
        {"{\\rtf1\\ansi Bonjour}", FormatDocument::kTraitementTexte},
        {"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + std::string(64, '\0'),
         FormatDocument::kTraitementTexte},
        {EnteteZip("mimetype", "application/vnd.oasis.opendocument.text"),
         FormatDocument::kTraitementTexte},
        {EnteteZip("mimetype", "application/vnd.oasis.opendocument.spreadsheet"),
         FormatDocument::kTableur},
        // Word and Excel: the part names, after other entries.
        {EnteteZip("[Content_Types].xml", "<Types/>") + EnteteZip("word/document.xml", "<w/>"),
         FormatDocument::kTraitementTexte},
        {EnteteZip("[Content_Types].xml", "<Types/>") + EnteteZip("_rels/.rels", "<r/>") +
             EnteteZip("xl/workbook.xml", "<x/>"),
         FormatDocument::kTableur},
        // A ZIP of something else, an OpenDocument drawing, a plain text
        // that speaks of RTF.
        {EnteteZip("photo.jpg", "\xff\xd8\xff"), FormatDocument::kInconnu},
        {EnteteZip("mimetype", "application/vnd.oasis.opendocument.graphics"),
         FormatDocument::kInconnu},
        {"Voici du texte et non {\\rtf\n", FormatDocument::kTexte},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(ReconnaitreFormat(Octets(c.debut)), c.attendu) << c.debut;
    }
    // The fixtures LibreOffice itself wrote.
    for (const auto& [nom, attendu] : {std::pair{"lettre.odt", FormatDocument::kTraitementTexte},
                                       std::pair{"lettre.docx", FormatDocument::kTraitementTexte},
                                       std::pair{"tableau.ods", FormatDocument::kTableur}}) {
        std::ifstream f(test::kDocumentsDeTest + "/" + nom, std::ios::binary);
        std::string debut(kOctetsReconnaissance, '\0');
        f.read(debut.data(), static_cast<std::streamsize>(debut.size()));
        debut.resize(static_cast<size_t>(f.gcount()));
        EXPECT_EQ(ReconnaitreFormat(Octets(debut)), attendu) << nom;
    }
}

// Without LibreOffice (a PATH without it, as this process's PATH is what is
// searched) office files are refused, and the refusal names the package:
// writer for text, calc for spreadsheets.
TEST(ReconnaissanceBureautique, WithoutLibreOfficeTheRefusalNamesThePackage) {
    RepertoireTemporaire vide, dir;
    const char* avant = std::getenv("PATH");
    const std::string path = avant != nullptr ? avant : "";
    ::setenv("PATH", vide.Sous("").c_str(), 1);
    EXPECT_EQ(CheminSoffice(), "");
    ASSERT_TRUE(EcrireFichier(dir.Sous("lettre.rtf"), Octets("{\\rtf1\\ansi Bonjour\\par}")));
    EXPECT_EQ(ConvertirImageEnFax(dir.Sous("lettre.rtf"), dir.Sous("fax.tif")),
              kFaxFichierInvalide);
    const std::string texte = ExpliquerRefusDocument(dir.Sous("lettre.rtf"));
    const std::string tableur = ExpliquerRefusDocument(test::kDocumentsDeTest + "/tableau.ods");
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_NE(texte.find("n'est pas installé (installez le paquet libreoffice-writer-nogui)"),
              std::string::npos)
        << texte;
    EXPECT_NE(tableur.find("installez le paquet libreoffice-calc-nogui"), std::string::npos)
        << tableur;
    // And every refusal lists them among what is accepted.
    EXPECT_NE(texte.find("DOCX"), std::string::npos) << texte;
}

// Share of black pixels of `page` in rows [y0, y1).
double Noir(const ImageBinaire& page, int y0, int y1) {
    long long noirs = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = 0; x < page.largeur; ++x) noirs += page.Noir(x, y);
    return static_cast<double>(noirs) / (static_cast<double>(page.largeur) * (y1 - y0));
}

class Bureautique : public ::testing::Test {
  protected:
    void SetUp() override {
        if (CheminSoffice().empty()) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
    }
    std::vector<ImageBinaire> Convertir(const std::string& doc, int& code) {
        return test::PagesConverties(doc, dir_.Sous("fax.tif"), code);
    }
    // The words tesseract reads on `page`, or "" when it is not installed.
    std::string Lire(const ImageBinaire& page) {
        if (std::system("tesseract --version >/dev/null 2>&1") != 0) return "";
        {
            std::ofstream pbm(dir_.Sous("page.pbm"), std::ios::binary);
            pbm << "P4\n" << page.largeur << " " << page.hauteur << "\n";
            pbm.write(reinterpret_cast<const char*>(page.bits.data()),
                      static_cast<std::streamsize>(page.bits.size()));
        }
        const std::string langue =
            std::system("tesseract --list-langs 2>/dev/null | grep -qx fra") == 0 ? "fra" : "eng";
        EXPECT_TRUE(test::Executer("tesseract " + dir_.Sous("page.pbm") + " " + dir_.Sous("lu") +
                                   " -l " + langue + " --dpi 200 >/dev/null 2>&1"));
        std::ifstream f(dir_.Sous("lu.txt"));
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    RepertoireTemporaire dir_;
};

// An RTF letter written here: one A4 page, its lines of text in the upper
// part and nothing below them, the words legible; nothing of the private
// folder is left behind. (A damaged file is refused rather than read as
// plain text: the compound-file header alone in the client's tests.)
TEST_F(Bureautique, AnRtfLetterHasItsInkWhereTheTextIs) {
    // The private folder is made in TMPDIR: one of this test's own.
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string avant = tmpdir != nullptr ? tmpdir : "";
    fs::create_directories(dir_.Sous("tmp"));
    ::setenv("TMPDIR", dir_.Sous("tmp").c_str(), 1);
    ASSERT_TRUE(EcrireFichier(
        dir_.Sous("lettre.rtf"),
        Octets(
            "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 DejaVu Sans;}}\\paperw11906\\paperh16838"
            "\\margl1417\\margr1417\\margt1417\\f0\\fs28 Objet : relance de la facture\\par\\par "
            "Madame, la facture de f\\'e9vrier reste impay\\'e9e.\\par Merci de la r\\'e9gler "
            "rapidement.\\par}")));
    int code = -1;
    const auto pages = Convertir(dir_.Sous("lettre.rtf"), code);
    if (tmpdir != nullptr) {
        ::setenv("TMPDIR", avant.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    EXPECT_TRUE(fs::is_empty(dir_.Sous("tmp")));
    ASSERT_EQ(code, 0);
    ASSERT_EQ(pages.size(), 1u);
    const ImageBinaire& p = pages[0];
    EXPECT_EQ(p.largeur, kLargeurFax);
    EXPECT_NEAR(p.hauteur, kLignesA4Fine, 12);
    // The four lines lie in the top fifth of the page (the margin of
    // 2.5 cm is about 190 rows); the rest is white.
    const double texte = Noir(p, 150, p.hauteur / 5);
    EXPECT_GT(texte, 0.005);
    EXPECT_LT(texte, 0.2);
    EXPECT_EQ(Noir(p, 0, 150), 0.0);
    EXPECT_EQ(Noir(p, p.hauteur / 5, p.hauteur), 0.0);
    const std::string lu = Lire(p);
    if (!lu.empty()) {
        for (const char* mot : {"Objet", "relance", "facture", "février", "impayée", "régler"})
            EXPECT_NE(lu.find(mot), std::string::npos) << mot << " not in:\n" << lu;
    }
}

// The DOCX letter LibreOffice wrote (from lettre.fodt), and a spreadsheet:
// each gives one page with ink at the top, none in the middle of the page
// (a spreadsheet's page has a footer), the words legible.
TEST_F(Bureautique, ADocxLetterAndASpreadsheetConvert) {
    const struct {
        const char* nom;
        std::vector<const char*> mots;
    } cas[] = {
        {"lettre.docx", {"Société", "Dupont", "facture", "règlement", "salutations"}},
        {"tableau.ods", {"Article", "Prix", "Papier", "Encre", "30"}},
    };
    for (const auto& c : cas) {
        int code = -1;
        const auto pages = Convertir(test::kDocumentsDeTest + "/" + c.nom, code);
        ASSERT_EQ(code, 0) << c.nom;
        ASSERT_EQ(pages.size(), 1u) << c.nom;
        const ImageBinaire& p = pages[0];
        EXPECT_GT(Noir(p, 0, p.hauteur / 4), 0.001) << c.nom;
        EXPECT_EQ(Noir(p, p.hauteur / 2, p.hauteur * 9 / 10), 0.0) << c.nom;
        const std::string lu = Lire(p);
        if (lu.empty()) continue;
        for (const char* mot : c.mots)
            EXPECT_NE(lu.find(mot), std::string::npos) << c.nom << ": " << mot << " not in:\n"
                                                       << lu;
    }
}

}  // namespace
}  // namespace vesko
