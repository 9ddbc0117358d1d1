#include "device/image/paralleles.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

namespace vesko {

int ProcesseursDisponibles() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    return ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? std::max(1, CPU_COUNT(&cpus)) : 1;
}

unsigned long long EspaceAdresses() {
    // /proc/self/statm: the size of the address space, in pages, first.
    FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long long pages = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return pages * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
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
