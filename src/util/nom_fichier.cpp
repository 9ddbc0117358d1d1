#include "util/nom_fichier.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace vesko {
namespace {

// openat2, or -errno; -ENOSYS where the kernel or its filter lacks it.
int Openat2(int dossier, const std::string& nom, int drapeaux) {
#ifdef SYS_openat2
    open_how how{};
    how.flags = static_cast<uint64_t>(drapeaux);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, dossier, nom.c_str(), &how, sizeof how);
    return fd >= 0 ? static_cast<int>(fd) : -errno;
#else
    (void)dossier, (void)nom, (void)drapeaux;
    return -ENOSYS;
#endif
}

// The same walk by hand: every directory opened with O_NOFOLLOW from the
// one before it, the last component with `drapeaux` | O_NOFOLLOW.
int ParComposants(int dossier, const std::string& nom, int drapeaux) {
    int courant = ::fcntl(dossier, F_DUPFD_CLOEXEC, 0);
    if (courant < 0) return -errno;
    size_t debut = 0;
    for (;;) {
        const size_t barre = nom.find('/', debut);
        const std::string composant = nom.substr(debut, barre - debut);
        const bool dernier = barre == std::string::npos;
        const int suivant = dernier ? ::openat(courant, composant.c_str(), drapeaux | O_NOFOLLOW)
                                    : ::openat(courant, composant.c_str(),
                                               O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int e = errno;
        ::close(courant);
        if (suivant < 0) {
            // A directory on the way that is a link reads as "not a
            // directory" under O_NOFOLLOW: say what it is.
            if (!dernier && e == ENOTDIR) return -ELOOP;
            return -e;
        }
        if (dernier) {
            // O_PATH with O_NOFOLLOW opens a link itself: still a link.
            struct stat st {};
            if (::fstat(suivant, &st) == 0 && S_ISLNK(st.st_mode)) {
                ::close(suivant);
                return -ELOOP;
            }
            return suivant;
        }
        courant = suivant;
        debut = barre + 1;
    }
}

// The directory that must hold the path and the path relative to it.
void Separer(const std::string& repert, const std::string& nom, std::string& dossier,
             std::string& relatif) {
    const size_t barre = repert.rfind('/');
    if (barre == std::string::npos) {
        dossier = "./";
        relatif = repert + nom;
    } else {
        dossier = repert.substr(0, barre + 1);
        relatif = repert.substr(barre + 1) + nom;
    }
}

}  // namespace

bool EstNomFichierSimple(const std::string& nom) {
    if (nom.empty() || nom == "." || nom == "..") return false;
    // Backslashes count too: the client application may still write Windows paths.
    return nom.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool EstNomFichierRelatif(const std::string& nom) {
    if (nom.empty() || nom.front() == '/') return false;
    size_t debut = 0;
    for (;;) {
        const size_t barre = nom.find('/', debut);
        if (!EstNomFichierSimple(nom.substr(debut, barre - debut))) return false;
        if (barre == std::string::npos) return true;
        debut = barre + 1;
    }
}

int OuvrirSousRepertoire(const std::string& repert, const std::string& nom_donne, int drapeaux) {
    std::string chemin_dossier, nom;
    Separer(repert, nom_donne, chemin_dossier, nom);
    if (!EstNomFichierRelatif(nom)) return -EINVAL;
    const int dossier = ::open(chemin_dossier.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dossier < 0) return -errno;
    drapeaux |= O_CLOEXEC;
    int fd = Openat2(dossier, nom, drapeaux);
    if (fd == -ENOSYS || fd == -EPERM) fd = ParComposants(dossier, nom, drapeaux);
    ::close(dossier);
    return fd;
}

std::string AvecSeparateurFinal(const std::string& repert) {
    if (repert.empty() || repert.back() == '/') return repert;
    return repert + "/";
}

int EtatImage(const std::string& repert, const std::string& nom) {
    if (nom.empty() || nom.front() == '/') return EINVAL;
    const int fd = OuvrirSousRepertoire(repert, nom, O_PATH);
    if (fd < 0) return fd == -EXDEV ? ELOOP : -fd;
    struct stat st {};
    const int r = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EISDIR;
    ::close(fd);
    return r;
}

int SupprimerSousRepertoire(const std::string& repert, const std::string& nom_donne) {
    std::string chemin_dossier, nom;
    Separer(repert, nom_donne, chemin_dossier, nom);
    if (!EstNomFichierRelatif(nom)) return EINVAL;
    // The folder holding the file, reached without links, then the file in
    // it, checked without following it.
    const size_t barre = nom.rfind('/');
    const std::string dernier = barre == std::string::npos ? nom : nom.substr(barre + 1);
    int parent;
    if (barre == std::string::npos) {
        parent = ::open(chemin_dossier.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0) return errno;
    } else {
        parent = OuvrirSousRepertoire(chemin_dossier, nom.substr(0, barre), O_PATH | O_DIRECTORY);
        if (parent < 0) return -parent;
    }
    struct stat st {};
    int r = 0;
    if (::fstatat(parent, dernier.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        r = errno;
    } else if (S_ISLNK(st.st_mode)) {
        r = ELOOP;
    } else if (!S_ISREG(st.st_mode)) {
        r = EISDIR;
    } else if (::unlinkat(parent, dernier.c_str(), 0) != 0) {
        r = errno;
    }
    ::close(parent);
    return r;
}

}  // namespace vesko
