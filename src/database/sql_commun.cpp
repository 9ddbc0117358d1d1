/*
 * Quotes names as SQL identifiers and checks a table definition, raising at the first rule it
 * breaks, so what runs after ValiderDefinition can count on its limits.
 */
#include "database/sql_commun.h"

#include "database/engine_erreurs.h"

namespace vesko::dao {

std::string Identifiant(std::string_view nom) {
    std::string r = "\"";
    for (char c : nom) {
        if (c == '"') r += '"';
        r += c;
    }
    r += '"';
    return r;
}

void ValiderDefinition(const TableDef& def) {
    if (def.Name.empty()) LeverErreur(kErrNoFieldDefined, def.Name);
    if (def.Fields.Count() == 0) LeverErreur(kErrNoFieldDefined, def.Name);
    // A cursor tracks the fields set since Edit in one 64-bit word.
    if (def.Fields.Count() > 64) LeverErreur(kErrNotSupported);
    int auto_increments = 0;
    for (size_t i = 0; i < def.Fields.Count(); ++i) {
        const Field& f = def.Fields[i];
        // Compares a field only with those before it, so each pair is tested once; the 64-field
        // limit above keeps this nested scan short.
        for (size_t j = 0; j < i; ++j)
            if (NomsEgaux(def.Fields[j].Name, f.Name)) LeverErreur(kErrFieldTwice, f.Name);
        if (f.Type != dbBoolean && f.Type != dbInteger && f.Type != dbLong && f.Type != dbDate &&
            f.Type != dbText)
            LeverErreur(kErrBadFieldType, f.Name);
        if ((f.Attributes & dbAutoIncrField) != 0) {
            if (f.Type != dbLong) LeverErreur(kErrBadFieldType, f.Name);
            // The count is raised before the test: the first auto-increment field gives 1 and
            // passes, a second gives 2 and raises.
            if (++auto_increments > 1) LeverErreur(kErrNotSupported);
        }
    }
    for (const Index& ix : def.Indexes) {
        if (ix.Fields.Count() == 0) LeverErreur(kErrNoFieldDefined, ix.Name);
        for (const Field& champ : ix.Fields) (void)def.Fields[champ.Name];  // 3265 when absent
    }
}

}  // namespace vesko::dao
