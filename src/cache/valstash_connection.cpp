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
#include "cache/valstash_internal.h"

#include "support/support.h"

#include <vantrel/cache.h>

#include <algorithm>
#include <cstdarg>
#include <fcntl.h>
#include <mutex>

namespace wire = vt::cache;

std::atomic<GQuark> legacy_error_domain{0};
GSocket* valstash_socket = nullptr;

namespace {

std::mutex g_socket_mutex;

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
// finds nothing is followed by a poll and a second receive. The connection is used in blocking
// mode only and without a time-out, so the descriptor itself may block: the reply is then
// waited for inside the one receive, which saves two system calls per request. Every call on
// the socket keeps its blocking behaviour.
void wait_in_kernel(GSocket* socket)
{
    int fd = g_socket_get_fd(socket);
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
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
    close_locked();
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
    if (socket && !g_socket_connect(socket, address, nullptr, error)) {
        g_object_unref(socket);
        socket = nullptr;
    }
    g_object_unref(address);
    if (socket) {
        wait_in_kernel(socket);
        valstash_socket = socket;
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
        GError* send_error = nullptr;
        gssize n =
            g_socket_send(valstash_socket, reinterpret_cast<const gchar*>(message.get()) + sent,
                          total - sent, nullptr, &send_error);
        if (n >= 0) {
            sent += static_cast<guint32>(n);
            fresh = false;
            continue;
        }
        if (fresh) {
            fail(error, "Failed to send on socket: %s", send_error->message);
            g_error_free(send_error);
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

    GArray* reply = valstash_receive_message(valstash_socket, error);
    if (!reply)
        close_locked();
    return reply;
}

GArray* valstash_receive_message(GSocket* socket, GError** error)
{
    guint8 buffer[kValstashReceiveChunk];
    auto receive = [&](size_t offset, size_t want) -> gssize {
        GError* receive_error = nullptr;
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
