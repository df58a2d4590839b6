/* libvantrel: the front parameter interface, the library's current public calls.
 *
 * Every cli_* call checks its arguments first and then hands the work to the mapping layer,
 * which reaches the legacy parameter daemon or, for a mapped parameter, the configuration cache
 * service; a few calls go straight to the legacy client. Limits, on strlen: parameter and option
 * names 255 characters, group names and paths 2000, values to set 10000.
 *
 * Codes in *err are those of <vantrel/common.h> (vantrel_strerror gives their text). A refused
 * argument (NULL, too long) is logged once as a GLib warning and stored as VANTREL_ERR_FAILED
 * before anything is sent. The front itself stores VANTREL_OK, VANTREL_ERR_FAILED and
 * VANTREL_ERR_BUFFER_TOO_SMALL; the finer codes of the back ends pass through unchanged, and each
 * call below says which it can store. A NULL err is accepted: the call runs unreported.
 *
 * Options: every Options handed to a call must have been set up with cli_resetOptions (then
 * changed field by field as needed); a NULL Options is refused with a warning, except where said.
 *
 * Ownership: strings returned belong to the caller (g_free), data trees are released with
 * legacy_drep_recursiveClearData (or drep_recursiveClearData), group contexts with
 * cli_cleanupGroupContext, name/value lists with cli_cleanupNameValueList. Arguments stay the
 * caller's.
 *
 * Blocking and locks: the front takes no lock of its own; each call below says how long it may
 * wait at most, in the units of <vantrel/common.h> (L one legacy request: 25 s against a daemon
 * that accepts and never answers, 60 s without one, 1608 s at worst; C one cache request: 25 s
 * at most, also against a service that accepts and never answers or a hung D-Bus service behind
 * it), and which of the library's
 * locks it holds meanwhile (through the mapping layer: the registry lock; through the legacy
 * client: global_mutex; for an access check: auth_lock). A refused argument returns at once.
 * Waiting for a lock another thread holds comes on top. */
#ifndef VANTREL_FRONT_H
#define VANTREL_FRONT_H

#include <vantrel/common.h>
#include <vantrel/datarep.h>
#include <vantrel/legacy.h>
#include <vantrel/mapping.h>

VANTREL_BEGIN_DECLS

/* The argument checks: 1 when usable; 0 with a warning and VANTREL_ERR_FAILED in *err otherwise
 * (*err is not touched on success). No lock; never block. */
VANTREL_API int valid_param_name(const char* name, int* err);
VANTREL_API int valid_group_name(const char* group, int* err);

/* Sets the mapping registry's three flags and loads the mappings (docs/registry.md). Returns the
 * loaded tree, or NULL when none could be made; it belongs to the registry, which may release and
 * replace it: never free it. Registry lock; reads the mapping files, asks no daemon. */
VANTREL_API MappingData* cli_init_legacymapping(int monitor_mapping_dir, int keep_loaded,
                                                int monitor_passwd);
/* Sets every field of *options to its default (the caller's effective uid and gid, any instance,
 * no sync, no flags); NULL is ignored. The one way to set up an Options for the other calls.
 * Takes global_mutex; sends nothing. */
VANTREL_API void cli_resetOptions(Options* options);

/* Listings over both back ends, in parameter name order, each name once. Step a context with
 * cli_getParamInGroup / cli_getChildGroupInGroup while *err is 0 and atEnd is 0. */

/* A context listing the parameters below group, or NULL on failure. Stores VANTREL_OK, or
 * VANTREL_ERR_FAILED for a refused argument or a context that cannot be allocated. A group
 * known on neither side still gives a context, whose first step fails. Release the context with
 * cli_cleanupGroupContext. Every request is made here, none by the steps: 2 L (the names, then a
 * probe step; global_mutex for each) and, unless options->legacyOnly, one C per dynamic group
 * below group (registry lock). */
VANTREL_API GroupContext* cli_getParamsInGroup(const char* group, Options* options, int* err);
/* Every "name=value" of the group's parameters, both back ends, in one list (mapped values the
 * caller may not read are left out). Returns NULL with VANTREL_OK for a group that exists but
 * holds nothing, NULL with VANTREL_ERR_FAILED for a refused argument or a group known on neither
 * side. Release the list with cli_cleanupNameValueList. Unless options->legacyOnly, the mapped
 * part first: one C per dynamic group below group, then one C per mapped parameter the caller
 * may read that is not write-only (registry lock per name, auth_lock); then L (global_mutex). */
