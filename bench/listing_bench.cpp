// Listing a large group from the command line against reading a hash of the same size from
// redis, in the same run.
//
// Ours: `vantrelclient list root.Big` and `vantrelclient dump root.Big` as processes, against
// vantreld serving one generated group of kEntries integer parameters. Anchor: `redis-cli
// HGETALL big` of a hash of kEntries fields, against a redis-server on a unix socket with
// persistence off. Each figure is the wall time of one whole process (start, requests, output),
// measured kRuns times in alternating order; the rows compare medians, min and max are printed.
// The servers run on one CPU, the clients on another.
//
// VANTRELCLIENT=PATH measures another build of the client against the same daemon.
#include "common/bench.h"
#include "common/cpu_pin.h"
#include "common/vantreld.h"

#include "harness/process.h"
#include "harness/sandbox.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kEntries = 10000;
constexpr int kRuns = 7;

// Wall time of one run of argv in milliseconds, or -1 when it failed or printed fewer than
// lines lines.
double timed_run(const std::vector<std::string>& argv, size_t lines)
{
    const auto t0 = Clock::now();
    const vt::harness::RunResult r = vt::harness::run(argv, {}, nullptr, std::chrono::seconds(120));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const size_t got = static_cast<size_t>(std::count(r.output.begin(), r.output.end(), '\n'));
    if (r.status != 0 || got < lines) {
        std::fprintf(stderr, "%s: status %d, %zu lines of %zu\n%.400s\n", argv[0].c_str(), r.status,
                     got, lines, r.output.c_str());
        return -1;
    }
    return ms;
}

std::string param_name(int i)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "P%05d", i);
    return buf;
}

void report(const std::string& what, const vt::bench::Spread& ours, const vt::bench::Spread& anchor)
{
    std::fprintf(stderr,
                 "%s: ours %.2f / %.2f / %.2f ms, redis-cli HGETALL %.2f / %.2f / %.2f ms "
                 "(min / median / max of %d)\n",
                 what.c_str(), ours.min, ours.median, ours.max, anchor.min, anchor.median,
                 anchor.max, kRuns);
}

} // namespace

int main(int, char**)
{
    vt::harness::enter_sandbox();
    const std::vector<int> cpus = vt::bench::allowed_cpus();
    const bool pinned = cpus.size() >= 2;
    // The servers inherit the CPU they are started on; the clients then run on another one.
    if (pinned && !vt::bench::pin_to_cpu(cpus[1])) {
        std::fprintf(stderr, "cannot pin to CPU %d\n", cpus[1]);
        return 1;
    }

    std::string defs = "[group root.Big]\n";
    std::string hset;
    for (int i = 0; i < kEntries; ++i) {
        defs += param_name(i) + " int \"" + std::to_string(i) + "\"\n";
        hset += "HSET big " + param_name(i) + " " + std::to_string(i) + "\n";
    }
    const std::string dir = vt::harness::make_temp_dir("listing");
    vt::harness::write_file(dir + "/big.defs", defs);
    auto daemon = vt::bench::start_vantreld(dir + "/big.defs", dir + "/state");
    if (!daemon)
        return 1;
    const std::string rsock = dir + "/redis.sock";
    std::unique_ptr<vt::harness::Process> redis;
    bool have_redis =
        access("/usr/bin/redis-server", X_OK) == 0 && access("/usr/bin/redis-cli", X_OK) == 0;
    if (have_redis) {
        redis =
            vt::harness::Process::start({"/usr/bin/redis-server", "--port", "0", "--unixsocket",
                                         rsock, "--save", "", "--appendonly", "no", "--dir", dir});
        have_redis = redis && vt::harness::wait_for_socket(rsock);
    }
    if (have_redis) {
        const auto filled = vt::harness::run({"/usr/bin/redis-cli", "-s", rsock}, {}, &hset,
                                             std::chrono::seconds(60));
        have_redis = filled.status == 0;
    }
    if (!have_redis)
        std::fprintf(stderr, "redis-server or redis-cli missing: rows without an anchor\n");
    if (pinned && !vt::bench::pin_to_cpu(cpus[0])) {
        std::fprintf(stderr, "cannot pin to CPU %d\n", cpus[0]);
        return 1;
    }

    const char* other = std::getenv("VANTRELCLIENT");
    const std::string client = other && *other ? other : vt::harness::binary_path("vantrelclient");
    const std::vector<std::string> hgetall = {"/usr/bin/redis-cli", "-s", rsock, "HGETALL", "big"};
    std::vector<double> list, dump, anchor;
    for (int run = 0; run < kRuns; ++run) {
        if (have_redis)
            anchor.push_back(timed_run(hgetall, 2 * kEntries));
        list.push_back(timed_run({client, "list", "root.Big"}, kEntries));
        dump.push_back(timed_run({client, "dump", "root.Big"}, kEntries));
    }
    for (const auto* v : {&list, &dump, &anchor})
        if (std::find(v->begin(), v->end(), -1.0) != v->end())
            return 1;
    const vt::bench::Spread a = vt::bench::spread(anchor);
    const vt::bench::Spread l = vt::bench::spread(list);
    const vt::bench::Spread d = vt::bench::spread(dump);
    const std::string placement = pinned ? "clients CPU " + std::to_string(cpus[0]) +
                                               ", servers CPU " + std::to_string(cpus[1])
                                         : std::string("unpinned: one CPU");
    std::fprintf(stderr, "%d entries, %s, client %s\n", kEntries, placement.c_str(),
                 client.c_str());
    report("vantrelclient list", l, a);
    report("vantrelclient dump", d, a);
    const std::string n = std::to_string(kEntries);
    auto spread_text = [](const vt::bench::Spread& ours, const vt::bench::Spread& anchor) {
        char text[160];
        std::snprintf(text, sizeof text,
                      " (medians; ours min %.1f / median %.1f / max %.1f ms, anchor %.1f / %.1f / "
                      "%.1f ms, %d runs each, whole processes)",
                      ours.min, ours.median, ours.max, anchor.min, anchor.median, anchor.max,
                      kRuns);
        return std::string(text);
    };
    vt::bench::emit_row("vantrelclient list of " + n + " parameters vs redis-cli HGETALL of " + n +
                            " fields" + spread_text(l, a),
                        l.median, a.median, "ms", "<= 3");
    vt::bench::emit_row("vantrelclient dump of " + n + " parameters vs redis-cli HGETALL of " + n +
                            " fields" + spread_text(d, a),
                        d.median, a.median, "ms", "<= 3");
    if (redis)
        redis->stop();
    daemon->stop();
    return 0;
}
