// Mapped listings, dynamic group instances, sync, and the layer's start and end.
#include "mappinglayer/cache_requests.h"
#include "mappinglayer/mappinglayer_internal.h"
#include "migrationwarning/migration_warning.h"
#include "support/support.h"

#include <vantrel/auth.h>
#include <vantrel/legacy.h>
#include <vantrel/mappinglayer.h>
#include <vantrel/registry.h>

#include <cstring>

namespace {

// Selects which pair of name fields in GroupContext a step fills; the walk over the iterator is
// the same for both kinds.
enum class ListKind { params, groups };

// Moves one entry from the iterator into the context. At the end of the list only atEnd is set and
// *err keeps the caller's value, so a caller has to check atEnd as well as *err; the names of the
// previous step stay in place.
void step_group_iter(GroupContext* ctx, ListKind kind, int* err)
{
    if (!ctx->iter) {
        vt::warn("legacyiter is NULL");
        *err = VANTREL_ERR_FAILED;
        return;
    }
    // Tested before the end of the list: an iterator marked as failed by
    // mappinglayer_create_and_set_listiter is also empty, and would otherwise pass for a normal
    // end.
    if (listiter_get_error(ctx->iter)) {
        *err = VANTREL_ERR_FAILED;
        return;
    }
    const char* current = listiter_current(ctx->iter);
    if (!current) {
        ctx->atEnd = 1;
        return;
    }
    // The short name is what follows the last dot: "root.Network.Enabled" gives "Enabled". A name
    // without a dot has no short name, and the field becomes nullptr.
    const char* dot = std::strrchr(current, '.');
    char* full = g_strdup(current);
    char* shortName = dot ? g_strdup(dot + 1) : nullptr;
    // References to the context's own fields, so that the frees and assignments below act on the
    // context. It owns both copies until the next step of the same kind replaces them.
    char*& fullSlot = kind == ListKind::params ? ctx->paramName : ctx->childName;
    char*& shortSlot = kind == ListKind::params ? ctx->paramShortName : ctx->childShortName;
    g_free(fullSlot);
    g_free(shortSlot);
    fullSlot = full;
    shortSlot = shortName;
    listiter_iterate(ctx->iter);
    ctx->index++;
    *err = VANTREL_OK;
}

void step(GroupContext* ctx, ListKind kind, int* err)
{
    if (!err)
        return;
    // A step after the end is an error, unlike the step that finds the end.
    if (!ctx || ctx->atEnd) {
        *err = VANTREL_ERR_FAILED;
        return;
    }
    step_group_iter(ctx, kind, err);
}

} // namespace

