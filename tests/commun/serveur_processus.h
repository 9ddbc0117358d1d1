// The real server as one `vesko --automation` process started on a private
// bus, as the bus would start it, so that a test can signal it and read its
// exit status and its stderr.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "commun/bus_prive.h"

namespace vesko::test {

template <typename F>
bool AttendreQue(F condition, std::chrono::seconds delai) {
    const auto fin = std::chrono::steady_clock::now() + delai;
    while (std::chrono::steady_clock::now() < fin) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// One `vesko --automation` process on the bus, as the bus would start it.
class ServeurProcessus {
  public:
    // `systeme` holds its KEL.ini; its stderr goes to `sortie`.
    ServeurProcessus(const BusPrive& bus, const std::string& systeme, const std::string& sortie) {
        std::vector<std::string> env =
            EnvironnementAvec({{"DBUS_SESSION_BUS_ADDRESS", bus.Adresse()},
                               {"VESKO_SYSTEM_DIR", systeme},
                               {"VESKO_TIMER_MS", "200"}});
        std::vector<char*> e;
        for (auto& s : env) e.push_back(s.data());
        e.push_back(nullptr);
        const std::string exe = VeskoExecutable();
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(sortie.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) dup2(fd, 2);
            char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--automation"),
                            nullptr};
            execve(exe.c_str(), argv, e.data());
            _exit(127);
        }
        client_ = bus.NouveauClient();
        AttendreQue([&] { return NomPresent(client_, "Vesko.Fonction"); },
                    std::chrono::seconds(20));
    }
    ~ServeurProcessus() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (client_) g_object_unref(client_);
    }

    bool Init(const std::string& repert, const std::string& fichier_app) {
        return Appeler(client_, "InitDonneeFax",
                       g_variant_new("(ss)", repert.c_str(), fichier_app.c_str()))
            .ok;
    }
    // Reads the status (Vesko.Etat.Lire), which the server answers from its
    // event loop; whether it answered within `delai`.
    bool LireEtat(std::chrono::milliseconds delai) {
        GVariant* r = g_dbus_connection_call_sync(
            client_, "Vesko.Fonction", "/Vesko/Fonction", "Vesko.Etat", "Lire", nullptr, nullptr,
            G_DBUS_CALL_FLAGS_NONE, static_cast<int>(delai.count()), nullptr, nullptr);
        if (r == nullptr) return false;
        g_variant_unref(r);
        return true;
    }
    void Signal(int sig) { kill(pid_, sig); }
    pid_t Pid() const { return pid_; }
    GDBusConnection* Client() const { return client_; }
    // Calls Quit; whether it was answered.
    bool Quitter() { return Appeler(client_, "Quit").ok; }
    // The client leaves the bus: for a server it alone called, the last one.
    void Partir() {
        g_dbus_connection_close_sync(client_, nullptr, nullptr);
        g_object_unref(client_);
        client_ = nullptr;
    }
    // Waits (up to `delai`) for the process to end; its exit status, or -1
    // when it ended by a signal or did not end in time.
    int AttendreFin(std::chrono::seconds delai) {
        int statut = 0;
        const bool fini =
            AttendreQue([&] { return waitpid(pid_, &statut, WNOHANG) == pid_; }, delai);
        if (!fini) return -2;
        pid_ = 0;
        return WIFEXITED(statut) ? WEXITSTATUS(statut) : -1;
    }

  private:
    pid_t pid_ = 0;
    GDBusConnection* client_ = nullptr;
};

}  // namespace vesko::test
