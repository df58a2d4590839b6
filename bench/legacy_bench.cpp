// One legacy get through the library (request built, exchanged with the fake daemon over the
// legacy socket, tree decoded, string made) against the bare socket ping-pong of the same byte
// counts, measured in the same run in alternating rounds. The client (this thread) runs on one
// CPU, the fake daemon's threads and the floor's server thread on another.
#include "common/bench.h"
#include "common/cpu_pin.h"
#include "common/socket_floor.h"

#include "harness/fake_legacy_daemon.h"
#include "harness/sandbox.h"

#include <vantrel/legacy.h>

#include <benchmark/benchmark.h>
#include <glib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr int kRounds = 5;
vt::bench::Placement g_placement;

constexpr const char* kName = "root.Network.HostName";
const std::string kValue = "device-1";

// The fake's answer: status, the element's length, one custom "string" scalar.
std::string get_answer()
{
    using vt::harness::le16;
    using vt::harness::str16;
    const std::string element =
        le16(static_cast<unsigned>(12 + kValue.size())) + str16("string") + str16(kValue);
    return vt::harness::legacy_answer(0, str16(element));
}

size_t request_bytes()
{
    return std::strlen(kName) + 13;
}

void BM_LegacyGetCustomParam(benchmark::State& state)
{
    const std::string answer = get_answer();
    auto fake = vt::bench::start_on_server(
        g_placement, [] { return std::make_unique<vt::harness::FakeLegacyDaemon>(); });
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

void BM_Floor(benchmark::State& state)
{
    vt::bench::SocketFloor floor(request_bytes(), get_answer().size(), g_placement);
    for (auto _ : state)
        if (!floor.round_trip())
            state.SkipWithError("socket error");
}

} // namespace

int main(int argc, char** argv)
{
    vt::harness::enter_sandbox();
    g_placement = vt::bench::round_trip_placement();
    if (!vt::bench::enter_client(g_placement)) {
        std::fprintf(stderr, "cannot pin the client\n");
        return 1;
    }
    for (int r = 0; r < kRounds; ++r) {
        const std::string round = "/round:" + std::to_string(r);
        benchmark::RegisterBenchmark(("BM_LegacyGetCustomParam" + round).c_str(),
                                     BM_LegacyGetCustomParam)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("BM_Floor" + round).c_str(), BM_Floor)
            ->Unit(benchmark::kMicrosecond);
    }
    auto results = vt::bench::run_benchmarks(argc, argv);
    const std::string sizes = std::to_string(request_bytes()) + " B request / " +
                              std::to_string(get_answer().size()) + " B answer";
    vt::bench::emit_rounds_row(
        "legacy_cli_getCustomParam round trip vs socket floor, " + sizes + ", " + g_placement.label,
        vt::bench::rounds_of(results, "BM_LegacyGetCustomParam", kRounds),
        vt::bench::rounds_of(results, "BM_Floor", kRounds), 1000.0, "us", "<= 1.3");
    return 0;
}
