// The vesko executable: serves the Fonction object when the bus starts it
// (--automation), registers or unregisters itself with the bus, and ends at
// once, silently, when started any other way.
#include <glib-unix.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "database/moteur_commun.h"
#include "queue/traite_file.h"
#include "server/dbus_face.h"
#include "server/fonction.h"
#include "server/host_form.h"
#include "server/lignes.h"
#include "util/signalement.h"

namespace {

constexpr int kSortieEnregistrement = 4;

const char* const kAide =
    "Utilisation : vesko OPTION\n"
    "Serveur d'envoi de télécopies, objet D-Bus Vesko.Fonction.\n"
    "\n"
    "  --automation    sert les appels de l'objet Vesko.Fonction (option que le\n"
    "                  bus passe quand il démarre le serveur)\n"
    "  --regserver     enregistre le serveur auprès du bus de session :\n"
    "                  écrit $XDG_DATA_HOME/dbus-1/services/Vesko.Fonction.service\n"
    "                  (par défaut ~/.local/share/dbus-1/services/)\n"
    "  --unregserver   supprime ce fichier\n"
    "  --help          affiche cette aide\n"
    "  --version       affiche la version\n"
    "\n"
    "Lancé sans option, ou avec une autre option, le programme s'arrête aussitôt\n"
    "sans rien afficher.\n"
    "\n"
    "Environnement : VESKO_SYSTEM_DIR (répertoire de KEL.ini, /etc/vesko par\n"
    "défaut), VESKO_DATA_DIR (répertoire de Vesko._Fonction.xml), VESKO_TIMER_MS\n"
    "(intervalle de Timer1, 10000 ms par défaut), VESKO_IDLE_EXIT_MS (arrêt d'un\n"
    "serveur jamais utilisé, 30000 ms par défaut), VESKO_TRACE_MODEM=1 et\n"
    "VESKO_TRACE_SIP=1 (traces du modem et des appels SIP sur la sortie d'erreur),\n"
    "VESKO_LOOPBACK_TEMPS_REEL=1 (la ligne logicielle au rythme d'une vraie ligne) ;\n"
    "voir vesko(1).\n"
    "\n"
    "Codes de sortie :\n"
    "  0  fin normale (Quit, départ du dernier client, démarrage direct)\n"
    "  1  bus D-Bus injoignable ou connexion perdue\n"
    "  2  le nom Vesko.Fonction appartient déjà à un autre processus\n"
    "  3  description de l'interface Vesko._Fonction.xml introuvable ou invalide\n"
    "  4  fichier d'enregistrement impossible à écrire ou à supprimer\n";

std::string RepertoireServices() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    std::string base;
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        gchar* b = g_build_filename(g_get_home_dir(), ".local", "share", nullptr);
        base = b;
        g_free(b);
    }
    gchar* r = g_build_filename(base.c_str(), "dbus-1", "services", nullptr);
    std::string s = r;
    g_free(r);
    return s;
}

std::string FichierService() {
    gchar* f = g_build_filename(RepertoireServices().c_str(), "Vesko.Fonction.service", nullptr);
    std::string s = f;
    g_free(f);
    return s;
}

// The bus splits Exec like a shell: a path with blanks or quotes is quoted.
std::string ArgumentShell(const std::string& mot) {
    bool simple = !mot.empty();
    for (char c : mot) {
        if (!(g_ascii_isalnum(c) || std::strchr("/._+-,:=@%", c) != nullptr)) simple = false;
    }
    if (simple) return mot;
    gchar* q = g_shell_quote(mot.c_str());
    std::string s = q;
    g_free(q);
    return s;
}

int Enregistrer() {
    gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
    if (exe == nullptr) {
        std::fprintf(stderr, "vesko: chemin de l'exécutable introuvable\n");
        return kSortieEnregistrement;
    }
    const std::string contenu = std::string("[D-BUS Service]\nName=") + vesko::kNomBus +
                                "\nExec=" + ArgumentShell(exe) + " --automation\n";
    g_free(exe);

    const std::string rep = RepertoireServices();
    if (g_mkdir_with_parents(rep.c_str(), 0755) != 0) {
        std::fprintf(stderr, "vesko: impossible de créer %s : %s\n", rep.c_str(),
                     std::strerror(errno));
        return kSortieEnregistrement;
    }
    // Written beside, then renamed: the bus never reads half a file.
    const std::string fichier = FichierService();
    GError* err = nullptr;
    if (!g_file_set_contents(fichier.c_str(), contenu.c_str(), static_cast<gssize>(contenu.size()),
                             &err)) {
        std::fprintf(stderr, "vesko: %s\n", err->message);
        g_error_free(err);
        return kSortieEnregistrement;
    }
    return 0;
}

