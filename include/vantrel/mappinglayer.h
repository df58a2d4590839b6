/* libvantrel: the mapping layer.
 *
 * Routes every parameter read, write, listing, group change and sync to the legacy parameter
 * daemon or, for a mapped parameter (one that the mapping registry knows), through the access
 * check of the caller's options to the configuration cache service. Unless said otherwise the
 * calls return 1 for success and 0 for failure and store a library error code in *err
 * (VANTREL_OK or a VANTREL_ERR_* code of <vantrel/common.h>). Every string, tree, list and
 * context handed out is new and belongs to the caller: strings g_free, trees
 * legacy_drep_recursiveClearData, GLists of strings g_list_free_full with g_free, name/value
 * lists legacy_cli_cleanupNameValueList.
 *
 * Locks: the value calls, the option calls and the group calls hold the registry lock
 * (legacymapping_lock) from start to end, including a fallback to the legacy client, which then
 * takes global_mutex; an access check takes auth_lock inside. The mapped name/value listing
 * takes and releases the registry lock once per name; the legacy listings and the iterator calls
 * take no registry lock; the sync holds it for the cache's part only. Each call says which.
 *
 * Blocking (units L, C and T of <vantrel/common.h>; L: up to 1608 s, 25 s against a daemon that
 * accepts and never answers; C: up to 25 s in all, whatever the cache service or the D-Bus
 * service behind it does): each call names the requests it can make in a row. While the
 * mappings are not loaded, the string value calls ask the legacy daemon first and only then the
 * cache service, so with vantreld hung a mapped read waits L (25 s) before its C. On top
 * comes waiting for a lock another thread holds. Warnings go to GLib's log handler at warning
 * level. */
#ifndef VANTREL_MAPPINGLAYER_H
#define VANTREL_MAPPINGLAYER_H

#include <vantrel/common.h>
#include <vantrel/datarep.h>
#include <vantrel/legacy.h>

#include <glib.h>

VANTREL_BEGIN_DECLS

/* Values. The string get stores a new string in *value (NULL on failure); the tree get a new
 * tree of custom type "string" in *tree for a mapped parameter. A write-only mapped parameter
 * reads as "*****" (no request). After a fallback to the legacy client, the tree calls return 1
 * whatever *err says. All four: registry lock for the whole call.
 * String get: mappings loaded, L (unmapped) or C (mapped); not loaded, L and then, when that
 * fails for a mapped name, C: at most L + C (a vantreld that accepts and never answers: 25 s,
 * then C; both hung: 50 s).
 * String set: as the get, plus a cache sync when options->syncMode is 10 or 11: at most L + 2 C.
 * Tree get: L or C. Tree set: L or 2 C (write, sync). */
VANTREL_API int mappinglayer_get_custom_param(const char* name, char** value, Options* options,
                                              int* err);
VANTREL_API int mappinglayer_set_custom_param(const char* name, const char* value, Options* options,
                                              int* err);
VANTREL_API int mappinglayer_get_complex_param(const char* name, Data** tree, Options* options,
                                               int* err);
VANTREL_API int mappinglayer_set_complex_param(const char* name, Data* tree, Options* options,
                                               int* err);

/* Legacy options of a mapped parameter or a mapped dynamic group: 1 when the name is mapped,
 * with a new copy of the option's value (the empty string when it has none) in *value; 0 with
 * *value NULL otherwise. Registry lock; no daemon (the mappings may be loaded from disk). */
VANTREL_API int mappinglayer_get_param_option(const char* name, const char* option, char** value);
VANTREL_API int mappinglayer_get_group_option(const char* group, const char* option, char** value);

/* Listings. The legacy and mapped name lists are GLists of new strings. *found becomes 1 when
 * the mapping tree holds the group, 0 when it does not. */
/* The legacy child groups, stepped one request at a time: (n + 1) L for n child groups, each
 * request under global_mutex; no registry lock. */
VANTREL_API GList* mappinglayer_get_legacy_list_for_groups_in_group(const char* group);
/* One legacy request (up to L, global_mutex); no registry lock. */
VANTREL_API int mappinglayer_get_legacy_name_value_glist(const char* group, Options* options,
                                                         int namesOnly, GList** list);
/* Registry lock; one C per dynamic group in the group's subtree. */
VANTREL_API GList* mappinglayer_get_mapped_list_for_params_in_group(const char* group, int* found);
/* Registry lock; one C for a dynamic group, none otherwise. */
VANTREL_API GList* mappinglayer_get_mapped_list_for_groups_in_group(const char* group, int* found);
/* Attaches a sorted, duplicate-free iterator over both lists to ctx; takes both lists (freed
 * when ctx is NULL). A group that exists on neither side fails at the first step. This and the
 * four calls after it take no lock and never block. */
VANTREL_API void mappinglayer_create_and_set_listiter(GroupContext* ctx, GList* legacy,
                                                      GList* mapped, int legacyOk, int mappedFound);
/* One step: VANTREL_OK in *err with the next name in paramName/paramShortName
 * (childName/childShortName); atEnd 1 at the end (*err untouched); VANTREL_ERR_FAILED past the
 * end or on a failed listing. */
VANTREL_API void mappinglayer_get_param_in_group(GroupContext* ctx, int* err);
VANTREL_API void mappinglayer_get_group_in_group(GroupContext* ctx, int* err);
VANTREL_API void mappinglayer_clear_group_iter(GroupContext* ctx);
/* Entries "name=value" of the mapped parameters of a group that the caller may read. The names
 * as mappinglayer_get_mapped_list_for_params_in_group (one C per dynamic group), then one C
 * per readable name that is not write-only, the registry lock taken and released per name;
 * auth_lock for the caller's groups. */
VANTREL_API GList* mappinglayer_get_mapped_name_value_glist(const char* group, Options* options,
                                                            int* found);
/* Both lists (not consumed) as one name/value list in listing order; NULL when both are empty.
 * No lock; never blocks. */
VANTREL_API NameValueList* mappinglayer_get_name_value_list(GList* legacy, GList* mapped);

/* Groups and sync. Create and delete: registry lock for the whole call (auth_lock inside for a
 * mapped group); L for a legacy group, 2 C (the change, then a sync when options->syncMode is
 * 10 or 11) for a mapped one. Sync: C with the registry lock held (unless options->legacyOnly),
 * then L under global_mutex alone: at most C + L. */
VANTREL_API int mappinglayer_create_dynamic_group(const char* group, const char* templ,
                                                  char** created, Options* options, int* err);
VANTREL_API void mappinglayer_delete_group(const char* group, Options* options, int* err);
VANTREL_API void mappinglayer_handle_sync(Options* options, int* err);

/* Start and end, for the host program: builds the access-control table (auth_lock; reads the
 * password and group databases, as long as the host's name service takes); unloads the mappings,
 * closes the cache connection and forgets the reported migrated parameters (registry lock; no
 * daemon). */
VANTREL_API void mappinglayer_init(void);
VANTREL_API void mappinglayer_cleanup(void);

VANTREL_END_DECLS

#endif /* VANTREL_MAPPINGLAYER_H */
