// Watch on the cache socket: every real change of a declared property that valstashd sees is
// numbered in this run (epoch) and kept in a ring of the last watch_ring; each subscriber gets
// the changes it may read under its prefixes. The changes come from three places: a write made
// through valstashd (with the writer as origin), a PropertiesChanged of a declared property
// (with the writer as origin when a write through valstashd caused it), and NameOwnerChanged
// of a declared service that left (invalidate, with exactly that service's names).
//
// A writer never waits for a subscriber: an event is filtered, encoded and appended to the
// subscriber's output while fewer than watch_output bytes are unsent; past that it goes to the
// subscriber's queue, one entry per name for sets (coalesced), and past watch_queue entries the
// queue is dropped and the subscriber owes one gap, then a fresh snapshot, written once its
// output has room again. The snapshot is read from the services (Get, a few at a time) at the
// sequence number S it starts at; events after S wait in the queue until it is written.
#include "watch.h"

#include "convert.h"
#include "server.h"
#include "server_internal.h"
#include "vlog.h"

#include "contract/dbus_names.h"
#include "contract/writeonly.h"

#include <sys/random.h>

#include <algorithm>
#include <ctime>

namespace vsd {

namespace {

using vt::cache::WatchOut;

// Gets of one snapshot under way at once: well below every bound of pending calls.
constexpr size_t kSnapshotWindow = 8;
// A change of the group database comes as several file events: one re-application of rights.
constexpr guint kRightsDelayMs = 50;

bool under(const std::vector<std::string>& prefixes, const std::string& name)
{
    for (const std::string& p : prefixes) {
        if (p.empty() || p == "root" || name == p)
            return true;
        if (name.size() > p.size() && name.compare(0, p.size(), p) == 0 && name[p.size()] == '.')
            return true;
    }
    return false;
}

// Whether a prefix reaches into name's subtree or name lies below a prefix.
bool touches(const std::vector<std::string>& prefixes, const std::string& name)
{
    if (under(prefixes, name))
        return true;
    for (const std::string& p : prefixes)
        if (p.size() > name.size() && p.compare(0, name.size(), name) == 0 && p[name.size()] == '.')
            return true;
    return false;
}

// The parts of a property key (four) or an entry key (three), joined by NUL.
std::vector<std::string> key_parts(const std::string& key)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t nul = key.find('\0', start);
        parts.push_back(key.substr(start, nul - start));
        if (nul == std::string::npos)
            break;
        start = nul + 1;
    }
    return parts;
}

std::string encode(uint64_t epoch, const WatchEntry& e)
{
    WatchOut w;
    switch (e.kind) {
    case vt::cache::kWatchSet:
        w.u32(e.merged).u32(e.origin.uid).u32(e.origin.pid).u64(e.origin.tag);
        w.u32(e.flags | (e.origin.known ? vt::cache::kWatchHasOrigin : 0u));
        w.str(e.name).str(e.value).str(e.old);
        break;
    case vt::cache::kWatchValue:
        w.u32(e.flags).str(e.name).str(e.value);
        break;
    case vt::cache::kWatchInvalidate:
        w.str(e.name).u32(static_cast<uint32_t>(e.names.size()));
        for (const std::string& n : e.names)
            w.str(n);
        break;
    case vt::cache::kWatchCreate:
    case vt::cache::kWatchDelete:
        w.u32(e.origin.known ? uint32_t(vt::cache::kWatchHasOrigin) : 0u);
        w.u32(e.origin.uid).u32(e.origin.pid).u64(e.origin.tag).str(e.name);
        if (e.kind == vt::cache::kWatchCreate) {
            w.u32(static_cast<uint32_t>(e.names.size()));
            for (size_t i = 0; i < e.names.size(); ++i)
                w.u32(e.name_flags[i]).str(e.names[i]).str(e.values[i]);
        }
        break;
    default:
        break;
    }
    return vt::cache::watch_message(e.kind, epoch, e.first, e.last, w.bytes());
}

std::string reason_message(uint32_t kind, uint64_t epoch, uint64_t first, uint64_t last,
                           uint32_t reason)
{
    WatchOut w;
    w.u32(reason);
    return vt::cache::watch_message(kind, epoch, first, last, w.bytes());
}

