// The connection to the configuration cache service and the framing of its messages.
//
// One process-wide GSocket, made by the first request and kept. A request is one message out and
// one reply in on that socket; a failed send closes it, connects again and starts the message
// anew. Replies are read in pieces of at most 4096 bytes until the length their first field
// declares has arrived; whatever goes wrong while reading drops the connection, because the
// position in the stream is lost and the next reply would otherwise be read from the middle.
//
// The mutex keeps one exchange (and a close) at a time on the socket; replies are matched to
// requests only by their order on the stream.
//
// Faults of the host process are met with the transport core (transport/transport.h): the
// socket belongs to the process that connected it, so a child after fork() lets its inherited
// copy go (closed without shutdown(), which would end the parent's connection) and connects
// anew, and starts with the mutex free. The socket never takes descriptors 0 to 2 (a process
// started with them closed would write its stray output into the protocol) and is closed on
// exec. The texts and their log channel (g_log at the first user level) are this client's own.
//
// One request, send and resend included, has one deadline: kValstashReplyTimeoutMs from its
// start. Connecting never waits (GIO connects without blocking: a full listen queue fails at
// once); every send waits in the kernel for room only until the deadline; a send that fails
// starts the message again on a new connection only while the deadline has not passed (a
// service that restarted fails the send at once, so the resend still has nearly all of it);
// and the reply is awaited until the same deadline. A reply that does not come in time fails
// the request and drops the connection, where a late reply would be taken for the next one's.
// So a request returns within T (25 s unless built otherwise) whatever the service does,
// however long the message; a service that accepts and never answers costs exactly T.
#include "cache/valstash_internal.h"

#include "support/support.h"
#include "transport/transport.h"

#include <vantrel/cache.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

namespace wire = vt::cache;

std::atomic<GQuark> legacy_error_domain{0};
GSocket* valstash_socket = nullptr;

namespace {

std::mutex g_socket_mutex;

// The descriptor of valstash_socket and who opened it (guarded by the mutex).
vt::transport::Connection g_connection;

vt::transport::ReplyTimeout g_reply_timeout;

// The kernel's receive time-out on the descriptor of a socket this client connected (the reply
// time-out when it was set); 0 for an adopted socket, whose receives are polled for.
int g_receive_ms = 0;

// The send time-out last set on the descriptor of valstash_socket, which then also blocks
// (wait_in_kernel_locked); 0 when this client has set none on it yet.
int g_send_ms = 0;

// How far past a request's deadline the kernel's wait for its reply may end: the time its sends
// may have taken for that wait still to be used (the poll it saves is one system call). A send's
// wait may end as far past it: the time-out is set again only when what is left is shorter by
// more than this (the two calls it saves per request are most of a cached read's).
constexpr int64_t kKernelWaitSlackMs = 10;

void adopt_locked(GSocket* socket)
{
    valstash_socket = socket;
    g_connection.adopt(socket ? g_socket_get_fd(socket) : -1);
    g_receive_ms = 0;
    g_send_ms = 0;
}

// The first receive of a reply then waits in the kernel and needs no poll before it: a cached
// read costs a send and a receive. Set at connect, and again only when the reply time-out has
// been changed since.
void bound_receives_locked()
{
    if (const int ms = valstash_reply_timeout_ms(); valstash_socket && g_receive_ms != ms) {
        vt::transport::bound_receives(g_socket_get_fd(valstash_socket), ms);
        g_receive_ms = ms;
    }
}

// In a child of the process that connected: the inherited socket is let go. Its descriptor is
// closed (through the GSocket) only while it still is that socket; when the child has reused
// the number for something else, the object is left behind rather than close what is not ours.
void forget_inherited_locked()
{
    if (!valstash_socket || !g_connection.inherited())
        return;
    if (g_connection.still_the_socket())
        g_object_unref(valstash_socket);
    valstash_socket = nullptr;
    g_connection.forget();
}

// A child of fork() starts with the mutex free, whichever thread of the parent held it (that
// thread does not exist there).
void free_mutex_in_child()
{
    new (&g_socket_mutex) std::mutex();
}

[[maybe_unused]] const int g_fork_handler = vt::transport::on_fork_child(free_mutex_in_child);

void close_locked()
{
    if (!valstash_socket)
        return;
    GError* error = nullptr;
    if (!g_socket_close(valstash_socket, &error)) {
        vt::ErrorPtr owned(error);
        // g_log itself: the user level is no GLogLevelFlags value to pass through vt::log_at.
        g_log(nullptr, kValstashLogLevel, "%sFailed to close valstash socket: %s", "",
              error->message);
    }
    g_object_unref(valstash_socket);
    valstash_socket = nullptr;
    g_connection.forget();
}

void fail(GError** error, const char* format, ...) G_GNUC_PRINTF(2, 3);
void fail(GError** error, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    vt::CharPtr text(g_strdup_vprintf(format, ap));
    va_end(ap);
    g_set_error_literal(error, valstash_error_domain(), wire::kErrClient, text.get());
}

// GSocket keeps its descriptor non-blocking and emulates its blocking mode: a receive that
// finds nothing is followed by a poll and a second receive. Here the descriptor itself blocks,
// with what is left until the request's deadline as its send time-out: a send waits in the
// kernel for room, at most that long, and then fails (sends go out in GSocket's non-blocking
// mode, so that GSocket does not start a wait of its own without end). A receive only follows a
// poll with the same deadline and so finds its bytes there.
void wait_in_kernel_locked(int64_t deadline)
{
    // A send time-out of 0 would mean no time-out at all.
    const int left =
        static_cast<int>(std::max<int64_t>(deadline - vt::transport::monotonic_ms(), 1));
    if (g_send_ms != 0 && left <= g_send_ms && g_send_ms - left <= kKernelWaitSlackMs)
        return;
    vt::transport::bound_sends(g_socket_get_fd(valstash_socket), left);
    g_send_ms = left;
}

// A new socket whose descriptor is above stdio (close-on-exec): socket itself, or a replacement
// made from a duplicate (socket is then released). Null with the error on failure.
GSocket* above_stdio(GSocket* socket, GError** error)
{
    const int fd = g_socket_get_fd(socket);
    if (fd >= vt::transport::kFirstSocketFd)
        return socket;
    const int moved = vt::transport::dup_above_stdio(fd);
    const int saved = errno;
    g_object_unref(socket);
    if (moved < 0) {
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved),
                    "Could not move the socket above descriptor 2: %s", g_strerror(saved));
        return nullptr;
    }
    GSocket* replacement = g_socket_new_from_fd(moved, error);
    if (!replacement)
        close(moved);
    return replacement;
}

