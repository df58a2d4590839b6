// What the event loop (server.cpp) and the watch (watch.cpp) share: a client connection, and
// for a subscription its prefixes, identity and queue; a change as the ring keeps it.
#pragma once

#include "server.h"

#include "legacy/protocol.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vtd {

// A value shared by a change, the ring and every subscriber's queued entry: queueing or
// coalescing a set copies no value. The event loop's thread only (the count is not atomic);
// no virtual control block either, so nothing in it needs type checks at run time.
class SharedValue {
  public:
    SharedValue() = default;
    explicit SharedValue(std::string text) : block_(new Block{std::move(text), 1}) {}
    SharedValue(const SharedValue& other) noexcept : block_(other.block_)
    {
        if (block_)
            ++block_->refs;
    }
    SharedValue(SharedValue&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    SharedValue& operator=(SharedValue other) noexcept
    {
        std::swap(block_, other.block_);
        return *this;
    }
    ~SharedValue()
    {
        if (block_ && --block_->refs == 0)
            delete block_;
    }
    const std::string& operator*() const
    {
        static const std::string none;
        return block_ ? block_->text : none;
    }

  private:
    struct Block {
        std::string text;
        size_t refs;
    };
    Block* block_ = nullptr;
};

// One parameter as a change carries it: enough to decide later, from the ring, whether a
// subscriber may read it, whatever the store has become meanwhile.
struct WatchedParam {
    std::string name;
    std::string key; // Store::key_of(name)
    SharedValue value;
    std::string access;
    bool masked = false; // write-only: travels as the mask
};

// An event that did not fit a subscriber's output. Sets are kept one per name (the latest value,
// the old value of the first), in the order of their first change.
struct WatchPending {
    unsigned kind = vt::legacy::kWatchSet;
    uint64_t first = 0;
    uint64_t last = 0;
    uint32_t merged = 0; // the changes it stands for
    vt::legacy::WatchOrigin origin;
    WatchedParam param; // Set: the latest value
    SharedValue old;    // Set: the value before the first of them
    std::string body;   // Create, Delete: the fields after the origin, as this subscriber sees them
};

struct Server::Change {
    uint64_t seq = 0;
    unsigned kind = vt::legacy::kWatchSet; // Set, Create or Delete
    WatchedParam param;                    // Set: the parameter and its new value
    SharedValue old;                       // Set: the value before
    std::string instance;                  // Create, Delete: the instance group's full name
    std::string instance_key;
    std::vector<WatchedParam> params; // Create: the new instance's parameters, defaults set
    vt::legacy::WatchOrigin origin;
};

struct Server::Subscriber {
    std::vector<std::string> keys; // the prefixes' keys; "root" is everything
    Ident who{0, 0};
    // Whether `who` may read a parameter of a given access text, as decided so far; emptied
    // whenever the definitions or the group database change (reapply_rights).
    std::unordered_map<std::string, bool> readable;
    // Bytes were sent (or the socket was full) and the subscriber has not been seen to take
    // them since: its descriptor is readable already, so further events only join its output
    // until its socket reports that it read (an EPOLLOUT edge). A stopped subscriber thus costs
    // a writer no send at all.
    bool unread = false;
    std::vector<WatchPending> pending;
    std::unordered_map<std::string, size_t> by_name; // name key -> index in pending
    // Past the queue's bound: everything since gap_first is dropped, and a gap and a fresh
    // snapshot are due once the output has room.
    bool gap = false;
    unsigned gap_reason = 0;
    uint64_t gap_first = 0;
};

struct Server::Conn {
    int fd = -1;
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = 0;
    uint64_t tag = 0; // the client tag of this connection's changes
    std::string in;
    std::string out;
    size_t out_off = 0;
    uint32_t events = 0;
    bool closed = false;
    bool ready = false;              // queued for another turn
    size_t accounted = 0;            // its share of total_buffered_
    int64_t over_pause_since = -1;   // when its unsent output passed the pause limit
    int64_t quiet_since = 0;         // when it last sent bytes or took the last of its answers
    std::unique_ptr<Subscriber> sub; // set once the connection subscribed
};

} // namespace vtd
