// vantreld's event loop and its request handlers: one handler per command of the legacy
// protocol, each reading its request and writing its answer through src/legacy/protocol.h.
#include "server.h"

#include "changeset.h"

#include "daemon_paths.h"
#include "daemon_socket.h"
#include "dlog.h"
#include "values.h"
#include "watch.h"

#include <vantrel/auth.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vtd {

using namespace vt::legacy;

namespace {

// What a caller asks to do, as the access check counts it.
enum AccessMode : unsigned { kModeRead = 0, kModeWrite = 1, kModeCreate = 2, kModeDelete = 3 };
constexpr size_t kReadChunk = 64 * 1024;
// One client's turn: this many frames or answer bytes, then the others get theirs. A turn costs
// less than a round trip, so a client that pipelines cannot make another wait much longer.
constexpr size_t kTurnFrames = 8;
constexpr size_t kTurnOutput = 8 * 1024;
constexpr size_t kAcceptBatch = 64;
constexpr int64_t kAcceptPauseMs = 100; // out of descriptors: accepting waits this long at most
constexpr int64_t kLimitLogIntervalMs = 10000; // at most one report of refused clients per kind
constexpr int64_t kSweepIntervalMs = 1000;
// Descriptors the daemon opens for a moment beside its fixed ones (a state save's file and
// directory, a definitions file and its directory, the system log, the account databases):
// kept free of clients, as the fixed ones are.
constexpr size_t kTransientDescriptors = 8;
constexpr size_t kKeptCapacity = 2 * kReadChunk; // emptied buffers bigger than this are freed

// The epoll data pointer is either one of these addresses or a Conn, so run() must test all three
// before it casts.
int tag_listen, tag_signal, tag_inotify; // addresses mark the non-client descriptors

// The monotonic clock keeps a change of the system time from moving the save deadline.
int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The bytes of an answer layout of protocol.h (what follows the status byte).
template <typename Answer> std::string encoded(const Answer& answer)
{
    // The writer fills a buffer of fixed size, so the string gets its full length first.
    std::string out(answer.size(), '\0');
    LeWriter w(reinterpret_cast<uint8_t*>(out.data()), out.size());
    answer.write(w);
    return out;
}

} // namespace

namespace {

size_t pending_output(const std::string& out, size_t off)
{
    return out.size() - off;
}

// A frame can be answered (or refused) without reading more: the client's next bytes wait until
// it is, so that its input never holds more than one read and one incomplete frame.
bool has_whole_frame(const std::string& in)
{
    if (in.size() < kRequestLengthBytes)
        return false;
    size_t len = request_length(reinterpret_cast<const unsigned char*>(in.data()));
    return len < kMinRequest || in.size() >= len;
}

void release_if_empty(std::string& s)
{
    if (s.empty() && s.capacity() > kKeptCapacity)
        std::string().swap(s);
}

// The descriptors open in this process.
size_t open_descriptors()
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return 0;
    size_t n = 0;
    while (const dirent* e = readdir(dir))
        if (e->d_name[0] != '.')
            ++n;
    closedir(dir);
    return n > 0 ? n - 1 : 0; // not the directory's own
}

} // namespace

Server::Server(Config config, Store store) : config_(std::move(config)), store_(std::move(store)) {}

Server::~Server()
{
    for (auto& [fd, c] : conns_)
        close(fd);
    for (auto& [uid, list] : group_cache_)
        g_list_free_full(list, g_free);
    for (int fd : {listen_fd_, epoll_fd_, signal_fd_, inotify_fd_, spare_fd_, lock_fd_})
        if (fd >= 0)
            close(fd);
}

bool Server::start()
{
    // Many clients: raise the descriptor limit as far as allowed.
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    signal(SIGPIPE, SIG_IGN);

    const std::string& path = config_.socket_path;
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        logmsg(LOG_ERR, "Socket path %s is too long", path.c_str());
        return false;
    }
    // Nothing is created in a directory that another user could have planted or redirected.
    const std::string socket_dir = vt::daemon::directory_of(path);
    const std::string state_dir = vt::daemon::directory_of(config_.state_path);
    if (!vt::daemon::trusted_directory(socket_dir, "socket directory") ||
        !vt::daemon::trusted_directory(state_dir, "state directory"))
        return false;
    lock_fd_ = vt::daemon::claim_socket_path(path, "vantreld");
    if (lock_fd_ < 0)
        return false;
    // Again, now that it exists: claiming may have made it.
    if (!vt::daemon::trusted_directory(socket_dir, "socket directory"))
        return false;
    bool bound = false;
    listen_fd_ = vt::daemon::listen_on_socket_path(path, &bound);
    if (listen_fd_ < 0)
        return false;

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal_fd_ = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);

    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0 || signal_fd_ < 0) {
        logmsg(LOG_ERR, "Cannot set up the event loop: %s", std::strerror(errno));
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &tag_listen;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
    ev.data.ptr = &tag_signal;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, signal_fd_, &ev);
    watch_accounts();
    spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    auth_init();
    epoch_ = new_epoch();
    own_descriptors_ = open_descriptors();
    logmsg(LOG_INFO, "Serving %zu parameters on %s", store_.param_count(), path.c_str());
    return true;
}

