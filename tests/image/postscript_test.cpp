// PostScript and EPS through ghostscript: a letter written by hand arrives
// with its ink where the program put it, EPS (plain and with a DOS binary
// header) too, a program that reaches for files outside the job is refused
// or reaches nothing, and without ghostscript the refusal names its package.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commun/outils_image.h"
#include "commun/repertoire_temporaire.h"
#include "device/codes_fax.h"
#include "device/image/conversion.h"
#include "device/image/document.h"
#include "device/image/lecteur_postscript.h"
#include "device/image/pcx_writer.h"
#include "device/image/tiff_fax.h"

namespace vesko {
namespace {

namespace fs = std::filesystem;
using test::Octets;
using test::RepertoireTemporaire;

// Share of black pixels of `page` in the rectangle of columns [x0, x1) and
// rows [y0, y1).
double Noir(const ImageBinaire& page, int x0, int y0, int x1, int y1) {
    long long noirs = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) noirs += page.Noir(x, y);
    return static_cast<double>(noirs) / (static_cast<double>(x1 - x0) * (y1 - y0));
}

// A point of PostScript (from the bottom left of an A4 page) as a fax
// pixel: 204 dpi across, 196 down from the top of 842 points.
int Colonne(double pt) { return static_cast<int>(pt * 204 / 72); }
int Rangee(double pt) { return static_cast<int>((842 - pt) * 196 / 72); }

class PostScript : public ::testing::Test {
  protected:
    void SetUp() override {
        if (CheminGhostscript().empty()) GTEST_SKIP() << "ghostscript (gs) is not installed";
    }
    // The document's pages as they go in the fax file; empty when refused.
    std::vector<ImageBinaire> Convertir(const std::string& doc, int& code) {
        return test::PagesConverties(doc, dir_.Sous("fax.tif"), code);
    }
    RepertoireTemporaire dir_;
};

TEST_F(PostScript, AHandWrittenLetterHasItsInkWhereTheProgramPutIt) {
    int code = -1;
    const auto pages = Convertir(test::kDocumentsDeTest + "/lettre.ps", code);
    ASSERT_EQ(code, 0);
    ASSERT_EQ(pages.size(), 1u);
    const ImageBinaire& p = pages[0];
    EXPECT_EQ(p.largeur, kLargeurFax);
    EXPECT_NEAR(p.hauteur, Rangee(0), 6);
    // The bar, a few pixels inside its edges, is black; around it white.
    EXPECT_GT(Noir(p, Colonne(72) + 4, Rangee(756) + 4, Colonne(288) - 4, Rangee(720) - 4), 0.99);
    EXPECT_LT(Noir(p, Colonne(300), Rangee(756), Colonne(500), Rangee(720)), 0.001);
    // The three lines of text put some ink below it; the lower half of the
    // page has none.
    const double texte = Noir(p, Colonne(72), Rangee(675), Colonne(450), Rangee(590));
    EXPECT_GT(texte, 0.03);
    EXPECT_LT(texte, 0.5);
    EXPECT_EQ(Noir(p, 0, p.hauteur / 2, p.largeur, p.hauteur), 0.0);
}

// An EPS of a filled rectangle, plain and behind a DOS binary header (with a
// preview section after the PostScript that must not be read as it).
TEST_F(PostScript, EpsPlainOrWithABinaryHeaderGivesTheSamePage) {
    const std::string eps =
        "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 100 100 300 200\n"
        "newpath 100 100 moveto 300 100 lineto 300 200 lineto 100 200 lineto closepath fill\n"
        "%%EOF\n";
    std::vector<uint8_t> dos = {0xC5, 0xD0, 0xD3, 0xC6};
    const auto mot = [&dos](uint32_t v) {
        for (int i = 0; i < 4; ++i) dos.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    const std::string apercu = "pas du PostScript : un apercu TIFF";
    mot(30);  // the PostScript section, right after the header
    mot(static_cast<uint32_t>(eps.size()));
    mot(0);  // no metafile
    mot(0);
    mot(static_cast<uint32_t>(30 + eps.size()));  // the preview
    mot(static_cast<uint32_t>(apercu.size()));
    dos.push_back(0xFF);  // checksum: none
    dos.push_back(0xFF);
    dos.insert(dos.end(), eps.begin(), eps.end());
    dos.insert(dos.end(), apercu.begin(), apercu.end());
    ASSERT_TRUE(EcrireFichier(dir_.Sous("logo.eps"), Octets(eps)));
    ASSERT_TRUE(EcrireFichier(dir_.Sous("logo_dos.eps"), dos));

    int code = -1;
    const auto simple = Convertir(dir_.Sous("logo.eps"), code);
    ASSERT_EQ(code, 0);
    ASSERT_EQ(simple.size(), 1u);
    const ImageBinaire& p = simple[0];
    EXPECT_GT(Noir(p, Colonne(100) + 4, Rangee(200) + 4, Colonne(300) - 4, Rangee(100) - 4), 0.99);
    EXPECT_EQ(Noir(p, 0, 0, p.largeur, Rangee(200) - 4), 0.0);

    const auto binaire = Convertir(dir_.Sous("logo_dos.eps"), code);
    ASSERT_EQ(code, 0);
    ASSERT_EQ(binaire.size(), 1u);
    EXPECT_TRUE(binaire[0].bits == p.bits);

    // A header whose section lies past the end of the file.
    dos[8] = 0xFF;
    ASSERT_TRUE(EcrireFichier(dir_.Sous("coupe.eps"), dos));
    EXPECT_EQ(ConvertirImageEnFax(dir_.Sous("coupe.eps"), dir_.Sous("fax.tif")),
              kFaxFichierInvalide);
}

// A document is a program: one that reaches for a file outside the job, or
// for a command, is refused, and what it would have written is not there.
TEST_F(PostScript, AProgramReachingOutsideTheJobIsRefusedAndWritesNothing) {
    const std::string temoin = dir_.Sous("temoin");
    struct Cas {
        const char* nom;
        std::string programme;
    };
    const Cas cas[] = {
        {"lire /etc/passwd",
         "/f (/etc/passwd) (r) file def /Courier findfont 10 scalefont setfont\n"
         "72 700 moveto f 100 string readstring pop show showpage\n"},
        {"ecrire un fichier", "(" + temoin + ") (w) file dup (x) writestring closefile showpage\n"},
        {"lancer une commande",
         "(%pipe%touch " + temoin + ") (w) file dup (x) writestring closefile showpage\n"},
        {"changer de dossier de sortie",
         "<< /OutputFile (" + temoin + ") >> setpagedevice showpage\n"},
        {"supprimer un fichier",
         "(" + test::kDocumentsDeTest + "/lettre.ps) deletefile showpage\n"},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.nom);
        ASSERT_TRUE(EcrireFichier(dir_.Sous("hostile.ps"), Octets("%!PS\n" + c.programme)));
        int code = -1;
        Convertir(dir_.Sous("hostile.ps"), code);
        EXPECT_EQ(code, kFaxFichierInvalide);
        EXPECT_FALSE(fs::exists(temoin));
    }
    EXPECT_TRUE(fs::exists(test::kDocumentsDeTest + "/lettre.ps"));
}

TEST_F(PostScript, WithoutGhostscriptTheRefusalNamesItsPackage) {
    const std::string path = getenv("PATH");
    const std::string vide = dir_.Sous("vide");
    fs::create_directories(vide);
    setenv("PATH", vide.c_str(), 1);
    EXPECT_EQ(CheminGhostscript(), "");
    const int code =
        ConvertirImageEnFax(test::kDocumentsDeTest + "/lettre.ps", dir_.Sous("fax.tif"));
    const std::string pourquoi = ExpliquerRefusDocument(test::kDocumentsDeTest + "/lettre.ps");
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(code, kFaxFichierInvalide);
    EXPECT_NE(pourquoi.find("ghostscript, qui le lit, n'est pas installé (installez le paquet "
                            "ghostscript) ; formats acceptés : "),
              std::string::npos)
        << pourquoi;
    // Installed, a document it cannot run is a damaged one.
    EXPECT_NE(
        ExpliquerRefusDocument(test::kDocumentsDeTest + "/lettre.ps").find("PostScript illisible"),
        std::string::npos);
}

}  // namespace
}  // namespace vesko
