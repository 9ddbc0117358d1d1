#include "settings/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "commun/repertoire_temporaire.h"

namespace vesko {
namespace {

namespace fs = std::filesystem;

class ProfilTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dossier_ = temp_.Chemin();
        chemin_ = (dossier_ / "test.ini").string();
    }

    void ecrire(const std::string& contenu) {
        std::ofstream f(chemin_, std::ios::binary | std::ios::trunc);
        f << contenu;
    }
    std::string contenu() const {
        std::ifstream f(chemin_, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::string lire(const std::string& section, const std::string& cle, size_t taille = 2000) {
        return LireProfil(chemin_, section, cle, "<défaut>", taille);
    }
    // Nothing but the file itself in its directory (no temporary left over).
    size_t fichiers_dans_dossier() const {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dossier_)) ++n;
        return n;
    }

    test::RepertoireTemporaire temp_;
    fs::path dossier_;
    std::string chemin_;
};

TEST_F(ProfilTest, ReadsAsTheProfileFunctionsDo) {
    ecrire(
        "avant=hors section\n"
        "; commentaire=non\n"
        "[ZAZAZI]\n"
        "PORT=3\r\n"
        "  Util =  /AB/CD/  \n"
        "ENTETE=\"O\"\n"
        "PREFIXE=' 0 '\n"
        "GUILLEMET=\"ouvert\n"
        "MELANGE=\"a'\n"
        "INTERNE=a \"b\" c\n"
        "VIDE=\n"
        "ligne sans egal\n"
        "DOUBLE=premier\n"
        "double=second\n"
        "EGAL=a=b\n"
        "[Autre]\n"
        "PORT=9\n"
        "[zazazi]\n"
        "TARDIF=jamais lu\n");
    const std::pair<const char*, const char*> cas[] = {
        {"PORT", "3"},
        {"port", "3"},
        {"UTIL", "/AB/CD/"},
        {"ENTETE", "O"},
        {"PREFIXE", " 0 "},
        {"GUILLEMET", "\"ouvert"},
        {"MELANGE", "\"a'"},
        {"INTERNE", "a \"b\" c"},
        {"VIDE", ""},
        {"DOUBLE", "premier"},
        {"EGAL", "a=b"},
        {"avant", "<défaut>"},
        {"; commentaire", "<défaut>"},
        {"ligne sans egal", "<défaut>"},
        {"TARDIF", "<défaut>"},
        {"ABSENT", "<défaut>"},
    };
    for (const auto& [cle, valeur] : cas) {
        EXPECT_EQ(lire("zaZAzi", cle), valeur) << cle;
    }
    EXPECT_EQ(lire("Autre", "PORT"), "9");
    EXPECT_EQ(lire("Manque", "PORT"), "<défaut>");
    EXPECT_EQ(LireProfil((dossier_ / "absent.ini").string(), "ZAZAZI", "PORT", "", 2000), "");
    EXPECT_EQ(LireProfil(dossier_.string(), "ZAZAZI", "PORT", "d", 2000), "d");
}

TEST_F(ProfilTest, CutsValuesToTheBuffer) {
    ecrire("[S]\nLONG=" + std::string(2500, 'x') + "\nUTF8=" + std::string(498, 'x') +
           "\xC3\xA9\n");
    EXPECT_EQ(lire("S", "LONG", 2000), std::string(1999, 'x'));
    EXPECT_EQ(lire("S", "LONG", 500), std::string(499, 'x'));
    EXPECT_EQ(lire("S", "LONG", 1), "");
    // A character is never split in two.
    EXPECT_EQ(lire("S", "UTF8", 500), std::string(498, 'x'));
    EXPECT_EQ(lire("S", "UTF8", 501), std::string(498, 'x') + "\xC3\xA9");
}

TEST_F(ProfilTest, SurvivesGarbage) {
    std::string garbage;
    uint32_t x = 12345;
    for (int i = 0; i < 200000; ++i) {
        x = x * 1103515245 + 12345;
        garbage += static_cast<char>(x >> 24);
    }
    const std::string cas[] = {
        garbage,
        "[S]\nA=" + garbage + "\nB=2\n",
        "[S]\nA=x" + std::string(1, '\0') + "y\nB=2\n",
        "[S]\n" + std::string(1 << 20, 'k') + "\nB=2\n",
        "[S\nB=2\n",
        "B=2\nC=3",
        "\xEF\xBB\xBF[S]\nB=2",
        "",
        "[]\n=2\n[S]\r\nB=2",
    };
    for (const std::string& c : cas) {
        ecrire(c);
        const std::string b = lire("S", "B");
        EXPECT_TRUE(b == "2" || b == "<défaut>") << b;
        (void)lire("S", "A");
        (void)lire("", "");
    }
    ecrire("[S]\nA=x" + std::string(1, '\0') + "y\n");
    EXPECT_EQ(lire("S", "A"), "x");
    ecrire("[S]\n" + std::string(1 << 20, 'k') + "\nB=2\n");
    EXPECT_EQ(lire("S", "B"), "2");
    ecrire("\xEF\xBB\xBF[S]\nB=2");
    EXPECT_EQ(lire("S", "B"), "2");
    ecrire("B=2\nC=3");
    EXPECT_EQ(lire("S", "B"), "<défaut>");
}

