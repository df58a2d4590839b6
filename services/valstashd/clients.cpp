// The clients: accepting them with their peer credentials, reading their requests without
// blocking, taking one request at a time up to its handler and writing the replies in order.
// A client that reads no replies is not served on; the bytes of unanswered requests of all
// clients together are bounded. Connections are bounded in all and per uid, with the last few
// kept for root, so that one user holding connections cannot lock root out; a connection that
// waits for nothing is closed after the idle time-out.
#include "server.h"

#include "server_internal.h"
#include "vlog.h"
#include "watch.h"

#include <glib-unix.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vsd {

namespace {

constexpr size_t kOutputHighWater = 256 * 1024; // a client that reads no replies is not served on

gboolean fd_source_dispatch(GSource* source, GSourceFunc, gpointer)
{
    auto* s = reinterpret_cast<FdSource*>(source);
    if (!s->tag)
        return G_SOURCE_CONTINUE; // the descriptor went to a reader thread in this same round
    GIOCondition cond = g_source_query_unix_fd(source, s->tag);
    s->dispatch(s->server, s->id, cond);
    return G_SOURCE_CONTINUE;
}

GSourceFuncs fd_source_funcs = {nullptr, nullptr, fd_source_dispatch, nullptr, nullptr, nullptr};

} // namespace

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
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        c.pid = cred.pid;
        c.uid = cred.uid;
        c.gid = cred.gid;
    }
    std::vector<gid_t> groups(64);
    len = socklen_t(groups.size() * sizeof(gid_t));
    int rc = getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len);
    if (rc != 0 && errno == ERANGE) {
        groups.resize(len / sizeof(gid_t) + 1);
        len = socklen_t(groups.size() * sizeof(gid_t));
        rc = getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len);
    }
    if (rc == 0) {
        groups.resize(len / sizeof(gid_t));
        c.groups = std::move(groups);
    }
}

} // namespace

