#include "device/image/ouverture_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "device/codes_fax.h"

namespace vesko {

int OuvrirImage(const std::string& chemin, int& fd) {
    fd = -1;
    if (chemin.empty()) return kFaxFichierIntrouvable;
    // O_NONBLOCK: opening a FIFO with no writer, or some devices, would
    // otherwise wait for ever before fstat could say what the file is.
    const int d = ::open(chemin.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (d < 0) {
        switch (errno) {
            case ENOENT:
            case ENOTDIR:
                return kFaxFichierIntrouvable;
            case ELOOP:  // the last component is a symbolic link
            case ENAMETOOLONG:
                return kFaxNomFichierInvalide;
            default:  // EACCES, ENXIO (a socket), EIO...
                return kFaxAccesFichier;
        }
    }
    struct stat st {};
    if (::fstat(d, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(d);
        return kFaxAccesFichier;
    }
    // A regular file never blocks, but the descriptor is handed on: leave it
    // in the ordinary mode.
    const int drapeaux = ::fcntl(d, F_GETFL);
    if (drapeaux < 0 || ::fcntl(d, F_SETFL, drapeaux & ~O_NONBLOCK) != 0) {
        ::close(d);
        return kFaxAccesFichier;
    }
    fd = d;
    return 0;
}

int VerifierImage(const std::string& chemin) {
    int fd = -1;
    const int erreur = OuvrirImage(chemin, fd);
    if (fd >= 0) ::close(fd);
    return erreur;
}

}  // namespace vesko
