/*
 * Converts values both ways between the procedures' Valeur and the stored Brut, choosing the form
 * by the field's type. The two directions differ in strictness: VersBrut raises an error when a
 * value does not fit its field, while DepuisBrut falls back to a plain text or double. No state is
 * kept between calls.
 */
#include "database/sqlite_valeurs.h"

#include <limits>

#include "database/engine_erreurs.h"
#include "util/erreur.h"

namespace vesko::dao {

size_t LongueurCaracteres(std::string_view texte) {
    size_t n = 0;
    // Bytes of the form 10xxxxxx continue a character and are skipped, so "é" (C3 A9) counts as 1.
    for (unsigned char c : texte)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

namespace {

// Runs a conversion of Valeur; its "type mismatch" becomes the engine's
// conversion error naming the field, an overflow stays an overflow.
template <typename F>
auto Convertir(const Field& f, F&& conversion) {
    try {
        return conversion();
    } catch (const ErreurVesko& e) {
        // The overflow leaves with its own number; any other conversion error is replaced by one
        // that carries the field's name.
        if (e.Numero() == kErrOverflow) throw;
        LeverErreur(kErrConversion, f.Name);
    }
}

}  // namespace

Brut VersBrut(const Field& f, const Valeur& v, bool verifier_taille) {
    // Tested before the type, so Null and Empty are stored as NULL in a field of any type and
    // never reach a conversion.
    if (v.EstNul() || v.EstVide()) return std::monostate{};
    switch (f.Type) {
        case dbBoolean:
            return int64_t{Convertir(f, [&] { return v.EnBooleen(); }) ? 1 : 0};
        case dbInteger:
            return int64_t{Convertir(f, [&] { return v.EnEntier(); })};
        case dbLong:
            return int64_t{Convertir(f, [&] { return v.EnLong(); })};
        case dbDate:
            return Convertir(f, [&] { return v.EnDate(); }).TexteIso();
        case dbText:
        // A type not listed above is stored as text too, under the same size limit.
        default: {
            std::string texte = Convertir(f, [&] {
                // A date given to a text field reads as the server writes dates.
                if (v.Genre() == GenreValeur::Date) return v.EnDate().TexteJma();
                return v.EnTexte();
            });
            // A field without a positive Size takes up to 255 characters: 255 pass, 256 raise the
            // error.
            const size_t taille = f.Size > 0 ? static_cast<size_t>(f.Size) : 255;
            if (verifier_taille && LongueurCaracteres(texte) > taille)
                LeverErreur(kErrFieldTooSmall, f.Name);
            return texte;
        }
    }
}

Valeur DepuisBrut(const Field& f, const Brut& b) {
    if (std::holds_alternative<std::monostate>(b)) return Valeur::Nulle();
    if (const auto* s = std::get_if<std::string>(&b)) {
        if (f.Type == dbDate) {
            // Text that does not parse as a date falls through and is returned as text.
            if (auto d = DateHeure::Lire(*s)) return Valeur(*d);
        }
        return Valeur(*s);
    }
    const double d = std::holds_alternative<double>(b) ? std::get<double>(b)
                                                       : static_cast<double>(std::get<int64_t>(b));
    const int64_t i =
        std::holds_alternative<int64_t>(b) ? std::get<int64_t>(b) : static_cast<int64_t>(d);
    switch (f.Type) {
        case dbBoolean:
            return Valeur(d != 0);
        case dbInteger:
            // The value must be in range and whole: 40000, or 3.5 (where i is 3 and 3.0 differs
            // from d), leaves the switch and comes back as a double.
            if (i >= std::numeric_limits<int16_t>::min() &&
                i <= std::numeric_limits<int16_t>::max() && d == static_cast<double>(i))
                return Valeur(static_cast<int16_t>(i));
            break;
        case dbLong:
            if (i >= std::numeric_limits<int32_t>::min() &&
                i <= std::numeric_limits<int32_t>::max() && d == static_cast<double>(i))
                return Valeur(static_cast<int32_t>(i));
            break;
        case dbText:
            // Only an integer is turned into text here; a double in a text field stays a number.
            if (std::holds_alternative<int64_t>(b)) return Valeur(std::to_string(i));
            break;
        default:
            break;
    }
    return Valeur(d);
}

}  // namespace vesko::dao
