/* libvantrel: the mapping registry.
 *
 * The registry owns the one mapping tree of the process. It reads every *.xml file of
 * "/usr/lib/legacyconfig/legacymappings.d" and then of "/etc/legacyconfig/legacymappings.d" on
 * first use, watches the second directory and /etc/passwd with GIO file monitors, and releases the
 * tree 30 seconds after its last use unless asked to keep it. Those reactions run in the host's
 * GLib main contexts: the unload timer in the default one, each monitor in the thread-default
 * context of the thread whose load made it. A host that runs no main loop keeps the tree once
 * loaded and notices no file changes.
 *
 * Legacy names are dotted and case-insensitive below "root"; a name that does not begin with
 * "root." (byte-wise) gets that prefix. A group component such as I3 that matches no child as
 * written reaches the child named without its trailing digits (the dynamic group I).
 *
 * Locking: one process-wide recursive lock guards the tree. Mapping and Node pointers handed out
 * here stay valid only while the caller holds it (legacymapping_lock), because the timer or a
 * directory change may release the tree at any moment. Lists are new GLists of new strings
 * (g_free each, then the list). The pass-through requests are those of <vantrel/cache.h>; their
 * callers hold the lock.
 *
 * Blocking (units of <vantrel/common.h>): a call that takes the registry lock first waits for
 * any other thread that holds it, which may be for a whole mapped call (up to L + 2 C, see
 * mappinglayer.h). Loading the tree reads the mapping files from disk and asks no daemon; only
 * the listings and the pass-through requests talk to the cache service, as each says. No call
 * here takes global_mutex or auth_lock. */
#ifndef VANTREL_REGISTRY_H
#define VANTREL_REGISTRY_H

#include <vantrel/common.h>
#include <vantrel/mapping.h>

#include <glib.h>

VANTREL_BEGIN_DECLS

/* Sets the three flags (watch the writable mapping directory, keep the tree loaded, watch
 * /etc/passwd; defaults 1, 0, 1) and returns the loaded tree, loading it when needed. Registry
 * lock; no daemon. */
VANTREL_API MappingData* legacymapping_init(int monitor_mapping_dir, int keep_loaded,
                                            int monitor_passwd);
/* Sets the three flags as legacymapping_init does, without loading the tree: it is loaded when
 * first used. No lock; no daemon. */
VANTREL_API void legacymapping_set_flags(int monitor_mapping_dir, int keep_loaded,
                                         int monitor_passwd);
/* Releases the tree, if loaded (and the directory monitor unless the tree is kept loaded).
 * Registry lock; no daemon. */
VANTREL_API void legacymapping_cleanup(void);
/* 1 while a tree is loaded, else 0. Read without the lock; never blocks. */
VANTREL_API int legacymapping_is_initialized(void);
/* The registry lock (recursive). legacymapping_lock waits while another thread holds it. */
VANTREL_API void legacymapping_lock(void);
VANTREL_API void legacymapping_unlock(void);

/* The mapping of a parameter (for a parameter of a dynamic group instance, the group's
 * mapping), or NULL. Registry lock; loads the tree when needed; no daemon. */
VANTREL_API Mapping* legacymapping_lookup(const char* name);
/* 1 when legacymapping_lookup would give a mapping for the name, else 0; hands out no record,
 * so it is cheaper than legacymapping_lookup where the tree was loaded from a compiled form.
 * Registry lock; loads the tree when needed; no daemon. */
VANTREL_API int legacymapping_is_mapped(const char* name);
/* The node of a group name; when that node has exactly one child, the child. NULL when the
 * group is not in the tree. Registry lock; loads the tree when needed; no daemon. */
VANTREL_API Node* legacymapping_get_dyn_node_from_legacy_name(const char* name);
/* Full names of the mapped parameters below a group (instance numbers asked of the cache
 * service), or the name itself when it names a parameter. *found (may be NULL) becomes 0 only
 * when the group is not in the tree. Order undefined. Registry lock for the whole call; one
 * cache request (up to C) per dynamic group in the group's subtree. */
VANTREL_API GList* legacymapping_get_mapping_string_list_for_group(const char* group, int* found);
/* Full names of the mapped child groups of a group; for a dynamic group, its instances
 * (root.Image.I0, ...). *found as above. Order undefined. Registry lock; one cache request (up
 * to C) for a dynamic group, none otherwise. */
VANTREL_API GList* legacymapping_get_node_string_list_for_group(const char* group, int* found);
/* A new copy of name without its trailing decimal digits; *index (may be NULL) receives their
 * value, or -1 when name does not end in a digit. No lock; never blocks. */
VANTREL_API char* legacymapping_get_legacy_group_name_no_index(const char* name, int* index);
/* The library error code of a cache service error: code 101 gives VANTREL_ERR_NO_SUCH_GROUP (-4),
 * 103 VANTREL_ERR_CANNOT_CREATE (-8), any other code or a NULL error VANTREL_ERR_FAILED (-1).
 * No lock; never blocks. */
VANTREL_API int legacymapping_dbus_error_to_vantrel(const GError* error);

/* The cache requests, handed on unchanged; 1 on success, 0 with *error set on failure. Each one
 * request (up to C); they take no lock of the registry's: the caller holds it. */
VANTREL_API int legacymapping_get_property(Property* property, char** value, GError** error);
VANTREL_API int legacymapping_set_property(Mapping* mapping, Property* property, const char* value,
                                           Method* sync_method, GError** error);
VANTREL_API int legacymapping_get_dyn_param(Mapping* mapping, int instance, char** value,
                                            GError** error);
VANTREL_API int legacymapping_set_dyn_param(Mapping* mapping, int instance, const char* value,
                                            GError** error);
VANTREL_API int legacymapping_create_dyn_group(Node* node, int instance, int* new_instance,
                                               GError** error);
VANTREL_API int legacymapping_delete_dyn_group(Node* node, int instance, GError** error);

VANTREL_END_DECLS

#endif /* VANTREL_REGISTRY_H */
