// Mapped parameter reads and writes: the resolution of a name, the routing between the legacy
// daemon and the mapped path, the access checks, write-only parameters and the legacy options
// of mapped names.
#include "cache/wire.h"
#include "contract/names.h"
#include "contract/writeonly.h"
#include "mappinglayer/cache_requests.h"
#include "mappinglayer/mappinglayer_internal.h"
#include "migrationwarning/migration_warning.h"
#include "support/support.h"

#include <vantrel/auth.h>
#include <vantrel/datarep.h>
#include <vantrel/legacy.h>
#include <vantrel/mappinglayer.h>
#include <vantrel/registry.h>

#include <cctype>
#include <climits>
#include <cstring>

using vt::ml::MappedName;
using vt::ml::RegistryLock;

namespace vt::ml {

// The list and the strings in it belong to this object, so a pointer taken from list must not
// outlive the scope.
GroupList::GroupList(unsigned uid) : list(auth_get_grouplist_for_uid(uid)) {}
GroupList::~GroupList()
{
    g_list_free_full(list, g_free);
}

} // namespace vt::ml

char* full_param_name(Mapping* mapping)
{
    // With parent "root.Image" and legacy name "Rotation" the result is "root.Image.Rotation". The
    // final g_string_free hands the buffer over instead of freeing it, so the caller releases it
    // with g_free.
    GString* s = node_get_full_group_name(mapping_get_parent_node(mapping));
    const char* leaf = mapping_get_legacy_name(mapping);
    if (!leaf)
        leaf = mapping_get_name(mapping);
    g_string_append_c(s, '.');
    g_string_append(s, leaf ? leaf : "");
    return g_string_free(s, FALSE);
}

int instance_index(Mapping* mapping, const char* name)
{
    const std::string absolute = vt::contract::absolute_name(name);
    const size_t pos =
        vt::GStringPtr(node_get_full_group_name(mapping_get_parent_node(mapping)))->len;
    if (pos >= absolute.size() || !g_ascii_isdigit(absolute[pos]))
        return -1;
    long long n = 0;
    for (const char* p = absolute.c_str() + pos; g_ascii_isdigit(*p) && n <= INT_MAX; ++p)
        n = n * 10 + (*p - '0');
    return n <= INT_MAX ? static_cast<int>(n) : -1;
}

namespace {

// The write-only rule of a "type" option: "writeonly" (its first occurrence) followed by the end
// of the text or by ":".
bool writeonly_type(const char* type)
{
    return vt::contract::is_writeonly_type(type);
}

// The text a write-only parameter reads as.
constexpr const char* kWriteonlyMask = vt::contract::kWriteOnlyMask;

} // namespace

namespace vt::ml {

const char* mapping_option(Mapping* mapping, const char* option)
{
    const char* value = option_get_value(mapping_get_legacy_options(mapping), option);
    return value ? value : "";
}

const char* node_option(Node* node, const char* option)
{
    const char* value = option_get_value(node_get_legacy_options(node), option);
    return value ? value : "";
}

MappedName resolve(const RegistryLock& lock, const char* name)
{
    MappedName m;
    m.name = name;
    m.mapping = vt::registry::lookup(lock, name);
    if (!m.mapping)
        return m;
    m.access = mapping_option(m.mapping, "accessControl");
    m.writeonly = writeonly_type(mapping_option(m.mapping, "type"));
    if (!mapping_get_property(m.mapping))
        m.instance = instance_index(m.mapping, name);
    return m;
}

bool may_access(const MappedName& name, unsigned mode, unsigned uid, GList* groups)
{
    return uid == 0 || auth_verify_access(mode, name.access, groups);
}

bool may_access_group(Node* node, unsigned mode, unsigned uid, GList* groups)
{
    return uid == 0 || auth_verify_access(mode, node_option(node, "accessControl"), groups);
}

} // namespace vt::ml

