// The service: the cache socket, its clients, and the D-Bus side behind them, all served from
// one GLib main loop. Clients are read and written without blocking; a request is answered
// once its D-Bus calls complete, and a client's next request is taken up only then, so replies
// leave in request order.
#pragma once

#include "contract/paths.h"
#include "log_rate.h"
#include "owners.h"
#include "policy.h"
#include "wire.h"

#include <gio/gio.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vsd {

enum class CallKind; // convert.h

struct Config {
    std::string socket_path = vt::contract::kCacheSocketPath;
    std::string bus_address; // empty: the system bus
    // Only root and the members of this group may write (each within the mappings' rights);
    // without it, only root.
    std::optional<gid_t> write_gid;
    int dbus_timeout_ms = 25000;

    // What one client may make the service hold: the largest request it takes (the protocol's
    // own limit at most), and the bytes of unanswered requests of all clients together; past
    // that the client holding the most is closed.
    size_t max_request = kMaxMessage;
    size_t max_input = size_t(32) << 20;
    // D-Bus calls under way at once: in all, to one service and for one peer (a uid). The bus
    // refuses a connection more than its own limit of pending replies (128 by default), and
    // then every service's calls fail; these keep valstashd below it and share it out, so that
    // a service that never answers takes only its part (a part of one peer's too, as all root
    // callers are one peer). A call past a bound is refused.
    int max_pending = 120;
    int max_pending_per_service = 32;
    int max_pending_per_peer = 64;
    // The largest value passed on, read or written, and cached.
    size_t max_value = size_t(1) << 20;

    // Connections: in all (0: the descriptor limit less kReservedDescriptors), of the last
    // root_clients of them only root's, and of one uid other than root at most
    // max_clients_per_uid. A connection past a bound is closed at once.
    size_t max_clients = 0;
    size_t root_clients = 16;
    size_t max_clients_per_uid = 64;
    // A connection that waits for nothing (no request under way, no reply unsent) is closed
    // after this many seconds without a byte either way; 0: never.
    int idle_timeout_s = 120;

    // Writes that await a sync, as (sync method, uid) pairs; a write that would add one more
    // is refused. A sync method whose call failed is called again by the next sync request
    // that covers it, and on its own after sync_retry_s, doubling after each failure up to
    // kSyncRetryMaxS; 0: only at sync requests.
    size_t max_unsynced = 256;
    int sync_retry_s = 30;

    // Watch (watch.cpp): the changes kept for resuming subscribers, the bytes of events written
    // to a subscriber's socket while it has not read them, and past that the entries of its
    // queue (one per name for sets) before it gets a gap instead.
    size_t watch_ring = 4096;
    size_t watch_output = 256 * 1024;
    size_t watch_queue = 1024;

    // Threads that answer reads of cached values, each over its share of the connections, beside
    // the main loop, which does everything else; 1: the main loop serves everything.
    int threads = 1;
};

// The threads to serve with by default: the CPUs this process may run on, at most 8.
int default_threads();

// Descriptors kept for what is not a client: the listening socket and its lock, the bus, GLib's
// own, the file monitors, the log, the mapping files while they are read.
inline constexpr size_t kReservedDescriptors = 32;
// NameOwnerChanged matches by name at most (the system bus allows a connection 512 matches).
inline constexpr size_t kMaxOwnerMatches = 256;
inline constexpr int kSyncRetryMaxS = 600;

struct WatchHub;
struct WatchChange;
struct WatchEntry;
struct WatchOrigin;
struct WatchSubscriber;

class Server {
  public:
    explicit Server(Config config);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Connects to the bus and binds the socket; false (logged) when either fails or another
    // instance serves the socket.
    bool start();
    // Runs until SIGTERM or SIGINT (status 0) or the loss of the bus (status 1).
    int run();

    // Why service, object, interface and method name no D-Bus call (not valid names), or
    // nothing when they do. Public for the request fuzz target.
    static std::optional<std::string> invalid_call(const std::string& service,
                                                   const std::string& object,
                                                   const std::string& interface,
                                                   const std::string& method);

    struct Client;
    struct Reader;
    // The cached values of one service, object and interface, all as one owner (the unique
    // name of the connection that answered) gave them; the strings are held once per group.
    struct CacheGroup {
        std::string key; // of cache_
        std::string service, object, interface, owner;
        std::unordered_map<std::string, std::string> values; // by property
    };
    struct SyncTarget {
        std::string service, object, interface, method;
        bool operator<(const SyncTarget& o) const;
    };
    // A write's sync method and the uid of the peer that made the write.
    struct SyncNote {
        SyncTarget target;
        uid_t uid;
    };

  private:
    using ReplyFn = std::function<void(GDBusMessage* reply, GError* error)>;

