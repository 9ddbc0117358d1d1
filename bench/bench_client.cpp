// vesko-client etat and lister on large log tables, as an administrator runs
// them (the real program, started for each run): wall time and the peak
// resident memory of the client process, with 1,000 to 1,000,000 Journal
// rows (and a tenth as many Erreur rows) on SQLite and on PostgreSQL (a
// throwaway server started by this program). Both commands walk the date
// indexes from their newest end, so neither figure may grow with the tables.
//
//   build/bench/bench_client --benchmark_filter=SQLite
//
// Demarrage/contre_sqlite3: the processor time of `vesko-client --version`
// against `sqlite3 --version`, run in turn, and their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../tests/commun/postgres_temporaire.h"
#include "commun/repertoire_temporaire.h"
#include "database/fabrique.h"
#include "database/ouverture.h"
#include "database/records.h"
#include "database/schema.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vesko::test::PostgresTemporaire;

enum Moteur { kSQLite = 0, kPostgreSQL = 1 };

// A data directory whose log tables hold `lignes` Journal rows and a tenth as
// many Erreur rows, one a minute, and a queue of ten jobs.
struct Jeu {
    vesko::test::RepertoireTemporaire tmp;
    std::string donnees = tmp.Sous("donnees");
    std::string systeme = tmp.Sous("systeme");
    PostgresTemporaire* serveur = nullptr;
    std::string base;

    Jeu(Moteur moteur, int64_t lignes) {
        fs::create_directories(donnees);
        fs::create_directories(systeme);
        std::string kel = "[ZAZAZI]\nPORT=\nUTIL=/AB/\n";
        const std::string journal =
            "INSERT INTO \"Journal\"(\"NumFax\", \"DateHeureCreat\", \"DateHeureEnv\","
            " \"Concepteur\", \"Debit\", \"Resultat\", \"Page\", \"Tentative\", \"Duree\","
            " \"IdTiers\", \"NomTiers\", \"TitreFax\") ";
        const std::string erreur =
            "INSERT INTO \"Erreur\"(\"NumFax\", \"DateHeureEnv\", \"Concepteur\", \"FichierPCX\","
            " \"Resultat\", \"Tentative\") ";
        const std::string file =
            "INSERT INTO \"ListeFax\"(\"NumFax\", \"DateHeureEnv\", \"Concepteur\","
            " \"FichierPCX\", \"EnCours\") ";
        if (moteur == kPostgreSQL) {
            serveur = PostgresTemporaire::Partage();
            if (serveur == nullptr) return;
            base = serveur->CreerBase();
            kel += "[Base]\nConnexion=" + serveur->Connexion(base) + "\n";
            auto db = vesko::dao::DBEngine::Instance().Workspaces(0).OpenConnection(
                serveur->Connexion(base));
            vesko::CreeTables(*db);
            db->Close();
            const std::string d =
                "to_char(timestamp '2020-01-01' + m * interval '1 minute', "
                "'YYYY-MM-DD HH24:MI:SS')";
            serveur->Executer(base, journal + "SELECT '0140' || m, " + d + ", " + d +
                                        ", 'AB', 14400, 'Emission du document réalisée', 1, 1, "
                                        "12, 'T1', 'Établissements Martin', 'Relance facture' "
                                        "FROM generate_series(1, " +
                                        std::to_string(lignes) + ") AS m");
            serveur->Executer(base, erreur + "SELECT '0150' || m, " + d +
                                        ", 'AB', 'doc.pcx', 'Le numéro de fax est occupé', 3 "
                                        "FROM generate_series(1, " +
                                        std::to_string(lignes / 10) + ") AS m");
            serveur->Executer(base, file + "SELECT '0160' || m, " + d +
                                        ", 'AB', 'doc.pcx', 'N' FROM generate_series(1, 10) AS m");
            serveur->Executer(base, "ANALYZE");
        } else {
            vesko::CreerBaseComplete(donnees + "/FAX.MDB")->Close();
            sqlite3* db = nullptr;
            sqlite3_open((donnees + "/FAX.MDB").c_str(), &db);
            const std::string n =
                "WITH RECURSIVE n(m) AS (SELECT 1 UNION ALL SELECT m + 1 FROM n WHERE m < ";
            const std::string d = "datetime('2020-01-01', '+' || m || ' minutes')";
            const std::string sql =
                "BEGIN;" + n + std::to_string(lignes) + ") " + journal + "SELECT '0140' || m, " +
                d + ", " + d +
                ", 'AB', 14400, 'Emission du document réalisée', 1, 1, 12, 'T1', "
                "'Établissements Martin', 'Relance facture' FROM n;" +
                n + std::to_string(lignes / 10) + ") " + erreur + "SELECT '0150' || m, " + d +
                ", 'AB', 'doc.pcx', 'Le numéro de fax est occupé', 3 FROM n;" + n + "10) " + file +
                "SELECT '0160' || m, " + d + ", 'AB', 'doc.pcx', 'N' FROM n;COMMIT;ANALYZE;";
            char* erreur_sql = nullptr;
            if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &erreur_sql) != SQLITE_OK)
                throw std::runtime_error(erreur_sql ? erreur_sql : "sqlite");
            sqlite3_close(db);
        }
        std::ofstream(systeme + "/KEL.ini") << kel;
    }
    ~Jeu() {
        if (serveur != nullptr && !base.empty()) serveur->SupprimerBase(base);
    }
};

