// The front parameter interface: the cli_* calls that programs use.
//
// Each call checks its arguments (NULL, and the length limits below, on strlen) and hands the
// work to the mapping layer, which routes it to the legacy daemon or to the configuration cache
// service. The three listings are composed by the mapping layer (mappinglayer/listings.h) from a
// legacy part and a mapped part, merged into one sorted iterator attached to the legacy client's
// context.
//
// The front keeps no state and takes no lock of its own. Diagnostics are GLib warnings without a
// domain (vt::warn).

#include "mappinglayer/listings.h"
#include "support/support.h"

#include <vantrel/front.h>
#include <vantrel/mappinglayer.h>
#include <vantrel/registry.h>

#include <glib.h>

#include <cstring>

namespace {

// The limits count bytes as strlen sees them, without the terminating NUL, and are inclusive: a
// name of 255 bytes passes, one of 256 is refused. A letter that takes two bytes in UTF-8 counts
// twice, although the warnings speak of characters.
constexpr size_t kMaxParamName = 255;
constexpr size_t kMaxGroupName = 2000;
constexpr size_t kMaxOptionName = 255;
constexpr size_t kMaxValue = 10000;

using vt::CharPtr;
using vt::ErrSlot;

// Writes *err only when it refuses, and without checking err itself, so callers pass their ErrSlot
// rather than the raw pointer. Callers place it after the name check in an || chain, so a call
// with both arguments wrong logs only the first.
bool options_present(const Options* options, int* err)
{
    if (options)
        return true;
    vt::warn("Options must not be NULL.");
    *err = VANTREL_ERR_FAILED;
    return false;
}

} // namespace

