// vesko-ligne: one line of a workstation whose PORT lists several
// (server/lignes.h). The server starts it with the line's index in PORT and
// the data folder and settings file it was given, and its end of a socket
// as descriptor 3. It runs the server's own cycle on its line's port, with
// the server's procedures for sleeping and stopping, so that a line does
// exactly what the one line of a workstation does; it ends once a cycle
// finds nothing more for it to send, or when the server tells it to (or is
// gone: a call under way then goes on to its end). Not meant to be run by hand: started any other
// way, it ends at once with status 64.
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "database/moteur_commun.h"
#include "etat/etat.h"
#include "queue/envoi.h"
#include "queue/traite_file.h"
#include "server/fonction.h"
#include "server/host_form.h"
#include "server/lignes.h"
#include "util/boucle.h"
#include "util/erreur.h"
#include "util/signalement.h"

namespace {

constexpr int kPrise = 3;
constexpr int kSortieUsage = 64;

// Whether a job was taken up since the line last looked; a cycle that took
// none ends the line.
bool envoye = false;
bool en_veille = false;
std::string recu;

void Dire(const std::string& message) {
    const std::string texte = message + "\n";
    // The server gone, nobody listens: the line ends on the socket's close.
    if (::send(kPrise, texte.data(), texte.size(), MSG_NOSIGNAL) < 0 && errno != EPIPE)
        vesko::IgnorerErreur("message au serveur", std::strerror(errno));
}

// Whether nothing is under way: no cycle, no send (a tick or a command may
// run nested inside a send's wait, where the line must not end).
bool Libre() {
    return vesko::IdFaxEnCours == 0 && !vesko::TraitementActif && !vesko::EnvoiEnCours();
}

// Ends the line once it is free: asleep, or after a cycle that sent nothing.
void VerifierFin() {
    if (!Libre()) {
        if (en_veille) vesko::ProgrammerApres(200, &VerifierFin);
        return;
    }
    if (en_veille || !envoye || vesko::LigneEcartee()) vesko::Quit();
    envoye = false;
}

// The server sleeps (or is gone): this line's send under way is settled by
// the sleep's rules, then the line ends.
void Endormir() {
    if (en_veille) return;
    en_veille = true;
    vesko::MiseEnVeille();
    vesko::ProgrammerApres(0, &VerifierFin);
}

void Tic() {
    vesko::Timer1_Timer();
    VerifierFin();
}

gboolean SurCommande(gint prise, GIOCondition condition, gpointer) {
    char tampon[256];
    const ssize_t n = (condition & G_IO_IN) != 0 ? ::recv(prise, tampon, sizeof tampon, 0) : 0;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
    if (n <= 0) {
        // The server is gone (killed, crashed): nobody asked for this
        // line's call to end, so it goes on to its true outcome, as in a
        // sleep, and the line ends once it is settled.
        vesko::Signaler(
            vesko::Priorite::Avertissement,
            "ligne " + std::to_string(vesko::LigneFax) +
                " : serveur disparu ; l'envoi en cours s'achève, puis la ligne s'arrête");
        Endormir();
        return G_SOURCE_REMOVE;
    }
    recu.append(tampon, static_cast<size_t>(n));
    for (size_t fin; (fin = recu.find('\n')) != std::string::npos;) {
        const std::string commande = recu.substr(0, fin);
        recu.erase(0, fin + 1);
        if (commande == "quitter") {
            vesko::Quit();
        } else if (commande == "veille") {
            Endormir();
        }
    }
    return G_SOURCE_CONTINUE;
}

bool Entier(const char* texte, int& n) {
    char* fin = nullptr;
    errno = 0;
    const long v = std::strtol(texte, &fin, 10);
    if (errno != 0 || fin == texte || *fin != '\0' || v < 1 || v > 1000) return false;
    n = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int ligne = 0;
    if (argc != 7 || std::strcmp(argv[1], "--ligne") != 0 || !Entier(argv[2], ligne) ||
        std::strcmp(argv[3], "--repert") != 0 || std::strcmp(argv[5], "--fichier") != 0 ||
        ::fcntl(kPrise, F_GETFD) < 0) {
        std::fprintf(stderr, "vesko-ligne : une ligne du serveur vesko, que lui seul démarre\n");
        return kSortieUsage;
    }
    vesko::LigneFax = ligne;
    vesko::frmFax().FormInitialize = [] {};
    vesko::dao::DefinirControleDurabilite(true);
    vesko::InstallerFinProcessus([] {
        std::fflush(nullptr);
        // Set aside (its device did not open): the server waits before it
        // starts this line again.
        ::_exit(vesko::LigneEcartee() ? vesko::kStatutLigneEcartee : 0);
    });
    vesko::DefinirAnnonceEnvoi([](int32_t id_fax, bool debut, bool parti) {
        vesko::SurEnvoiDeLaLigne(id_fax, debut, parti);
        if (debut) {
            Dire("envoi " + std::to_string(id_fax));
        } else {
            envoye |= parti;
            Dire("libre");
        }
    });
    g_unix_signal_add(
        SIGTERM,
        [](gpointer) -> gboolean {
            vesko::Quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    g_unix_fd_add(kPrise, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &SurCommande,
                  nullptr);
    try {
        vesko::InitDonneeFax(argv[4], argv[6]);
    } catch (const std::exception& e) {
        vesko::Signaler(vesko::Priorite::Erreur,
                        "ligne " + std::to_string(ligne) + " : ouverture impossible : " + e.what(),
                        {{"LIGNE", std::to_string(ligne)}});
        std::fflush(nullptr);
        ::_exit(1);
    }
    // The server's tick sends this line's jobs, then sees whether to end.
    vesko::frmFax().gestionnaire_timer = &Tic;
    vesko::ProgrammerApres(0, &Tic);
    for (;;) g_main_context_iteration(nullptr, TRUE);
}