uint64_t new_epoch()
{
    uint64_t epoch = 0;
    if (getrandom(&epoch, sizeof epoch, 0) != static_cast<ssize_t>(sizeof epoch))
        epoch = (static_cast<uint64_t>(time(nullptr)) << 20) ^ static_cast<uint64_t>(getpid());
    return epoch == 0 ? 1 : epoch;
}

size_t unsent(const Server::Client& c)
{
    return c.out.size() - c.out_pos;
}

// A snapshot's reads: the names to read, their values as they come, and how far it got.
struct SnapshotRun {
    struct Target {
        std::string name, key;
        bool masked = false;
    };
    std::vector<Target> targets;
    std::vector<std::optional<std::string>> values;
    size_t next = 0, done = 0;
    uint64_t seq = 0, run = 0;
};

} // namespace

void Server::watch_start()
{
    watch_ = std::make_unique<WatchHub>();
    watch_->epoch = new_epoch();
    logmsg(LOG_INFO, "Watch epoch %llu", (unsigned long long)watch_->epoch);
    watch_follow_services();
    watch_setup_polls();
    policy_.on_reloaded = [this] {
        // One re-application for a burst of file events; the mappings' own reload has waited
        // for its burst already.
        if (!watch_ || watch_->rights_source)
            return;
        watch_->rights_source = g_timeout_add(
            kRightsDelayMs,
            [](gpointer self) -> gboolean {
                auto* s = static_cast<Server*>(self);
                s->watch_->rights_source = 0;
                s->watch_rights_changed();
                return G_SOURCE_REMOVE;
            },
            this);
    };
}

void Server::watch_stop()
{
    policy_.on_reloaded = nullptr;
    if (watch_)
        for (const auto& [key, source] : watch_->polls)
            g_source_remove(source);
    if (watch_)
        watch_->polls.clear();
    if (watch_ && watch_->rights_source) {
        g_source_remove(watch_->rights_source);
        watch_->rights_source = 0;
    }
}

void Server::watch_rights_changed()
{
    WatchHub& h = *watch_;
    watch_follow_services();
    watch_setup_polls();
    // Every subscriber is filtered anew: what it was owed is dropped, a gap says so, and a
    // snapshot under the rights as they are now follows. A failed send closes a subscriber,
    // which takes it off the map: the ids are taken first.
    for (uint64_t id : watch_subscriber_ids()) {
        auto cit = clients_.find(id);
        auto sit = h.subscribers.find(id);
        if (cit == clients_.end() || sit == h.subscribers.end())
            continue;
        WatchSubscriber& s = *sit->second;
        if (!s.owes_gap) {
            s.owes_gap = true;
            s.gap_reason = vt::cache::kWatchGapRights;
            s.gap_first = h.seq + 1;
            for (const WatchEntry& q : s.queue)
                s.gap_first = std::min(s.gap_first, q.first);
        }
        s.queue.clear();
        s.queued_sets.clear();
        if (s.snapshotting) {
            s.snapshotting = false;
            ++s.snapshot_run;
        }
        if (watch_drained(*cit->second))
            flush(*cit->second);
    }
    logmsg(LOG_DEBUG, "Rights changed: %zu subscribers get a fresh snapshot", h.subscribers.size());
}

std::vector<uint64_t> Server::watch_subscriber_ids() const
{
    std::vector<uint64_t> ids;
    ids.reserve(watch_->subscribers.size());
    for (const auto& [id, sub] : watch_->subscribers)
        ids.push_back(id);
    return ids;
}

void Server::watch_setup_polls()
{
    for (const auto& [key, source] : watch_->polls)
        g_source_remove(source);
    watch_->polls.clear();
    struct Poll {
        Server* server;
        std::string key;
    };
    for (const auto& [key, source] : policy_.change_sources()) {
        if (source.kind != ChangeSource::Poll || !policy_.find(Target::Property, key))
            continue;
        watch_->polls[key] = g_timeout_add_full(
            G_PRIORITY_DEFAULT, source.poll_ms,
            [](gpointer data) -> gboolean {
                auto* p = static_cast<Poll*>(data);
                p->server->watch_poll(p->key);
                return G_SOURCE_CONTINUE;
            },
            new Poll{this, key}, [](gpointer data) { delete static_cast<Poll*>(data); });
    }
}

