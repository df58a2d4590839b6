// The legacy daemon's watch frames read into events (docs/watch.md), through the shared codec of
// legacy/protocol.h: every length is checked against the frame, and a frame with bytes left
// over or a kind it cannot carry is refused whole.
#include "watch/watch_internal.h"

#include "legacy/protocol.h"
#include "legacy/wire.h"

#include <cstdio>

namespace vt::watch {

using namespace vt::legacy;

namespace {

// Reads flags, name and value, then the old value if with_old. The event is written after the last
// read has succeeded, so a failure leaves it as it was.
bool read_flags_name_value(LeReader& r, Event& e, bool with_old)
{
    uint8_t flags = 0;
    std::string_view name, value, old;
    if (!r.u8(flags) || !r.string16(name) || !r.string16(value))
        return false;
    // The old value is read whether or not its flag is set, since the bytes are there either way;
    // skipping it would leave bytes over and the frame would be refused.
    if (with_old && !r.string16(old))
        return false;
    // This clears flags set earlier, an origin flag included; a caller that read the origin first
    // has to put it back.
    e.flags = 0;
    if (flags & kWatchMasked)
        e.flags |= VANTREL_WATCH_MASKED;
    if (with_old && (flags & kWatchOldKnown)) {
        e.flags |= VANTREL_WATCH_OLD_KNOWN;
        e.old.assign(old);
    }
    e.has_name = e.has_value = true;
    e.name.assign(name);
    e.value.assign(value);
    return true;
}

// Adds its flag to those already in the event, unlike read_flags_name_value, which starts them
// afresh.
bool read_origin(LeReader& r, Event& e)
{
    WatchOrigin o;
    if (!o.read(r))
        return false;
    e.uid = o.uid;
    e.pid = o.pid;
    e.tag = o.tag;
    e.flags |= VANTREL_WATCH_HAS_ORIGIN;
    return true;
}

} // namespace

// Fills *out step by step, so its contents count only when the result is true.
bool decode_legacy_frame(std::string_view frame, LegacyFrame* out)
{
    const auto* p = reinterpret_cast<const uint8_t*>(frame.data());
    // The size is tested before the length and the status byte behind it are read from the raw
    // bytes.
    if (frame.size() < kMinAnswer || answer_length(p) != frame.size() ||
        p[kAnswerLengthBytes] != kStatusEvent)
        return false;
    LeReader r(p + kMinAnswer, frame.size() - kMinAnswer);
    WatchHead head;
    // first may be one past last, for a frame that covers no event: first 11 with last 10 passes,
    // first 12 does not.
    if (!head.read(r) || head.first > head.last + 1)
        return false;
    *out = LegacyFrame{};
    out->kind = head.kind;
    out->epoch = head.epoch;
    out->first = head.first;
    out->last = head.last;
    Event& e = out->event;
    e.backend = VANTREL_WATCH_LEGACY;
    e.kind = static_cast<int>(head.kind);
    e.epoch = head.epoch;
    e.first = head.first;
    e.last = head.last;
    e.merged = 1;
    bool ok = false;
    switch (head.kind) {
    case kWatchSubscribed: {
        uint8_t version = 0, resumed = 0;
        ok = r.u8(version) && r.u8(resumed) && r.u64(out->oldest) && resumed <= 1;
        out->version = version;
        out->resumed = resumed == 1;
        break;
    }
    case kWatchValue:
        ok = read_flags_name_value(r, e, false);
        break;
    case kWatchSnapshotEnd:
        ok = true;
        break;
    case kWatchSet: {
        uint32_t merged = 0;
        ok = r.u32(merged) && merged > 0 && read_origin(r, e);
        // Kept aside because the next read resets e.flags, then merged back in below.
        const unsigned origin_flag = e.flags;
        ok = ok && read_flags_name_value(r, e, true);
        e.flags |= origin_flag;
        e.merged = merged;
        break;
    }
    case kWatchCreate:
    case kWatchDelete: {
        std::string_view instance;
        ok = read_origin(r, e) && r.string16(instance);
        e.has_name = true;
        e.name.assign(instance);
        uint16_t n = 0;
        // The assignment inside the condition makes a missing count fail the frame. A delete skips
        // this block, so bytes after its name are refused at the end.
        if (ok && head.kind == kWatchCreate && (ok = r.u16(n))) {
            for (unsigned i = 0; ok && i < n; ++i) {
                // Each parameter is read into a scratch event, so its flags, name and value do not
                // overwrite those of the instance. Entry i of names belongs with entry i of
                // values.
                Event param;
                ok = read_flags_name_value(r, param, false);
                e.names.push_back(std::move(param.name));
                e.values.push_back(std::move(param.value));
            }
        }
        break;
    }
    case kWatchInvalidate: {
        std::string_view service;
        uint16_t n = 0;
        // The 16-bit count caps the loop at 65535 names, and the first failed read ends it.
        ok = r.string16(service) && r.u16(n);
        e.has_name = true;
        e.name.assign(service);
        for (unsigned i = 0; ok && i < n; ++i) {
            std::string_view name;
            ok = r.string16(name);
            e.names.emplace_back(name);
        }
        break;
    }
    case kWatchGap:
    case kWatchResumeRefused: {
        uint8_t reason = 0;
        ok = r.u8(reason) && reason != 0;
        e.reason = reason;
        break;
    }
    case kWatchChangeSet: {
        // A change set's marker: its id (as 16 hexadecimal digits), what became of it, and
        // how many of its events the stream carried.
        uint64_t id = 0;
        uint8_t result = 0;
        uint32_t events = 0;
        ok = read_origin(r, e) && r.u64(id) && r.u8(result) && r.u32(events) && result != 0;
        // 16 digits and the closing zero byte; the padding keeps the width fixed, so id 255
        // becomes 00000000000000ff.
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(id));
        e.has_name = true;
        e.name = hex;
        e.reason = result;
        e.merged = events;
        if (e.pid == 0)
            e.flags &=
                ~VANTREL_WATCH_HAS_ORIGIN; // the daemon's own doing (a confirm window ran out)
        break;
    }
    default:
        ok = false; // the library's own kinds never travel
    }
    return ok && r.remaining() == 0;
}

// Cuts the text at each separator and each entry at its first '=', so "a=b=c" gives name "a" and
// value "b=c". An entry without '=' is skipped. Repeated names are kept in order; the polling code
// puts them in a map, where the last one wins.
std::vector<std::pair<std::string, std::string>> split_name_values(std::string_view text)
{
    std::vector<std::pair<std::string, std::string>> out;
    while (!text.empty()) {
        const size_t end = text.find(kNameValueSeparator);
        const std::string_view entry = text.substr(0, end);
        const size_t eq = entry.find('=');
        if (eq != std::string_view::npos)
            out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
        // Must come before the remove_prefix: npos + 1 wraps to 0, nothing would be removed and
        // the loop would not end.
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return out;
}

} // namespace vt::watch
