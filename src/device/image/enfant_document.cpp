#include "device/image/enfant_document.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "device/image/convertisseur.h"
#include "device/image/ouverture_image.h"
#include "device/image/programme_externe.h"

namespace vesko {
namespace {

// A converter that says nothing for so long (a page that never ends, a
// reader waiting on a lock) is killed.
constexpr int kSilenceMaxMs = 60 * 1000;

}  // namespace

int ConvertirDansEnfant(int fd_image, int fd_tiff, int& pages) {
    pages = 0;
    int tube[2];
    if (::pipe2(tube, O_CLOEXEC) != 0) return kFaxMemoire;
    // The descriptors at fixed numbers in the converter, which reads them
    // from its arguments.
    std::vector<std::pair<int, int>> descripteurs = {{fd_image, 3}, {tube[1], 5}};
    if (fd_tiff >= 0) descripteurs.push_back({fd_tiff, 4});
    const pid_t pid =
        LancerConvertisseur({"document", "3", fd_tiff >= 0 ? "4" : "-1", "5"}, descripteurs);
    ::close(tube[1]);
    if (pid < 0) {
        ::close(tube[0]);
        return kFaxFichierInvalide;
    }
    int code = kFaxFichierInvalide;
    bool fini = false;
    MessageConversion m{};
    size_t recu = 0;
    for (;;) {
        pollfd p{tube[0], POLLIN, 0};
        const int r = ::poll(&p, 1, kSilenceMaxMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            ::kill(pid, SIGKILL);  // silent too long
            break;
        }
        const ssize_t n = ::read(tube[0], reinterpret_cast<char*>(&m) + recu, sizeof m - recu);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        recu += static_cast<size_t>(n);
        if (recu < sizeof m) continue;
        recu = 0;
        if (m.type == kMessagePages) pages = m.valeur;
        if (m.type == kMessageFin) {
            code = m.valeur;
            fini = true;
        }
    }
    ::close(tube[0]);
    int statut = 0;
    while (::waitpid(pid, &statut, 0) < 0 && errno == EINTR) {
    }
    if (!fini || !WIFEXITED(statut) || WEXITSTATUS(statut) != 0) code = kFaxFichierInvalide;
    return code;
}

std::string ExpliquerRefusDocument(const std::string& chemin) {
    int fd = -1;
    if (OuvrirImage(chemin, fd) != 0) fd = -1;
    int tube[2];
    std::string texte;
    if (::pipe2(tube, O_CLOEXEC) == 0) {
        std::vector<std::pair<int, int>> descripteurs = {{tube[1], STDOUT_FILENO}};
        if (fd >= 0) descripteurs.push_back({fd, 3});
        const pid_t pid = LancerConvertisseur({"expliquer", fd >= 0 ? "3" : "-1"}, descripteurs);
        ::close(tube[1]);
        texte = LireJusquaFin(tube[0], 16384);
        ::close(tube[0]);
        int statut = 0;
        while (pid > 0 && ::waitpid(pid, &statut, 0) < 0 && errno == EINTR) {
        }
        if (pid < 0 || !WIFEXITED(statut) || WEXITSTATUS(statut) != 0) texte.clear();
    }
    if (fd >= 0) ::close(fd);
    if (texte.empty())
        texte = std::string("raison inconnue : le programme ") + kNomConvertisseur +
                ", qui lit les documents, n'a pas répondu";
    return texte;
}

CodeErreurFax ExaminerImage(const std::string& chemin_image, int& pages) {
    pages = 0;
    int fd = -1;
    if (int err = OuvrirImage(chemin_image, fd)) return CodeErreurDe(err);
    const CodeErreurFax code = CodeErreurDe(ConvertirDansEnfant(fd, -1, pages));
    ::close(fd);
    if (code != 0) pages = 0;
    return code;
}

}  // namespace vesko