// Runs at start and again after each account change. The inotify descriptor and the directory
// watch are made once; the two file watches are added every time.
void Server::watch_accounts()
{
    if (inotify_fd_ < 0) {
        inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_fd_ < 0)
            return;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &tag_inotify;
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, inotify_fd_, &ev);
        // Replacements by rename show up in the directory.
        inotify_add_watch(inotify_fd_, "/etc", IN_MOVED_TO | IN_CREATE | IN_CLOSE_WRITE);
    }
    const uint32_t file_events =
        IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
    // A file watch follows the inode, not the name, so a file replaced by rename needs adding
    // again. For an unchanged inode the call only updates the watch it has.
    inotify_add_watch(inotify_fd_, "/etc/passwd", file_events);
    inotify_add_watch(inotify_fd_, "/etc/group", file_events);
}

void Server::accounts_changed()
{
    char buf[4096];
    bool changed = false;
    ssize_t n;
    while ((n = read(inotify_fd_, buf, sizeof buf)) > 0) {
        for (ssize_t off = 0; off < n;) {
            auto* e = reinterpret_cast<inotify_event*>(buf + off);
            if (e->len == 0 || std::strcmp(e->name, "passwd") == 0 ||
                std::strcmp(e->name, "group") == 0)
                changed = true;
            off += sizeof(inotify_event) + e->len;
        }
    }
    if (!changed)
        return;
    for (auto& [uid, list] : group_cache_)
        g_list_free_full(list, g_free);
    group_cache_.clear();
    auth_cleanup();
    auth_init();
    watch_accounts(); // a replaced file needs a new watch
    logmsg(LOG_DEBUG, "Account databases changed; group memberships reloaded");
    reapply_rights();
}

// The cache owns the returned list: callers must not free it, nor keep it past accounts_changed().
// Whatever the first lookup returns is stored and used for that uid until then.
GList* Server::groups_of(unsigned uid)
{
    auto it = group_cache_.find(uid);
    if (it != group_cache_.end())
        return it->second;
    GList* list = auth_get_grouplist_for_uid(uid);
    group_cache_.emplace(uid, list);
    return list;
}

bool Server::allowed(const Ident& who, unsigned mode, const std::string& access)
{
    if (who.uid == 0)
        return true;
    // Only a result of exactly 1 grants access; any other value refuses it.
    return auth_verify_access(mode, access.c_str(), groups_of(who.uid)) == 1;
}

// For a peer with uid 1000 that sends uid 0, the result is still 1000 with the gid from the
// socket. A root peer that sends 1000 is checked as 1000 and loses root's free pass in allowed().
Server::Ident Server::identity(const Conn& c, unsigned uid, unsigned gid) const
{
    // Only root may speak for another user; everybody else is who the kernel says.
    if (c.uid == 0)
        return {uid, gid};
    return {static_cast<unsigned>(c.uid), static_cast<unsigned>(c.gid)};
}

bool Server::persist()
{
    std::string error;
    // The spare descriptor is the save's: with every other one taken by clients, the state is
    // still written (on SIGTERM above all).
    if (spare_fd_ >= 0) {
        close(spare_fd_);
        spare_fd_ = -1;
    }
    const bool saved = store_.save_state(config_.state_path, &error);
    spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (!saved) {
        logmsg(LOG_ERR, "Cannot save the state: %s", error.c_str());
        return false;
    }
    store_.clear_dirty();
    flush_due_ms_ = -1;
    return true;
}

int Server::next_timeout() const
{
    if (!ready_.empty())
        return 0;
    int64_t due = -1;
    auto consider = [&due](int64_t t) {
        if (t >= 0 && (due < 0 || t < due))
            due = t;
    };
    consider(flush_due_ms_);
    consider(confirm_due_ms_);
    consider(journal_due_ms_);
    if (accept_paused_)
        consider(accept_resume_ms_);
    if (over_pause_ > 0)
        consider(next_sweep_ms_);
    consider(next_idle_sweep_ms_);
    if (due < 0)
        return -1;
    return static_cast<int>(std::clamp<int64_t>(due - now_ms(), 0, 60000));
}

