// Several lines on one workstation, from the real server: PORT lists three
// ports, each a simulated device whose calls last a while; the jobs go out
// on every line at once, never two calls to one number together, and the
// sleep, the stop and a server killed outright each end the lines' calls as
// they end the one line's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/etat_client.h"
#include "commun/bus_prive.h"
#include "commun/serveur_processus.h"
#include "device/codes_fax.h"
#include "queue/ligne_job.h"

namespace vesko::test {
namespace {

using namespace std::chrono_literals;

// A data folder whose KEL.ini has `lignes` ports, calls lasting `duree_ms`.
struct PosteLignes {
    RepertoireTemporaire tmp;
    std::string repert = tmp.Chemin() + "/";
    std::string systeme = repert + "systeme";

    PosteLignes(int lignes, int duree_ms) {
        std::filesystem::create_directories(systeme);
        std::ofstream kel(systeme + "/KEL.ini");
        kel << "[ZAZAZI]\nPORT=";
        for (int l = 1; l <= lignes; ++l) kel << (l > 1 ? "," : "") << l;
        kel << "\nUTIL=/AB/\nTENTATIVE=1\nENTETE=N\n[Ports]\n";
        for (int l = 1; l <= lignes; ++l)
            kel << l << "=simulation:3=0@" << duree_ms << ";journal=" << repert << "appels.log\n";
    }
};

class Base {
  public:
    explicit Base(const std::string& chemin) {
        EXPECT_EQ(sqlite3_open_v2(chemin.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db_, 10000);
    }
    ~Base() { sqlite3_close(db_); }
    void AjouterJob(const std::string& repert, const std::string& numero, int n) {
        const std::string image = "doc" + std::to_string(n) + ".pcx";
        std::ofstream(repert + image) << "image";
        Executer(
            "INSERT INTO ListeFax(NumFax, DateHeureCreat, DateHeureEnv, Concepteur, "
            "FichierPCX, EnCours, Mailing) VALUES('" +
            numero + "', '2026-01-01 08:00:00', '2026-01-01 09:00:00', 'AB', '" + image +
            "', 'N', 0)");
    }
    std::vector<std::vector<std::string>> Lignes(const std::string& sql) {
        std::vector<std::vector<std::string>> r;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return r;
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> l;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                const unsigned char* t = sqlite3_column_text(st, c);
                l.push_back(t ? reinterpret_cast<const char*>(t) : "");
            }
            r.push_back(l);
        }
        sqlite3_finalize(st);
        return r;
    }
    std::string Valeur(const std::string& sql) {
        const auto r = Lignes(sql);
        return r.empty() || r[0].empty() ? "" : r[0][0];
    }

