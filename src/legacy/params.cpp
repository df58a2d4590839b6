// Requests on single parameters and groups that carry only strings: the string set (command 1),
// a parameter's option (4), sync (2), create (6 or 10), delete (7) and the group file (8).
//
// Every builder checks the request's length before it allocates, so an over-long request is
// refused before anything is sent; answers are read through LeReader and refused with
// VANTREL_ERR_FAILED when they claim more than they carry.

#include "legacy/client.h"

#include <vantrel/log.h>

#include <cstring>

using namespace vt::legacy;

namespace {

// Error code of a status for the requests whose table is 3 refused, anything else a failure.
VantrelError refused_or_failed(uint8_t status)
{
    // Status 16 (kStatusNotFound) also ends as VANTREL_ERR_FAILED, so callers of the delete and
    // group file requests cannot tell a missing target from another error.
    if (status == kStatusOk)
        return VANTREL_OK;
    return status == kStatusRefused ? VANTREL_ERR_ACCESS : VANTREL_ERR_FAILED;
}

// Error code of a create's status.
VantrelError create_error(uint8_t status)
{
    // Status 16 becomes VANTREL_ERR_NO_SUCH_GROUP here, while the option request reports the same
    // byte as VANTREL_ERR_NOT_FOUND.
    switch (status) {
    case kStatusOk:
        return VANTREL_OK;
    case kStatusCreateRefused:
        return VANTREL_ERR_CANNOT_CREATE;
    case kStatusNotFound:
        return VANTREL_ERR_NO_SUCH_GROUP;
    case kStatusRefused:
        return VANTREL_ERR_ACCESS;
    default:
        return VANTREL_ERR_FAILED;
    }
}

// Gives an answer's text a life of its own: the views read from an answer point into the Payload
// and carry a length instead of a guaranteed terminator. With n 0 the result is an empty string,
// so null means only that the allocation failed. The block comes from g_try_malloc and passes to
// the library's caller, who releases it with g_free.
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

// Sends the value as text (form byte 0) and turns the answer's status into the error code. The
// slot starts at VANTREL_OK, so each early return has to store its failure first.
void legacy_cli_setCustomParam(const char* name, const char* value, Options* options, int* err)
{
    vt::ErrSlot e(err);
    RequestLock lock;
    verifyOptions(options);
    e = VANTREL_OK;
    if (!name || !value || !options) {
        e = VANTREL_ERR_FAILED;
        return;
    }
    // The fixed fields take 16 bytes, so name and value may share 65519: a 19-byte name with a
    // 65500-byte value makes exactly 65535 and passes, one byte more is refused. The same limit
    // keeps both str16 lengths from wrapping. The layout only views the caller's strings.
    const SetRequest layout{kSetString, identity_of(*options), name, value,
                            static_cast<unsigned>(options->syncMode)};
    if (layout.size() > kMaxRequest) {
        logerr(kModule, "Length too long.");
        e = VANTREL_ERR_FAILED;
        return;
    }
    Request req(layout);
    if (!req.valid()) {
        e = VANTREL_ERR_FAILED;
        return;
    }

    Payload p = send_request(req, *options);
    if (!p) {
        e = VANTREL_ERR_FAILED;
        return;
    }
    // A set has two refusals of its own, statuses 4 and 5, which refused_or_failed() would flatten
    // into VANTREL_ERR_FAILED.
    switch (p.status()) {
    case kStatusOk:
        e = VANTREL_OK;
        break;
    case kStatusRefused:
        e = VANTREL_ERR_ACCESS;
        break;
    case kStatusValueRefused:
        e = VANTREL_ERR_VALUE;
        break;
    case kStatusSetRefused:
        e = VANTREL_ERR_SET_REFUSED;
        break;
    default:
        e = VANTREL_ERR_FAILED;
        break;
    }
}

// Returns the option's text as a new string for the caller to g_free, or null with the reason in
// err.
char* legacy_cli_getParamOption(const char* name, const char* option, Options* options, int* err)
{
    vt::ErrSlot e(err);
    RequestLock lock;
    verifyOptions(options);
    e = VANTREL_OK;
    if (!name || !option || !options) {
        e = VANTREL_ERR_FAILED;
        return nullptr;
    }
    const OptionRequest layout{static_cast<unsigned>(options->daemonFlags), name, option};
    if (layout.size() > kMaxRequest) {
        logerr(kModule, "Length is too long.");
        e = VANTREL_ERR_FAILED;
        return nullptr;
    }
    Request req(layout);
    if (!req.valid()) {
        e = VANTREL_ERR_FAILED;
        return nullptr;
    }

    Payload p = send_request(req, *options);
    if (!p || p.status() != kStatusOk) {
        // The payload is tested again before its status is read, because this branch is also
        // reached when no answer came; that case is a plain failure, not a missing option.
        e = p && p.status() == kStatusNotFound ? VANTREL_ERR_NOT_FOUND : VANTREL_ERR_FAILED;
        return nullptr;
    }
    OptionAnswer answer;
    LeReader r = p.body();
    if (!answer.read(r)) {
        e = VANTREL_ERR_FAILED;
        return nullptr;
    }
    char* out = copy_string(answer.text.data(), answer.text.size());
    if (!out) {
        logerr(kModule, "Memory allocation failed.");
        e = VANTREL_ERR_FAILED;
        return nullptr;
    }
    e = VANTREL_OK;
    return out;
}

void legacy_cli_sync(Options* options, int* err)
{
    vt::ErrSlot e(err);
    RequestLock lock;
    verifyOptions(options);
    e = VANTREL_OK;
    if (!options) {
        e = VANTREL_ERR_FAILED;
        return;
    }
    // The frame has no strings and is always 4 bytes long, so this request needs no check against
    // kMaxRequest.
    Request req(SyncRequest{static_cast<unsigned>(options->syncMode)});
    if (!req.valid()) {
        e = VANTREL_ERR_FAILED;
        return;
    }
    Payload p = send_request(req, *options);
    // The slot still holds VANTREL_OK from the start, so only failure has to be stored.
    if (!p || p.status() != kStatusOk)
        e = VANTREL_ERR_FAILED;
}

// Asks the daemon for a new instance of group made from templ and returns the name the daemon
// chose, as a new string for the caller to g_free.
char* legacy_cli_createDynamicGroup(const char* group, const char* templ, Options* options,
                                    int* err)
{
    vt::ErrSlot e(err);
    RequestLock lock;
    verifyOptions(options);
    // An instance of -1 is the lowest accepted: its low 16 bits are 0xFFFF, which is kAnyInstance
    // and asks for the lowest free number. A -2 would travel as 0xFFFE and look like an ordinary
    // instance. The null test on options must stay ahead of the instance test.
    if (!group || !templ || !options || options->instance < -1) {
        e = VANTREL_ERR_FAILED;
        return nullptr;
    }
    e = VANTREL_OK;
    // createKind changes only the command byte, 6 when it is set and 10 when it is zero; the
    // fields that follow are identical.
    const CreateRequest layout{options->createKind ? kCmdCreate : kCmdCreateAlt,
                               identity_of(*options),
                               group,
                               static_cast<unsigned>(options->instance),
                               templ,
                               static_cast<unsigned>(options->syncMode)};
    if (layout.size() > kMaxRequest) {
        logerr(kModule, "Length is too long.");
        e = VANTREL_ERR_FAILED;
        return nullptr;
    }
    Request req(layout);
    if (!req.valid()) {
        e = VANTREL_ERR_FAILED;
        return nullptr;
    }

    Payload p = send_request(req, *options);
    if (!p) {
        e = VANTREL_ERR_FAILED;
        return nullptr;
    }
    // Only kStatusOk gets past this point, so the body is read as a name for a success alone.
    if (const int code = create_error(p.status()); code != VANTREL_OK) {
        e = code;
        return nullptr;
    }
    // The name must end inside the payload.
    CreateAnswer created;
    LeReader r = p.body();
    // A body of "ab3" and a NUL gives a text of 3 bytes, copied into 4. Failing here or in the
    // copy below comes after the daemon reported success, so an error from this function does not
    // prove that nothing was created.
    if (!created.read(r)) {
        e = VANTREL_ERR_FAILED;
        return nullptr;
    }
    char* out = copy_string(created.text.data(), created.text.size());
    if (!out) {
        logerr(kModule, "Memory allocation failed.");
        e = VANTREL_ERR_FAILED;
        return nullptr;
    }
    return out;
}

// Deletes a group by path; there is no result besides the error code.
void legacy_cli_deleteGroup(const char* group, Options* options, int* err)
{
    vt::ErrSlot e(err);
    RequestLock lock;
    verifyOptions(options);
    if (!group || !options) {
        e = VANTREL_ERR_FAILED;
        return;
    }
    e = VANTREL_OK;
    const DeleteRequest layout{identity_of(*options), group,
                               static_cast<unsigned>(options->syncMode)};
    // With 12 fixed bytes, the longest path that passes is 65523 bytes.
    if (layout.size() > kMaxRequest) {
        logerr(kModule, "Group path length is too long.");
        e = VANTREL_ERR_FAILED;
        return;
    }
    Request req(layout);
    if (!req.valid()) {
        e = VANTREL_ERR_FAILED;
        return;
    }
    Payload p = send_request(req, *options);
    e = p ? refused_or_failed(p.status()) : VANTREL_ERR_FAILED;
}

// Logs and forwards; the lock, the argument checks and the error code are all left to
// legacy_cli_deleteGroup().
void legacy_cli_deleteDynamicGroup(const char* group, Options* options, int* err)
{
    loginfo(kModule, "**Function 'legacy_cli_deleteDynamicGroup()' obsolete!!** Use "
                     "'legacy_cli_deleteGroup()' instead");
    legacy_cli_deleteGroup(group, options, err);
}

// The slot starts at VANTREL_ERR_FAILED here, so the early returns store nothing; a new exit that
// means success must set the code itself.
void legacy_cli_readGroupFile(const char* file, Options* options, int* err)
{
    vt::ErrSlot e(err);
    RequestLock lock;
    verifyOptions(options);
    e = VANTREL_ERR_FAILED;
    if (!file || !options)
        return;
    // This request carries uid, gid and quiet but no daemonFlags, which is why it does not use
    // identity_of().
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
    e = p ? refused_or_failed(p.status()) : VANTREL_ERR_FAILED;
}

} // extern "C"
