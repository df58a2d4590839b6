// The request handlers, one per message type: each checks the items its type needs, makes its
// D-Bus calls (an entry's instance is checked to exist first, where the group lists them) and
// answers once they complete. Writes note their sync method; a sync request calls each noted
// method once, one sync at a time.
#include "server.h"

#include "convert.h"
#include "server_internal.h"
#include "vlog.h"

#include "contract/dbus_names.h"

#include <algorithm>

namespace vsd {

void Server::handle(uint64_t id, const Request& r)
{
    if (r.type != kSync && (!admit(id, r) || !room_for_sync_note(id, r)))
        return;
    switch (r.type) {
    case kGetProperty:
        get_property(id, r);
        return;
    case kSetProperty:
        set_property(id, r);
        return;
    case kGetEntry:
        get_entry(id, r);
        return;
    case kSetEntry:
        set_entry(id, r);
        return;
    case kListConfigurations:
        list_configurations(id, r);
        return;
    case kAddConfiguration:
        add_configuration(id, r);
        return;
    case kRemoveConfiguration:
        remove_configuration(id, r);
        return;
    case kSync: {
        // Root's sync covers every write; any other peer's, the writes of its own uid.
        const uid_t uid = clients_.at(id)->uid;
        sync(id, uid == 0 ? std::nullopt : std::optional<uid_t>(uid));
        return;
    }
    default:
        reply_error(id, kErrBadRequest, "Unknown request type " + std::to_string(r.type));
        return;
    }
}

#define NEED_TEXT(var, tag, what)                                                                  \
    auto var = r.text(tag);                                                                        \
    if (!var) {                                                                                    \
        reply_error(id, kErrBadRequest,                                                            \
                    std::string("The ") + type_name(r.type) + " lacks its " what " item");         \
        return;                                                                                    \
    }
#define NEED_INT(var, tag, what)                                                                   \
    auto var = r.integer(tag);                                                                     \
    if (!var) {                                                                                    \
        reply_error(id, kErrBadRequest,                                                            \
                    std::string("The ") + type_name(r.type) + " lacks its " what " item");         \
        return;                                                                                    \
    }

void Server::get_property(uint64_t id, const Request& r)
{
    NEED_TEXT(service, kTagService, "service");
    NEED_TEXT(object, kTagObject, "object");
    NEED_TEXT(interface, kTagInterface, "interface");
    NEED_TEXT(property, kTagProperty, "property name");
    bool cacheable = r.integer(kTagCacheable).value_or(0) != 0;
    if (cacheable) {
        if (const std::string* hit = cache_find(*service, *object, *interface, *property)) {
            ++cache_hits;
            reply(id, reply_text(kGetProperty, *hit));
            return;
        }
        ++cache_misses;
    }
    uint64_t epoch = epoch_;
    std::string svc = *service, obj = *object, ifc = *interface, prop = *property;
    // A value that may be kept needs its service's change of owner seen from before the call.
    std::shared_ptr<void> watch = cacheable ? owner_watch_hold(svc) : nullptr;
    call(
        id, *service, *object, vt::contract::kPropertiesInterface, "Get",
        g_variant_new("(ss)", interface->c_str(), property->c_str()),
        [this, id, cacheable, epoch, svc, obj, ifc, prop, watch](GDBusMessage* msg, GError* error) {
            if (error) {
                reply_error(id, code_for_dbus_error(error, CallKind::Read), dbus_error_text(error));
                return;
            }
            GVariant* body = g_dbus_message_get_body(msg);
            if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(v)"))) {
                reply_error(id, kErrFailed, "Unexpected reply to Get of " + prop);
                return;
            }
            if (refuse_large(id, g_variant_get_size(body), "The value of " + prop))
                return;
            GVariant* raw = nullptr;
            g_variant_get(body, "(v)", &raw);
            const vt::VariantPtr value(raw);
            std::string text = variant_to_text(value.get());
            if (refuse_large(id, text.size(), "The value of " + prop))
                return;
            const char* owner = g_dbus_message_get_sender(msg);
            if (cacheable && epoch == epoch_ && owner)
                cache_store(svc, obj, ifc, prop, owner, text);
            reply(id, reply_text(kGetProperty, text));
        });
}

