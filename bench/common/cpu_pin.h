// CPU placement for round-trip and load benchmarks: a client and the daemon it talks to, each on
// CPUs of its own, so that a figure shows the work of both sides rather than the scheduler
// moving them onto one CPU and back (an unpinned ping-pong on a busy machine costs several
// times a pinned one, and that would hide the library's share of a round trip).
#pragma once

#include <string>
#include <vector>

namespace vt::bench {

// The CPUs this process may run on: first those it holds for itself (claim_cpus; two are
// claimed on the first call), then the others, lowest first within each part. A bench that
// takes its CPUs from the front of this list does not share them with another bench running
// at the same time, as long as there are CPUs enough for both.
std::vector<int> allowed_cpus();

// Claims up to n allowed CPUs that no other bench holds, each by an exclusive lock on
// /tmp/vantrel-bench-cpu-<N>.lock kept until this process ends, and returns all the CPUs this
// process holds (fewer than n when the others are taken).
std::vector<int> claim_cpus(size_t n);

// Binds the calling thread (and the threads and processes it starts afterwards) to one CPU.
// False when the system refuses.
bool pin_to_cpu(int cpu);

// The same for a set of CPUs; an empty set leaves the thread as it is.
bool pin_to_cpus(const std::vector<int>& cpus);

// Where the two sides of a benchmark run: the server (a daemon, a fake's threads, the floor's
// server thread) on `server`, the clients on `client`, disjoint but for shared_cpu_placement()
// where both are the same one CPU. Both empty when the
// process may use too few CPUs to keep them apart: then every side runs where the scheduler
// puts it, and `label` says so.
struct Placement {
    std::vector<int> server, client;
    std::string label; // for row labels: "client CPU 0, server CPU 1", "unpinned: 1 CPU allowed"
    bool pinned() const { return !server.empty(); }
};

// One client and one server, one CPU each; unpinned with fewer than 2 CPUs.
Placement round_trip_placement();

// One client and one server sharing one CPU: each exchange is two switches on that CPU and no
// wake-up of another. Where waking an idle CPU is dear (a virtual machine's idle CPU wakes in
// tens of microseconds) this placement is the one that shows the library's own work; on a
// device's cores the other is nearer the truth, so round-trip rows are given in both.
Placement shared_cpu_placement();

// The placements of round-trip rows: separate CPUs, then one shared CPU; only the unpinned one
// with fewer than 2 CPUs.
std::vector<Placement> round_trip_placements();

// Many client processes against one single-threaded server: the server on one CPU, the clients
// on all the others (run_load puts each client process on one of them in turn); unpinned with
// fewer than 4 CPUs (the clients need several of their own).
Placement load_placement();

// Moves the calling thread to the server's or the clients' CPUs. False when the system refuses;
// true and nothing done when unpinned.
bool enter_server(const Placement& placement);
bool enter_client(const Placement& placement);

// Runs start() on the server's CPUs and returns on the clients': what start() creates (threads,
// processes) stays on the server's CPUs.
template <typename F> auto start_on_server(const Placement& placement, F&& start)
{
    enter_server(placement);
    auto started = start();
    enter_client(placement);
    return started;
}

} // namespace vt::bench
