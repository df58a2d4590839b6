// The legacy client's shared state: the options record, global_mutex, and the one connection
// to the legacy parameter daemon.
//
// The connection (daemonFd) is opened by the first request and kept; only code holding
// global_mutex touches it. A request is exchanged at most once per connection: when the exchange
// fails the connection is dropped and the request is sent once more on a new one. Connecting
// tries 30 times, one second apart, so an absent daemon costs about 30 s per round.
//
// What keeps the connection sound inside any host process is the transport core's
// (transport/transport.h); this file holds the policy around it and the client's own log texts:
// - a child after fork() lets its inherited copy of daemonFd go and connects anew (parent and
//   child would read each other's answers), and starts with global_mutex unlocked, whichever
//   thread of the parent held it at the fork;
// - the socket never takes descriptors 0 to 2 and is closed on exec;
// - an answer is waited for kReplyTimeoutMs at most; a connect or a write waits as long for
//   room on the socket. The first receive of an answer waits in the kernel (the connection's
//   receive time-out), so a request costs a send and a receive when its answer comes whole;
//   the rest of a longer answer is polled for against the same deadline. A request whose answer
//   does not come in time fails at once, without the resend (a stuck daemon would only cost a
//   second wait) and the connection is dropped, since a late answer would be taken for that of the
//   next request.
//
// The longest a request can take, with T the reply time-out and 30 attempts 1 s apart per
// connect round: each attempt waits up to T for room in the daemon's listen queue, then 1 s;
// a round that connects at its last attempt has taken 29 (T + 1 s) + T. Two such rounds, each
// followed by an exchange that spends T on a write without room (first round, then resent) or
// on the answer (second round): 2 (30 (T + 1 s) - 1 s) + 2 T, 1608 s with T = 25 s. A daemon
// that accepts and never answers costs T once; no daemon socket at all 60 s.

#include "legacy/client.h"
#include "transport/transport.h"

#include <vantrel/log.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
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

// The connection, guarded by global_mutex.
vt::transport::Connection daemonFd;
// The receive time-out set on daemonFd (the reply time-out when it was set), 0 for none.
int daemonFd_receive_ms = 0;

vt::transport::ReplyTimeout reply_timeout;

void real_pause(unsigned usec)
{
    usleep(usec);
}
std::atomic<testing::PauseFn> pause_fn{nullptr};

enum class Outcome { Answered, AnsweredClosed, Failed, TimedOut };

// The first receive of an answer takes up to this many bytes: a whole answer of most requests,
// so that one request costs two system calls, the send and this receive.
constexpr size_t kFirstReceive = 4096;

// Reads one answer frame: the first receive without a poll (the kernel's receive time-out,
// set on the connection, bounds its wait by the reply time-out), whatever is still missing
// with read_before and the deadline. 0 with the payload, -1 (failure, end of stream, a frame
// too short to hold a status) or kReadTimedOut. *stray is set when more than the frame
// arrived: bytes nobody asked for, which would be read as the next request's answer.
int receive_answer(int fd, int64_t deadline, Payload* out, bool* stray)
{
    uint8_t first[kFirstReceive];
    size_t got = 0;
    const ssize_t r = recv(fd, first, sizeof first, 0);
    if (r > 0)
        got = static_cast<size_t>(r);
    else if (r == 0)
        return -1; // the end of the stream, silently
    else if (errno == EAGAIN || errno == EWOULDBLOCK)
        return kReadTimedOut;
    // A signal or a failed receive: the stepwise reads below retry as they always have.
    if (got < kAnswerLengthBytes) {
        const int h =
            read_before(fd, first + got, static_cast<int>(kAnswerLengthBytes - got), deadline);
        if (h != 0)
            return h;
        got = kAnswerLengthBytes;
    }
    const size_t total = answer_length(first);
    // A frame must carry at least the status byte; a shorter one is no answer.
    if (total < kMinAnswer)
        return -1;
    const size_t n = total - kAnswerLengthBytes;
    Block buf(static_cast<uint8_t*>(g_try_malloc(n)));
    if (!buf) {
        logerr(kModule, "Memory allocation failed.");
        return -1;
    }
    const size_t have = std::min(got, total) - kAnswerLengthBytes;
    std::memcpy(buf.get(), first + kAnswerLengthBytes, have);
    *stray = got > total;
    if (have < n) {
        const int b = read_before(fd, buf.get() + have, static_cast<int>(n - have), deadline);
        if (b != 0)
            return b;
    }
    out->data = std::move(buf);
    out->size = n;
    return 0;
}

