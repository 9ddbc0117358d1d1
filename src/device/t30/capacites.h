// What the T.30 set-up of every line (the software line, the modem, SIP) is
// made of, written once: the capabilities our side offers, the identity and
// header texts as they travel, the speed codes the control reports, and
// which T.30 end statuses speak of the fax file itself.
#pragma once

#include <cstddef>
#include <string>

namespace vesko::t30 {

// The longest identity (TSI) a T.30 frame carries, and the longest name we
// print in the page header line.
inline constexpr size_t kLongueurIdentite = 20;
inline constexpr size_t kLongueurNomEntete = 50;

// The T30_SUPPORT_* codings and modems our side offers when nothing caps
// them: T.4 1-D and 2-D and T.6; V.27ter, V.29 and V.17.
extern const int kToutesCompressions;
extern const int kTousModems;

// The T30_SUPPORT_* modems FaxSpeed allows: 0-1 V.27ter 4800 only, 2-3 up to
// V.29 9600, anything else up to V.17 14400.
int ModemsPourFaxSpeed(int fax_speed);

// One rung of the modem step-down: what a call asks first after calls that
// failed in training or during the pages.
struct PalierModem {
    int modem;        // T30_MODEM_V17, T30_MODEM_V29 or T30_MODEM_V27TER
    int debit;        // bit/s
    const char* nom;  // "V.17", "V.29", "V.27ter"
};

// The rungs, fastest first: V.17 14400, 12000, 9600, 7200; V.29 9600, 7200;
// V.27ter 4800, 2400. A call on a rung may still fall back further by
// itself, as T.30 does when the far end refuses the training.
inline constexpr int kNombrePaliers = 8;

// Rung `rang` (0 the fastest); a rank out of range is taken as the nearest end.
PalierModem Palier(int rang);

// The T30_SUPPORT_* modems a call on rung `rang` offers: its own and the
// slower families.
int ModemsDuPalier(int rang);

// The first rung at or after `rang` whose modem `modems` (T30_SUPPORT_*)
// holds; kNombrePaliers - 1 when none does (V.27ter 2400, which every fax
// modem has).
int PalierPermis(int rang, int modems);

// A T.30 identity or page header text as it travels: printable ASCII, other
// characters replaced by blanks, at most `max` characters.
std::string TexteT30(const std::string& texte, size_t max);

// Our identity and header name cut to what travels.
inline std::string IdentiteT30(const std::string& identite) {
    return TexteT30(identite, kLongueurIdentite);
}
inline std::string NomEnteteT30(const std::string& nom) {
    return TexteT30(nom, kLongueurNomEntete);
}

// Maps a bit rate to the control's speed code (2400 -> 0 ... 14400 -> 5), -1
// for a rate that has none.
int CodeVitessePourDebit(int debit);

// Whether a T.30 end status says the fax file itself could not be sent
// (missing, no page, not a readable TIFF): the device then reports 32003.
bool ErreurT30DeFichier(int statut);

}  // namespace vesko::t30
