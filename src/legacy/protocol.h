// The legacy parameter protocol, once for both ends: the library's legacy client writes the
// requests and reads the answers through it, vantreld reads the requests and writes the answers.
// docs/legacy-protocol.md is the description of the format; this header is its one encoding.
//
// Header only and without state: vantreld links libvantrel, whose internals are hidden, so the
// daemon compiles this header into itself rather than linking a second copy of the client.
//
// Each request kind is a plain layout: size() is the whole frame with its length field, write()
// puts the command byte and the fields after the length field, read() takes the fields after
// the command byte and is false when one of them runs past the frame. Answer layouts do the same
// for what follows the status byte. Numbers are kept as unsigned and written by their low bits,
// as the format carries them.
#pragma once

#include "legacy/wire.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::legacy {

// ---- framing --------------------------------------------------------------------------------

// Request: u16 total length (counting itself), u8 command, the command's fields.
inline constexpr size_t kRequestLengthBytes = 2;
inline constexpr size_t kMinRequest = kRequestLengthBytes + 1;
inline constexpr size_t kMaxRequest = 0xFFFF;
// Answer: u24 total length (counting itself), u8 status, what the command answers.
inline constexpr size_t kAnswerLengthBytes = 3;
inline constexpr size_t kMinAnswer = kAnswerLengthBytes + 1;
inline constexpr size_t kMaxAnswer = 0xFFFFFF;

// The length field at the start of a request; p holds at least kRequestLengthBytes.
inline size_t request_length(const uint8_t* p)
{
    return static_cast<size_t>(p[0] | (p[1] << 8));
}

// The length field at the start of an answer; p holds at least kAnswerLengthBytes.
inline size_t answer_length(const uint8_t* p)
{
    return static_cast<size_t>(p[0] | (p[1] << 8) | (static_cast<uint32_t>(p[2]) << 16));
}

// The first kMinAnswer bytes of an answer of total bytes (at most kMaxAnswer) with its status.
inline void write_answer_head(uint8_t* out, size_t total, uint8_t status)
{
    LeWriter w(out, kMinAnswer);
    w.u24(total);
    w.u8(status);
}

// ---- commands and statuses ------------------------------------------------------------------

enum Command : uint8_t {
    kCmdGet = 0,
    kCmdSet = 1,
    kCmdSync = 2,
    kCmdParamStep = 3,
    kCmdOption = 4,
    kCmdChildStep = 5,
    kCmdCreate = 6,
    kCmdDelete = 7,
    kCmdGroupFile = 8,
    kCmdNameValueList = 9,
    kCmdCreateAlt = 10, // the same create, sent when Options.createKind is zero
    // vantreld's own additions (docs/watch.md); a device's daemon may not know them.
    kCmdSubscribe = 11, // the connection becomes a watch subscription
    kCmdClientTag = 12, // the asking connection's client tag
    // vantreld's own additions (docs/changesets.md).
    kCmdChangeSet = 13, // one step of a change set: u8 operation, u64 id, its fields
    kCmdHistory = 14,   // the records of committed change sets
    // vantreld's own: the schema of a name or of a subtree (section "schema").
    kCmdDescribe = 15,
    // vantreld's own addition (docs/legacy-protocol.md, "Group listing").
    kCmdGroupList = 16, // a group's parameters with their types and "type" options at once
};
inline constexpr size_t kCommandCount = 17;

enum Status : uint8_t {
    kStatusOk = 0,
    kStatusFailed = 1,
    kStatusRefused = 3,       // the caller may not
    kStatusValueRefused = 4,  // a set whose value is not one of the parameter's type
    kStatusSetRefused = 5,    // a set refused for another reason (a constant)
    kStatusCreateRefused = 6, // no such instance can be made
    kStatusFaults = 7,        // a change set's commit refused: the faults follow
    kStatusConflict = 8,      // a change set's expectation no longer holds: the faults follow
    kStatusPending = 9,       // another user's confirmed commit is pending
    kStatusUndoFailed = 10,   // a failed commit's mapped writes not all taken back: faults follow
    kStatusNotFound = 16,     // no such parameter, option or group; the end of a listing
    kStatusEvent = 0x80,      // a frame of a watch subscription (docs/watch.md)
};

// The name/value list separates its entries with this byte, so no value may hold it.
inline constexpr char kNameValueSeparator = '\x01';
// A create asks for the lowest free instance with this number.
inline constexpr unsigned kAnyInstance = 0xFFFF;

