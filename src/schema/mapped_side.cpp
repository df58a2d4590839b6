// The mapped side of the schema: entries from the mapping tree under the registry lock, with
// the caller's rights from the "accessControl" options, the write-only rule and the integer
// bounds of the "type" option, and the instances of dynamic groups asked of the cache service.
//
// The mapping records carry no descriptions, units, labels or lines, and the exported reader
// ignores what it does not know; so the schema reads the mapping files once more, itself, with
// expat: each group and parameter element's line, its "description" and "unit" attributes and
// its <label value="..." text="..."/> children (docs/mapping-files.md, "Annotations"). The files
// come from the two mapping directories, in the registry's order (shipped, then writable); the
// first element of a name gives its line, a later one's annotations replace earlier ones.
#include "schema/schema_internal.h"

#include <vantrel/cache.h>
#include <vantrel/mapping.h>

#include "contract/paths.h"
#include "contract/writeonly.h"
#include "registry/registry_core.h"
#include "support/support.h"

#include <expat.h>
#include <glib.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace vt::schema {

namespace {

// ---- the annotation pass ----------------------------------------------------------------------

struct Note {
    std::string file;
    unsigned line = 0;
    std::string description;
    std::string unit;
    std::vector<std::pair<std::string, std::string>> labels;
};
using Notes = std::map<std::string, Note>;

// A mapping file's group name as the registry reads it: "root" and whatever follows the first
// component, lower case (groups are matched without regard to case).
std::string group_key(const char* name)
{
    std::string_view n(name);
    const size_t dot = n.find('.');
    std::string key = "root";
    if (dot != std::string_view::npos)
        key += n.substr(dot);
    for (char& c : key)
        c = static_cast<char>(g_ascii_tolower(c));
    return key;
}

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(g_ascii_tolower(c));
    return s;
}

const char* attr(const XML_Char** atts, const char* name)
{
    for (const XML_Char** a = atts; a && *a; a += 2)
        if (std::strcmp(a[0], name) == 0)
            return a[1];
    return nullptr;
}

struct Pass {
    XML_Parser parser = nullptr;
    const std::string* file = nullptr;
    Notes* notes = nullptr;
    unsigned depth = 0;
    std::string group;     // key of the open group element, empty outside
    std::string parameter; // key of the open parameter element, empty outside
    unsigned parameter_depth = 0;
    bool refused = false;

    void note_at(const std::string& key, const XML_Char** atts)
    {
        Note n;
        n.file = *file;
        n.line = static_cast<unsigned>(XML_GetCurrentLineNumber(parser));
        if (const char* d = attr(atts, "description"))
            n.description = d;
        if (const char* u = attr(atts, "unit"))
            n.unit = u;
        (*notes)[key] = std::move(n);
    }
};

void on_start(void* data, const XML_Char* name, const XML_Char** atts)
{
    auto* p = static_cast<Pass*>(data);
    ++p->depth;
    if (p->depth == 2 && (!std::strcmp(name, "group") || !std::strcmp(name, "dynamicgroup"))) {
        const char* g = attr(atts, "name");
        if (g && g_ascii_strncasecmp(g, "root", 4) == 0) {
            p->group = group_key(g);
            p->note_at(p->group, atts);
        }
        return;
    }
    if (p->depth == 3 && !p->group.empty() &&
        (!std::strcmp(name, "parameter") || !std::strcmp(name, "dynamicparameter"))) {
        const char* legacy = attr(atts, "legacyname");
        const char* own = attr(atts, "name");
        const char* key = legacy ? legacy : own;
        if (key && *key) {
            p->parameter = p->group + "." + lower(key);
            p->parameter_depth = p->depth;
            p->note_at(p->parameter, atts);
        }
        return;
    }
    if (p->depth == 4 && !p->parameter.empty() && !std::strcmp(name, "label")) {
        const char* value = attr(atts, "value");
        const char* text = attr(atts, "text");
        if (value && text) {
            auto& labels = (*p->notes)[p->parameter].labels;
            labels.erase(std::remove_if(labels.begin(), labels.end(),
                                        [&](const auto& l) { return l.first == value; }),
                         labels.end());
            labels.emplace_back(value, text);
        }
    }
}

