// CPU placement for round-trip benchmarks: a client and the daemon it talks to, each on a CPU of
// its own, so that a figure shows the work of both sides rather than the scheduler moving them
// onto one CPU and back.
#pragma once

#include <vector>

namespace vt::bench {

// The CPUs this process may run on, lowest first.
std::vector<int> allowed_cpus();

// Binds the calling thread (and the threads and processes it starts afterwards) to one CPU.
// False when the system refuses.
bool pin_to_cpu(int cpu);

} // namespace vt::bench