// Waits until socket has bytes (or its end) to read; false with the error once deadline (a
// vt::transport::monotonic_ms() time) has passed first.
bool wait_for_reply(GSocket* socket, int64_t deadline, GError** error)
{
    if (vt::transport::wait_readable(g_socket_get_fd(socket), deadline))
        return true;
    const int ms = valstash_reply_timeout_ms();
    // g_log itself: the user level is no GLogLevelFlags value (see close_locked).
    g_log(nullptr, kValstashLogLevel, "%sNo reply from the configuration cache within %d ms", "",
          ms);
    fail(error, "No reply from the configuration cache within %d ms", ms);
    return false;
}

} // namespace

GQuark valstash_error_domain()
{
    GQuark domain = legacy_error_domain.load(std::memory_order_relaxed);
    if (domain == 0) {
        valstash_setup_error_quark();
        domain = legacy_error_domain.load(std::memory_order_relaxed);
    }
    return domain;
}

extern "C" VANTREL_API void valstash_setup_error_quark(void)
{
    legacy_error_domain = vt::legacy_error_quark();
}

extern "C" VANTREL_API void valstash_close_socket(void)
{
    std::lock_guard lock(g_socket_mutex);
    forget_inherited_locked();
    close_locked();
}

int valstash_reply_timeout_ms()
{
    return g_reply_timeout.ms();
}

void valstash_set_reply_timeout_ms(int ms)
{
    g_reply_timeout.set(ms);
}

void valstash_adopt_socket(GSocket* socket)
{
    std::lock_guard lock(g_socket_mutex);
    adopt_locked(socket);
}

GSocket* valstash_connect(GError** error)
{
    GSocketAddress* address = g_unix_socket_address_new(kValstashSocketPath);
    if (!address) {
        fail(error, "Could not parse '%s' as unix socket name", kValstashSocketPath);
        return nullptr;
    }
    GSocket* socket =
        g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, error);
    if (socket)
        socket = above_stdio(socket, error);
    if (socket && !g_socket_connect(socket, address, nullptr, error)) {
        g_object_unref(socket);
        socket = nullptr;
    }
    g_object_unref(address);
    if (socket) {
        adopt_locked(socket);
        wait_in_kernel_locked(vt::transport::monotonic_ms() + valstash_reply_timeout_ms());
        bound_receives_locked();
    }
    return socket;
}

