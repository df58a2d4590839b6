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

// Error code of a status for the requests whose table is 3 refused, anything else a failure.
int refused_or_failed(uint8_t status)
{
    if (status == kStatusOk)
        return 0;
    return status == kStatusRefused ? -5 : -1;
}

// Error code of a create's status.
int create_error(uint8_t status)
{
    switch (status) {
    case kStatusOk:
        return 0;
    case kStatusCreateRefused:
        return -8;
    case kStatusNotFound:
        return -4;
    case kStatusRefused:
        return -5;
    default:
        return -1;
    }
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
    vt::ErrSlot e(err);
    RequestLock lock;
    verifyOptions(options);
    e = 0;
    if (!name || !value || !options) {
        e = -1;
        return;
    }
    const SetRequest layout{kSetString, identity_of(*options), name, value,
                            static_cast<unsigned>(options->syncMode)};
    if (layout.size() > kMaxRequest) {
        logerr(kModule, "Length too long.");
        e = -1;
        return;
    }
    Request req(layout);
    if (!req.valid()) {
        e = -1;
        return;
    }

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
    vt::ErrSlot e(err);
    RequestLock lock;
    verifyOptions(options);
    e = 0;
    if (!name || !option || !options) {
        e = -1;
        return nullptr;
    }
    const OptionRequest layout{static_cast<unsigned>(options->daemonFlags), name, option};
    if (layout.size() > kMaxRequest) {
        logerr(kModule, "Length is too long.");
        e = -1;
        return nullptr;
    }
    Request req(layout);
    if (!req.valid()) {
        e = -1;
        return nullptr;
    }

    Payload p = send_request(req, *options);
    if (!p || p.status() != kStatusOk) {
        e = p && p.status() == kStatusNotFound ? -2 : -1;
        return nullptr;
    }
    OptionAnswer answer;
    LeReader r = p.body();
    if (!answer.read(r)) {
        e = -1;
        return nullptr;
    }
    char* out = copy_string(answer.text.data(), answer.text.size());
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
    vt::ErrSlot e(err);
    RequestLock lock;
    verifyOptions(options);
    e = 0;
    if (!options) {
        e = -1;
        return;
    }
    Request req(SyncRequest{static_cast<unsigned>(options->syncMode)});
    if (!req.valid()) {
        e = -1;
        return;
    }
    Payload p = send_request(req, *options);
    if (!p || p.status() != kStatusOk)
        e = -1;
}

char* legacy_cli_createDynamicGroup(const char* group, const char* templ, Options* options,
                                    int* err)
{
    vt::ErrSlot e(err);
    RequestLock lock;
    verifyOptions(options);
    if (!group || !templ || !options || options->instance < -1) {
        e = -1;
        return nullptr;
    }
    e = 0;
    const CreateRequest layout{options->createKind ? kCmdCreate : kCmdCreateAlt,
                               identity_of(*options),
                               group,
                               static_cast<unsigned>(options->instance),
                               templ,
                               static_cast<unsigned>(options->syncMode)};
    if (layout.size() > kMaxRequest) {
        logerr(kModule, "Length is too long.");
        e = -1;
        return nullptr;
    }
    Request req(layout);
    if (!req.valid()) {
        e = -1;
        return nullptr;
    }

    Payload p = send_request(req, *options);
    if (!p) {
        e = -1;
        return nullptr;
    }
    if (const int code = create_error(p.status()); code != 0) {
        e = code;
        return nullptr;
    }
    // The name must end inside the payload.
    CreateAnswer created;
    LeReader r = p.body();
    if (!created.read(r)) {
        e = -1;
        return nullptr;
    }
    char* out = copy_string(created.text.data(), created.text.size());
    if (!out) {
        logerr(kModule, "Memory allocation failed.");
        e = -1;
        return nullptr;
    }
    return out;
}

void legacy_cli_deleteGroup(const char* group, Options* options, int* err)
{
    vt::ErrSlot e(err);
    RequestLock lock;
    verifyOptions(options);
    if (!group || !options) {
        e = -1;
        return;
    }
    e = 0;
    const DeleteRequest layout{identity_of(*options), group,
                               static_cast<unsigned>(options->syncMode)};
    if (layout.size() > kMaxRequest) {
        logerr(kModule, "Group path length is too long.");
        e = -1;
        return;
    }
    Request req(layout);
    if (!req.valid()) {
        e = -1;
        return;
    }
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
    vt::ErrSlot e(err);
    RequestLock lock;
    verifyOptions(options);
    e = -1;
    if (!file || !options)
        return;
    const GroupFileRequest layout{options->uid, options->gid, static_cast<unsigned>(options->quiet),
                                  file};
    if (layout.size() > kMaxRequest) {
        logerr(kModule, "Group file name is too long.");
        return;
    }
    Request req(layout);
    if (!req.valid())
        return;
    Payload p = send_request(req, *options);
    e = p ? refused_or_failed(p.status()) : -1;
}

} // extern "C"
