// The property cache: values by service, object and interface as one owner gave them, and
// their invalidation. PropertiesChanged drops what it names, a name's owner leaving drops what
// it answered and what was asked of the name (introspection data too); every invalidation
// advances the epoch, so a value read while one happened is not stored.
#include "server.h"

#include "server_internal.h"
#include "vlog.h"

#include "contract/dbus_names.h"

#include <utility>

namespace vsd {

namespace {

// Removes g from the set of index[key], and the set when it is left empty.
template <typename Index, typename T> void unindex(Index& index, const std::string& key, T g)
{
    auto it = index.find(key);
    if (it == index.end())
        return;
    it->second.erase(g);
    if (it->second.empty())
        index.erase(it);
}

} // namespace

const std::string* Server::cache_find(const std::string& service, const std::string& object,
                                      const std::string& interface, const std::string& property)
{
    auto it = cache_.find(key_of(service, object, interface));
    if (it == cache_.end())
        return nullptr;
    auto v = it->second->values.find(property);
    return v == it->second->values.end() ? nullptr : &v->second;
}

void Server::cache_store(const std::string& service, const std::string& object,
                         const std::string& interface, const std::string& property,
                         const std::string& owner, std::string text)
{
    std::string key = key_of(service, object, interface);
    auto it = cache_.find(key);
    if (it != cache_.end() && it->second->owner != owner) {
        // Values of another owner: whatever it said is no longer the service's word.
        cache_drop(it->second.get());
        it = cache_.end();
    }
    const std::unique_lock lock(cache_mu_);
    if (it == cache_.end()) {
        auto g = std::make_unique<CacheGroup>();
        g->key = key;
        g->service = service;
        g->object = object;
        g->interface = interface;
        g->owner = owner;
        cache_by_owner_[owner].insert(g.get());
        cache_by_service_[service].insert(g.get());
        cache_by_signal_[key_of(owner, object, interface)].insert(g.get());
        it = cache_.emplace(std::move(key), std::move(g)).first;
    }
    it->second->values[property] = std::move(text);
}

bool Server::cache_erase(const std::string& service, const std::string& object,
                         const std::string& interface, const std::string& property)
{
    auto it = cache_.find(key_of(service, object, interface));
    if (it == cache_.end())
        return false;
    {
        const std::unique_lock lock(cache_mu_);
        if (!it->second->values.erase(property))
            return false;
    }
    if (it->second->values.empty())
        cache_drop(it->second.get());
    return true;
}

void Server::cache_drop(CacheGroup* g)
{
    const std::string service = g->service;
    {
        const std::unique_lock lock(cache_mu_);
        unindex(cache_by_owner_, g->owner, g);
        unindex(cache_by_service_, g->service, g);
        unindex(cache_by_signal_, key_of(g->owner, g->object, g->interface), g);
        cache_.erase(g->key); // frees g
    }
    owner_watch_check(service);
}

void Server::introspected_drop(const std::string& key)
{
    auto it = introspected_.find(key);
    if (it == introspected_.end())
        return;
    const std::string service = it->second.service;
    unindex(introspected_by_owner_, it->second.owner, key);
    unindex(introspected_by_service_, it->second.service, key);
    introspected_.erase(it); // frees the introspection data
    owner_watch_check(service);
}

void Server::owner_watch_subscribe(const std::string& name, guint* sub)
{
    *sub = g_dbus_connection_signal_subscribe(
        bus_.get(), vt::contract::kBusName, vt::contract::kBusName, "NameOwnerChanged",
        vt::contract::kBusPath, name.empty() ? nullptr : name.c_str(), G_DBUS_SIGNAL_FLAGS_NONE,
        on_name_owner_changed, this, nullptr);
}

std::shared_ptr<void> Server::owner_watch_hold(const std::string& name)
{
    auto [it, added] = owner_watches_.try_emplace(name);
    ++it->second.holds;
    if (added && !sub_owner_) {
        if (owner_watches_.size() <= kMaxOwnerMatches) {
            owner_watch_subscribe(name, &it->second.sub);
        } else {
            // The match of every name first, then the others go: the bus takes them in this
            // order, so no change of owner goes unseen in between.
            owner_watch_subscribe({}, &sub_owner_);
            for (auto& [other, w] : owner_watches_)
                if (w.sub)
                    g_dbus_connection_signal_unsubscribe(bus_.get(), std::exchange(w.sub, 0));
            logmsg(LOG_INFO, "Watching the owners of more than %zu names: matching every name",
                   kMaxOwnerMatches);
        }
    }
    return std::shared_ptr<void>(this, [name](Server* s) { s->owner_watch_release(name); });
}

void Server::owner_watch_release(const std::string& name)
{
    auto it = owner_watches_.find(name);
    if (it != owner_watches_.end() && it->second.holds > 0)
        --it->second.holds;
    owner_watch_check(name);
}

void Server::owner_watch_check(const std::string& name)
{
    auto it = owner_watches_.find(name);
    if (it == owner_watches_.end() || it->second.holds > 0 || cache_by_service_.count(name) ||
        introspected_by_service_.count(name))
        return;
    if (it->second.sub)
        g_dbus_connection_signal_unsubscribe(bus_.get(), it->second.sub);
    owner_watches_.erase(it);
    if (sub_owner_ && owner_watches_.size() <= kMaxOwnerMatches / 2) {
        for (auto& [other, w] : owner_watches_)
            owner_watch_subscribe(other, &w.sub);
        g_dbus_connection_signal_unsubscribe(bus_.get(), std::exchange(sub_owner_, 0));
        logmsg(LOG_INFO, "Watching the owners of %zu names: matching each by name",
               owner_watches_.size());
    }
}

void Server::on_properties_changed(GDBusConnection*, const gchar* sender, const gchar* path,
                                   const gchar*, const gchar*, GVariant* params, gpointer self)
{
    auto* s = static_cast<Server*>(self);
    if (!sender || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)")))
        return;
    const char* iface = nullptr;
    GVariant* changed_raw = nullptr;
    const char** invalidated_raw = nullptr;
    g_variant_get(params, "(&s@a{sv}^a&s)", &iface, &changed_raw, &invalidated_raw);
    const vt::VariantPtr changed(changed_raw);
    const vt::GPtr<const char*> invalidated(invalidated_raw); // the strings are params'
    const char** const invalidated_names = invalidated.get();
    ++s->epoch_;
    // Only the groups of that connection, object and interface are looked at.
    auto found = s->cache_by_signal_.find(key_of(sender, path, iface));
    std::vector<CacheGroup*> groups;
    if (found != s->cache_by_signal_.end())
        groups.assign(found->second.begin(), found->second.end());
    for (CacheGroup* g : groups) {
        auto drop = [g](const char* name) {
            if (g->values.erase(name))
                logmsg(LOG_DEBUG, "Dropping cached %s %s.%s of %s: changed", g->object.c_str(),
                       g->interface.c_str(), name, g->service.c_str());
        };
        {
            // Once the lock is let go no reader thread answers with what the signal dropped.
            const std::unique_lock lock(s->cache_mu_);
            GVariantIter iter;
            g_variant_iter_init(&iter, changed.get());
            const char* name = nullptr;
            while (g_variant_iter_next(&iter, "{&sv}", &name, nullptr))
                drop(name);
            for (const char** p = invalidated_names; p && *p; ++p)
                drop(*p);
        }
        if (g->values.empty())
            s->cache_drop(g);
    }
    s->watch_properties_changed(sender, path, iface, changed.get(), invalidated_names);
}

void Server::on_name_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar*, GVariant* params, gpointer self)
{
    auto* s = static_cast<Server*>(self);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)")))
        return;
    const char *name, *old_owner, *new_owner;
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    s->watch_owner_changed(name, old_owner, new_owner);
    if (!*old_owner)
        return; // a name appearing invalidates nothing
    ++s->epoch_;
    // What the old owner answered and what was asked of the name: two index lookups, so a bus
    // client that leaves without having answered anything costs nothing more.
    std::unordered_set<CacheGroup*> groups;
    for (GroupIndex* index : {&s->cache_by_owner_, &s->cache_by_service_}) {
        auto it = index->find(index == &s->cache_by_owner_ ? old_owner : name);
        if (it != index->end())
            groups.insert(it->second.begin(), it->second.end());
    }
    size_t dropped = 0;
    for (CacheGroup* g : groups) {
        dropped += g->values.size();
        s->cache_drop(g);
    }
    std::unordered_set<std::string> keys;
    for (KeyIndex* index : {&s->introspected_by_owner_, &s->introspected_by_service_}) {
        auto it = index->find(index == &s->introspected_by_owner_ ? old_owner : name);
        if (it != index->end())
            keys.insert(it->second.begin(), it->second.end());
    }
    for (const std::string& key : keys)
        s->introspected_drop(key);
    if (dropped)
        logmsg(LOG_DEBUG, "Dropped %zu cached values of %s (owner %s left)", dropped, name,
               old_owner);
}

} // namespace vsd
