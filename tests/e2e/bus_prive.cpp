#include "bus_prive.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vesko::test {

BusPrive::BusPrive(const std::vector<std::pair<std::string, std::string>>& environnement) {
    char modele[] = "/tmp/vesko-bus-XXXXXX";
    dossier_ = mkdtemp(modele);
    const std::string donnees = dossier_ + "/donnees";
    const std::string services = donnees + "/dbus-1/services";
    std::filesystem::create_directories(services);

    for (const auto& [k, v] : environnement) setenv(k.c_str(), v.c_str(), 1);
    setenv("XDG_DATA_HOME", donnees.c_str(), 1);
    const std::string vesko = std::string(VESKO_BINARY_DIR) + "/vesko";
    EXPECT_EQ(system((vesko + " --regserver").c_str()), 0);

    const std::string config = dossier_ + "/bus.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type>\n"
           "<listen>unix:dir="
        << dossier_
        << "</listen>\n"
           "<servicedir>"
        << services
        << "</servicedir>\n"
           "<policy context=\"default\"><allow send_destination=\"*\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";

    int tube[2];
    EXPECT_EQ(pipe(tube), 0);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(tube[1], 1);
        close(tube[0]);
        execlp("dbus-daemon", "dbus-daemon", ("--config-file=" + config).c_str(), "--nofork",
               "--print-address=1", nullptr);
        _exit(127);
    }
    close(tube[1]);
    char tampon[512];
    std::string lu;
    while (lu.find('\n') == std::string::npos) {
        ssize_t n = read(tube[0], tampon, sizeof tampon);
        if (n <= 0) break;
        lu.append(tampon, n);
    }
    close(tube[0]);
    adresse_ = lu.substr(0, lu.find('\n'));
    EXPECT_FALSE(adresse_.empty()) << "dbus-daemon did not start";
}

BusPrive::~BusPrive() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dossier_, ec);
}

GDBusConnection* BusPrive::Connecter() const {
    GError* err = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* c =
        g_dbus_connection_new_for_address_sync(adresse_.c_str(), flags, nullptr, nullptr, &err);
    EXPECT_NE(c, nullptr) << (err ? err->message : "");
    g_clear_error(&err);
    return c;
}

bool BusPrive::Appeler(GDBusConnection* c, const char* methode, GVariant* params,
                       std::string* erreur) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(c, "Vesko.Fonction", "/Vesko/Fonction",
                                              "Vesko._Fonction", methode, params, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &err);
    if (r) {
        g_variant_unref(r);
        return true;
    }
    if (erreur && err) {
        gchar* nom = g_dbus_error_get_remote_error(err);
        g_dbus_error_strip_remote_error(err);
        *erreur = std::string(nom ? nom : "") + " " + err->message;
        g_free(nom);
    }
    g_clear_error(&err);
    return false;
}

bool BusPrive::ServeurPresent() const {
    GDBusConnection* c = Connecter();
    GVariant* r = g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "Vesko.Fonction"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    gboolean present = FALSE;
    if (r) {
        g_variant_get(r, "(b)", &present);
        g_variant_unref(r);
    }
    g_object_unref(c);
    return present;
}

bool BusPrive::AttendreFinServeur(int delai_ms) const {
    const auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(delai_ms);
    while (std::chrono::steady_clock::now() < fin) {
        if (!ServeurPresent()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace vesko::test
