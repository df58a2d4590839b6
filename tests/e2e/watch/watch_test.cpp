// The watch against the real vantreld: a stream is a snapshot at S and then every change after
// S; a stopped subscriber costs its writers nothing and loses nothing without a gap; a restarted
// daemon is a new epoch with values read afresh; a name the subscriber may not read never shows;
// a token resumes while the ring holds it. Against a daemon that does not know the request the
// stream polls, and the request is sent once.
#include "harness/fake_legacy_daemon.h"
#include "harness/process.h"
#include "harness/sandbox.h"
#include "harness/timeouts.h"
#include "harness/vantreld_daemon.h"

#include <vantrel/changeset.h>
#include <vantrel/legacy.h>
#include <vantrel/watch.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <grp.h>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using vt::harness::FakeLegacyDaemon;
using vt::harness::legacy_answer;
using vt::test::Daemon;
using vt::test::RawClient;
using vt::test::set_request;

namespace {

constexpr unsigned kStatusOk = 0;
constexpr unsigned kCmdSubscribe = 11;
constexpr unsigned kCmdNameValueList = 9;

// An event with its strings copied.
struct Ev {
    int kind = 0;
    uint64_t epoch = 0, first = 0, last = 0;
    uint32_t merged = 0;
    unsigned flags = 0, reason = 0;
    std::string name, value, old;
    bool has_old = false;
    uint32_t uid = 0, pid = 0;
    uint64_t tag = 0;
};

// A watch and everything it delivered, with the values it implies: the snapshot, then each
// event applied; a gap or a refused resume starts the values again from the snapshot after it.
class Stream {
  public:
    Stream(std::vector<std::string> prefixes, VantrelWatchOptions options = {}, unsigned flags = 0)
    {
        std::vector<const char*> p;
        for (const auto& s : prefixes)
            p.push_back(s.c_str());
        int err = 1;
        w_ = flags ? vantrel_watch_new_flags(p.data(), p.size(), &options, flags, &err)
                   : vantrel_watch_new(p.data(), p.size(), &options, &err);
        EXPECT_NE(w_, nullptr);
        EXPECT_EQ(err, 0);
    }
    ~Stream() { vantrel_watch_free(w_); }
    VantrelWatch* get() { return w_; }

    // Takes events until pred holds over what arrived, or fails after timeout.
    ::testing::AssertionResult wait(const std::function<bool()>& pred, const char* what,
                                    std::chrono::milliseconds timeout = 20s)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!pred()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                std::string kinds;
                for (const Ev& e : events)
                    kinds += std::string(" ") + vantrel_watch_kind_name(e.kind);
                return ::testing::AssertionFailure()
                       << "no " << what << " within " << timeout.count() << " ms; " << events.size()
                       << " events:" << kinds;
            }
            if (vantrel_watch_wait(w_, static_cast<int>(left.count())) == 1)
                take();
        }
        return ::testing::AssertionSuccess();
    }
    void take()
    {
        VantrelWatchEvent e;
        while (vantrel_watch_next(w_, &e, nullptr) == 1) {
            Ev v;
            v.kind = e.kind;
            v.epoch = e.epoch;
            v.first = e.seq_first;
            v.last = e.seq_last;
            v.merged = e.merged;
            v.flags = e.flags;
            v.reason = e.reason;
            v.name = e.name ? e.name : "";
            v.value = e.value ? e.value : "";
            v.has_old = e.old_value != nullptr;
            v.old = e.old_value ? e.old_value : "";
            v.uid = e.origin_uid;
            v.pid = e.origin_pid;
            v.tag = e.origin_tag;
            apply(v);
            events.push_back(v);
        }
    }
    size_t count(int kind) const
    {
        size_t n = 0;
        for (const Ev& e : events)
            n += e.kind == kind;
        return n;
    }
    bool has(int kind) const { return count(kind) > 0; }

    std::vector<Ev> events;
    std::map<std::string, std::string> values; // as the stream says they are
    bool in_snapshot = false;
    size_t snapshots = 0;
    std::vector<std::string> chain_faults; // sets whose old value is not the value before

  private:
    void apply(const Ev& e)
    {
        switch (e.kind) {
        case VANTREL_WATCH_GAP:
        case VANTREL_WATCH_RESUME_REFUSED:
        case VANTREL_WATCH_POLLING:
            values.clear();
            in_snapshot = true;
            break;
        case VANTREL_WATCH_VALUE:
            in_snapshot = true;
            values[e.name] = e.value;
            break;
        case VANTREL_WATCH_SNAPSHOT_END:
            in_snapshot = false;
            ++snapshots;
            break;
        case VANTREL_WATCH_SET:
            if (e.has_old && values.count(e.name) && values[e.name] != e.old)
                chain_faults.push_back(e.name + ": old " + e.old + ", held " + values[e.name]);
            values[e.name] = e.value;
            break;
        default:
            break;
        }
    }
    VantrelWatch* w_ = nullptr;
};

