// Opening the fax database and the guarded record operations through which
// every other procedure reaches it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "database/engine.h"
#include "util/valeur.h"

namespace vesko {

// KEL.ini [Base] Connexion: the libpq connection string or URI of the shared
// PostgreSQL database; empty when the database is FAX.MDB in RepertApp.
std::string ConnexionBase();

// Reads the workstation's settings, then opens BaseFax: the PostgreSQL
// database of ConnexionBase() when it is set, otherwise FAX.MDB in RepertApp;
// the tables still missing are made in one transaction, and a FAX.MDB whose
// creation fails leaves no file behind.
void InitBase();
// One to four values: path, exclusive, read-only, connect; none otherwise.
std::shared_ptr<dao::Database> OuvreBase(const std::vector<Valeur>& arguments);
void FermeTable(std::shared_ptr<dao::Recordset>& rs);
void FermeBase(std::shared_ptr<dao::Database>& db);
Valeur ValeurChamp(dao::Recordset& rs, const std::string& nom);

// Both make one attempt. A duplicate key (MajEnreg), a record deleted meanwhile
// and a lock conflict are given up without an error; every other engine error
// is raised again. The result says whether the change was stored.
bool SupprimeEnreg(dao::Recordset& rs);
bool MajEnreg(dao::Recordset& rs);

// Opens again, by its name (Database::Name), a database this process had
// open: the shared PostgreSQL base when the name is its connection string,
// otherwise the file. Raises as OuvreBase or OpenConnection do.
std::shared_ptr<dao::Database> RouvrirBase(const std::string& nom);

// A cursor of BaseFax on `table` with optimistic locking, as every cursor of
// the server is opened.
std::shared_ptr<dao::Recordset> OuvreCurseur(const std::string& table);

// A cursor of BaseFax on ListeFax standing on job `id` (index IdFax), or none
// when the job is not there.
std::shared_ptr<dao::Recordset> CurseurSurJob(int32_t id);

// How long FermeBase keeps freeing locks after the close (one second; tests
// shorten it).
void DefinirDelaiLiberationVerrous(std::chrono::milliseconds d);

// The schema of a new FAX.MDB.
// A new database file at `chemin` with its six tables, made in one
// transaction; on failure no file is left and the error is raised.
std::shared_ptr<dao::Database> CreerBaseComplete(const std::string& chemin);

// The tables of the six still missing in a shared database (PostgreSQL),
// made in one go; a creation by another workstation at the same moment is
// waited out.
void CreerTablesManquantes(dao::Database& base);

// The six tables, built in `base`.
void CreeTables(dao::Database& base);

}  // namespace vesko
