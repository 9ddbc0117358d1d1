// One value read from an SQLite file by a test: the first column of the first
// row of `sql`, or "" when the file, the statement or the row is missing. The
// file is opened and closed for each read, so the server under test keeps its
// own connection to itself.
#pragma once

#include <sqlite3.h>

#include <string>

namespace vesko::test {

inline std::string ValeurSqlite(const std::string& fichier, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string v;
    if (sqlite3_open_v2(fichier.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
            v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return v;
}

}  // namespace vesko::test
