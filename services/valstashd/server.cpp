// The service's start and stop: the socket's lock and the listening socket, the bus connection
// with its signal subscriptions, the stop signals and the main loop. The rest of the server
// is spread over the files that server_internal.h names.
#include "server.h"

#include "daemon_paths.h"
#include "daemon_socket.h"
#include "server_internal.h"
#include "vlog.h"
#include "watch.h"

#include "contract/dbus_names.h"

#include <glib-unix.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <tuple>
#include <unistd.h>

namespace vsd {

std::string key_of(const std::string& a, const std::string& b, const std::string& c,
                   const std::string& d)
{
    std::string k = a;
    for (const std::string* s : {&b, &c, &d}) {
        k.push_back('\0');
        k += *s;
    }
    return k;
}

// The wording used in logs and replies; a number outside the known types is just called a request.
const char* type_name(uint32_t type)
{
    switch (type) {
    case kGetProperty:
        return "property read";
    case kSetProperty:
        return "property write";
    case kGetEntry:
        return "entry read";
    case kSetEntry:
        return "entry write";
    case kListConfigurations:
        return "instance list";
    case kAddConfiguration:
        return "instance add";
    case kRemoveConfiguration:
        return "instance removal";
    case kSync:
        return "sync";
    default:
        return "request";
    }
}

// Orders by all four fields, which makes SyncTarget usable as the key of pending_sync_. Writes
// that name the same method collapse into one key: three writes with one sync target lead to one
// call at the next sync.
bool Server::SyncTarget::operator<(const SyncTarget& o) const
{
    return std::tie(service, object, interface, method) <
           std::tie(o.service, o.object, o.interface, o.method);
}

Server::Server(Config config) : config_(std::move(config)) {}

Server::~Server()
{
    // Clients first (each stops watching its descriptor, then closes it), then the sources;
    // the socket file goes while its lock is still held.
    clients_.clear();
    watch_stop();
    idle_source_.reset();
    sync_retry_source_.reset();
    listen_source_.reset();
    retry_source_.reset();
    term_source_.reset();
    intr_source_.reset();
    listen_fd_.reset();
    if (bound_)
        unlink(config_.socket_path.c_str());
    lock_fd_.reset();
    introspected_.clear();
    if (bus_) {
        if (sub_props_)
            g_dbus_connection_signal_unsubscribe(bus_.get(), sub_props_);
        if (sub_owner_)
            g_dbus_connection_signal_unsubscribe(bus_.get(), sub_owner_);
        for (const auto& [name, w] : owner_watches_)
            if (w.sub)
                g_dbus_connection_signal_unsubscribe(bus_.get(), w.sub);
        g_signal_handlers_disconnect_by_data(bus_.get(), this);
        bus_.reset();
    }
    loop_.reset();
}

bool Server::start()
{
    struct rlimit rl;
    size_t descriptors = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        if (rl.rlim_cur < rl.rlim_max) {
            rl.rlim_cur = rl.rlim_max;
            setrlimit(RLIMIT_NOFILE, &rl);
            getrlimit(RLIMIT_NOFILE, &rl);
        }
        if (rl.rlim_cur != RLIM_INFINITY)
            descriptors = size_t(rl.rlim_cur);
    }
    // Clients stay below the descriptor limit, so a client past a bound can still be accepted
    // and told at once, and the service's own descriptors are there when it needs them.
    const size_t fit =
        descriptors > kReservedDescriptors + 1 ? descriptors - kReservedDescriptors : 1;
    client_limit_ = config_.max_clients ? std::min(config_.max_clients, fit) : fit;
    if (config_.max_clients > fit)
        logmsg(LOG_WARNING, "Serving at most %zu clients, not %zu: the descriptor limit is %zu",
               client_limit_, config_.max_clients, descriptors);
    logmsg(LOG_INFO, "Serving at most %zu clients, the last %zu of them root's; %zu per other uid",
           client_limit_, std::min(config_.root_clients, client_limit_),
           config_.max_clients_per_uid);
    spare_fd_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    signal(SIGPIPE, SIG_IGN);
    loop_.reset(g_main_loop_new(nullptr, FALSE));
    // The socket's lock first: a second instance stops before it touches the bus. The socket
    // appears once the bus is there, so a client that can connect is served.
    if (!claim_socket() || !connect_bus())
        return false;
    // The declarations are there before the first client is.
    policy_.start();
    watch_start();
    // SIGTERM and SIGINT stop the loop from the moment the socket exists: whoever saw it may
    // already ask the service to stop.
    term_source_.reset(g_unix_signal_add(SIGTERM, on_stop_signal, this));
    intr_source_.reset(g_unix_signal_add(SIGINT, on_stop_signal, this));
    return bind_socket();
}