std::string defs_file(int names, const std::string& extra = {})
{
    std::string text = "[group root.W accessControl=\":3\"]\n";
    for (int i = 0; i < names; ++i)
        text += "N" + std::to_string(i) + " int \"0\"\n";
    text += "Done int \"0\"\n" + extra;
    const std::string path = vt::harness::make_temp_dir("defs") + "/watch.defs";
    vt::harness::write_file(path, text);
    return path;
}

std::string name_of(int i)
{
    return "root.W.N" + std::to_string(i);
}

// Sends the frames pipelined, batch by batch, and checks every answer's status.
void send_all(RawClient& c, const std::vector<std::string>& frames, size_t batch = 200)
{
    for (size_t i = 0; i < frames.size(); i += batch) {
        std::string bytes;
        const size_t end = std::min(frames.size(), i + batch);
        for (size_t k = i; k < end; ++k)
            bytes += frames[k];
        ASSERT_TRUE(c.send(bytes));
        for (size_t k = i; k < end; ++k) {
            std::string payload;
            ASSERT_TRUE(c.receive(&payload)) << "answer " << k;
            ASSERT_EQ(static_cast<unsigned char>(payload[0]), kStatusOk) << "answer " << k;
        }
    }
}

// A fresh read of every value below group, through the library's legacy client.
std::map<std::string, std::string> fresh_read(const char* group)
{
    Options o;
    legacy_cli_resetOptions(&o);
    int err = 1;
    NameValueList* list = legacy_cli_getNameValueList(group, &o, &err);
    std::map<std::string, std::string> out;
    EXPECT_EQ(err, 0);
    if (!list)
        return out;
    std::string_view text = list->cursor ? list->cursor : "";
    while (!text.empty()) {
        const size_t end = text.find('\x01');
        const std::string_view entry = text.substr(0, end);
        const size_t eq = entry.find('=');
        out[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    legacy_cli_cleanupNameValueList(list);
    return out;
}

} // namespace

TEST(WatchStream, SnapshotThenEveryChangeWithoutAWindow)
{
    Daemon daemon({defs_file(50)});
    ASSERT_TRUE(daemon.ready()) << daemon.output();
    // Writes run before, while and after the subscription is made.
    std::thread writer([] {
        RawClient c;
        std::vector<std::string> frames;
        for (int i = 1; i <= 3000; ++i)
            frames.push_back(set_request(name_of(i % 50), std::to_string(i)));
        send_all(c, frames, 20);
    });
    Stream s({"root.W"});
    writer.join();
    std::map<std::string, std::string> expected;
    for (int i = 2951; i <= 3000; ++i)
        expected[name_of(i % 50)] = std::to_string(i);
    ASSERT_TRUE(s.wait(
        [&] {
            for (auto& [name, value] : expected)
                if (s.values[name] != value)
                    return false;
            return true;
        },
        "final values"));
    EXPECT_TRUE(s.chain_faults.empty()) << s.chain_faults.front();
    EXPECT_EQ(s.count(VANTREL_WATCH_GAP), 0u);
    EXPECT_EQ(s.snapshots, 1u);
    // Ordered: after the snapshot at S, sequence numbers only grow.
    uint64_t last = 0;
    for (const Ev& e : s.events) {
        EXPECT_GE(e.last, last) << vantrel_watch_kind_name(e.kind) << " " << e.name;
        last = e.last;
    }
}

TEST(WatchStream, OnlyRealChangesEachWithItsWriterAndTag)
{
    Daemon daemon({defs_file(2)});
    ASSERT_TRUE(daemon.ready()) << daemon.output();
    Stream s({"root.W.N0", "root.W.Done"});
    ASSERT_TRUE(s.wait([&] { return s.snapshots == 1; }, "snapshot"));
    uint64_t own_tag = 0;
    int err = 1;
    ASSERT_EQ(vantrel_watch_client_tag(VANTREL_WATCH_LEGACY, &own_tag, &err), 1);
    EXPECT_EQ(err, 0);
    Options o;
    legacy_cli_resetOptions(&o);
    for (const char* v : {"7", "7", "8", "8"}) {
        legacy_cli_setCustomParam("root.W.N0", v, &o, &err);
        ASSERT_EQ(err, 0);
    }
    RawClient other; // a second writer: another connection, another tag
    send_all(other, {set_request("root.W.N1", "5"), set_request("root.W.Done", "1")});
    ASSERT_TRUE(s.wait([&] { return s.values["root.W.Done"] == "1"; }, "the last write"));
    std::vector<Ev> sets;
    for (const Ev& e : s.events)
        if (e.kind == VANTREL_WATCH_SET)
            sets.push_back(e);
    ASSERT_EQ(sets.size(), 3u); // 7 and 8 on N0 once each; N1 is outside the prefixes
    EXPECT_EQ(sets[0].value, "7");
    EXPECT_EQ(sets[0].old, "0");
    EXPECT_EQ(sets[1].value, "8");
    EXPECT_EQ(sets[1].old, "7");
    for (int i : {0, 1}) {
        EXPECT_TRUE(sets[i].flags & VANTREL_WATCH_HAS_ORIGIN);
        EXPECT_EQ(sets[i].tag, own_tag);
        EXPECT_EQ(sets[i].pid, static_cast<uint32_t>(getpid()));
        EXPECT_EQ(sets[i].uid, getuid());
    }
    EXPECT_NE(sets[2].tag, own_tag);
    EXPECT_EQ(sets[2].last, sets[1].last + 2) << "N1's change is numbered, not a gap";
}

// Change-set markers: a watch that asks for them gets, after a change set's events, a marker with
// the id the commit answered, what became of it and the numbers of its events; a confirmed
// commit cancelled is followed by its roll-back's events and a "rolled back" marker of the same
// id. A watch that does not ask sees the same events and no marker.
TEST(WatchChangeSets, MarkersFollowTheirEventsOnlyForThoseWhoAsk)
{
    Daemon daemon({defs_file(3)});
    ASSERT_TRUE(daemon.ready()) << daemon.output();
    int err = 0;
    const char* root = "root.W";
    EXPECT_EQ(vantrel_watch_new_flags(&root, 1, nullptr, 2u, &err), nullptr) << "unknown flag";
    EXPECT_EQ(err, VANTREL_ERR_FAILED);
    VantrelWatchOptions legacy{};
    legacy.backends = 1u << VANTREL_WATCH_LEGACY;
    Stream marked({"root.W"}, legacy, VANTREL_WATCH_WANT_CHANGESETS);
    Stream plain({"root.W"}, legacy);
    ASSERT_TRUE(marked.wait([&] { return marked.snapshots == 1; }, "snapshot"));
    ASSERT_TRUE(plain.wait([&] { return plain.snapshots == 1; }, "snapshot"));

    const auto commit = [](const std::vector<std::pair<const char*, const char*>>& sets,
                           unsigned flags, unsigned seconds) {
        VantrelChangeSet* cs = vantrel_changeset_new(nullptr);
        uint64_t id = 0;
        for (const auto& [name, value] : sets)
            EXPECT_EQ(vantrel_changeset_set(cs, name, value), VANTREL_OK) << name;
        EXPECT_EQ(vantrel_changeset_commit(cs, flags, seconds, &id), VANTREL_OK);
        vantrel_changeset_free(cs);
        return id;
    };
    const uint64_t first_id = commit({{"root.W.N0", "1"}, {"root.W.N1", "2"}}, 0, 0);
    ASSERT_NE(first_id, 0u);
    const uint64_t pending_id = commit({{"root.W.N2", "3"}}, VANTREL_CHANGESET_CONFIRMED, 60);
    ASSERT_NE(pending_id, 0u);
    ASSERT_EQ(vantrel_changeset_cancel(nullptr, pending_id), VANTREL_OK);
    Options o;
    legacy_cli_resetOptions(&o);
    legacy_cli_setCustomParam("root.W.Done", "1", &o, &err); // one set of no change set
    ASSERT_EQ(err, 0);
    for (Stream* s : {&marked, &plain})
        ASSERT_TRUE(s->wait([&] { return s->values["root.W.Done"] == "1"; }, "the last write"));

    const auto hex = [](uint64_t id) {
        char b[17];
        std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(id));
        return std::string(b);
    };
    struct Marker {
        uint64_t id;
        unsigned result;
        std::vector<std::string> sets; // the events it closes, as NAME=VALUE
    };
    const Marker expected[] = {
        {first_id, VANTREL_WATCH_CHANGESET_COMMITTED, {"root.W.N0=1", "root.W.N1=2"}},
        {pending_id, VANTREL_WATCH_CHANGESET_COMMITTED, {"root.W.N2=3"}},
        {pending_id, VANTREL_WATCH_CHANGESET_ROLLED_BACK, {"root.W.N2=0"}},
    };
    // The marked stream: each marker right after the sets it closes, which its range covers.
    std::vector<Ev> since;
    size_t seen = 0;
    for (const Ev& e : marked.events) {
        if (e.kind == VANTREL_WATCH_SET) {
            since.push_back(e);
            continue;
        }
        if (e.kind != VANTREL_WATCH_CHANGESET)
            continue;
        ASSERT_LT(seen, std::size(expected)) << "a marker more: " << e.name;
        const Marker& m = expected[seen++];
        SCOPED_TRACE("marker " + std::to_string(seen));
        EXPECT_EQ(e.name, hex(m.id));
        EXPECT_EQ(e.reason, m.result);
        ASSERT_EQ(since.size(), m.sets.size());
        EXPECT_EQ(e.merged, m.sets.size());
        for (size_t i = 0; i < since.size(); ++i) {
            EXPECT_EQ(since[i].name + "=" + since[i].value, m.sets[i]);
            EXPECT_GE(since[i].first, e.first);
            EXPECT_LE(since[i].last, e.last);
        }
        EXPECT_EQ(e.last - e.first + 1, m.sets.size());
        if (m.result == VANTREL_WATCH_CHANGESET_COMMITTED) {
            EXPECT_TRUE(e.flags & VANTREL_WATCH_HAS_ORIGIN);
            EXPECT_EQ(e.pid, static_cast<uint32_t>(getpid()));
            EXPECT_EQ(e.uid, getuid());
        }
        since.clear();
    }
    EXPECT_EQ(seen, std::size(expected));
    ASSERT_EQ(since.size(), 1u) << "the last set belongs to no change set";
    EXPECT_EQ(since[0].name, "root.W.Done");
    // The plain stream: the same sets, no marker.
    EXPECT_EQ(plain.count(VANTREL_WATCH_CHANGESET), 0u);
    EXPECT_EQ(plain.count(VANTREL_WATCH_SET), marked.count(VANTREL_WATCH_SET));
    EXPECT_STREQ(vantrel_watch_kind_name(VANTREL_WATCH_CHANGESET), "changeset");
}

