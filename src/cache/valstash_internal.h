// Internals of the cache client shared by its source files and reached by its unit tests: the
// error domain, the process-wide connection, message framing and request items.
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The socket of the configuration cache service.
inline constexpr const char* kValstashSocketPath = "/run/valstash/valstashsocket";
// Error code of every failure the client makes itself.
inline constexpr int kValstashClientError = 100;
// Error code of an integer value that is not valid or not in range.
inline constexpr int kValstashValueError = 1;
// Messages about framing go to GLib's log at the first user level.
inline constexpr GLogLevelFlags kValstashLogLevel =
    static_cast<GLogLevelFlags>(1 << G_LOG_LEVEL_USER_SHIFT);
// The receive buffer of one g_socket_receive.
inline constexpr size_t kValstashReceiveChunk = 4096;

// One item of a request, in wire form: tag, then `length` bytes of data.
struct CacheItem {
    guint32 tag;
    guint8* bytes;
    guint32 length;
};

// The quark of "LegacyError"; 0 until registered. Registration may race with a first use on
// another thread; both store the same quark.
extern std::atomic<GQuark> legacy_error_domain;
// The connection, absent until the first request.
extern GSocket* valstash_socket;

// The "LegacyError" quark, registered here when nobody has yet.
GQuark valstash_error_domain();

// Connects to the service; the new socket is also stored in valstash_socket.
GSocket* valstash_connect(GError** error);
// Sends one request and returns everything after the reply's length field (caller unrefs).
GArray* valstash_send_command(guint32 type, const guint8* payload, guint32 length, GError** error);
// Reads one whole message from socket: the bytes after its length field.
GArray* valstash_receive_message(GSocket* socket, GError** error);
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

namespace vt::cache {

// Little-endian 32-bit fields of the cache socket.
inline void put_u32(guint8* p, uint32_t v)
{
    p[0] = static_cast<guint8>(v);
    p[1] = static_cast<guint8>(v >> 8);
    p[2] = static_cast<guint8>(v >> 16);
    p[3] = static_cast<guint8>(v >> 24);
}

inline uint32_t get_u32(const guint8* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Appends fields to a block of fixed capacity; every write is checked against it.
class Writer {
  public:
    Writer(guint8* data, size_t capacity) : data_(data), capacity_(capacity) {}
    bool u32(uint32_t v)
    {
        if (capacity_ - pos_ < 4)
            return false;
        put_u32(data_ + pos_, v);
        pos_ += 4;
        return true;
    }
    bool bytes(const void* src, size_t n)
    {
        if (capacity_ - pos_ < n)
            return false;
        if (n)
            memcpy(data_ + pos_, src, n);
        pos_ += n;
        return true;
    }
    size_t size() const { return pos_; }

  private:
    guint8* data_;
    size_t capacity_;
    size_t pos_ = 0;
};

// Reads fields of a received block; never past its end.
class Reader {
  public:
    Reader(const guint8* data, size_t length) : data_(data), length_(length) {}
    bool u32(uint32_t* v)
    {
        if (length_ - pos_ < 4)
            return false;
        *v = get_u32(data_ + pos_);
        pos_ += 4;
        return true;
    }
    const guint8* rest() const { return data_ + pos_; }
    size_t remaining() const { return length_ - pos_; }

  private:
    const guint8* data_;
    size_t length_;
    size_t pos_ = 0;
};

} // namespace vt::cache
