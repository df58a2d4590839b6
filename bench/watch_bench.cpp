// Watch on vantreld, side by side in alternating rounds:
// - W2, writers unaffected: the p99 of a set's round trip with 50 stopped subscribers (processes
//   that subscribed to everything and were then stopped with SIGSTOP) against the same with none;
// - W3, latency: from sending a set (sync byte 0) to the subscriber's watch descriptor becoming
//   readable, against the set's own round trip (send to answer), median of each.
// The client side (writer and subscriber) runs on the client's CPU, the daemon on the server's,
// first on separate CPUs, then on one shared CPU.
#include "common/bench.h"
#include "common/cpu_pin.h"
#include "common/vantreld.h"

#include "harness/sandbox.h"
#include "harness/vantreld_daemon.h"

#include <vantrel/watch.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRounds = 5;
constexpr int kSets = 2000;
constexpr int kSubscribers = 50;
constexpr const char* kName = "root.Network.DNS.Domain";

double now_ns()
{
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A subscription to everything from a raw socket: the subscribe request as the format has it.
std::string subscribe_all()
{
    vt::test::Frame f;
    f.u8(11).u8(1).u16(0).u16(0).u8(0);
    for (int i = 0; i < 16; ++i)
        f.u8(0);
    f.u16(1).str16("root");
    return f.done();
}

// kSubscribers children that subscribe and then stop themselves.
std::vector<pid_t> stopped_subscribers()
{
    std::vector<pid_t> pids;
    for (int i = 0; i < kSubscribers; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            vt::test::RawClient c;
            // The subscription's first frame: the daemon has taken it (and its snapshot) and
            // the writer meets only its offering of events, as with any stopped subscriber.
            std::string hello;
            if (!c.connected() || !c.send(subscribe_all()) || !c.receive(&hello))
                _exit(1);
            raise(SIGSTOP);
            _exit(0);
        }
        int st = 0;
        if (pid > 0 && waitpid(pid, &st, WUNTRACED) == pid && WIFSTOPPED(st))
            pids.push_back(pid);
    }
    return pids;
}

void end(const std::vector<pid_t>& pids)
{
    for (pid_t pid : pids) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// The round trips of kSets sets, in nanoseconds.
std::vector<double> set_times(vt::test::RawClient& c)
{
    std::vector<double> t;
    for (int i = 0; i < kSets; ++i) {
        const std::string req = vt::test::set_request(kName, "d" + std::to_string(i) + ".example");
        const double start = now_ns();
        std::string payload;
        if (!c.send(req) || !c.receive(&payload))
            return {};
        t.push_back(now_ns() - start);
    }
    return t;
}

// W2 and W3 with the daemon and the clients placed as `placement` says.
bool run_rows(const vt::bench::Placement& placement)
{
    const std::string state = vt::harness::make_temp_dir("state") + "/state";
    auto daemon = vt::bench::start_on_server(
        placement, [&] { return vt::bench::start_vantreld(vt::test::device_defs(), state); });
    if (!daemon)
        return false;
    vt::test::RawClient writer;

    std::vector<double> with, without;
    for (int r = 0; r < kRounds; ++r) {
        without.push_back(percentile(set_times(writer), 0.99));
        const auto pids = stopped_subscribers();
        with.push_back(percentile(set_times(writer), 0.99));
        end(pids);
    }
    vt::bench::emit_rounds_row("W2 set p99 with 50 stopped subscribers vs none, " + placement.label,
                               with, without, 1000, "us", "<= 1.1");

    const char* prefixes[] = {kName};
    VantrelWatch* watch = vantrel_watch_new(prefixes, 1, nullptr, nullptr);
    if (!watch)
        return false;
    VantrelWatchEvent e;
    auto drain = [&] {
        while (vantrel_watch_next(watch, &e, nullptr) == 1) {
        }
    };
    while (vantrel_watch_wait(watch, 5000) == 1 && vantrel_watch_next(watch, &e, nullptr) == 1 &&
           e.kind != VANTREL_WATCH_SNAPSHOT_END) {
    }
    std::vector<double> to_event, round_trip;
    int n = 0;
    for (int r = 0; r < kRounds; ++r) {
        std::vector<double> ev, rt;
        for (int i = 0; i < kSets / 4; ++i) {
            const std::string req =
                vt::test::set_request(kName, "w" + std::to_string(n++) + ".example");
            std::string payload;
            double start = now_ns();
            writer.send(req);
            pollfd p{vantrel_watch_fd(watch), POLLIN, 0};
            poll(&p, 1, 5000);
            ev.push_back(now_ns() - start);
            writer.receive(&payload);
            drain();
            const std::string again =
                vt::test::set_request(kName, "w" + std::to_string(n++) + ".example");
            start = now_ns();
            writer.send(again);
            writer.receive(&payload);
            rt.push_back(now_ns() - start);
            poll(&p, 1, 5000);
            drain();
        }
        to_event.push_back(percentile(ev, 0.5));
        round_trip.push_back(percentile(rt, 0.5));
    }
    vt::bench::emit_rounds_row("W3 legacy set to watch fd readable vs the set's round trip, " +
                                   placement.label,
                               to_event, round_trip, 1000, "us", "<= 1.2");
    vantrel_watch_free(watch);
    return true;
}

} // namespace

int main(int, char**)
{
    vt::harness::enter_sandbox();
    // Separate CPUs, then one shared CPU, as the other round-trip rows.
    for (const vt::bench::Placement& placement : vt::bench::round_trip_placements()) {
        vt::bench::enter_client(placement);
        if (!run_rows(placement))
            return 1;
    }
    return 0;
}
