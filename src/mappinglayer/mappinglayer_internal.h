// Shared by the mapping layer's sources; not exported.
#pragma once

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
// Access checks; uid 0 passes at once. Modes: 0 read, 1 write, 2 create, 3 delete.
int param_access_allowed(const char* name, unsigned mode, unsigned uid, GList* groups);
int group_access_allowed(const char* group, unsigned mode, unsigned uid, GList* groups);
// The error's message, or "No error returned".
const char* error_text(const GError* error);
// 1 when options ask for a sync after a change (syncMode 10 or 11).
bool sync_requested(int sync_mode);
// The "LegacyError" domain of the cache client.
GQuark legacy_error_domain();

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

#define ML_WARN(fmt, ...) g_log(nullptr, G_LOG_LEVEL_WARNING, "%s" fmt, "" __VA_OPT__(, ) __VA_ARGS__)