int Server::run()
{
    std::vector<epoll_event> events(256);
    while (!stopping_) {
        offer_published(); // what timers and sweeps changed
        int n =
            epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), next_timeout());
        if (n < 0 && errno != EINTR) {
            logmsg(LOG_ERR, "epoll_wait failed: %s", std::strerror(errno));
            break;
        }
        for (int i = 0; i < n; ++i) {
            void* tag = events[i].data.ptr;
            if (tag == &tag_listen) {
                accept_all();
            } else if (tag == &tag_signal) {
                on_signal();
            } else if (tag == &tag_inotify) {
                accounts_changed();
            } else {
                auto* c = static_cast<Conn*>(tag);
                if (c->closed)
                    continue;
                if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                    on_readable(*c);
                if (!c->closed && (events[i].events & EPOLLOUT))
                    on_writable(*c);
            }
        }
        serve_ready();
        offer_published();
        closed_.clear();
        const int64_t now = now_ms();
        if (accept_paused_ && now >= accept_resume_ms_)
            pause_accepting(false);
        if (over_pause_ > 0 && now >= next_sweep_ms_)
            sweep_slow_clients();
        if (next_idle_sweep_ms_ >= 0 && now >= next_idle_sweep_ms_)
            sweep_idle_clients();
        if (confirm_due_ms_ >= 0 && now_ms() >= confirm_due_ms_)
            roll_back_pending("not confirmed in time");
        if (journal_due_ms_ >= 0 && now_ms() >= journal_due_ms_)
            retry_journal();
        if (store_.dirty() && flush_due_ms_ < 0)
            flush_due_ms_ = now_ms() + config_.flush_delay_ms;
        if (flush_due_ms_ >= 0 && now_ms() >= flush_due_ms_) {
            if (!store_.dirty() || persist())
                flush_due_ms_ = -1;
            else
                flush_due_ms_ = now_ms() + config_.flush_delay_ms;
        }
    }
    bool ok = !store_.dirty() || persist();
    unlink(config_.socket_path.c_str());
    logmsg(LOG_INFO, "Stopped");
    return ok ? 0 : 1;
}

// Reads until no signal is queued. Stopping only sets a flag, which run() tests between batches,
// so the remaining events are served before the final save.
void Server::on_signal()
{
    signalfd_siginfo si;
    while (read(signal_fd_, &si, sizeof si) == sizeof si) {
        if (si.ssi_signo == SIGHUP) {
            // A hangup (a closed terminal, a nudge from an operator) saves without stopping.
            logmsg(LOG_INFO, "Hangup: saving the state");
            if (store_.dirty())
                persist();
            continue;
        }
        logmsg(LOG_INFO, "Signal %u: saving the state and stopping", si.ssi_signo);
        stopping_ = true;
    }
}

void Server::accept_all()
{
    // A batch per event, so that a crowd connecting at once does not keep the others waiting.
    for (size_t i = 0; i < kAcceptBatch; ++i) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                turn_away();
            return;
        }
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        struct ucred cred {};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            const int err = errno;
            if (no_credentials_.count_one(now_ms()))
                logmsg(LOG_WARNING,
                       "No peer credentials for a client: %s; %llu such clients closed since "
                       "the last report",
                       std::strerror(err), no_credentials_.take());
            close(fd);
            continue;
        }
        c->uid = cred.uid;
        c->gid = cred.gid;
        c->pid = cred.pid;
        c->tag = ++next_tag_;
        c->events = EPOLLIN;
        c->quiet_since = now_ms();
        if (!admit(*c)) {
            close(fd);
            continue;
        }
        epoll_event ev{};
        ev.events = c->events;
        ev.data.ptr = c.get();
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            close(fd);
            continue;
        }
        if (c->uid != 0) {
            ++non_root_;
            ++per_user_[c->uid];
        }
        schedule_idle_sweep(*c);
        conns_.emplace(fd, std::move(c));
    }
}

size_t Server::client_room() const
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return SIZE_MAX;
    const size_t limit = static_cast<size_t>(rl.rlim_cur);
    const size_t own = own_descriptors_ + kTransientDescriptors;
    return limit > own ? limit - own : 0;
}

bool Server::admit(const Conn& c)
{
    if (c.uid == 0)
        return true;
    // The limit is read each time: it may be changed while the daemon runs (prlimit).
    const size_t room = client_room();
    const size_t shared = room > config_.root_connections ? room - config_.root_connections : 0;
    const char* why = nullptr;
    size_t held = 0;
    if (auto it = per_user_.find(c.uid); it != per_user_.end())
        held = it->second;
    // One user takes at most half of what is left to users other than root, so that it cannot
    // lock the others out either.
    size_t cap = std::max<size_t>(1, shared / 2);
    if (config_.max_connections_per_user > 0)
        cap = std::min(cap, config_.max_connections_per_user);
    if (held >= cap)
        why = "its user holds the most connections one user may";
    else if (non_root_ >= shared)
        why = "the connections left are kept for root";
    if (!why)
        return true;
    if (refused_.count_one(now_ms()))
        logmsg(LOG_WARNING,
               "Refusing a client of uid %u (pid %d): %s (%zu held by it, %zu by all users "
               "other than root); %llu refused since the last report",
               static_cast<unsigned>(c.uid), int(c.pid), why, held, non_root_, refused_.take());
    return false;
}

