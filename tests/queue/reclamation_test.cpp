// What the queue does when things go wrong around a send: claims left by a
// process that is gone, rows that cannot be read or copied into the log,
// nested calls while a fax is on the line, and the settings or database file
// changing under the server.
#include "queue/reclamation.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "commun/banc_file.h"
#include "commun/signalements.h"
#include "database/ouverture.h"
#include "device/transmission.h"
#include "etat/etat.h"
#include "queue/attente.h"
#include "queue/tentative_job.h"
#include "server/fonction.h"
#include "settings/profile.h"
#include "util/signalement.h"

namespace vesko::test {
namespace {

using Lignes = std::vector<std::vector<std::string>>;

// Runs a query on a connection of its own (the bench's own may still be on a
// file that was replaced).
Lignes RequeteSur(const std::string& fichier, const std::string& sql) {
    sqlite3* db = nullptr;
    Lignes lignes;
    EXPECT_EQ(sqlite3_open_v2(fichier.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    lignes = LignesSql(db, sql);
    sqlite3_close(db);
    return lignes;
}

void ExecuterSur(const std::string& fichier, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(fichier.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << sql << ": " << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
}

// A process id that has just ended (and been reaped).
int32_t PidTermine() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return static_cast<int32_t>(pid);
}

// A claim row as another process would have left it, written through the
// engine adapter into the open database.
void PoserReclamation(int32_t id, const Detenteur& d, const std::string& etape, DateHeure bail,
                      const IssueEnvoi* issue = nullptr, const std::string& fichier_app = "") {
    Reclamations(BaseFax).DetenteurDe(0);  // makes the table on first use
    auto rs = BaseFax->OpenRecordset(kTableReclamations);
    rs->AddNew();
    rs->SetField("IdFax", Valeur(id));
    rs->SetField("Poste", Valeur(d.poste));
    rs->SetField("Pid", Valeur(d.pid));
    rs->SetField("Demarrage", Valeur(d.demarrage));
    rs->SetField("Etape", Valeur(etape));
    rs->SetField("Bail", Valeur(bail));
    if (!fichier_app.empty()) rs->SetField("FichierApp", Valeur(fichier_app));
    if (issue != nullptr) {
        rs->SetField("Resultat", Valeur(issue->texte));
        rs->SetField("Tentative", Valeur(issue->tentatives));
        rs->SetField("Page", Valeur(issue->pages));
        rs->SetField("Debit", Valeur(issue->debit));
        rs->SetField("Duree", Valeur(issue->duree));
        rs->SetField("DateHeureEnv", Valeur(issue->quand));
    }
    rs->Update();
    rs->Close();
}

// ---------------------------------------------------------------------------
// Claims whose holder is gone

enum class Qui {
    MemePidAutreDemarrage,  // this workstation, our pid, another process start
    PidTermine,             // this workstation, a process that has ended
    AutrePosteBailFutur,    // another workstation, lease still running
    AutrePostePasse,        // another workstation, lease run out
};

TEST(Recuperation, ClaimsOfGoneHoldersAreSettledByTheNextCycleAndOthersAreLeftAlone) {
    struct Cas {
        const char* nom;
        Qui qui;
        const char* etape;
        const char* concepteur;
        bool job_present;
        // Expected after two cycles.
        std::vector<std::string> numeros;  // dials made
        Lignes journal;                    // Resultat, Page, Debit, Duree of Journal
        Lignes erreur;                     // Resultat, Tentative, FichierPCX of Erreur
        Lignes file;                       // EnCours of ListeFax
        bool reclamation_restee;
        bool image_restee;
    };
    const std::string ok = kTexteSucces;
    // clang-format off
    const Cas cas[] = {
        {"reclame, meme pid autre demarrage", Qui::MemePidAutreDemarrage, "reclame", "AB", true,
         {"0145"}, {{ok, "1", "14400", "7"}}, {}, {}, false, false},
        {"reclame, processus termine", Qui::PidTermine, "reclame", "AB", true,
         {"0145"}, {{ok, "1", "14400", "7"}}, {}, {}, false, false},
        {"ligne, processus termine", Qui::PidTermine, "ligne", "AB", true,
         {}, {}, {{kTexteEnvoiInterrompu, "2", "doc.pcx"}}, {}, false, true},
        {"ligne, meme pid autre demarrage", Qui::MemePidAutreDemarrage, "ligne", "AB", true,
         {}, {}, {{kTexteEnvoiInterrompu, "2", "doc.pcx"}}, {}, false, true},
        {"resultat, processus termine", Qui::PidTermine, "resultat", "AB", true,
         {}, {{ok, "3", "9600", "42"}}, {}, {}, false, false},
        {"autre poste, bail en cours", Qui::AutrePosteBailFutur, "ligne", "AB", true,
         {}, {}, {}, {{"O"}}, true, true},
        {"autre poste, bail passe, ligne", Qui::AutrePostePasse, "ligne", "AB", true,
         {}, {}, {{kTexteEnvoiInterrompu, "2", "doc.pcx"}}, {}, false, true},
        {"autre poste, bail passe, reclame", Qui::AutrePostePasse, "reclame", "AB", true,
         {"0145"}, {{ok, "1", "14400", "7"}}, {}, {}, false, false},
        {"utilisateur non servi", Qui::PidTermine, "ligne", "ZZ", true,
         {}, {}, {}, {{"O"}}, true, true},
        {"job disparu", Qui::PidTermine, "ligne", "AB", false,
         {}, {}, {}, {}, false, true},
    };
    // clang-format on
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.nom);
        BancFile b;
        b.CreerFichier("doc.pcx");
        const int id = b.AjouterJob({{"EnCours", "O"}, {"Concepteur", c.concepteur}});

        Detenteur d = DetenteurCourant();
        DateHeure bail = b.clock.maintenant_;
        bail.secondes += 60;
        switch (c.qui) {
            case Qui::MemePidAutreDemarrage:
                d.demarrage = "autre-demarrage";
                break;
            case Qui::PidTermine:
                d.pid = PidTermine();
                d.demarrage = "x:1";
                break;
            case Qui::AutrePosteBailFutur:
                d.poste = "poste-distant";
                break;
            case Qui::AutrePostePasse:
                d.poste = "poste-distant";
                bail.secondes -= 61;
                break;
        }
        IssueEnvoi issue;
        issue.texte = kTexteSucces;
        issue.tentatives = 3;
        issue.pages = 3;
        issue.debit = 9600;
        issue.duree = 42;
        issue.quand = DateHeure::DepuisElements(2026, 12, 14, 10, 5, 0);
        if (std::string(c.etape) == "ligne") issue.tentatives = 2;
        PoserReclamation(id, d, c.etape, bail, &issue);
        if (!c.job_present) b.Executer("DELETE FROM ListeFax");

        Timer1_Timer();
        b.clock.maintenant_.secondes += 10;
        Timer1_Timer();

        EXPECT_EQ(b.script->numeros(), c.numeros);
        EXPECT_EQ(b.Requete("SELECT Resultat, Page, Debit, Duree FROM Journal"), c.journal);
        EXPECT_EQ(b.Requete("SELECT Resultat, Tentative, FichierPCX FROM Erreur"), c.erreur);
        EXPECT_EQ(b.Requete("SELECT EnCours FROM ListeFax"), c.file);
        EXPECT_EQ(b.Requete("SELECT COUNT(*) FROM vesko_reclamation"),
                  (Lignes{{c.reclamation_restee ? "1" : "0"}}));
        EXPECT_EQ(b.FichierExiste("doc.pcx"), c.image_restee);
    }
}

TEST(Recuperation, AMailingJobCutOffAtTheLineIsCountedDownInTheFileItWasClaimedUnder) {
    // The process that claimed it served another client file than the one
    // of the process that takes it over: the application of that file is the
    // one waiting for its count to reach 0.
    BancFile b;
    b.CreerFichier("doc.pcx");
    b.App("NbFax", "5");
    const std::string sien = b.repert + "sien.ini";
    std::ofstream(sien) << "[Mailing]\nNbFax=3\n";
    const int id = b.AjouterJob({{"EnCours", "O"}, {"Mailing", "1"}});
    Detenteur d = DetenteurCourant();
    d.pid = PidTermine();
    d.demarrage = "x:1";
    PoserReclamation(id, d, "ligne", b.clock.maintenant_, nullptr, sien);

    Timer1_Timer();

    EXPECT_TRUE(b.script->numeros().empty());
    EXPECT_EQ(b.Requete("SELECT Resultat FROM ResultatMailing"), (Lignes{{kTexteEnvoiInterrompu}}));
    EXPECT_TRUE(b.Requete("SELECT * FROM Erreur").empty());
    EXPECT_TRUE(b.Requete("SELECT * FROM ListeFax").empty());
    EXPECT_EQ(LireProfil(sien, "Mailing", "NbFax", "", 500), "2");
    EXPECT_EQ(b.LireApp("NbFax"), "5");
    EXPECT_FALSE(b.FichierExiste("doc.pcx"));
}

TEST(IssueAssuree, AMailingValueThatIsNotABooleanIsSaidOnceHoweverOftenTheJobIsRead) {
    BancFile b;
    b.CreerFichier("doc.pcx");
    Signalements s;
    // A job the cycles read again and again: a live claim of another
    // workstation holds it, though its EnCours says free.
    const int id = b.AjouterJob({{"Mailing", "oui"}});
    Detenteur d = DetenteurCourant();
    d.poste = "poste-distant";
    DateHeure bail = b.clock.maintenant_;
    bail.secondes += 3600;
    PoserReclamation(id, d, "ligne", bail);
    for (int i = 0; i < 3; ++i) {
        Timer1_Timer();
        b.clock.maintenant_.secondes += 10;
    }
    EXPECT_TRUE(b.script->numeros().empty());
    EXPECT_EQ(s.Compter("Mailing « oui » n'est pas un booléen"), 1) << s.Tout();
}

// ---------------------------------------------------------------------------
// Outcomes that cannot be lost

TEST(IssueAssuree, ValuesThatDoNotFitTheLogAreMadeStorableBeforeTheDial) {
    const std::string nom45(45, 'N'), titre80(80, 'T'), concepteur25(25, 'C');
    struct Cas {
        const char* nom;
        std::map<std::string, std::string> champs;
        std::string util;
        std::string requete;
        Lignes attendu;
    };
    const Cas cas[] = {
        {"textes trop longs",
         {{"NomTiers", nom45}, {"TitreFax", titre80}},
         "/AB/",
         "SELECT NomTiers, TitreFax FROM Journal",
         {{nom45.substr(0, 30), titre80.substr(0, 50)}}},
        {"concepteur d'un mailing plus long qu'Utilisateur",
         {{"Concepteur", concepteur25}, {"Mailing", "1"}},
         "/" + concepteur25 + "/",
         "SELECT Utilisateur, Resultat FROM ResultatMailing",
         {{concepteur25.substr(0, 20), kTexteSucces}}},
        {"Mailing qui n'est pas un booleen",
         {{"Mailing", "oui"}},
         "/AB/",
         "SELECT NumFax, Resultat FROM Journal",
         {{"0145", kTexteSucces}}},
        {"DateHeureCreat illisible",
         {{"DateHeureCreat", "pas une date"}},
         "/AB/",
         "SELECT DateHeureCreat, Resultat FROM Journal",
         {{"<null>", kTexteSucces}}},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.nom);
        BancFile b;
        b.Kel("UTIL", c.util);
        b.CreerFichier("doc.pcx");
        b.AjouterJob(c.champs);

        Timer1_Timer();
        b.clock.maintenant_.secondes += 10;
        Timer1_Timer();

        EXPECT_EQ(b.script->numeros().size(), 1u);
        EXPECT_EQ(b.Requete(c.requete), c.attendu);
        EXPECT_TRUE(b.Requete("SELECT * FROM ListeFax").empty());
        EXPECT_TRUE(b.Requete("SELECT * FROM vesko_reclamation").empty());
        EXPECT_EQ(NombreEnAttente(), 0u);
    }
}

// ---------------------------------------------------------------------------
// No row holds the queue

TEST(LigneIllisible, AnUnreadableSendTimeIsReportedAndTheJobsBehindItStillGo) {
    // Values that the walk meets between now and the older job.
    for (std::string date : {"2026-12-14 09:30:00 et quelques", "2026-12-14 09:99:99"}) {
        SCOPED_TRACE(date);
        BancFile b;
        b.CreerFichier("doc.pcx");
        const int mauvais = b.AjouterJob({{"NumFax", "mauvais"}, {"DateHeureEnv", date}});
        b.AjouterJob({{"NumFax", "ancien"}, {"DateHeureEnv", "2026-12-14 09:00:00"}});
        Signalements s;

        Timer1_Timer();

        EXPECT_EQ(b.script->numeros(), (std::vector<std::string>{"ancien"}));
        EXPECT_EQ(b.Requete("SELECT NumFax FROM Journal"), (Lignes{{"ancien"}}));
        EXPECT_EQ(s.Compter("fax " + std::to_string(mauvais) + " illisible"), 1) << s.Tout();
        EXPECT_EQ(b.Requete("SELECT NumFax, EnCours FROM ListeFax"), (Lignes{{"mauvais", "N"}}));
    }
}

// ---------------------------------------------------------------------------
// Nested calls while a fax is on the line

TEST(AppelsImbriques, InitDonneeFaxElsewhereDuringASendSettlesTheJobInItsOwnFileOnly) {
    BancFile b;
    b.CreerFichier("doc.pcx");
    const int id = b.AjouterJob({});

    // Another data directory whose queue holds a job with the same number
    // and a picture of the same name.
    RepertoireTemporaire autre_tmp;
    const std::string autre = autre_tmp.Chemin() + "/";
    CreerBaseComplete(autre + "FAX.MDB")->Close();
    ExecuterSur(autre + "FAX.MDB",
                "INSERT INTO ListeFax(IdFax, NumFax, DateHeureEnv, Concepteur, FichierPCX, "
                "EnCours, Mailing) VALUES(" +
                    std::to_string(id) +
                    ", 'autre', '2026-12-14 09:00:00', 'AB', 'doc.pcx', 'N', 0)");
    std::ofstream(autre + "doc.pcx") << "image de l'autre";
    b.script->envois.push_back({0, 1, 5, [&] { InitDonneeFax(autre, autre + "client.ini"); }});

    Timer1_Timer();

    EXPECT_EQ(RepertApp, autre);
    EXPECT_EQ(b.script->numeros(), (std::vector<std::string>{"0145"}));
    // The outcome is in the file the job came from...
    EXPECT_EQ(b.Requete("SELECT NumFax FROM Journal"), (Lignes{{"0145"}}));
    EXPECT_TRUE(b.Requete("SELECT * FROM ListeFax").empty());
    EXPECT_TRUE(b.Requete("SELECT * FROM vesko_reclamation").empty());
    EXPECT_FALSE(b.FichierExiste("doc.pcx"));
    // ...and nothing touched the other file's job of the same number.
    const std::string f = autre + "FAX.MDB";
    EXPECT_EQ(RequeteSur(f, "SELECT IdFax, NumFax, EnCours FROM ListeFax"),
              (Lignes{{std::to_string(id), "autre", "N"}}));
    EXPECT_TRUE(
        RequeteSur(f, "SELECT NumFax FROM Journal UNION ALL SELECT NumFax FROM Erreur").empty());
    EXPECT_TRUE(std::filesystem::exists(autre + "doc.pcx"));
}

TEST(AppelsImbriques, SleepThenInitDonneeFaxElsewhereDuringAFailedAttemptPutsTheJobBack) {
    // The release closed the job's file and the wake opened another
    // directory's: the next attempt cannot mark its dial in the job's own
    // file, so it does not dial, and the job goes back to its queue, its
    // attempts whole, instead of being recorded as cancelled.
    BancFile b;
    b.Kel("TENTATIVE", "3");
    b.CreerFichier("doc.pcx");
    b.AjouterJob({});
    RepertoireTemporaire autre_tmp;
    const std::string autre = autre_tmp.Chemin() + "/";
    b.script->envois.push_back({32009, 1, 5, [&] {
                                    MiseEnVeille();
                                    InitDonneeFax(autre, autre + "client.ini");
                                }});

    Timer1_Timer();

    EXPECT_EQ(b.script->numeros().size(), 1u);
    EXPECT_TRUE(b.Requete("SELECT * FROM Erreur").empty());
    EXPECT_EQ(b.Requete("SELECT EnCours FROM ListeFax"), (Lignes{{"N"}}));
    EXPECT_TRUE(b.Requete("SELECT * FROM vesko_reclamation").empty());
}

TEST(AppelsImbriques, ActiveFaxThenSleepDuringASendRecordsTheJobOnceWithoutPuttingItBack) {
    BancFile b;
    b.CreerFichier("doc.pcx");
    b.AjouterJob({{"DateHeureEnv", "2026-12-14 10:05:00"}});
    b.AjouterJob(
        {{"NumFax", "second"}, {"DateHeureEnv", "2026-12-14 10:00:00"}, {"FichierPCX", "b.pcx"}});
    b.script->envois.push_back({0, 1, 5, [] {
                                    ActiveFax();
                                    MiseEnVeille();
                                }});

    Timer1_Timer();

    EXPECT_EQ(b.Requete("SELECT NumFax FROM Journal"), (Lignes{{"0145"}}));
    EXPECT_EQ(b.Requete("SELECT NumFax, EnCours FROM ListeFax"), (Lignes{{"second", "N"}}));
    EXPECT_TRUE(b.Requete("SELECT * FROM vesko_reclamation").empty());
    EXPECT_FALSE(b.FichierExiste("doc.pcx"));

    ActiveFax();
    b.clock.maintenant_.secondes += 10;
    Timer1_Timer();
    EXPECT_EQ(b.script->numeros(), (std::vector<std::string>{"0145", "second"}));
    EXPECT_EQ(b.Requete("SELECT COUNT(*) FROM Journal"), (Lignes{{"2"}}));
}

TEST(AppelsImbriques, TheLastClientLeavingWhileOurMailingIsPendingReportsTheMailingAsInterrupted) {
    BancFile b;
    b.CreerFichier("doc.pcx");
    b.App("Demande", "AB");  // the release is declined: a mailing of ours is pending
    b.App("NbFax", "5");
    b.AjouterJob({{"Mailing", "1"}});
    b.script->envois.push_back({0, 1, 5, [] { Class_Terminate(); }});

    Timer1_Timer();
    b.clock.maintenant_.secondes += 10;
    Timer1_Timer();

    // A mailing job keeps reporting as one: its row says the send was cut
    // off, its picture goes and the application's count goes down.
    EXPECT_EQ(b.script->numeros().size(), 1u);
    EXPECT_EQ(b.Requete("SELECT Resultat FROM ResultatMailing"), (Lignes{{kTexteEnvoiInterrompu}}));
    EXPECT_TRUE(b.Requete("SELECT * FROM Erreur").empty());
    EXPECT_TRUE(b.Requete("SELECT * FROM Journal").empty());
    EXPECT_TRUE(b.Requete("SELECT * FROM ListeFax").empty());
    EXPECT_TRUE(b.Requete("SELECT * FROM vesko_reclamation").empty());
    EXPECT_FALSE(b.FichierExiste("doc.pcx"));
    EXPECT_EQ(b.LireApp("NbFax"), "4");
}

// ---------------------------------------------------------------------------
// Faults said out loud

TEST(PosteInutilisable, TheFirstCycleSaysWhyKelIniMakesItSendNothingAndTheNextOnesDoNot) {
    const char binaire[] =
        "\x7f"
        "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0>\0\x01\0\0\0";
    struct Cas {
        const char* nom;
        bool present;
        std::string contenu;
        std::string raison;
    };
    const Cas cas[] = {
        {"absent", false, "", "introuvable ou illisible"},
        {"vide", true, "", "est vide"},
        {"binaire", true, std::string(binaire, sizeof binaire - 1), "n'est pas un fichier texte"},
        {"sans [ZAZAZI]", true, "[Autre]\nPORT=1\nUTIL=/AB/\n", "section [ZAZAZI] absente"},
        {"PORT vide", true, "[ZAZAZI]\nPORT=\nUTIL=/AB/\n", "PORT vide"},
        {"UTIL vide", true, "[ZAZAZI]\nPORT=1\nUTIL=\n", "UTIL vide"},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.nom);
        BancFile b;
        b.AjouterJob({});
        const std::string kel = b.kel + "/KEL.ini";
        std::remove(kel.c_str());
        if (c.present) std::ofstream(kel, std::ios::binary) << c.contenu;
        Signalements s;

        for (int i = 0; i < 3; ++i) {
            Timer1_Timer();
            b.clock.maintenant_.secondes += 10;
        }

        EXPECT_TRUE(b.script->numeros().empty());
        EXPECT_EQ(s.Compter(c.raison), 1) << s.Tout();
    }
}

