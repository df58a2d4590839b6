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

// Called by process_next() with the client already marked busy. It is reply() that clears the
// mark, so a path that ends without a reply leaves the client's later requests unread. The items
// of r point into the client's input buffer and are good only until this returns, so whatever a
// D-Bus callback needs is copied first. A reply can also close the client, so nothing here touches
// the client after replying.
void Server::handle(uint64_t id, const Request& r)
{
    if (r.type == vt::cache::kWatchClientTag) {
        // The tag a watch shows for this connection's writes: its number, as in an origin.
        reply(id, reply_value(vt::cache::kWatchClientTag, g_variant_new_uint64(id)));
        return;
    }
    // A sync skips both checks: it adds no note, and it is what makes room again when the notes
    // have reached their bound.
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

// Sends the reply for a missing item; the caller has only to return. A second reply for the same
// request would put the client's replies out of step with its requests.
void Server::lacks(uint64_t id, const Request& r, const char* what)
{
    reply_error(id, kErrBadRequest,
                std::string("The ") + type_name(r.type) + " lacks its " + what + " item");
}

// Declares var as an optional in the enclosing scope, so it is read as *var afterwards. The bare
// return and the names id and r mean it works only in a method that returns void and has both at
// hand.
#define NEED(var, get, tag, what)                                                                  \
    auto var = r.get(tag);                                                                         \
    if (!var) {                                                                                    \
        lacks(id, r, what);                                                                        \
        return;                                                                                    \
    }
#define NEED_INT(var, tag, what) NEED(var, integer, tag, what)
#define NEED_TEXT(var, tag, what) NEED(var, text, tag, what)

// Reads the four strings that name a D-Bus member, in the order service, object, interface,
// member. The first one missing is answered through lacks() and ends the search, so a request
// lacking two items hears of the earlier one. The strings in the result are its own, so it may
// outlive the request.
std::optional<Server::Address> Server::need_address(uint64_t id, const Request& r,
                                                    uint32_t member_tag, const char* member_what)
{
    Address a;
    const std::pair<std::string*, std::pair<uint32_t, const char*>> items[] = {
        {&a.service, {kTagService, "service"}},
        {&a.object, {kTagObject, "object"}},
        {&a.interface, {kTagInterface, "interface"}},
        {&a.member, {member_tag, member_what}},
    };
    for (const auto& [into, item] : items) {
        auto text = r.text(item.first);
        if (!text) {
            lacks(id, r, item.second);
            return std::nullopt;
        }
        *into = std::move(*text);
    }
    return a;
}

// The optional stays in the method's scope to back the reference var. A lambda that captures var
// by value copies the whole Address, not the reference, which is what lets the callbacks run after
// the handler has returned.
#define NEED_ADDRESS(var, tag, what)                                                               \
    const std::optional<Address> var##_held = need_address(id, r, tag, what);                      \
    if (!var##_held)                                                                               \
        return;                                                                                    \
    const Address& var = *var##_held;

// True means that the error reply has gone out and the callback must return at once. The kind
// matters because the same D-Bus error can mean different things for a read, a write and an add.
bool Server::failed(uint64_t id, GError* error, CallKind kind)
{
    if (!error)
        return false;
    reply_error(id, code_for_dbus_error(error, kind), dbus_error_text(error));
    return true;
}

// The body returned is borrowed from msg: the caller does not unref it and must take its own
// reference to anything it keeps longer. A null return, for a body that is absent or of another
// type, means that the error reply has been sent.
GVariant* Server::body_of(uint64_t id, GDBusMessage* msg, const char* type,
                          const std::string& unexpected)
{
    GVariant* body = g_dbus_message_get_body(msg);
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE(type))) {
        reply_error(id, kErrFailed, unexpected);
        return nullptr;
    }
    return body;
}

// Builds the last callback of a write. The note is captured by value, since the request it was
// read from is gone by the time the service answers.
Server::ReplyFn Server::on_written(uint64_t id, CallKind kind, std::optional<SyncNote> note,
                                   uint32_t type)
{
    return [this, id, kind, note, type](GDBusMessage*, GError* error) {
        if (failed(id, error, kind))
            return;
        // Noted before the reply: reply() may go straight on to the client's next buffered
        // request, and if that is a sync, it must find this write among the notes. A write that
        // failed has returned above and leaves no note.
        note_write(note);
        reply(id, reply_empty(type));
    };
}

