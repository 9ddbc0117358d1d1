// vesko-client on the queue of either engine: what ajouter accepts and what it
// leaves behind when it refuses, and one job followed, cancelled, retried and
// moved by the IdFax ajouter printed, the log tables listed and purged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "commun/bus_prive.h"
#include "commun/postgres_temporaire.h"
#include "commun/repertoire_temporaire.h"
#include "commun/umask_fixe.h"
#include "database/fabrique.h"
#include "database/moteur.h"
#include "database/records.h"
#include "device/transmission.h"
#include "queue/reclamation.h"
#include "util/horloge.h"

namespace {

// A command line `args` with `options` (option, value, option, value...):
// each replaces its own value there, or is added at the end.
std::vector<std::string> AvecOptions(std::vector<std::string> args,
                                     const std::vector<std::string>& options) {
    for (size_t i = 0; i + 1 < options.size(); i += 2) {
        auto it = std::find(args.begin(), args.end(), options[i]);
        if (it != args.end()) {
            *(it + 1) = options[i + 1];
        } else {
            args.insert(args.end(), {options[i], options[i + 1]});
        }
    }
    return args;
}

namespace fs = std::filesystem;
using vesko::test::EcrireFichier;
using vesko::test::Executer;
using vesko::test::Execution;
using vesko::test::LireFichier;
using vesko::test::PostgresTemporaire;
using vesko::test::Programme;

enum class Moteur { SQLite, PostgreSQL };

// The rows of a table as `lister` printed it in `sortie`, each as its
// column's header -> its cell (blanks at the ends trimmed).
using Rangee = std::map<std::string, std::string>;
std::vector<Rangee> Rangees(const std::string& sortie, const std::string& table) {
    auto cellules = [](const std::string& ligne) {
        std::vector<std::string> r;
        for (size_t debut = 0;;) {
            const size_t fin = ligne.find(" | ", debut);
            std::string c = ligne.substr(debut, fin == std::string::npos ? fin : fin - debut);
            while (!c.empty() && c.back() == ' ') c.pop_back();
            while (!c.empty() && c.front() == ' ') c.erase(0, 1);
            r.push_back(c);
            if (fin == std::string::npos) return r;
            debut = fin + 3;
        }
    };
    std::vector<Rangee> rangees;
    std::istringstream in(sortie);
    std::string l;
    while (std::getline(in, l) && l.rfind(table + " (", 0) != 0) {
    }
    if (!std::getline(in, l)) return rangees;
    const std::vector<std::string> entetes = cellules(l);
    std::getline(in, l);  // the dashes
    while (std::getline(in, l) && !l.empty()) {
        const std::vector<std::string> c = cellules(l);
        Rangee r;
        for (size_t i = 0; i < entetes.size(); ++i) r[entetes[i]] = i < c.size() ? c[i] : "";
        rangees.push_back(r);
    }
    return rangees;
}

class FileClient : public ::testing::TestWithParam<Moteur> {
  protected:
    void SetUp() override {
        fs::create_directories(tmp_.Sous("systeme"));
        fs::create_directories(donnees_);
        std::string kel = "[ZAZAZI]\nPORT=\nUTIL=/AB/\n";
        if (GetParam() == Moteur::PostgreSQL) {
            serveur_ = PostgresTemporaire::Partage();
            if (!serveur_) GTEST_SKIP() << PostgresTemporaire::RaisonAbsence();
            base_ = serveur_->CreerBase();
            kel += "[Base]\nConnexion=" + serveur_->Connexion(base_) + "\n";
        }
        Kel(kel);
        // A one-page document made by the client itself, a real PCX.
        const Execution d = Client({"document", "--sortie", tmp_.Sous("lettre.pcx"),
                                    std::string(VESKO_TEST_CHARTS) + "/itu1.pbm"});
        ASSERT_EQ(d.statut, 0) << d.erreurs;
    }
    void TearDown() override {
        if (serveur_) serveur_->SupprimerBase(base_);
    }

    void Kel(const std::string& texte) { EcrireFichier(tmp_.Sous("systeme/KEL.ini"), texte); }

    Execution Client(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        args.insert(args.begin(), std::string(VESKO_BINARY_DIR) + "/vesko-client");
        env["VESKO_SYSTEM_DIR"] = tmp_.Sous("systeme");
        env["COLUMNS"] = env.count("COLUMNS") ? env["COLUMNS"] : "";
        return Executer(args, env);
    }
    Execution Sur(std::vector<std::string> args) {
        args.insert(args.begin(), {"--dir", donnees_});
        return Client(args);
    }
    // Queues the test document; returns the IdFax printed.
    std::string Ajouter(std::vector<std::string> plus = {}) {
        std::vector<std::string> args = {"ajouter", "--numero", "0145550010", "--image",
                                         tmp_.Sous("lettre.pcx")};
        args.insert(args.end(), plus.begin(), plus.end());
        const Execution e = Sur(args);
        EXPECT_EQ(e.statut, 0) << e.erreurs;
        return e.sortie.substr(0, e.sortie.find('\n'));
    }

    // Rows as "a|b,c|d", whatever the engine; identifiers in double quotes.
    std::string Sql(const std::string& sql) {
        if (GetParam() == Moteur::PostgreSQL) return serveur_->Executer(base_, sql);
        const Execution r =
            Executer({Programme("sqlite3"), "-separator", "|", donnees_ + "/FAX.MDB", sql});
        EXPECT_EQ(r.statut, 0) << sql << ": " << r.erreurs;
        std::string s = r.sortie;
        while (!s.empty() && s.back() == '\n') s.pop_back();
        for (char& c : s)
            if (c == '\n') c = ',';
        return s;
    }

    std::shared_ptr<vesko::dao::Database> Base() {
        auto& ws = vesko::dao::DBEngine::Instance().Workspaces(0);
        if (GetParam() == Moteur::PostgreSQL) return ws.OpenConnection(serveur_->Connexion(base_));
        return ws.OpenDatabase(donnees_ + "/FAX.MDB");
    }

