// An open SQLite file as the engine's Database, and the connection state its
// cursors share. The connection lives as long as the database object or any
// of its cursors; Database::Close ends it for all of them at once.
//
// Settings of every connection, and why:
//  - the file is in WAL mode (set when it is created; WAL is a property of
//    the file, so opening never changes it): readers never block the one
//    writer and the writer never blocks readers, which is what a queue shared
//    between the server and the client application needs;
//  - synchronous NORMAL: under WAL a commit is then durable against a crash
//    of the process, and only a power loss can undo the last commits, never
//    corrupt the file; FULL would add an fsync to every save of the queue;
//  - a busy time-out (3000 ms by default, VESKO_SQLITE_BUSY_MS or
//    DefinirDelaiVerrou to change it): a writer that holds the file for a
//    moment makes us wait, a longer hold becomes the lock conflict 3260.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "database/base_commune.h"
#include "database/moteur.h"
#include "database/sqlite/sqlite_schema.h"

namespace vesko::dao {

class Connexion : public EtatBase {
  public:
    ~Connexion() override;
    void LibererVerrous();
    void RelireTables() override;

    sqlite3* db = nullptr;
    std::string chemin;
    bool lecture_seule = false;
    bool transaction = false;  // BeginTrans is in force
    dev_t fichier_dev = 0;     // the file's identity when it was opened
    ino_t fichier_ino = 0;

  protected:
    void FermerConnexion() override;
};

class SqliteDatabase : public BaseCommune {
  public:
    explicit SqliteDatabase(std::shared_ptr<Connexion> connexion);
    ~SqliteDatabase() override;

    std::string Name() const override;
    void AppendTableDef(const TableDef& def) override;
    void AppendField(const std::string& table, const Field& field) override;
    void AppendIndex(const std::string& table, const Index& index) override;
    void FreeLocks() override;
    void BeginTrans() override;
    void CommitTrans() override;
    void Rollback() override;
    bool EstToujoursLeMemeFichier() const override;
    std::optional<DateHeure> HeureCommune() override { return std::nullopt; }

  private:
    std::shared_ptr<CurseurCommun> NouveauCurseur(std::shared_ptr<const InfoTable> table) override;
    bool PeutCreerIndex() const override;
    bool IndexExiste(const std::string& nom) override;
    void ExecuterDefinition(const std::string& sql) override;
    bool DonneUneLigne(const std::string& sql, const std::string& texte) override;
    const char* PremierParametre() const override { return "?1"; }

    std::shared_ptr<Connexion> connexion_;
};

}  // namespace vesko::dao