bool Server::Tally::count_one(int64_t now)
{
    ++count;
    if (logged_ms >= 0 && now - logged_ms < kLimitLogIntervalMs)
        return false;
    logged_ms = now;
    return true;
}

unsigned long long Server::Tally::take()
{
    const uint64_t n = count;
    count = 0;
    return static_cast<unsigned long long>(n);
}

void Server::turn_away()
{
    // Out of descriptors (or memory): the listening socket stays readable, so waiting on it again
    // would spin. The spare descriptor takes one pending client, which is closed so that it
    // learns at once; then accepting rests until a client leaves or a short time has passed.
    const int err = errno;
    if ((err == EMFILE || err == ENFILE) && spare_fd_ >= 0) {
        close(spare_fd_);
        int victim = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (victim >= 0) {
            close(victim);
            ++turned_away_;
        }
        spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    pause_accepting(true);
    const int64_t now = now_ms();
    if (turned_away_log_ms_ < 0 || now - turned_away_log_ms_ >= kLimitLogIntervalMs) {
        logmsg(LOG_WARNING,
               "Cannot accept clients (%s) while serving %zu; %llu turned away since the last "
               "report",
               std::strerror(err), conns_.size(), static_cast<unsigned long long>(turned_away_));
        turned_away_ = 0;
        turned_away_log_ms_ = now;
    }
}

void Server::pause_accepting(bool paused)
{
    if (paused == accept_paused_) {
        if (paused)
            accept_resume_ms_ = now_ms() + kAcceptPauseMs;
        return;
    }
    accept_paused_ = paused;
    if (paused) {
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
        accept_resume_ms_ = now_ms() + kAcceptPauseMs;
        return;
    }
    accept_resume_ms_ = -1;
    if (spare_fd_ < 0)
        spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &tag_listen;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
}

void Server::close_conn(Conn& c)
{
    if (c.closed)
        return;
    c.closed = true;
    forget_subscriber(c);
    drop_change_sets(c);
    total_buffered_ -= c.accounted;
    c.accounted = 0;
    if (c.over_pause_since >= 0) {
        c.over_pause_since = -1;
        --over_pause_;
    }
    if (c.uid != 0 && c.fd >= 0) {
        --non_root_;
        if (auto it = per_user_.find(c.uid); it != per_user_.end() && --it->second == 0)
            per_user_.erase(it);
    }
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    if (accept_paused_)
        accept_resume_ms_ = now_ms(); // a descriptor is free again
    auto it = conns_.find(c.fd);
    if (it != conns_.end()) {
        closed_.push_back(std::move(it->second));
        conns_.erase(it);
    }
}

void Server::update_events(Conn& c)
{
    uint32_t want = 0;
    // A subscription asks for both for good, edge-triggered: each time its reader takes bytes
    // the socket reports EPOLLOUT again, which is when its queued events are sent (watch.cpp).
    if (c.sub)
        want = EPOLLIN | EPOLLOUT | EPOLLET;
    // Read only when every whole frame is answered and the answers are being taken.
    else if (pending_output(c.out, c.out_off) < config_.client_output_pause &&
             !has_whole_frame(c.in))
        want |= EPOLLIN;
    if (!c.sub && c.out_off < c.out.size())
        want |= EPOLLOUT;
    if (want == c.events)
        return;
    c.events = want;
    epoll_event ev{};
    ev.events = want;
    ev.data.ptr = &c;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
}

void Server::on_readable(Conn& c)
{
    // Frames still waiting (a hangup is reported whatever was asked for) are answered first.
    if (!has_whole_frame(c.in)) {
        char buf[kReadChunk];
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            close_conn(c);
            return;
        }
        if (n > 0) {
            c.in.append(buf, static_cast<size_t>(n));
            c.quiet_since = now_ms();
        }
    }
    serve(c);
}

void Server::serve(Conn& c)
{
    c.ready = false;
    if (!consume_input(c)) {
        offer_published();
        close_conn(c);
        return;
    }
    // The answers go first, then the subscribers are offered what the requests changed.
    const bool flushed = flush_output(c);
    offer_published();
    if (!flushed)
        return;
    if (c.sub && !refill(c))
        return;
    if (pending_output(c.out, c.out_off) < config_.client_output_pause && has_whole_frame(c.in)) {
        c.ready = true;
        ready_.push_back(c.fd);
    }
    update_events(c);
    if (enforce_limits(c))
        schedule_idle_sweep(c);
}

