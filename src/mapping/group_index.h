// The child-group lookup of the reader; see group_index.cpp.
#pragma once

#include <vantrel/mapping.h>

namespace vt::mapping {

// The first child of parent whose name equals name without regard to ASCII case, or nullptr.
Node* group_index_find(Node* parent, const char* name);
// Tells the index that child was just put at the front of parent's children.
void group_index_added(Node* parent, Node* child);
// Drops every index (a node is being released, or a tree begins or ends).
void group_index_forget();

} // namespace vt::mapping
