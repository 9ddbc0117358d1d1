#include "device/image/paralleles.h"

#include <sched.h>

#include <algorithm>

namespace vesko {

int ProcesseursDisponibles() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    return ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? std::max(1, CPU_COUNT(&cpus)) : 1;
}

int OuvriersParDocument() { return std::min(ProcesseursDisponibles(), kOuvriersMax); }

int FilsParPage() { return std::min(ProcesseursDisponibles(), kFilsParPageMax); }

}  // namespace vesko
