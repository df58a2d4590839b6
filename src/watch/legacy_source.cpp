// The legacy back end of a watch: a subscription on an event channel of its own, or polling.
//
// The source connects once per attempt (never the client's connection, never global_mutex)
// and sends the subscribe request. The first frame decides: the daemon's subscription answer
// starts the stream; anything else, or the end of the connection before any answer, means the
// daemon does not speak watch, and the request is never sent again: the source says so
// (VANTREL_WATCH_POLLING) and from then on asks for the name/value list of each prefix every
// poll interval, on the same connection while it stays open, and reports the differences.
// A daemon that once answered the subscription and then goes away (a restart, a crash) is
// connected again from a timer, with the token of the last event delivered; a new epoch comes
// as VANTREL_WATCH_EPOCH, then the daemon's refusal of the token and a fresh snapshot.
#include "watch/watch_internal.h"

#include "contract/paths.h"
#include "legacy/client.h"
#include "legacy/protocol.h"
#include "transport/transport.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace vt::watch {

using namespace vt::legacy;

namespace {

constexpr int kFirstRetryMs = 50;
constexpr int kLastRetryMs = 2000;

template <typename Layout> std::string request_bytes(const Layout& layout)
{
    std::string out(layout.size(), '\0');
    LeWriter w(reinterpret_cast<uint8_t*>(out.data()), out.size());
    w.u16(static_cast<unsigned>(layout.size()));
    layout.write(w);
    return w.complete() ? out : std::string();
}

class LegacySource final : public Source {
  public:
    LegacySource(int epoll_fd, const Settings& s);
    ~LegacySource() override;
    void pump(EventQueue& out) override;
    bool token(VantrelWatchToken* token) const override
    {
        if (state_ == State::Polling || token_.epoch == 0)
            return false;
        *token = token_;
        return true;
    }
    bool polling() const override { return state_ == State::Polling; }

  private:
    enum class State { Waiting, Subscribing, Streaming, Polling };

    void connect();
    void close_channel();
    void arm(int ms, bool repeat);
    void retry_later();
    void on_frame(const std::string& frame, EventQueue& out);
    void on_closed(EventQueue& out);
    // answered: the subscribe request had an answer (so the connection can be kept).
    void start_polling(EventQueue& out, bool answered);
    void disarm();
    void send_poll_round();
    void on_poll_answer(const std::string& frame, EventQueue& out);
    void finish_poll_round(EventQueue& out);
    Event event(int kind) const;
    unsigned uid() const { return settings_.as_user ? settings_.uid : getuid(); }
    unsigned gid() const { return settings_.as_user ? settings_.gid : getgid(); }

    int epoll_fd_;
    Settings settings_;
    transport::EventChannel channel_;
    int timer_ = -1;
    State state_ = State::Waiting;
    bool spoke_ = false; // the daemon answered a subscription once
    VantrelWatchToken token_{0, 0};
    uint64_t known_epoch_ = 0;
    int retry_ms_ = kFirstRetryMs;
    // Polling.
    size_t outstanding_ = 0;
    uint64_t round_ = 0;
    bool polled_once_ = false;
    std::map<std::string, std::string> last_, next_;
};

LegacySource::LegacySource(int epoll_fd, const Settings& s) : epoll_fd_(epoll_fd), settings_(s)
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

LegacySource::~LegacySource()
{
    close_channel();
    if (timer_ >= 0)
        ::close(timer_);
}

void LegacySource::arm(int ms, bool repeat)
{
    if (timer_ < 0)
        return;
    itimerspec spec{};
    spec.it_value.tv_sec = ms / 1000;
    spec.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0)
        spec.it_value.tv_nsec = 1;
    if (repeat)
        spec.it_interval = spec.it_value;
    timerfd_settime(timer_, 0, &spec, nullptr);
}

void LegacySource::disarm()
{
    const itimerspec none{};
    if (timer_ >= 0)
        timerfd_settime(timer_, 0, &none, nullptr);
}

void LegacySource::retry_later()
{
    state_ = State::Waiting;
    arm(retry_ms_, false);
    retry_ms_ = std::min(retry_ms_ * 2, kLastRetryMs);
}

void LegacySource::close_channel()
{
    if (channel_.fd() >= 0)
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, channel_.fd(), nullptr);
    channel_.close();
}

void LegacySource::connect()
{
    close_channel();
    if (!channel_.open(vt::contract::kLegacySocketPath, answer_frame)) {
        if (state_ != State::Polling)
            retry_later();
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = this;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, channel_.fd(), &ev);
    if (state_ == State::Polling)
        return;
    const bool resume = token_.epoch != 0;
    const std::string frame =
        subscribe_frame(uid(), gid(), resume, token_.epoch, token_.seq, settings_.prefixes);
    if (frame.empty() || !channel_.send(frame)) {
        close_channel();
        retry_later();
        return;
    }
    state_ = State::Subscribing;
    // A daemon that neither answers nor closes does not speak watch either: after the reply
    // time-out the stream polls.
    arm(vt::transport::kReplyTimeoutMs, false);
}

Event LegacySource::event(int kind) const
{
    Event e;
    e.backend = VANTREL_WATCH_LEGACY;
    e.kind = kind;
    return e;
}

