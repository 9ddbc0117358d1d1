// vesko-charge: several servers on one FAX.MDB, killed and restarted at random
// while they empty a queue of thousands of jobs, then the invariants of the
// queue checked (verification.h).
//
// Each server has its own private session bus (activation through the file
// `vesko --regserver` writes), its own KEL.ini with a simulated device whose
// call record notes every dial, and its own client connection from this
// program that called InitDonneeFax and holds it. A killed server is
// restarted by calling InitDonneeFax again: the bus starts a new process.
//
// Exit status: 0 every invariant holds, 1 one does not, 2 the run itself
// could not be made (a server that does not start, a bad option...).
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sqlite3.h>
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
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

struct Options {
    int serveurs = 3;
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
    std::string bin = VESKO_BINARY_DIR;
};

void Usage(std::ostream& o) {
    o << "usage: vesko-charge [options]\n"
         "  --serveurs N            servers on the shared FAX.MDB (3)\n"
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
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto valeur = [&]() -> const char* {
            if (i + 1 >= argc) throw std::invalid_argument(a + " : valeur manquante");
            return argv[++i];
        };
        if (a == "--serveurs") {
            o.serveurs = static_cast<int>(LireNombre(a, valeur()));
        } else if (a == "--jobs") {
            o.jobs = static_cast<int>(LireNombre(a, valeur()));
        } else if (a == "--duree-envoi-ms") {
            o.duree_envoi_ms = static_cast<int>(LireNombre(a, valeur()));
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
    return Job{tiers, num, mailing};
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

void Sql(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string m = err != nullptr ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error(sql + " : " + m);
    }
}

sqlite3* OuvrirBase(const std::string& chemin) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(chemin.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        std::string m = db != nullptr ? sqlite3_errmsg(db) : "?";
        sqlite3_close(db);
        throw std::runtime_error("ouverture de " + chemin + " : " + m);
    }
    sqlite3_busy_timeout(db, 5000);
    return db;
}

