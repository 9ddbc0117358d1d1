#include "device/fabrique.h"

#include <utility>

#include "device/chargement_sip.h"
#include "device/fax_simulation.h"
#include "device/loopback/peripherique_loopback.h"
#include "device/modem/peripherique_modem.h"
#include "settings/reglages_poste.h"

namespace vesko {

namespace {

FabriquePeripherique& Fabrique() {
    static FabriquePeripherique f;
    return f;
}

}  // namespace

std::unique_ptr<Peripherique> OuvrirPeripherique(const std::string& valeur_port) {
    const TypePort type = TypePeripherique(valeur_port);
    switch (type.genre) {
        case GenrePeripherique::Simulation:
            return CreerPeripheriqueSimule(PeripheriqueSimuleNomme(valeur_port));
        case GenrePeripherique::Loopback:
            return CreerPeripheriqueLoopback(type.argument);
        case GenrePeripherique::Modem:
            return CreerPeripheriqueModem(type.argument);
        case GenrePeripherique::Sip:
            return ChargerPeripheriqueSip(type.argument);
        case GenrePeripherique::Inconnu:
            break;
    }
    return nullptr;
}

void InstallerFabriquePeripherique(FabriquePeripherique f) { Fabrique() = std::move(f); }

std::unique_ptr<Peripherique> CreerPeripherique(int port) {
    if (Fabrique()) return Fabrique()(port);
    return OuvrirPeripherique(PeripheriqueDuPort(std::to_string(port)));
}

}  // namespace vesko
