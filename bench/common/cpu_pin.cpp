/*
 * Shares out CPUs between concurrent benches and binds threads to them. Claiming takes one file
 * lock per CPU and remembers what this process holds; the ordered CPU list puts held CPUs first,
 * and split() cuts that list into a server part and a client part. The placement functions trim
 * and label the result, and the enter functions apply it to the calling thread.
 */
#include "common/cpu_pin.h"

#include <algorithm>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace vt::bench {
namespace {

std::vector<int> affinity()
{
    std::vector<int> out;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return out;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            out.push_back(cpu);
    return out;
}

// Guards both lists below.
std::mutex g_claim_mutex;
std::vector<int> g_claimed; // held by this process, lock descriptors left open
std::vector<int> g_allowed; // the affinity at the first claim: pinning later narrows it

// With the list {2, 5, 0, 1}, the server gets 5 and the client {2, 0, 1}. When pinned, the label
// stays empty for the caller to fill.
Placement split(size_t min_cpus)
{
    Placement p;
    // A load placement wants every CPU it can hold; a round trip two.
    claim_cpus(min_cpus > 2 ? CPU_SETSIZE : 2);
    std::vector<int> cpus = allowed_cpus();
    if (cpus.size() < min_cpus) {
        p.label = "unpinned: " + std::to_string(cpus.size()) + " CPU" +
                  (cpus.size() == 1 ? "" : "s") + " allowed";
        return p;
    }
    // The first allowed CPU is the (first) client's, the second the server's.
    p.server = {cpus[1]};
    for (size_t i = 0; i < cpus.size(); ++i)
        if (i != 1)
            p.client.push_back(cpus[i]);
    return p;
}

} // namespace

std::vector<int> claim_cpus(size_t n)
{
    std::lock_guard lock(g_claim_mutex);
    if (g_allowed.empty())
        g_allowed = affinity();
    for (int cpu : g_allowed) {
        // n counts CPUs held from earlier calls, so repeating a call claims nothing more once n
        // are held.
        if (g_claimed.size() >= n)
            break;
        // A second open of the same file would conflict with this process's own flock, so held
        // CPUs are skipped before trying.
        if (std::find(g_claimed.begin(), g_claimed.end(), cpu) != g_claimed.end())
            continue;
        const std::string path = "/tmp/vantrel-bench-cpu-" + std::to_string(cpu) + ".lock";
        // Close-on-exec keeps the lock from passing to programs the bench starts, which could
        // otherwise hold it after the bench ends.
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            continue;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            continue;
        }
        g_claimed.push_back(cpu); // fd stays open: the lock lasts as long as the process
    }
    std::vector<int> held = g_claimed;
    std::sort(held.begin(), held.end());
    return held;
}

std::vector<int> allowed_cpus()
{
    // Must come before the lock below: claim_cpus takes the same non-recursive mutex.
    std::vector<int> out = claim_cpus(2);
    std::lock_guard lock(g_claim_mutex);
    for (int cpu : g_allowed)
        if (std::find(out.begin(), out.end(), cpu) == out.end())
            out.push_back(cpu);
    return out;
}

bool pin_to_cpu(int cpu)
{
    return pin_to_cpus({cpu});
}

bool pin_to_cpus(const std::vector<int>& cpus)
{
    if (cpus.empty())
        return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Numbers outside the mask are dropped; if none remain, the empty mask makes the system call
    // fail.
    for (int cpu : cpus)
        if (cpu >= 0 && cpu < CPU_SETSIZE)
            CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

Placement round_trip_placement()
{
    Placement p = split(2);
    if (p.pinned()) {
        // Keeps only the first client CPU, since split() hands over all but the server's.
        p.client.resize(1);
        p.label = "client CPU " + std::to_string(p.client[0]) + ", server CPU " +
                  std::to_string(p.server[0]);
    }
    return p;
}

Placement shared_cpu_placement()
{
    Placement p = split(2);
    if (p.pinned()) {
        p.client.resize(1);
        p.server = p.client;
        p.label = "client and server on CPU " + std::to_string(p.client[0]);
    }
    return p;
}

std::vector<Placement> round_trip_placements()
{
    Placement split = round_trip_placement();
    if (!split.pinned())
        return {split};
    return {split, shared_cpu_placement()};
}

Placement load_placement()
{
    Placement p = split(4);
    if (p.pinned())
        p.label = "server CPU " + std::to_string(p.server[0]) + ", clients on the " +
                  std::to_string(p.client.size()) + " other CPUs";
    return p;
}

bool enter_server(const Placement& placement)
{
    return pin_to_cpus(placement.server);
}

bool enter_client(const Placement& placement)
{
    return pin_to_cpus(placement.client);
}

} // namespace vt::bench
