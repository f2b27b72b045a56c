// How many threads a run may use: the one answer every front end, the engine
// and the batch run and its report share.
#pragma once

namespace vesk {

// The number of CPUs this process may run on (its affinity mask), at least 1.
int availableCpuCount();

// Resolves a requested thread count: 0 or less means every available CPU.
int resolveThreadCount(int requested);

}  // namespace vesk
