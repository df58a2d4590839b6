// Resident memory of the two daemons, for the footprint table of ./run size: each daemon idle
// and then holding many values, read from /proc/PID/status (VmRSS) after every value was read
// once.
//
//   size_rss [COUNT]        (default 10000)
//
// vantreld serves examples/device.defs (idle), then a generated definitions file of COUNT
// parameters of which every one is read once through the library's legacy client. valstashd runs
// on a private bus beside a service exporting COUNT cacheable string properties, idle and then
// after every property was read once through the library's cache client, so that its cache holds
// COUNT values. vantrel-httpd and vantrel-twin are measured idle beside vantreld: the web front
// listening on loopback with no client, the fleet bridge connected to a local Mosquitto broker
// with its reported document sent. Each figure is printed as a line "RSS|label|KiB" for the table.
#include <vantrel/cache.h>
#include <vantrel/legacy.h>
#include <vantrel/mapping.h>

#include "common/property_service.h"
#include "common/vantreld.h"
#include "harness/accounts.h"
#include "harness/dbus_session.h"
#include "harness/process.h"
#include "harness/sandbox.h"

#include <gio/gio.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kName = "com.trelk.Footprint";
constexpr const char* kPath = "/com/trelk/Footprint";
constexpr const char* kInterface = "com.trelk.Footprint.Values";

// Resident set of a process in KiB, or -1.
long rss_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// A daemon that has just answered settles its heap within a moment; the figure is taken after.
long settled_rss(pid_t pid)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return rss_kib(pid);
}

void emit(const std::string& label, long kib)
{
    std::printf("RSS|%s|%ld\n", label.c_str(), kib);
    std::fflush(stdout);
}

std::string property_name(int i)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "P%05d", i);
    return buf;
}

// vantreld: idle with the example device, then COUNT parameters each read once.
bool measure_vantreld(int count)
{
    std::string dir = vt::harness::make_temp_dir("vantreld");
    {
        auto daemon = vt::bench::start_vantreld(vt::test::device_defs(), dir + "/idle.state");
        if (!daemon)
            return false;
        emit("vantreld idle (examples/device.defs, 37 parameters)", settled_rss(daemon->pid()));
        daemon->stop();
    }
    // A hundred groups of up to a hundred parameters, as a device's definitions are spread.
    std::string defs;
    for (int i = 0; i < count; ++i) {
        if (i % 100 == 0)
            defs += "[group root.G" + std::to_string(i / 100) + " accessControl=\":1\"]\n";
        defs += property_name(i) + " string \"value-" + property_name(i) + "\"\n";
    }
    vt::harness::write_file(dir + "/many.defs", defs);
    auto daemon = vt::bench::start_vantreld(dir + "/many.defs", dir + "/many.state",
                                            std::chrono::seconds(60));
    if (!daemon)
        return false;
    const std::string n = std::to_string(count);
    emit("vantreld " + n + " parameters, started", settled_rss(daemon->pid()));
    Options options;
    legacy_cli_resetOptions(&options);
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        int err = 0;
        const std::string name = "root.G" + std::to_string(i / 100) + "." + property_name(i);
        char* value = legacy_cli_getCustomParam(name.c_str(), &options, &err);
        if (!value || err != 0)
            ++failures;
        std::free(value);
    }
    if (failures) {
        std::fprintf(stderr, "size_rss: %d of %d vantreld reads failed\n", failures, count);
        return false;
    }
    emit("vantreld " + n + " parameters, each read once", settled_rss(daemon->pid()));
    return true;
}

// valstashd: idle on the bus, then with COUNT cached values.
bool measure_valstashd(int count)
{
    vt::harness::DbusSession bus;
    if (!bus.ready()) {
        std::fprintf(stderr, "size_rss: %s\n", bus.error().c_str());
        return false;
    }
    // valstashd forwards only what a mapping file declares.
    std::string xml = "<mappings><group name='root.Footprint'>";
    for (int i = 0; i < count; ++i)
        xml += "<parameter name='" + property_name(i) + "'><property dbus='" + kName +
               "' object='" + kPath + "' interface='" + kInterface + "' name='" + property_name(i) +
               "'><type type='string_utf8'/></property></parameter>";
    xml += "</group></mappings>";
    vt::harness::write_file(std::string(vt::harness::kUsrMappingDir) + "/footprint.xml", xml);
    // COUNT readable string properties on one object, exported from a thread of this process.
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.push_back(property_name(i));
    vt::bench::PropertyService service(
        bus.address(), kName, kPath, kInterface, std::move(names),
        [](const char* p) { return g_variant_new_take_string(g_strdup_printf("value-%s", p)); });
    auto daemon = vt::harness::Process::start(
        {vt::harness::binary_path("valstashd"), "--log-level=warning"}, {bus.env()});
    if (!service.ready() || !daemon || !vt::harness::wait_for_socket(vt::harness::kCacheSocket)) {
        std::fprintf(stderr, "size_rss: the service or valstashd did not start\n");
        return false;
    }
    emit("valstashd idle (connected to the bus, nothing cached)", settled_rss(daemon->pid()));

    Node* root = node_new("root", nullptr);
    MappingData* data = mappingdata_new(root);
    int failures = 0;
    std::vector<Property*> properties;
    properties.reserve(count);
    for (int i = 0; i < count; ++i) {
        Property* property = property_new(string_utf8_type_new(), kName, kPath, kInterface,
                                          property_name(i).c_str());
        property_set_cacheable(property, 1);
        properties.push_back(property);
        char* text = nullptr;
        GError* error = nullptr;
        if (!valstash_get_property(property, &text, &error))
            ++failures;
        g_clear_error(&error);
        g_free(text);
    }
    const long cached = settled_rss(daemon->pid());
    valstash_close_socket();
    for (Property* property : properties)
        property_free(property);
    mappingdata_free(data);
    if (failures) {
        std::fprintf(stderr, "size_rss: %d of %d valstashd reads failed\n", failures, count);
        return false;
    }
    emit("valstashd " + std::to_string(count) + " values cached (each read once)", cached);
    daemon->stop();
    return true;
}