// ---- requests -------------------------------------------------------------------------------

// The caller's identity as most requests carry it.
struct Identity {
    unsigned uid = 0;
    unsigned gid = 0;
    unsigned quiet = 0;
    unsigned flags = 0; // daemonFlags

    static constexpr size_t kSize = 6;
    void write(LeWriter& w) const
    {
        w.u16(uid);
        w.u16(gid);
        w.u8(quiet);
        w.u8(flags);
    }
    bool read(LeReader& r)
    {
        uint16_t u = 0, g = 0;
        uint8_t q = 0, f = 0;
        if (!r.u16(u) || !r.u16(g) || !r.u8(q) || !r.u8(f))
            return false;
        *this = {u, g, q, f};
        return true;
    }
};

namespace detail {
inline bool read_u8(LeReader& r, unsigned& out)
{
    uint8_t v = 0;
    if (!r.u8(v))
        return false;
    out = v;
    return true;
}
inline bool read_u16(LeReader& r, unsigned& out)
{
    uint16_t v = 0;
    if (!r.u16(v))
        return false;
    out = v;
    return true;
}
} // namespace detail

// Command 0: u8 3, u8 0, u8 daemonFlags, u16 uid, u16 gid, u8 quiet, str16 name. The identity
// fields come in an order of their own here.
struct GetRequest {
    unsigned flags = 0;
    unsigned uid = 0;
    unsigned gid = 0;
    unsigned quiet = 0;
    std::string_view name;

    size_t size() const { return kMinRequest + 10 + name.size(); }
    void write(LeWriter& w) const
    {
        w.u8(kCmdGet);
        w.u8(3);
        w.u8(0);
        w.u8(flags);
        w.u16(uid);
        w.u16(gid);
        w.u8(quiet);
        w.string16(name);
    }
    bool read(LeReader& r)
    {
        return r.skip(2) && detail::read_u8(r, flags) && detail::read_u16(r, uid) &&
               detail::read_u16(r, gid) && detail::read_u8(r, quiet) && r.string16(name);
    }
};

// Command 1: the form's two bytes, identity, str16 name, str16 value, u8 sync. The value is
// text in the string form and one encoded tree in the tree form.
enum SetForm : uint8_t { kSetString = 0, kSetTree = 3 };
struct SetRequest {
    unsigned form = kSetString; // the daemon reads the first form byte only
    Identity who;
    std::string_view name;
    std::string_view value;
    unsigned sync = 0;

    size_t size() const
    {
        return kMinRequest + 2 + Identity::kSize + 5 + name.size() + value.size();
    }
    void write(LeWriter& w) const
    {
        w.u8(kCmdSet);
        w.u8(form);
        w.u8(form == kSetTree ? 0 : 2);
        who.write(w);
        w.string16(name);
        w.string16(value);
        w.u8(sync);
    }
    bool read(LeReader& r)
    {
        return detail::read_u8(r, form) && r.skip(1) && who.read(r) && r.string16(name) &&
               r.string16(value) && detail::read_u8(r, sync);
    }
};

// Command 2: u8 sync.
struct SyncRequest {
    unsigned sync = 0;

    size_t size() const { return kMinRequest + 1; }
    void write(LeWriter& w) const
    {
        w.u8(kCmdSync);
        w.u8(sync);
    }
    bool read(LeReader& r) { return detail::read_u8(r, sync); }
};

// Commands 3 (next parameter) and 5 (next child group): u8 daemonFlags, str16 group, u16 index.
struct StepRequest {
    Command command = kCmdParamStep;
    unsigned flags = 0;
    std::string_view group;
    unsigned index = 0; // counted from 0; travels as its low 16 bits

    size_t size() const { return kMinRequest + 5 + group.size(); }
    void write(LeWriter& w) const
    {
        w.u8(command);
        w.u8(flags);
        w.string16(group);
        w.u16(index);
    }
    bool read(LeReader& r)
    {
        return detail::read_u8(r, flags) && r.string16(group) && detail::read_u16(r, index);
    }
};

// Command 4: u8 daemonFlags, str16 name, u8 0, str16 option, u8 0.
struct OptionRequest {
    unsigned flags = 0;
    std::string_view name;
    std::string_view option;

