// Shared by the mapping layer's sources; not exported.
#pragma once

#include <vantrel/legacy.h>
#include <vantrel/mapping.h>

#include <glib.h>

// The dotted name of a mapping below "root": its parent group's full name, ".", and its legacy
// name (its name when it has none). New string.
char* full_param_name(Mapping* mapping);
// The instance number a requested name gives at the position just after the mapping's parent
// group name, or -1 when no digit stands there (or the number does not fit an int).
int instance_index(Mapping* mapping, const char* name);
// For a write-only parameter (its "type" option holds "writeonly" followed by the end or ":"),
// stores a new "*****" in *value and returns true.
bool writeonly_value(const char* full_name, char** value);
// Access checks; uid 0 passes at once. mode is a VantrelAccessMode (VANTREL_ACCESS_READ ...).
int param_access_allowed(const char* name, unsigned mode, unsigned uid, GList* groups);
int group_access_allowed(const char* group, unsigned mode, unsigned uid, GList* groups);
// The error's message, or "No error returned".
const char* error_text(const GError* error);
// 1 when options ask for a sync after a change (syncMode 10 or 11).
bool sync_requested(int sync_mode);

// The registry lock for one scope.
struct RegistryLock {
    RegistryLock();
    ~RegistryLock();
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
};

// The group names of a user id for one scope.
struct GroupList {
    explicit GroupList(unsigned uid);
    ~GroupList();
    GroupList(const GroupList&) = delete;
    GroupList& operator=(const GroupList&) = delete;
    GList* list;
};

// Where the callers of read_mapped_value part ways. The gets and the mapped name/value listing
// have always answered these cases differently, and each keeps its own answer.
struct MappedReadStyle {
    // A refused read is warned about ("Authorization failure: ...", unless options->quiet); the
    // listing leaves the name out without a word.
    bool warn_refused;
    // A failed instance read warns "Failed to get parameter: ..." and gives the service's code;
    // the listing says "Failed to get property: ..." for it as for a property.
    bool own_instance_failure;
    // A read that succeeds without a text warns "Failed to get property: ..." (the listing); the
    // gets leave it at VANTREL_ERR_FAILED silently.
    bool warn_empty_read;
};
inline constexpr MappedReadStyle kGetRead{true, true, false};
inline constexpr MappedReadStyle kListingRead{false, false, true};

// The one mapped read, with the registry lock held: the read access check of checked_name (the
// gets check the mapping's full name, the listing the listed name), the mask of a write-only
// parameter, the property or instance read for the requested name and, after a value was read
// from the cache, the migration report. A new text, or NULL with the error code in *err
// (VANTREL_ERR_ACCESS refused, the service's code for a failed instance read, else
// VANTREL_ERR_FAILED).
char* read_mapped_value(const RegistryLock& lock, Mapping* mapping, const char* name,
                        const char* checked_name, GList* groups, const Options* options,
                        const MappedReadStyle& style, int* err);
