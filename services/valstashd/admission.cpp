// Admission: what a request may reach before any D-Bus call is made for it. Only what the
// mapping files declare is called (the target, the library's fixed method names of a dynamic
// group, the sync method), never the message bus itself; writes need root or the write group;
// a peer other than root gets the rights of the mappings' access control and sees write-only
// values masked.
#include "server.h"

#include "server_internal.h"
#include "vlog.h"

#include "contract/dbus_names.h"
#include "contract/writeonly.h"

namespace vsd {

bool Server::may_write(uint64_t id, uint32_t type)
{
    auto it = clients_.find(id);
    if (it == clients_.end())
        return false;
    const Client& c = *it->second;
    if (c.uid == 0)
        return true;
    if (config_.write_gid) {
        gid_t g = *config_.write_gid;
        if (c.gid == g)
            return true;
        for (gid_t x : c.groups)
            if (x == g)
                return true;
    }
    logmsg(LOG_WARNING, "Refused %s by uid %u (pid %d): not allowed to change configuration",
           type_name(type), unsigned(c.uid), int(c.pid));
    reply_error(id, kErrAccessDenied,
                "Permission denied: uid " + std::to_string(c.uid) +
                    " may not change configuration");
    return false;
}

namespace {

using vt::contract::kBusName;
using vt::contract::kLegacyInterface;
using vt::contract::kPropertiesInterface;
constexpr const char* kConfigurationsMethod = vt::contract::kGetConfigurations;

// The message bus itself: its name, or its interfaces on any object.
bool names_bus(const std::string& service, const std::string& interface)
{
    return service == kBusName || interface == kBusName ||
           interface.rfind(std::string(kBusName) + ".", 0) == 0;
}

std::string member_text(const char* kind, const std::string& interface, const std::string& member,
                        const std::string& object, const std::string& service)
{
    return std::string(kind) + " " + interface + "." + member + " of " + object + " on " + service;
}

// What each request reaches, the rights it needs and the method name the library gives it.
struct RequestKind {
    Target target;
    Mode mode;
    bool rights;         // false: served to every peer, as the library lists without a check
    uint32_t member_tag; // the property or the method
    const char* method;  // the library's fixed method name; nullptr for properties
    const char* verb;    // for messages
};

namespace dbus = vt::contract;

// clang-format off
constexpr struct {
    uint32_t type;
    RequestKind kind;
} kKinds[] = {
    {kGetProperty,         {Target::Property, Mode::Read,   true,  kTagProperty,     nullptr,                      "read"}},
    {kSetProperty,         {Target::Property, Mode::Write,  true,  kTagProperty,     nullptr,                      "change"}},
    {kGetEntry,            {Target::GetEntry, Mode::Read,   true,  kTagGetMethod,    dbus::kGetConfigurationEntry, "read"}},
    {kSetEntry,            {Target::SetEntry, Mode::Write,  true,  kTagSetMethod,    dbus::kSetConfigurationEntry, "change"}},
    {kListConfigurations,  {Target::List,     Mode::Read,   false, kTagListMethod,   dbus::kGetConfigurations,     "list"}},
    {kAddConfiguration,    {Target::Add,      Mode::Create, true,  kTagAddMethod,    dbus::kAddConfiguration,      "create instances of"}},
    {kRemoveConfiguration, {Target::Remove,   Mode::Delete, true,  kTagRemoveMethod, dbus::kRemoveConfiguration,   "delete instances of"}},
};
// clang-format on

std::optional<RequestKind> kind_of(uint32_t type)
{
    for (const auto& row : kKinds)
        if (row.type == type)
            return row.kind;
    return std::nullopt;
}

} // namespace

void Server::refuse(uint64_t id, const Request& r, const std::string& why,
                    const std::string& message)
{
    const Client& c = *clients_.at(id);
    logmsg(LOG_WARNING, "Refused %s by uid %u (pid %d): %s", type_name(r.type), unsigned(c.uid),
           int(c.pid), why.c_str());
    reply_error(id, kErrAccessDenied, message);
}

bool Server::admit(uint64_t id, const Request& r)
{
    auto it = clients_.find(id);
    std::optional<RequestKind> kind = kind_of(r.type);
    if (it == clients_.end() || !kind)
        return true; // the handler answers an unknown type
    const Client& c = *it->second;
    auto service = r.text(kTagService), object = r.text(kTagObject);
    auto interface = r.text(kTagInterface), member = r.text(kind->member_tag);
    auto entry = r.text(kTagEntry);
    const bool by_entry = kind->target == Target::GetEntry || kind->target == Target::SetEntry;
    // A request without the items its type needs is answered 102 by its handler, before any
    // call; so is one that names what D-Bus does not accept.
    if (!service || !object || !interface || !member || (by_entry && !entry))
        return true;
    const bool by_property = kind->target == Target::Property;
    if (auto bad = invalid_call(*service, *object, by_property ? kPropertiesInterface : *interface,
                                by_property ? "Get" : *member)) {
        reply_error(id, kErrBadRequest, *bad);
        return false;
    }
    auto configurations = r.text(kTagConfigurationsMethod);
    auto sync = sync_target_of(r);
    if (names_bus(*service, *interface) ||
        (sync && kind->mode != Mode::Read && names_bus(sync->service, sync->interface))) {
        refuse(id, r, "the message bus itself is never called for a peer",
               "Not served: the message bus itself is never called for a peer");
        return false;
    }

    // Declared: the target, the library's fixed method names of a group, the sync method.
    std::string undeclared;
    const Declared* d = nullptr;
    std::string property_key;
    if (by_property) {
        property_key = Policy::property_key(*service, *object, *interface, *member);
        d = policy_.find(kind->target, property_key);
        if (!d)
            undeclared = member_text("property", *interface, *member, *object, *service);
    } else if (*interface != kLegacyInterface || *member != kind->method) {
        undeclared = member_text("method", *interface, *member, *object, *service);
    } else if (configurations && r.type != kListConfigurations &&
               *configurations != kConfigurationsMethod) {
        undeclared = member_text("method", *interface, *configurations, *object, *service);
    } else {
        d = policy_.find(kind->target, by_entry ? Policy::entry_key(*service, *object, *entry)
                                                : Policy::group_key(*service, *object));
        if (!d)
            undeclared = by_entry ? "entry " + *entry + " of " + *object + " on " + *service
                                  : member_text("method", *interface, *member, *object, *service);
    }
    if (d && sync && kind->mode != Mode::Read &&
        !d->sync_methods.count(
            Policy::sync_key(sync->service, sync->object, sync->interface, sync->method))) {
        d = nullptr;
        undeclared =
            member_text("sync method", sync->interface, sync->method, sync->object, sync->service);
    }
    if (!d) {
        refuse(id, r, undeclared + " is not declared by any mapping",
               "Not declared by any mapping: " + undeclared);
        return false;
    }

    // Rights, for peers other than root: the library checks for root callers itself.
    if (!kind->rights || c.uid == 0) {
        if (r.type == kGetProperty)
            note_read_admitted(c.uid, property_key);
        return true;
    }
    if (const Rule* rule = Policy::refusing_rule(*d, kind->mode, c.uid)) {
        refuse(id, r, std::string("no right to ") + kind->verb + " " + rule->name,
               "Permission denied: uid " + std::to_string(c.uid) + " may not " + kind->verb + " " +
                   rule->name);
        return false;
    }
    if (kind->mode == Mode::Read && Policy::writeonly(*d)) {
        logmsg(LOG_DEBUG, "Client %llu: write-only value masked", (unsigned long long)id);
        reply(id, reply_text(r.type, vt::contract::kWriteOnlyMask));
        return false;
    }
    if (r.type == kGetProperty)
        note_read_admitted(c.uid, property_key);
    return true;
}

// The sync method a write names: service and object, interface and method defaulting to the
// legacy configuration interface's Sync.
std::optional<Server::SyncTarget> Server::sync_target_of(const Request& r)
{
    auto service = r.text(kTagSyncService), object = r.text(kTagSyncObject);
    if (!service || !object)
        return std::nullopt;
    return SyncTarget{*service, *object, r.text(kTagSyncInterface).value_or(kLegacyInterface),
                      r.text(kTagSyncMethod).value_or(vt::contract::kSync)};
}

std::optional<std::string> Server::invalid_call(const std::string& service,
                                                const std::string& object,
                                                const std::string& interface,
                                                const std::string& method)
{
    const char* bad = nullptr;
    const std::string* name = nullptr;
    if (!g_dbus_is_name(service.c_str()))
        bad = "bus name", name = &service;
    else if (!g_variant_is_object_path(object.c_str()))
        bad = "object path", name = &object;
    else if (!g_dbus_is_interface_name(interface.c_str()))
        bad = "interface name", name = &interface;
    else if (!g_dbus_is_member_name(method.c_str()))
        bad = "method name", name = &method;
    if (!bad)
        return std::nullopt;
    return "'" + *name + "' is not a valid D-Bus " + bad;
}

} // namespace vsd
