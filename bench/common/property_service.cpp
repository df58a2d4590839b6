/*
 * Serves string properties over D-Bus from a dedicated thread. The constructor starts run() and
 * blocks until it has connected, registered the object and claimed the name, or failed; on success
 * run() then stays in its main loop, answering reads through getter_. The destructor stops the
 * loop and joins the thread before releasing the loop and context that run() uses.
 */
#include "common/property_service.h"

namespace vt::bench {

bool request_bus_name(GDBusConnection* conn, const char* name)
{
    GVariant* r = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // Stays 0 when the call fails or times out after 5000 ms, so a bus error also returns false.
    guint32 result = 0;
    if (r) {
        g_variant_get(r, "(u)", &result);
        g_variant_unref(r);
    }
    return result == 1;
}

PropertyService::PropertyService(const std::string& address, std::string name, std::string path,
                                 std::string interface, std::vector<std::string> properties,
                                 Getter getter)
    : name_(std::move(name)), path_(std::move(path)), interface_(std::move(interface)),
      properties_(std::move(properties)), getter_(getter)
{
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock<std::mutex> lock(mu_);
    // Waiting under mu_ also makes ready_, written by the service thread, visible to ready(),
    // which takes no lock.
    cv_.wait(lock, [this] { return started_; });
}

PropertyService::~PropertyService()
{
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void PropertyService::run(const std::string& address)
{
    // GDBus delivers property reads to the context that is thread-default at registration, so this
    // push has to come first.
    g_main_context_push_thread_default(context_);
    std::string xml = "<node><interface name='" + interface_ + "'>";
    for (const std::string& p : properties_)
        xml += "<property name='" + p + "' type='s' access='read'/>";
    xml += "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    static const GDBusInterfaceVTable vtable = {
        nullptr,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
           GError**, gpointer self) -> GVariant* {
            return static_cast<PropertyService*>(self)->getter_(property);
        },
        nullptr,
        {nullptr}};
    // The name is requested last, so that a client that sees it finds the object already exported.
    bool ok = info && conn &&
              g_dbus_connection_register_object(conn, path_.c_str(), info->interfaces[0], &vtable,
                                                this, nullptr, nullptr) &&
              request_bus_name(conn, name_.c_str());
    if (info)
        g_dbus_node_info_unref(info);
    {
        std::lock_guard<std::mutex> lock(mu_);
        ready_ = ok;
        started_ = true;
    }
    cv_.notify_all();
    // On failure the loop is skipped and the thread goes straight to its cleanup; the constructor
    // still returns, with ready() false.
    if (ok)
        g_main_loop_run(loop_);
    if (conn) {
        g_dbus_connection_close_sync(conn, nullptr, nullptr);
        g_object_unref(conn);
    }
    g_main_context_pop_thread_default(context_);
}

} // namespace vt::bench
