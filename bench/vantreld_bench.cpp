// vantreld throughput and latency against redis-server on a unix socket, in the same run.
//
// Ours: N client processes, each looping legacy_cli_getCustomParam (or legacy_cli_setCustomParam)
// against vantreld serving examples/device.defs. Anchor: redis-benchmark with N connections doing
// GET (or SET) against a redis-server on a unix socket, persistence off.
#include "common/bench.h"

#include "harness/process.h"
#include "harness/sandbox.h"

#include <vantrel/legacy.h>

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kSeconds = 2.0;

struct Result {
    double rps = 0;
    double p99_ms = 0;
};

// Runs n client processes for kSeconds; each writes its count and latencies (in ns) to a file.
Result run_ours(int n, bool set)
{
    std::string dir = vt::harness::make_temp_dir("bench");
    int gate[2];
    if (pipe(gate) != 0)
        return {};
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            close(gate[1]);
            char c;
            if (read(gate[0], &c, 1) < 0)
                _exit(1);
            Options o;
            legacy_cli_resetOptions(&o);
            std::vector<uint32_t> lat;
            lat.reserve(200000);
            auto end = Clock::now() + std::chrono::duration<double>(kSeconds);
            std::string value = "bench-" + std::to_string(i);
            int err = 0;
            while (true) {
                auto t0 = Clock::now();
                if (t0 >= end)
                    break;
                if (set) {
                    legacy_cli_setCustomParam("root.Network.HostName", value.c_str(), &o, &err);
                } else {
                    char* v = legacy_cli_getCustomParam("root.Network.HostName", &o, &err);
                    g_free(v);
                }
                if (err != 0)
                    _exit(2);
                lat.push_back(static_cast<uint32_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0)
                        .count()));
            }
            FILE* f = std::fopen((dir + "/" + std::to_string(i)).c_str(), "wb");
            std::fwrite(lat.data(), sizeof(uint32_t), lat.size(), f);
            std::fclose(f);
            _exit(0);
        }
        pids.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]); // go
    bool ok = true;
    for (pid_t p : pids) {
        int st = 0;
        waitpid(p, &st, 0);
        ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    if (!ok) {
        std::fprintf(stderr, "a client failed\n");
        return {};
    }
    std::vector<uint32_t> all;
    for (int i = 0; i < n; ++i) {
        std::ifstream in(dir + "/" + std::to_string(i), std::ios::binary);
        std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t k = s.size() / sizeof(uint32_t);
        size_t at = all.size();
        all.resize(at + k);
        std::memcpy(all.data() + at, s.data(), k * sizeof(uint32_t));
    }
    Result r;
    r.rps = all.size() / kSeconds;
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1e6;
    }
    return r;
}

Result run_redis(const std::string& sock, int n, bool set)
{
    int requests = n == 1 ? 60000 : 200000;
    auto out =
        vt::harness::run({"/usr/bin/redis-benchmark", "-s", sock, "-c", std::to_string(n), "-n",
                          std::to_string(requests), "-t", set ? "set" : "get", "--csv"},
                         {}, nullptr, std::chrono::seconds(120));
    // "GET","80840.74","0.054","0.024","0.055","0.071","0.087","0.311"
    std::istringstream lines(out.output);
    std::string line;
    Result r;
    while (std::getline(lines, line)) {
        if (line.rfind(set ? "\"SET\"" : "\"GET\"", 0) != 0)
            continue;
        std::vector<std::string> cols;
        std::string col;
        std::istringstream cs(line);
        while (std::getline(cs, col, ','))
            cols.push_back(col.size() >= 2 ? col.substr(1, col.size() - 2) : col);
        if (cols.size() >= 7) {
            r.rps = std::atof(cols[1].c_str());
            r.p99_ms = std::atof(cols[6].c_str());
        }
    }
    if (r.rps == 0)
        std::fprintf(stderr, "redis-benchmark gave no figures:\n%s\n", out.output.c_str());
    return r;
}

} // namespace

int main(int, char**)
{
    vt::harness::enter_sandbox();
    // The source tree is found from this file's own path, which the build hands in absolute.
    std::string self = __FILE__;
    std::string defs = self.substr(0, self.rfind("/bench/")) + "/examples/device.defs";
    std::string state = vt::harness::make_temp_dir("state") + "/state";
    auto daemon = vt::harness::Process::start(
        {vt::harness::binary_path("vantreld"), "--log-level", "warning", "--state", state, defs});
    if (!daemon || !vt::harness::wait_for_socket(vt::harness::kLegacySocket)) {
        std::fprintf(stderr, "vantreld did not start\n");
        return 1;
    }
    bool have_redis =
        access("/usr/bin/redis-server", X_OK) == 0 && access("/usr/bin/redis-benchmark", X_OK) == 0;
    std::string rdir = vt::harness::make_temp_dir("redis");
    std::string rsock = rdir + "/redis.sock";
    std::unique_ptr<vt::harness::Process> redis;
    if (have_redis) {
        redis =
            vt::harness::Process::start({"/usr/bin/redis-server", "--port", "0", "--unixsocket",
                                         rsock, "--save", "", "--appendonly", "no", "--dir", rdir});
        have_redis = redis && vt::harness::wait_for_socket(rsock);
    }
    if (!have_redis)
        std::fprintf(stderr, "redis-server or redis-benchmark missing: rows without an anchor\n");

    Result get64, rget64;
    for (bool set : {false, true}) {
        for (int n : {1, 8, 64}) {
            Result ours = run_ours(n, set);
            Result anchor = have_redis ? run_redis(rsock, n, set) : Result{};
            std::string what = set ? "set" : "get";
            std::fprintf(
                stderr,
                "%s x%d: vantreld %.0f req/s (p99 %.3f ms), redis %.0f req/s (p99 %.3f ms)\n",
                what.c_str(), n, ours.rps, ours.p99_ms, anchor.rps, anchor.p99_ms);
            vt::bench::emit_row("vantreld " + what + " via legacy_cli, " + std::to_string(n) +
                                    " client processes vs redis " + (set ? "SET" : "GET"),
                                ours.rps, anchor.rps, "req/s", ">= 1");
            if (n == 64)
                vt::bench::emit_row("vantreld " + what + " p99 latency, 64 clients vs redis " +
                                        (set ? "SET" : "GET"),
                                    ours.p99_ms, anchor.p99_ms, "ms", "");
        }
    }
    if (redis)
        redis->stop();
    daemon->stop();
    return 0;
}
