#include "conversion/document_enfant.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "device/codes_fax.h"
#include "device/image/conversion.h"
#include "device/image/convertisseur.h"
#include "device/image/document.h"
#include "device/image/lecteur_bureautique.h"
#include "device/image/paralleles.h"
#include "device/image/polices_systeme.h"
#include "device/image/programme_externe.h"
#include "device/image/tiff_fax.h"

namespace vesko {
namespace {

// Limits of the converter while it decodes a document. The address space
// grows by at most kMemoireEnfant over what the program has mapped once its
// libraries are loaded; processor time is counted per page on top of the
// opening. (Its caller kills it when it says nothing for a minute.)
constexpr rlim_t kMemoireEnfant = 768ULL << 20;
constexpr rlim_t kCpuOuverture = 20;
constexpr rlim_t kCpuParPage = 10;
constexpr rlim_t kCpuMax = 3 * 3600;
constexpr rlim_t kTailleMaxFax = 2048ULL << 20;

void Envoyer(int fd, TypeMessageConversion type, int valeur) {
    const MessageConversion m{type, valeur};
    ssize_t r;
    do {
        r = ::write(fd, &m, sizeof m);
    } while (r < 0 && errno == EINTR);
}

void Limiter(int ressource, rlim_t doux, rlim_t dur) {
    const rlimit l{doux, dur};
    if (::setrlimit(ressource, &l) != 0) {
        // Cannot be lowered further than it is: the parent's limit holds.
    }
}

// How a worker hands a page (or its failure) to the writer; the page's
// coded strip follows.
struct EnTetePage {
    int32_t numero;
    int32_t code;
    int32_t hauteur;
    int32_t fine;
    int64_t octets;
};

// How many processes decode the pages: OuvriersParDocument, never more
// than pages; 1 (the child alone) for a reader whose copies cannot share
// its file.
int NombreOuvriers(const Document& doc, int pages) {
    if (!doc.PagesSeparables()) return 1;
    return std::max(1, std::min(OuvriersParDocument(), pages));
}

// A worker: takes the number of the next page to do from `tickets` (each
// read takes one whole number: they are written and read four bytes at a
// time, under the pipe's own atomicity), decodes it, codes it for the fax
// file unless `coder` is false (an examination), and hands it to the writer
// through `tube`, one page at a time: the next is not begun before this one
// is in the writer's hands. Stops at the end of the tickets or after handing
// a failure. Never returns.
[[noreturn]] void Ouvrier(Document& doc, bool coder, int tickets, int tube) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The limits are the writer's: the same address space, and processor
    // time for the whole document counted afresh for this process (one
    // worker may be the one that does nearly every page).
    int32_t i = 0;
    while (LireTout(tickets, &i, sizeof i)) {
        PageFax page;
        PageFaxCodee codee;
        EnTetePage e{i, doc.LirePage(i, page), page.image.hauteur, page.fine, 0};
        if (e.code == 0 && (page.image.largeur != kLargeurFax || page.image.hauteur <= 0 ||
                            page.image.hauteur > kLignesMaxPageFax)) {
            e.code = kFaxFichierInvalide;
        }
        if (e.code == 0 && coder) {
            // A photograph's page, diffused, has a change of colour every
            // few pixels and codes in about as long as it takes to draw: in
            // bands, on threads. A page of text codes in a millisecond.
            e.code =
                CoderPageFax(page.image, page.fine, codee, doc.PageLourde(i) ? FilsParPage() : 1);
            e.octets = static_cast<int64_t>(codee.octets.size());
        }
        if (!EcrireTout(tube, &e, sizeof e)) ::_exit(1);
        if (e.code != 0) ::_exit(0);
        if (!EcrireTout(tube, codee.octets.data(), codee.octets.size())) ::_exit(1);
    }
    ::_exit(0);
}

// Pages ahead of the next one to write that the workers may take: enough
// to keep every worker busy behind a slow page, few enough that the coded
// pages waiting here stay small.
constexpr int kAvanceParOuvrier = 3;
constexpr int kAvanceLourde = 64;
// Size asked for each worker's pipe (the most an unprivileged process may
// have by default).
constexpr int kTubeOuvrier = 1 << 20;

// The pages decoded and coded by `n` workers forked from here, and written
// in their order: `ecrire` is given each page, page 0 first. The workers
// take the pages in order as they become free, so that a slow page (a
// photograph) holds up only its own worker. The workers close `a_fermer`
// (what only the writer uses). 0, the first failure, or 32003 for a worker
// that dies.
template <typename Ecrire>
int PagesEnParallele(Document& doc, int pages, int n, bool coder, const std::vector<int>& a_fermer,
                     Ecrire&& ecrire) {
    // Looked at before the workers are forked, so that they find the pages
    // already read.
    std::vector<char> lourde(pages, 0);
    for (int i = 0; i < pages; ++i) lourde[i] = doc.PageLourde(i);
    int tickets[2];
    if (::pipe2(tickets, O_CLOEXEC) != 0) return kFaxMemoire;
    // Tickets written after every worker died fail instead of killing the
    // writer.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<int> lecture;
    std::vector<pid_t> pids;
    int code = 0;
    for (int k = 0; k < n && code == 0; ++k) {
        int t[2];
        if (::pipe2(t, O_CLOEXEC) != 0) {
            code = kFaxMemoire;
            break;
        }
        // Room for a whole coded page of text (about 100 KB, past the pipe's
        // default 64 KB), so that a worker hands it over and goes on to the
        // next page without waiting for the writer to come and read it.
        if (::fcntl(t[1], F_SETPIPE_SZ, kTubeOuvrier) < 0) {
            // Kept at its default size: the worker waits for the writer.
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only its own pipe's writing end and the tickets' reading end:
            // the rest stays with the writer.
            ::close(t[0]);
            ::close(tickets[1]);
            for (int fd : lecture) ::close(fd);
            for (int fd : a_fermer)
                if (fd >= 0) ::close(fd);
            Ouvrier(doc, coder, tickets[0], t[1]);
        }
        ::close(t[1]);
        if (pid < 0) {
            ::close(t[0]);
            code = kFaxMemoire;
            break;
        }
        lecture.push_back(t[0]);
        pids.push_back(pid);
    }
    ::close(tickets[0]);
    // The tickets: in order, up to `avance` pages ahead of the next page to
    // write; a heavy page (a picture on it) up to kAvanceLourde pages ahead,
    // first, so that it is not the last one still at work.
    const int avance = kAvanceParOuvrier * n;
    std::vector<char> donnee(pages, 0);
    int donnees = 0, en_ordre = 0;
    const auto donner = [&](int suivante) {
        const auto un = [&](int i) {
            const int32_t ticket = i;
            donnee[i] = 1;
            ++donnees;
            return EcrireTout(tickets[1], &ticket, sizeof ticket);
        };
        for (int i = suivante; i < std::min(pages, suivante + kAvanceLourde); ++i)
            if (lourde[i] && !donnee[i] && !un(i)) return false;
        for (; en_ordre < std::min(pages, suivante + avance); ++en_ordre)
            if (!donnee[en_ordre] && !un(en_ordre)) return false;
        if (donnees == pages && tickets[1] >= 0) {
            ::close(tickets[1]);  // the workers end once the tickets are gone
            tickets[1] = -1;
        }
        return true;
    };
    if (code == 0 && !donner(0)) code = kFaxFichierInvalide;
    // Pages done ahead of their turn, coded (a few tens of kilobytes each).
    std::vector<std::unique_ptr<PageFaxCodee>> faites(pages);
    std::vector<pollfd> attente;
    for (int suivante = 0; suivante < pages && code == 0;) {
        if (faites[suivante]) {
            code = ecrire(suivante, *faites[suivante]);
            faites[suivante].reset();
            ++suivante;
            if (code == 0 && !donner(suivante)) code = kFaxFichierInvalide;
            continue;
        }
        attente.clear();
        for (int fd : lecture)
            if (fd >= 0) attente.push_back(pollfd{fd, POLLIN, 0});
        // Every worker gone with pages still to come: one of them died.
        if (attente.empty()) code = kFaxFichierInvalide;
        if (code != 0) break;
        if (::poll(attente.data(), attente.size(), -1) < 0) {
            if (errno != EINTR) code = kFaxMemoire;
            continue;
        }
        for (const pollfd& p : attente) {
            if (p.revents == 0 || code != 0) continue;
            EnTetePage e{};
            const ssize_t premier = ::read(p.fd, &e, 1);
            if (premier < 0 && errno == EINTR) continue;
            if (premier == 0) {
                // A worker ends once the tickets are all taken; before that
                // it has died.
                if (tickets[1] >= 0) code = kFaxFichierInvalide;
                for (int& fd : lecture)
                    if (fd == p.fd) {
                        ::close(fd);
                        fd = -1;
                    }
                continue;
            }
            if (premier < 0 || !LireTout(p.fd, reinterpret_cast<char*>(&e) + 1, sizeof e - 1)) {
                code = kFaxFichierInvalide;  // a worker died
            } else if (e.code != 0) {
                code = e.code;
            } else if (e.numero < suivante || e.numero >= pages || !donnee[e.numero] ||
                       faites[e.numero] || e.hauteur <= 0 || e.hauteur > kLignesMaxPageFax ||
                       e.octets < 0 || (coder && e.octets == 0) ||
                       e.octets > static_cast<int64_t>(kLargeurFax) * e.hauteur) {
                code = kFaxFichierInvalide;
            } else {
                auto codee = std::make_unique<PageFaxCodee>();
                codee->hauteur = e.hauteur;
                codee->fine = e.fine != 0;
                codee->octets.resize(static_cast<size_t>(e.octets));
                if (!LireTout(p.fd, codee->octets.data(), codee->octets.size())) {
                    code = kFaxFichierInvalide;
                } else {
                    faites[e.numero] = std::move(codee);
                }
            }
        }
    }
    if (tickets[1] >= 0) ::close(tickets[1]);
    for (size_t k = 0; k < pids.size(); ++k) {
        if (lecture[k] >= 0) ::close(lecture[k]);
        // After a failure the others are still at work; after success they
        // have ended, or end on their own.
        if (code != 0) ::kill(pids[k], SIGKILL);
        int statut = 0;
        while (::waitpid(pids[k], &statut, 0) < 0 && errno == EINTR) {
        }
        if (code == 0 && (!WIFEXITED(statut) || WEXITSTATUS(statut) != 0))
            code = kFaxFichierInvalide;
    }
    return code;
}

}  // namespace

