// The converter's side of the client's preview (device/image/demande_apercu.h):
// the picture converted as a send converts it, then sent over the software
// line to a virtual fax machine that declares the page length the job's far
// end takes (the pages fitted by the call's own code), and the received
// pages written as PNG; or the pages of a fax file kept as sent.
#pragma once

#include <string>
#include <vector>

#include "device/image/demande_apercu.h"

namespace vesko {

// Makes the preview of `demande` and returns the PNG files' paths. Raises
// ErreurVesko: the picture is missing or unreadable (the device's error
// texts), the call failed, the PNG files cannot be written.
std::vector<std::string> RendreApercu(const DemandeApercu& demande);

}  // namespace vesko