// Runs vesko-client with `args` to its end; its wall time in seconds and its
// peak resident memory in kB (from wait4).
std::pair<double, long> Lancer(const Jeu& jeu, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {std::string(VESKO_BINARY_DIR) + "/vesko-client"};
    if (args[0] != "--version") argv.insert(argv.end(), {"--dir", jeu.donnees});
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    std::vector<std::string> env_s = {"VESKO_SYSTEM_DIR=" + jeu.systeme,
                                      // No bus: etat says so at once, the tables are what counts.
                                      "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
                                      "PATH=/usr/bin:/bin"};
    std::vector<char*> env;
    for (auto& s : env_s) env.push_back(s.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto debut = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, a[0], &actions, nullptr, a.data(), env.data()) != 0)
        throw std::runtime_error("vesko-client ne démarre pas");
    posix_spawn_file_actions_destroy(&actions);
    int statut = 0;
    rusage ru{};
    wait4(pid, &statut, 0, &ru);
    const double duree =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count();
    if (!WIFEXITED(statut) || WEXITSTATUS(statut) != 0)
        throw std::runtime_error("vesko-client a échoué");
    return {duree, ru.ru_maxrss};
}

// The data sets, let go before the shared PostgreSQL server ends.
std::map<std::pair<int, int64_t>, std::unique_ptr<Jeu>> jeux;

Jeu& JeuPour(Moteur moteur, int64_t lignes) {
    auto& j = jeux[{moteur, lignes}];
    if (!j) {
        jeux.clear();  // one data set at a time: a million rows weigh
        auto& k = jeux[{moteur, lignes}];
        k = std::make_unique<Jeu>(moteur, lignes);
        return *k;
    }
    return *j;
}

void Mesurer(benchmark::State& state, const std::vector<std::string>& args) {
    const auto moteur = static_cast<Moteur>(state.range(0));
    Jeu& jeu = JeuPour(moteur, state.range(1));
    if (moteur == kPostgreSQL && jeu.serveur == nullptr) {
        state.SkipWithError(PostgresTemporaire::RaisonAbsence().c_str());
        return;
    }
    long rss = 0;
    for (auto _ : state) {
        const auto [duree, kb] = Lancer(jeu, args);
        state.SetIterationTime(duree);
        rss = std::max(rss, kb);
    }
    state.counters["rss_Mo"] = static_cast<double>(rss) / 1024.0;
}

}  // namespace

// Each data set is made once, then every command measured on it.
// The processor time (user + system, from wait4) of one run of `argv`, its
// outputs to /dev/null; -1 when it could not be started or failed.
double CpuDUnLancement(const std::vector<std::string>& argv) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int e = posix_spawnp(&pid, a[0], &actions, nullptr, a.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (e != 0) return -1;
    int statut = 0;
    rusage r{};
    if (wait4(pid, &statut, 0, &r) != pid || !WIFEXITED(statut) || WEXITSTATUS(statut) != 0)
        return -1;
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// What every command pays before its own work: `vesko-client --version`
// against `sqlite3 --version`, run in turn (A B A B ...) so that the
// machine's drift weighs on both; the processor time of each, summed over
// the runs, and their ratio (aim: 2 at most).
void BM_DemarrageContreSqlite3(benchmark::State& state) {
    const std::string client = std::string(VESKO_BINARY_DIR) + "/vesko-client";
    double nous = 0, sqlite = 0;
    int n = 0;
    for (auto _ : state) {
        const double a = CpuDUnLancement({client, "--version"});
        const double b = CpuDUnLancement({"sqlite3", "--version"});
        if (a < 0 || b < 0) {
            state.SkipWithError("vesko-client or sqlite3 --version failed");
            return;
        }
        nous += a;
        sqlite += b;
        ++n;
    }
    state.counters["client_ms"] = 1000 * nous / n;
    state.counters["sqlite3_ms"] = 1000 * sqlite / n;
    state.counters["ratio_cpu"] = sqlite > 0 ? nous / sqlite : 0;
}

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("Demarrage/contre_sqlite3", BM_DemarrageContreSqlite3)
        ->Iterations(400)
        ->Unit(benchmark::kMillisecond);
    const std::pair<const char*, std::vector<std::string>> commandes[] = {
        // The start of the process alone (no database): what the others
        // cost beyond it is their own work.
        {"demarrage", {"--version"}},
        {"etat", {"etat"}},
        {"lister_journal_50", {"lister", "journal", "--limite", "50"}},
        {"lister_tout_50", {"lister", "tout", "--limite", "50"}},
    };
    for (int moteur : {kSQLite, kPostgreSQL}) {
        for (int64_t lignes : {int64_t{1000}, int64_t{100000}, int64_t{1000000}}) {
            for (const auto& [nom, args] : commandes) {
                benchmark::RegisterBenchmark(
                    (std::string(moteur == kSQLite ? "SQLite/" : "PostgreSQL/") + nom + "/" +
                     std::to_string(lignes))
                        .c_str(),
                    [args](benchmark::State& state) { Mesurer(state, args); })
                    ->Args({moteur, lignes})
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond)
                    ->Iterations(10);
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    jeux.clear();
    return 0;
}
