#include "device/image/paralleles.h"

#include <sched.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace vesko {

int ProcesseursDisponibles() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    return ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? std::max(1, CPU_COUNT(&cpus)) : 1;
}

int OuvriersParDocument() { return std::min(ProcesseursDisponibles(), kOuvriersMax); }

int FilsParPage() { return std::min(ProcesseursDisponibles(), kFilsParPageMax); }

void EnParallele(int n, const std::function<void(int)>& tache) {
    std::vector<std::thread> fils;
    std::vector<int> ici = {0};
    for (int k = 1; k < n; ++k) {
        try {
            fils.emplace_back(tache, k);
        } catch (const std::system_error&) {
            ici.push_back(k);
        }
    }
    for (int k : ici) tache(k);
    for (std::thread& f : fils) f.join();
}

}  // namespace vesko