void on_end(void* data, const XML_Char*)
{
    auto* p = static_cast<Pass*>(data);
    if (p->depth == p->parameter_depth) {
        p->parameter.clear();
        p->parameter_depth = 0;
    }
    if (p->depth == 2)
        p->group.clear();
    --p->depth;
}

// A document that declares entities is not read at all, as the mapping reader refuses it.
void on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
               const XML_Char*, const XML_Char*, const XML_Char*)
{
    auto* p = static_cast<Pass*>(data);
    p->refused = true;
    XML_StopParser(p->parser, XML_FALSE);
}

constexpr gsize kMaxMappingFileBytes = 64u << 20;

void read_file(const std::string& path, Notes* notes)
{
    char* content = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(path.c_str(), &content, &size, nullptr))
        return;
    vt::CharPtr owner(content);
    if (size > kMaxMappingFileBytes)
        return;
    Notes mine;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser)
        return;
    Pass pass;
    pass.parser = parser;
    pass.file = &path;
    pass.notes = &mine;
    XML_SetUserData(parser, &pass);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetEntityDeclHandler(parser, on_entity);
    const bool ok = XML_Parse(parser, content, static_cast<int>(size), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    if (!ok || pass.refused)
        return;
    // The first element of a name is where it is declared; what a later one says of its
    // description, unit or labels replaces what was said before.
    for (auto& [key, note] : mine) {
        auto [at, fresh] = notes->try_emplace(key, note);
        if (fresh)
            continue;
        Note& into = at->second;
        if (!note.description.empty())
            into.description = std::move(note.description);
        if (!note.unit.empty())
            into.unit = std::move(note.unit);
        if (!note.labels.empty())
            into.labels = std::move(note.labels);
    }
}

Notes read_notes()
{
    Notes notes;
    for (const char* dir : vt::contract::kMappingDirs) {
        GDir* d = g_dir_open(dir, 0, nullptr);
        if (!d)
            continue;
        std::vector<std::string> files;
        while (const char* entry = g_dir_read_name(d))
            if (g_str_has_suffix(entry, ".xml"))
                files.push_back(std::string(dir) + "/" + entry);
        g_dir_close(d);
        std::sort(files.begin(), files.end());
        for (const auto& f : files)
            if (g_file_test(f.c_str(), G_FILE_TEST_IS_REGULAR))
                read_file(f, &notes);
    }
    return notes;
}

// ---- entries from the tree --------------------------------------------------------------------

// The custom type names of the legacy texts a bool travels as.
struct BoolRow {
    const char* truevalue;
    const char* falsevalue;
    const char* type;
};
constexpr BoolRow kBoolTypes[] = {
    {"yes", "no", "yes_no"},
    {"on", "off", "cenum_on_off"},
    {"true", "false", "cenum_true_false"},
    {"high", "low", "high_low"},
};

std::string full_name(Node* node)
{
    GString* s = node_get_full_group_name(node);
    std::string out(s->str, s->len);
    g_string_free(s, TRUE);
    return out;
}

struct Walk {
    const vt::registry::RegistryLock& lock;
    const Rights& rights;
    const Notes& notes;
    std::deque<Entry>* out;

    void annotate(Entry* e, const std::string& key) const
    {
        auto it = notes.find(lower(key));
        if (it == notes.end())
            return;
        e->file = it->second.file;
        e->line = it->second.line;
        e->description = it->second.description;
        e->unit = it->second.unit;
        e->labels = it->second.labels;
    }

