/* libvantrel: the front parameter interface, the library's current public calls.
 *
 * Every cli_* call checks its arguments first and then hands the work to the mapping layer,
 * which reaches the legacy parameter daemon or, for a mapped parameter, the configuration cache
 * service; a few calls go straight to the legacy client. Argument errors are logged once as GLib
 * warnings and reported as -1 in *err before anything is sent. Limits, on strlen: parameter and
 * option names 255 characters, group names and paths 2000, values to set 10000.
 *
 * Error codes in *err: 0 success, -1 bad argument or failure without a finer code, -3 buffer too
 * small; the finer codes of the layers below (-2, -4 ... -8) pass through unchanged.
 *
 * Ownership: strings returned belong to the caller (g_free), data trees are released with
 * legacy_drep_recursiveClearData (or drep_recursiveClearData), group contexts with
 * cli_cleanupGroupContext, name/value lists with cli_cleanupNameValueList. */
#ifndef VANTREL_FRONT_H
#define VANTREL_FRONT_H

#include <vantrel/common.h>
#include <vantrel/datarep.h>
#include <vantrel/legacy.h>
#include <vantrel/mapping.h>

VANTREL_BEGIN_DECLS

/* The argument checks: 1 when usable; 0 with a warning and -1 in *err otherwise. */
VANTREL_API int valid_param_name(const char* name, int* err);
VANTREL_API int valid_group_name(const char* group, int* err);

/* Sets the mapping registry's three flags and loads the mappings. */
VANTREL_API MappingData* cli_init_legacymapping(int monitor_mapping_dir, int keep_loaded,
                                                int monitor_passwd);
VANTREL_API void cli_resetOptions(Options* options);

/* Listings over both back ends, in parameter name order, each name once. Step a context with
 * cli_getParamInGroup / cli_getChildGroupInGroup while *err is 0 and atEnd is 0. */
VANTREL_API GroupContext* cli_getParamsInGroup(const char* group, Options* options, int* err);
VANTREL_API NameValueList* cli_getNameValueList(const char* group, Options* options, int* err);
VANTREL_API void cli_getParamInGroup(GroupContext* ctx, Options* options, int* err);
VANTREL_API GroupContext* cli_getChildGroupsInGroup(const char* group, Options* options, int* err);
VANTREL_API void cli_getChildGroupInGroup(GroupContext* ctx, Options* options, int* err);
VANTREL_API void cli_cleanupGroupContext(GroupContext* ctx);
VANTREL_API void cli_cleanupNameValueList(NameValueList* list);

/* Single values. cli_getCustomParamToBuf returns the bytes copied (length + 1) or -1. */
VANTREL_API char* cli_getCustomParam(const char* name, Options* options, int* err);
VANTREL_API char* cli_getCustomParam_utf8(const char* name, Options* options, int* err);
VANTREL_API int cli_getCustomParamToBuf(const char* name, Options* options, int* err, char* buf,
                                        int size);
VANTREL_API void cli_setCustomParam(const char* name, const char* value, Options* options,
                                    int* err);
VANTREL_API Data* cli_getComplexParam(const char* name, Options* options, int* err);
VANTREL_API void cli_setComplexParam(const char* name, Data* value, Options* options, int* err);
VANTREL_API char* cli_getParamOption(const char* name, const char* option, Options* options,
                                     int* err);

VANTREL_API void cli_sync(Options* options, int* err);
VANTREL_API void cli_readGroupFile(const char* file, Options* options, int* err);

/* Dynamic group instances. cli_createDynamicGroup returns the new instance's name (e.g. "I3"). */
VANTREL_API void cli_deleteGroup(const char* group, Options* options, int* err);
VANTREL_API char* cli_createDynamicGroup(const char* group, const char* templ, Options* options,
                                         int* err);
VANTREL_API void cli_deleteDynamicGroup(const char* group, Options* options, int* err);

VANTREL_END_DECLS

#endif /* VANTREL_FRONT_H */
