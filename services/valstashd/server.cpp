// The service's main loop: the listening socket, each client's buffers and peer credentials,
// the requests and the D-Bus calls that answer them, the sync queue and the property cache.
#include "server.h"

#include "convert.h"
#include "daemon_paths.h"
#include "daemon_socket.h"
#include "vlog.h"

#include <glib-unix.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vsd {

namespace {

// Serves clients from one GLib main loop. on_client() gathers bytes, process_next() cuts them into
// requests and takes one at a time per client, and handle() has admit() check it against the
// policy before a handler runs. Handlers start D-Bus calls through call(); their callbacks carry
// the client's id and end in reply(), which sends the answer and lets the next request start.
// Property reads may be answered from the cache, which bus signals and writes empty. Writes note
// the sync methods they name in pending_sync_, and a later sync request calls those. State is
// shared without locks, as everything runs in that loop.
constexpr const char* kLegacyInterface = "com.trelk.Configuration.Legacy";
constexpr size_t kOutputHighWater = 256 * 1024; // a client that reads no replies is not served on

// Appends a NUL and the part for b, c and d even when they are empty, so keys of two parts also
// hold three NULs: key_of("s", "/o") is "s", NUL, "/o", NUL, NUL. Keys made from two, three or
// four parts can therefore be compared without mistaking one for another, provided that the parts
// hold no NUL.
std::string key_of(const std::string& a, const std::string& b, const std::string& c = {},
                   const std::string& d = {})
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

// A source that watches one client descriptor with conditions that change as it goes.
struct FdSource {
    // Must stay the first member: GLib allocates the whole struct through g_source_new() and hands
    // back a GSource pointer, which is cast to FdSource.
    GSource base;
    gpointer tag;
    Server* server;
    // The client's id rather than its address, so that a dispatch for a client already closed
    // finds nothing in clients_ instead of touching freed memory.
    uint64_t id;
    void (*dispatch)(Server*, uint64_t, GIOCondition);
};

// The dispatch may close the client and so destroy this source. GLib holds its own reference while
// it dispatches, and returning G_SOURCE_CONTINUE does not bring a destroyed source back.
gboolean fd_source_dispatch(GSource* source, GSourceFunc, gpointer)
{
    auto* s = reinterpret_cast<FdSource*>(source);
    GIOCondition cond = g_source_query_unix_fd(source, s->tag);
    s->dispatch(s->server, s->id, cond);
    return G_SOURCE_CONTINUE;
}

// With no prepare or check function GLib decides readiness from the descriptor added with
// g_source_add_unix_fd(). There is no finalize either, because close_client() and the destructor
// close the descriptor themselves.
GSourceFuncs fd_source_funcs = {nullptr, nullptr, fd_source_dispatch, nullptr, nullptr, nullptr};

} // namespace

// Orders by all four fields, which makes SyncTarget usable as the key of pending_sync_. Writes
// that name the same method collapse into one key: three writes with one sync target lead to one
// call at the next sync.
bool Server::SyncTarget::operator<(const SyncTarget& o) const
{
    return std::tie(service, object, interface, method) <
           std::tie(o.service, o.object, o.interface, o.method);
}

// One connection, owned by clients_. Asynchronous callbacks must keep its id and not a reference,
// because the client may be closed while its call is under way; ids come from a rising counter.
struct Server::Client {
    uint64_t id = 0;
    int fd = -1;
    FdSource* source = nullptr;
    // in holds received bytes from the first request not yet removed, out holds reply bytes from
    // the first not yet dropped. Both grow at the end and are cut in bulk, with in_pos and out_pos
    // marking how far each has been used.
    std::string in, out;
    size_t in_pos = 0; // requests before this offset of `in` are taken up
    size_t out_pos = 0;
    // What this client last contributed to input_total_; account_input() and close_client() use it
    // to keep the sum right when the buffer changes or goes away.
    size_t counted = 0; // of `in`, in input_total_
    // Set while a request is under way and cleared by reply(). It holds the next request back, so
    // answers leave in the order of the requests.
    bool busy = false;
    bool processing = false; // inside process_next
    pid_t pid = 0;
    // No peer has this value by default: when the credentials cannot be read, the client is not
    // taken for root, whose uid is 0.
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
    std::vector<gid_t> groups;
};

Server::Server(Config config) : config_(std::move(config)) {}

Server::~Server()
{
    // The clients' sources go first, since they hold a pointer to this server and their
    // descriptors are about to be closed.
    for (auto& [id, c] : clients_) {
        g_source_destroy(&c->source->base);
        g_source_unref(&c->source->base);
        close(c->fd);
    }
    clients_.clear();
    if (listen_source_)
        g_source_remove(listen_source_);
    if (retry_source_)
        g_source_remove(retry_source_);
    if (term_source_)
        g_source_remove(term_source_);
    if (intr_source_)
        g_source_remove(intr_source_);
    if (listen_fd_ >= 0)
        close(listen_fd_);
    // Only a path this instance has bound is removed. The lock descriptor is closed after it, so
    // the old name is gone before another instance can claim the path.
    if (bound_)
        unlink(config_.socket_path.c_str());
    if (lock_fd_ >= 0)
        close(lock_fd_);
    for (auto& [k, v] : introspected_)
        g_dbus_node_info_unref(v.info);
    // Signal handlers carry this as their data, so they are cut off before the reference is
    // dropped: the connection from g_bus_get_sync() is shared and may live on.
    if (bus_) {
        if (sub_props_)
            g_dbus_connection_signal_unsubscribe(bus_, sub_props_);
        if (sub_owner_)
            g_dbus_connection_signal_unsubscribe(bus_, sub_owner_);
        g_signal_handlers_disconnect_by_data(bus_, this);
        g_object_unref(bus_);
    }
    if (loop_)
        g_main_loop_unref(loop_);
}

bool Server::start()
{
    struct rlimit rl;
    // Each client takes one descriptor, so the soft limit is raised to the hard one. A failure is
    // ignored: the service then runs with the smaller limit, and accept_clients() copes with
    // running out.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    // Writing to a peer that has gone then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    loop_ = g_main_loop_new(nullptr, FALSE);
    // The socket's lock first: a second instance stops before it touches the bus. The socket
    // appears once the bus is there, so a client that can connect is served.
    if (!claim_socket() || !connect_bus())
        return false;
    // The declarations are there before the first client is.
    policy_.start();
    // SIGTERM and SIGINT stop the loop from the moment the socket exists: whoever saw it may
    // already ask the service to stop.
    term_source_ = g_unix_signal_add(SIGTERM, on_stop_signal, this);
    intr_source_ = g_unix_signal_add(SIGINT, on_stop_signal, this);
    return bind_socket();
}

// Asks the loop to end and keeps its source installed, because run() removes both signal sources
// itself; returning G_SOURCE_REMOVE here would make that a second removal.
gboolean Server::on_stop_signal(gpointer self)
{
    auto* s = static_cast<Server*>(self);
    logmsg(LOG_INFO, "Stopping");
    g_main_loop_quit(s->loop_);
    return G_SOURCE_CONTINUE;
}