void Server::set_property(uint64_t id, const Request& r)
{
    if (!may_write(id, r.type))
        return;
    NEED_TEXT(service, kTagService, "service");
    NEED_TEXT(object, kTagObject, "object");
    NEED_TEXT(interface, kTagInterface, "interface");
    NEED_TEXT(property, kTagProperty, "property name");
    // The value reference travels with the callbacks; a shared owner releases it on every path.
    std::shared_ptr<GVariant> value(r.value(kTagPropertyValue), vt::VariantUnref());
    if (!value) {
        reply_error(id, kErrBadRequest, "The property write lacks a valid value item");
        return;
    }
    if (g_variant_get_size(value.get()) > config_.max_value) {
        reply_error(id, kErrValueRefused,
                    "Value refused for " + *property + ": larger than the " +
                        std::to_string(config_.max_value) + " bytes valstashd passes on");
        return;
    }
    std::string svc = *service, obj = *object, ifc = *interface, prop = *property;
    std::optional<SyncNote> sync_note = sync_note_of(id, r);
    property_type(
        id, svc, obj, ifc, prop,
        [this, id, value, svc, obj, ifc, prop, sync_note](const char* target) {
            if (target && !*target) {
                reply_error(id, kErrNotFound,
                            "No property " + prop + " in interface " + ifc + " of " + obj + " on " +
                                svc);
                return;
            }
            std::string why;
            const vt::VariantPtr converted(convert_for_target(value.get(), target, &why));
            if (!converted) {
                reply_error(id, kErrValueRefused, "Value refused for " + prop + ": " + why);
                return;
            }
            GVariant* params = g_variant_new("(ssv)", ifc.c_str(), prop.c_str(), converted.get());
            const std::string key = Policy::property_key(svc, obj, ifc, prop);
            watch_writing(id, key);
            call(id, svc, obj, vt::contract::kPropertiesInterface, "Set", params,
                 [this, id, svc, obj, ifc, prop, sync_note, key,
                  text = variant_to_text(converted.get())](GDBusMessage*, GError* error) {
                     watch_written(id, key, text, !error);
                     // Whatever happened, a cached value may no longer be what the service holds.
                     if (cache_erase(svc, obj, ifc, prop))
                         ++epoch_;
                     if (error) {
                         reply_error(id, code_for_dbus_error(error, CallKind::Write),
                                     dbus_error_text(error));
                         return;
                     }
                     note_write(sync_note);
                     reply(id, reply_empty(kSetProperty));
                 });
        });
}

void Server::with_instance_check(uint64_t id, const Request& r, int32_t instance, bool must_exist,
                                 std::function<void()> then)
{
    auto configurations = r.text(kTagConfigurationsMethod);
    if (!configurations) {
        then();
        return;
    }
    std::string svc = *r.text(kTagService), obj = *r.text(kTagObject), ifc = *r.text(kTagInterface);
    call(id, svc, obj, ifc, *configurations, nullptr,
         [this, id, instance, must_exist, then, svc, obj](GDBusMessage* msg, GError* error) {
             if (error) {
                 reply_error(id, code_for_dbus_error(error, CallKind::Read),
                             dbus_error_text(error));
                 return;
             }
             GVariant* body = g_dbus_message_get_body(msg);
             if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(a(i))"))) {
                 reply_error(id, kErrFailed,
                             "Unexpected reply listing the configurations of " + obj);
                 return;
             }
             bool found = false;
             GVariantIter* raw = nullptr;
             g_variant_get(body, "(a(i))", &raw);
             const VariantIterPtr iter(raw);
             gint32 n;
             while (g_variant_iter_next(iter.get(), "(i)", &n))
                 if (n == instance)
                     found = true;
             if (must_exist && !found) {
                 reply_error(id, kErrNotFound,
                             "Instance " + std::to_string(instance) + " of " + obj + " on " + svc +
                                 " does not exist");
                 return;
             }
             if (!must_exist && found) {
                 reply_error(id, kErrCannotCreate,
                             "Instance " + std::to_string(instance) + " of " + obj + " on " + svc +
                                 " already exists");
                 return;
             }
             then();
         });
}