void Server::serve_ready()
{
    std::vector<int> turn;
    turn.swap(ready_);
    for (int fd : turn) {
        auto it = conns_.find(fd);
        // A descriptor closed meanwhile may belong to a new client, which was never queued.
        if (it != conns_.end() && it->second->ready && !it->second->closed)
            serve(*it->second);
    }
}

bool Server::consume_input(Conn& c)
{
    size_t off = 0;
    size_t frames = 0;
    const size_t out_before = c.out.size();
    while (c.in.size() - off >= kRequestLengthBytes &&
           pending_output(c.out, c.out_off) < config_.client_output_pause && frames < kTurnFrames &&
           c.out.size() - out_before < kTurnOutput) {
        auto* p = reinterpret_cast<const unsigned char*>(c.in.data() + off);
        size_t len = request_length(p);
        if (len < kMinRequest) {
            logmsg(LOG_WARNING, "Client pid %d sent a frame of length %zu; closing it", int(c.pid),
                   len);
            return false;
        }
        if (c.in.size() - off < len)
            break;
        if (!handle_frame(c, p, len)) {
            logmsg(LOG_WARNING, "Client pid %d sent a malformed request (command %u); closing it",
                   int(c.pid), unsigned(p[2]));
            return false;
        }
        off += len;
        ++frames;
    }
    c.in.erase(0, off);
    release_if_empty(c.in);
    return true;
}

bool Server::serve_stream(const std::string& input, unsigned uid, unsigned gid, std::string* output)
{
    Conn c;
    c.uid = uid;
    c.gid = gid;
    c.in = input;
    while (true) {
        const size_t before = c.in.size();
        const bool ok = consume_input(c);
        offer_published();
        // The answers are taken at once, as from a client that always reads.
        output->append(c.out, c.out_off, std::string::npos);
        c.out.clear();
        c.out_off = 0;
        if (!ok) {
            forget_subscriber(c);
            drop_change_sets(c);
            return false;
        }
        if (c.in.size() == before) {
            forget_subscriber(c);
            drop_change_sets(c);
            return true; // what is left is the start of a frame that never completes
        }
    }
}

void Server::on_writable(Conn& c)
{
    if (c.sub)
        c.sub->unread = false; // its reader took bytes
    serve(c);
}

bool Server::flush_output(Conn& c)
{
    while (c.out_off < c.out.size()) {
        ssize_t n = send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
        if (n > 0) {
            c.out_off += static_cast<size_t>(n);
            if (c.sub)
                c.sub->unread = true;
            continue;
        }
        if (n < 0 && errno == EAGAIN && c.sub)
            c.sub->unread = true;
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        close_conn(c);
        return false;
    }
    if (c.out_off == c.out.size()) {
        if (!c.out.empty())
            c.quiet_since = now_ms(); // the last answer is taken: the client's quiet starts
        c.out.clear();
        c.out_off = 0;
        release_if_empty(c.out);
    } else if (c.out_off >= c.out.size() / 2) {
        // A client that reads as slowly as it is answered never empties its output; what it has
        // taken goes, so that the buffer stays near what it holds unsent.
        c.out.erase(0, c.out_off);
        c.out_off = 0;
    }
    return true;
}

bool Server::enforce_limits(Conn& c)
{
    // What the buffers hold in memory, not only what they carry.
    const size_t held = c.in.capacity() + c.out.capacity();
    total_buffered_ = total_buffered_ - c.accounted + held;
    c.accounted = held;
    const size_t pending = pending_output(c.out, c.out_off);
    if (pending > config_.client_output_hard) {
        close_for_limit(c, "does not read its answers (unsent output over the hard limit)");
        return false;
    }
    if (pending >= config_.client_output_pause) {
        if (c.over_pause_since < 0) {
            c.over_pause_since = now_ms();
            if (over_pause_++ == 0)
                next_sweep_ms_ = c.over_pause_since + kSweepIntervalMs;
        }
    } else if (c.over_pause_since >= 0) {
        c.over_pause_since = -1;
        --over_pause_;
    }
    if (total_buffered_ > config_.max_total_buffers) {
        enforce_total();
        return !c.closed;
    }
    return true;
}

void Server::enforce_total()
{
    while (total_buffered_ > config_.max_total_buffers && !conns_.empty()) {
        Conn* biggest = nullptr;
        for (auto& [fd, conn] : conns_)
            if (!biggest || conn->accounted > biggest->accounted)
                biggest = conn.get();
        if (!biggest || biggest->accounted == 0)
            return;
        close_for_limit(*biggest, "holds the most while all buffers are over their bound");
    }
}

void Server::sweep_slow_clients()
{
    const int64_t now = now_ms();
    const int64_t allowed_ms = int64_t(config_.client_output_timeout_s) * 1000;
    std::vector<Conn*> slow;
    for (auto& [fd, conn] : conns_)
        if (conn->over_pause_since >= 0 && now - conn->over_pause_since >= allowed_ms)
            slow.push_back(conn.get());
    for (Conn* c : slow)
        close_for_limit(*c, "has not read its answers for too long");
    next_sweep_ms_ = now + kSweepIntervalMs;
}

