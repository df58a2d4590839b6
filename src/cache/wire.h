// The byte forms of the cache socket, written once for both of its ends: the library's cache
// client (src/cache) and the cache service valstashd. See docs/cache-protocol.md.
//
// Every integer is 32-bit little-endian. A message is [total length][type][payload], a request
// payload is a sequence of items [length][tag][data], a value travels as a block
// [size][type string, NUL][serialised data]. The numbers of message types and tags are the
// public ones of <vantrel/cache.h>; this header only gives them C++ names.
//
// Header only, GLib only: valstashd compiles it into its own sources and links none of the
// library's internals. What each end does about a fault (log it, answer it, drop the
// connection) stays with that end; this header only says what the bytes are.
#pragma once

#include <vantrel/cache.h>

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::cache {

enum MsgType : uint32_t {
    kGetProperty = VALSTASH_MSG_GET_PROPERTY,
    kSetProperty = VALSTASH_MSG_SET_PROPERTY,
    kGetEntry = VALSTASH_MSG_GET_ENTRY,
    kSetEntry = VALSTASH_MSG_SET_ENTRY,
    kListConfigurations = VALSTASH_MSG_LIST_CONFIGURATIONS,
    kAddConfiguration = VALSTASH_MSG_ADD_CONFIGURATION,
    kRemoveConfiguration = VALSTASH_MSG_REMOVE_CONFIGURATION,
    kSync = VALSTASH_MSG_SYNC,
    kError = VALSTASH_MSG_ERROR,
};

enum Tag : uint32_t {
    kTagProperty = VALSTASH_TAG_PROPERTY,
    kTagPropertyValue = VALSTASH_TAG_PROPERTY_VALUE,
    kTagService = VALSTASH_TAG_SERVICE,
    kTagObject = VALSTASH_TAG_OBJECT,
    kTagInterface = VALSTASH_TAG_INTERFACE,
    kTagListMethod = VALSTASH_TAG_LIST_METHOD,
    kTagSyncService = VALSTASH_TAG_SYNC_SERVICE,
    kTagSyncObject = VALSTASH_TAG_SYNC_OBJECT,
    kTagSyncInterface = VALSTASH_TAG_SYNC_INTERFACE,
    kTagSyncMethod = VALSTASH_TAG_SYNC_METHOD,
    kTagGetMethod = VALSTASH_TAG_GET_METHOD,
    kTagSetMethod = VALSTASH_TAG_SET_METHOD,
    kTagAddMethod = VALSTASH_TAG_ADD_METHOD,
    kTagRemoveMethod = VALSTASH_TAG_REMOVE_METHOD,
    kTagConfigurationsMethod = VALSTASH_TAG_CONFIGURATIONS_METHOD,
    kTagInstance = VALSTASH_TAG_INSTANCE,
    kTagEntry = VALSTASH_TAG_ENTRY,
    kTagEntryValue = VALSTASH_TAG_ENTRY_VALUE,
    kTagCacheable = VALSTASH_TAG_CACHEABLE,
    kTagCount, // one past the last tag: the tags are dense from 0
};

// Codes of the "LegacyError" domain. 1 and 100 are the client's own and never sent; the others
// are what valstashd sends in an error reply (docs/valstashd.md, Failure replies).
enum ErrorCode : int {
    kErrValue = 1,          // an integer value that is not valid or was out of range
    kErrClient = 100,       // any failure of the client itself
    kErrNotFound = 101,     // no such service, object, interface, property, method or instance
    kErrBadRequest = 102,   // a request without the items its type needs, or an unknown type
    kErrCannotCreate = 103, // an instance that cannot be added (exists, refused, no room)
    kErrAccessDenied = 104, // the peer may not write, or the D-Bus service refused access
    kErrValueRefused = 105, // a value that does not fit or that the D-Bus service refused
    kErrFailed = 106,       // any other failure of the D-Bus call (timeout, service error, ...)
};

// Sizes of the fixed parts.
inline constexpr size_t kLengthSize = 4;          // the total length field of a message
inline constexpr size_t kHeaderSize = 8;          // [total length][type]
inline constexpr size_t kItemHeaderSize = 8;      // [length][tag]
inline constexpr size_t kBlockOverhead = 5;       // the size field and the type string's NUL
inline constexpr uint32_t kMaxMessage = 4u << 20; // valstashd takes no larger request
// The largest payload whose message length still fits the 32-bit length field.
inline constexpr uint64_t kMaxPayload = UINT32_MAX - kHeaderSize;

// ---- integers ------------------------------------------------------------------------------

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

// The field at offset off of s; the caller has checked that four bytes are there.
inline uint32_t get_u32(std::string_view s, size_t off)
{
    return get_u32(reinterpret_cast<const guint8*>(s.data() + off));
}

inline void append_u32(std::string& out, uint32_t v)
{
    guint8 b[4];
    put_u32(b, v);
    out.append(reinterpret_cast<const char*>(b), 4);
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

// ---- messages ------------------------------------------------------------------------------

// The header of a message of `type` with `payload_length` bytes after it; the caller has checked
// the length against kMaxPayload.
inline bool write_header(Writer& w, uint32_t type, uint32_t payload_length)
{
    return w.u32(payload_length + uint32_t(kHeaderSize)) && w.u32(type);
}

// A whole message: [payload + 8][type][payload].
inline std::string encode_message(uint32_t type, std::string_view payload)
{
    std::string out;
    out.reserve(kHeaderSize + payload.size());
    append_u32(out, uint32_t(payload.size() + kHeaderSize));
    append_u32(out, type);
    out.append(payload);
    return out;
}

// What the start of a buffer of received requests holds.
enum class FrameStatus { Incomplete, Complete, Malformed };

// A whole request is at the start of buf: its length in *total. Malformed: the declared length
// is below the header or above kMaxMessage.
inline FrameStatus frame_status(std::string_view buf, size_t* total)
{
    if (buf.size() < kLengthSize)
        return FrameStatus::Incomplete;
    const uint32_t n = get_u32(buf, 0);
    if (n < kHeaderSize || n > kMaxMessage)
        return FrameStatus::Malformed;
    if (buf.size() < n)
        return FrameStatus::Incomplete;
    *total = n;
    return FrameStatus::Complete;
}

// ---- items ---------------------------------------------------------------------------------

inline bool write_item(Writer& w, uint32_t tag, const void* data, uint32_t length)
{
    return w.u32(length) && w.u32(tag) && w.bytes(data, length);
}

// Calls f(tag, data) for each item of a request payload, in order. False as soon as an item
// overruns the payload: a framing fault, the items after it cannot be found.
template <typename F> bool for_each_item(std::string_view payload, F&& f)
{
    while (!payload.empty()) {
        if (payload.size() < kItemHeaderSize)
            return false;
        const uint32_t length = get_u32(payload, 0);
        const uint32_t tag = get_u32(payload, 4);
        if (length > payload.size() - kItemHeaderSize)
            return false;
        f(tag, payload.substr(kItemHeaderSize, length));
        payload.remove_prefix(kItemHeaderSize + size_t(length));
    }
    return true;
}

// The data of a text item is the text and one NUL, its only one.
inline uint32_t text_item_length(const char* text)
{
    return static_cast<uint32_t>(strlen(text) + 1);
}

inline std::optional<std::string_view> item_text(std::string_view data)
{
    if (data.empty() || data.back() != '\0')
        return std::nullopt;
    std::string_view body = data.substr(0, data.size() - 1);
    if (body.find('\0') != std::string_view::npos)
        return std::nullopt;
    return body;
}

// The data of an integer item is one signed 32-bit value.
inline constexpr uint32_t kIntItemLength = 4;

inline std::optional<int32_t> item_integer(std::string_view data)
{
    if (data.size() != kIntItemLength)
        return std::nullopt;
    return int32_t(get_u32(data, 0));
}

// ---- value blocks --------------------------------------------------------------------------

inline size_t value_block_size(GVariant* value)
{
    return g_variant_get_size(value) + strlen(g_variant_get_type_string(value)) + kBlockOverhead;
}

// Writes the block of value; w must have room for value_block_size(value) bytes.
inline bool write_value_block(Writer& w, GVariant* value)
{
    const char* type = g_variant_get_type_string(value);
    const gsize size = g_variant_get_size(value);
    return w.u32(static_cast<uint32_t>(size)) && w.bytes(type, strlen(type) + 1) &&
           w.bytes(g_variant_get_data(value), size);
}

inline std::string value_block(GVariant* value)
{
    std::string out(value_block_size(value), '\0');
    Writer w(reinterpret_cast<guint8*>(out.data()), out.size());
    write_value_block(w, value);
    return out;
}

// Why a block holds no value, in the order the checks are made.
enum class BlockFault {
    None,
    NoSize,    // shorter than its size field
    NoTypeEnd, // no NUL ends the type string
    BadLength, // the block is not exactly S + T + 5 bytes
    BadType,   // the type string is not one definite GVariant type ("zz", "", "r", "*", "a?")
};

// The parts of a block, as far as check_value_block got.
struct BlockView {
    uint32_t size = 0; // S, of the serialised value
    const char* type = nullptr;
    size_t type_length = 0; // T, without the NUL
    const guint8* data = nullptr;
};

// Checks a block completely before any value byte is used: the size field, the NUL of the type
// string, the exact length and the type string.
inline BlockFault check_value_block(const guint8* block, size_t length, BlockView* out)
{
    Reader r(block, length);
    if (!r.u32(&out->size))
        return BlockFault::NoSize;
    const char* type = reinterpret_cast<const char*>(r.rest());
    const void* nul = memchr(type, '\0', r.remaining());
    if (!nul)
        return BlockFault::NoTypeEnd;
    out->type = type;
    out->type_length = static_cast<size_t>(static_cast<const char*>(nul) - type);
    if (uint64_t(out->size) + out->type_length + kBlockOverhead != length)
        return BlockFault::BadLength;
    // A valid type string may still name no single type: GLib makes no value of those.
    if (!g_variant_type_string_is_valid(type) || !g_variant_type_is_definite(G_VARIANT_TYPE(type)))
        return BlockFault::BadType;
    out->data = block + kLengthSize + out->type_length + 1;
    return BlockFault::None;
}

// A new GVariant (full reference) of a checked block. The data is copied and marked untrusted,
// so GLib checks the serialised bytes themselves as they are read.
inline GVariant* new_value(const BlockView& b)
{
    GBytes* bytes = g_bytes_new(b.data, b.size);
    GVariant* v = g_variant_new_from_bytes(G_VARIANT_TYPE(b.type), bytes, FALSE);
    g_bytes_unref(bytes);
    return g_variant_ref_sink(v);
}

// ---- replies -------------------------------------------------------------------------------

// The value types of the replies that carry one.
inline constexpr const char* kTextValueType = "ay";             // reads (1, 3): the text and NUL
inline constexpr const char* kInstanceListValueType = "(a(i))"; // 5
inline constexpr const char* kNewInstanceValueType = "(i)";     // 6
inline constexpr const char* kErrorValueType = "(is)";          // 9: code and message

// The watch's request for the asking connection's client tag (no items; see "watch" below):
// its reply, of the same type, has a "t" value, the number that origins of the connection's
// writes carry.
inline constexpr uint32_t kWatchClientTag = 66;

// What the rest of a reply holds, by the reply's type.
enum class ReplyKind { Done, Value, Error, Unknown };

inline ReplyKind reply_kind(uint32_t type)
{
    switch (type) {
    case kSetProperty:
    case kSetEntry:
    case kRemoveConfiguration:
    case kSync:
        return ReplyKind::Done;
    case kGetProperty:
    case kGetEntry:
    case kListConfigurations:
    case kAddConfiguration:
    case kWatchClientTag:
        return ReplyKind::Value;
    case kError:
        return ReplyKind::Error;
    default:
        return ReplyKind::Unknown;
    }
}

inline std::string reply_empty(uint32_t type)
{
    return encode_message(type, {});
}

// Takes a floating reference.
inline std::string reply_value(uint32_t type, GVariant* value)
{
    g_variant_ref_sink(value);
    std::string out = encode_message(type, value_block(value));
    g_variant_unref(value);
    return out;
}

// The text as an "ay" with its NUL.
inline std::string reply_text(uint32_t type, const std::string& text)
{
    return reply_value(type, g_variant_new_bytestring(text.c_str()));
}

// The message is a GVariant string and must be UTF-8; one that is not is replaced.
inline std::string reply_error(int32_t code, const std::string& message)
{
    const char* text = g_utf8_validate(message.data(), gssize(message.size()), nullptr)
                           ? message.c_str()
                           : "(message not valid UTF-8)";
    return reply_value(kError, g_variant_new(kErrorValueType, code, text));
}

// The code and message of an error reply's value; false when it is not of kErrorValueType.
// The message points into value.
inline bool error_of(GVariant* value, int32_t* code, const char** message)
{
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE(kErrorValueType)))
        return false;
    g_variant_get(value, "(i&s)", code, message);
    return true;
}