bool Server::claim_socket()
{
    const std::string& path = config_.socket_path;
    // The address must also hold the closing NUL. With the 108 bytes Linux gives sun_path, the
    // longest path accepted is 107 bytes.
    if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
        logmsg(LOG_ERR, "Socket path '%s' is empty or too long", path.c_str());
        return false;
    }
    // Nothing is made in a directory that another user could have planted or redirected; once
    // more after claiming, which may have made it.
    const std::string dir = vt::daemon::directory_of(path);
    if (!vt::daemon::trusted_directory(dir, "socket directory"))
        return false;
    lock_fd_ = vt::daemon::claim_socket_path(path, "valstashd");
    return lock_fd_ >= 0 && vt::daemon::trusted_directory(dir, "socket directory");
}

bool Server::bind_socket()
{
    // Every local user may connect and read; writes are checked per peer.
    listen_fd_ = vt::daemon::listen_on_socket_path(config_.socket_path, &bound_);
    if (listen_fd_ < 0)
        return false;
    listen_source_ = g_unix_fd_add(listen_fd_, G_IO_IN, on_listen, this);
    return true;
}

// Connects either to the system bus or to the configured address, then subscribes to the two
// signals that keep the cache true. The subscriptions are made before any request can be served,
// so no value is cached before changes to it are listened for.
bool Server::connect_bus()
{
    GError* error = nullptr;
    if (config_.bus_address.empty()) {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    } else {
        // Connecting to a plain address needs both flags: one makes this side authenticate as the
        // client, the other sends the Hello call that gives the connection its unique name on a
        // message bus.
        bus_ = g_dbus_connection_new_for_address_sync(
            config_.bus_address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    }
    if (!bus_) {
        logmsg(LOG_ERR, "Cannot connect to the system bus: %s",
               error ? error->message : "unknown error");
        g_clear_error(&error);
        return false;
    }
    // A connection from g_bus_get_sync() would by default end the process when it closes. With
    // that off, on_bus_closed() gets to log the loss and run() can return status 1.
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    g_signal_connect(bus_, "closed", G_CALLBACK(on_bus_closed), this);
    // No sender is given, so property changes from the whole bus arrive; on_properties_changed()
    // picks out the cached groups by sender, path and interface.
    sub_props_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_properties_changed, this, nullptr);
    sub_owner_ = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed, this,
        nullptr);
    logmsg(LOG_INFO, "Connected to the bus as %s", g_dbus_connection_get_unique_name(bus_));
    return true;
}

// Blocks until a stop signal or the loss of the bus quits the loop. The result is 0 after a signal
// and 1 after the bus was lost.
int Server::run()
{
    logmsg(LOG_INFO, "Serving %s", config_.socket_path.c_str());
    g_main_loop_run(loop_);
    g_source_remove(term_source_);
    g_source_remove(intr_source_);
    // Zeroed so that the destructor does not remove the same sources again.
    term_source_ = intr_source_ = 0;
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
    g_main_loop_quit(s->loop_);
}

// ---- clients -------------------------------------------------------------------------------

gboolean Server::on_listen(gint, GIOCondition, gpointer self)
{
    static_cast<Server*>(self)->accept_clients();
    return G_SOURCE_CONTINUE;
}

namespace {

// The peer's credentials at connect time and its supplementary groups, as the kernel knows them;
// the size of the groups is asked again when the first guess is too small.
void read_peer(int fd, Server::Client& c)
{
    // Both reads leave the client's defaults in place when they fail: uid and gid stay at -1 and
    // the group list stays empty, which gives the peer no write rights.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        c.pid = cred.pid;
        c.uid = cred.uid;
        c.gid = cred.gid;
    }
    // Room for 64 groups is 256 bytes. When that is too small the kernel answers ERANGE and puts
    // the size it needs in len: for 100 groups len becomes 400, and the second try has room for
    // 101.
    std::vector<gid_t> groups(64);
    len = socklen_t(groups.size() * sizeof(gid_t));
    int rc = getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len);
    if (rc != 0 && errno == ERANGE) {
        groups.resize(len / sizeof(gid_t) + 1);
        len = socklen_t(groups.size() * sizeof(gid_t));
        rc = getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len);
    }
    if (rc == 0) {
        // len now holds the bytes really written, so the vector is cut to the true number of
        // groups; the zeros left over from the first sizing would otherwise count as membership of
        // group 0.
        groups.resize(len / sizeof(gid_t));
        c.groups = std::move(groups);
    }
}

} // namespace

// Out of descriptors: stop accepting for a moment instead of spinning.
void Server::pause_accepting()
{
    // errno is still that of the failed accept4() here, so this must stay ahead of any call that
    // could change it.
    logmsg(LOG_WARNING, "Cannot accept a client: %s", std::strerror(errno));
    g_source_remove(listen_source_);
    listen_source_ = 0;
    // Waiting connections keep the listening descriptor readable, so leaving the watch on would
    // wake the loop without end. It is put back after 100 ms; if descriptors are still short, the
    // next accept pauses again.
    retry_source_ = g_timeout_add(
        100,
        [](gpointer self) -> gboolean {
            auto* s = static_cast<Server*>(self);
            s->retry_source_ = 0;
            s->listen_source_ = g_unix_fd_add(s->listen_fd_, G_IO_IN, on_listen, s);
            return G_SOURCE_REMOVE;
        },
        this);
}

// Takes connections until the queue is empty, which works because accept4() then fails with EAGAIN
// rather than blocking. Each client gets its own source, which watches for input from the start.
// The client enters clients_ only at the end, but its source cannot be dispatched before control
// is back in the loop.
void Server::accept_clients()
{
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                pause_accepting();
            return;
        }
        auto c = std::make_unique<Client>();
        c->id = next_id_++;
        c->fd = fd;
        read_peer(fd, *c);
        // The reference from g_source_new() is kept in c->source next to the one the main context
        // takes on attaching; close_client() gives it back after destroying the source.
        auto* src = reinterpret_cast<FdSource*>(g_source_new(&fd_source_funcs, sizeof(FdSource)));
        src->server = this;
        src->id = c->id;
        src->dispatch = [](Server* s, uint64_t id, GIOCondition cond) { s->on_client(id, cond); };
        src->tag = g_source_add_unix_fd(&src->base, fd, G_IO_IN);
        g_source_attach(&src->base, nullptr);
        c->source = src;
        logmsg(LOG_DEBUG, "Client %llu connected (pid %d, uid %u, gid %u)",
               (unsigned long long)c->id, int(c->pid), unsigned(c->uid), unsigned(c->gid));
        clients_.emplace(c->id, std::move(c));
    }
}

