// The declared targets and their rights, indexed from the library's mapping tree.
#include "policy.h"

#include "vlog.h"

#include "contract/dbus_names.h"
#include "contract/paths.h"
#include "contract/writeonly.h"

#include <vantrel/auth.h>
#include <vantrel/mapping.h>
#include <vantrel/registry.h>

#include <cstring>

namespace vsd {

namespace {

using vt::contract::kLegacyInterface;
using vt::contract::kMappingDirs;
constexpr const char* kSyncMethod = vt::contract::kSync;
constexpr const char* kGroupFile = "/etc/group";
// Changes come in bursts (a file written in pieces, several files installed): one reload after
// the burst.
constexpr guint kReloadDelayMs = 100;

std::string join(std::initializer_list<const char*> parts)
{
    std::string k;
    bool first = true;
    for (const char* p : parts) {
        if (!first)
            k.push_back('\0');
        first = false;
        k += p;
    }
    return k;
}

Rule rule_of(std::string name, GSList* options)
{
    const char* access = option_get_value(options, "accessControl");
    return Rule{std::move(name), access ? access : "",
                vt::contract::is_writeonly_type(option_get_value(options, "type"))};
}

using Index = std::array<std::unordered_map<std::string, Declared>, 6>;

void add(Index& index, Target target, const std::string& key, const Rule& rule,
         const std::string& sync)
{
    Declared& d = index[size_t(target)][key];
    d.rules.push_back(rule);
    if (!sync.empty())
        d.sync_methods.insert(sync);
}

// The service and object of a method, when it has both (the library sends nothing otherwise).
bool destination(Method* method, const char** service, const char** object)
{
    DbusInfo* info = method ? method_get_dbus_info(method) : nullptr;
    *service = info ? dbus_info_get_name(info) : nullptr;
    *object = info ? dbus_info_get_object(info) : nullptr;
    return *service && *object;
}

// The sync items a write carries for a sync method: in a property write the method's own
// interface and name when it has them, in a group request always the legacy interface's Sync.
std::string sync_of(Method* method, bool own_names)
{
    const char *service, *object;
    if (!destination(method, &service, &object))
        return {};
    const char* interface =
        own_names ? dbus_info_get_interface(method_get_dbus_info(method)) : nullptr;
    const char* name = own_names ? method_get_name(method) : nullptr;
    return Policy::sync_key(service, object, interface ? interface : kLegacyInterface,
                            name ? name : kSyncMethod);
}

void add_group_method(Index& index, Target target, Method* method, const Rule& rule,
                      const std::string& sync)
{
    const char *service, *object;
    if (destination(method, &service, &object))
        add(index, target, Policy::group_key(service, object), rule, sync);
}

void index_node(Node* node, Index& index)
{
    GString* group_name = node_get_full_group_name(node);
    const std::string group = group_name->str;
    g_string_free(group_name, TRUE);
    const Rule group_rule = rule_of(group, node_get_legacy_options(node));
    const std::string group_sync = sync_of(node_get_sync_method(node), false);
    add_group_method(index, Target::List, node_get_list_method(node), group_rule, {});
    add_group_method(index, Target::Add, node_get_create_method(node), group_rule, group_sync);
    add_group_method(index, Target::Remove, node_get_delete_method(node), group_rule, group_sync);

    const char *get_service, *get_object, *set_service, *set_object;
    const bool gets = destination(node_get_get_method(node), &get_service, &get_object);
    const bool sets = destination(node_get_set_method(node), &set_service, &set_object);
    for (GSList* l = node_get_mappings(node); l; l = l->next) {
        auto* m = static_cast<Mapping*>(l->data);
        const char* name = mapping_get_name(m);
        const char* legacy = mapping_get_legacy_name(m);
        if (!name)
            continue;
        const Rule rule =
            rule_of(group + "." + (legacy ? legacy : name), mapping_get_legacy_options(m));
        if (Property* p = mapping_get_property(m)) {
            DbusInfo* info = property_get_dbus_info(p);
            const char* service = info ? dbus_info_get_name(info) : nullptr;
            const char* object = info ? dbus_info_get_object(info) : nullptr;
            const char* interface = info ? dbus_info_get_interface(info) : nullptr;
            const char* property = property_get_name(p);
            if (service && object && interface && property)
                add(index, Target::Property,
                    Policy::property_key(service, object, interface, property), rule,
                    sync_of(mapping_get_sync_method(m), true));
        }
        if (gets)
            add(index, Target::GetEntry, Policy::entry_key(get_service, get_object, name), rule,
                {});
        if (sets)
            add(index, Target::SetEntry, Policy::entry_key(set_service, set_object, name), rule,
                group_sync);
    }
    for (GSList* l = node_get_children(node); l; l = l->next)
        index_node(static_cast<Node*>(l->data), index);
}

} // namespace

Policy::Policy() = default;

Policy::~Policy()
{
    if (reload_source_)
        g_source_remove(reload_source_);
    for (GFileMonitor* m : monitors_) {
        g_signal_handlers_disconnect_by_data(m, this);
        g_file_monitor_cancel(m);
        g_object_unref(m);
    }
    legacymapping_cleanup();
    auth_cleanup();
}

void Policy::start()
{
    load();
    for (const char* dir : kMappingDirs)
        watch(dir, true, false);
    watch(kGroupFile, false, true);
}

void Policy::load()
{
    Index index;
    legacymapping_lock();
    // Always a fresh read of both directories: the registry itself watches only the writable one.
    legacymapping_cleanup();
    // Watch the writable directory, keep the tree loaded (reread at once on a change there),
    // rebuild the user table when the password database changes.
    if (MappingData* data = legacymapping_init(1, 1, 1))
        index_node(mappingdata_get_root_node(data), index);
    legacymapping_unlock();
    index_ = std::move(index);
    logmsg(LOG_INFO, "Mappings declare %zu properties, %zu group entries and %zu dynamic groups",
           index_[size_t(Target::Property)].size(),
           index_[size_t(Target::GetEntry)].size() + index_[size_t(Target::SetEntry)].size(),
           index_[size_t(Target::List)].size());
}

void Policy::watch(const char* path, bool directory, bool group_database)
{
    GFile* file = g_file_new_for_path(path);
    GError* error = nullptr;
    GFileMonitor* m =
        directory ? g_file_monitor_directory(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, &error)
                  : g_file_monitor_file(file, G_FILE_MONITOR_NONE, nullptr, &error);
    g_object_unref(file);
    if (!m) {
        logmsg(LOG_WARNING, "Cannot watch %s: %s", path, error ? error->message : "no monitor");
        g_clear_error(&error);
        return;
    }
    g_signal_connect(m, "changed",
                     group_database ? G_CALLBACK(on_group_changed) : G_CALLBACK(on_changed), this);
    monitors_.push_back(m);
}

void Policy::on_changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer self)
{
    auto* p = static_cast<Policy*>(self);
    if (p->reload_source_)
        g_source_remove(p->reload_source_);
    p->reload_source_ = g_timeout_add(
        kReloadDelayMs,
        [](gpointer self) -> gboolean {
            auto* p = static_cast<Policy*>(self);
            p->reload_source_ = 0;
            p->load();
            return G_SOURCE_REMOVE;
        },
        p);
}