// A loopback TCP port that was free a moment ago, or 0.
int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Polls a process's output for a text, within a bound.
bool wait_output(const vt::harness::Process& p, const std::string& text,
                 std::chrono::milliseconds bound)
{
    const auto until = std::chrono::steady_clock::now() + vt::harness::scaled(bound);
    while (p.output().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// vantrel-httpd and vantrel-twin, idle beside vantreld with the example device.
bool measure_front_and_bridge()
{
    std::string dir = vt::harness::make_temp_dir("fronts");
    chmod(vt::harness::sandbox().root.c_str(), 0755);
    chmod(dir.c_str(), 0755);
    auto vantreld = vt::bench::start_vantreld(vt::test::device_defs(), dir + "/vantreld.state");
    if (!vantreld)
        return false;

    vt::harness::write_passwd({{"root", 0, 0}, {"nobody", 65534, 65534}});
    vt::harness::write_group({{"root", 0, {}}, {"nogroup", 65534, {}}});
    const std::string www = dir + "/www";
    mkdir(www.c_str(), 0755);
    vt::harness::write_file(www + "/index.html", "<!doctype html><title>device</title>\n");
    chmod((www + "/index.html").c_str(), 0644);
    auto httpd = vt::harness::Process::start_daemon(
        {vt::harness::binary_path("vantrel-httpd"), "--listen", "127.0.0.1:0", "--www", www,
         "--workers", "2", "--user", "nobody", "--pam-confdir", dir, "--stderr"});
    if (!httpd || !httpd->wait_ready()) {
        std::fprintf(stderr, "size_rss: vantrel-httpd did not start\n%s\n",
                     httpd ? httpd->output().c_str() : "");
        return false;
    }
    emit("vantrel-httpd idle (listening, 2 workers, no client)", settled_rss(httpd->pid()));
    httpd->stop();

    const int port = free_port();
    vt::harness::write_file(dir + "/mosquitto.conf", "listener " + std::to_string(port) +
                                                         " 127.0.0.1\nallow_anonymous true\n");
    auto broker =
        vt::harness::Process::start({"/usr/sbin/mosquitto", "-c", dir + "/mosquitto.conf"});
    if (!broker || !port || !wait_output(*broker, "running", std::chrono::seconds(10))) {
        std::fprintf(stderr, "size_rss: the Mosquitto broker did not start\n%s\n",
                     broker ? broker->output().c_str() : "");
        return false;
    }
    vt::harness::write_file(dir + "/twin.conf",
                            "[broker]\nhost=127.0.0.1\nport=" + std::to_string(port) +
                                "\ntls=false\n[fleet]\ndevice-id=footprint\n"
                                "topic-prefix=footprint\nallow=root.Network\nreport=root.Network\n"
                                "state-file=" +
                                dir + "/twin.state\n");
    auto twin = vt::harness::Process::start_daemon(
        {vt::harness::binary_path("vantrel-twin"), "-e", "-l", "info", "-c", dir + "/twin.conf"});
    if (!twin || !twin->wait_ready() ||
        !wait_output(*twin, "Connected to the broker", std::chrono::seconds(10))) {
        std::fprintf(stderr, "size_rss: vantrel-twin did not connect\n%s\n",
                     twin ? twin->output().c_str() : "");
        return false;
    }
    emit("vantrel-twin idle (connected to a local broker)", settled_rss(twin->pid()));
    twin->stop();
    broker->stop();
    vantreld->stop();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    if (count < 1 || count > 1000000) {
        std::fprintf(stderr, "usage: size_rss [COUNT]   (1 to 1000000, default 10000)\n");
        return 2;
    }
    vt::harness::enter_sandbox();
    bool ok = measure_vantreld(count);
    ok = measure_valstashd(count) && ok;
    ok = measure_front_and_bridge() && ok;
    return ok ? 0 : 1;
}
