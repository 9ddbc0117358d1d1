// vesko-charge: several servers on one FAX.MDB, killed and restarted at random
// while they empty a queue of thousands of jobs, then the invariants of the
// queue checked (verification.h).
//
// Each server has its own private session bus (activation through the file
// `vesko --regserver` writes), its own KEL.ini with a simulated device whose
// call record notes every dial and a notification program that notes every
// outcome, and its own client connection from this
// program that called InitDonneeFax and holds it. A killed server is
// restarted by calling InitDonneeFax again: the bus starts a new process.
//
// Exit status: 0 every invariant holds, 1 one does not, 2 the run itself
// could not be made (a server that does not start, a bad option...), 77
// --postgres without PostgreSQL installed.
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base_charge.h"
#include "commun/postgres_temporaire.h"
#include "device/image/pcx_writer.h"
#include "device/transmission.h"
#include "verification.h"

extern char** environ;

namespace vesko::charge {
namespace {

namespace fs = std::filesystem;
using Horloge = std::chrono::steady_clock;

constexpr const char* kNom = "Vesko.Fonction";
constexpr const char* kUtilisateur = "CHARGE";
// Every server's notification program, in the run's folder: it appends the
// IdFax it is given to one file, which all of them share.
constexpr const char* kNotifier = "notifier";
constexpr const char* kNotifies = "notifies.txt";

struct Options {
    int serveurs = 3;
    int lignes = 1;
    int jobs = 2000;
    int duree_envoi_ms = 100;
    double kill_min_s = 0.8;
    double kill_max_s = 1.2;
    double part_sigterm = 0.2;
    double part_mailing = 0.2;
    int delai_max_s = 900;
    int stagnation_s = 15;
    int timer_ms = 150;
    uint64_t graine = 0;
    bool graine_donnee = false;
    bool garder = false;
    bool sans_kill = false;
    bool postgres = false;
    bool mesure_debit = false;
    int redemarrages_pg = 0;
    int jobs_par_serveur = 15;
    std::vector<int> serveurs_debit = {1, 2, 4, 8};
    std::string bin = VESKO_BINARY_DIR;
};

void Usage(std::ostream& o) {
    o << "usage: vesko-charge [options]\n"
         "  --serveurs N            servers on the shared FAX.MDB (3)\n"
         "  --lignes N              lines of each server (PORT=1,...,N), each a simulated\n"
         "                          device of its own (1)\n"
         "  --jobs N                jobs queued (2000)\n"
         "  --duree-envoi-ms N      how long a simulated send takes (100)\n"
         "  --intervalle-kill A-B   seconds between two kills, drawn in [A, B] (0.8-1.2)\n"
         "  --part-sigterm P        share of the kills made with SIGTERM (0.2)\n"
         "  --part-mailing P        share of mailing jobs (0.2)\n"
         "  --sans-kill             no kill at all (checks the harness and the sharing)\n"
         "  --delai-max S           time-out of the whole run (900)\n"
         "  --stagnation S          stop when the queue has not changed for S seconds (15)\n"
         "  --timer-ms N            VESKO_TIMER_MS of the servers (150)\n"
         "  --graine N              seed of the random draws (drawn and printed when absent)\n"
         "  --garder                keep the working folder even when everything holds\n"
         "  --postgres              the queue in a throwaway PostgreSQL server started here\n"
         "                          instead of FAX.MDB\n"
         "  --redemarrages-pg N     with --postgres: N immediate restarts of the PostgreSQL\n"
         "                          server (its unflushed commits lost), spread over the run (0)\n"
         "  --mesure-debit          throughput: for each server count of --serveurs-debit, a\n"
         "                          run without kills of that many servers on a queue of\n"
         "                          that many times --jobs-par-serveur jobs (sends of 1000 ms\n"
         "                          unless --duree-envoi-ms is given); jobs/s and ratios\n"
         "  --serveurs-debit LISTE  server counts of --mesure-debit (1,2,4,8)\n"
         "  --jobs-par-serveur N    jobs per server in --mesure-debit (15)\n"
         "  --bin DIR               where vesko and vesko-client are (the build folder)\n";
}

double LireNombre(const std::string& option, const char* texte) {
    char* fin = nullptr;
    errno = 0;
    const double v = std::strtod(texte, &fin);
    if (errno != 0 || fin == texte || *fin != '\0' || v < 0)
        throw std::invalid_argument(option + " : nombre attendu, pas « " + texte + " »");
    return v;
}

Options LireOptions(int argc, char** argv) {
    Options o;
    bool duree_donnee = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto valeur = [&]() -> const char* {
            if (i + 1 >= argc) throw std::invalid_argument(a + " : valeur manquante");
            return argv[++i];
        };
        if (a == "--serveurs") {
            o.serveurs = static_cast<int>(LireNombre(a, valeur()));
        } else if (a == "--lignes") {
            o.lignes = static_cast<int>(LireNombre(a, valeur()));
            if (o.lignes < 1 || o.lignes > 64) throw std::invalid_argument(a + " : 1 à 64");
        } else if (a == "--jobs") {
            o.jobs = static_cast<int>(LireNombre(a, valeur()));
        } else if (a == "--duree-envoi-ms") {
            o.duree_envoi_ms = static_cast<int>(LireNombre(a, valeur()));
            duree_donnee = true;
        } else if (a == "--intervalle-kill") {
            const std::string v = valeur();
            const size_t tiret = v.find('-');
            if (tiret == std::string::npos) throw std::invalid_argument(a + " : MIN-MAX attendu");
            o.kill_min_s = LireNombre(a, v.substr(0, tiret).c_str());
            o.kill_max_s = LireNombre(a, v.substr(tiret + 1).c_str());
            if (o.kill_max_s < o.kill_min_s || o.kill_max_s <= 0)
                throw std::invalid_argument(a + " : MIN <= MAX, MAX > 0");
        } else if (a == "--part-sigterm") {
            o.part_sigterm = LireNombre(a, valeur());
        } else if (a == "--part-mailing") {
            o.part_mailing = LireNombre(a, valeur());
        } else if (a == "--sans-kill") {
            o.sans_kill = true;
        } else if (a == "--delai-max") {
            o.delai_max_s = static_cast<int>(LireNombre(a, valeur()));
        } else if (a == "--stagnation") {
            o.stagnation_s = static_cast<int>(LireNombre(a, valeur()));
        } else if (a == "--timer-ms") {
            o.timer_ms = static_cast<int>(LireNombre(a, valeur()));
        } else if (a == "--graine") {
            o.graine = static_cast<uint64_t>(std::strtoull(valeur(), nullptr, 10));
            o.graine_donnee = true;
        } else if (a == "--postgres") {
            o.postgres = true;
        } else if (a == "--redemarrages-pg") {
            o.redemarrages_pg = static_cast<int>(LireNombre(a, valeur()));
        } else if (a == "--mesure-debit") {
            o.mesure_debit = true;
        } else if (a == "--jobs-par-serveur") {
            o.jobs_par_serveur = static_cast<int>(LireNombre(a, valeur()));
        } else if (a == "--serveurs-debit") {
            o.serveurs_debit.clear();
            std::stringstream liste(valeur());
            std::string n;
            while (std::getline(liste, n, ','))
                o.serveurs_debit.push_back(static_cast<int>(LireNombre(a, n.c_str())));
        } else if (a == "--garder") {
            o.garder = true;
        } else if (a == "--bin") {
            o.bin = valeur();
        } else if (a == "--help" || a == "-h") {
            Usage(std::cout);
            std::exit(0);
        } else {
            throw std::invalid_argument("option inconnue : " + a);
        }
    }
    if (o.serveurs < 1 || o.serveurs > 20) throw std::invalid_argument("--serveurs : 1 à 20");
    if (o.jobs < 1 || o.jobs > 99999) throw std::invalid_argument("--jobs : 1 à 99999");
    if (o.part_sigterm > 1 || o.part_mailing > 1)
        throw std::invalid_argument("--part-sigterm, --part-mailing : entre 0 et 1");
    if (o.timer_ms < 1) throw std::invalid_argument("--timer-ms : au moins 1");
    if (o.redemarrages_pg > 0 && !o.postgres)
        throw std::invalid_argument("--redemarrages-pg : seulement avec --postgres");
    if (o.mesure_debit) {
        if (o.serveurs_debit.empty()) throw std::invalid_argument("--serveurs-debit : liste vide");
        for (const int n : o.serveurs_debit)
            if (n < 1 || n > 20) throw std::invalid_argument("--serveurs-debit : 1 à 20");
        if (o.jobs_par_serveur < 1 || o.jobs_par_serveur * 20 > 99999)
            throw std::invalid_argument("--jobs-par-serveur : 1 à 4999");
        if (!duree_donnee) o.duree_envoi_ms = 1000;
    }
    return o;
}

void Ecrire(const std::string& chemin, const std::string& contenu) {
    std::ofstream f(chemin, std::ios::binary | std::ios::trunc);
    f << contenu;
    if (!f) throw std::runtime_error("écriture impossible : " + chemin);
}

std::string Lire(const std::string& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The environment of this process with some variables replaced.
std::vector<std::string> Environnement(const std::map<std::string, std::string>& en_plus) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string v = *e;
        const std::string nom = v.substr(0, v.find('='));
        if (en_plus.count(nom) == 0) env.push_back(v);
    }
    for (const auto& [nom, valeur] : en_plus) env.push_back(nom + "=" + valeur);
    return env;
}

