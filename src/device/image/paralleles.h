// How much of one document's work may run side by side on this machine.
#pragma once

namespace vesko {

// Processors this process may run on (its affinity), at least one.
int ProcesseursDisponibles();

// Most processes decoding pages of one document at once, and most threads
// sharing the work on one page (coding it, scaling its picture): one per
// processor, at most four, so that one document leaves the rest of a large
// machine to the others.
inline constexpr int kParallelesMax = 4;
int ParallelesParDocument();

}  // namespace vesko
