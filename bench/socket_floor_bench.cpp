// The floor of every round-trip row: a bare unix-socket request and answer, the client (this
// thread) and the server thread each on a CPU of its own, over several rounds.
#include "common/bench.h"
#include "common/cpu_pin.h"
#include "common/socket_floor.h"

#include "harness/sandbox.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

constexpr int kRounds = 5;
vt::bench::Placement g_placement;

void BM_SocketFloor(benchmark::State& state, size_t request_bytes, size_t answer_bytes)
{
    vt::bench::SocketFloor floor(request_bytes, answer_bytes, g_placement);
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
    for (int r = 0; r < kRounds; ++r)
        benchmark::RegisterBenchmark(("BM_SocketFloor/round:" + std::to_string(r)).c_str(),
                                     BM_SocketFloor, size_t{16}, size_t{32})
            ->Unit(benchmark::kMicrosecond);
    auto results = vt::bench::run_benchmarks(argc, argv);
    vt::bench::emit_rounds_row(
        "unix socket round trip, 16 B request / 32 B answer (floor), " + g_placement.label,
        vt::bench::rounds_of(results, "BM_SocketFloor", kRounds), {}, 1000.0, "us");
    return 0;
}
