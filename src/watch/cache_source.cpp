// The cache back end of a watch: a subscription on the cache socket, on an event channel of its
// own (never the cache client's connection), connected in one attempt and non-blocking.
//
// The first message answers the request. A cache service that does not speak watch answers an
// error (or closes): the source then stops and delivers nothing more, and does not ask again.
// A service that once answered and then goes away (a restart, a crash) is connected again from
// a timer (50 ms, doubling up to 2 s), with the token of the last event delivered; the new run
// comes as VANTREL_WATCH_EPOCH, then the service's refusal of the token and a fresh snapshot.
#include "watch/subscription.h"
#include "watch/watch_internal.h"

#include "cache/wire.h"
#include "contract/paths.h"
#include "transport/transport.h"

namespace vt::watch {

namespace {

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
    CacheSource(int epoll_fd, const Settings& s) : settings_(s), sub_(epoll_fd, this, s.resume)
    {
        connect();
    }
    void pump(EventQueue& out) override;
    bool token(VantrelWatchToken* token) const override { return sub_.position(token); }
    bool polling() const override { return false; }

  private:
    enum class State { Waiting, Subscribing, Streaming, Stopped };

    void connect();
    void retry_later();
    void on_frame(const std::string& frame, EventQueue& out);

    Settings settings_;
    Subscription sub_;
    State state_ = State::Waiting;
};

void CacheSource::retry_later()
{
    state_ = State::Waiting;
    sub_.back_off();
}

void CacheSource::connect()
{
    if (!sub_.open(vt::contract::kCacheSocketPath, cache_frame)) {
        retry_later();
        return;
    }
    vt::cache::WatchRequest q;
    if (settings_.as_user) {
        q.flags |= vt::cache::kWatchAsUser;
        q.uid = settings_.uid;
        q.gid = settings_.gid;
    }
    if (sub_.token.epoch != 0) {
        q.flags |= vt::cache::kWatchResume;
        q.epoch = sub_.token.epoch;
        q.seq = sub_.token.seq;
    }
    q.prefixes = settings_.prefixes;
    const std::string frame = vt::cache::encode_watch_request(q);
    if (frame.empty() || !sub_.channel.send(frame)) {
        sub_.close_channel();
        retry_later();
        return;
    }
    state_ = State::Subscribing;
}

void CacheSource::pump(EventQueue& out)
{
    if (sub_.expired() && state_ == State::Waiting)
        connect();
    if (sub_.read_ended([&](const std::string& f) { on_frame(f, out); })) {
        sub_.close_channel();
        if (state_ == State::Subscribing && !sub_.spoke)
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
            sub_.close_channel();
            if (sub_.spoke) {
                retry_later();
                return;
            }
            state_ = State::Stopped; // an error reply: this cache service does not watch
            return;
        }
        state_ = State::Streaming;
        sub_.on_subscribed(f, VANTREL_WATCH_CACHE, out);
        return;
    }
    if (!ok || f.kind == vt::cache::kWatchSubscribed) {
        sub_.close_channel();
        retry_later();
        return;
    }
    sub_.on_event(f, out);
}

} // namespace

std::unique_ptr<Source> make_cache_source(int epoll_fd, const Settings& settings)
{
    return std::make_unique<CacheSource>(epoll_fd, settings);
}

} // namespace vt::watch