VANTREL_API NameValueList* cli_getNameValueList(const char* group, Options* options, int* err);
/* The next parameter of ctx into ctx->paramName / paramShortName. Stores VANTREL_OK, or
 * VANTREL_ERR_FAILED for a NULL ctx, a listing that failed, or a step past the end; at the end
 * sets ctx->atEnd to 1 and leaves *err as it was. options is not used. No lock; never blocks:
 * the names were fetched when the context was made. */
VANTREL_API void cli_getParamInGroup(GroupContext* ctx, Options* options, int* err);
/* A context listing the child groups of group (for a dynamic group, its instances), or NULL on
 * failure. Stores VANTREL_OK, or VANTREL_ERR_FAILED for a refused argument or a context that
 * cannot be allocated. Release the context with cli_cleanupGroupContext. (n + 1) L for n legacy
 * child groups (one step each and the end; global_mutex for each) and, unless
 * options->legacyOnly, one C for a mapped dynamic group (registry lock). */
VANTREL_API GroupContext* cli_getChildGroupsInGroup(const char* group, Options* options, int* err);
/* The next child group of ctx into ctx->childName / childShortName; codes and the end as for
 * cli_getParamInGroup. options is not used. No lock; never blocks. */
VANTREL_API void cli_getChildGroupInGroup(GroupContext* ctx, Options* options, int* err);
/* Release a context of the two listings, or a name/value list, with everything it holds; NULL is
 * ignored. Take global_mutex; send nothing. */
VANTREL_API void cli_cleanupGroupContext(GroupContext* ctx);
VANTREL_API void cli_cleanupNameValueList(NameValueList* list);

/* Single values. */

/* The value of parameter name as text, a new string (g_free), or NULL on failure. Stores
 * VANTREL_OK, VANTREL_ERR_FAILED (refused argument, failed exchange, a value that is a list or
 * hash, any failure without a finer code), VANTREL_ERR_NOT_FOUND (legacy: no such parameter),
 * VANTREL_ERR_ACCESS (refused to options->uid) or, for a mapped dynamic group instance, the
 * service's code as legacymapping_dbus_error_to_vantrel translates it (VANTREL_ERR_NO_SUCH_GROUP
 * for an instance that does not exist). A write-only mapped parameter reads as "*****".
 * Registry lock for the whole call. Mappings loaded: L for an unmapped name (global_mutex
 * inside), C for a mapped one (none when write-only or refused). Not loaded (the first such
 * call of a process, or 30 s after the last use): the legacy daemon is asked first, also for a
 * mapped name, and only when that fails is the name looked up and, when mapped, read through the
 * cache: at most L + C. With vantreld accepting and never answering, a mapped read then waits
 * T = 25 s for it before the cache is asked (25 s + C, 50 s with the cache service or the D-Bus
 * service hung too); without a vantreld socket, 60 s. The next two calls block the same way. */
VANTREL_API char* cli_getCustomParam(const char* name, Options* options, int* err);
/* As cli_getCustomParam, the value in UTF-8: text that is not valid UTF-8 is converted from
 * ISO-8859-1. A failed conversion is NULL with VANTREL_ERR_FAILED. */
VANTREL_API char* cli_getCustomParam_utf8(const char* name, Options* options, int* err);
/* Copies the value and its NUL into buf (size bytes, the caller's) and returns the count copied
 * (length + 1), or -1 on failure with buf unchanged. Codes as cli_getCustomParam, plus
 * VANTREL_ERR_FAILED for a NULL buf and VANTREL_ERR_BUFFER_TOO_SMALL when size cannot hold the
 * value and its NUL. */
VANTREL_API int cli_getCustomParamToBuf(const char* name, Options* options, int* err, char* buf,
                                        int size);
/* Sets parameter name to the text value (the caller's). Stores VANTREL_OK, VANTREL_ERR_FAILED
 * (refused argument, failed exchange, legacy: no such parameter, any failure without a finer
 * code), VANTREL_ERR_ACCESS, VANTREL_ERR_VALUE (refused by the parameter's type; a mapped integer
 * out of its range has been corrected and written all the same, docs/mappinglayer.md),
 * VANTREL_ERR_SET_REFUSED (legacy: a constant), and for a mapped dynamic group instance the
 * service's code as for cli_getCustomParam. With options->legacyOnly set a mapped parameter is
 * not written and *err is not set for it. Registry lock for the whole call. As the get (the
 * legacy daemon first while the mappings are not loaded, T = 25 s against a vantreld that
 * never answers), plus a cache sync after a mapped write when options->syncMode is 10 or 11:
 * at most L + 2 C. */
