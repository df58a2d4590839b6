// Change sets against the real vantreld, each figure against its anchor in the same run, in
// alternating rounds: a change set of 100 legacy names (one commit: 102 requests on a
// connection of its own and one durable save) against the same 100 names written by single
// synced sets (each saved before it answers), and the commit latency of a one-name change set
// against one synced set of that name. The client (this thread) runs on one CPU and the daemon
// on another where there are two.
#include "common/bench.h"
#include "common/cpu_pin.h"
#include "common/vantreld.h"

#include "harness/sandbox.h"

#include <vantrel/changeset.h>
#include <vantrel/legacy.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

constexpr int kRounds = 5;
constexpr int kNames = 100;

std::string name_of(int i)
{
    return "root.Bench.P" + std::to_string(i);
}

std::string definitions()
{
    std::string d = "[group root.Bench]\n";
    for (int i = 0; i < kNames; ++i)
        d += "P" + std::to_string(i) + " string \"v\"\n";
    return d;
}

// Each benchmark runs against a daemon of its own (state file empty at the start).
std::unique_ptr<vt::harness::Process> start(const vt::bench::Placement& placement)
{
    const std::string dir = vt::harness::make_temp_dir("csbench");
    vt::harness::write_file(dir + "/bench.defs", definitions());
    return vt::bench::start_on_server(
        placement, [&] { return vt::bench::start_vantreld(dir + "/bench.defs", dir + "/state"); });
}

// n names in one change set per iteration; the values change each time so that every commit
// saves.
void BM_ChangeSet(benchmark::State& state, const vt::bench::Placement* placement, int n)
{
    if (!vt::bench::enter_client(*placement)) {
        state.SkipWithError("cannot pin the client");
        return;
    }
    auto daemon = start(*placement);
    if (!daemon) {
        state.SkipWithError("vantreld did not start");
        return;
    }
    long round = 0;
    for (auto _ : state) {
        VantrelChangeSet* cs = vantrel_changeset_new(nullptr);
        const std::string value = "cs-" + std::to_string(++round);
        for (int i = 0; i < n; ++i)
            vantrel_changeset_set(cs, name_of(i).c_str(), value.c_str());
        const int err = vantrel_changeset_commit(cs, 0, 0, nullptr);
        vantrel_changeset_free(cs);
        if (err != VANTREL_OK) {
            state.SkipWithError("commit failed");
            break;
        }
    }
    daemon->stop();
}

// The same n names as n single sets, each with the sync byte (saved before it answers).
void BM_SyncedSets(benchmark::State& state, const vt::bench::Placement* placement, int n)
{
    if (!vt::bench::enter_client(*placement)) {
        state.SkipWithError("cannot pin the client");
        return;
    }
    auto daemon = start(*placement);
    if (!daemon) {
        state.SkipWithError("vantreld did not start");
        return;
    }
    Options o;
    legacy_cli_resetOptions(&o);
    o.syncMode = 1;
    long round = 0;
    for (auto _ : state) {
        const std::string value = "set-" + std::to_string(++round);
        for (int i = 0; i < n; ++i) {
            int err = 0;
            legacy_cli_setCustomParam(name_of(i).c_str(), value.c_str(), &o, &err);
            if (err != 0) {
                state.SkipWithError("set failed");
                return;
            }
        }
    }
    daemon->stop();
}

} // namespace

int main(int argc, char** argv)
{
    vt::harness::enter_sandbox();
    const vt::bench::Placement placement = vt::bench::round_trip_placement();
    for (int r = 0; r < kRounds; ++r) {
        const std::string round = "/round:" + std::to_string(r);
        for (const int n : {kNames, 1}) {
            const std::string size = "/names:" + std::to_string(n);
            benchmark::RegisterBenchmark(("BM_ChangeSet" + size + round).c_str(), BM_ChangeSet,
                                         &placement, n)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("BM_SyncedSets" + size + round).c_str(), BM_SyncedSets,
                                         &placement, n)
                ->Unit(benchmark::kMicrosecond);
        }
    }
    auto results = vt::bench::run_benchmarks(argc, argv);
    const std::string hundred = "/names:" + std::to_string(kNames);
    vt::bench::emit_rounds_row(
        "change set of 100 legacy names vs 100 single synced sets, " + placement.label,
        vt::bench::rounds_of(results, "BM_ChangeSet" + hundred, kRounds),
        vt::bench::rounds_of(results, "BM_SyncedSets" + hundred, kRounds), 1000.0, "us", "<= 0.2");
    vt::bench::emit_rounds_row(
        "commit of a one-name change set vs one synced set, " + placement.label,
        vt::bench::rounds_of(results, "BM_ChangeSet/names:1", kRounds),
        vt::bench::rounds_of(results, "BM_SyncedSets/names:1", kRounds), 1000.0, "us", "<= 1.5");
    return 0;
}
