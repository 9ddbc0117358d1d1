// The six tables of the fax database (FAX.MDB or the shared PostgreSQL
// database), described once as data: their fields, types, sizes and indexes.
// What writes a field takes its size from here.
#pragma once

#include <string_view>

#include "database/engine.h"

namespace vesko {

// The tables of the six still missing in `base`, made in one call
// (AppendTableDefs); the caller decides whether that call is one transaction.
void CreeTables(dao::Database& base);

// The size of a field of the six tables: characters for Text, bytes
// otherwise. 3265 for a table or field the schema does not have.
int TailleChamp(std::string_view table, std::string_view champ);

}  // namespace vesko
