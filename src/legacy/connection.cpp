// The legacy client's shared state: the options record, global_mutex, and the one connection
// to the legacy parameter daemon.
//
// The connection (daemonFd) is opened by the first request and kept; only code holding
// global_mutex touches it. A request is exchanged at most once per connection: when the exchange
// fails the connection is dropped and the request is sent once more on a new one. Connecting
// tries 30 times, one second apart, so an absent daemon costs about 30 s per round.

#include "legacy/client.h"

#include <vantrel/log.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static_assert(sizeof(Options) == 12 * 4, "Options is twelve 32-bit fields");
static_assert(offsetof(Options, port) == 0 && offsetof(Options, syncMode) == 4 &&
              offsetof(Options, instance) == 8 && offsetof(Options, daemonFlags) == 12 &&
              offsetof(Options, createKind) == 16 && offsetof(Options, uid) == 20 &&
              offsetof(Options, gid) == 24 && offsetof(Options, quiet) == 28 &&
              offsetof(Options, reserved) == 32 && offsetof(Options, marker) == 36 &&
              offsetof(Options, namesOnly) == 40 && offsetof(Options, legacyOnly) == 44);

extern "C" {
pthread_mutex_t global_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
const int defaultPort = 50011;
}

namespace vt::legacy {
namespace {

constexpr int kConnectAttempts = 30;
constexpr unsigned kConnectPauseUs = 1000000;
constexpr int kMarker = 0xBEEF;

int daemonFd = -1; // guarded by global_mutex

void real_pause(unsigned usec)
{
    usleep(usec);
}
std::atomic<testing::PauseFn> pause_fn{nullptr};

// Writes the request, reads the answer frame. Any failure closes fd and gives an empty payload.
Payload exchange(int fd, const Request& req)
{
    Payload p;
    uint8_t head[kAnswerLengthBytes];
    if (writeBytesToFd(fd, req.data(), static_cast<int>(req.size()), 0) != 0 ||
        readBytesFromFd(fd, head, kAnswerLengthBytes) != 0) {
        close(fd);
        return p;
    }
    const size_t total = answer_length(head);
    // A frame must carry at least the status byte; a shorter one is no answer.
    if (total < kMinAnswer) {
        close(fd);
        return p;
    }
    const size_t n = total - kAnswerLengthBytes;
    Block buf(static_cast<uint8_t*>(g_try_malloc(n)));
    if (!buf) {
        logerr(kModule, "Memory allocation failed.");
        close(fd);
        return p;
    }
    if (readBytesFromFd(fd, buf.get(), static_cast<int>(n)) != 0) {
        close(fd);
        return p;
    }
    p.data = std::move(buf);
    p.size = n;
    return p;
}

} // namespace

void pause_us(unsigned usec)
{
    testing::PauseFn fn = pause_fn.load(std::memory_order_relaxed);
    (fn ? fn : real_pause)(usec);
}

void report_unlock_failure(int rc)
{
    if (rc == EPERM)
        logerr(kModule, "EPERM from unlock!");
    else
        logerr(kModule, "Other error from unlock (%d)!", rc);
}

RequestLock::RequestLock()
{
    pthread_mutex_lock(&global_mutex);
}

RequestLock::~RequestLock()
{
    int rc = pthread_mutex_unlock(&global_mutex);
    if (rc != 0)
        report_unlock_failure(rc);
}

Request::Request(size_t total)
    : buf_(static_cast<uint8_t*>(g_try_malloc(total))), size_(total),
      w_(buf_.get(), buf_ ? total : 0)
{
    if (!buf_) {
        logerr(kModule, "Memory allocation failed.");
        return;
    }
    w_.u16(static_cast<unsigned>(total));
}

Payload send_request(const Request& req, const Options& options)
{
    if (daemonFd == -1)
        daemonFd = doConnect(options.port);
    if (daemonFd != -1) {
        Payload p = exchange(daemonFd, req);
        if (p)
            return p;
    }
    loginfo(kModule, "Retrying sending a request to vantrel");
    daemonFd = -1; // a failed exchange has closed it already
    daemonFd = doConnect(options.port);
    if (daemonFd != -1) {
        Payload p = exchange(daemonFd, req);
        if (p)
            return p;
        daemonFd = -1;
    }
    logerr(kModule, "Failed to send a request to vantrel");
    return {};
}

namespace testing {

void set_pause(PauseFn fn)
{
    pause_fn.store(fn, std::memory_order_relaxed);
}

void drop_connection()
{
    RequestLock lock;
    if (daemonFd != -1)
        close(daemonFd);
    daemonFd = -1;
}

int connection_fd()
{
    RequestLock lock;
    return daemonFd;
}

} // namespace testing
} // namespace vt::legacy

using namespace vt::legacy;

extern "C" {

void legacy_cli_resetOptions(Options* options)
{
    RequestLock lock;
    if (!options)
        return;
    options->port = defaultPort;
    options->syncMode = 0;
    options->instance = -1;
    options->daemonFlags = 0;
    options->createKind = 1;
    options->uid = geteuid();
    options->gid = getegid();
    options->quiet = 0;
    options->marker = kMarker;
    options->namesOnly = 0;
    options->legacyOnly = 0;
}

void verifyOptions(Options* /*options*/) {}

int doConnect(int /*port*/)
{
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, kSocketPath, std::strlen(kSocketPath));

    for (int attempt = 1;; ++attempt) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
            return fd;
        pause_us(kConnectPauseUs);
        close(fd);
        if (attempt == kConnectAttempts)
            return -1;
    }
}

} // extern "C"
