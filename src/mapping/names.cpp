// Dotted names of groups and parameters. A group's full name is its ancestors' names joined with
// "." from the root down ("root.Network"); a parameter's full path adds its key when it has a
// property; inside an instance of a dynamic group the instance number follows the group's name
// directly ("root.Image.I0.Rotation").
#include "mapping/internal.h"

#include <vector>

namespace {

const char* key_of(const Mapping* m)
{
    return m->legacy_name ? m->legacy_name : m->name;
}

// Walks up without recursion: group names may nest as deep as a mapping file says.
void append_full_group_name(GString* out, const Node* node)
{
    std::vector<const Node*> chain;
    for (const Node* n = node; n; n = n->parent)
        chain.push_back(n);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (it != chain.rbegin())
            g_string_append_c(out, '.');
        if ((*it)->name)
            g_string_append(out, (*it)->name);
    }
}

} // namespace

extern "C" {

GString* node_get_group_name(Node* node)
{
    return g_string_new(node && node->name ? node->name : "");
}

GString* node_get_full_group_name(Node* node)
{
    GString* s = g_string_sized_new(64);
    append_full_group_name(s, node);
    return s;
}

char* mapping_get_full_param_path(Mapping* mapping)
{
    if (!mapping)
        return nullptr;
    GString* s = g_string_sized_new(64);
    append_full_group_name(s, mapping->parent);
    if (mapping->property) {
        g_string_append_c(s, '.');
        if (const char* key = key_of(mapping))
            g_string_append(s, key);
    }
    return g_string_free(s, FALSE);
}

char* mapping_get_full_param_path_insert_index(Mapping* mapping, int index)
{
    if (!mapping)
        return nullptr;
    GString* s = g_string_sized_new(64);
    append_full_group_name(s, mapping->parent);
    const char* key = key_of(mapping);
    g_string_append_printf(s, "%d.%s", index, key ? key : "");
    return g_string_free(s, FALSE);
}

} // extern "C"