    size_t size() const { return kMinRequest + 7 + name.size() + option.size(); }
    void write(LeWriter& w) const
    {
        w.u8(kCmdOption);
        w.u8(flags);
        w.string16(name);
        w.u8(0);
        w.string16(option);
        w.u8(0);
    }
    bool read(LeReader& r)
    {
        return detail::read_u8(r, flags) && r.string16(name) && r.skip(1) && r.string16(option) &&
               r.skip(1);
    }
};

// Commands 6 and 10: identity, str16 group, u16 instance, str16 template, u8 sync.
struct CreateRequest {
    Command command = kCmdCreate;
    Identity who;
    std::string_view group;
    unsigned instance = kAnyInstance;
    std::string_view templ;
    unsigned sync = 0;

    size_t size() const { return kMinRequest + Identity::kSize + 7 + group.size() + templ.size(); }
    void write(LeWriter& w) const
    {
        w.u8(command);
        who.write(w);
        w.string16(group);
        w.u16(instance);
        w.string16(templ);
        w.u8(sync);
    }
    bool read(LeReader& r)
    {
        return who.read(r) && r.string16(group) && detail::read_u16(r, instance) &&
               r.string16(templ) && detail::read_u8(r, sync);
    }
};

// Command 7: identity, str16 group, u8 sync.
struct DeleteRequest {
    Identity who;
    std::string_view group;
    unsigned sync = 0;

    size_t size() const { return kMinRequest + Identity::kSize + 3 + group.size(); }
    void write(LeWriter& w) const
    {
        w.u8(kCmdDelete);
        who.write(w);
        w.string16(group);
        w.u8(sync);
    }
    bool read(LeReader& r) { return who.read(r) && r.string16(group) && detail::read_u8(r, sync); }
};

// Command 8: u16 uid, u16 gid, u8 quiet, str16 file name.
struct GroupFileRequest {
    unsigned uid = 0;
    unsigned gid = 0;
    unsigned quiet = 0;
    std::string_view file;

    size_t size() const { return kMinRequest + 7 + file.size(); }
    void write(LeWriter& w) const
    {
        w.u8(kCmdGroupFile);
        w.u16(uid);
        w.u16(gid);
        w.u8(quiet);
        w.string16(file);
    }
    bool read(LeReader& r)
    {
        return detail::read_u16(r, uid) && detail::read_u16(r, gid) && detail::read_u8(r, quiet) &&
               r.string16(file);
    }
};

// Command 9: identity, u8 namesOnly, str16 group.
struct NameValueListRequest {
    Identity who;
    unsigned names_only = 0;
    std::string_view group;

    size_t size() const { return kMinRequest + Identity::kSize + 3 + group.size(); }
    void write(LeWriter& w) const
    {
        w.u8(kCmdNameValueList);
        who.write(w);
        w.u8(names_only);
        w.string16(group);
    }
    bool read(LeReader& r)
    {
        return who.read(r) && detail::read_u8(r, names_only) && r.string16(group);
    }
};

// A whole request frame's fields after the command byte, read into a layout: false when a field
// runs past the frame or bytes are left over.
template <typename Layout> bool read_request(LeReader r, Layout& out)
{
    return out.read(r) && r.remaining() == 0;
}

// ---- answers (what follows the status byte of a success) -----------------------------------
//
// Readers take what they need from the front and leave whatever follows alone. A str16 longer
// than the field can count is written with the low 16 bits of its length, as the daemon always
// has; its definitions keep such names and values from arising.

// Command 0: u16 L, then one encoded tree of L bytes.
struct GetAnswer {
    std::string_view element;

    size_t size() const { return 2 + element.size(); }
    void write(LeWriter& w) const { w.string16(element); }
    bool read(LeReader& r) { return r.string16(element); }
};

// Command 3: str16 name, str16 short name, str16 extra (the daemon sends the type name).
struct ParamStepAnswer {
    std::string_view name;
    std::string_view short_name;
    std::string_view extra;

    size_t size() const { return 6 + name.size() + short_name.size() + extra.size(); }
    void write(LeWriter& w) const
    {
        w.string16(name);
        w.string16(short_name);
        w.string16(extra);
    }
    bool read(LeReader& r)
    {
        return r.string16(name) && r.string16(short_name) && r.string16(extra);
    }
};

// Command 5: str16 name, str16 short name.
struct ChildStepAnswer {
    std::string_view name;
    std::string_view short_name;

    size_t size() const { return 4 + name.size() + short_name.size(); }
    void write(LeWriter& w) const
    {
        w.string16(name);
        w.string16(short_name);
    }
    bool read(LeReader& r) { return r.string16(name) && r.string16(short_name); }
};