int param_access_allowed(const char* name, unsigned mode, unsigned uid, GList* groups)
{
    if (uid == 0)
        return 1;
    RegistryLock lock;
    Mapping* mapping = name ? vt::registry::lookup(lock, name) : nullptr;
    if (!mapping) {
        vt::warn("No accesscontrol defined for parameter '%s'", name);
        return 0;
    }
    return auth_verify_access(mode, vt::ml::mapping_option(mapping, "accessControl"), groups);
}

int group_access_allowed(const char* group, unsigned mode, unsigned uid, GList* groups)
{
    if (uid == 0)
        return 1;
    RegistryLock lock;
    Node* node = group ? vt::registry::dyn_node(lock, group) : nullptr;
    if (!node) {
        vt::warn("No accesscontrol defined for group '%s'", group);
        return 0;
    }
    return vt::ml::may_access_group(node, mode, uid, groups);
}

namespace {

using vt::ml::error_text;

// The property or instance read of read_mapped_value: the new text, or NULL after the warning
// the caller's style asks for.
char* read_from_cache(const RegistryLock& lock, const MappedName& m,
                      const vt::ml::MappedReadStyle& style, int* err)
{
    GError* error = nullptr;
    char* value = nullptr;
    int ok = 0;
    bool instance = false;
    if (Property* property = mapping_get_property(m.mapping)) {
        ok = vt::ml::cache_get_property(lock, property, &value, &error);
    } else {
        if (m.instance < 0) {
            vt::warn("Invalid parameter name");
            return nullptr;
        }
        instance = true;
        ok = vt::ml::cache_get_dyn_param(lock, m.mapping, m.instance, &value, &error);
    }
    if (ok && value) {
        g_clear_error(&error);
        return value;
    }
    if (!ok || style.warn_empty_read) {
        if (instance && style.own_instance_failure) {
            vt::warn("Failed to get parameter: %s", error_text(error));
            *err = legacymapping_dbus_error_to_vantrel(error);
        } else {
            vt::warn("Failed to get property: %s", error_text(error));
        }
    }
    g_clear_error(&error);
    g_free(value);
    return nullptr;
}

// The mapped read of both gets; the registry lock is held. A new text, or NULL with the error
// code in *err.
char* mapped_read(const RegistryLock& lock, const MappedName& m, Options* options, int* err)
{
    vt::ml::GroupList groups(options->uid);
    return vt::ml::read_mapped_value(lock, m, groups.list, options, vt::ml::kGetRead, err);
}

// A value the service refused as such, which the sets report as VANTREL_ERR_VALUE.
bool refused_value(const GError* error)
{
    return error && error->domain == vt::legacy_error_quark() &&
           error->code == vt::cache::kErrValue;
}

// The property or instance write of mapped_write: 1, or 0 after the warning, with
// VANTREL_ERR_VALUE in *err for a refused value or the service's code for a failed instance write.
int write_to_cache(const RegistryLock& lock, const MappedName& m, const char* text, int* err)
{
    GError* error = nullptr;
    int result = 0;
    if (Property* property = mapping_get_property(m.mapping)) {
        if (vt::ml::cache_set_property(lock, m.mapping, property, text,
                                       mapping_get_sync_method(m.mapping), &error))
            result = 1;
        else if (refused_value(error))
            *err = VANTREL_ERR_VALUE;
        else
            vt::warn("Failed to set property: %s", error_text(error));
    } else {
        if (m.instance < 0) {
            vt::warn("Invalid parameter name");
        } else if (vt::ml::cache_set_dyn_param(lock, m.mapping, m.instance, text, &error)) {
            result = 1;
        } else if (refused_value(error)) {
            *err = VANTREL_ERR_VALUE;
        } else {
            vt::warn("Failed to set parameter: %s", error_text(error));
            *err = legacymapping_dbus_error_to_vantrel(error);
        }
    }
    g_clear_error(&error);
    return result;
}

// The mapped write shared by both sets; the registry lock is held. tree, when given, supplies
// the text. which tells the sync failure message apart (1 string set, 2 tree set).
int mapped_write(const RegistryLock& lock, const MappedName& m, const char* text, Data* tree,
                 Options* options, int* err, int which)
{
    if (options->legacyOnly)
        return 1;
    *err = VANTREL_ERR_FAILED;
    vt::ml::GroupList groups(options->uid);
    vt::CharPtr tree_text;
    if (tree) {
        tree_text.reset(legacy_drep_getStringFromCustom(tree, nullptr));
        text = tree_text.get();
    }
    int result = 0;
    if (!vt::ml::may_access(m, VANTREL_ACCESS_WRITE, options->uid, groups.list)) {
        if (!options->quiet)
            vt::warn("Authorization failure: client with UID=%d is not allowed to set parameter "
                     "'%s'",
                     static_cast<int>(options->uid), m.name);
        *err = VANTREL_ERR_ACCESS;
    } else if (!text) {
        // A tree that holds no custom scalar has no text to write.
        vt::warn("Failed legacy_drep_getStringFromCustom");
    } else {
        result = write_to_cache(lock, m, text, err);
    }
    if (result) {
        if (migration_warning_state != 0)
            warn_migrated_parameter(m.mapping);
        *err = VANTREL_OK;
        GError* error = nullptr;
        if (vt::ml::sync_requested(options->syncMode) && !vt::ml::cache_sync(lock, &error))
            vt::warn("Failed to call sync method(%d): %s", which, error_text(error));
        g_clear_error(&error);
    }
    return result;
}

// The route of the four value calls, under one registry lock from start to end (the legacy
// fallback included). legacy() makes the legacy request and gives the call's result after it;
// mapped(lock, name) does the mapped side with the name resolved. The string calls ask the
// legacy daemon first while the mappings are not loaded, and look the name up only when it
// fails: a process that reads legacy parameters through them never loads the mapping files.
enum class Route { legacy_first_while_unloaded, lookup_first };

template <typename Legacy, typename Mapped>
int route(const char* name, Route order, Legacy&& legacy, Mapped&& mapped)
{
    RegistryLock lock;
    if (order == Route::legacy_first_while_unloaded && !legacymapping_is_initialized()) {
        if (legacy())
            return 1;
        const MappedName m = vt::ml::resolve(lock, name);
        return m ? mapped(lock, m) : 0;
    }
    const MappedName m = vt::ml::resolve(lock, name);
    return m ? mapped(lock, m) : legacy();
}

// The tree a mapped tree get hands out: a scalar of the custom type "string" holding text. NULL
// after the warning of the step that failed.
Data* string_tree(const char* text)
{
    vt::DataPtr made(legacy_drep_createData());
    if (!made) {
        vt::warn("Failed legacy_drep_createData");
        return nullptr;
    }
    if (legacy_drep_initializeScalar(made.get(), SCALAR_CUSTOM, "string") != 0) {
        vt::warn("Failed legacy_drep_initializeScalar");
        return nullptr;
    }
    if (legacy_drep_assignStringToCustom(made.get(), text, nullptr) != 0) {
        vt::warn("Failed legacy_drep_assignString");
        return nullptr;
    }
    return made.release();
}

// The default slot is a non-null literal, so the sets, which have no output pointer, pass that
// test. The sets do not check their value here; a null one is dealt with further on.
bool bad_call(const void* name, const void* options, int* err, const void* slot = "")
{
    if (name && options && err && slot)
        return false;
    if (err)
        *err = VANTREL_ERR_FAILED;
    return true;
}

} // namespace

