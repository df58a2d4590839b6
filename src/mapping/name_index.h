// Finding the child groups and the parameters of a loaded mapping tree by name; see
// name_index.cpp.
#pragma once

#include <vantrel/mapping.h>

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace vt::mapping {

class NameIndex {
  public:
    // How much of the tree the index takes in when it is made.
    enum class Scope {
        whole,      // every child group and every parameter below root, as the lists say now
        as_reached, // the lists of a group when a search first asks below it
    };
    explicit NameIndex(Node* root, Scope scope = Scope::whole);
    // Indexes the parameters of group, whose list was empty when the index took the group in
    // (a group of a tree built per group, made afterwards).
    void add_mappings(Node* group);

    // The first child of parent, in list order, whose name equals the len bytes at name without
    // regard to ASCII case; nullptr when there is none. name needs no terminating NUL.
    Node* child(const Node* parent, const char* name, size_t len);
    // The first parameter of parent, in list order, whose key (legacy name, else name) equals
    // the len bytes at key without regard to ASCII case; nullptr when there is none.
    Mapping* mapping(const Node* parent, const char* key, size_t len);

  private:
    enum Kind : uintptr_t { kChild = 0, kMapping = 1 };
    void insert(const Node* owner, Kind kind, void* target, const char* text);
    void take_in(const Node* group);
    void reach(const Node* group);
    void grow_for(size_t entries);
    void* find(const Node* owner, Kind kind, const char* text, size_t len) const;
    bool holds(size_t slot, uint32_t hash, const Node* owner, Kind kind, const char* text,
               size_t len) const;

    // Open addressing with linear probing. A slot holds a Node* or Mapping* with its kind in the
    // low bit (both are heap records, so the bit is free), 0 when empty; its owner and its text
    // are read from the record itself.
    std::vector<uintptr_t> slots_;
    std::vector<uint32_t> hashes_;
    size_t mask_ = 0;
    size_t used_ = 0;
    // Scope::as_reached: the groups whose lists are in the index.
    bool as_reached_ = false;
    std::unordered_set<const Node*> reached_;
};

} // namespace vt::mapping