// Takes the client's value out of the request and checks it before any D-Bus call is made. Null
// means that the refusal has been sent. The owner is shared because the callbacks holding it are
// copyable functions, and the last copy to go releases the value.
std::shared_ptr<GVariant> Server::value_to_write(uint64_t id, const Request& r, uint32_t tag,
                                                 const char* kind, const std::string& name)
{
    // The value reference travels with the callbacks; a shared owner releases it on every path.
    std::shared_ptr<GVariant> value(r.value(tag), vt::VariantUnref());
    if (!value) {
        reply_error(id, kErrBadRequest,
                    std::string("The ") + kind + " write lacks a valid value item");
        return nullptr;
    }
    // Measures the serialized size; a value of exactly max_value bytes still passes.
    if (g_variant_get_size(value.get()) > config_.max_value) {
        reply_error(id, kErrValueRefused,
                    "Value refused for " + name + ": larger than the " +
                        std::to_string(config_.max_value) + " bytes valstashd passes on");
        return nullptr;
    }
    return value;
}

// Answers from the cache when the client allows it and there is an entry, otherwise asks the
// service. The reply of the service reaches the client in either case; whether it is also cached
// depends on the conditions checked when it arrives.
void Server::get_property(uint64_t id, const Request& r)
{
    NEED_ADDRESS(a, kTagProperty, "property name");
    // A request without this item counts as not cacheable: it neither looks in the cache nor fills
    // it.
    bool cacheable = r.integer(kTagCacheable).value_or(0) != 0;
    if (cacheable) {
        if (const std::string* hit = cache_find(a.service, a.object, a.interface, a.member)) {
            ++cache_hits;
            reply(id, reply_text(kGetProperty, *hit));
            return;
        }
        ++cache_misses;
    }
    // Remembered as the call goes out. If the epoch has moved on when the reply arrives, say from
    // 7 to 8, the client still gets the value but it is not cached.
    uint64_t epoch = epoch_;
    // A value that may be kept needs its service's change of owner seen from before the call.
    std::shared_ptr<void> watch = cacheable ? owner_watch_hold(a.service) : nullptr;
    // The callback never reads watch; capturing it is what keeps the hold on the owner watch until
    // the call is done.
    call(id, a.service, a.object, vt::contract::kPropertiesInterface, "Get",
         g_variant_new("(ss)", a.interface.c_str(), a.member.c_str()),
         [this, id, cacheable, epoch, a, watch](GDBusMessage* msg, GError* error) {
             const std::string& prop = a.member;
             if (failed(id, error, CallKind::Read))
                 return;
             GVariant* body = body_of(id, msg, "(v)", "Unexpected reply to Get of " + prop);
             // The first of two size checks, made before the value is turned into text, so that an
             // oversized one is not converted at all.
             if (!body || refuse_large(id, g_variant_get_size(body), "The value of " + prop))
                 return;
             // The "v" format hands out a new reference to the inner value, which the VariantPtr
             // below releases on each way out.
             GVariant* raw = nullptr;
             g_variant_get(body, "(v)", &raw);
             const vt::VariantPtr value(raw);
             std::string text = variant_to_text(value.get());
             // The text can be longer than the serialized value, so it is measured again: an int32
             // takes 4 bytes, but -2147483648 takes 11 characters.
             if (refuse_large(id, text.size(), "The value of " + prop))
                 return;
             // The sender is the bus name of the connection that answered. It is stored with the
             // value to tie the entry to that owner; a reply without a sender is not cached.
             const char* owner = g_dbus_message_get_sender(msg);
             if (cacheable && epoch == epoch_ && owner)
                 cache_store(a.service, a.object, a.interface, prop, owner, text);
             reply(id, reply_text(kGetProperty, text));
         });
}