namespace vt::ml {

char* read_mapped_value(const RegistryLock& lock, const MappedName& m, GList* groups,
                        const Options* options, const MappedReadStyle& style, int* err)
{
    *err = VANTREL_ERR_FAILED;
    if (!may_access(m, VANTREL_ACCESS_READ, options->uid, groups)) {
        if (style.warn_refused && !options->quiet)
            vt::warn("Authorization failure: client with UID=%d is not allowed to get parameter "
                     "'%s'",
                     static_cast<int>(options->uid), m.name);
        *err = VANTREL_ERR_ACCESS;
        return nullptr;
    }
    if (m.writeonly)
        return g_strdup(kWriteonlyMask);
    char* value = read_from_cache(lock, m, style, err);
    if (value && migration_warning_state != 0)
        warn_migrated_parameter(m.mapping);
    return value;
}

} // namespace vt::ml

extern "C" {

int mappinglayer_get_custom_param(const char* name, char** value, Options* options, int* err)
{
    if (bad_call(name, options, err, value))
        return 0;
    *value = nullptr;
    return route(
        name, Route::legacy_first_while_unloaded,
        [&] {
            *value = legacy_cli_getCustomParam(name, options, err);
            return *err == VANTREL_OK;
        },
        [&](const RegistryLock& lock, const MappedName& m) {
            // What a failed legacy attempt left in the slot gives way to the mapped answer.
            g_free(*value);
            *value = mapped_read(lock, m, options, err);
            if (!*value)
                return 0;
            *err = VANTREL_OK;
            return 1;
        });
}

int mappinglayer_set_custom_param(const char* name, const char* value, Options* options, int* err)
{
    if (bad_call(name, options, err))
        return 0;
    return route(
        name, Route::legacy_first_while_unloaded,
        [&] {
            legacy_cli_setCustomParam(name, value, options, err);
            return *err == VANTREL_OK;
        },
        [&](const RegistryLock& lock, const MappedName& m) {
            return mapped_write(lock, m, value, nullptr, options, err, 1);
        });
}

int mappinglayer_get_complex_param(const char* name, Data** tree, Options* options, int* err)
{
    if (bad_call(name, options, err, tree))
        return 0;
    return route(
        name, Route::lookup_first,
        [&] {
            *tree = legacy_cli_getComplexParam(name, options, err);
            return 1;
        },
        [&](const RegistryLock& lock, const MappedName& m) {
            vt::CharPtr text(mapped_read(lock, m, options, err));
            if (!text)
                return 0;
            *err = VANTREL_ERR_FAILED;
            Data* made = string_tree(text.get());
            if (!made)
                return 0;
            *tree = made;
            *err = VANTREL_OK;
            return 1;
        });
}

int mappinglayer_set_complex_param(const char* name, Data* tree, Options* options, int* err)
{
    if (bad_call(name, options, err))
        return 0;
    return route(
        name, Route::lookup_first,
        [&] {
            legacy_cli_setComplexParam(name, tree, options, err);
            return 1;
        },
        [&](const RegistryLock& lock, const MappedName& m) {
            if (!tree && !options->legacyOnly) {
                *err = VANTREL_ERR_FAILED;
                vt::warn("Failed legacy_drep_getStringFromCustom");
                return 0;
            }
            return mapped_write(lock, m, nullptr, tree, options, err, 2);
        });
}

int mappinglayer_get_param_option(const char* name, const char* option, char** value)
{
    if (!value)
        return 0;
    *value = nullptr;
    if (!name || !option)
        return 0;
    RegistryLock lock;
    Mapping* mapping = vt::registry::lookup(lock, name);
    if (!mapping)
        return 0;
    *value = g_strdup(vt::ml::mapping_option(mapping, option));
    return 1;
}

int mappinglayer_get_group_option(const char* group, const char* option, char** value)
{
    if (!value)
        return 0;
    *value = nullptr;
    if (!group || !option)
        return 0;
    RegistryLock lock;
    Node* node = vt::registry::dyn_node(lock, group);
    if (!node)
        return 0;
    *value = g_strdup(vt::ml::node_option(node, option));
    return 1;
}

} // extern "C"
