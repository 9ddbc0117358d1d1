#include "device/image/conversion.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "device/codes_fax.h"
#include "device/image/document.h"
#include "device/image/ouverture_image.h"
#include "device/image/tiff_fax.h"

namespace vesko {
namespace {

// Limits of the child that decodes a document. The address space grows by
// at most kMemoireEnfant over what the child inherits from its parent (the
// parent's own mappings, thread stacks and heap arenas, which a fork copies
// without using); processor time is counted per
// page on top of the opening; a child that says nothing for kSilenceMaxMs
// (a page that never ends, a reader waiting on a lock) is killed.
constexpr rlim_t kMemoireEnfant = 768ULL << 20;
constexpr rlim_t kCpuOuverture = 20;
constexpr rlim_t kCpuParPage = 10;
constexpr rlim_t kCpuMax = 3 * 3600;
constexpr rlim_t kTailleMaxFax = 2048ULL << 20;
constexpr int kSilenceMaxMs = 60 * 1000;

// What the child tells its parent through the pipe.
enum TypeMessage : int32_t { kMessagePages = 1, kMessagePageFaite = 2, kMessageFin = 3 };
struct Message {
    int32_t type;
    int32_t valeur;
};

void Envoyer(int fd, TypeMessage type, int valeur) {
    const Message m{type, valeur};
    ssize_t r;
    do {
        r = ::write(fd, &m, sizeof m);
    } while (r < 0 && errno == EINTR);
}

// From here on the process may open no file for writing and create or remove
// nothing; reading stays open (fonts, libraries). Best effort: a kernel
// without Landlock leaves the other limits.
void InterdireEcritures() {
    landlock_ruleset_attr attr{};
    attr.handled_access_fs = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                             LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                             LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                             LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                             LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    const long regles = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
    if (regles < 0) return;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
        if (::syscall(SYS_landlock_restrict_self, static_cast<int>(regles), 0) != 0) {
            // Older kernel: the other limits still hold.
        }
    }
    ::close(static_cast<int>(regles));
}

void Limiter(int ressource, rlim_t doux, rlim_t dur) {
    const rlimit l{doux, dur};
    if (::setrlimit(ressource, &l) != 0) {
        // Cannot be lowered further than it is: the parent's limit holds.
    }
}

// Size of the address space now, from /proc/self/statm (in pages).
rlim_t EspaceAdresses() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long long pages = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

// The child: decodes every page of the document on fd_image and, unless
// fd_tiff is -1, writes them into the fax file. Never returns.
[[noreturn]] void Enfant(int fd_image, int fd_tiff, int tube) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    Limiter(RLIMIT_CORE, 0, 0);
    Limiter(RLIMIT_AS, EspaceAdresses() + kMemoireEnfant, EspaceAdresses() + kMemoireEnfant);
    Limiter(RLIMIT_CPU, kCpuOuverture, kCpuMax);
    Limiter(RLIMIT_FSIZE, kTailleMaxFax, kTailleMaxFax);
    // A crash of a reader prints nothing in the server's journal.
    const int nul = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nul >= 0) {
        ::dup2(nul, STDOUT_FILENO);
        ::dup2(nul, STDERR_FILENO);
    }
    InterdireEcritures();
    // A rendered page is a few megabytes; by default each one is mapped
    // fresh and unmapped after use, and the kernel's zeroing of new pages
    // then costs more than the rendering. The child keeps its heap instead.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);

    int code = 0;
    std::unique_ptr<Document> doc;
    code = OuvrirDocument(fd_image, doc);
    if (code == 0) {
        const int pages = doc->NombrePages();
        Envoyer(tube, kMessagePages, pages);
        const rlim_t cpu = std::min<rlim_t>(kCpuMax, kCpuOuverture + kCpuParPage * pages);
        Limiter(RLIMIT_CPU, cpu, kCpuMax);
        EcrivainTiffFax tiff;
        if (fd_tiff >= 0) code = tiff.OuvrirDescripteur(fd_tiff);
        long long lignes = 0;
        for (int i = 0; i < pages && code == 0; ++i) {
            // A page the fax takes as the document codes it is copied;
            // any other is decoded and coded again.
            PageFax page;
            code = doc->LirePageT6(i, page);
            const bool codee = code == 0 && !page.t6.bandes.empty();
            if (code == 0 && !codee) code = doc->LirePage(i, page);
            if (code == 0) {
                lignes += codee ? page.t6.hauteur : page.image.hauteur;
                if (lignes > kLignesMaxFichier) code = kFaxFichierInvalide;
            }
            if (code == 0 && fd_tiff >= 0) {
                code = codee ? tiff.AjouterPageT6(page.t6, page.fine, i, pages)
                             : tiff.AjouterPage(page.image, page.fine, i, pages);
            }
            if (code == 0) Envoyer(tube, kMessagePageFaite, i);
        }
        if (code == 0 && fd_tiff >= 0) code = tiff.Fermer();
    }
    Envoyer(tube, kMessageFin, code);
    ::_exit(0);
}