// Works in two steps: property_type() finds the D-Bus type of the property, then the value is
// converted to it and sent with Set. Everything taken from r is copied or noted before the first
// step, because both callbacks may run after the request has left the buffer.
void Server::set_property(uint64_t id, const Request& r)
{
    if (!may_write(id, r.type))
        return;
    NEED_ADDRESS(a, kTagProperty, "property name");
    std::shared_ptr<GVariant> value =
        value_to_write(id, r, kTagPropertyValue, "property", a.member);
    if (!value)
        return;
    std::optional<SyncNote> sync_note = sync_note_of(id, r);
    property_type(
        id, a.service, a.object, a.interface, a.member,
        [this, id, value, a, sync_note](const char* target) {
            const std::string &svc = a.service, &obj = a.object, &ifc = a.interface,
                              &prop = a.member;
            // An empty type string means that the property does not exist. A null target is
            // different: the type is unknown, and the conversion below is still tried without it.
            if (target && !*target) {
                reply_error(id, kErrNotFound,
                            "No property " + prop + " in interface " + ifc + " of " + obj + " on " +
                                svc);
                return;
            }
            std::string why;
            // The conversion returns a reference that is not floating, so it needs an owner here.
            // The "v" in the parameters below takes a reference of its own, which is why converted
            // may go out of scope while the call is under way.
            const vt::VariantPtr converted(convert_for_target(value.get(), target, &why));
            if (!converted) {
                reply_error(id, kErrValueRefused, "Value refused for " + prop + ": " + why);
                return;
            }
            GVariant* params = g_variant_new("(ssv)", ifc.c_str(), prop.c_str(), converted.get());
            const std::string key = Policy::property_key(svc, obj, ifc, prop);
            // Announced before the call is sent and matched by watch_written() under the same key,
            // which is told of a failed Set as well as of a successful one.
            watch_writing(id, key);
            call(id, svc, obj, vt::contract::kPropertiesInterface, "Set", params,
                 [this, id, a, key, done = on_written(id, CallKind::Write, sync_note, kSetProperty),
                  text = variant_to_text(converted.get())](GDBusMessage* msg, GError* error) {
                     watch_written(id, key, text, !error);
                     // Whatever happened, a cached value may no longer be what the service holds.
                     if (cache_erase(a.service, a.object, a.interface, a.member))
                         ++epoch_;
                     // Runs last because it replies, and reply() may take up the client's next
                     // request at once. A Get of the same property sent right behind this Set must
                     // already find the old cache entry gone.
                     done(msg, error);
                 });
        });
}

// Runs then only if the instance exists (must_exist true) or does not exist yet (must_exist
// false); otherwise it sends the error itself. A request that names no listing method gets no
// check, and then runs before this returns. In the other case it runs from the D-Bus callback, so
// it must hold copies and no reference to r.
void Server::with_instance_check(uint64_t id, const Request& r, int32_t instance, bool must_exist,
                                 std::function<void()> then)
{
    auto configurations = r.text(kTagConfigurationsMethod);
    if (!configurations) {
        then();
        return;
    }
    // Read without a check: the callers have passed NEED_ADDRESS on the same request, so these
    // three items are present.
    std::string svc = *r.text(kTagService), obj = *r.text(kTagObject), ifc = *r.text(kTagInterface);
    call(id, svc, obj, ifc, *configurations, nullptr,
         [this, id, instance, must_exist, then, svc, obj](GDBusMessage* msg, GError* error) {
             if (failed(id, error, CallKind::Read))
                 return;
             GVariant* body = body_of(id, msg, "(a(i))",
                                      "Unexpected reply listing the configurations of " + obj);
             if (!body)
                 return;
             bool found = false;
             GVariantIter* raw = nullptr;
             g_variant_get(body, "(a(i))", &raw);
             // The "a(i)" format allocates an iterator that the caller has to free, hence the
             // owner.
             const VariantIterPtr iter(raw);
             gint32 n;
             while (g_variant_iter_next(iter.get(), "(i)", &n))
                 if (n == instance)
                     found = true;
             // With instances 0 and 2 listed, an add of 2 (must_exist false, found true) is
             // refused as already existing, and a read of 1 (must_exist true, found false) as not
             // existing.
             if (must_exist != found) {
                 reply_error(id, must_exist ? kErrNotFound : kErrCannotCreate,
                             "Instance " + std::to_string(instance) + " of " + obj + " on " + svc +
                                 (must_exist ? " does not exist" : " already exists"));
                 return;
             }
             then();
         });
}

// Two calls in a row, the listing and then the read, with the second sent from the callback of the
// first.
void Server::get_entry(uint64_t id, const Request& r)
{
    NEED_ADDRESS(a, kTagGetMethod, "get method");
    NEED_INT(instance, kTagInstance, "instance");
    NEED_TEXT(entry, kTagEntry, "entry name");
    std::string e = *entry;
    int32_t inst = *instance;
    with_instance_check(id, r, inst, true, [this, id, a, e, inst] {
        call(id, a.service, a.object, a.interface, a.member, g_variant_new("(is)", inst, e.c_str()),
             [this, id, e](GDBusMessage* msg, GError* error) {
                 if (failed(id, error, CallKind::Read))
                     return;
                 GVariant* body = g_dbus_message_get_body(msg);
                 // Accepts one result of any type, unlike Get, which must return a variant. A
                 // variant is unwrapped by the conversion to text.
                 if (!body || g_variant_n_children(body) != 1) {
                     reply_error(id, kErrFailed, "Unexpected reply reading entry " + e);
                     return;
                 }
                 if (refuse_large(id, g_variant_get_size(body), "The value of entry " + e))
                     return;
                 // Returns a new reference, which the VariantPtr releases; the body itself remains
                 // the message's.
                 const vt::VariantPtr value(g_variant_get_child_value(body, 0));
                 std::string text = variant_to_text(value.get());
                 if (refuse_large(id, text.size(), "The value of entry " + e))
                     return;
                 reply(id, reply_text(kGetEntry, text));
             });
    });
}

