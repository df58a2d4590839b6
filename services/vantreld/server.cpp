// vantreld's event loop and its request handlers: one handler per command of the legacy
// protocol, each reading its request and writing its answer through src/legacy/protocol.h.
#include "server.h"

#include "daemon_socket.h"
#include "dlog.h"
#include "values.h"

#include <vantrel/auth.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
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
// Compared with the unsent bytes before each frame is handled, so the last answer may carry the
// buffer past 1048576 bytes.
constexpr size_t kMaxOutput = 1 << 20; // stop reading a client whose answers pile up
constexpr size_t kReadChunk = 64 * 1024;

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

// Epoll keeps a raw pointer to each Conn, so it lives behind a unique_ptr: in conns_ while open,
// then in closed_ until the event batch is done. It has no destructor of its own to close fd.
struct Server::Conn {
    int fd = -1;
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = 0;
    std::string in;
    std::string out;
    // Bytes of out already sent; out.size() - out_off is what still waits.
    size_t out_off = 0;
    // The mask epoll was last given, kept so that update_events() can skip a call that changes
    // nothing.
    uint32_t events = 0;
    bool closed = false;
};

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

// Sets up in a fixed order: claim the path, bind it, block the signals, then build the epoll set.
// A false return leaves the descriptors opened so far to the destructor.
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
    // The length must leave room for the closing NUL: with the 108 bytes of Linux, 107 characters
    // are the most that fit.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        logmsg(LOG_ERR, "Socket path %s is too long", path.c_str());
        return false;
    }
    lock_fd_ = vt::daemon::claim_socket_path(path, "vantreld");
    if (lock_fd_ < 0)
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
    // Only blocked signals wait for the signalfd. Unblocked, SIGTERM would end the process by its
    // default action before the state is saved.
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
    // Held in reserve so that accept_all() has a descriptor to give up when none are left.
    spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    auth_init();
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
    // The descriptor does not block, so this drains all queued events and ends when read fails
    // with EAGAIN. One read can return several events, each a header followed by len bytes of
    // name.
    while ((n = read(inotify_fd_, buf, sizeof buf)) > 0) {
        for (ssize_t off = 0; off < n;) {
            auto* e = reinterpret_cast<inotify_event*>(buf + off);
            // Events from the file watches carry no name, so len 0 counts as a change. Events from
            // /etc do carry one: a rewritten hosts file is passed over, a new passwd is not.
            if (e->len == 0 || std::strcmp(e->name, "passwd") == 0 ||
                std::strcmp(e->name, "group") == 0)
                changed = true;
            off += sizeof(inotify_event) + e->len;
        }
    }
    if (!changed)
        return;
    // The map holds bare GList pointers, so the lists and their strings must be freed before
    // clear() drops them.
    for (auto& [uid, list] : group_cache_)
        g_list_free_full(list, g_free);
    group_cache_.clear();
    auth_cleanup();
    auth_init();
    watch_accounts(); // a replaced file needs a new watch
    logmsg(LOG_DEBUG, "Account databases changed; group memberships reloaded");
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

// Success cancels the pending deadline. Failure leaves the store dirty, so run() tries again later
// and a stop makes one last attempt.
bool Server::persist()
{
    std::string error;
    if (!store_.save_state(config_.state_path, &error)) {
        logmsg(LOG_ERR, "Cannot save the state: %s", error.c_str());
        return false;
    }
    store_.clear_dirty();
    flush_due_ms_ = -1;
    return true;
}

