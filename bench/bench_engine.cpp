// The database engine adapter:
//  - a queue look-up (Seek ">=" on the descending Date index of ListeFax, then
//    ten MoveNext) on a table of 1,000 and of 1,000,000 rows: the time per
//    operation must not grow with the table (each move is one indexed query);
//  - a job cycle (claim by Edit/Update, Journal AddNew/Update, Delete of the
//    job) through the adapter, against the same statements on the bare SQLite
//    C API in the same run: the adapter's price over SQLite itself.
//
// The big files are kept in /tmp/vesko-bench between runs (delete the folder
// to rebuild them).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "commun/cycle_job.h"
#include "database/engine.h"
#include "database/schema.h"
#include "etat/etat.h"
#include "util/valeur.h"

namespace {

using namespace vesko;

const std::string kRepertoire = "/tmp/vesko-bench";
const DateHeure kDebut = DateHeure::DepuisElements(2020, 1, 1, 0, 0, 0);

void Exiger(bool ok, sqlite3* db, const char* quoi) {
    if (!ok) throw std::runtime_error(std::string(quoi) + ": " + sqlite3_errmsg(db));
}

// A new FAX.MDB with the schema, made through the adapter.
void CreerBase(const std::string& chemin) {
    std::filesystem::create_directories(kRepertoire);
    for (const char* suffixe : {"", "-wal", "-shm"}) std::filesystem::remove(chemin + suffixe);
    BaseFax = dao::DBEngine::Instance().Workspaces(0).CreateDatabase(chemin, "");
    CreeTables(*BaseFax);
    BaseFax->Close();
    BaseFax.reset();
}

sqlite3* OuvrirNu(const std::string& chemin) {
    sqlite3* db = nullptr;
    Exiger(sqlite3_open_v2(chemin.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                           nullptr) == SQLITE_OK,
           db, "open");
    sqlite3_busy_timeout(db, 3000);
    sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
    return db;
}

// Adds `n` jobs with the bare API in one transaction, a minute apart from
// `premier` minutes after kDebut, in shuffled order.
void RemplirFile(sqlite3* db, int64_t premier, int64_t n, std::mt19937_64& alea) {
    std::vector<int64_t> ordre(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) ordre[static_cast<size_t>(i)] = premier + i;
    std::shuffle(ordre.begin(), ordre.end(), alea);
    Exiger(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK, db, "begin");
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO ListeFax (NumFax, DateHeureCreat, DateHeureEnv, Concepteur,"
                       " FichierPCX, EnCours, IdTiers, NomTiers, TitreFax, Mailing)"
                       " VALUES (?1, ?2, ?2, 'MARC', 'FAX0001.PCX', 'N', 'T0001',"
                       " 'Établissements Martin', 'Relance facture', 0)",
                       -1, &s, nullptr);
    for (int64_t minute : ordre) {
        DateHeure d{kDebut.secondes + minute * 60};
        const std::string num = "01" + std::to_string(40000000 + minute % 10000000);
        const std::string date = d.TexteIso();
        sqlite3_bind_text(s, 1, num.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, date.c_str(), -1, SQLITE_TRANSIENT);
        Exiger(sqlite3_step(s) == SQLITE_DONE, db, "insert");
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    Exiger(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, db, "commit");
}

// The file with `lignes` jobs, made once and kept.
std::string FichierFile(int64_t lignes) {
    const std::string chemin = kRepertoire + "/file-" + std::to_string(lignes) + ".mdb";
    if (std::filesystem::exists(chemin)) {
        sqlite3* db = OuvrirNu(chemin);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*) FROM ListeFax", -1, &s, nullptr);
        const bool bon = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int64(s, 0) == lignes;
        sqlite3_finalize(s);
        sqlite3_close(db);
        if (bon) return chemin;
    }
    CreerBase(chemin);
    sqlite3* db = OuvrirNu(chemin);
    std::mt19937_64 alea(42);
    RemplirFile(db, 0, lignes, alea);
    sqlite3_close(db);
    return chemin;
}

void BM_SeekPuisDixMoveNext(benchmark::State& state) {
    const int64_t lignes = state.range(0);
    const std::string chemin = FichierFile(lignes);
    auto db = dao::DBEngine::Instance().Workspaces(0).OpenDatabase(chemin);
    auto rs = db->OpenRecordset("ListeFax");
    rs->SetIndex("Date");
    std::mt19937_64 alea(7);
    std::uniform_int_distribution<int64_t> minute(20, lignes - 1);
    std::vector<std::string> cles(4096);
    for (auto& c : cles) c = DateHeure{kDebut.secondes + minute(alea) * 60 + 30}.TexteJma();
    size_t i = 0;
    for (auto _ : state) {
        rs->Seek(">=", Valeur(cles[i++ % cles.size()]));
        if (rs->NoMatch()) state.SkipWithError("Seek sans résultat");
        for (int n = 0; n < 10; ++n) rs->MoveNext();
        benchmark::DoNotOptimize(rs->GetField("IdFax"));
    }
    state.SetItemsProcessed(state.iterations() * 11);  // one Seek and ten MoveNext
    state.counters["ns_par_op"] =
        benchmark::Counter(static_cast<double>(state.iterations() * 11),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    db->Close();
}
BENCHMARK(BM_SeekPuisDixMoveNext)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// The job cycle needs jobs: a fresh file, refilled by thousands off the clock.
struct FileDeTravail {
    std::string chemin;
    sqlite3* nu = nullptr;
    std::vector<int64_t> ids;
    size_t suivant = 0;
    int64_t minutes = 0;
    std::mt19937_64 alea{3};

    explicit FileDeTravail(const std::string& nom) : chemin(kRepertoire + "/" + nom) {
        CreerBase(chemin);
        nu = OuvrirNu(chemin);
    }
    ~FileDeTravail() { sqlite3_close(nu); }

    int64_t prochain(benchmark::State& state) {
        if (suivant == ids.size()) {
            state.PauseTiming();
            const int64_t premier_id = [&] {
                sqlite3_stmt* s = nullptr;
                sqlite3_prepare_v2(nu,
                                   "SELECT coalesce(max(seq), 0) FROM sqlite_sequence"
                                   " WHERE name = 'ListeFax'",
                                   -1, &s, nullptr);
                sqlite3_step(s);
                const int64_t v = sqlite3_column_int64(s, 0);
                sqlite3_finalize(s);
                return v + 1;
            }();
            RemplirFile(nu, minutes, 2000, alea);
            minutes += 2000;
            ids.clear();
            for (int64_t k = 0; k < 2000; ++k) ids.push_back(premier_id + k);
            suivant = 0;
            state.ResumeTiming();
        }
        return ids[suivant++];
    }
};

void BM_CycleJob_Moteur(benchmark::State& state) {
    FileDeTravail file("cycle-moteur.mdb");
    auto db = dao::DBEngine::Instance().Workspaces(0).OpenDatabase(file.chemin);
    auto rs = db->OpenRecordset("ListeFax");
    auto journal = db->OpenRecordset("Journal");
    rs->SetIndex("IdFax");
    for (auto _ : state) {
        const int64_t id = file.prochain(state);
        if (!test::CycleJobParAdaptateur(*rs, *journal, static_cast<int32_t>(id)))
            state.SkipWithError("job absent");
    }
    state.SetItemsProcessed(state.iterations());
    db->Close();
}
BENCHMARK(BM_CycleJob_Moteur)->Unit(benchmark::kMicrosecond);

void BM_CycleJob_SQLiteNu(benchmark::State& state) {
    FileDeTravail file("cycle-nu.mdb");
    sqlite3* db = OuvrirNu(file.chemin);
    auto preparer = [&](const char* sql) {
        sqlite3_stmt* s = nullptr;
        Exiger(sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK, db, sql);
        return s;
    };
    sqlite3_stmt* lire = preparer(
        "SELECT rowid, IdFax, NumFax, DateHeureCreat, DateHeureEnv, Concepteur, FichierPCX,"
        " EnCours, IdTiers, NomTiers, TitreFax, Mailing FROM ListeFax WHERE IdFax = ?1");
    sqlite3_stmt* marquer = preparer("UPDATE ListeFax SET EnCours = 'O' WHERE rowid = ?1");
    sqlite3_stmt* noter = preparer(
        "INSERT INTO Journal (NumFax, DateHeureCreat, DateHeureEnv, Concepteur, IdTiers,"
        " NomTiers, TitreFax, Debit, Resultat, Page, Tentative, Duree)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 14400, 'Emission du document réalisée', 2, 1, 41)");
    sqlite3_stmt* supprimer = preparer("DELETE FROM ListeFax WHERE rowid = ?1");
    const int colonnes[] = {2, 3, 4, 5, 8, 9, 10};
    for (auto _ : state) {
        const int64_t id = file.prochain(state);
        sqlite3_bind_int64(lire, 1, id);
        if (sqlite3_step(lire) != SQLITE_ROW) state.SkipWithError("job absent");
        const int64_t rowid = sqlite3_column_int64(lire, 0);
        std::string valeurs[7];
        for (int i = 0; i < 7; ++i) {
            const auto* t = sqlite3_column_text(lire, colonnes[i]);
            valeurs[i] = t ? reinterpret_cast<const char*>(t) : "";
        }
        sqlite3_reset(lire);
        sqlite3_bind_int64(marquer, 1, rowid);
        sqlite3_step(marquer);
        sqlite3_reset(marquer);
        for (int i = 0; i < 7; ++i)
            sqlite3_bind_text(noter, i + 1, valeurs[i].c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(noter);
        sqlite3_reset(noter);
        sqlite3_bind_int64(supprimer, 1, rowid);
        sqlite3_step(supprimer);
        sqlite3_reset(supprimer);
    }
    state.SetItemsProcessed(state.iterations());
    for (auto* s : {lire, marquer, noter, supprimer}) sqlite3_finalize(s);
    sqlite3_close(db);
}
BENCHMARK(BM_CycleJob_SQLiteNu)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
