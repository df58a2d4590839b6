// The floor of every round-trip row: a bare unix-socket request and answer over several rounds,
// with the client (this thread) and the server thread on CPUs of their own and on one shared CPU.
#include "common/bench.h"
#include "common/cpu_pin.h"
#include "common/socket_floor.h"

#include "harness/sandbox.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr int kRounds = 5;

void BM_SocketFloor(benchmark::State& state, const vt::bench::Placement* placement,
                    size_t request_bytes, size_t answer_bytes)
{
    if (!vt::bench::enter_client(*placement)) {
        state.SkipWithError("cannot pin the client");
        return;
    }
    vt::bench::SocketFloor floor(request_bytes, answer_bytes, *placement);
    for (auto _ : state)
        if (!floor.round_trip())
            state.SkipWithError("socket error");
}

} // namespace

int main(int argc, char** argv)
{
    vt::harness::enter_sandbox();
    const std::vector<vt::bench::Placement> placements = vt::bench::round_trip_placements();
    for (int r = 0; r < kRounds; ++r)
        for (size_t p = 0; p < placements.size(); ++p)
            benchmark::RegisterBenchmark(
                ("BM_SocketFloor/placement:" + std::to_string(p) + "/round:" + std::to_string(r))
                    .c_str(),
                BM_SocketFloor, &placements[p], size_t{16}, size_t{32})
                ->Unit(benchmark::kMicrosecond);
    auto results = vt::bench::run_benchmarks(argc, argv);
    for (size_t p = 0; p < placements.size(); ++p)
        vt::bench::emit_rounds_row(
            "unix socket round trip, 16 B request / 32 B answer (floor), " + placements[p].label,
            vt::bench::rounds_of(results, "BM_SocketFloor/placement:" + std::to_string(p), kRounds),
            {}, 1000.0, "us");
    return 0;
}
