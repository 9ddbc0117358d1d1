// A private session bus for end-to-end tests: its own dbus-daemon whose
// service directory holds the activation file that `vesko --regserver` writes,
// so that calling Vesko.Fonction starts the real server through the bus. The
// daemon passes this process's environment to the server it activates.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace vesko::test {

class BusPrive {
  public:
    // `environnement` is set in this process before the daemon starts, so the
    // activated server inherits it.
    explicit BusPrive(const std::vector<std::pair<std::string, std::string>>& environnement = {});
    ~BusPrive();

    const std::string& adresse() const { return adresse_; }
    // A new client connection to the bus (the caller unrefs it).
    GDBusConnection* Connecter() const;

    // Calls a method of Vesko._Fonction; on failure returns false and puts the
    // D-Bus error name and message in *erreur.
    static bool Appeler(GDBusConnection* c, const char* methode, GVariant* params,
                        std::string* erreur = nullptr);
    // Whether Vesko.Fonction has an owner now.
    bool ServeurPresent() const;
    // Waits (bounded) until Vesko.Fonction has no owner.
    bool AttendreFinServeur(int delai_ms = 20000) const;

  private:
    std::string dossier_;
    std::string adresse_;
    pid_t pid_ = -1;
};

}  // namespace vesko::test