TEST(PosteInutilisable, AnEmptyPortIsSaidAgainOnlyAfterSendingResumed) {
    BancFile b;
    b.AjouterJob({});
    Signalements s;
    b.Kel("PORT", "");
    Timer1_Timer();
    Timer1_Timer();
    EXPECT_EQ(s.Compter("PORT vide"), 1) << s.Tout();

    b.Kel("PORT", "1");
    Timer1_Timer();
    EXPECT_EQ(b.script->numeros().size(), 1u);
    b.Kel("PORT", "");
    Timer1_Timer();
    EXPECT_EQ(s.Compter("PORT vide"), 2) << s.Tout();
}

TEST(BaseRemplacee, AFaxMdbRenamedOverTheOpenOneIsNoticedAtTheNextTickAndItsJobsSent) {
    BancFile b;
    Timer1_Timer();  // the server has the file open and has run a cycle on it

    RepertoireTemporaire tmp;
    const std::string neuf = tmp.Sous("FAX.MDB");
    CreerBaseComplete(neuf)->Close();
    std::string sql = "BEGIN;";
    for (int i = 0; i < 10; ++i)
        sql +=
            "INSERT INTO ListeFax(NumFax, DateHeureEnv, Concepteur, FichierPCX, EnCours, "
            "Mailing) VALUES('neuf" +
            std::to_string(i) + "', '2026-12-14 09:00:0" + std::to_string(i) +
            "', 'AB', 'doc.pcx', 'N', 0);";
    ExecuterSur(neuf, sql + "COMMIT;");
    b.FermerClient();
    ASSERT_EQ(std::rename(neuf.c_str(), (b.repert + "FAX.MDB").c_str()), 0);
    Signalements s;

    Timer1_Timer();

    EXPECT_EQ(s.Compter("supprimé ou remplacé"), 1) << s.Tout();
    EXPECT_EQ(b.script->numeros().size(), 10u) << s.Tout();
    b.OuvrirClient();
    EXPECT_EQ(b.Requete("SELECT COUNT(*), COUNT(DISTINCT NumFax) FROM Journal"),
              (Lignes{{"10", "10"}}));
    EXPECT_EQ(b.Requete("SELECT COUNT(*) FROM ListeFax"), (Lignes{{"0"}}));
}