std::vector<char*> Pointeurs(std::vector<std::string>& textes) {
    std::vector<char*> p;
    for (auto& t : textes) p.push_back(t.data());
    p.push_back(nullptr);
    return p;
}

// Starts a program; its stdout goes to `sortie` (or is inherited when -1),
// its stderr to `erreurs` (or is inherited). The child ends with us.
pid_t Lancer(std::vector<std::string> argv, const std::map<std::string, std::string>& en_plus,
             int sortie = -1, int erreurs = -1) {
    std::vector<std::string> env = Environnement(en_plus);
    std::vector<char*> a = Pointeurs(argv);
    std::vector<char*> e = Pointeurs(env);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork : ") + std::strerror(errno));
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        if (sortie >= 0) dup2(sortie, 1);
        if (erreurs >= 0) dup2(erreurs, 2);
        execvpe(a[0], a.data(), e.data());
        _exit(127);
    }
    return pid;
}

int Attendre(pid_t pid) {
    int statut = 0;
    while (waitpid(pid, &statut, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(statut) ? WEXITSTATUS(statut) : -1;
}

int Executer(std::vector<std::string> argv, const std::map<std::string, std::string>& en_plus,
             const std::string& journal) {
    const int fd = open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int r = Attendre(Lancer(std::move(argv), en_plus, fd, fd));
    if (fd >= 0) close(fd);
    return r;
}

// ---------------------------------------------------------------------------
// The queue

std::string DateDuJob(int i) {
    // Every job due long ago, one second apart, all on distinct times.
    const int jour = 1 + i / 86400;
    const int s = i % 86400;
    char t[32];
    std::snprintf(t, sizeof t, "2024-01-%02d %02d:%02d:%02d", jour, s / 3600, (s / 60) % 60,
                  s % 60);
    return t;
}

Job JobNumero(int i, bool mailing) {
    char num[16], tiers[16];
    std::snprintf(num, sizeof num, "7%09d", i);
    std::snprintf(tiers, sizeof tiers, "C%07d", i);
    return Job{tiers, num, mailing, {}};
}

std::string NomImage(int i) {
    char t[32];
    std::snprintf(t, sizeof t, "p%06d.pcx", i);
    return t;
}

void EcrireImage(const std::string& chemin, int i) {
    ImageBinaire image;
    image.Allouer(64, 16);
    image.dpi_h = image.dpi_v = 200;
    // A few black pixels that differ from job to job.
    for (int x = 0; x < 64; ++x)
        if ((i >> (x % 20)) & 1) image.MettreNoir(x, x % 16, true);
    if (!EcrireFichier(chemin, EcrirePcx(image, FormatPcx::kMono)))
        throw std::runtime_error("image non écrite : " + chemin);
}

// Where the queue of a run lives.
struct Moteur {
    std::string connexion;  // libpq connection string; empty: FAX.MDB in the data directory
    test::PostgresTemporaire* serveur_pg = nullptr;  // the server of that database

    std::string Nom() const {
        return connexion.empty() ? "SQLite" : "PostgreSQL (" + connexion + ")";
    }
    // The section of KEL.ini that points a server or the client at the queue.
    std::string SectionBase() const {
        return connexion.empty() ? "" : "[Base]\nConnexion=" + connexion + "\n";
    }
    std::unique_ptr<BaseCharge> Ouvrir(const std::string& donnees) const {
        return connexion.empty() ? OuvrirSqlite(donnees + "FAX.MDB") : OuvrirPostgres(connexion);
    }
};

// The first job goes in through the client tool, which also makes the tables
// (FAX.MDB, or those of the PostgreSQL database) the way the product makes
// them; the others in one transaction for speed.
std::vector<Job> RemplirFile(const Options& o, const Moteur& moteur, const std::string& donnees,
                             std::mt19937_64& alea, const std::string& racine) {
    std::bernoulli_distribution mailing(o.part_mailing);
    std::vector<Job> jobs;
    for (int i = 1; i <= o.jobs; ++i) {
        jobs.push_back(JobNumero(i, mailing(alea)));
        jobs.back().image = NomImage(i);
        EcrireImage(donnees + NomImage(i), i);
    }
    const Job& j1 = jobs[0];
    std::vector<std::string> argv = {o.bin + "/vesko-client",
                                     "--dir",
                                     donnees,
                                     "ajouter",
                                     "--numero",
                                     j1.num_fax,
                                     "--image",
                                     donnees + NomImage(1),
                                     "--utilisateur",
                                     kUtilisateur,
                                     "--quand",
                                     DateDuJob(1),
                                     "--tiers",
                                     j1.id_tiers,
                                     "--nom",
                                     "Tiers 1",
                                     "--titre",
                                     "Charge 1"};
    if (j1.mailing) argv.push_back("--mailing");
    // On PostgreSQL the client finds the database in a KEL.ini of its own.
    std::map<std::string, std::string> env;
    if (!moteur.connexion.empty()) {
        const std::string systeme = racine + "/client/systeme";
        fs::create_directories(systeme);
        Ecrire(systeme + "/KEL.ini", moteur.SectionBase());
        env["VESKO_SYSTEM_DIR"] = systeme;
    }
    if (Executer(argv, env, racine + "/client.log") != 0)
        throw std::runtime_error("vesko-client ajouter a échoué (voir " + racine + "/client.log)");
    // The client gave the first job a copy of its own: the one picture of the
    // data directory that is none of the jobs' names.
    jobs[0].image.clear();
    std::set<std::string> noms;
    for (int i = 1; i <= o.jobs; ++i) noms.insert(NomImage(i));
    for (const auto& e : fs::recursive_directory_iterator(donnees)) {
        const std::string nom = fs::relative(e.path(), donnees).string();
        if (e.is_regular_file() && e.path().extension() == ".pcx" && noms.count(nom) == 0)
            jobs[0].image = nom;
    }

    const std::unique_ptr<BaseCharge> base = moteur.Ouvrir(donnees);

    std::vector<NouveauJob> lignes;
    for (int i = 2; i <= o.jobs; ++i) {
        const Job& j = jobs[static_cast<size_t>(i - 1)];
        lignes.push_back({j.num_fax, DateDuJob(i), kUtilisateur, NomImage(i), j.id_tiers,
                          "Tiers " + std::to_string(i), "Charge " + std::to_string(i), j.mailing});
    }
    base->Inserer(lignes);
    return jobs;
}

// ---------------------------------------------------------------------------
// The servers

GVariant* AppelBus(GDBusConnection* c, const char* methode, GVariant* params, const char* type,
                   int delai_ms = 10000) {
    return g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", methode, params,
        G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, delai_ms, nullptr, nullptr);
}

bool NomPresent(GDBusConnection* c) {
    GVariant* r = AppelBus(c, "NameHasOwner", g_variant_new("(s)", kNom), "(b)");
    if (r == nullptr) return false;
    gboolean present = FALSE;
    g_variant_get(r, "(b)", &present);
    g_variant_unref(r);
    return present;
}

pid_t PidServeur(GDBusConnection* c) {
    GVariant* r = AppelBus(c, "GetConnectionUnixProcessID", g_variant_new("(s)", kNom), "(u)");
    if (r == nullptr) return 0;
    guint32 pid = 0;
    g_variant_get(r, "(u)", &pid);
    g_variant_unref(r);
    return static_cast<pid_t>(pid);
}

bool AttendreDisparition(GDBusConnection* c, double secondes) {
    const auto fin = Horloge::now() + std::chrono::duration<double>(secondes);
    while (Horloge::now() < fin) {
        if (!NomPresent(c)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class Serveur {
  public:
    Serveur(int numero, const std::string& racine, const Options& o, const Moteur& moteur)
        : numero_(numero) {
        dossier_ = racine + "/serveur-" + std::to_string(numero);
        fs::create_directories(dossier_ + "/systeme");
        fs::create_directories(dossier_ + "/xdg/dbus-1/services");
        // One simulated device per line, all writing the server's one
        // journal of calls (a line each, appended whole).
        std::string ports, peripheriques;
        for (int l = 1; l <= o.lignes; ++l) {
            ports += (l > 1 ? "," : "") + std::to_string(l);
            peripheriques += std::to_string(l) + "=simulation:3=0@" +
                             std::to_string(o.duree_envoi_ms) + ";journal=" + Journal() + "\n";
        }
        Ecrire(dossier_ + "/systeme/KEL.ini",
               "[ZAZAZI]\nPORT=" + ports + "\nUTIL=/" + std::string(kUtilisateur) +
                   "/\nENTETE=N\nTENTATIVE=2\n[Ports]\n" + peripheriques +
                   "[Notification]\nCommande=" + racine + "/" + kNotifier + "\nRapport=oui\n" +
                   moteur.SectionBase());
        Ecrire(AppliIni(), "[Mailing]\nDemande=\nNbFax=0\n");
        Ecrire(dossier_ + "/bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\"\n \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>session</type>\n  <listen>unix:tmpdir=" +
                   dossier_ + "</listen>\n  <auth>EXTERNAL</auth>\n  <servicedir>" + dossier_ +
                   "/xdg/dbus-1/services</servicedir>\n  <policy context=\"default\">\n"
                   "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                   "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n"
                   "</busconfig>\n");
        if (Executer({o.bin + "/vesko", "--regserver"}, {{"XDG_DATA_HOME", dossier_ + "/xdg"}},
                     Sortie()) != 0)
            throw std::runtime_error("vesko --regserver a échoué (voir " + Sortie() + ")");

        // The daemon's environment is what the servers it starts receive; their
        // stderr is the daemon's, kept in a file for a look after the run.
        int tube[2];
        if (pipe2(tube, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const int erreurs = open(Sortie().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        bus_ = Lancer({"dbus-daemon", "--config-file=" + dossier_ + "/bus.conf",
                       "--print-address=1", "--nofork"},
                      {{"VESKO_SYSTEM_DIR", dossier_ + "/systeme"},
                       {"VESKO_TIMER_MS", std::to_string(o.timer_ms)}},
                      tube[1], erreurs);
        close(tube[1]);
        if (erreurs >= 0) close(erreurs);
        std::string adresse;
        char ch = 0;
        while (read(tube[0], &ch, 1) == 1 && ch != '\n') adresse += ch;
        close(tube[0]);
        if (adresse.empty()) throw std::runtime_error("dbus-daemon n'a pas donné d'adresse");

        GError* err = nullptr;
        client_ = g_dbus_connection_new_for_address_sync(
            adresse.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        if (client_ == nullptr) {
            std::string m = err->message;
            g_error_free(err);
            throw std::runtime_error("connexion au bus du serveur " + std::to_string(numero) +
                                     " : " + m);
        }
        g_dbus_connection_set_exit_on_close(client_, FALSE);
    }

    ~Serveur() {
        if (client_ != nullptr) g_object_unref(client_);
        if (bus_ > 0) {
            kill(bus_, SIGTERM);
            Attendre(bus_);
        }
    }
    Serveur(const Serveur&) = delete;
    Serveur& operator=(const Serveur&) = delete;

    std::string Journal() const { return dossier_ + "/peripherique.log"; }
    std::string Sortie() const { return dossier_ + "/serveur.log"; }
    std::string AppliIni() const { return dossier_ + "/appli.ini"; }
    int Numero() const { return numero_; }
    bool Present() const { return NomPresent(client_); }

    // InitDonneeFax on our connection: starts the server when it is not there
    // and keeps it alive while we stay connected. Empty when it went well.
    std::string Init(const std::string& donnees) {
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_sync(
            client_, kNom, "/Vesko/Fonction", "Vesko._Fonction", "InitDonneeFax",
            g_variant_new("(ss)", donnees.c_str(), AppliIni().c_str()), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &err);
        if (r != nullptr) {
            g_variant_unref(r);
            return "";
        }
        std::string m = err->message;
        g_error_free(err);
        return m;
    }

    // Kills the server; false when there was none to kill. A SIGTERM the
    // server does not act on within 15 s is followed by a SIGKILL
    // (`*termine_de_force` true).
    bool Tuer(bool sigterm, bool* termine_de_force) {
        *termine_de_force = false;
        const pid_t pid = PidServeur(client_);
        if (pid <= 0) return false;
        kill(pid, sigterm ? SIGTERM : SIGKILL);
        if (AttendreDisparition(client_, sigterm ? 15 : 10)) return true;
        if (sigterm) {
            *termine_de_force = true;
            kill(pid, SIGKILL);
            if (AttendreDisparition(client_, 10)) return true;
        }
        throw std::runtime_error("le serveur " + std::to_string(numero_) + " (pid " +
                                 std::to_string(pid) + ") ne quitte pas le bus");
    }

    // Quit, then waits for the server to leave; false when it had to be killed.
    bool Quitter() {
        if (!Present()) return true;
        GVariant* r = g_dbus_connection_call_sync(client_, kNom, "/Vesko/Fonction",
                                                  "Vesko._Fonction", "Quit", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
        if (r != nullptr) g_variant_unref(r);
        if (AttendreDisparition(client_, 20)) return true;
        const pid_t pid = PidServeur(client_);
        if (pid > 0) kill(pid, SIGKILL);
        AttendreDisparition(client_, 10);
        return false;
    }

  private:
    int numero_;
    std::string dossier_;
    pid_t bus_ = 0;
    GDBusConnection* client_ = nullptr;
};

struct Compteurs {
    int sigkill = 0;
    int sigterm = 0;
    int sigterm_sans_effet = 0;  // followed by a SIGKILL
    int disparitions = 0;        // servers gone without being killed
    int redemarrages_echoues = 0;
    int quit_sans_effet = 0;
    int redemarrages_pg = 0;
};

// InitDonneeFax until it succeeds: a server started while PostgreSQL
// recovers from a restart cannot open the database for a few seconds. Only a
// server that still cannot after a minute stops the run.
void Redemarrer(Serveur& s, const std::string& donnees, Compteurs& c) {
    const auto fin = Horloge::now() + std::chrono::seconds(60);
    for (int essai = 0;; ++essai) {
        const std::string err = s.Init(donnees);
        if (err.empty()) return;
        ++c.redemarrages_echoues;
        // One line at the first failure and then every ten.
        if (essai % 10 == 0)
            std::cerr << "vesko-charge: serveur " << s.Numero() << " : InitDonneeFax : " << err
                      << std::endl;
        if (Horloge::now() >= fin)
            throw std::runtime_error("le serveur " + std::to_string(s.Numero()) +
                                     " ne redémarre pas depuis 60 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

std::string Verdit(const char* nom, const Verdict& v) {
    return std::string(nom) + (v.tenu ? "OK" : "ÉCHEC") +
           (v.detail.empty() ? "" : " — " + v.detail);
}

// What one run gives.
struct Run {
    std::string racine;
    size_t jobs = 0;
    int mailings = 0;
    Compteurs c;
    std::string fin_raison;
    bool file_videe = false;
    double duree_envoi = 0;    // from the last server started to the end
    double duree_premier = 0;  // from the first InitDonneeFax to the end
    double duree_regime = 0;   // from a tenth of the jobs done to nine tenths
    int jobs_regime = 0;       // jobs done in that time
    EtatFinal etat;
    Appels appels;
    Bilan bilan;
};

// One run in a new working folder: the queue filled, the servers started,
// killed and restarted as `o` says, stopped, and the final state checked.
// The folder is left in place (run.racine).
Run UnRun(const Options& o, const Moteur& moteur, std::mt19937_64& alea) {
    Run run;
    const auto debut = Horloge::now();
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string modele =
            std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/vesko-charge-XXXXXX";
        if (mkdtemp(modele.data()) == nullptr) throw std::runtime_error("mkdtemp");
        run.racine = modele;
    }
    const std::string& racine = run.racine;
    std::cout << "vesko-charge: dossier " << racine << ", graine " << o.graine << ", "
              << moteur.Nom() << std::endl;
    const std::string donnees = racine + "/donnees/";
    fs::create_directories(donnees);
    // One short write with O_APPEND per run: the lines of several programs
    // at once do not mix.
    Ecrire(racine + "/" + kNotifier,
           "#!/bin/sh\nr=0\n[ -s \"$VESKO_RAPPORT\" ] && r=1\necho \"$VESKO_IDFAX $r\" >> '" +
               racine + "/" + kNotifies + "'\n");
    fs::permissions(racine + "/" + kNotifier, fs::perms::owner_all | fs::perms::group_read |
                                                  fs::perms::group_exec | fs::perms::others_read |
                                                  fs::perms::others_exec);

    std::vector<Job> jobs = RemplirFile(o, moteur, donnees, alea, racine);
    run.jobs = jobs.size();
    for (const Job& j : jobs) run.mailings += j.mailing;
    std::cout << "file : " << jobs.size() << " jobs dont " << run.mailings << " mailings ("
              << std::chrono::duration<double>(Horloge::now() - debut).count() << " s)"
              << std::endl;

    const std::unique_ptr<BaseCharge> base = moteur.Ouvrir(donnees);
    Compteurs& c = run.c;
    std::string& fin_raison = run.fin_raison;
    std::vector<std::unique_ptr<Serveur>> serveurs;
    {
        for (int i = 1; i <= o.serveurs; ++i)
            serveurs.push_back(std::make_unique<Serveur>(i, racine, o, moteur));
        const auto debut_premier = Horloge::now();
        for (auto& s : serveurs) Redemarrer(*s, donnees, c);
        c.redemarrages_echoues = 0;
        const auto debut_envoi = Horloge::now();

        std::uniform_real_distribution<double> intervalle(o.kill_min_s, o.kill_max_s);
        std::uniform_int_distribution<int> qui(0, o.serveurs - 1);
        std::bernoulli_distribution sigterm(o.part_sigterm);
        auto prochain_kill = Horloge::now() + std::chrono::duration_cast<Horloge::duration>(
                                                  std::chrono::duration<double>(intervalle(alea)));
        bool kills = !o.sans_kill;
        EtatFile dernier;
        auto dernier_changement = Horloge::now();
        auto prochaine_lecture = Horloge::now();
        auto prochaine_presence = Horloge::now();
        auto prochain_point = Horloge::now() + std::chrono::seconds(5);
        // The steady state: from a tenth of the jobs done to nine tenths.
        const int total = static_cast<int>(jobs.size());
        const int seuil_debut = total - std::max(1, total / 10);
        const int seuil_fin = total / 10;
        std::optional<std::pair<Horloge::time_point, int>> regime_debut, regime_fin;
        // The PostgreSQL restarts, spread evenly over the jobs: the k-th once
        // k/(N+1) of them are done.
        auto seuil_redemarrage_pg = [&] {
            return total - total * (c.redemarrages_pg + 1) / (o.redemarrages_pg + 1);
        };
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const auto t = Horloge::now();
            if (t - debut_envoi > std::chrono::seconds(o.delai_max_s)) {
                fin_raison = "délai dépassé (" + std::to_string(o.delai_max_s) + " s)";
                break;
            }
            if (t >= prochaine_lecture) {
                prochaine_lecture = t + std::chrono::milliseconds(o.mesure_debit ? 50 : 250);
                const EtatFile e = base->LireEtatFile();
                if (e.lu) {
                    if (!(e == dernier)) {
                        dernier = e;
                        dernier_changement = t;
                    }
                    if (!regime_debut && e.total <= seuil_debut) regime_debut = {{t, e.total}};
                    if (!regime_fin && e.total <= seuil_fin) regime_fin = {{t, e.total}};
                    if (e.total == 0 && e.reclamations <= 0 && e.notifications <= 0) {
                        fin_raison = "file vide";
                        run.file_videe = true;
                        break;
                    }
                    // Nothing left to start: the kills stop, the claims settle.
                    if (e.total == e.reclames) kills = false;
                    if (c.redemarrages_pg < o.redemarrages_pg && moteur.serveur_pg != nullptr &&
                        e.total <= seuil_redemarrage_pg()) {
                        // As `pg_ctl restart -m immediate`: SIGQUIT, crash
                        // recovery at the next start.
                        const auto t0 = Horloge::now();
                        moteur.serveur_pg->RedemarrerImmediatement();
                        ++c.redemarrages_pg;
                        std::cout << "  PostgreSQL redémarré en mode immédiat ("
                                  << c.redemarrages_pg << "/" << o.redemarrages_pg << ", "
                                  << e.total << " en file, prêt en "
                                  << std::chrono::duration<double>(Horloge::now() - t0).count()
                                  << " s)" << std::endl;
                        dernier_changement = Horloge::now();
                    }
                }
                if (t - dernier_changement > std::chrono::seconds(o.stagnation_s)) {
                    fin_raison = "la file ne change plus depuis " + std::to_string(o.stagnation_s) +
                                 " s (" + std::to_string(dernier.total) + " jobs, dont " +
                                 std::to_string(dernier.reclames) + " à \"O\")";
                    break;
                }
                if (t >= prochain_point) {
                    prochain_point = t + std::chrono::seconds(5);
                    std::cout << "  "
                              << static_cast<int>(
                                     std::chrono::duration<double>(t - debut_envoi).count())
                              << " s : " << dernier.total << " en file, " << dernier.reclames
                              << " à \"O\", " << c.sigkill + c.sigterm << " kills" << std::endl;
                }
            }
            if (t >= prochaine_presence) {
                prochaine_presence = t + std::chrono::seconds(1);
                for (auto& s : serveurs) {
                    if (s->Present()) continue;
                    ++c.disparitions;
                    std::cerr << "vesko-charge: le serveur " << s->Numero()
                              << " a disparu sans kill (voir " << s->Sortie() << ")" << std::endl;
                    Redemarrer(*s, donnees, c);
                }
            }
            if (kills && t >= prochain_kill) {
                Serveur& s = *serveurs[static_cast<size_t>(qui(alea))];
                const bool term = sigterm(alea);
                bool force = false;
                if (s.Tuer(term, &force)) {
                    ++(term ? c.sigterm : c.sigkill);
                    c.sigterm_sans_effet += force;
                }
                Redemarrer(s, donnees, c);
                prochain_kill =
                    Horloge::now() + std::chrono::duration_cast<Horloge::duration>(
                                         std::chrono::duration<double>(intervalle(alea)));
            }
        }
        const auto fin = Horloge::now();
        run.duree_envoi = std::chrono::duration<double>(fin - debut_envoi).count();
        run.duree_premier = std::chrono::duration<double>(fin - debut_premier).count();
        if (regime_debut && regime_fin && regime_fin->first > regime_debut->first) {
            run.duree_regime =
                std::chrono::duration<double>(regime_fin->first - regime_debut->first).count();
            run.jobs_regime = regime_debut->second - regime_fin->second;
        }
        for (auto& s : serveurs) c.quit_sans_effet += !s->Quitter();
        serveurs.clear();  // stops the buses
    }

    run.etat = base->LireEtatFinal(jobs);
    {
        std::istringstream notifies(Lire(racine + "/" + kNotifies));
        // "IdFax 1" when the run was handed its report, "IdFax 0" otherwise.
        run.etat.rapports = true;
        for (std::string ligne; std::getline(notifies, ligne);) {
            const std::string id = ligne.substr(0, ligne.find(' '));
            if (id.empty()) continue;
            run.etat.notifies.insert(id);
            if (ligne.size() > id.size() && ligne.substr(id.size()) == " 1")
                run.etat.rapportes.insert(id);
        }
    }
    for (const Job& j : jobs)
        if (!j.image.empty() && fs::exists(donnees + j.image))
            run.etat.images_restantes.insert(j.image);
    // Every server's client file started at NbFax=0.
    for (int i = 1; i <= o.serveurs; ++i) {
        const std::string ini = Lire(racine + "/serveur-" + std::to_string(i) + "/appli.ini");
        const size_t p = ini.find("NbFax=");
        if (p != std::string::npos) run.etat.decomptes_nbfax -= std::atoi(ini.c_str() + p + 6);
    }
    std::set<std::string> numeros;
    for (const Job& j : jobs) numeros.insert(j.num_fax);
    for (int i = 1; i <= o.serveurs; ++i)
        LireJournalPeripherique(
            Lire(racine + "/serveur-" + std::to_string(i) + "/peripherique.log"), numeros,
            run.appels);
    run.bilan = Verifier(run.etat, run.appels, kTexteSucces);
    return run;
}

void Imprimer(const Options& o, const Run& run) {
    const Compteurs& c = run.c;
    const Bilan& b = run.bilan;
    std::cout << "\n== bilan (graine " << o.graine << ")\n"
              << "fin du run           : " << run.fin_raison << "\n"
              << "jobs                 : " << run.jobs << " (" << run.mailings << " mailings), "
              << o.serveurs << " serveurs\n"
              << "kills                : " << c.sigkill + c.sigterm << " (SIGKILL " << c.sigkill
              << ", SIGTERM " << c.sigterm << ", SIGTERM suivis d'un SIGKILL "
              << c.sigterm_sans_effet << ")\n"
              << "redémarrages PG      : " << c.redemarrages_pg << " immédiats\n"
              << "serveurs disparus    : " << c.disparitions << " sans kill\n"
              << "Quit sans effet      : " << c.quit_sans_effet << "\n"
              << "appels               : " << run.appels.total << " (sans numéro connu "
              << run.appels.sans_numero << ")\n"
              << "envoyés              : " << b.envoyes << "\n"
              << "interrompus          : " << b.interrompus << "\n"
              << "doublons             : " << b.doublons << " hors interrompus\n"
              << "perdus               : " << b.perdus << "\n"
              << "restés en file       : " << b.en_file << " (dont " << b.reclames << " à \"O\", "
              << b.journalises_en_file << " déjà journalisés)\n"
              << "réclamations         : "
              << (run.etat.reclamations < 0 ? std::string("pas de table vesko_reclamation")
                                            : std::to_string(run.etat.reclamations))
              << "\n"
              << "durée                : " << run.duree_envoi << " s d'envoi\n\n"
              << Verdit("a. une ligne de journal par job    : ", b.une_ligne) << "\n"
              << Verdit("b. aucun appel en double           : ", b.pas_de_double) << "\n"
              << Verdit("c. aucun job perdu                 : ", b.aucun_perdu) << "\n"
              << Verdit("d. aucun job resté réclamé         : ", b.aucun_reclame) << "\n"
              << Verdit("e. mailings : une ligne, un décompte : ", b.mailings) << "\n"
              << Verdit("f. aucune image d'un fax envoyé     : ", b.images) << "\n"
              << Verdit("g. chaque job notifié, son rapport : ", b.notifications) << std::endl;
}

void Nettoyer(const Options& o, const Run& run) {
    if (o.garder) {
        std::cout << "dossier gardé : " << run.racine << std::endl;
    } else {
        std::error_code ec;
        fs::remove_all(run.racine, ec);
    }
}

// The final tables as text, one row a line.
void EcrireEtatFinal(const std::string& chemin, const EtatFinal& e) {
    std::string t;
    for (const LigneLog& l : e.lignes)
        t += l.table + "\t" + l.id_tiers + "\t" + l.num_fax + "\t" + l.resultat + "\n";
    for (const LigneFile& l : e.file) t += "ListeFax\t" + l.id_tiers + "\t" + l.en_cours + "\n";
    t += "vesko_reclamation\t" + std::to_string(e.reclamations) + " lignes\n";
    Ecrire(chemin, t);
}

// The engine of the run: FAX.MDB, or a database of a throwaway PostgreSQL
// server started here (one server for the whole program, one database per
// run).
class Moteurs {
  public:
    explicit Moteurs(bool postgres) {
        if (!postgres) return;
        if (!test::PostgresTemporaire::Disponible())
            throw std::runtime_error(test::PostgresTemporaire::RaisonAbsence());
        serveur_pg_ = std::make_unique<test::PostgresTemporaire>();
        std::cout << "vesko-charge: PostgreSQL temporaire dans " << serveur_pg_->Dossier()
                  << std::endl;
    }
    Moteur Nouveau() {
        if (!serveur_pg_) return Moteur{};
        return Moteur{serveur_pg_->Connexion(serveur_pg_->CreerBase()), serveur_pg_.get()};
    }

  private:
    std::unique_ptr<test::PostgresTemporaire> serveur_pg_;
};

int Lancement(const Options& o) {
    const auto debut = Horloge::now();
    std::mt19937_64 alea(o.graine);
    Moteurs moteurs(o.postgres);
    const Run run = UnRun(o, moteurs.Nouveau(), alea);
    Imprimer(o, run);
    std::cout << "en tout               : "
              << std::chrono::duration<double>(Horloge::now() - debut).count() << " s" << std::endl;
    if (!run.bilan.Tenu()) {
        // The PostgreSQL database goes with its server: its final state is
        // kept in the folder.
        if (o.postgres) EcrireEtatFinal(run.racine + "/etat-final.txt", run.etat);
        std::cout << "\nÉCHEC. Dossier gardé : " << run.racine << " ; graine : " << o.graine
                  << " (relancer avec --graine " << o.graine << ")" << std::endl;
        return 1;
    }
    Nettoyer(o, run);
    return 0;
}

// Throughput: for each server count, a queue of that many times
// --jobs-par-serveur jobs, no kill, emptied by that many servers; jobs per
// second from the first InitDonneeFax to the queue empty, and in the steady
// state (a tenth to nine tenths of the jobs done). Every run is checked too.
int MesureDebit(const Options& o) {
    std::mt19937_64 alea(o.graine);
    Moteurs moteurs(o.postgres);
    struct Mesure {
        int serveurs;
        int jobs;
        double debit_total, debit_regime;
    };
    std::vector<Mesure> mesures;
    bool tenu = true;
    for (const int n : o.serveurs_debit) {
        Options on = o;
        on.serveurs = n;
        on.jobs = n * o.jobs_par_serveur;
        on.sans_kill = true;
        const Run run = UnRun(on, moteurs.Nouveau(), alea);
        if (!run.file_videe || !run.bilan.Tenu()) {
            Imprimer(on, run);
            std::cout << "\nÉCHEC à " << n << " serveurs. Dossier gardé : " << run.racine
                      << std::endl;
            tenu = false;
            break;
        }
        const Mesure m{n, static_cast<int>(run.jobs), run.jobs / run.duree_premier,
                       run.duree_regime > 0 ? run.jobs_regime / run.duree_regime : 0};
        std::cout << "  " << n << " serveur(s) : " << run.jobs << " jobs en " << run.duree_premier
                  << " s : " << m.debit_total << " jobs/s ; régime : " << run.jobs_regime
                  << " jobs en " << run.duree_regime << " s : " << m.debit_regime << " jobs/s"
                  << std::endl;
        mesures.push_back(m);
        Nettoyer(on, run);
    }
    std::cout
        << "\n== débit (" << (o.postgres ? "PostgreSQL" : "SQLite") << ", envoi de "
        << o.duree_envoi_ms << " ms, timer " << o.timer_ms << " ms, " << o.jobs_par_serveur
        << " jobs par serveur)\n"
        << "serveurs  jobs  jobs/s (tout)  jobs/s (régime)  rapport (tout)  rapport (régime)\n";
    for (const Mesure& m : mesures) {
        char ligne[160];
        std::snprintf(ligne, sizeof ligne, "%8d  %4d  %13.3f  %15.3f  %13.2fx  %15.2fx\n",
                      m.serveurs, m.jobs, m.debit_total, m.debit_regime,
                      m.debit_total / mesures[0].debit_total,
                      mesures[0].debit_regime > 0 ? m.debit_regime / mesures[0].debit_regime : 0);
        std::cout << ligne;
    }
    std::cout << "(rapport : au débit du premier nombre de serveurs, " << o.serveurs_debit[0] << ")"
              << std::endl;
    return tenu ? 0 : 1;
}

}  // namespace
}  // namespace vesko::charge

int main(int argc, char** argv) {
    using namespace vesko::charge;
    Options o;
    try {
        o = LireOptions(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "vesko-charge: " << e.what() << "\n";
        Usage(std::cerr);
        return 2;
    }
    if (!o.graine_donnee)
        o.graine = std::random_device{}() ^ (uint64_t(std::random_device{}()) << 32);
    // A server killed under us must not take this program with it.
    signal(SIGPIPE, SIG_IGN);
    if (o.postgres && !vesko::test::PostgresTemporaire::Disponible()) {
        std::cerr << "vesko-charge: " << vesko::test::PostgresTemporaire::RaisonAbsence()
                  << std::endl;
        return 77;  // CTest's "skipped"
    }
    try {
        return o.mesure_debit ? MesureDebit(o) : Lancement(o);
    } catch (const std::exception& e) {
        std::cerr << "vesko-charge: " << e.what() << " (graine " << o.graine << ")" << std::endl;
        return 2;
    }
}
