// vantrel-httpd against the real vantreld, over loopback HTTP:
// - R3: a read of one name through a keep-alive connection (GET /api/v1/values/NAME with a
//   bearer token) against the library call it stands for (cli_getCustomParam), median of each,
//   in alternating rounds; the daemons on the server's CPU, this process on the client's, then
//   all on one CPU.
// - R4: 64 event streams while 1,000 changes a second are written for 10 s (the goal names 60 s;
//   10 s keep ./run bench short and already take the stalled stream past every bound): 63 fast
//   clients read everything and must see no gap; one stalled client reads nothing until the end
//   and must be given a gap; the server's memory (the front and the event process) must stay
//   bounded: at most 1 MiB a stream above the idle server (each holds a stream buffer, a socket
//   send buffer of 64 KiB, a thread and its watch's snapshot).
#include "common/bench.h"
#include "common/cpu_pin.h"

#include "harness/accounts.h"
#include "harness/http_client.h"
#include "harness/pam_logins.h"
#include "harness/process.h"
#include "harness/sandbox.h"

#include <vantrel/front.h>
#include <vantrel/legacy.h>

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace h = vt::harness;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr int kReads = 2000;
constexpr int kNames = 2048;
constexpr int kStreams = 64;
constexpr int kChangesPerSecond = 1000;
// The streams row runs for 60 s, as its goal states; VANTREL_BENCH_STREAM_SECONDS shortens it
// for a quick look (the label says how long it ran).
int stream_seconds()
{
    const char* v = std::getenv("VANTREL_BENCH_STREAM_SECONDS");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 && n <= 600 ? n : 60;
}
constexpr const char* kName = "root.Network.HostName";
constexpr const char* kPassword = "bench-password";

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double ns_since(Clock::time_point t0)
{
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
}

std::string definitions()
{
    std::string d = "[group root.Network accessControl=\":3\"]\nHostName string \"camera-1\"\n"
                    "[group root.Bench accessControl=\":3\"]\n";
    for (int i = 0; i < kNames; ++i)
        d += "P" + std::to_string(i) + " string \"v\"\n";
    return d;
}

struct Servers {
    std::unique_ptr<h::Process> vantreld, httpd;
    int port = 0;
    std::string token;
};

bool start(Servers& s, const std::string& dir, const vt::bench::Placement& placement)
{
    h::write_file(dir + "/bench.defs", definitions());
    s.vantreld = vt::bench::start_on_server(placement, [&] {
        // Small watch queues (and a small stream buffer below): 10 s of changes then overflow
        // every buffer on the way to the stalled client, as a minute would with the defaults.
        return h::Process::start_daemon({h::binary_path("vantreld"), "--log-level", "warning",
                                         "--state", dir + "/state", "--definitions",
                                         dir + "/bench.defs", "--watch-output", "65536",
                                         "--watch-queue", "256"});
    });
    if (!s.vantreld || !s.vantreld->wait_ready())
        return false;
    s.httpd = vt::bench::start_on_server(placement, [&] {
        return h::Process::start_daemon({h::binary_path("vantrel-httpd"), "--listen", "127.0.0.1:0",
                                         "--workers", "2", "--user", "nobody", "--pam-confdir", dir,
                                         "--www", dir, "--stderr", "--max-streams", "80"});
    });
    if (!s.httpd || !s.httpd->wait_ready())
        return false;
    const std::string out = s.httpd->output();
    const std::string mark = "Serving on 127.0.0.1:";
    const size_t at = out.find(mark);
    if (at == std::string::npos)
        return false;
    s.port = std::atoi(out.c_str() + at + mark.size());
    h::HttpClient c(s.port);
    const h::HttpResponse r =
        c.request("POST", "/api/v1/login", {"Content-Type: application/json"},
                  std::string("{\"user\":\"bench\",\"password\":\"") + kPassword + "\"}");
    const size_t t = r.body.find("\"token\":\"");
    if (r.status != 200 || t == std::string::npos)
        return false;
    s.token = r.body.substr(t + 9, 64);
    return true;
}

bool r3(const Servers& s, const vt::bench::Placement& placement)
{
    h::HttpClient http(s.port);
    const std::vector<std::string> auth = {"Authorization: Bearer " + s.token};
    const std::string path = std::string("/api/v1/values/") + kName;
    Options o;
    cli_resetOptions(&o);
    std::vector<double> ours, anchor;
    for (int r = 0; r < kRounds; ++r) {
        std::vector<double> a, b;
        for (int i = 0; i < kReads; ++i) {
            auto t0 = Clock::now();
            if (http.request("GET", path, auth).status != 200)
                return false;
            a.push_back(ns_since(t0));
            t0 = Clock::now();
            int err = 0;
            char* v = cli_getCustomParam(kName, &o, &err);
            b.push_back(ns_since(t0));
            g_free(v);
            if (err != 0)
                return false;
        }
        ours.push_back(median(a));
        anchor.push_back(median(b));
    }
    vt::bench::emit_rounds_row("R3 HTTP keep-alive read of one name vs cli_getCustomParam, " +
                                   placement.label,
                               ours, anchor, 1000, "us", "<= 3");
    return true;
}

long rss_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// The front and its children (workers, event process).
long server_rss_kib(pid_t front)
{
    long total = rss_kib(front);
    std::ifstream children("/proc/" + std::to_string(front) + "/task/" + std::to_string(front) +
                           "/children");
    for (pid_t child; children >> child;)
        total += rss_kib(child);
    return total;
}