// ---- watch ---------------------------------------------------------------------------------
// This project's own addition to the cache socket (docs/cache-protocol.md, "Watch"): one
// subscribe request, after which the connection is a one-way stream of event messages. The
// numbers are outside the public request types of <vantrel/cache.h>, which the device's own
// cache service answers with an error. A 64-bit number travels as two 32-bit halves, low first;
// a string as [length][bytes] without a NUL.

inline constexpr uint32_t kWatchSubscribe = 64; // the request
inline constexpr uint32_t kWatchEvent = 65;     // every message of the stream
inline constexpr uint32_t kWatchVersion = 1;
inline constexpr uint32_t kWatchMaxPrefixes = 64;

enum WatchFlag : uint32_t {
    kWatchResume = 1, // epoch and sequence are a resume token
    kWatchAsUser = 2, // a root peer watches as uid and gid
};

// The kinds of event messages; the numbers are those of the legacy daemon's stream.
enum WatchKind : uint32_t {
    kWatchSubscribed = 0,  // u32 version, u32 resumed, u64 oldest sequence in the ring
    kWatchValue = 1,       // u32 value flags, str name, str value
    kWatchSnapshotEnd = 2, // nothing
    kWatchSet = 3,         // u32 merged, origin, u32 value flags, str name, str new, str old
    kWatchCreate = 4,     // origin, str instance, u32 n, n x (u32 value flags, str name, str value)
    kWatchDelete = 5,     // origin, str instance
    kWatchInvalidate = 6, // str service, u32 n, n x str name
    kWatchGap = 7,        // u32 reason
    kWatchResumeRefused = 8, // u32 reason
};

