// How much of this machine one document's work takes: the processors it may
// run on side by side, and the address space it has.
#pragma once

#include <functional>

namespace vesko {

// Processors this process may run on (its affinity), at least one.
int ProcesseursDisponibles();

// Bytes of address space this process has mapped now (0 when it cannot be
// read): what a limit on its address space is counted from.
unsigned long long EspaceAdresses();

// Most processes decoding the pages of one document at once: one per
// processor, at most four, so that one document leaves the rest of a large
// machine to the others. Each holds a page of its own (about 9 MB for A4);
// a fifth did not make the 20-page PDF of the benchmarks measurably faster,
// its page with a photograph (decoded, scaled, diffused and coded by one
// worker) bounding the time whatever the others do.
inline constexpr int kOuvriersMax = 4;
int OuvriersParDocument();

// Most threads sharing the work on one page (scaling its picture, coding
// it): one per processor, at most four.
inline constexpr int kFilsParPageMax = 4;
int FilsParPage();

// Runs tache(0) to tache(n - 1), tache(0) in the caller and each other on a
// thread of its own, and returns once all are done. A thread that cannot be
// had (no memory for its stack, too many threads) leaves its task to the
// caller: the work is slower, never lost.
void EnParallele(int n, const std::function<void(int)>& tache);

}  // namespace vesko
