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
#include <string_view>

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
};
inline constexpr size_t kCommandCount = 11;

enum Status : uint8_t {
    kStatusOk = 0,
    kStatusFailed = 1,
    kStatusRefused = 3,       // the caller may not
    kStatusValueRefused = 4,  // a set whose value is not one of the parameter's type
    kStatusSetRefused = 5,    // a set refused for another reason (a constant)
    kStatusCreateRefused = 6, // no such instance can be made
    kStatusNotFound = 16,     // no such parameter, option or group; the end of a listing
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

} // namespace vt::legacy
