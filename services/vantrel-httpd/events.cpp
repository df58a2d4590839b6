// Event streams: the hub in the front and the root event process (events.h).
#include "events.h"

#include "daemon_log.h"
#include "worker.h"

#include "common/json.h"

#include <vantrel/watch.h>

#include <cerrno>
#include <charconv>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vt::httpd {

using vt::daemon::logmsg;

namespace {

// Whole messages from a stream socket, as they arrive.
class MessageReader {
  public:
    explicit MessageReader(int fd) : fd_(fd) {}
    // 1 and a message; 0 when the socket has nothing more now (non-blocking) ; -1 at its end or
    // on a fault.
    int next(Message& out, bool block)
    {
        // Decodes what is buffered before it reads: one recv may bring several messages, and the
        // socket does not become readable again for those already taken from it. A non-blocking
        // caller therefore has to call until it gets 0.
        for (;;) {
            size_t used = 0;
            const int r = decode_message(std::string_view(buf_).substr(start_), out, &used);
            if (r < 0)
                return -1;
            if (r > 0) {
                start_ += used;
                if (start_ == buf_.size()) {
                    buf_.clear();
                    start_ = 0;
                }
                return 1;
            }
            // Consumed bytes are cut off only when more must be read, so a run of small messages
            // does not shift the buffer once for each.
            if (start_ > 0) {
                buf_.erase(0, start_);
                start_ = 0;
            }
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, block ? 0 : MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return 0;
            if (n <= 0)
                return -1;
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }

  private:
    int fd_;
    std::string buf_;
    size_t start_ = 0;
};

} // namespace

// ---- the front's side

size_t EventStream::take(char* buf, size_t max)
{
    std::unique_lock lock(mutex_);
    const int keepalive = hub_ ? hub_->keepalive_ms_ : 15000;
    // The predicate absorbs spurious wake-ups, so a false result means that the whole keep-alive
    // time passed with no text and no end.
    if (!cv_.wait_for(lock, std::chrono::milliseconds(keepalive),
                      [&] { return !text_.empty() || ended_; })) {
        // A line that starts with a colon is a comment in an event stream, and browsers ignore it.
        // The size leaves out the literal's NUL.
        static const char kPing[] = ":\n\n";
        const size_t n = std::min(max, sizeof kPing - 1);
        memcpy(buf, kPing, n);
        return n;
    }
    // Text goes before the end: what was buffered when the stream ended is still handed out, and 0
    // comes only once the buffer is empty.
    if (text_.empty())
        return 0;
    const size_t n = std::min(max, text_.size());
    memcpy(buf, text_.data(), n);
    text_.erase(0, n);
    // The gap between the two thresholds keeps pause and resume from alternating on small reads:
    // with a max_buffer of 1000, 1001 bytes pause the stream and 500 resume it.
    if (paused_ && hub_ && text_.size() <= hub_->max_buffer_ / 2) {
        paused_ = false;
        // send() takes the hub's mutex and may block on the socket. No thread holds a stream's
        // mutex and the hub's at the same time, which rules out a deadlock between the two; new
        // code has to keep to that.
        lock.unlock();
        hub_->send({"resume", std::to_string(id_)});
    }
    return n;
}

// Needed for a stream that has already ended too: only closed() takes it out of streams_, and
// until then it counts against max_streams.
void EventStream::hub_close()
{
    EventHub* hub = nullptr;
    {
        std::lock_guard lock(mutex_);
        hub = hub_;
        ended_ = true;
    }
    if (hub)
        hub->closed(id_);
}

EventHub::EventHub(int fd, size_t max_streams, size_t max_buffer, int keepalive_ms)
    : fd_(fd), max_streams_(max_streams), max_buffer_(max_buffer), keepalive_ms_(keepalive_ms)
{
    // Started in the body, when the members that reader() uses are initialised.
    reader_ = std::thread([this] { reader(); });
}

EventHub::~EventHub()
{
    // The order matters. stopping_ comes first so that reader() does not log a lost event process;
    // shutting the socket down wakes the reader from its recv; the descriptor is closed after the
    // join, so its number cannot be reused while the reader still has it. Streams keep a plain
    // pointer to the hub, so none may be used once it is destroyed.
    stopping_ = true;
    shutdown();
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable())
        reader_.join();
    ::close(fd_);
}