gboolean Server::on_stop_signal(gpointer self)
{
    auto* s = static_cast<Server*>(self);
    logmsg(LOG_INFO, "Stopping");
    g_main_loop_quit(s->loop_.get());
    return G_SOURCE_CONTINUE;
}

bool Server::claim_socket()
{
    const std::string& path = config_.socket_path;
    if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
        logmsg(LOG_ERR, "Socket path '%s' is empty or too long", path.c_str());
        return false;
    }
    // Nothing is made in a directory that another user could have planted or redirected; once
    // more after claiming, which may have made it.
    const std::string dir = vt::daemon::directory_of(path);
    if (!vt::daemon::trusted_directory(dir, "socket directory"))
        return false;
    lock_fd_.reset(vt::daemon::claim_socket_path(path, "valstashd"));
    return lock_fd_.valid() && vt::daemon::trusted_directory(dir, "socket directory");
}

bool Server::bind_socket()
{
    // Every local user may connect and read; writes are checked per peer.
    listen_fd_.reset(vt::daemon::listen_on_socket_path(config_.socket_path, &bound_));
    if (!listen_fd_.valid())
        return false;
    listen_source_.reset(g_unix_fd_add(listen_fd_.get(), G_IO_IN, on_listen, this));
    if (config_.idle_timeout_s > 0) {
        // Looked at four times per time-out (at most every 30 s): an idle client goes within a
        // quarter of the time-out after it.
        const guint every_ms = guint(std::clamp(config_.idle_timeout_s * 250, 250, 30000));
        idle_source_.reset(g_timeout_add(
            every_ms,
            [](gpointer self) -> gboolean {
                static_cast<Server*>(self)->close_idle();
                return G_SOURCE_CONTINUE;
            },
            this));
    }
    return true;
}

bool Server::connect_bus()
{
    GError* raw = nullptr;
    if (config_.bus_address.empty()) {
        bus_.reset(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw));
    } else {
        bus_.reset(g_dbus_connection_new_for_address_sync(
            config_.bus_address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &raw));
    }
    vt::ErrorPtr error(raw);
    if (!bus_) {
        logmsg(LOG_ERR, "Cannot connect to the system bus: %s",
               error ? error->message : "unknown error");
        return false;
    }
    g_dbus_connection_set_exit_on_close(bus_.get(), FALSE);
    g_signal_connect(bus_.get(), "closed", G_CALLBACK(on_bus_closed), this);
    sub_props_ = g_dbus_connection_signal_subscribe(
        bus_.get(), nullptr, vt::contract::kPropertiesInterface, "PropertiesChanged", nullptr,
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_properties_changed, this, nullptr);
    // NameOwnerChanged is matched per name as the cache learns them (property_cache.cpp).
    logmsg(LOG_INFO, "Connected to the bus as %s", g_dbus_connection_get_unique_name(bus_.get()));
    return true;
}

int Server::run()
{
    logmsg(LOG_INFO, "Serving %s", config_.socket_path.c_str());
    g_main_loop_run(loop_.get());
    term_source_.reset();
    intr_source_.reset();
    logmsg(LOG_INFO, "Cache hits %llu, misses %llu", (unsigned long long)cache_hits,
           (unsigned long long)cache_misses);
    return status_;
}

void Server::on_bus_closed(GDBusConnection*, gboolean, GError* error, gpointer self)
{
    auto* s = static_cast<Server*>(self);
    if (error)
        logmsg(LOG_DEBUG, "Bus connection closed: %s", error->message);
    logmsg(LOG_ERR, "Lost the connection to the bus; stopping");
    s->status_ = 1;
    g_main_loop_quit(s->loop_.get());
}

} // namespace vsd
