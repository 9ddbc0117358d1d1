// A private D-Bus daemon for tests and benchmarks: its own configuration,
// its own services directory (where `vesko --regserver` writes when given the
// matching XDG_DATA_HOME), and an environment of our choosing that the
// daemon hands to the servers it activates. Everything lives in a temporary
// directory removed at the end.
#pragma once

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commun/repertoire_temporaire.h"

namespace vesko::test {

// Result of running a program to its end.
struct Execution {
    int statut = -1;  // exit status, or -1 if it did not exit normally
    std::string sortie;
    std::string erreurs;
};

inline std::vector<std::string> EnvironnementAvec(
    const std::map<std::string, std::string>& en_plus) {
    gchar** env = g_get_environ();
    for (const auto& [nom, valeur] : en_plus) {
        env = g_environ_setenv(env, nom.c_str(), valeur.c_str(), TRUE);
    }
    std::vector<std::string> r;
    for (gchar** e = env; *e != nullptr; ++e) r.emplace_back(*e);
    g_strfreev(env);
    return r;
}

// Executer does not search PATH: the full path of a system program.
inline std::string Programme(const char* nom) {
    gchar* p = g_find_program_in_path(nom);
    std::string r = p != nullptr ? p : nom;
    g_free(p);
    return r;
}

inline Execution Executer(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& en_plus = {}) {
    std::vector<gchar*> a;
    for (const auto& s : argv) a.push_back(const_cast<gchar*>(s.c_str()));
    a.push_back(nullptr);
    std::vector<std::string> env_s = EnvironnementAvec(en_plus);
    std::vector<gchar*> env;
    for (const auto& s : env_s) env.push_back(const_cast<gchar*>(s.c_str()));
    env.push_back(nullptr);
    gchar* sortie = nullptr;
    gchar* erreurs = nullptr;
    gint attente = 0;
    GError* err = nullptr;
    Execution r;
    if (!g_spawn_sync(nullptr, a.data(), env.data(), G_SPAWN_DEFAULT, nullptr, nullptr, &sortie,
                      &erreurs, &attente, &err)) {
        std::string m = err->message;
        g_error_free(err);
        throw std::runtime_error("lancement impossible : " + m);
    }
    r.sortie = sortie != nullptr ? sortie : "";
    r.erreurs = erreurs != nullptr ? erreurs : "";
    g_free(sortie);
    g_free(erreurs);
    if (WIFEXITED(attente)) r.statut = WEXITSTATUS(attente);
    return r;
}

inline std::string VeskoExecutable() { return std::string(VESKO_BINARY_DIR) + "/vesko"; }

inline std::string LireFichier(const std::string& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void EcrireFichier(const std::string& chemin, const std::string& contenu) {
    std::ofstream f(chemin, std::ios::binary | std::ios::trunc);
    f << contenu;
}

class BusPrive {
  public:
    // `environnement`: variables the daemon passes to the servers it starts.
    explicit BusPrive(std::map<std::string, std::string> environnement = {})
        : env_(std::move(environnement)) {
        g_mkdir_with_parents(RepertoireServices().c_str(), 0755);
        EcrireFichier(tmp_.Sous("bus.conf"),
                      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                      "1.0//EN\"\n"
                      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      "<busconfig>\n"
                      "  <type>session</type>\n"
                      "  <listen>unix:tmpdir=" +
                          tmp_.Chemin() +
                          "</listen>\n"
                          "  <auth>EXTERNAL</auth>\n"
                          "  <servicedir>" +
                          RepertoireServices() +
                          "</servicedir>\n"
                          "  <policy context=\"default\">\n"
                          "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                          "    <allow eavesdrop=\"true\"/>\n"
                          "    <allow own=\"*\"/>\n"
                          "  </policy>\n"
                          "</busconfig>\n");
    }

    ~BusPrive() { Arreter(); }
    BusPrive(const BusPrive&) = delete;
    BusPrive& operator=(const BusPrive&) = delete;

    const std::string& Racine() const { return tmp_.Chemin(); }
    std::string XdgDataHome() const { return tmp_.Sous("xdg"); }
    std::string RepertoireServices() const { return XdgDataHome() + "/dbus-1/services"; }

    // `vesko --regserver` into this bus's services directory.
    Execution Enregistrer() const {
        return Executer({VeskoExecutable(), "--regserver"}, {{"XDG_DATA_HOME", XdgDataHome()}});
    }

    void Demarrer() {
        std::vector<std::string> argv = {"dbus-daemon", "--config-file=" + tmp_.Sous("bus.conf"),
                                         "--print-address=1", "--nofork"};
        std::vector<gchar*> a;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        std::vector<std::string> env_s = EnvironnementAvec(env_);
        std::vector<gchar*> env;
        for (auto& s : env_s) env.push_back(s.data());
        env.push_back(nullptr);
        gint sortie = -1;
        GError* err = nullptr;
        if (!g_spawn_async_with_pipes(
                nullptr, a.data(), env.data(),
                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                nullptr, &pid_, nullptr, &sortie, nullptr, &err)) {
            std::string m = err->message;
            g_error_free(err);
            throw std::runtime_error("dbus-daemon : " + m);
        }
        std::string ligne;
        char c = 0;
        while (read(sortie, &c, 1) == 1 && c != '\n') ligne += c;
        close(sortie);
        if (ligne.empty()) throw std::runtime_error("dbus-daemon n'a pas donné d'adresse");
        adresse_ = ligne;
    }

    void Arreter() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            g_spawn_close_pid(pid_);
            pid_ = 0;
        }
    }

