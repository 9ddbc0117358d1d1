// Values read from an SQLite file by a test. A file named by its path is
// opened and closed for each read, so the server under test keeps its own
// connection to itself.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace vesko::test {

// The first column of the first row of `sql`, or "" when the file, the
// statement or the row is missing.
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

// The first column of every row of `sql` ("<null>" for NULL); a statement
// that does not prepare is a test failure.
inline std::vector<std::string> ColonneSqlite(sqlite3* db, const std::string& sql) {
    std::vector<std::string> v;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        auto* t = sqlite3_column_text(st, 0);
        v.push_back(t ? reinterpret_cast<const char*>(t) : "<null>");
    }
    sqlite3_finalize(st);
    return v;
}

inline std::vector<std::string> ColonneSqlite(const std::string& fichier, const std::string& sql) {
    std::vector<std::string> v;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(fichier.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10000);
        v = ColonneSqlite(db, sql);
    }
    sqlite3_close(db);
    return v;
}

}  // namespace vesko::test