    void parameter(Mapping* m, const std::string& name) const
    {
        Entry e;
        e.backend = VANTREL_SCHEMA_MAPPED;
        e.kind = VANTREL_SCHEMA_PARAMETER;
        e.name = name;
        Property* prop = mapping_get_property(m);
        ValueType* type = prop ? property_get_type(prop) : mapping_get_type(m);
        const unsigned kind = type ? static_cast<unsigned>(type->kind) : ~0u;
        GSList* options = mapping_get_legacy_options(m);
        const char* access = option_get_value(options, "accessControl");
        const char* type_option = option_get_value(options, "type");
        if (kind == TYPE_INT) {
            e.type = "int";
        } else if (kind == TYPE_STRING || kind == TYPE_STRING_UTF8) {
            e.type = "string";
        } else if (kind == TYPE_BOOL) {
            e.type = "bool";
            for (const auto& row : kBoolTypes)
                if (type->truevalue && type->falsevalue &&
                    !std::strcmp(type->truevalue, row.truevalue) &&
                    !std::strcmp(type->falsevalue, row.falsevalue))
                    e.type = row.type;
            e.constraint = VANTREL_SCHEMA_OPTIONS;
            e.options = {type->truevalue ? type->truevalue : "",
                         type->falsevalue ? type->falsevalue : ""};
        }
        // The mapped path reads "writeonly" and integer bounds of the option, nothing more.
        if (type_option && std::strncmp(type_option, "int:", 4) == 0 &&
            (kind == TYPE_INT || kind == TYPE_STRING || kind == TYPE_STRING_UTF8))
            apply_type_option(&e, type_option);
        e.write_only = vt::contract::is_writeonly_type(type_option);
        e.read = rights.may(VANTREL_ACCESS_READ, access);
        e.write = rights.may(VANTREL_ACCESS_WRITE, access);
        // Properties signal their changes; entries of dynamic groups are seen as written.
        e.watch = prop ? VANTREL_SCHEMA_WATCH_EVENTS : VANTREL_SCHEMA_WATCH_WRITES_ONLY;
        const char* own = mapping_get_legacy_name(m);
        annotate(&e,
                 full_name(mapping_get_parent_node(m)) + "." + (own ? own : mapping_get_name(m)));
        out->push_back(std::move(e));
    }

    bool instances(Node* node, std::vector<int>* numbers) const
    {
        GSList* list = nullptr;
        GError* error = nullptr;
        if (!valstash_get_dyn_group_list(node, &list, &error)) {
            g_clear_error(&error);
            return false;
        }
        for (GSList* n = list; n; n = n->next)
            numbers->push_back(GPOINTER_TO_INT(n->data));
        g_slist_free(list);
        std::sort(numbers->begin(), numbers->end());
        return true;
    }

    void instance(Node* node, int number, bool subtree) const
    {
        const std::string dyn = full_name(node);
        Entry e;
        e.backend = VANTREL_SCHEMA_MAPPED;
        e.kind = VANTREL_SCHEMA_INSTANCE;
        e.name = dyn + std::to_string(number);
        e.read = true;
        e.del = rights.may(VANTREL_ACCESS_DELETE,
                           option_get_value(node_get_legacy_options(node), "accessControl"));
        e.watch = VANTREL_SCHEMA_WATCH_WRITES_ONLY;
        annotate(&e, dyn);
        out->push_back(std::move(e));
        if (!subtree)
            return;
        for (GSList* m = node_get_mappings(node); m; m = m->next) {
            auto* mapping = static_cast<Mapping*>(m->data);
            vt::CharPtr name(mapping_get_full_param_path_insert_index(mapping, number));
            parameter(mapping, name.get());
        }
    }

