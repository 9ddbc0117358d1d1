// The notification of outcomes: the [Notification] program runs after each
// recorded outcome with the outcome in its environment, at least once even
// when the server stops right after the commit, within its time limit, and a
// program that cannot be run is refused with one line while what is owed
// waits for it.
#include "queue/notification.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include "client/suivi.h"
#include "commun/banc_file.h"
#include "commun/banc_file_moteurs.h"
#include "commun/base_temp.h"
#include "commun/bus_prive.h"
#include "commun/outils_image.h"
#include "commun/signalements.h"
#include "database/records.h"
#include "device/codes_fax.h"
#include "device/image/tiff_fax.h"
#include "etat/etat.h"
#include "queue/fax_envoye.h"
#include "queue/reclamation.h"
#include "server/fonction.h"
#include "settings/profile.h"
#include "util/boucle.h"
#include "util/lancement.h"

namespace vesko::test {
namespace {

using Variables = std::map<std::string, std::string>;

// Runs the loop until no program of ours runs any more (bounded).
bool AttendreNotifications(std::chrono::seconds delai = std::chrono::seconds(15)) {
    const auto fin = std::chrono::steady_clock::now() + delai;
    while (std::chrono::steady_clock::now() < fin) {
        TraiterEvenements();
        if (NotificationsEnCours() == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A notification program written by the test: each run leaves a file
// `notif-<IdFax>-<pid>` holding its argument count and its environment;
// `suite` is run after that (a hang, a failure).
std::string EcrireProgramme(const std::string& dossier, const std::string& suite = "") {
    const std::string chemin = dossier + "notifier";
    std::ofstream(chemin) << "#!/bin/sh\n"
                          << "f=\"" << dossier << "notif-$VESKO_IDFAX-$$\"\n"
                          << "{ echo \"ARGS=$#\"; env; } > \"$f.tmp\" && mv \"$f.tmp\" \"$f\"\n"
                          << suite << "\n";
    ::chmod(chemin.c_str(), 0755);
    return chemin;
}

// The runs recorded in `dossier`, by IdFax.
std::multimap<std::string, Variables> Notifications(const std::string& dossier) {
    std::multimap<std::string, Variables> r;
    for (const auto& e : std::filesystem::directory_iterator(dossier)) {
        const std::string nom = e.path().filename().string();
        // Its own files (being written, or naming what it started) have a dot.
        if (!nom.starts_with("notif-") || nom.find('.') != std::string::npos) continue;
        std::ifstream in(e.path());
        Variables v;
        for (std::string ligne; std::getline(in, ligne);) {
            const size_t egal = ligne.find('=');
            if (egal != std::string::npos) v[ligne.substr(0, egal)] = ligne.substr(egal + 1);
        }
        r.emplace(v["VESKO_IDFAX"], v);
    }
    return r;
}

// The queue and its notifications on either engine.
class NotificationsMoteurs : public BancFileMoteurs {
  protected:
    void SetUp() override {
        BancFileMoteurs::SetUp();
        if (IsSkipped()) return;
        Notification("Commande", EcrireProgramme(b().repert));
    }
    void TearDown() override {
        DefinirAnnonceIssue(nullptr);
        BancFileMoteurs::TearDown();
    }
    void Notification(const std::string& cle, const std::string& valeur) {
        EcrireProfil(b().kel + "/KEL.ini", "Notification", cle, valeur);
    }
    // A due job of AB; returns its IdFax.
    std::string AjouterJob(const std::string& numero, const std::string& date, bool mailing) {
        b().CreerFichier(numero + ".pcx");
        Sql("INSERT INTO \"ListeFax\" (\"NumFax\", \"DateHeureEnv\", \"Concepteur\", "
            "\"FichierPCX\", \"EnCours\", \"Mailing\") VALUES ('" +
            numero + "', '" + date + "', 'AB', '" + numero + ".pcx', 'N', " +
            (mailing ? "1" : "0") + ")");
        return Sql("SELECT \"IdFax\" FROM \"ListeFax\" WHERE \"NumFax\" = '" + numero + "'");
    }
    std::string Dues() { return Sql("SELECT COUNT(*) FROM \"vesko_notification\""); }
};
VESKO_SUR_LES_DEUX_MOTEURS(NotificationsMoteurs);

// A single fax sent, one that failed and a mailing job: each outcome runs
// the program once, with its log table, result, number, pages and the far
// end's identity as its call gave it, and no argument (and no report unless
// asked for); each is announced to the floor above; nothing stays owed.
TEST_P(NotificationsMoteurs, EachOutcomeRunsTheProgramOnceWithItsFiguresAndIsAnnounced) {
    std::vector<std::tuple<int32_t, std::string, std::string>> annonces;
    DefinirAnnonceIssue([&](int32_t id, const std::string& table, const std::string& resultat) {
        annonces.emplace_back(id, table, resultat);
    });
    b().Kel("TENTATIVE", "1");
    const std::string occupe = TexteErreurFax(kFaxOccupe);
    const struct {
        const char* numero;
        const char* date;
        bool mailing;
        EnvoiScripte envoi;
        const char* table;
        std::string resultat;
        const char* pages;
        const char* correspondant;
    } cas[] = {
        // The walk sends the latest planned first.
        {"0101",
         "2026-12-14 10:03:00",
         false,
         {0, 3},
         "Journal",
         kTexteSucces,
         "3",
         "+33 1 40 00 00 00"},
        {"0102", "2026-12-14 10:02:00", false, {kFaxOccupe}, "Erreur", occupe, "0", ""},
        {"0103",
         "2026-12-14 10:01:00",
         true,
         {0, 2},
         "ResultatMailing",
         kTexteSucces,
         "2",
         "FAX MAIRIE"},
    };
    std::vector<std::string> ids;
    for (const auto& c : cas) {
        ids.push_back(AjouterJob(c.numero, c.date, c.mailing));
        EnvoiScripte envoi = c.envoi;
        envoi.correspondant = c.correspondant;
        b().script->envois.push_back(envoi);
    }
    Timer1_Timer();
    ASSERT_TRUE(AttendreNotifications());

    const auto faites = Notifications(b().repert);
    ASSERT_EQ(faites.size(), 3u);
    for (size_t i = 0; i < std::size(cas); ++i) {
        SCOPED_TRACE(cas[i].numero);
        ASSERT_EQ(faites.count(ids[i]), 1u);
        const Variables& v = faites.find(ids[i])->second;
        EXPECT_EQ(v.at("ARGS"), "0");
        EXPECT_EQ(v.at("VESKO_TABLE"), cas[i].table);
        EXPECT_EQ(v.at("VESKO_RESULTAT"), cas[i].resultat);
        EXPECT_EQ(v.at("VESKO_NUMERO"), cas[i].numero);
        EXPECT_EQ(v.at("VESKO_PAGES"), cas[i].pages);
        ASSERT_EQ(v.count("VESKO_CORRESPONDANT"), 1u);
        EXPECT_EQ(v.at("VESKO_CORRESPONDANT"), cas[i].correspondant);
        EXPECT_EQ(v.count("VESKO_RAPPORT"), 0u);
        ASSERT_EQ(annonces.size(), std::size(cas));
        EXPECT_EQ(annonces[i],
                  std::make_tuple(std::stoi(ids[i]), std::string(cas[i].table), cas[i].resultat));
    }
    EXPECT_EQ(Dues(), "0");
    Timer1_Timer();
    ASSERT_TRUE(AttendreNotifications());
    EXPECT_EQ(Notifications(b().repert).size(), 3u) << "nothing is notified twice";
}

// With Rapport=oui the program is handed the outcome's transmission report:
// a private PDF beside the fax file kept for the job, which it can read
// while it runs and which says what the call did; a job never dialled has
// its report too, and a report that cannot be written leaves VESKO_RAPPORT
// empty, said once, the program run all the same.
TEST_P(NotificationsMoteurs, WithRapportTheProgramIsHandedAPrivateReportOfTheOutcome) {
    Notification("Commande",
                 EcrireProgramme(b().repert,
                                 "[ -z \"$VESKO_RAPPORT\" ] || cp \"$VESKO_RAPPORT\" \"$f.pdf\""));
    Notification("Rapport", "oui");
    b().Kel("TENTATIVE", "1");
    b().script->verifier_image = true;
    const std::string envoye = AjouterJob("0501", "2026-12-14 10:02:00", false);
    const std::string manque = AjouterJob("0502", "2026-12-14 10:01:00", false);
    std::filesystem::remove(b().repert + "0502.pcx");
    // The device writes a real fax file, as a line does before it dials.
    EnvoiScripte envoi(0, 1, 5, [this] {
        EcrivainTiffFax fax;
        ImageBinaire page = Motif(kLargeurFax, 600);
        ASSERT_EQ(fax.Ouvrir(b().script->appels.back().p.fax_file_name), 0);
        ASSERT_EQ(fax.AjouterPage(page, true, 0, 1), 0);
        ASSERT_EQ(fax.Fermer(), 0);
    });
    envoi.correspondant = "+33 1 40 00 00 00";
    b().script->envois.push_back(envoi);
    Timer1_Timer();
    ASSERT_TRUE(AttendreNotifications());

    const auto faites = Notifications(b().repert);
    const struct {
        std::string id;
        const char* correspondant;
        std::vector<const char*> textes;
    } cas[] = {
        {envoye,
         "+33 1 40 00 00 00",
         {"Rapport d'émission", "+33 1 40 00 00 00", "0501", kTexteSucces,
          "Première page envoyée"}},
        {manque, "", {"Rapport d'émission", "pas d'appel", "Fichier introuvable"}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.id);
        ASSERT_EQ(faites.count(c.id), 1u);
        const Variables& v = faites.find(c.id)->second;
        EXPECT_EQ(v.at("VESKO_CORRESPONDANT"), c.correspondant);
        const std::string rapport = v.at("VESKO_RAPPORT");
        EXPECT_EQ(rapport, CheminRapportEnvoye(b().repert, std::stoi(c.id)));
        struct stat st {};
        ASSERT_EQ(::stat(rapport.c_str(), &st), 0) << rapport;
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // What the program itself read while it ran.
        std::string lu;
        for (const auto& e : std::filesystem::directory_iterator(b().repert))
            if (e.path().filename().string().starts_with("notif-" + c.id + "-") &&
                e.path().extension() == ".pdf")
                lu = e.path().string();
        ASSERT_FALSE(lu.empty()) << "the program could not read its report";
        const Execution texte = Executer({Programme("pdftotext"), lu, "-"});
        ASSERT_EQ(texte.statut, 0) << texte.erreurs;
        for (const char* attendu : c.textes)
            EXPECT_NE(texte.sortie.find(attendu), std::string::npos) << attendu << " in\n"
                                                                     << texte.sortie;
    }
    // Removed with the fax file kept.
    EXPECT_TRUE(SupprimerFaxEnvoye(b().repert, std::stoi(envoye)));
    EXPECT_FALSE(std::filesystem::exists(CheminRapportEnvoye(b().repert, std::stoi(envoye))));

    // What went out no longer kept: no report, the program still told.
    Signalements signalements;
    EcrireProfil(b().kel + "/KEL.ini", "Rapports", "Conserver", "0");
    const std::string sans = AjouterJob("0503", "2026-12-14 10:00:00", false);
    Timer1_Timer();
    ASSERT_TRUE(AttendreNotifications());
    const auto apres = Notifications(b().repert);
    ASSERT_EQ(apres.count(sans), 1u);
    EXPECT_EQ(apres.find(sans)->second.at("VESKO_RAPPORT"), "");
    EXPECT_EQ(signalements.Compter("VESKO_RAPPORT vide"), 1) << signalements.Tout();
    EXPECT_EQ(Dues(), "0");
}

// The server stops right after an outcome's commit, before it ran the
// program: the row written with the log row says the notification is owed,
// and whoever resumes runs it once: this process at its next cycle, or
// another workstation once the lease of the one that stopped ran out (not
// before).
TEST_P(NotificationsMoteurs,
       ANotificationOwedByAServerThatStoppedAfterTheCommitIsRunOnceByWhoeverResumes) {
    for (const bool ailleurs : {false, true}) {
        SCOPED_TRACE(ailleurs ? "another workstation" : "this process");
        const std::string numero = ailleurs ? "0202" : "0201";
        const std::string id = AjouterJob(numero, "2026-12-14 10:00:00", false);
        {
            Reclamations reclamations(BaseFax);
            auto job = BaseFax->OpenRecordset("ListeFax");
            job->SetIndex("IdFax");
            job->Seek("=", Valeur(std::stoi(id)));
            ASSERT_TRUE(reclamations.Reclamer(*job, std::stoi(id)));
            const LigneJob ligne = LireLigneJob(*job);
            job->Close();
            IssueEnvoi issue;
            issue.texte = TexteErreurFax(kFaxOccupe);
            issue.tentatives = 3;
            issue.quand = b().clock.maintenant_;
            // The commit, then the process stops: nothing after it is done.
            ASSERT_EQ(reclamations.EnregistrerIssue(ligne, issue, DetenteurCourant()),
                      Ecriture::Faite);
        }
        EXPECT_EQ(Dues(), "1");
        if (ailleurs) {
            Sql("UPDATE \"vesko_notification\" SET \"Poste\" = 'poste-disparu', \"Pid\" = 4242, "
                "\"Demarrage\" = 'x:1'");
            Timer1_Timer();
            ASSERT_TRUE(AttendreNotifications());
            EXPECT_EQ(Notifications(b().repert).count(id), 0u) << "its lease still runs";
            Sql("UPDATE \"vesko_notification\" SET \"Bail\" = '2020-01-01 00:00:00'");
        }
        Timer1_Timer();
        ASSERT_TRUE(AttendreNotifications());
        const auto faites = Notifications(b().repert);
        ASSERT_EQ(faites.count(id), 1u);
        EXPECT_EQ(faites.find(id)->second.at("VESKO_TABLE"), "Erreur");
        EXPECT_EQ(faites.find(id)->second.at("VESKO_NUMERO"), numero);
        EXPECT_EQ(Dues(), "0");
        Timer1_Timer();
        ASSERT_TRUE(AttendreNotifications());
        EXPECT_EQ(Notifications(b().repert).count(id), 1u);
    }
}

// A program that hangs is killed with what it started once its time is up,
// and one that fails is said, once for all the outcomes it fails for; the
// queue never waits for either, and their notifications are not owed again.
TEST(Notification, AProgramThatHangsOrFailsIsEndedAtItsTimeLimitSaidOnceAndNeverWaitedFor) {
    const struct {
        const char* nom;
        const char* suite;
        const char* dit;
    } cas[] = {
        {"hangs", "sleep 30 &\necho $! > \"$f.fils\"\nwait", "arrêté au bout de 1 s"},
        {"fails", "exit 3", "(statut 3)"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        Signalements signalements;
        BancFile b;
        EcrireProfil(b.kel + "/KEL.ini", "Notification", "Commande",
                     EcrireProgramme(b.repert, c.suite));
        EcrireProfil(b.kel + "/KEL.ini", "Notification", "Delai", "1");
        for (const char* n : {"0301", "0302"}) {
            b.CreerFichier(std::string(n) + ".pcx");
            b.AjouterJob({{"NumFax", n}, {"FichierPCX", std::string(n) + ".pcx"}});
        }
        const auto debut = std::chrono::steady_clock::now();
        Timer1_Timer();
        EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::milliseconds(900))
            << "the cycle does not wait for the programs";
        EXPECT_EQ(b.Requete("SELECT COUNT(*) FROM Journal")[0][0], "2");
        ASSERT_TRUE(AttendreNotifications(std::chrono::seconds(5)));
        EXPECT_EQ(Notifications(b.repert).size(), 2u);
        EXPECT_EQ(signalements.Compter(c.dit), 1) << signalements.Tout();
        EXPECT_EQ(b.Requete("SELECT COUNT(*) FROM vesko_notification")[0][0], "0");
        for (const auto& e : std::filesystem::directory_iterator(b.repert)) {
            if (!e.path().string().ends_with(".fils")) continue;
            const pid_t fils = std::stoi(LireFichier(e.path().string()));
            EXPECT_TRUE(AttendreFinProcessus(fils, std::chrono::seconds(2)))
                << "what the program started is killed with it";
        }
    }
}

// A server that quits while programs run keeps their time limit on its way
// out: one that ends within it ends as it would, one that hangs is killed
// with what it started once its time is up.
TEST(Notification, AProgramStillRunningWhenTheServerQuitsEndsWithinItsTimeLimit) {
    GTEST_FLAG_SET(death_test_style, "fast");
    RepertoireTemporaire dossier;
    const std::string attend = dossier.Sous("attend");
    const std::string finit = dossier.Sous("finit");
    const std::string pids = dossier.Sous("pids");
    EcrireFichier(attend, "#!/bin/sh\nsleep 60 &\necho $$ $! > " + pids + "\nwait\n");
    EcrireFichier(finit, "#!/bin/sh\nsleep 0.3\necho fini > " + dossier.Sous("fini") + "\n");
    ::chmod(attend.c_str(), 0700);
    ::chmod(finit.c_str(), 0700);
    const auto debut = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            std::string erreur;
            for (const std::string& p : {attend, finit})
                if (LancerProgramme(
                        p, {}, 1500, [](const FinProgramme&) {}, erreur) == 0)
                    std::_Exit(2);
            for (int i = 0; i < 500 && LireFichier(pids).empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "attend\\S* arrêté au bout de son délai");
    EXPECT_GE(std::chrono::steady_clock::now() - debut, std::chrono::milliseconds(1400));
    EXPECT_EQ(LireFichier(dossier.Sous("fini")), "fini\n");
    std::istringstream lus(LireFichier(pids));
    pid_t shell = 0, enfant = 0;
    ASSERT_TRUE(lus >> shell >> enfant) << LireFichier(pids);
    // Gone, or a zombie until its new parent reaps it.
    auto fini = [](pid_t pid) {
        const std::string etat = LireFichier("/proc/" + std::to_string(pid) + "/stat");
        const size_t fin_nom = etat.rfind(')');
        return etat.empty() || (fin_nom != std::string::npos && etat.size() > fin_nom + 2 &&
                                etat[fin_nom + 2] == 'Z');
    };
    for (int i = 0; i < 200 && !(fini(shell) && fini(enfant)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fini(shell));
    EXPECT_TRUE(fini(enfant));
}

// A program that may not be run is refused with one line saying why, however
// many outcomes there are; their notifications wait, and run once it is
// mended.
TEST(Notification, AProgramThatMayNotRunIsRefusedWithOneLineAndWhatIsOwedWaitsForIt) {
    const struct {
        const char* nom;
        std::function<std::string(const std::string& dossier)> programme;
        const char* raison;
    } cas[] = {
        {"relative path", [](const std::string&) { return std::string("notifier"); },
         "le chemin n'est pas absolu"},
        {"missing", [](const std::string& d) { return d + "absent"; }, "No such file"},
        {"a folder", [](const std::string& d) { return d.substr(0, d.size() - 1); },
         "pas un fichier ordinaire"},
        {"not executable",
         [](const std::string& d) {
             const std::string p = EcrireProgramme(d);
             ::chmod(p.c_str(), 0644);
             return p;
         },
         "pas un exécutable"},
        {"writable by others",
         [](const std::string& d) {
             const std::string p = EcrireProgramme(d);
             ::chmod(p.c_str(), 0757);
             return p;
         },
         "modifiable par d'autres"},
        {"in a folder others may write",
         [](const std::string& d) {
             std::filesystem::create_directory(d + "ouvert");
             ::chmod((d + "ouvert").c_str(), 0777);
             const std::string p = EcrireProgramme(d + "ouvert/");
             return p;
         },
         "est modifiable par d'autres"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        Signalements signalements;
        BancFile b;
        EcrireProfil(b.kel + "/KEL.ini", "Notification", "Commande", c.programme(b.repert));
        int id = 0;
        for (const char* n : {"0401", "0402"}) {
            b.CreerFichier(std::string(n) + ".pcx");
            id = b.AjouterJob({{"NumFax", n}, {"FichierPCX", std::string(n) + ".pcx"}});
            Timer1_Timer();
        }
        ASSERT_TRUE(AttendreNotifications());
        EXPECT_EQ(b.Requete("SELECT COUNT(*) FROM Journal")[0][0], "2");
        EXPECT_EQ(signalements.Compter("refusée"), 1) << signalements.Tout();
        EXPECT_EQ(signalements.Compter(c.raison), 1) << signalements.Tout();
        EXPECT_TRUE(Notifications(b.repert).empty());
        EXPECT_EQ(b.Requete("SELECT COUNT(*) FROM vesko_notification")[0][0], "2");
        // Whoever follows the job is told what holds its notification up.
        auto suivi = [&] {
            std::ostringstream out;
            EXPECT_EQ(client::Suivre(out, b.repert, id, {}), 0);
            return out.str();
        };
        const std::string dit = suivi();
        EXPECT_NE(dit.find("notification due, pas encore faite : [Notification] Commande="),
                  std::string::npos)
            << dit;
        const size_t refus = dit.find("refusée sur ce poste : ");
        EXPECT_NE(refus, std::string::npos) << dit;
        EXPECT_NE(dit.find(c.raison, refus), std::string::npos) << dit;

        EcrireProfil(b.kel + "/KEL.ini", "Notification", "Commande", EcrireProgramme(b.repert));
        Timer1_Timer();
        ASSERT_TRUE(AttendreNotifications());
        EXPECT_EQ(Notifications(b.repert).size(), 2u);
        EXPECT_EQ(b.Requete("SELECT COUNT(*) FROM vesko_notification")[0][0], "0");
        EXPECT_EQ(suivi().find("notification"), std::string::npos) << suivi();
    }
}

}  // namespace
}  // namespace vesko::test