struct Reader {
    std::unique_ptr<h::HttpClient> http;
    int gaps = 0;
    bool saw_end = false;
};

// Reads events until the end marker; counts gaps after the first snapshot.
void read_until_end(Reader& r, std::chrono::milliseconds bound)
{
    bool snapshot_done = false;
    const auto deadline = Clock::now() + bound;
    while (!r.saw_end && Clock::now() < deadline) {
        auto ev = r.http->next_event(std::chrono::seconds(5));
        if (!ev)
            continue;
        if (ev->event == "snapshot-end")
            snapshot_done = true;
        else if (ev->event == "gap" && snapshot_done)
            ++r.gaps;
        else if (ev->event == "set" && ev->data.find("\"value\":\"end\"") != std::string::npos)
            r.saw_end = true;
    }
}

bool r4(const Servers& s)
{
    const long idle_rss = server_rss_kib(s.httpd->pid());
    const std::string path =
        "/api/v1/events?prefix=root.Bench&prefix=root.Network&access_token=" + s.token;
    std::vector<Reader> readers(kStreams);
    for (size_t i = 0; i < readers.size(); ++i) {
        auto& r = readers[i];
        // The stalled client's window is small, as on a slow link: what it does not read stays
        // with the server instead of in megabytes of loopback buffers.
        r.http = std::make_unique<h::HttpClient>(s.port, i == 0 ? 4096 : 0);
        if (r.http->open_stream(path, {}).status != 200)
            return false;
    }
    // Every fast reader reads from the start; the stalled one (readers[0]) waits for the end.
    std::vector<std::thread> threads;
    for (int i = 1; i < kStreams; ++i)
        threads.emplace_back([&, i] { read_until_end(readers[i], std::chrono::seconds(120)); });
    Options o;
    cli_resetOptions(&o);
    long peak_rss = idle_rss;
    const auto start = Clock::now();
    const int seconds = stream_seconds();
    const int total = kChangesPerSecond * seconds;
    for (int i = 0; i < total; ++i) {
        std::this_thread::sleep_until(start +
                                      std::chrono::microseconds(1000000LL * i / kChangesPerSecond));
        int err = 0;
        const std::string name = "root.Bench.P" + std::to_string(i % kNames);
        cli_setCustomParam(name.c_str(), ("c" + std::to_string(i)).c_str(), &o, &err);
        if (err != 0)
            return false;
        if (i % 1000 == 0)
            peak_rss = std::max(peak_rss, server_rss_kib(s.httpd->pid()));
    }
    const double rate = total / (ns_since(start) / 1e9);
    int err = 0;
    cli_setCustomParam(kName, "end", &o, &err);
    peak_rss = std::max(peak_rss, server_rss_kib(s.httpd->pid()));
    for (auto& t : threads)
        t.join();
    read_until_end(readers[0], std::chrono::seconds(60));
    int fast_gaps = 0, fast_ended = 0;
    for (int i = 1; i < kStreams; ++i) {
        fast_gaps += readers[i].gaps > 0;
        fast_ended += readers[i].saw_end;
    }
    const std::string run =
        std::to_string(kStreams) + " streams (watch queue 256, stream buffer 32 KiB), " +
        std::to_string(static_cast<int>(rate)) + " changes/s for " + std::to_string(seconds) + " s";
    vt::bench::emit_row("R4 fast clients (of 63) given a gap, " + run, fast_gaps, 0, "clients",
                        "0");
    vt::bench::emit_row("R4 fast clients (of 63) that saw the last change, " + run, fast_ended, 0,
                        "clients", "63");
    vt::bench::emit_row("R4 gaps given to the stalled client, " + run, readers[0].gaps, 0, "gaps",
                        ">= 1");
    vt::bench::emit_row("R4 server memory, peak vs idle (front, workers, event process), " + run,
                        static_cast<double>(peak_rss), static_cast<double>(idle_rss), "KiB",
                        "peak - idle <= 65536 KiB (1 MiB a stream)");
    return true;
}

} // namespace

int main(int, char**)
{
    h::enter_sandbox();
    const std::string dir = h::make_temp_dir("httpdbench");
    h::write_passwd({{"root", 0, 0}, {"nobody", 65534, 65534}, {"bench", 1001, 1001}});
    h::write_group({{"root", 0, {}}, {"nogroup", 65534, {}}, {"bench", 1001, {}}});
    if (const std::string e = h::set_up_pam_logins(dir, {{"bench", kPassword}}); !e.empty()) {
        std::fprintf(stderr, "%s\n", e.c_str());
        return 1;
    }
    for (const vt::bench::Placement& placement : vt::bench::round_trip_placements()) {
        Servers s;
        vt::bench::enter_client(placement);
        if (!start(s, dir, placement) || !r3(s, placement)) {
            std::fprintf(stderr, "R3 failed (%s)\n", placement.label.c_str());
            return 1;
        }
        s.httpd->stop();
        s.vantreld->stop();
    }
    Servers s;
    const vt::bench::Placement unpinned;
    if (!start(s, dir, unpinned) || !r4(s)) {
        std::fprintf(stderr, "R4 failed\n");
        return 1;
    }
    s.httpd->stop();
    s.vantreld->stop();
    return 0;
}
