/*
 * Holds what both back ends share: one channel, one timer and the resume token. Channel and timer
 * join the caller's epoll set under the same tag, so a wake-up does not tell which fired, and the
 * source's pump checks both. A source opens the channel and sends its request, then hands the
 * decoded answer to on_subscribed and later frames to on_event, which move the token that the next
 * connection resumes from.
 */
#include "watch/subscription.h"

#include <algorithm>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace vt::watch {

namespace {

void add_to_set(int epoll_fd, int fd, void* tag)
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = tag;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
}

} // namespace

Subscription::Subscription(int epoll_fd_in, void* tag_in, VantrelWatchToken resume)
    : epoll_fd(epoll_fd_in), tag(tag_in), token(resume)
{
    timer =
        transport::move_above_stdio(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (timer >= 0)
        add_to_set(epoll_fd, timer, tag);
}

Subscription::~Subscription()
{
    close_channel();
    if (timer >= 0)
        ::close(timer);
}

bool Subscription::open(const char* path, transport::FrameSplit split)
{
    close_channel();
    if (!channel.open(path, split))
        return false;
    add_to_set(epoll_fd, channel.fd(), tag);
    return true;
}

void Subscription::close_channel()
{
    if (channel.fd() >= 0)
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, channel.fd(), nullptr);
    channel.close();
}

void Subscription::arm(int ms, bool repeat)
{
    if (timer < 0)
        return;
    itimerspec spec{};
    spec.it_value.tv_sec = ms / 1000;
    spec.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // An all-zero it_value would disarm the timer, so 0 ms becomes 1 ns.
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0)
        spec.it_value.tv_nsec = 1;
    if (repeat)
        spec.it_interval = spec.it_value;
    timerfd_settime(timer, 0, &spec, nullptr);
}

void Subscription::disarm()
{
    const itimerspec none{};
    if (timer >= 0)
        timerfd_settime(timer, 0, &none, nullptr);
}

void Subscription::back_off()
{
    // Arms with the current delay, then doubles it up to the cap; on_subscribed sets it back to
    // the first.
    arm(retry_ms, false);
    retry_ms = std::min(retry_ms * 2, kLastRetryMs);
}

bool Subscription::expired()
{
    uint64_t expirations = 0;
    // Reading also clears the expiry count, so a second call reports false until the timer fires
    // again.
    return timer >= 0 && read(timer, &expirations, sizeof expirations) == sizeof expirations;
}

void Subscription::on_subscribed(const LegacyFrame& f, int backend, EventQueue& out)
{
    spoke = true;
    retry_ms = kFirstRetryMs;
    if (f.epoch != known_epoch) {
        Event e;
        e.backend = backend;
        e.kind = VANTREL_WATCH_EPOCH;
        e.epoch = f.epoch;
        e.first = e.last = f.last;
        out.push_back(std::move(e));
        known_epoch = f.epoch;
    }
    // After a resume the token stays put, and the events that follow move it.
    if (!f.resumed)
        token = {f.epoch, f.last};
}

void Subscription::on_event(LegacyFrame& f, EventQueue& out)
{
    // Within an epoch the token does not go back: at seq 9, an event with last 7 leaves 9. A new
    // epoch starts from f.last.
    token = {f.epoch, std::max(token.epoch == f.epoch ? token.seq : 0, f.last)};
    out.push_back(std::move(f.event));
}

bool Subscription::position(VantrelWatchToken* out) const
{
    if (token.epoch == 0)
        return false;
    *out = token;
    return true;
}

} // namespace vt::watch
