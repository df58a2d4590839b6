// The child-group lookup of the reader; see group_index.cpp.
#pragma once

#include <vantrel/mapping.h>

namespace vt::mapping {

// The first child of parent whose name equals name without regard to ASCII case, or nullptr.
Node* group_index_find(Node* parent, const char* name);
// Tells the index that child was just put at the front of parent's children.
void group_index_added(Node* parent, Node* child);
// The first link of node's mappings whose key (the legacy name, or else the name) equals key
// without regard to ASCII case, or nullptr.
GSList* mapping_index_find(Node* node, const char* key);
// Tells the index that node's mappings are about to become list, whose head is a mapping with
// the given key, made by putting that mapping in front of the list as it was and perhaps
// removing the link the index found for the same key. Call it while the removed mapping still
// lives.
void mapping_index_put(Node* node, GSList* list, const char* key);
// Drops every index (a node is being released, or a tree begins or ends).
void group_index_forget();

} // namespace vt::mapping