void Server::get_entry(uint64_t id, const Request& r)
{
    NEED_TEXT(service, kTagService, "service");
    NEED_TEXT(object, kTagObject, "object");
    NEED_TEXT(interface, kTagInterface, "interface");
    NEED_TEXT(method, kTagGetMethod, "get method");
    NEED_INT(instance, kTagInstance, "instance");
    NEED_TEXT(entry, kTagEntry, "entry name");
    std::string svc = *service, obj = *object, ifc = *interface, m = *method, e = *entry;
    int32_t inst = *instance;
    with_instance_check(id, r, inst, true, [this, id, svc, obj, ifc, m, e, inst] {
        call(id, svc, obj, ifc, m, g_variant_new("(is)", inst, e.c_str()),
             [this, id, e](GDBusMessage* msg, GError* error) {
                 if (error) {
                     reply_error(id, code_for_dbus_error(error, CallKind::Read),
                                 dbus_error_text(error));
                     return;
                 }
                 GVariant* body = g_dbus_message_get_body(msg);
                 if (!body || g_variant_n_children(body) != 1) {
                     reply_error(id, kErrFailed, "Unexpected reply reading entry " + e);
                     return;
                 }
                 if (refuse_large(id, g_variant_get_size(body), "The value of entry " + e))
                     return;
                 const vt::VariantPtr value(g_variant_get_child_value(body, 0));
                 std::string text = variant_to_text(value.get());
                 if (refuse_large(id, text.size(), "The value of entry " + e))
                     return;
                 reply(id, reply_text(kGetEntry, text));
             });
    });
}

void Server::set_entry(uint64_t id, const Request& r)
{
    if (!may_write(id, r.type))
        return;
    NEED_TEXT(service, kTagService, "service");
    NEED_TEXT(object, kTagObject, "object");
    NEED_TEXT(interface, kTagInterface, "interface");
    NEED_TEXT(method, kTagSetMethod, "set method");
    NEED_INT(instance, kTagInstance, "instance");
    NEED_TEXT(entry, kTagEntry, "entry name");
    // The value reference travels with the callbacks; a shared owner releases it on every path.
    std::shared_ptr<GVariant> held(r.value(kTagEntryValue), vt::VariantUnref());
    if (!held) {
        reply_error(id, kErrBadRequest, "The entry write lacks a valid value item");
        return;
    }
    if (g_variant_get_size(held.get()) > config_.max_value) {
        reply_error(id, kErrValueRefused,
                    "Value refused for " + *entry + ": larger than the " +
                        std::to_string(config_.max_value) + " bytes valstashd passes on");
        return;
    }
    std::string svc = *service, obj = *object, ifc = *interface, m = *method, e = *entry;
    int32_t inst = *instance;
    std::optional<SyncNote> sync_note = sync_note_of(id, r);
    with_instance_check(id, r, inst, true, [this, id, svc, obj, ifc, m, e, inst, held, sync_note] {
        call(id, svc, obj, ifc, m, g_variant_new("(isv)", inst, e.c_str(), held.get()),
             [this, id, sync_note](GDBusMessage*, GError* error) {
                 if (error) {
                     reply_error(id, code_for_dbus_error(error, CallKind::Write),
                                 dbus_error_text(error));
                     return;
                 }
                 note_write(sync_note);
                 reply(id, reply_empty(kSetEntry));
             });
    });
}

void Server::list_configurations(uint64_t id, const Request& r)
{
    NEED_TEXT(service, kTagService, "service");
    NEED_TEXT(object, kTagObject, "object");
    NEED_TEXT(interface, kTagInterface, "interface");
    NEED_TEXT(method, kTagListMethod, "list method");
    std::string obj = *object;
    call(id, *service, *object, *interface, *method, nullptr,
         [this, id, obj](GDBusMessage* msg, GError* error) {
             if (error) {
                 reply_error(id, code_for_dbus_error(error, CallKind::Read),
                             dbus_error_text(error));
                 return;
             }
             GVariant* body = g_dbus_message_get_body(msg);
             if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(a(i))"))) {
                 reply_error(id, kErrFailed,
                             "Unexpected reply listing the configurations of " + obj);
                 return;
             }
             if (refuse_large(id, g_variant_get_size(body), "The instance list of " + obj))
                 return;
             reply(id, reply_value(kListConfigurations, body));
         });
}

