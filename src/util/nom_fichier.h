// Names of picture files come from a shared database and are joined to the
// data directory to be read and then deleted; only a plain name inside that
// directory may be used that way.
#pragma once

#include <string>

namespace vesko {

// True for a non-empty name without a path separator, other than "." and
// "..", without a NUL.
bool EstNomFichierSimple(const std::string& nom);

}  // namespace vesko
