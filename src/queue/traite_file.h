// One cycle of the send queue, the send attempts of one job, and the recording
// of its outcome.
#pragma once

#include <string>

namespace vesko {

void TraiteFile();

}  // namespace vesko
