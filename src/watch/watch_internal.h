// The inside of a watch: the events as the watch owns them, and one Source per back end.
//
// A VantrelWatch holds an epoll set (the descriptor the caller polls), a queue of events and
// its sources. Each source puts its own descriptors (connections, timers) into the epoll set
// and, when pumped, reads what they hold without waiting and appends events to the queue.
// vantrel_watch_next pumps every source when the queue is empty. A back end is a new Source
// (the cache service's subscription goes beside LegacySource), created in vantrel_watch_new.
#pragma once

#include <vantrel/watch.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vt::watch {

// An event with its strings owned.
struct Event {
    int backend = VANTREL_WATCH_LEGACY;
    int kind = 0;
    uint64_t epoch = 0;
    uint64_t first = 0;
    uint64_t last = 0;
    uint32_t merged = 0;
    unsigned flags = 0;
    unsigned reason = 0;
    bool has_name = false, has_value = false;
    std::string name, value, old;
    std::vector<std::string> names, values;
    uint32_t uid = 0, pid = 0;
    uint64_t tag = 0;
};

using EventQueue = std::deque<Event>;

class Source {
  public:
    virtual ~Source() = default;
    // Reads what its descriptors hold now, without waiting; appends events.
    virtual void pump(EventQueue& out) = 0;
    // The last position delivered; false before any.
    virtual bool token(VantrelWatchToken* token) const = 0;
    virtual bool polling() const = 0;
};

struct Settings {
    std::vector<std::string> prefixes;
    VantrelWatchToken resume{0, 0};
    int poll_interval_ms = 1000;
    bool as_user = false;
    unsigned uid = 0;
    unsigned gid = 0;
    bool changesets = false; // the legacy subscription asks for change-set markers
};

// The legacy daemon's source: a subscription, or polling when the daemon does not speak watch.
// epoll_fd is the watch's set, into which it puts its descriptors (tagged with the source).
std::unique_ptr<Source> make_legacy_source(int epoll_fd, const Settings& settings);

// A legacy watch frame (a whole answer frame, length field first) as events, in the order they
// are delivered; false when the frame is not a well-formed watch frame. kind is the frame's
// WatchKind. Shared with the fuzz target.
struct LegacyFrame {
    unsigned kind = 0;
    uint64_t epoch = 0;
    uint64_t first = 0;
    uint64_t last = 0;
    // kWatchSubscribed
    unsigned version = 0;
    bool resumed = false;
    uint64_t oldest = 0;
    Event event; // the other kinds
};
bool decode_legacy_frame(std::string_view frame, LegacyFrame* out);

// The same for a whole cache-socket watch message (length and type first): events of
// VANTREL_WATCH_CACHE. Shared with the fuzz target.
bool decode_cache_frame(std::string_view frame, LegacyFrame* out);

// The cache service's source: a subscription on the cache socket, resubscribed after the
// service restarts. Against a cache service that does not speak watch it delivers nothing.
std::unique_ptr<Source> make_cache_source(int epoll_fd, const Settings& settings);

// A name/value list answer's text as (name, value) pairs, in order.
std::vector<std::pair<std::string, std::string>> split_name_values(std::string_view text);

} // namespace vt::watch
