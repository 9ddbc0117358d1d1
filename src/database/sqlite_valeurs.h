// How a field's value crosses between the procedures (Valeur) and the file:
// Boolean as 0/1 (any non-zero reads true), Integer and Long as integers, Date
// as the local-time text 'YYYY-MM-DD HH:MM:SS', Text as text of at most Size
// characters. Null stays null everywhere; an empty string stays empty.
#pragma once

#include <string_view>

#include "database/engine.h"
#include "database/sqlite_statement.h"
#include "util/valeur.h"

namespace vesko::dao {

// The stored form of `v` for field `f`. Raises 3163 for a text longer than the
// field (only when `verifier_taille`), 3421 when the value does not convert,
// 6 when a number does not fit.
Brut VersBrut(const Field& f, const Valeur& v, bool verifier_taille);

// What the procedures read from a stored value. A value the client stored in
// another form than ours (a date that does not parse, text in a number field)
// comes back as it is rather than failing the read.
Valeur DepuisBrut(const Field& f, const Brut& b);

// Number of characters of UTF-8 text (code points).
size_t LongueurCaracteres(std::string_view texte);

}  // namespace vesko::dao
