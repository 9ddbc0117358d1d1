// A reader and writer of initialization files (sections in brackets, key=value
// lines). Section and key names are compared without regard to case; blanks
// around a value and one pair of surrounding quotes are dropped; a write keeps
// every other line and replaces the file atomically (written beside, renamed).
#pragma once

#include <string>

namespace vesko {

// The value, cut to taille_tampon - 1 characters; `defaut` when the file,
// section or key is missing.
std::string LireProfil(const std::string& chemin, const std::string& section,
                       const std::string& cle, const std::string& defaut, size_t taille_tampon);

// Creates the file, section or key when missing; false when the file could not
// be read or written. Also false, with the file untouched, for an empty name or
// for a name or value that would change the file's structure (a line break or
// NUL anywhere, ']' in the section, '=' in the key).
bool EcrireProfil(const std::string& chemin, const std::string& section, const std::string& cle,
                  const std::string& valeur);

}  // namespace vesko
