// System calls per request of the two clients, counted by strace, against the floor of one
// exchange on a stream socket: one send and one receive.
//
// The counting runs this program again as a child (--probe), under `strace -f -c`, in the same
// sandbox: once with a few warm-up requests only and once with kRequests more, so that start,
// connect and exit cancel out and the difference divided by kRequests is the cost of one
// request. The legacy get goes to the real vantreld (examples/device.defs); the cache read to
// the byte-exact fake cache service in this process (it is the client's calls that are counted,
// and strace follows the probe only).
//
// PROBE_LIBRARY_PATH=DIR runs the probe against the libvantrel.so in DIR (another build, for a
// before/after comparison); the rows then say so.
#include "common/bench.h"
#include "common/vantreld.h"

#include "harness/fake_cache_service.h"
#include "harness/process.h"
#include "harness/sandbox.h"
#include "harness/vantreld_daemon.h"

#include <vantrel/cache.h>
#include <vantrel/legacy.h>
#include <vantrel/mapping.h>

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

constexpr int kWarmUp = 10;
constexpr int kRequests = 2000;
constexpr const char* kName = "root.Network.HostName";

using namespace vt::harness::cachewire;
const std::string kCacheRequest =
    message(1, int_item(18, 1) + text_item(0, "P") + text_item(4, "i.f") + text_item(3, "/o") +
                   text_item(2, "s"));
const std::string kCacheReply = text_reply(1, "42");

// The child: n requests of the kind, after the warm-up. 0 when every answer was right.
int probe(const std::string& kind, int n)
{
    if (kind == "legacy") {
        Options o;
        legacy_cli_resetOptions(&o);
        for (int i = 0; i < kWarmUp + n; ++i) {
            int err = 0;
            char* v = legacy_cli_getCustomParam(kName, &o, &err);
            const bool ok = err == 0 && v != nullptr;
            g_free(v);
            if (!ok)
                return 1;
        }
        return 0;
    }
    Node* root = node_new("root", nullptr);
    MappingData* data = mappingdata_new(root);
    Property* property = property_new(int_type_new(), "s", "/o", "i.f", "P");
    int status = 0;
    for (int i = 0; i < kWarmUp + n && status == 0; ++i) {
        char* text = nullptr;
        GError* error = nullptr;
        if (!valstash_get_property(property, &text, &error))
            status = 1;
        g_clear_error(&error);
        g_free(text);
    }
    property_free(property);
    mappingdata_free(data);
    return status;
}

// System calls by name from `strace -c` output, and "total".
std::map<std::string, long> read_counts(const std::string& path)
{
    std::map<std::string, long> counts;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        double pct = 0, seconds = 0;
        long usecs = 0, calls = 0;
        if (!(f >> pct >> seconds >> usecs >> calls))
            continue;
        std::string rest, name;
        while (f >> rest)
            name = rest; // the last column; an errors column may come before it
        if (!name.empty())
            counts[name] += calls;
    }
    // The total line has no percentage first in some versions: sum instead.
    long total = 0;
    for (const auto& [name, calls] : counts)
        if (name != "total")
            total += calls;
    counts["total"] = total;
    return counts;
}

// The probe under strace: its system calls by name, or empty on failure.
std::map<std::string, long> count(const std::string& kind, int n)
{
    const std::string out = vt::harness::make_temp_dir("strace") + "/counts";
    std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-c", "-o", out};
    if (const char* lib = std::getenv("PROBE_LIBRARY_PATH"); lib && *lib) {
        argv.insert(argv.end(), {"-E", std::string("LD_LIBRARY_PATH=") + lib});
    }
    // strace would run /proc/self/exe of its own: name this program.
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return {};
    argv.insert(argv.end(), {self, "--probe", kind, std::to_string(n)});
    const vt::harness::RunResult r = vt::harness::run(argv, {}, nullptr, std::chrono::seconds(120));
    if (r.status != 0) {
        std::fprintf(stderr, "syscalls bench: probe %s %d: status %d\n%.400s\n", kind.c_str(), n,
                     r.status, r.output.c_str());
        return {};
    }
    return read_counts(out);
}

// Per-request calls of kind: the difference of the two runs by name, divided by kRequests.
bool per_request(const std::string& kind, double* total, std::string* detail)
{
    const auto base = count(kind, 0);
    const auto more = count(kind, kRequests);
    if (base.empty() || more.empty())
        return false;
    std::ostringstream d;
    for (const auto& [name, calls] : more) {
        if (name == "total")
            continue;
        auto b = base.find(name);
        const double each = double(calls - (b == base.end() ? 0 : b->second)) / kRequests;
        if (each >= 0.05) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%s%s %.2f", d.tellp() > 0 ? ", " : "", name.c_str(),
                          each);
            d << buf;
        }
    }
    *total = double(more.at("total") - base.at("total")) / kRequests;
    *detail = d.str();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--probe") == 0)
        return probe(argv[2], std::atoi(argv[3]));
    if (access("/usr/bin/strace", X_OK) != 0) {
        std::fprintf(stderr, "syscalls bench: strace missing, no rows\n");
        return 0;
    }
    vt::harness::enter_sandbox();
    const std::string state = vt::harness::make_temp_dir("state") + "/state";
    auto daemon = vt::bench::start_vantreld(vt::test::device_defs(), state);
    if (!daemon)
        return 1;
    vt::harness::FakeCacheService cache;
    cache.answer_always(kCacheRequest, kCacheReply);
    const char* lib = std::getenv("PROBE_LIBRARY_PATH");
    const std::string which = lib && *lib ? std::string(", library in ") + lib : "";
    const struct {
        const char* kind;
        const char* what;
    } rows[] = {
        {"legacy", "legacy_cli_getCustomParam through vantreld"},
        {"cache", "valstash_get_property (fake cache service)"},
    };
    int status = 0;
    for (const auto& row : rows) {
        double calls = 0;
        std::string detail;
        if (!per_request(row.kind, &calls, &detail)) {
            status = 1;
            continue;
        }
        std::fprintf(stderr, "syscalls bench: %s: %.2f per request (%s)%s\n", row.what, calls,
                     detail.c_str(), which.c_str());
        vt::bench::emit_row(std::string("system calls per ") + row.what +
                                " vs the floor's send and receive (strace -f -c, " +
                                std::to_string(kRequests) + " requests: " + detail + ")" + which,
                            calls, 2, "calls", "<= 1.0");
    }
    daemon->stop();
    return status;
}