extern "C" {

// Returns newly allocated names, last one read first, since each is prepended. An error midway
// ends the loop, and the names gathered until then are still returned.
GList* mappinglayer_get_legacy_list_for_groups_in_group(const char* group)
{
    Options own;
    legacy_cli_resetOptions(&own);
    int err = VANTREL_OK;
    GroupContext* ctx = legacy_cli_getChildGroupsInGroup(group, &own, &err);
    if (!ctx)
        return nullptr;
    GList* list = nullptr;
    while (err == VANTREL_OK) {
        legacy_cli_getChildGroupInGroup(ctx, &own, &err);
        if (err != VANTREL_OK || ctx->atEnd)
            break;
        list = g_list_prepend(list, g_strdup(ctx->childName ? ctx->childName : ""));
    }
    legacy_cli_cleanupGroupContext(ctx);
    return list;
}

// The return value tells success, not the list: a group without entries gives 1 with *list left at
// nullptr. With namesOnly each entry is cut down to its name.
int mappinglayer_get_legacy_name_value_glist(const char* group, Options* options, int namesOnly,
                                             GList** list)
{
    if (!list)
        return 0;
    *list = nullptr;
    if (!options)
        return 0;
    // Works on a copy so that forcing namesOnly does not change the caller's options.
    Options copy = *options;
    if (namesOnly)
        copy.namesOnly = 1;
    int err = VANTREL_OK;
    NameValueList* nvl = legacy_cli_getNameValueList(group, &copy, &err);
    if (!nvl || err != VANTREL_OK) {
        legacy_cli_cleanupNameValueList(nvl);
        return 0;
    }
    char* text = g_strdup(nvl->cursor ? nvl->cursor : "");
    legacy_cli_cleanupNameValueList(nvl);
    // Byte 1 separates the entries, as in the text mappinglayer_get_name_value_list builds. An
    // empty text splits into no entries at all, not into one empty entry.
    char** entries = g_strsplit(text, "\x01", -1);
    g_free(text);
    if (!entries) {
        vt::warn("g_strsplit retured NULL");
        return 0;
    }
    GList* out = nullptr;
    for (char** e = entries; *e; ++e) {
        if (!namesOnly) {
            out = g_list_prepend(out, g_strdup(*e));
            continue;
        }
        // The first "=" ends the name, so a value may hold more of them: "a=b=c" gives "a".
        const char* eq = std::strchr(*e, '=');
        if (!eq) {
            vt::warn("Returned namevaluelist containted entries without '='");
            continue;
        }
        out = g_list_prepend(out, g_strndup(*e, eq - *e));
    }
    g_strfreev(entries);
    *list = g_list_reverse(out);
    return 1;
}

GList* mappinglayer_get_mapped_list_for_params_in_group(const char* group, int* found)
{
    return legacymapping_get_mapping_string_list_for_group(group, found);
}

GList* mappinglayer_get_mapped_list_for_groups_in_group(const char* group, int* found)
{
    return legacymapping_get_node_string_list_for_group(group, found);
}

// Takes over both lists and their strings; the caller must not use or free them afterwards.
void mappinglayer_create_and_set_listiter(GroupContext* ctx, GList* legacy, GList* mapped,
                                          int legacyOk, int mappedFound)
{
    if (!ctx) {
        // Nothing to attach to: the lists are not kept.
        g_list_free_full(legacy, g_free);
        g_list_free_full(mapped, g_free);
        return;
    }
    if (ctx->iter)
        listiter_free(ctx->iter);
    if (legacy) {
        // Mapped entries come first, then the legacy ones; no sorting or removal of duplicates
        // takes place here.
        ctx->iter = listiter_new(g_list_concat(mapped, legacy));
        return;
    }
    ctx->iter = listiter_new(mapped);
    // An error needs both sources to have failed. A mapped group that exists but is empty has
    // mappedFound set, so its first step reports the end instead.
    if (!mapped && !legacyOk && !mappedFound)
        listiter_set_error(ctx->iter, -1);
}

void mappinglayer_get_param_in_group(GroupContext* ctx, int* err)
{
    step(ctx, ListKind::params, err);
}

void mappinglayer_get_group_in_group(GroupContext* ctx, int* err)
{
    step(ctx, ListKind::groups, err);
}

void mappinglayer_clear_group_iter(GroupContext* ctx)
{
    if (!ctx || !ctx->iter)
        return;
    listiter_free(ctx->iter);
    ctx->iter = nullptr;
}

GList* mappinglayer_get_mapped_name_value_glist(const char* group, Options* options, int* found)
{
    if (!group || !options)
        return nullptr;
    GList* names = legacymapping_get_mapping_string_list_for_group(group, found);
    GroupList groups(options->uid);
    GList* entries = nullptr;
    for (GList* l = names; l; l = l->next) {
        const char* name = static_cast<const char*>(l->data);
        // Locked anew for each name, so other threads get their turn between entries, while the
        // lookup and the read of one mapping stay under a single lock.
        RegistryLock lock;
        Mapping* mapping = legacymapping_lookup(name);
        if (!mapping) {
            vt::warn("Couldn't find mapping for param: '%s'", name);
            continue;
        }
        int err = VANTREL_OK;
        char* value =
            read_mapped_value(lock, mapping, name, name, groups.list, options, kListingRead, &err);
        // A parameter that yields no value is left out of the listing; its error code goes no
        // further than this turn of the loop.
        if (!value)
            continue;
        // An empty value is written as the single byte 2 after the "=", so an entry never ends
        // right at the "=".
        entries = g_list_prepend(entries, *value ? g_strdup_printf("%s=%s", name, value)
                                                 : g_strdup_printf("%s=%c", name, 2));
        g_free(value);
    }
    g_list_free_full(names, g_free);
    return g_list_reverse(entries);
}

NameValueList* mappinglayer_get_name_value_list(GList* legacy, GList* mapped)
{
    if (!legacy && !mapped)
        return nullptr;
    // Concatenating and sorting relink list cells, so both are done on copies and the caller's
    // lists stay intact. The strings are shared with them, which is why only the cells are freed
    // below.
    GList* joined = g_list_concat(g_list_copy(mapped), g_list_copy(legacy));
    joined = g_list_sort(joined, [](gconstpointer a, gconstpointer b) {
        return param_compare_func(static_cast<const char*>(a), static_cast<const char*>(b));
    });
    GString* text = g_string_new("A");
    for (GList* l = joined; l; l = l->next) {
        if (l != joined)
            g_string_append_c(text, '\x01');
        g_string_append(text, static_cast<const char*>(l->data));
    }
    g_list_free(joined);
    auto* list = g_new0(NameValueList, 1);
    list->buffer = g_string_free(text, FALSE);
    // The cursor skips the leading "A": entries "a=1" and "b=2" give "Aa=1", byte 1, "b=2", with
    // the cursor on the "a". It points into buffer and must not be freed by itself.
    list->cursor = list->buffer + 1;
    return list;
}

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
    Node* node = legacymapping_get_dyn_node_from_legacy_name(group);
    // No dynamic group is mapped under this name, so the legacy side creates it and sets *err
    // itself.
    if (!node) {
        *created = legacy_cli_createDynamicGroup(group, templ, options, err);
        return *err == VANTREL_OK;
    }
    GroupList groups(options->uid);
    if (!group_access_allowed(group, VANTREL_ACCESS_CREATE, options->uid, groups.list)) {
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
    // The created name is the group's own name with the instance number directly behind it: "I"
    // and 0 give "I0", without the ancestors' names.
    GString* name = node_get_group_name(node);
    *created = g_strdup_printf("%s%d", name->str, index);
    g_string_free(name, TRUE);
    *err = VANTREL_OK;
    // The group exists by now, so a failed sync is only logged and the call still reports success.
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
    // Splits the instance number off the name; the lookup and the access check use the base name,
    // while the legacy call gets the full one.
    char* base = legacymapping_get_legacy_group_name_no_index(group, &index);
    Node* node = base ? legacymapping_get_dyn_node_from_legacy_name(base) : nullptr;
    if (!node) {
        g_free(base);
        legacy_cli_deleteGroup(group, options, err);
        return;
    }
    GroupList groups(options->uid);
    if (!group_access_allowed(base, VANTREL_ACCESS_DELETE, options->uid, groups.list)) {
        if (!options->quiet)
            vt::warn("Authorization failure: client with UID=%d is not allowed to delete group "
                     "'%s'",
                     static_cast<int>(options->uid), group);
        *err = VANTREL_ERR_ACCESS;
        g_free(base);
        return;
    }
    g_free(base);
    *err = VANTREL_ERR_FAILED;
    // The index is still negative when no instance number came out of the name. *err was set to
    // failure just above, which also covers a failed delete that brings no GError.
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
