#include "settings/ini.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "commun/repertoire_temporaire.h"
#include "etat/etat.h"
#include "util/erreur.h"
#include "util/texte.h"

namespace vesko {
namespace {

namespace fs = std::filesystem;

// One whole countdown of `fichier_app`, as the queue makes it after a
// mailing job (its two steps in a row, under the lock).
void Decompter(const std::string& fichier_app) {
    static int n = 0;
    DecompteNbFax decompte(fichier_app,
                           "essai-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    ASSERT_TRUE(decompte.Preparer());
    ASSERT_TRUE(decompte.Remplacer());
}

class IniTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dossier_ = temp_.Chemin();
        if (const char* v = getenv("VESKO_SYSTEM_DIR")) ancien_env_ = v;
        ancien_fichier_ = FichierApp;
        setenv("VESKO_SYSTEM_DIR", dossier_.c_str(), 1);
        FichierApp = (dossier_ / "client.ini").string();
    }
    void TearDown() override {
        if (ancien_env_) {
            setenv("VESKO_SYSTEM_DIR", ancien_env_->c_str(), 1);
        } else {
            unsetenv("VESKO_SYSTEM_DIR");
        }
        FichierApp = ancien_fichier_;
    }
    static void ecrire(const fs::path& p, const std::string& contenu) {
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f << contenu;
    }
    static std::string contenu(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    test::RepertoireTemporaire temp_;
    fs::path dossier_;
    std::optional<std::string> ancien_env_;
    std::string ancien_fichier_;
};

TEST_F(IniTest, KelIniPathFollowsTheEnvironmentOnEveryCall) {
    EXPECT_EQ(CheminKelIni(), (dossier_ / "KEL.ini").string());
    setenv("VESKO_SYSTEM_DIR", "/opt/poste/", 1);
    EXPECT_EQ(CheminKelIni(), "/opt/poste/KEL.ini");
    setenv("VESKO_SYSTEM_DIR", "  /opt/poste  ", 1);
    EXPECT_EQ(CheminKelIni(), "/opt/poste/KEL.ini");
    setenv("VESKO_SYSTEM_DIR", "", 1);
    EXPECT_EQ(CheminKelIni(), "/etc/vesko/KEL.ini");
    unsetenv("VESKO_SYSTEM_DIR");
    EXPECT_EQ(CheminKelIni(), "/etc/vesko/KEL.ini");
}

TEST_F(IniTest, ReadsBothFilesAfreshWithTheirBufferSizes) {
    EXPECT_EQ(LireIniKel("ZAZAZI", "PORT"), "");
    EXPECT_EQ(LireIniApp("Mailing", "Demande"), "");

    ecrire(dossier_ / "KEL.ini",
           "[ZAZAZI]\nPORT=3\nUTIL=/AB/CD/\nLONG=" + std::string(2500, 'k') + "\n");
    ecrire(FichierApp, "[Mailing]\nDemande=AB\nLONG=" + std::string(600, 'a') + "\n");
    EXPECT_EQ(LireIniKel("zazazi", "port"), "3");
    EXPECT_EQ(LireIniKel("ZAZAZI", "UTIL"), "/AB/CD/");
    EXPECT_EQ(LireIniKel("ZAZAZI", "LONG"), std::string(1999, 'k'));
    EXPECT_EQ(LireIniApp("Mailing", "Demande"), "AB");
    EXPECT_EQ(LireIniApp("Mailing", "LONG"), std::string(499, 'a'));

    // A change is seen by the next read.
    ecrire(dossier_ / "KEL.ini", "[ZAZAZI]\nPORT=\n");
    EXPECT_EQ(LireIniKel("ZAZAZI", "PORT"), "");
}

TEST_F(IniTest, NbFaxCountsDownAsPlainDecimalText) {
    // What the queue does with NbFax once a mailing job is finished.
    auto decompte = [] { Decompter(FichierApp); };
    decompte();
    EXPECT_EQ(contenu(FichierApp), "[Mailing]\nNbFax=-1\n");
    ecrire(FichierApp, "[Mailing]\nDemande=AB\nNbFax=5\n");
    decompte();
    EXPECT_EQ(contenu(FichierApp), "[Mailing]\nDemande=AB\nNbFax=4\n");
    EXPECT_EQ(LireIniApp("Mailing", "NbFax"), "4");

    EcrireIniApp("Mailing", "Date", Valeur(DateHeure::DepuisElements(2026, 1, 2, 3, 4, 5)));
    EXPECT_EQ(LireIniApp("Mailing", "Date"), "02/01/2026 03:04:05");
    EcrireIniKel("ZAZAZI", "TENTATIVE", Valeur(int32_t{3}));
    EXPECT_EQ(LireIniKel("ZAZAZI", "TENTATIVE"), "3");
}

TEST_F(IniTest, ServersCountingDownTogetherLoseNoCount) {
    // Several servers of this machine finish mailing jobs of one client at
    // the same moment: every one of their counts is there in the end.
    ecrire(FichierApp, "[Mailing]\nNbFax=1000\n");
    constexpr int kProcessus = 4, kDecomptes = 50;
    std::vector<pid_t> enfants;
    for (int p = 0; p < kProcessus; ++p) {
        const pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < kDecomptes; ++i) Decompter(FichierApp);
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        enfants.push_back(pid);
    }
    for (pid_t pid : enfants) {
        int statut = 0;
        waitpid(pid, &statut, 0);
        EXPECT_TRUE(WIFEXITED(statut) && WEXITSTATUS(statut) == 0);
    }
    EXPECT_EQ(LireIniApp("Mailing", "NbFax"), std::to_string(1000 - kProcessus * kDecomptes));
}

TEST_F(IniTest, AStepwiseCountdownChangesTheFileOnlyWhenReplacedAndResumesFromAStalePreparation) {
    // The client's file is reached through a link, as some installations
    // keep it: the prepared file lies beside the real one, and the link stays.
    fs::create_directory(dossier_ / "reel");
    const fs::path reel = dossier_ / "reel" / "client.ini";
    ecrire(reel, "[Mailing]\nDemande=AB\nNbFax=5\n");
    fs::create_symlink(reel, FichierApp);
    const fs::path prepare = dossier_ / "reel" / ".vesko-decompte-j1";
    {
        DecompteNbFax decompte(FichierApp, "j1");
        EXPECT_FALSE(decompte.Prepare());
        ASSERT_TRUE(decompte.Preparer());
        EXPECT_EQ(decompte.ValeurPreparee(), 4);
        EXPECT_TRUE(decompte.Prepare());
        EXPECT_TRUE(fs::exists(prepare));
        EXPECT_EQ(LireIniApp("Mailing", "NbFax"), "5") << "unchanged until replaced";
        // The process dies here; meanwhile another server counts down.
    }
    Decompter(FichierApp);
    {
        DecompteNbFax decompte(FichierApp, "j1");
        EXPECT_TRUE(decompte.Prepare()) << "a crash leaves the preparation";
        ASSERT_TRUE(decompte.Preparer()) << "prepared again from the value of the moment";
        EXPECT_EQ(decompte.ValeurPreparee(), 3);
        ASSERT_TRUE(decompte.Remplacer());
        EXPECT_FALSE(decompte.Prepare());
        EXPECT_FALSE(decompte.Remplacer()) << "nothing left to put in place";
    }
    EXPECT_EQ(contenu(reel), "[Mailing]\nDemande=AB\nNbFax=3\n");
    EXPECT_TRUE(fs::is_symlink(FichierApp));
    EXPECT_FALSE(fs::exists(prepare));

    // A folder that cannot take the prepared file: nothing is prepared.
    DecompteNbFax ailleurs((dossier_ / "manque" / "client.ini").string(), "j2");
    EXPECT_FALSE(ailleurs.Preparer());
    EXPECT_FALSE(ailleurs.Prepare());
}

TEST_F(IniTest, FailedWriteGoesUnnoticed) {
    FichierApp = (dossier_ / "manque" / "client.ini").string();
    EXPECT_NO_THROW(EcrireIniApp("Mailing", "NbFax", Valeur(int16_t{4})));
    FichierApp.clear();
    EXPECT_NO_THROW(EcrireIniApp("Mailing", "NbFax", Valeur(int16_t{4})));
    setenv("VESKO_SYSTEM_DIR", (dossier_ / "manque").c_str(), 1);
    EXPECT_NO_THROW(EcrireIniKel("ZAZAZI", "PORT", Valeur("1")));
    EXPECT_FALSE(fs::exists(dossier_ / "manque"));
    // A Null value has no text form: that is the caller's error, not the file's.
    try {
        EcrireIniApp("Mailing", "NbFax", Valeur::Nulle());
        ADD_FAILURE() << "Null written";
    } catch (const ErreurVesko& e) {
        EXPECT_EQ(e.Numero(), 94);
    }
}

}  // namespace
}  // namespace vesko
