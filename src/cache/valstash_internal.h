// Internals of the cache client shared by its source files and reached by its unit tests: the
// error domain, the process-wide connection, message framing and request items. The byte forms
// themselves are the shared codec's (cache/wire.h).
#pragma once

#include "cache/wire.h"
#include "contract/paths.h"
#include "transport/transport.h"

#include <gio/gio.h>
#include <glib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// The socket of the configuration cache service.
inline constexpr const char* kValstashSocketPath = vt::contract::kCacheSocketPath;
// Messages about framing go to GLib's log at the first user level.
inline constexpr GLogLevelFlags kValstashLogLevel =
    static_cast<GLogLevelFlags>(1 << G_LOG_LEVEL_USER_SHIFT);
// The receive buffer of one g_socket_receive.
inline constexpr size_t kValstashReceiveChunk = 4096;
// How long one request may take in all (its sends, a resend on a new connection and the wait
// for the reply) before it fails:
// the transport core's reply time-out (-DVANTREL_REPLY_TIMEOUT_MS=<ms>, the legacy client takes
// the same value); tests shorten it with valstash_set_reply_timeout_ms.
inline constexpr int kValstashReplyTimeoutMs = vt::transport::kReplyTimeoutMs;

// The frames of the cache socket for an event channel, as the shared codec delimits them.
inline vt::transport::FrameStatus valstash_split_frame(std::string_view buf, size_t* total)
{
    switch (vt::cache::frame_status(buf, total)) {
    case vt::cache::FrameStatus::Complete:
        return vt::transport::FrameStatus::Complete;
    case vt::cache::FrameStatus::Incomplete:
        return vt::transport::FrameStatus::Incomplete;
    case vt::cache::FrameStatus::Malformed:
        break;
    }
    return vt::transport::FrameStatus::Malformed;
}

// One item of a request, in wire form: tag, then `length` bytes of data.
struct CacheItem {
    guint32 tag;
    guint8* bytes;
    guint32 length;
};

// The quark of "LegacyError" (vt::legacy_error_quark()) once the client has registered it; 0
// before its first error or valstash_setup_error_quark. Registration may race with a first use
// on another thread; both store the same quark.
extern std::atomic<GQuark> legacy_error_domain;
// The connection, absent until the first request.
extern GSocket* valstash_socket;

// The "LegacyError" quark, registered here when nobody has yet.
GQuark valstash_error_domain();

// Connects to the service; the new socket is also stored in valstash_socket.
GSocket* valstash_connect(GError** error);
// Takes socket as this process's connection (valstash_socket), as valstash_connect does.
void valstash_adopt_socket(GSocket* socket);
// The reply time-out in effect, and its replacement (0 or less restores the default).
int valstash_reply_timeout_ms();
void valstash_set_reply_timeout_ms(int ms);
// Sends one request and returns everything after the reply's length field (caller unrefs).
GArray* valstash_send_command(guint32 type, const guint8* payload, guint32 length, GError** error);
// Reads one whole message from socket: the bytes after its length field. The first waits the
// reply time-out from now, the second until deadline (a vt::transport::monotonic_ms() time).
GArray* valstash_receive_message(GSocket* socket, GError** error);
GArray* valstash_receive_message_until(GSocket* socket, int64_t deadline, GError** error);
// Interprets a reply body (type and value part); 1 on success. value may be null.
int valstash_parse_reply(const guint8* data, gsize length, GVariant** value, GError** error);
// A new GVariant from a value block, or null (the fault is logged).
GVariant* valstash_parse_variant(const guint8* data, gsize length);
// Writes the items (a GList of CacheItem*) back to back into one new block.
void valstash_serialize_items(GList* items, guint8** payload, guint32* length);
// Items of the three data forms.
CacheItem* valstash_item_new_variant(GVariant* value, guint32 tag);
CacheItem* valstash_item_new_text(const char* text, guint32 tag);
CacheItem* valstash_item_new_int(gint32 value, guint32 tag);
void valstash_item_free(CacheItem* item);