bool Server::is_idle(const Conn& c)
{
    // A client is idle while it has no request under way (not even part of one) and no answer
    // waiting to be sent. A watch subscription, once there is one, waits for events by design:
    // it must never count as idle here, whatever its traffic.
    if (c.sub)
        return false;
    return !c.closed && c.in.empty() && pending_output(c.out, c.out_off) == 0 && !c.ready;
}

void Server::schedule_idle_sweep(const Conn& c)
{
    // The sweep due first is kept: a client idle later is due later, and each sweep looks at
    // every client and plans the next one.
    if (config_.idle_timeout_s <= 0 || next_idle_sweep_ms_ >= 0 || !is_idle(c))
        return;
    next_idle_sweep_ms_ = c.quiet_since + int64_t(config_.idle_timeout_s) * 1000;
}

void Server::sweep_idle_clients()
{
    const int64_t now = now_ms();
    const int64_t allowed_ms = int64_t(config_.idle_timeout_s) * 1000;
    std::vector<Conn*> idle;
    int64_t next = -1;
    for (auto& [fd, conn] : conns_) {
        if (!is_idle(*conn))
            continue;
        const int64_t due = conn->quiet_since + allowed_ms;
        if (due <= now)
            idle.push_back(conn.get());
        else if (next < 0 || due < next)
            next = due;
    }
    for (Conn* c : idle) {
        if (idle_closed_.count_one(now))
            logmsg(LOG_INFO,
                   "Closing client pid %d: idle for %d s; %llu idle clients closed since the "
                   "last report",
                   int(c->pid), config_.idle_timeout_s, idle_closed_.take());
        close_conn(*c);
    }
    // At most one sweep a second: a client is closed within a second after its time.
    next_idle_sweep_ms_ = next < 0 ? -1 : std::max(next, now + kSweepIntervalMs);
}

void Server::close_for_limit(Conn& c, const char* why)
{
    ++limit_closed_;
    const int64_t now = now_ms();
    if (limit_log_ms_ < 0 || now - limit_log_ms_ >= kLimitLogIntervalMs) {
        logmsg(LOG_WARNING,
               "Client pid %d %s (%zu bytes held); closing it, %llu closed by the buffer limits "
               "since the last report",
               int(c.pid), why, c.accounted, static_cast<unsigned long long>(limit_closed_));
        limit_closed_ = 0;
        limit_log_ms_ = now;
    }
    close_conn(c);
}

// Returns true even for a failure status, so a handler can return its result directly; false is
// kept for malformed requests, which close the connection.
bool Server::reply(Conn& c, uint8_t status, const std::string& body)
{
    size_t total = kMinAnswer + body.size();
    // The limit covers head and body together. An answer over it becomes a bare kStatusFailed
    // head, so the client still gets one answer for its request.
    if (total > kMaxAnswer) {
        logmsg(LOG_ERR, "Answer of %zu bytes does not fit a frame", total);
        total = kMinAnswer;
        status = kStatusFailed;
    }
    uint8_t head[kMinAnswer];
    write_answer_head(head, total, status);
    c.out.append(reinterpret_cast<const char*>(head), sizeof head);
    if (total > kMinAnswer)
        c.out += body;
    return true;
}

bool Server::handle_frame(Conn& c, const unsigned char* frame, size_t len)
{
    using Handler = bool (Server::*)(Conn&, Body);
    static constexpr auto kHandlers = [] {
        std::array<Handler, kCommandCount> t{};
        t[kCmdGet] = &Server::on_get;
        t[kCmdSet] = &Server::on_set;
        t[kCmdSync] = &Server::on_sync;
        t[kCmdParamStep] = &Server::on_param_step;
        t[kCmdOption] = &Server::on_option;
        t[kCmdChildStep] = &Server::on_child_step;
        t[kCmdCreate] = &Server::on_create;
        t[kCmdDelete] = &Server::on_delete;
        t[kCmdGroupFile] = &Server::on_group_file;
        t[kCmdNameValueList] = &Server::on_name_value_list;
        t[kCmdCreateAlt] = &Server::on_create;
        t[kCmdSubscribe] = &Server::on_subscribe_with_markers;
        t[kCmdClientTag] = &Server::on_client_tag;
        t[kCmdChangeSet] = &Server::on_change_set;
        t[kCmdHistory] = &Server::on_history;
        t[kCmdDescribe] = &Server::on_describe;
        t[kCmdGroupList] = &Server::on_group_list;
        return t;
    }();
    // A subscription only listens: anything it sends is a fault.
    if (len < kMinRequest || c.sub)
        return false;
    const unsigned cmd = frame[kRequestLengthBytes];
    if (cmd >= kHandlers.size() || !kHandlers[cmd])
        return false;
    return (this->*kHandlers[cmd])(c, Body(frame + kMinRequest, len - kMinRequest));
}

