// The entry point of the SIP module (device/chargement_sip.h).
#include <exception>
#include <string>
#include <type_traits>

#include "device/chargement_sip.h"
#include "device/sip/peripherique_sip.h"
#include "util/signalement.h"

extern "C" vesko::Peripherique* VeskoCreerPeripheriqueSip(const char* argument) {
    // Nothing may leave a C function: a failure to make the device is a
    // port that does not open, said where it happens.
    try {
        return vesko::CreerPeripheriqueSip(argument).release();
    } catch (const std::exception& e) {
        vesko::SignalerPanne(vesko::Priorite::Erreur, "module sip",
                             std::string("port SIP impossible : ") + e.what());
        return nullptr;
    }
}

static_assert(std::is_same_v<decltype(&VeskoCreerPeripheriqueSip), vesko::EntreeModuleSip>);
