// What the parts of the server share and nothing else includes: a client's state and the owners
// of what it holds, the key of the cache's maps and the names of request types in messages.
//
// The server is one class whose work is spread by concern over server.cpp (start, stop, the
// bus connection), clients.cpp (accepting, reading, writing, framing), admission.cpp (what a
// peer may ask for), handlers.cpp (one handler per request type and the sync queue),
// bus_calls.cpp (D-Bus calls under the bounds of pending calls, introspection) and
// property_cache.cpp (cached values and their invalidation).
#pragma once

#include "owners.h"
#include "server.h"

#include <gio/gio.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace vsd {

// The key of the cache's maps: the parts joined by NUL, which no D-Bus name holds.
std::string key_of(const std::string& a, const std::string& b, const std::string& c = {},
                   const std::string& d = {});

// A request type as the log names it ("property read", ...).
const char* type_name(uint32_t type);

// A source that watches one client descriptor with conditions that change as it goes.
struct FdSource {
    GSource base;
    gpointer tag;
    Server* server;
    uint64_t id;
    void (*dispatch)(Server*, uint64_t, GIOCondition);
};

struct FdSourceDestroy {
    void operator()(FdSource* s) const
    {
        g_source_destroy(&s->base);
        g_source_unref(&s->base);
    }
};
using FdSourcePtr = std::unique_ptr<FdSource, FdSourceDestroy>;

// What a connection is for. Every connection carries requests today; a watch subscription, which
// waits for changes to be sent to it and is never idle, will be a kind of its own.
// What a connection is for: requests and their replies, or a watch subscription, which only
// listens (it is never idle: it waits for events by design).
enum class ClientKind { Requests, Subscription };

struct Server::Client {
    uint64_t id = 0;
    ClientKind kind = ClientKind::Requests;
    UniqueFd fd;
    // Declared after fd, so it is destroyed (and stops watching) before fd is closed.
    FdSourcePtr source;
    GIOCondition watched = G_IO_IN; // what source watches fd for
    std::string in, out;
    size_t in_pos = 0; // requests before this offset of `in` are taken up
    size_t out_pos = 0;
    size_t counted = 0; // of `in`, in input_total_
    bool busy = false;
    bool processing = false; // inside process_next
    gint64 active_at = 0;    // monotonic time of the last byte read or written
    pid_t pid = 0;
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
    std::vector<gid_t> groups;
    // The reader thread that serves it while it waits for nothing; on_reader (the main loop's
    // own) says that it does now, and the main loop then touches nothing else of it.
    Reader* reader = nullptr;
    bool on_reader = false;
    // Set by the reader as it hands the connection back: the peer is gone (or failed), or it
    // was idle for the time-out.
    bool gone = false, idle_out = false;
};

// A thread that answers reads of cached values for the connections handed to it, with its own
// epoll set over them.
struct Server::Reader {
    UniqueFd epoll, wake; // wake: an eventfd that tells the thread to stop
    std::thread thread;
    std::atomic<bool> stopping{false};
    // Connections handed over by the main loop and not yet taken up by the thread.
    std::mutex mu;
    std::vector<Client*> incoming;
    // The thread's own: the connections it serves.
    std::unordered_set<Client*> owned;
};

} // namespace vsd
