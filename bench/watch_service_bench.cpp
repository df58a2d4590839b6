// Watch on valstashd, W3 for a service's own change: from the moment a D-Bus service (a process
// of its own) is told to change a property and announce it with PropertiesChanged, to the
// subscriber's watch descriptor becoming readable (service -> dbus-daemon -> valstashd -> cache
// socket -> library), against a bare GDBus signal from the same service to this process (service
// -> dbus-daemon -> a GDBus connection here) plus one socket floor (the hop valstashd adds),
// medians of alternating rounds. valstashd runs on the server's CPU, this process on the
// client's; the service and the bus where the scheduler puts them, the same for both figures.
#include "common/bench.h"
#include "common/cpu_pin.h"
#include "common/property_service.h"
#include "common/socket_floor.h"

#include "harness/dbus_session.h"
#include "harness/process.h"
#include "harness/sandbox.h"

#include <vantrel/watch.h>

#include <gio/gio.h>
#include <glib-unix.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRounds = 5;
constexpr int kChanges = 300;
constexpr const char* kName = "com.trelk.WatchBench";
constexpr const char* kPath = "/com/trelk/WatchBench";
constexpr const char* kInterface = "com.trelk.WatchBench.Values";

double now_ns()
{
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The service, in a child: a byte 'p' on its pipe changes Value and announces it with
// PropertiesChanged, a byte 's' emits the bare signal Tick; end of the pipe ends it. It writes
// one byte to ready_fd once it owns its name.
[[noreturn]] void serve(const std::string& address, int trigger_fd, int ready_fd)
{
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    const std::string xml = std::string("<node><interface name='") + kInterface +
                            "'><property name='Value' type='s' access='read'/>"
                            "<signal name='Tick'/></interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    static unsigned counter = 0;
    static const GDBusInterfaceVTable vtable = {
        nullptr,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
           gpointer) -> GVariant* { return g_variant_new_string(std::to_string(counter).c_str()); },
        nullptr,
        {nullptr}};
    if (!conn || !info ||
        !g_dbus_connection_register_object(conn, kPath, info->interfaces[0], &vtable, nullptr,
                                           nullptr, nullptr) ||
        !vt::bench::request_bus_name(conn, kName))
        _exit(1);
    const char one = 1;
    if (write(ready_fd, &one, 1) != 1)
        _exit(1);
    // The triggers come through the main loop, which also answers valstashd's Gets.
    struct Service {
        GDBusConnection* conn;
        GMainLoop* loop;
    } svc{conn, g_main_loop_new(context, FALSE)};
    GSource* triggers = g_unix_fd_source_new(trigger_fd, G_IO_IN);
    g_source_set_callback(
        triggers,
        reinterpret_cast<GSourceFunc>(+[](gint fd, GIOCondition, gpointer data) -> gboolean {
            auto* s = static_cast<Service*>(data);
            char c = 0;
            if (read(fd, &c, 1) != 1) {
                g_main_loop_quit(s->loop);
                return G_SOURCE_REMOVE;
            }
            if (c == 'p') {
                ++counter;
                GVariantBuilder changed;
                g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
                GVariantBuilder none;
                g_variant_builder_init(&none, G_VARIANT_TYPE("as"));
                g_variant_builder_add(&changed, "{sv}", "Value",
                                      g_variant_new_string(std::to_string(counter).c_str()));
                g_dbus_connection_emit_signal(
                    s->conn, nullptr, kPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                    g_variant_new("(sa{sv}as)", kInterface, &changed, &none), nullptr);
            } else {
                g_dbus_connection_emit_signal(s->conn, nullptr, kPath, kInterface, "Tick", nullptr,
                                              nullptr);
            }
            return G_SOURCE_CONTINUE;
        }),
        &svc, nullptr);
    g_source_attach(triggers, context);
    g_main_loop_run(svc.loop);
    _exit(0);
}

bool wait_readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
}

} // namespace

