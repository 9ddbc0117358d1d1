#include <gio/gio.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

#include "client/client.h"
#include "util/erreur.h"

namespace vesko::client {
namespace {

constexpr const char* kNom = "Vesko.Fonction";
constexpr const char* kChemin = "/Vesko/Fonction";
constexpr const char* kInterface = "Vesko._Fonction";
// Activation and a first InitDonneeFax that creates the database take a while.
constexpr int kDelaiAppelMs = 120000;

volatile sig_atomic_t interrompu = 0;

GDBusConnection* Connexion() {
    GError* err = nullptr;
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!c) {
        std::string msg = err ? err->message : "?";
        g_clear_error(&err);
        throw ErreurVesko(429, "Bus de session injoignable : " + msg);
    }
    return c;
}

// The server's own error text is "<number> : <description>"; it is shown as is.
int AppelerSur(GDBusConnection* c, const std::string& methode,
               const std::vector<std::string>& arguments) {
    GVariant* params = nullptr;
    if (arguments.size() == 2)
        params = g_variant_new("(ss)", arguments[0].c_str(), arguments[1].c_str());
    GError* err = nullptr;
    GVariant* r =
        g_dbus_connection_call_sync(c, kNom, kChemin, kInterface, methode.c_str(), params, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, kDelaiAppelMs, nullptr, &err);
    if (!r) {
        if (err && g_dbus_error_is_remote_error(err)) g_dbus_error_strip_remote_error(err);
        std::cerr << "vesko-client: " << methode << " : " << (err ? err->message : "échec")
                  << std::endl;
        g_clear_error(&err);
        return 1;
    }
    g_variant_unref(r);
    return 0;
}

}  // namespace

int Appeler(const std::string& methode, const std::vector<std::string>& arguments) {
    GDBusConnection* c = Connexion();
    const int rc = AppelerSur(c, methode, arguments);
    g_object_unref(c);
    return rc;
}

int Tenir(const std::string& repert, const std::string& fichier_app, const OptionsTenue& o) {
    std::string dossier = repert;
    if (!dossier.empty() && dossier.back() != '/') dossier += '/';
    GDBusConnection* c = Connexion();
    if (AppelerSur(c, "InitDonneeFax", {dossier, fichier_app}) != 0) {
        g_object_unref(c);
        return 1;
    }
    std::signal(SIGINT, [](int) { interrompu = 1; });
    std::signal(SIGTERM, [](int) { interrompu = 1; });

    const auto debut = std::chrono::steady_clock::now();
    int rc = 0;
    while (!interrompu) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        if (o.jusqua_vide) {
            try {
                if (CompterJobs(dossier) == 0) break;
            } catch (const ErreurVesko&) {
                // The server may hold the file for a moment; look again.
            }
        }
        if (o.delai_max_s > 0 &&
            std::chrono::steady_clock::now() - debut > std::chrono::seconds(o.delai_max_s)) {
            std::cerr << "vesko-client: délai dépassé, la file n'est pas vide" << std::endl;
            rc = 2;
            break;
        }
    }
    if (o.quitter) AppelerSur(c, "Quit", {});
    g_object_unref(c);
    return rc;
}

}  // namespace vesko::client
