// One cycle of the send queue, the send attempts of one job, and the recording
// of its outcome.
#pragma once

#include <string>

#include "device/fax_control.h"

namespace vesko {

// One cycle over the queue; `fax` gives the control each send goes through.
void TraiteFile(const FournisseurFax& fax);

}  // namespace vesko