void Server::watch_poll(const std::string& key)
{
    // A property that never signals is read at its interval; a value other than the last one
    // seen is a change (with no origin: nobody wrote it through valstashd). One read at a time.
    const std::vector<std::string> p = key_parts(key);
    if (p.size() != 4 || !watch_->poll_pending.insert(key).second)
        return;
    call(0, p[0], p[1], vt::contract::kPropertiesInterface, "Get",
         g_variant_new("(ss)", p[2].c_str(), p[3].c_str()),
         [this, key](GDBusMessage* msg, GError* error) {
             if (!watch_)
                 return;
             watch_->poll_pending.erase(key);
             GVariant* body = msg ? g_dbus_message_get_body(msg) : nullptr;
             if (error || !body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(v)")))
                 return;
             GVariant* raw = nullptr;
             g_variant_get(body, "(v)", &raw);
             const vt::VariantPtr value(raw);
             watch_record_set(key, variant_to_text(value.get()), WatchOrigin{});
         });
}

void Server::watch_follow_services()
{
    // The owners of the declared services now: a PropertiesChanged names only its sender.
    std::unordered_set<std::string> services;
    for (const auto& [key, declared] : policy_.properties())
        services.insert(key_parts(key)[0]);
    for (const std::string& service : services) {
        if (!watch_->followed.insert(service).second)
            continue;
        watch_->owner_holds.push_back(owner_watch_hold(service));
        struct Asked {
            Server* server;
            std::string service;
        };
        auto* asked = new Asked{this, service};
        g_dbus_connection_call(
            bus_.get(), vt::contract::kBusName, "/org/freedesktop/DBus", vt::contract::kBusName,
            "GetNameOwner", g_variant_new("(s)", service.c_str()), G_VARIANT_TYPE("(s)"),
            G_DBUS_CALL_FLAGS_NONE, config_.dbus_timeout_ms, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Asked> a(static_cast<Asked*>(data));
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                if (!reply)
                    return; // not there now: NameOwnerChanged tells when it comes
                const vt::VariantPtr owned(reply);
                const char* owner = nullptr;
                g_variant_get(reply, "(&s)", &owner);
                // The main loop, which runs this, ends before the server is destroyed.
                Server* s = a->server;
                if (s->watch_ && !s->watch_->owner_of.count(a->service)) {
                    s->watch_->owner_of[a->service] = owner;
                    s->watch_->services_of[owner].insert(a->service);
                }
            },
            asked);
    }
}

void Server::watch_subscribe(Client& c, std::string_view message)
{
    vt::cache::WatchRequest q;
    if (!watch_ || !vt::cache::decode_watch_request(message, &q) ||
        q.version != vt::cache::kWatchVersion) {
        logmsg(LOG_WARNING, "Client %llu (pid %d) sent a malformed subscribe request; closing it",
               (unsigned long long)c.id, int(c.pid));
        close_client(c.id);
        return;
    }
    WatchHub& h = *watch_;
    auto sub = std::make_unique<WatchSubscriber>();
    sub->id = c.id;
    // Only root may watch as somebody else; anybody else is who the kernel says.
    sub->uid = (c.uid == 0 && (q.flags & vt::cache::kWatchAsUser)) ? uid_t(q.uid) : c.uid;
    sub->prefixes = std::move(q.prefixes);
    if (sub->prefixes.empty())
        sub->prefixes.emplace_back("root");
    c.kind = ClientKind::Subscription;
    c.busy = false;
    const uint64_t oldest = h.ring.empty() ? h.seq + 1 : h.ring.front().seq;
    const bool resume = (q.flags & vt::cache::kWatchResume) != 0;
    uint32_t refusal = 0;
    if (resume) {
        if (q.epoch != h.epoch)
            refusal = vt::cache::kWatchOtherEpoch;
        else if (q.seq > h.seq)
            refusal = vt::cache::kWatchAhead;
        else if (q.seq + 1 < oldest || q.seq < h.resume_floor)
            refusal = vt::cache::kWatchTooOld;
    }
    const bool resumed = resume && refusal == 0;
    WatchOut hello;
    hello.u32(vt::cache::kWatchVersion).u32(resumed ? 1 : 0).u64(oldest);
    c.out +=
        vt::cache::watch_message(vt::cache::kWatchSubscribed, h.epoch, h.seq, h.seq, hello.bytes());
    logmsg(LOG_DEBUG, "Client %llu subscribed as uid %u to %zu prefixes%s",
           (unsigned long long)c.id, unsigned(sub->uid), sub->prefixes.size(),
           resumed ? " (resumed)" : "");
    WatchSubscriber& s = *sub;
    h.subscribers.emplace(c.id, std::move(sub));
    if (resumed) {
        for (const WatchChange& change : h.ring)
            if (change.seq > q.seq)
                for (WatchEntry& e : watch_entries(s, change))
                    watch_offer(c, s, std::move(e));
    } else {
        if (resume)
            c.out += reason_message(vt::cache::kWatchResumeRefused, h.epoch, h.seq, h.seq, refusal);
        watch_snapshot(c, s);
    }
    flush(c);
}

