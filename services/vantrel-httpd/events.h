// Event streams (Server-Sent Events) from watch.
//
// The watches run in a root process of their own (events_main), because vantreld and the cache
// service honour a watch "as user" from root only: one VantrelWatch per stream, all in one epoll
// set. The front's EventHub asks it to open and close streams and receives each stream's text,
// already in event-stream form, into that stream's buffer, from which the HTTP connection's
// thread takes it.
//
// Each event's id is the position after it, "E:S,E:S" (legacy epoch and sequence, then the
// cache service's): a browser that reconnects sends it back as Last-Event-ID and the watch goes
// on from there (or says "resync" and sends a fresh snapshot when the back end no longer can).
//
// A slow client never holds up the others nor grows without bound: once its buffer holds more
// than max_buffer bytes the hub tells the event process to stop reading that stream's watch, so
// the back end coalesces its changes and, when its own queue overflows, marks a gap; reading
// resumes once the client has taken half of its buffer.
#pragma once

#include "frames.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vt::httpd {

class EventHub;

class EventStream {
  public:
    // Copies up to max bytes of the stream's text into buf, waiting for some; at most
    // keepalive_ms without text, a comment line is given so that a gone client is noticed.
    // 0 once the stream has ended.
    size_t take(char* buf, size_t max);
    // The HTTP side is done with the stream.
    void hub_close();

  private:
    friend class EventHub;
    EventHub* hub_ = nullptr;
    uint64_t id_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string text_;
    bool ended_ = false;
    bool paused_ = false;
};

class EventHub {
  public:
    EventHub(int fd, size_t max_streams, size_t max_buffer, int keepalive_ms);
    ~EventHub();
    // A new stream for the user, or nullptr when max_streams are open or the event process is
    // gone. resume: a Last-Event-ID (may be empty).
    std::shared_ptr<EventStream> open(unsigned uid, unsigned gid,
                                      const std::vector<std::string>& prefixes,
                                      const std::string& resume);
    // Ends every stream (before the HTTP server stops).
    void shutdown();

  private:
    friend class EventStream;
    void reader();
    void send(const Message& m);
    void closed(uint64_t id);
    int fd_;
    size_t max_streams_;
    size_t max_buffer_;
    int keepalive_ms_;
    std::mutex mutex_; // streams_, next_id_, writes to fd_
    std::map<uint64_t, std::weak_ptr<EventStream>> streams_;
    uint64_t next_id_ = 1;
    bool down_ = false;
    std::atomic<bool> stopping_{false};
    std::thread reader_;
};

// The event process: serves the hub on fd until it closes; the process's exit status.
int events_main(int fd);

} // namespace vt::httpd
