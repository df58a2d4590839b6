// Dynamic group instances, sync, and the layer's start and end.
#include "mappinglayer/cache_requests.h"
#include "mappinglayer/mappinglayer_internal.h"
#include "migrationwarning/migration_warning.h"
#include "support/support.h"

#include <vantrel/auth.h>
#include <vantrel/legacy.h>
#include <vantrel/mappinglayer.h>
#include <vantrel/registry.h>

using vt::ml::error_text;
using vt::ml::RegistryLock;
using vt::ml::sync_requested;

extern "C" {

int mappinglayer_create_dynamic_group(const char* group, const char* templ, char** created,
                                      Options* options, int* err)
{
    if (!err)
        return 0;
    if (!group || !created || !options) {
        *err = VANTREL_ERR_FAILED;
        return 0;
    }
    RegistryLock lock;
    Node* node = vt::registry::dyn_node(lock, group);
    if (!node) {
        *created = legacy_cli_createDynamicGroup(group, templ, options, err);
        return *err == VANTREL_OK;
    }
    vt::ml::GroupList groups(options->uid);
    if (!vt::ml::may_access_group(node, VANTREL_ACCESS_CREATE, options->uid, groups.list)) {
        if (!options->quiet)
            vt::warn("Authorization failure: client with UID=%d  is not allowed to create group "
                     "'%s'",
                     static_cast<int>(options->uid), group);
        *err = VANTREL_ERR_ACCESS;
        return 0;
    }
    GError* error = nullptr;
    int index = -1;
    if (!vt::ml::cache_create_dyn_group(lock, node, options->instance, &index, &error)) {
        *err = legacymapping_dbus_error_to_vantrel(error);
        g_clear_error(&error);
        *created = g_strdup("");
        return 0;
    }
    vt::GStringPtr name(node_get_group_name(node));
    *created = g_strdup_printf("%s%d", name->str, index);
    *err = VANTREL_OK;
    if (sync_requested(options->syncMode) && !vt::ml::cache_sync(lock, &error))
        vt::warn("Failed to call sync method(3): %s", error_text(error));
    g_clear_error(&error);
    return 1;
}

void mappinglayer_delete_group(const char* group, Options* options, int* err)
{
    if (!err)
        return;
    if (!group || !options) {
        *err = VANTREL_ERR_FAILED;
        return;
    }
    RegistryLock lock;
    int index = -1;
    vt::CharPtr base(legacymapping_get_legacy_group_name_no_index(group, &index));
    Node* node = base ? vt::registry::dyn_node(lock, base.get()) : nullptr;
    if (!node) {
        legacy_cli_deleteGroup(group, options, err);
        return;
    }
    vt::ml::GroupList groups(options->uid);
    if (!vt::ml::may_access_group(node, VANTREL_ACCESS_DELETE, options->uid, groups.list)) {
        if (!options->quiet)
            vt::warn("Authorization failure: client with UID=%d is not allowed to delete group "
                     "'%s'",
                     static_cast<int>(options->uid), group);
        *err = VANTREL_ERR_ACCESS;
        return;
    }
    *err = VANTREL_ERR_FAILED;
    if (index < 0) {
        vt::warn("Invalid parameter name");
        return;
    }
    GError* error = nullptr;
    if (vt::ml::cache_delete_dyn_group(lock, node, index, &error)) {
        *err = VANTREL_OK;
        if (sync_requested(options->syncMode) && !vt::ml::cache_sync(lock, &error))
            vt::warn("Failed to call sync method(4): %s", error_text(error));
    } else if (error) {
        *err = legacymapping_dbus_error_to_vantrel(error);
    }
    g_clear_error(&error);
}

void mappinglayer_handle_sync(Options* options, int* err)
{
    if (!options || !err) {
        if (err)
            *err = VANTREL_ERR_FAILED;
        return;
    }
    if (!options->legacyOnly) {
        // The cache connection carries one request at a time: keep other threads' mapped
        // requests off it meanwhile.
        RegistryLock lock;
        GError* error = nullptr;
        // A failed cache sync is only logged; what the caller sees in *err is left to the legacy
        // sync, which runs after the lock is released.
        if (!vt::ml::cache_sync(lock, &error))
            vt::warn("Failed to call sync method: %s", error_text(error));
        g_clear_error(&error);
    }
    legacy_cli_sync(options, err);
}

void mappinglayer_init(void)
{
    auth_init();
}

void mappinglayer_cleanup(void)
{
    legacymapping_cleanup();
    {
        // The inner block limits the lock to the close; the calls before and after it run without
        // this lock.
        RegistryLock lock;
        vt::ml::cache_close(lock);
    }
    migration_warning_reset();
}

} // extern "C"
