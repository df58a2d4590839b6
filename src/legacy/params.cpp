// Requests on single parameters and groups that carry only strings: the string set (command 1),
// a parameter's option (4), sync (2), create (6 or 10), delete (7) and the group file (8).
//
// Every builder checks the request's length before it allocates, so an over-long request is
// refused before anything is sent; answers are read through LeReader and refused with -1 when
// they claim more than they carry.

#include "legacy/client.h"

#include <vantrel/log.h>

#include <cstring>

using namespace vt::legacy;

namespace {

constexpr size_t kLimit = 65536; // a request length must stay below this

// Error code of a status for the requests whose table is 3 refused, anything else a failure.
int refused_or_failed(uint8_t status)
{
    if (status == kStatusOk)
        return 0;
    return status == kStatusRefused ? -5 : -1;
}

char* copy_string(const void* s, size_t n)
{
    auto* p = static_cast<char*>(g_try_malloc(n + 1));
    if (!p)
        return nullptr;
    std::memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

} // namespace

extern "C" {

void legacy_cli_setCustomParam(const char* name, const char* value, Options* options, int* err)
{
    ErrOut e(err);
    RequestLock lock;
    verifyOptions(options);
    e = 0;
    if (!name || !value || !options) {
        e = -1;
        return;
    }
    const size_t n = std::strlen(name), v = std::strlen(value);
    if (n >= kLimit || v >= kLimit || n + v + 16 >= kLimit) {
        logerr(kModule, "Length too long.");
        e = -1;
        return;
    }
    Request req(n + v + 16);
    if (!req.valid()) {
        e = -1;
        return;
    }
    req.w().u8(kCmdSet);
    req.w().u8(0);
    req.w().u8(2);
    req.identity(*options);
    req.w().u16(static_cast<unsigned>(n));
    req.w().bytes(name, n);
    req.w().u16(static_cast<unsigned>(v));
    req.w().bytes(value, v);
    req.w().u8(static_cast<unsigned>(options->syncMode));

    Payload p = send_request(req, *options);
    if (!p) {
        e = -1;
        return;
    }
    switch (p.status()) {
    case kStatusOk:
        e = 0;
        break;
    case kStatusRefused:
        e = -5;
        break;
    case kStatusValueRefused:
        e = -6;
        break;
    case kStatusSetRefused:
        e = -7;
        break;
    default:
        e = -1;
        break;
    }
}

char* legacy_cli_getParamOption(const char* name, const char* option, Options* options, int* err)
{
    ErrOut e(err);
    RequestLock lock;
    verifyOptions(options);
    e = 0;
    if (!name || !option || !options) {
        e = -1;
        return nullptr;
    }
    const size_t n = std::strlen(name), o = std::strlen(option);
    if (n >= kLimit || o >= kLimit || n + o + 10 >= kLimit) {
        logerr(kModule, "Length is too long.");
        e = -1;
        return nullptr;
    }
    Request req(n + o + 10);
    if (!req.valid()) {
        e = -1;
        return nullptr;
    }
    req.w().u8(kCmdOption);
    req.w().u8(static_cast<unsigned>(options->daemonFlags));
    req.w().u16(static_cast<unsigned>(n));
    req.w().bytes(name, n);
    req.w().u8(0);
    req.w().u16(static_cast<unsigned>(o));
    req.w().bytes(option, o);
    req.w().u8(0);

    Payload p = send_request(req, *options);
    if (!p || p.status() != kStatusOk) {
        e = p && p.status() == kStatusNotFound ? -2 : -1;
        return nullptr;
    }
    std::string_view text;
    LeReader r = p.body();
    if (!r.string16(text)) {
        e = -1;
        return nullptr;
    }
    char* out = copy_string(text.data(), text.size());
    if (!out) {
        logerr(kModule, "Memory allocation failed.");
        e = -1;
        return nullptr;
    }
    e = 0;
    return out;
}

void legacy_cli_sync(Options* options, int* err)
{
    ErrOut e(err);
    RequestLock lock;
    verifyOptions(options);
    e = 0;
    if (!options) {
        e = -1;
        return;
    }
    Request req(4);
    if (!req.valid()) {
        e = -1;
        return;
    }
    req.w().u8(kCmdSync);
    req.w().u8(static_cast<unsigned>(options->syncMode));
    Payload p = send_request(req, *options);
    if (!p || p.status() != kStatusOk)
        e = -1;
}

char* legacy_cli_createDynamicGroup(const char* group, const char* templ, Options* options,
                                    int* err)
{
    ErrOut e(err);
    RequestLock lock;
    verifyOptions(options);
    if (!group || !templ || !options || options->instance < -1) {
        e = -1;
        return nullptr;
    }
    e = 0;
    const size_t g = std::strlen(group), t = std::strlen(templ);
    if (g >= kLimit || t >= kLimit || g + t + 16 >= kLimit) {
        logerr(kModule, "Length is too long.");
        e = -1;
        return nullptr;
    }
    Request req(g + t + 16);
    if (!req.valid()) {
        e = -1;
        return nullptr;
    }
    req.w().u8(options->createKind ? kCmdCreate : kCmdCreateAlt);
    req.identity(*options);
    req.w().u16(static_cast<unsigned>(g));
    req.w().bytes(group, g);
    req.w().u16(static_cast<unsigned>(options->instance) & 0xffffu);
    req.w().u16(static_cast<unsigned>(t));
    req.w().bytes(templ, t);
    req.w().u8(static_cast<unsigned>(options->syncMode));

    Payload p = send_request(req, *options);
    if (!p) {
        e = -1;
        return nullptr;
    }
    switch (p.status()) {
    case kStatusOk:
        break;
    case kStatusCreateRefused:
        e = -8;
        return nullptr;
    case kStatusNotFound:
        e = -4;
        return nullptr;
    case kStatusRefused:
        e = -5;
        return nullptr;
    default:
        e = -1;
        return nullptr;
    }
    // The name must end inside the payload.
    const auto* name = p.data.get() + 1;
    const auto* end = static_cast<const uint8_t*>(std::memchr(name, '\0', p.size - 1));
    if (!end) {
        e = -1;
        return nullptr;
    }
    char* out = copy_string(name, static_cast<size_t>(end - name));
    if (!out) {
        logerr(kModule, "Memory allocation failed.");
        e = -1;
        return nullptr;
    }
    return out;
}

void legacy_cli_deleteGroup(const char* group, Options* options, int* err)
{
    ErrOut e(err);
    RequestLock lock;
    verifyOptions(options);
    if (!group || !options) {
        e = -1;
        return;
    }
    e = 0;
    const size_t g = std::strlen(group);
    if (g >= 65524) {
        logerr(kModule, "Group path length is too long.");
        e = -1;
        return;
    }
    Request req(g + 12);
    if (!req.valid()) {
        e = -1;
        return;
    }
    req.w().u8(kCmdDelete);
    req.identity(*options);
    req.w().u16(static_cast<unsigned>(g));
    req.w().bytes(group, g);
    req.w().u8(static_cast<unsigned>(options->syncMode));
    Payload p = send_request(req, *options);
    e = p ? refused_or_failed(p.status()) : -1;
}

void legacy_cli_deleteDynamicGroup(const char* group, Options* options, int* err)
{
    loginfo(kModule, "**Function 'legacy_cli_deleteDynamicGroup()' obsolete!!** Use "
                     "'legacy_cli_deleteGroup()' instead");
    legacy_cli_deleteGroup(group, options, err);
}

void legacy_cli_readGroupFile(const char* file, Options* options, int* err)
{
    ErrOut e(err);
    RequestLock lock;
    verifyOptions(options);
    e = -1;
    if (!file || !options)
        return;
    const size_t f = std::strlen(file);
    if (f >= 65526) {
        logerr(kModule, "Group file name is too long.");
        return;
    }
    Request req(f + 10);
    if (!req.valid())
        return;
    req.w().u8(kCmdGroupFile);
    req.w().u16(options->uid & 0xffffu);
    req.w().u16(options->gid & 0xffffu);
    req.w().u8(static_cast<unsigned>(options->quiet));
    req.w().u16(static_cast<unsigned>(f));
    req.w().bytes(file, f);
    Payload p = send_request(req, *options);
    e = p ? refused_or_failed(p.status()) : -1;
}

} // extern "C"
