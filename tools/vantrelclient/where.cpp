// where: which back end serves a parameter, and the mapping file that moves it.
//
// The mapping files are read first, each on its own, to learn which file and line define a name
// (the registry's tree does not record it); then the registry's tree says how the name is
// routed, and the daemon is asked directly whether it knows the name as well.
#include "backends.h"
#include "client.h"
#include "mapfiles.h"

#include "contract/dbus_names.h"
#include "contract/names.h"

#include <vantrel/registry.h>

#include <map>

namespace vtc {
namespace {

struct Place {
    std::string file;
    int line = 0;
    std::string changes; // the "changes" attribute of its <property>, "" when none
};

// How the cache service learns of a property's changes, from its "changes" attribute (which
// only valstashd and this command read; docs/watch.md): the text line and the JSON value.
std::pair<std::string, std::string> change_source(const std::string& attribute)
{
    if (attribute.empty() || attribute == "signals")
        return {"signals (PropertiesChanged)", "signals"};
    if (attribute == "writes")
        return {"never signals: watched for writes through valstashd only", "writes"};
    if (attribute.rfind("poll:", 0) == 0)
        return {"never signals: polled by valstashd every " + attribute.substr(5) + " ms",
                attribute};
    return {"signals (\"" + attribute + "\" is no change source valstashd knows)", "signals"};
}

// The key of a name as the registry reads it: put below "root" byte-wise first ("Root.X" is
// root.Root.X), letter case ignored only after that.
std::string absolute_key(const std::string& name)
{
    return lower(vt::contract::absolute_name(name));
}

// The group part of a parameter key without an instance number: root.cam.i3 -> root.cam.i.
std::string without_instance(const std::string& group)
{
    // Cuts trailing digits alone, so numbers earlier in the key stay: root.a1.b22 gives root.a1.b.
    // A group without a trailing number comes back unchanged.
    size_t end = group.size();
    while (end > 0 && group[end - 1] >= '0' && group[end - 1] <= '9')
        --end;
    return group.substr(0, end);
}

// Every place where a mapping file defines the parameter key (group key + "." + lower name).
std::map<std::string, std::vector<Place>> definitions()
{
    std::map<std::string, std::vector<Place>> places;
    for (const char* dir : {kSystemMappingDir, kWritableMappingDir})
        for (const auto& path : mapping_files_in(dir)) {
            const MappingFile f = read_mapping_file(path);
            for (const auto& g : f.root.children) {
                const std::string* gname = g.attribute("name");
                if (!gname || group_key(*gname).empty())
                    continue;
                for (const auto& p : g.children) {
                    const std::string* name = p.attribute("name");
                    const std::string* legacy = p.attribute("legacyname");
                    std::string changes;
                    for (const auto& child : p.children)
                        if (const std::string* c = child.attribute("changes");
                            c && child.name == "property")
                            changes = *c;
                    if (name && !name->empty())
                        places[group_key(*gname) + "." + lower(legacy ? *legacy : *name)].push_back(
                            {path, p.line, changes});
                }
            }
        }
    return places;
}

// A default Route means "not mapped"; the other fields carry meaning only once mapped is true.
struct Route {
    bool mapped = false;
    bool dynamic = false;
    std::string group; // the mapped group, e.g. root.Cam.I
    std::string service, object, interface, property, kind;
    std::vector<std::pair<std::string, std::string>> methods; // element, service method
};

// Copies the bus address into the route. Null info leaves the three strings empty, which route_of
// relies on when it tests r.service.
void dbus(Route& r, DbusInfo* info)
{
    if (!info)
        return;
    r.service = text_of(dbus_info_get_name(info));
    r.object = text_of(dbus_info_get_object(info));
    r.interface = text_of(dbus_info_get_interface(info));
}

Route route_of(const std::string& name)
{
    Route r;
    legacymapping_lock();
    if (Mapping* m = legacymapping_lookup(name.c_str())) {
        r.mapped = true;
        Node* node = mapping_get_parent_node(m);
        vt::GStringPtr group(node_get_full_group_name(node));
        r.group = group->str;
        if (Property* p = mapping_get_property(m)) {
            dbus(r, property_get_dbus_info(p));
            r.property = text_of(property_get_name(p));
        } else {
            // The cache service calls these fixed names on the group's object.
            r.dynamic = true;
            const struct {
                Method* method;
                const char* called;
            } methods[] = {{node_get_list_method(node), vt::contract::kGetConfigurations},
                           {node_get_create_method(node), vt::contract::kAddConfiguration},
                           {node_get_delete_method(node), vt::contract::kRemoveConfiguration},
                           {node_get_get_method(node), vt::contract::kGetConfigurationEntry},
                           {node_get_set_method(node), vt::contract::kSetConfigurationEntry}};
            for (const auto& mm : methods)
                if (mm.method) {
                    if (r.service.empty())
                        dbus(r, method_get_dbus_info(mm.method));
                    r.methods.emplace_back(mm.called, "");
                }
            r.interface = vt::contract::kLegacyInterface;
            r.property = text_of(mapping_get_name(m));
        }
    }
    legacymapping_unlock();
    if (r.mapped)
        r.kind = mapped_info(name).kind;
    return r;
}

// 1 when the daemon knows the name, 0 when it does not, -1 when it cannot be asked. Asked
// directly: the front would answer a mapped name from the cache service.
int legacy_knows(Client& c, const std::string& name)
{
    if (!backend_reachable(c, Backend::Legacy))
        return -1;
    int err = VANTREL_OK;
    vt::CharPtr value(legacy_cli_getCustomParam(name.c_str(), &c.options, &err));
    return err == VANTREL_ERR_NOT_FOUND ? 0 : 1;
}

constexpr const char* kShadowRule =
    "the mapping, whenever the mapping tree is loaded (vantrelclient loads it at start) and for "
    "tree reads and writes; a program that has not loaded it reaches the daemon first with "
    "string reads and writes; with legacyOnly, listings show the daemon's entry and writes of "
    "the name do nothing";

} // namespace

int cmd_where(Client& c)
{
    const auto places = definitions();
    load_mappings();
    int status = kExitOk;
    JsonWriter w;
    if (c.inv.json)
        w.begin_array();
    for (const auto& name : c.inv.operands) {
        const Route r = route_of(name);
        const size_t mark = c.errors.size();
        const int legacy = legacy_knows(c, name);
        std::vector<Place> defined;
        if (r.mapped) {
            const std::string key = absolute_key(name);
            const size_t dot = key.rfind('.');
            const std::string leaf = key.substr(dot + 1);
            for (const auto& g : {key.substr(0, dot), without_instance(key.substr(0, dot))})
                if (auto it = places.find(g + "." + leaf); it != places.end() && defined.empty())
                    defined = it->second;
        }
        // Said only when declared: a property signals unless its mapping says otherwise.
        const std::string changes = defined.empty() ? "" : defined.back().changes;
        const char* backend = r.mapped      ? (legacy == 1 ? "shadowed" : "mapped")
                              : legacy == 1 ? "legacy"
                              : legacy == 0 ? "unknown"
                                            : "unreachable";
        int s = kExitOk;
        if (!r.mapped && legacy != 1) {
            s = legacy == 0 ? c.fail(VANTREL_ERR_NOT_FOUND, Subject::Parameter, name)
                            : (require_backend(c, Backend::Legacy), kExitNoDaemon);
            if (status == kExitOk)
                status = s;
        }
        if (c.inv.json) {
            w.begin_object();
            w.member("name", name);
            w.member("backend", backend);
            if (s != kExitOk)
                write_error_member(w, s, c.error_since(mark, s));
            if (r.mapped) {
                w.member("group", r.group);
                w.member("service", r.service);
                w.member("object", r.object);
                w.member("interface", r.interface);
                w.member(r.dynamic ? "entry" : "property", r.property);
                w.member("type", r.kind);
                if (!r.dynamic && !changes.empty())
                    w.member("changes", change_source(changes).second);
                if (r.dynamic) {
                    w.key("methods");
                    w.begin_array();
                    for (const auto& m : r.methods)
                        w.string(m.first);
                    w.end_array();
                }
                w.key("files");
                w.begin_array();
                for (const auto& p : defined)
                    w.string(p.file + ":" + std::to_string(p.line));
                w.end_array();
                if (legacy == 1)
                    w.member("wins", kShadowRule);
            }
            w.end_object();
            c.out += w.take();
            c.flush_out();
            continue;
        }
        if (!r.mapped) {
            if (legacy == 1)
                c.out += name + ": legacy (the parameter daemon)\n";
            c.flush_out();
            continue;
        }
        c.out += name + ": " + backend +
                 (r.dynamic ? " (dynamic group " + r.group + ")" : std::string(" (D-Bus)")) + "\n";
        if (legacy == 1)
            c.out +=
                "  also known to the parameter daemon; wins: " + std::string(kShadowRule) + "\n";
        c.out += "  service    " + r.service + "\n  object     " + r.object + "\n  interface  " +
                 r.interface + "\n";
        if (r.dynamic) {
            std::string list;
            for (const auto& m : r.methods)
                list += (list.empty() ? "" : ", ") + m.first;
            c.out +=
                "  entry      " + r.property + " (" + r.kind + ")\n  methods    " + list + "\n";
        } else {
            c.out += "  property   " + r.property + " (" + r.kind + ")\n";
            if (!changes.empty())
                c.out += "  changes    " + change_source(changes).first + "\n";
        }
        for (const auto& p : defined)
            c.out += "  file       " + p.file + ":" + std::to_string(p.line) + "\n";
        c.flush_out();
    }
    if (c.inv.json) {
        w.end_array();
        c.out += w.take();
    }
    return status;
}

} // namespace vtc
