// A mapped property read through valstashd, served from its cache and fetched from the D-Bus
// service, against a direct org.freedesktop.DBus.Properties.Get of the same property over the
// same private bus in the same run.
#include <vantrel/cache.h>
#include <vantrel/mapping.h>

#include "common/bench.h"

#include "harness/dbus_session.h"
#include "harness/process.h"
#include "harness/sandbox.h"

#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr const char* kName = "com.trelk.Bench";
constexpr const char* kPath = "/com/trelk/Bench";
constexpr const char* kInterface = "com.trelk.Bench.Network";

// One readable property, HostName, exported from a thread of this process.
class BenchService {
  public:
    explicit BenchService(const std::string& address)
    {
        thread_ = std::thread([this, address] { run(address); });
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return started_; });
    }
    ~BenchService()
    {
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    bool ready() const { return ready_; }

  private:
    void run(const std::string& address)
    {
        g_main_context_push_thread_default(context_);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
            "<node><interface name='com.trelk.Bench.Network'>"
            "<property name='HostName' type='s' access='read'/></interface></node>",
            nullptr);
        GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        static const GDBusInterfaceVTable vtable = {
            nullptr,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
               gpointer) -> GVariant* { return g_variant_new_string("camera-01"); },
            nullptr,
            {nullptr}};
        bool ok = conn && g_dbus_connection_register_object(conn, kPath, info->interfaces[0],
                                                            &vtable, nullptr, nullptr, nullptr);
        if (ok) {
            GVariant* r = g_dbus_connection_call_sync(
                conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", kName, 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            guint32 result = 0;
            if (r) {
                g_variant_get(r, "(u)", &result);
                g_variant_unref(r);
            }
            ok = result == 1;
        }
        g_dbus_node_info_unref(info);
        {
            std::lock_guard<std::mutex> lock(mu_);
            ready_ = ok;
            started_ = true;
        }
        cv_.notify_all();
        if (ok)
            g_main_loop_run(loop_);
        if (conn) {
            g_dbus_connection_close_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
        }
        g_main_context_pop_thread_default(context_);
    }

    GMainContext* context_ = g_main_context_new();
    GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool started_ = false, ready_ = false;
};

vt::harness::DbusSession* g_bus = nullptr;

void read_through_valstashd(benchmark::State& state, bool cacheable)
{
    Node* root = node_new("root", nullptr);
    MappingData* data = mappingdata_new(root);
    Property* property = property_new(string_utf8_type_new(), kName, kPath, kInterface, "HostName");
    property_set_cacheable(property, cacheable ? 1 : 0);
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
    valstash_close_socket();
    property_free(property);
    mappingdata_free(data);
}

void BM_ValstashdCached(benchmark::State& state)
{
    read_through_valstashd(state, true);
}
void BM_ValstashdUncached(benchmark::State& state)
{
    read_through_valstashd(state, false);
}

void BM_DirectGet(benchmark::State& state)
{
    GDBusConnection* conn = g_bus->connect();
    if (!conn) {
        state.SkipWithError("no bus connection");
        return;
    }
    for (auto _ : state) {
        GError* error = nullptr;
        GVariant* r = g_dbus_connection_call_sync(
            conn, kName, kPath, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", kInterface, "HostName"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!r) {
            state.SkipWithError(error ? error->message : "Get failed");
            g_clear_error(&error);
            break;
        }
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        benchmark::DoNotOptimize(g_variant_get_string(v, nullptr));
        g_variant_unref(v);
        g_variant_unref(r);
    }
    g_object_unref(conn);
}

constexpr int kRounds = 3;

} // namespace

int main(int argc, char** argv)
{
    vt::harness::enter_sandbox();
    vt::harness::DbusSession bus;
    if (!bus.ready()) {
        std::fprintf(stderr, "valstashd bench: %s\n", bus.error().c_str());
        return 1;
    }
    g_bus = &bus;
    auto service = std::make_unique<BenchService>(bus.address());
    // valstashd forwards only what a mapping file declares.
    vt::harness::write_file(std::string(vt::harness::kUsrMappingDir) + "/bench.xml",
                            std::string("<mappings><group name='root.Network'>"
                                        "<parameter name='HostName'><property dbus='") +
                                kName + "' object='" + kPath + "' interface='" + kInterface +
                                "' name='HostName'><type type='string_utf8'/></property>"
                                "</parameter></group></mappings>");
    auto daemon = vt::harness::Process::start(
        {vt::harness::binary_path("valstashd"), "--log-level=warning"}, {bus.env()});
    if (!service->ready() || !daemon || !vt::harness::wait_for_socket(vt::harness::kCacheSocket)) {
        std::fprintf(stderr, "valstashd bench: the service or valstashd did not start\n");
        return 1;
    }
    // Alternating rounds, each figure taken at its best round: a burst of load on the shared
    // machine does not decide the ratio.
    for (int r = 0; r < kRounds; ++r) {
        const std::string round = "/round:" + std::to_string(r);
        benchmark::RegisterBenchmark(("BM_ValstashdCached" + round).c_str(), BM_ValstashdCached)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("BM_ValstashdUncached" + round).c_str(), BM_ValstashdUncached)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("BM_DirectGet" + round).c_str(), BM_DirectGet)
            ->Unit(benchmark::kMicrosecond);
    }
    auto results = vt::bench::run_benchmarks(argc, argv);
    double direct = vt::bench::best_of_rounds(results, "BM_DirectGet", kRounds) / 1000.0;
    vt::bench::emit_row("mapped read through valstashd, cached, vs direct D-Bus property Get",
                        vt::bench::best_of_rounds(results, "BM_ValstashdCached", kRounds) / 1000.0,
                        direct, "us", "<= 1.0");
    vt::bench::emit_row("mapped read through valstashd, uncached, vs direct D-Bus property Get",
                        vt::bench::best_of_rounds(results, "BM_ValstashdUncached", kRounds) /
                            1000.0,
                        direct, "us", "<= 2.0");
    daemon->stop();
    service.reset();
    return 0;
}
