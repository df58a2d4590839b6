// One legacy get through the library (request built, exchanged with the fake daemon over the
// legacy socket, tree decoded, string made) against the bare socket ping-pong of the same byte
// counts, measured in the same run in alternating rounds. The client (this thread) runs on one
// CPU, the fake daemon's threads and the floor's server thread on another; then all on one.
#include "common/bench.h"
#include "common/cpu_pin.h"
#include "common/socket_floor.h"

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

void BM_Floor(benchmark::State& state, const vt::bench::Placement* placement)
{
    if (!vt::bench::enter_client(*placement)) {
        state.SkipWithError("cannot pin the client");
        return;
    }
    vt::bench::SocketFloor floor(request_bytes(), get_answer().size(), *placement);
    for (auto _ : state)
        if (!floor.round_trip())
            state.SkipWithError("socket error");
}

} // namespace

int main(int argc, char** argv)
{
    vt::harness::enter_sandbox();
    const std::vector<vt::bench::Placement> placements = vt::bench::round_trip_placements();
    for (int r = 0; r < kRounds; ++r) {
        for (size_t p = 0; p < placements.size(); ++p) {
            const std::string suffix =
                "/placement:" + std::to_string(p) + "/round:" + std::to_string(r);
            benchmark::RegisterBenchmark(("BM_LegacyGetCustomParam" + suffix).c_str(),
                                         BM_LegacyGetCustomParam, &placements[p])
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("BM_Floor" + suffix).c_str(), BM_Floor, &placements[p])
                ->Unit(benchmark::kMicrosecond);
        }
    }
    auto results = vt::bench::run_benchmarks(argc, argv);
    const std::string sizes = std::to_string(request_bytes()) + " B request / " +
                              std::to_string(get_answer().size()) + " B answer";
    for (size_t p = 0; p < placements.size(); ++p) {
        const std::string at = "/placement:" + std::to_string(p);
        vt::bench::emit_rounds_row(
            "legacy_cli_getCustomParam round trip vs socket floor, " + sizes + ", " +
                placements[p].label,
            vt::bench::rounds_of(results, "BM_LegacyGetCustomParam" + at, kRounds),
            vt::bench::rounds_of(results, "BM_Floor" + at, kRounds), 1000.0, "us", "<= 1.3");
    }
    return 0;
}
