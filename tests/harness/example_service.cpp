/*
 * Runs a D-Bus service on its own thread and main loop, for tests to steer and inspect from
 * another thread. The constructor starts the thread and waits until thread_main has the bus name
 * or has failed. GDBus then calls get_property, set_property and method_call on that thread; they
 * log the call, apply a failure or hold the test has asked for, and work on props_ and instances_.
 * While the thread runs, mu_ guards the counters and maps, and a hold sleeps on a condition
 * variable that gives mu_ up. The destructor releases the holds before it stops the loop and
 * joins.
 */
#include "harness/example_service.h"

namespace vt::test {

namespace {

// The order of the interfaces matters: thread_main registers them by index, 0 for the properties
// and 1 for the configuration methods. GDBus checks incoming calls against this text before any
// handler runs, so a write to Locked is refused without reaching set_property, and method_call can
// unpack its arguments with fixed format strings.
const char* const kIntrospection =
    "<node>"
    " <interface name='com.trelk.Example.Network'>"
    "  <property name='HostName' type='s' access='readwrite'/>"
    "  <property name='Port' type='i' access='readwrite'/>"
    "  <property name='Enabled' type='b' access='readwrite'/>"
    "  <property name='Label' type='ay' access='readwrite'/>"
    "  <property name='Mtu' type='u' access='readwrite'/>"
    "  <property name='Locked' type='s' access='read'/>"
    "  <property name='Secret' type='s' access='readwrite'/>"
    " </interface>"
    " <interface name='com.trelk.Configuration.Legacy'>"
    "  <method name='GetConfigurations'><arg direction='out' type='a(i)'/></method>"
    "  <method name='GetConfigurationEntry'><arg direction='in' type='i'/><arg direction='in' "
    "type='s'/>"
    "   <arg direction='out' type='v'/></method>"
    "  <method name='SetConfigurationEntry'><arg direction='in' type='i'/><arg direction='in' "
    "type='s'/>"
    "   <arg direction='in' type='v'/></method>"
    "  <method name='AddConfiguration'><arg direction='in' type='i'/><arg direction='out' "
    "type='i'/></method>"
    "  <method name='RemoveConfiguration'><arg direction='in' type='i'/></method>"
    "  <method name='Sync'/>"
    "  <method name='Wipe'/>"
    " </interface>"
    "</node>";

// Instance numbers run from 0 to 15.
constexpr int kMaxInstances = 16;

// A GError that GDBus sends as the D-Bus error `name`. A property handler can only return a
// GError, and GDBus sends an error of a domain it does not know under a made-up name; so a name
// that is not registered yet is registered here with an error domain of the example service.
void set_named_error(GError** error, const std::string& name)
{
    // The table and the registrations in GDBus are shared by the whole process, while each service
    // has its own thread, hence a lock apart from the service's mu_.
    static std::mutex mu;
    static std::map<std::string, int> codes;
    static const GQuark domain = g_quark_from_static_string("vt-example-service-error-quark");
    GError* e = g_dbus_error_new_for_dbus_error(name.c_str(), "asked to fail");
    // This pair of domain and code is what GLib returns for a name nobody has registered. Codes
    // follow the size of the table, so the first new name gets 1 and the second 2, and a name seen
    // before keeps its code.
    if (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_DBUS_ERROR) {
        g_error_free(e);
        std::lock_guard<std::mutex> lock(mu);
        auto it = codes.find(name);
        if (it == codes.end()) {
            it = codes.emplace(name, int(codes.size()) + 1).first;
            g_dbus_error_register_error(domain, it->second, name.c_str());
        }
        e = g_error_new_literal(domain, it->second, "asked to fail");
    } else {
        // GLib puts the D-Bus name in front of the message of an error it builds from a name.
        // Stripping it leaves "asked to fail" alone, so the client does not see the prefix twice.
        g_dbus_error_strip_remote_error(e);
    }
    g_propagate_error(error, e);
}

} // namespace

ExampleService::ExampleService(const std::string& address, int port, bool replace,
                               const std::string& name)
    : address_(address), replace_(replace), name_(name)
{
    // New GVariants are floating; sinking each one gives the map a reference of its own, which the
    // destructor or a later change drops.
    props_["HostName"] = g_variant_ref_sink(g_variant_new_string("camera"));
    props_["Port"] = g_variant_ref_sink(g_variant_new_int32(port));
    props_["Enabled"] = g_variant_ref_sink(g_variant_new_boolean(TRUE));
    props_["Label"] = g_variant_ref_sink(g_variant_new_bytestring("front"));
    props_["Mtu"] = g_variant_ref_sink(g_variant_new_uint32(1500));
    props_["Locked"] = g_variant_ref_sink(g_variant_new_string("fixed"));
    props_["Secret"] = g_variant_ref_sink(g_variant_new_string("x"));
    instances_[0]["Rotation"] = g_variant_ref_sink(g_variant_new_int32(0));
    instances_[0]["Name"] = g_variant_ref_sink(g_variant_new_string("main"));
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // The thread uses context_ and loop_ at once, so both have to exist before it starts.
    thread_ = std::thread([this] { thread_main(); });
    std::unique_lock<std::mutex> lock(mu_);
    // started_ is set after a failed start too, so a missing bus or a taken name ends this wait;
    // ready_ tells the two outcomes apart.
    cv_.wait(lock, [this] { return started_; });
}

ExampleService::~ExampleService()
{
    release_gets(); // the service's thread may be waiting in one
    release_changes();
    // The quit runs as a source on the service's own context, so it is handled only once the loop
    // runs and cannot be lost by arriving ahead of g_main_loop_run.
    g_main_context_invoke(
        context_,
        [](gpointer self) -> gboolean {
            auto* s = static_cast<ExampleService*>(self);
            std::vector<GDBusMethodInvocation*> held;
            {
                // The calls are moved out under the lock and answered after it is dropped, so mu_
                // is not held while GDBus sends the replies.
                std::lock_guard<std::mutex> lock(s->mu_);
                held.swap(s->held_);
            }
            for (auto* inv : held)
                g_dbus_method_invocation_return_dbus_error(inv, "com.trelk.Example.Error.Stopping",
                                                           "stopping");
            g_main_loop_quit(s->loop_);
            return G_SOURCE_REMOVE;
        },
        this);
    // The thread uses the loop, the context and both maps until it ends, so they are released only
    // after the join, and then without the lock.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    for (auto& [k, v] : props_)
        g_variant_unref(v);
    for (auto& [n, entries] : instances_)
        for (auto& [k, v] : entries)
            g_variant_unref(v);
}

void ExampleService::thread_main()
{
    // GDBus delivers calls in the context that is the thread's default at registration, so this
    // push has to come before the objects are registered; otherwise the handlers would not run in
    // loop_.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    conn_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    bool ok = conn_ != nullptr;
    static const GDBusInterfaceVTable vtable = {method_call, get_property, set_property, {nullptr}};
    if (ok) {
        // A bus that goes away during a test must not take the whole test process with it.
        g_dbus_connection_set_exit_on_close(conn_, FALSE);
        // The objects are registered before the name is requested, so a client that sees the name
        // appear finds them in place. The configuration methods answer on two paths that share the
        // same instances_; only the Sync counts are kept per path.
        ok = g_dbus_connection_register_object(conn_, kExamplePath, info->interfaces[0], &vtable,
                                               this, nullptr, &error) &&
             g_dbus_connection_register_object(conn_, kExamplePath, info->interfaces[1], &vtable,
                                               this, nullptr, &error) &&
             g_dbus_connection_register_object(conn_, kGroupPath, info->interfaces[1], &vtable,
                                               this, nullptr, &error);
    }
    if (ok) {
        // The flags add up to 1 + 4 = 5, or 7 when an existing owner is to be replaced. Since
        // queueing is declined, a name that cannot be had fails the start instead of leaving the
        // service waiting for it.
        GVariant* r = g_dbus_connection_call_sync(
            conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name_.c_str(), 1u | 4u | (replace_ ? 2u : 0u)),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        // Stays 0 when the call itself fails, so that case ends as not ready too.
        guint32 result = 0;
        if (r) {
            g_variant_get(r, "(u)", &result);
            g_variant_unref(r);
        }
        ok = result == 1; // primary owner (ALLOW_REPLACEMENT, DO_NOT_QUEUE, maybe REPLACE_EXISTING)
    }
    if (error) {
        g_printerr("example service: %s\n", error->message);
        g_error_free(error);
    }
    g_dbus_node_info_unref(info);
    {
        // Both flags change under one lock, so the constructor cannot wake to started_ with an
        // outdated ready_.
        std::lock_guard<std::mutex> lock(mu_);
        ready_ = ok;
        started_ = true;
    }
    cv_.notify_all();
    if (ok)
        g_main_loop_run(loop_);
    if (conn_) {
        // Leaving the bus: the name and the unique name go with the connection.
        g_dbus_connection_close_sync(conn_, nullptr, nullptr);
        g_object_unref(conn_);
        conn_ = nullptr;
    }
    // Dispatches what is still queued on the context, since this thread will not run it again.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
}

std::string ExampleService::unique_name() const
{
    return conn_ ? g_dbus_connection_get_unique_name(conn_) : "";
}

// Stores a value without telling clients, so that a cached copy on their side goes stale. A
// property name not seen before gets an empty slot from operator[], which is why the old value is
// tested before it is released. The type is not compared with kIntrospection.
void ExampleService::set_quietly(const std::string& property, GVariant* value)
{
    std::lock_guard<std::mutex> lock(mu_);
    GVariant*& slot = props_[property];
    if (slot)
        g_variant_unref(slot);
    slot = g_variant_ref_sink(value);
}

// Stores the value first and signals second, so a client that answers the signal with a Get
// already finds the new value. Port set to 81 is sent as changed {"Port": 81} with nothing
// invalidated; with as_invalidated only the name goes out and the client has to ask for the value.
// It needs a service that started, as it sends on conn_ from the caller's thread.
void ExampleService::set_and_announce(const std::string& property, GVariant* value,
                                      bool as_invalidated)
{
    g_variant_ref_sink(value);
    set_quietly(property, g_variant_ref(value));
    GVariantBuilder changed, invalidated;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_init(&invalidated, G_VARIANT_TYPE("as"));
    if (as_invalidated)
        g_variant_builder_add(&invalidated, "s", property.c_str());
    else
        g_variant_builder_add(&changed, "{sv}", property.c_str(), value);
    g_dbus_connection_emit_signal(
        conn_, nullptr, kExamplePath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(sa{sv}as)", kExampleInterface, &changed, &invalidated), nullptr);
    // Returns once the signal has been written to the bus, so it is no longer waiting in this
    // process when the test goes on.
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
    g_variant_unref(value);
}

// The caller gets a reference of its own to release, and the value outlives a later change of the
// slot. An unknown property gives nullptr.
GVariant* ExampleService::value(const std::string& property) const
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = props_.find(property);
    return it == props_.end() ? nullptr : g_variant_ref(it->second);
}

// Gets that were told to fail are counted too, as get_property counts before it looks for a
// failure.
int ExampleService::get_count(const std::string& property) const
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = gets_.find(property);
    return it == gets_.end() ? 0 : it->second;
}

