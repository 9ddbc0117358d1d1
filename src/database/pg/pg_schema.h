// Table definitions in a PostgreSQL database. Each table is a table of the
// current schema with exactly its fields, in order, and nothing else:
//  - Boolean, Integer: smallint (a Boolean is 0 or 1, any non-zero reads true);
//    Long: integer; an auto-increment Long is an identity column, and is the
//    record's identity;
//  - Date: text 'YYYY-MM-DD HH:MM:SS' in local time (sorts as it reads);
//  - Text: varchar(Size), so the server itself enforces the length; every
//    text column uses the "C" collation, and text keys are indexed on lower(),
//    so that names compare without regard to case (ASCII) and sort the same
//    whatever the database's locale.
// A table without an auto-increment field has no identity column of its
// own: its records are told apart by their physical place (ctid), which an
// update moves; the cursor follows its own updates.
//
// What the server cannot say back (type numbers, sizes, flags, index
// attributes, creation order) is kept in hidden tables named vesko_*, so that
// TableDefs returns exactly what was appended. Tables made by other means are
// not listed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "database/moteur.h"
#include "database/moteur_commun.h"
#include "database/pg/pg_connexion.h"

namespace vesko::dao {

// The SQL that names a record of `t`: its auto-increment field, or ctid.
std::string IdentiteSql(const InfoTable& t);

// Creates every table of `defs`, with its indexes and description, in one
// transaction: on any failure none of them is left. 3010 when one exists
// already (whatever the case of its name), 3264 without fields, 3191 for a
// field given twice, 3259 for a type outside the schema's, 3265 for an index
// on a field the table does not have. Two workstations creating at once are
// serialised by an advisory lock.
void AjouterTablesPg(ConnexionPg& c, const std::vector<TableDef>& defs);

// Database::AppendField on a server database.
void AjouterChampPg(ConnexionPg& c, const std::string& table, const Field& champ);

// Database::AppendIndex on a server database.
void AjouterIndexPg(ConnexionPg& c, const std::string& table, const Index& ix);

// Every described table, in creation order (three queries whatever the number).
std::vector<std::shared_ptr<const InfoTable>> LireTablesPg(ConnexionPg& c);

}  // namespace vesko::dao