    // What a server does with job `id`: claims it, then (unless `garder`)
    // records `texte` as its outcome.
    void Servir(int id, const std::string& texte, bool garder = false) {
        auto base = Base();
        vesko::Reclamations reclamations(base);
        auto rs = base->OpenRecordset("ListeFax");
        rs->SetLockEdits(false);
        rs->SetIndex("IdFax");
        rs->Seek("=", vesko::Valeur(static_cast<int32_t>(id)));
        ASSERT_FALSE(rs->NoMatch());
        const vesko::LigneJob ligne = vesko::LireLigneJob(*rs);
        ASSERT_TRUE(reclamations.Reclamer(*rs, id));
        if (!garder) {
            vesko::IssueEnvoi issue;
            issue.texte = texte;
            issue.tentatives = 2;
            issue.pages = 1;
            issue.debit = 14400;
            issue.duree = 9;
            issue.quand = vesko::HorlogeCourante().Maintenant();
            ASSERT_EQ(reclamations.EnregistrerIssue(ligne, issue, vesko::DetenteurCourant()),
                      vesko::Ecriture::Faite);
        }
        rs->Close();
        base->Close();
    }

    // The files of the data directory other than the database.
    std::vector<std::string> Images() const {
        std::vector<std::string> r;
        for (const auto& e : fs::directory_iterator(donnees_)) {
            const std::string n = e.path().filename().string();
            if (n.rfind("FAX.MDB", 0) != 0) r.push_back(n);
        }
        std::sort(r.begin(), r.end());
        return r;
    }

    PostgresTemporaire* serveur_ = nullptr;
    std::string base_;
    vesko::test::RepertoireTemporaire tmp_;
    const std::string donnees_ = tmp_.Sous("donnees");
};

TEST_P(FileClient, TwoPicturesWithOneNameEachKeepTheirOwnCopy) {
    fs::create_directories(tmp_.Sous("a"));
    fs::create_directories(tmp_.Sous("b"));
    fs::copy_file(tmp_.Sous("lettre.pcx"), tmp_.Sous("a/lettre.pcx"));
    const Execution d = Client({"document", "--sortie", tmp_.Sous("b/lettre.pcx"),
                                std::string(VESKO_TEST_CHARTS) + "/itu2.pbm"});
    ASSERT_EQ(d.statut, 0) << d.erreurs;

    for (const char* sous : {"a", "b", "a"}) {
        const Execution e = Sur({"ajouter", "--numero", "0145", "--image",
                                 tmp_.Sous(std::string(sous) + "/lettre.pcx")});
        ASSERT_EQ(e.statut, 0) << e.erreurs;
    }
    EXPECT_EQ(Sql("SELECT \"IdFax\", \"FichierPCX\" FROM \"ListeFax\" ORDER BY \"IdFax\""),
              "1|lettre.pcx,2|lettre-2.pcx,3|lettre-3.pcx");
    EXPECT_EQ(LireFichier(donnees_ + "/lettre.pcx"), LireFichier(tmp_.Sous("a/lettre.pcx")));
    EXPECT_EQ(LireFichier(donnees_ + "/lettre-2.pcx"), LireFichier(tmp_.Sous("b/lettre.pcx")));
    EXPECT_EQ(LireFichier(donnees_ + "/lettre-3.pcx"), LireFichier(tmp_.Sous("a/lettre.pcx")));
}

TEST_P(FileClient, APictureCopyIsNoMoreReadableThanItsSourceAndTheDatabaseFollowsTheUmask) {
    struct Cas {
        mode_t source, masque, copie;
    };
    // The first job makes FAX.MDB, under a umask that shares it with a group.
    const Cas cas[] = {
        {0644, 007, 0640}, {0600, 022, 0600}, {0640, 022, 0640}, {0644, 022, 0644},
        {0666, 077, 0600}, {0444, 000, 0444}, {0660, 000, 0660},
    };
    std::string nom = "lettre.pcx";
    int n = 1;
    for (const Cas& c : cas) {
        vesko::test::UmaskFixe umask(c.masque);
        ASSERT_EQ(::chmod(tmp_.Sous("lettre.pcx").c_str(), c.source), 0);
        Ajouter();
        EXPECT_EQ(vesko::test::ModeDe(donnees_ + "/" + nom), static_cast<int>(c.copie))
            << nom << " of a " << std::oct << c.source << " source, umask " << c.masque;
        nom = "lettre-" + std::to_string(++n) + ".pcx";
    }
    if (GetParam() == Moteur::SQLite) {
        // The application shares the database: its files follow the umask
        // of the one that made them.
        for (const char* fichier : {"FAX.MDB", "FAX.MDB-wal", "FAX.MDB-shm"}) {
            const std::string chemin = donnees_ + "/" + fichier;
            if (fs::exists(chemin) || std::string(fichier) == "FAX.MDB") {
                EXPECT_EQ(vesko::test::ModeDe(chemin), 0660) << fichier;
            }
        }
    }
}

// A document the office keeps in the data directory itself is copied too:
// cancelling the job (as a send or a purge does) deletes the job's copy and
// leaves the original.
TEST_P(FileClient, APictureAlreadyInTheDataDirectoryIsCopiedAndOutlivesItsJob) {
    fs::copy_file(tmp_.Sous("lettre.pcx"), donnees_ + "/original.pcx");
    const Execution e = Sur({"ajouter", "--numero", "0145", "--image", donnees_ + "/original.pcx"});
    ASSERT_EQ(e.statut, 0) << e.erreurs;
    const std::string copie = Sql("SELECT \"FichierPCX\" FROM \"ListeFax\" WHERE \"IdFax\" = 1");
    EXPECT_EQ(copie, "original-2.pcx");
    EXPECT_TRUE(LireFichier(donnees_ + "/" + copie) == LireFichier(tmp_.Sous("lettre.pcx")));

    const Execution a = Sur({"annuler", "--id", "1"});
    ASSERT_EQ(a.statut, 0) << a.erreurs;
    EXPECT_EQ(Images(), (std::vector<std::string>{"original.pcx"}));
    EXPECT_TRUE(LireFichier(donnees_ + "/original.pcx") == LireFichier(tmp_.Sous("lettre.pcx")));
}

TEST_P(FileClient, RefusedJobsLeaveNeitherARowNorACopy) {
    Ajouter();  // one job and its copy, which nothing below may touch
    const std::string image = tmp_.Sous("lettre.pcx");
    // Bytes of no format (a NUL: not text either).
    EcrireFichier(tmp_.Sous("texte.pcx"), std::string("pas une image\0\n", 15));
    EcrireFichier(tmp_.Sous("programme"), std::string("\x7f"
                                                      "ELF\2\1\1\0\0\0",
                                                      12));
    EcrireFichier(tmp_.Sous("vide.pcx"), "");
    EcrireFichier(tmp_.Sous("faux.pdf"), "%PDF-1.4\n");
    // A word processor's file of the older kind (a compound document).
    EcrireFichier(tmp_.Sous("lettre.doc"), std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
    fs::create_directories(tmp_.Sous("dossier.pcx"));
    ASSERT_EQ(mkfifo(tmp_.Sous("tube.pcx").c_str(), 0600), 0);
    fs::create_symlink(image, tmp_.Sous("lien.pcx"));
    struct Cas {
        std::vector<std::string> args;
        std::string message;
    };
    const Cas cas[] = {
        {{"--image", tmp_.Sous("programme")}, "pas une image à faxer"},
        {{"--image", tmp_.Sous("texte.pcx")}, "pas une image à faxer"},
        {{"--image", tmp_.Sous("vide.pcx")}, "pas une image à faxer"},
        // Every unreadable document: why, then what is accepted.
        {{"--image", tmp_.Sous("vide.pcx")}, "fichier vide ; formats acceptés : PDF, "},
        {{"--image", tmp_.Sous("faux.pdf")},
         "document PDF illisible ou endommagé ; formats acceptés : PDF, "},
        // Recognised now, and refused whether LibreOffice is installed (it
        // cannot load it) or not (the refusal names its package).
        {{"--image", tmp_.Sous("lettre.doc")}, "document de traitement de texte "},
        {{"--image", tmp_.Sous("dossier.pcx")}, "est un répertoire"},
        {{"--image", tmp_.Sous("tube.pcx")}, "est un tube (FIFO)"},
        {{"--image", tmp_.Sous("lien.pcx")}, "lien symbolique"},
        {{"--image", tmp_.Sous("absent.pcx")}, "introuvable"},
        {{"--numero", "abc"}, "Numéro de fax invalide"},
        {{"--numero", "123;ATZ"}, "Numéro de fax invalide : « 123;ATZ »"},
        {{"--numero", "0001\r\nATH"}, "Numéro de fax invalide : « 0001??ATH »"},
        {{"--numero", std::string(10000, '1')}, "NumFax trop long : 10000 caractères, 30 au plus"},
        {{"--utilisateur", "A/B"}, "Utilisateur invalide"},
        {{"--utilisateur", std::string(100, 'U')}, "Concepteur trop long"},
        {{"--titre", std::string(51, 'T')}, "TitreFax trop long"},
        {{"--quand", "demain"}, "Date invalide"},
    };
    for (const Cas& c : cas) {
        const std::vector<std::string> args =
            AvecOptions({"ajouter", "--numero", "0145", "--image", image}, c.args);
        const Execution e = Sur(args);
        SCOPED_TRACE(c.args[0] + " " + c.args[1].substr(0, 40));
        EXPECT_EQ(e.statut, 1) << e.erreurs;
        EXPECT_NE(e.erreurs.find(c.message), std::string::npos) << e.erreurs;
        // No leading internal number: the text first. Other lines (a warning
        // about the database server's settings) may come before it.
        const size_t ligne = e.erreurs.find("vesko-client: ");
        ASSERT_NE(ligne, std::string::npos) << e.erreurs;
        EXPECT_TRUE(ligne == 0 || e.erreurs[ligne - 1] == '\n') << e.erreurs;
        EXPECT_FALSE(isdigit(static_cast<unsigned char>(e.erreurs[ligne + 14]))) << e.erreurs;
    }
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM \"ListeFax\""), "1");
    EXPECT_EQ(Images(), (std::vector<std::string>{"lettre.pcx"}));
}

