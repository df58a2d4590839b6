// The daemon's event loop: one thread, one epoll set, non-blocking sockets. Every client has its
// own input and output buffers, so a slow, silent or misbehaving client never holds up another;
// a malformed frame closes that client's connection only.
#pragma once

#include "store.h"

#include "contract/paths.h"
#include "legacy/protocol.h"

#include <glib.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace vtd {

struct WatchPending; // watch.h
struct UndoOp;       // changeset.h
struct CsEntry;      // changeset.h
struct RecordEntry;  // changeset.h

struct Config {
    std::string socket_path = vt::contract::kLegacySocketPath;
    std::vector<std::string> definitions;
    std::string state_path = "/var/lib/vantreld/state";
    int flush_delay_ms = 2000; // unsynced changes reach the state file this long after the first
    // What one client may hold of the daemon's memory, as answers it has not read yet: past the
    // pause limit its further requests wait; past the hard limit, or over the pause limit for
    // longer than the timeout, it is closed.
    size_t client_output_pause = size_t(1) << 20;
    size_t client_output_hard = size_t(8) << 20;
    int client_output_timeout_s = 60;
    // All clients' buffers together; past it the client holding the most is closed.
    size_t max_total_buffers = size_t(256) << 20;
    // Connections: a user other than root holds at most max_connections_per_user at once, and
    // the last root_connections of the descriptors left for clients are root's alone, so that
    // no other user can lock root out. Both count below the descriptor limit in force.
    size_t max_connections_per_user = 256;
    size_t root_connections = 16;
    // A client that has neither a request under way nor answers unsent for this long is
    // closed; 0 keeps idle clients for ever.
    int idle_timeout_s = 600;
    // Watch (docs/watch.md): the changes kept for resuming subscribers, the unsent bytes past
    // which a subscriber's further events are coalesced, and the coalesced names it may hold
    // before it is given a gap instead.
    size_t watch_ring = 4096;
    size_t watch_output = size_t(256) << 10;
    size_t watch_queue = 1024;
    // Change sets (docs/changesets.md): the confirm window when a commit names none, and the
    // records of committed change sets kept for history requests.
    unsigned confirm_default_s = 90;
    size_t history = 256;
};

class Server {
  public:
    Server(Config config, Store store);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the socket (refusing when another instance serves) and sets up signals; false with a
    // logged reason on failure.
    bool start();
    // Runs until SIGTERM or SIGINT; returns the exit status.
    int run();

    Store& store() { return store_; }

    // A confirmed commit left pending by the last run (the confirm file beside the state file):
    // re-armed, or rolled back now when its deadline has passed. Called once the state is
    // loaded and before the first client is served; false when a roll-back could not be saved
    // (it is retried while serving).
    bool restore_pending();

    struct PendingCommit; // changeset.h
    struct Record;
    struct Journal;

    // The undo journal of a commit with mapped names that the last run left: the mapped writes
    // taken back (while committing had not been reached) or the legacy part made again (when it
    // had). Called before restore_pending; a mapped undo that valstashd does not take is retried
    // while serving.
    void restore_journal();

    // One client's whole byte stream answered as the event loop answers it, without a socket:
    // the client has the kernel credentials uid and gid and reads every answer at once, and the
    // answers are appended to *output. False when the stream would have closed the connection.
    bool serve_stream(const std::string& input, unsigned uid, unsigned gid, std::string* output);

  private:
    struct Conn;
    struct Ident {
        unsigned uid;
        unsigned gid;
    };
    struct Change;     // watch.h
    struct Subscriber; // watch.h
    struct ChangeSet;  // changeset.h

