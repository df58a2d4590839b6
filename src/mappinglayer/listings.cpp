// The listings: the legacy and mapped name lists, the iterator attached to a listing's context,
// the mapped name/value entries, the name/value list made of both sides, and the three listings
// composed of them (listings.h). Each exported piece is a thin wrapper over the same step.
#include "mappinglayer/listings.h"
#include "mappinglayer/mappinglayer_internal.h"
#include "support/support.h"

#include <vantrel/legacy.h>
#include <vantrel/mappinglayer.h>
#include <vantrel/registry.h>

#include <cstring>

using vt::ml::RegistryLock;
using vt::registry::Listed;

namespace {

// A list of strings owned with its strings.
struct StringList {
    GList* list = nullptr;
    StringList() = default;
    StringList(const StringList&) = delete;
    StringList& operator=(const StringList&) = delete;
    ~StringList() { g_list_free_full(list, g_free); }
    GList* release()
    {
        GList* l = list;
        list = nullptr;
        return l;
    }
};

enum class ListKind { params, groups };

void step_group_iter(GroupContext* ctx, ListKind kind, int* err)
{
    if (!ctx->iter) {
        vt::warn("legacyiter is NULL");
        *err = VANTREL_ERR_FAILED;
        return;
    }
    if (listiter_get_error(ctx->iter)) {
        *err = VANTREL_ERR_FAILED;
        return;
    }
    const char* current = listiter_current(ctx->iter);
    if (!current) {
        ctx->atEnd = 1;
        return;
    }
    const char* dot = std::strrchr(current, '.');
    char* full = g_strdup(current);
    char* shortName = dot ? g_strdup(dot + 1) : nullptr;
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
    if (!ctx || ctx->atEnd) {
        *err = VANTREL_ERR_FAILED;
        return;
    }
    step_group_iter(ctx, kind, err);
}

// The legacy child groups, asked with the process's own identity; in the reverse of the
// daemon's order (the iterator sorts them).
GList* legacy_child_groups(const char* group)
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

// The legacy parameter names (names_only) or whole entries of a group, in the daemon's order;
// 1 when the daemon answered.
int legacy_name_values(const char* group, Options* options, int names_only, GList** list)
{
    if (!list)
        return 0;
    *list = nullptr;
    if (!options)
        return 0;
    Options copy = *options;
    if (names_only)
        copy.namesOnly = 1;
    int err = VANTREL_OK;
    NameValueList* nvl = legacy_cli_getNameValueList(group, &copy, &err);
    if (!nvl || err != VANTREL_OK) {
        legacy_cli_cleanupNameValueList(nvl);
        return 0;
    }
    char* text = g_strdup(nvl->cursor ? nvl->cursor : "");
    legacy_cli_cleanupNameValueList(nvl);
    char** entries = g_strsplit(text, "\x01", -1);
    g_free(text);
    if (!entries) {
        vt::warn("g_strsplit retured NULL");
        return 0;
    }
    GList* out = nullptr;
    for (char** e = entries; *e; ++e) {
        if (!names_only) {
            out = g_list_prepend(out, g_strdup(*e));
            continue;
        }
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

// The mapped names of a group, under the registry lock for the whole list.
GList* mapped_names(const char* group, Listed what, int* found)
{
    RegistryLock lock;
    return vt::registry::group_names(lock, group, what, found);
}

void attach_listiter(GroupContext* ctx, GList* legacy, GList* mapped, int legacy_ok,
                     int mapped_found)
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
        ctx->iter = listiter_new(g_list_concat(mapped, legacy));
        return;
    }
    ctx->iter = listiter_new(mapped);
    if (!mapped && !legacy_ok && !mapped_found)
        listiter_set_error(ctx->iter, -1);
}

// The entries "name=value" of the mapped parameters of a group that the caller may read. The
// registry lock is taken and released once per name, so a long listing does not hold it between
// names; each name is resolved again under its own holding.
GList* mapped_name_values(const char* group, Options* options, int* found)
{
    if (!group || !options)
        return nullptr;
    GList* names = mapped_names(group, Listed::parameters, found);
    vt::ml::GroupList groups(options->uid);
    GList* entries = nullptr;
    for (GList* l = names; l; l = l->next) {
        const char* name = static_cast<const char*>(l->data);
        RegistryLock lock;
        const vt::ml::MappedName m = vt::ml::resolve(lock, name);
        if (!m) {
            vt::warn("Couldn't find mapping for param: '%s'", name);
            continue;
        }
        int err = VANTREL_OK;
        char* value =
            vt::ml::read_mapped_value(lock, m, groups.list, options, vt::ml::kListingRead, &err);
        if (!value)
            continue;
        entries = g_list_prepend(entries, *value ? g_strdup_printf("%s=%s", name, value)
                                                 : g_strdup_printf("%s=%c", name, 2));
        g_free(value);
    }
    g_list_free_full(names, g_free);
    return g_list_reverse(entries);
}

NameValueList* compose_name_value_list(GList* legacy, GList* mapped)
{
    if (!legacy && !mapped)
        return nullptr;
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
    list->cursor = list->buffer + 1;
    return list;
}

bool legacy_only(const Options* options)
{
    return options->legacyOnly != 0;
}

} // namespace

