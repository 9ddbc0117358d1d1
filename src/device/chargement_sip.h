// The SIP device, loaded on first use.
//
// The SIP user agent (device/sip/) and the libraries under it (sofia-sip,
// and through it libssl and libcrypto) are built into a module of their
// own, vesko-sip.so, installed beside the converter (device/annexes.h): a
// server whose ports are modems or the software line never maps them. The
// factory (fabrique.h) loads the module when a `sip:` port is opened, once
// per process, and asks its one entry point for the device.
//
// The module leaves the symbols of the floors below undefined (the device's
// base, the T.30 set-up, reporting, settings): they bind at loading to the
// program's own, which the program links and exports for it (the build's
// vesko_hote_sip), so that module and program share one state.
#pragma once

#include <memory>
#include <string>

#include "device/peripherique.h"

namespace vesko {

inline constexpr const char* kNomModuleSip = "vesko-sip.so";

// The module's entry point, with C linkage so that dlsym finds it by this
// name: the device for `argument` (what follows "sip:"), owned by the
// caller; nullptr when the options cannot be used.
inline constexpr const char* kEntreeModuleSip = "VeskoCreerPeripheriqueSip";
using EntreeModuleSip = Peripherique* (*)(const char* argument);

// The device made by the module for `argument`; nullptr, said once through
// signalement with the path and the loader's reason, when the module is
// missing or cannot be loaded (the port then does not open, as for options
// that cannot be used).
std::unique_ptr<Peripherique> ChargerPeripheriqueSip(const std::string& argument);

}  // namespace vesko