// Command 4: str16 option text.
struct OptionAnswer {
    std::string_view text;

    size_t size() const { return 2 + text.size(); }
    void write(LeWriter& w) const { w.string16(text); }
    bool read(LeReader& r) { return r.string16(text); }
};

// Commands 6/10 (the new instance's name) and 9 (the name/value text): a NUL-terminated text.
// The reader's text ends before the first NUL, which must lie inside the payload.
struct TextAnswer {
    std::string_view text;

    size_t size() const { return text.size() + 1; }
    void write(LeWriter& w) const
    {
        w.bytes(text);
        w.u8(0);
    }
    bool read(LeReader& r)
    {
        const void* nul = r.remaining() ? std::memchr(r.here(), '\0', r.remaining()) : nullptr;
        if (!nul)
            return false;
        const size_t n = static_cast<size_t>(static_cast<const uint8_t*>(nul) - r.here());
        const uint8_t* p = nullptr;
        r.bytes(n + 1, p);
        text = std::string_view(reinterpret_cast<const char*>(p), n);
        return true;
    }
};
using CreateAnswer = TextAnswer;
using NameValueListAnswer = TextAnswer;

// ---- watch: vantreld's own addition (docs/watch.md) -----------------------------------------
//
// A subscribe request turns its connection into a one-way stream of answer frames of status
// kStatusEvent: u8 kind, u64 epoch, u64 first sequence, u64 last sequence, then the kind's
// fields. The first frame answers the request (kind kWatchSubscribed); a daemon that answers
// anything else does not speak watch.

inline constexpr unsigned kWatchVersion = 1;
// Prefixes a subscription may name; a longer request is refused as malformed.
inline constexpr size_t kWatchMaxPrefixes = 64;

enum WatchFlag : uint8_t {
    kWatchResume = 1, // the request carries a resume token (epoch, sequence)
};
// The subscription wants the change-set markers (kWatchChangeSet, below).
inline constexpr uint8_t kWatchChangeSets = 2;

// Command 11: u8 version, u16 uid, u16 gid (a root peer acts for them; anybody else is who the
// kernel says), u8 flags, u64 epoch, u64 sequence (the token; zero without kWatchResume),
// u16 count, count x str16 prefix.
struct SubscribeRequest {
    unsigned version = kWatchVersion;
    unsigned uid = 0;
    unsigned gid = 0;
    unsigned flags = 0;
    uint64_t epoch = 0;
    uint64_t seq = 0;
    // Filled by read(): the prefixes as they stand in the frame, back to back as str16.
    std::string_view prefix_bytes;
    unsigned count = 0;

    static size_t fixed_size() { return kMinRequest + 1 + 4 + 1 + 16 + 2; }
    bool read(LeReader& r)
    {
        if (!detail::read_u8(r, version) || !detail::read_u16(r, uid) ||
            !detail::read_u16(r, gid) || !detail::read_u8(r, flags) || !r.u64(epoch) ||
            !r.u64(seq) || !detail::read_u16(r, count) || count > kWatchMaxPrefixes)
            return false;
        const uint8_t* start = r.here();
        for (unsigned i = 0; i < count; ++i) {
            std::string_view ignored;
            if (!r.string16(ignored))
                return false;
        }
        prefix_bytes = std::string_view(reinterpret_cast<const char*>(start),
                                        static_cast<size_t>(r.here() - start));
        return true;
    }
    // The i-th prefix of those read(); empty past the end.
    std::string_view prefix(unsigned i) const
    {
        LeReader r(reinterpret_cast<const uint8_t*>(prefix_bytes.data()), prefix_bytes.size());
        std::string_view out;
        for (unsigned k = 0; k <= i; ++k)
            if (!r.string16(out))
                return {};
        return out;
    }
};

