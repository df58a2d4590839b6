// The registry as the rest of the library uses it: the one registry lock class, and the searches
// of the tree that take a held lock as their first argument. The exported legacymapping_* calls
// are thin wrappers over these (each takes the lock for its own call); the mapping layer holds
// one RegistryLock across a whole operation and calls these directly, so that a name is looked up
// once and the lock is not taken again underneath. Not exported.
#pragma once

#include <vantrel/mapping.h>

#include <glib.h>

namespace vt::registry {

// The registry lock (process-wide, recursive) for one scope. A Mapping* or Node* of the tree is
// valid only while one is held: without it the unload timer or a directory change may release
// the tree. Lock order: this lock first, then the legacy client's global_mutex or auth_lock.
class RegistryLock {
  public:
    RegistryLock();
    ~RegistryLock();
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
};

// The mapping of a parameter name (for a parameter of a dynamic group instance, the group's
// mapping), or nullptr. Loads the tree when needed; counts as a use.
Mapping* lookup(const RegistryLock&, const char* name);
// The node of a group name; when that node has exactly one child, the child. nullptr when the
// group is not in the tree.
Node* dyn_node(const RegistryLock&, const char* name);

// Makes every group of a tree built per group that is still to be made, so that a walk of the
// node and mapping lists (node_get_children, node_get_mappings) sees all of it.
void make_whole(const RegistryLock&);

// The node of a group name exactly (an instance name "root.X.I3" reaches the dynamic group's
// node), or nullptr. "root" is the root node.
Node* group_node(const RegistryLock&, const char* name);

// Which names a group listing asks for.
enum class Listed { parameters, child_groups };

// Full names of the mapped parameters or child groups of a group, instance numbers asked of the
// cache service under the held lock (see legacymapping_get_mapping_string_list_for_group). *found
// (may be nullptr) becomes 0 only when the group is not in the tree. A new list of new strings,
// order undefined.
GList* group_names(const RegistryLock&, const char* group, Listed what, int* found);

} // namespace vt::registry