extern "C" {

// Returns 1 or 0 and assigns a code only on refusal; a caller that goes on must see to the success
// code itself. An empty name passes.
int valid_param_name(const char* name, int* err)
{
    ErrSlot e(err);
    if (!name) {
        vt::warn("Parameter name must not be NULL.");
        e = VANTREL_ERR_FAILED;
        return 0;
    }
    if (std::strlen(name) > kMaxParamName) {
        vt::warn("Parameter name must not be longer than %d characters.", int(kMaxParamName));
        e = VANTREL_ERR_FAILED;
        return 0;
    }
    return 1;
}

// The same contract as valid_param_name, with the limit for a whole group path: 2000 bytes pass,
// 2001 do not.
int valid_group_name(const char* group, int* err)
{
    ErrSlot e(err);
    if (!group) {
        vt::warn("Group name and path must not be NULL.");
        e = VANTREL_ERR_FAILED;
        return 0;
    }
    if (std::strlen(group) > kMaxGroupName) {
        vt::warn("Group name and path must not be longer than %d characters.", int(kMaxGroupName));
        e = VANTREL_ERR_FAILED;
        return 0;
    }
    return 1;
}

MappingData* cli_init_legacymapping(int monitor_mapping_dir, int keep_loaded, int monitor_passwd)
{
    return legacymapping_init(monitor_mapping_dir, keep_loaded, monitor_passwd);
}

void cli_resetOptions(Options* options)
{
    legacy_cli_resetOptions(options);
}

GroupContext* cli_getParamsInGroup(const char* group, Options* options, int* err)
{
    ErrSlot e(err);
    e = VANTREL_ERR_FAILED;
    if (!valid_group_name(group, e) || !options_present(options, e))
        return nullptr;
    return vt::ml::list_params(group, options, e);
}

GroupContext* cli_getChildGroupsInGroup(const char* group, Options* options, int* err)
{
    ErrSlot e(err);
    if (!valid_group_name(group, e) || !options_present(options, e))
        return nullptr;
    return vt::ml::list_child_groups(group, options, e);
}

NameValueList* cli_getNameValueList(const char* group, Options* options, int* err)
{
    ErrSlot e(err);
    if (!valid_group_name(group, e) || !options_present(options, e))
        return nullptr;
    return vt::ml::list_name_values(group, options, e);
}

// The options are ignored: legacyOnly already took effect when the listing was built, and the step
// depends on ctx alone.
void cli_getParamInGroup(GroupContext* ctx, Options* /*options*/, int* err)
{
    ErrSlot e(err);
    if (!ctx) {
        vt::warn("Group context must not be NULL.");
        e = VANTREL_ERR_FAILED;
        return;
    }
    mappinglayer_get_param_in_group(ctx, e);
}

void cli_getChildGroupInGroup(GroupContext* ctx, Options* /*options*/, int* err)
{
    ErrSlot e(err);
    if (!ctx) {
        vt::warn("Group context must not be NULL.");
        e = VANTREL_ERR_FAILED;
        return;
    }
    mappinglayer_get_group_in_group(ctx, e);
}

// The iterator is attached to the context, so it has to be cleared before the context is given up.
void cli_cleanupGroupContext(GroupContext* ctx)
{
    mappinglayer_clear_group_iter(ctx);
    legacy_cli_cleanupGroupContext(ctx);
}

// The list was built by the mapping layer but is released by the legacy client, so the two must
// agree on how it is allocated.
void cli_cleanupNameValueList(NameValueList* list)
{
    legacy_cli_cleanupNameValueList(list);
}

char* cli_getCustomParam(const char* name, Options* options, int* err)
{
    ErrSlot e(err);
    char* value = nullptr;
    if (!valid_param_name(name, e) || !options_present(options, e))
        return nullptr;
    // The return value is not needed: value starts as NULL, and whatever the layer stored is
    // returned, with its code in the slot.
    mappinglayer_get_custom_param(name, &value, options, e);
    return value;
}

char* cli_getCustomParam_utf8(const char* name, Options* options, int* err)
{
    ErrSlot e(err);
    char* value = nullptr;
    if (!valid_param_name(name, e) || !options_present(options, e))
        return nullptr;
    if (!mappinglayer_get_custom_param(name, &value, options, e))
        return value;
    // The length -1 means NUL-terminated. Plain ASCII is valid UTF-8 and returns here unconverted.
    if (!value || g_utf8_validate(value, -1, nullptr))
        return value;
    // Takes over the original so that it is freed on both exits below; the caller gets a new
    // string. The Latin-1 byte E9, for example, becomes the two bytes C3 A9.
    CharPtr latin1(value);
    GError* error = nullptr;
    char* converted = g_convert(latin1.get(), -1, "UTF-8", "ISO-8859-1", nullptr, nullptr, &error);
    if (!converted) {
        g_clear_error(&error);
        e = VANTREL_ERR_FAILED;
        return nullptr;
    }
    return converted;
}

// Returns the number of bytes written, terminating NUL included, or -1 on failure: "abc" gives 4.
int cli_getCustomParamToBuf(const char* name, Options* options, int* err, char* buf, int size)
{
    ErrSlot e(err);
    if (!valid_param_name(name, e) || !options_present(options, e))
        return -1;
    if (!buf) {
        vt::warn("Buffer must not be NULL.");
        e = VANTREL_ERR_FAILED;
        return -1;
    }
    char* raw = nullptr;
    const int ok = mappinglayer_get_custom_param(name, &raw, options, e);
    // Owned before ok is tested, so a value left behind by a failed get is freed too.
    CharPtr value(raw);
    if (!ok)
        return -1;
    if (!value) {
        e = VANTREL_ERR_FAILED;
        return -1;
    }
    const size_t needed = std::strlen(value.get()) + 1;
    // The sign is tested before the cast, since -1 as size_t would be huge and pass as large
    // enough. For "abc" a size of 4 suffices; 3 is refused and buf stays untouched.
    if (size < 0 || static_cast<size_t>(size) < needed) {
        e = VANTREL_ERR_BUFFER_TOO_SMALL;
        return -1;
    }
    std::memcpy(buf, value.get(), needed);
    e = VANTREL_OK;
    return static_cast<int>(needed);
}

void cli_setCustomParam(const char* name, const char* value, Options* options, int* err)
{
    ErrSlot e(err);
    if (!valid_param_name(name, e) || !options_present(options, e))
        return;
    if (!value) {
        vt::warn("String must not be NULL.");
        e = VANTREL_ERR_FAILED;
        return;
    }
    // An empty string is a legal value, and exactly 10000 bytes still pass.
    if (std::strlen(value) > kMaxValue) {
        vt::warn("String must not be longer than %d characters.", int(kMaxValue));
        e = VANTREL_ERR_FAILED;
        return;
    }
    mappinglayer_set_custom_param(name, value, options, e);
}

Data* cli_getComplexParam(const char* name, Options* options, int* err)
{
    ErrSlot e(err);
    Data* tree = nullptr;
    if (!valid_param_name(name, e) || !options_present(options, e))
        return nullptr;
    mappinglayer_get_complex_param(name, &tree, options, e);
    return tree;
}

void cli_setComplexParam(const char* name, Data* value, Options* options, int* err)
{
    ErrSlot e(err);
    if (!valid_param_name(name, e))
        return;
    if (!value) {
        vt::warn("Data must not be NULL.");
        e = VANTREL_ERR_FAILED;
        return;
    }
    if (!options_present(options, e))
        return;
    // The layer reports its code through the slot; the warning only adds which parameter failed.
    if (!mappinglayer_set_complex_param(name, value, options, e))
        vt::warn("mappinglayer_set_complex_param '%s'", name);
}

char* cli_getParamOption(const char* name, const char* option, Options* options, int* err)
{
    ErrSlot e(err);
    if (!valid_param_name(name, e))
        return nullptr;
    if (!option) {
        vt::warn("Parameter option must not be NULL.");
        e = VANTREL_ERR_FAILED;
        return nullptr;
    }
    if (std::strlen(option) > kMaxOptionName) {
        vt::warn("Parameter option must not be longer than %d characters.", int(kMaxOptionName));
        e = VANTREL_ERR_FAILED;
        return nullptr;
    }
    // A mapped parameter's options come from its mapping, whoever asks.
    char* value = nullptr;
    // Asked before the options are checked, so a mapped parameter's option can be read with
    // options NULL; they are required only when the legacy client has to answer.
    if (mappinglayer_get_param_option(name, option, &value)) {
        e = VANTREL_OK;
        return value;
    }
    // Drops anything the unsuccessful lookup left; g_free accepts NULL.
    g_free(value);
    if (!options_present(options, e))
        return nullptr;
    return legacy_cli_getParamOption(name, option, options, e);
}

void cli_sync(Options* options, int* err)
{
    ErrSlot e(err);
    if (!options_present(options, e))
        return;
    mappinglayer_handle_sync(options, e);
}

// A plain pass-through: file, options and err reach the legacy client as given, so its rules apply
// to them.
void cli_readGroupFile(const char* file, Options* options, int* err)
{
    legacy_cli_readGroupFile(file, options, err);
}

void cli_deleteGroup(const char* group, Options* options, int* err)
{
    ErrSlot e(err);
    if (!valid_group_name(group, e) || !options_present(options, e))
        return;
    mappinglayer_delete_group(group, options, e);
}

char* cli_createDynamicGroup(const char* group, const char* templ, Options* options, int* err)
{
    ErrSlot e(err);
    if (!valid_group_name(group, e))
        return nullptr;
    // The template is checked for NULL only; the group length limit is not applied to it.
    if (!templ) {
        vt::warn("Group template must not be NULL, cannot create group.");
        e = VANTREL_ERR_FAILED;
        return nullptr;
    }
    if (!options_present(options, e))
        return nullptr;
    char* raw = nullptr;
    CharPtr created;
    const int ok = mappinglayer_create_dynamic_group(group, templ, &raw, options, e);
    // Takes ownership before ok is tested, so a name left by a failed create is freed on the early
    // return.
    created.reset(raw);
    // A failed create names no instance, whatever the layer left in the slot.
    if (!ok)
        return nullptr;
    return created.release();
}

// This layer makes no difference between dynamic and other groups: checks and routing are those of
// cli_deleteGroup.
void cli_deleteDynamicGroup(const char* group, Options* options, int* err)
{
    cli_deleteGroup(group, options, err);
}

} // extern "C"