// vantrelclient watch prints a change set's marker only with --changesets: "changeset legacy
// ID committed seq A-B (N events)" after the change set's own lines.
TEST(WatchChangeSets, TheClientPrintsMarkersOnlyWhenAsked)
{
    Daemon daemon({defs_file(2)});
    ASSERT_TRUE(daemon.ready()) << daemon.output();
    const std::string client = vt::harness::binary_path("vantrelclient");
    auto marked = vt::harness::Process::start({client, "watch", "--changesets", "root.W"});
    auto plain = vt::harness::Process::start({client, "watch", "root.W"});
    const auto until = [](vt::harness::Process& p, const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + vt::harness::scaled(30s);
        while (p.output().find(text) == std::string::npos)
            if (std::chrono::steady_clock::now() > end)
                return false;
            else
                std::this_thread::sleep_for(5ms); // polling a file for a condition, bounded
        return true;
    };
    for (auto* p : {marked.get(), plain.get()})
        ASSERT_TRUE(until(*p, "snapshot-end")) << p->output();
    VantrelChangeSet* cs = vantrel_changeset_new(nullptr);
    ASSERT_EQ(vantrel_changeset_set(cs, "root.W.N0", "4"), VANTREL_OK);
    ASSERT_EQ(vantrel_changeset_set(cs, "root.W.N1", "5"), VANTREL_OK);
    uint64_t id = 0;
    ASSERT_EQ(vantrel_changeset_commit(cs, 0, 0, &id), VANTREL_OK);
    vantrel_changeset_free(cs);
    RawClient c;
    send_all(c, {set_request("root.W.Done", "1")});
    for (auto* p : {marked.get(), plain.get()})
        ASSERT_TRUE(until(*p, "root.W.Done=1")) << p->output();
    char marker[64];
    std::snprintf(marker, sizeof marker, "changeset legacy %016llx committed seq ",
                  static_cast<unsigned long long>(id));
    const std::string out = marked->output();
    const size_t at = out.find(marker);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.find(" (2 events) by uid ", at), std::string::npos) << out;
    EXPECT_LT(out.find("root.W.N1=5"), at) << "the marker comes after its change set's lines";
    EXPECT_GT(out.find("root.W.Done=1"), at);
    EXPECT_EQ(plain->output().find("changeset"), std::string::npos) << plain->output();
    EXPECT_NE(plain->output().find("root.W.N1=5"), std::string::npos) << plain->output();
    EXPECT_TRUE(vt::harness::ended_cleanly(*marked));
    EXPECT_TRUE(vt::harness::ended_cleanly(*plain));
}

