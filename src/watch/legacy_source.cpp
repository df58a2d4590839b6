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
#include "watch/subscription.h"
#include "watch/watch_internal.h"

#include "contract/paths.h"
#include "legacy/client.h"
#include "legacy/protocol.h"
#include "transport/transport.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <unistd.h>

namespace vt::watch {

using namespace vt::legacy;

namespace {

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
    LegacySource(int epoll_fd, const Settings& s) : settings_(s), sub_(epoll_fd, this, s.resume)
    {
        connect();
    }
    void pump(EventQueue& out) override;
    bool token(VantrelWatchToken* token) const override
    {
        return state_ != State::Polling && sub_.position(token);
    }
    bool polling() const override { return state_ == State::Polling; }

  private:
    enum class State { Waiting, Subscribing, Streaming, Polling };

    void connect();
    void retry_later();
    void on_frame(const std::string& frame, EventQueue& out);
    void on_closed(EventQueue& out);
    // answered: the subscribe request had an answer (so the connection can be kept).
    void start_polling(EventQueue& out, bool answered);
    void send_poll_round();
    void on_poll_answer(const std::string& frame, EventQueue& out);
    void finish_poll_round(EventQueue& out);
    Event event(int kind) const;
    unsigned uid() const { return settings_.as_user ? settings_.uid : getuid(); }
    unsigned gid() const { return settings_.as_user ? settings_.gid : getgid(); }

    Settings settings_;
    Subscription sub_;
    State state_ = State::Waiting;
    // Polling.
    size_t outstanding_ = 0;
    uint64_t round_ = 0;
    bool polled_once_ = false;
    std::map<std::string, std::string> last_, next_;
};

void LegacySource::retry_later()
{
    state_ = State::Waiting;
    sub_.back_off();
}

void LegacySource::connect()
{
    if (!sub_.open(vt::contract::kLegacySocketPath, answer_frame)) {
        if (state_ != State::Polling)
            retry_later();
        return;
    }
    if (state_ == State::Polling)
        return;
    const VantrelWatchToken& t = sub_.token;
    const std::string frame = subscribe_frame(uid(), gid(), t.epoch != 0, t.epoch, t.seq,
                                              settings_.prefixes, settings_.changesets);
    if (frame.empty() || !sub_.channel.send(frame)) {
        sub_.close_channel();
        retry_later();
        return;
    }
    state_ = State::Subscribing;
    // A daemon that neither answers nor closes does not speak watch either: after the reply
    // time-out the stream polls.
    sub_.arm(vt::transport::kReplyTimeoutMs, false);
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
    if (sub_.expired()) {
        switch (state_) {
        case State::Waiting:
            connect();
            break;
        case State::Subscribing:
            start_polling(out, false); // the reply time-out passed without an answer
            break;
        case State::Polling:
            if (sub_.channel.fd() < 0)
                connect();
            if (sub_.channel.fd() >= 0 && outstanding_ == 0)
                send_poll_round();
            break;
        case State::Streaming:
            break;
        }
    }
    if (sub_.read_ended([&](const std::string& f) { on_frame(f, out); }))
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
            if (sub_.spoke) {
                sub_.close_channel();
                retry_later();
                return;
            }
            start_polling(out, true);
            return;
        }
        state_ = State::Streaming;
        sub_.disarm();
        sub_.on_subscribed(f, VANTREL_WATCH_LEGACY, out);
        return;
    }
    if (!ok || f.kind == kWatchSubscribed) {
        // A daemon that sends what it should not is connected again, from the last token.
        sub_.close_channel();
        retry_later();
        return;
    }
    sub_.on_event(f, out);
}

void LegacySource::on_closed(EventQueue& out)
{
    sub_.close_channel();
    switch (state_) {
    case State::Subscribing:
        if (!sub_.spoke) {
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
        sub_.close_channel();
    state_ = State::Polling;
    out.push_back(event(VANTREL_WATCH_POLLING));
    if (sub_.channel.fd() < 0)
        connect();
    sub_.arm(std::max(1, settings_.poll_interval_ms), true);
    if (sub_.channel.fd() >= 0)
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
    if (bytes.empty() || !sub_.channel.send(bytes)) {
        sub_.close_channel();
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
