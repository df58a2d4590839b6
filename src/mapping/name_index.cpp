// The name index of a loaded mapping tree: one hash table over every (group, child name) and
// every (group, parameter key) pair, with names folded to ASCII lower case. A search costs one
// hash of the name and, almost always, one probe, however many groups and files the tree holds;
// it allocates nothing and takes the name as a pointer and a length, so that the components of a
// dotted name are searched in place.
//
// The index answers what a search of the lists in list order would answer: the first entry of a
// name wins. It is built after a tree is read, and describes the tree as it was then; nothing
// changes the lists of a loaded tree (the registry hands its records out for reading), except
// that a group of a tree built per group gets its parameters once (add_mappings). A tree from a
// compiled form is indexed as it is reached: the lists of a group when a search first asks below
// it, so that a process that asks for one name does not walk every group of the tree.
// It relies on what the reader guarantees: a child's parent and a mapping's parent are the group
// whose list holds them.
#include "mapping/name_index.h"

#include <cstring>

namespace vt::mapping {

namespace {

const char* key_of(const Mapping* m)
{
    return m->legacy_name ? m->legacy_name : m->name;
}

uint32_t fold_hash(const void* owner, uintptr_t kind, const char* text, size_t len)
{
    uint64_t h = (reinterpret_cast<uintptr_t>(owner) ^ kind) * 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < len; ++i)
        h = (h ^ static_cast<unsigned char>(g_ascii_tolower(text[i]))) * 0x100000001b3ull;
    h ^= h >> 31;
    h *= 0xbf58476d1ce4e5b9ull;
    return static_cast<uint32_t>(h ^ (h >> 32));
}

// The text at stored (NUL-terminated) equals the len bytes at text, ASCII case aside.
bool same_text(const char* stored, const char* text, size_t len)
{
    return g_ascii_strncasecmp(stored, text, len) == 0 && stored[len] == '\0';
}

} // namespace

NameIndex::NameIndex(Node* root, Scope scope) : as_reached_(scope == Scope::as_reached)
{
    if (as_reached_) {
        grow_for(0);
        return;
    }
    std::vector<Node*> nodes;
    size_t entries = 0;
    for (std::vector<Node*> pending{root}; !pending.empty();) {
        Node* n = pending.back();
        pending.pop_back();
        nodes.push_back(n);
        for (GSList* c = n->children; c; c = c->next, ++entries)
            if (c->data)
                pending.push_back(static_cast<Node*>(c->data));
        entries += g_slist_length(n->mappings);
    }
    grow_for(entries);
    for (Node* n : nodes)
        take_in(n);
}

// The children and the parameters of group, in list order.
void NameIndex::take_in(const Node* n)
{
    for (GSList* c = n->children; c; c = c->next) {
        auto* child = static_cast<Node*>(c->data);
        if (child && child->name)
            insert(n, kChild, child, child->name);
    }
    for (GSList* l = n->mappings; l; l = l->next) {
        auto* m = static_cast<Mapping*>(l->data);
        if (m && key_of(m))
            insert(n, kMapping, m, key_of(m));
    }
}

// Scope::as_reached: takes in the lists of group the first time a search asks below it.
void NameIndex::reach(const Node* group)
{
    if (!as_reached_ || !reached_.insert(group).second)
        return;
    grow_for(used_ + g_slist_length(group->children) + g_slist_length(group->mappings));
    take_in(group);
}

// Room for `entries` entries in all, at most three quarters full, so that a miss ends after a
// probe or two. The entries kept are put back in their new slots (each name is there once, so
// which one is kept does not change).
void NameIndex::grow_for(size_t entries)
{
    size_t capacity = 16;
    while (capacity * 3 < entries * 4)
        capacity *= 2;
    if (capacity <= slots_.size())
        return;
    std::vector<uintptr_t> old_slots(capacity, 0);
    std::vector<uint32_t> old_hashes(capacity, 0);
    old_slots.swap(slots_);
    old_hashes.swap(hashes_);
    mask_ = capacity - 1;
    for (size_t i = 0; i < old_slots.size(); ++i) {
        if (old_slots[i] == 0)
            continue;
        size_t j = old_hashes[i] & mask_;
        while (slots_[j] != 0)
            j = (j + 1) & mask_;
        slots_[j] = old_slots[i];
        hashes_[j] = old_hashes[i];
    }
}

void NameIndex::add_mappings(Node* group)
{
    if (as_reached_ && reached_.count(group) == 0)
        return; // taken in, with the parameters made by then, when first reached
    grow_for(used_ + g_slist_length(group->mappings));
    for (GSList* l = group->mappings; l; l = l->next) {
        auto* m = static_cast<Mapping*>(l->data);
        if (m && key_of(m))
            insert(group, kMapping, m, key_of(m));
    }
}

bool NameIndex::holds(size_t slot, uint32_t hash, const Node* owner, Kind kind, const char* text,
                      size_t len) const
{
    if (hashes_[slot] != hash || (slots_[slot] & 1) != kind)
        return false;
    auto* p = reinterpret_cast<void*>(slots_[slot] & ~uintptr_t(1));
    if (kind == kChild) {
        auto* n = static_cast<const Node*>(p);
        return n->parent == owner && same_text(n->name, text, len);
    }
    auto* m = static_cast<const Mapping*>(p);
    return m->parent == owner && same_text(key_of(m), text, len);
}

void NameIndex::insert(const Node* owner, Kind kind, void* target, const char* text)
{
    const size_t len = std::strlen(text);
    const uint32_t hash = fold_hash(owner, kind, text, len);
    size_t i = hash & mask_;
    for (; slots_[i] != 0; i = (i + 1) & mask_)
        if (holds(i, hash, owner, kind, text, len))
            return; // an earlier entry of the name stays: the list search finds it first
    slots_[i] = reinterpret_cast<uintptr_t>(target) | kind;
    hashes_[i] = hash;
    ++used_;
}

void* NameIndex::find(const Node* owner, Kind kind, const char* text, size_t len) const
{
    const uint32_t hash = fold_hash(owner, kind, text, len);
    for (size_t i = hash & mask_; slots_[i] != 0; i = (i + 1) & mask_)
        if (holds(i, hash, owner, kind, text, len))
            return reinterpret_cast<void*>(slots_[i] & ~uintptr_t(1));
    return nullptr;
}

Node* NameIndex::child(const Node* parent, const char* name, size_t len)
{
    reach(parent);
    return static_cast<Node*>(find(parent, kChild, name, len));
}

Mapping* NameIndex::mapping(const Node* parent, const char* key, size_t len)
{
    reach(parent);
    return static_cast<Mapping*>(find(parent, kMapping, key, len));
}

} // namespace vt::mapping
