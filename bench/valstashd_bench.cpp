// A mapped property read through valstashd, served from its cache and fetched from the D-Bus
// service, against a direct org.freedesktop.DBus.Properties.Get of the same property over the
// same private bus in the same run; the throughput of cached reads by 1, 8 and 64 processes
// against as many processes making the Get with sd-bus; and the tail of cached reads while many
// bus clients come and go, with a large cache, against the same reads on an idle bus.
#include <vantrel/cache.h>
#include <vantrel/mapping.h>

#include "common/bench.h"
#include "common/cpu_pin.h"
#include "common/load.h"
#include "common/property_service.h"
#include "common/socket_floor.h"

#include "harness/fake_cache_service.h"

#include "harness/dbus_session.h"
#include "harness/process.h"
#include "harness/sandbox.h"

#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kName = "com.trelk.Bench";
constexpr const char* kPath = "/com/trelk/Bench";
constexpr const char* kInterface = "com.trelk.Bench.Network";

// One readable property, HostName, exported from a thread of this process.
std::unique_ptr<vt::bench::PropertyService> bench_service(const std::string& address)
{
    return std::make_unique<vt::bench::PropertyService>(
        address, kName, kPath, kInterface, std::vector<std::string>{"HostName"},
        [](const char*) { return g_variant_new_string("camera-01"); });
}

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

constexpr int kRounds = 5;

// Cached reads through valstashd against the bare socket floor of the same byte counts, with
// valstashd moved to each placement's server CPU.
size_t g_request_bytes = 0, g_reply_bytes = 0;
pid_t g_daemon_pid = 0;

// Moves every thread of pid to cpus (nothing when cpus is empty).
bool move_process(pid_t pid, const std::vector<int>& cpus)
{
    if (cpus.empty())
        return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus)
        CPU_SET(cpu, &set);
    std::string dir = "/proc/";
    dir += std::to_string(pid); // appended: GCC 12 warns falsely about "..." + string
    dir += "/task";
    GDir* d = g_dir_open(dir.c_str(), 0, nullptr);
    if (!d)
        return false;
    bool ok = true;
    while (const char* tid = g_dir_read_name(d))
        ok = sched_setaffinity(static_cast<pid_t>(std::atoi(tid)), sizeof set, &set) == 0 && ok;
    g_dir_close(d);
    return ok;
}

void BM_ValstashdCachedAt(benchmark::State& state, const vt::bench::Placement* placement)
{
    if (!vt::bench::enter_client(*placement) || !move_process(g_daemon_pid, placement->server)) {
        state.SkipWithError("cannot pin the client or valstashd");
        return;
    }
    read_through_valstashd(state, true);
}

void BM_CachedFloor(benchmark::State& state, const vt::bench::Placement* placement)
{
    if (!vt::bench::enter_client(*placement)) {
        state.SkipWithError("cannot pin the client");
        return;
    }
    vt::bench::SocketFloor floor(g_request_bytes, g_reply_bytes, *placement);
    for (auto _ : state)
        if (!floor.round_trip())
            state.SkipWithError("socket error");
}

// The size of a cached read's request as the client sends it (to a fake service that records
// it) and of its reply as the fake gives it for the same string.
void measure_request()
{
    vt::harness::FakeCacheService fake;
    const std::string reply = vt::harness::cachewire::text_reply(1, "camera-01");
    fake.serve_each_connection([&](const std::string&) { return reply; });
    Property* p = property_new(string_utf8_type_new(), kName, kPath, kInterface, "HostName");
    property_set_cacheable(p, 1);
    char* text = nullptr;
    GError* error = nullptr;
    if (valstash_get_property(p, &text, &error) && !fake.requests().empty()) {
        g_request_bytes = fake.requests().front().size();
        g_reply_bytes = reply.size();
    }
    g_clear_error(&error);
    g_free(text);
    property_free(p);
    valstash_close_socket();
}

constexpr const char* kBulkName = "com.trelk.BenchBulk";
constexpr const char* kBulkPath = "/com/trelk/Bench/Bulk";

