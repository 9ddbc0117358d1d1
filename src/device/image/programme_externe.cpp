#include "device/image/programme_externe.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace vesko {
namespace {

// Milliseconds of a monotonic clock.
long long MaintenantMs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

std::string ChercherProgramme(const std::string& nom, const std::string& chemins) {
    for (size_t debut = 0; debut <= chemins.size();) {
        size_t fin = chemins.find(':', debut);
        if (fin == std::string::npos) fin = chemins.size();
        const std::string dossier = chemins.substr(debut, fin - debut);
        debut = fin + 1;
        if (dossier.empty() || dossier[0] != '/') continue;  // never the current folder
        const std::string programme = dossier + "/" + nom;
        struct stat st {};
        if (::stat(programme.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(programme.c_str(), X_OK) == 0)
            return programme;
    }
    return "";
}

bool EcrireTout(int fd, const void* donnees, size_t n) {
    const auto* p = static_cast<const char*>(donnees);
    while (n > 0) {
        const ssize_t r = ::write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool LireTout(int fd, void* donnees, size_t n) {
    auto* p = static_cast<char*>(donnees);
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

std::string LireJusquaFin(int fd, size_t max) {
    std::string texte;
    char tampon[1024];
    for (;;) {
        const ssize_t r = ::read(fd, tampon, sizeof tampon);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        if (texte.size() < max)
            texte.append(tampon, std::min(static_cast<size_t>(r), max - texte.size()));
    }
    return texte;
}

std::string CheminsExecutables() {
    const char* path = std::getenv("PATH");
    return path != nullptr ? path : "/usr/bin:/bin";
}

bool AttendreProgramme(pid_t pid, int duree_ms, bool groupe) {
    const long long fin = MaintenantMs() + duree_ms;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool tue = false;
    if (pidfd >= 0) {
        for (;;) {
            const long long reste = fin - MaintenantMs();
            if (reste <= 0) {
                ::kill(groupe ? -pid : pid, SIGKILL);
                tue = true;
                break;
            }
            pollfd p{pidfd, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(reste));
            if (r < 0 && errno == EINTR) continue;
            if (r != 0) break;  // ended (or poll failed: waitpid below says)
        }
        ::close(pidfd);
    }
    // Without pidfd (a kernel before 5.3) the program's own processor-time
    // limit and the conversion's limit of silence still hold.
    int statut = 0;
    while (::waitpid(pid, &statut, 0) < 0 && errno == EINTR) {
    }
    // Whatever the leader started and left running ends with it.
    if (groupe) ::kill(-pid, SIGKILL);
    return !tue && WIFEXITED(statut) && WEXITSTATUS(statut) == 0;
}

namespace {

// Lets `droits` beneath `dossier` in the ruleset `regles`.
bool Permettre(long regles, const char* dossier, uint64_t droits) {
    landlock_path_beneath_attr sous{};
    sous.allowed_access = droits;
    sous.parent_fd = ::open(dossier, O_PATH | O_DIRECTORY | O_CLOEXEC);
    const bool fait =
        sous.parent_fd >= 0 && ::syscall(SYS_landlock_add_rule, static_cast<int>(regles),
                                         LANDLOCK_RULE_PATH_BENEATH, &sous, 0) == 0;
    if (sous.parent_fd >= 0) ::close(sous.parent_fd);
    return fait;
}

}  // namespace

bool InterdireEcritures(const char* dossier_permis, const char* dossier_sockets) {
    landlock_ruleset_attr attr{};
    attr.handled_access_fs = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                             LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                             LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                             LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                             LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    const long regles = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
    if (regles < 0) return true;
    // Everything but making devices beneath the permitted folder.
    bool fait = dossier_permis == nullptr ||
                Permettre(regles, dossier_permis,
                          attr.handled_access_fs &
                              ~(LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_BLOCK));
    fait = fait && (dossier_sockets == nullptr ||
                    Permettre(regles, dossier_sockets,
                              LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_REMOVE_FILE));
    if (fait && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
        if (::syscall(SYS_landlock_restrict_self, static_cast<int>(regles), 0) != 0) {
            // Older kernel: the other limits still hold.
        }
    }
    ::close(static_cast<int>(regles));
    return fait;
}

}  // namespace vesko
