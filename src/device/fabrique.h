// The factory of devices, above every kind it makes: which kind a [Ports]
// value of KEL.ini names (key = the port number, value = the device, read by
// PeripheriqueDuPort), and the device made for it. Kinds:
// "simulation[:script]" (fax_simulation.h), "loopback[:DIR]" (the software
// fax line, loopback/peripherique_loopback.h), "modem:..." (a Class 1 modem,
// modem/peripherique_modem.h) and "sip:..." (fax over IP, sip/peripherique_sip.h,
// loaded from its module on first use: chargement_sip.h),
// told apart by TypePeripherique.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "device/peripherique.h"
#include "device/type_peripherique.h"

namespace vesko {

// Makes the device for a [Ports] value; nullptr when the value names no known
// device kind (the port then does not open).
std::unique_ptr<Peripherique> OuvrirPeripherique(const std::string& valeur_port);

// Which device a port number gets. The default reads [Ports] of KEL.ini;
// tests install their own.
using FabriquePeripherique = std::function<std::unique_ptr<Peripherique>(int port)>;
void InstallerFabriquePeripherique(FabriquePeripherique f);  // empty function: the default
std::unique_ptr<Peripherique> CreerPeripherique(int port);

}  // namespace vesko