    // server.cpp: start and stop.
    bool connect_bus();
    bool claim_socket();
    bool bind_socket();
    static gboolean on_listen(gint fd, GIOCondition cond, gpointer self);
    static gboolean on_stop_signal(gpointer self);
    // clients.cpp: accepting, reading, writing and framing.
    void accept_clients();
    void pause_accepting(int error);
    // Why the connection of a peer of uid may not be served, or nullopt.
    std::optional<std::string> over_client_bounds(uid_t uid) const;
    void turn_away(int fd, const Client& c, const std::string& why);
    // Closes the connections idle for longer than the time-out.
    void close_idle();
    static bool idle(const Client& c);
    void on_client(uint64_t id, GIOCondition cond);
    void close_client(uint64_t id);
    void update_watch(Client& c);
    // Counts c's buffered input in the total; false when c was closed for the global bound.
    bool account_input(Client& c);
    void flush(Client& c);
    void process_next(Client& c);
    void reply(uint64_t id, std::string bytes);
    void reply_error(uint64_t id, int code, const std::string& message);

    // readers.cpp: the threads that answer cache hits. A connection waiting for nothing is
    // handed to its reader, which answers each read of a cached value it may have and hands the
    // connection back, with what it read and did not answer, at anything else.
    void start_readers();
    void stop_readers();
    // Hands c to its reader when it waits for nothing (no request under way or unread, no reply
    // unsent); after that c is the reader's until it comes back.
    void maybe_to_reader(uint64_t id);
    void take_back();
    void reader_loop(Reader& rd);
    // Serves what c sent on the reader's thread; false when c goes back to the main loop.
    bool reader_serve(Reader& rd, Client& c, uint32_t events);
    // Appends what the client's socket holds now to c.in (stopping once a frame can be judged);
    // false when the peer has ended the stream or the receive failed. For the main loop and the
    // reader threads alike.
    bool receive_available(Client& c);
    // The reply to a read of a cached value that the main loop admitted for the peer before,
    // when the request is one.
    bool answer_from_cache(const Client& c, std::string_view message, std::string* out);
    // Whether the main loop serves every connection itself.
    bool single_threaded() const { return readers_.empty(); }

    // handlers.cpp: one handler per request type, the sync queue.
    void handle(uint64_t id, const Request& r);
    void get_property(uint64_t id, const Request& r);
    void set_property(uint64_t id, const Request& r);
    void get_entry(uint64_t id, const Request& r);
    void set_entry(uint64_t id, const Request& r);
    void list_configurations(uint64_t id, const Request& r);
    void add_configuration(uint64_t id, const Request& r);
    void remove_configuration(uint64_t id, const Request& r);
    struct SyncRun;
    // A sync for client id (0: a retry of the service's own) of the writes of uid, or of all
    // writes when uid is nullopt.
    void sync(uint64_t id, std::optional<uid_t> uid);
    void sync_step(std::shared_ptr<SyncRun> run);
    void sync_done(std::shared_ptr<SyncRun> run);
    void schedule_sync_retry();
    // The sync note of a write by client id, when it names a sync method.
    std::optional<SyncNote> sync_note_of(uint64_t id, const Request& r) const;
    void note_write(const std::optional<SyncNote>& note);
    // False (answered) when the write's sync note would pass the bound of unsynced writes.
    bool room_for_sync_note(uint64_t id, const Request& r);
    // Checks that instance is one of the group's configurations (listed by method) first.
    void with_instance_check(uint64_t id, const Request& r, int32_t instance, bool must_exist,
                             std::function<void()> then);
    static std::optional<SyncTarget> sync_target_of(const Request& r);
    // A value's text too large to pass on: answers the request and returns true.
    bool refuse_large(uint64_t id, size_t size, const std::string& what);
    // What the handlers share. A request's service, object, interface and the item a handler
    // calls or reads there (its property or method); nullopt when one is missing, answered.
    struct Address {
        std::string service, object, interface, member;
    };
    std::optional<Address> need_address(uint64_t id, const Request& r, uint32_t member_tag,
                                        const char* member_what);
    // Answers a request that lacks its item what.
    void lacks(uint64_t id, const Request& r, const char* what);
    // The value item of a write under tag, held for its callbacks; nullptr when it is missing or
    // too large to pass on (answered). kind and name are for the answers.
    std::shared_ptr<GVariant> value_to_write(uint64_t id, const Request& r, uint32_t tag,
                                             const char* kind, const std::string& name);
    // A call that failed: answers client id with its error and returns true.
    bool failed(uint64_t id, GError* error, CallKind kind);
    // A reply's body when of D-Bus type, else nullptr with the request answered unexpected.
    GVariant* body_of(uint64_t id, GDBusMessage* msg, const char* type,
                      const std::string& unexpected);
    // The reply callback of a write whose answer carries nothing: its error, or the write noted
    // for its sync and an empty answer of type.
    ReplyFn on_written(uint64_t id, CallKind kind, std::optional<SyncNote> note, uint32_t type);

