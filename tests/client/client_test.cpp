// vesko-client as an administrator's script runs it: queueing jobs, listing
// the tables, making documents, and the errors and usage text it gives.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "commun/commande_shell.h"
#include "commun/repertoire_temporaire.h"
#include "device/image/conversion.h"
#include "device/image/tiff_fax.h"

namespace {

namespace fs = std::filesystem;

using vesko::test::Sortie;

// Standard output and error together.
Sortie Client(const std::string& arguments) {
    return vesko::test::SortieDe(std::string(VESKO_BINARY_DIR) + "/vesko-client " + arguments +
                                 " 2>&1");
}

class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(dir_ + "/donnees"); }
    vesko::test::RepertoireTemporaire tmp_;
    const std::string dir_ = tmp_.Chemin();
};

TEST_F(ClientTest, QueuedJobsAreListedAndTheirPictureCopied) {
    const std::string charte = std::string(VESKO_TEST_CHARTS) + "/itu1.pbm";
    Sortie doc = Client("document --sortie " + dir_ + "/lettre.pcx " + charte);
    ASSERT_EQ(doc.statut, 0) << doc.texte;

    Sortie ajout = Client("--dir " + dir_ + "/donnees ajouter --numero 0145 --image " + dir_ +
                          "/lettre.pcx --utilisateur AB --quand \"2026-12-24 08:30:00\" "
                          "--mailing --tiers T1 --nom \"Société Générale\" --titre Voeux");
    ASSERT_EQ(ajout.statut, 0) << ajout.texte;
    // The IdFax on its own line, after what was queued.
    EXPECT_NE(ajout.texte.find("fax 1 : 1 page vers 0145 pour AB, le 2026-12-24 08:30:00"),
              std::string::npos)
        << ajout.texte;
    EXPECT_EQ(ajout.texte.substr(ajout.texte.size() - 2), "1\n");
    EXPECT_TRUE(fs::exists(dir_ + "/donnees/lettre.pcx"));

    Sortie liste = Client("--dir " + dir_ + "/donnees lister file");
    ASSERT_EQ(liste.statut, 0) << liste.texte;
    for (const char* attendu : {"ListeFax (1 ligne)", "0145", "2026-12-24 08:30:00", "AB",
                                "lettre.pcx", "Société Générale", "oui"})
        EXPECT_NE(liste.texte.find(attendu), std::string::npos) << attendu << "\n" << liste.texte;
}

TEST_F(ClientTest, DocumentsHaveThePagesGiven) {
    const std::string c = std::string(VESKO_TEST_CHARTS);
    ASSERT_EQ(
        Client("document --sortie " + dir_ + "/deux.dcx " + c + "/itu2.pbm " + c + "/itu3.pbm")
            .statut,
        0);
    ASSERT_EQ(vesko::ConvertirImageEnFax(dir_ + "/deux.dcx", dir_ + "/deux.tif"), 0);
    std::vector<vesko::ImageBinaire> pages;
    ASSERT_EQ(vesko::LireTiffFax(dir_ + "/deux.tif", pages), 0);
    EXPECT_EQ(pages.size(), 2u);
}

TEST_F(ClientTest, BadRequestsSayWhatIsWrong) {
    // A path the system cannot follow: its error is said in French, with the path.
    fs::create_symlink("boucle", dir_ + "/boucle");
    struct Cas {
        std::string arguments;
        int statut;
        std::string message;
    };
    const Cas cas[] = {
        {"", 64, "commande manquante"},
        {"envoyer", 64, "commande inconnue : envoyer"},
        {"--dir " + dir_ + " ajouter --numero", 64, "valeur manquante après --numero"},
        {"--dir " + dir_ + " ajouter --numero 1 --image " + dir_ + "/absent.pcx --utilisateur A", 1,
         "Fichier image " + dir_ + "/absent.pcx : introuvable"},
        {"--dir " + dir_ + " ajouter --image /etc/hostname", 64,
         "--numero est obligatoire pour ajouter"},
        {"--dir " + dir_ + "/absent lister", 1, "Répertoire des données introuvable (--dir)"},
        {"--dir", 64, "--dir attend un répertoire"},
        {"--dir " + dir_ + " lister tout", 1, "Pas de base " + dir_ + "/FAX.MDB"},
        {"--dir " + dir_ + "/boucle/x lister", 1,
         "Accès impossible à " + dir_ + "/boucle/x : trop de liens symboliques"},
        {"--dir " + dir_ + " lister rien", 64, "que lister ? rien"},
        {"--dir " + dir_ + " lister --limite 0", 64, "--limite attend un nombre"},
        {"--dir " + dir_ + " suivre --id abc", 64, "--id attend le numéro du fax"},
        {"--dir " + dir_ + " suivre", 64, "--id est obligatoire pour suivre"},
        {"--dir " + dir_ + " reporter --id 1 --quand demain", 64, "--quand : date invalide"},
        {"--dir " + dir_ + " purger", 64, "--avant est obligatoire pour purger"},
        {"--dir " + dir_ + " annuler --id 1 --vite", 64, "option inconnue pour annuler : --vite"},
        {"tenir", 64, "--ini est obligatoire pour tenir"},
        {"document --sortie " + dir_ + "/x.pcx a.pbm b.pbm", 1, "nommez la sortie .dcx"},
        {"document --sortie " + dir_ + "/x.png a.pbm", 64, "doit finir en .pcx ou .dcx"},
    };
    for (const auto& c : cas) {
        Sortie s = Client(c.arguments);
        EXPECT_EQ(s.statut, c.statut) << c.arguments << "\n" << s.texte;
        EXPECT_NE(s.texte.find(c.message), std::string::npos) << c.arguments << "\n" << s.texte;
        EXPECT_EQ(s.texte.find("filesystem error"), std::string::npos) << s.texte;
    }
}

TEST_F(ClientTest, VersionAndHelpOfEachCommand) {
    Sortie s = Client("--version");
    EXPECT_EQ(s.statut, 0);
    EXPECT_EQ(s.texte, std::string("vesko-client ") + VESKO_VERSION + "\n");
    for (const char* commande : {"ajouter", "suivre", "annuler", "relancer", "reporter", "purger",
                                 "lister", "tenir", "document", "etat", "apercu", "veille"}) {
        s = Client(std::string(commande) + " --help");
        EXPECT_EQ(s.statut, 0) << commande;
        EXPECT_EQ(
            s.texte.rfind(std::string("usage : vesko-client [--dir RÉPERTOIRE] ") + commande, 0),
            0u)
            << s.texte;
        EXPECT_NE(s.texte.find("Codes de sortie : 0 fait, 1 échec, 2 en attente"),
                  std::string::npos);
    }
}

}  // namespace
