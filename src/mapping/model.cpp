// The records of the mapping model: MappingData, Node, Mapping, Property, Method and Option, with
// their constructors, destructors and accessors. Names and paths are in names.cpp, the three
// process-wide stores in strcache.cpp, dbus_info.cpp and types.cpp.
//
// A tree is released without recursion: group names in mapping files may nest arbitrarily deep,
// and the release of such a tree must not depend on the depth of the stack.
#include "mapping/compiled.h"
#include "mapping/group_index.h"
#include "mapping/internal.h"

#include <cstring>
#include <vector>

namespace vt::mapping {

// The record borrows its two texts from the string cache, which is why option_free and
// option_list_free release the record alone.
Option* option_new(const char* name, const char* value)
{
    auto* o = g_new(Option, 1);
    o->name = strcache_dup(name);
    o->value = strcache_dup(value);
    return o;
}

void option_free(Option* option)
{
    g_free(option);
}

// Each record goes straight to g_free, which is enough while an Option owns nothing itself; an
// owned field would need freeing both here and in option_free.
void option_list_free(GSList* options)
{
    g_slist_free_full(options, g_free);
}

} // namespace vt::mapping

using vt::mapping::option_list_free;

namespace {

// The legacy name takes precedence: a mapping named "Port" with legacy name "old.port" has the key
// "old.port" and is not found as "port". name_index.cpp applies the same rule, and the two must
// stay in step. m must not be null; the callers check it.
const char* key_of(const Mapping* m)
{
    return m->legacy_name ? m->legacy_name : m->name;
}

// g_ascii_strcasecmp and strcmp with an absent text ordered before every present one.
int casecmp(const char* a, const char* b)
{
    // g_ascii_strcasecmp rejects a null argument and returns 0, which callers would take for a
    // match. Here null against "x" gives -1, "x" against null gives 1, and two nulls give 0.
    if (!a || !b)
        return a == b ? 0 : (a ? 1 : -1);
    return g_ascii_strcasecmp(a, b);
}

int bytecmp(const char* a, const char* b)
{
    if (!a || !b)
        return a == b ? 0 : (a ? 1 : -1);
    return strcmp(a, b);
}

// Frees what one node owns except its children.
void node_free_own(Node* n)
{
    // A node's name is its own g_strdup copy, unlike the names of mappings, properties and
    // methods, which come from the string cache.
    g_free(n->name);
    // Each method slot is released on its own, so one Method must not be stored in two slots or
    // shared by two nodes.
    method_free(n->sync_method);
    method_free(n->create_method);
    method_free(n->delete_method);
    method_free(n->get_method);
    method_free(n->set_method);
    method_free(n->list_method);
    g_slist_free_full(n->mappings, [](gpointer m) { mapping_free(static_cast<Mapping*>(m)); });
    option_list_free(n->legacy_options);
    // This frees the list cells and not the child nodes, so node_free has to collect the children
    // before it calls this function.
    g_slist_free(n->children);
    g_free(n);
}

} // namespace

