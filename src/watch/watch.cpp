// The watch's public calls (include/vantrel/watch.h): a watch is an epoll set, a queue of events
// and one source per back end; the GSource; the client tag over the legacy client's connection.
#include "watch/watch_internal.h"

#include "cache/valstash_internal.h"
#include "legacy/client.h"
#include "legacy/protocol.h"
#include "support/support.h"
#include "transport/transport.h"

#include <vantrel/legacy.h>

#include <cerrno>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

// Lets a caller watch names on two back ends through one pollable descriptor, as a plain fd or as
// a GLib source. Creation checks the request and makes a source for each chosen back end; the
// sources share the epoll set and append to one queue. Taking an event or waiting for one pumps
// the sources only when the queue is empty. A taken event moves into current, and the caller's
// struct borrows its strings until the next one is taken. The client tag calls use no watch at
// all.
struct VantrelWatch {
    int epoll_fd = -1;
    std::vector<std::unique_ptr<vt::watch::Source>> sources; // index: VantrelWatchBackend
    vt::watch::EventQueue queue;
    // The event last handed out, whose strings the caller's VantrelWatchEvent points into.
    vt::watch::Event current;
    // Pointer arrays into the strings of current, rebuilt by fill for each event so that the
    // caller gets plain C arrays.
    std::vector<const char*> names, values;

    ~VantrelWatch()
    {
        // The sources were given the number of epoll_fd, so they go while it is still open; after
        // the close that number could belong to another file.
        sources.clear();
        if (epoll_fd >= 0)
            close(epoll_fd);
    }
    // Sources append in index order, so events of different back ends are ordered by pump and
    // index, not by time. The slot of a back end that was not chosen is null.
    void pump()
    {
        for (auto& s : sources)
            if (s)
                s->pump(queue);
    }
};