TEST_P(FileClient, TheUserDefaultsToTheOnlyOneServedAndAnUnservedOneIsWarnedAbout) {
    const std::string image = tmp_.Sous("lettre.pcx");
    Execution e =
        Sur({"ajouter", "--numero", "0145", "--image", image, "--quand", "2030-01-02 09:00"});
    ASSERT_EQ(e.statut, 0) << e.erreurs;
    EXPECT_NE(e.erreurs.find("fax 1 : 1 page vers 0145 pour AB, le 2030-01-02 09:00:00"),
              std::string::npos)
        << e.erreurs;
    e = Sur({"ajouter", "--numero", "0145", "--image", image, "--utilisateur", "ZZ"});
    ASSERT_EQ(e.statut, 0) << e.erreurs;
    EXPECT_NE(e.erreurs.find("aucun poste de cette machine ne sert l'utilisateur ZZ"),
              std::string::npos)
        << e.erreurs;
    EXPECT_EQ(Sql("SELECT \"Concepteur\", \"DateHeureEnv\" FROM \"ListeFax\" WHERE \"IdFax\" = 1"),
              "AB|2030-01-02 09:00:00");

    // Two users served: which one is for the caller to say.
    const std::string kel = LireFichier(tmp_.Sous("systeme/KEL.ini"));
    Kel(std::regex_replace(kel, std::regex("UTIL=/AB/"), "UTIL=/AB/CD/"));
    e = Sur({"ajouter", "--numero", "0145", "--image", image});
    EXPECT_EQ(e.statut, 1);
    EXPECT_NE(e.erreurs.find("Utilisateur manquant"), std::string::npos) << e.erreurs;
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM \"ListeFax\""), "2");
}