void Server::watch_closed(uint64_t id)
{
    if (watch_)
        watch_->subscribers.erase(id);
}

std::vector<WatchEntry> Server::watch_entries(const WatchSubscriber& s, const WatchChange& change)
{
    std::vector<WatchEntry> out;
    auto readable = [&](const std::string& key, bool* masked,
                        Target target = Target::Property) -> const Declared* {
        const Declared* d = policy_.find(target, key);
        if (!d || Policy::refusing_rule(*d, Mode::Read, s.uid))
            return nullptr;
        *masked = Policy::writeonly(*d);
        return d;
    };
    bool masked = false;
    if (change.kind == vt::cache::kWatchCreate || change.kind == vt::cache::kWatchDelete) {
        // The instance, when the subscriber may read its group and a prefix reaches it; the
        // entries it may read under its prefixes.
        Declared group;
        group.rules.push_back(Rule{change.instance, change.group_access, false});
        if (Policy::refusing_rule(group, Mode::Read, s.uid) ||
            !touches(s.prefixes, change.instance))
            return out;
        WatchEntry e;
        e.kind = change.kind;
        e.first = e.last = change.seq;
        e.name = change.instance;
        e.origin = change.origin;
        for (const WatchInstanceEntry& entry : change.entries) {
            if (!under(s.prefixes, entry.name) || !readable(entry.key, &masked, Target::GetEntry))
                continue;
            e.names.push_back(entry.name);
            e.values.push_back(masked ? std::string(vt::contract::kWriteOnlyMask) : entry.value);
            e.name_flags.push_back(masked ? uint32_t(vt::cache::kWatchMasked) : 0u);
        }
        out.push_back(std::move(e));
        return out;
    }
    if (change.kind == vt::cache::kWatchSet) {
        const Declared* d = readable(change.key, &masked);
        if (!d)
            return out;
        for (const Rule& r : d->rules) {
            if (!under(s.prefixes, r.name))
                continue;
            WatchEntry e;
            e.kind = vt::cache::kWatchSet;
            e.first = e.last = change.seq;
            e.name = r.name;
            e.value = masked ? vt::contract::kWriteOnlyMask : change.value;
            if (change.old_known) {
                e.flags |= vt::cache::kWatchOldKnown;
                e.old = masked ? vt::contract::kWriteOnlyMask : change.old;
            }
            if (masked)
                e.flags |= vt::cache::kWatchMasked;
            e.origin = change.origin;
            out.push_back(std::move(e));
        }
        return out;
    }
    WatchEntry e;
    e.kind = vt::cache::kWatchInvalidate;
    e.first = e.last = change.seq;
    e.name = change.service;
    for (const std::string& key : change.keys)
        if (const Declared* d = readable(key, &masked))
            for (const Rule& r : d->rules)
                if (under(s.prefixes, r.name))
                    e.names.push_back(r.name);
    if (!e.names.empty()) {
        std::sort(e.names.begin(), e.names.end());
        out.push_back(std::move(e));
    }
    return out;
}