extern "C" {

MappingData* mappingdata_new(Node* root)
{
    auto* d = g_new(MappingData, 1);
    d->root = root;
    // The child index is keyed by node address; an entry left from an earlier tree could otherwise
    // match a new node allocated at the same address.
    vt::mapping::group_index_forget();
    strcache_init();
    types_init();
    dbus_info_init();
    return d;
}

void mappingdata_free(MappingData* data)
{
    vt::mapping::group_index_forget();
    vt::mapping::forget_pending_groups();
    if (data) {
        node_free(data->root);
        g_free(data);
    }
    dbus_info_destroy();
    types_destroy();
    strcache_destroy();
}

Node* mappingdata_get_root_node(MappingData* data)
{
    return data ? data->root : nullptr;
}

// Sets the upward link alone: the caller still has to put the node into the parent's children
// list. All other fields start out null.
Node* node_new(const char* name, Node* parent)
{
    auto* n = g_new0(Node, 1);
    n->parent = parent;
    n->name = g_strdup(name);
    return n;
}

// Does not unlink the node from its parent's children list; a caller releasing part of a tree must
// do that itself.
void node_free(Node* node)
{
    if (!node)
        return;
    // The index borrows node names as its keys, so it has to go before they are freed.
    vt::mapping::group_index_forget();
    std::vector<Node*> pending{node};
    while (!pending.empty()) {
        Node* n = pending.back();
        pending.pop_back();
        // With children A and B under the root and C under A, the release order is root, B, A, C.
        // A parent may go first because its children are already in pending.
        for (GSList* c = n->children; c; c = c->next)
            pending.push_back(static_cast<Node*>(c->data));
        node_free_own(n);
    }
}

Mapping* mapping_new(Node* parent, const char* name, const char* legacy_name)
{
    auto* m = g_new0(Mapping, 1);
    m->parent = parent;
    m->name = strcache_dup(name);
    m->legacy_name = strcache_dup(legacy_name);
    return m;
}

// The property, sync method and options belong to the mapping and go with it; its type is borrowed
// and stays.
void mapping_free(Mapping* mapping)
{
    if (!mapping)
        return;
    property_free(mapping->property);
    method_free(mapping->sync_method);
    option_list_free(mapping->legacy_options);
    g_free(mapping);
}

Property* property_new(ValueType* type, const char* dbus_name, const char* object,
                       const char* interface, const char* name)
{
    // g_new leaves the memory uninitialised, so a field added to Property must be given a value
    // here.
    auto* p = g_new(Property, 1);
    p->type = type;
    // The record is shared by all users of the same triple and owned by the cache, so
    // property_free leaves it alone.
    p->dbus_info = dbus_info_new(dbus_name, object, interface);
    p->name = strcache_dup(name);
    p->cacheable = 1;
    return p;
}

void property_free(Property* property)
{
    g_free(property);
}

Method* method_new(const char* dbus_name, const char* object, const char* interface,
                   const char* name)
{
    auto* m = g_new(Method, 1);
    m->dbus_info = dbus_info_new(dbus_name, object, interface);
    m->name = strcache_dup(name);
    return m;
}

void method_free(Method* method)
{
    g_free(method);
}

// The accessors of the records' fields: a get on an absent record gives the absent value (NULL,
// or 0 for a flag), a set on an absent record does nothing. VT_ACCESSORS makes both.
#define VT_GETTER(record, Type, field, Result, absent)                                             \
    Result record##_get_##field(Type* r)                                                           \
    {                                                                                              \
        return r ? r->field : absent;                                                              \
    }
#define VT_ACCESSORS(record, Type, field, Value, absent)                                           \
    VT_GETTER(record, Type, field, Value, absent)                                                  \
    void record##_set_##field(Type* r, Value value)                                                \
    {                                                                                              \
        if (r)                                                                                     \
            r->field = value;                                                                      \
    }

Node* mapping_get_parent_node(Mapping* m)
{
    return m ? m->parent : nullptr;
}
VT_GETTER(mapping, Mapping, name, const char*, nullptr)
VT_GETTER(mapping, Mapping, legacy_name, const char*, nullptr)
VT_ACCESSORS(mapping, Mapping, type, ValueType*, nullptr)
VT_ACCESSORS(mapping, Mapping, property, Property*, nullptr)
VT_ACCESSORS(mapping, Mapping, sync_method, Method*, nullptr)
VT_ACCESSORS(mapping, Mapping, legacy_options, GSList*, nullptr)

VT_ACCESSORS(node, Node, create_method, Method*, nullptr)
VT_ACCESSORS(node, Node, delete_method, Method*, nullptr)
VT_ACCESSORS(node, Node, get_method, Method*, nullptr)
VT_ACCESSORS(node, Node, set_method, Method*, nullptr)
VT_ACCESSORS(node, Node, list_method, Method*, nullptr)
VT_ACCESSORS(node, Node, sync_method, Method*, nullptr)
VT_ACCESSORS(node, Node, children, GSList*, nullptr)
VT_ACCESSORS(node, Node, mappings, GSList*, nullptr)
VT_ACCESSORS(node, Node, legacy_options, GSList*, nullptr)

VT_GETTER(property, Property, type, ValueType*, nullptr)
VT_GETTER(property, Property, dbus_info, DbusInfo*, nullptr)
VT_GETTER(property, Property, name, const char*, nullptr)
VT_ACCESSORS(property, Property, cacheable, int, 0)

VT_GETTER(method, Method, dbus_info, DbusInfo*, nullptr)
VT_GETTER(method, Method, name, const char*, nullptr)

#undef VT_ACCESSORS
#undef VT_GETTER

// The two words of a bool type, as new copies; NULL for another type.
static char* bool_text(const ValueType* t, bool want_true)
{
    if (!t || t->kind != TYPE_BOOL)
        return nullptr;
    return g_strdup(want_true ? t->truevalue : t->falsevalue);
}

char* mapping_get_truevalue(Mapping* m)
{
    return bool_text(m ? m->type : nullptr, true);
}
char* mapping_get_falsevalue(Mapping* m)
{
    return bool_text(m ? m->type : nullptr, false);
}
char* property_get_truevalue(Property* p)
{
    return bool_text(p ? p->type : nullptr, true);
}
char* property_get_falsevalue(Property* p)
{
    return bool_text(p ? p->type : nullptr, false);
}

// Comparisons.
int mapping_compare(const Mapping* a, const Mapping* b)
{
    return casecmp(a ? key_of(a) : nullptr, b ? key_of(b) : nullptr);
}

int mapping_compare_name(const Mapping* m, const char* name)
{
    return casecmp(m ? key_of(m) : nullptr, name);
}

// group_index_find takes 0 as a match, so this must agree with the case folding of its hash index.
int node_compare_name(const Node* n, const char* name)
{
    return casecmp(n ? n->name : nullptr, name);
}

// Option names compare byte for byte, so "Path" and "path" are different options, unlike group and
// parameter names.
int option_compare(const Option* a, const Option* b)
{
    return bytecmp(a ? a->name : nullptr, b ? b->name : nullptr);
}

int option_compare_name(const Option* o, const char* name)
{
    return bytecmp(o ? o->name : nullptr, name);
}

// The first option of that name wins. The text still belongs to the record's side, so the caller
// must not free it.
const char* option_get_value(GSList* options, const char* name)
{
    if (!name)
        return nullptr;
    for (GSList* l = options; l; l = l->next) {
        auto* o = static_cast<const Option*>(l->data);
        if (o && o->name && strcmp(o->name, name) == 0)
            return o->value;
    }
    return nullptr;
}

} // extern "C"