// The first job goes in through the client tool, which also makes FAX.MDB the
// way the product makes it; the others in one transaction for speed.
std::vector<Job> RemplirFile(const Options& o, const std::string& donnees, std::mt19937_64& alea,
                             const std::string& racine) {
    std::bernoulli_distribution mailing(o.part_mailing);
    std::vector<Job> jobs;
    for (int i = 1; i <= o.jobs; ++i) {
        jobs.push_back(JobNumero(i, mailing(alea)));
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
    if (Executer(argv, {}, racine + "/client.log") != 0)
        throw std::runtime_error("vesko-client ajouter a échoué (voir " + racine + "/client.log)");

    sqlite3* db = OuvrirBase(donnees + "FAX.MDB");
    try {
        Sql(db, "BEGIN");
        sqlite3_stmt* st = nullptr;
        const char* insertion =
            "INSERT INTO ListeFax(NumFax, DateHeureCreat, DateHeureEnv, Concepteur, FichierPCX, "
            "EnCours, IdTiers, NomTiers, TitreFax, Mailing) VALUES(?,?,?,?,?,'N',?,?,?,?)";
        if (sqlite3_prepare_v2(db, insertion, -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("INSERT : ") + sqlite3_errmsg(db));
        for (int i = 2; i <= o.jobs; ++i) {
            const Job& j = jobs[static_cast<size_t>(i - 1)];
            const std::string date = DateDuJob(i), image = NomImage(i);
            const std::string nom = "Tiers " + std::to_string(i);
            const std::string titre = "Charge " + std::to_string(i);
            sqlite3_bind_text(st, 1, j.num_fax.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, date.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 3, date.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 4, kUtilisateur, -1, SQLITE_STATIC);
            sqlite3_bind_text(st, 5, image.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 6, j.id_tiers.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 7, nom.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 8, titre.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(st, 9, j.mailing ? 1 : 0);
            if (sqlite3_step(st) != SQLITE_DONE) {
                std::string m = sqlite3_errmsg(db);
                sqlite3_finalize(st);
                throw std::runtime_error("INSERT : " + m);
            }
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        Sql(db, "COMMIT");
    } catch (...) {
        sqlite3_close(db);
        throw;
    }
    sqlite3_close(db);
    return jobs;
}

// What the queue looks like now; `lu` false when the file was busy.
struct EtatFile {
    bool lu = false;
    int total = 0;
    int reclames = 0;       // rows at "O"
    int reclamations = -1;  // rows of vesko_reclamation, -1 when it does not exist
    bool operator==(const EtatFile& b) const {
        return total == b.total && reclames == b.reclames && reclamations == b.reclamations;
    }
};

bool TableExiste(sqlite3* db, const char* nom) {
    sqlite3_stmt* st = nullptr;
    bool existe = false;
    if (sqlite3_prepare_v2(
            db, "SELECT 1 FROM sqlite_master WHERE type='table' AND lower(name)=lower(?)", -1, &st,
            nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, nom, -1, SQLITE_STATIC);
        existe = sqlite3_step(st) == SQLITE_ROW;
    }
    sqlite3_finalize(st);
    return existe;
}

// Rows of a query as texts (null as "").
std::vector<std::vector<std::string>> Lignes(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
        throw std::runtime_error(sql + " : " + sqlite3_errmsg(db));
    std::vector<std::vector<std::string>> r;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::vector<std::string> l;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            auto* t = sqlite3_column_text(st, i);
            l.push_back(t != nullptr ? reinterpret_cast<const char*>(t) : "");
        }
        r.push_back(std::move(l));
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(sql + " : " + sqlite3_errstr(rc));
    return r;
}

EtatFile LireEtatFile(const std::string& base) {
    EtatFile e;
    sqlite3* db = nullptr;
    try {
        db = OuvrirBase(base);
        sqlite3_busy_timeout(db, 200);
        auto l =
            Lignes(db, "SELECT count(*), count(CASE WHEN EnCours='O' THEN 1 END) FROM ListeFax");
        e.total = std::stoi(l.at(0).at(0));
        e.reclames = std::stoi(l.at(0).at(1));
        if (TableExiste(db, "vesko_reclamation"))
            e.reclamations =
                std::stoi(Lignes(db, "SELECT count(*) FROM vesko_reclamation").at(0).at(0));
        e.lu = true;
    } catch (const std::exception&) {
        // Busy for a moment: read again at the next look.
    }
    sqlite3_close(db);
    return e;
}

EtatFinal LireEtatFinal(const std::string& base, std::vector<Job> jobs) {
    EtatFinal e;
    e.jobs = std::move(jobs);
    sqlite3* db = OuvrirBase(base);
    try {
        for (const char* table : {"Journal", "Erreur"}) {
            for (auto& l :
                 Lignes(db, std::string("SELECT IdTiers, NumFax, Resultat FROM ") + table))
                e.lignes.push_back({table, l[0], l[1], l[2]});
        }
        for (auto& l : Lignes(db, "SELECT IdTiers, Resultat FROM ResultatMailing"))
            e.lignes.push_back({"ResultatMailing", l[0], "", l[1]});
        for (auto& l : Lignes(db, "SELECT IdTiers, EnCours FROM ListeFax"))
            e.file.push_back({l[0], l[1]});
        if (TableExiste(db, "vesko_reclamation"))
            e.reclamations =
                std::stoi(Lignes(db, "SELECT count(*) FROM vesko_reclamation").at(0).at(0));
    } catch (...) {
        sqlite3_close(db);
        throw;
    }
    sqlite3_close(db);
    return e;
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
    Serveur(int numero, const std::string& racine, const Options& o) : numero_(numero) {
        dossier_ = racine + "/serveur-" + std::to_string(numero);
        fs::create_directories(dossier_ + "/systeme");
        fs::create_directories(dossier_ + "/xdg/dbus-1/services");
        Ecrire(dossier_ + "/systeme/KEL.ini",
               "[ZAZAZI]\nPORT=1\nUTIL=/" + std::string(kUtilisateur) +
                   "/\nENTETE=N\nTENTATIVE=2\n[Ports]\n1=simulation:3=0@" +
                   std::to_string(o.duree_envoi_ms) + ";journal=" + Journal() + "\n");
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
};

void Redemarrer(Serveur& s, const std::string& donnees, Compteurs& c) {
    for (int essai = 0; essai < 3; ++essai) {
        const std::string err = s.Init(donnees);
        if (err.empty()) return;
        ++c.redemarrages_echoues;
        std::cerr << "vesko-charge: serveur " << s.Numero() << " : InitDonneeFax : " << err
                  << std::endl;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    throw std::runtime_error("le serveur " + std::to_string(s.Numero()) + " ne redémarre pas");
}

std::string Verdit(const char* nom, const Verdict& v) {
    return std::string(nom) + (v.tenu ? "OK" : "ÉCHEC") +
           (v.detail.empty() ? "" : " — " + v.detail);
}

int Lancement(const Options& o) {
    const auto debut = Horloge::now();
    std::mt19937_64 alea(o.graine);
    std::string racine;
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string modele =
            std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/vesko-charge-XXXXXX";
        if (mkdtemp(modele.data()) == nullptr) throw std::runtime_error("mkdtemp");
        racine = modele;
    }
    std::cout << "vesko-charge: dossier " << racine << ", graine " << o.graine << std::endl;
    const std::string donnees = racine + "/donnees/";
    fs::create_directories(donnees);

    std::vector<Job> jobs = RemplirFile(o, donnees, alea, racine);
    int mailings = 0;
    for (const Job& j : jobs) mailings += j.mailing;
    std::cout << "file : " << jobs.size() << " jobs dont " << mailings << " mailings ("
              << std::chrono::duration<double>(Horloge::now() - debut).count() << " s)"
              << std::endl;

    Compteurs c;
    std::string fin_raison;
    std::vector<std::unique_ptr<Serveur>> serveurs;
    double duree_envoi = 0;
    {
        for (int i = 1; i <= o.serveurs; ++i)
            serveurs.push_back(std::make_unique<Serveur>(i, racine, o));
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
        const std::string base = donnees + "FAX.MDB";
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const auto t = Horloge::now();
            if (t - debut_envoi > std::chrono::seconds(o.delai_max_s)) {
                fin_raison = "délai dépassé (" + std::to_string(o.delai_max_s) + " s)";
                break;
            }
            if (t >= prochaine_lecture) {
                prochaine_lecture = t + std::chrono::milliseconds(250);
                const EtatFile e = LireEtatFile(base);
                if (e.lu) {
                    if (!(e == dernier)) {
                        dernier = e;
                        dernier_changement = t;
                    }
                    if (e.total == 0 && e.reclamations <= 0) {
                        fin_raison = "file vide";
                        break;
                    }
                    // Nothing left to start: the kills stop, the claims settle.
                    if (e.total == e.reclames) kills = false;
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
        duree_envoi = std::chrono::duration<double>(Horloge::now() - debut_envoi).count();
        for (auto& s : serveurs) c.quit_sans_effet += !s->Quitter();
        serveurs.clear();  // stops the buses
    }

    EtatFinal etat = LireEtatFinal(donnees + "FAX.MDB", jobs);
    std::set<std::string> numeros;
    for (const Job& j : jobs) numeros.insert(j.num_fax);
    Appels appels;
    for (int i = 1; i <= o.serveurs; ++i)
        LireJournalPeripherique(
            Lire(racine + "/serveur-" + std::to_string(i) + "/peripherique.log"), numeros, appels);
    const Bilan b = Verifier(etat, appels, kTexteSucces);

    std::cout << "\n== bilan (graine " << o.graine << ")\n"
              << "fin du run           : " << fin_raison << "\n"
              << "jobs                 : " << jobs.size() << " (" << mailings << " mailings), "
              << o.serveurs << " serveurs\n"
              << "kills                : " << c.sigkill + c.sigterm << " (SIGKILL " << c.sigkill
              << ", SIGTERM " << c.sigterm << ", SIGTERM suivis d'un SIGKILL "
              << c.sigterm_sans_effet << ")\n"
              << "serveurs disparus    : " << c.disparitions << " sans kill\n"
              << "Quit sans effet      : " << c.quit_sans_effet << "\n"
              << "appels               : " << appels.total << " (sans numéro connu "
              << appels.sans_numero << ")\n"
              << "envoyés              : " << b.envoyes << "\n"
              << "interrompus          : " << b.interrompus << "\n"
              << "doublons             : " << b.doublons << " hors interrompus\n"
              << "perdus               : " << b.perdus << "\n"
              << "restés en file       : " << b.en_file << " (dont " << b.reclames << " à \"O\", "
              << b.journalises_en_file << " déjà journalisés)\n"
              << "réclamations         : "
              << (etat.reclamations < 0 ? std::string("pas de table vesko_reclamation")
                                        : std::to_string(etat.reclamations))
              << "\n"
              << "durée                : " << duree_envoi << " s d'envoi, "
              << std::chrono::duration<double>(Horloge::now() - debut).count() << " s en tout\n\n"
              << Verdit("a. une ligne de journal par job    : ", b.une_ligne) << "\n"
              << Verdit("b. aucun appel en double           : ", b.pas_de_double) << "\n"
              << Verdit("c. aucun job perdu                 : ", b.aucun_perdu) << "\n"
              << Verdit("d. aucun job resté réclamé         : ", b.aucun_reclame) << std::endl;

    if (!b.Tenu()) {
        std::cout << "\nÉCHEC. Dossier gardé : " << racine << " ; graine : " << o.graine
                  << " (relancer avec --graine " << o.graine << ")" << std::endl;
        return 1;
    }
    if (o.garder) {
        std::cout << "dossier gardé : " << racine << std::endl;
    } else {
        std::error_code ec;
        fs::remove_all(racine, ec);
    }
    return 0;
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
    try {
        return Lancement(o);
    } catch (const std::exception& e) {
        std::cerr << "vesko-charge: " << e.what() << " (graine " << o.graine << ")" << std::endl;
        return 2;
    }
}
