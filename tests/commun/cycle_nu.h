// One job's durable steps written straight on the SQLite C API, as the floor
// the benchmarks compare the queue with: the same rows, in the same
// transactions, as the claim protocol (queue/reclamation.h) writes them.
//   1. claim: EnCours "O" and the claim row, one transaction;
//   2. the claim says Ligne (before the dial);
//   3. the claim holds the outcome;
//   4. settlement: the Journal row, its link in vesko_issue, the job and its
//      claim deleted, one transaction.
// The claims and links tables must exist (a Reclamations object makes them).
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vesko::test {

class CycleNuSQLite {
  public:
    explicit CycleNuSQLite(sqlite3* db) : db_(db) {
        lire_ = Preparer(
            "SELECT rowid, NumFax, DateHeureCreat, Concepteur, IdTiers, NomTiers, TitreFax"
            " FROM ListeFax WHERE IdFax = ?1");
        tenir_ = Preparer(
            "UPDATE ListeFax SET EnCours = 'O' WHERE rowid = ?1 AND coalesce(EnCours, '') <> 'O'");
        reclamer_ = Preparer(
            "INSERT INTO vesko_reclamation (IdFax, Poste, Pid, Demarrage, Etape, Bail)"
            " VALUES (?1, 'banc', ?2, 'banc', 'reclame', ?3)");
        ligne_ = Preparer(
            "UPDATE vesko_reclamation SET Etape = 'ligne', Tentative = 1, Bail = ?2"
            " WHERE IdFax = ?1");
        resultat_ = Preparer(
            "UPDATE vesko_reclamation SET Etape = 'resultat', Resultat = ?2, Tentative = 1,"
            " Page = 2, Debit = 14400, Duree = 41, DateHeureEnv = ?3 WHERE IdFax = ?1");
        journal_ = Preparer(
            "INSERT INTO Journal (NumFax, DateHeureCreat, DateHeureEnv, Concepteur, Tentative,"
            " Resultat, NomTiers, TitreFax, IdTiers, Debit, Page, Duree)"
            " VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6, ?7, ?8, 14400, 2, 41)");
        lien_ = Preparer(
            "INSERT OR REPLACE INTO vesko_issue (IdFax, TableJournal, Ligne, DateHeure, Poste)"
            " VALUES (?1, 'Journal', ?2, ?3, 'banc')");
        supprimer_job_ = Preparer("DELETE FROM ListeFax WHERE rowid = ?1");
        supprimer_reclamation_ = Preparer("DELETE FROM vesko_reclamation WHERE IdFax = ?1");
    }
    ~CycleNuSQLite() {
        for (sqlite3_stmt* s : {lire_, tenir_, reclamer_, ligne_, resultat_, journal_, lien_,
                                supprimer_job_, supprimer_reclamation_})
            sqlite3_finalize(s);
    }
    CycleNuSQLite(const CycleNuSQLite&) = delete;
    CycleNuSQLite& operator=(const CycleNuSQLite&) = delete;

    // The four steps for job `id`, sent at `quand` ("YYYY-MM-DD HH:MM:SS");
    // false when the job is not there or is held already.
    bool Envoyer(int64_t id, const std::string& quand) {
        static const char* kSucces = "Emission du document réalisée";
        sqlite3_bind_int64(lire_, 1, id);
        if (sqlite3_step(lire_) != SQLITE_ROW) {
            sqlite3_reset(lire_);
            return false;
        }
        const int64_t rowid = sqlite3_column_int64(lire_, 0);
        std::string champs[6];
        for (int i = 0; i < 6; ++i) {
            const auto* t = sqlite3_column_text(lire_, i + 1);
            champs[i] = t != nullptr ? reinterpret_cast<const char*>(t) : "";
        }
        sqlite3_reset(lire_);

        Executer("BEGIN IMMEDIATE");
        sqlite3_bind_int64(tenir_, 1, rowid);
        Pas(tenir_);
        if (sqlite3_changes(db_) != 1) {
            Executer("ROLLBACK");
            return false;
        }
        sqlite3_bind_int64(reclamer_, 1, id);
        sqlite3_bind_int64(reclamer_, 2, ::getpid());
        sqlite3_bind_text(reclamer_, 3, quand.c_str(), -1, SQLITE_TRANSIENT);
        Pas(reclamer_);
        Executer("COMMIT");

        sqlite3_bind_int64(ligne_, 1, id);
        sqlite3_bind_text(ligne_, 2, quand.c_str(), -1, SQLITE_TRANSIENT);
        Pas(ligne_);

        sqlite3_bind_int64(resultat_, 1, id);
        sqlite3_bind_text(resultat_, 2, kSucces, -1, SQLITE_STATIC);
        sqlite3_bind_text(resultat_, 3, quand.c_str(), -1, SQLITE_TRANSIENT);
        Pas(resultat_);

        Executer("BEGIN IMMEDIATE");
        sqlite3_bind_text(journal_, 1, champs[0].c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(journal_, 2, champs[1].c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(journal_, 3, quand.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(journal_, 4, champs[2].c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(journal_, 5, kSucces, -1, SQLITE_STATIC);
        sqlite3_bind_text(journal_, 6, champs[4].c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(journal_, 7, champs[5].c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(journal_, 8, champs[3].c_str(), -1, SQLITE_TRANSIENT);
        Pas(journal_);
        sqlite3_bind_int64(lien_, 1, id);
        sqlite3_bind_text(lien_, 2, std::to_string(sqlite3_last_insert_rowid(db_)).c_str(), -1,
                          SQLITE_TRANSIENT);
        sqlite3_bind_text(lien_, 3, quand.c_str(), -1, SQLITE_TRANSIENT);
        Pas(lien_);
        sqlite3_bind_int64(supprimer_job_, 1, rowid);
        Pas(supprimer_job_);
        sqlite3_bind_int64(supprimer_reclamation_, 1, id);
        Pas(supprimer_reclamation_);
        Executer("COMMIT");
        return true;
    }

  private:
    sqlite3_stmt* Preparer(const char* sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string(sql) + " : " + sqlite3_errmsg(db_));
        return s;
    }
    void Pas(sqlite3_stmt* s) {
        const int rc = sqlite3_step(s);
        sqlite3_reset(s);
        if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    }
    void Executer(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string(sql) + " : " + sqlite3_errmsg(db_));
    }

    sqlite3* db_;
    sqlite3_stmt* lire_ = nullptr;
    sqlite3_stmt* tenir_ = nullptr;
    sqlite3_stmt* reclamer_ = nullptr;
    sqlite3_stmt* ligne_ = nullptr;
    sqlite3_stmt* resultat_ = nullptr;
    sqlite3_stmt* journal_ = nullptr;
    sqlite3_stmt* lien_ = nullptr;
    sqlite3_stmt* supprimer_job_ = nullptr;
    sqlite3_stmt* supprimer_reclamation_ = nullptr;
};

}  // namespace vesko::test
