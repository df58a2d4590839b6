// vantrel-twin: one device's desired and reported configuration on a fleet's MQTT broker.
//
// One thread and one poll loop hold everything: the broker connection (libmosquitto driven by
// its socket, never by a thread of its own), the watch of the reported subtrees, a signal
// descriptor and three timers (the connection attempt's bound, the next attempt, the next
// report). A desired document becomes one change set, committed as a confirmed commit; the
// bridge then drops its connection and makes a new one with the broker settings in force after
// the change, and only once that new connection is accepted does it confirm. A change that cuts
// the device off is therefore rolled back by vantreld when its window ends, and the next
// connection, made with the settings from before, reports the roll-back.
#include "daemon_notify.h"
#include "twin.h"
#include "vlog.h"

#include <vantrel/changeset.h>
#include <vantrel/front.h>
#include <vantrel/watch.h>

#include <mosquitto.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

namespace vt::twin {
namespace {

// The monotonic clock keeps the timers right when the wall time is set. The timer fields hold
// these values, with 0 meaning "not running".
int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// A failed read and an empty value look the same to the caller, and connect_now() falls back to
// the settings file for both.
std::string read_param(const std::string& name)
{
    Options options;
    cli_resetOptions(&options);
    int err = 0;
    char* v = cli_getCustomParam(name.c_str(), &options, &err);
    std::string out = v && err == 0 ? v : "";
    g_free(v);
    return out;
}

// A state machine driven by run(). Callbacks and handlers mostly set flags and due times, which
// the loop acts on at its next round. A version moves from handle_desired(), which commits it and
// asks for a new connection, through connect_now() to on_connect(), whose resolve_pending()
// confirms it. All of it runs on one thread, so no field needs a lock.
class Bridge {
  public:
    explicit Bridge(Config config) : cfg_(std::move(config)) {}
    ~Bridge()
    {
        drop_connection();
        if (watch_)
            vantrel_watch_free(watch_);
    }
    bool start(int signal_fd);
    int run();

  private:
    // Broker.
    void connect_now();
    void drop_connection();
    void schedule_reconnect();
    void on_connect(int rc);
    void on_message(const mosquitto_message* m);
    static void connect_cb(mosquitto*, void* self, int rc)
    {
        static_cast<Bridge*>(self)->on_connect(rc);
    }
    static void disconnect_cb(mosquitto*, void* self, int rc)
    {
        static_cast<Bridge*>(self)->connection_ended(rc);
    }
    void connection_ended(int rc)
    {
        // A single failure can arrive both through the disconnect callback and as a return code in
        // run(). The first call logs it and sets drop_, and later ones return here.
        if (drop_)
            return;
        if (connected_)
            logmsg(LOG_INFO, "Lost the connection to the broker at %s: %s", endpoint_.c_str(),
                   mosquitto_strerror(rc));
        else
            logmsg(LOG_WARNING,
                   "The connection to the broker at %s failed before it was "
                   "accepted: %s",
                   endpoint_.c_str(), mosquitto_strerror(rc));
        connected_ = false;
        // Only a request: the client may be on the call stack here, so run() destroys it at the
        // start of its next round.
        drop_ = true;
    }
    static void message_cb(mosquitto*, void* self, const mosquitto_message* m)
    {
        static_cast<Bridge*>(self)->on_message(m);
    }
    // Documents.
    void handle_desired(const std::string& text);
    void resolve_pending();
    void retry_waiting();
    void save();
    void report_soon();
    void publish_report();
    // Watch.
    void drain_watch();