bool Server::on_get(Conn& c, Body body)
{
    GetRequest req;
    if (!read_request(body, req))
        return false;
    Param* p = store_.find_param(req.name);
    if (!p)
        return reply(c, kStatusNotFound);
    if (!allowed(identity(c, req.uid, req.gid), kModeRead, p->access))
        return reply(c, kStatusRefused);
    return reply(c, kStatusOk, encoded(GetAnswer{p->encoded}));
}

bool Server::on_set(Conn& c, Body body)
{
    SetRequest req;
    if (!read_request(body, req))
        return false;
    Param* p = store_.find_param(req.name);
    if (!p)
        return reply(c, kStatusNotFound);
    if (!allowed(identity(c, req.who.uid, req.who.gid), kModeWrite, p->access))
        return reply(c, kStatusRefused);
    if (p->constant)
        return reply(c, kStatusSetRefused);
    std::string text;
    if (req.form == kSetTree) {
        // The element's text as sent, not as its own type read it: an int element's "12x" is
        // refused as the string form refuses it, not taken as 12.
        std::string type, decoded;
        if (!decode_scalar(reinterpret_cast<const unsigned char*>(req.value.data()),
                           req.value.size(), &type, &decoded, &text))
            return reply(c, kStatusValueRefused);
    } else {
        text.assign(req.value);
    }
    const std::string old_value = p->value;
    const std::string old_encoded = p->encoded;
    const bool was_dirty = store_.dirty();
    if (!store_.set_value(*p, text))
        return reply(c, kStatusValueRefused);
    if (req.sync && store_.dirty() && !persist()) {
        // A value the disk refused is taken back before the answer: no reader ever sees it and
        // no later save writes it. Other unsaved changes stay, as they were before this request.
        p->value = old_value;
        p->encoded = old_encoded;
        if (!was_dirty)
            store_.clear_dirty();
        return reply(c, kStatusFailed);
    }
    if (p->value != old_value)
        publish(set_change(*p, old_value), &c);
    return reply(c, kStatusOk);
}

bool Server::on_sync(Conn& c, Body body)
{
    SyncRequest req;
    if (!read_request(body, req))
        return false;
    // A store without changes is answered as a success without writing the file.
    if (store_.dirty() && !persist())
        return reply(c, kStatusFailed);
    return reply(c, kStatusOk);
}

// The server keeps no position: the client counts the index up itself. With three parameters, 0 to
// 2 are answered and 3 gives kStatusNotFound, as does an unknown group.
bool Server::on_param_step(Conn& c, Body body)
{
    StepRequest req;
    if (!read_request(body, req))
        return false;
    const auto* list = store_.params_of(req.group);
    if (!list || req.index >= list->size())
        return reply(c, kStatusNotFound);
    const Param* p = (*list)[req.index];
    return reply(c, kStatusOk, encoded(ParamStepAnswer{p->name, p->short_name, p->type}));
}

// The parameters of a group from number first on, each as a step of command 3 gives it and,
// when asked, with its "type" option as command 4 gives it, as many as fit one answer.
bool Server::on_group_list(Conn& c, Body body)
{
    GroupListRequest req;
    if (!read_request(body, req) || (req.flags & ~unsigned(kGroupListTypeOption)) != 0)
        return false;
    const auto* list = store_.params_of(req.group);
    if (!list)
        return reply(c, kStatusNotFound);
    const bool with_option = (req.flags & kGroupListTypeOption) != 0;
    std::string entries;
    uint32_t count = 0;
    for (size_t i = req.first; i < list->size(); ++i) {
        const Param* p = (*list)[i];
        GroupListEntry e{with_option, p->name, p->short_name, p->type, false, {}};
        if (with_option)
            if (auto it = p->options.find("type"); it != p->options.end()) {
                e.has_option = true;
                e.option = it->second;
            }
        // At least one entry per answer, so that the listing always moves on.
        if (count > 0 && entries.size() + e.size() > kGroupListAnswerBytes)
            break;
        entries += encoded(e);
        ++count;
    }
    const GroupListHead head{static_cast<uint32_t>(list->size()), count};
    return reply(c, kStatusOk, encoded(head) + entries);
}

bool Server::on_child_step(Conn& c, Body body)
{
    StepRequest req;
    if (!read_request(body, req))
        return false;
    const auto* list = store_.children_of(req.group);
    if (!list || req.index >= list->size())
        return reply(c, kStatusNotFound);
    const Group* g = (*list)[req.index];
    return reply(c, kStatusOk, encoded(ChildStepAnswer{g->name, g->short_name}));
}

