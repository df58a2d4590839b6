// Shared by the mapping layer's sources; not exported.
//
// The layer's core: a name is resolved once, under the registry lock (registry_core.h), into a
// MappedName that carries everything the call needs of its mapping (the rights text, the
// write-only rule, the instance number), and that record is handed down to the access check, the
// read or write and the migration report. The exported mappinglayer_* calls are thin wrappers:
// they check their arguments, take one RegistryLock for the whole operation and call the core.
#pragma once

#include "registry/registry_core.h"
#include "support/support.h"

#include <vantrel/legacy.h>
#include <vantrel/mapping.h>

#include <glib.h>

// The dotted name of a mapping below "root": its parent group's full name, ".", and its legacy
// name (its name when it has none). New string.
char* full_param_name(Mapping* mapping);
// The instance number a requested name gives at the position just after the mapping's parent
// group name, or -1 when no digit stands there (or the number does not fit an int).
int instance_index(Mapping* mapping, const char* name);
// Access checks by name, each looking the name up itself; uid 0 passes at once, without a
// lookup. mode is a VantrelAccessMode (VANTREL_ACCESS_READ ...). A name that is not mapped is
// warned about and refused.
int param_access_allowed(const char* name, unsigned mode, unsigned uid, GList* groups);
int group_access_allowed(const char* group, unsigned mode, unsigned uid, GList* groups);

namespace vt::ml {

using vt::registry::RegistryLock;

// What the mapping layer's diagnostics say of an error that carries no message.
inline constexpr const char* kNoErrorText = "No error returned";
// The text of an error for the layer's diagnostics.
inline const char* error_text(const GError* error)
{
    return vt::error_text(error, kNoErrorText);
}

// The syncMode values of Options (the first and the last) that ask for a sync of the cache
// service after a successful mapped change.
inline constexpr int kSyncModeCacheSyncFirst = 10;
inline constexpr int kSyncModeCacheSyncLast = 11;
inline bool sync_requested(int sync_mode)
{
    return sync_mode >= kSyncModeCacheSyncFirst && sync_mode <= kSyncModeCacheSyncLast;
}

// The group names of a user id for one scope.
struct GroupList {
    explicit GroupList(unsigned uid);
    ~GroupList();
    GroupList(const GroupList&) = delete;
    GroupList& operator=(const GroupList&) = delete;
    GList* list;
};

// A parameter name resolved once under the registry lock. Its pointers are the tree's: valid
// only while that lock is held.
struct MappedName {
    const char* name = nullptr; // as the caller wrote it
    Mapping* mapping = nullptr; // nullptr: the name is not mapped
    const char* access = "";    // the mapping's "accessControl" option, "" when it has none
    bool writeonly = false;     // its "type" option holds "writeonly" followed by the end or ":"
    int instance = -1;          // without a property: the instance number of name, or -1
    explicit operator bool() const { return mapping != nullptr; }
};

// Looks name up (loading the tree when needed) and reads what the call needs of its mapping.
MappedName resolve(const RegistryLock& lock, const char* name);
// The value of a legacy option of a mapping or a dynamic group's node, "" when it has none.
const char* mapping_option(Mapping* mapping, const char* option);
const char* node_option(Node* node, const char* option);
// The access check of a resolved parameter or a dynamic group's node; uid 0 passes at once.
bool may_access(const MappedName& name, unsigned mode, unsigned uid, GList* groups);
bool may_access_group(Node* node, unsigned mode, unsigned uid, GList* groups);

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

// The one mapped read, with the registry lock held: the read access check, the mask of a
// write-only parameter, the property or instance read and, after a value was read from the
// cache, the migration report. A new text, or NULL with the error code in *err
// (VANTREL_ERR_ACCESS refused, the service's code for a failed instance read, else
// VANTREL_ERR_FAILED).
char* read_mapped_value(const RegistryLock& lock, const MappedName& name, GList* groups,
                        const Options* options, const MappedReadStyle& style, int* err);

} // namespace vt::ml