void Server::add_configuration(uint64_t id, const Request& r)
{
    if (!may_write(id, r.type))
        return;
    NEED_TEXT(service, kTagService, "service");
    NEED_TEXT(object, kTagObject, "object");
    NEED_TEXT(interface, kTagInterface, "interface");
    NEED_TEXT(method, kTagAddMethod, "add method");
    NEED_INT(instance, kTagInstance, "instance");
    int32_t inst = *instance;
    if (inst < -1) {
        reply_error(id, kErrCannotCreate,
                    "Instance number " + std::to_string(inst) + " is not valid");
        return;
    }
    std::string svc = *service, obj = *object, ifc = *interface, m = *method;
    std::optional<SyncNote> sync_note = sync_note_of(id, r);
    auto add = [this, id, svc, obj, ifc, m, inst, sync_note] {
        call(id, svc, obj, ifc, m, g_variant_new("(i)", inst),
             [this, id, obj, sync_note](GDBusMessage* msg, GError* error) {
                 if (error) {
                     reply_error(id, code_for_dbus_error(error, CallKind::Add),
                                 dbus_error_text(error));
                     return;
                 }
                 GVariant* body = g_dbus_message_get_body(msg);
                 if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(i)"))) {
                     reply_error(id, kErrFailed,
                                 "Unexpected reply adding a configuration to " + obj);
                     return;
                 }
                 note_write(sync_note);
                 reply(id, reply_value(kAddConfiguration, body));
             });
    };
    if (inst >= 0)
        with_instance_check(id, r, inst, false, add);
    else
        add();
}

void Server::remove_configuration(uint64_t id, const Request& r)
{
    if (!may_write(id, r.type))
        return;
    NEED_TEXT(service, kTagService, "service");
    NEED_TEXT(object, kTagObject, "object");
    NEED_TEXT(interface, kTagInterface, "interface");
    NEED_TEXT(method, kTagRemoveMethod, "remove method");
    NEED_INT(instance, kTagInstance, "instance");
    std::string svc = *service, obj = *object, ifc = *interface, m = *method;
    int32_t inst = *instance;
    std::optional<SyncNote> sync_note = sync_note_of(id, r);
    with_instance_check(id, r, inst, true, [this, id, svc, obj, ifc, m, inst, sync_note] {
        call(id, svc, obj, ifc, m, g_variant_new("(i)", inst),
             [this, id, sync_note](GDBusMessage*, GError* error) {
                 if (error) {
                     reply_error(id, code_for_dbus_error(error, CallKind::Write),
                                 dbus_error_text(error));
                     return;
                 }
                 note_write(sync_note);
                 reply(id, reply_empty(kRemoveConfiguration));
             });
    });
}

// The sync queue. Each write that names a sync method is noted under that method with the
// writer's uid and a sequence number. A sync request calls, one at a time, every method noted
// for the writes it covers (root's: all; another peer's: those of its uid); a call that succeeds
// settles every write noted under its method before it was sent, whoever made it (the service
// has persisted them all). A call that fails settles nothing: its writes stay, the reply to the
// sync is a failure, and so is the reply to every later sync that covers them until a call of
// their method succeeds, at the next such sync or at a retry of the service's own.

std::optional<Server::SyncNote> Server::sync_note_of(uint64_t id, const Request& r) const
{
    std::optional<SyncTarget> target = sync_target_of(r);
    auto it = clients_.find(id);
    if (!target || it == clients_.end())
        return std::nullopt;
    return SyncNote{std::move(*target), it->second->uid};
}

bool Server::room_for_sync_note(uint64_t id, const Request& r)
{
    if (r.type != kSetProperty && r.type != kSetEntry && r.type != kAddConfiguration &&
        r.type != kRemoveConfiguration)
        return true;
    std::optional<SyncNote> note = sync_note_of(id, r);
    if (!note || unsynced_notes_ < config_.max_unsynced)
        return true;
    auto it = unsynced_.find(note->target);
    if (it != unsynced_.end() && it->second.writers.count(note->uid))
        return true; // noted already: this write adds nothing
    const std::string why = "Too many writes await a sync (" + std::to_string(unsynced_notes_) +
                            ", the most); sync first";
    logmsg(LOG_WARNING, "Refused %s by uid %u: %s", type_name(r.type), unsigned(note->uid),
           why.c_str());
    reply_error(id, kErrFailed, why);
    return false;
}