// Frees the client, so a reference to it is dead when this returns; callers either return at once
// or look the id up again. D-Bus calls under way for it are not cancelled: their answers reach
// reply(), which no longer finds the id. A second close of the same id does nothing.
void Server::close_client(uint64_t id)
{
    auto it = clients_.find(id);
    if (it == clients_.end())
        return;
    Client& c = *it->second;
    g_source_destroy(&c.source->base);
    g_source_unref(&c.source->base);
    close(c.fd);
    input_total_ -= c.counted;
    logmsg(LOG_DEBUG, "Client %llu closed", (unsigned long long)id);
    clients_.erase(it);
}

// Sets what the client's source waits for, from its present state. It must be called again
// whenever busy or the amount of unsent output changes, or the client would stall or wake the loop
// for nothing.
void Server::update_watch(Client& c)
{
    int cond = 0;
    // Input is left in the kernel while a request is under way or 256 KiB of replies are unsent,
    // so the peer's own sends come to block. With no conditions set, hang-ups and errors are still
    // reported, which lets on_client() notice a peer that leaves while busy.
    if (!c.busy && c.out.size() - c.out_pos < kOutputHighWater)
        cond |= G_IO_IN;
    if (c.out_pos < c.out.size())
        cond |= G_IO_OUT;
    g_source_modify_unix_fd(&c.source->base, c.source->tag, GIOCondition(cond));
}

// Handles output before input, since sending can free the room that lets the next request be
// taken. After each step that may close the client, the function checks or returns before it
// touches c again.
void Server::on_client(uint64_t id, GIOCondition cond)
{
    auto it = clients_.find(id);
    if (it == clients_.end())
        return;
    Client& c = *it->second;
    if (cond & G_IO_OUT) {
        flush(c);
        if (!clients_.count(id))
            return;
    }
    if (cond & G_IO_IN) {
        char buf[65536];
        for (;;) {
            ssize_t n = recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                c.in.append(buf, size_t(n));
                // Stops reading in the middle so that one fast sender cannot grow the buffer
                // without end. What remains in the kernel makes the source ready again once
                // update_watch() asks for input.
                if (c.in.size() > config_.max_request + sizeof buf)
                    break; // enough to judge the next frame
                continue;
            }
            if (n == 0) {
                // The peer is done; nothing it sent after its last request is answered.
                close_client(id);
                return;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            close_client(id);
            return;
        }
        // The bytes are counted before any request is taken up; false means that this very client
        // was closed to get under the bound, and c no longer exists.
        if (!account_input(c))
            return;
        process_next(c);
        return;
    }
    // Reached when nothing was readable, for example while a request is under way and input is not
    // watched.
    if (cond & (G_IO_HUP | G_IO_ERR)) {
        close_client(id);
        return;
    }
}

bool Server::account_input(Client& c)
{
    // Adds the new size before taking off the old one, as the sum is unsigned. If the total is
    // 1000 and a buffer counted at 300 has grown to 500, it goes to 1500 and then to 1200.
    input_total_ += c.in.size();
    input_total_ -= c.counted;
    c.counted = c.in.size();
    const uint64_t id = c.id;
    bool self_closed = false;
    // Past the bound the client holding the most goes: one that sends a large request slowly,
    // or many at once without reading the answers.
    while (input_total_ > config_.max_input && !self_closed) {
        // Searches by buffer size, so the client closed need not be the one that has just sent.
        // Closing it takes its counted bytes off the total, and the search repeats until the total
        // is within the bound, the calling client itself has gone, or there is nothing left to
        // free.
        Client* biggest = nullptr;
        for (auto& [cid, other] : clients_)
            if (!biggest || other->in.size() > biggest->in.size())
                biggest = other.get();
        if (!biggest || biggest->in.empty())
            break;
        logmsg(LOG_WARNING,
               "Client %llu (pid %d) holds %zu bytes of requests while all clients hold %zu, "
               "more than %zu; closing it",
               (unsigned long long)biggest->id, int(biggest->pid), biggest->in.size(), input_total_,
               config_.max_input);
        self_closed = biggest->id == id;
        close_client(biggest->id);
    }
    // False tells the caller that c was destroyed in the loop.
    return !self_closed;
}