namespace vt::ml {

GroupContext* list_params(const char* group, Options* options, int* err)
{
    GroupContext* ctx = legacy_cli_getParamsInGroup(group, options, err);
    if (!ctx) {
        // The legacy client could not even allocate a context: nothing to attach a listing to.
        *err = VANTREL_ERR_FAILED;
        return nullptr;
    }

    StringList legacy;
    int legacy_ok = legacy_name_values(group, options, 1, &legacy.list);

    // A group the daemon cannot step fails the legacy side; an empty one (end of list) does not.
    int probe_err = VANTREL_OK;
    if (GroupContext* probe = legacy_cli_getParamsInGroup(group, options, &probe_err)) {
        legacy_cli_getParamInGroup(probe, options, &probe_err);
        if (probe_err != VANTREL_OK)
            legacy_ok = 0;
        legacy_cli_cleanupGroupContext(probe);
    }

    StringList mapped;
    int mapped_found = 0;
    if (!legacy_only(options))
        mapped.list = mapped_names(group, Listed::parameters, &mapped_found);

    attach_listiter(ctx, legacy.release(), mapped.release(), legacy_ok, mapped_found);
    *err = VANTREL_OK;
    return ctx;
}

GroupContext* list_child_groups(const char* group, Options* options, int* err)
{
    GroupContext* ctx = legacy_cli_getChildGroupsInGroup(group, options, err);
    if (!ctx) {
        *err = VANTREL_ERR_FAILED;
        return nullptr;
    }

    StringList legacy;
    legacy.list = legacy_child_groups(group);

    StringList mapped;
    int mapped_found = 0;
    if (!legacy_only(options)) {
        mapped.list = mapped_names(group, Listed::child_groups, &mapped_found);
        if (mapped.list)
            *err = VANTREL_OK;
    }

    attach_listiter(ctx, legacy.release(), mapped.release(), 1, mapped_found);
    return ctx;
}

NameValueList* list_name_values(const char* group, Options* options, int* err)
{
    int mapped_ok = 1;
    StringList mapped;
    if (!legacy_only(options))
        mapped.list = mapped_name_values(group, options, &mapped_ok);

    StringList legacy;
    const int legacy_ok = legacy_name_values(group, options, 0, &legacy.list);

    NameValueList* list = compose_name_value_list(legacy.list, mapped.list);
    if (list) {
        *err = VANTREL_OK;
        return list;
    }
    // Nothing on either side: an empty group when both sides know it, otherwise a failure.
    *err = legacy_ok && mapped_ok ? VANTREL_OK : VANTREL_ERR_FAILED;
    return nullptr;
}

} // namespace vt::ml

extern "C" {

GList* mappinglayer_get_legacy_list_for_groups_in_group(const char* group)
{
    return legacy_child_groups(group);
}

int mappinglayer_get_legacy_name_value_glist(const char* group, Options* options, int namesOnly,
                                             GList** list)
{
    return legacy_name_values(group, options, namesOnly, list);
}

GList* mappinglayer_get_mapped_list_for_params_in_group(const char* group, int* found)
{
    return mapped_names(group, Listed::parameters, found);
}

GList* mappinglayer_get_mapped_list_for_groups_in_group(const char* group, int* found)
{
    return mapped_names(group, Listed::child_groups, found);
}

void mappinglayer_create_and_set_listiter(GroupContext* ctx, GList* legacy, GList* mapped,
                                          int legacyOk, int mappedFound)
{
    attach_listiter(ctx, legacy, mapped, legacyOk, mappedFound);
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
    return mapped_name_values(group, options, found);
}

NameValueList* mappinglayer_get_name_value_list(GList* legacy, GList* mapped)
{
    return compose_name_value_list(legacy, mapped);
}

} // extern "C"
