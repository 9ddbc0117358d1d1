// What the SQLite and PostgreSQL backends share about SQL and table
// definitions, engine aside.
#pragma once

#include <string>
#include <string_view>

#include "database/engine.h"

namespace vesko::dao {

// A name quoted as an SQL identifier ("a""b"), whatever it holds; both
// engines read it the same way.
std::string Identifiant(std::string_view nom);

// Checks a table definition before anything is created: 3264 without a name,
// without fields or for an index without one, 3251 past 64 fields (a cursor
// tracks the fields set since Edit in one 64-bit word) or for a second
// auto-increment field, 3191 for a field given twice (whatever the case),
// 3259 for a type outside the schema's or an auto-increment field that is not
// a Long, 3265 for an index on a field the table does not have.
void ValiderDefinition(const TableDef& def);

}  // namespace vesko::dao