// Unlike a property, an entry is sent in the type the client chose, wrapped in a variant, with no
// look-up of a target type.
void Server::set_entry(uint64_t id, const Request& r)
{
    if (!may_write(id, r.type))
        return;
    NEED_ADDRESS(a, kTagSetMethod, "set method");
    NEED_INT(instance, kTagInstance, "instance");
    NEED_TEXT(entry, kTagEntry, "entry name");
    std::shared_ptr<GVariant> held = value_to_write(id, r, kTagEntryValue, "entry", *entry);
    if (!held)
        return;
    std::string e = *entry;
    int32_t inst = *instance;
    // Built while r is still readable, since the sync note comes from the request; the lambda
    // below runs only after the instance check.
    ReplyFn done = on_written(id, CallKind::Write, sync_note_of(id, r), kSetEntry);
    // Capturing held keeps the value alive while the instances are being listed; the message takes
    // its own reference once it is built.
    with_instance_check(id, r, inst, true, [this, id, a, e, inst, held, done] {
        call(id, a.service, a.object, a.interface, a.member,
             g_variant_new("(isv)", inst, e.c_str(), held.get()), done);
    });
}

void Server::list_configurations(uint64_t id, const Request& r)
{
    NEED_ADDRESS(a, kTagListMethod, "list method");
    std::string obj = a.object;
    call(id, a.service, a.object, a.interface, a.member, nullptr,
         [this, id, obj](GDBusMessage* msg, GError* error) {
             if (failed(id, error, CallKind::Read))
                 return;
             GVariant* body = body_of(id, msg, "(a(i))",
                                      "Unexpected reply listing the configurations of " + obj);
             if (!body || refuse_large(id, g_variant_get_size(body), "The instance list of " + obj))
                 return;
             // The body goes back in its D-Bus form, a tuple holding the array of instances, so
             // the size check above is the only one needed.
             reply(id, reply_value(kListConfigurations, body));
         });
}

void Server::add_configuration(uint64_t id, const Request& r)
{
    if (!may_write(id, r.type))
        return;
    NEED_ADDRESS(a, kTagAddMethod, "add method");
    NEED_INT(instance, kTagInstance, "instance");
    int32_t inst = *instance;
    // The value -1 is let through and reaches the service without an instance check; the number of
    // the new instance is then known only from the reply.
    if (inst < -1) {
        reply_error(id, kErrCannotCreate,
                    "Instance number " + std::to_string(inst) + " is not valid");
        return;
    }
    std::optional<SyncNote> sync_note = sync_note_of(id, r);
    auto add = [this, id, a, inst, sync_note] {
        call(id, a.service, a.object, a.interface, a.member, g_variant_new("(i)", inst),
             [this, id, svc = a.service, obj = a.object, sync_note](GDBusMessage* msg,
                                                                    GError* error) {
                 if (failed(id, error, CallKind::Add))
                     return;
                 GVariant* body =
                     body_of(id, msg, "(i)", "Unexpected reply adding a configuration to " + obj);
                 if (!body)
                     return;
                 // Noted before the reply for the same reason as in on_written(): a sync already
                 // waiting in the client's buffer may run from inside reply().
                 note_write(sync_note);
                 gint32 made = 0;
                 g_variant_get(body, "(i)", &made);
                 // Reports the number the service returned, not the one requested, as the two
                 // differ when -1 was sent.
                 watch_created(id, svc, obj, made);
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
    NEED_ADDRESS(a, kTagRemoveMethod, "remove method");
    NEED_INT(instance, kTagInstance, "instance");
    int32_t inst = *instance;
    ReplyFn written = on_written(id, CallKind::Write, sync_note_of(id, r), kRemoveConfiguration);
    // Wraps the common write callback so that the removal is reported to watches before the client
    // is answered. A failed call skips the report and goes straight to the error reply.
    ReplyFn done = [this, id, svc = a.service, obj = a.object, inst, written](GDBusMessage* msg,
                                                                              GError* error) {
        if (!error)
            watch_deleted(id, svc, obj, inst);
        written(msg, error);
    };
    with_instance_check(id, r, inst, true, [this, id, a, inst, done] {
        call(id, a.service, a.object, a.interface, a.member, g_variant_new("(i)", inst), done);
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

// Checked before the write is sent, so a refused write never reaches the service. What is bounded
// is the number of pairs of sync method and uid, not of writes: ten writes by uid 1000 under one
// method take one place, and a write by uid 1001 under it takes a second. False means that the
// error reply has been sent.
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
    // Has to come before the assignment below, which creates the entry; afterwards the writer
    // would look known and the count would fall behind.
    if (!writers.count(note->uid))
        ++unsynced_notes_;
    // A repeated write replaces the writer's number with a higher one, so a sync call sent before
    // it no longer settles that writer.
    writers[note->uid] = ++write_seq_;
}

// The state of one sync, shared by the callbacks of its calls. The targets are copied out of
// unsynced_, which changes while the calls are under way. The code is that of the first failure,
// while messages collects the text of all of them.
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

// Sends one call and returns; its callback comes back here for the next target until none are
// left. A failed call does not stop the run, so the remaining methods are still called.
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
             // Looked up by key when the reply arrives, not carried over from before the call,
             // since the map may have changed in between; a missing entry is tolerated.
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
                     // If the last number was 5 when the call went out, a writer at 5 is settled,
                     // while one that wrote during the call and stands at 6 stays for the next
                     // sync. Lowering the count with each erased entry keeps it equal to the
                     // number of writers held.
                     if (w->second <= covered) {
                         w = writers.erase(w);
                         --unsynced_notes_;
                     } else {
                         ++w;
                     }
                 }
                 // Reset even if newer writers remain: they have not failed, so they wait for a
                 // client's sync and not for a retry.
                 it->second.failures = 0;
                 if (writers.empty())
                     unsynced_.erase(it);
             }
             sync_step(run);
         });
}

