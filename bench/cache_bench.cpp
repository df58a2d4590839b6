// A mapped property read through the cache client against the bare socket floor of the same
// bytes: the 63-byte read request and its 18-byte reply, answered by the fake cache service from
// a thread of this process, as the floor's server thread answers its ping-pong. The client (this
// thread) runs on one CPU, the service's thread and the floor's server thread on another; then
// all on one.
#include <vantrel/cache.h>
#include <vantrel/mapping.h>

#include "common/bench.h"
#include "common/cpu_pin.h"
#include "common/socket_floor.h"

#include "harness/fake_cache_service.h"
#include "harness/sandbox.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

namespace {

using namespace vt::harness::cachewire;

const std::string kRequest = message(1, int_item(18, 1) + text_item(0, "P") + text_item(4, "i.f") +
                                            text_item(3, "/o") + text_item(2, "s"));
const std::string kReply = text_reply(1, "42");

void BM_CacheGetProperty(benchmark::State& state, const vt::bench::Placement* placement)
{
    if (!vt::bench::enter_client(*placement)) {
        state.SkipWithError("cannot pin the client");
        return;
    }
    auto service = vt::bench::start_on_server(
        *placement, [] { return std::make_unique<vt::harness::FakeCacheService>(); });
    service->answer_always(kRequest, kReply);
    Node* root = node_new("root", nullptr);
    MappingData* data = mappingdata_new(root);
    Property* property = property_new(int_type_new(), "s", "/o", "i.f", "P");
    for (auto _ : state) {
        char* text = nullptr;
        GError* error = nullptr;
        if (!valstash_get_property(property, &text, &error)) {
            state.SkipWithError(error ? error->message : "request failed");
            g_clear_error(&error);
            break;
        }
        benchmark::DoNotOptimize(text);
        g_free(text);
    }
    if (!service->mismatches().empty())
        state.SkipWithError("the service received other bytes than expected");
    valstash_close_socket();
    property_free(property);
    mappingdata_free(data);
}

void BM_CacheFloor(benchmark::State& state, const vt::bench::Placement* placement)
{
    if (!vt::bench::enter_client(*placement)) {
        state.SkipWithError("cannot pin the client");
        return;
    }
    vt::bench::SocketFloor floor(kRequest.size(), kReply.size(), *placement);
    for (auto _ : state)
        if (!floor.round_trip())
            state.SkipWithError("socket error");
}

// The two are measured in alternating rounds; the row is the round with the median ratio.
constexpr int kRounds = 5;

} // namespace

int main(int argc, char** argv)
{
    vt::harness::enter_sandbox();
    const std::vector<vt::bench::Placement> placements = vt::bench::round_trip_placements();
    for (int r = 0; r < kRounds; ++r) {
        for (size_t p = 0; p < placements.size(); ++p) {
            const std::string suffix =
                "/placement:" + std::to_string(p) + "/round:" + std::to_string(r);
            benchmark::RegisterBenchmark(("BM_CacheGetProperty" + suffix).c_str(),
                                         BM_CacheGetProperty, &placements[p])
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("BM_CacheFloor" + suffix).c_str(), BM_CacheFloor,
                                         &placements[p])
                ->Unit(benchmark::kMicrosecond);
        }
    }
    auto results = vt::bench::run_benchmarks(argc, argv);
    for (size_t p = 0; p < placements.size(); ++p) {
        const std::string at = "/placement:" + std::to_string(p);
        vt::bench::emit_rounds_row(
            "valstash_get_property round trip, 63 B request / 18 B reply, vs socket floor, " +
                placements[p].label,
            vt::bench::rounds_of(results, "BM_CacheGetProperty" + at, kRounds),
            vt::bench::rounds_of(results, "BM_CacheFloor" + at, kRounds), 1000.0, "us", "<= 1.3");
    }
    return 0;
}