TEST_F(ProfilTest, WriteCreatesWhatIsMissing) {
    ASSERT_TRUE(EcrireProfil(chemin_, "Mailing", "NbFax", "-1"));
    EXPECT_EQ(contenu(), "[Mailing]\nNbFax=-1\n");
    ASSERT_TRUE(EcrireProfil(chemin_, "mailing", "Demande", "AB"));
    EXPECT_EQ(contenu(), "[Mailing]\nNbFax=-1\nDemande=AB\n");
    ASSERT_TRUE(EcrireProfil(chemin_, "Autre", "Cle", "v"));
    EXPECT_EQ(contenu(), "[Mailing]\nNbFax=-1\nDemande=AB\n[Autre]\nCle=v\n");
    EXPECT_EQ(LireProfil(chemin_, "MAILING", "NBFAX", "", 500), "-1");
    EXPECT_EQ(fichiers_dans_dossier(), 1u);
}

TEST_F(ProfilTest, WriteKeepsEveryOtherLine) {
    const std::string avant =
        "; réglages du poste\r\n"
        "[Mailing]\r\n"
        "  NbFax = 5   \r\n"
        "nbfax=doublon\r\n"
        "; fin\r\n"
        "\r\n"
        "[Suite]\r\n"
        "X=1";
    ecrire(avant);
    ASSERT_TRUE(EcrireProfil(chemin_, "MAILING", "NBFAX", "4"));
    std::string attendu = avant;
    attendu.replace(attendu.find("5   "), 4, "4");
    EXPECT_EQ(contenu(), attendu);

    ASSERT_TRUE(EcrireProfil(chemin_, "Mailing", "Demande", "CD"));
    attendu.insert(attendu.find("\r\n\r\n[Suite]") + 2, "Demande=CD\r\n");
    EXPECT_EQ(contenu(), attendu);

    ASSERT_TRUE(EcrireProfil(chemin_, "Suite", "Y", "2"));
    attendu += "\r\nY=2\r\n";
    EXPECT_EQ(contenu(), attendu);
    EXPECT_EQ(LireProfil(chemin_, "Suite", "X", "", 500), "1");
    EXPECT_EQ(LireProfil(chemin_, "Suite", "Y", "", 500), "2");
    EXPECT_EQ(fichiers_dans_dossier(), 1u);
}

TEST_F(ProfilTest, WriteReplacesTheFileAtomicallyAndKeepsItsMode) {
    ecrire("[S]\nA=1\n");
    chmod(chemin_.c_str(), 0640);
    struct stat avant;
    ASSERT_EQ(stat(chemin_.c_str(), &avant), 0);
    ASSERT_TRUE(EcrireProfil(chemin_, "S", "A", "2"));
    struct stat apres;
    ASSERT_EQ(stat(chemin_.c_str(), &apres), 0);
    EXPECT_NE(apres.st_ino, avant.st_ino);  // a new file renamed over the old one
    EXPECT_EQ(apres.st_mode & 07777, 0640u);
    EXPECT_EQ(contenu(), "[S]\nA=2\n");
    EXPECT_EQ(fichiers_dans_dossier(), 1u);

    // Through a symbolic link, the file it names is updated and the link stays.
    const fs::path lien = dossier_ / "lien.ini";
    fs::create_symlink(chemin_, lien);
    ASSERT_TRUE(EcrireProfil(lien.string(), "S", "A", "3"));
    EXPECT_TRUE(fs::is_symlink(lien));
    EXPECT_EQ(contenu(), "[S]\nA=3\n");
}

TEST_F(ProfilTest, WriteRefusesWhatWouldChangeTheFileStructure) {
    ecrire("[S]\nA=1\n");
    const std::string avant = contenu();
    EXPECT_FALSE(EcrireProfil(chemin_, "S", "A", "1\n[Autre]\nB=2"));
    EXPECT_FALSE(EcrireProfil(chemin_, "S", "A", "1\rB=2"));
    EXPECT_FALSE(EcrireProfil(chemin_, "S", "A=B", "1"));
    EXPECT_FALSE(EcrireProfil(chemin_, "S]", "A", "1"));
    EXPECT_FALSE(EcrireProfil(chemin_, "", "A", "1"));
    EXPECT_FALSE(EcrireProfil(chemin_, "S", " ", "1"));
    EXPECT_EQ(contenu(), avant);
    // Into a directory that does not exist: nothing written, no error.
    EXPECT_FALSE(EcrireProfil((dossier_ / "manque" / "x.ini").string(), "S", "A", "1"));
    EXPECT_FALSE(fs::exists(dossier_ / "manque"));
    // A directory where the file should be is left alone.
    fs::create_directory(dossier_ / "rep.ini");
    EXPECT_FALSE(EcrireProfil((dossier_ / "rep.ini").string(), "S", "A", "1"));
    EXPECT_TRUE(fs::is_directory(dossier_ / "rep.ini"));
}

TEST_F(ProfilTest, UnreadableFileIsNotOverwritten) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    ecrire("[S]\nA=1\nB=2\n");
    chmod(chemin_.c_str(), 0200);
    EXPECT_FALSE(EcrireProfil(chemin_, "S", "A", "9"));
    chmod(chemin_.c_str(), 0600);
    EXPECT_EQ(contenu(), "[S]\nA=1\nB=2\n");
}

}  // namespace
}  // namespace vesko