int Server::run()
{
    std::vector<epoll_event> events(256);
    while (!stopping_) {
        int timeout = -1;
        // With no deadline the timeout stays -1 and the wait is unlimited. A deadline already
        // passed is clamped to 0, since a negative timeout would also wait without limit: due 5000
        // at time 5200 gives 0, not -200.
        if (flush_due_ms_ >= 0)
            timeout = static_cast<int>(std::max<int64_t>(0, flush_due_ms_ - now_ms()));
        int n = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout);
        // After EINTR n is -1, so the event loop below is skipped but the save deadline is still
        // checked.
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
                // Hangup and error take the read path too, where recv reports the end or the error
                // and the connection is closed.
                if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                    on_readable(*c);
                // on_readable() may just have closed the client. The flag can still be read
                // because closed_ keeps the Conn alive until the batch ends.
                if (!c->closed && (events[i].events & EPOLLOUT))
                    on_writable(*c);
            }
        }
        // Only now does no event of the batch point to a closed Conn, so they can be destroyed.
        closed_.clear();
        // The first change sets the deadline and later ones do not move it, so steady writes
        // cannot put off the save. With a delay of 1000 ms, changes at 200 and 900 are both due at
        // 1200.
        if (store_.dirty() && flush_due_ms_ < 0)
            flush_due_ms_ = now_ms() + config_.flush_delay_ms;
        // A failed save moves the deadline on by a full delay; left in the past, it would make
        // every wait return at once and the loop spin.
        if (flush_due_ms_ >= 0 && now_ms() >= flush_due_ms_) {
            if (!store_.dirty() || persist())
                flush_due_ms_ = -1;
            else
                flush_due_ms_ = now_ms() + config_.flush_delay_ms;
        }
    }
    // Reached after a stop signal or a failed epoll_wait. Changes still waiting for their deadline
    // are saved here, and the exit status tells whether that worked.
    bool ok = !store_.dirty() || persist();
    // The socket goes while lock_fd_ is still open; the destructor closes that later.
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
    while (true) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // These errors concern one call or one client that has gone, while others may still be
            // queued.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if ((errno == EMFILE || errno == ENFILE) && spare_fd_ >= 0) {
                // Out of descriptors: take the pending client with the spare and turn it away,
                // rather than spinning on a listen socket that stays readable.
                close(spare_fd_);
                // This accept takes the descriptor just freed. The spare is then opened again for
                // the next shortage; if that fails, spare_fd_ is negative and the next shortage
                // ends the loop instead.
                int victim = accept(listen_fd_, nullptr, nullptr);
                if (victim >= 0)
                    close(victim);
                spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
                logmsg(LOG_WARNING, "Out of descriptors; a client was turned away");
                continue;
            }
            return;
        }
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        struct ucred cred {};
        socklen_t len = sizeof cred;
        // A client without credentials has to be dropped: Conn starts with uid 0, which identity()
        // would take for root.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            logmsg(LOG_WARNING, "No peer credentials for a client: %s", std::strerror(errno));
            close(fd);
            continue;
        }
        c->uid = cred.uid;
        c->gid = cred.gid;
        c->pid = cred.pid;
        c->events = EPOLLIN;
        epoll_event ev{};
        ev.events = c->events;
        // Moving the unique_ptr into conns_ below does not move the Conn, so this pointer stays
        // good.
        ev.data.ptr = c.get();
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            close(fd);
            continue;
        }
        conns_.emplace(fd, std::move(c));
    }
}

// Callers still hold a reference to c, so the Conn is moved to closed_ rather than destroyed. Its
// map entry goes at once, because the kernel may give the same descriptor number to the next
// client.
void Server::close_conn(Conn& c)
{
    if (c.closed)
        return;
    c.closed = true;
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    auto it = conns_.find(c.fd);
    if (it != conns_.end()) {
        closed_.push_back(std::move(it->second));
        conns_.erase(it);
    }
}

void Server::update_events(Conn& c)
{
    // Reading pauses at kMaxOutput unsent bytes, and writability is watched only while something
    // is unsent, as an idle socket is nearly always writable. The mask is never empty, since a
    // full buffer also has bytes to send.
    uint32_t want = 0;
    if (c.out.size() - c.out_off < kMaxOutput)
        want |= EPOLLIN;
    if (c.out_off < c.out.size())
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
    char buf[kReadChunk];
    // One call reads at most 64 KiB. Epoll is level-triggered here, so whatever stays in the
    // socket is reported again.
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        close_conn(c);
        return;
    }
    // EAGAIN is no error here: flush_output() also calls this for frames already buffered, and
    // consume_input() must run even when nothing new arrived.
    if (n > 0)
        c.in.append(buf, static_cast<size_t>(n));
    if (!consume_input(c)) {
        close_conn(c);
        return;
    }
    flush_output(c);
}

// Handles the complete frames at the front of c.in in order. It stops at a partial frame or when
// too much output waits, and returns false when the connection must be closed.
bool Server::consume_input(Conn& c)
{
    size_t off = 0;
    while (c.in.size() - off >= kRequestLengthBytes && c.out.size() - c.out_off < kMaxOutput) {
        auto* p = reinterpret_cast<const unsigned char*>(c.in.data() + off);
        size_t len = request_length(p);
        // The length counts the whole frame, header included. A smaller value, such as 0, could
        // not hold a command and would leave off where it is.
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
    }
    // Erased once after the loop, not per frame, because the frame pointers given to the handlers
    // point into c.in.
    c.in.erase(0, off);
    return true;
}

// Runs a byte string through the same frame handling without a socket, using a Conn that is never
// in conns_. Answers made before a malformed frame are still in *output when this returns false.
bool Server::serve_stream(const std::string& input, unsigned uid, unsigned gid, std::string* output)
{
    Conn c;
    c.uid = uid;
    c.gid = gid;
    c.in = input;
    while (true) {
        // consume_input() also stops when the output is full, so it is called again after each
        // emptying until a round uses no input.
        const size_t before = c.in.size();
        const bool ok = consume_input(c);
        // The answers are taken at once, as from a client that always reads.
        output->append(c.out, c.out_off, std::string::npos);
        c.out.clear();
        c.out_off = 0;
        if (!ok)
            return false;
        if (c.in.size() == before)
            return true; // what is left is the start of a frame that never completes
    }
}