// Ends a run in a fixed order. The reply goes out while sync_running_ is still set, so that a sync
// taken up from inside reply() joins the end of the queue; with the flag cleared first, it would
// overtake the syncs already waiting. For a retry, whose id is 0, there is no client to answer.
void Server::sync_done(std::shared_ptr<SyncRun> run)
{
    if (run->code)
        reply_error(run->id, run->code, run->messages);
    else
        reply(run->id, reply_empty(kSync));
    sync_running_ = false;
    schedule_sync_retry();
    if (!sync_waiters_.empty()) {
        // Copied and popped before sync() is called, because a sync with nothing to call finishes
        // inside that call and comes back here, where it must find the next waiter at the front.
        SyncWaiter next = sync_waiters_.front();
        sync_waiters_.pop_front();
        sync(next.id, next.uid);
    }
}

// Sync methods whose calls failed are called again on their own: after the retry time, doubled
// for each failure in a row, at most kSyncRetryMaxS.
void Server::schedule_sync_retry()
{
    // A retry time of zero or less turns retries off. A timer already running is left as it is, so
    // further failures do not push it back.
    if (config_.sync_retry_s <= 0 || sync_retry_source_)
        return;
    int failures = 0;
    for (const auto& [target, unsynced] : unsynced_)
        failures = std::max(failures, unsynced.failures);
    if (failures == 0)
        return;
    int delay_s = config_.sync_retry_s;
    // With a retry time of 5 s and 4 failures in a row, the delay goes 5, 10, 20, 40, unless the
    // maximum is lower. Stopping at the maximum also keeps a long row of failures from overflowing
    // the int; the last doubling may overshoot, which the min below cuts back.
    for (int i = 1; i < failures && delay_s < kSyncRetryMaxS; ++i)
        delay_s *= 2;
    delay_s = std::min(delay_s, kSyncRetryMaxS);
    sync_retry_source_.reset(g_timeout_add_seconds(
        guint(delay_s),
        [](gpointer self) -> gboolean {
            auto* s = static_cast<Server*>(self);
            // Returning G_SOURCE_REMOVE already removes the source, so the holder must let go of
            // it without removing it again. This comes before sync(), which may reach
            // schedule_sync_retry() before it returns and would take a holder still set for a
            // pending timer.
            s->sync_retry_source_.release();
            logmsg(LOG_INFO, "Retrying the sync methods whose calls failed");
            s->sync(0, std::nullopt);
            return G_SOURCE_REMOVE;
        },
        this));
}

// Bounds what a service sends back, as value_to_write() bounds what a client sends; a size equal
// to the limit passes. True means that the refusal has been sent and the caller must return.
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