// Sends as much as the socket takes and leaves the rest for the next G_IO_OUT. May close the
// client on a send error, and may go on to run further requests, so callers must not rely on c
// afterwards.
void Server::flush(Client& c)
{
    while (c.out_pos < c.out.size()) {
        ssize_t n = send(c.fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos, MSG_NOSIGNAL);
        if (n > 0) {
            c.out_pos += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        close_client(c.id);
        return;
    }
    // The buffer is emptied once it is fully sent, which also resets the offset; until then sent
    // bytes stay in front of out_pos.
    if (c.out_pos == c.out.size()) {
        c.out.clear();
        c.out_pos = 0;
    }
    uint64_t id = c.id;
    update_watch(c);
    // A request may have waited for the output to drain.
    if (!c.busy && !c.in.empty() && clients_.count(id))
        process_next(c);
}

void Server::process_next(Client& c)
{
    // Requests answered at once (errors, cache hits) come back here through reply() and
    // flush(); the loop below takes them up instead, so a long run of pipelined requests
    // neither recurses nor moves the buffer once per request.
    if (c.processing)
        return;
    c.processing = true;
    const uint64_t id = c.id;
    for (;;) {
        // busy means that the handler has started a D-Bus call and its answer is still to come;
        // reply() gets here again through flush(). The second test makes a client read its replies
        // before more are produced for it.
        if (c.busy || c.out.size() - c.out_pos >= kOutputHighWater)
            break;
        size_t total = 0;
        // A view of what is not yet taken up. It is made afresh on each turn, because in_pos
        // moves.
        std::string_view pending(c.in.data() + c.in_pos, c.in.size() - c.in_pos);
        FrameStatus status = frame_status(pending, &total);
        // A request larger than this service takes is a fault as one beyond the protocol's.
        if (pending.size() >= vt::cache::kLengthSize && get_u32(pending, 0) > config_.max_request)
            status = FrameStatus::Malformed;
        if (status == FrameStatus::Incomplete)
            break;
        if (status == FrameStatus::Malformed) {
            logmsg(LOG_WARNING, "Client %llu (pid %d) sent a message with length %u; closing it",
                   (unsigned long long)id, int(c.pid), get_u32(pending, 0));
            // After a length or an item that cannot be right there is no telling where the next
            // request begins, so the connection ends instead of getting an error reply. The client
            // and its processing flag are gone after this call.
            close_client(id);
            return;
        }
        Request r;
        if (!parse_request(pending.substr(0, total), &r)) {
            logmsg(LOG_WARNING,
                   "Client %llu (pid %d) sent a request whose items overrun it; closing it",
                   (unsigned long long)id, int(c.pid));
            close_client(id);
            return;
        }
        // Set before the handler runs, since an answer at hand clears it again inside handle(). If
        // it is still set when handle() returns, the loop stops at its next turn.
        c.busy = true;
        handle(id, r); // r's items point into c.in, which stays as it is until handle returns
        if (!clients_.count(id))
            return; // closed while answering
        // Only the offset moves here; the bytes are removed in one go after the loop. Ten small
        // requests in one buffer thus cost one erase instead of ten.
        c.in_pos += total;
    }
    c.in.erase(0, c.in_pos);
    c.in_pos = 0;
    // A large request once read is not kept pinned by the buffer it grew.
    if (c.in.capacity() > 65536 && c.in.size() < c.in.capacity() / 4)
        c.in.shrink_to_fit();
    account_input(c); // only less than before: closes nobody
    c.processing = false;
    update_watch(c);
}

// The single way out for an answer. It clears busy and so must be called exactly once per request;
// a handler that returned without it or a pending callback would leave its client waiting forever.
void Server::reply(uint64_t id, std::string bytes)
{
    auto it = clients_.find(id);
    if (it == clients_.end())
        return; // the client left while its request was under way
    Client& c = *it->second;
    // Added before flush(), which sends it at once when the socket has room and otherwise leaves
    // it to the watch.
    c.out += bytes;
    c.busy = false;
    flush(c);
}

void Server::reply_error(uint64_t id, int code, const std::string& message)
{
    logmsg(LOG_DEBUG, "Client %llu: error %d: %s", (unsigned long long)id, code, message.c_str());
    reply(id, vsd::reply_error(code, message));
}

// Tells whether the peer may change anything at all: root, or a member of the configured write
// group by its primary or supplementary groups. On refusal it has already replied, so the caller
// just returns. It comes in addition to the rights admit() checks for the single target.
bool Server::may_write(uint64_t id, uint32_t type)
{
    auto it = clients_.find(id);
    if (it == clients_.end())
        return false;
    const Client& c = *it->second;
    if (c.uid == 0)
        return true;
    // Membership is judged by the groups the kernel reported when the peer connected; a change in
    // the group database does not alter it for an open connection.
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

// ---- policy --------------------------------------------------------------------------------

namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kConfigurationsMethod = "GetConfigurations";

// The message bus itself: its name, or its interfaces on any object.
bool names_bus(const std::string& service, const std::string& interface)
{
    // The added dot keeps the match to whole name parts: "org.freedesktop.DBus.Properties" is the
    // bus's, "org.freedesktop.DBusOther" is not. For a property read this looks at the interface
    // that holds the property, not at the Properties interface through which it is fetched.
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

// One row per request type that names a target. Sync has none and, like an unknown type, gives
// nullopt.
std::optional<RequestKind> kind_of(uint32_t type)
{
    switch (type) {
    case kGetProperty:
        return RequestKind{Target::Property, Mode::Read, true, kTagProperty, nullptr, "read"};
    case kSetProperty:
        return RequestKind{Target::Property, Mode::Write, true, kTagProperty, nullptr, "change"};
    case kGetEntry:
        return RequestKind{Target::GetEntry,        Mode::Read, true, kTagGetMethod,
                           "GetConfigurationEntry", "read"};
    case kSetEntry:
        return RequestKind{Target::SetEntry,        Mode::Write, true, kTagSetMethod,
                           "SetConfigurationEntry", "change"};
    case kListConfigurations:
        return RequestKind{Target::List,          Mode::Read, false, kTagListMethod,
                           kConfigurationsMethod, "list"};
    case kAddConfiguration:
        return RequestKind{Target::Add,   Mode::Create,       true,
                           kTagAddMethod, "AddConfiguration", "create instances of"};
    case kRemoveConfiguration:
        return RequestKind{Target::Remove,   Mode::Delete,          true,
                           kTagRemoveMethod, "RemoveConfiguration", "delete instances of"};
    default:
        return std::nullopt;
    }
}

} // namespace

void Server::refuse(uint64_t id, const Request& r, const std::string& why,
                    const std::string& message)
{
    // Throws when the client is gone, so this is for use while the request is being admitted,
    // where admit() has just found it.
    const Client& c = *clients_.at(id);
    // The log gets why and the peer gets message, which lets the two be worded for their readers.
    logmsg(LOG_WARNING, "Refused %s by uid %u (pid %d): %s", type_name(r.type), unsigned(c.uid),
           int(c.pid), why.c_str());
    reply_error(id, kErrAccessDenied, message);
}

// Decides whether a request may go on to its handler. True means go on, and also that the handler
// will find the fault itself; false means that an answer has been sent already. The checks run
// from form to declaration to rights, so a malformed name is reported as such and not as
// undeclared.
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
    // For a property the call that will really be made is Get or Set on the Properties interface,
    // so that is what is checked, with Get standing for both as an equally valid member name.
    if (auto bad = invalid_call(*service, *object, by_property ? kPropertiesInterface : *interface,
                                by_property ? "Get" : *member)) {
        reply_error(id, kErrBadRequest, *bad);
        return false;
    }
    auto configurations = r.text(kTagConfigurationsMethod);
    auto sync = sync_target_of(r);
    // The sync method counts for writes alone, since reads do not queue one.
    if (names_bus(*service, *interface) ||
        (sync && kind->mode != Mode::Read && names_bus(sync->service, sync->interface))) {
        refuse(id, r, "the message bus itself is never called for a peer",
               "Not served: the message bus itself is never called for a peer");
        return false;
    }

    // Declared: the target, the library's fixed method names of a group, the sync method.
    std::string undeclared;
    // Stays null until the target is found, and is reset when the sync method does not fit; a null
    // d after these branches is what refuses the request, with undeclared naming the part at
    // fault.
    const Declared* d = nullptr;
    if (by_property) {
        d = policy_.find(kind->target,
                         Policy::property_key(*service, *object, *interface, *member));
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
    // The sync method must be one that a mapping of this very target declares. Otherwise a peer
    // with the right to write one parameter could have a method of its choosing called at the next
    // sync.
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
    if (!kind->rights || c.uid == 0)
        return true;
    // Several parameters may share the target, and each must grant the access; the first that does
    // not is named in the reply.
    if (const Rule* rule = Policy::refusing_rule(*d, kind->mode, c.uid)) {
        refuse(id, r, std::string("no right to ") + kind->verb + " " + rule->name,
               "Permission denied: uid " + std::to_string(c.uid) + " may not " + kind->verb + " " +
                   rule->name);
        return false;
    }
    // The mask is answered before the cache or the service is asked, so the real value is not even
    // fetched for this peer. Root has returned above and gets the value itself.
    if (kind->mode == Mode::Read && Policy::writeonly(*d)) {
        logmsg(LOG_DEBUG, "Client %llu: write-only value masked", (unsigned long long)id);
        reply(id, reply_text(r.type, "*****"));
        return false;
    }
    return true;
}

// ---- requests ------------------------------------------------------------------------------

void Server::handle(uint64_t id, const Request& r)
{
    // A sync names no target of its own: the methods it calls were checked when the writes that
    // named them were admitted.
    if (r.type != kSync && !admit(id, r))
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
    case kSync:
        sync(id);
        return;
    default:
        reply_error(id, kErrBadRequest, "Unknown request type " + std::to_string(r.type));
        return;
    }
}

// Both macros declare var as an optional in the handler's scope and make the handler return after
// an error reply when the item is absent. They use the names id and r of that scope, and what must
// be a string literal. Being several statements, they cannot be the body of an unbraced if.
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

// Answers from the cache when the request allows caching and the value is there; otherwise asks
// the service and, if nothing has changed meanwhile, keeps the answer. A request without the
// cacheable item is treated as not cacheable and neither reads nor fills the cache.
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
            // The hit points into the cache, so it is used at once: the text is built into the
            // reply before anything can drop the value.
            reply(id, reply_text(kGetProperty, *hit));
            return;
        }
        ++cache_misses;
    }
    // Remembered to tell whether the answer is still good when it comes. If a change signal
    // arrives between this call and its reply, epoch_ has moved on and the value is sent to the
    // client but not stored, as it may be the old one.
    uint64_t epoch = epoch_;
    std::string svc = *service, obj = *object, ifc = *interface, prop = *property;
    call(id, *service, *object, "org.freedesktop.DBus.Properties", "Get",
         g_variant_new("(ss)", interface->c_str(), property->c_str()),
         [this, id, cacheable, epoch, svc, obj, ifc, prop](GDBusMessage* msg, GError* error) {
             if (error) {
                 reply_error(id, code_for_dbus_error(error, CallKind::Read),
                             dbus_error_text(error));
                 return;
             }
             GVariant* body = g_dbus_message_get_body(msg);
             if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(v)"))) {
                 reply_error(id, kErrFailed, "Unexpected reply to Get of " + prop);
                 return;
             }
             // Checked before conversion to save the work on a huge body, and again on the text
             // below, which can be longer than the binary form: the 4 bytes of the int32
             // -2147483648 become 11 characters.
             if (refuse_large(id, g_variant_get_size(body), "The value of " + prop))
                 return;
             GVariant* value = nullptr;
             g_variant_get(body, "(v)", &value);
             std::string text = variant_to_text(value);
             g_variant_unref(value);
             if (refuse_large(id, text.size(), "The value of " + prop))
                 return;
             // The sender is the unique name of the connection that answered. The value is filed
             // under it, because change signals carry that name and not the well-known one.
             // Without a sender nothing is cached.
             const char* owner = g_dbus_message_get_sender(msg);
             if (cacheable && epoch == epoch_ && owner)
                 cache_store(svc, obj, ifc, prop, owner, text);
             reply(id, reply_text(kGetProperty, text));
         });
}

