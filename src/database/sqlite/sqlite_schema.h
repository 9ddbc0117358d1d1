// Table definitions in an SQLite file. Each table is an SQLite table with
// exactly its fields, in order, and nothing else (the record identity is
// SQLite's rowid; an auto-increment Long is that rowid). What SQLite cannot
// say back (type numbers, sizes, zero-length flags, attributes, index flags,
// creation order) is kept in hidden tables named vesko_*, so that TableDefs
// returns exactly what was appended.
//
// Text columns of indexes use the NOCASE collation: it is built into every
// SQLite, so the client's own SQL on the same file keeps working, and it
// compares names without regard to case as the file's sort order expects.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/moteur.h"
#include "database/moteur_commun.h"

namespace vesko::dao {

// The hidden tables of a new file, with the locale string it was made for.
void CreerMetadonnees(sqlite3* db, const std::string& locale);

// Creates the table, its indexes and its description in one transaction.
// 3010 when the table exists, 3264 without fields (or an index without one),
// 3191 for a field given twice, 3259 for a type outside the schema's, 3265 for
// an index on a field the table does not have.
void AjouterTable(sqlite3* db, const TableDef& def);

// Adds a field to the described table `table`, with its description, in one
// transaction (Database::AppendField).
void AjouterChamp(sqlite3* db, const std::string& table, const Field& champ);

// Adds index `ix` to the described table `table`, with its description, in
// one transaction (Database::AppendIndex).
void AjouterIndex(sqlite3* db, const std::string& table, const Index& ix);

// Every table of the file, in creation order. A table that has no
// description (made by other means) is described from SQLite's own schema.
std::vector<std::shared_ptr<const InfoTable>> LireTables(sqlite3* db);

}  // namespace vesko::dao