void LegacySource::pump(EventQueue& out)
{
    uint64_t expirations = 0;
    const bool expired =
        timer_ >= 0 && read(timer_, &expirations, sizeof expirations) == sizeof expirations;
    if (expired) {
        switch (state_) {
        case State::Waiting:
            connect();
            break;
        case State::Subscribing:
            start_polling(out, false); // the reply time-out passed without an answer
            break;
        case State::Polling:
            if (channel_.fd() < 0)
                connect();
            if (channel_.fd() >= 0 && outstanding_ == 0)
                send_poll_round();
            break;
        case State::Streaming:
            break;
        }
    }
    if (channel_.fd() < 0)
        return;
    std::vector<std::string> frames;
    const auto result = channel_.read_frames(&frames);
    for (const std::string& f : frames) {
        on_frame(f, out);
        if (channel_.fd() < 0)
            return; // the frame ended the connection
    }
    if (result != transport::EventChannel::Read::Open)
        on_closed(out);
}

void LegacySource::on_frame(const std::string& frame, EventQueue& out)
{
    if (state_ == State::Polling) {
        on_poll_answer(frame, out);
        return;
    }
    LegacyFrame f;
    const bool ok = decode_legacy_frame(frame, &f);
    if (state_ == State::Subscribing) {
        if (!ok || f.kind != kWatchSubscribed || f.version != kWatchVersion) {
            if (spoke_) {
                close_channel();
                retry_later();
                return;
            }
            start_polling(out, true);
            return;
        }
        spoke_ = true;
        retry_ms_ = kFirstRetryMs;
        state_ = State::Streaming;
        disarm();
        if (f.epoch != known_epoch_) {
            Event e = event(VANTREL_WATCH_EPOCH);
            e.epoch = f.epoch;
            e.first = e.last = f.last;
            out.push_back(std::move(e));
            known_epoch_ = f.epoch;
        }
        if (!f.resumed)
            token_ = {f.epoch, f.last};
        return;
    }
    if (!ok || f.kind == kWatchSubscribed) {
        // A daemon that sends what it should not is connected again, from the last token.
        close_channel();
        retry_later();
        return;
    }
    token_ = {f.epoch, std::max(token_.epoch == f.epoch ? token_.seq : 0, f.last)};
    out.push_back(std::move(f.event));
}

void LegacySource::on_closed(EventQueue& out)
{
    close_channel();
    switch (state_) {
    case State::Subscribing:
        if (!spoke_) {
            start_polling(out, false);
            return;
        }
        retry_later();
        return;
    case State::Streaming:
        retry_later();
        return;
    case State::Polling:
        outstanding_ = 0; // the round is asked again, on a new connection, at the next tick
        return;
    case State::Waiting:
        return;
    }
}

void LegacySource::start_polling(EventQueue& out, bool answered)
{
    // The subscribe request is not sent again, on this connection or any other. A connection
    // whose request is still unanswered is not reused: a late answer would be taken for a
    // listing's.
    if (!answered)
        close_channel();
    state_ = State::Polling;
    out.push_back(event(VANTREL_WATCH_POLLING));
    if (channel_.fd() < 0)
        connect();
    arm(std::max(1, settings_.poll_interval_ms), true);
    if (channel_.fd() >= 0)
        send_poll_round();
}

void LegacySource::send_poll_round()
{
    std::string bytes;
    for (const std::string& prefix : settings_.prefixes) {
        NameValueListRequest req;
        req.who = {uid(), gid(), 0, 0};
        req.group = prefix.empty() ? std::string_view("root") : std::string_view(prefix);
        bytes += request_bytes(req);
    }
    if (bytes.empty() || !channel_.send(bytes)) {
        close_channel();
        return;
    }
    next_.clear();
    outstanding_ = settings_.prefixes.size();
}

void LegacySource::on_poll_answer(const std::string& frame, EventQueue& out)
{
    if (outstanding_ == 0)
        return; // the answer to the subscribe request, or one from an abandoned round
    const auto* p = reinterpret_cast<const uint8_t*>(frame.data());
    if (frame.size() >= kMinAnswer && p[kAnswerLengthBytes] == kStatusOk) {
        LeReader r(p + kMinAnswer, frame.size() - kMinAnswer);
        NameValueListAnswer answer;
        if (answer.read(r))
            for (auto& [name, value] : split_name_values(answer.text))
                next_[name] = std::move(value);
    }
    if (--outstanding_ == 0)
        finish_poll_round(out);
}

void LegacySource::finish_poll_round(EventQueue& out)
{
    ++round_;
    auto emit = [&](int kind, const std::string& name, const std::string* value,
                    const std::string* old) {
        Event e = event(kind);
        e.first = e.last = round_;
        e.merged = 1;
        e.has_name = true;
        e.name = name;
        if (value) {
            e.has_value = true;
            e.value = *value;
        }
        if (old) {
            e.flags |= VANTREL_WATCH_OLD_KNOWN;
            e.old = *old;
        }
        out.push_back(std::move(e));
    };
    if (!polled_once_) {
        for (const auto& [name, value] : next_)
            emit(VANTREL_WATCH_VALUE, name, &value, nullptr);
        Event end = event(VANTREL_WATCH_SNAPSHOT_END);
        end.first = end.last = round_;
        out.push_back(std::move(end));
        polled_once_ = true;
    } else {
        for (const auto& [name, value] : next_) {
            auto it = last_.find(name);
            if (it == last_.end())
                emit(VANTREL_WATCH_SET, name, &value, nullptr);
            else if (it->second != value)
                emit(VANTREL_WATCH_SET, name, &value, &it->second);
        }
        for (const auto& [name, value] : last_)
            if (!next_.count(name))
                emit(VANTREL_WATCH_DELETE, name, nullptr, nullptr);
    }
    last_.swap(next_);
    next_.clear();
}

} // namespace

std::unique_ptr<Source> make_legacy_source(int epoll_fd, const Settings& settings)
{
    return std::make_unique<LegacySource>(epoll_fd, settings);
}

} // namespace vt::watch