int main(int, char**)
{
    vt::harness::enter_sandbox();
    vt::harness::DbusSession bus;
    if (!bus.ready()) {
        std::fprintf(stderr, "watch service bench: %s\n", bus.error().c_str());
        return 1;
    }
    int trigger[2], ready[2];
    // Close-on-exec: valstashd, started later, must not hold the trigger open.
    if (pipe2(trigger, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0)
        return 1;
    const pid_t service = fork();
    if (service == 0) {
        close(trigger[1]);
        close(ready[0]);
        serve(bus.address(), trigger[0], ready[1]);
    }
    close(trigger[0]);
    close(ready[1]);
    char byte = 0;
    if (service < 0 || read(ready[0], &byte, 1) != 1) {
        std::fprintf(stderr, "watch service bench: the service did not start\n");
        return 1;
    }
    vt::harness::write_file(std::string(vt::harness::kUsrMappingDir) + "/watch-bench.xml",
                            std::string("<mappings><group name='root.Bench'><parameter "
                                        "name='Value'><property dbus='") +
                                kName + "' object='" + kPath + "' interface='" + kInterface +
                                "' name='Value'><type type='string'/></property><legacyoptions>"
                                "<legacyoption name='accessControl' value=':f'/></legacyoptions>"
                                "</parameter></group></mappings>");
    const vt::bench::Placement placement = vt::bench::round_trip_placement();
    auto daemon = vt::bench::start_on_server(placement, [&] {
        return vt::harness::Process::start(
            {vt::harness::binary_path("valstashd"), "--log-level=warning"}, {bus.env()});
    });
    if (!daemon ||
        !vt::harness::wait_for_socket(vt::harness::kCacheSocket, std::chrono::seconds(60))) {
        std::fprintf(stderr, "watch service bench: valstashd did not start\n");
        return 1;
    }

    // The subscriber, and the anchor's receiver of the bare signal on a context of its own.
    const char* prefixes[] = {"root.Bench.Value"};
    VantrelWatchOptions options{};
    options.backends = 1u << VANTREL_WATCH_CACHE;
    VantrelWatch* watch = vantrel_watch_new(prefixes, 1, &options, nullptr);
    VantrelWatchEvent e;
    bool snapshot = false;
    while (!snapshot && vantrel_watch_wait(watch, 10000) == 1)
        while (vantrel_watch_next(watch, &e, nullptr) == 1)
            snapshot |= e.kind == VANTREL_WATCH_SNAPSHOT_END;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* receiver = bus.connect();
    bool ticked = false;
    if (!snapshot || !receiver) {
        std::fprintf(stderr, "watch service bench: no snapshot (%d) or no bus connection\n",
                     int(snapshot));
        return 1;
    }
    g_dbus_connection_signal_subscribe(
        receiver, kName, kInterface, "Tick", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer flag) { *static_cast<bool*>(flag) = true; },
        &ticked, nullptr);
    // The subscription reaches the bus before the first signal: one round trip to it.
    g_dbus_connection_call_sync(receiver, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    vt::bench::SocketFloor floor(64, 64, placement);

    auto lost = [](const char* what) {
        std::fprintf(stderr, "watch service bench: %s\n", what);
        return 1;
    };
    std::vector<double> ours, anchor;
    for (int r = 0; r < kRounds; ++r) {
        std::vector<double> to_event, to_signal, floors;
        for (int i = 0; i < kChanges; ++i) {
            double start = now_ns();
            if (write(trigger[1], "p", 1) != 1 || !wait_readable(vantrel_watch_fd(watch)))
                return lost("no event for the service's change");
            to_event.push_back(now_ns() - start);
            // Every change is one set: the watch is drained of it before the next.
            bool set = false;
            while (!set) {
                while (vantrel_watch_next(watch, &e, nullptr) == 1)
                    set |= e.kind == VANTREL_WATCH_SET;
                if (!set && vantrel_watch_wait(watch, 5000) != 1)
                    return lost("no set for the service's change");
            }
            ticked = false;
            start = now_ns();
            if (write(trigger[1], "s", 1) != 1)
                return lost("the service is gone");
            while (!ticked)
                g_main_context_iteration(context, TRUE);
            to_signal.push_back(now_ns() - start);
            start = now_ns();
            if (!floor.round_trip())
                return lost("the socket floor failed");
            floors.push_back(now_ns() - start);
        }
        ours.push_back(median(to_event));
        anchor.push_back(median(to_signal) + median(floors));
    }
    vt::bench::emit_rounds_row("W3 service's own change to watch fd readable vs bare GDBus signal "
                               "+ socket floor, " +
                                   placement.label,
                               ours, anchor, 1000, "us", "<= 1.0");
    vantrel_watch_free(watch);
    close(trigger[1]);
    waitpid(service, nullptr, 0);
    g_object_unref(receiver);
    return 0;
}