// Runs the child and waits for its verdict. 0 and the page count, or the
// FaxError; a child that dies, is killed or stays silent gives 32003.
int ConvertirDansEnfant(int fd_image, int fd_tiff, int& pages) {
    pages = 0;
    int tube[2];
    if (::pipe2(tube, O_CLOEXEC) != 0) return kFaxMemoire;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(tube[0]);
        ::close(tube[1]);
        return kFaxMemoire;
    }
    if (pid == 0) {
        ::close(tube[0]);
        Enfant(fd_image, fd_tiff, tube[1]);
    }
    ::close(tube[1]);
    int code = kFaxFichierInvalide;
    bool fini = false;
    Message m{};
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

bool LigneBlanche(const ImageBinaire& page, int y) {
    const uint8_t* l = page.Ligne(y);
    for (size_t i = 0; i < page.OctetsParLigne(); ++i)
        if (l[i] != 0) return false;
    return true;
}

}  // namespace

int LignesMaxPage(LongueurPage longueur, bool fine) {
    switch (longueur) {
        case LongueurPage::kA4:
            return fine ? kLignesA4Fine : kLignesA4Standard;
        case LongueurPage::kB4:
            return fine ? kLignesB4Fine : kLignesB4Standard;
        case LongueurPage::kIllimitee:
            break;
    }
    return 0;
}

std::vector<std::pair<int, int>> DecouperPourLongueur(const ImageBinaire& page, int lignes_max) {
    const int h = page.hauteur;
    if (lignes_max <= 0 || h <= lignes_max) return {{0, h}};
    int fin = h;
    while (fin > 0 && LigneBlanche(page, fin - 1)) --fin;
    if (fin <= lignes_max) return {{0, lignes_max}};
    std::vector<std::pair<int, int>> morceaux;
    int debut = 0;
    while (fin - debut > lignes_max) {
        // A white row in the lower third of the piece, the lowest one.
        int coupe = debut + lignes_max;
        for (int y = debut + lignes_max - 1; y >= debut + 2 * lignes_max / 3; --y) {
            if (LigneBlanche(page, y)) {
                coupe = y;
                break;
            }
        }
        morceaux.emplace_back(debut, coupe - debut);
        debut = coupe;
        while (debut < fin && LigneBlanche(page, debut)) ++debut;
    }
    if (debut < fin) morceaux.emplace_back(debut, fin - debut);
    return morceaux;
}

