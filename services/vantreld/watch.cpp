// Watch: subscriptions to the store's changes (docs/watch.md).
//
// Every real change (a set whose new value differs, a create, a delete) gets the next sequence
// number of this run (epoch_) and goes into a ring of the last watch_ring changes, from which a
// subscriber that comes back with a token is served. Then each subscriber is offered the change
// through its prefixes and its read rights as they are now. While its unsent output is below
// watch_output the event is written at once; past that it is queued, one entry per name for
// sets (the latest value wins, the entry counts what it stands for); past watch_queue entries
// the queue is dropped and the subscriber owes a gap and a fresh snapshot, written once its
// output has room again. A writer therefore never waits: offering is a few copies and at most
// one non-blocking send per subscriber, and a stopped subscriber costs a lookup per change.
#include "watch.h"

#include "dlog.h"

#include "contract/writeonly.h"

#include <vantrel/auth.h>

#include <algorithm>
#include <ctime>
#include <sys/epoll.h>
#include <sys/random.h>
#include <unistd.h>
#include <unordered_set>

namespace vtd {

using namespace vt::legacy;

namespace {

constexpr unsigned kRead = 0; // the access check's mode for reading
// A subscriber's output past which it grows to its bound at once (grow_output).
constexpr size_t kGrowFrom = 16 << 10;
// What it may hold past its bound: the event that crossed it (a name and two values).
constexpr size_t kGrowSlack = 3 * (64 << 10);

// Whether key lies in the subtree of prefix (both keys: absolute, lower case).
bool under(const std::string& key, const std::string& prefix)
{
    if (prefix == "root")
        return true;
    return key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
           (key.size() == prefix.size() || key[prefix.size()] == '.');
}

bool is_masked(const Param& p)
{
    auto it = p.options.find("type");
    return it != p.options.end() && vt::contract::is_writeonly_type(it->second.c_str());
}

std::string_view shown(const WatchedParam& p, std::string_view value)
{
    return p.masked ? std::string_view(vt::contract::kWriteOnlyMask) : value;
}

size_t unsent(const std::string& out, size_t off)
{
    return out.size() - off;
}

std::string event_frame(uint64_t epoch, const WatchPending& e);

WatchedParam watched(const Param& p)
{
    return {p.name, Store::key_of(p.name), SharedValue(p.value), p.access, is_masked(p)};
}

} // namespace

uint64_t Server::new_epoch()
{
    // Another run of the daemon must not come up with the same number: a subscriber's token
    // of the old run is refused by it.
    uint64_t epoch = 0;
    if (getrandom(&epoch, sizeof epoch, 0) != static_cast<ssize_t>(sizeof epoch))
        epoch = (static_cast<uint64_t>(time(nullptr)) << 20) ^ static_cast<uint64_t>(getpid());
    return epoch == 0 ? 1 : epoch;
}

Server::Change Server::set_change(const Param& p, const std::string& old) const
{
    Change ch;
    ch.kind = kWatchSet;
    ch.param = watched(p);
    ch.old = SharedValue(old);
    return ch;
}

Server::Change Server::create_change(const std::string& instance)
{
    Change ch;
    ch.kind = kWatchCreate;
    ch.instance = instance;
    ch.instance_key = Store::key_of(instance);
    if (const auto* list = store_.params_of(instance))
        for (const Param* p : *list)
            ch.params.push_back(watched(*p));
    return ch;
}

Server::Change Server::delete_change(const std::string& instance) const
{
    Change ch;
    ch.kind = kWatchDelete;
    ch.instance = instance;
    ch.instance_key = Store::key_of(instance);
    return ch;
}

bool Server::on_client_tag(Conn& c, Body body)
{
    ClientTagRequest req;
    if (!read_request(body, req))
        return false;
    WatchBody answer;
    answer.u64(c.tag);
    return reply(c, kStatusOk, answer.bytes());
}

bool Server::on_subscribe(Conn& c, Body body)
{
    SubscribeRequest req;
    if (!read_request(body, req) || req.version != kWatchVersion)
        return false;
    // Changes made but not offered yet go to those who watched before this one; its snapshot
    // or its resumption starts after them.
    offer_published();
    auto sub = std::make_unique<Subscriber>();
    // A root peer may watch as somebody else; anybody else watches as the kernel knows it.
    sub->who = identity(c, req.uid, req.gid);
    for (unsigned i = 0; i < req.count; ++i) {
        const std::string_view prefix = req.prefix(i);
        sub->keys.push_back(prefix.empty() ? std::string("root") : Store::key_of(prefix));
    }
    if (sub->keys.empty())
        sub->keys.emplace_back("root");
    c.sub = std::move(sub);
    subscribers_.push_back(&c);

    const uint64_t oldest = ring_.empty() ? seq_ + 1 : ring_.front()->seq;
    unsigned refusal = 0;
    if (req.flags & kWatchResume) {
        if (req.epoch != epoch_)
            refusal = kWatchOtherEpoch;
        else if (req.seq > seq_)
            refusal = kWatchAhead;
        else if (req.seq + 1 < oldest)
            refusal = kWatchTooOld;
    }
    const bool resumed = (req.flags & kWatchResume) && refusal == 0;
    WatchBody hello;
    hello.u8(kWatchVersion).u8(resumed ? 1 : 0).u64(oldest);
    c.out += watch_frame({kWatchSubscribed, epoch_, seq_, seq_}, hello.bytes());
    logmsg(LOG_DEBUG, "Client pid %d watches %u prefixes as uid %u%s", int(c.pid),
           unsigned(c.sub->keys.size()), c.sub->who.uid, resumed ? ", resumed" : "");
    if (resumed) {
        for (const auto& change : ring_)
            if (change->seq > req.seq)
                offer(c, *change);
        return true;
    }
    if (refusal != 0) {
        WatchBody why;
        why.u8(refusal);
        c.out += watch_frame({kWatchResumeRefused, epoch_, seq_, seq_}, why.bytes());
    }
    send_snapshot(c);
    return true;
}

void Server::send_snapshot(Conn& c)
{
    const Subscriber& s = *c.sub;
    std::unordered_set<const Param*> seen;
    auto consider = [&](const Param* p) {
        if (!seen.insert(p).second || !allowed(s.who, kRead, p->access))
            return;
        const bool masked = is_masked(*p);
        WatchBody b;
        b.u8(masked ? kWatchMasked : 0)
            .str16(p->name)
            .str16(masked ? std::string_view(vt::contract::kWriteOnlyMask) : p->value);
        c.out += watch_frame({kWatchValue, epoch_, seq_, seq_}, b.bytes());
    };
    for (const std::string& key : s.keys) {
        if (const Param* p = store_.find_param(key)) {
            consider(p);
            continue;
        }
        if (const auto* list = store_.params_of(key))
            for (const Param* p : *list)
                consider(p);
    }
    c.out += watch_frame({kWatchSnapshotEnd, epoch_, seq_, seq_}, {});
}

void Server::publish(Change change, const Conn* writer)
{
    // Numbered and kept now; offered to the subscribers once the writer's answer is on its way
    // (offer_published), so that no writer's round trip holds their work.
    change.seq = ++seq_;
    if (writer)
        change.origin = {static_cast<uint32_t>(writer->uid), static_cast<uint32_t>(writer->pid),
                         writer->tag};
    ring_.push_back(std::make_unique<Change>(std::move(change)));
}

void Server::offer_published()
{
    if (offered_seq_ == seq_)
        return;
    // The changes not offered yet are the ring's last ones (it is trimmed only below).
    auto it = ring_.end();
    while (it != ring_.begin() && (*std::prev(it))->seq > offered_seq_)
        --it;
    for (; it != ring_.end(); ++it) {
        const Change& ch = **it;
        // A set reads the same for every subscriber that sees it: it is encoded once.
        std::string frame;
        if (ch.kind == kWatchSet && !subscribers_.empty())
            frame = event_frame(epoch_, pending_of(ch));
        // Offering may close a subscriber (a failed send), which takes it off the list.
        const std::vector<Conn*> targets = subscribers_;
        for (Conn* s : targets) {
            if (s->closed)
                continue;
            const size_t before = s->out.size();
            offer(*s, ch, frame.empty() ? nullptr : &frame);
            if (s->out.size() == before)
                continue;
            // A subscriber that has not taken what it was sent gets the rest once it reads.
            if (!s->sub->unread && !flush_output(*s))
                continue;
            enforce_limits(*s);
        }
        offered_seq_ = ch.seq;
    }
    while (ring_.size() > config_.watch_ring)
        ring_.pop_front();
}

WatchPending Server::pending_of(const Change& ch)
{
    WatchPending e;
    e.kind = ch.kind;
    e.first = e.last = ch.seq;
    e.merged = 1;
    e.origin = ch.origin;
    if (ch.kind == kWatchSet) {
        e.param = ch.param;
        e.old = ch.old;
    }
    return e;
}

bool Server::queue_full(Subscriber& s, uint64_t seq) const
{
    if (s.pending.size() < config_.watch_queue)
        return false;
    s.gap = true;
    s.gap_reason = kWatchGapOverflow;
    s.gap_first = s.pending.empty() ? seq : std::min(seq, s.pending.front().first);
    s.pending.clear();
    s.by_name.clear();
    return true;
}

void Server::grow_output(Conn& c, size_t more) const
{
    // A subscriber that falls behind gets room for its whole output bound at once, rather than
    // in doublings that copy what it holds (at the same event for every subscriber behind).
    if (c.out.size() + more > c.out.capacity() && c.out.size() >= kGrowFrom) {
        c.out.reserve(config_.watch_output + kGrowSlack);
        // Its pages are taken at once too: written as events come, a page fault every few
        // events would fall at the same event for every subscriber behind (their outputs grow
        // alike), in a writer's round trip.
        const size_t size = c.out.size();
        c.out.resize(c.out.capacity());
        c.out.resize(size);
    }
}

bool Server::may_read(Subscriber& s, const std::string& access)
{
    if (s.who.uid == 0)
        return true;
    if (auto it = s.readable.find(access); it != s.readable.end())
        return it->second;
    const bool ok = allowed(s.who, kRead, access);
    s.readable.emplace(access, ok);
    return ok;
}

void Server::offer(Conn& c, const Change& ch, const std::string* frame)
{
    Subscriber& s = *c.sub;
    if (s.gap)
        return; // the snapshot after the gap will hold it
    auto sees = [&](const WatchedParam& p) {
        return std::any_of(s.keys.begin(), s.keys.end(),
                           [&](const std::string& k) { return under(p.key, k); }) &&
               may_read(s, p.access);
    };
    const bool room = s.pending.empty() && unsent(c.out, c.out_off) < config_.watch_output;
    if (ch.kind == kWatchSet) {
        if (!sees(ch.param))
            return;
        if (room) {
            if (frame) {
                grow_output(c, frame->size());
                c.out += *frame;
            } else {
                c.out += event_frame(epoch_, pending_of(ch));
            }
            return;
        }
        // Past the output's bound: one entry per name, the latest value wins.
        if (auto it = s.by_name.find(ch.param.key); it != s.by_name.end()) {
            WatchPending& p = s.pending[it->second];
            p.last = ch.seq;
            ++p.merged;
            p.param.value = ch.param.value;
            p.origin = ch.origin;
            return;
        }
        if (queue_full(s, ch.seq))
            return;
        s.by_name.emplace(ch.param.key, s.pending.size());
        s.pending.push_back(pending_of(ch));
        return;
    }
    const bool touches = std::any_of(s.keys.begin(), s.keys.end(), [&](const std::string& k) {
        return under(ch.instance_key, k) || under(k, ch.instance_key);
    });
    if (!touches)
        return;
    WatchPending e = pending_of(ch);
    WatchBody b;
    b.str16(ch.instance);
    if (ch.kind == kWatchCreate) {
        std::vector<const WatchedParam*> shown_params;
        for (const WatchedParam& p : ch.params)
            if (sees(p))
                shown_params.push_back(&p);
        b.u16(static_cast<unsigned>(shown_params.size()));
        for (const WatchedParam* p : shown_params)
            b.u8(p->masked ? kWatchMasked : 0).str16(p->name).str16(shown(*p, *p->value));
    }
    e.body = b.bytes();
    if (room) {
        c.out += event_frame(epoch_, e);
        return;
    }
    if (queue_full(s, ch.seq))
        return;
    // Later sets below the instance are not merged into sets from before it changed.
    for (auto it = s.by_name.begin(); it != s.by_name.end();)
        it = under(it->first, ch.instance_key) ? s.by_name.erase(it) : std::next(it);
    s.pending.push_back(std::move(e));
}

namespace {

std::string event_frame(uint64_t epoch, const WatchPending& e)
{
    WatchBody b;
    if (e.kind == kWatchSet) {
        b.u32(e.merged)
            .origin(e.origin)
            .u8(kWatchOldKnown | (e.param.masked ? kWatchMasked : 0))
            .str16(e.param.name)
            .str16(shown(e.param, *e.param.value))
            .str16(shown(e.param, *e.old));
        return watch_frame({e.kind, epoch, e.first, e.last}, b.bytes());
    }
    b.origin(e.origin);
    return watch_frame({e.kind, epoch, e.first, e.last}, b.bytes() + e.body);
}

} // namespace

bool Server::refill(Conn& c)
{
    Subscriber& s = *c.sub;
    while (true) {
        size_t taken = 0;
        while (taken < s.pending.size() && unsent(c.out, c.out_off) < config_.watch_output)
            c.out += event_frame(epoch_, s.pending[taken++]);
        if (taken > 0) {
            s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<long>(taken));
            s.by_name.clear();
            for (size_t i = 0; i < s.pending.size(); ++i)
                if (s.pending[i].kind == kWatchSet)
                    s.by_name[s.pending[i].param.key] = i;
        }
        bool more = taken > 0;
        if (s.pending.empty() && s.gap && unsent(c.out, c.out_off) < config_.watch_output) {
            WatchBody why;
            why.u8(s.gap_reason);
            c.out += watch_frame({kWatchGap, epoch_, s.gap_first, seq_}, why.bytes());
            send_snapshot(c);
            s.gap = false;
            more = true;
        }
        if (!more)
            return true;
        if (!flush_output(c))
            return false;
        if (unsent(c.out, c.out_off) >= config_.watch_output)
            return true;
    }
}

void Server::reapply_rights()
{
    offer_published(); // under the rights they were made under
    const std::vector<Conn*> targets = subscribers_;
    for (Conn* c : targets) {
        if (c->closed)
            continue;
        Subscriber& s = *c->sub;
        s.readable.clear();
        if (!s.gap) {
            s.gap = true;
            s.gap_reason = kWatchGapRights;
            s.gap_first = s.pending.empty() ? seq_ + 1 : s.pending.front().first;
        }
        s.pending.clear();
        s.by_name.clear();
        if (refill(*c)) {
            update_events(*c);
            enforce_limits(*c);
        }
    }
}

void Server::forget_subscriber(const Conn& c)
{
    if (!c.sub)
        return;
    subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), &c),
                       subscribers_.end());
}

} // namespace vtd
