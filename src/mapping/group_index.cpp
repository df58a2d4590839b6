// Finding a child group, and a parameter of a group by its key, by name without regard to ASCII
// case. The same scheme serves both: the reader's check for a parameter already there would
// otherwise walk the group's whole list for each new one.
//
// Finding a child group by name without regard to ASCII case. A short list of children is
// searched in place. A node with many children (the root, when every mapping file brings its own
// group) gets a hash index of its children by case-folded name, so that loading n files does not
// cost n*n name comparisons.
//
// The index is a cache of what the children lists say: an entry remembers the list head it was
// built from and is rebuilt when the head has changed behind it. Only the reader adds nodes (and
// keeps the index up to date when it does); any node_free, and the start and end of a tree, drop
// the whole index.
#include "mapping/group_index.h"

namespace vt::mapping {

namespace {

constexpr unsigned kIndexFrom = 16; // children searched in place below this many

guint fold_hash(gconstpointer key)
{
    guint h = 5381;
    for (auto* p = static_cast<const unsigned char*>(key); *p; ++p)
        h = h * 33 + static_cast<unsigned char>(g_ascii_tolower(*p));
    return h;
}

gboolean fold_equal(gconstpointer a, gconstpointer b)
{
    return g_ascii_strcasecmp(static_cast<const char*>(a), static_cast<const char*>(b)) == 0;
}

struct ChildIndex {
    GSList* head;       // the children list the index was built from
    GHashTable* byname; // node name (owned by the node) -> Node*, first in list order wins
};

void child_index_free(gpointer p)
{
    auto* ci = static_cast<ChildIndex*>(p);
    g_hash_table_destroy(ci->byname);
    g_free(ci);
}

GHashTable* parents = nullptr; // Node* -> ChildIndex*

struct MappingIndex {
    GSList* head;      // the mappings list the index was built from
    GHashTable* bykey; // key (owned by the mapping) -> its GSList link, first in list order wins
};

void mapping_index_free(gpointer p)
{
    auto* mi = static_cast<MappingIndex*>(p);
    g_hash_table_destroy(mi->bykey);
    g_free(mi);
}

GHashTable* groups = nullptr; // Node* -> MappingIndex*

const char* key_of(const Mapping* m)
{
    return m->legacy_name ? m->legacy_name : m->name;
}

void build(MappingIndex* mi, GSList* mappings)
{
    g_hash_table_remove_all(mi->bykey);
    mi->head = mappings;
    for (GSList* l = mappings; l; l = l->next) {
        auto* m = static_cast<Mapping*>(l->data);
        const char* key = m ? key_of(m) : nullptr;
        if (key && !g_hash_table_contains(mi->bykey, key))
            g_hash_table_insert(mi->bykey, const_cast<char*>(key), l);
    }
}

void build(ChildIndex* ci, GSList* children)
{
    g_hash_table_remove_all(ci->byname);
    ci->head = children;
    for (GSList* l = children; l; l = l->next) {
        auto* n = static_cast<Node*>(l->data);
        // The list search finds the first match, so an earlier entry is never replaced.
        if (n && n->name && !g_hash_table_contains(ci->byname, n->name))
            g_hash_table_insert(ci->byname, n->name, n);
    }
}

} // namespace

Node* group_index_find(Node* parent, const char* name)
{
    GSList* children = parent->children;
    ChildIndex* ci =
        parents ? static_cast<ChildIndex*>(g_hash_table_lookup(parents, parent)) : nullptr;
    if (!ci) {
        unsigned count = 0;
        for (GSList* l = children; l; l = l->next, ++count) {
            auto* n = static_cast<Node*>(l->data);
            if (n && node_compare_name(n, name) == 0)
                return n;
        }
        if (count < kIndexFrom)
            return nullptr;
        if (!parents)
            parents =
                g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, child_index_free);
        ci = g_new(ChildIndex, 1);
        ci->byname = g_hash_table_new(fold_hash, fold_equal);
        build(ci, children);
        g_hash_table_insert(parents, parent, ci);
        return nullptr; // the scan above found nothing
    }
    if (ci->head != children)
        build(ci, children);
    return static_cast<Node*>(g_hash_table_lookup(ci->byname, name));
}

void group_index_added(Node* parent, Node* child)
{
    if (!parents)
        return;
    auto* ci = static_cast<ChildIndex*>(g_hash_table_lookup(parents, parent));
    if (!ci)
        return;
    // The new child is at the front: a name it shares with an older child now finds the new one.
    if (ci->head != parent->children && ci->head == parent->children->next && child->name) {
        g_hash_table_insert(ci->byname, child->name, child);
        ci->head = parent->children;
    }
}

GSList* mapping_index_find(Node* node, const char* key)
{
    GSList* mappings = node->mappings;
    MappingIndex* mi =
        groups ? static_cast<MappingIndex*>(g_hash_table_lookup(groups, node)) : nullptr;
    if (!mi) {
        unsigned count = 0;
        for (GSList* l = mappings; l; l = l->next, ++count)
            if (mapping_compare_name(static_cast<Mapping*>(l->data), key) == 0)
                return l;
        if (count < kIndexFrom || !key)
            return nullptr;
        if (!groups)
            groups =
                g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, mapping_index_free);
        mi = g_new(MappingIndex, 1);
        mi->bykey = g_hash_table_new(fold_hash, fold_equal);
        build(mi, mappings);
        g_hash_table_insert(groups, node, mi);
        return nullptr; // the scan above found nothing
    }
    if (mi->head != mappings)
        build(mi, mappings);
    if (!key) {
        // An absent key matches a mapping without one, which the index does not hold.
        for (GSList* l = mappings; l; l = l->next)
            if (mapping_compare_name(static_cast<Mapping*>(l->data), key) == 0)
                return l;
        return nullptr;
    }
    return static_cast<GSList*>(g_hash_table_lookup(mi->bykey, key));
}

void mapping_index_put(Node* node, GSList* list, const char* key)
{
    if (!groups)
        return;
    auto* mi = static_cast<MappingIndex*>(g_hash_table_lookup(groups, node));
    if (!mi)
        return;
    // Only an index of the list as it was is kept up to date; any other is rebuilt when next
    // asked. The new head is the first link with its key, and every other link is unchanged.
    if (mi->head != node->mappings || !key) {
        g_hash_table_remove(groups, node); // rebuilt when next asked
        return;
    }
    g_hash_table_replace(mi->bykey, const_cast<char*>(key), list);
    mi->head = list;
}

void group_index_forget()
{
    if (parents)
        g_hash_table_destroy(parents);
    parents = nullptr;
    if (groups)
        g_hash_table_destroy(groups);
    groups = nullptr;
}

} // namespace vt::mapping
