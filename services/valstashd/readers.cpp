// The reader threads. A connection that waits for nothing (no request under way or unread, no
// reply unsent) is handed to one of them, which waits for it in its own epoll set and answers
// each read of a cached value that the main loop admitted for the peer before, from the cache
// under its shared lock. At anything else (a miss, any other request, a frame not yet whole or
// not sound, a reply the peer does not take at once, the peer leaving or idle for the time-out)
// the thread hands the connection back, with what it read and did not answer, and the main loop
// goes on from there. So replies keep their order, every bound and every log line is the main
// loop's, and an invalidation, made by the main loop under the exclusive lock, is seen by every
// read that comes after it.
#include "server.h"

#include "server_internal.h"
#include "vlog.h"

#include <glib-unix.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vsd {

int default_threads()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // A system call filter may refuse the affinity; then the CPUs online.
    const long cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                                  : sysconf(_SC_NPROCESSORS_ONLN);
    return int(std::clamp(cpus, 1L, 8L));
}

namespace {

std::string admitted_key(uid_t uid, const std::string& property_key)
{
    std::string key = std::to_string(uid);
    key += '\0';
    key += property_key;
    return key;
}

// Admitted reads remembered at most; past it they are forgotten and judged again.
constexpr size_t kMaxAdmitted = 65536;

} // namespace

void Server::note_read_admitted(uid_t uid, const std::string& property_key)
{
    if (single_threaded())
        return;
    std::string key = admitted_key(uid, property_key);
    if (read_admitted_.count(key))
        return;
    const std::unique_lock lock(cache_mu_);
    if (read_admitted_.size() >= kMaxAdmitted)
        read_admitted_.clear();
    read_admitted_.insert(std::move(key));
}

void Server::forget_read_admitted()
{
    const std::unique_lock lock(cache_mu_);
    read_admitted_.clear();
}

void Server::start_readers()
{
    if (config_.threads <= 1)
        return;
    handback_fd_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!handback_fd_.valid()) {
        logmsg(LOG_WARNING, "Cannot make an eventfd: %s; serving from the main loop alone",
               std::strerror(errno));
        return;
    }
    for (int i = 0; i < config_.threads; ++i) {
        auto rd = std::make_unique<Reader>();
        rd->epoll.reset(epoll_create1(EPOLL_CLOEXEC));
        rd->wake.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr; // the wake-up
        if (!rd->epoll.valid() || !rd->wake.valid() ||
            epoll_ctl(rd->epoll.get(), EPOLL_CTL_ADD, rd->wake.get(), &ev) != 0) {
            logmsg(LOG_WARNING, "Cannot set up a reader thread: %s", std::strerror(errno));
            break;
        }
        readers_.push_back(std::move(rd));
    }
    if (readers_.empty()) {
        handback_fd_.reset();
        return;
    }
    handback_source_.reset(g_unix_fd_add(
        handback_fd_.get(), G_IO_IN,
        [](gint, GIOCondition, gpointer self) -> gboolean {
            static_cast<Server*>(self)->take_back();
            return G_SOURCE_CONTINUE;
        },
        this));
    for (auto& rd : readers_) {
        Reader* r = rd.get();
        r->thread = std::thread([this, r] { reader_loop(*r); });
    }
    logmsg(LOG_INFO, "Answering reads of cached values on %zu threads", readers_.size());
}

void Server::stop_readers()
{
    for (auto& rd : readers_) {
        rd->stopping.store(true, std::memory_order_release);
        const uint64_t one = 1;
        if (write(rd->wake.get(), &one, sizeof one) < 0) {
            // The counter is full: the thread is woken up already.
        }
    }
    for (auto& rd : readers_)
        if (rd->thread.joinable())
            rd->thread.join();
    // What they served is the main loop's again; the descriptors close with the clients.
    for (auto& [id, c] : clients_)
        c->on_reader = false;
    handback_.clear();
    handback_source_.reset();
    readers_.clear();
}

void Server::maybe_to_reader(uint64_t id)
{
    if (single_threaded())
        return;
    auto it = clients_.find(id);
    if (it == clients_.end())
        return;
    Client& c = *it->second;
    if (c.on_reader || c.kind != ClientKind::Requests || c.busy || c.processing || !c.in.empty() ||
        c.out_pos != c.out.size())
        return;
    if (!c.reader)
        c.reader = readers_[next_reader_++ % readers_.size()].get();
    Reader& rd = *c.reader;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = &c;
    // Added first, handed over after: the thread looks at a connection only once it took it
    // from incoming (under rd.mu, after all the main loop did with it), and skips an event that
    // comes before.
    if (epoll_ctl(rd.epoll.get(), EPOLL_CTL_ADD, c.fd.get(), &ev) != 0) {
        logmsg(LOG_DEBUG, "Client %llu stays with the main loop: %s", (unsigned long long)id,
               std::strerror(errno));
        return;
    }
    // The main loop stops watching it (a hang-up too, which poll reports whatever is asked).
    g_source_remove_unix_fd(&c.source->base, c.source->tag);
    c.source->tag = nullptr;
    c.watched = GIOCondition(0);
    c.gone = c.idle_out = false;
    c.on_reader = true;
    const std::lock_guard lock(rd.mu);
    rd.incoming.push_back(&c);
}