// Counts stored values only: a Set that failed on request, or one on Secret, is missing here.
int ExampleService::set_count() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return sets_;
}

int ExampleService::sync_count(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = syncs_.find(path);
    return it == syncs_.end() ? 0 : it->second;
}

std::vector<int> ExampleService::instances() const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<int> out;
    for (auto& [n, _] : instances_)
        out.push_back(n);
    return out;
}

int ExampleService::held_count() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return int(held_.size());
}

GVariant* ExampleService::entry(int instance, const std::string& name) const
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = instances_.find(instance);
    if (it == instances_.end())
        return nullptr;
    auto e = it->second.find(name);
    return e == it->second.end() ? nullptr : g_variant_ref(e->second);
}

// One property is held at a time; a second call replaces the first.
void ExampleService::hold_gets(const std::string& property)
{
    std::lock_guard<std::mutex> lock(mu_);
    held_property_ = property;
}

// Clearing the name makes the condition in get_property true, and the notify then wakes the
// waiting thread to see it.
void ExampleService::release_gets()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        held_property_.clear();
    }
    gets_released_.notify_all();
}

int ExampleService::waiting_gets() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return waiting_gets_;
}

// The member is a method name, or "Get" or "Set" for property access. The failure stays in force
// until it is cleared with an empty error name, unlike the single one of fail_change.
void ExampleService::fail_calls(const std::string& member, const std::string& error_name)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (error_name.empty())
        failures_.erase(member);
    else
        failures_[member] = error_name;
}