void Server::watch_offer(Client& c, WatchSubscriber& s, WatchEntry e)
{
    if (s.owes_gap)
        return;
    if (!s.snapshotting && s.queue.empty() && unsent(c) < config_.watch_output) {
        c.out += encode(watch_->epoch, e);
        return;
    }
    if (e.kind == vt::cache::kWatchSet) {
        auto it = s.queued_sets.find(e.name);
        if (it != s.queued_sets.end()) {
            // Coalesced: the latest value, the old value before the first, the last writer.
            WatchEntry& q = *it->second;
            q.last = e.last;
            q.merged += e.merged;
            q.value = std::move(e.value);
            q.origin = e.origin;
            return;
        }
    }
    s.queue.push_back(std::move(e));
    if (s.queue.back().kind == vt::cache::kWatchSet)
        s.queued_sets[s.queue.back().name] = std::prev(s.queue.end());
    if (s.queue.size() <= config_.watch_queue)
        return;
    uint64_t first = s.queue.front().first;
    for (const WatchEntry& q : s.queue)
        first = std::min(first, q.first);
    s.queue.clear();
    s.queued_sets.clear();
    s.owes_gap = true;
    s.gap_reason = vt::cache::kWatchGapOverflow;
    // A snapshot under way is abandoned: a fresh one follows the gap.
    if (s.snapshotting) {
        s.snapshotting = false;
        ++s.snapshot_run;
        first = std::min(first, watch_->seq);
    }
    s.gap_first = first;
    logmsg(LOG_DEBUG, "Client %llu did not keep up: events from %llu dropped",
           (unsigned long long)c.id, (unsigned long long)first);
}

bool Server::watch_drained(Client& c)
{
    if (!watch_)
        return false;
    auto it = watch_->subscribers.find(c.id);
    if (it == watch_->subscribers.end())
        return false;
    WatchSubscriber& s = *it->second;
    if (s.snapshotting)
        return false;
    bool appended = false;
    while (!s.queue.empty() && unsent(c) < config_.watch_output) {
        WatchEntry& e = s.queue.front();
        c.out += encode(watch_->epoch, e);
        if (e.kind == vt::cache::kWatchSet)
            s.queued_sets.erase(e.name);
        s.queue.pop_front();
        appended = true;
    }
    if (s.queue.empty() && s.owes_gap && unsent(c) < config_.watch_output) {
        s.owes_gap = false;
        c.out += reason_message(vt::cache::kWatchGap, watch_->epoch, s.gap_first, watch_->seq,
                                s.gap_reason);
        watch_snapshot(c, s);
        appended = true;
    }
    return appended;
}