  private:
    void Executer(const std::string& sql) {
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
            << sql << ": " << (err ? err : "");
        sqlite3_free(err);
    }
    sqlite3* db_ = nullptr;
};

// Each line the status names (its name, its process, the job it sends), as
// the client reads it.
using Ligne = client::EtatServeur::Ligne;
std::vector<Ligne> LireLignes(GDBusConnection* c) { return client::LireLignesServeur(c); }

int LignesOccupees(const std::vector<Ligne>& lignes) {
    int n = 0;
    for (const Ligne& l : lignes) n += l.id_fax != 0;
    return n;
}

// The processes of the lines beyond the server's own that run now.
std::vector<pid_t> ProcessusDesLignes(const std::vector<Ligne>& lignes) {
    std::vector<pid_t> p;
    for (size_t i = 1; i < lignes.size(); ++i)
        if (lignes[i].pid != 0) p.push_back(static_cast<pid_t>(lignes[i].pid));
    return p;
}

bool Disparu(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// A private bus with the server registered on it, up.
struct BusDemarre : BusPrive {
    BusDemarre() {
        Enregistrer();
        Demarrer();
    }
};

// The real server on a private bus, given the data folder of `poste`
// (InitDonneeFax), and a client's connection to its FAX.MDB.
struct ServeurDuPoste {
    explicit ServeurDuPoste(const PosteLignes& poste)
        : serveur(bus, poste.systeme, poste.repert + "serveur.log"),
          journal(poste.repert + "serveur.log"),
          init(serveur.Init(poste.repert, poste.repert + "client.ini")),
          base(poste.repert + "FAX.MDB") {}
    std::string Journal() const { return LireFichier(journal); }
    // Queues one job to each of `numeros` (their pictures numbered from
    // `premier`), then waits until as many lines send at once; `lignes` is
    // the status then.
    bool EnvoyerEnMemeTemps(const std::string& repert, const std::vector<std::string>& numeros,
                            int premier, std::vector<Ligne>& lignes) {
        for (size_t i = 0; i < numeros.size(); ++i)
            base.AjouterJob(repert, numeros[i], premier + static_cast<int>(i));
        return AttendreQue(
            [&] {
                lignes = LireLignes(serveur.Client());
                return LignesOccupees(lignes) == static_cast<int>(numeros.size());
            },
            std::chrono::seconds(30));
    }

    BusDemarre bus;
    ServeurProcessus serveur;
    std::string journal;
    bool init;
    Base base;
};

TEST(Lignes, JobsGoOutOnEveryLineAtOnceAndOneNumberIsCalledOnceAtATime) {
    PosteLignes poste(3, 1200);
    ServeurDuPoste sp(poste);
    ASSERT_TRUE(sp.init);
    for (int i = 0; i < 4; ++i) sp.base.AjouterJob(poste.repert, "0140" + std::to_string(i), i);
    // One fax machine written two ways: its two jobs wait for each other.
    sp.base.AjouterJob(poste.repert, "01 55 55", 10);
    sp.base.AjouterJob(poste.repert, "015555", 11);

    int plus_occupees = 0;
    std::set<std::string> noms;
    ASSERT_TRUE(AttendreQue(
        [&] {
            const auto lignes = LireLignes(sp.serveur.Client());
            for (const Ligne& l : lignes) noms.insert(l.nom);
            plus_occupees = std::max(plus_occupees, LignesOccupees(lignes));
            return sp.base.Valeur("SELECT COUNT(*) FROM ListeFax") == "0";
        },
        60s))
        << LireFichier(poste.repert + "sp.serveur.log");
    EXPECT_EQ(noms, (std::set<std::string>{"1", "2", "3"}));
    EXPECT_GE(plus_occupees, 2);
    EXPECT_EQ(sp.base.Valeur("SELECT COUNT(*) FROM Journal"), "6");

    // Every attempt names its line; more than one line sent.
    std::set<std::string> ports;
    for (const auto& l : sp.base.Lignes("SELECT Port FROM vesko_tentative")) ports.insert(l[0]);
    EXPECT_GE(ports.size(), 2u);
    // The two calls to 01 55 55 did not overlap: the second began once the
    // first had ended.
    const auto memes = sp.base.Lignes(
        "SELECT Debut, Fin FROM vesko_tentative WHERE Numero IN ('01 55 55', '015555') "
        "ORDER BY Debut");
    ASSERT_EQ(memes.size(), 2u);
    EXPECT_GE(memes[1][0], memes[0][1]);

    // With nothing left to send, the lines' processes end.
    EXPECT_TRUE(AttendreQue(
        [&] { return ProcessusDesLignes(LireLignes(sp.serveur.Client())).empty(); }, 20s));
    EXPECT_TRUE(sp.serveur.Quitter());
    EXPECT_EQ(sp.serveur.AttendreFin(10s), 0);
}

// The sleep lets each line finish its call (sent, not interrupted); the stop
// ends them as it ends the server's own (interrupted, recorded) and the
// server waits for its lines before it leaves.
TEST(Lignes, TheSleepLetsEveryCallFinishAndTheStopEndsThemAll) {
    PosteLignes poste(2, 2500);
    ServeurDuPoste sp(poste);
    ASSERT_TRUE(sp.init);
    std::vector<Ligne> lignes;
    ASSERT_TRUE(sp.EnvoyerEnMemeTemps(poste.repert, {"0101", "0102"}, 1, lignes));
    std::vector<pid_t> processus = ProcessusDesLignes(lignes);
    ASSERT_TRUE(Appeler(sp.serveur.Client(), "MiseEnVeille").ok);
    ASSERT_TRUE(
        AttendreQue([&] { return sp.base.Valeur("SELECT COUNT(*) FROM Journal") == "2"; }, 30s))
        << LireFichier(poste.repert + "sp.serveur.log");
    EXPECT_EQ(sp.base.Valeur("SELECT COUNT(*) FROM Erreur"), "0");
    ASSERT_EQ(processus.size(), 1u);
    EXPECT_TRUE(AttendreQue([&] { return Disparu(processus[0]); }, 10s));

    // Awake again, two more; stopped in the middle of both calls.
    ASSERT_TRUE(Appeler(sp.serveur.Client(), "ActiveFax").ok);
    ASSERT_TRUE(sp.EnvoyerEnMemeTemps(poste.repert, {"0103", "0104"}, 3, lignes));
    processus = ProcessusDesLignes(lignes);
    ASSERT_EQ(processus.size(), 1u);
    EXPECT_TRUE(sp.serveur.Quitter());
    EXPECT_EQ(sp.serveur.AttendreFin(20s), 0);
    EXPECT_TRUE(Disparu(processus[0]));
    // Both were dialled: both recorded as interrupted, nothing left claimed.
    EXPECT_EQ(sp.base.Valeur("SELECT COUNT(*) FROM Erreur WHERE Resultat = '" +
                             std::string(kTexteEnvoiInterrompu) + "'"),
              "2");
    EXPECT_EQ(sp.base.Valeur("SELECT COUNT(*) FROM ListeFax"), "0");
    EXPECT_EQ(sp.base.Valeur("SELECT COUNT(*) FROM vesko_reclamation"), "0");
}

// A line whose device does not open fails the job it took, as the one line
// would, and is then set aside: the other line sends the rest, whether the
// broken one is the server's own line or another.
TEST(Lignes, ALineWhoseDeviceDoesNotOpenFailsItsJobAndLeavesTheRestToTheOthers) {
    for (const std::string port : {"1,2", "2,1"}) {
        SCOPED_TRACE("PORT=" + port);
        const size_t cassee = port == "1,2" ? 1 : 0;
        PosteLignes poste(1, 300);
        std::string kel = LireFichier(poste.systeme + "/KEL.ini");
        kel.replace(kel.find("PORT=1"), 6, "PORT=" + port);
        EcrireFichier(poste.systeme + "/KEL.ini", kel + "2=simulation:ouverture=non\n");
        ServeurDuPoste sp(poste);
        ASSERT_TRUE(sp.init);
        for (int i = 0; i < 5; ++i) sp.base.AjouterJob(poste.repert, "0120" + std::to_string(i), i);
        bool ecartee_vue = false;
        ASSERT_TRUE(AttendreQue(
            [&] {
                const auto lignes = LireLignes(sp.serveur.Client());
                ecartee_vue |=
                    lignes.size() == 2 && lignes[cassee].ecartee && !lignes[1 - cassee].ecartee;
                return sp.base.Valeur("SELECT COUNT(*) FROM ListeFax") == "0";
            },
            60s))
            << LireFichier(poste.repert + "sp.serveur.log");
        EXPECT_TRUE(ecartee_vue);
        EXPECT_EQ(sp.base.Valeur("SELECT COUNT(*) || '/' || group_concat(Resultat) FROM Erreur"),
                  "1/" + std::string(kTexteConnexionModem));
        EXPECT_EQ(sp.base.Valeur("SELECT COUNT(*) FROM Journal"), "4");
        EXPECT_TRUE(sp.serveur.Quitter());
    }
}

// A server killed outright does not cut its other lines' calls: nobody
// asked for them to end, so each goes on to its true outcome.
TEST(Lignes, AServerKilledOutrightLetsItsOtherLinesFinishTheirCalls) {
    PosteLignes poste(2, 2500);
    ServeurDuPoste sp(poste);
    ASSERT_TRUE(sp.init);
    std::vector<Ligne> lignes;
    ASSERT_TRUE(sp.EnvoyerEnMemeTemps(poste.repert, {"0101", "0102"}, 1, lignes));
    sp.serveur.Signal(SIGKILL);
    ASSERT_NE(sp.serveur.AttendreFin(10s), -2);
    const pid_t ligne2 = static_cast<pid_t>(lignes[1].pid);
    EXPECT_TRUE(AttendreQue([&] { return Disparu(ligne2); }, 20s));
    // The second line's job went through; the server's own is still claimed
    // by a process that is gone, for the next server to recover.
    EXPECT_EQ(sp.base.Valeur("SELECT COUNT(*) FROM Journal"), "1");
    EXPECT_EQ(sp.base.Valeur("SELECT group_concat(IdFax || '/' || EnCours) FROM ListeFax"),
              std::to_string(lignes[0].id_fax) + "/O");
}

}  // namespace
}  // namespace vesko::test