TEST(BaseRemplacee, AFaxMdbDeletedUnderTheServerIsMadeAgainAndUsed) {
    BancFile b;
    Timer1_Timer();
    b.FermerClient();
    ASSERT_EQ(std::remove((b.repert + "FAX.MDB").c_str()), 0);
    Signalements s;

    Timer1_Timer();

    EXPECT_EQ(s.Compter("supprimé ou remplacé"), 1) << s.Tout();
    ASSERT_TRUE(b.FichierExiste("FAX.MDB"));
    b.OuvrirClient();
    b.AjouterJob({{"NumFax", "apres"}});
    b.clock.maintenant_.secondes += 10;
    Timer1_Timer();
    EXPECT_EQ(b.script->numeros(), (std::vector<std::string>{"apres"}));
    EXPECT_EQ(b.Requete("SELECT NumFax FROM Journal"), (Lignes{{"apres"}}));
}

TEST(BaseRemplacee, AFaxMdbReplacedOrDeletedDuringACycleEndsItAfterTheCurrentSend) {
    // An application that compacts or restores its database swaps the file
    // under a cycle: the jobs still to come in the old one are not dialled,
    // the next cycle opens the new file, and the outcome of the send under
    // way, which no file holds its claim for any more, is said, not lost
    // silently nor written into the new file.
    for (const bool remplacee : {true, false}) {
        SCOPED_TRACE(remplacee ? "replaced" : "deleted");
        BancFile b;
        b.CreerFichier("doc.pcx");
        for (int i = 0; i < 10; ++i)
            b.AjouterJob({{"NumFax", "ancien" + std::to_string(i)},
                          {"DateHeureEnv", "2026-12-14 09:00:0" + std::to_string(i)}});
        RepertoireTemporaire tmp;
        const std::string neuf = tmp.Sous("FAX.MDB");
        CreerBaseComplete(neuf)->Close();
        ExecuterSur(neuf,
                    "INSERT INTO ListeFax(NumFax, DateHeureEnv, Concepteur, FichierPCX, EnCours, "
                    "Mailing) VALUES('neuf', '2026-12-14 09:00:00', 'AB', 'doc.pcx', 'N', 0)");
        b.FermerClient();
        const std::string fax_mdb = b.repert + "FAX.MDB";
        for (int i = 0; i < 4; ++i) b.script->envois.push_back({});
        b.script->envois.push_back({0, 1, 5, [&] {
                                        if (remplacee)
                                            std::rename(neuf.c_str(), fax_mdb.c_str());
                                        else
                                            std::remove(fax_mdb.c_str());
                                    }});
        Signalements s;

        Timer1_Timer();
        EXPECT_EQ(b.script->numeros().size(), 5u) << s.Tout();

        b.clock.maintenant_.secondes += 10;
        Timer1_Timer();
        const std::vector<std::string> numeros = b.script->numeros();
        ASSERT_GE(numeros.size(), 5u);
        EXPECT_EQ(std::vector<std::string>(numeros.begin() + 5, numeros.end()),
                  remplacee ? std::vector<std::string>{"neuf"} : std::vector<std::string>{});
        EXPECT_EQ(s.Compter("sa réclamation n'est pas dans"), 1) << s.Tout();
        EXPECT_EQ(s.Compter("reprise par un autre poste"), 0) << s.Tout();
        EXPECT_EQ(RequeteSur(fax_mdb, "SELECT NumFax FROM Journal"),
                  remplacee ? Lignes{{"neuf"}} : Lignes{});
        EXPECT_EQ(NombreEnAttente(), 0u);
    }
}

