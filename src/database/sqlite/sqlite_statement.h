// Thin ownership of SQLite handles for the engine adapter: a prepared
// statement that is finalized with its owner and reset after every use, so
// that no read transaction outlives the call that needed it (other users'
// commits are then seen by the next query, and a write never waits on us).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "database/moteur_commun.h"

namespace vesko::dao {

// Raises the engine error that corresponds to SQLite's result `rc` on `db`
// (busy and locked become the lock conflict 3260, a unique constraint 3022...).
// `objet` names the file or table for the description.
[[noreturn]] void LeverSqlite(sqlite3* db, int rc, const std::string& objet = {});

// A damaged file (SQLite's "corrupt" or "not a database", or a header that
// cannot be one's) is a fault of the file, not of the operation: it is
// reported once per file, with its path, however many operations then fail
// on it; a clean opening of that path rearms the report.
void SignalerFichierEndommage(const std::string& chemin, const std::string& detail);
void OublierFichierEndommage(const std::string& chemin);

// After a write refused for lack of space, the next write on that connection
// (a transaction that begins, or a statement that writes on its own) first copies the write-ahead
// log into the file and truncates it, and says so: on a small volume the log would otherwise take
// every byte freed and keep the queue from being written at all. `Oublier` when the connection
// closes.
void PreparerEcriture(sqlite3* db);
void OublierManqueDePlace(sqlite3* db);

class Requete {
  public:
    Requete() = default;
    Requete(sqlite3* db, std::string_view sql);
    ~Requete();
    Requete(Requete&& autre) noexcept;
    Requete& operator=(Requete&& autre) noexcept;
    Requete(const Requete&) = delete;
    Requete& operator=(const Requete&) = delete;

    explicit operator bool() const { return stmt_ != nullptr; }

    void Lier(int i, const Brut& v);
    void LierEntier(int i, int64_t v);
    // One step: true for a row, false when done; any failure is raised (the
    // statement is then reset).
    bool Pas();
    void Reinit();
    Brut Colonne(int i) const;
    int64_t ColonneEntier(int i) const { return sqlite3_column_int64(stmt_, i); }
    void Finaliser();

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement when the scope ends, whatever way it ends.
class RemiseFinale {
  public:
    explicit RemiseFinale(Requete& r) : r_(r) {}
    ~RemiseFinale() { r_.Reinit(); }
    RemiseFinale(const RemiseFinale&) = delete;
    RemiseFinale& operator=(const RemiseFinale&) = delete;

  private:
    Requete& r_;
};

// Runs SQL without results (several statements allowed); raises on failure.
void Executer(sqlite3* db, const std::string& sql, const std::string& objet = {});

// A write of its own (the write lock at once: BEGIN IMMEDIATE), or, inside a
// transaction the caller already holds, a savepoint in it; the result says
// which, for the two functions after it.
bool OuvrirEcriture(sqlite3* db, const std::string& objet);
void ValiderEcriture(sqlite3* db, bool dans_transaction, const std::string& objet);
// Never fails: what cannot be undone is left to the enclosing transaction.
void AnnulerEcriture(sqlite3* db, bool dans_transaction);

}  // namespace vesko::dao