// UTIL names the users between slashes; ajouter (its default user, its
// warning) and etat (why a due job is not sent) read it by the same rule.
TEST_P(FileClient, AjouterAndEtatAgreeOnWhichUsersUtilServes) {
    const std::string kel = LireFichier(tmp_.Sous("systeme/KEL.ini"));
    const std::string image = tmp_.Sous("lettre.pcx");
    struct Cas {
        std::string util;
        bool ab_servi;
        std::string defaut;  // the user taken without --utilisateur; empty: refused
    };
    const Cas cas[] = {
        {"/AB/", true, "AB"}, {"/CD/AB/", true, ""}, {"AB", false, ""},
        {"AB/", false, ""},   {"/AB", false, ""},    {"/ABC/", false, "ABC"},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE("UTIL=" + c.util);
        Kel(std::regex_replace(kel, std::regex("UTIL=/AB/"), "UTIL=" + c.util));
        const Execution defaut = Sur({"ajouter", "--numero", "0145", "--image", image});
        if (!c.defaut.empty()) {
            EXPECT_EQ(defaut.statut, 0) << defaut.erreurs;
            EXPECT_NE(defaut.erreurs.find(" pour " + c.defaut + ", "), std::string::npos)
                << defaut.erreurs;
        } else {
            // Not exactly one user served: none to take by default.
            EXPECT_EQ(defaut.statut, 1) << defaut.erreurs;
            EXPECT_NE(defaut.erreurs.find("Utilisateur manquant"), std::string::npos)
                << defaut.erreurs;
        }

        const Execution ab =
            Sur({"ajouter", "--numero", "0145", "--image", image, "--utilisateur", "AB"});
        ASSERT_EQ(ab.statut, 0) << ab.erreurs;
        EXPECT_EQ(ab.erreurs.find("aucun poste de cette machine ne sert l'utilisateur AB") ==
                      std::string::npos,
                  c.ab_servi)
            << ab.erreurs;
        const Execution etat = Sur({"etat"});
        EXPECT_EQ(etat.sortie.find("qu'aucun poste d'ici ne sert (UTIL de KEL.ini) : AB") ==
                      std::string::npos,
                  c.ab_servi)
            << etat.sortie << etat.erreurs;
        Sql("DELETE FROM \"ListeFax\"");
    }
}

// Without --dir the data directory is the current one: a folder without
// FAX.MDB is refused (a database made there would never be sent), unless the
// tables are in the shared database, which no folder holds.
TEST_P(FileClient, WithoutDirAFolderWithoutTheDatabaseIsRefused) {
    const std::string ici = tmp_.Sous("ici");
    fs::create_directories(ici);
    // In that folder, as a person types it there.
    auto Shell = [&](const std::string& commande) {
        return Executer({"/bin/sh", "-c",
                         "cd '" + ici + "' && exec '" + std::string(VESKO_BINARY_DIR) +
                             "/vesko-client' " + commande},
                        {{"VESKO_SYSTEM_DIR", tmp_.Sous("systeme")}});
    };
    const std::string ajouter = "ajouter --numero 0145 --image '" + tmp_.Sous("lettre.pcx") + "'";
    Execution e = Shell(ajouter);
    if (GetParam() == Moteur::SQLite) {
        EXPECT_EQ(e.statut, 1) << e.erreurs;
        EXPECT_NE(e.erreurs.find("Pas de FAX.MDB dans le répertoire courant (" + ici +
                                 ") : donnez le répertoire des données du serveur avec --dir"),
                  std::string::npos)
            << e.erreurs;
        EXPECT_TRUE(fs::is_empty(ici));
        for (const char* commande : {"lister", "suivre --id 1", "relancer --id 1"}) {
            e = Shell(commande);
            EXPECT_EQ(e.statut, 1) << commande;
            EXPECT_NE(e.erreurs.find("Pas de FAX.MDB dans le répertoire courant"),
                      std::string::npos)
                << commande << ": " << e.erreurs;
        }
        EXPECT_TRUE(fs::is_empty(ici));
        // --dir given: the database is made there.
        ASSERT_EQ(Client({"--dir", ici, "ajouter", "--numero", "0145", "--image",
                          tmp_.Sous("lettre.pcx")})
                      .statut,
                  0);
        EXPECT_TRUE(fs::exists(ici + "/FAX.MDB"));
    }
    // A folder with the database (or a shared one): the current folder is used.
    e = Shell(ajouter);
    EXPECT_EQ(e.statut, 0) << e.erreurs;
    e = Shell("lister file");
    EXPECT_EQ(e.statut, 0) << e.erreurs;
    EXPECT_NE(e.sortie.find("ListeFax ("), std::string::npos) << e.sortie;
}

// What ajouter says of how the job will go: the string dialled, PREFIXE
// included and an international trunk zero dropped (the number stored stays as
// written), a date already past, a port that sends nothing or fails every job.
TEST_P(FileClient, AjouterSaysWhatItWillDialAndWarnsOfWhatWillGoWrong) {
    struct Cas {
        std::string kel;  // after [ZAZAZI] UTIL=/AB/
        std::vector<std::string> plus;
        std::vector<std::string> dit;   // lines expected on the error output
        std::vector<std::string> tait;  // texts it must not hold
    };
    const std::string avenir = "2099-01-01 08:00";
    const Cas cas[] = {
        {"PORT=1\nPREFIXE=0,\n[Ports]\n1=loopback\n",
         {"--numero", "+33 (0)4 72 00 00 01", "--quand", avenir},
         {"numéro composé 0,+33472000001 (PREFIXE « 0, » compris)"},
         {"attention"}},
        {"PORT=1\n[Ports]\n1=loopback\n",
         {"--quand", "2020-01-01 10:00"},
         {"numéro composé 0145550010\n",
          "attention : la date 2020-01-01 10:00:00 est passée : le fax part dès qu'un poste le "
          "prend"},
         {"PREFIXE", "port"}},
        {"PORT=2\n[Ports]\n1=loopback\n",
         {"--quand", avenir},
         {"attention : le port 2 n'a pas d'appareil connu dans [Ports] de " +
          tmp_.Sous("systeme/KEL.ini") +
          " : chaque fax dû y échoue aussitôt (« Erreur lors de la connexion au modem »)"},
         {"est passée"}},
        {"PORT=1\n[Ports]\n1=telecopieur\n",
         {},
         {"n'a pas d'appareil connu dans [Ports] de " + tmp_.Sous("systeme/KEL.ini") +
          " (« telecopieur »)"},
         {"est passée"}},
        {"PORT=\n", {}, {"attention : PORT est vide dans "}, {}},
    };
    const std::string connexion = GetParam() == Moteur::PostgreSQL
                                      ? "[Base]\nConnexion=" + serveur_->Connexion(base_) + "\n"
                                      : "";
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.kel);
        Kel(connexion + "[ZAZAZI]\nUTIL=/AB/\n" + c.kel);
        const std::vector<std::string> args = AvecOptions(
            {"ajouter", "--numero", "0145550010", "--image", tmp_.Sous("lettre.pcx")}, c.plus);
        const Execution e = Sur(args);
        ASSERT_EQ(e.statut, 0) << e.erreurs;
        for (const auto& t : c.dit) EXPECT_NE(e.erreurs.find(t), std::string::npos) << e.erreurs;
        for (const auto& t : c.tait) EXPECT_EQ(e.erreurs.find(t), std::string::npos) << e.erreurs;
    }
    EXPECT_EQ(Sql("SELECT \"NumFax\" FROM \"ListeFax\" WHERE \"IdFax\" = 1"),
              "+33 (0)4 72 00 00 01");
}

