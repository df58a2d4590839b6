// The D-Bus side: every call the service makes goes through call(), which keeps the calls under
// way within their bounds (in all, per service, per peer) and refuses what would pass one; and
// the introspection data that tells a property's type, kept per service and object.
#include "server.h"

#include "server_internal.h"
#include "vlog.h"

#include "contract/dbus_names.h"

namespace vsd {

namespace {

// Carries the callback through GLib's untyped user data: call() allocates it and call_done frees
// it.
struct CallData {
    std::function<void(GDBusMessage*, GError*)> cb;
};

void call_done(GObject* source, GAsyncResult* result, gpointer data)
{
    // Ownership is taken back first, so the callback is freed on every way out.
    std::unique_ptr<CallData> cd(static_cast<CallData*>(data));
    GError* raw = nullptr;
    vt::ObjectPtr<GDBusMessage> msg(
        g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &raw));
    // An error reply from the service arrives as a message, not as a failed send. Turning it into
    // a GError and dropping the message means the callback gets either a reply or an error, never
    // both.
    if (msg && g_dbus_message_to_gerror(msg.get(), &raw))
        msg.reset();
    const vt::ErrorPtr error(raw);
    // Both pointers are only lent: they are released once the callback returns.
    cd->cb(msg.get(), error.get());
}

} // namespace

// Gives the reason to refuse a call, or nothing when there is room. It only reads the counters;
// call() raises them. An id without a client skips the bound per peer but still meets the other
// two.
std::optional<std::string> Server::over_pending(uint64_t id, const std::string& service)
{
    auto it = clients_.find(id);
    const Client* c = it == clients_.end() ? nullptr : it->second.get();
    auto by_service = pending_by_service_.find(service);
    const int for_service = by_service == pending_by_service_.end() ? 0 : by_service->second;
    auto by_peer = c ? pending_by_peer_.find(c->uid) : pending_by_peer_.end();
    const int for_peer = by_peer == pending_by_peer_.end() ? 0 : by_peer->second;
    std::string why;
    // The count excludes the new call, hence >=: with a bound of 8, the eighth call passes and the
    // ninth is refused.
    if (pending_total_ >= config_.max_pending)
        why = "Too many D-Bus calls pending (" + std::to_string(pending_total_) +
              ", the most in all)";
    else if (for_service >= config_.max_pending_per_service)
        why = "Too many D-Bus calls pending for " + service + " (" + std::to_string(for_service) +
              ", the most per service)";
    else if (c && for_peer >= config_.max_pending_per_peer)
        why = "Too many D-Bus calls pending for uid " + std::to_string(c->uid) + " (" +
              std::to_string(for_peer) + ", the most per peer)";
    else
        return std::nullopt;
    // A hung service refuses many calls in a row: one line a second says so.
    uint64_t held_back = 0;
    // The clock gives microseconds, the limiter takes milliseconds. Of five refusals within one
    // interval the first is logged, and the next line after it reports 4 more. The caller gets its
    // reason either way.
    if (refusal_log_.allow(g_get_monotonic_time() / 1000, &held_back)) {
        std::string more =
            held_back ? " (" + std::to_string(held_back) + " more refused since the last such line)"
                      : std::string();
        std::string peer =
            c         ? "uid " + std::to_string(c->uid) + " (pid " + std::to_string(c->pid) + ")"
            : id == 0 ? std::string("a retried sync")
                      : std::string("a client that left");
        logmsg(LOG_WARNING, "Refused a call to %s for %s: %s%s", service.c_str(), peer.c_str(),
               why.c_str(), more.c_str());
    }
    return why;
}