GArray* valstash_send_command(guint32 type, const guint8* payload, guint32 length, GError** error)
{
    if (length > wire::kMaxPayload) {
        fail(error, "Request of %u bytes is too large for the configuration cache", length);
        return nullptr;
    }
    std::lock_guard lock(g_socket_mutex);
    const int64_t deadline = vt::transport::monotonic_ms() + valstash_reply_timeout_ms();
    forget_inherited_locked();
    if (!valstash_socket && !valstash_connect(error))
        return nullptr;

    const guint32 total = length + guint32(wire::kHeaderSize);
    vt::GPtr<guint8> message(static_cast<guint8*>(g_malloc(total)));
    wire::Writer w(message.get(), total);
    wire::write_header(w, type, length);
    w.bytes(payload, length);

    // After a reconnect the first send must succeed; once it has, a later failure may start
    // the recovery again.
    bool fresh = false;
    guint32 sent = 0;
    while (sent < total) {
        wait_in_kernel_locked(deadline);
        GError* send_error = nullptr;
        gssize n = g_socket_send_with_blocking(valstash_socket,
                                               reinterpret_cast<const gchar*>(message.get()) + sent,
                                               total - sent, FALSE, nullptr, &send_error);
        if (n >= 0) {
            sent += static_cast<guint32>(n);
            fresh = false;
            continue;
        }
        // A send that failed on a fresh connection, or that used up the request's time, ends
        // the request; the message goes again only while there is time for its reply.
        if (fresh || vt::transport::monotonic_ms() >= deadline) {
            fail(error, "Failed to send on socket: %s", send_error->message);
            g_error_free(send_error);
            close_locked();
            return nullptr;
        }
        g_error_free(send_error);
        close_locked();
        if (!valstash_connect(error))
            return nullptr;
        fresh = true;
        sent = 0;
    }
    message.reset();

    if (g_receive_ms != 0)
        bound_receives_locked();
    GArray* reply = valstash_receive_message_until(valstash_socket, deadline, error);
    if (!reply)
        close_locked();
    return reply;
}

GArray* valstash_receive_message(GSocket* socket, GError** error)
{
    return valstash_receive_message_until(
        socket, vt::transport::monotonic_ms() + valstash_reply_timeout_ms(), error);
}

GArray* valstash_receive_message_until(GSocket* socket, int64_t deadline, GError** error)
{
    guint8 buffer[kValstashReceiveChunk];
    // On this client's own connection the first receive waits in the kernel, at most the reply
    // time-out (g_receive_ms), when that ends no later than kKernelWaitSlackMs past the request's
    // deadline (its sends took no longer than that); a signal, anything after it, or a request
    // whose sends took longer is polled for against the deadline.
    const int64_t timeout = valstash_reply_timeout_ms();
    bool kernel_waits = socket == valstash_socket && g_receive_ms == timeout &&
                        deadline - vt::transport::monotonic_ms() >= timeout - kKernelWaitSlackMs;
    auto receive = [&](size_t offset, size_t want) -> gssize {
        GError* receive_error = nullptr;
        if (kernel_waits) {
            kernel_waits = false;
            const gssize n = recv(g_socket_get_fd(socket), buffer + offset, want, 0);
            if (n >= 0)
                return n;
            // The time-out (the deadline has passed: the poll below says so) or a signal.
            const int e = errno;
            if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR) {
                fail(error, "Failed to receive from socket: Error receiving data: %s",
                     g_strerror(e));
                return -1;
            }
        }
        if (!wait_for_reply(socket, deadline, error))
            return -1;
        gssize n = g_socket_receive(socket, reinterpret_cast<gchar*>(buffer) + offset, want,
                                    nullptr, &receive_error);
        if (n < 0) {
            fail(error, "Failed to receive from socket: %s", receive_error->message);
            g_error_free(receive_error);
        }
        return n;
    };

    // The length field, even when it arrives in pieces.
    size_t have = 0;
    while (have < wire::kLengthSize) {
        gssize n = receive(have, sizeof buffer - have);
        if (n < 0)
            return nullptr;
        if (n == 0) {
            fail(error, "Failed to read the size of the command, client will be dropped");
            return nullptr;
        }
        have += static_cast<size_t>(n);
    }
    const guint32 total = wire::get_u32(buffer);
    if (total < wire::kLengthSize) {
        fail(error,
             "Message length %u from the configuration cache is shorter than its length field",
             total);
        return nullptr;
    }
    if (have > total) {
        fail(error, "Received %zu bytes of a message of %u bytes from the configuration cache",
             have, total);
        return nullptr;
    }

    guint32 due = total - static_cast<guint32>(have);
    GArray* body =
        g_array_sized_new(FALSE, FALSE, 1, std::min<guint32>(total - wire::kLengthSize, 1u << 16));
    g_array_append_vals(body, buffer + wire::kLengthSize, have - wire::kLengthSize);
    while (due > 0) {
        gssize n = receive(0, std::min<size_t>(due, sizeof buffer));
        if (n <= 0) {
            if (n == 0)
                fail(error, "Connection to the configuration cache ended after %u of %u bytes",
                     total - due, total);
            g_array_unref(body);
            return nullptr;
        }
        g_array_append_vals(body, buffer, static_cast<guint>(n));
        due -= static_cast<guint32>(n);
    }
    return body;
}
