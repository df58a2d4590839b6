// One legacy get through the library (request built, exchanged with the fake daemon over the
// legacy socket, tree decoded, string made) against the bare socket ping-pong of the same byte
// counts, measured in the same run.
#include "common/bench.h"
#include "common/socket_floor.h"

#include "harness/fake_legacy_daemon.h"
#include "harness/sandbox.h"

#include <vantrel/legacy.h>

#include <benchmark/benchmark.h>
#include <glib.h>

#include <cstring>
#include <string>

namespace {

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
    vt::harness::FakeLegacyDaemon fake;
    fake.set_handler([&](const std::string&, uint64_t) { return answer; });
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
BENCHMARK(BM_LegacyGetCustomParam)->Unit(benchmark::kMicrosecond);

void BM_Floor(benchmark::State& state)
{
    vt::bench::SocketFloor floor(request_bytes(), get_answer().size());
    for (auto _ : state)
        if (!floor.round_trip())
            state.SkipWithError("socket error");
}
BENCHMARK(BM_Floor)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    vt::harness::enter_sandbox();
    auto r = vt::bench::run_benchmarks(argc, argv);
    const std::string sizes = std::to_string(request_bytes()) + " B request / " +
                              std::to_string(get_answer().size()) + " B answer";
    vt::bench::emit_row("legacy_cli_getCustomParam round trip vs socket floor, " + sizes,
                        r["BM_LegacyGetCustomParam"] / 1000.0, r["BM_Floor"] / 1000.0, "us",
                        "<= 1.3");
    return 0;
}
