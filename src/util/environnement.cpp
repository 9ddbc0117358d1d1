/*
 * Turns an environment variable into a number within bounds, or into nothing when a check fails.
 */
#include "util/environnement.h"

#include <cerrno>
#include <cstdlib>

namespace vesko {

std::optional<long> NombreEnvironnement(const char* nom, long min, long max) {
    const char* texte = std::getenv(nom);
    if (texte == nullptr || *texte == '\0') return std::nullopt;
    char* fin = nullptr;
    // Cleared first because strtol sets errno on overflow but does not reset it on success.
    errno = 0;
    const long v = std::strtol(texte, &fin, 10);
    if (fin == texte || *fin != '\0' || errno == ERANGE) return std::nullopt;
    if (v < min || v > max) return std::nullopt;
    return v;
}

}  // namespace vesko