// Counts from now on: with 3 changes seen so far, n = 2 marks change 5. Zero or less takes the
// mark away.
void ExampleService::fail_change(int n, const std::string& error_name)
{
    std::lock_guard<std::mutex> lock(mu_);
    fail_at_ = n > 0 ? changes_ + n : 0;
    fail_error_ = error_name;
}

void ExampleService::hold_change(int n)
{
    std::lock_guard<std::mutex> lock(mu_);
    hold_at_ = n > 0 ? changes_ + n : 0;
    // An earlier release leaves this true, and the next held change would then pass straight
    // through.
    released_ = false;
}

bool ExampleService::held_changes() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return holding_;
}

// A release that comes before the marked change also cancels the hold, because the mark is cleared
// along with it.
void ExampleService::release_changes()
{
    std::lock_guard<std::mutex> lock(mu_);
    hold_at_ = 0;
    released_ = true;
    changes_released_.notify_all();
}

int ExampleService::change_count() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return changes_;
}

// Numbers a change, holds it if marked, and returns the error it must fail with, or an empty
// string. The caller passes its lock on mu_, which the wait gives up, so a test can read and alter
// the state meanwhile; callers should look up map entries only afterwards. One change can be held
// and then fail, when both marks carry its number.
std::string ExampleService::change_locked(std::unique_lock<std::mutex>& lock)
{
    const int n = ++changes_;
    if (n == hold_at_) {
        holding_ = true;
        changes_released_.wait(lock, [this] { return released_; });
        holding_ = false;
    }
    if (n == fail_at_) {
        // The failure is used up here, so the same request made again goes through.
        fail_at_ = 0;
        return fail_error_;
    }
    return std::string();
}