// The sync method a write names: service and object, interface and method defaulting to the
// legacy configuration interface's Sync.
std::optional<Server::SyncTarget> Server::sync_target_of(const Request& r)
{
    // Service and object are both needed to name a sync method; with either absent the write
    // queues none. Interface and method fall back to defaults, the same ones the policy uses for
    // its sync keys.
    auto service = r.text(kTagSyncService), object = r.text(kTagSyncObject);
    if (!service || !object)
        return std::nullopt;
    return SyncTarget{*service, *object, r.text(kTagSyncInterface).value_or(kLegacyInterface),
                      r.text(kTagSyncMethod).value_or("Sync")};
}

// Writes in up to two steps: property_type() finds out which type the service declares, then the
// value is converted to it and sent with Set. The value reference taken here belongs to the
// callback, which releases it on each of its paths.
void Server::set_property(uint64_t id, const Request& r)
{
    if (!may_write(id, r.type))
        return;
    NEED_TEXT(service, kTagService, "service");
    NEED_TEXT(object, kTagObject, "object");
    NEED_TEXT(interface, kTagInterface, "interface");
    NEED_TEXT(property, kTagProperty, "property name");
    GVariant* value = r.value(kTagPropertyValue);
    if (!value) {
        reply_error(id, kErrBadRequest, "The property write lacks a valid value item");
        return;
    }
    // Refused before any D-Bus traffic; the reference is released here because the callback that
    // would do it is not set up yet.
    if (g_variant_get_size(value) > config_.max_value) {
        g_variant_unref(value);
        reply_error(id, kErrValueRefused,
                    "Value refused for " + *property + ": larger than the " +
                        std::to_string(config_.max_value) + " bytes valstashd passes on");
        return;
    }
    std::string svc = *service, obj = *object, ifc = *interface, prop = *property;
    std::optional<SyncTarget> sync_target = sync_target_of(r);
    property_type(
        id, svc, obj, ifc, prop,
        [this, id, value, svc, obj, ifc, prop, sync_target](const char* target) {
            // An empty type means that the object describes the interface but not this property. A
            // null type means that no description was found, and the value is then sent in the
            // type the library used.
            if (target && !*target) {
                g_variant_unref(value);
                reply_error(id, kErrNotFound,
                            "No property " + prop + " in interface " + ifc + " of " + obj + " on " +
                                svc);
                return;
            }
            std::string why;
            GVariant* converted = convert_for_target(value, target, &why);
            g_variant_unref(value);
            if (!converted) {
                reply_error(id, kErrValueRefused, "Value refused for " + prop + ": " + why);
                return;
            }
            // The "v" in the format takes its own reference to converted, so the one from
            // convert_for_target() is released right after.
            GVariant* params = g_variant_new("(ssv)", ifc.c_str(), prop.c_str(), converted);
            g_variant_unref(converted);
            call(id, svc, obj, "org.freedesktop.DBus.Properties", "Set", params,
                 [this, id, svc, obj, ifc, prop, sync_target](GDBusMessage*, GError* error) {
                     // Whatever happened, a cached value may no longer be what the service holds.
                     if (cache_erase(svc, obj, ifc, prop))
                         ++epoch_;
                     if (error) {
                         reply_error(id, code_for_dbus_error(error, CallKind::Write),
                                     dbus_error_text(error));
                         return;
                     }
                     if (sync_target)
                         pending_sync_[*sync_target] = 1;
                     reply(id, reply_empty(kSetProperty));
                 });
        });
}

// Runs then once the instance is known to exist, or, with must_exist false, not to exist yet. In
// all other cases it replies with the error and then is not run. A request that names no listing
// method skips the check and runs then at once, possibly before this function returns.
void Server::with_instance_check(uint64_t id, const Request& r, int32_t instance, bool must_exist,
                                 std::function<void()> then)
{
    auto configurations = r.text(kTagConfigurationsMethod);
    if (!configurations) {
        then();
        return;
    }
    // These three are read without a test, so callers must have checked them with NEED_TEXT first.
    // They are copied because r points into the client's buffer and is gone when the reply comes.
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
             GVariantIter* iter = nullptr;
             g_variant_get(body, "(a(i))", &iter);
             gint32 n;
             // Runs to the end of the list even after a match; for a list of 1, 2 and 5 and
             // instance 2, found is true.
             while (g_variant_iter_next(iter, "(i)", &n))
                 if (n == instance)
                     found = true;
             g_variant_iter_free(iter);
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

// Checks the instance with a listing call first, then reads the entry. Both steps happen while the
// client stays busy, so its next request waits for the second one to finish. Entry values are not
// cached.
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
                 // The method's result type is left open, so only the number of results is
                 // checked; variant_to_text() turns whatever the one result is into text.
                 if (!body || g_variant_n_children(body) != 1) {
                     reply_error(id, kErrFailed, "Unexpected reply reading entry " + e);
                     return;
                 }
                 if (refuse_large(id, g_variant_get_size(body), "The value of entry " + e))
                     return;
                 GVariant* value = g_variant_get_child_value(body, 0);
                 std::string text = variant_to_text(value);
                 g_variant_unref(value);
                 if (refuse_large(id, text.size(), "The value of entry " + e))
                     return;
                 reply(id, reply_text(kGetEntry, text));
             });
    });
}

