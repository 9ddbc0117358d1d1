// Compiled with the queue layer's view of the headers, this must fail at its
// second include: above the database layer only its engine-neutral core is
// seen, never an engine.
#include "database/engine.h"
#include "database/sqlite/sqlite_base.h"

int UtiliseLeMoteur() { return sizeof(vesko::dao::SqliteDatabase); }