// The outcome of CreerBaseComplete in a child process whose files cannot grow
// past `limite` bytes: 0 it raised and left no file, 1 it did not raise, 2 it
// raised and left a file behind.
int CreationSousLimite(const std::string& chemin, rlim_t limite) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG
        rlimit r{limite, limite};
        if (setrlimit(RLIMIT_FSIZE, &r) != 0) _exit(3);
        int code = 1;
        try {
            CreerBaseComplete(chemin)->Close();
        } catch (...) {
            code = 0;
        }
        for (const char* suffixe : {"", "-wal", "-shm", "-journal"})
            if (code == 0 && access((chemin + suffixe).c_str(), F_OK) == 0) code = 2;
        _exit(code);
    }
    int statut = 0;
    waitpid(pid, &statut, 0);
    return WIFEXITED(statut) ? WEXITSTATUS(statut) : -1;
}

TEST(CreationBase, ATableCreationThatFailsMidwayLeavesNoFaxMdb) {
    RepertoireTemporaire tmp;
    const std::string chemin = tmp.Sous("FAX.MDB");
    // Room for the first tables (made one by one, they left a file of about 50 KB
    // behind) but not for all of them (about 104 KB).
    EXPECT_EQ(CreationSousLimite(chemin, 128 * 1024), 0);
    EXPECT_FALSE(std::filesystem::exists(chemin));
    // With room enough, the same creation goes through.
    EXPECT_EQ(CreationSousLimite(chemin, 16 * 1024 * 1024), 1);
    EXPECT_TRUE(std::filesystem::exists(chemin));
}