TEST_P(FileClient, AnIdFaxPastTheFieldsRangeIsRefusedAndRolledBack) {
    Ajouter();
    if (GetParam() == Moteur::PostgreSQL) {
        Sql("SELECT setval(pg_get_serial_sequence('\"ListeFax\"', 'IdFax'), 2147483647)");
    } else {
        Sql("INSERT INTO \"ListeFax\"(\"IdFax\", \"NumFax\") VALUES (2147483647, 'dernier')");
    }
    const Execution e = Sur({"ajouter", "--numero", "0146", "--image", tmp_.Sous("lettre.pcx")});
    EXPECT_EQ(e.statut, 1) << e.sortie;
    EXPECT_EQ(e.sortie, "");
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM \"ListeFax\" WHERE \"NumFax\" = '0146'"), "0");
    EXPECT_EQ(Images(), (std::vector<std::string>{"lettre.pcx"}));
}

TEST_P(FileClient, AJobIsFollowedCancelledRetriedAndMovedByItsIdFax) {
    ASSERT_EQ(Ajouter(), "1");
    ASSERT_EQ(Ajouter(), "2");
    ASSERT_EQ(Ajouter({"--quand", "2099-01-01 08:00"}), "3");
    ASSERT_EQ(Ajouter(), "4");
    Servir(1, vesko::kTexteSucces);
    Servir(2, "Le numéro de fax est occupé");
    Servir(4, "", true);  // claimed, under way

    struct Cas {
        std::vector<std::string> args;
        int statut;
        std::string texte;
    };
    const Cas suivis[] = {
        {{"--id", "1"}, 0, "fax 1 vers 0145550010 : envoyé le "},
        {{"--id", "2"}, 1, ": échec le "},
        {{"--id", "3"}, 2, "fax 3 vers 0145550010 : en file, prévu le 2099-01-01 08:00:00"},
        {{"--id", "4"}, 2, "en cours d'envoi (poste " + vesko::DetenteurCourant().poste},
        {{"--id", "99"}, 1, "fax 99 : inconnu"},
        {{"--id", "3", "--attendre", "--delai", "1"}, 2, "délai de 1 s dépassé"},
    };
    for (const Cas& c : suivis) {
        std::vector<std::string> args = {"suivre"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Execution e = Sur(args);
        EXPECT_EQ(e.statut, c.statut) << c.args[1] << "\n" << e.sortie << e.erreurs;
        EXPECT_NE(e.sortie.find(c.texte), std::string::npos) << e.sortie;
    }
    EXPECT_NE(Sur({"suivre", "--id", "1"}).sortie.find("pages 1, débit 14400 bit/s, durée 9 s"),
              std::string::npos);
    EXPECT_NE(Sur({"lister", "journal", "--id", "1"}).sortie.find("Journal (1 ligne)"),
              std::string::npos);

    // A claimed job is changed by nobody but its holder.
    for (const auto& args :
         {std::vector<std::string>{"annuler", "--id", "4"},
          std::vector<std::string>{"reporter", "--id", "4", "--quand", "2030-01-01 00:00"}}) {
        const Execution a = Sur(args);
        EXPECT_EQ(a.statut, 1) << args[0];
        EXPECT_NE(a.erreurs.find("est en cours d'envoi (poste "), std::string::npos) << a.erreurs;
    }
    EXPECT_EQ(Sql("SELECT \"EnCours\" FROM \"ListeFax\" WHERE \"IdFax\" = 4"), "O");

    // Moved, then cancelled with its picture.
    Execution e = Sur({"reporter", "--id", "3", "--quand", "2031-05-06 07:08"});
    ASSERT_EQ(e.statut, 0) << e.erreurs;
    EXPECT_EQ(Sql("SELECT \"DateHeureEnv\" FROM \"ListeFax\" WHERE \"IdFax\" = 3"),
              "2031-05-06 07:08:00");
    const std::string image3 = Sql("SELECT \"FichierPCX\" FROM \"ListeFax\" WHERE \"IdFax\" = 3");
    e = Sur({"annuler", "--id", "3"});
    ASSERT_EQ(e.statut, 0) << e.erreurs;
    EXPECT_FALSE(fs::exists(donnees_ + "/" + image3));
    EXPECT_EQ(Sur({"annuler", "--id", "3"}).statut, 1);

    // The failed job goes back under its own number, its picture still there.
    EXPECT_EQ(Sur({"relancer", "--id", "1"}).statut, 1);  // it was sent
    e = Sur({"relancer", "--id", "2", "--quand", "2030-02-03 04:05:06"});
    ASSERT_EQ(e.statut, 0) << e.erreurs;
    EXPECT_EQ(Sql("SELECT \"IdFax\", \"DateHeureEnv\", \"EnCours\", \"NumFax\" FROM \"ListeFax\""
                  " WHERE \"IdFax\" = 2"),
              "2|2030-02-03 04:05:06|N|0145550010");
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM \"Erreur\""), "0");
    EXPECT_EQ(Sur({"suivre", "--id", "2"}).statut, 2);
    // Sent the second time, it is followed by the same number.
    Servir(2, vesko::kTexteSucces);
    EXPECT_EQ(Sur({"suivre", "--id", "2"}).statut, 0);
}