enum WatchValueFlag : uint32_t {
    kWatchOldKnown = 1,  // a set's old value is given
    kWatchMasked = 2,    // write-only: the values are the mask
    kWatchHasOrigin = 4, // a set's origin is the writer's (a write through valstashd)
};

enum WatchReason : uint32_t {
    kWatchGapOverflow = 1, // gap: the subscriber did not keep up, first..last are lost
    kWatchGapRights = 2,   // gap: mappings or accounts changed, rights are applied anew
    kWatchTooOld = 1,      // resume refused: the ring no longer holds the changes after it
    kWatchOtherEpoch = 2,  // resume refused: the token is of another run
    kWatchAhead = 3,       // resume refused: the token is past the last change
};

// Builds the payload of a watch message field by field.
class WatchOut {
  public:
    WatchOut& u32(uint32_t v)
    {
        append_u32(out_, v);
        return *this;
    }
    WatchOut& u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(uint32_t(v >> 32)); }
    WatchOut& str(std::string_view v)
    {
        u32(static_cast<uint32_t>(v.size()));
        out_.append(v);
        return *this;
    }
    const std::string& bytes() const { return out_; }

  private:
    std::string out_;
};

// Reads the fields of a watch message's payload; never past its end.
class WatchIn {
  public:
    explicit WatchIn(std::string_view payload) : rest_(payload) {}
    bool u32(uint32_t* v)
    {
        if (rest_.size() < 4)
            return false;
        *v = get_u32(rest_, 0);
        rest_.remove_prefix(4);
        return true;
    }
    bool u64(uint64_t* v)
    {
        uint32_t lo = 0, hi = 0;
        if (!u32(&lo) || !u32(&hi))
            return false;
        *v = uint64_t(hi) << 32 | lo;
        return true;
    }
    bool str(std::string_view* v)
    {
        uint32_t n = 0;
        if (!u32(&n) || n > rest_.size())
            return false;
        *v = rest_.substr(0, n);
        rest_.remove_prefix(n);
        return true;
    }
    size_t remaining() const { return rest_.size(); }