// The caller already holds mu_; an empty result means that no failure is set.
std::string ExampleService::failure_locked(const std::string& member) const
{
    auto it = failures_.find(member);
    return it == failures_.end() ? std::string() : it->second;
}

std::vector<std::string> ExampleService::calls() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
}

GVariant* ExampleService::get_property(GDBusConnection*, const gchar*, const gchar*,
                                       const gchar* iface, const gchar* property, GError** error,
                                       gpointer self)
{
    auto* s = static_cast<ExampleService*>(self);
    std::unique_lock<std::mutex> lock(s->mu_);
    s->calls_.push_back(std::string("Get ") + iface + "." + property);
    s->gets_[property]++;
    const std::string failure = s->failure_locked("Get");
    if (!failure.empty()) {
        set_named_error(error, failure);
        return nullptr;
    }
    auto it = s->props_.find(property);
    if (it == s->props_.end()) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
        return nullptr;
    }
    // The value is fixed before the hold. If Port is 80 here and the test sets 81 during the wait,
    // the reply still says 80, a stale answer that arrives after the newer signal.
    GVariant* value = g_variant_ref(it->second);
    if (s->held_property_ == property) {
        // The value as read now; the reply waits (this thread is the service's main loop, and
        // signals the test emits meanwhile go out from the test's thread).
        s->waiting_gets_++;
        // The wait gives up mu_ but keeps the service's only thread, so no other call is served
        // until the hold ends.
        s->gets_released_.wait(lock, [&] { return s->held_property_ != property; });
        s->waiting_gets_--;
    }
    return value;
}

// Logs the call, applies failures and holds, and only then stores the value. No signal is sent for
// it; set_and_announce is what tells clients about a change.
gboolean ExampleService::set_property(GDBusConnection*, const gchar*, const gchar*,
                                      const gchar* iface, const gchar* property, GVariant* value,
                                      GError** error, gpointer self)
{
    auto* s = static_cast<ExampleService*>(self);
    {
        std::unique_lock<std::mutex> lock(s->mu_);
        s->calls_.push_back(std::string("Set ") + iface + "." + property);
        std::string failure = s->failure_locked("Set");
        // A Set refused by fail_calls does not reach the change counter, so it does not use up a
        // number that fail_change or hold_change is waiting for.
        if (failure.empty())
            failure = s->change_locked(lock);
        if (!failure.empty()) {
            set_named_error(error, failure);
            return FALSE;
        }
    }
    // Secret can be read but not written. The refusal comes after change_locked, so the attempt
    // counts as a change but not as a set.
    if (g_str_equal(property, "Secret")) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                    "Secret is not yours to change");
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(s->mu_);
    s->sets_++;
    GVariant*& slot = s->props_[property];
    if (slot)
        g_variant_unref(slot);
    // GDBus owns the value for the length of the call only, so the slot takes a reference of its
    // own.
    slot = g_variant_ref(value);
    return TRUE;
}

