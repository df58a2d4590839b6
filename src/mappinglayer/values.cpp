// Mapped parameter reads and writes: the routing between the legacy daemon and the mapped path,
// the access checks, write-only parameters and the legacy options of mapped names.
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

RegistryLock::RegistryLock()
{
    legacymapping_lock();
}
RegistryLock::~RegistryLock()
{
    legacymapping_unlock();
}

GroupList::GroupList(unsigned uid) : list(auth_get_grouplist_for_uid(uid)) {}
GroupList::~GroupList()
{
    g_list_free_full(list, g_free);
}

const char* error_text(const GError* error)
{
    return error && error->message ? error->message : "No error returned";
}

bool sync_requested(int sync_mode)
{
    return sync_mode == 10 || sync_mode == 11;
}

char* full_param_name(Mapping* mapping)
{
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
    char* absolute = g_strdup(vt::contract::absolute_name(name).c_str());
    GString* group = node_get_full_group_name(mapping_get_parent_node(mapping));
    size_t pos = group->len;
    g_string_free(group, TRUE);
    int index = -1;
    if (pos < std::strlen(absolute) && g_ascii_isdigit(absolute[pos])) {
        long long n = 0;
        for (const char* p = absolute + pos; g_ascii_isdigit(*p) && n <= INT_MAX; ++p)
            n = n * 10 + (*p - '0');
        index = n <= INT_MAX ? static_cast<int>(n) : -1;
    }
    g_free(absolute);
    return index;
}

bool writeonly_value(const char* full_name, char** value)
{
    char* type = nullptr;
    bool writeonly = false;
    if (mappinglayer_get_param_option(full_name, "type", &type) && type) {
        writeonly = vt::contract::is_writeonly_type(type);
    }
    g_free(type);
    if (writeonly)
        *value = g_strdup(vt::contract::kWriteOnlyMask);
    return writeonly;
}

int param_access_allowed(const char* name, unsigned mode, unsigned uid, GList* groups)
{
    if (uid == 0)
        return 1;
    char* acl = nullptr;
    if (!mappinglayer_get_param_option(name, "accessControl", &acl)) {
        vt::warn("No accesscontrol defined for parameter '%s'", name);
        return 0;
    }
    int allowed = auth_verify_access(mode, acl, groups);
    g_free(acl);
    return allowed;
}

int group_access_allowed(const char* group, unsigned mode, unsigned uid, GList* groups)
{
    if (uid == 0)
        return 1;
    char* acl = nullptr;
    if (!mappinglayer_get_group_option(group, "accessControl", &acl)) {
        vt::warn("No accesscontrol defined for group '%s'", group);
        return 0;
    }
    int allowed = auth_verify_access(mode, acl, groups);
    g_free(acl);
    return allowed;
}

