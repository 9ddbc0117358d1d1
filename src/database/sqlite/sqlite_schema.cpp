#include "database/sqlite/sqlite_schema.h"

#include "database/moteur_commun.h"
#include "database/moteur_erreurs.h"
#include "database/sqlite/sqlite_statement.h"

namespace vesko::dao {

namespace {

constexpr const char* kMetadonnees =
    "CREATE TABLE IF NOT EXISTS vesko_info(cle TEXT PRIMARY KEY, valeur TEXT);"
    "CREATE TABLE IF NOT EXISTS vesko_tables(position INTEGER PRIMARY KEY,"
    " nom TEXT NOT NULL UNIQUE COLLATE NOCASE);"
    "CREATE TABLE IF NOT EXISTS vesko_champs(table_nom TEXT NOT NULL COLLATE NOCASE,"
    " position INTEGER NOT NULL, nom TEXT NOT NULL, type INTEGER NOT NULL,"
    " taille INTEGER NOT NULL, zero_autorise INTEGER NOT NULL, attributs INTEGER NOT NULL,"
    " PRIMARY KEY(table_nom, position));"
    "CREATE TABLE IF NOT EXISTS vesko_index(table_nom TEXT NOT NULL COLLATE NOCASE,"
    " position INTEGER NOT NULL, nom TEXT NOT NULL, primaire INTEGER NOT NULL,"
    " unique_ INTEGER NOT NULL, PRIMARY KEY(table_nom, position));"
    "CREATE TABLE IF NOT EXISTS vesko_index_champs(table_nom TEXT NOT NULL COLLATE NOCASE,"
    " index_position INTEGER NOT NULL, position INTEGER NOT NULL, nom TEXT NOT NULL,"
    " attributs INTEGER NOT NULL, PRIMARY KEY(table_nom, index_position, position));";

const char* TypeSql(int type) { return type == dbText || type == dbDate ? "TEXT" : "INTEGER"; }

bool TableExiste(sqlite3* db, const std::string& nom) {
    Requete r(db,
              "SELECT 1 FROM sqlite_master WHERE type IN ('table','view')"
              " AND name = ?1 COLLATE NOCASE");
    r.Lier(1, nom);
    return r.Pas();
}

std::string CreationTable(const TableDef& def) {
    std::string sql = "CREATE TABLE " + Identifiant(def.Name) + " (";
    for (size_t i = 0; i < def.Fields.Count(); ++i) {
        const Field& f = def.Fields[i];
        if (i) sql += ", ";
        sql += Identifiant(f.Name);
        sql += ' ';
        sql += TypeSql(f.Type);
        if (EstAutoIncrement(f)) sql += " PRIMARY KEY AUTOINCREMENT";
    }
    return sql + ")";
}

// Empty when SQLite needs no index of its own (one on the rowid alone).
std::string CreationIndex(const TableDef& def, const Index& ix) {
    if (ix.Fields.Count() == 1 && EstAutoIncrement(def.Fields[ix.Fields[0].Name])) return {};
    std::string sql = ix.Unique || ix.Primary ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
    sql += Identifiant(NomIndexSql(def.Name, ix.Name)) + " ON " + Identifiant(def.Name) + " (";
    for (size_t i = 0; i < ix.Fields.Count(); ++i) {
        const Field& champ = def.Fields[ix.Fields[i].Name];
        if (i) sql += ", ";
        sql += Identifiant(champ.Name);
        if (champ.Type == dbText) sql += " COLLATE NOCASE";
        sql += (ix.Fields[i].Attributes & dbDescending) ? " DESC" : " ASC";
    }
    return sql + ")";
}

// The description of field `f` of `table`, after the fields described.
void EcrireDescriptionChamp(sqlite3* db, const std::string& table, const Field& f) {
    Requete champ(db,
                  "INSERT INTO vesko_champs(table_nom, position, nom, type, taille,"
                  " zero_autorise, attributs) VALUES (?1, (SELECT coalesce(max(position),"
                  " -1) + 1 FROM vesko_champs WHERE table_nom = ?1), ?2, ?3, ?4, ?5, ?6)");
    champ.Lier(1, table);
    champ.Lier(2, f.Name);
    champ.LierEntier(3, f.Type);
    champ.LierEntier(4, f.Size);
    champ.LierEntier(5, f.AllowZeroLength ? 1 : 0);
    champ.LierEntier(6, f.Attributes);
    champ.Pas();
}

// The description of index `ix` of `table`, the `position`-th of its indexes.
void EcrireDescriptionIndex(sqlite3* db, const std::string& table, int64_t position,
                            const Index& ix) {
    Requete index(db,
                  "INSERT INTO vesko_index(table_nom, position, nom, primaire, unique_)"
                  " VALUES (?1, ?2, ?3, ?4, ?5)");
    index.Lier(1, table);
    index.LierEntier(2, position);
    index.Lier(3, ix.Name);
    index.LierEntier(4, ix.Primary ? 1 : 0);
    index.LierEntier(5, ix.Unique ? 1 : 0);
    index.Pas();
    Requete index_champ(db,
                        "INSERT INTO vesko_index_champs(table_nom, index_position, position,"
                        " nom, attributs) VALUES (?1, ?2, ?3, ?4, ?5)");
    for (size_t j = 0; j < ix.Fields.Count(); ++j) {
        index_champ.Lier(1, table);
        index_champ.LierEntier(2, position);
        index_champ.LierEntier(3, static_cast<int64_t>(j));
        index_champ.Lier(4, ix.Fields[j].Name);
        index_champ.LierEntier(5, ix.Fields[j].Attributes);
        index_champ.Pas();
        index_champ.Reinit();
    }
}

void EcrireDescription(sqlite3* db, const TableDef& def) {
    Requete table(db,
                  "INSERT INTO vesko_tables(position, nom) VALUES"
                  " ((SELECT coalesce(max(position), 0) + 1 FROM vesko_tables), ?1)");
    table.Lier(1, def.Name);
    table.Pas();

    for (const Field& f : def.Fields) EcrireDescriptionChamp(db, def.Name, f);

    for (size_t i = 0; i < def.Indexes.Count(); ++i)
        EcrireDescriptionIndex(db, def.Name, static_cast<int64_t>(i), def.Indexes[i]);
}

std::string Texte(const Brut& b) {
    if (const auto* s = std::get_if<std::string>(&b)) return *s;
    return {};
}

int Entier(const Brut& b) {
    if (const auto* i = std::get_if<int64_t>(&b)) return static_cast<int>(*i);
    return 0;
}

TableDef LireDescription(sqlite3* db, const std::string& nom) {
    TableDef def;
    def.Name = nom;
    Requete champs(db,
                   "SELECT nom, type, taille, zero_autorise, attributs FROM vesko_champs"
                   " WHERE table_nom = ?1 ORDER BY position");
    champs.Lier(1, nom);
    while (champs.Pas()) {
        Field f{Texte(champs.Colonne(0)), Entier(champs.Colonne(1)), Entier(champs.Colonne(2)),
                Entier(champs.Colonne(3)) != 0, Entier(champs.Colonne(4))};
        def.Fields.Append(std::move(f));
    }
    Requete index(db,
                  "SELECT position, nom, primaire, unique_ FROM vesko_index"
                  " WHERE table_nom = ?1 ORDER BY position");
    Requete index_champs(db,
                         "SELECT nom, attributs FROM vesko_index_champs"
                         " WHERE table_nom = ?1 AND index_position = ?2 ORDER BY position");
    index.Lier(1, nom);
    while (index.Pas()) {
        Index ix;
        ix.Name = Texte(index.Colonne(1));
        ix.Primary = Entier(index.Colonne(2)) != 0;
        ix.Unique = Entier(index.Colonne(3)) != 0;
        index_champs.Lier(1, nom);
        index_champs.LierEntier(2, index.ColonneEntier(0));
        while (index_champs.Pas()) {
            Field f;
            f.Name = Texte(index_champs.Colonne(0));
            f.Attributes = Entier(index_champs.Colonne(1));
            ix.Fields.Append(std::move(f));
        }
        index_champs.Reinit();
        def.Indexes.Append(std::move(ix));
    }
    return def;
}

// A table made by other means: its columns as SQLite declares them.
TableDef DeduireDescription(sqlite3* db, const std::string& nom) {
    TableDef def;
    def.Name = nom;
    Requete colonnes(db, "SELECT name, upper(type), pk FROM pragma_table_info(?1) ORDER BY cid");
    colonnes.Lier(1, nom);
    while (colonnes.Pas()) {
        Field f;
        f.Name = Texte(colonnes.Colonne(0));
        const std::string type = Texte(colonnes.Colonne(1));
        if (type.find("INT") != std::string::npos) {
            f.Type = dbLong;
            f.Size = 4;
        } else {
            f.Type = dbText;
            f.Size = 255;
            f.AllowZeroLength = true;
        }
        def.Fields.Append(std::move(f));
    }
    return def;
}

std::string Rowid(const InfoTable&) { return "rowid"; }

}  // namespace

void CreerMetadonnees(sqlite3* db, const std::string& locale) {
    Executer(db, kMetadonnees);
    Requete r(db, "INSERT OR REPLACE INTO vesko_info(cle, valeur) VALUES ('locale', ?1)");
    r.Lier(1, locale);
    r.Pas();
}

void AjouterTable(sqlite3* db, const TableDef& def) {
    ValiderDefinition(def);
    const bool dans_transaction = OuvrirEcriture(db, def.Name);
    try {
        if (TableExiste(db, def.Name)) LeverErreur(kErrTableExists, def.Name);
        Executer(db, kMetadonnees);
        Executer(db, CreationTable(def), def.Name);
        for (const Index& ix : def.Indexes) {
            const std::string sql = CreationIndex(def, ix);
            if (!sql.empty()) Executer(db, sql, def.Name);
        }
        EcrireDescription(db, def);
        ValiderEcriture(db, dans_transaction, def.Name);
    } catch (...) {
        AnnulerEcriture(db, dans_transaction);
        throw;
    }
}

void AjouterChamp(sqlite3* db, const std::string& table, const Field& champ) {
    TableDef essai;
    essai.Name = table;
    essai.Fields.Append(champ);
    ValiderDefinition(essai);
    if (EstAutoIncrement(champ)) LeverErreur(kErrBadFieldType, champ.Name);
    const bool dans_transaction = OuvrirEcriture(db, table);
    try {
        if (!TableExiste(db, table) || !TableExiste(db, "vesko_champs"))
            LeverErreur(kErrTableNotFound, table);
        Requete existe(db, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2 COLLATE NOCASE");
        existe.Lier(1, table);
        existe.Lier(2, champ.Name);
        if (existe.Pas()) LeverErreur(kErrFieldTwice, champ.Name);
        Executer(db,
                 "ALTER TABLE " + Identifiant(table) + " ADD COLUMN " + Identifiant(champ.Name) +
                     " " + TypeSql(champ.Type),
                 table);
        EcrireDescriptionChamp(db, table, champ);
        ValiderEcriture(db, dans_transaction, table);
    } catch (...) {
        AnnulerEcriture(db, dans_transaction);
        throw;
    }
}

void AjouterIndex(sqlite3* db, const std::string& table, const Index& ix) {
    const bool dans_transaction = OuvrirEcriture(db, table);
    try {
        std::string nom;
        if (TableExiste(db, "vesko_tables")) {
            Requete r(db, "SELECT nom FROM vesko_tables WHERE nom = ?1");
            r.Lier(1, table);
            if (r.Pas()) nom = Texte(r.Colonne(0));
        }
        if (nom.empty() || !TableExiste(db, nom)) LeverErreur(kErrTableNotFound, table);
        TableDef def = LireDescription(db, nom);
        for (const Index& autre : def.Indexes)
            if (EgauxSansCasse(autre.Name, ix.Name)) LeverErreur(kErrIndexExists, ix.Name);
        const int64_t position = static_cast<int64_t>(def.Indexes.Count());
        def.Indexes.Append(ix);
        ValiderDefinition(def);
        if (const std::string sql = CreationIndex(def, ix); !sql.empty()) Executer(db, sql, nom);
        EcrireDescriptionIndex(db, nom, position, ix);
        ValiderEcriture(db, dans_transaction, table);
    } catch (...) {
        AnnulerEcriture(db, dans_transaction);
        throw;
    }
}

std::vector<std::shared_ptr<const InfoTable>> LireTables(sqlite3* db) {
    std::vector<std::shared_ptr<const InfoTable>> tables;
    std::vector<std::string> decrites;
    if (TableExiste(db, "vesko_tables")) {
        Requete r(db, "SELECT nom FROM vesko_tables ORDER BY position");
        while (r.Pas()) decrites.push_back(Texte(r.Colonne(0)));
    }
    for (const std::string& nom : decrites)
        tables.push_back(DecrireTable(LireDescription(db, nom), Rowid));

    Requete autres(db,
                   "SELECT name FROM sqlite_master WHERE type = 'table'"
                   " AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"
                   " AND name NOT LIKE 'vesko\\_%' ESCAPE '\\' ORDER BY rowid");
    while (autres.Pas()) {
        const std::string nom = Texte(autres.Colonne(0));
        bool connue = false;
        for (const std::string& d : decrites) connue = connue || EgauxSansCasse(d, nom);
        if (!connue) tables.push_back(DecrireTable(DeduireDescription(db, nom), Rowid));
    }
    return tables;
}

}  // namespace vesko::dao