void Server::note_write(const std::optional<SyncNote>& note)
{
    if (!note)
        return;
    auto& writers = unsynced_[note->target].writers;
    if (!writers.count(note->uid))
        ++unsynced_notes_;
    writers[note->uid] = ++write_seq_;
}

struct Server::SyncRun {
    uint64_t id = 0; // the client answered; 0 for a retry of the service's own
    std::vector<SyncTarget> targets;
    size_t next = 0;
    int code = 0;
    std::string messages;
};

void Server::sync(uint64_t id, std::optional<uid_t> uid)
{
    // One sync at a time: a sync that arrives while another is calling its methods waits for
    // it, so no sync is answered before the writes that preceded it are persisted.
    if (sync_running_) {
        sync_waiters_.push_back({id, uid});
        return;
    }
    sync_running_ = true;
    auto run = std::make_shared<SyncRun>();
    run->id = id;
    // A retry of the service's own calls only the methods whose calls failed.
    for (const auto& [target, unsynced] : unsynced_)
        if (id == 0 ? unsynced.failures > 0 : !uid || unsynced.writers.count(*uid))
            run->targets.push_back(target);
    sync_step(run);
}

void Server::sync_step(std::shared_ptr<SyncRun> run)
{
    if (run->next == run->targets.size()) {
        sync_done(run);
        return;
    }
    const SyncTarget t = run->targets[run->next++];
    // The call covers the writes answered before it is sent.
    const uint64_t covered = write_seq_;
    call(run->id, t.service, t.object, t.interface, t.method, nullptr,
         [this, run, t, covered](GDBusMessage*, GError* error) {
             auto it = unsynced_.find(t);
             if (error) {
                 std::string text =
                     "Sync of " + t.service + " " + t.object + " failed: " + dbus_error_text(error);
                 logmsg(LOG_WARNING, "%s", text.c_str());
                 if (!run->code)
                     run->code = code_for_dbus_error(error, CallKind::Write);
                 if (!run->messages.empty())
                     run->messages += "; ";
                 run->messages += text;
                 if (it != unsynced_.end())
                     ++it->second.failures;
             } else if (it != unsynced_.end()) {
                 auto& writers = it->second.writers;
                 for (auto w = writers.begin(); w != writers.end();) {
                     if (w->second <= covered) {
                         w = writers.erase(w);
                         --unsynced_notes_;
                     } else {
                         ++w;
                     }
                 }
                 it->second.failures = 0;
                 if (writers.empty())
                     unsynced_.erase(it);
             }
             sync_step(run);
         });
}

void Server::sync_done(std::shared_ptr<SyncRun> run)
{
    if (run->code)
        reply_error(run->id, run->code, run->messages);
    else
        reply(run->id, reply_empty(kSync));
    sync_running_ = false;
    schedule_sync_retry();
    if (!sync_waiters_.empty()) {
        SyncWaiter next = sync_waiters_.front();
        sync_waiters_.pop_front();
        sync(next.id, next.uid);
    }
}

// Sync methods whose calls failed are called again on their own: after the retry time, doubled
// for each failure in a row, at most kSyncRetryMaxS.
void Server::schedule_sync_retry()
{
    if (config_.sync_retry_s <= 0 || sync_retry_source_)
        return;
    int failures = 0;
    for (const auto& [target, unsynced] : unsynced_)
        failures = std::max(failures, unsynced.failures);
    if (failures == 0)
        return;
    int delay_s = config_.sync_retry_s;
    for (int i = 1; i < failures && delay_s < kSyncRetryMaxS; ++i)
        delay_s *= 2;
    delay_s = std::min(delay_s, kSyncRetryMaxS);
    sync_retry_source_.reset(g_timeout_add_seconds(
        guint(delay_s),
        [](gpointer self) -> gboolean {
            auto* s = static_cast<Server*>(self);
            s->sync_retry_source_.release();
            logmsg(LOG_INFO, "Retrying the sync methods whose calls failed");
            s->sync(0, std::nullopt);
            return G_SOURCE_REMOVE;
        },
        this));
}

bool Server::refuse_large(uint64_t id, size_t size, const std::string& what)
{
    if (size <= config_.max_value)
        return false;
    reply_error(id, kErrValueRefused,
                what + " is larger than the " + std::to_string(config_.max_value) +
                    " bytes valstashd passes on");
    return true;
}

} // namespace vsd