// Writes the request, reads the answer frame before the reply time-out. Any failure closes fd
// and gives an empty payload. An answer followed by bytes nobody asked for is returned, and fd
// is closed: the next request connects anew rather than take those bytes for its answer.
Payload exchange(int fd, const Request& req, Outcome* outcome)
{
    Payload p;
    *outcome = Outcome::Failed;
    if (writeBytesToFd(fd, req.data(), static_cast<int>(req.size()), 0) != 0) {
        close(fd);
        return p;
    }
    const int64_t deadline = vt::transport::monotonic_ms() + reply_timeout_ms();
    bool stray = false;
    const int r = receive_answer(fd, deadline, &p, &stray);
    if (r != 0) {
        if (r == kReadTimedOut)
            *outcome = Outcome::TimedOut;
        close(fd);
        return {};
    }
    *outcome = stray ? Outcome::AnsweredClosed : Outcome::Answered;
    if (stray)
        close(fd);
    return p;
}

// A connect or a write blocked on a daemon that does not take its connections or its bytes
// gives up after the reply time-out as well (for local sockets SO_SNDTIMEO bounds both).
void bound_blocking(int fd)
{
    vt::transport::bound_sends(fd, reply_timeout_ms());
}

// The child of a fork() starts with the request lock free: a thread of the parent that held it
// does not exist there. Only a store of the initializer: nothing else is safe at this point.
void unlock_in_child()
{
    const pthread_mutex_t fresh = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    std::memcpy(static_cast<void*>(&global_mutex), &fresh, sizeof fresh);
}

[[maybe_unused]] const int fork_handler = vt::transport::on_fork_child(unlock_in_child);

} // namespace

int reply_timeout_ms()
{
    return reply_timeout.ms();
}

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

Request::Request(size_t total, WireIds ids)
    : buf_(ids.uid > kMaxWireId || ids.gid > kMaxWireId
               ? nullptr
               : static_cast<uint8_t*>(g_try_malloc(total))),
      size_(total), w_(buf_.get(), buf_ ? total : 0)
{
    if (ids.present && (ids.uid > kMaxWireId || ids.gid > kMaxWireId)) {
        logwarn(kModule, "uid %u or gid %u does not fit in the 16 bits of a request: refused.",
                ids.uid, ids.gid);
        return;
    }
    if (!buf_) {
        logerr(kModule, "Memory allocation failed.");
        return;
    }
    w_.u16(static_cast<unsigned>(total));
}

namespace {

// daemonFd connected anew (or -1), its receives bounded by the reply time-out.
void connect_daemon(const Options& options)
{
    daemonFd.adopt(doConnect(options.port));
    daemonFd_receive_ms = 0;
}

// One exchange over daemonFd; the connection is forgotten when the exchange closed it.
Payload exchange_on_daemon(const Request& req, Outcome* outcome)
{
    // Set once per connection, and again only when a test changed the reply time-out.
    if (const int ms = reply_timeout_ms(); ms != daemonFd_receive_ms) {
        vt::transport::bound_receives(daemonFd.fd(), ms);
        daemonFd_receive_ms = ms;
    }
    Payload p = exchange(daemonFd.fd(), req, outcome);
    if (*outcome == Outcome::AnsweredClosed)
        daemonFd.forget();
    return p;
}

} // namespace

Payload send_request(const Request& req, const Options& options)
{
    daemonFd.drop_if_inherited();
    Outcome outcome = Outcome::Failed;
    if (!daemonFd.open())
        connect_daemon(options);
    if (daemonFd.open()) {
        Payload p = exchange_on_daemon(req, &outcome);
        if (p)
            return p;
    }
    if (outcome != Outcome::TimedOut) {
        loginfo(kModule, "Retrying sending a request to vantrel");
        daemonFd.forget(); // a failed exchange has closed it already
        connect_daemon(options);
        if (daemonFd.open()) {
            Payload p = exchange_on_daemon(req, &outcome);
            if (p)
                return p;
        }
    }
    daemonFd.forget();
    if (outcome == Outcome::TimedOut)
        logerr(kModule, "No answer from vantrel within %d ms", reply_timeout_ms());
    else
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
    daemonFd.close();
}

int connection_fd()
{
    RequestLock lock;
    return daemonFd.fd();
}

void set_reply_timeout_ms(int ms)
{
    reply_timeout.set(ms);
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
    for (int attempt = 1;; ++attempt) {
        const int fd = vt::transport::stream_socket();
        if (fd < 0)
            return -1;
        bound_blocking(fd);
        if (vt::transport::connect_to(fd, kSocketPath) == 0)
            return fd;
        pause_us(kConnectPauseUs);
        close(fd);
        if (attempt == kConnectAttempts)
            return -1;
    }
}

} // extern "C"