// The frame of a subscribe request with the given prefixes (at most kWatchMaxPrefixes); empty
// when it would not fit a request frame. changesets asks for the change-set markers
// (kWatchChangeSets).
template <typename Prefixes>
inline std::string subscribe_frame(unsigned uid, unsigned gid, bool resume, uint64_t epoch,
                                   uint64_t seq, const Prefixes& prefixes, bool changesets = false)
{
    size_t total = SubscribeRequest::fixed_size();
    size_t count = 0;
    for (const auto& p : prefixes) {
        total += 2 + std::string_view(p).size();
        ++count;
    }
    if (total > kMaxRequest || count > kWatchMaxPrefixes)
        return {};
    std::string out(total, '\0');
    LeWriter w(reinterpret_cast<uint8_t*>(out.data()), out.size());
    w.u16(static_cast<unsigned>(total));
    w.u8(kCmdSubscribe);
    w.u8(kWatchVersion);
    w.u16(uid);
    w.u16(gid);
    w.u8((resume ? kWatchResume : 0) | (changesets ? kWatchChangeSets : 0));
    w.u64(resume ? epoch : 0);
    w.u64(resume ? seq : 0);
    w.u16(static_cast<unsigned>(count));
    for (const auto& p : prefixes)
        w.string16(std::string_view(p));
    return w.complete() ? out : std::string();
}

// Command 12: no fields. Its answer: u64 tag.
struct ClientTagRequest {
    size_t size() const { return kMinRequest; }
    void write(LeWriter& w) const { w.u8(kCmdClientTag); }
    bool read(LeReader&) { return true; }
};

// What a watch frame is. The daemon sends 0 to 8; 9 and 10 are the library's own, for its
// callers (a changed epoch, a stream that polls), and never travel.
enum WatchKind : uint8_t {
    kWatchSubscribed = 0,    // u8 version, u8 resumed, u64 oldest sequence the ring holds
    kWatchValue = 1,         // a snapshot entry: u8 value flags, str16 name, str16 value
    kWatchSnapshotEnd = 2,   // the snapshot is whole: events after its sequence follow
    kWatchSet = 3,           // u32 merged, origin, u8 value flags, str16 name, str16 new, str16 old
    kWatchCreate = 4,        // origin, str16 instance, u16 n, n x (u8 value flags, str16, str16)
    kWatchDelete = 5,        // origin, str16 instance
    kWatchInvalidate = 6,    // str16 service, u16 n, n x str16 name
    kWatchGap = 7,           // u8 reason; a fresh snapshot follows
    kWatchResumeRefused = 8, // u8 reason; a fresh snapshot follows
    kWatchEpoch = 9,         // library only
    kWatchPolling = 10,      // library only
};
inline constexpr unsigned kWatchKindCount = 11;

enum WatchValueFlag : uint8_t {
    kWatchOldKnown = 1, // a set's old value is given
    kWatchMasked = 2,   // the parameter is write-only: the values are the mask
};
enum WatchGapReason : uint8_t {
    kWatchGapOverflow = 1, // the subscriber's queue overflowed: the numbers first..last are lost
    kWatchGapRights = 2,   // definitions or account databases changed: rights re-applied
};
enum WatchRefusal : uint8_t {
    kWatchTooOld = 1,     // the ring no longer holds the changes after the token
    kWatchOtherEpoch = 2, // the token is of another run of the daemon
    kWatchAhead = 3,      // the token is past the daemon's last change
};

// Who made a change: the writer's kernel credentials and its connection's client tag.
struct WatchOrigin {
    uint32_t uid = 0;
    uint32_t pid = 0;
    uint64_t tag = 0;

    static constexpr size_t kSize = 16;
    void write(LeWriter& w) const
    {
        w.u32(uid);
        w.u32(pid);
        w.u64(tag);
    }
    bool read(LeReader& r) { return r.u32(uid) && r.u32(pid) && r.u64(tag); }
};

// The part every watch frame has after the status byte.
struct WatchHead {
    unsigned kind = 0;
    uint64_t epoch = 0;
    uint64_t first = 0;
    uint64_t last = 0;

    static constexpr size_t kSize = 25;
    void write(LeWriter& w) const
    {
        w.u8(kind);
        w.u64(epoch);
        w.u64(first);
        w.u64(last);
    }
    bool read(LeReader& r)
    {
        return detail::read_u8(r, kind) && r.u64(epoch) && r.u64(first) && r.u64(last);
    }
};

// The fields of a watch frame's body, appended in order (the sizes are not known in advance).
class WatchBody {
  public:
    WatchBody& u8(unsigned v)
    {
        s_.push_back(static_cast<char>(v & 0xffu));
        return *this;
    }
    WatchBody& u16(unsigned v) { return u8(v).u8(v >> 8); }
    WatchBody& u32(uint32_t v) { return u16(v & 0xffffu).u16(v >> 16); }
    WatchBody& u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(v >> 32); }
    // Longer strings cannot arise: names and values are held to a request's 16-bit lengths.
    WatchBody& str16(std::string_view v)
    {
        u16(static_cast<unsigned>(v.size()));
        s_.append(v);
        return *this;
    }
    WatchBody& origin(const WatchOrigin& o) { return u32(o.uid).u32(o.pid).u64(o.tag); }
    const std::string& bytes() const { return s_; }

  private:
    std::string s_;
};

