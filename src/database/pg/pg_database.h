// A PostgreSQL database as the engine's Database: one connection shared by
// the database object and its cursors (it lives as long as any of them;
// Close ends it for all at once). Nothing is held between calls, so
// FreeLocks has nothing to free.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "database/base_commune.h"
#include "database/moteur.h"
#include "database/pg/pg_recordset.h"

namespace vesko::dao {

class PgDatabase : public BaseCommune {
  public:
    explicit PgDatabase(std::shared_ptr<EtatPg> etat);
    ~PgDatabase() override;

    // The connection string as given (it never holds a password).
    std::string Name() const override;
    void BeginTrans() override;
    void CommitTrans() override;
    void Rollback() override;
    bool EstToujoursLeMemeFichier() const override { return true; }
    // now() of the server, in this machine's local time.
    std::optional<DateHeure> HeureCommune() override;
    bool Joignable() override;
    void AppendTableDef(const TableDef& def) override;
    void AppendTableDefs(const std::vector<TableDef>& defs) override;
    void AppendField(const std::string& table, const Field& field) override;
    void AppendIndex(const std::string& table, const Index& index) override;
    void FreeLocks() override;

  private:
    std::shared_ptr<CurseurCommun> NouveauCurseur(std::shared_ptr<const InfoTable> table) override;
    bool PeutCreerIndex() const override;
    bool IndexExiste(const std::string& nom) override;
    void ExecuterDefinition(const std::string& sql) override;
    bool DonneUneLigne(const std::string& sql, const std::string& texte) override;
    const char* PremierParametre() const override { return "$1"; }

    std::shared_ptr<EtatPg> etat_;
};

}  // namespace vesko::dao
