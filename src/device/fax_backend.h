// A kind of fax device behind a port: what the Fax control drives. Each port
// number maps to one device through section [Ports] of KEL.ini (key = the port
// number, value = the device, read by PeripheriqueDuPort); OuvrirPeripherique
// turns that value into a backend. Kinds: "simulation[:script]"
// (fax_simulation.h), "loopback[:DIR]" (the software fax line,
// loopback/loopback.h), "modem:..." (a Class 1 modem, modem/modem.h) and
// "sip:..." (fax over IP, sip/sip.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vesko {

// What an action is given: the control's properties at the moment it starts.
struct ParametresFax {
    int comm_port = 0;
    int fax_speed = 5;
    bool tone_dial = true;
    bool page_headers = false;
    std::string phone_number;
    std::string pic_file_name;
    std::string fax_file_name;
};

// How an action ended. pages and code_vitesse describe the last transmission;
// -1 leaves the control's previous values unchanged.
struct FinAction {
    int fax_error = 0;
    int pages = -1;
    int code_vitesse = -1;
};

class FaxBackend {
  public:
    using RappelFin = std::function<void(FinAction)>;

    virtual ~FaxBackend() = default;

    // Brings the device up for the port; false leaves the port closed.
    virtual bool Ouvrir() = 0;
    virtual void Fermer() = 0;

    // Starts action `code` (1, 3, 4, 6 or 8). `fin` runs exactly once, on the
    // server's thread, through PosterSurBoucle (so it wakes a waiting loop),
    // never from inside Demarrer itself.
    virtual void Demarrer(int code, const ParametresFax& p, RappelFin fin) = 0;

    // Ends the action under way as soon as possible; its `fin` still runs,
    // or is dropped if the backend is being destroyed.
    virtual void Annuler() = 0;
};

// Makes the backend for a [Ports] value; nullptr when the value names no known
// device kind (the port then does not open).
std::unique_ptr<FaxBackend> OuvrirPeripherique(const std::string& valeur_port);

// Which backend a port number gets. The default reads [Ports] of KEL.ini;
// tests install their own.
using FabriqueBackend = std::function<std::unique_ptr<FaxBackend>(int port)>;
void InstallerFabriqueBackend(FabriqueBackend f);  // empty function: the default
std::unique_ptr<FaxBackend> CreerBackend(int port);

}  // namespace vesko
