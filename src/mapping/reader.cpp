// The mapping file reader. A mapping file is a document element holding "group" and
// "dynamicgroup" elements; each names a group of the tree ("root.Network") and holds its
// parameters, the D-Bus methods of the group and its legacy options. The reader is lenient: a
// fault is logged as a warning and drops only the faulty element (or the rest of the element
// that holds it); what was read before stays in the tree. Several elements and several files
// may describe one group; their contents accumulate in one node.
//
// All messages are GLib warnings without a domain (vt::warn).
#include "mapping/compiled.h"
#include "mapping/group_index.h"
#include "mapping/internal.h"
#include "mapping/xmlnode.h"
#include "support/support.h"

#include <cstring>

using vt::mapping::XmlNode;

namespace {

using vt::warn;

// printf's "%s" is not given an absent text; this is what glibc would print for one.
const char* shown(const char* s)
{
    return s ? s : "(null)";
}

bool is(const XmlNode* e, const char* name)
{
    return strcmp(xmlnode_get_name(e), name) == 0;
}

const char* attr(const XmlNode* e, const char* name)
{
    return xmlnode_get_attribute_value(e, name);
}

// The lower-cased parameter name of the messages, made only when a message needs it.
class LowerName {
  public:
    explicit LowerName(const char* name) : name_(name) {}
    ~LowerName() { g_free(lower_); }
    LowerName(const LowerName&) = delete;
    LowerName& operator=(const LowerName&) = delete;
    const char* get()
    {
        if (!lower_ && name_)
            lower_ = g_ascii_strdown(name_, -1);
        return lower_;
    }

