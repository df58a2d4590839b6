// A mapped read through the front, cli_getCustomParam, against valstash_get_property of the same
// property of the same loaded mapping, both answered by the real valstashd from its cache (a
// private dbus-daemon and a property service of this process stand behind it; after the first
// read neither is asked again). The difference is what the front and the mapping layer add to a
// cache round trip: the argument checks, the registry lock, the one lookup of the name, the
// caller's group list and the access check, and the write-only test.
//
// The caller is a user other than root, so that the access check runs. valstashd runs on a CPU
// of its own and the client on another, then both on one shared CPU (cpu_pin.h). The two sides
// alternate in short blocks within each round, so that load on a shared machine falls on both
// alike; the row gives the round with the median ratio and the ratio's min / median / max.
#include "common/bench.h"
#include "common/cpu_pin.h"
#include "common/property_service.h"

#include "harness/dbus_session.h"
#include "harness/process.h"
#include "harness/sandbox.h"

#include <vantrel/cache.h>
#include <vantrel/front.h>
#include <vantrel/legacy.h>
#include <vantrel/mapping.h>
#include <vantrel/registry.h>

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kService = "com.trelk.BenchMapped";
constexpr const char* kPath = "/com/trelk/BenchMapped";
constexpr const char* kInterface = "com.trelk.BenchMapped.Network";
constexpr const char* kName = "root.Network.HostName";
constexpr const char* kValue = "camera-01";
constexpr unsigned kCallerUid = 1000;
constexpr int kRounds = 9;
constexpr int kBlocks = 8;       // blocks per side and round
constexpr int kBlockCalls = 300; // calls per block

std::string mapping_file()
{
    return std::string("<mappings><group name='root.Network'>"
                       "<parameter name='HostName' cacheable='true'><property dbus='") +
           kService + "' object='" + kPath + "' interface='" + kInterface +
           "' name='HostName'><type type='string_utf8'/></property>"
           "<legacyoptions><legacyoption name='accessControl' value=':1'/></legacyoptions>"
           "</parameter></group></mappings>";
}

// Nanoseconds per call over one block of the front's read; negative when a call fails or
// answers wrongly.
double front_block_ns(Options* o)
{
    auto t0 = Clock::now();
    for (int i = 0; i < kBlockCalls; ++i) {
        int err = 0;
        char* v = cli_getCustomParam(kName, o, &err);
        const bool right = err == 0 && v && std::string(v) == kValue;
        g_free(v);
        if (!right)
            return -1;
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kBlockCalls;
}

// The same for the cache client's read of the mapping's property.
double cache_block_ns(Property* property)
{
    auto t0 = Clock::now();
    for (int i = 0; i < kBlockCalls; ++i) {
        char* v = nullptr;
        GError* error = nullptr;
        const bool right =
            valstash_get_property(property, &v, &error) && v && std::string(v) == kValue;
        g_clear_error(&error);
        g_free(v);
        if (!right)
            return -1;
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kBlockCalls;
}

// One round per entry of ours and anchor; false when a read failed.
bool measure(Property* property, std::vector<double>* ours, std::vector<double>* anchor)
{
    Options o;
    legacy_cli_resetOptions(&o);
    o.uid = kCallerUid;
    // The first reads fill valstashd's cache and build the access table.
    if (front_block_ns(&o) < 0 || cache_block_ns(property) < 0)
        return false;
    for (int r = 0; r < kRounds; ++r) {
        double x = 0, y = 0;
        for (int b = 0; b < kBlocks; ++b) {
            const double f = front_block_ns(&o);
            const double c = cache_block_ns(property);
            if (f < 0 || c < 0)
                return false;
            x += f;
            y += c;
        }
        ours->push_back(x / kBlocks);
        anchor->push_back(y / kBlocks);
    }
    return true;
}

} // namespace

int main(int, char**)
{
    vt::harness::enter_sandbox();
    vt::harness::DbusSession bus;
    if (!bus.ready()) {
        std::fprintf(stderr, "mapped get bench: %s\n", bus.error().c_str());
        return 1;
    }
    vt::bench::PropertyService service(bus.address(), kService, kPath, kInterface, {"HostName"},
                                       [](const char*) { return g_variant_new_string(kValue); });
    vt::harness::write_file(std::string(vt::harness::kUsrMappingDir) + "/bench.xml",
                            mapping_file());
    // The tree stays loaded, as in a program that called the init with keep_loaded: the anchor
    // reads the property of the very mapping that the front finds.
    if (!service.ready() || !cli_init_legacymapping(0, 1, 0)) {
        std::fprintf(stderr, "mapped get bench: the service or the mapping tree is missing\n");
        return 1;
    }
    legacymapping_lock();
    Mapping* mapping = legacymapping_lookup(kName);
    Property* property = mapping ? mapping_get_property(mapping) : nullptr;
    legacymapping_unlock();
    if (!property) {
        std::fprintf(stderr, "mapped get bench: %s is not mapped\n", kName);
        return 1;
    }

    int status = 0;
    for (const vt::bench::Placement& placement : vt::bench::round_trip_placements()) {
        auto daemon = vt::bench::start_on_server(placement, [&] {
            return vt::harness::Process::start(
                {vt::harness::binary_path("valstashd"), "--log-level=warning"}, {bus.env()});
        });
        if (!daemon ||
            !vt::harness::wait_for_socket(vt::harness::kCacheSocket, std::chrono::seconds(60))) {
            std::fprintf(stderr, "mapped get bench: valstashd did not start\n");
            return 1;
        }
        std::vector<double> ours, anchor;
        if (!measure(property, &ours, &anchor)) {
            std::fprintf(stderr, "mapped get bench: a read of %s failed\n", kName);
            status = 1;
        }
        vt::bench::emit_rounds_row("front cli_getCustomParam, mapped name from valstashd's cache, "
                                   "uid " +
                                       std::to_string(kCallerUid) +
                                       ", vs valstash_get_property of the same value, " +
                                       placement.label,
                                   ours, anchor, 1000.0, "us", "<= 1.05");
        valstash_close_socket(); // the next valstashd gets a connection of its own
        daemon->stop();
    }
    legacymapping_cleanup();
    return status;
}