    Config cfg_;
    // The part that survives a restart through save(): the versions seen, applied and pending, the
    // pending change set's id and the last outcome.
    State st_;
    std::string password_;
    mosquitto* mosq_ = nullptr;
    bool connected_ = false;
    // Asks run() to end the present connection. With reconnect_now_ also set the next one is made
    // at once, otherwise after the back-off.
    bool drop_ = false;
    bool reconnect_now_ = false;
    // Runs from the start of an attempt until the broker accepts it; 0 while connected or without
    // a client.
    int64_t connect_deadline_ = 0;
    int64_t reconnect_at_ = 0;
    int backoff_ms_ = 0;
    std::string endpoint_;
    // The newest desired document that came in while a version was pending. resolve_pending()
    // handles it afterwards.
    std::optional<std::string> queued_;
    // A desired document that met another user's pending confirmed commit: tried again when
    // vantreld's stream moves and once a second, until it goes in or a newer version replaces it.
    std::optional<std::string> waiting_;
    // Stays set while retry_waiting() has emptied waiting_, so that a retry of the same version is
    // recognised and the notice is logged once.
    uint64_t waiting_version_ = 0;
    int64_t waiting_retry_at_ = 0;
    uint64_t ignored_version_ = 0;
    std::string ignored_reason_;
    // Starts true so that the first accepted connection publishes a report. It stays true for as
    // long as a publish fails.
    bool report_dirty_ = true;
    int64_t report_due_ = 0;
    int64_t confirm_retry_at_ = 0;
    int signal_fd_ = -1;
    VantrelWatch* watch_ = nullptr;
    // Reported values by name, one map per back end, so that a new snapshot from one does not
    // disturb the other's values.
    std::map<std::string, std::string> values_[VANTREL_WATCH_BACKENDS];
    // Collects a snapshot that is still arriving. Until its end event, reports go on using the
    // complete map in values_.
    std::map<std::string, std::string> snapshot_[VANTREL_WATCH_BACKENDS];
    bool in_snapshot_[VANTREL_WATCH_BACKENDS] = {};
    bool stop_ = false;
};

// Loads the state before anything else, because the first connection may have to confirm a version
// that an earlier run left pending. A true result means only that a first attempt was made: the
// broker's answer comes later, in run().
bool Bridge::start(int signal_fd)
{
    signal_fd_ = signal_fd;
    std::string error;
    if (!state_load(cfg_.state_file, st_, error)) {
        logmsg(LOG_ERR, "State: %s", error.c_str());
        return false;
    }
    if (st_.pending_version && !st_.pending_id) {
        // Stopped between saving the intent and learning the commit's id: whatever was
        // committed is never confirmed, so vantreld takes it back at its deadline.
        st_.last = {st_.pending_version, "interrupted", "stopped while applying", {}};
        // seen is left as it is, so a redelivery of the interrupted version is not applied a
        // second time.
        st_.pending_version = 0;
        save();
    }
    if (!config_read_password(cfg_, password_, error)) {
        logmsg(LOG_ERR, "Broker password: %s", error.c_str());
        return false;
    }
    // Without report prefixes there is no watch, and the "values" of each report stay empty.
    if (!cfg_.report.empty()) {
        std::vector<const char*> prefixes;
        for (const std::string& p : cfg_.report)
            prefixes.push_back(p.c_str());
        int err = 0;
        watch_ = vantrel_watch_new(prefixes.data(), prefixes.size(), nullptr, &err);
        if (!watch_) {
            logmsg(LOG_ERR, "Cannot watch the reported subtrees: %s", vantrel_strerror(err));
            return false;
        }
    }
    connect_now();
    return true;
}

// A failure is logged and nothing more: the bridge carries on with the state in memory, and the
// file keeps what it held before until a later save succeeds.
void Bridge::save()
{
    std::string error;
    if (!state_save(cfg_.state_file, st_, error))
        logmsg(LOG_ERR, "Cannot save the state to %s: %s", cfg_.state_file.c_str(), error.c_str());
}

// Can be called with or without a client. It must not run inside a libmosquitto callback, since it
// destroys the client that is making the call.
void Bridge::drop_connection()
{
    if (!mosq_)
        return;
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    connected_ = false;
    connect_deadline_ = 0;
}

// The delay doubles from 100 ms up to the limit. With reconnect-max-ms at 1000 the waits are 100,
// 200, 400, 800, 1000, 1000 ms. on_connect() and a fresh commit set it back to 0, so the next
// failure starts again at 100.
void Bridge::schedule_reconnect()
{
    drop_connection();
    backoff_ms_ = backoff_ms_ ? std::min(backoff_ms_ * 2, cfg_.reconnect_max_ms) : 100;
    reconnect_at_ = now_ms() + backoff_ms_;
}

// Makes a new client for each attempt and reads the broker parameters again each time. While a
// version is pending this tries its new settings; after a roll-back the same code picks up the
// earlier ones. Every early failure goes through schedule_reconnect(), so another attempt is
// always due.
void Bridge::connect_now()
{
    drop_connection();
    reconnect_at_ = 0;
    // The settings in force now: those of the parameters where the settings file names them.
    std::string host = cfg_.host;
    int port = cfg_.port;
    if (!cfg_.broker_parameters.empty()) {
        std::string h = read_param(cfg_.broker_parameters + ".Host");
        std::string p = read_param(cfg_.broker_parameters + ".Port");
        if (!h.empty())
            host = h;
        // Only a whole number from 1 to 65535 replaces the port: "8883" does, while "", "0" and
        // "8883x" leave the one from the settings file.
        char* end = nullptr;
        long v = p.empty() ? 0 : std::strtol(p.c_str(), &end, 10);
        if (v > 0 && v < 65536 && end && !*end)
            port = static_cast<int>(v);
    }
    endpoint_ = host + ":" + std::to_string(port);
    // false turns clean session off: the broker keeps the subscription and queues QoS 1 messages
    // for this client id while the device is away.
    mosq_ = mosquitto_new(cfg_.device_id.c_str(), false, this);
    if (!mosq_) {
        logmsg(LOG_ERR, "Cannot make a broker client: %s", std::strerror(errno));
        return schedule_reconnect();
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq_, connect_cb);
    mosquitto_disconnect_callback_set(mosq_, disconnect_cb);
    mosquitto_message_callback_set(mosq_, message_cb);
    int rc = MOSQ_ERR_SUCCESS;
    if (cfg_.tls) {
        // The library expects a null pointer for a setting that is not given, not an empty string.
        rc = mosquitto_tls_set(mosq_, cfg_.ca_file.empty() ? nullptr : cfg_.ca_file.c_str(),
                               cfg_.ca_path.empty() ? nullptr : cfg_.ca_path.c_str(),
                               cfg_.cert_file.empty() ? nullptr : cfg_.cert_file.c_str(),
                               cfg_.key_file.empty() ? nullptr : cfg_.key_file.c_str(), nullptr);
        // The broker's certificate is checked, its name included: there is no setting to skip it.
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_insecure_set(mosq_, false);
        if (rc != MOSQ_ERR_SUCCESS) {
            logmsg(LOG_ERR, "TLS settings refused: %s", mosquitto_strerror(rc));
            return schedule_reconnect();
        }
    }
    // Without a username no credentials are sent, even if a password was read.
    if (!cfg_.username.empty() &&
        mosquitto_username_pw_set(mosq_, cfg_.username.c_str(),
                                  password_.empty() ? nullptr : password_.c_str()) !=
            MOSQ_ERR_SUCCESS)
        return schedule_reconnect();
    // Success here means only that the attempt has begun. The broker's answer arrives in
    // on_connect(), or the deadline set below ends the wait.
    rc = mosquitto_connect_async(mosq_, host.c_str(), port, cfg_.keepalive);
    if (rc != MOSQ_ERR_SUCCESS) {
        logmsg(LOG_WARNING, "Cannot reach the broker at %s: %s", endpoint_.c_str(),
               rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
        return schedule_reconnect();
    }
    connect_deadline_ = now_ms() + cfg_.connect_timeout_ms;
}

// Called with the broker's answer to the connection request. A refusal takes the same path as a
// lost connection, with the back-off; an acceptance is the proof that resolve_pending() needs to
// confirm a pending version.
void Bridge::on_connect(int rc)
{
    if (rc != 0) {
        logmsg(LOG_WARNING, "The broker at %s refused the connection: %s", endpoint_.c_str(),
               mosquitto_connack_string(rc));
        drop_ = true;
        return;
    }
    logmsg(LOG_INFO, "Connected to the broker at %s", endpoint_.c_str());
    connected_ = true;
    connect_deadline_ = 0;
    backoff_ms_ = 0;
    report_dirty_ = true;
    // A retained document cannot overtake the confirmation below: messages are delivered from
    // later reads of the socket, after this callback has returned.
    mosquitto_subscribe(mosq_, nullptr, cfg_.desired_topic().c_str(), 1);
    resolve_pending();
    // resolve_pending() may have committed the queued document, which clears report_dirty_ because
    // this connection is about to be dropped. The report then follows on the next one.
    if (report_dirty_)
        publish_report();
}

// Settles the pending version once a connection stands, also one committed before a restart, since
// its id is in the state file. Confirmed or gone, the outcome is saved and the queued document
// gets its turn. Any other error leaves the version pending, and run() asks again after a second.
void Bridge::resolve_pending()
{
    if (!st_.pending_version)
        return;
    int rc = vantrel_changeset_confirm(nullptr, st_.pending_id);
    if (rc == VANTREL_OK) {
        logmsg(LOG_NOTICE, "Version %llu confirmed: the broker accepted a new connection",
               static_cast<unsigned long long>(st_.pending_version));
        st_.applied = st_.pending_version;
        st_.last = {st_.pending_version, "applied", "", {}};
    } else if (rc == VANTREL_ERR_NOT_FOUND) {
        logmsg(LOG_WARNING,
               "Version %llu was rolled back: no new connection to the broker "
               "within %u s of applying it",
               static_cast<unsigned long long>(st_.pending_version), cfg_.confirm_seconds);
        st_.last = {st_.pending_version,
                    "rolled-back",
                    "no new connection to the broker within " +
                        std::to_string(cfg_.confirm_seconds) + " s of applying it",
                    {}};
    } else {
        logmsg(LOG_WARNING, "Cannot confirm version %llu yet: %s",
               static_cast<unsigned long long>(st_.pending_version), vantrel_strerror(rc));
        confirm_retry_at_ = now_ms() + 1000;
        return;
    }
    confirm_retry_at_ = 0;
    st_.pending_version = 0;
    st_.pending_id = 0;
    // Saved before the queued document is handled, because handle_desired() writes a new pending
    // version into the same fields.
    save();
    report_dirty_ = true;
    if (queued_) {
        std::string next = std::move(*queued_);
        queued_.reset();
        handle_desired(next);
    }
}

// While a version is pending, a new document only replaces queued_: if versions 8 and 9 arrive
// during the window of 7, only 9 is handled afterwards. Starting another commit earlier would
// overwrite the pending id that still has to be confirmed.
void Bridge::on_message(const mosquitto_message* m)
{
    if (!m->topic || cfg_.desired_topic() != m->topic)
        return;
    std::string text(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
    if (st_.pending_version) {
        queued_ = std::move(text); // the latest one, once the pending version is settled
        return;
    }
    handle_desired(text);
    if (report_dirty_)
        publish_report();
}

// Takes one document through parsing, the version check, the allow list and the commit. It ends in
// one of four ways: ignored, refused as a whole, waiting behind someone else's commit, or pending
// until the next connection. The caller must make sure that no version is pending, and must
// publish if report_dirty_ is set afterwards.
void Bridge::handle_desired(const std::string& text)
{
    Desired d;
    std::string error;
    if (!desired_parse(text, cfg_, d, error)) {
        logmsg(LOG_WARNING, "Desired document refused: %s", error.c_str());
        // The version is 0 because none could be relied on. seen does not move, so a corrected
        // document with the same number is still accepted.
        st_.last = {0, "refused", "malformed document: " + error, {}};
        report_dirty_ = true;
        return;
    }
    if (d.version == st_.seen) {
        // Delivered again (retained, or again after a reconnect): handled already.
        logmsg(LOG_INFO, "Desired version %llu delivered again: handled already",
               static_cast<unsigned long long>(d.version));
        return;
    }
    // With seen at 9, version 8 is turned away and appears under "ignored", while last keeps the
    // outcome of the version handled before it.
    if (d.version < st_.seen) {
        ignored_version_ = d.version;
        ignored_reason_ = "stale: version " + std::to_string(st_.seen) + " was handled already";
        logmsg(LOG_INFO, "Desired version %llu ignored: %s",
               static_cast<unsigned long long>(d.version), ignored_reason_.c_str());
        report_dirty_ = true;
        return;
    }
    if (d.version != waiting_version_) {
        waiting_.reset(); // a newer version takes the place of the one that waits
        waiting_version_ = 0;
        waiting_retry_at_ = 0;
    }
    Outcome refused{d.version, "refused", "", {}};
    // Goes through all names instead of stopping at the first refusal, so one report lists
    // everything that has to be changed. An empty allow list matches nothing, so every parameter
    // is refused.
    for (const auto& [name, value] : d.parameters) {
        bool allowed = std::any_of(cfg_.allow.begin(), cfg_.allow.end(),
                                   [&](const std::string& p) { return name_under(name, p); });
        if (!allowed)
            refused.refused.push_back({name, "not among the names the fleet may set"});
        else if (!cfg_.broker_parameters.empty() && !cfg_.fleet_may_set_broker &&
                 name_under(name, cfg_.broker_parameters))
            refused.refused.push_back({name, "the bridge's own broker settings are not settable "
                                             "from the fleet"});
    }
    VantrelChangeSet* cs = nullptr;
    if (refused.refused.empty()) {
        cs = vantrel_changeset_new(nullptr);
        // If the change set could not be made, cs is null and each name is refused with the
        // general failure.
        for (const auto& [name, value] : d.parameters) {
            int rc =
                cs ? vantrel_changeset_set(cs, name.c_str(), value.c_str()) : VANTREL_ERR_FAILED;
            if (rc != VANTREL_OK)
                refused.refused.push_back({name, vantrel_strerror(rc)});
        }
    }
    // Kept for the case where another commit is pending: the version then counts as not seen, or
    // the retry would be dropped as "handled already".
    const uint64_t seen_before = st_.seen;
    // Set for refused versions too, so a redelivery does not run the same checks again. A
    // correction needs a higher version.
    st_.seen = d.version;
    if (!refused.refused.empty()) {
        refused.reason = "nothing applied";
        st_.last = refused;
        vantrel_changeset_free(cs);
        save();
        report_dirty_ = true;
        logmsg(LOG_WARNING, "Desired version %llu refused: %zu names",
               static_cast<unsigned long long>(d.version), refused.refused.size());
        return;
    }
    // The intent first: a restart between commit and save then knows not to apply it again.
    st_.pending_version = d.version;
    st_.pending_id = 0;
    save();
    uint64_t id = 0;
    // A document without parameters has nothing to commit. It counts as applied at once, without a
    // confirmation or a new connection.
    int rc = d.parameters.empty() ? VANTREL_OK
                                  : vantrel_changeset_commit(cs, VANTREL_CHANGESET_CONFIRMED,
                                                             cfg_.confirm_seconds, &id);
    if (rc == VANTREL_ERR_CHANGESET_PENDING) {
        // Another user's confirmed commit holds vantreld: this version is not handled yet.
        st_.pending_version = 0;
        st_.seen = seen_before;
        if (waiting_version_ != d.version)
            logmsg(LOG_NOTICE,
                   "Desired version %llu waits: another user's confirmed commit is pending",
                   static_cast<unsigned long long>(d.version));
        st_.last = {d.version,
                    "waiting",
                    "another user's confirmed commit is pending; applied once it is confirmed "
                    "or rolled back",
                    {}};
        // Keeps the whole text, so that a retry goes through every check again.
        waiting_ = text;
        waiting_version_ = d.version;
        waiting_retry_at_ = now_ms() + 1000;
        vantrel_changeset_free(cs);
        save();
        report_dirty_ = true;
        return;
    }
    waiting_.reset();
    waiting_version_ = 0;
    waiting_retry_at_ = 0;
    if (rc == VANTREL_OK && d.parameters.empty()) {
        st_.pending_version = 0;
        st_.applied = d.version;
        st_.last = {d.version, "applied", "", {}};
    } else if (rc == VANTREL_OK) {
        // Reaches the disk with the save() below. From then on a restarted bridge can still
        // confirm this commit on its first connection.
        st_.pending_id = id;
        logmsg(LOG_NOTICE,
               "Desired version %llu applied as change set %llu; confirmed once a "
               "new broker connection succeeds",
               static_cast<unsigned long long>(d.version), static_cast<unsigned long long>(id));
    } else {
        st_.pending_version = 0;
        refused.reason = std::string("nothing applied: ") + vantrel_strerror(rc);
        // The commit gives just one code, so a validation of the same change set supplies the
        // names and messages for the report. If it finds no faults, only the reason is reported.
        if (rc == VANTREL_ERR_CHANGESET_FAULTS || rc == VANTREL_ERR_CHANGESET_CONFLICT) {
            VantrelChangeSetFaults* faults = nullptr;
            if (vantrel_changeset_validate(cs, &faults) == VANTREL_ERR_CHANGESET_FAULTS && faults)
                for (size_t i = 0; i < faults->count; ++i)
                    refused.refused.push_back({faults->faults[i].name ? faults->faults[i].name : "",
                                               faults->faults[i].message
                                                   ? faults->faults[i].message
                                                   : vantrel_strerror(faults->faults[i].code)});
            vantrel_changeset_faults_free(faults);
        }
        st_.last = refused;
        logmsg(LOG_WARNING, "Desired version %llu refused: %s",
               static_cast<unsigned long long>(d.version), refused.reason.c_str());
    }
    vantrel_changeset_free(cs);
    save();
    report_dirty_ = true;
    // The commit is in force but unconfirmed. run() now replaces the connection without a
    // back-off, as the confirmation window is already running.
    if (st_.pending_version) {
        // Confirmed only by a connection made after the change, with the settings it left.
        drop_ = true;
        reconnect_now_ = true;
        backoff_ms_ = 0;
        // Keeps the callers from reporting over the old connection. on_connect() sets it again for
        // the new one.
        report_dirty_ = false;
    }
}

// Empties waiting_ before handling the text, because handle_desired() fills it again and sets the
// next retry time if the other commit is still pending.
void Bridge::retry_waiting()
{
    waiting_retry_at_ = 0;
    if (!waiting_ || st_.pending_version)
        return;
    std::string text = std::move(*waiting_);
    waiting_.reset();
    handle_desired(text);
    if (report_dirty_)
        publish_report();
}

// The first change starts the delay and later ones join it. With a delay of 500 ms, changes at 0,
// 100 and 400 ms go out in one report at 500 ms; moving the time with each change could hold a
// report back without end.
void Bridge::report_soon()
{
    if (!report_due_)
        report_due_ = now_ms() + cfg_.report_delay_ms;
}

// Sends the whole report each time, never a difference. Without a connection it only leaves the
// dirty mark, and on_connect() publishes later.
void Bridge::publish_report()
{
    report_due_ = 0;
    if (!connected_) {
        report_dirty_ = true;
        return;
    }
    Report r;
    r.applied = st_.applied;
    r.last = st_.last;
    r.ignored_version = ignored_version_;
    r.ignored_reason = ignored_reason_;
    // insert keeps an entry that is already there, so if both back ends hold a name, the one with
    // the lower index is reported.
    for (const auto& side : values_)
        r.values.insert(side.begin(), side.end());
    std::string doc = report_json(cfg_, r);
    // QoS 1 and retained: the broker keeps the latest report for subscribers that come later, also
    // while the device is offline.
    int rc = mosquitto_publish(mosq_, nullptr, cfg_.reported_topic().c_str(),
                               static_cast<int>(doc.size()), doc.data(), 1, true);
    report_dirty_ = rc != MOSQ_ERR_SUCCESS;
}

// Takes all the events that are ready and applies them to the maps, then asks for one delayed
// report however many there were.
void Bridge::drain_watch()
{
    if (!watch_)
        return;
    VantrelWatchEvent ev;
    int err = 0;
    bool changed = false;
    while (vantrel_watch_next(watch_, &ev, &err) == 1) {
        // ev.backend indexes three arrays below, so anything outside them is skipped.
        if (ev.backend < 0 || ev.backend >= VANTREL_WATCH_BACKENDS)
            continue;
        // vantreld's stream moved: a roll-back, or the commit that held it, may be done.
        if (waiting_ && ev.backend == VANTREL_WATCH_LEGACY)
            waiting_retry_at_ = now_ms();
        auto& values = values_[ev.backend];
        // Removes the name itself and everything below it: "root.A" takes "root.A.1.B" along but
        // leaves "root.AB".
        auto erase_below = [&](const char* name) {
            std::string n = name ? name : "";
            for (auto it = values.begin(); it != values.end();)
                it = name_under(it->first, n) ? values.erase(it) : std::next(it);
        };
        switch (ev.kind) {
        // The first value after a finished snapshot opens a new one and clears what was collected
        // before.
        case VANTREL_WATCH_VALUE:
            if (!in_snapshot_[ev.backend]) {
                in_snapshot_[ev.backend] = true;
                snapshot_[ev.backend].clear();
            }
            if (ev.name)
                snapshot_[ev.backend][ev.name] = ev.value ? ev.value : "";
            break;
        case VANTREL_WATCH_SNAPSHOT_END:
            // Replaces the map as a whole, so names missing from the new snapshot disappear. A
            // snapshot without values empties it.
            values = std::move(snapshot_[ev.backend]);
            // A moved-from map has unspecified contents, so it is cleared before the next use.
            snapshot_[ev.backend].clear();
            in_snapshot_[ev.backend] = false;
            changed = true;
            break;
        case VANTREL_WATCH_SET:
            if (ev.name)
                values[ev.name] = ev.value ? ev.value : "";
            changed = true;
            break;
        case VANTREL_WATCH_CREATE:
            for (size_t i = 0; i < ev.count; ++i)
                values[ev.names[i]] = ev.values[i] ? ev.values[i] : "";
            changed = true;
            break;
        case VANTREL_WATCH_DELETE:
            erase_below(ev.name);
            changed = true;
            break;
        // Removes exactly the names listed, not those below them, unlike a delete.
        case VANTREL_WATCH_INVALIDATE:
            for (size_t i = 0; i < ev.count; ++i)
                values.erase(ev.names[i]);
            changed = true;
            break;
        default:
            break;
        }
    }
    if (changed)
        report_soon();
}

// Each round first acts on flags and due timers, then sleeps until the next timer or event, then
// serves the descriptors. What those set is acted on at the top of the next round, outside any
// callback. Returns 0 after a signal and 1 if poll fails.
int Bridge::run()
{
    while (!stop_) {
        if (drop_) {
            drop_ = false;
            // Right after a commit the new connection is made at once; any later attempt
            // waits its turn, so a broker that refuses is not asked in a tight loop.
            if (reconnect_now_) {
                reconnect_now_ = false;
                connect_now();
            } else {
                schedule_reconnect();
            }
        }
        int64_t now = now_ms();
        // Covers a broker that takes the TCP connection but never answers, which no socket error
        // would end.
        if (connect_deadline_ && !connected_ && now >= connect_deadline_) {
            logmsg(LOG_WARNING, "No answer from the broker at %s within %d ms", endpoint_.c_str(),
                   cfg_.connect_timeout_ms);
            schedule_reconnect();
        }
        if (!mosq_ && reconnect_at_ && now >= reconnect_at_)
            connect_now();
        if (connected_ && confirm_retry_at_ && now >= confirm_retry_at_)
            resolve_pending();
        if (connected_ && waiting_retry_at_ && now >= waiting_retry_at_)
            retry_waiting();
        if (report_due_ && now >= report_due_)
            publish_report();
        // Publishes changes of state at once, unless a delayed report is already due, which will
        // carry them too.
        if (connected_ && report_dirty_ && !report_due_)
            publish_report();

        // Sleeps for a second at most, so that mosquitto_loop_misc() below runs often enough for
        // the keepalive.
        int64_t next = now + 1000;
        // The retry time counts only while connected. retry_waiting() does not run otherwise, and
        // an overdue time would make the timeout 0 round after round.
        for (int64_t t : {connect_deadline_, reconnect_at_, report_due_, confirm_retry_at_,
                          connected_ ? waiting_retry_at_ : 0})
            if (t)
                next = std::min(next, t);
        pollfd fds[3];
        nfds_t n = 0;
        fds[n++] = {signal_fd_, POLLIN, 0};
        int wfd = watch_ ? vantrel_watch_fd(watch_) : -1;
        if (wfd >= 0)
            fds[n++] = {wfd, POLLIN, 0};
        int mfd = mosq_ ? mosquitto_socket(mosq_) : -1;
        // Write readiness is asked for only when the library has output waiting. A socket is
        // nearly always writable, so a constant POLLOUT would wake the loop without pause.
        if (mfd >= 0)
            fds[n++] = {
                mfd, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0};
        int timeout = static_cast<int>(std::max<int64_t>(0, next - now));
        if (poll(fds, n, timeout) < 0 && errno != EINTR) {
            logmsg(LOG_ERR, "poll: %s", std::strerror(errno));
            return 1;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].fd == signal_fd_ && (fds[i].revents & POLLIN)) {
                signalfd_siginfo si{};
                // The descriptor does not block, so a read that finds nothing fails and is passed
                // over.
                if (read(signal_fd_, &si, sizeof si) == sizeof si &&
                    (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT)) {
                    logmsg(LOG_INFO, "Signal %u: stopping", si.ssi_signo);
                    stop_ = true;
                }
            } else if (fds[i].fd == wfd && fds[i].revents) {
                drain_watch();
            } else if (fds[i].fd == mfd && mosq_) {
                int rc = MOSQ_ERR_SUCCESS;
                // Errors and hang-ups go through a read as well, so that the library finds the
                // failure and returns its code.
                if (fds[i].revents & (POLLIN | POLLERR | POLLHUP))
                    rc = mosquitto_loop_read(mosq_, 1);
                if (rc == MOSQ_ERR_SUCCESS && (fds[i].revents & POLLOUT))
                    rc = mosquitto_loop_write(mosq_, 1);
                // A failed TLS handshake or a reset ends here, not always in a callback.
                if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_CONN_PENDING)
                    connection_ended(rc);
            }
        }
        if (mosq_) {
            // Sends the keepalive pings and notices a missing answer. During an attempt "no
            // connection" is to be expected, and connect_deadline_ bounds that phase instead.
            int rc = mosquitto_loop_misc(mosq_);
            if (rc == MOSQ_ERR_NO_CONN && !connect_deadline_)
                drop_ = true;
        }
        // Without a descriptor nothing can wake the loop for the watch, so it is drained every
        // round, about once a second when all is quiet.
        if (watch_ && wfd < 0)
            drain_watch();
    }
    // Sends a last report if one is due and says goodbye with a DISCONNECT. A pending version
    // stays in the state file for the next start to settle.
    if (mosq_ && connected_) {
        if (report_dirty_)
            publish_report();
        mosquitto_disconnect(mosq_);
        mosquitto_loop_write(mosq_, 1);
    }
    vt::daemon::notify_stopping();
    return 0;
}

void usage(FILE* out)
{
    std::fputs("Usage: vantrel-twin [OPTION...]\n"
               "The device's desired and reported configuration on a fleet's MQTT broker.\n\n"
               "  -c, --config=FILE      settings (default /etc/vantrel-twin/twin.conf)\n"
               "  -l, --log-level=LEVEL  error, warning, notice, info (default) or debug\n"
               "  -e, --stderr           log to standard error instead of the system log\n"
               "  -h, --help             show this help and exit\n"
               "      --version          show the version and exit\n",
               out);
}

} // namespace
} // namespace vt::twin

