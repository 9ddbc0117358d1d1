/*
 * Constant arrays describe each table's fields and indexes, and kTables ties them to a table name
 * through spans, so two tables can share one array. CreeTables walks kTables, builds a definition
 * for each name the database lacks and hands them over together. TailleChamp searches the same
 * data, so the sizes it returns match those used at creation. Both compare names without regard to
 * case.
 */
#include "database/schema.h"

#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesko {

namespace {

using dao::dbBoolean;
using dao::dbDate;
using dao::dbInteger;
using dao::dbLong;
using dao::dbText;

struct DefChamp {
    const char* nom;
    int type;
    // Characters for a text, such as 30 for NumFax; for other types the fixed width, from 1 for
    // dbBoolean to 8 for dbDate.
    int taille;
};

struct DefIndex {
    const char* nom;
    // A single field: this structure cannot describe an index over several.
    const char* champ;
    bool descendant;
    bool primaire;  // primary and unique, or neither
};

struct DefTable {
    const char* nom;
    std::span<const DefChamp> champs;
    std::span<const DefIndex> index;
};

constexpr DefChamp kAnnuaire[] = {
    {"Code", dbText, 8},
    {"Nom", dbText, 30},
    {"NumFax", dbText, 30},
};

// Journal and Archive hold the same record of a fax sent.
constexpr DefChamp kFaxEnvoye[] = {
    {"IdFax", dbLong, 4},        {"NumFax", dbText, 30},     {"DateHeureCreat", dbDate, 8},
    {"DateHeureEnv", dbDate, 8}, {"Concepteur", dbText, 30}, {"Debit", dbInteger, 2},
    {"Resultat", dbText, 50},    {"Page", dbInteger, 2},     {"Tentative", dbInteger, 2},
    {"Duree", dbInteger, 2},     {"IdTiers", dbText, 8},     {"NomTiers", dbText, 30},
    {"TitreFax", dbText, 50},
};

constexpr DefChamp kErreur[] = {
    {"IdFax", dbLong, 4},        {"NumFax", dbText, 30},     {"DateHeureCreat", dbDate, 8},
    {"DateHeureEnv", dbDate, 8}, {"Concepteur", dbText, 30}, {"FichierPCX", dbText, 50},
    {"EnCours", dbText, 1},      {"IdTiers", dbText, 8},     {"NomTiers", dbText, 30},
    {"TitreFax", dbText, 50},    {"Resultat", dbText, 50},   {"Tentative", dbInteger, 2},
};

// The first ten fields match those of kErreur; only the ends differ, Mailing here against Resultat
// and Tentative there.
constexpr DefChamp kListeFax[] = {
    {"IdFax", dbLong, 4},        {"NumFax", dbText, 30},     {"DateHeureCreat", dbDate, 8},
    {"DateHeureEnv", dbDate, 8}, {"Concepteur", dbText, 30}, {"FichierPCX", dbText, 50},
    {"EnCours", dbText, 1},      {"IdTiers", dbText, 8},     {"NomTiers", dbText, 30},
    {"TitreFax", dbText, 50},    {"Mailing", dbBoolean, 1},
};

constexpr DefChamp kResultatMailing[] = {
    {"IdTiers", dbText, 8},   {"Utilisateur", dbText, 20}, {"NomTiers", dbText, 30},
    {"TitreFax", dbText, 50}, {"Resultat", dbText, 50},
};

constexpr DefIndex kIndexAnnuaire[] = {{"Code", "Code", false, true}};
constexpr DefIndex kIndexFaxEnvoye[] = {
    {"DateHeureCreat", "DateHeureCreat", false, false},
    {"DateHeureEnv", "DateHeureEnv", true, false},
    {"IdFax", "IdFax", false, true},
};
// The index name is not always the field's: "Date" orders by DateHeureEnv, latest first.
constexpr DefIndex kIndexFile[] = {
    {"Date", "DateHeureEnv", true, false},
    {"IdFax", "IdFax", false, true},
};
// Neither primary nor unique, so one Utilisateur can have many rows.
constexpr DefIndex kIndexResultatMailing[] = {{"Utilisateur", "Utilisateur", false, false}};

constexpr DefTable kTables[] = {
    {"Annuaire", kAnnuaire, kIndexAnnuaire},
    {"Archive", kFaxEnvoye, kIndexFaxEnvoye},
    {"Erreur", kErreur, kIndexFile},
    {"Journal", kFaxEnvoye, kIndexFaxEnvoye},
    {"ListeFax", kListeFax, kIndexFile},
    {"ResultatMailing", kResultatMailing, kIndexResultatMailing},
};

}  // namespace

size_t TailleChamp(std::string_view table, std::string_view champ) {
    for (const DefTable& t : kTables) {
        if (!EgauxSansCasse(t.nom, table)) continue;
        for (const DefChamp& c : t.champs)
            if (EgauxSansCasse(c.nom, champ)) return static_cast<size_t>(c.taille);
    }
    // Reached for an unknown table and for a known table without that field; ("journal", "numfax")
    // returns 30 before getting here.
    throw std::logic_error("champ inconnu du schéma : " + std::string(table) + "." +
                           std::string(champ));
}

void CreeTables(dao::Database& base) {
    std::vector<dao::TableDef> defs;
    const std::vector<dao::TableDef> presentes = base.TableDefs();
    for (const DefTable& t : kTables) {
        bool presente = false;
        for (const dao::TableDef& p : presentes)
            presente = presente || EgauxSansCasse(p.Name, t.nom);
        // The name alone decides: an existing table's fields and indexes are not compared, so a
        // change to the arrays above reaches only tables created afterwards.
        if (presente) continue;
        dao::TableDef def;
        def.Name = t.nom;
        for (const DefChamp& c : t.champs) {
            dao::Field f = def.CreateField(c.nom, c.type, c.taille);
            // Without this the engine would refuse "" in a text field, which is distinct from
            // Null.
            if (c.type == dbText) f.AllowZeroLength = true;
            // The job number is the engine's to give.
            if (std::string_view(c.nom) == "IdFax")
                f.Attributes = dao::dbFixedField + dao::dbAutoIncrField;
            def.Fields.Append(f);
        }
        for (const DefIndex& i : t.index) {
            dao::Index ix = def.CreateIndex(i.nom);
            // One flag sets both properties, so a primary index such as Code in Annuaire also
            // refuses duplicates.
            ix.Primary = i.primaire;
            ix.Unique = i.primaire;
            dao::Field champ = ix.CreateField(i.champ);
            if (i.descendant) champ.Attributes = dao::dbDescending;
            ix.Fields.Append(champ);
            def.Indexes.Append(ix);
        }
        defs.push_back(std::move(def));
    }
    // With all six tables present, nothing is written or refreshed, so a repeated call is
    // harmless.
    if (defs.empty()) return;
    base.AppendTableDefs(defs);
    base.RefreshTableDefs();
}

}  // namespace vesko
