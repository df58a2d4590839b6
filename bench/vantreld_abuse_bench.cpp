// vantreld's fairness: one client's median get round trip while another client pipelines
// name/value lists of the whole tree and reads its answers slowly, against the same client's
// median with the daemon otherwise idle, in the same run. The goal is at most twice the idle
// figure. Daemon, measuring client and abuser each run on a CPU of their own where there are
// enough.
#include "common/bench.h"
#include "common/cpu_pin.h"
#include "common/vantreld.h"

#include "harness/process.h"
#include "harness/sandbox.h"
#include "harness/vantreld_daemon.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 2000;

double median_get_ms(vt::test::RawClient& c)
{
    const std::string request = vt::test::get_request("root.Network.HostName");
    std::vector<double> ms;
    ms.reserve(kRounds);
    for (int i = 0; i < kRounds; ++i) {
        auto t0 = Clock::now();
        if (c.call(request).empty())
            return -1;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// Pipelines list requests on a non-blocking socket and takes 4 KiB of answers per millisecond
// until stop is set.
void abuse(int cpu, const std::atomic<bool>& stop)
{
    if (cpu >= 0)
        vt::bench::pin_to_cpu(cpu);
    const std::string one =
        vt::test::Frame().u8(9).u16(0).u16(0).u8(0).u8(0).u8(0).str16("root").done();
    std::string stream;
    for (int i = 0; i < 4096; ++i)
        stream += one;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string(vt::harness::kLegacySocket).copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return;
    }
    size_t off = 0;
    char buf[4096];
    while (!stop) {
        ssize_t n;
        while ((n = send(fd, stream.data() + off, stream.size() - off,
                         MSG_NOSIGNAL | MSG_DONTWAIT)) > 0)
            off = (off + static_cast<size_t>(n)) % stream.size();
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
        if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0)
            break;
        usleep(1000);
    }
    close(fd);
}

} // namespace

int main(int, char**)
{
    vt::harness::enter_sandbox();
    const std::vector<int> cpus = vt::bench::allowed_cpus();
    const bool pin = cpus.size() >= 3;
    if (pin)
        vt::bench::pin_to_cpu(cpus[0]);
    auto daemon = vt::bench::start_vantreld(vt::test::device_defs(),
                                            vt::harness::make_temp_dir("state") + "/state");
    if (!daemon)
        return 1;
    if (pin)
        vt::bench::pin_to_cpu(cpus[1]);
    else
        std::fprintf(stderr, "fewer than 3 CPUs: daemon and clients share them\n");

    vt::test::RawClient client;
    const double idle = median_get_ms(client);
    std::atomic<bool> stop{false};
    std::thread abuser(abuse, pin ? cpus[2] : -1, std::cref(stop));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the pipeline fills
    const double busy = median_get_ms(client);
    stop = true;
    abuser.join();
    std::fprintf(stderr, "get median: idle %.4f ms, with a pipelining client %.4f ms\n", idle,
                 busy);
    vt::bench::emit_row("vantreld get median while another client pipelines listings vs idle", busy,
                        idle, "ms", "<= 2");
    daemon->stop();
    return idle > 0 && busy > 0 ? 0 : 1;
}
