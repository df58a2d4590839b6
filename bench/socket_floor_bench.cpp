// The floor of every round-trip row: a bare unix-socket request and answer.
#include "common/bench.h"
#include "common/socket_floor.h"

#include "harness/sandbox.h"

#include <benchmark/benchmark.h>

namespace {

void BM_SocketFloor(benchmark::State& state)
{
    vt::bench::SocketFloor floor(static_cast<size_t>(state.range(0)),
                                 static_cast<size_t>(state.range(1)));
    for (auto _ : state)
        if (!floor.round_trip())
            state.SkipWithError("socket error");
}
BENCHMARK(BM_SocketFloor)->Args({16, 32})->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    vt::harness::enter_sandbox();
    auto r = vt::bench::run_benchmarks(argc, argv);
    vt::bench::emit_row("unix socket round trip, 16 B request / 32 B answer (floor)",
                        r["BM_SocketFloor/16/32"] / 1000.0, 0, "us");
    return 0;
}