    void accept_all();
    // Whether a client just accepted may stay: root always (up to the descriptor limit), any
    // other user within its share; a refusal is logged (rate-limited).
    bool admit(const Conn& c);
    // How many clients the descriptor limit in force leaves room for.
    size_t client_room() const;
    void turn_away();
    void pause_accepting(bool paused);
    void on_readable(Conn& c);
    void on_writable(Conn& c);
    // Answers whole frames at the front of the client's input while its output has room, at most
    // one turn's worth; false (with the reason logged) when the client must be closed.
    bool consume_input(Conn& c);
    // Answers what the client has sent and sends what it can take, then applies the limits.
    void serve(Conn& c);
    // False when the connection was closed.
    bool flush_output(Conn& c);
    void update_events(Conn& c);
    // The client's buffers into the running total and the limits checked; false when closed.
    bool enforce_limits(Conn& c);
    void enforce_total();
    void sweep_slow_clients();
    // Whether the idle time-out applies to the client now.
    static bool is_idle(const Conn& c);
    void schedule_idle_sweep(const Conn& c);
    void sweep_idle_clients();
    void close_for_limit(Conn& c, const char* why);
    void serve_ready();
    int next_timeout() const;
    void close_conn(Conn& c);
    // Answers one whole request frame; false when it is malformed (the connection is closed).
    bool handle_frame(Conn& c, const unsigned char* frame, size_t len);
    // One handler per command, given the fields after the command byte: false when they are
    // malformed, else the request is answered.
    using Body = vt::legacy::LeReader;
    bool on_get(Conn& c, Body body);
    bool on_set(Conn& c, Body body);
    bool on_sync(Conn& c, Body body);
    bool on_param_step(Conn& c, Body body);
    bool on_group_list(Conn& c, Body body);
    bool on_child_step(Conn& c, Body body);
    bool on_option(Conn& c, Body body);
    bool on_create(Conn& c, Body body);
    bool on_delete(Conn& c, Body body);
    bool on_group_file(Conn& c, Body body);
    bool on_name_value_list(Conn& c, Body body);
    // watch.cpp: subscriptions, the ring of recent changes and each subscriber's queue.
    bool on_subscribe(Conn& c, Body body);
    bool on_client_tag(Conn& c, Body body);
    // changeset.cpp: change sets, confirmed commits, their records.
    bool on_subscribe_with_markers(Conn& c, Body body);
    bool on_change_set(Conn& c, Body body);
    bool on_history(Conn& c, Body body);
    // describe.cpp: the schema's view of a name or a subtree.
    bool on_describe(Conn& c, Body body);
    bool cs_add(Conn& c, ChangeSet& cs, unsigned op, Body body);
    bool cs_validate_or_commit(Conn& c, ChangeSet& cs, bool commit, Body body);
    bool cs_confirm(Conn& c, uint64_t id);
    bool cs_cancel(Conn& c, uint64_t id);
    // Applies every entry in memory, as who, collecting the faults (encoded, counted) and what
    // takes it back, the watch changes and the record's entries.
    struct Applied;
    void cs_apply(const ChangeSet& cs, Applied& out);
    void undo_in_memory(const std::vector<UndoOp>& undo);
    // The values of an instance's parameters, to make it again as it was.
    UndoOp capture_instance(const Group& inst);
    bool write_pending();
    // changeset.cpp, the mapped side: the check of one mapped entry (nothing written), the
    // journal, and the undo of mapped writes.
    bool cs_check_mapped(const CsEntry& e, unsigned n, bool accept, Applied& out);
    bool write_journal(const Journal& journal);
    // Takes back the journal's mapped writes, last first; the names not taken back, with why.
    std::vector<std::pair<std::string, std::string>> undo_mapped(const std::vector<UndoOp>& undo);
    // Runs the kept journal's undo and removes it once every write is taken back.
    void retry_journal();
    void redo_legacy(const std::vector<RecordEntry>& redo);
    void roll_back_pending(const char* why);
    void drop_change_sets(const Conn& c);
    void send_marker(uint64_t id, unsigned result, uint64_t first, uint64_t last, uint32_t events,
                     const Conn* writer);
    uint64_t keep_record(Record record);
    bool changed_since(const std::string& prefix_key, uint64_t seq) const;
    // A change made by writer: numbered, kept in the ring, offered to every subscriber.
    void publish(Change change, const Conn* writer);
    void offer_published();
    // Offers one change to one subscriber: sent, coalesced, or the start of a gap. `frame`,
    // when given, is the change's event as every subscriber that sees it gets it (a set).
    void offer(Conn& c, const Change& change, const std::string* frame = nullptr);
    // Whether a subscriber may read a parameter of this access text (cached per subscriber).
    bool may_read(Subscriber& s, const std::string& access);
    // Whether a subscriber's queue is at its bound; if so it is dropped and the subscriber owes
    // a gap from the first number it loses (seq at the latest).
    bool queue_full(Subscriber& s, uint64_t seq) const;
    // Makes room in a subscriber's output for `more` bytes.
    void grow_output(Conn& c, size_t more) const;
    // Moves what a subscriber has queued into its output while there is room; false when the
    // connection was closed.
    bool refill(Conn& c);
    // Every subscriber gets a fresh snapshot under its rights as they are now.
    void reapply_rights();
    void send_snapshot(Conn& c);
    void forget_subscriber(const Conn& c);
    Change set_change(const Param& p, const std::string& old) const;
    Change create_change(const std::string& instance);
    Change delete_change(const std::string& instance) const;
    // A change as one subscriber's event, standing for itself alone, without the fields that
    // depend on the subscriber's rights (a create's parameters).
    static WatchPending pending_of(const Change& change);
    static uint64_t new_epoch();
    // Queues one answer frame; always true, so that a handler can end with return reply(...).
    bool reply(Conn& c, uint8_t status, const std::string& body = std::string());
    Ident identity(const Conn& c, unsigned uid, unsigned gid) const;
    bool allowed(const Ident& who, unsigned mode, const std::string& access);
    GList* groups_of(unsigned uid);
    void accounts_changed();
    void watch_accounts();
    bool persist();
    void on_signal();