// Like the property write, but the value goes out in the type the library sent, wrapped in a
// variant, without looking up a target type. The instance must exist, and the sync method is
// queued after the service has accepted the write.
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
    GVariant* value = r.value(kTagEntryValue);
    if (!value) {
        reply_error(id, kErrBadRequest, "The entry write lacks a valid value item");
        return;
    }
    if (g_variant_get_size(value) > config_.max_value) {
        g_variant_unref(value);
        reply_error(id, kErrValueRefused,
                    "Value refused for " + *entry + ": larger than the " +
                        std::to_string(config_.max_value) + " bytes valstashd passes on");
        return;
    }
    std::string svc = *service, obj = *object, ifc = *interface, m = *method, e = *entry;
    int32_t inst = *instance;
    std::optional<SyncTarget> sync_target = sync_target_of(r);
    // The value reference travels with the callbacks; a shared owner releases it on every path.
    std::shared_ptr<GVariant> held(value, g_variant_unref);
    with_instance_check(
        id, r, inst, true, [this, id, svc, obj, ifc, m, e, inst, held, sync_target] {
            // g_variant_new() takes its own reference for "v", so held may let go of the value
            // when the last copy of the lambda is destroyed, even if the instance check fails and
            // this is not run.
            call(id, svc, obj, ifc, m, g_variant_new("(isv)", inst, e.c_str(), held.get()),
                 [this, id, sync_target](GDBusMessage*, GError* error) {
                     if (error) {
                         reply_error(id, code_for_dbus_error(error, CallKind::Write),
                                     dbus_error_text(error));
                         return;
                     }
                     if (sync_target)
                         pending_sync_[*sync_target] = 1;
                     reply(id, reply_empty(kSetEntry));
                 });
        });
}

// Passes the service's list on in binary form after checking its type and size. There is no rights
// check for it in admit(), but the target must still be declared.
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

// Creates an instance and answers with the number the service returned. A number from 0 up must
// not exist yet; -1 names no instance to look for, so it goes straight to the service; anything
// lower is refused without a call.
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
    std::optional<SyncTarget> sync_target = sync_target_of(r);
    // Held in a variable because it is used in two ways: behind the instance check, or at once. It
    // copies what it needs and can outlive this function.
    auto add = [this, id, svc, obj, ifc, m, inst, sync_target] {
        call(id, svc, obj, ifc, m, g_variant_new("(i)", inst),
             [this, id, obj, sync_target](GDBusMessage* msg, GError* error) {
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
                 if (sync_target)
                     pending_sync_[*sync_target] = 1;
                 reply(id, reply_value(kAddConfiguration, body));
             });
    };
    if (inst >= 0)
        with_instance_check(id, r, inst, false, add);
    else
        add();
}

// The instance must exist, so that removing an unknown one is answered as not found instead of
// being left to the service. The sync method is queued when the removal has succeeded.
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
    std::optional<SyncTarget> sync_target = sync_target_of(r);
    with_instance_check(id, r, inst, true, [this, id, svc, obj, ifc, m, inst, sync_target] {
        call(id, svc, obj, ifc, m, g_variant_new("(i)", inst),
             [this, id, sync_target](GDBusMessage*, GError* error) {
                 if (error) {
                     reply_error(id, code_for_dbus_error(error, CallKind::Write),
                                 dbus_error_text(error));
                     return;
                 }
                 if (sync_target)
                     pending_sync_[*sync_target] = 1;
                 reply(id, reply_empty(kRemoveConfiguration));
             });
    });
}

// The progress of one sync request, shared by the callbacks of its calls and freed with the last
// of them. next is the index of the target to call next, and a code of 0 means that nothing has
// failed so far.
struct Server::SyncRun {
    std::vector<SyncTarget> targets;
    size_t next = 0;
    int code = 0;
    std::string messages;
};

void Server::sync(uint64_t id)
{
    // One sync at a time: a sync that arrives while another is calling its methods waits for
    // it, so no sync is answered before the writes that preceded it are persisted.
    if (sync_running_) {
        sync_waiters_.push_back(id);
        return;
    }
    sync_running_ = true;
    // Every sync method named by a write since the last sync is called once, in turn; the
    // first failure gives the reply's code, every failure is in its message.
    auto run = std::make_shared<SyncRun>();
    // The set is copied and emptied at once, so writes that finish while this run is going on
    // queue their methods for the next sync and do not disturb the list being worked through.
    for (auto& entry : pending_sync_)
        run->targets.push_back(entry.first);
    pending_sync_.clear();
    sync_step(id, run);
}

// Calls one target and comes back from its reply for the next, until the list is used up. Failures
// do not stop the run. With targets A, B and C of which B and C fail, the reply has B's code and
// the messages of both, joined by "; ".
void Server::sync_step(uint64_t id, std::shared_ptr<SyncRun> run)
{
    if (run->next == run->targets.size()) {
        if (run->code)
            reply_error(id, run->code, run->messages);
        else
            reply(id, reply_empty(kSync));
        // Cleared before the next waiter is started, because sync() would otherwise put it back in
        // the queue. The waiter makes its own run from the methods queued meanwhile, which may be
        // none; it is then answered at once.
        sync_running_ = false;
        if (!sync_waiters_.empty()) {
            uint64_t next = sync_waiters_.front();
            sync_waiters_.pop_front();
            sync(next);
        }
        return;
    }
    // A copy, and next is advanced before the call: when call() refuses, it runs the callback
    // before it returns, and sync_step() is then entered again from within.
    const SyncTarget t = run->targets[run->next++];
    call(id, t.service, t.object, t.interface, t.method, nullptr,
         [this, id, run, t](GDBusMessage*, GError* error) {
             if (error) {
                 std::string text =
                     "Sync of " + t.service + " " + t.object + " failed: " + dbus_error_text(error);
                 logmsg(LOG_WARNING, "%s", text.c_str());
                 if (!run->code)
                     run->code = code_for_dbus_error(error, CallKind::Write);
                 if (!run->messages.empty())
                     run->messages += "; ";
                 run->messages += text;
             }
             sync_step(id, run);
         });
}