    void group(Node* node, bool subtree) const
    {
        const std::string name = full_name(node);
        Entry e;
        e.backend = VANTREL_SCHEMA_MAPPED;
        e.name = name;
        e.read = true;
        annotate(&e, name);
        const bool dynamic = node_get_list_method(node) != nullptr;
        if (dynamic) {
            e.kind = VANTREL_SCHEMA_DYNAMIC_GROUP;
            const char* access = option_get_value(node_get_legacy_options(node), "accessControl");
            e.create = rights.may(VANTREL_ACCESS_CREATE, access);
            e.del = rights.may(VANTREL_ACCESS_DELETE, access);
            e.watch = VANTREL_SCHEMA_WATCH_WRITES_ONLY;
        } else {
            e.kind = VANTREL_SCHEMA_GROUP;
        }
        out->push_back(std::move(e));
        if (!subtree)
            return;
        if (dynamic) {
            std::vector<int> numbers;
            if (instances(node, &numbers))
                for (int n : numbers)
                    instance(node, n, true);
        } else {
            for (GSList* m = node_get_mappings(node); m; m = m->next) {
                auto* mapping = static_cast<Mapping*>(m->data);
                vt::CharPtr full(mapping_get_full_param_path(mapping));
                parameter(mapping, full.get());
            }
        }
        for (GSList* c = node_get_children(node); c; c = c->next)
            group(static_cast<Node*>(c->data), true);
    }
};

// The instance number that name gives its dynamic group's node (name is the instance or lies
// in it: "root.Event.E3" or "root.Event.E3.Delay"), or -1.
int instance_of(const std::string& name, const std::string& dyn)
{
    if (name.size() <= dyn.size() || g_ascii_strncasecmp(name.c_str(), dyn.c_str(), dyn.size()))
        return -1;
    size_t i = dyn.size();
    const size_t digits = i;
    int n = 0;
    while (i < name.size() && g_ascii_isdigit(name[i]) && n < 100000000)
        n = n * 10 + (name[i++] - '0');
    if (i == digits || (i < name.size() && name[i] != '.'))
        return -1;
    return n;
}

} // namespace

Found describe_mapped(const std::string& name, bool subtree, const Caller& caller,
                      std::deque<Entry>* out)
{
    vt::registry::RegistryLock lock;
    Mapping* m = vt::registry::lookup(lock, name.c_str());
    Node* node = m ? nullptr : vt::registry::group_node(lock, name.c_str());
    if (!m && !node)
        return Found::no;
    // The walk below reads the node and mapping lists directly: a tree built per group from a
    // compiled form is made whole first.
    vt::registry::make_whole(lock);
    const Notes notes = read_notes();
    Rights rights(caller);
    Walk walk{lock, rights, notes, out};
    if (m) {
        Node* parent = mapping_get_parent_node(m);
        if (!node_get_list_method(parent) || mapping_get_property(m)) {
            vt::CharPtr full(mapping_get_full_param_path(m));
            if (g_ascii_strcasecmp(full.get(), name.c_str()) != 0 && !node_get_list_method(parent))
                return Found::no;
            walk.parameter(m, node_get_list_method(parent) ? name : std::string(full.get()));
            return Found::yes;
        }
        const int number = instance_of(name, full_name(parent));
        std::vector<int> numbers;
        if (number < 0 || !walk.instances(parent, &numbers) ||
            !std::binary_search(numbers.begin(), numbers.end(), number))
            return Found::no;
        vt::CharPtr full(mapping_get_full_param_path_insert_index(m, number));
        walk.parameter(m, full.get());
        return Found::yes;
    }
    const std::string node_name = full_name(node);
    if (g_ascii_strcasecmp(node_name.c_str(), name.c_str()) == 0 || !node_get_list_method(node)) {
        walk.group(node, subtree);
        return Found::yes;
    }
    const int number = instance_of(name, node_name);
    std::vector<int> numbers;
    if (number < 0 || !walk.instances(node, &numbers) ||
        !std::binary_search(numbers.begin(), numbers.end(), number))
        return Found::no;
    walk.instance(node, number, subtree);
    return Found::yes;
}

} // namespace vt::schema
