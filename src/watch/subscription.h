// What the two subscribing sources share: the event channel and the retry timer in the watch's
// epoll set, the retry delay (50 ms, doubling up to 2 s), and the stream's position. A source
// keeps its own states and decides what a frame or an end means; this is only the plumbing.
#pragma once

#include "watch/watch_internal.h"

#include "transport/transport.h"

#include <string>
#include <vector>

namespace vt::watch {

struct Subscription {
    static constexpr int kFirstRetryMs = 50;
    static constexpr int kLastRetryMs = 2000;

    // Makes the timer and puts it into epoll_fd's set, tagged with tag; resume is the token to
    // start from.
    Subscription(int epoll_fd, void* tag, VantrelWatchToken resume);
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Connects in one attempt (an open channel is closed first) and puts the channel into the
    // set; false when the connection failed.
    bool open(const char* path, transport::FrameSplit split);
    void close_channel();
    // Sets the timer to go off once after ms (at least 1 ns), then every ms when repeat.
    void arm(int ms, bool repeat);
    void disarm();
    // Arms the timer for the next attempt and doubles the delay.
    void back_off();
    // Whether the timer went off since the last call.
    bool expired();
    // Reads the channel and hands each whole frame to on_frame, which may close it. True when
    // the channel ended in this read (not by a frame): it is closed then.
    template <typename OnFrame> bool read_ended(OnFrame&& on_frame)
    {
        if (channel.fd() < 0)
            return false;
        std::vector<std::string> frames;
        const auto result = channel.read_frames(&frames);
        for (const std::string& f : frames) {
            on_frame(f);
            if (channel.fd() < 0)
                return false; // the frame ended the connection
        }
        return result != transport::EventChannel::Read::Open;
    }
    // The answer that started the stream f: the delay starts over, a new epoch is announced
    // (as an event of backend), and a fresh run's position is taken.
    void on_subscribed(const LegacyFrame& f, int backend, EventQueue& out);
    // An event of the stream: its position is taken and it is delivered.
    void on_event(LegacyFrame& f, EventQueue& out);
    // The last position delivered; false before any.
    bool position(VantrelWatchToken* out) const;

    int epoll_fd;
    void* tag;
    transport::EventChannel channel;
    int timer = -1;
    bool spoke = false; // the back end answered a subscription once
    VantrelWatchToken token{0, 0};
    uint64_t known_epoch = 0;
    int retry_ms = kFirstRetryMs;
};

} // namespace vt::watch