// ---- D-Bus ---------------------------------------------------------------------------------

namespace {

// Carries the callback through GLib's untyped pointer; allocated in call() and freed in
// call_done().
struct CallData {
    std::function<void(GDBusMessage*, GError*)> cb;
};

// Gives the callback either a reply or an error, with the other one null. Both belong to this
// function and are released when the callback returns, so a callback must copy or reference what
// it wants to keep.
void call_done(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<CallData> cd(static_cast<CallData*>(data));
    GError* error = nullptr;
    GDBusMessage* msg =
        g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &error);
    // An error sent by the service arrives as an ordinary message and not as a failure of the
    // send; it is turned into a GError here so that callbacks have one case to test.
    if (msg && g_dbus_message_to_gerror(msg, &error)) {
        g_object_unref(msg);
        msg = nullptr;
    }
    cd->cb(msg, error);
    if (msg)
        g_object_unref(msg);
    g_clear_error(&error);
}

} // namespace

std::optional<std::string> Server::invalid_call(const std::string& service,
                                                const std::string& object,
                                                const std::string& interface,
                                                const std::string& method)
{
    const char* bad = nullptr;
    const std::string* name = nullptr;
    // The order of the tests decides which name is reported when several are bad. GLib's message
    // constructor has these same conditions as preconditions and returns null when they fail, so
    // they must hold before call() builds a message.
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

// Returns the reason when one more call would exceed a limit, else nullopt. The limits are for all
// calls, per service and per uid, so neither one hung service nor one user can take all the
// places. All connections of a uid share its count. It also writes the log line for a refusal, so
// it is not a mere query.
std::optional<std::string> Server::over_pending(uint64_t id, const std::string& service)
{
    auto it = clients_.find(id);
    const Client* c = it == clients_.end() ? nullptr : it->second.get();
    auto by_service = pending_by_service_.find(service);
    const int for_service = by_service == pending_by_service_.end() ? 0 : by_service->second;
    auto by_peer = c ? pending_by_peer_.find(c->uid) : pending_by_peer_.end();
    const int for_peer = by_peer == pending_by_peer_.end() ? 0 : by_peer->second;
    std::string why;
    // The counts are those before the new call. With a limit of 10, the tenth call is let through
    // at a count of 9 and the eleventh is refused at 10.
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
    const gint64 now = g_get_monotonic_time();
    // Refusals within a second of the last logged one are only counted, and the next line that is
    // written reports how many there were. The clock is monotonic, so setting the system time does
    // not upset this.
    if (now - refusal_logged_at_ >= G_USEC_PER_SEC) {
        std::string more = refusals_unlogged_ ? " (" + std::to_string(refusals_unlogged_) +
                                                    " more refused since the last such line)"
                                              : std::string();
        std::string peer =
            c ? "uid " + std::to_string(c->uid) + " (pid " + std::to_string(c->pid) + ")"
              : std::string("a client that left");
        logmsg(LOG_WARNING, "Refused a call to %s for %s: %s%s", service.c_str(), peer.c_str(),
               why.c_str(), more.c_str());
        refusal_logged_at_ = now;
        refusals_unlogged_ = 0;
    } else {
        ++refusals_unlogged_;
    }
    return why;
}

// Sends one method call and runs cb once with its outcome. It takes over params when that is
// floating, as fresh from g_variant_new(). On a refusal cb runs before this function returns, so
// callers must have finished their own changes of state by then; after a send it runs later, from
// the loop.
void Server::call(uint64_t id, const std::string& service, const std::string& object,
                  const std::string& interface, const std::string& method, GVariant* params,
                  ReplyFn cb)
{
    std::optional<std::string> refused = invalid_call(service, object, interface, method);
    // The request cannot name a call: answer as for a malformed request.
    GQuark domain = G_IO_ERROR;
    int code = G_IO_ERROR_INVALID_ARGUMENT;
    if (!refused) {
        refused = over_pending(id, service);
        code = G_IO_ERROR_BUSY; // answered as any other failed call
    }
    if (refused) {
        // A floating value has no owner yet. Taking the reference and dropping it frees the value,
        // which the message would otherwise have taken over.
        if (params)
            g_variant_unref(g_variant_ref_sink(params));
        GError* error = g_error_new_literal(domain, code, refused->c_str());
        cb(nullptr, error);
        g_error_free(error);
        return;
    }
    auto it = clients_.find(id);
    // The uid is copied now, since the client may have left when the reply comes and the count
    // must go down for the same uid it went up for.
    std::optional<uid_t> peer;
    if (it != clients_.end())
        peer = it->second->uid;
    ++pending_total_;
    ++pending_by_service_[service];
    if (peer)
        ++pending_by_peer_[*peer];
    GDBusMessage* msg = g_dbus_message_new_method_call(service.c_str(), object.c_str(),
                                                       interface.c_str(), method.c_str());
    // The message takes over the floating reference, so params needs no release on this path.
    if (params)
        g_dbus_message_set_body(msg, params);
    // The counts go down before cb runs, so a callback that starts the next step of its request
    // does not find its own finished call in the way. Entries that reach zero are erased, which
    // keeps the maps to the services and peers with calls under way.
    auto done = [this, service, peer, cb = std::move(cb)](GDBusMessage* reply, GError* error) {
        --pending_total_;
        if (--pending_by_service_[service] == 0)
            pending_by_service_.erase(service);
        if (peer && --pending_by_peer_[*peer] == 0)
            pending_by_peer_.erase(*peer);
        cb(reply, error);
    };
    auto* cd = new CallData{std::move(done)};
    g_dbus_connection_send_message_with_reply(bus_, msg, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                              config_.dbus_timeout_ms, nullptr, nullptr, call_done,
                                              cd);
    g_object_unref(msg);
}

// Hands cb the property's type string from the object's introspection data, which is fetched once
// per service and object and then kept. The type is passed as "" for a property that the interface
// lacks, and as nullptr when the data or the interface is not there. The string belongs to the
// data, so cb must use it before it returns.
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
        return pi ? pi->signature : ii ? "" : nullptr;
    };
    std::string key = key_of(service, object);
    auto it = introspected_.find(key);
    if (it != introspected_.end()) {
        cb(lookup(it->second.info));
        return;
    }
    uint64_t epoch = epoch_;
    call(id, service, object, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
         [this, key, service, epoch, lookup, cb](GDBusMessage* msg, GError* error) {
             GDBusNodeInfo* info = nullptr;
             if (!error) {
                 GVariant* body = g_dbus_message_get_body(msg);
                 if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
                     const char* xml = nullptr;
                     g_variant_get(body, "(&s)", &xml);
                     info = g_dbus_node_info_new_for_xml(xml, nullptr);
                 }
             }
             // Without introspection data the value goes out as the library sent it.
             cb(lookup(info));
             const char* owner = msg ? g_dbus_message_get_sender(msg) : nullptr;
             // Kept only if nothing has changed since the call went out and no other call has
             // stored the same object meanwhile, as two writes may both have asked. The maps by
             // owner and by service let a departing owner's data be found. Data that is not kept
             // is freed.
             if (info && owner && epoch == epoch_ && !introspected_.count(key)) {
                 introspected_[key] = Introspected{service, owner, info};
                 introspected_by_owner_[owner].insert(key);
                 introspected_by_service_[service].insert(key);
             } else if (info)
                 g_dbus_node_info_unref(info);
         });
}

