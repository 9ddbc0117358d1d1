// The two settings files: KEL.ini of the workstation (in $VESKO_SYSTEM_DIR,
// otherwise /etc/vesko) and the client's own file FichierApp. Read afresh on
// every use; a missing file, section or key reads as empty text.
#pragma once

#include <cstdint>
#include <string>

#include "util/valeur.h"

namespace vesko {

inline constexpr size_t kTailleTamponKel = 2000;  // values cut to 1999 characters
inline constexpr size_t kTailleTamponApp = 500;   // values cut to 499 characters

std::string CheminKelIni();
std::string LireIniKel(const std::string& section, const std::string& cle);
std::string LireIniApp(const std::string& section, const std::string& cle);
void EcrireIniApp(const std::string& section, const std::string& cle, const Valeur& valeur);
void EcrireIniKel(const std::string& section, const std::string& cle, const Valeur& valeur);

// Counts [Mailing] NbFax of the client's file `fichier_app` down by one
// (ValeurNum, minus one, the nearest 16-bit value), holding a lock on the
// file's folder meanwhile (flock), so that the servers of this machine
// counting down the same file at once never lose a count. The file is
// replaced whole at each write, so its folder is what is locked. Returns
// the value written.
int16_t DecompterNbFax(const std::string& fichier_app);

}  // namespace vesko
