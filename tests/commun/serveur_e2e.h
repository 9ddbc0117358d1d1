// What the end-to-end tests share: the real server started through a private
// bus, and calls of Vesko._Fonction on it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "commun/bus_prive.h"

namespace vesko::test {

// A private bus with the server registered on it, and one client connection.
class ServeurE2E {
  public:
    explicit ServeurE2E(std::map<std::string, std::string> environnement)
        : bus_(std::move(environnement)) {
        bus_.Enregistrer();
        bus_.Demarrer();
        client_ = bus_.NouveauClient();
    }
    ~ServeurE2E() {
        if (client_) g_object_unref(client_);
    }

    // Calls a method; on failure puts the D-Bus error name and message in *erreur.
    bool Appeler(const char* methode, GVariant* params = nullptr, std::string* erreur = nullptr) {
        const ResultatAppel r = test::Appeler(client_, methode, params);
        if (!r.ok && erreur) *erreur = r.nom_erreur + ": " + r.message;
        return r.ok;
    }
    bool InitDonneeFax(const std::string& repert, const std::string& fichier_app) {
        return Appeler("InitDonneeFax", g_variant_new("(ss)", repert.c_str(), fichier_app.c_str()));
    }
    // Quit, then waits until the server has left the bus.
    bool Quitter() { return Appeler("Quit") && AttendreDisparition(client_, "Vesko.Fonction"); }

  private:
    BusPrive bus_;
    GDBusConnection* client_ = nullptr;
};

}  // namespace vesko::test