int main(int argc, char** argv)
{
    using namespace vt::twin;
    std::string config_path = "/etc/vantrel-twin/twin.conf";
    int level = LOG_INFO;
    auto target = LogTarget::Syslog;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Accepts "--config=FILE", "-c FILE" and "--config FILE", stepping i over the separate
        // value. Without a value it returns null, and the argument ends up as unknown below.
        auto value = [&](const char* shortname, const char* longname) -> const char* {
            std::string l = std::string(longname) + "=";
            if (a.rfind(l, 0) == 0)
                return argv[i] + l.size();
            if ((a == shortname || a == longname) && i + 1 < argc)
                return argv[++i];
            return nullptr;
        };
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("vantrel-twin %s\n", VANTREL_VERSION);
            return 0;
        }
        if (a == "-e" || a == "--stderr") {
            target = LogTarget::Stderr;
        } else if (const char* c = value("-c", "--config")) {
            config_path = c;
        } else if (const char* l = value("-l", "--log-level")) {
            level = log_level_from_name(l);
            if (level < 0) {
                std::fprintf(stderr, "vantrel-twin: unknown log level %s\n", l);
                return 2;
            }
        } else {
            std::fprintf(stderr, "vantrel-twin: unknown argument %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    log_setup(target, level);

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    // Must come before signalfd: a signal that is not blocked takes its default action and ends
    // the process without the final report.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    // A write to a connection the broker has closed would otherwise kill the process; now it fails
    // with an error that the loop handles.
    signal(SIGPIPE, SIG_IGN);
    int sfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) {
        logmsg(LOG_ERR, "signalfd: %s", std::strerror(errno));
        return 1;
    }

    Config config;
    std::string error;
    if (!config_load(config_path, config, error)) {
        logmsg(LOG_ERR, "%s", error.c_str());
        return 1;
    }
    mosquitto_lib_init();
    int status = 1;
    {
        // The inner scope destroys the bridge, and with it the mosquitto client, before
        // mosquitto_lib_cleanup() runs.
        Bridge bridge(config);
        if (bridge.start(sfd)) {
            // Readiness does not wait for the broker: a device that is offline still counts as
            // started and keeps trying.
            vt::daemon::notify_ready("bridging " + config.device_id);
            status = bridge.run();
        }
    }
    mosquitto_lib_cleanup();
    close(sfd);
    return status;
}