    // admission.cpp: what a peer may ask for.
    bool may_write(uint64_t id, uint32_t type);
    // Whether a request goes on to its handler: what it names is declared, and a peer other
    // than root has the rights it needs. When not, the request is answered here.
    bool admit(uint64_t id, const Request& r);
    void refuse(uint64_t id, const Request& r, const std::string& why, const std::string& reply);

    // bus_calls.cpp. Calls method on the bus for client id; cb gets the reply message or an error
    // (never both). A call past the bounds of pending calls gets an error at once.
    void call(uint64_t id, const std::string& service, const std::string& object,
              const std::string& interface, const std::string& method, GVariant* params,
              ReplyFn cb);
    // Why one more call to service for client id would pass a bound, or nullopt.
    std::optional<std::string> over_pending(uint64_t id, const std::string& service);
    // The D-Bus type of a property from the object's introspection data: nullptr when unknown,
    // "" when the object describes the interface and the property is not in it.
    void property_type(uint64_t id, const std::string& service, const std::string& object,
                       const std::string& interface, const std::string& property,
                       std::function<void(const char*)> cb);

    // property_cache.cpp. Lookups go by service, object and interface; invalidations by the index
    // that names what they concern, so a signal costs only the values it drops.
    const std::string* cache_find(const std::string& service, const std::string& object,
                                  const std::string& interface, const std::string& property);
    void cache_store(const std::string& service, const std::string& object,
                     const std::string& interface, const std::string& property,
                     const std::string& owner, std::string text);
    bool cache_erase(const std::string& service, const std::string& object,
                     const std::string& interface, const std::string& property);
    void cache_drop(CacheGroup* g);
    void introspected_drop(const std::string& key);
    // NameOwnerChanged is matched per name whose owner matters: the services of cached values
    // and introspection data, and those held (a call whose answer may be kept is under way),
    // so that bus clients coming and going unseen cost nothing. A hold is taken before the
    // call is sent, so the match is in place before the service can answer.
    // The hold lasts as long as the returned pointer and its copies (a call's callback).
    std::shared_ptr<void> owner_watch_hold(const std::string& name);
    void owner_watch_release(const std::string& name);
    // Drops the match of name when nothing holds it any more.
    void owner_watch_check(const std::string& name);
    void owner_watch_subscribe(const std::string& name, guint* sub);

    // watch.cpp: subscriptions. The hooks below are called by the parts that see a change.
    void watch_start();
    void watch_created(uint64_t id, const std::string& service, const std::string& object,
                       int32_t instance);
    void watch_deleted(uint64_t id, const std::string& service, const std::string& object,
                       int32_t instance);
    WatchOrigin watch_origin_of(uint64_t id) const;
    void watch_publish_create(const WatchChange& change);
    void watch_stop();
    void watch_follow_services();
    void watch_setup_polls();
    std::vector<uint64_t> watch_subscriber_ids() const;
    void watch_poll(const std::string& key);
    void watch_rights_changed();
    void watch_subscribe(Client& c, std::string_view message);
    // Appends what c's queue may now send; true when it appended anything.
    bool watch_drained(Client& c);
    void watch_closed(uint64_t id);
    void watch_writing(uint64_t id, const std::string& key);
    void watch_written(uint64_t id, const std::string& key, const std::string& text, bool ok);
    void watch_properties_changed(const char* sender, const char* path, const char* iface,
                                  GVariant* changed, const char* const* invalidated);
    void watch_owner_changed(const char* name, const char* old_owner, const char* new_owner);
    void watch_record_set(const std::string& key, const std::string& text,
                          const WatchOrigin& origin);
    void watch_publish(WatchChange change);
    std::vector<WatchEntry> watch_entries(const WatchSubscriber& s, const WatchChange& change);
    void watch_offer(Client& c, WatchSubscriber& s, WatchEntry e);
    void watch_snapshot(Client& c, WatchSubscriber& s);

    static void on_properties_changed(GDBusConnection*, const gchar* sender, const gchar* path,
                                      const gchar* iface, const gchar* signal, GVariant* params,
                                      gpointer self);
    static void on_name_owner_changed(GDBusConnection*, const gchar* sender, const gchar* path,
                                      const gchar* iface, const gchar* signal, GVariant* params,
                                      gpointer self);
    static void on_bus_closed(GDBusConnection*, gboolean remote_peer_vanished, GError* error,
                              gpointer self);