[[noreturn]] void ConvertirDocument(int fd_image, int fd_tiff, int tube) {
    PreparerLectureDocuments();
    // An office file is converted to PDF first, by LibreOffice under limits
    // of its own, while this process may still make the private folder it
    // needs; the PDF is then read under this child's limits as any other.
    int pdf = -1;
    if (const FormatDocument f = LireFormat(fd_image); EstBureautique(f)) {
        if (int err = ConvertirBureautiqueEnPdf(fd_image, f, pdf)) {
            Envoyer(tube, kMessageFin, err);
            ::_exit(0);
        }
        fd_image = pdf;
    }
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
        // Each page, in order: counted, written, announced.
        const auto ecrire = [&](int i, int hauteur, const auto& ajouter) -> int {
            lignes += hauteur;
            if (lignes > kLignesMaxFichier) return kFaxFichierInvalide;
            if (fd_tiff >= 0) {
                if (int err = ajouter()) return err;
            }
            Envoyer(tube, kMessagePageFaite, i);
            return 0;
        };
        // Several pages decoded at once where the reader allows it and the
        // machine has the processors: each worker is a process of its own,
        // under the same limits, holding one page at a time and coding it;
        // this process writes the pages in their order.
        const int ouvriers = code == 0 ? NombreOuvriers(*doc, pages) : 1;
        if (ouvriers > 1) {
            code = PagesEnParallele(*doc, pages, ouvriers, fd_tiff >= 0, {tube, fd_tiff},
                                    [&](int i, const PageFaxCodee& page) {
                                        return ecrire(i, page.hauteur, [&] {
                                            return tiff.AjouterPageCodee(page, i, pages);
                                        });
                                    });
        }
        // Alone, the child codes each page in bands on the processors it has.
        const int fils = ouvriers == 1 ? FilsParPage() : 1;
        for (int i = 0; i < pages && code == 0 && ouvriers == 1; ++i) {
            // A page the fax takes as the document codes it is copied;
            // any other is decoded and coded again.
            PageFax page;
            code = doc->LirePageT6(i, page);
            const bool codee = code == 0 && !page.t6.bandes.empty();
            if (code == 0 && !codee) code = doc->LirePage(i, page);
            if (code == 0) {
                code =
                    codee ? ecrire(i, page.t6.hauteur,
                                   [&] { return tiff.AjouterPageT6(page.t6, page.fine, i, pages); })
                          : ecrire(i, page.image.hauteur, [&] {
                                PageFaxCodee t4;
                                if (int err = CoderPageFax(page.image, page.fine, t4, fils))
                                    return err;
                                return tiff.AjouterPageCodee(t4, i, pages);
                            });
            }
        }
        if (code == 0 && fd_tiff >= 0) code = tiff.Fermer();
    }
    Envoyer(tube, kMessageFin, code);
    ::_exit(0);
}

}  // namespace vesko