bool Server::on_option(Conn& c, Body body)
{
    OptionRequest req;
    if (!read_request(body, req))
        return false;
    const std::map<std::string, std::string>* options = nullptr;
    // A parameter is looked up first, so it hides a group of the same name.
    if (Param* p = store_.find_param(req.name))
        options = &p->options;
    else if (Group* g = store_.find_group(req.name))
        options = &g->options;
    if (!options)
        return reply(c, kStatusNotFound);
    auto it = options->find(std::string(req.option));
    if (it == options->end())
        return reply(c, kStatusNotFound);
    return reply(c, kStatusOk, encoded(OptionAnswer{it->second}));
}

bool Server::on_create(Conn& c, Body body)
{
    CreateRequest req;
    if (!read_request(body, req))
        return false;
    Group* dyn = store_.dynamic_for_create(req.group);
    if (!dyn || dyn->templ != req.templ)
        return reply(c, kStatusNotFound);
    if (!allowed(identity(c, req.who.uid, req.who.gid), kModeCreate, dyn->access))
        return reply(c, kStatusRefused);
    // kAnyInstance reads as -1, the store's "lowest free".
    const int number = static_cast<int16_t>(req.instance);
    std::string created;
    const bool was_dirty = store_.dirty();
    Status st = store_.create_instance(*dyn, number, &created);
    if (st != kStatusOk)
        return reply(c, st);
    const std::string instance = dyn->name + "." + created;
    if (req.sync && !persist()) {
        // As for a set: an instance the disk refused is taken back before the answer, so that
        // a retry does not make a second one.
        if (Group* g = store_.find_group(instance))
            store_.delete_instance(*g);
        if (!was_dirty)
            store_.clear_dirty();
        return reply(c, kStatusFailed);
    }
    publish(create_change(instance), &c);
    return reply(c, kStatusOk, encoded(CreateAnswer{created}));
}

bool Server::on_delete(Conn& c, Body body)
{
    DeleteRequest req;
    if (!read_request(body, req))
        return false;
    Group* g = store_.find_group(req.group);
    if (!g)
        return reply(c, kStatusNotFound);
    if (!g->instance)
        return reply(c, kStatusFailed);
    Group* dyn = store_.group_by_key(g->dynamic_key);
    if (!allowed(identity(c, req.who.uid, req.who.gid), kModeDelete,
                 dyn ? dyn->access : std::string()))
        return reply(c, kStatusRefused);
    const std::string instance = g->name;
    const bool was_dirty = store_.dirty();
    const UndoOp restore = capture_instance(*g);
    Status st = store_.delete_instance(*g);
    if (st == kStatusOk && req.sync && !persist()) {
        // The instance comes back as it was: the answer says the delete failed.
        undo_in_memory({restore});
        if (!was_dirty)
            store_.clear_dirty();
        return reply(c, kStatusFailed);
    }
    if (st == kStatusOk)
        publish(delete_change(instance), &c);
    return reply(c, st);
}

bool Server::on_group_file(Conn& c, Body body)
{
    GroupFileRequest req;
    if (!read_request(body, req))
        return false;
    if (identity(c, req.uid, req.gid).uid != 0)
        return reply(c, kStatusRefused);
    std::vector<LoadError> errors;
    bool ok = store_.load_definitions(std::string(req.file), &errors);
    for (const auto& e : errors) {
        if (e.line > 0)
            logmsg(LOG_ERR, "%s:%d: %s; the file is not loaded", e.file.c_str(), e.line,
                   e.message.c_str());
        else
            logmsg(LOG_ERR, "%s: %s", e.file.c_str(), e.message.c_str());
    }
    // Parameters, values and access texts may all have changed.
    reapply_rights();
    return reply(c, ok ? kStatusOk : kStatusFailed);
}

bool Server::on_name_value_list(Conn& c, Body body)
{
    NameValueListRequest req;
    if (!read_request(body, req))
        return false;
    const auto* list = store_.params_of(req.group);
    if (!list)
        return reply(c, kStatusNotFound);
    Ident who = identity(c, req.who.uid, req.who.gid);
    std::string text;
    bool first = true;
    for (const Param* p : *list) {
        // What the caller may not read is left out.
        if (!allowed(who, kModeRead, p->access))
            continue;
        // The flag changes only for a parameter that is listed, so hidden ones leave no stray
        // separator: with a=1, an unreadable b and c=3, the text is a=1, one separator, c=3.
        if (!first)
            text += kNameValueSeparator;
        first = false;
        text += p->name;
        text += '=';
        // With names_only the equals sign stays, so an entry reads "a=".
        if (!req.names_only)
            text += p->value;
    }
    // A list too long for one frame is not cut short; reply() turns it into kStatusFailed.
    return reply(c, kStatusOk, encoded(NameValueListAnswer{text}));
}

} // namespace vtd