void Server::watch_snapshot(Client& c, WatchSubscriber& s)
{
    auto run = std::make_shared<SnapshotRun>();
    run->seq = watch_->seq;
    run->run = ++s.snapshot_run;
    s.snapshotting = true;
    for (const auto& [key, declared] : policy_.properties()) {
        if (Policy::refusing_rule(declared, Mode::Read, s.uid))
            continue;
        const bool masked = Policy::writeonly(declared);
        for (const Rule& r : declared.rules)
            if (under(s.prefixes, r.name))
                run->targets.push_back({r.name, key, masked});
    }
    std::sort(run->targets.begin(), run->targets.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    run->values.resize(run->targets.size());
    const uint64_t id = c.id;

    // Writes the snapshot once every read is back, then what waited in the queue.
    auto finish = [this, id, run]() {
        auto cit = clients_.find(id);
        auto sit = watch_->subscribers.find(id);
        if (cit == clients_.end() || sit == watch_->subscribers.end() ||
            sit->second->snapshot_run != run->run || !sit->second->snapshotting)
            return;
        Client& client = *cit->second;
        WatchSubscriber& sub = *sit->second;
        for (size_t i = 0; i < run->targets.size(); ++i) {
            if (!run->values[i])
                continue; // the service did not answer: the name is unknown for now
            WatchEntry e;
            e.kind = vt::cache::kWatchValue;
            e.first = e.last = run->seq;
            e.name = run->targets[i].name;
            e.value = run->targets[i].masked ? std::string(vt::contract::kWriteOnlyMask)
                                             : *run->values[i];
            e.flags = run->targets[i].masked ? uint32_t(vt::cache::kWatchMasked) : 0u;
            client.out += encode(watch_->epoch, e);
        }
        client.out += vt::cache::watch_message(vt::cache::kWatchSnapshotEnd, watch_->epoch,
                                               run->seq, run->seq, {});
        sub.snapshotting = false;
        flush(client);
    };
    auto step = std::make_shared<std::function<void()>>();
    *step = [this, id, run, finish, step]() {
        auto sit = watch_->subscribers.find(id);
        if (sit == watch_->subscribers.end() || sit->second->snapshot_run != run->run) {
            *step = nullptr; // breaks the cycle of the shared function
            return;
        }
        if (run->done == run->targets.size()) {
            finish();
            *step = nullptr;
            return;
        }
        while (run->next < run->targets.size() && run->next - run->done < kSnapshotWindow) {
            const size_t i = run->next++;
            const std::vector<std::string> p = key_parts(run->targets[i].key);
            if (p.size() != 4) {
                ++run->done;
                continue;
            }
            const std::string key = run->targets[i].key;
            call(id, p[0], p[1], vt::contract::kPropertiesInterface, "Get",
                 g_variant_new("(ss)", p[2].c_str(), p[3].c_str()),
                 [this, run, i, key, service = p[0], step](GDBusMessage* msg, GError* error) {
                     GVariant* body = msg ? g_dbus_message_get_body(msg) : nullptr;
                     if (!error && body && g_variant_is_of_type(body, G_VARIANT_TYPE("(v)"))) {
                         GVariant* raw = nullptr;
                         g_variant_get(body, "(v)", &raw);
                         const vt::VariantPtr value(raw);
                         run->values[i] = variant_to_text(value.get());
                         if (watch_) {
                             watch_->known[key] = *run->values[i];
                             if (const char* owner = g_dbus_message_get_sender(msg)) {
                                 watch_->owner_of[service] = owner;
                                 watch_->services_of[owner].insert(service);
                             }
                         }
                     }
                     ++run->done;
                     if (*step)
                         (*step)();
                 });
        }
        if (run->done == run->targets.size() && *step) {
            finish();
            *step = nullptr;
        }
    };
    (*step)();
}

void Server::watch_publish(WatchChange change)
{
    WatchHub& h = *watch_;
    h.ring.push_back(std::move(change));
    while (h.ring.size() > config_.watch_ring)
        h.ring.pop_front();
    const WatchChange& ch = h.ring.back();
    // A failed send closes a subscriber, which takes it off the map: the ids are taken first.
    for (uint64_t id : watch_subscriber_ids()) {
        auto cit = clients_.find(id);
        auto sit = h.subscribers.find(id);
        if (cit == clients_.end() || sit == h.subscribers.end())
            continue;
        WatchSubscriber* sub = sit->second.get();
        std::vector<WatchEntry> entries = watch_entries(*sub, ch);
        if (entries.empty())
            continue;
        Client& c = *cit->second;
        const bool was_empty = unsent(c) == 0;
        for (WatchEntry& e : entries)
            watch_offer(c, *sub, std::move(e));
        // One non-blocking send when nothing was waiting; otherwise the socket is already
        // watched for room and the output goes when it has some.
        if (was_empty && unsent(c) > 0)
            flush(c);
    }
}

void Server::watch_record_set(const std::string& key, const std::string& text,
                              const WatchOrigin& origin)
{
    if (!watch_)
        return;
    WatchHub& h = *watch_;
    auto it = h.known.find(key);
    if (it != h.known.end() && it->second == text)
        return; // no change
    WatchChange change;
    change.kind = vt::cache::kWatchSet;
    change.seq = ++h.seq;
    change.key = key;
    change.value = text;
    if (it != h.known.end()) {
        change.old_known = true;
        change.old = it->second;
        it->second = text;
    } else {
        h.known.emplace(key, text);
    }
    change.origin = origin;
    watch_publish(std::move(change));
}

WatchOrigin Server::watch_origin_of(uint64_t id) const
{
    WatchOrigin o;
    auto it = clients_.find(id);
    if (it == clients_.end())
        return o;
    o.known = true;
    o.uid = it->second->uid;
    o.pid = uint32_t(it->second->pid);
    o.tag = id;
    return o;
}

void Server::watch_writing(uint64_t id, const std::string& key)
{
    if (!watch_ || !clients_.count(id))
        return;
    watch_->writing[key] = watch_origin_of(id);
}

void Server::watch_created(uint64_t id, const std::string& service, const std::string& object,
                           int32_t instance)
{
    if (!watch_)
        return;
    const Declared* d = policy_.find(Target::Add, Policy::group_key(service, object));
    if (!d)
        return;
    const WatchOrigin origin = watch_origin_of(id);
    // One create for each group the add method serves, with the entries its parameters
    // declare, read from the service (a few calls, never waited for by the writer).
    for (const Rule& group : d->rules) {
        auto change = std::make_shared<WatchChange>();
        change->kind = vt::cache::kWatchCreate;
        change->origin = origin;
        change->instance = group.name + std::to_string(instance);
        change->group_access = group.access;
        const std::string below = group.name + ".";
        for (const auto& [key, entry] : policy_.declared(Target::GetEntry))
            for (const Rule& r : entry.rules)
                if (r.name.compare(0, below.size(), below) == 0) {
                    change->entries.push_back(
                        {key, change->instance + r.name.substr(group.name.size()), {}});
                    break;
                }
        std::sort(change->entries.begin(), change->entries.end(),
                  [](const auto& a, const auto& b) { return a.name < b.name; });
        watch_->creating[change->instance] = change;
        auto left = std::make_shared<size_t>(change->entries.size());
        // Publishes the create once every read is back, unless a delete published it already.
        auto publish = [this, change] {
            auto it = watch_->creating.find(change->instance);
            if (it == watch_->creating.end() || it->second != change)
                return;
            watch_->creating.erase(it);
            watch_publish_create(*change);
        };
        if (*left == 0) {
            publish();
            continue;
        }
        for (size_t i = 0; i < change->entries.size(); ++i) {
            const std::vector<std::string> p = key_parts(change->entries[i].key);
            if (p.size() != 3) {
                if (--*left == 0)
                    publish();
                continue;
            }
            call(0, p[0], p[1], vt::contract::kLegacyInterface,
                 vt::contract::kGetConfigurationEntry,
                 g_variant_new("(is)", instance, p[2].c_str()),
                 [change, left, i, publish](GDBusMessage* msg, GError* error) {
                     GVariant* body = msg ? g_dbus_message_get_body(msg) : nullptr;
                     if (!error && body && g_variant_n_children(body) == 1) {
                         const vt::VariantPtr value(g_variant_get_child_value(body, 0));
                         change->entries[i].value = variant_to_text(value.get());
                         change->entries[i].known = true;
                     }
                     if (--*left == 0)
                         publish();
                 });
        }
    }
}

void Server::watch_publish_create(const WatchChange& change)
{
    WatchChange c = change;
    c.entries.clear();
    for (const WatchInstanceEntry& e : change.entries)
        if (e.known)
            c.entries.push_back(e); // an entry whose read failed is unknown, as in a snapshot
    c.seq = ++watch_->seq;
    watch_publish(std::move(c));
}

void Server::watch_deleted(uint64_t id, const std::string& service, const std::string& object,
                           int32_t instance)
{
    if (!watch_)
        return;
    const Declared* d = policy_.find(Target::Remove, Policy::group_key(service, object));
    if (!d)
        return;
    const WatchOrigin origin = watch_origin_of(id);
    for (const Rule& group : d->rules) {
        WatchChange change;
        change.kind = vt::cache::kWatchDelete;
        change.origin = origin;
        change.instance = group.name + std::to_string(instance);
        change.group_access = group.access;
        // A create still reading its entries goes first, with the entries read so far.
        auto pending = watch_->creating.find(change.instance);
        if (pending != watch_->creating.end()) {
            const std::shared_ptr<WatchChange> created = pending->second;
            watch_->creating.erase(pending);
            watch_publish_create(*created);
        }
        change.seq = ++watch_->seq;
        watch_publish(std::move(change));
    }
}

void Server::watch_written(uint64_t id, const std::string& key, const std::string& text, bool ok)
{
    if (!watch_)
        return;
    WatchOrigin o;
    auto w = watch_->writing.find(key);
    if (w != watch_->writing.end() && w->second.tag == id) {
        o = w->second;
        watch_->writing.erase(w);
    }
    // A property whose service does not signal is seen through this write alone; one that
    // does has (usually) told it already, and the same value again is no change.
    if (ok)
        watch_record_set(key, text, o);
}

void Server::watch_properties_changed(const char* sender, const char* path, const char* iface,
                                      GVariant* changed, const char* const* invalidated)
{
    if (!watch_)
        return;
    auto owned = watch_->services_of.find(sender);
    if (owned == watch_->services_of.end())
        return;
    const std::vector<std::string> services(owned->second.begin(), owned->second.end());
    for (const std::string& service : services) {
        GVariantIter iter;
        g_variant_iter_init(&iter, changed);
        const char* name = nullptr;
        GVariant* raw = nullptr;
        while (g_variant_iter_next(&iter, "{&sv}", &name, &raw)) {
            const vt::VariantPtr value(raw);
            const std::string key = Policy::property_key(service, path, iface, name);
            if (!policy_.find(Target::Property, key))
                continue;
            auto w = watch_->writing.find(key);
            watch_record_set(key, variant_to_text(value.get()),
                             w == watch_->writing.end() ? WatchOrigin{} : w->second);
        }
        // A property named without its value is read while somebody watches: the change is
        // its new value. Otherwise it is only forgotten, and no token from before it resumes.
        for (const char* const* p = invalidated; p && *p; ++p) {
            const std::string key = Policy::property_key(service, path, iface, *p);
            if (!policy_.find(Target::Property, key))
                continue;
            if (watch_->subscribers.empty()) {
                watch_->known.erase(key);
                watch_->resume_floor = watch_->seq;
                continue;
            }
            const std::string prop = *p, ifc = iface;
            call(0, service, path, vt::contract::kPropertiesInterface, "Get",
                 g_variant_new("(ss)", ifc.c_str(), prop.c_str()),
                 [this, key](GDBusMessage* msg, GError* error) {
                     GVariant* body = msg ? g_dbus_message_get_body(msg) : nullptr;
                     if (error || !body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(v)")))
                         return;
                     GVariant* raw = nullptr;
                     g_variant_get(body, "(v)", &raw);
                     const vt::VariantPtr value(raw);
                     watch_record_set(key, variant_to_text(value.get()), WatchOrigin{});
                 });
        }
    }
}

void Server::watch_owner_changed(const char* name, const char* old_owner, const char* new_owner)
{
    if (!watch_)
        return;
    WatchHub& h = *watch_;
    if (*old_owner) {
        auto owned = h.services_of.find(old_owner);
        if (owned != h.services_of.end()) {
            owned->second.erase(name);
            if (owned->second.empty())
                h.services_of.erase(owned);
        }
        auto it = h.owner_of.find(name);
        if (it != h.owner_of.end()) {
            h.owner_of.erase(it);
            // A declared service left: exactly its properties are unknown now.
            WatchChange change;
            change.kind = vt::cache::kWatchInvalidate;
            change.service = name;
            for (const auto& [key, declared] : policy_.properties()) {
                if (key.compare(0, change.service.size(), change.service) == 0 &&
                    key.size() > change.service.size() && key[change.service.size()] == '\0') {
                    change.keys.push_back(key);
                    h.known.erase(key);
                }
            }
            if (!change.keys.empty()) {
                change.seq = ++h.seq;
                watch_publish(std::move(change));
            }
        }
    }
    if (*new_owner && *name != ':') {
        // Only declared services are followed.
        const std::string service = name;
        bool declared = false;
        for (const auto& [key, d] : policy_.properties()) {
            if (key.compare(0, service.size(), service) == 0 && key.size() > service.size() &&
                key[service.size()] == '\0') {
                declared = true;
                break;
            }
        }
        if (declared) {
            h.owner_of[service] = new_owner;
            h.services_of[new_owner].insert(service);
        }
    }
}

} // namespace vsd