void EventHub::send(const Message& m)
{
    // Callers of the streams and the reader thread both write here, and the lock keeps the bytes
    // of two messages from mixing. A failed write may leave half a message on the socket, so down_
    // stays set and nothing more is sent.
    std::lock_guard lock(mutex_);
    if (!down_ && !send_message(fd_, m))
        down_ = true;
}

void EventHub::closed(uint64_t id)
{
    {
        std::lock_guard lock(mutex_);
        streams_.erase(id);
    }
    send({"close", std::to_string(id)});
}

std::shared_ptr<EventStream> EventHub::open(unsigned uid, unsigned gid,
                                            const std::vector<std::string>& prefixes,
                                            const std::string& resume)
{
    auto s = std::make_shared<EventStream>();
    s->hub_ = this;
    Message m;
    {
        std::lock_guard lock(mutex_);
        if (down_ || streams_.size() >= max_streams_)
            return nullptr;
        s->id_ = next_id_++;
        // Listed before "open" goes out, because reader() drops text for an id it cannot find. The
        // map holds a weak pointer, so the caller is the one that keeps the stream alive.
        streams_[s->id_] = s;
        m = {"open", std::to_string(s->id_), std::to_string(uid), std::to_string(gid), resume};
    }
    // events_main takes an "open" of six fields or more, so prefixes must have at least one entry.
    m.insert(m.end(), prefixes.begin(), prefixes.end());
    send(m);
    return s;
}

void EventHub::shutdown()
{
    std::vector<std::shared_ptr<EventStream>> all;
    {
        // Strong pointers are collected first, so the streams stay alive and their mutexes are
        // taken after the hub's is released.
        std::lock_guard lock(mutex_);
        for (auto& [id, w] : streams_)
            if (auto s = w.lock())
                all.push_back(s);
    }
    for (auto& s : all) {
        std::lock_guard lock(s->mutex_);
        s->ended_ = true;
        s->cv_.notify_all();
    }
}

void EventHub::reader()
{
    MessageReader in(fd_);
    Message m;
    while (in.next(m, true) == 1) {
        if (m.size() != 3 || (m[0] != "ev" && m[0] != "end"))
            continue;
        uint64_t id = 0;
        // Text that is not a number leaves id at 0, which no stream has.
        std::from_chars(m[1].data(), m[1].data() + m[1].size(), id);
        std::shared_ptr<EventStream> s;
        {
            std::lock_guard lock(mutex_);
            auto it = streams_.find(id);
            if (it != streams_.end())
                s = it->second.lock();
        }
        if (!s)
            continue;
        bool pause = false;
        {
            std::lock_guard lock(s->mutex_);
            // An "end" brings text as well, such as the error event of a watch that could not be
            // made. It is added under the same lock that sets ended_, so take() hands it out
            // before it returns 0.
            s->text_ += m[2];
            if (m[0] == "end")
                s->ended_ = true;
            if (!s->paused_ && s->text_.size() > max_buffer_) {
                s->paused_ = true;
                pause = true;
            }
            s->cv_.notify_all();
        }
        if (pause)
            send({"pause", m[1]});
    }
    if (!stopping_)
        logmsg(LOG_ERR, "The event process has gone: event streams end");
    {
        // down_ is set before shutdown() collects the streams: a later open() returns nullptr, and
        // the stream of an earlier one is in the map and gets ended.
        std::lock_guard lock(mutex_);
        down_ = true;
    }
    shutdown();
}

// ---- the root event process