void Server::take_back()
{
    uint64_t count = 0;
    if (read(handback_fd_.get(), &count, sizeof count) < 0) {
        // Nothing signalled (EAGAIN): what is queued is taken all the same.
    }
    std::vector<Client*> back;
    {
        const std::lock_guard lock(handback_mu_);
        back.swap(handback_);
    }
    for (Client* cp : back) {
        Client& c = *cp;
        const uint64_t id = c.id;
        c.on_reader = false;
        c.watched = G_IO_IN;
        c.source->tag = g_source_add_unix_fd(&c.source->base, c.fd.get(), c.watched);
        if (c.gone) {
            close_client(id);
            continue;
        }
        if (c.idle_out) {
            logmsg(LOG_DEBUG, "Client %llu (pid %d, uid %u) idle for %d s; closing it",
                   (unsigned long long)id, int(c.pid), unsigned(c.uid), config_.idle_timeout_s);
            close_client(id);
            continue;
        }
        // What the thread read and did not answer is taken up here, in order, after the replies
        // it sent or left in c.out.
        if (!account_input(c))
            continue;
        process_next(c);
        if (!clients_.count(id))
            continue;
        update_watch(c);
        maybe_to_reader(id);
    }
}

bool Server::answer_from_cache(const Client& c, std::string_view message, std::string* out)
{
    if (get_u32(message, 4) != kGetProperty)
        return false;
    Request r;
    if (!parse_request(message, &r) || r.integer(kTagCacheable).value_or(0) == 0)
        return false;
    auto service = r.text(kTagService), object = r.text(kTagObject);
    auto interface = r.text(kTagInterface), property = r.text(kTagProperty);
    if (!service || !object || !interface || !property)
        return false;
    const std::string admitted =
        admitted_key(c.uid, Policy::property_key(*service, *object, *interface, *property));
    const std::string group = key_of(*service, *object, *interface);
    const std::shared_lock lock(cache_mu_);
    if (!read_admitted_.count(admitted))
        return false;
    auto it = cache_.find(group);
    if (it == cache_.end())
        return false;
    auto v = it->second->values.find(*property);
    if (v == it->second->values.end())
        return false;
    *out += reply_text(kGetProperty, v->second);
    return true;
}

bool Server::reader_serve(Reader&, Client& c, uint32_t events)
{
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && !receive_available(c)) {
        c.gone = true; // the peer is done, or failed
        return false;
    }
    size_t pos = 0;
    uint64_t hits = 0;
    for (;;) {
        std::string_view pending(c.in.data() + pos, c.in.size() - pos);
        size_t total = 0;
        if (frame_status(pending, &total) != FrameStatus::Complete ||
            get_u32(pending, 0) > config_.max_request)
            break; // the main loop judges it
        if (!answer_from_cache(c, pending.substr(0, total), &c.out))
            break;
        pos += total;
        ++hits;
    }
    if (hits)
        cache_hits.fetch_add(hits, std::memory_order_relaxed);
    c.in.erase(0, pos);
    if (c.in.empty() && c.in.capacity() > 65536)
        c.in.shrink_to_fit();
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
            break; // the main loop writes the rest as the peer reads
        c.gone = true;
        return false;
    }
    if (c.out_pos == c.out.size()) {
        c.out.clear();
        c.out_pos = 0;
    }
    return c.in.empty() && c.out.empty();
}

void Server::reader_loop(Reader& rd)
{
    const int idle_s = config_.idle_timeout_s;
    // As the main loop looks at its own: four times per time-out, at most every 30 s.
    const int tick_ms = idle_s > 0 ? std::clamp(idle_s * 250, 250, 30000) : -1;
    const gint64 limit = gint64(idle_s) * G_USEC_PER_SEC;
    gint64 next_scan = g_get_monotonic_time() + gint64(tick_ms) * 1000;
    epoll_event events[64];
    std::vector<Client*> back;
    while (!rd.stopping.load(std::memory_order_acquire)) {
        int timeout = -1;
        if (tick_ms > 0)
            timeout = int(std::max<gint64>(0, (next_scan - g_get_monotonic_time()) / 1000));
        const int n = epoll_wait(rd.epoll.get(), events, 64, timeout);
        if (n < 0 && errno != EINTR) {
            logmsg(LOG_ERR, "A reader thread cannot wait: %s", std::strerror(errno));
            break;
        }
        {
            const std::lock_guard lock(rd.mu);
            for (Client* c : rd.incoming)
                rd.owned.insert(c);
            rd.incoming.clear();
        }
        for (int i = 0; i < n; ++i) {
            auto* c = static_cast<Client*>(events[i].data.ptr);
            if (!c || !rd.owned.count(c))
                continue; // the wake-up, or a connection not yet handed over
            if (!reader_serve(rd, *c, events[i].events))
                back.push_back(c);
        }
        const gint64 now = g_get_monotonic_time();
        if (tick_ms > 0 && now >= next_scan) {
            next_scan = now + gint64(tick_ms) * 1000;
            for (Client* c : rd.owned) {
                if (now - c->active_at < limit ||
                    std::find(back.begin(), back.end(), c) != back.end())
                    continue;
                // Bytes that arrived since the last read make it active: they are read first.
                char byte;
                if (recv(c->fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
                    continue;
                c->idle_out = true;
                back.push_back(c);
            }
        }
        if (back.empty())
            continue;
        for (Client* c : back) {
            rd.owned.erase(c);
            epoll_ctl(rd.epoll.get(), EPOLL_CTL_DEL, c->fd.get(), nullptr);
        }
        bool signal = false;
        {
            const std::lock_guard lock(handback_mu_);
            signal = handback_.empty();
            handback_.insert(handback_.end(), back.begin(), back.end());
        }
        back.clear();
        const uint64_t one = 1;
        if (signal && write(handback_fd_.get(), &one, sizeof one) < 0) {
            // The counter is full: the main loop is woken up already.
        }
    }
    // Stopping: what the thread served stays in the server's clients, closed with them.
    epoll_ctl(rd.epoll.get(), EPOLL_CTL_DEL, rd.wake.get(), nullptr);
}

} // namespace vsd