int Desenregistrer() {
    const std::string fichier = FichierService();
    if (g_unlink(fichier.c_str()) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "vesko: impossible de supprimer %s : %s\n", fichier.c_str(),
                     std::strerror(errno));
        return kSortieEnregistrement;
    }
    return 0;
}

int ServirAutomation() {
    // Started to serve a request: creating the form object lets the process go on.
    vesko::frmFax().FormInitialize = [] {};
    // The claims rely on acknowledged commits surviving the database server.
    vesko::dao::DefinirControleDurabilite(true);
    // Its one thread answers the bus: opening a database server that does
    // not answer holds a call a second at most, then goes on in the
    // background.
    vesko::dao::DefinirAttenteOuverture(std::chrono::seconds(1));
    vesko::OptionsFace options;
    options.terminer = [](int statut) {
        vesko::Signaler(statut == 0 ? vesko::Priorite::Notice : vesko::Priorite::Erreur,
                        "serveur arrêté (statut " + std::to_string(statut) + ")",
                        {{"EVENEMENT", "arret"}, {"STATUT", std::to_string(statut)}});
        // _exit, not exit: GLib's worker threads (the bus connection's, a
        // thread pool's) and a device thread may still run, and running the
        // static destructors and library finalisers under them aborted now
        // and then. What must outlive the process is settled and written by
        // now; only buffered output is left to flush.
        std::fflush(nullptr);
        ::_exit(statut);
    };
    // Its own line set aside when its device does not open, as each other line.
    vesko::DefinirAnnonceEnvoi(&vesko::SurEnvoiDeLaLigne);
    vesko::FaceDBus face(vesko::DispatcheurFonction::Procedures(), options);
    std::string erreur;
    if (int statut = face.Demarrer(&erreur); statut != 0) {
        vesko::Signaler(vesko::Priorite::Erreur, "démarrage impossible : " + erreur,
                        {{"EVENEMENT", "echec-demarrage"}, {"STATUT", std::to_string(statut)}});
        // The same end as a stop: the bus connection's worker thread is up.
        std::fflush(nullptr);
        std::cerr.flush();
        ::_exit(statut);
    }
    vesko::Signaler(vesko::Priorite::Notice,
                    std::string("serveur démarré, version ") + VESKO_VERSION,
                    {{"EVENEMENT", "demarrage"}, {"VERSION", VESKO_VERSION}});
    vesko::InstallerFinProcessus(face.FinProcessus());
    // Asked to stop (systemd, an administrator): the same end as Quit, so a
    // send under way is settled (interrupted, or put back) before the exit.
    g_unix_signal_add(
        SIGTERM,
        [](gpointer) -> gboolean {
            vesko::Signaler(vesko::Priorite::Notice, "arrêt demandé (SIGTERM)",
                            {{"EVENEMENT", "sigterm"}});
            vesko::Quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    return face.Servir();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2) {
        const std::string option = argv[1];
        if (option == "--automation") {
            // Whichever way serving ends (a start that failed included), the
            // bus connection's threads are alive: end as the stop does.
            const int statut = ServirAutomation();
            std::fflush(nullptr);
            ::_exit(statut);
        }
        if (option == "--regserver") return Enregistrer();
        if (option == "--unregserver") return Desenregistrer();
        if (option == "--help") {
            std::fputs(kAide, stdout);
            return 0;
        }
        if (option == "--version") {
            std::printf("vesko %s\n", VESKO_VERSION);
            return 0;
        }
    }
    // Started directly rather than by the bus: the form object's creation
    // handler ends the process before anything else happens.
    vesko::frmFax().FormInitialize = [] { std::exit(0); };
    vesko::frmFax().Creer();
    return 0;
}
