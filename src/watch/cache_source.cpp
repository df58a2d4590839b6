// The cache back end of a watch: a subscription on the cache socket, on an event channel of its
// own (never the cache client's connection), connected in one attempt and non-blocking.
//
// The first message answers the request. A cache service that does not speak watch answers an
// error (or closes): the source then stops and delivers nothing more, and does not ask again.
// A service that once answered and then goes away (a restart, a crash) is connected again from
// a timer (50 ms, doubling up to 2 s), with the token of the last event delivered; the new run
// comes as VANTREL_WATCH_EPOCH, then the service's refusal of the token and a fresh snapshot.
#include "watch/watch_internal.h"

#include "cache/wire.h"
#include "contract/paths.h"
#include "transport/transport.h"

#include <algorithm>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace vt::watch {

namespace {

constexpr int kFirstRetryMs = 50;
constexpr int kLastRetryMs = 2000;

transport::FrameStatus cache_frame(std::string_view buf, size_t* total)
{
    switch (vt::cache::frame_status(buf, total)) {
    case vt::cache::FrameStatus::Complete:
        return transport::FrameStatus::Complete;
    case vt::cache::FrameStatus::Incomplete:
        return transport::FrameStatus::Incomplete;
    case vt::cache::FrameStatus::Malformed:
        break;
    }
    return transport::FrameStatus::Malformed;
}

class CacheSource final : public Source {
  public:
    CacheSource(int epoll_fd, const Settings& s);
    ~CacheSource() override;
    void pump(EventQueue& out) override;
    bool token(VantrelWatchToken* token) const override
    {
        if (token_.epoch == 0)
            return false;
        *token = token_;
        return true;
    }
    bool polling() const override { return false; }

  private:
    enum class State { Waiting, Subscribing, Streaming, Stopped };

    void connect();
    void close_channel();
    void retry_later();
    void on_frame(const std::string& frame, EventQueue& out);

    int epoll_fd_;
    Settings settings_;
    transport::EventChannel channel_;
    int timer_ = -1;
    State state_ = State::Waiting;
    bool spoke_ = false;
    VantrelWatchToken token_{0, 0};
    uint64_t known_epoch_ = 0;
    int retry_ms_ = kFirstRetryMs;
};

CacheSource::CacheSource(int epoll_fd, const Settings& s) : epoll_fd_(epoll_fd), settings_(s)
{
    token_ = s.resume;
    timer_ =
        transport::move_above_stdio(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (timer_ >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = this;
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, timer_, &ev);
    }
    connect();
}

CacheSource::~CacheSource()
{
    close_channel();
    if (timer_ >= 0)
        ::close(timer_);
}

void CacheSource::retry_later()
{
    state_ = State::Waiting;
    if (timer_ < 0)
        return;
    itimerspec spec{};
    spec.it_value.tv_sec = retry_ms_ / 1000;
    spec.it_value.tv_nsec = static_cast<long>(retry_ms_ % 1000) * 1000000L;
    timerfd_settime(timer_, 0, &spec, nullptr);
    retry_ms_ = std::min(retry_ms_ * 2, kLastRetryMs);
}

void CacheSource::close_channel()
{
    if (channel_.fd() >= 0)
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, channel_.fd(), nullptr);
    channel_.close();
}

void CacheSource::connect()
{
    close_channel();
    if (!channel_.open(vt::contract::kCacheSocketPath, cache_frame)) {
        retry_later();
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = this;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, channel_.fd(), &ev);
    vt::cache::WatchRequest q;
    if (settings_.as_user) {
        q.flags |= vt::cache::kWatchAsUser;
        q.uid = settings_.uid;
        q.gid = settings_.gid;
    }
    if (token_.epoch != 0) {
        q.flags |= vt::cache::kWatchResume;
        q.epoch = token_.epoch;
        q.seq = token_.seq;
    }
    q.prefixes = settings_.prefixes;
    const std::string frame = vt::cache::encode_watch_request(q);
    if (frame.empty() || !channel_.send(frame)) {
        close_channel();
        retry_later();
        return;
    }
    state_ = State::Subscribing;
}

void CacheSource::pump(EventQueue& out)
{
    uint64_t expirations = 0;
    if (timer_ >= 0 && read(timer_, &expirations, sizeof expirations) == sizeof expirations &&
        state_ == State::Waiting)
        connect();
    if (channel_.fd() < 0)
        return;
    std::vector<std::string> frames;
    const auto result = channel_.read_frames(&frames);
    for (const std::string& f : frames) {
        on_frame(f, out);
        if (channel_.fd() < 0)
            return; // the frame ended the connection
    }
    if (result != transport::EventChannel::Read::Open) {
        close_channel();
        if (state_ == State::Subscribing && !spoke_)
            state_ = State::Stopped; // closed before any answer: no watch there
        else
            retry_later();
    }
}

void CacheSource::on_frame(const std::string& frame, EventQueue& out)
{
    LegacyFrame f;
    const bool ok = decode_cache_frame(frame, &f);
    if (state_ == State::Subscribing) {
        if (!ok || f.kind != vt::cache::kWatchSubscribed || f.version != vt::cache::kWatchVersion) {
            close_channel();
            if (spoke_) {
                retry_later();
                return;
            }
            state_ = State::Stopped; // an error reply: this cache service does not watch
            return;
        }
        spoke_ = true;
        retry_ms_ = kFirstRetryMs;
        state_ = State::Streaming;
        if (f.epoch != known_epoch_) {
            Event e;
            e.backend = VANTREL_WATCH_CACHE;
            e.kind = VANTREL_WATCH_EPOCH;
            e.epoch = f.epoch;
            e.first = e.last = f.last;
            out.push_back(std::move(e));
            known_epoch_ = f.epoch;
        }
        if (!f.resumed)
            token_ = {f.epoch, f.last};
        return;
    }
    if (!ok || f.kind == vt::cache::kWatchSubscribed) {
        close_channel();
        retry_later();
        return;
    }
    token_ = {f.epoch, std::max(token_.epoch == f.epoch ? token_.seq : 0, f.last)};
    out.push_back(std::move(f.event));
}

} // namespace

std::unique_ptr<Source> make_cache_source(int epoll_fd, const Settings& settings)
{
    return std::make_unique<CacheSource>(epoll_fd, settings);
}

} // namespace vt::watch