int AjusterLongueurFax(const std::string& chemin_tiff, LongueurPage longueur) {
    if (longueur == LongueurPage::kIllimitee) return 0;
    // First pass: what each page becomes, so that the page count is known
    // before the new file is written. A page that fits goes whole, which its
    // tags tell: only a longer one is decoded to find where it is cut.
    struct Plan {
        bool fine = true;
        bool entiere = true;
        std::vector<std::pair<int, int>> coupes;
    };
    std::vector<Plan> plans;
    int total = 0;
    bool change = false;
    {
        LecteurTiffFax lecteur;
        if (int err = lecteur.Ouvrir(chemin_tiff)) return err;
        for (int i = 0; i < lecteur.NombrePages(); ++i) {
            Plan p;
            int hauteur = 0, dpi_v = 0;
            if (int err = lecteur.LireDimensions(i, hauteur, dpi_v)) return err;
            p.fine = dpi_v > 100;
            const int lignes_max = LignesMaxPage(longueur, p.fine);
            if (hauteur <= lignes_max) {
                p.coupes = {{0, hauteur}};
            } else {
                ImageBinaire page;
                if (int err = lecteur.LirePage(i, page)) return err;
                p.coupes = DecouperPourLongueur(page, lignes_max);
                p.entiere = p.coupes.size() == 1 && p.coupes[0].second == page.hauteur;
            }
            if (!p.entiere) change = true;
            total += static_cast<int>(p.coupes.size());
            plans.push_back(std::move(p));
        }
    }
    if (!change) return 0;
    const std::string nouveau = chemin_tiff + ".longueur";
    LecteurTiffFax lecteur;
    if (int err = lecteur.Ouvrir(chemin_tiff)) return err;
    EcrivainTiffFax tiff;
    if (int err = tiff.Ouvrir(nouveau)) return err;
    int numero = 0;
    for (int i = 0; i < lecteur.NombrePages(); ++i) {
        const Plan& p = plans[static_cast<size_t>(i)];
        // A whole T.6 page (a G4 document's, copied) is copied again.
        PageT6 t6;
        int err = p.entiere ? lecteur.LirePageT6(i, t6) : 0;
        if (err == 0 && !t6.bandes.empty()) {
            err = tiff.AjouterPageT6(t6, p.fine, numero++, total);
        } else if (err == 0) {
            ImageBinaire page, morceau;
            err = lecteur.LirePage(i, page);
            for (const auto& [debut, nombre] : p.coupes) {
                if (err) break;
                morceau.Allouer(page.largeur, nombre);
                const int dispo = std::max(0, std::min(nombre, page.hauteur - debut));
                std::memcpy(morceau.bits.data(), page.Ligne(debut),
                            page.OctetsParLigne() * static_cast<size_t>(dispo));
                err = tiff.AjouterPage(morceau, p.fine, numero++, total);
            }
        }
        if (err) {
            tiff.Abandonner();
            ::unlink(nouveau.c_str());
            return err;
        }
    }
    if (int err = tiff.Fermer()) {
        ::unlink(nouveau.c_str());
        return err;
    }
    if (::rename(nouveau.c_str(), chemin_tiff.c_str()) != 0) {
        ::unlink(nouveau.c_str());
        return kFaxAccesFichier;
    }
    return 0;
}

int ConvertirImageEnFax(const std::string& chemin_image, const std::string& chemin_tiff,
                        LongueurPage longueur) {
    int fd = -1;
    if (int err = OuvrirImage(chemin_image, fd)) return err;
    const int sortie = ::open(chemin_tiff.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (sortie < 0) {
        const int err = errno == ENOSPC ? kFaxDisquePlein : kFaxAccesFichier;
        ::close(fd);
        return err;
    }
    int pages = 0;
    int code = ConvertirDansEnfant(fd, sortie, pages);
    ::close(fd);
    if (code != 0 && ::ftruncate(sortie, 0) != 0) {
        // Nothing more can be done; the fax file is deleted by the caller.
    }
    ::close(sortie);
    if (code == 0) code = AjusterLongueurFax(chemin_tiff, longueur);
    if (code != 0 && ::truncate(chemin_tiff.c_str(), 0) != 0) {
        // Already reported as a write failure.
    }
    return code;
}

int ExaminerImage(const std::string& chemin_image, int& pages) {
    pages = 0;
    int fd = -1;
    if (int err = OuvrirImage(chemin_image, fd)) return err;
    const int code = ConvertirDansEnfant(fd, -1, pages);
    ::close(fd);
    if (code != 0) pages = 0;
    return code;
}

}  // namespace vesko