// One whole watch frame: the answer head (status kStatusEvent), the watch head and body, the
// kind's fields already encoded. Empty when it would not fit an answer frame.
inline std::string watch_frame(const WatchHead& head, std::string_view body)
{
    const size_t total = kMinAnswer + WatchHead::kSize + body.size();
    if (total > kMaxAnswer)
        return {};
    std::string out(total, '\0');
    LeWriter w(reinterpret_cast<uint8_t*>(out.data()), out.size());
    w.u24(total);
    w.u8(kStatusEvent);
    head.write(w);
    w.bytes(body);
    return out;
}

// ---- change sets: vantreld's own addition (docs/changesets.md) -------------------------------
//
// Command 13: u8 operation, u64 id (0 for begin), the operation's fields. A change set is opened
// by begin on one connection, filled by add and expect steps (as many frames as it needs),
// checked by validate and applied by commit; it lives until commit, cancel or the end of the
// connection. confirm and cancel of a committed change set name its id from any connection of
// the same user.

enum ChangeSetOp : uint8_t {
    kCsBegin = 0,    // u16 uid, u16 gid (a root peer acts for them); answer: u64 id
    kCsSet = 1,      // str16 name, str16 value (text form)
    kCsCreate = 2,   // str16 group, u16 instance (kAnyInstance: lowest free), str16 template
    kCsDelete = 3,   // str16 instance
    kCsExpect = 4,   // str16 prefix, u64 epoch, u64 sequence
    kCsValidate = 5, // nothing; answer: the fault list (n = 0: it would commit)
    kCsCommit = 6,   // u8 flags, u32 confirm seconds (0: the daemon's default); answer below
    kCsConfirm = 7,  // nothing: the id names a pending confirmed commit
    kCsCancel = 8,   // nothing: drops an open change set or rolls back a pending commit now
};
inline constexpr unsigned kChangeSetOpCount = 9;

// The entries an open change set may hold and the bytes of their names and values together.
inline constexpr size_t kChangeSetMaxEntries = 65535;
inline constexpr size_t kChangeSetMaxBytes = size_t(16) << 20;
// Change sets one connection may hold open at once.
inline constexpr size_t kChangeSetsPerConnection = 4;
// A confirm window: at most a day.
inline constexpr unsigned kConfirmMaxSeconds = 86400;

struct ChangeSetHead {
    unsigned op = 0;
    uint64_t id = 0;

    static constexpr size_t kSize = 9;
    void write(LeWriter& w) const
    {
        w.u8(kCmdChangeSet);
        w.u8(op);
        w.u64(id);
    }
    bool read(LeReader& r) { return detail::read_u8(r, op) && r.u64(id); }
};

// One fault of a validate or a refused commit: the entry it is about (counted from 0 in the
// order sent), the status a single request would have had, the name and a text.
struct ChangeSetFault {
    unsigned entry = 0;
    unsigned status = 0;
    std::string_view name;
    std::string_view message;

    size_t size() const { return 2 + 1 + 4 + name.size() + message.size(); }
    void write(LeWriter& w) const
    {
        w.u16(entry);
        w.u8(status);
        w.string16(name);
        w.string16(message);
    }
    bool read(LeReader& r)
    {
        return detail::read_u16(r, entry) && detail::read_u8(r, status) && r.string16(name) &&
               r.string16(message);
    }
};
// At most this many faults travel in one answer; a count past it says how many there were.
inline constexpr size_t kChangeSetMaxFaults = 1024;

// The answer of a commit: u64 id, u64 epoch, u64 first, u64 last (first > last: no real change),
// u64 record number, u32 deadline seconds left (0: not pending).
struct CommitAnswer {
    uint64_t id = 0;
    uint64_t epoch = 0;
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t record = 0;
    uint32_t confirm_left = 0;

