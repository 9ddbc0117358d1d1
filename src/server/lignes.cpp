#include "server/lignes.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "database/moteur.h"
#include "device/annexes.h"
#include "device/codes_fax.h"
#include "etat/etat.h"
#include "queue/envoi.h"
#include "queue/traite_file.h"
#include "settings/reglages_poste.h"
#include "util/lancement.h"
#include "util/signalement.h"

extern char** environ;

namespace vesko {
namespace {

// How long a stopped line may take to settle its send and end.
constexpr auto kDelaiArret = std::chrono::seconds(10);

// The process of one line, seen from the server.
struct ProcessusLigne {
    pid_t pid = 0;
    int prise = -1;  // the server's end of the socket
    unsigned source_lecture = 0;
    unsigned source_fin = 0;
    std::string nom;
    int32_t id_fax = 0;
    std::string recu;  // what was read and is not a whole line yet
};

// By index in LignesPoste (1 and up; 0 is the server's own).
std::map<int, ProcessusLigne>& Processus() {
    static std::map<int, ProcessusLigne> p;
    return p;
}

// Lines set aside (their device did not open), by index, until when
// (monotonic seconds).
std::map<int, double>& Ecartees() {
    static std::map<int, double> e;
    return e;
}

double Maintenant() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool EcarteeMaintenant(int index) {
    auto it = Ecartees().find(index);
    if (it == Ecartees().end()) return false;
    if (Maintenant() < it->second) return true;
    Ecartees().erase(it);
    return false;
}

void Ecarter(int index, const std::string& nom) {
    const bool deja = Ecartees().count(index) != 0;
    Ecartees()[index] = Maintenant() + kEcartLigneS;
    if (!deja)
        Signaler(Priorite::Avertissement,
                 "ligne " + nom + " : son appareil ne s'ouvre pas ; elle est laissée de côté " +
                     std::to_string(kEcartLigneS / 60) + " minutes, les autres lignes envoient",
                 {{"LIGNE", nom}});
}

void FermerPrise(ProcessusLigne& p) {
    if (p.source_lecture != 0) g_source_remove(p.source_lecture);
    p.source_lecture = 0;
    if (p.prise >= 0) ::close(p.prise);
    p.prise = -1;
}

void Ecrire(ProcessusLigne& p, const char* commande) {
    if (p.prise < 0) return;
    const std::string texte = std::string(commande) + "\n";
    // The line reads its commands as they come; a full socket (a line
    // that stopped reading) is said, and the stop's wait ends it anyway.
    if (::send(p.prise, texte.data(), texte.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
        IgnorerErreur("commande « " + std::string(commande) + " » à la ligne " + p.nom,
                      std::strerror(errno));
}

gboolean SurMessage(gint prise, GIOCondition condition, gpointer donnees) {
    const int index = GPOINTER_TO_INT(donnees);
    auto it = Processus().find(index);
    if (it == Processus().end()) return G_SOURCE_REMOVE;
    ProcessusLigne& p = it->second;
    char tampon[256];
    const ssize_t n = (condition & G_IO_IN) != 0 ? ::recv(prise, tampon, sizeof tampon, 0) : 0;
    if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
        // The line closed its end: it is ending; its end is reaped below.
        p.source_lecture = 0;
        ::close(p.prise);
        p.prise = -1;
        p.id_fax = 0;
        return G_SOURCE_REMOVE;
    }
    p.recu.append(tampon, static_cast<size_t>(n));
    for (size_t fin; (fin = p.recu.find('\n')) != std::string::npos;) {
        const std::string message = p.recu.substr(0, fin);
        p.recu.erase(0, fin + 1);
        if (message.rfind("envoi ", 0) == 0) {
            p.id_fax = static_cast<int32_t>(std::strtol(message.c_str() + 6, nullptr, 10));
        } else if (message == "libre") {
            p.id_fax = 0;
        }
    }
    return G_SOURCE_CONTINUE;
}

std::string TexteFin(int statut) {
    if (WIFEXITED(statut)) return "statut " + std::to_string(WEXITSTATUS(statut));
    if (WIFSIGNALED(statut)) return "signal " + std::to_string(WTERMSIG(statut));
    return "état " + std::to_string(statut);
}

void SurFin(GPid pid, gint statut, gpointer donnees) {
    const int index = GPOINTER_TO_INT(donnees);
    auto it = Processus().find(index);
    if (it == Processus().end() || it->second.pid != pid) return;
    ProcessusLigne& p = it->second;
    p.source_fin = 0;
    FermerPrise(p);
    // A line ends on its own once it has nothing to send (status 0), or
    // once its device did not open; any other end is a fault of the line,
    // whose claims the next cycle takes back.
    if (WIFEXITED(statut) && WEXITSTATUS(statut) == kStatutLigneEcartee)
        Ecarter(index, p.nom);
    else if (!(WIFEXITED(statut) && WEXITSTATUS(statut) == 0))
        Signaler(Priorite::Avertissement,
                 "ligne " + p.nom + " (processus " + std::to_string(pid) +
                     ") arrêtée : " + TexteFin(statut),
                 {{"LIGNE", p.nom}, {"PID", std::to_string(pid)}});
    Processus().erase(it);
}

bool Lancer(int index, const LignePoste& ligne) {
    const std::string programme = ProgrammeLigne();
    if (programme.empty()) {
        SignalerPanne(Priorite::Erreur, "programme des lignes",
                      "ligne " + ligne.Nom() +
                          " non démarrée : le programme vesko-ligne est introuvable (à côté du "
                          "serveur, ni dans " +
                          DossierAnnexesInstallees() + ") : réinstaller Vesko",
                      {{"LIGNE", ligne.Nom()}});
        return false;
    }
    int prises[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, prises) != 0) {
        SignalerPanne(Priorite::Erreur, std::string("ligne : socketpair : ") + std::strerror(errno),
                      "ligne " + ligne.Nom() + " non démarrée : " + std::strerror(errno));
        return false;
    }
    // The line's end of the socket as its descriptor 3.
    pid_t pid = 0;
    const int e = DemarrerProgramme({programme, "--ligne", std::to_string(index), "--repert",
                                     RepertApp, "--fichier", FichierApp},
                                    environ, prises[1], false, pid);
    ::close(prises[1]);
    if (e != 0) {
        ::close(prises[0]);
        SignalerPanne(
            Priorite::Erreur, std::string("ligne : ") + programme + " : " + std::strerror(e),
            "ligne " + ligne.Nom() + " non démarrée : " + programme + " : " + std::strerror(e),
            {{"LIGNE", ligne.Nom()}});
        return false;
    }
    ProcessusLigne& p = Processus()[index];
    p.pid = pid;
    p.prise = prises[0];
    p.nom = ligne.Nom();
    p.id_fax = 0;
    p.recu.clear();
    p.source_lecture =
        g_unix_fd_add(p.prise, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                      &SurMessage, GINT_TO_POINTER(index));
    p.source_fin = g_child_watch_add(pid, &SurFin, GINT_TO_POINTER(index));
    return true;
}

}  // namespace

std::string ProgrammeLigne() { return ChercherAnnexe("vesko-ligne", GenreAnnexe::Programme); }

void DemarrerLignesLibres() {
    if (LigneFax != 0 || EnVeille || PortFax.empty() || !BaseInitialisee || !BaseFax ||
        !BaseFax->IsOpen())
        return;
    const std::vector<LignePoste> lignes = LignesPoste();
    std::vector<int> libres;
    for (int k = 1; k < static_cast<int>(lignes.size()); ++k)
        if (Processus().count(k) == 0 && !EcarteeMaintenant(k)) libres.push_back(k);
    if (libres.empty()) return;
    // The server's own line, when free, takes the first due job itself.
    const bool moi_libre = IdFaxEnCours == 0 && !TraitementActif && !EcarteeMaintenant(0);
    int disponibles = JobsDisponibles(static_cast<int>(libres.size()) + (moi_libre ? 1 : 0));
    if (moi_libre) --disponibles;
    for (int k : libres) {
        if (disponibles-- <= 0) break;
        Lancer(k, lignes[k]);
    }
}

void EndormirLignes() {
    for (auto& [index, p] : Processus()) Ecrire(p, "veille");
}

void ArreterLignes() {
    if (Processus().empty()) return;
    for (auto& [index, p] : Processus()) {
        Ecrire(p, "quitter");
        // Reaped here, not by the loop: the stop does not go back to it.
        if (p.source_fin != 0) g_source_remove(p.source_fin);
        p.source_fin = 0;
    }
    const auto limite = std::chrono::steady_clock::now() + kDelaiArret;
    for (auto& [index, p] : Processus()) {
        int statut = 0;
        for (;;) {
            const pid_t r = ::waitpid(p.pid, &statut, WNOHANG);
            if (r == p.pid || (r < 0 && errno != EINTR)) break;
            if (std::chrono::steady_clock::now() >= limite) {
                Signaler(Priorite::Avertissement,
                         "ligne " + p.nom + " (processus " + std::to_string(p.pid) +
                             ") toujours là à l'arrêt : tuée",
                         {{"LIGNE", p.nom}});
                ::kill(p.pid, SIGKILL);
                while (::waitpid(p.pid, &statut, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FermerPrise(p);
    }
    Processus().clear();
}

void SurEnvoiDeLaLigne(int32_t, bool debut, bool) {
    if (debut || TexteDernierEssai() != kTexteConnexionModem) return;
    if (LigneFax == 0 && LignesPoste().size() <= 1) return;  // one line: as always
    Ecarter(LigneFax, NomLigneFax());
    // The walk stops after this job; the tick gives PortFax back.
    PortFax.clear();
}

bool LigneEcartee() { return EcarteeMaintenant(LigneFax); }

std::vector<EtatLigne> EtatLignes() {
    std::vector<EtatLigne> etats;
    const std::vector<LignePoste> lignes = LignesPoste();
    for (int k = 0; k < static_cast<int>(lignes.size()); ++k) {
        EtatLigne e;
        e.nom = lignes[k].Nom();
        e.ecartee = EcarteeMaintenant(k);
        if (k == 0) {
            e.pid = static_cast<int>(::getpid());
            e.id_fax = IdFaxEnCours;
        } else if (auto it = Processus().find(k); it != Processus().end()) {
            e.pid = it->second.pid;
            e.id_fax = it->second.id_fax;
        }
        etats.push_back(e);
    }
    return etats;
}

}  // namespace vesko
