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

void group_index_forget()
{
    if (parents)
        g_hash_table_destroy(parents);
    parents = nullptr;
}

} // namespace vt::mapping
