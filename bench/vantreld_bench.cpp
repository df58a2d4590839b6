// vantreld throughput and latency against redis-server on a unix socket, in the same run.
//
// Both servers are driven by the same load generator (common/load.h): N client processes, each
// with one connection of its own, one request at a time. Ours: each process loops
// legacy_cli_getCustomParam (or legacy_cli_setCustomParam) against vantreld serving
// examples/device.defs. Anchor: each process loops GET (or SET) of a key of the same name and
// value over RESP against a redis-server with persistence off. The two servers run on one CPU,
// the client processes on the others (unpinned on a machine with few CPUs). Ours and the anchor
// alternate in rounds; a row is the round with the median ratio.
#include "common/bench.h"
#include "common/cpu_pin.h"
#include "common/load.h"
#include "common/vantreld.h"

#include "harness/process.h"
#include "harness/sandbox.h"

#include <vantrel/legacy.h>

#include <glib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kName = "root.Network.HostName";
constexpr const char* kValue = "camera-0001"; // its value in examples/device.defs
constexpr double kSeconds = 1.0;              // per round and side
constexpr int kRounds = 3;

std::string set_value(int index)
{
    return "bench-" + std::to_string(index);
}

vt::bench::Request our_client(bool set, int index)
{
    auto options = std::make_shared<Options>();
    legacy_cli_resetOptions(options.get());
    if (set)
        return [options, value = set_value(index)] {
            int err = 0;
            legacy_cli_setCustomParam(kName, value.c_str(), options.get(), &err);
            return err == 0;
        };
    return [options] {
        int err = 0;
        char* v = legacy_cli_getCustomParam(kName, options.get(), &err);
        const bool right = err == 0 && v && std::string(v) == kValue;
        g_free(v);
        return right;
    };
}

vt::bench::Request redis_client(const std::string& socket_path, bool set, int index)
{
    auto conn = std::make_shared<vt::bench::RespClient>(socket_path);
    if (!conn->connected())
        return {};
    using vt::bench::RespClient;
    if (set)
        return [conn, wire = RespClient::encode({"SET", kName, set_value(index)})] {
            std::string reply;
            return conn->command(wire, &reply) && reply == "OK";
        };
    return [conn, wire = RespClient::encode({"GET", kName})] {
        std::string reply;
        return conn->command(wire, &reply) && reply == kValue;
    };
}

struct Rounds {
    std::vector<double> rps, p99_ms;
    bool ok = true;
    void add(const vt::bench::LoadResult& r)
    {
        ok = ok && r.ok;
        rps.push_back(r.rps);
        p99_ms.push_back(r.p99_ms);
    }
};

} // namespace

int main(int, char**)
{
    vt::harness::enter_sandbox();
    const vt::bench::Placement placement = vt::bench::load_placement();
    std::string state = vt::harness::make_temp_dir("state") + "/state";
    auto daemon = vt::bench::start_on_server(
        placement, [&] { return vt::bench::start_vantreld(vt::test::device_defs(), state); });
    if (!daemon)
        return 1;
    bool have_redis = access("/usr/bin/redis-server", X_OK) == 0;
    std::string rdir = vt::harness::make_temp_dir("redis");
    std::string rsock = rdir + "/redis.sock";
    std::unique_ptr<vt::harness::Process> redis;
    if (have_redis) {
        redis = vt::bench::start_on_server(placement, [&] {
            return vt::harness::Process::start({"/usr/bin/redis-server", "--port", "0",
                                                "--unixsocket", rsock, "--save", "", "--appendonly",
                                                "no", "--dir", rdir});
        });
        have_redis = redis && vt::harness::wait_for_socket(rsock);
    }
    if (have_redis) {
        vt::bench::RespClient setup(rsock);
        std::string reply;
        have_redis = setup.command(vt::bench::RespClient::encode({"SET", kName, kValue}), &reply);
    }
    if (!have_redis)
        std::fprintf(stderr, "redis-server missing or not answering: rows without an anchor\n");
    std::fprintf(stderr, "vantreld bench: %s\n", placement.label.c_str());

    for (bool set : {false, true}) {
        for (int n : {1, 8, 64}) {
            Rounds ours, anchor;
            for (int r = 0; r < kRounds; ++r) {
                ours.add(vt::bench::run_load(n, kSeconds, placement,
                                             [set](int i) { return our_client(set, i); }));
                if (have_redis)
                    anchor.add(vt::bench::run_load(n, kSeconds, placement, [&](int i) {
                        return redis_client(rsock, set, i);
                    }));
            }
            const std::string what = set ? "set" : "get";
            const std::string command = set ? "SET" : "GET";
            if (!ours.ok || !anchor.ok) {
                std::fprintf(stderr, "%s x%d: a client failed (%s)\n", what.c_str(), n,
                             ours.ok ? "redis" : "vantreld");
                continue;
            }
            for (int r = 0; r < kRounds; ++r)
                std::fprintf(stderr,
                             "%s x%d round %d: vantreld %.0f req/s (p99 %.3f ms), redis %.0f "
                             "req/s (p99 %.3f ms)\n",
                             what.c_str(), n, r, ours.rps[r], ours.p99_ms[r],
                             have_redis ? anchor.rps[r] : 0.0, have_redis ? anchor.p99_ms[r] : 0.0);
            const std::string shape = std::to_string(n) + " client processes, one connection each";
            vt::bench::emit_rounds_row("vantreld " + what + " via legacy_cli vs redis " + command +
                                           ", " + shape + ", " + placement.label,
                                       ours.rps, anchor.rps, 1.0, "req/s", ">= 1");
            if (n == 64)
                vt::bench::emit_rounds_row("vantreld " + what + " p99 latency vs redis " + command +
                                               ", " + shape,
                                           ours.p99_ms, anchor.p99_ms, 1.0, "ms", "");
        }
    }
    if (redis)
        redis->stop();
    daemon->stop();
    return 0;
}
