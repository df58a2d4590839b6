// One legacy get through the library (request built, exchanged over the legacy socket, tree
// decoded, string made) against the bare socket ping-pong of the same byte counts, measured in
// the same run in alternating rounds: against the real vantreld (examples/device.defs), and
// against the in-process fake daemon as a second row. The client (this thread) runs on one CPU,
// the daemon (or the fake's threads) and the floor's server thread on another; then all on one.
#include "common/bench.h"
#include "common/cpu_pin.h"
#include "common/socket_floor.h"
#include "common/vantreld.h"

#include "harness/fake_legacy_daemon.h"
#include "harness/sandbox.h"

#include <vantrel/legacy.h>

#include <benchmark/benchmark.h>
#include <glib.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr int kRounds = 5;

constexpr const char* kName = "root.Network.HostName";
const std::string kValue = "device-1";
const std::string kDaemonValue = "camera-0001"; // its value in examples/device.defs

// The fake's answer: status, the element's length, one custom "string" scalar.
std::string get_answer(const std::string& value = kValue)
{
    using vt::harness::le16;
    using vt::harness::str16;
    const std::string element =
        le16(static_cast<unsigned>(12 + value.size())) + str16("string") + str16(value);
    return vt::harness::legacy_answer(0, str16(element));
}

size_t request_bytes()
{
    return std::strlen(kName) + 13;
}

void BM_LegacyGetCustomParam(benchmark::State& state, const vt::bench::Placement* placement)
{
    if (!vt::bench::enter_client(*placement)) {
        state.SkipWithError("cannot pin the client");
        return;
    }
    const std::string answer = get_answer();
    auto fake = vt::bench::start_on_server(
        *placement, [] { return std::make_unique<vt::harness::FakeLegacyDaemon>(); });
    fake->set_handler([&](const std::string&, uint64_t) { return answer; });
    Options o;
    legacy_cli_resetOptions(&o);
    for (auto _ : state) {
        int err = 0;
        char* v = legacy_cli_getCustomParam(kName, &o, &err);
        if (err != 0 || !v || kValue != v) {
            state.SkipWithError("wrong answer");
            g_free(v);
            break;
        }
        g_free(v);
    }
}

void BM_VantreldGetCustomParam(benchmark::State& state, const vt::bench::Placement* placement)
{
    if (!vt::bench::enter_client(*placement)) {
        state.SkipWithError("cannot pin the client");
        return;
    }
    const std::string dir = vt::harness::make_temp_dir("legacybench");
    auto daemon = vt::bench::start_on_server(*placement, [&] {
        return vt::bench::start_vantreld(vt::test::device_defs(), dir + "/state");
    });
    if (!daemon) {
        state.SkipWithError("vantreld did not start");
        return;
    }
    Options o;
    legacy_cli_resetOptions(&o);
    for (auto _ : state) {
        int err = 0;
        char* v = legacy_cli_getCustomParam(kName, &o, &err);
        if (err != 0 || !v || kDaemonValue != v) {
            state.SkipWithError("wrong answer");
            g_free(v);
            break;
        }
        g_free(v);
    }
    daemon->stop();
}

void BM_Floor(benchmark::State& state, const vt::bench::Placement* placement,
              const std::string* answer)
{
    if (!vt::bench::enter_client(*placement)) {
        state.SkipWithError("cannot pin the client");
        return;
    }
    vt::bench::SocketFloor floor(request_bytes(), answer->size(), *placement);
    for (auto _ : state)
        if (!floor.round_trip())
            state.SkipWithError("socket error");
}

} // namespace

int main(int argc, char** argv)
{
    vt::harness::enter_sandbox();
    const std::vector<vt::bench::Placement> placements = vt::bench::round_trip_placements();
    const std::string fake_answer = get_answer();
    const std::string daemon_answer = get_answer(kDaemonValue);
    for (int r = 0; r < kRounds; ++r) {
        for (size_t p = 0; p < placements.size(); ++p) {
            const std::string suffix =
                "/placement:" + std::to_string(p) + "/round:" + std::to_string(r);
            benchmark::RegisterBenchmark(("BM_LegacyGetCustomParam" + suffix).c_str(),
                                         BM_LegacyGetCustomParam, &placements[p])
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("BM_Floor" + suffix).c_str(), BM_Floor, &placements[p],
                                         &fake_answer)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("BM_VantreldGetCustomParam" + suffix).c_str(),
                                         BM_VantreldGetCustomParam, &placements[p])
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("BM_DaemonFloor" + suffix).c_str(), BM_Floor,
                                         &placements[p], &daemon_answer)
                ->Unit(benchmark::kMicrosecond);
        }
    }
    auto results = vt::bench::run_benchmarks(argc, argv);
    auto sizes = [](const std::string& answer) {
        return std::to_string(request_bytes()) + " B request / " + std::to_string(answer.size()) +
               " B answer";
    };
    for (size_t p = 0; p < placements.size(); ++p) {
        const std::string at = "/placement:" + std::to_string(p);
        // The goal is the one-CPU figure's: on two CPUs of a virtual machine the wake-up of the
        // other CPU dominates both sides.
        const bool one_cpu = placements[p].pinned() && placements[p].server == placements[p].client;
        vt::bench::emit_rounds_row(
            "legacy_cli_getCustomParam through vantreld vs socket floor, " + sizes(daemon_answer) +
                ", " + placements[p].label,
            vt::bench::rounds_of(results, "BM_VantreldGetCustomParam" + at, kRounds),
            vt::bench::rounds_of(results, "BM_DaemonFloor" + at, kRounds), 1000.0, "us",
            one_cpu ? "<= 1.2" : "");
        vt::bench::emit_rounds_row(
            "legacy_cli_getCustomParam through the in-process fake daemon vs socket floor, " +
                sizes(fake_answer) + ", " + placements[p].label,
            vt::bench::rounds_of(results, "BM_LegacyGetCustomParam" + at, kRounds),
            vt::bench::rounds_of(results, "BM_Floor" + at, kRounds), 1000.0, "us", "");
    }
    return 0;
}