// Handles the configuration methods for both paths. Each reply is sent after mu_ is unlocked, and
// it hands the invocation over to GDBus, so a branch must neither touch shared state nor use
// params afterwards. A Get of "Stall" is the one call left unanswered here.
void ExampleService::method_call(GDBusConnection*, const gchar*, const gchar* path,
                                 const gchar* iface, const gchar* method, GVariant* params,
                                 GDBusMethodInvocation* invocation, gpointer self)
{
    auto* s = static_cast<ExampleService*>(self);
    std::unique_lock<std::mutex> lock(s->mu_);
    s->calls_.push_back(std::string(path) + " " + iface + "." + method);
    auto not_found = [&](const std::string& what) {
        lock.unlock();
        g_dbus_method_invocation_return_dbus_error(
            invocation, "com.trelk.Configuration.Legacy.Error.NotFound", what.c_str());
    };
    std::string m = method;
    std::string failure = s->failure_locked(m);
    // Sync and Wipe are not counted as changes, so they cannot be held, though fail_calls works on
    // them.
    if (failure.empty() &&
        (m == "SetConfigurationEntry" || m == "AddConfiguration" || m == "RemoveConfiguration"))
        failure = s->change_locked(lock);
    if (!failure.empty()) {
        lock.unlock();
        g_dbus_method_invocation_return_dbus_error(invocation, failure.c_str(), "asked to fail");
        return;
    }
    if (m == "Sync") {
        s->syncs_[path]++;
        lock.unlock();
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "GetConfigurations") {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(i)"));
        for (auto& [n, _] : s->instances_)
            g_variant_builder_add(&b, "(i)", n);
        lock.unlock();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(i))", &b));
    } else if (m == "GetConfigurationEntry" || m == "SetConfigurationEntry") {
        gint32 n = 0;
        const char* name = nullptr;
        GVariant* v = nullptr;
        // From here on v tells the two methods apart: it is null for a Get, and for a Set it is a
        // reference this function has to store or release. name points into params and lasts only
        // as long as the invocation.
        if (m == "GetConfigurationEntry")
            g_variant_get(params, "(i&s)", &n, &name);
        else
            g_variant_get(params, "(i&sv)", &n, &name, &v);
        // Tested before the lookup, so it stalls for any instance number, even one that does not
        // exist.
        if (!v && g_str_equal(name, "Stall")) {
            s->held_.push_back(invocation); // answered when the service stops
            return;
        }
        auto it = s->instances_.find(n);
        // Without an instance there is no entry map to search, so e is only a placeholder; the
        // next condition tests the instance first and does not compare e in that case.
        auto e = it == s->instances_.end() ? decltype(it->second.end()){} : it->second.find(name);
        if (it == s->instances_.end() || e == it->second.end()) {
            if (v)
                g_variant_unref(v);
            not_found(std::string("No entry ") + name + " in instance " + std::to_string(n));
            return;
        }
        // Only an entry that exists can be set, and a new value may have another type than the old
        // one. The reference in v moves into the map.
        if (v) {
            g_variant_unref(e->second);
            e->second = v;
            lock.unlock();
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else {
            GVariant* copy = g_variant_ref(e->second);
            lock.unlock();
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", copy));
            g_variant_unref(copy);
        }
    } else if (m == "AddConfiguration") {
        gint32 n = 0;
        g_variant_get(params, "(i)", &n);
        // A negative number asks for the lowest free one: with 0 and 2 in use, -1 gives 1. With
        // all 16 in use the search stops at 16, which the limit below refuses.
        if (n < 0)
            for (n = 0; s->instances_.count(n); ++n) {
            }
        if (n >= kMaxInstances || s->instances_.count(n)) {
            lock.unlock();
            g_dbus_method_invocation_return_dbus_error(
                invocation, "com.trelk.Configuration.Legacy.Error.CannotCreate",
                "No room for that instance");
            return;
        }
        s->instances_[n]["Rotation"] = g_variant_ref_sink(g_variant_new_int32(0));
        s->instances_[n]["Name"] = g_variant_ref_sink(g_variant_new_string(""));
        lock.unlock();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", n));
    } else if (m == "Wipe") {
        // Instance 0 goes as well, so the next AddConfiguration with -1 gets number 0 again.
        for (auto& [n, entries] : s->instances_)
            for (auto& [k, v] : entries)
                g_variant_unref(v);
        s->instances_.clear();
        lock.unlock();
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "RemoveConfiguration") {
        gint32 n = 0;
        g_variant_get(params, "(i)", &n);
        auto it = s->instances_.find(n);
        if (it == s->instances_.end()) {
            not_found("No instance " + std::to_string(n));
            return;
        }
        // The map holds plain pointers, so erasing the instance would not release its values.
        for (auto& [k, v] : it->second)
            g_variant_unref(v);
        s->instances_.erase(it);
        lock.unlock();
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        // GDBus itself refuses methods that kIntrospection does not declare, so this branch
        // answers for one that is declared there but has no branch above.
        lock.unlock();
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
}

} // namespace vt::test
