/*
 * Chooses the fax device for a port: an installed factory decides if there is one, otherwise the
 * port's setting is read and its leading word selects the backend to create.
 */
#include "device/fax_backend.h"

#include <string_view>
#include <utility>

#include "device/fax_simulation.h"
#include "device/loopback/loopback.h"
#include "device/modem/modem.h"
#include "device/sip/sip.h"
#include "settings/reglages_poste.h"
#include "util/texte.h"

namespace vesko {

namespace {

// Built on first use, so it is ready even if a factory is installed during static initialisation.
FabriqueBackend& Fabrique() {
    static FabriqueBackend f;
    return f;
}

// The device kind at the head of a [Ports] value, then ':' and its argument.
bool EstGenre(std::string_view valeur, std::string_view genre, std::string& argument) {
    // The word must end the value or be followed by ':'. "sip:x" gives the argument "x", "sip" an
    // empty one, and "sipx" does not match.
    if (!CommenceParSansCasse(valeur, genre)) {
        return false;
    }
    std::string_view reste = valeur.substr(genre.size());
    if (reste.empty()) {
        argument.clear();
        return true;
    }
    if (reste.front() != ':') return false;
    argument = std::string(reste.substr(1));
    return true;
}

}  // namespace

std::unique_ptr<FaxBackend> OuvrirPeripherique(const std::string& valeur_port) {
    std::string argument;
    if (EstGenre(valeur_port, "simulation", argument)) {
        // The simulation is looked up by the whole value, not by the argument.
        return CreerBackendSimule(PeripheriqueSimuleNomme(valeur_port));
    }
    if (EstGenre(valeur_port, "loopback", argument)) {
        return CreerBackendLoopback(argument);
    }
    if (EstGenre(valeur_port, "modem", argument)) {
        return CreerBackendModem(argument);
    }
    if (EstGenre(valeur_port, "sip", argument)) {
        return CreerBackendSip(argument);
    }
    return nullptr;
}

void InstallerFabriqueBackend(FabriqueBackend f) { Fabrique() = std::move(f); }

std::unique_ptr<FaxBackend> CreerBackend(int port) {
    // A null result from an installed factory is final; the settings are not tried.
    if (Fabrique()) return Fabrique()(port);
    return OuvrirPeripherique(PeripheriqueDuPort(std::to_string(port)));
}

}  // namespace vesko