// Answers through cb in both cases: a refused call runs it before call() returns, a sent one later
// from the main loop. Callers must be ready for either. A floating params is consumed on both
// paths.
void Server::call(uint64_t id, const std::string& service, const std::string& object,
                  const std::string& interface, const std::string& method, GVariant* params,
                  ReplyFn cb)
{
    std::optional<std::string> refused = invalid_call(service, object, interface, method);
    // The request cannot name a call: answer as for a malformed request.
    GQuark domain = G_IO_ERROR;
    int code = G_IO_ERROR_INVALID_ARGUMENT;
    // Names are checked first, so a malformed call is never reported as a busy service.
    if (!refused) {
        refused = over_pending(id, service);
        code = G_IO_ERROR_BUSY; // answered as any other failed call
    }
    if (refused) {
        if (params)
            const vt::VariantPtr dropped(g_variant_ref_sink(params)); // nobody takes it
        const vt::ErrorPtr error(g_error_new_literal(domain, code, refused->c_str()));
        cb(nullptr, error.get());
        return;
    }
    // The uid is copied because the client may be gone when the reply comes, and the counter
    // raised now must be the one lowered then.
    auto it = clients_.find(id);
    std::optional<uid_t> peer;
    if (it != clients_.end())
        peer = it->second->uid;
    // From here on the call counts as pending until done runs, so no return may come between the
    // two.
    ++pending_total_;
    ++pending_by_service_[service];
    if (peer)
        ++pending_by_peer_[*peer];
    const vt::ObjectPtr<GDBusMessage> msg(g_dbus_message_new_method_call(
        service.c_str(), object.c_str(), interface.c_str(), method.c_str()));
    if (params)
        g_dbus_message_set_body(msg.get(), params);
    // The counters drop before cb runs, so a follow-up call made from cb can use the freed place.
    // Entries that reach zero are erased, which keeps the maps to services and peers with calls
    // under way. The lambda holds this, so the server must outlive its pending calls.
    auto done = [this, service, peer, cb = std::move(cb)](GDBusMessage* reply, GError* error) {
        --pending_total_;
        if (--pending_by_service_[service] == 0)
            pending_by_service_.erase(service);
        if (peer && --pending_by_peer_[*peer] == 0)
            pending_by_peer_.erase(*peer);
        cb(reply, error);
    };
    auto* cd = new CallData{std::move(done)};
    // A timeout also ends in call_done, with an error, so a service that never answers gives its
    // place back.
    g_dbus_connection_send_message_with_reply(bus_.get(), msg.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                              config_.dbus_timeout_ms, nullptr, nullptr, call_done,
                                              cd);
}

// Passes cb the signature, "" or nullptr, from kept data or after an Introspect call. The pointer
// lies inside the introspection data, so cb must copy what it needs beyond its own run.
void Server::property_type(uint64_t id, const std::string& service, const std::string& object,
                           const std::string& interface, const std::string& property,
                           std::function<void(const char*)> cb)
{
    // The property's signature; "" when the object describes the interface without it.
    auto lookup = [interface, property](GDBusNodeInfo* info) -> const char* {
        GDBusInterfaceInfo* ii =
            info ? g_dbus_node_info_lookup_interface(info, interface.c_str()) : nullptr;
        GDBusPropertyInfo* pi =
            ii ? g_dbus_interface_info_lookup_property(ii, property.c_str()) : nullptr;
        // nullptr means that nothing is known: no data, or an interface the object does not
        // describe.
        return pi ? pi->signature : ii ? "" : nullptr;
    };
    std::string key = key_of(service, object);
    auto it = introspected_.find(key);
    if (it != introspected_.end()) {
        // With data at hand, cb runs before property_type returns.
        cb(lookup(it->second.info.get()));
        return;
    }
    // Remembered to tell at the reply whether epoch_ moved meanwhile; if so, the data serves this
    // caller but is not kept.
    uint64_t epoch = epoch_;
    // The data is kept: its service's change of owner is seen from before the call.
    std::shared_ptr<void> watch = owner_watch_hold(service);
    call(id, service, object, vt::contract::kIntrospectableInterface, "Introspect", nullptr,
         [this, key, service, epoch, lookup, cb, watch](GDBusMessage* msg, GError* error) {
             // Stays empty after a failed or refused call, a body of another type or XML that does
             // not parse; the lookup then gives nullptr.
             NodeInfoPtr info;
             if (!error) {
                 GVariant* body = g_dbus_message_get_body(msg);
                 if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
                     const char* xml = nullptr;
                     // "&s" borrows the string from the body, so it is not freed here.
                     g_variant_get(body, "(&s)", &xml);
                     info.reset(g_dbus_node_info_new_for_xml(xml, nullptr));
                 }
             }
             // Without introspection data the value goes out as the library sent it.
             cb(lookup(info.get()));
             // The sender of a reply is the unique name of the connection that answered, not the
             // service name asked for.
             const char* owner = msg ? g_dbus_message_get_sender(msg) : nullptr;
             // Requests for the same object may overlap, each with its own Introspect call; the
             // first reply stored wins.
             if (info && owner && epoch == epoch_ && !introspected_.count(key)) {
                 // The entry and its key in both indexes belong together: code that drops one must
                 // drop the others. info is moved only now, after cb has used it.
                 introspected_[key] = Introspected{service, owner, std::move(info)};
                 introspected_by_owner_[owner].insert(key);
                 introspected_by_service_[service].insert(key);
             }
         });
}

} // namespace vsd