// Out of descriptors: the listening socket stays readable, so waiting on it again would spin.
// The spare descriptor takes one waiting client, which is closed so that it learns at once; then
// accepting rests for a moment.
void Server::pause_accepting(int error)
{
    if ((error == EMFILE || error == ENFILE) && spare_fd_.valid()) {
        spare_fd_.reset();
        int victim = accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (victim >= 0)
            close(victim);
        spare_fd_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    uint64_t held_back = 0;
    if (accept_log_.allow(g_get_monotonic_time() / 1000, &held_back))
        logmsg(LOG_WARNING,
               "Cannot accept a client: %s (serving %zu; %llu more such failures since the last "
               "such line)",
               std::strerror(error), clients_.size(), (unsigned long long)held_back);
    listen_source_.reset();
    retry_source_.reset(g_timeout_add(
        100,
        [](gpointer self) -> gboolean {
            auto* s = static_cast<Server*>(self);
            s->retry_source_.release();
            s->listen_source_.reset(g_unix_fd_add(s->listen_fd_.get(), G_IO_IN, on_listen, s));
            return G_SOURCE_REMOVE;
        },
        this));
}

std::optional<std::string> Server::over_client_bounds(uid_t uid) const
{
    const size_t all = clients_.size();
    if (all >= client_limit_)
        return std::to_string(all) + " connections, the most in all";
    if (uid == 0)
        return std::nullopt;
    if (all + config_.root_clients >= client_limit_)
        return std::to_string(all) + " connections, the rest are kept for root";
    auto it = clients_by_uid_.find(uid);
    const size_t of_uid = it == clients_by_uid_.end() ? 0 : it->second;
    if (of_uid >= config_.max_clients_per_uid)
        return std::to_string(of_uid) + " connections of uid " + std::to_string(uid) +
               ", the most per uid";
    return std::nullopt;
}

void Server::turn_away(int fd, const Client& c, const std::string& why)
{
    close(fd);
    uint64_t held_back = 0;
    if (turned_away_log_.allow(g_get_monotonic_time() / 1000, &held_back))
        logmsg(LOG_WARNING,
               "Turned away a client of uid %u (pid %d): %s (%llu more turned away since the "
               "last such line)",
               unsigned(c.uid), int(c.pid), why.c_str(), (unsigned long long)held_back);
}

void Server::accept_clients()
{
    // A batch per wake-up, so that a crowd connecting at once does not keep the others waiting.
    for (int batch = 0; batch < 64; ++batch) {
        int fd = accept4(listen_fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                pause_accepting(errno);
            return;
        }
        auto c = std::make_unique<Client>();
        c->id = next_id_++;
        read_peer(fd, *c);
        if (auto why = over_client_bounds(c->uid)) {
            turn_away(fd, *c, *why);
            continue;
        }
        c->fd.reset(fd);
        c->active_at = g_get_monotonic_time();
        auto* src = reinterpret_cast<FdSource*>(g_source_new(&fd_source_funcs, sizeof(FdSource)));
        src->server = this;
        src->id = c->id;
        src->dispatch = [](Server* s, uint64_t id, GIOCondition cond) {
            s->on_client(id, cond);
            s->maybe_to_reader(id);
        };
        src->tag = g_source_add_unix_fd(&src->base, fd, G_IO_IN);
        // Its dispatch never runs the main loop, so GLib need not block the source around it:
        // blocking takes the descriptor out of the poll set and puts it back, two wake-ups of
        // the loop per request.
        g_source_set_can_recurse(&src->base, TRUE);
        g_source_attach(&src->base, nullptr);
        c->source.reset(src);
        logmsg(LOG_DEBUG, "Client %llu connected (pid %d, uid %u, gid %u)",
               (unsigned long long)c->id, int(c->pid), unsigned(c->uid), unsigned(c->gid));
        ++clients_by_uid_[c->uid];
        const uint64_t id = c->id;
        clients_.emplace(id, std::move(c));
        maybe_to_reader(id);
    }
}

bool Server::idle(const Client& c)
{
    switch (c.kind) {
    case ClientKind::Requests:
        // A request under way (its D-Bus calls, a sync waiting for its turn) or a reply not yet
        // taken by the peer is work in progress, however long it takes.
        return !c.busy && c.out_pos == c.out.size();
    case ClientKind::Subscription:
        return false;
    }
    return false;
}

void Server::close_idle()
{
    const gint64 now = g_get_monotonic_time();
    const gint64 limit = gint64(config_.idle_timeout_s) * G_USEC_PER_SEC;
    std::vector<uint64_t> idle_ones;
    for (const auto& [id, c] : clients_) {
        // A reader thread closes its own idle connections.
        if (c->on_reader || !idle(*c) || now - c->active_at < limit)
            continue;
        // Bytes that arrived since the last read make it active: they are read first.
        char byte;
        if (recv(c->fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
            continue;
        idle_ones.push_back(id);
    }
    for (uint64_t id : idle_ones) {
        const Client& c = *clients_.at(id);
        logmsg(LOG_DEBUG, "Client %llu (pid %d, uid %u) idle for %d s; closing it",
               (unsigned long long)id, int(c.pid), unsigned(c.uid), config_.idle_timeout_s);
        close_client(id);
    }
}

void Server::close_client(uint64_t id)
{
    auto it = clients_.find(id);
    if (it == clients_.end())
        return;
    input_total_ -= it->second->counted;
    auto by_uid = clients_by_uid_.find(it->second->uid);
    if (by_uid != clients_by_uid_.end() && --by_uid->second == 0)
        clients_by_uid_.erase(by_uid);
    watch_closed(id);
    logmsg(LOG_DEBUG, "Client %llu closed", (unsigned long long)id);
    clients_.erase(it); // stops watching and closes the descriptor
}

void Server::update_watch(Client& c)
{
    if (c.on_reader)
        return; // its reader thread watches it
    int cond = 0;
    if (!c.busy && c.out.size() - c.out_pos < kOutputHighWater)
        cond |= G_IO_IN;
    if (c.out_pos < c.out.size())
        cond |= G_IO_OUT;
    // Each change wakes the main loop up, a system call: an unchanged condition is left alone.
    if (GIOCondition(cond) == c.watched)
        return;
    c.watched = GIOCondition(cond);
    g_source_modify_unix_fd(&c.source->base, c.source->tag, c.watched);
}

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
        if (!receive_available(c)) {
            // The peer is done or failed; nothing it sent after its last request is answered.
            close_client(id);
            return;
        }
        if (!account_input(c))
            return;
        process_next(c);
        return;
    }
    if (cond & (G_IO_HUP | G_IO_ERR)) {
        close_client(id);
        return;
    }
}

bool Server::receive_available(Client& c)
{
    char buf[65536];
    for (;;) {
        ssize_t n = recv(c.fd.get(), buf, sizeof buf, 0);
        if (n > 0) {
            c.in.append(buf, size_t(n));
            c.active_at = g_get_monotonic_time();
            if (c.in.size() > config_.max_request + sizeof buf)
                return true; // enough to judge the next frame
            if (size_t(n) < sizeof buf)
                return true; // all there was: asking again would only say EAGAIN
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

bool Server::account_input(Client& c)
{
    input_total_ += c.in.size();
    input_total_ -= c.counted;
    c.counted = c.in.size();
    const uint64_t id = c.id;
    bool self_closed = false;
    // Past the bound the client holding the most goes: one that sends a large request slowly,
    // or many at once without reading the answers.
    while (input_total_ > config_.max_input && !self_closed) {
        Client* biggest = nullptr;
        // A reader thread's connections hold nothing: what they send and it does not answer
        // comes back here first.
        for (auto& [cid, other] : clients_)
            if (!other->on_reader && (!biggest || other->in.size() > biggest->in.size()))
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
    return !self_closed;
}

void Server::flush(Client& c)
{
    while (c.out_pos < c.out.size()) {
        ssize_t n =
            send(c.fd.get(), c.out.data() + c.out_pos, c.out.size() - c.out_pos, MSG_NOSIGNAL);
        if (n > 0) {
            c.out_pos += size_t(n);
            c.active_at = g_get_monotonic_time();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        close_client(c.id);
        return;
    }
    if (c.out_pos == c.out.size()) {
        c.out.clear();
        c.out_pos = 0;
    }
    // A subscriber's queue goes out as its output drains.
    if (c.kind == ClientKind::Subscription && watch_drained(c)) {
        flush(c);
        return;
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
        if (c.kind == ClientKind::Subscription && c.in_pos < c.in.size()) {
            // A subscription only listens.
            logmsg(LOG_WARNING, "Client %llu (pid %d) sent a request after subscribing; closing it",
                   (unsigned long long)id, int(c.pid));
            close_client(id);
            return;
        }
        if (c.busy || c.out.size() - c.out_pos >= kOutputHighWater)
            break;
        size_t total = 0;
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
            close_client(id);
            return;
        }
        if (get_u32(pending, 4) == vt::cache::kWatchSubscribe) {
            c.in_pos += total;
            watch_subscribe(c, pending.substr(0, total));
            if (!clients_.count(id))
                return;
            continue;
        }
        Request r;
        if (!parse_request(pending.substr(0, total), &r)) {
            logmsg(LOG_WARNING,
                   "Client %llu (pid %d) sent a request whose items overrun it; closing it",
                   (unsigned long long)id, int(c.pid));
            close_client(id);
            return;
        }
        c.busy = true;
        handle(id, r); // r's items point into c.in, which stays as it is until handle returns
        if (!clients_.count(id))
            return; // closed while answering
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

void Server::reply(uint64_t id, std::string bytes)
{
    auto it = clients_.find(id);
    if (it == clients_.end())
        return; // the client left while its request was under way
    Client& c = *it->second;
    c.out += bytes;
    c.busy = false;
    flush(c);
    maybe_to_reader(id);
}

void Server::reply_error(uint64_t id, int code, const std::string& message)
{
    logmsg(LOG_DEBUG, "Client %llu: error %d: %s", (unsigned long long)id, code, message.c_str());
    reply(id, vsd::reply_error(code, message));
}

} // namespace vsd
