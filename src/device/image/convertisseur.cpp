/*
 * Starts the converter program as a child process and carries the report request to it.
 * LancerConvertisseur forks, moves the given descriptors to the numbers asked for and executes the
 * program. DessinerRapport builds on it: the encoded request goes into a memory file that becomes
 * the child's standard input, the PDF is its standard output, and a pipe brings back its standard
 * error. EncoderDemandeRapport and LireDemandeRapport are the two ends of one byte layout, so a
 * change to one needs the same change in the other.
 */
#include "device/image/convertisseur.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "device/annexes.h"
#include "device/codes_fax.h"
#include "device/image/programme_externe.h"
#include "util/erreur.h"
#include "util/signalement.h"

namespace vesko {
namespace {

// Bytes of an int32 or a double, as this machine holds them (the converter
// runs beside its caller, built with it).
template <typename T>
void Ajouter(std::string& s, T v) {
    s.append(reinterpret_cast<const char*>(&v), sizeof v);
}
// A four-byte length, then the bytes with no terminator: "abc" takes 7 bytes.
void AjouterTexte(std::string& s, const std::string& t) {
    Ajouter<int32_t>(s, static_cast<int32_t>(t.size()));
    s += t;
}

// Limits of a request read back: a report has a few dozen short lines, and
// its image at most twice the frame's points in each direction.
constexpr int32_t kLignesMax = 64;
constexpr int32_t kTexteMax = 64 * 1024;
constexpr int kPixelsMax = 4 * 1024 * 1024;

template <typename T>
bool Lire(int fd, T& v) {
    return LireTout(fd, &v, sizeof v);
}

bool LireTexte(int fd, std::string& t) {
    int32_t n = 0;
    // The length is checked before the resize, so a corrupt one cannot ask for a huge buffer or
    // turn negative into an enormous size_t.
    if (!Lire(fd, n) || n < 0 || n > kTexteMax) return false;
    t.resize(static_cast<size_t>(n));
    return LireTout(fd, t.data(), t.size());
}

}  // namespace

// The static keeps the first result, even an empty one: a converter installed later is not seen
// until this process restarts.
const std::string& CheminConvertisseur() {
    static const std::string chemin = ChercherAnnexe(kNomConvertisseur, GenreAnnexe::Programme);
    return chemin;
}

pid_t LancerConvertisseur(const std::vector<std::string>& arguments,
                          const std::vector<std::pair<int, int>>& descripteurs) {
    const std::string& programme = CheminConvertisseur();
    if (programme.empty()) {
        SignalerPanne(Priorite::Erreur, "convertisseur",
                      std::string("conversion impossible : le programme ") + kNomConvertisseur +
                          " est introuvable (à côté du programme, ni dans " +
                          DossierAnnexesInstallees() + ") : réinstaller Vesko");
        return -1;
    }
    // Everything the child needs is made before the fork: after it, in a
    // process with threads, only calls that allocate nothing.
    std::vector<char*> argv;
    std::string nom = kNomConvertisseur;
    argv.push_back(nom.data());
    // execv takes pointers to modifiable characters, hence the copies; neither the vector nor its
    // strings may change once argv points into them.
    std::vector<std::string> copies = arguments;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<int> copies_fd(descripteurs.size(), -1);
    const size_t n = descripteurs.size();
    const pid_t pid = ::fork();
    // The parent leaves here with the pid, or with -1 when fork failed; the child never returns
    // from this function, it executes the converter or exits.
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // First out of the way of every target number, then into place: a
    // descriptor's target may be another's present number.
    constexpr int kHors = 100;
    // With pairs (5, 0) and (0, 1), a direct dup2 of 5 onto 0 would destroy the source of the
    // second pair; copies numbered 100 or more avoid that.
    for (size_t i = 0; i < n; ++i) copies_fd[i] = ::fcntl(descripteurs[i].first, F_DUPFD, kHors);
    for (size_t i = 0; i < n; ++i)
        if (copies_fd[i] < 0 || ::dup2(copies_fd[i], descripteurs[i].second) < 0) ::_exit(126);
    // F_DUPFD and dup2 both leave close-on-exec off: the targets survive execv as wanted, but the
    // temporary copies would too if they were not closed.
    for (size_t i = 0; i < n; ++i) ::close(copies_fd[i]);
    ::execv(programme.c_str(), argv.data());
    ::_exit(127);
}

// Fields go out one by one, without struct padding, in the order LireDemandeRapport reads them.
// The pixels come last with no length of their own, since width times height gives it: a default
// request is 36 bytes.
std::string EncoderDemandeRapport(const DemandeRapport& d) {
    std::string s;
    Ajouter<int32_t>(s, d.id_fax);
    Ajouter<int32_t>(s, static_cast<int32_t>(d.lignes.size()));
    for (const auto& [libelle, valeur] : d.lignes) {
        AjouterTexte(s, libelle);
        AjouterTexte(s, valeur);
    }
    AjouterTexte(s, d.fax_envoye);
    Ajouter<int32_t>(s, d.largeur_px);
    Ajouter<int32_t>(s, d.hauteur_px);
    Ajouter<double>(s, d.largeur_pt);
    Ajouter<double>(s, d.hauteur_pt);
    s.append(reinterpret_cast<const char*>(d.gris.data()), d.gris.size());
    return s;
}

bool LireDemandeRapport(int fd, DemandeRapport& d) {
    d = DemandeRapport{};
    int32_t lignes = 0;
    if (!Lire(fd, d.id_fax) || !Lire(fd, lignes) || lignes < 0 || lignes > kLignesMax) return false;
    d.lignes.resize(static_cast<size_t>(lignes));
    for (auto& [libelle, valeur] : d.lignes)
        if (!LireTexte(fd, libelle) || !LireTexte(fd, valeur)) return false;
    if (!LireTexte(fd, d.fax_envoye)) return false;
    int32_t l = 0, h = 0;
    if (!Lire(fd, l) || !Lire(fd, h) || !Lire(fd, d.largeur_pt) || !Lire(fd, d.hauteur_pt))
        return false;
    // Either both sides are zero (no image) or neither is. Dividing instead of multiplying avoids
    // an int overflow: for l = 1728 the quotient is 2427, so a height of 2427 passes and 2428 is
    // refused.
    if (l < 0 || h < 0 || (l == 0) != (h == 0) || (l > 0 && h > kPixelsMax / l)) return false;
    d.largeur_px = l;
    d.hauteur_px = h;
    d.gris.resize(static_cast<size_t>(l) * static_cast<size_t>(h));
    if (!LireTout(fd, d.gris.data(), d.gris.size())) return false;
    char encore;
    return ::read(fd, &encore, 1) == 0;  // nothing after the pixels
}

void DessinerRapport(const DemandeRapport& demande, const std::string& chemin) {
    const auto echec = [&chemin](const std::string& pourquoi) {
        throw ErreurVesko(kErreurAccesChemin, chemin + " : " + pourquoi);
    };
    // The request in a file in memory, read by the converter at its pace.
    const int entree = ::memfd_create("vesko-rapport", MFD_CLOEXEC);
    if (entree < 0) echec(std::strerror(errno));
    const std::string octets = EncoderDemandeRapport(demande);
    // The child shares this file's position, which the writing left at the end; without the rewind
    // it would read an empty request.
    if (!EcrireTout(entree, octets.data(), octets.size()) || ::lseek(entree, 0, SEEK_SET) != 0) {
        // errno is saved first because close may overwrite it, and the close comes before echec
        // because echec throws.
        const int e = errno;
        ::close(entree);
        echec(std::strerror(e));
    }
    const int sortie = ::open(chemin.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (sortie < 0) {
        const int e = errno;
        ::close(entree);
        echec(std::strerror(e));
    }
    int erreurs[2];
    if (::pipe2(erreurs, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(entree);
        ::close(sortie);
        echec(std::strerror(e));
    }
    const pid_t pid = LancerConvertisseur(
        {"rapport"},
        {{entree, STDIN_FILENO}, {sortie, STDOUT_FILENO}, {erreurs[1], STDERR_FILENO}});
    ::close(entree);
    ::close(sortie);
    ::close(erreurs[1]);
    // Read before waitpid, so that a converter with much to say is not left blocked on a full pipe
    // while this process waits for it. The end of the pipe can only come because this process has
    // closed its own write end.
    std::string texte = LireJusquaFin(erreurs[0], 4096);
    ::close(erreurs[0]);
    if (pid < 0) echec(std::string("le programme ") + kNomConvertisseur + " est introuvable");
    int statut = 0;
    while (::waitpid(pid, &statut, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(statut) && WEXITSTATUS(statut) == 0) return;
    while (!texte.empty() && (texte.back() == '\n' || texte.back() == ' ')) texte.pop_back();
    // With nothing on standard error the status is all there is to tell: 127 when execv failed,
    // 126 when a descriptor could not be put in place.
    if (texte.empty())
        texte = std::string("le dessin du rapport a échoué (") + kNomConvertisseur +
                (WIFSIGNALED(statut) ? ", signal " + std::to_string(WTERMSIG(statut))
                                     : ", statut " + std::to_string(WEXITSTATUS(statut))) +
                ")";
    echec(texte);
}

}  // namespace vesko