VANTREL_API void cli_setCustomParam(const char* name, const char* value, Options* options,
                                    int* err);
/* The value of parameter name as a data tree, new (legacy_drep_recursiveClearData), or NULL on
 * failure; a mapped value comes as one custom scalar of type "string". Codes as
 * cli_getCustomParam, except that a list or hash is a value like any other. Registry lock for
 * the whole call; L (unmapped) or C (mapped). */
VANTREL_API Data* cli_getComplexParam(const char* name, Options* options, int* err);
/* Sets parameter name to the tree value (the caller's, not taken). Legacy parameters: VANTREL_OK
 * or VANTREL_ERR_FAILED only (a refusal by the daemon included). Mapped parameters: the text of
 * the tree's custom scalar is written, with the codes of cli_setCustomParam except
 * VANTREL_ERR_SET_REFUSED; a tree without a custom scalar is VANTREL_ERR_FAILED; legacyOnly as
 * there. A failed mapped write is also logged as the warning "mappinglayer_set_complex_param
 * 'NAME'". Registry lock for the whole call; L (unmapped) or 2 C (write, then a sync when
 * options->syncMode is 10 or 11). */
VANTREL_API void cli_setComplexParam(const char* name, Data* value, Options* options, int* err);
/* The text of option option of parameter (or group) name, a new string (g_free), or NULL on
 * failure. A mapped parameter is answered from its mapping with VANTREL_OK ("" for an option it
 * does not have), even with NULL options; other names go to the legacy daemon: VANTREL_OK,
 * VANTREL_ERR_FAILED, or VANTREL_ERR_NOT_FOUND for no such parameter, group or option. A mapped
 * name: registry lock, no daemon; any other: then L under global_mutex alone. */
VANTREL_API char* cli_getParamOption(const char* name, const char* option, Options* options,
                                     int* err);

/* Asks the configuration cache service (unless options->legacyOnly) and then the legacy daemon
 * to persist what was written; a failed cache sync is only logged. Stores the daemon's result:
 * VANTREL_OK or VANTREL_ERR_FAILED (also for NULL options). C with the registry lock held,
 * then L under global_mutex alone: at most C + L. */
VANTREL_API void cli_sync(Options* options, int* err);
/* Has the legacy daemon load the definitions file file (a path on the daemon's side), with no
 * argument checks of the front: NULL file or options is VANTREL_ERR_FAILED without a warning.
 * Stores VANTREL_OK, VANTREL_ERR_FAILED (also a file the daemon could not load) or
 * VANTREL_ERR_ACCESS (the daemon takes group files from root only). L, global_mutex. */
VANTREL_API void cli_readGroupFile(const char* file, Options* options, int* err);

/* Dynamic group instances. */

/* Deletes the instance group ("root.Image.I3"). Legacy groups: VANTREL_OK, VANTREL_ERR_FAILED
 * (refused argument, failed exchange, no such instance, a group that is no instance) or
 * VANTREL_ERR_ACCESS. Mapped groups: VANTREL_OK, VANTREL_ERR_ACCESS, VANTREL_ERR_FAILED (a name
 * without an instance number, any failure without a finer code) or the service's code,
 * VANTREL_ERR_NO_SUCH_GROUP for an instance that does not exist. Registry lock for the whole
 * call (auth_lock inside for a mapped group); L for a legacy group, 2 C for a mapped one (the
 * removal, then a sync when options->syncMode is 10 or 11). */
VANTREL_API void cli_deleteGroup(const char* group, Options* options, int* err);
/* Creates an instance of the dynamic group group from the template templ (options->instance: the
 * number wanted, -1 for any) and returns its name, e.g. "I3", a new string (g_free), or NULL on
 * failure. Stores VANTREL_OK, VANTREL_ERR_FAILED, VANTREL_ERR_NO_SUCH_GROUP
 * (unknown group or template), VANTREL_ERR_ACCESS or VANTREL_ERR_CANNOT_CREATE (the instance
 * exists or cannot be made). Registry lock for the whole call; L or 2 C as cli_deleteGroup. */
VANTREL_API char* cli_createDynamicGroup(const char* group, const char* templ, Options* options,
                                         int* err);
/* The same as cli_deleteGroup, blocking and locks included. */
VANTREL_API void cli_deleteDynamicGroup(const char* group, Options* options, int* err);

VANTREL_END_DECLS

#endif /* VANTREL_FRONT_H */