// Any Get on kBulkPath answered with a short string, from a filter on the connection's worker
// thread: no interface description of a hundred thousand properties is needed.
class BulkService {
  public:
    explicit BulkService(const std::string& address)
    {
        conn_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!conn_)
            return;
        g_dbus_connection_add_filter(conn_, filter, nullptr, nullptr);
        ready_ = vt::bench::request_bus_name(conn_, kBulkName);
    }
    ~BulkService()
    {
        if (conn_) {
            g_dbus_connection_close_sync(conn_, nullptr, nullptr);
            g_object_unref(conn_);
        }
    }
    bool ready() const { return ready_; }

  private:
    static GDBusMessage* filter(GDBusConnection* conn, GDBusMessage* msg, gboolean incoming,
                                gpointer)
    {
        if (!incoming || g_dbus_message_get_message_type(msg) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
            g_strcmp0(g_dbus_message_get_path(msg), kBulkPath) != 0)
            return msg;
        GDBusMessage* reply = g_dbus_message_new_method_reply(msg);
        g_dbus_message_set_body(reply, g_variant_new("(v)", g_variant_new_string("bulk-value")));
        g_dbus_connection_send_message(conn, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                       nullptr);
        g_object_unref(reply);
        g_object_unref(msg);
        return nullptr;
    }

    GDBusConnection* conn_ = nullptr;
    bool ready_ = false;
};

std::string bulk_property(int i)
{
    std::string name = "P";
    name += std::to_string(i); // appended: GCC 12 warns falsely about "P" + string
    return name;
}

