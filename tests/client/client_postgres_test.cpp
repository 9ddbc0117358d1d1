// vesko-client on a shared PostgreSQL queue: KEL.ini [Base] Connexion sends
// the rows to the server's database while the pictures stay in --dir, and a
// password in that setting is refused without being shown.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "commun/commande_shell.h"
#include "commun/postgres_temporaire.h"
#include "commun/repertoire_temporaire.h"

namespace {

namespace fs = std::filesystem;
using vesko::test::PostgresTemporaire;

using vesko::test::Sortie;

// The last line of a text (what ajouter prints on standard output comes last).
std::string DerniereLigne(std::string t) {
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

class ClientPostgres : public ::testing::Test {
  protected:
    void SetUp() override {
        serveur_ = PostgresTemporaire::Partage();
        if (!serveur_) GTEST_SKIP() << PostgresTemporaire::RaisonAbsence();
        base_ = serveur_->CreerBase();
        fs::create_directories(donnees_);
        Configurer(serveur_->Connexion(base_));
    }
    void TearDown() override {
        if (serveur_) serveur_->SupprimerBase(base_);
    }

    void Configurer(const std::string& connexion) {
        std::ofstream(tmp_.Sous("KEL.ini")) << "[Base]\nConnexion=" << connexion << "\n";
    }

    Sortie Client(const std::string& arguments) {
        return vesko::test::SortieDe("VESKO_SYSTEM_DIR=" + tmp_.Chemin() + " " +
                                     std::string(VESKO_BINARY_DIR) + "/vesko-client --dir " +
                                     donnees_ + " " + arguments + " 2>&1");
    }

    // A real one-page document: the client checks that it converts.
    std::string Image() {
        const std::string image = tmp_.Sous("lettre.pcx");
        const std::string commande = std::string(VESKO_BINARY_DIR) +
                                     "/vesko-client document --sortie " + image + " " +
                                     VESKO_TEST_CHARTS + "/itu1.pbm";
        EXPECT_EQ(std::system(commande.c_str()), 0);
        return image;
    }

    PostgresTemporaire* serveur_ = nullptr;
    std::string base_;
    vesko::test::RepertoireTemporaire tmp_;
    const std::string donnees_ = tmp_.Sous("donnees");
};

TEST_F(ClientPostgres, JobsGoToTheServerDatabaseAndPicturesToTheDataDirectory) {
    const std::string image = Image();
    const Sortie un = Client("ajouter --numero 0145 --image " + image + " --utilisateur AB");
    ASSERT_EQ(un.statut, 0) << un.texte;
    EXPECT_EQ(DerniereLigne(un.texte), "1");
    // The throwaway server runs with fsync off: that is the fax server's
    // concern, never a line of the client's output.
    EXPECT_EQ(un.texte.find("fsync"), std::string::npos) << un.texte;
    const Sortie deux =
        Client("ajouter --numero 0146 --image " + image + " --utilisateur AB --titre Voeux");
    ASSERT_EQ(deux.statut, 0) << deux.texte;
    EXPECT_EQ(DerniereLigne(deux.texte), "2");
    EXPECT_TRUE(fs::exists(donnees_ + "/lettre.pcx"));
    EXPECT_TRUE(fs::exists(donnees_ + "/lettre-2.pcx"));
    EXPECT_FALSE(fs::exists(donnees_ + "/FAX.MDB"));

    const Sortie liste = Client("lister file");
    ASSERT_EQ(liste.statut, 0) << liste.texte;
    for (const char* attendu :
         {"ListeFax (2 lignes)", "0145", "0146", "AB", "Voeux", "lettre.pcx", "lettre-2.pcx"})
        EXPECT_NE(liste.texte.find(attendu), std::string::npos) << attendu << "\n" << liste.texte;
    EXPECT_EQ(serveur_->Executer(base_,
                                 "SELECT \"NumFax\", \"FichierPCX\", \"EnCours\""
                                 " FROM \"ListeFax\" ORDER BY \"IdFax\""),
              "0145|lettre.pcx|N,0146|lettre-2.pcx|N");
}

TEST_F(ClientPostgres, APasswordInKelIniIsRefusedAndNotShown) {
    const std::string image = Image();
    struct Cas {
        std::string connexion;
        int statut;
        std::string message;
    };
    const Cas cas[] = {
        {serveur_->Connexion(base_) + " password=s3cr3t", 1, "~/.pgpass"},
        {"postgresql://vesko:s3cr3t@localhost/" + base_, 1, "~/.pgpass"},
        {"host=" + tmp_.Sous("rien") + " dbname=fax", 1, "impossible"},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.connexion);
        Configurer(c.connexion);
        const Sortie s = Client("ajouter --numero 0145 --utilisateur AB --image " + image);
        EXPECT_EQ(s.statut, c.statut) << s.texte;
        EXPECT_NE(s.texte.find(c.message), std::string::npos) << s.texte;
        EXPECT_EQ(s.texte.find("s3cr3t"), std::string::npos) << s.texte;
        EXPECT_FALSE(fs::exists(donnees_ + "/FAX.MDB"));
    }
    EXPECT_EQ(
        serveur_->Executer(base_, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"),
        "0");
}

}  // namespace