// A subscriber stopped with SIGSTOP (vantrelclient watch, a process of its own) while many sets
// hit: the writers' answers keep coming, and after SIGCONT every write is in its stream, inside
// coalesced sets, or the stream has one gap and the values after it equal a fresh read.
struct StoppedCase {
    const char* label;
    const char* queue; // --watch-queue
    bool gap;
};

class WatchStopped : public ::testing::TestWithParam<StoppedCase> {};

TEST_P(WatchStopped, LosesNothingWithoutOneGap)
{
    constexpr int kNames = 1000;
    constexpr int kSets = 100000;
    Daemon daemon({defs_file(kNames)}, std::string(), {"--watch-queue", GetParam().queue});
    ASSERT_TRUE(daemon.ready()) << daemon.output();
    auto watcher =
        vt::harness::Process::start({vt::harness::binary_path("vantrelclient"), "watch", "root.W"});
    const auto until = [&](const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (watcher->output().find(text) == std::string::npos)
            if (std::chrono::steady_clock::now() > end)
                return false;
            else
                std::this_thread::sleep_for(5ms); // polling a file for a condition, bounded
        return true;
    };
    ASSERT_TRUE(until("snapshot-end")) << watcher->output();
    ASSERT_EQ(kill(watcher->pid(), SIGSTOP), 0);
    std::vector<std::string> frames;
    std::vector<int> writes(kNames, 0);
    for (int i = 1; i <= kSets; ++i) {
        frames.push_back(set_request(name_of(i % kNames), std::to_string(i)));
        ++writes[i % kNames];
    }
    RawClient c;
    send_all(c, frames);
    send_all(c, {set_request("root.W.Done", "1")});
    ASSERT_EQ(kill(watcher->pid(), SIGCONT), 0);
    ASSERT_TRUE(until("root.W.Done=1")) << watcher->output().substr(0, 2000);
    EXPECT_TRUE(vt::harness::ended_cleanly(*watcher));

    // The stream as printed: "KIND legacy NAME=VALUE ... (N changes)".
    std::istringstream lines(watcher->output());
    std::string line;
    std::map<std::string, std::string> values;
    std::map<std::string, long> merged;
    int gaps = 0;
    bool after_gap = false;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind, backend, nv;
        words >> kind >> backend >> nv;
        if (kind == "gap") {
            ++gaps;
            after_gap = true;
            values.clear();
            continue;
        }
        if (kind != "set" && kind != "value")
            continue;
        const size_t eq = nv.find('=');
        values[nv.substr(0, eq)] = nv.substr(eq + 1);
        if (kind == "set" && !after_gap) {
            long n = 1;
            if (line.find(" changes)") != std::string::npos)
                n = std::stol(line.substr(line.rfind('(') + 1));
            merged[nv.substr(0, eq)] += n;
        }
    }
    EXPECT_EQ(gaps, GetParam().gap ? 1 : 0) << watcher->output().substr(0, 3000);
    const auto fresh = fresh_read("root.W");
    for (int i = 0; i < kNames; ++i)
        EXPECT_EQ(values[name_of(i)], fresh.at(name_of(i))) << name_of(i);
    if (!GetParam().gap) {
        for (int i = 0; i < kNames; ++i)
            EXPECT_EQ(merged[name_of(i)], writes[i]) << "changes of " << name_of(i);
    }
}