    Config config_;
    Store store_;
    int listen_fd_ = -1;
    int lock_fd_ = -1;
    int epoll_fd_ = -1;
    int signal_fd_ = -1;
    int inotify_fd_ = -1;
    int spare_fd_ = -1;
    bool accept_paused_ = false;
    int64_t accept_resume_ms_ = -1;
    uint64_t turned_away_ = 0; // clients refused for want of descriptors since the last report
    int64_t turned_away_log_ms_ = -1;
    size_t total_buffered_ = 0; // all clients' input and unsent output
    size_t over_pause_ = 0;     // clients over the pause limit
    int64_t next_sweep_ms_ = -1;
    uint64_t limit_closed_ = 0; // clients closed by a limit since the last report
    int64_t limit_log_ms_ = -1;
    // Events reported at most once per interval, with their number since the last report.
    struct Tally {
        uint64_t count = 0;
        int64_t logged_ms = -1;
        // Counts one event; true when a report is due now.
        bool count_one(int64_t now);
        // The number to report, which starts again from 0.
        unsigned long long take();
    };
    size_t own_descriptors_ = 0; // the daemon's own open descriptors once it serves
    size_t non_root_ = 0;        // clients of users other than root
    std::unordered_map<uid_t, size_t> per_user_;
    Tally refused_;
    Tally no_credentials_;
    int64_t next_idle_sweep_ms_ = -1;
    Tally idle_closed_;
    std::vector<int> ready_; // clients with whole frames left after their turn
    bool stopping_ = false;
    int64_t flush_due_ms_ = -1;
    std::unordered_map<int, std::unique_ptr<Conn>> conns_;
    std::vector<std::unique_ptr<Conn>> closed_;
    std::unordered_map<unsigned, GList*> group_cache_;
    // Watch.
    uint64_t epoch_ = 0;
    uint64_t seq_ = 0;         // the last change's number
    uint64_t offered_seq_ = 0; // the last change offered to the subscribers
    uint64_t next_tag_ = 0;    // the last client tag given
    std::deque<std::unique_ptr<Change>> ring_;
    std::vector<Conn*> subscribers_;
    // Change sets.
    std::unordered_map<uint64_t, std::unique_ptr<ChangeSet>> change_sets_; // open, by id
    std::unique_ptr<PendingCommit> pending_;
    int64_t confirm_due_ms_ = -1; // monotonic time of the pending commit's deadline
    std::deque<std::unique_ptr<Record>> history_;
    uint64_t next_record_ = 1;
    std::unique_ptr<Journal> journal_; // mapped writes still to take back (valstashd refused)
    int64_t journal_due_ms_ = -1;      // monotonic time of the next try
    std::vector<const Conn*> marker_subscribers_; // subscriptions that take change-set markers
};

} // namespace vtd