TEST_P(FileClient, PicturesInAFolderOfTheDataDirectoryAreRetriedAndCancelledButNotThroughALink) {
    // The application may keep its pictures in a folder of its data
    // directory, as the server accepts them.
    ASSERT_EQ(Ajouter(), "1");
    ASSERT_EQ(Ajouter(), "2");
    fs::create_directories(donnees_ + "/fax");
    std::map<std::string, std::string> images;
    for (const std::string id : {"1", "2"}) {
        const std::string image =
            Sql("SELECT \"FichierPCX\" FROM \"ListeFax\" WHERE \"IdFax\" = " + id);
        fs::rename(donnees_ + "/" + image, donnees_ + "/fax/" + image);
        Sql("UPDATE \"ListeFax\" SET \"FichierPCX\" = 'fax/" + image + "' WHERE \"IdFax\" = " + id);
        images[id] = "fax/" + image;
    }
    Servir(1, "Le numéro de fax est occupé");
    Execution e = Sur({"relancer", "--id", "1"});
    EXPECT_EQ(e.statut, 0) << e.erreurs;
    EXPECT_EQ(Sql("SELECT \"FichierPCX\" FROM \"ListeFax\" WHERE \"IdFax\" = 1"), images["1"]);

    e = Sur({"annuler", "--id", "2"});
    EXPECT_EQ(e.statut, 0) << e.erreurs;
    EXPECT_FALSE(fs::exists(donnees_ + "/" + images["2"]));

    // The folder replaced by a link to it: the picture is not reached that way.
    Servir(1, "Le numéro de fax est occupé");
    fs::rename(donnees_ + "/fax", donnees_ + "/vrai");
    fs::create_directory_symlink(donnees_ + "/vrai", donnees_ + "/fax");
    e = Sur({"relancer", "--id", "1"});
    EXPECT_EQ(e.statut, 1) << e.sortie;
    EXPECT_NE(e.erreurs.find("n'est plus là"), std::string::npos) << e.erreurs;
}

TEST_P(FileClient, CancellingKeepsAPictureAnotherQueuedJobNames) {
    ASSERT_EQ(Ajouter(), "1");
    ASSERT_EQ(Ajouter(), "2");
    const std::string image = Sql("SELECT \"FichierPCX\" FROM \"ListeFax\" WHERE \"IdFax\" = 1");
    const std::string image2 = Sql("SELECT \"FichierPCX\" FROM \"ListeFax\" WHERE \"IdFax\" = 2");
    // The application may queue two jobs on one picture.
    Sql("UPDATE \"ListeFax\" SET \"FichierPCX\" = '" + image + "' WHERE \"IdFax\" = 2");

    Execution e = Sur({"annuler", "--id", "1"});
    ASSERT_EQ(e.statut, 0) << e.erreurs;
    EXPECT_NE(e.sortie.find("image " + image + " gardée : un autre fax de la file la nomme"),
              std::string::npos)
        << e.sortie;
    EXPECT_TRUE(fs::exists(donnees_ + "/" + image));

    e = Sur({"annuler", "--id", "2"});
    ASSERT_EQ(e.statut, 0) << e.erreurs;
    EXPECT_FALSE(fs::exists(donnees_ + "/" + image));
    EXPECT_TRUE(fs::exists(donnees_ + "/" + image2));  // no job names it: not ours to delete
}

// A log row numbers itself: lister shows it by its job's IdFax, which
// suivre and relancer take, and the row's own number apart as "Ligne".
TEST_P(FileClient, LogRowsAreListedByTheirJobsNumberWhichTheCommandsTake) {
    for (const char* attendu : {"1", "2", "3", "4"}) ASSERT_EQ(Ajouter(), attendu);
    ASSERT_EQ(Ajouter({"--mailing", "--tiers", "M1"}), "5");
    // Seven rows the application wrote before: the next Erreur row is the 8th.
    for (int i = 0; i < 7; ++i)
        Sql("INSERT INTO \"Erreur\"(\"NumFax\", \"DateHeureEnv\", \"Resultat\") VALUES "
            "('0199', '2020-01-01 00:00:0" +
            std::to_string(i) + "', 'ancien')");
    // Two failures and a success within one second: each row gets its own job.
    Servir(3, "Le numéro de fax est occupé");
    Servir(2, vesko::kTexteSucces);
    Servir(1, "Impossible d'émettre le fax");
    Servir(5, vesko::kTexteSucces);
    EXPECT_EQ(Sql("SELECT \"IdFax\" FROM \"Erreur\" WHERE \"Resultat\" = "
                  "'Le numéro de fax est occupé'"),
              "8");

    const Execution e = Sur({"lister", "tout"});
    ASSERT_EQ(e.statut, 0) << e.erreurs;
    const std::vector<Rangee> erreur = Rangees(e.sortie, "Erreur");
    ASSERT_EQ(erreur.size(), 9u) << e.sortie;
    struct Attendu {
        std::string resultat, job, ligne;
    };
    const Attendu attendus[] = {
        {"Le numéro de fax est occupé", "3", "8"},
        {"Impossible d'émettre le fax", "1", "9"},
        {"ancien", "", "1"},  // no job is known for the application's rows
    };
    for (const Attendu& a : attendus) {
        const auto it = std::find_if(erreur.begin(), erreur.end(), [&](const Rangee& r) {
            return r.at("Resultat") == a.resultat && r.at("Ligne") == a.ligne;
        });
        ASSERT_NE(it, erreur.end()) << a.resultat << "\n" << e.sortie;
        EXPECT_EQ(it->at("IdFax"), a.job) << a.resultat << "\n" << e.sortie;
    }
    const std::vector<Rangee> journal = Rangees(e.sortie, "Journal");
    ASSERT_EQ(journal.size(), 1u) << e.sortie;
    EXPECT_EQ(journal[0].at("IdFax"), "2") << e.sortie;
    EXPECT_EQ(journal[0].at("Ligne"), "1") << e.sortie;
    const std::vector<Rangee> mailing = Rangees(e.sortie, "ResultatMailing");
    ASSERT_EQ(mailing.size(), 1u) << e.sortie;
    EXPECT_EQ(mailing[0].at("IdFax"), "5") << e.sortie;

    // --id takes the same number.
    EXPECT_EQ(Rangees(Sur({"lister", "erreur", "--id", "3"}).sortie, "Erreur").at(0).at("Ligne"),
              "8");
    // The number shown is the one suivre and relancer take.
    Execution s = Sur({"suivre", "--id", "3"});
    EXPECT_EQ(s.statut, 1);
    EXPECT_NE(s.sortie.find("fax 3 vers 0145550010 : échec"), std::string::npos) << s.sortie;
    s = Sur({"relancer", "--id", "3"});
    EXPECT_EQ(s.statut, 0) << s.erreurs;
    EXPECT_EQ(Sql("SELECT \"IdFax\" FROM \"ListeFax\" WHERE \"IdFax\" = 3"), "3");
}

