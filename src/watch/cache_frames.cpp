// The cache service's watch messages read into events (docs/cache-protocol.md, "Watch"),
// through the shared codec of cache/wire.h: every length is checked against the message, and a
// message with bytes left over or a kind it cannot carry is refused whole.
#include "watch/watch_internal.h"

#include "cache/wire.h"

namespace vt::watch {

namespace {

using vt::cache::WatchIn;

// Maps the wire bits to the public flags one at a time. A bit it does not know is dropped without
// an error, so the callers check the allowed bits themselves.
unsigned value_flags(uint32_t wire)
{
    unsigned flags = 0;
    if (wire & vt::cache::kWatchOldKnown)
        flags |= VANTREL_WATCH_OLD_KNOWN;
    if (wire & vt::cache::kWatchMasked)
        flags |= VANTREL_WATCH_MASKED;
    if (wire & vt::cache::kWatchHasOrigin)
        flags |= VANTREL_WATCH_HAS_ORIGIN;
    return flags;
}

} // namespace

// On false, *out must not be used: it is untouched when the header or the range fails, but partly
// filled when the body does.
bool decode_cache_frame(std::string_view frame, LegacyFrame* out)
{
    // The size test runs first, so the header fields are read once the header is known to be
    // there. The length at offset 0 counts the whole message, header included.
    if (frame.size() < vt::cache::kHeaderSize || vt::cache::get_u32(frame, 0) != frame.size() ||
        vt::cache::get_u32(frame, 4) != vt::cache::kWatchEvent)
        return false;
    WatchIn r(frame.substr(vt::cache::kHeaderSize));
    uint32_t kind = 0;
    uint64_t epoch = 0, first = 0, last = 0;
    // An empty range is written as first = last + 1: first 6 with last 5 passes, first 7 with last
    // 5 is refused.
    if (!r.u32(&kind) || !r.u64(&epoch) || !r.u64(&first) || !r.u64(&last) || first > last + 1)
        return false;
    *out = LegacyFrame{};
    out->kind = kind;
    out->epoch = epoch;
    out->first = first;
    out->last = last;
    Event& e = out->event;
    e.backend = VANTREL_WATCH_CACHE;
    e.kind = static_cast<int>(kind);
    e.epoch = epoch;
    e.first = first;
    e.last = last;
    e.merged = 1;
    bool ok = false;
    uint32_t flags = 0;
    std::string_view name, value, old;
    switch (kind) {
    case vt::cache::kWatchSubscribed: {
        uint32_t version = 0, resumed = 0;
        // The version is passed on unjudged; CacheSource::on_frame compares it with kWatchVersion.
        ok = r.u32(&version) && r.u32(&resumed) && r.u64(&out->oldest) && resumed <= 1;
        out->version = version;
        out->resumed = resumed == 1;
        break;
    }
    case vt::cache::kWatchValue:
        ok = r.u32(&flags) && r.str(&name) && r.str(&value) &&
             (flags & ~uint32_t(vt::cache::kWatchMasked)) == 0;
        e.flags = value_flags(flags);
        e.has_name = e.has_value = true;
        e.name.assign(name);
        e.value.assign(value);
        break;
    case vt::cache::kWatchSnapshotEnd:
        // No body follows, so the final check on remaining bytes refuses anything after the range.
        ok = true;
        break;
    case vt::cache::kWatchSet: {
        uint32_t merged = 0, uid = 0, pid = 0;
        uint64_t tag = 0;
        // Origin and old value take their place in the message even when their flags are clear, so
        // they are read regardless and copied below only when flagged. The last test lets flag
        // values 0 to 7 through.
        ok = r.u32(&merged) && merged > 0 && r.u32(&uid) && r.u32(&pid) && r.u64(&tag) &&
             r.u32(&flags) && r.str(&name) && r.str(&value) && r.str(&old) && flags < 8;
        e.merged = merged;
        e.flags = value_flags(flags);
        if (e.flags & VANTREL_WATCH_HAS_ORIGIN) {
            e.uid = uid;
            e.pid = pid;
            e.tag = tag;
        }
        e.has_name = e.has_value = true;
        e.name.assign(name);
        e.value.assign(value);
        if (e.flags & VANTREL_WATCH_OLD_KNOWN)
            e.old.assign(old);
        break;
    }
    case vt::cache::kWatchCreate:
    case vt::cache::kWatchDelete: {
        uint32_t uid = 0, pid = 0, n = 0;
        uint64_t tag = 0;
        ok = r.u32(&flags) && (flags & ~uint32_t(vt::cache::kWatchHasOrigin)) == 0 && r.u32(&uid) &&
             r.u32(&pid) && r.u64(&tag) && r.str(&name);
        e.flags = value_flags(flags);
        if (e.flags & VANTREL_WATCH_HAS_ORIGIN) {
            e.uid = uid;
            e.pid = pid;
            e.tag = tag;
        }
        e.has_name = true;
        e.name.assign(name);
        // A parameter takes at least 12 bytes: its flags and two strings. With 30 bytes left, n
        // may be 2 at most, so an impossible count is refused before the loop adds anything. A
        // delete carries no count.
        if (ok && kind == vt::cache::kWatchCreate)
            ok = r.u32(&n) && n <= r.remaining() / 12;
        for (uint32_t i = 0; ok && i < n; ++i) {
            uint32_t one_flags = 0;
            std::string_view one, one_value;
            ok = r.u32(&one_flags) && (one_flags & ~uint32_t(vt::cache::kWatchMasked)) == 0 &&
                 r.str(&one) && r.str(&one_value);
            e.names.emplace_back(one);
            e.values.emplace_back(one_value);
        }
        break;
    }
    case vt::cache::kWatchInvalidate: {
        uint32_t n = 0;
        // At least 4 bytes per name: 10 bytes left allow a count of 2.
        ok = r.str(&name) && r.u32(&n) && n <= r.remaining() / 4;
        e.has_name = true;
        e.name.assign(name);
        for (uint32_t i = 0; ok && i < n; ++i) {
            std::string_view one;
            ok = r.str(&one);
            e.names.emplace_back(one);
        }
        break;
    }
    case vt::cache::kWatchGap:
    case vt::cache::kWatchResumeRefused: {
        uint32_t reason = 0;
        ok = r.u32(&reason) && reason != 0 && reason < 256;
        e.reason = reason;
        break;
    }
    default:
        ok = false; // the library's own kinds never travel
    }
    return ok && r.remaining() == 0;
}

} // namespace vt::watch
