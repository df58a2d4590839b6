// Routing by the mapping tree and the reachability of the two back ends' sockets.
#include "backends.h"

#include "client.h"
#include "contract/paths.h"

#include <vantrel/front.h>
#include <vantrel/mapping.h>
#include <vantrel/mappinglayer.h>
#include <vantrel/registry.h>

#include <cstring>

namespace vtc {
namespace {

constexpr const char* kDaemonSocket = vt::contract::kLegacySocketPath;
constexpr const char* kCacheSocket = vt::contract::kCacheSocketPath;

struct Registry {
    Registry() { legacymapping_lock(); }
    ~Registry() { legacymapping_unlock(); }
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;
};

// The value type of a mapped parameter: the kind of its property (static) or of itself
// (dynamic); the registry lock is held.
std::string mapped_kind(Mapping* m)
{
    ValueType* t = nullptr;
    if (Property* p = mapping_get_property(m))
        t = property_get_type(p);
    if (!t)
        t = mapping_get_type(m);
    if (!t)
        return "";
    switch (t->kind) {
    case TYPE_INT:
        return "int";
    case TYPE_BOOL:
        return "bool";
    case TYPE_STRING:
        return "string";
    case TYPE_STRING_UTF8:
        return "string_utf8";
    }
    return "";
}

} // namespace

std::string text_of(const char* s)
{
    return s ? s : "";
}

bool mapped_option_present(const std::string& name, const std::string& option)
{
    Registry lock;
    Mapping* m = legacymapping_lookup(name.c_str());
    return m && option_get_value(mapping_get_legacy_options(m), option.c_str()) != nullptr;
}

MappedInfo mapped_info(const std::string& name)
{
    MappedInfo info;
    legacymapping_lock();
    if (Mapping* m = legacymapping_lookup(name.c_str())) {
        info.mapped = true;
        info.kind = mapped_kind(m);
        vt::CharPtr t(mapping_get_truevalue(m)), f(mapping_get_falsevalue(m));
        if (Property* p = mapping_get_property(m)) {
            t.reset(property_get_truevalue(p));
            f.reset(property_get_falsevalue(p));
            if (DbusInfo* d = property_get_dbus_info(p)) {
                info.service = text_of(dbus_info_get_name(d));
                info.object = text_of(dbus_info_get_object(d));
                info.interface = text_of(dbus_info_get_interface(d));
            }
            info.property = text_of(property_get_name(p));
        }
        info.truevalue = text_of(t.get());
        info.falsevalue = text_of(f.get());
        GSList* options = mapping_get_legacy_options(m);
        info.type_option = text_of(option_get_value(options, "type"));
        info.has_access = option_get_value(options, "accessControl") != nullptr;
        info.access_text = text_of(option_get_value(options, "accessControl"));
    }
    legacymapping_unlock();
    return info;
}

// No directory or /etc/passwd monitor: a one-shot command ends long before a file change could
// matter, and the monitors would need a main loop that the client never runs. Nor is the tree
// kept loaded: it is released after its idle time as in any other host, which a process that
// runs no main loop never reaches, so it lasts for the command and goes with the process. The
// tree is loaded by the first question put to it, and the user and group table by the first
// access check, so a command that needs neither reads no mapping file and no user database.
void load_mappings()
{
    legacymapping_set_flags(0, 0, 0);
}

bool param_is_mapped(const std::string& name)
{
    return legacymapping_is_mapped(name.c_str()) != 0;
}

bool group_is_mapped(const std::string& group)
{
    Registry lock;
    return legacymapping_get_dyn_node_from_legacy_name(group.c_str()) != nullptr;
}

bool instance_is_mapped(const std::string& group)
{
    Registry lock;
    vt::CharPtr base(legacymapping_get_legacy_group_name_no_index(group.c_str(), nullptr));
    return base && legacymapping_get_dyn_node_from_legacy_name(base.get()) != nullptr;
}

bool mapped_dynamic_group(const std::string& group)
{
    Registry lock;
    Node* node = legacymapping_get_dyn_node_from_legacy_name(group.c_str());
    return node && node_get_list_method(node);
}

bool backend_reachable(Client& c, Backend b)
{
    int& state = b == Backend::Legacy ? c.legacy_errno : c.cache_errno;
    if (state < 0)
        state = vt::tools::probe_socket(b == Backend::Legacy ? kDaemonSocket : kCacheSocket);
    return state == 0;
}

int require_backend(Client& c, Backend b)
{
    if (backend_reachable(c, b))
        return kExitOk;
    bool& reported = b == Backend::Legacy ? c.legacy_reported : c.cache_reported;
    if (reported)
        return kExitNoDaemon;
    reported = true;
    const int e = b == Backend::Legacy ? c.legacy_errno : c.cache_errno;
    std::string m = b == Backend::Legacy
                        ? std::string("parameter daemon not reachable: ") + kDaemonSocket + ": " +
                              std::strerror(e) + " (is vantreld running?)"
                        : std::string("configuration cache service not reachable: ") +
                              kCacheSocket + ": " + std::strerror(e) + " (is valstashd running?)";
    c.error(m);
    return kExitNoDaemon;
}

} // namespace vtc