// A row's job is found by the row itself: a date the application changed
// since does not lose it, nor a link table made before it had the index of
// the rows (the listing gives it that index).
TEST_P(FileClient, ALogRowKeepsItsJobsNumberWhateverItsDateAndOnAnOlderLinkTable) {
    ASSERT_EQ(Ajouter(), "1");
    ASSERT_EQ(Ajouter(), "2");
    Servir(1, "Le numéro de fax est occupé");
    Servir(2, vesko::kTexteSucces);
    Sql("UPDATE \"Erreur\" SET \"DateHeureEnv\" = '2020-05-05 10:00:00'");
    Sql("DROP INDEX \"vesko_ix_vesko_issue_Ligne\"");
    Sql("DELETE FROM vesko_index_champs WHERE table_nom = 'vesko_issue' AND index_position ="
        " (SELECT position FROM vesko_index WHERE table_nom = 'vesko_issue' AND nom = 'Ligne')");
    Sql("DELETE FROM vesko_index WHERE table_nom = 'vesko_issue' AND nom = 'Ligne'");

    const Execution e = Sur({"lister", "tout"});
    ASSERT_EQ(e.statut, 0) << e.erreurs;
    // One column of a table's rows as listed.
    auto colonne = [&](const char* table, const char* nom) {
        std::vector<std::string> valeurs;
        for (const Rangee& r : Rangees(e.sortie, table)) valeurs.push_back(r.at(nom));
        return valeurs;
    };
    using Valeurs = std::vector<std::string>;
    EXPECT_EQ(colonne("Erreur", "IdFax"), Valeurs{"1"}) << e.sortie;
    EXPECT_EQ(colonne("Erreur", "DateHeureEnv"), Valeurs{"2020-05-05 10:00:00"}) << e.sortie;
    EXPECT_EQ(colonne("Journal", "IdFax"), Valeurs{"2"}) << e.sortie;
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM vesko_index WHERE table_nom = 'vesko_issue'"
                  " AND nom = 'Ligne'"),
              "1");
}

TEST_P(FileClient, ListsShowTheNewestRowsWithinTheLimitAndTheWidth) {
    ASSERT_EQ(Ajouter(), "1");  // the tables
    // 120 log rows, one a minute, the newest last.
    for (int i = 0; i < 120; ++i) {
        char quand[32];
        std::snprintf(quand, sizeof quand, "2026-01-01 %02d:%02d:00", i / 60, i % 60);
        Sql("INSERT INTO \"Journal\"(\"NumFax\", \"DateHeureEnv\", \"Resultat\") VALUES ('" +
            std::to_string(1000 + i) + "', '" + quand + "', 'Emission du document réalisée')");
    }
    Execution e = Sur({"lister", "journal"});
    ASSERT_EQ(e.statut, 0) << e.erreurs;
    EXPECT_NE(e.sortie.find("Journal (50 lignes, les plus récentes)"), std::string::npos);
    EXPECT_LT(e.sortie.find("1119"), e.sortie.find("1118"));
    EXPECT_EQ(e.sortie.find("| 1069 "), std::string::npos) << e.sortie;
    EXPECT_NE(e.sortie.find("| 1070 "), std::string::npos) << e.sortie;

    e = Sur({"lister", "journal", "--depuis", "2026-01-01 01:58", "--limite", "10"});
    EXPECT_NE(e.sortie.find("Journal (2 lignes)"), std::string::npos) << e.sortie;

    e = Client({"--dir", donnees_, "lister", "journal", "--limite", "3"}, {{"COLUMNS", "60"}});
    ASSERT_EQ(e.statut, 0) << e.erreurs;
    std::istringstream lignes(e.sortie);
    for (std::string l; std::getline(lignes, l);) {
        EXPECT_LE(
            l.size() - std::count_if(
                           l.begin(), l.end(),
                           [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }),
            60u)
            << l;
        EXPECT_TRUE(l.empty() || l.back() != ' ') << "[" << l << "]";
    }
}

