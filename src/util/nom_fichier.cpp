#include "util/nom_fichier.h"

namespace vesko {

bool EstNomFichierSimple(const std::string& nom) {
    if (nom.empty() || nom == "." || nom == "..") return false;
    // Backslashes count too: the client application may still write Windows paths.
    return nom.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace vesko