TEST(CreationBase, ARepertAppIsUsedAsGivenAndAMissingFinalSlashIsReportedOnce) {
    // The application joins its names to RepertApp as they stand: the server
    // must read and write the same files, slash or not.
    BancFile b;
    const std::string sous = b.repert + "donnees";
    std::filesystem::create_directory(sous);
    Signalements s;

    InitDonneeFax(sous, b.fichier_app);
    InitDonneeFax(sous, b.fichier_app);

    EXPECT_EQ(RepertApp, sous);
    EXPECT_TRUE(std::filesystem::exists(b.repert + "donneesFAX.MDB"));
    EXPECT_FALSE(std::filesystem::exists(sous + "/FAX.MDB"));
    EXPECT_EQ(s.Compter("ne finit pas par « / »"), 1);

    // With its separator: the file inside, nothing said.
    InitDonneeFax(sous + "/", b.fichier_app);
    EXPECT_TRUE(std::filesystem::exists(sous + "/FAX.MDB"));
    EXPECT_EQ(s.Compter("ne finit pas par « / »"), 1);
}

// A server that learnt an outcome, could not write it, and died: its pending
// file is found by the next process in the data directory a RepertApp without
// its final "/" names, and the real outcome is recorded, not an interruption,
// with the attempts that were waiting with it.
TEST(CreationBase, APendingOutcomeUnderARepertAppWithoutItsSlashIsFoundWithItsAttemptsAfterACrash) {
    // The child of the exit test runs this test afresh, as a process of its
    // own, up to the write; it finds the parent's directory in the environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr const char* kVariable = "VESKO_TEST_REPERT_SANS_BARRE";
    const char* dans_l_enfant = std::getenv(kVariable);
    std::optional<BancFile> b;
    if (dans_l_enfant == nullptr) b.emplace();
    const std::string sous = dans_l_enfant ? dans_l_enfant : b->repert + "donnees";
    // A holder of this workstation that is gone (pid 1 never started then).
    const Detenteur mort{DetenteurCourant().poste, 1, "x:1"};
    Reglement r;
    r.base = CheminBaseRepertApp(sous);
    r.repert = sous;
    r.detenteur = mort;
    r.ligne.id_fax = 1;
    r.ligne.num_fax = "0145";
    r.ligne.concepteur = "AB";
    r.ligne.fichier_pcx = "doc.pcx";
    r.issue.texte = kTexteSucces;
    r.issue.tentatives = 1;
    r.issue.pages = 1;
    r.issue.quand = DateHeure::DepuisElements(2026, 12, 14, 10, 10, 0);
    // A busy first dial, then the send; texts with the file's separators.
    for (int16_t n : {int16_t{1}, int16_t{2}}) {
        TentativeJob t;
        t.id_fax = 1;
        t.numero = n;
        t.debut = DateHeure::DepuisElements(2026, 12, 14, 10, 5 * n, 0);
        t.fin = DateHeure{t.debut.secondes + 30};
        t.numero_compose = "00145";
        t.correspondant = n == 1 ? "" : "+33 1\t45";
        t.pages_envoyees = n == 1 ? int16_t{0} : int16_t{1};
        t.pages = 1;
        t.debit = n == 1 ? 0 : 14400;
        t.ecm = n == 2;
        t.compression = n == 1 ? "" : "T.6";
        t.statut_t30 = n == 1 ? int16_t{-1} : int16_t{0};
        t.resultat = n == 1 ? "Le numéro de fax est occupé" : kTexteSucces;
        t.peripherique = "modem";
        t.port = "1";
        t.poste = "poste\nb";
        // The second stepped down after the first: what it asked is kept too.
        t.palier = n == 1 ? int16_t{0} : int16_t{1};
        t.debit_demande = n == 1 ? 14400 : 12000;
        t.descente = n == 2;
        t.trames_reemises = n == 1 ? 0 : 3;
        r.issue.tentatives_a_ecrire.push_back(t);
    }
    std::filesystem::create_directory(sous);
    setenv(kVariable, sous.c_str(), 1);
    EXPECT_EXIT(
        {
            MettreEnAttente(r);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    unsetenv(kVariable);

    InitDonneeFax(sous, b->fichier_app);
    ExecuterSur(r.base,
                "INSERT INTO ListeFax(IdFax, NumFax, DateHeureEnv, Concepteur, FichierPCX, "
                "EnCours, Mailing) VALUES(1, '0145', '2026-12-14 10:00:00', 'AB', 'doc.pcx', "
                "'O', 0)");
    DateHeure bail = b->clock.maintenant_;
    bail.secondes -= 3600;
    PoserReclamation(1, mort, "ligne", bail);

    Timer1_Timer();

    EXPECT_EQ(RequeteSur(r.base, "SELECT NumFax, Resultat FROM Journal"),
              (Lignes{{"0145", kTexteSucces}}));
    EXPECT_EQ(
        RequeteSur(r.base,
                   "SELECT IdFax, Tentative, Debut, Fin, Numero, Correspondant, PagesEnvoyees,"
                   " Pages, Debit, ECM, Compression, StatutT30, Resultat, Peripherique, Port,"
                   " Poste FROM vesko_tentative ORDER BY Tentative"),
        (Lignes{{"1", "1", "2026-12-14 10:05:00", "2026-12-14 10:05:30", "00145", "", "0", "1", "0",
                 "0", "", "<null>", "Le numéro de fax est occupé", "modem", "1", "poste\nb"},
                {"1", "2", "2026-12-14 10:10:00", "2026-12-14 10:10:30", "00145", "+33 1\t45", "1",
                 "1", "14400", "1", "T.6", "0", kTexteSucces, "modem", "1", "poste\nb"}}));
    EXPECT_EQ(
        RequeteSur(r.base,
                   "SELECT Palier, DebitDemande, Descente, TramesReemises FROM vesko_tentative"
                   " ORDER BY Tentative"),
        (Lignes{{"0", "14400", "0", "0"}, {"1", "12000", "1", "3"}}));
    EXPECT_TRUE(RequeteSur(r.base, "SELECT * FROM Erreur").empty());
    EXPECT_TRUE(RequeteSur(r.base, "SELECT * FROM ListeFax").empty());
    EXPECT_TRUE(b->script->numeros().empty());
}

// ---------------------------------------------------------------------------
// Invariants asserted in the builds the tests run on

// A fault of this program that breaks a claim's invariant stops the process
// where it happens, instead of leaving a job held with nothing to say how far
// its send got, or a claim acted on by a process that does not hold it.
TEST(InvariantsReclamation, ATransitionThatBreaksAnInvariantStopsTheProcess) {
    // The child of the death test runs the test afresh, as a process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BancFile b;
    const int id = b.AjouterJob({});
    Reclamations reclamations(BaseFax);
    {
        auto job = BaseFax->OpenRecordset("ListeFax");
        job->SetIndex("IdFax");
        job->Seek("=", Valeur(int32_t{id}));
        ASSERT_TRUE(reclamations.Reclamer(*job, id));
        job->Close();
    }
    // The claim would go while its job, never recorded, still holds EnCours "O".
    EXPECT_DEBUG_DEATH(reclamations.Solder(id, DetenteurCourant()),
                       "only once its outcome is recorded");
#ifndef NDEBUG
    // It stopped in the child: here the claim and its job are as they were.
    EXPECT_EQ(b.Requete("SELECT EnCours FROM ListeFax"), (Lignes{{"O"}}));
    EXPECT_EQ(b.Requete("SELECT Etape FROM vesko_reclamation"), (Lignes{{"reclame"}}));
#endif

    // A child forked from a server (a document conversion) taking itself for
    // the holder of its parent's claims.
    const pid_t enfant = fork();
    if (enfant == 0) {
        std::fclose(stderr);  // the assertion's own line is expected
        DetenteurCourant();
        _exit(0);
    }
    int statut = 0;
    ASSERT_EQ(waitpid(enfant, &statut, 0), enfant);
#ifdef NDEBUG
    EXPECT_TRUE(WIFEXITED(statut) && WEXITSTATUS(statut) == 0);
#else
    EXPECT_TRUE(WIFSIGNALED(statut) && WTERMSIG(statut) == SIGABRT) << statut;
#endif
}

}  // namespace
}  // namespace vesko::test