void Server::on_writable(Conn& c)
{
    flush_output(c);
}

void Server::flush_output(Conn& c)
{
    while (c.out_off < c.out.size()) {
        ssize_t n = send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
        if (n > 0) {
            c.out_off += static_cast<size_t>(n);
            continue;
        }
        // The socket takes no more for now; the rest stays in out, and update_events() asks for
        // EPOLLOUT to resume.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        // The descriptor is closed after this, so update_events() must not be reached.
        close_conn(c);
        return;
    }
    if (c.out_off == c.out.size()) {
        c.out.clear();
        c.out_off = 0;
    }
    // Must come before the test below, which reads the new c.events. Epoll knows nothing of bytes
    // already moved into c.in, so without that test a complete frame there would wait until the
    // client sent more.
    update_events(c);
    // Frames that arrived while the output was full are still waiting in the input buffer.
    if ((c.events & EPOLLIN) && c.in.size() >= kMinRequest) {
        auto* p = reinterpret_cast<const unsigned char*>(c.in.data());
        size_t len = request_length(p);
        if (len >= kMinRequest && c.in.size() >= len && c.out.empty())
            on_readable(c);
    }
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

// Picks the handler by the command byte. An unknown command counts as malformed and closes the
// connection, unlike a refused request, which is answered with a status.
bool Server::handle_frame(Conn& c, const unsigned char* frame, size_t len)
{
    using Handler = bool (Server::*)(Conn&, Body);
    static constexpr auto kHandlers = [] {
        // Entries not set below stay null, and the lookup treats them like a number past the end
        // of the table.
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
        return t;
    }();
    // Keeps the subtraction of kMinRequest below from wrapping around.
    if (len < kMinRequest)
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

// The checks run in the order name, access, constant, value, and the first to fail decides the
// status.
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
    // Both request forms arrive here as text and so pass the same check.
    if (!store_.set_value(*p, text))
        return reply(c, kStatusValueRefused);
    // Without sync the change waits for the deadline in run(). A failed save does not take the
    // value back here: it stays set and the store stays dirty.
    if (req.sync && store_.dirty() && !persist())
        return reply(c, kStatusFailed);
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
    // A template other than the group's own is answered like a group that does not exist.
    if (!dyn || dyn->templ != req.templ)
        return reply(c, kStatusNotFound);
    if (!allowed(identity(c, req.who.uid, req.who.gid), kModeCreate, dyn->access))
        return reply(c, kStatusRefused);
    // kAnyInstance reads as -1, the store's "lowest free".
    const int number = static_cast<int16_t>(req.instance);
    std::string created;
    Status st = store_.create_instance(*dyn, number, &created);
    if (st != kStatusOk)
        return reply(c, st);
    // The instance already exists at this point, so kStatusFailed here does not mean that nothing
    // was created.
    if (req.sync && !persist())
        return reply(c, kStatusFailed);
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
    // Only groups marked as instances can be deleted; others fail before access is looked at.
    if (!g->instance)
        return reply(c, kStatusFailed);
    // The access rule is that of the dynamic group the instance belongs to, the same one
    // on_create() checks. It is read before the deletion, and g is not used afterwards.
    Group* dyn = store_.group_by_key(g->dynamic_key);
    if (!allowed(identity(c, req.who.uid, req.who.gid), kModeDelete,
                 dyn ? dyn->access : std::string()))
        return reply(c, kStatusRefused);
    Status st = store_.delete_instance(*g);
    if (st == kStatusOk && req.sync && !persist())
        st = kStatusFailed;
    return reply(c, st);
}

bool Server::on_group_file(Conn& c, Body body)
{
    GroupFileRequest req;
    if (!read_request(body, req))
        return false;
    // This tests the identity acted for, so a root peer that sends uid 1000 is refused as well.
    if (identity(c, req.uid, req.gid).uid != 0)
        return reply(c, kStatusRefused);
    std::vector<LoadError> errors;
    bool ok = store_.load_definitions(std::string(req.file), &errors);
    // The details go only to the log; the client learns just whether the load succeeded.
    for (const auto& e : errors) {
        if (e.line > 0)
            logmsg(LOG_ERR, "%s:%d: %s; the file is not loaded", e.file.c_str(), e.line,
                   e.message.c_str());
        else
            logmsg(LOG_ERR, "%s: %s", e.file.c_str(), e.message.c_str());
    }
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