// At 80 columns a person reads the job, the number, the date and the result
// whole; a column empty in every row is left out; a text too long for the
// width is what gets cut, and the columns without room are named.
TEST_P(FileClient, AnEightyColumnListShowsTheJobTheNumberTheDateAndTheResultWhole) {
    ASSERT_EQ(Ajouter({"--nom", "Société Générale", "--titre", "Contrat de maintenance annuel"}),
              "1");
    ASSERT_EQ(Ajouter({"--nom", "Durand"}), "2");
    ASSERT_EQ(Ajouter({"--quand", "2099-01-01 08:00"}), "3");
    ASSERT_EQ(Ajouter(), "4");
    Servir(1, vesko::kTexteSucces);
    Servir(2, "Le numéro de fax est occupé");
    const std::string long_texte = "Le fichier n'est pas valide pour l'émission du fax";
    Servir(4, long_texte);

    const Execution e = Client({"--dir", donnees_, "lister", "tout"}, {{"COLUMNS", "80"}});
    ASSERT_EQ(e.statut, 0) << e.erreurs;
    std::istringstream lignes(e.sortie);
    for (std::string l; std::getline(lignes, l);) {
        EXPECT_LE(
            l.size() - std::count_if(
                           l.begin(), l.end(),
                           [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }),
            80u)
            << l;
    }
    struct Cas {
        std::string table, id, resultat;  // resultat empty: the queue, which has none
    };
    const Cas cas[] = {
        {"ListeFax", "3", ""},
        {"Journal", "1", vesko::kTexteSucces},
        {"Erreur", "2", "Le numéro de fax est occupé"},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.table);
        const std::vector<Rangee> rangees = Rangees(e.sortie, c.table);
        ASSERT_FALSE(rangees.empty()) << e.sortie;
        // IdTiers was never given: no column for it.
        EXPECT_EQ(rangees[0].count("IdTiers"), 0u) << e.sortie;
        const auto r = std::find_if(rangees.begin(), rangees.end(),
                                    [&](const Rangee& x) { return x.at("IdFax") == c.id; });
        ASSERT_NE(r, rangees.end()) << e.sortie;
        EXPECT_EQ(r->at("NumFax"), "0145550010") << e.sortie;
        const std::string quand = c.resultat.empty()
                                      ? "2099-01-01 08:00:00"
                                      : Sql("SELECT \"DateHeureEnv\" FROM \"" + c.table +
                                            "\" WHERE \"Resultat\" = '" + c.resultat + "'");
        EXPECT_EQ(r->at("DateHeureEnv"), quand) << e.sortie;
        if (!c.resultat.empty()) {
            EXPECT_EQ(r->at("Resultat"), c.resultat) << e.sortie;
        }
    }
    const std::vector<Rangee> erreur = Rangees(e.sortie, "Erreur");
    const auto coupe = std::find_if(erreur.begin(), erreur.end(),
                                    [&](const Rangee& x) { return x.at("IdFax") == "4"; });
    ASSERT_NE(coupe, erreur.end()) << e.sortie;
    EXPECT_EQ(coupe->at("NumFax"), "0145550010");
    EXPECT_EQ(coupe->at("Resultat").rfind("Le fichier n'est pas valide", 0), 0u) << e.sortie;
    EXPECT_NE(coupe->at("Resultat"), long_texte);
    EXPECT_NE(e.sortie.find("(colonnes omises faute de place : "), std::string::npos) << e.sortie;

    // Without a width, every column that holds something, whole.
    const Execution tout = Sur({"lister", "erreur"});
    const std::vector<Rangee> large = Rangees(tout.sortie, "Erreur");
    ASSERT_EQ(large.size(), 2u) << tout.sortie;
    EXPECT_TRUE(large[0].at("Resultat") == long_texte || large[1].at("Resultat") == long_texte)
        << tout.sortie;
    for (const char* colonne : {"NomTiers", "FichierPCX", "Tentative", "Ligne"})
        EXPECT_EQ(large[0].count(colonne), 1u) << colonne << "\n" << tout.sortie;
    EXPECT_EQ(tout.sortie.find("colonnes omises"), std::string::npos) << tout.sortie;
}

TEST_P(FileClient, PurgeDeletesOldLogRowsInBatchesWithTheirLinksAndPictures) {
    ASSERT_EQ(Ajouter(), "1");
    ASSERT_EQ(Ajouter(), "2");
    ASSERT_EQ(Ajouter({"--mailing"}), "3");
    // 2,500 old Journal rows: more than one batch.
    if (GetParam() == Moteur::PostgreSQL) {
        Sql("INSERT INTO \"Journal\"(\"NumFax\", \"DateHeureEnv\") SELECT 'vieux', "
            "'2020-01-01 00:00:00' FROM generate_series(1, 2500)");
    } else {
        Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
            "INSERT INTO Journal(NumFax, DateHeureEnv) SELECT 'vieux', '2020-01-01 00:00:00' "
            "FROM n");
    }
    Servir(1, vesko::kTexteSucces);
    Servir(2, "Le numéro de fax est occupé");
    Servir(3, vesko::kTexteSucces);
    const std::string image2 = Sql("SELECT \"FichierPCX\" FROM \"Erreur\"");
    ASSERT_TRUE(fs::exists(donnees_ + "/" + image2));

    // Only before the date given: today's rows stay.
    Execution e = Sur({"purger", "--avant", "2021-01-01"});
    ASSERT_EQ(e.statut, 0) << e.erreurs;
    EXPECT_NE(e.sortie.find("Journal : 2500 lignes"), std::string::npos) << e.sortie;
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM \"Journal\""), "1");

    e = Sur({"purger", "--avant", "2099-01-01", "--erreur", "--mailing"});
    ASSERT_EQ(e.statut, 0) << e.erreurs;
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM \"Journal\""), "1");
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM \"Erreur\""), "0");
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM \"ResultatMailing\""), "0");
    EXPECT_EQ(Sql("SELECT \"IdFax\", \"TableJournal\" FROM vesko_issue"), "1|Journal");
    EXPECT_FALSE(fs::exists(donnees_ + "/" + image2));
    e = Sur({"suivre", "--id", "2"});
    EXPECT_EQ(e.statut, 1);
    EXPECT_NE(e.sortie.find("fax 2 : inconnu"), std::string::npos) << e.sortie;
}

INSTANTIATE_TEST_SUITE_P(Moteurs, FileClient, ::testing::Values(Moteur::SQLite, Moteur::PostgreSQL),
                         [](const auto& info) {
                             return info.param == Moteur::SQLite ? "SQLite" : "PostgreSQL";
                         });

}  // namespace