    const std::string& Adresse() const { return adresse_; }

    // A new client connection to this bus; the caller owns it.
    GDBusConnection* NouveauClient() const {
        GError* err = nullptr;
        GDBusConnection* c = g_dbus_connection_new_for_address_sync(
            adresse_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        if (c == nullptr) {
            std::string m = err->message;
            g_error_free(err);
            throw std::runtime_error("connexion au bus privé : " + m);
        }
        g_dbus_connection_set_exit_on_close(c, FALSE);
        return c;
    }

  private:
    RepertoireTemporaire tmp_;
    std::map<std::string, std::string> env_;
    GPid pid_ = 0;
    std::string adresse_;
};

// How a call of Vesko._Fonction ended: the D-Bus error name and its message
// (the server's own "<number> : <description>") when it failed.
struct ResultatAppel {
    bool ok = false;
    std::string nom_erreur;
    std::string message;
};

inline ResultatAppel Appeler(GDBusConnection* c, const char* methode, GVariant* params = nullptr,
                             const char* destination = "Vesko.Fonction") {
    GError* err = nullptr;
    GVariant* r =
        g_dbus_connection_call_sync(c, destination, "/Vesko/Fonction", "Vesko._Fonction", methode,
                                    params, nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &err);
    ResultatAppel res;
    if (r != nullptr) {
        res.ok = true;
        g_variant_unref(r);
        return res;
    }
    gchar* nom = g_dbus_error_get_remote_error(err);
    res.nom_erreur = nom != nullptr ? nom : "";
    g_free(nom);
    g_dbus_error_strip_remote_error(err);
    res.message = err->message;
    g_error_free(err);
    return res;
}

// Calls one method of the bus daemon itself.
inline GVariant* AppelBus(GDBusConnection* c, const char* methode, GVariant* params,
                          const char* type_reponse, GError** err) {
    return g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", methode, params,
        G_VARIANT_TYPE(type_reponse), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, err);
}

inline bool NomPresent(GDBusConnection* c, const std::string& nom) {
    GVariant* r = AppelBus(c, "NameHasOwner", g_variant_new("(s)", nom.c_str()), "(b)", nullptr);
    if (r == nullptr) return false;
    gboolean present = FALSE;
    g_variant_get(r, "(b)", &present);
    g_variant_unref(r);
    return present;
}

// Waits (up to `delai`) until nobody owns `nom`.
inline bool AttendreDisparition(GDBusConnection* c, const std::string& nom,
                                std::chrono::milliseconds delai = std::chrono::seconds(20)) {
    auto fin = std::chrono::steady_clock::now() + delai;
    while (std::chrono::steady_clock::now() < fin) {
        if (!NomPresent(c, nom)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

inline pid_t PidDe(GDBusConnection* c, const std::string& nom) {
    GVariant* r = AppelBus(c, "GetConnectionUnixProcessID", g_variant_new("(s)", nom.c_str()),
                           "(u)", nullptr);
    if (r == nullptr) return 0;
    guint32 pid = 0;
    g_variant_get(r, "(u)", &pid);
    g_variant_unref(r);
    return static_cast<pid_t>(pid);
}

// Waits (up to `delai`) until process `pid` no longer exists.
inline bool AttendreFinProcessus(pid_t pid,
                                 std::chrono::milliseconds delai = std::chrono::seconds(20)) {
    auto fin = std::chrono::steady_clock::now() + delai;
    while (std::chrono::steady_clock::now() < fin) {
        if (kill(pid, 0) != 0 && errno == ESRCH) return true;
        // A child its parent has not reaped yet has ended all the same.
        std::string stat = LireFichier("/proc/" + std::to_string(pid) + "/stat");
        auto p = stat.rfind(')');
        if (p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace vesko::test