    static constexpr size_t kSize = 44;
    size_t size() const { return kSize; }
    void write(LeWriter& w) const
    {
        w.u64(id);
        w.u64(epoch);
        w.u64(first);
        w.u64(last);
        w.u64(record);
        w.u32(confirm_left);
    }
    bool read(LeReader& r)
    {
        return r.u64(id) && r.u64(epoch) && r.u64(first) && r.u64(last) && r.u64(record) &&
               r.u32(confirm_left);
    }
};

enum CommitFlag : uint8_t {
    kCommitAcceptIrreversible = 1, // mapped writes that cannot be taken back are accepted
    kCommitConfirmed = 2,          // rolled back unless confirmed within the seconds given
};

// Command 14: u64 since (the first record number wanted; 0: the oldest held), u16 most.
// Answer: u64 oldest held, u64 next number, u8 gap (1: records since..oldest-1 are gone),
// u16 n, n records.
struct HistoryRequest {
    uint64_t since = 0;
    unsigned most = 0;

    size_t size() const { return kMinRequest + 10; }
    void write(LeWriter& w) const
    {
        w.u8(kCmdHistory);
        w.u64(since);
        w.u16(most);
    }
    bool read(LeReader& r) { return r.u64(since) && detail::read_u16(r, most); }
};

// What became of a change set, in its record and its watch marker.
enum ChangeSetResult : uint8_t {
    kCsCommitted = 1,  // applied and saved
    kCsRolledBack = 2, // a confirmed commit taken back (not confirmed in time, or cancelled)
    kCsConfirmed = 3,  // a pending confirmed commit confirmed
    kCsAborted = 4,    // a commit that failed after writing mapped values: all taken back
};

// A record: u64 number, u64 id, u64 epoch, u64 first, u64 last, u64 time (ms since 1970),
// u32 uid, u32 pid (kernel credentials), u32 claimed uid, u8 result, u32 confirm seconds,
// u16 n, n x (u8 kind (1 set, 2 create, 3 delete), u8 flags (kWatchMasked), str16 name,
// str16 old, str16 new).

// The watch marker of a change set (kind kWatchChangeSet), sent to subscriptions that asked for
// it with kWatchChangeSets: origin, u64 id, u8 result, u32 events. first..last are the numbers
// of its events (first > last: none).
inline constexpr uint8_t kWatchChangeSet = 11;

// ---- schema (vantreld's own) ------------------------------------------------------------------

// Command 15: u8 version (1), u8 flags, str16 name. Answer: u32 n, n entries, the name's own
// first. Flag kDescribeSubtree: every group and parameter below a group too. Status 16 when the
// name is neither a parameter nor a group; 1 when the answer would not fit one frame.
inline constexpr unsigned kDescribeVersion = 1;
enum DescribeFlag : uint8_t { kDescribeSubtree = 1 };

struct DescribeRequest {
    unsigned version = kDescribeVersion;
    unsigned flags = 0;
    std::string_view name;

    size_t size() const { return kMinRequest + 4 + name.size(); }
    void write(LeWriter& w) const
    {
        w.u8(kCmdDescribe);
        w.u8(version);
        w.u8(flags);
        w.string16(name);
    }
    bool read(LeReader& r)
    {
        return detail::read_u8(r, version) && detail::read_u8(r, flags) && r.string16(name);
    }
};

enum DescribeKind : uint8_t {
    kDescribeParameter = 0,
    kDescribeGroup = 1,
    kDescribeDynamic = 2,
    kDescribeInstance = 3,
};
enum DescribeEntryFlag : uint8_t { kDescribeConst = 1 };

// An entry: u8 kind, u8 flags, str16 name (as defined), str16 type (parameters), str16 default,
// str16 access text (a parameter's read and write rights; a dynamic group's or an instance's
// create and delete rights), str16 file, u32 line (0: not known), str16 template, str16 prefix,
// u16 most instances (dynamic groups), u16 n, n x (str16 option, str16 text).
struct DescribeEntry {
    unsigned kind = kDescribeParameter;
    unsigned flags = 0;
    std::string_view name;
    std::string_view type;
    std::string_view def;
    std::string_view access;
    std::string_view file;
    uint32_t line = 0;
    std::string_view templ;
    std::string_view prefix;
    unsigned max_instances = 0;
    std::vector<std::pair<std::string_view, std::string_view>> options;