    Config config_;
    Policy policy_;
    MainLoopPtr loop_;
    vt::ObjectPtr<GDBusConnection> bus_;
    guint sub_props_ = 0; // signal subscriptions on bus_
    // NameOwnerChanged: by name (arg0), with the holds of calls under way; past
    // kMaxOwnerMatches names, one match of every name (sub_owner_) in their place until the
    // names are down to half of it, as the bus allows a connection only so many matches.
    struct OwnerWatch {
        guint sub = 0;
        int holds = 0;
    };
    std::unordered_map<std::string, OwnerWatch> owner_watches_;
    guint sub_owner_ = 0;
    UniqueFd listen_fd_, lock_fd_;
    SourceId listen_source_, retry_source_;
    SourceId term_source_, intr_source_;
    bool bound_ = false;
    int status_ = 0;
    uint64_t next_id_ = 1;
    std::unordered_map<uint64_t, std::unique_ptr<Client>> clients_;
    // The reader threads (none when one thread serves), and the connections they hand back,
    // taken up by the main loop when handback_fd_ (an eventfd) says so.
    std::vector<std::unique_ptr<Reader>> readers_;
    size_t next_reader_ = 0;
    std::mutex handback_mu_;
    std::vector<Client*> handback_;
    UniqueFd handback_fd_;
    SourceId handback_source_;
    // Guards, against the readers, what they look at: the cached values (cache_ and the groups'
    // values) and read_admitted_. Only the main loop changes them, under the exclusive lock; it
    // reads them without a lock.
    mutable std::shared_mutex cache_mu_;
    // The (uid, property) pairs whose reads admit() let through since the mappings or the group
    // database last changed: a reader answers a read from the cache only for these.
    std::unordered_set<std::string> read_admitted_;
    void note_read_admitted(uid_t uid, const std::string& property_key);
    void forget_read_admitted();

    // Cached property values by service, object and interface, then property; every
    // invalidation advances epoch_, and a value read while one happened is not stored. The
    // groups are indexed by owner, by service name and by owner, object and interface (what a
    // PropertiesChanged names).
    using GroupIndex = std::unordered_map<std::string, std::unordered_set<CacheGroup*>>;
    std::unordered_map<std::string, std::unique_ptr<CacheGroup>> cache_;
    GroupIndex cache_by_owner_, cache_by_service_, cache_by_signal_;
    uint64_t epoch_ = 0;
    // Introspection data by service and object, with the owner it came from, indexed by owner
    // and by service name.
    struct Introspected {
        std::string service, owner;
        NodeInfoPtr info;
    };
    using KeyIndex = std::unordered_map<std::string, std::unordered_set<std::string>>;
    std::unordered_map<std::string, Introspected> introspected_;
    KeyIndex introspected_by_owner_, introspected_by_service_;
    // Bytes of requests read and not yet answered, of all clients.
    size_t input_total_ = 0;
    // D-Bus calls under way, in all, by service and by peer uid.
    int pending_total_ = 0;
    std::unordered_map<std::string, int> pending_by_service_;
    std::unordered_map<uid_t, int> pending_by_peer_;
    // Refused calls are logged at most once a second, turned-away clients and failed accepts
    // at most once in ten.
    vt::daemon::LogRate refusal_log_{1000};
    vt::daemon::LogRate turned_away_log_{10000};
    vt::daemon::LogRate accept_log_{10000};
    // Clients by peer uid; the descriptor kept spare to turn a client away when none is left.
    std::unordered_map<uid_t, size_t> clients_by_uid_;
    size_t client_limit_ = 0;
    UniqueFd spare_fd_;
    SourceId idle_source_;
    // Writes not yet synced, by the sync method they named: for each uid that made one, the
    // sequence number (write_seq_) of its latest. A sync method's call covers the writes whose
    // replies came before it was sent; the writes stay until a call of their method succeeds.
    struct Unsynced {
        std::map<uid_t, uint64_t> writers;
        int failures = 0; // calls failed in a row
    };
    std::map<SyncTarget, Unsynced> unsynced_;
    size_t unsynced_notes_ = 0; // (method, uid) pairs in unsynced_
    uint64_t write_seq_ = 0;
    bool sync_running_ = false;
    struct SyncWaiter {
        uint64_t id;
        std::optional<uid_t> uid;
    };
    std::deque<SyncWaiter> sync_waiters_;
    SourceId sync_retry_source_;
    // Subscriptions; destroyed before the clients.
    std::unique_ptr<WatchHub> watch_;

  public:
    // Counters for the log at exit and for tests reading the debug log.
    std::atomic<uint64_t> cache_hits{0}, cache_misses{0};
};

} // namespace vsd
