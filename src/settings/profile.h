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

// The same write in two steps, for a caller that must be able to tell, after
// a crash between them, whether the write took place. PreparerProfil writes
// the new file, as EcrireProfil would make it, beside the file `chemin` stands
// for (through links, the file they name), under the name `nom` in its
// folder, replacing a file of that name; `chemin` is unchanged. ProfilPrepare
// says whether such a prepared file is there. RemplacerParPrepare renames it
// over the file: once it has succeeded the prepared file no longer exists, so
// a prepared file still there means the write has not taken place. Each
// returns false when it could not (then nothing was prepared, or nothing
// replaced).
bool PreparerProfil(const std::string& chemin, const std::string& section, const std::string& cle,
                    const std::string& valeur, const std::string& nom);
bool ProfilPrepare(const std::string& chemin, const std::string& nom);
bool RemplacerParPrepare(const std::string& chemin, const std::string& nom);
// Removes the prepared file; false when it could not (a missing one is no failure).
bool AbandonnerPrepare(const std::string& chemin, const std::string& nom);

}  // namespace vesko
