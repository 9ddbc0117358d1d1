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

// Opens BaseFax: the PostgreSQL database of ConnexionBase() when it is set
// (making the tables still missing), otherwise FAX.MDB (created with its
// tables when missing).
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
void CreeTables();

}  // namespace vesko