INSTANTIATE_TEST_SUITE_P(Queue, WatchStopped,
                         ::testing::Values(StoppedCase{"OverflowGivesOneGap", "100", true},
                                           StoppedCase{"CoalescedWithinItsQueue", "4096", false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(WatchRestart, KillNineGivesANewEpochAndValuesReadAfresh)
{
    const std::string defs = defs_file(5);
    Daemon daemon({defs});
    ASSERT_TRUE(daemon.ready()) << daemon.output();
    Stream s({"root.W"});
    ASSERT_TRUE(s.wait([&] { return s.snapshots == 1; }, "snapshot"));
    const uint64_t first_epoch = s.events.front().epoch;
    ASSERT_EQ(s.events.front().kind, VANTREL_WATCH_EPOCH);
    RawClient c;
    send_all(c, {set_request("root.W.N1", "11", 0, 0, 1), set_request("root.W.N2", "22")});
    ASSERT_TRUE(s.wait([&] { return s.values["root.W.N2"] == "22"; }, "the sets"));
    daemon.stop(SIGKILL);
    daemon.restart();
    ASSERT_TRUE(daemon.ready()) << daemon.output();
    ASSERT_TRUE(s.wait([&] { return s.snapshots == 2; }, "a snapshot of the new run"));
    std::vector<uint64_t> epochs;
    for (const Ev& e : s.events)
        if (e.kind == VANTREL_WATCH_EPOCH)
            epochs.push_back(e.epoch);
    ASSERT_EQ(epochs.size(), 2u);
    EXPECT_NE(epochs[1], epochs[0]);
    EXPECT_EQ(s.count(VANTREL_WATCH_RESUME_REFUSED), 1u);
    for (const Ev& e : s.events) {
        if (e.kind == VANTREL_WATCH_RESUME_REFUSED) {
            EXPECT_EQ(e.reason, VANTREL_WATCH_REFUSED_OTHER_EPOCH);
        }
    }
    // The synced value survived, the unsynced one did not: the stream says what a read says.
    EXPECT_EQ(s.values, fresh_read("root.W"));
    EXPECT_EQ(s.values["root.W.N1"], "11");
    RawClient again;
    send_all(again, {set_request("root.W.N3", "33")});
    ASSERT_TRUE(s.wait([&] { return s.values["root.W.N3"] == "33"; }, "a set after the restart"));
    EXPECT_NE(s.events.back().epoch, first_epoch);
}

TEST(WatchRights, ANameTheSubscriberMayNotReadNeverShows)
{
    const std::string extra = "[group root.Secret accessControl=\"admin:3\"]\nKey int \"0\"\n"
                              "[group root.Open accessControl=\":3\"]\nPin string \"x\" "
                              "type=\"writeonly\"\nLevel int \"0\"\n";
    Daemon daemon({defs_file(1, extra)});
    ASSERT_TRUE(daemon.ready()) << daemon.output();
    VantrelWatchOptions as_other{};
    as_other.as_user = 1;
    as_other.uid = 4242;
    as_other.gid = 4242;
    Stream other({"root"}, as_other);
    Stream root({"root"});
    ASSERT_TRUE(other.wait([&] { return other.snapshots == 1; }, "snapshot"));
    ASSERT_TRUE(root.wait([&] { return root.snapshots == 1; }, "snapshot"));
    EXPECT_EQ(other.values.count("root.Secret.Key"), 0u);
    EXPECT_EQ(root.values.count("root.Secret.Key"), 1u);
    EXPECT_EQ(other.values["root.Open.Pin"], "*****");
    EXPECT_EQ(root.values["root.Open.Pin"], "*****");
    RawClient c;
    send_all(c, {set_request("root.Secret.Key", "9"), set_request("root.Open.Pin", "1234"),
                 set_request("root.Open.Level", "3")});
    for (Stream* s : {&other, &root})
        ASSERT_TRUE(s->wait([&] { return s->values["root.Open.Level"] == "3"; }, "the last set"));
    ASSERT_TRUE(root.wait([&] { return root.values["root.Secret.Key"] == "9"; }, "Key"));
    for (const Ev& e : other.events)
        EXPECT_NE(e.name, "root.Secret.Key");
    for (Stream* s : {&other, &root})
        for (const Ev& e : s->events)
            if (e.name == "root.Open.Pin" && e.kind == VANTREL_WATCH_SET) {
                EXPECT_EQ(e.value, "*****");
                EXPECT_TRUE(e.flags & VANTREL_WATCH_MASKED);
            }
}

TEST(WatchResume, FromATokenAndRefusedOnceTheRingHasMovedOn)
{
    Daemon daemon({defs_file(3)}, std::string(), {"--watch-ring", "8"});
    ASSERT_TRUE(daemon.ready()) << daemon.output();
    VantrelWatchToken token{};
    {
        Stream s({"root.W"});
        ASSERT_TRUE(s.wait([&] { return s.snapshots == 1; }, "snapshot"));
        ASSERT_EQ(vantrel_watch_token(s.get(), VANTREL_WATCH_LEGACY, &token), 1);
    }
    RawClient c;
    send_all(c, {set_request("root.W.N0", "1"), set_request("root.W.N1", "2"),
                 set_request("root.W.N0", "3")});
    VantrelWatchOptions resume{};
    resume.resume[VANTREL_WATCH_LEGACY] = token;
    {
        Stream s({"root.W"}, resume);
        ASSERT_TRUE(s.wait([&] { return s.count(VANTREL_WATCH_SET) == 3; }, "three sets"));
        EXPECT_EQ(s.count(VANTREL_WATCH_VALUE), 0u) << "a resumed stream has no snapshot";
        EXPECT_EQ(s.count(VANTREL_WATCH_RESUME_REFUSED), 0u);
        ASSERT_EQ(vantrel_watch_token(s.get(), VANTREL_WATCH_LEGACY, &token), 1);
    }
    std::vector<std::string> many;
    for (int i = 10; i < 30; ++i)
        many.push_back(set_request("root.W.N2", std::to_string(i)));
    send_all(c, many);
    resume.resume[VANTREL_WATCH_LEGACY] = token;
    Stream s({"root.W"}, resume);
    ASSERT_TRUE(s.wait([&] { return s.snapshots == 1; }, "the fresh snapshot"));
    ASSERT_EQ(s.count(VANTREL_WATCH_RESUME_REFUSED), 1u);
    for (const Ev& e : s.events) {
        if (e.kind == VANTREL_WATCH_RESUME_REFUSED) {
            EXPECT_EQ(e.reason, VANTREL_WATCH_REFUSED_TOO_OLD);
        }
    }
    EXPECT_EQ(s.values["root.W.N2"], "29");
}

TEST(WatchConnections, ASubscriptionIsNeverIdle)
{
    Daemon daemon({defs_file(1)}, std::string(), {"--idle-timeout", "1"});
    ASSERT_TRUE(daemon.ready()) << daemon.output();
    Stream s({"root.W"});
    ASSERT_TRUE(s.wait([&] { return s.snapshots == 1; }, "snapshot"));
    RawClient idle;
    ASSERT_TRUE(idle.closed_by_peer(10s)) << "an idle client is closed";
    RawClient c;
    send_all(c, {set_request("root.W.N0", "4")});
    ASSERT_TRUE(s.wait([&] { return s.values["root.W.N0"] == "4"; }, "the set after the sweep"));
    EXPECT_EQ(s.count(VANTREL_WATCH_EPOCH), 1u) << "the subscription was kept, not reconnected";
}

// Against a daemon that does not know command 11: the request goes once, then the stream polls
// the name/value list and reports differences.
struct PollingCase {
    const char* label;
    FakeLegacyDaemon::Then then; // after its refusal of the subscribe request
};

class WatchPolling : public ::testing::TestWithParam<PollingCase> {};

TEST_P(WatchPolling, ADaemonThatDoesNotKnowTheRequestIsPolled)
{
    FakeLegacyDaemon fake;
    using vt::harness::le16;
    using vt::harness::str16;
    // The subscribe request as the format describes it, for uid/gid of this process.
    const std::string body = std::string(1, char(kCmdSubscribe)) + '\x01' + le16(getuid()) +
                             le16(getgid()) + '\0' + std::string(16, '\0') + le16(1) +
                             str16("root.P");
    const std::string subscribe = le16(body.size() + 2) + body;
    fake.expect(subscribe, legacy_answer(1), GetParam().then);
    std::mutex mu;
    std::string text = "root.P.A=1\x01root.P.B=x";
    fake.set_handler([&](const std::string& request, uint64_t) {
        if (request.size() < 3 || static_cast<unsigned char>(request[2]) != kCmdNameValueList)
            return legacy_answer(1);
        std::lock_guard<std::mutex> lock(mu);
        return legacy_answer(0, text + std::string(1, '\0'));
    });
    VantrelWatchOptions o{};
    o.poll_interval_ms = 50;
    Stream s({"root.P"}, o);
    ASSERT_TRUE(s.wait([&] { return s.snapshots == 1; }, "the first round"));
    EXPECT_EQ(s.count(VANTREL_WATCH_POLLING), 1u);
    EXPECT_EQ(vantrel_watch_polling(s.get(), VANTREL_WATCH_LEGACY), 1);
    EXPECT_EQ((std::map<std::string, std::string>{{"root.P.A", "1"}, {"root.P.B", "x"}}), s.values);
    {
        std::lock_guard<std::mutex> lock(mu);
        text = "root.P.A=2\x01root.P.B=x";
    }
    ASSERT_TRUE(s.wait([&] { return s.values["root.P.A"] == "2"; }, "the change"));
    const Ev& set = s.events.back();
    EXPECT_EQ(set.kind, VANTREL_WATCH_SET);
    EXPECT_EQ(set.old, "1");
    size_t subscribes = 0;
    for (const std::string& r : fake.requests())
        subscribes += r.size() > 2 && static_cast<unsigned char>(r[2]) == kCmdSubscribe;
    EXPECT_EQ(subscribes, 1u);
    EXPECT_TRUE(fake.problems().empty()) << fake.problems().front();
}

INSTANTIATE_TEST_SUITE_P(
    Refusal, WatchPolling,
    ::testing::Values(PollingCase{"AnswersAStatus", FakeLegacyDaemon::Then::Keep},
                      PollingCase{"ClosesTheConnection", FakeLegacyDaemon::Then::Close}),
    [](const auto& info) { return std::string(info.param.label); });

namespace {

// A subscription to prefix from a raw socket, as the request's format has it (version 1, no
// resume).
std::string subscribe_request(const std::string& prefix)
{
    vt::test::Frame f;
    f.u8(kCmdSubscribe).u8(1).u16(0).u16(0).u8(0);
    for (int i = 0; i < 16; ++i)
        f.u8(0);
    f.u16(1).str16(prefix);
    return f.done();
}

// One field of /proc/PID/status in bytes ("VmRSS", "VmHWM"); 0 when it cannot be read.
size_t status_bytes(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stoul(line.substr(field.size() + 1)) * 1024;
    return 0;
}

// Processes that each subscribe to prefix, take the subscription's first frame (the daemon has
// taken the request and written the snapshot) and stop themselves; killed when it ends.
class StoppedSubscribers {
  public:
    StoppedSubscribers(int n, const std::string& prefix)
    {
        for (int i = 0; i < n; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                RawClient c;
                std::string hello;
                if (!c.connected() || !c.send(subscribe_request(prefix)) || !c.receive(&hello))
                    _exit(1);
                raise(SIGSTOP);
                _exit(0);
            }
            int st = 0;
            if (pid > 0 && waitpid(pid, &st, WUNTRACED) == pid && WIFSTOPPED(st))
                pids_.push_back(pid);
        }
    }
    ~StoppedSubscribers()
    {
        for (pid_t pid : pids_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    size_t count() const { return pids_.size(); }

  private:
    std::vector<pid_t> pids_;
};

// Sets many names as fast as one client can, each round a new value for each.
void write_rounds(RawClient& c, int names, int from, int rounds)
{
    std::vector<std::string> frames;
    for (int r = from; r < from + rounds; ++r)
        for (int i = 0; i < names; ++i)
            frames.push_back(set_request(name_of(i), std::to_string(1000000 + r)));
    send_all(c, frames, 500);
}

} // namespace

// Stuck subscribers under a high write rate: the daemon holds for them at most what their
// bounds allow (output, coalesced queue, the snapshot each was given) plus the ring, and what it
// holds does not grow with the number of writes, whether their queues overflow into a gap or
// keep one coalesced entry per name.
struct MemoryCase {
    const char* label;
    const char* queue; // --watch-queue: below the names (a gap) or above (coalesced)
};

class WatchMemory : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(WatchMemory, StuckSubscribersHoldNoMoreThanTheirBounds)
{
    constexpr int kNames = 1000;
    constexpr int kSubscribers = 20;
    constexpr size_t kRing = 2000;
    constexpr size_t kOutput = 4096;
    // Freed memory is given back for reuse at once, so that what the daemon holds shows rather
    // than what a sanitizer keeps aside.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string saved = asan ? asan : "";
    setenv("ASAN_OPTIONS",
           (saved + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
    Daemon daemon({defs_file(kNames)}, std::string(),
                  {"--watch-queue", GetParam().queue, "--watch-ring", std::to_string(kRing),
                   "--watch-output", std::to_string(kOutput)});
    if (asan)
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    ASSERT_TRUE(daemon.ready()) << daemon.output();
    RawClient c;
    // Every name holds a value of the length the writes use, so that the snapshots are as big
    // as they will be.
    write_rounds(c, kNames, 0, 1);

    StoppedSubscribers subs(kSubscribers, "root.W");
    ASSERT_EQ(subs.count(), size_t(kSubscribers));
    const size_t base = status_bytes(daemon.pid(), "VmRSS");
    ASSERT_GT(base, 0u);

    // The bounds, each entry counted generously: a name twice (name and key), two values, an
    // access text and the bookkeeping around them (allocation headers, a hash node, and the
    // sanitizer's red zones in a sanitized build).
    const size_t name = name_of(kNames).size(), value = std::to_string(1000000).size();
    const size_t entry = 2 * name + 2 * value + 16 + 512;
    const size_t queue = std::min<size_t>(std::stoul(GetParam().queue), kNames);
    const size_t snapshot = (kNames + 1) * (64 + name + value);
    const size_t per_subscriber = kOutput + 64 * 1024 + queue * entry + snapshot;
    const size_t bound = kSubscribers * per_subscriber + kRing * entry;
    const size_t slack = 8u << 20; // the allocator's arenas and what the writes' answers take

    write_rounds(c, kNames, 1, 20); // 20,000 writes: every queue at its bound
    const size_t after_few = status_bytes(daemon.pid(), "VmRSS");
    write_rounds(c, kNames, 21, 80); // 80,000 more
    const size_t after_many = status_bytes(daemon.pid(), "VmRSS");
    const size_t peak = status_bytes(daemon.pid(), "VmHWM");

    RecordProperty("rss_growth_bytes", std::to_string(after_many - base));
    RecordProperty("bound_bytes", std::to_string(bound));
    EXPECT_LE(peak - base, bound + slack)
        << "base " << base << ", after 20,000 writes " << after_few << ", after 100,000 "
        << after_many << ", peak " << peak;
    // Four times the writes, and no more held: nothing grows with their number.
    EXPECT_LE(after_many, after_few + (1u << 20) + after_few / 20)
        << "base " << base << ", after 20,000 writes " << after_few << ", after 100,000 "
        << after_many;
    // The daemon kept them all (none closed for a limit) and still serves.
    EXPECT_EQ(daemon.output().find("closing it"), std::string::npos) << daemon.output();
    send_all(c, {set_request("root.W.Done", "1")});
}

INSTANTIATE_TEST_SUITE_P(Queue, WatchMemory,
                         ::testing::Values(MemoryCase{"OverflowIntoAGap", "100"},
                                           MemoryCase{"CoalescedPerName", "2000"}),
                         [](const auto& info) { return std::string(info.param.label); });

// Subscriptions are connections of their user: with --max-connections-per-user=4 a user holding
// three subscriptions and one plain connection is refused a fifth; the idle time-out closes the
// plain one and never a subscription, so after it the user may open one more and no second.
TEST(WatchConnections, SubscriptionsCountAgainstTheUsersLimitAcrossTheIdleTimeOut)
{
    constexpr unsigned kUser = 4300;
    Daemon daemon({defs_file(1)}, std::string(),
                  {"--stderr", "--max-connections-per-user", "4", "--idle-timeout", "1"});
    ASSERT_TRUE(daemon.ready()) << daemon.output();
    // The user's side runs in a process with its ids; each step that fails says which.
    const std::vector<std::string> steps = {
        "",
        "could not take the user's ids",
        "a subscription was not answered",
        "a fifth connection was admitted beside three subscriptions and a plain one",
        "the plain idle connection was not closed by the idle time-out",
        "after the time-out a fourth connection was not answered",
        "after the time-out a fifth connection was admitted: a subscription no longer counts",
        "once a subscription ended its user was not given the connection back",
    };
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0)
            _exit(1);
        const std::string get = vt::test::get_request("root.W.N0");
        std::vector<std::unique_ptr<RawClient>> subs;
        for (int i = 0; i < 3; ++i) {
            subs.push_back(std::make_unique<RawClient>());
            std::string hello;
            if (!subs.back()->send(subscribe_request("root.W")) || !subs.back()->receive(&hello))
                _exit(2);
        }
        RawClient plain;
        if (plain.call(get).empty())
            _exit(2);
        {
            RawClient fifth;
            if (!fifth.closed_by_peer(5s))
                _exit(3);
        }
        if (!plain.closed_by_peer(10s))
            _exit(4);
        // The daemon forgets the closed one as it closes it: room for one, and only one.
        RawClient fourth;
        if (fourth.call(get).empty())
            _exit(5);
        {
            RawClient fifth;
            if (!fifth.closed_by_peer(5s))
                _exit(6);
        }
        subs.pop_back();
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (true) {
            RawClient again;
            if (!again.call(get).empty())
                break;
            if (std::chrono::steady_clock::now() > end)
                _exit(7);
        }
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    const int code = WEXITSTATUS(st);
    ASSERT_LT(code, static_cast<int>(steps.size())) << "exit " << code;
    EXPECT_EQ(code, 0) << steps[code] << "\n" << daemon.output();
}
