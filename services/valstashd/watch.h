// Subscriptions on the cache socket (docs/watch.md, "valstashd's side"; the bytes are in
// docs/cache-protocol.md, "Watch"): the numbered changes of this run, their ring, and each
// subscriber's bounded queue. The work is done by Server members in watch.cpp; this is the
// state they keep.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vsd {

// The writer of a change made through valstashd: the kernel's credentials of its connection
// and the connection's number (its client tag, unique in an epoch).
struct WatchOrigin {
    bool known = false;
    uint32_t uid = 0, pid = 0;
    uint64_t tag = 0;
};

// An entry of a dynamic group's instance as a create shows it: the key of its get target
// (Policy::entry_key), its full name and its value as read after the create.
struct WatchInstanceEntry {
    std::string key, name, value;
    bool known = false; // the read came back
};

// One numbered change, as the ring keeps it: a set of one declared property, the
// invalidation of every property of a service that left, or the create or delete of an
// instance of a dynamic group. Names and rights are looked up when it is offered, so a
// subscriber is filtered by the mappings as they are then.
struct WatchChange {
    uint64_t seq = 0;
    uint32_t kind = 0;      // vt::cache::kWatchSet, kWatchInvalidate, kWatchCreate, kWatchDelete
    std::string key;        // set: the property's Policy::property_key
    std::string value, old; // set
    bool old_known = false;
    WatchOrigin origin;
    std::string service;           // invalidate
    std::vector<std::string> keys; // invalidate: the service's property keys
    // create and delete: the instance's full name and the group's access text
    std::string instance, group_access;
    std::vector<WatchInstanceEntry> entries; // create
};

// One event as a subscriber's queue holds it (a set stands for merged changes of its name).
struct WatchEntry {
    uint32_t kind = 0;
    uint64_t first = 0, last = 0;
    uint32_t merged = 1;
    uint32_t flags = 0; // vt::cache::WatchValueFlag
    std::string name, value, old;
    WatchOrigin origin;
    std::vector<std::string> names;   // invalidate, create
    std::vector<std::string> values;  // create
    std::vector<uint32_t> name_flags; // create: vt::cache::WatchValueFlag of each
};

struct WatchSubscriber {
    uint64_t id = 0;
    uid_t uid = 0; // whose rights filter the stream
    std::vector<std::string> prefixes;
    bool snapshotting = false;
    uint64_t snapshot_run = 0; // a reply of an abandoned snapshot is ignored
    std::list<WatchEntry> queue;
    std::unordered_map<std::string, std::list<WatchEntry>::iterator> queued_sets; // by name
    bool owes_gap = false;
    uint32_t gap_reason = 0; // vt::cache::WatchReason of the gap owed
    uint64_t gap_first = 0;
};

struct WatchHub {
    uint64_t epoch = 0;
    uint64_t seq = 0;
    std::deque<WatchChange> ring;
    // A change went unnumbered at this sequence (nobody watched to read its value): a token
    // before it cannot resume.
    uint64_t resume_floor = 0;
    // The last value seen of each declared property (by key): what tells a real change.
    std::unordered_map<std::string, std::string> known;
    // The unique name that owns each declared service, and the services each unique name owns.
    std::unordered_map<std::string, std::string> owner_of;
    std::unordered_map<std::string, std::unordered_set<std::string>> services_of;
    // valstashd hears NameOwnerChanged only for names something holds: the watch holds every
    // declared service's, so that one leaving or coming is seen whether or not a value of it is
    // cached.
    std::vector<std::shared_ptr<void>> owner_holds;
    // Writes under way, by property key: a PropertiesChanged they cause carries their origin.
    std::unordered_map<std::string, WatchOrigin> writing;
    std::unordered_map<uint64_t, std::unique_ptr<WatchSubscriber>> subscribers;
    // The services whose owners are followed (those the mappings declared when last looked).
    std::unordered_set<std::string> followed;
    // Creates whose entries are being read, by instance name: a delete of the instance
    // publishes its create first, with what was read.
    std::unordered_map<std::string, std::shared_ptr<WatchChange>> creating;
    // The properties declared as polled: their timers (GLib source ids, by property key) and
    // those whose read is under way.
    std::unordered_map<std::string, unsigned> polls;
    std::unordered_set<std::string> poll_pending;
    // A re-application of rights is due (a burst of file events is one).
    unsigned rights_source = 0; // a GLib source id
};

} // namespace vsd