  private:
    std::string_view rest_;
};

struct WatchRequest {
    uint32_t version = kWatchVersion;
    uint32_t flags = 0;
    uint32_t uid = 0, gid = 0;
    uint64_t epoch = 0, seq = 0;
    std::vector<std::string> prefixes;
};

// The whole subscribe message: u32 version, u32 flags, u32 uid, u32 gid, u64 epoch,
// u64 sequence, u32 count, count x str prefix. Empty when it would pass kMaxMessage or
// kWatchMaxPrefixes.
inline std::string encode_watch_request(const WatchRequest& r)
{
    if (r.prefixes.size() > kWatchMaxPrefixes)
        return {};
    WatchOut w;
    w.u32(r.version).u32(r.flags).u32(r.uid).u32(r.gid).u64(r.epoch).u64(r.seq);
    w.u32(static_cast<uint32_t>(r.prefixes.size()));
    for (const std::string& p : r.prefixes)
        w.str(p);
    if (w.bytes().size() + kHeaderSize > kMaxMessage)
        return {};
    return encode_message(kWatchSubscribe, w.bytes());
}

// A whole message (length and type first) as a subscribe request; false for anything else,
// bytes left over included.
inline bool decode_watch_request(std::string_view message, WatchRequest* out)
{
    if (message.size() < kHeaderSize || get_u32(message, 0) != message.size() ||
        get_u32(message, 4) != kWatchSubscribe)
        return false;
    WatchIn r(message.substr(kHeaderSize));
    WatchRequest q;
    uint32_t count = 0;
    if (!r.u32(&q.version) || !r.u32(&q.flags) || !r.u32(&q.uid) || !r.u32(&q.gid) ||
        !r.u64(&q.epoch) || !r.u64(&q.seq) || !r.u32(&count) || count > kWatchMaxPrefixes)
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        std::string_view p;
        if (!r.str(&p))
            return false;
        q.prefixes.emplace_back(p);
    }
    if (r.remaining() != 0)
        return false;
    *out = std::move(q);
    return true;
}

// The head of every event message: u32 kind, u64 epoch, u64 first, u64 last.
inline std::string watch_message(uint32_t kind, uint64_t epoch, uint64_t first, uint64_t last,
                                 std::string_view fields)
{
    WatchOut w;
    w.u32(kind).u64(epoch).u64(first).u64(last);
    std::string payload = w.bytes();
    payload.append(fields);
    return encode_message(kWatchEvent, payload);
}

} // namespace vt::cache