namespace {

// The property or instance read of read_mapped_value: the new text, or NULL after the warning
// the caller's style asks for.
char* read_from_cache(const RegistryLock& lock, Mapping* mapping, const char* name,
                      const MappedReadStyle& style, int* err)
{
    GError* error = nullptr;
    char* value = nullptr;
    int ok = 0;
    bool instance = false;
    if (Property* property = mapping_get_property(mapping)) {
        ok = vt::ml::cache_get_property(lock, property, &value, &error);
    } else {
        int index = instance_index(mapping, name);
        if (index < 0) {
            vt::warn("Invalid parameter name");
            return nullptr;
        }
        instance = true;
        ok = vt::ml::cache_get_dyn_param(lock, mapping, index, &value, &error);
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
char* mapped_read(const RegistryLock& lock, Mapping* mapping, const char* name, Options* options,
                  int* err)
{
    vt::CharPtr full(full_param_name(mapping));
    GroupList groups(options->uid);
    return read_mapped_value(lock, mapping, name, full.get(), groups.list, options, kGetRead, err);
}

// A value the service refused as such (code 1 of "LegacyError"), which the sets report as
// VANTREL_ERR_VALUE.
bool refused_value(const GError* error)
{
    return error && error->domain == vt::legacy_error_quark() && error->code == 1;
}

// The property or instance write of mapped_write: 1, or 0 after the warning, with
// VANTREL_ERR_VALUE in *err for a refused value or the service's code for a failed instance write.
int write_to_cache(const RegistryLock& lock, Mapping* mapping, const char* name, const char* text,
                   int* err)
{
    GError* error = nullptr;
    int result = 0;
    if (Property* property = mapping_get_property(mapping)) {
        if (vt::ml::cache_set_property(lock, mapping, property, text,
                                       mapping_get_sync_method(mapping), &error))
            result = 1;
        else if (refused_value(error))
            *err = VANTREL_ERR_VALUE;
        else
            vt::warn("Failed to set property: %s", error_text(error));
    } else {
        int index = instance_index(mapping, name);
        if (index < 0) {
            vt::warn("Invalid parameter name");
        } else if (vt::ml::cache_set_dyn_param(lock, mapping, index, text, &error)) {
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
int mapped_write(const RegistryLock& lock, Mapping* mapping, const char* name, const char* text,
                 Data* tree, Options* options, int* err, int which)
{
    if (options->legacyOnly)
        return 1;
    *err = VANTREL_ERR_FAILED;
    vt::CharPtr full(full_param_name(mapping));
    GroupList groups(options->uid);
    vt::CharPtr tree_text;
    if (tree) {
        tree_text.reset(legacy_drep_getStringFromCustom(tree, nullptr));
        text = tree_text.get();
    }
    int result = 0;
    if (!param_access_allowed(full.get(), VANTREL_ACCESS_WRITE, options->uid, groups.list)) {
        if (!options->quiet)
            vt::warn("Authorization failure: client with UID=%d is not allowed to set parameter "
                     "'%s'",
                     static_cast<int>(options->uid), name);
        *err = VANTREL_ERR_ACCESS;
    } else if (!text) {
        // A tree that holds no custom scalar has no text to write.
        vt::warn("Failed legacy_drep_getStringFromCustom");
    } else {
        result = write_to_cache(lock, mapping, name, text, err);
    }
    if (result) {
        if (migration_warning_state != 0)
            warn_migrated_parameter(mapping);
        *err = VANTREL_OK;
        GError* error = nullptr;
        if (sync_requested(options->syncMode) && !vt::ml::cache_sync(lock, &error))
            vt::warn("Failed to call sync method(%d): %s", which, error_text(error));
        g_clear_error(&error);
    }
    return result;
}

bool bad_call(const void* name, const void* options, int* err, const void* slot = "")
{
    if (name && options && err && slot)
        return false;
    if (err)
        *err = VANTREL_ERR_FAILED;
    return true;
}

} // namespace

char* read_mapped_value(const RegistryLock& lock, Mapping* mapping, const char* name,
                        const char* checked_name, GList* groups, const Options* options,
                        const MappedReadStyle& style, int* err)
{
    *err = VANTREL_ERR_FAILED;
    if (!param_access_allowed(checked_name, VANTREL_ACCESS_READ, options->uid, groups)) {
        if (style.warn_refused && !options->quiet)
            vt::warn("Authorization failure: client with UID=%d is not allowed to get parameter "
                     "'%s'",
                     static_cast<int>(options->uid), name);
        *err = VANTREL_ERR_ACCESS;
        return nullptr;
    }
    char* value = nullptr;
    if (writeonly_value(checked_name, &value))
        return value;
    value = read_from_cache(lock, mapping, name, style, err);
    if (value && migration_warning_state != 0)
        warn_migrated_parameter(mapping);
    return value;
}

extern "C" {

int mappinglayer_get_custom_param(const char* name, char** value, Options* options, int* err)
{
    if (bad_call(name, options, err, value))
        return 0;
    RegistryLock lock;
    if (!legacymapping_is_initialized()) {
        *value = legacy_cli_getCustomParam(name, options, err);
        if (*err == VANTREL_OK)
            return 1;
        Mapping* mapping = legacymapping_lookup(name);
        if (!mapping)
            return 0;
        g_free(*value);
        *value = mapped_read(lock, mapping, name, options, err);
    } else {
        Mapping* mapping = legacymapping_lookup(name);
        if (!mapping) {
            *value = legacy_cli_getCustomParam(name, options, err);
            return *err == VANTREL_OK;
        }
        *value = mapped_read(lock, mapping, name, options, err);
    }
    if (!*value)
        return 0;
    *err = VANTREL_OK;
    return 1;
}

int mappinglayer_set_custom_param(const char* name, const char* value, Options* options, int* err)
{
    if (bad_call(name, options, err))
        return 0;
    RegistryLock lock;
    if (!legacymapping_is_initialized()) {
        legacy_cli_setCustomParam(name, value, options, err);
        if (*err == VANTREL_OK)
            return 1;
        Mapping* mapping = legacymapping_lookup(name);
        if (!mapping)
            return 0;
        return mapped_write(lock, mapping, name, value, nullptr, options, err, 1);
    }
    Mapping* mapping = legacymapping_lookup(name);
    if (!mapping) {
        legacy_cli_setCustomParam(name, value, options, err);
        return *err == VANTREL_OK;
    }
    return mapped_write(lock, mapping, name, value, nullptr, options, err, 1);
}

int mappinglayer_get_complex_param(const char* name, Data** tree, Options* options, int* err)
{
    if (bad_call(name, options, err, tree))
        return 0;
    RegistryLock lock;
    Mapping* mapping = legacymapping_lookup(name);
    if (!mapping) {
        *tree = legacy_cli_getComplexParam(name, options, err);
        return 1;
    }
    char* text = mapped_read(lock, mapping, name, options, err);
    if (!text)
        return 0;
    *err = VANTREL_ERR_FAILED;
    Data* made = legacy_drep_createData();
    int result = 0;
    if (!made)
        vt::warn("Failed legacy_drep_createData");
    else if (legacy_drep_initializeScalar(made, 3, "string") != 0)
        vt::warn("Failed legacy_drep_initializeScalar");
    else if (legacy_drep_assignStringToCustom(made, text, nullptr) != 0)
        vt::warn("Failed legacy_drep_assignString");
    else
        result = 1;
    g_free(text);
    if (!result) {
        if (made)
            legacy_drep_recursiveClearData(made);
        return 0;
    }
    *tree = made;
    *err = VANTREL_OK;
    return 1;
}

int mappinglayer_set_complex_param(const char* name, Data* tree, Options* options, int* err)
{
    if (bad_call(name, options, err))
        return 0;
    RegistryLock lock;
    Mapping* mapping = legacymapping_lookup(name);
    if (!mapping) {
        legacy_cli_setComplexParam(name, tree, options, err);
        return 1;
    }
    if (!tree && !options->legacyOnly) {
        *err = VANTREL_ERR_FAILED;
        vt::warn("Failed legacy_drep_getStringFromCustom");
        return 0;
    }
    return mapped_write(lock, mapping, name, nullptr, tree, options, err, 2);
}

int mappinglayer_get_param_option(const char* name, const char* option, char** value)
{
    if (!value)
        return 0;
    *value = nullptr;
    if (!name || !option)
        return 0;
    RegistryLock lock;
    Mapping* mapping = legacymapping_lookup(name);
    if (!mapping)
        return 0;
    const char* found = option_get_value(mapping_get_legacy_options(mapping), option);
    *value = g_strdup(found ? found : "");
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
    Node* node = legacymapping_get_dyn_node_from_legacy_name(group);
    if (!node)
        return 0;
    const char* found = option_get_value(node_get_legacy_options(node), option);
    *value = g_strdup(found ? found : "");
    return 1;
}

} // extern "C"
