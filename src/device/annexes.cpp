#include "device/annexes.h"

#include <unistd.h>

#include <filesystem>

namespace vesko {
namespace {

namespace fs = std::filesystem;

bool Utilisable(const fs::path& chemin, GenreAnnexe genre) {
    std::error_code e;
    if (!fs::is_regular_file(chemin, e)) return false;
    return genre == GenreAnnexe::Module || ::access(chemin.c_str(), X_OK) == 0;
}

}  // namespace

std::string ChercherAnnexe(const std::string& nom, GenreAnnexe genre) {
    std::error_code e;
    const fs::path exe = fs::read_symlink("/proc/self/exe", e);
    if (!e) {
        const fs::path ici = exe.parent_path();
        if (const fs::path voisin = ici / nom; Utilisable(voisin, genre)) return voisin;
        const fs::path installe = ici / VESKO_ANNEXES_DEPUIS_BIN / nom;
        if (Utilisable(installe, genre)) return installe.lexically_normal();
    }
    if (const fs::path prefixe = fs::path(VESKO_ANNEXES_INSTALLEES) / nom;
        Utilisable(prefixe, genre))
        return prefixe;
    // Only a program of the build tree looks there: an installed one never
    // runs what a build folder holds.
    const std::string arbre = VESKO_ANNEXES_ARBRE;
    if (!e && exe.native().starts_with(arbre + "/")) {
        if (const fs::path construit = fs::path(arbre) / nom; Utilisable(construit, genre))
            return construit;
    }
    return {};
}

const char* DossierAnnexesInstallees() { return VESKO_ANNEXES_INSTALLEES; }

}  // namespace vesko