namespace {

struct Stream {
    VantrelWatch* watch = nullptr;
    uint64_t epoch[2] = {0, 0};
    uint64_t seq[2] = {0, 0};
    bool paused = false;
};

const char* event_name(int kind)
{
    switch (kind) {
    // A snapshot's value and a later change share one event name; append_event tells them apart
    // with the "snapshot" member.
    case VANTREL_WATCH_VALUE:
    case VANTREL_WATCH_SET:
        return "set";
    case VANTREL_WATCH_SNAPSHOT_END:
        return "snapshot-end";
    case VANTREL_WATCH_CREATE:
        return "create";
    case VANTREL_WATCH_DELETE:
        return "delete";
    case VANTREL_WATCH_INVALIDATE:
        return "invalidate";
    case VANTREL_WATCH_GAP:
        return "gap";
    case VANTREL_WATCH_RESUME_REFUSED:
        return "resync";
    case VANTREL_WATCH_EPOCH:
        return "epoch";
    default:
        return nullptr;
    }
}

void append_event(Stream& s, const VantrelWatchEvent& ev, std::string& out)
{
    const char* name = event_name(ev.kind);
    // An event skipped here leaves the position alone. The backend is checked because it indexes
    // epoch and seq.
    if (!name || ev.backend < 0 || ev.backend >= VANTREL_WATCH_BACKENDS)
        return;
    const int b = ev.backend;
    // Sequences count within an epoch, so a new epoch starts again from 0. At epoch 7 and sequence
    // 40, an event of epoch 8 with seq_last 3 gives 8 and 3; without the reset the 40 would stay.
    // Within an epoch the sequence only grows.
    if (ev.epoch != 0 && ev.epoch != s.epoch[b]) {
        s.epoch[b] = ev.epoch;
        s.seq[b] = 0;
    }
    if (ev.seq_last > s.seq[b])
        s.seq[b] = ev.seq_last;
    vt::tools::JsonWriter w(false);
    w.begin_object();
    w.member("backend", b == VANTREL_WATCH_LEGACY ? "legacy" : "cache");
    if (ev.name)
        w.member("name", ev.name);
    if (ev.value)
        w.member("value", ev.value);
    if (ev.kind == VANTREL_WATCH_VALUE) {
        w.key("snapshot");
        w.boolean(true);
    }
    // "old" is null when the old value is not known, so a client can tell that from an empty one.
    if (ev.kind == VANTREL_WATCH_SET) {
        w.key("old");
        if (ev.old_value && (ev.flags & VANTREL_WATCH_OLD_KNOWN))
            w.string(ev.old_value);
        else
            w.null();
    }
    if (ev.flags & VANTREL_WATCH_MASKED) {
        w.key("masked");
        w.boolean(true);
    }
    if (ev.kind == VANTREL_WATCH_GAP || ev.kind == VANTREL_WATCH_RESUME_REFUSED) {
        w.key("first");
        w.number(static_cast<long long>(ev.seq_first));
        w.key("last");
        w.number(static_cast<long long>(ev.seq_last));
        w.key("reason");
        w.number(ev.reason);
    }
    if (ev.count > 0 && ev.names) {
        // An invalidation lists bare names in an array; other kinds pair each name with its value
        // in an object. A null string is written as an empty one.
        w.key(ev.kind == VANTREL_WATCH_INVALIDATE ? "names" : "values");
        if (ev.kind == VANTREL_WATCH_INVALIDATE) {
            w.begin_array();
            for (size_t i = 0; i < ev.count; ++i)
                w.string(ev.names[i] ? ev.names[i] : "");
            w.end_array();
        } else {
            w.begin_object();
            for (size_t i = 0; i < ev.count; ++i) {
                w.key(ev.names[i] ? ev.names[i] : "");
                w.string(ev.values && ev.values[i] ? ev.values[i] : "");
            }
            w.end_object();
        }
    }
    if (ev.flags & VANTREL_WATCH_HAS_ORIGIN) {
        w.key("origin");
        w.begin_object();
        w.key("uid");
        w.number(ev.origin_uid);
        w.key("pid");
        w.number(ev.origin_pid);
        w.key("tag");
        w.number(static_cast<long long>(ev.origin_tag));
        w.end_object();
    }
    w.end_object();
    // The id holds the position of both back ends, not just of the one the event came from, so
    // that a reconnect can resume both. The JSON has to stay on one line, since a line break would
    // end the data field, and the blank line after it completes the event.
    out += "id: " + position_text(s.epoch, s.seq) + "\nevent: " + name + "\ndata: " + w.str();
    if (out.back() != '\n')
        out += '\n';
    out += '\n';
}

// Bounds one stream's turn, so that a busy watch cannot keep the loop from the other streams and
// the front's messages.
constexpr int kMaxEventsPerTurn = 256;

bool drain(int fd, uint64_t id, Stream& s)
{
    std::string text;
    VantrelWatchEvent ev;
    int err = 0;
    for (int i = 0; i < kMaxEventsPerTurn && vantrel_watch_next(s.watch, &ev, &err) == 1; ++i)
        append_event(s, ev, text);
    // Nothing to report counts as success; false means that the write to the front failed.
    if (text.empty())
        return true;
    return send_message(fd, {"ev", std::to_string(id), text});
}

} // namespace