void Policy::on_group_changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer)
{
    // The library rebuilds its user table when the password database changes; group
    // membership lives in the group database.
    auth_cleanup();
    auth_init();
}

const Declared* Policy::find(Target target, const std::string& key) const
{
    const auto& map = index_[size_t(target)];
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

std::string Policy::property_key(const std::string& service, const std::string& object,
                                 const std::string& interface, const std::string& property)
{
    return join({service.c_str(), object.c_str(), interface.c_str(), property.c_str()});
}

std::string Policy::entry_key(const std::string& service, const std::string& object,
                              const std::string& entry)
{
    return join({service.c_str(), object.c_str(), entry.c_str()});
}

std::string Policy::group_key(const std::string& service, const std::string& object)
{
    return join({service.c_str(), object.c_str()});
}

std::string Policy::sync_key(const std::string& service, const std::string& object,
                             const std::string& interface, const std::string& method)
{
    return join({service.c_str(), object.c_str(), interface.c_str(), method.c_str()});
}

const Rule* Policy::refusing_rule(const Declared& d, Mode mode, uid_t uid)
{
    if (uid == 0)
        return nullptr;
    GList* groups = auth_get_grouplist_for_uid(unsigned(uid));
    const Rule* refused = nullptr;
    for (const Rule& r : d.rules) {
        if (!auth_verify_access(unsigned(mode), r.access.c_str(), groups)) {
            refused = &r;
            break;
        }
    }
    g_list_free_full(groups, g_free);
    return refused;
}

bool Policy::writeonly(const Declared& d)
{
    for (const Rule& r : d.rules)
        if (r.writeonly)
            return true;
    return false;
}

} // namespace vsd