long rss_kib(pid_t pid)
{
    std::string path = "/proc/";
    path += std::to_string(pid);
    path += "/status";
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// CPU time (user and system) of a process so far, in seconds.
double cpu_seconds(pid_t pid)
{
    std::string path = "/proc/";
    path += std::to_string(pid);
    path += "/stat";
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    if (paren == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(paren + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) // state ... cmajflt: fields 3 to 13
        fields >> skip;
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Fills valstashd's cache with n values of the bulk service; false when a read fails.
bool fill_cache(int n)
{
    for (int i = 0; i < n; ++i) {
        Property* p = property_new(string_utf8_type_new(), kBulkName, kBulkPath, kInterface,
                                   bulk_property(i).c_str());
        property_set_cacheable(p, 1);
        char* text = nullptr;
        GError* error = nullptr;
        int ok = valstash_get_property(p, &text, &error);
        if (!ok)
            std::fprintf(stderr, "valstashd bench: fill: %s\n", error ? error->message : "failed");
        g_clear_error(&error);
        g_free(text);
        property_free(p);
        if (!ok)
            return false;
    }
    return true;
}

// Bus clients that connect (each taking a unique name) and leave again, `clients` in all, in
// batches of kBatch that come and then go together, as the programs of a start-up or a
// shutdown do. In a process of its own on the CPUs of neither the reader nor valstashd (sd-bus:
// the GLib of a forked child of a threaded process is not to be used); its pid, or -1.
pid_t start_churn(const std::string& address, int clients, const std::vector<int>& cpus)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    vt::bench::pin_to_cpus(cpus);
    constexpr int kBatch = 100;
    std::vector<sd_bus*> open;
    for (int i = 0; i < clients; i += kBatch) {
        for (int j = i; j < clients && j < i + kBatch; ++j) {
            sd_bus* b = nullptr;
            if (sd_bus_new(&b) < 0)
                _exit(2);
            if (sd_bus_set_address(b, address.c_str()) < 0 || sd_bus_set_bus_client(b, 1) < 0 ||
                sd_bus_start(b) < 0) {
                sd_bus_unref(b);
                _exit(2);
            }
            // The unique name is there once Hello is answered.
            const char* unique = nullptr;
            if (sd_bus_get_unique_name(b, &unique) < 0)
                _exit(2);
            open.push_back(b);
        }
        for (sd_bus* b : open)
            sd_bus_flush_close_unref(b);
        open.clear();
    }
    _exit(0);
}

// Cached reads of HostName until `linger` after stop is set (and at least min_reads): their
// 99th percentile, in microseconds. The time after stop covers the signals still queued at
// valstashd when the last bus client has left.
double cached_read_p99(const std::atomic<bool>& stop, size_t min_reads,
                       std::chrono::milliseconds linger = std::chrono::milliseconds(0))
{
    Property* p = property_new(string_utf8_type_new(), kName, kPath, kInterface, "HostName");
    property_set_cacheable(p, 1);
    std::vector<double> us;
    std::optional<std::chrono::steady_clock::time_point> end;
    for (;;) {
        auto t0 = std::chrono::steady_clock::now();
        if (!end && stop.load())
            end = t0 + linger;
        if (end && t0 >= *end && us.size() >= min_reads)
            break;
        char* text = nullptr;
        GError* error = nullptr;
        int ok = valstash_get_property(p, &text, &error);
        auto t1 = std::chrono::steady_clock::now();
        g_clear_error(&error);
        g_free(text);
        if (!ok)
            break;
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    property_free(p);
    if (us.empty())
        return -1;
    std::sort(us.begin(), us.end());
    return us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The tail of cached reads while `clients` bus clients come and go, against the same reads on
// an idle bus, over alternating rounds. The reader runs on a CPU of its own; valstashd on
// another; the bus clients on the rest (churn_cpus).
bool churn_rows(const vt::harness::DbusSession& bus, int cached, int clients, int rounds,
                pid_t daemon_pid, long rss_before_kib, const std::vector<int>& churn_cpus)
{
    bool churn_ok = true;
    long rss_after = rss_kib(daemon_pid);
    std::fprintf(stderr, "valstashd bench: %d cached values, RSS %ld -> %ld KiB (%.0f B each)\n",
                 cached, rss_before_kib, rss_after,
                 cached ? double(rss_after - rss_before_kib) * 1024.0 / cached : 0.0);
    std::vector<double> idle, busy;
    constexpr size_t kIdleReads = 20000;
    for (int r = 0; r < rounds; ++r) {
        std::atomic<bool> stop{true};
        idle.push_back(cached_read_p99(stop, kIdleReads));
        std::atomic<bool> done{false};
        auto t0 = std::chrono::steady_clock::now();
        const double cpu0 = cpu_seconds(daemon_pid);
        const pid_t churner = start_churn(bus.address(), clients, churn_cpus);
        if (churner < 0)
            return false;
        // The reads go on until the churn process has ended; its end is looked for between them.
        std::thread waiter([&] {
            int status = 0;
            waitpid(churner, &status, 0);
            churn_ok = churn_ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            done.store(true);
        });
        busy.push_back(cached_read_p99(done, 1000, std::chrono::milliseconds(300)));
        waiter.join();
        if (!churn_ok) {
            std::fprintf(stderr, "valstashd bench: the bus clients' process failed\n");
            return false;
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::fprintf(stderr,
                     "valstashd bench: round %d: idle p99 %.1f us, churn p99 %.1f us (%.2f s, "
                     "valstashd CPU %.2f s)\n",
                     r, idle.back(), busy.back(), s, cpu_seconds(daemon_pid) - cpu0);
        if (idle.back() < 0 || busy.back() < 0)
            return false;
    }
    vt::bench::Spread i = vt::bench::spread(idle), b = vt::bench::spread(busy);
    std::fprintf(stderr,
                 "valstashd bench: cached read p99 idle min/median/max %.1f/%.1f/%.1f us, "
                 "with %d clients coming and going %.1f/%.1f/%.1f us\n",
                 i.min, i.median, i.max, clients, b.min, b.median, b.max);
    vt::bench::emit_row("valstashd cached read p99 (" + std::to_string(cached) + " cached) while " +
                            std::to_string(clients) +
                            " bus clients come and go, vs idle bus (median of " +
                            std::to_string(rounds) + ")",
                        b.median, i.median, "us", "<= 1.5");
    if (cached)
        vt::bench::emit_row("valstashd resident memory per cached value",
                            double(rss_after - rss_before_kib) * 1024.0 / cached, 0, "B");
    return true;
}

// Cached reads through valstashd by n processes against the direct Get with sd-bus by as many,
// each process one connection and one request at a time (common/load.h), in alternating rounds.
// valstashd answers with its reader threads on the placement's server CPUs (as many as it has
// threads); the bus and the service behind the Get may use those too.
void throughput_rows(const std::string& address, const vt::bench::Placement& placement,
                     pid_t daemon_pid, int threads)
{
    if (!move_process(daemon_pid, placement.server))
        std::fprintf(stderr, "valstashd bench: cannot move valstashd to its load CPUs\n");
    constexpr int kThroughputRounds = 3;
    constexpr double kSeconds = 1.0;
    auto through_valstashd = [](int) -> vt::bench::Request {
        valstash_close_socket(); // the parent's connection is not the child's to use
        Property* p = property_new(string_utf8_type_new(), kName, kPath, kInterface, "HostName");
        property_set_cacheable(p, 1);
        return [p] {
            char* text = nullptr;
            GError* error = nullptr;
            const bool ok = valstash_get_property(p, &text, &error) &&
                            std::strcmp(text ? text : "", "camera-01") == 0;
            g_clear_error(&error);
            g_free(text);
            return ok;
        };
    };
    auto through_sd_bus = [&address](int) -> vt::bench::Request {
        sd_bus* b = nullptr;
        if (sd_bus_new(&b) < 0)
            return {};
        if (sd_bus_set_address(b, address.c_str()) < 0 || sd_bus_set_bus_client(b, 1) < 0 ||
            sd_bus_start(b) < 0) {
            sd_bus_unref(b);
            return {};
        }
        return [b] {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            char* text = nullptr;
            const int r =
                sd_bus_get_property_string(b, kName, kPath, kInterface, "HostName", &error, &text);
            const bool ok = r >= 0 && std::strcmp(text ? text : "", "camera-01") == 0;
            free(text);
            sd_bus_error_free(&error);
            return ok;
        };
    };
    valstash_close_socket();
    for (int n : {1, 8, 64}) {
        std::vector<double> ours, anchor;
        for (int r = 0; r < kThroughputRounds; ++r) {
            const vt::bench::LoadResult v =
                vt::bench::run_load(n, kSeconds, placement, through_valstashd);
            const vt::bench::LoadResult d =
                vt::bench::run_load(n, kSeconds, placement, through_sd_bus);
            if (!v.ok || !d.ok) {
                std::fprintf(stderr, "valstashd bench: a load of %d processes failed (%s)\n", n,
                             v.ok ? "sd-bus" : "valstashd");
                break;
            }
            std::fprintf(stderr,
                         "valstashd bench: %d processes, round %d: valstashd %.0f reads/s (p99 "
                         "%.3f ms), sd-bus Get %.0f/s (p99 %.3f ms)\n",
                         n, r, v.rps, v.p99_ms, d.rps, d.p99_ms);
            ours.push_back(v.rps);
            anchor.push_back(d.rps);
        }
        vt::bench::emit_rounds_row(
            "cached reads through valstashd vs direct sd-bus property Get, " + std::to_string(n) +
                " process" + (n == 1 ? "" : "es") + ", " + placement.label,
            ours, anchor, 1.0, "req/s", ">= 6.0");
    }
}

// The load placement with the server on threads CPUs (the second allowed and those after it),
// leaving at least 3 to the clients; the threads valstashd is given are as many.
vt::bench::Placement threaded_load_placement(const vt::bench::Placement& load, int* threads)
{
    vt::bench::Placement p = load;
    if (!p.pinned()) {
        *threads = std::max(1, *threads);
        return p;
    }
    std::vector<int> cpus = p.client;
    cpus.insert(cpus.begin() + 1, p.server[0]); // back in allowed order: client, server, ...
    const int most = int(cpus.size()) - 3;
    *threads = std::clamp(*threads, 1, std::max(1, most));
    p.server.assign(cpus.begin() + 1, cpus.begin() + 1 + *threads);
    p.client.clear();
    for (size_t i = 0; i < cpus.size(); ++i)
        if (i == 0 || i > size_t(*threads))
            p.client.push_back(cpus[i]);
    p.label = "valstashd " + std::to_string(*threads) + " thread" + (*threads == 1 ? "" : "s") +
              " on " + std::to_string(p.server.size()) + " CPU" +
              (p.server.size() == 1 ? "" : "s") + ", clients on the " +
              std::to_string(p.client.size()) + " other CPUs";
    return p;
}

int env_int(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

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
    auto service = bench_service(bus.address());
    auto bulk = std::make_unique<BulkService>(bus.address());
    // The cache's size and the bus clients of the churn row (environment, for a quick run).
    const int cached = env_int("VALSTASHD_BENCH_CACHED", 100000);
    const int clients = env_int("VALSTASHD_BENCH_CLIENTS", 1000);
    const int churn_rounds = env_int("VALSTASHD_BENCH_ROUNDS", 5);
    // valstashd forwards only what a mapping file declares.
    std::string xml = std::string("<mappings><group name='root.Network'>"
                                  "<parameter name='HostName'><property dbus='") +
                      kName + "' object='" + kPath + "' interface='" + kInterface +
                      "' name='HostName'><type type='string_utf8'/></property>"
                      "</parameter></group><group name='root.Bulk'>";
    for (int i = 0; i < cached; ++i)
        xml += "<parameter name='" + bulk_property(i) + "'><property dbus='" + kBulkName +
               "' object='" + kBulkPath + "' interface='" + kInterface + "' name='" +
               bulk_property(i) + "'><type type='string_utf8'/></property></parameter>";
    xml += "</group></mappings>";
    vt::harness::write_file(std::string(vt::harness::kUsrMappingDir) + "/bench.xml", xml);
    // valstashd on a CPU of its own, the client on another; the bus and the services wherever
    // the scheduler puts them. The load's clients and the bus clients that come and go on the
    // CPUs of neither (both placements put the server on the same CPU), taken before this
    // thread is pinned to the client's.
    const vt::bench::Placement placement = vt::bench::round_trip_placement();
    const std::vector<vt::bench::Placement> placements = vt::bench::round_trip_placements();
    // valstashd's reader threads (VALSTASHD_BENCH_THREADS, by default a quarter of the allowed
    // CPUs, at most 8), each on a CPU of its own in the load rows.
    int threads = env_int("VALSTASHD_BENCH_THREADS",
                          std::clamp(int(vt::bench::allowed_cpus().size()) / 4, 1, 8));
    const vt::bench::Placement load =
        threaded_load_placement(vt::bench::load_placement(), &threads);
    // The churn on the CPUs neither the reader nor valstashd use.
    std::vector<int> churn_cpus;
    for (int cpu : vt::bench::allowed_cpus())
        if (std::find(placement.server.begin(), placement.server.end(), cpu) ==
                placement.server.end() &&
            std::find(placement.client.begin(), placement.client.end(), cpu) ==
                placement.client.end())
            churn_cpus.push_back(cpu);
    measure_request();
    auto daemon = vt::bench::start_on_server(placement, [&] {
        return vt::harness::Process::start({vt::harness::binary_path("valstashd"),
                                            "--log-level=warning",
                                            "--threads=" + std::to_string(threads)},
                                           {bus.env()});
    });
    if (!service->ready() || !bulk->ready() || !daemon ||
        !vt::harness::wait_for_socket(vt::harness::kCacheSocket, std::chrono::seconds(120))) {
        std::fprintf(stderr, "valstashd bench: the service or valstashd did not start\n");
        return 1;
    }
    // Alternating rounds; each row is the round with the median ratio.
    for (int r = 0; r < kRounds; ++r) {
        const std::string round = "/round:" + std::to_string(r);
        benchmark::RegisterBenchmark(("BM_ValstashdCached" + round).c_str(), BM_ValstashdCached)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("BM_ValstashdUncached" + round).c_str(), BM_ValstashdUncached)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("BM_DirectGet" + round).c_str(), BM_DirectGet)
            ->Unit(benchmark::kMicrosecond);
        for (size_t p = 0; p < placements.size() && g_request_bytes; ++p) {
            const std::string at = "/placement:" + std::to_string(p) + round;
            benchmark::RegisterBenchmark(("BM_ValstashdCachedAt" + at).c_str(),
                                         BM_ValstashdCachedAt, &placements[p])
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("BM_CachedFloor" + at).c_str(), BM_CachedFloor,
                                         &placements[p])
                ->Unit(benchmark::kMicrosecond);
        }
    }
    g_daemon_pid = daemon->pid();
    auto results = vt::bench::run_benchmarks(argc, argv);
    move_process(g_daemon_pid, placement.server);
    for (size_t p = 0; p < placements.size() && g_request_bytes; ++p) {
        const std::string at = "/placement:" + std::to_string(p);
        vt::bench::emit_rounds_row(
            "mapped read through valstashd, cached, vs socket floor, " +
                std::to_string(g_request_bytes) + " B request / " + std::to_string(g_reply_bytes) +
                " B reply, " + placements[p].label,
            vt::bench::rounds_of(results, "BM_ValstashdCachedAt" + at, kRounds),
            vt::bench::rounds_of(results, "BM_CachedFloor" + at, kRounds), 1000.0, "us", "<= 1.3");
    }
    const std::vector<double> direct = vt::bench::rounds_of(results, "BM_DirectGet", kRounds);
    vt::bench::emit_rounds_row(
        "mapped read through valstashd, cached, vs direct D-Bus property Get, " + placement.label,
        vt::bench::rounds_of(results, "BM_ValstashdCached", kRounds), direct, 1000.0, "us",
        "<= 1.0");
    vt::bench::emit_rounds_row(
        "mapped read through valstashd, uncached, vs direct D-Bus property Get, " + placement.label,
        vt::bench::rounds_of(results, "BM_ValstashdUncached", kRounds), direct, 1000.0, "us",
        "<= 2.0");
    if (env_int("VALSTASHD_BENCH_THROUGHPUT", 1)) {
        throughput_rows(bus.address(), load, daemon->pid(), threads);
        move_process(daemon->pid(), placement.server); // where the rows below had it
    }
    const long rss_before = rss_kib(daemon->pid());
    if (!fill_cache(cached) ||
        !churn_rows(bus, cached, clients, churn_rounds, daemon->pid(), rss_before, churn_cpus))
        std::fprintf(stderr, "valstashd bench: the churn row failed\n");
    valstash_close_socket();
    daemon->stop();
    service.reset();
    return 0;
}
