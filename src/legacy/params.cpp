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

// The text of an answer that carries one string (an option's text, a created instance's name)
// as a NUL-terminated copy for the caller. NULL when the string does not end inside the payload
// or the copy cannot be allocated (logged).
template <typename Answer> char* answer_text(const Payload& p)
{
    Answer answer;
    if (!p.read(answer))
        return nullptr;
    auto* copy = static_cast<char*>(g_try_malloc(answer.text.size() + 1));
    if (!copy) {
        logerr(kModule, "Memory allocation failed.");
        return nullptr;
    }
    std::memcpy(copy, answer.text.data(), answer.text.size());
    copy[answer.text.size()] = '\0';
    return copy;
}

} // namespace

extern "C" {

void legacy_cli_setCustomParam(const char* name, const char* value, Options* options, int* err)
{
    RequestScope e(err, options);
    e = VANTREL_OK;
    if (!name || !value || !options) {
        e = VANTREL_ERR_FAILED;
        return;
    }
    const SetRequest layout{kSetString, identity_of(*options), name, value,
                            static_cast<unsigned>(options->syncMode)};
    Payload p = exchange(layout, *options, "Length too long.");
    if (!p) {
        e = VANTREL_ERR_FAILED;
        return;
    }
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

char* legacy_cli_getParamOption(const char* name, const char* option, Options* options, int* err)
{
    RequestScope e(err, options);
    e = VANTREL_OK;
    if (!name || !option || !options) {
        e = VANTREL_ERR_FAILED;
        return nullptr;
    }
    const OptionRequest layout{static_cast<unsigned>(options->daemonFlags), name, option};
    Payload p = exchange(layout, *options, "Length is too long.");
    if (!p || p.status() != kStatusOk) {
        e = p && p.status() == kStatusNotFound ? VANTREL_ERR_NOT_FOUND : VANTREL_ERR_FAILED;
        return nullptr;
    }
    char* out = answer_text<OptionAnswer>(p);
    e = out ? VANTREL_OK : VANTREL_ERR_FAILED;
    return out;
}

void legacy_cli_sync(Options* options, int* err)
{
    RequestScope e(err, options);
    e = VANTREL_OK;
    if (!options) {
        e = VANTREL_ERR_FAILED;
        return;
    }
    Payload p = exchange(SyncRequest{static_cast<unsigned>(options->syncMode)}, *options, nullptr);
    if (!p || p.status() != kStatusOk)
        e = VANTREL_ERR_FAILED;
}

char* legacy_cli_createDynamicGroup(const char* group, const char* templ, Options* options,
                                    int* err)
{
    RequestScope e(err, options);
    if (!group || !templ || !options || options->instance < -1) {
        e = VANTREL_ERR_FAILED;
        return nullptr;
    }
    e = VANTREL_OK;
    const CreateRequest layout{options->createKind ? kCmdCreate : kCmdCreateAlt,
                               identity_of(*options),
                               group,
                               static_cast<unsigned>(options->instance),
                               templ,
                               static_cast<unsigned>(options->syncMode)};
    Payload p = exchange(layout, *options, "Length is too long.");
    if (!p) {
        e = VANTREL_ERR_FAILED;
        return nullptr;
    }
    if (const int code = create_error(p.status()); code != VANTREL_OK) {
        e = code;
        return nullptr;
    }
    char* out = answer_text<CreateAnswer>(p);
    if (!out)
        e = VANTREL_ERR_FAILED;
    return out;
}

void legacy_cli_deleteGroup(const char* group, Options* options, int* err)
{
    RequestScope e(err, options);
    if (!group || !options) {
        e = VANTREL_ERR_FAILED;
        return;
    }
    e = VANTREL_OK;
    const DeleteRequest layout{identity_of(*options), group,
                               static_cast<unsigned>(options->syncMode)};
    Payload p = exchange(layout, *options, "Group path length is too long.");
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

void legacy_cli_readGroupFile(const char* file, Options* options, int* err)
{
    RequestScope e(err, options);
    e = VANTREL_ERR_FAILED;
    if (!file || !options)
        return;
    const GroupFileRequest layout{options->uid, options->gid, static_cast<unsigned>(options->quiet),
                                  file};
    Payload p = exchange(layout, *options, "Group file name is too long.");
    e = p ? refused_or_failed(p.status()) : VANTREL_ERR_FAILED;
}

} // extern "C"