  private:
    const char* name_;
    char* lower_ = nullptr;
};

struct MappingOwner {
    Mapping* m;
    ~MappingOwner() { mapping_free(m); }
    Mapping* release()
    {
        Mapping* r = m;
        m = nullptr;
        return r;
    }
};

Method* deserialize_method(const XmlNode* e)
{
    return method_new(attr(e, "dbus"), attr(e, "object"), attr(e, "interface"), attr(e, "name"));
}

ValueType* deserialize_bool_type(const XmlNode* e)
{
    const char* t = attr(e, "truevalue");
    const char* f = attr(e, "falsevalue");
    if (t && f)
        return bool_type_new(t, f);
    warn("Got bad bool type");
    return nullptr;
}

ValueType* deserialize_type(const XmlNode* e)
{
    const char* kind = attr(e, "type");
    if (kind && strcmp(kind, "bool") == 0) {
        ValueType* t = deserialize_bool_type(e);
        if (!t)
            warn("Failed to deserialize bool type");
        return t;
    }
    if (kind && strcmp(kind, "int") == 0)
        return int_type_new();
    if (kind && strcmp(kind, "string") == 0)
        return string_type_new();
    if (kind && strcmp(kind, "string_utf8") == 0)
        return string_utf8_type_new();
    warn("Bad or no type provided in element %s", "type");
    return nullptr;
}

// The options of a legacyoptions element, newest first; nullptr when there are none or when one
// of them is faulty.
GSList* deserialize_legacy_options(const XmlNode* first_child)
{
    GSList* options = nullptr;
    for (const XmlNode* c = first_child; c; c = xmlnode_get_next_sibling(c)) {
        if (!is(c, "legacyoption")) {
            warn("Bad element '%s' in element '%s'", xmlnode_get_name(c), "legacyoptions");
            continue;
        }
        const char* name = attr(c, "name");
        const char* value = attr(c, "value");
        if (!name || !value) {
            warn("Bad element %s: missing name of value", "legacyoption");
            vt::mapping::option_list_free(options);
            return nullptr;
        }
        if (g_slist_find_custom(options, name, [](gconstpointer o, gconstpointer n) {
                return option_compare_name(static_cast<const Option*>(o),
                                           static_cast<const char*>(n));
            })) {
            warn("Found multiple instances of option: '%s'", name);
            vt::mapping::option_list_free(options);
            return nullptr;
        }
        options = g_slist_prepend(options, vt::mapping::option_new(name, value));
    }
    return options;
}

Property* deserialize_property(const XmlNode* e, LowerName& lname)
{
    ValueType* type = nullptr;
    bool failed = false;
    for (const XmlNode* c = xmlnode_get_first_child(e); c && !failed;
         c = xmlnode_get_next_sibling(c)) {
        if (!is(c, "type"))
            continue;
        if (type) {
            warn("Found multiple %s elements in %s element", "type", "property");
            failed = true;
            break;
        }
        type = deserialize_type(c);
        failed = !type;
    }
    if (failed || !type) {
        warn("Failed to deserialize type for property");
        warn("Failed to deserialize property for param '%s'", shown(lname.get()));
        return nullptr;
    }
    return property_new(type, attr(e, "dbus"), attr(e, "object"), attr(e, "interface"),
                        attr(e, "name"));
}

int compare_mapping_name(gconstpointer m, gconstpointer name)
{
    return mapping_compare_name(static_cast<const Mapping*>(m), static_cast<const char*>(name));
}

int compare_mappings(gconstpointer a, gconstpointer b)
{
    return mapping_compare(static_cast<const Mapping*>(a), static_cast<const Mapping*>(b));
}

// How far the child elements of a parameter element were read.
enum class ChildrenRead {
    complete,
    stopped, // a faulty child: the children after it are not read, the parameter may still stand
    dropped, // a repeated child element: the whole parameter is thrown away
};

ChildrenRead deserialize_parameter_children(Mapping* m, const XmlNode* e, LowerName& lname)
{
    bool seen_property = false, seen_options = false, seen_sync = false, seen_type = false;
    auto duplicate = [&](const char* element) {
        warn("Found multiple %s elements in %s element '%s'", element, "parameter", lname.get());
        return ChildrenRead::dropped;
    };
    for (const XmlNode* c = xmlnode_get_first_child(e); c; c = xmlnode_get_next_sibling(c)) {
        if (is(c, "property")) {
            if (seen_property)
                return duplicate("property");
            seen_property = true;
            Property* p = deserialize_property(c, lname);
            if (!p)
                return ChildrenRead::stopped;
            mapping_set_property(m, p);
        } else if (is(c, "legacyoptions")) {
            if (seen_options)
                return duplicate("legacyoptions");
            seen_options = true;
            GSList* options = deserialize_legacy_options(xmlnode_get_first_child(c));
            if (!options) {
                warn("Failed to deserialize legacy options for param '%s'", lname.get());
                return ChildrenRead::stopped;
            }
            mapping_set_legacy_options(m, options);
        } else if (is(c, "syncmethod")) {
            if (seen_sync)
                return duplicate("syncmethod");
            seen_sync = true;
            mapping_set_sync_method(m, deserialize_method(c));
        } else if (is(c, "type")) {
            if (seen_type)
                return duplicate("type");
            seen_type = true;
            ValueType* t = deserialize_type(c);
            if (!t) {
                warn("Failed to deserialize type for param '%s'", lname.get());
                return ChildrenRead::stopped;
            }
            mapping_set_type(m, t);
        }
    }
    return ChildrenRead::complete;
}

// A new parameter whose legacy name is the key of an older one replaces it. Without a legacy
// name the key is the name, which the caller already found in no mapping.
void add_mapping(Node* node, MappingOwner& m, const char* legacy_name)
{
    GSList* mappings = node_get_mappings(node);
    GSList* old = legacy_name ? g_slist_find_custom(mappings, m.m, compare_mappings) : nullptr;
    if (old) {
        mapping_free(static_cast<Mapping*>(old->data));
        mappings = g_slist_delete_link(mappings, old);
    }
    node_set_mappings(node, g_slist_prepend(mappings, m.release()));
}

void deserialize_parameter(Node* node, const XmlNode* e, bool dynamic)
{
    // A group of a tree from a compiled form gets its own parameters first (mapping/compiled.h),
    // so that this file's parameters meet them as they would after parsing.
    if (vt::mapping::reader_makes_groups())
        vt::mapping::build_group(node);
    const char* name = attr(e, "name");
    const char* legacy_name = attr(e, "legacyname");
    const char* cacheable = attr(e, "cacheable");
    LowerName lname(name);
    if (!name || !*name) {
        warn("Bad parameter name: %s", shown(lname.get()));
        return;
    }
    if (g_slist_find_custom(node_get_mappings(node), name, compare_mapping_name)) {
        warn("Parameter '%s' already exists, ignoring entry", name);
        return;
    }

    MappingOwner m{mapping_new(node, name, legacy_name)};
    ChildrenRead read = deserialize_parameter_children(m.m, e, lname);
    if (read == ChildrenRead::dropped)
        return;

    Property* property = mapping_get_property(m.m);
    if (read == ChildrenRead::complete && property && cacheable)
        property_set_cacheable(property, strcmp(cacheable, "true") == 0);

    if (dynamic && !mapping_get_type(m.m)) {
        warn("Got mapping for dynamic group without type, throwing away");
        return;
    }
    if (!dynamic && !property) {
        warn("Got mapping without property, throwing away");
        return;
    }
    add_mapping(node, m, legacy_name);
}

// The node of a dotted group name below root, made on demand; nullptr for a bad name.
Node* find_or_make_group(Node* root, const char* group_name)
{
    const char* dot = strchr(group_name, '.');
    Node* current = root;
    while (dot) {
        const char* part = dot + 1;
        dot = strchr(part, '.');
        vt::CharPtr name(dot ? g_strndup(part, size_t(dot - part)) : g_strdup(part));
        if (Node* found = vt::mapping::group_index_find(current, name.get())) {
            current = found;
            continue;
        }
        Node* child = node_new(name.get(), current);
        node_set_children(current, g_slist_prepend(node_get_children(current), child));
        vt::mapping::group_index_added(current, child);
        current = child;
    }
    return current;
}

// The six method elements of a group and the node field each one fills.
struct GroupMethod {
    const char* element;
    Method* (*get)(Node*);
    void (*set)(Node*, Method*);
};
constexpr GroupMethod kGroupMethods[] = {
    {"addmethod", node_get_create_method, node_set_create_method},
    {"removemethod", node_get_delete_method, node_set_delete_method},
    {"getmethod", node_get_get_method, node_set_get_method},
    {"setmethod", node_get_set_method, node_set_set_method},
    {"listmethod", node_get_list_method, node_set_list_method},
    {"syncmethod", node_get_sync_method, node_set_sync_method},
};
constexpr size_t kMethodCount = sizeof(kGroupMethods) / sizeof(kGroupMethods[0]);

void deserialize_group(Node* root, const XmlNode* e)
{
    bool dynamic = is(e, "dynamicgroup");
    const char* group_name = attr(e, "name");
    if (!group_name || g_ascii_strncasecmp(group_name, "root", 4) != 0) {
        warn("Bad group name: '%s', skipping mapping", shown(group_name));
        return;
    }
    Node* node = find_or_make_group(root, group_name);

    bool seen_method[kMethodCount] = {};
    bool seen_options = false;
    for (const XmlNode* c = xmlnode_get_first_child(e); c; c = xmlnode_get_next_sibling(c)) {
        if (is(c, "group") || is(c, "dynamicgroup")) {
            warn("Group within group is not allowed: %s", xmlnode_get_name(c));
            continue;
        }
        if (is(c, "parameter") || is(c, "dynamicparameter")) {
            deserialize_parameter(node, c, dynamic);
            continue;
        }
        if (is(c, "legacyoptions")) {
            if (seen_options) {
                warn("Found multiple %s elements in %s group '%s'", "legacyoptions", "dynamicgroup",
                     group_name);
                return;
            }
            seen_options = true;
            GSList* options = deserialize_legacy_options(xmlnode_get_first_child(c));
            if (!options) {
                warn("Failed to deserialize legacy options for group '%s'", group_name);
                return;
            }
            vt::mapping::option_list_free(node_get_legacy_options(node));
            node_set_legacy_options(node, options);
            continue;
        }
        for (size_t i = 0; i < kMethodCount; ++i) {
            const GroupMethod& gm = kGroupMethods[i];
            if (!is(c, gm.element))
                continue;
            if (seen_method[i]) {
                warn("Found multiple %s elements in %s group '%s'", gm.element, "dynamicgroup",
                     group_name);
                return;
            }
            seen_method[i] = true;
            method_free(gm.get(node));
            gm.set(node, deserialize_method(c));
            break;
        }
    }
}

} // namespace

extern "C" void mapping_deserialize_xml_file(Node* root, const char* path)
{
    if (!root || !path)
        return;
    XmlNode* doc = xmlnode_load_file(path);
    if (!doc)
        return;
    const XmlNode* first = xmlnode_get_first_child(doc);
    if (!first)
        warn("There are no expressions in the xml");
    for (const XmlNode* e = first; e; e = xmlnode_get_next_sibling(e)) {
        if (!is(e, "group") && !is(e, "dynamicgroup")) {
            warn("Element on level 2 wasn't named group or dynamicgroup: %s", xmlnode_get_name(e));
            continue;
        }
        deserialize_group(root, e);
    }
    xmlnode_free_tree(doc);
}