namespace {

using vt::watch::Event;

constexpr int kDefaultPollMs = 1000;
constexpr unsigned kAllBackends = (1u << VANTREL_WATCH_LEGACY) | (1u << VANTREL_WATCH_CACHE);
// A dispatch hands out at most this many events, so that a busy stream cannot starve the
// other sources of the main context.
constexpr int kEventsPerDispatch = 256;

// Lends the event out without copying strings: each pointer leads into current or into the two
// arrays, so current must already hold the event and stay unchanged while the caller reads.
void fill(VantrelWatch* w, VantrelWatchEvent* out)
{
    const Event& e = w->current;
    *out = VantrelWatchEvent{};
    out->backend = e.backend;
    out->kind = e.kind;
    out->epoch = e.epoch;
    out->seq_first = e.first;
    out->seq_last = e.last;
    out->merged = e.merged;
    out->flags = e.flags;
    out->reason = e.reason;
    // An absent string becomes null, which keeps it apart from one that is present but empty.
    out->name = e.has_name ? e.name.c_str() : nullptr;
    out->value = e.has_value ? e.value.c_str() : nullptr;
    out->old_value = (e.flags & VANTREL_WATCH_OLD_KNOWN) ? e.old.c_str() : nullptr;
    w->names.clear();
    w->values.clear();
    for (const std::string& n : e.names)
        w->names.push_back(n.c_str());
    for (const std::string& v : e.values)
        w->values.push_back(v.c_str());
    out->count = e.names.size();
    out->names = w->names.empty() ? nullptr : w->names.data();
    out->values = w->values.empty() ? nullptr : w->values.data();
    out->origin_uid = e.uid;
    out->origin_pid = e.pid;
    out->origin_tag = e.tag;
}

struct WatchGSource {
    // Must stay the first member: GLib allocates the whole struct and passes a GSource pointer,
    // which the callbacks cast back.
    GSource base;
    VantrelWatch* watch;
    VantrelWatchFunc func;
    gpointer user_data;
    GDestroyNotify notify;
    gpointer fd_tag;
};

gboolean source_prepare(GSource* source, gint* timeout)
{
    auto* s = reinterpret_cast<WatchGSource*>(source);
    *timeout = -1;
    // Queued events make the source ready by themselves. Their bytes have already been read, so
    // the descriptor may stay silent: of 300 queued events one dispatch hands out 256, and the
    // other 44 are found here.
    return !s->watch->queue.empty();
}

gboolean source_check(GSource* source)
{
    auto* s = reinterpret_cast<WatchGSource*>(source);
    return !s->watch->queue.empty() || (g_source_query_unix_fd(source, s->fd_tag) & G_IO_IN);
}

gboolean source_dispatch(GSource* source, GSourceFunc, gpointer)
{
    auto* s = reinterpret_cast<WatchGSource*>(source);
    VantrelWatchEvent event;
    for (int i = 0; i < kEventsPerDispatch; ++i) {
        // Pumps again whenever the queue runs dry, so the loop ends early only when the sources
        // have nothing more to give.
        if (vantrel_watch_next(s->watch, &event, nullptr) != 1)
            break;
        // A false return from the callback removes the source at once, and the watch is not
        // touched again here.
        if (!s->func(s->watch, &event, s->user_data))
            return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// Releases the user data only; the watch stays with its owner.
void source_finalize(GSource* source)
{
    auto* s = reinterpret_cast<WatchGSource*>(source);
    if (s->notify)
        s->notify(s->user_data);
}

GSourceFuncs source_funcs = {source_prepare,  source_check, source_dispatch,
                             source_finalize, nullptr,      nullptr};

} // namespace

VantrelWatch* vantrel_watch_new(const char* const* prefixes, size_t count,
                                const VantrelWatchOptions* options, int* err)
{
    return vantrel_watch_new_flags(prefixes, count, options, 0, err);
}

VantrelWatch* vantrel_watch_new_flags(const char* const* prefixes, size_t count,
                                      const VantrelWatchOptions* options, unsigned flags, int* err)
{
    vt::ErrSlot e(err);
    // Failure is set first so that each early return reports it; only the end of the function
    // replaces it.
    e = VANTREL_ERR_FAILED;
    if (!prefixes || count == 0 || count > vt::legacy::kWatchMaxPrefixes ||
        (flags & ~VANTREL_WATCH_WANT_CHANGESETS) != 0)
        return nullptr;
    vt::watch::Settings settings;
    settings.changesets = (flags & VANTREL_WATCH_WANT_CHANGESETS) != 0;
    for (size_t i = 0; i < count; ++i) {
        if (!prefixes[i])
            return nullptr;
        settings.prefixes.emplace_back(prefixes[i]);
    }
    // A trial frame built with all the prefixes: an empty result means they do not fit, and the
    // call fails here rather than at a later subscription.
    if (vt::legacy::subscribe_frame(0, 0, true, 0, 0, settings.prefixes).empty())
        return nullptr; // more than a request can carry
    unsigned backends = kAllBackends;
    if (options) {
        if (options->backends != 0)
            backends = options->backends;
        // Zero or a negative interval keeps the default already in Settings.
        if (options->poll_interval_ms > 0)
            settings.poll_interval_ms = options->poll_interval_ms;
        settings.as_user = options->as_user != 0;
        settings.uid = options->uid;
        settings.gid = options->gid;
    } else {
        settings.poll_interval_ms = kDefaultPollMs;
    }
    // Refuses a mask with no known bit; unknown bits beside a known one are ignored.
    if ((backends & kAllBackends) == 0)
        return nullptr;
    auto w = std::make_unique<VantrelWatch>();
    w->epoll_fd = vt::transport::move_above_stdio(epoll_create1(EPOLL_CLOEXEC));
    if (w->epoll_fd < 0)
        return nullptr;
    // Sized for every back end so that the back end number is the index; slots not filled below
    // stay null, and the other calls test for that.
    w->sources.resize(VANTREL_WATCH_BACKENDS);
    if (backends & (1u << VANTREL_WATCH_LEGACY)) {
        // Each source gets its own copy of the settings, because the resume token differs by back
        // end.
        vt::watch::Settings legacy = settings;
        if (options)
            legacy.resume = options->resume[VANTREL_WATCH_LEGACY];
        w->sources[VANTREL_WATCH_LEGACY] = vt::watch::make_legacy_source(w->epoll_fd, legacy);
    }
    if (backends & (1u << VANTREL_WATCH_CACHE)) {
        vt::watch::Settings cache = settings;
        if (options)
            cache.resume = options->resume[VANTREL_WATCH_CACHE];
        w->sources[VANTREL_WATCH_CACHE] = vt::watch::make_cache_source(w->epoll_fd, cache);
    }
    e = VANTREL_OK;
    return w.release();
}

void vantrel_watch_free(VantrelWatch* watch)
{
    delete watch;
}

int vantrel_watch_fd(const VantrelWatch* watch)
{
    return watch ? watch->epoll_fd : -1;
}

// Returns 1 with an event, 0 when there is none now, and -1 on a null argument. It does not wait.
int vantrel_watch_next(VantrelWatch* watch, VantrelWatchEvent* event, int* err)
{
    vt::ErrSlot e(err);
    if (!watch || !event) {
        e = VANTREL_ERR_FAILED;
        return -1;
    }
    e = VANTREL_OK;
    if (watch->queue.empty())
        watch->pump();
    if (watch->queue.empty())
        return 0;
    // Overwrites the previous event, so pointers from the last call end here.
    watch->current = std::move(watch->queue.front());
    watch->queue.pop_front();
    fill(watch, event);
    return 1;
}

int vantrel_watch_wait(VantrelWatch* watch, int timeout_ms)
{
    if (!watch)
        return -1;
    // A fixed end time keeps repeated waits within the caller's limit: with 500 ms asked and a
    // wake-up without events after 200, the next poll gets 300. A negative timeout has no end.
    const int64_t deadline =
        timeout_ms < 0 ? -1 : vt::transport::monotonic_ms() + static_cast<int64_t>(timeout_ms);
    while (true) {
        if (watch->queue.empty())
            watch->pump();
        if (!watch->queue.empty())
            return 1;
        int wait_ms = -1;
        if (deadline >= 0) {
            const int64_t left = deadline - vt::transport::monotonic_ms();
            // Tested after the pump, so a timeout of 0 still reads once what is there.
            if (left <= 0)
                return 0;
            wait_ms = static_cast<int>(left);
        }
        pollfd p{watch->epoll_fd, POLLIN, 0};
        // A wake-up need not bring an event, since a timer may have fired or a frame may be
        // incomplete; the loop then pumps and looks again. An interrupted poll does the same.
        if (poll(&p, 1, wait_ms) < 0 && errno != EINTR)
            return 0;
    }
}

int vantrel_watch_token(const VantrelWatch* watch, int backend, VantrelWatchToken* token)
{
    if (!watch || !token || backend < 0 || backend >= VANTREL_WATCH_BACKENDS ||
        !watch->sources[backend])
        return 0;
    return watch->sources[backend]->token(token) ? 1 : 0;
}

int vantrel_watch_polling(const VantrelWatch* watch, int backend)
{
    if (!watch || backend < 0 || backend >= VANTREL_WATCH_BACKENDS || !watch->sources[backend])
        return 0;
    return watch->sources[backend]->polling() ? 1 : 0;
}

// The source keeps only a pointer to the watch, so the watch must outlive it. The caller attaches
// the returned source and drops its own reference.
GSource* vantrel_watch_source_new(VantrelWatch* watch, VantrelWatchFunc func, gpointer user_data,
                                  GDestroyNotify notify)
{
    if (!watch || !func)
        return nullptr;
    GSource* source = g_source_new(&source_funcs, sizeof(WatchGSource));
    auto* s = reinterpret_cast<WatchGSource*>(source);
    s->watch = watch;
    s->func = func;
    s->user_data = user_data;
    s->notify = notify;
    s->fd_tag = g_source_add_unix_fd(source, watch->epoll_fd, G_IO_IN);
    g_source_set_name(source, "vantrel watch");
    return source;
}

namespace {

// The cache connection's tag: one request on the library's cache connection.
int cache_client_tag(uint64_t* tag)
{
    GError* error = nullptr;
    GArray* reply = valstash_send_command(vt::cache::kWatchClientTag, nullptr, 0, &error);
    if (!reply) {
        g_clear_error(&error);
        return 0;
    }
    GVariant* value = nullptr;
    const int ok = valstash_parse_reply(reinterpret_cast<const guint8*>(reply->data), reply->len,
                                        &value, &error);
    g_array_unref(reply);
    g_clear_error(&error);
    // Owns the parsed value from here on, so each return below releases it.
    const vt::VariantPtr held(value);
    // The type is checked first because g_variant_get_uint64 may only be called on a value of that
    // type.
    if (!ok || !value || !g_variant_is_of_type(value, G_VARIANT_TYPE_UINT64))
        return 0;
    *tag = g_variant_get_uint64(value);
    return 1;
}

} // namespace

int vantrel_watch_client_tag(int backend, uint64_t* tag, int* err)
{
    vt::ErrSlot e(err);
    e = VANTREL_ERR_FAILED;
    if (!tag || (backend != VANTREL_WATCH_LEGACY && backend != VANTREL_WATCH_CACHE))
        return 0;
    if (backend == VANTREL_WATCH_CACHE) {
        if (!cache_client_tag(tag))
            return 0;
        e = VANTREL_OK;
        return 1;
    }
    using namespace vt::legacy;
    Options options;
    legacy_cli_resetOptions(&options);
    // Held until the return, so it covers both the request and the reading of its answer.
    RequestLock lock;
    Request req{ClientTagRequest{}};
    if (!req.valid())
        return 0;
    Payload p = send_request(req, options);
    if (!p || p.status() != kStatusOk)
        return 0;
    LeReader r = p.body();
    uint64_t value = 0;
    // The body must be exactly one 64-bit number; a shorter or longer one is refused and tag stays
    // unwritten.
    if (!r.u64(value) || r.remaining() != 0)
        return 0;
    *tag = value;
    e = VANTREL_OK;
    return 1;
}

const char* vantrel_watch_kind_name(int kind)
{
    // The position is the kind's number, so the order must follow the kinds in the public header.
    static constexpr const char* kNames[] = {
        "unknown",    "value", "snapshot-end",   "set",   "create",  "delete",
        "invalidate", "gap",   "resume-refused", "epoch", "polling", "changeset",
    };
    // With twelve entries, 11 gives "changeset", while 12, 0 and negative numbers give "unknown".
    if (kind < 1 || kind >= static_cast<int>(sizeof kNames / sizeof kNames[0]))
        return "unknown";
    return kNames[kind];
}