// Replies and returns true when size is above max_value, so the caller must return at once; a size
// equal to the limit passes.
bool Server::refuse_large(uint64_t id, size_t size, const std::string& what)
{
    if (size <= config_.max_value)
        return false;
    reply_error(id, kErrValueRefused,
                what + " is larger than the " + std::to_string(config_.max_value) +
                    " bytes valstashd passes on");
    return true;
}

// ---- cache ---------------------------------------------------------------------------------

namespace {

// Removes g from the set of index[key], and the set when it is left empty.
template <typename Index, typename T> void unindex(Index& index, const std::string& key, T g)
{
    // g is taken by value, so it stays good while its element is erased even if the caller passed
    // a reference into the container.
    auto it = index.find(key);
    if (it == index.end())
        return;
    it->second.erase(g);
    if (it->second.empty())
        index.erase(it);
}

} // namespace

// Returns a pointer into the cache, or nullptr. It holds until the next change of the cache, so
// callers use it right away.
const std::string* Server::cache_find(const std::string& service, const std::string& object,
                                      const std::string& interface, const std::string& property)
{
    auto it = cache_.find(key_of(service, object, interface));
    if (it == cache_.end())
        return nullptr;
    auto v = it->second->values.find(property);
    return v == it->second->values.end() ? nullptr : &v->second;
}

// Files the value under its service, object and interface, in a group that remembers which
// connection answered. The three index maps point to the same group: by owner and by service for
// departures, by owner, object and interface for change signals.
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
    // The indexes take the plain pointer before the group moves into cache_. Moving the unique_ptr
    // does not move the group, so those pointers stay good until cache_drop() removes them.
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

// Tells whether the value was cached. An emptied group is dropped as well, so that groups without
// values do not stay behind in the indexes.
bool Server::cache_erase(const std::string& service, const std::string& object,
                         const std::string& interface, const std::string& property)
{
    auto it = cache_.find(key_of(service, object, interface));
    if (it == cache_.end() || !it->second->values.erase(property))
        return false;
    if (it->second->values.empty())
        cache_drop(it->second.get());
    return true;
}

// Takes the group out of the three indexes while its fields can still be read, then frees it.
// References and iterators to the group are dead afterwards, which is why cache_store() resets its
// iterator after the call.
void Server::cache_drop(CacheGroup* g)
{
    unindex(cache_by_owner_, g->owner, g);
    unindex(cache_by_service_, g->service, g);
    unindex(cache_by_signal_, key_of(g->owner, g->object, g->interface), g);
    cache_.erase(g->key); // frees g
}

// Does for introspection data what cache_drop() does for values. key must not be a reference into
// one of the index sets, since those elements are erased on the way; on_name_owner_changed()
// passes keys from its own copy.
void Server::introspected_drop(const std::string& key)
{
    auto it = introspected_.find(key);
    if (it == introspected_.end())
        return;
    unindex(introspected_by_owner_, it->second.owner, key);
    unindex(introspected_by_service_, it->second.service, key);
    g_dbus_node_info_unref(it->second.info);
    introspected_.erase(it);
}

// Drops the cached values a service says have changed. The new values in the signal are not
// stored; the next read fetches them.
void Server::on_properties_changed(GDBusConnection*, const gchar* sender, const gchar* path,
                                   const gchar*, const gchar*, GVariant* params, gpointer self)
{
    auto* s = static_cast<Server*>(self);
    if (!sender || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)")))
        return;
    const char* iface = nullptr;
    GVariant* changed = nullptr;
    const char** invalidated = nullptr;
    // The "&" parts point into params and need no release, while changed is a new reference and
    // invalidated a new array of borrowed strings: hence g_variant_unref() for one and a plain
    // g_free() for the other at the end.
    g_variant_get(params, "(&s@a{sv}^a&s)", &iface, &changed, &invalidated);
    // Moved on even when nothing matching is cached, because a read under way may have been
    // answered with the value from before this change.
    ++s->epoch_;
    // Only the groups of that connection, object and interface are looked at.
    auto found = s->cache_by_signal_.find(key_of(sender, path, iface));
    // A copy of the set, since cache_drop() erases from the very index being looked at. There can
    // be several groups, as one connection may own several service names.
    std::vector<CacheGroup*> groups;
    if (found != s->cache_by_signal_.end())
        groups.assign(found->second.begin(), found->second.end());
    for (CacheGroup* g : groups) {
        auto drop = [g](const char* name) {
            if (g->values.erase(name))
                logmsg(LOG_DEBUG, "Dropping cached %s %s.%s of %s: changed", g->object.c_str(),
                       g->interface.c_str(), name, g->service.c_str());
        };
        GVariantIter iter;
        g_variant_iter_init(&iter, changed);
        const char* name = nullptr;
        // The null in the place of the value makes GLib skip it, so only the name is taken out,
        // and there is nothing to release.
        while (g_variant_iter_next(&iter, "{&sv}", &name, nullptr))
            drop(name);
        for (const char** p = invalidated; p && *p; ++p)
            drop(*p);
        // Left until both lists are worked through, as the lambda uses g for each name.
        if (g->values.empty())
            s->cache_drop(g);
    }
    g_variant_unref(changed);
    g_free(invalidated);
}

void Server::on_name_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar*, GVariant* params, gpointer self)
{
    auto* s = static_cast<Server*>(self);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)")))
        return;
    const char *name, *old_owner, *new_owner;
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    // The old owner is empty when a name is new on the bus, and set when it is given up or passes
    // to another connection; the last two go on.
    if (!*old_owner)
        return; // a name appearing invalidates nothing
    ++s->epoch_;
    // What the old owner answered and what was asked of the name: two index lookups, so a bus
    // client that leaves without having answered anything costs nothing more.
    std::unordered_set<CacheGroup*> groups;
    // The loop looks up the old owner in the first index and the name in the second. A group found
    // both ways is held once, as groups is a set; dropping it twice would use freed memory.
    for (GroupIndex* index : {&s->cache_by_owner_, &s->cache_by_service_}) {
        auto it = index->find(index == &s->cache_by_owner_ ? old_owner : name);
        if (it != index->end())
            groups.insert(it->second.begin(), it->second.end());
    }
    size_t dropped = 0;
    for (CacheGroup* g : groups) {
        // Counted before the drop, which frees the group.
        dropped += g->values.size();
        s->cache_drop(g);
    }
    // The same for introspection data, with the keys copied so that introspected_drop() can erase
    // from the indexes freely.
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