    size_t size() const
    {
        size_t n = 2 + 2 * 7 + name.size() + type.size() + def.size() + access.size() +
                   file.size() + templ.size() + prefix.size() + 4 + 2 + 2;
        for (const auto& [k, v] : options)
            n += 4 + k.size() + v.size();
        return n;
    }
    // false when a text or the options do not fit their 16-bit lengths
    bool fits() const
    {
        for (std::string_view s : {name, type, def, access, file, templ, prefix})
            if (s.size() > 0xFFFF)
                return false;
        for (const auto& [k, v] : options)
            if (k.size() > 0xFFFF || v.size() > 0xFFFF)
                return false;
        return options.size() <= 0xFFFF && max_instances <= 0xFFFF;
    }
    void write(LeWriter& w) const
    {
        w.u8(kind);
        w.u8(flags);
        w.string16(name);
        w.string16(type);
        w.string16(def);
        w.string16(access);
        w.string16(file);
        w.u32(line);
        w.string16(templ);
        w.string16(prefix);
        w.u16(max_instances);
        w.u16(static_cast<unsigned>(options.size()));
        for (const auto& [k, v] : options) {
            w.string16(k);
            w.string16(v);
        }
    }
    bool read(LeReader& r)
    {
        unsigned n = 0;
        if (!(detail::read_u8(r, kind) && detail::read_u8(r, flags) && r.string16(name) &&
              r.string16(type) && r.string16(def) && r.string16(access) && r.string16(file) &&
              r.u32(line) && r.string16(templ) && r.string16(prefix) &&
              detail::read_u16(r, max_instances) && detail::read_u16(r, n)))
            return false;
        options.clear();
        for (unsigned i = 0; i < n; ++i) {
            std::string_view k, v;
            if (!r.string16(k) || !r.string16(v))
                return false;
            options.emplace_back(k, v);
        }
        return true;
    }
};

// ---- group listing: vantreld's own addition (docs/legacy-protocol.md) ------------------------

// Command 16: u8 daemonFlags, u8 flags, u32 first, str16 group. Answer: u32 total (the group's
// parameters), u32 n, then n entries, the group's parameters from number first on in the order
// of the stepped listing (command 3): str16 name, str16 short name, str16 extra (what a step
// gives), and with kGroupListTypeOption u8 has (1: the parameter has a "type" option, 0: none)
// and str16 its text (empty when none). The daemon puts as many entries in one answer as fit
// kGroupListAnswerBytes; the asker goes on from first + n until first reaches total.
inline constexpr uint8_t kGroupListTypeOption = 1;
inline constexpr size_t kGroupListAnswerBytes = 1 << 20;

struct GroupListRequest {
    unsigned daemon_flags = 0;
    unsigned flags = 0;
    uint32_t first = 0;
    std::string_view group;

    size_t size() const { return kMinRequest + 8 + group.size(); }
    void write(LeWriter& w) const
    {
        w.u8(kCmdGroupList);
        w.u8(daemon_flags);
        w.u8(flags);
        w.u32(first);
        w.string16(group);
    }
    bool read(LeReader& r)
    {
        return detail::read_u8(r, daemon_flags) && detail::read_u8(r, flags) && r.u32(first) &&
               r.string16(group);
    }
};

// The head of an answer to command 16.
struct GroupListHead {
    uint32_t total = 0;
    uint32_t count = 0;

    static constexpr size_t kSize = 8;
    size_t size() const { return kSize; }
    void write(LeWriter& w) const
    {
        w.u32(total);
        w.u32(count);
    }
    bool read(LeReader& r) { return r.u32(total) && r.u32(count); }
};

// One entry of an answer to command 16; with_option says whether the request asked for the
// "type" options (it travels in the request, not in the entry).
struct GroupListEntry {
    bool with_option = false;
    std::string_view name;
    std::string_view short_name;
    std::string_view extra;
    bool has_option = false;
    std::string_view option;

    size_t size() const
    {
        return 6 + name.size() + short_name.size() + extra.size() +
               (with_option ? 3 + option.size() : 0);
    }
    void write(LeWriter& w) const
    {
        w.string16(name);
        w.string16(short_name);
        w.string16(extra);
        if (with_option) {
            w.u8(has_option ? 1 : 0);
            w.string16(option);
        }
    }
    bool read(LeReader& r)
    {
        if (!r.string16(name) || !r.string16(short_name) || !r.string16(extra))
            return false;
        if (!with_option)
            return true;
        uint8_t has = 0;
        if (!r.u8(has) || has > 1 || !r.string16(option))
            return false;
        has_option = has == 1;
        return true;
    }
};

} // namespace vt::legacy