int events_main(int fd)
{
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        return 1;
    epoll_event fev{};
    // Level-triggered, so a descriptor that is still readable after its turn is reported again by
    // the next epoll_wait.
    fev.events = EPOLLIN;
    fev.data.u64 = 0; // stream ids start at 1
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &fev);
    std::map<uint64_t, Stream> streams;
    MessageReader in(fd);
    auto parse_id = [](const std::string& t) {
        uint64_t v = 0;
        std::from_chars(t.data(), t.data() + t.size(), v);
        return v;
    };
    auto watch_on = [&](uint64_t id, Stream& s, bool on) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = id;
        epoll_ctl(ep, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, vantrel_watch_fd(s.watch), &e);
    };
    for (;;) {
        epoll_event evs[64];
        const int n = epoll_wait(ep, evs, 64, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        bool front_gone = false;
        for (int i = 0; i < n; ++i) {
            const uint64_t id = evs[i].data.u64;
            if (id != 0) {
                auto it = streams.find(id);
                // A message handled earlier in the same batch may have closed or paused this
                // stream, so a reported id can be stale.
                if (it != streams.end() && !it->second.paused && !drain(fd, id, it->second))
                    front_gone = true;
                continue;
            }
            Message m;
            int r;
            while ((r = in.next(m, false)) == 1) {
                if (m.size() >= 6 && m[0] == "open") {
                    const uint64_t sid = parse_id(m[1]);
                    VantrelWatchOptions o{};
                    o.as_user = 1;
                    o.uid = static_cast<unsigned>(parse_id(m[2]));
                    o.gid = static_cast<unsigned>(parse_id(m[3]));
                    Stream s;
                    if (!m[4].empty() && parse_position(m[4], s.epoch, s.seq))
                        for (int b = 0; b < VANTREL_WATCH_BACKENDS; ++b)
                            o.resume[b] = VantrelWatchToken{s.epoch[b], s.seq[b]};
                    std::vector<const char*> prefixes;
                    for (size_t k = 5; k < m.size(); ++k)
                        prefixes.push_back(m[k].c_str());
                    int err = 0;
                    s.watch = vantrel_watch_new(prefixes.data(), prefixes.size(), &o, &err);
                    // No entry is made for a failed watch, so the "close" that the hub sends later
                    // finds nothing and is ignored.
                    if (!s.watch) {
                        send_message(
                            fd, {"end", m[1], "event: error\ndata: {\"code\":\"failed\"}\n\n"});
                        continue;
                    }
                    // The copy carries the resumed position along, so the event ids go on from it.
                    // References into a std::map stay valid as others are added.
                    auto& placed = streams[sid] = s;
                    watch_on(sid, placed, true);
                    // Sends what the watch already holds without waiting for epoll.
                    drain(fd, sid, placed);
                } else if (m.size() == 2 && m[0] == "close") {
                    auto it = streams.find(parse_id(m[1]));
                    if (it != streams.end()) {
                        // A paused watch has already left the epoll set. The removal comes before
                        // the free, while the watch can still name its descriptor.
                        if (!it->second.paused)
                            watch_on(it->first, it->second, false);
                        vantrel_watch_free(it->second.watch);
                        streams.erase(it);
                    }
                } else if (m.size() == 2 && (m[0] == "pause" || m[0] == "resume")) {
                    auto it = streams.find(parse_id(m[1]));
                    const bool pause = m[0] == "pause";
                    // A repeated pause or resume does nothing, which keeps the epoll additions and
                    // removals paired.
                    if (it != streams.end() && it->second.paused != pause) {
                        it->second.paused = pause;
                        watch_on(it->first, it->second, !pause);
                        if (!pause)
                            drain(fd, it->first, it->second);
                    }
                }
            }
            if (r < 0)
                front_gone = true;
        }
        if (front_gone)
            break;
    }
    // Reached when the front is gone or epoll_wait fails. fd is left open for the caller.
    for (auto& [id, s] : streams)
        vantrel_watch_free(s.watch);
    ::close(ep);
    return 0;
}

} // namespace vt::httpd
