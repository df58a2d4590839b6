// The watch against the real valstashd, with a private dbus-daemon and the example service: a
// stream is a snapshot at S and then every real change after S, whether it was written through
// valstashd (with its origin) or the service changed the value on its own (PropertiesChanged);
// a service that restarts gives invalidate for exactly its names; a name the subscriber may
// not read never shows; valstashd killed is a new epoch with values read afresh; a subscriber
// that does not read gets coalesced sets and then one gap, and valstashd's memory stays within
// the bounds of the subscribers' queues.
#include "../valstashd/valstashd_fixture.h"

#include "harness/accounts.h"
#include "harness/sandbox.h"
#include "harness/timeouts.h"

#include "cache/wire.h"
#include "contract/dbus_names.h"

#include <vantrel/watch.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using vt::test::ExampleService;
using vt::test::kExampleName;

namespace {

struct Ev {
    int kind = 0;
    uint64_t epoch = 0, first = 0, last = 0;
    uint32_t merged = 0;
    unsigned flags = 0, reason = 0;
    std::string name, value, old;
    std::vector<std::string> names;
    uint32_t uid = 0, pid = 0;
    uint64_t tag = 0;
};

// A cache-side watch and everything it delivered, with the values it implies.
class Stream {
  public:
    explicit Stream(std::vector<std::string> prefixes)
    {
        std::vector<const char*> p;
        for (const auto& s : prefixes)
            p.push_back(s.c_str());
        VantrelWatchOptions options{};
        options.backends = 1u << VANTREL_WATCH_CACHE;
        int err = 1;
        w_ = vantrel_watch_new(p.data(), p.size(), &options, &err);
        EXPECT_NE(w_, nullptr);
        EXPECT_EQ(err, 0);
    }
    ~Stream() { vantrel_watch_free(w_); }

    ::testing::AssertionResult wait(const std::function<bool()>& pred, const char* what,
                                    std::chrono::milliseconds base = 10s)
    {
        const auto timeout = vt::harness::scaled(base);
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!pred()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                std::string kinds;
                for (const Ev& e : events)
                    kinds += std::string(" ") + vantrel_watch_kind_name(e.kind) + ":" + e.name;
                return ::testing::AssertionFailure()
                       << "no " << what << " within " << timeout.count() << " ms;" << kinds;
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
            EXPECT_EQ(e.backend, VANTREL_WATCH_CACHE);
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
            v.old = e.old_value ? e.old_value : "";
            for (size_t i = 0; i < e.count; ++i)
                v.names.emplace_back(e.names[i]);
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
    const Ev* last_of(int kind, const std::string& name = {}) const
    {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->kind == kind && (name.empty() || it->name == name))
                return &*it;
        return nullptr;
    }
    bool snapshot_done() const { return count(VANTREL_WATCH_SNAPSHOT_END) >= snapshots_wanted; }

    std::vector<Ev> events;
    std::map<std::string, std::string> values;
    size_t snapshots_wanted = 1;

  private:
    void apply(const Ev& e)
    {
        switch (e.kind) {
        case VANTREL_WATCH_GAP:
        case VANTREL_WATCH_RESUME_REFUSED:
            values.clear();
            break;
        case VANTREL_WATCH_VALUE:
        case VANTREL_WATCH_SET:
            values[e.name] = e.value;
            break;
        case VANTREL_WATCH_INVALIDATE:
            for (const std::string& n : e.names)
                values.erase(n);
            break;
        default:
            break;
        }
    }
    VantrelWatch* w_ = nullptr;
};

class CacheWatch : public vt::test::ValstashdTest {
  protected:
    void SetUp() override
    {
        ValstashdTest::SetUp();
        if (HasFatalFailure())
            return;
        host = add_property("HostName", string_type_new());
        port = add_property("Port", int_type_new());
        label = add_property("Mtu", int_type_new());
    }
    Mapping* host = nullptr;
    Mapping* port = nullptr;
    Mapping* label = nullptr;
};

TEST_F(CacheWatch, ASnapshotThenWritesThroughValstashdAndTheServicesOwnChanges)
{
    Stream s({"root.Network"});
    ASSERT_TRUE(s.wait([&] { return s.snapshot_done(); }, "snapshot end"));
    ASSERT_NE(s.last_of(VANTREL_WATCH_EPOCH), nullptr);
    EXPECT_EQ(s.events.front().kind, VANTREL_WATCH_EPOCH);
    EXPECT_EQ(s.values["root.Network.HostName"], "camera");
    EXPECT_EQ(s.values["root.Network.Port"], "80");
    const uint64_t snapshot_seq = s.last_of(VANTREL_WATCH_SNAPSHOT_END)->last;

    // A write through valstashd: new and old value, and the writer as the kernel knows it.
    ASSERT_TRUE(set(host, "lens").ok);
    ASSERT_TRUE(s.wait([&] { return s.values["root.Network.HostName"] == "lens"; }, "the write"));
    const Ev* w = s.last_of(VANTREL_WATCH_SET, "root.Network.HostName");
    EXPECT_EQ(w->old, "camera");
    EXPECT_TRUE(w->flags & VANTREL_WATCH_OLD_KNOWN);
    EXPECT_TRUE(w->flags & VANTREL_WATCH_HAS_ORIGIN);
    EXPECT_EQ(w->uid, getuid());
    EXPECT_EQ(w->pid, uint32_t(getpid()));
    EXPECT_GT(w->first, snapshot_seq);

    // The same value again is no change; the service's own changes, by value and by name only.
    ASSERT_TRUE(set(host, "lens").ok);
    example->set_and_announce("Port", g_variant_new_int32(81));
    example->set_and_announce("Mtu", g_variant_new_uint32(9000), true);
    ASSERT_TRUE(s.wait([&] { return s.values["root.Network.Port"] == "81"; }, "Port's signal"));
    ASSERT_TRUE(s.wait([&] { return s.values["root.Network.Mtu"] == "9000"; }, "Mtu's signal"));
    const Ev* p = s.last_of(VANTREL_WATCH_SET, "root.Network.Port");
    EXPECT_EQ(p->old, "80");
    EXPECT_FALSE(p->flags & VANTREL_WATCH_HAS_ORIGIN) << "nobody wrote it through valstashd";
    size_t host_sets = 0;
    uint64_t prev = 0;
    for (const Ev& e : s.events) {
        if (e.kind == VANTREL_WATCH_SET) {
            host_sets += e.name == "root.Network.HostName";
            // Port is declared twice: one change, two names, one number.
            EXPECT_GE(e.first, prev) << "numbers never go back";
            prev = e.last;
        }
    }
    EXPECT_EQ(host_sets, 1u) << "a write of the value held is no event";
}

TEST_F(CacheWatch, EachWriterKnowsTheTagItsWritesCarry)
{
    Stream s({"root.Network.HostName"});
    ASSERT_TRUE(s.wait([&] { return s.snapshot_done(); }, "snapshot end"));
    uint64_t own = 0;
    int err = 1;
    ASSERT_EQ(vantrel_watch_client_tag(VANTREL_WATCH_CACHE, &own, &err), 1);
    EXPECT_EQ(err, 0);
    ASSERT_TRUE(set(host, "mine").ok);
    // A child has a connection of its own, and so a tag of its own, which it reports.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        uint64_t tag = 0;
        const bool ok = vantrel_watch_client_tag(VANTREL_WATCH_CACHE, &tag, nullptr) == 1 &&
                        set(host, "theirs").ok;
        const ssize_t n = write(pipe_fds[1], &tag, sizeof tag);
        _exit(ok && n == ssize_t(sizeof tag) ? 0 : 1);
    }
    close(pipe_fds[1]);
    uint64_t theirs = 0;
    const ssize_t n = read(pipe_fds[0], &theirs, sizeof theirs);
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's tag or write";
    ASSERT_EQ(n, ssize_t(sizeof theirs));
    ASSERT_TRUE(s.wait([&] { return s.values["root.Network.HostName"] == "theirs"; }, "writes"));
    std::vector<const Ev*> sets;
    for (const Ev& e : s.events)
        if (e.kind == VANTREL_WATCH_SET)
            sets.push_back(&e);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0]->tag, own);
    EXPECT_EQ(sets[1]->tag, theirs);
    EXPECT_EQ(sets[1]->pid, uint32_t(child));
    EXPECT_NE(own, theirs);
}

TEST_F(CacheWatch, AServiceThatRestartsGivesInvalidateForExactlyItsNamesAtOnce)
{
    const char* kOther = "com.trelk.Other";
    vt::harness::write_file(mapping_path(), mapping_file_with_other_host_name(kOther));
    ASSERT_TRUE(start_daemon());
    auto other = std::make_unique<ExampleService>(bus->address(), 80, false, kOther);
    ASSERT_TRUE(other->ready());
    Stream s({"root"});
    ASSERT_TRUE(s.wait([&] { return s.snapshot_done(); }, "snapshot end"));
    ASSERT_EQ(s.values.count("root.Other.HostName"), 1u);

    const auto before = std::chrono::steady_clock::now();
    other.reset();
    ASSERT_TRUE(s.wait([&] { return s.count(VANTREL_WATCH_INVALIDATE) > 0; }, "invalidate"));
    const auto took = std::chrono::steady_clock::now() - before;
    const Ev* inv = s.last_of(VANTREL_WATCH_INVALIDATE);
    EXPECT_EQ(inv->name, kOther);
    EXPECT_EQ(inv->names, std::vector<std::string>{"root.Other.HostName"});
    EXPECT_LE(took, vt::harness::scaled(100ms)) << "invalidate after the service left";
    EXPECT_EQ(s.values.count("root.Network.HostName"), 1u) << "the other service's names stay";

    // Back again: its changes are followed under its new owner.
    other = std::make_unique<ExampleService>(bus->address(), 80, false, kOther);
    ASSERT_TRUE(other->ready());
    other->set_and_announce("HostName", g_variant_new_string("back"));
    ASSERT_TRUE(s.wait([&] { return s.values["root.Other.HostName"] == "back"; }, "new owner"));
}

TEST_F(CacheWatch, ValstashdKilledIsANewEpochAndTheValuesAreReadAfresh)
{
    Stream s({"root.Network.HostName"});
    ASSERT_TRUE(s.wait([&] { return s.snapshot_done(); }, "snapshot end"));
    const uint64_t first_epoch = s.last_of(VANTREL_WATCH_EPOCH)->epoch;
    daemon->stop(SIGKILL);
    daemon.reset();
    example->set_quietly("HostName", g_variant_new_string("while-away"));
    ASSERT_TRUE(start_daemon());
    s.snapshots_wanted = 2;
    ASSERT_TRUE(s.wait([&] { return s.snapshot_done(); }, "the second snapshot"));
    ASSERT_EQ(s.count(VANTREL_WATCH_EPOCH), 2u);
    EXPECT_NE(s.last_of(VANTREL_WATCH_EPOCH)->epoch, first_epoch);
    const Ev* refused = s.last_of(VANTREL_WATCH_RESUME_REFUSED);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->reason, VANTREL_WATCH_REFUSED_OTHER_EPOCH);
    EXPECT_EQ(s.values,
              (std::map<std::string, std::string>{{"root.Network.HostName", "while-away"}}));
}

TEST_F(CacheWatch, AStalledSubscriberGetsCoalescedSetsThenOneGapAndFreshValues)
{
    ASSERT_TRUE(start_daemon({"--watch-output=4096", "--watch-queue=2"}));
    Stream s({"root.Network"});
    ASSERT_TRUE(s.wait([&] { return s.snapshot_done(); }, "snapshot end"));
    // The watch is not read meanwhile: its socket fills, then its output, then its queue.
    const std::string big(8000, 'x');
    std::map<std::string, std::string> written;
    for (int i = 0; i < 120; ++i) {
        const std::string v = big + std::to_string(i);
        ASSERT_TRUE(set(host, v.c_str()).ok);
        written["root.Network.HostName"] = v;
        if (i > 60) {
            ASSERT_TRUE(set(port, std::to_string(1000 + i).c_str()).ok);
            ASSERT_TRUE(set(label, std::to_string(2000 + i).c_str()).ok);
            written["root.Network.Port"] = std::to_string(1000 + i);
            written["root.Network.Mtu"] = std::to_string(2000 + i);
        }
    }
    s.snapshots_wanted = 2;
    ASSERT_TRUE(s.wait([&] { return s.snapshot_done(); }, "the snapshot after the gap"));
    EXPECT_EQ(s.count(VANTREL_WATCH_GAP), 1u);
    const Ev* gap = s.last_of(VANTREL_WATCH_GAP);
    EXPECT_EQ(gap->reason, VANTREL_WATCH_GAP_OVERFLOW);
    EXPECT_LE(gap->first, gap->last);
    for (const auto& [name, value] : written)
        EXPECT_EQ(s.values[name], value) << name;
}

TEST_F(CacheWatch, AQueueOfOneNameCoalescesWithoutAGap)
{
    ASSERT_TRUE(start_daemon({"--watch-output=4096", "--watch-queue=4"}));
    Stream s({"root.Network.HostName"});
    ASSERT_TRUE(s.wait([&] { return s.snapshot_done(); }, "snapshot end"));
    const std::string big(8000, 'y');
    constexpr int kWrites = 150;
    for (int i = 0; i < kWrites; ++i)
        ASSERT_TRUE(set(host, (big + std::to_string(i)).c_str()).ok);
    const std::string last = big + std::to_string(kWrites - 1);
    ASSERT_TRUE(s.wait([&] { return s.values["root.Network.HostName"] == last; }, "last value"));
    EXPECT_EQ(s.count(VANTREL_WATCH_GAP), 0u);
    // Every write is in the stream, directly or inside a coalesced set.
    uint64_t covered = 0, expect_first = 0;
    bool merged_some = false;
    for (const Ev& e : s.events) {
        if (e.kind != VANTREL_WATCH_SET)
            continue;
        if (expect_first) {
            EXPECT_EQ(e.first, expect_first) << "no number skipped";
        }
        expect_first = e.last + 1;
        covered += e.merged;
        merged_some |= e.merged > 1;
    }
    EXPECT_EQ(covered, uint64_t(kWrites));
    EXPECT_TRUE(merged_some) << "the stalled stream was coalesced";
}

// A property declared as never signalling and polled: a change the service makes without a
// word is seen at the next poll, as a set without origin (nobody wrote it through valstashd).
TEST_F(CacheWatch, APolledPropertyIsSeenWithoutASignal)
{
    std::string xml = mapping_file();
    const std::string mtu = "name='Mtu'><type";
    const size_t at = xml.find(mtu);
    ASSERT_NE(at, std::string::npos);
    xml.insert(at + std::string("name='Mtu'").size(), " changes='poll:100'");
    vt::harness::write_file(mapping_path(), xml);
    ASSERT_TRUE(start_daemon());
    Stream s({"root.Network.Mtu", "root.Network.Port"});
    ASSERT_TRUE(s.wait([&] { return s.snapshot_done(); }, "snapshot end"));
    ASSERT_EQ(s.values["root.Network.Mtu"], "1500");
    example->set_quietly("Mtu", g_variant_new_uint32(1400));
    ASSERT_TRUE(
        s.wait([&] { return s.values["root.Network.Mtu"] == "1400"; }, "the polled change"));
    const Ev* e = s.last_of(VANTREL_WATCH_SET, "root.Network.Mtu");
    EXPECT_EQ(e->old, "1500");
    EXPECT_FALSE(e->flags & VANTREL_WATCH_HAS_ORIGIN);
    // Polls that find the value unchanged are no events.
    example->set_and_announce("Port", g_variant_new_int32(82));
    ASSERT_TRUE(s.wait([&] { return s.values["root.Network.Port"] == "82"; }, "Port's signal"));
    EXPECT_EQ(s.count(VANTREL_WATCH_SET), 2u);
}

// Instances of a dynamic group made and removed through valstashd: a create with the entries
// the service holds for the new instance, then a delete, each with its writer. An entry whose
// read does not come back (Stall: the service holds the call) does not hold the stream up: a
// delete of the instance sends the create first with what was read.
TEST_F(CacheWatch, InstancesMadeAndRemovedAreCreateAndDelete)
{
    struct Case {
        const char* label;
        bool stalling_entry;
    };
    for (const Case& c : {Case{"entries that answer", false}, Case{"an entry that stalls", true}}) {
        SCOPED_TRACE(c.label);
        std::string xml = mapping_file();
        if (!c.stalling_entry) {
            const std::string stall = "  <parameter name='Stall'>";
            const size_t at = xml.find(stall);
            ASSERT_NE(at, std::string::npos);
            xml.erase(at, xml.find("</parameter>\n", at) + 13 - at);
        }
        vt::harness::write_file(mapping_path(), xml);
        ASSERT_TRUE(start_daemon());
        Stream s({"root.Image"});
        ASSERT_TRUE(s.wait([&] { return s.snapshot_done(); }, "snapshot end"));
        int made = -1;
        ASSERT_TRUE(create(-1, &made).ok);
        const std::string instance = "root.Image.I" + std::to_string(made);
        if (!c.stalling_entry) {
            ASSERT_TRUE(s.wait([&] { return s.count(VANTREL_WATCH_CREATE) == 1; }, "create"));
        }
        ASSERT_TRUE(remove(made).ok);
        ASSERT_TRUE(s.wait([&] { return s.count(VANTREL_WATCH_DELETE) == 1; }, "delete"));
        const Ev* created = s.last_of(VANTREL_WATCH_CREATE);
        const Ev* deleted = s.last_of(VANTREL_WATCH_DELETE);
        ASSERT_NE(created, nullptr);
        EXPECT_EQ(created->name, instance);
        EXPECT_EQ(deleted->name, instance);
        EXPECT_LT(created->last, deleted->first);
        // Missing is declared but the service has no such entry; Stall never answers.
        EXPECT_EQ(created->names,
                  (std::vector<std::string>{instance + ".Name", instance + ".Rotation"}));
        for (const Ev* e : {created, deleted}) {
            EXPECT_TRUE(e->flags & VANTREL_WATCH_HAS_ORIGIN);
            EXPECT_EQ(e->pid, uint32_t(getpid()));
        }
        EXPECT_EQ(s.count(VANTREL_WATCH_CREATE), 1u);
    }
}

// A subscriber that is not root, watching under the mappings' access control: the accounts
// and the access texts change while it watches.
constexpr unsigned kPeer = 4243, kUsers = 4244, kAdmin = 4250;

std::string rights_mapping(const char* host_access, const char* port_access)
{
    auto param = [](const char* name, const char* property, const char* access,
                    const char* options = "") {
        return std::string("  <parameter name='") + name + "'><property dbus='" + kExampleName +
               "' object='" + vt::test::kExamplePath + "' interface='" +
               vt::test::kExampleInterface + "' name='" + property +
               "'><type type='string'/></property><legacyoptions>"
               "<legacyoption name='accessControl' value='" +
               access + "'/>" + options + "</legacyoptions></parameter>\n";
    };
    return std::string("<mappings>\n <group name='root.Network'>\n") +
           param("HostName", "HostName", host_access) + param("Port", "Port", port_access) +
           param("Password", "Secret", ":3", "<legacyoption name='type' value='writeonly'/>") +
           " </group>\n</mappings>\n";
}

class CacheWatchRights : public CacheWatch {
  protected:
    void SetUp() override
    {
        vt::harness::write_passwd({{"root", 0, 0}, {"peer", kPeer, kUsers}});
        vt::harness::write_group({{"root", 0, {}}, {"users", kUsers, {}}, {"admin", kAdmin, {}}});
        CacheWatch::SetUp();
    }
    void TearDown() override
    {
        CacheWatch::TearDown();
        vt::harness::restore_accounts();
    }
    std::string mapping_file() const override { return rights_mapping(":1", "admin:3"); }
};

TEST_F(CacheWatchRights, OnlyReadableNamesWriteOnlyMaskedAndRightsReappliedWhenTheyChange)
{
    std::vector<const char*> prefixes = {"root.Network"};
    VantrelWatchOptions options{};
    options.backends = 1u << VANTREL_WATCH_CACHE;
    options.as_user = 1;
    options.uid = kPeer;
    options.gid = kUsers;
    int err = 1;
    VantrelWatch* w = vantrel_watch_new(prefixes.data(), prefixes.size(), &options, &err);
    ASSERT_NE(w, nullptr);
    // The events since the last snapshot end, and the names and values they leave.
    std::vector<Ev> events;
    std::map<std::string, std::string> values;
    std::map<std::string, unsigned> flags;
    auto wait = [&](const std::function<bool()>& pred, const char* what) {
        const auto end = std::chrono::steady_clock::now() + vt::harness::scaled(10s);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return ::testing::AssertionFailure() << "no " << what;
            if (vantrel_watch_wait(w, 100) != 1)
                continue;
            VantrelWatchEvent e;
            while (vantrel_watch_next(w, &e, nullptr) == 1) {
                Ev v;
                v.kind = e.kind;
                v.reason = e.reason;
                v.name = e.name ? e.name : "";
                v.value = e.value ? e.value : "";
                if (e.kind == VANTREL_WATCH_GAP)
                    values.clear();
                if (e.kind == VANTREL_WATCH_VALUE || e.kind == VANTREL_WATCH_SET) {
                    values[v.name] = v.value;
                    flags[v.name] = e.flags;
                }
                events.push_back(v);
            }
        }
        return ::testing::AssertionSuccess();
    };
    auto snapshot_after = [&](size_t from) {
        for (size_t i = from; i < events.size(); ++i)
            if (events[i].kind == VANTREL_WATCH_SNAPSHOT_END)
                return true;
        return false;
    };
    ASSERT_TRUE(wait([&] { return snapshot_after(0); }, "snapshot"));
    using Values = std::map<std::string, std::string>;
    EXPECT_EQ(values,
              (Values{{"root.Network.HostName", "camera"}, {"root.Network.Password", "*****"}}))
        << "Port is admin's";
    EXPECT_TRUE(flags["root.Network.Password"] & VANTREL_WATCH_MASKED);

    // Changes: the one it may not read never shows, the write-only one shows masked.
    size_t from = events.size();
    ASSERT_TRUE(set(port, "8080").ok);
    example->set_and_announce("Secret", g_variant_new_string("hunter2"));
    ASSERT_TRUE(set(host, "lens").ok);
    ASSERT_TRUE(wait([&] { return values["root.Network.HostName"] == "lens"; }, "HostName"));
    for (size_t i = from; i < events.size(); ++i) {
        EXPECT_NE(events[i].name, "root.Network.Port");
        EXPECT_EQ(events[i].value.find("hunter2"), std::string::npos);
    }
    ASSERT_EQ(values.count("root.Network.Password"), 1u) << "a masked change is still said";
    EXPECT_EQ(values["root.Network.Password"], "*****");

    // The mappings change (HostName becomes admin's, Port everybody's), then the group database
    // (peer joins admin): each time one rights gap and a snapshot under the new rights.
    struct Step {
        const char* what;
        std::function<void()> change;
        Values expect;
    };
    const Step steps[] = {
        {"mapping file",
         [&] { vt::harness::write_file(mapping_path(), rights_mapping("admin:1", ":1")); },
         {{"root.Network.Port", "8080"}, {"root.Network.Password", "*****"}}},
        {"group database",
         [&] {
             vt::harness::write_group(
                 {{"root", 0, {}}, {"users", kUsers, {}}, {"admin", kAdmin, {"peer"}}});
         },
         {{"root.Network.HostName", "lens"},
          {"root.Network.Port", "8080"},
          {"root.Network.Password", "*****"}}},
    };
    for (const Step& step : steps) {
        from = events.size();
        step.change();
        auto gap_then_snapshot = [&] {
            for (size_t i = from; i < events.size(); ++i)
                if (events[i].kind == VANTREL_WATCH_GAP)
                    return snapshot_after(i) && values == step.expect;
            return false;
        };
        EXPECT_TRUE(wait(gap_then_snapshot, step.what)) << testing::PrintToString(values);
        for (size_t i = from; i < events.size(); ++i)
            if (events[i].kind == VANTREL_WATCH_GAP) {
                EXPECT_EQ(events[i].reason, VANTREL_WATCH_GAP_RIGHTS) << step.what;
            }
    }
    vantrel_watch_free(w);
}

// A service of many string properties on one object, from a thread of its own: a Set stores
// the value and announces it with PropertiesChanged, as a service that signals does.
class ManyProperties {
  public:
    static constexpr const char* kName = "com.trelk.Many";
    static constexpr const char* kPath = "/com/trelk/Many";
    static constexpr const char* kInterface = "com.trelk.Many.Values";

    ManyProperties(const std::string& address, int count) : values_(size_t(count), "0")
    {
        thread_ = std::thread([this, address, count] { run(address, count); });
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return started_; });
    }
    ~ManyProperties()
    {
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    bool ready() const { return ready_; }

  private:
    void run(const std::string& address, int count)
    {
        g_main_context_push_thread_default(context_);
        std::string xml = std::string("<node><interface name='") + kInterface + "'>";
        for (int i = 0; i < count; ++i)
            xml += "<property name='P" + std::to_string(i) + "' type='s' access='readwrite'/>";
        xml += "</interface></node>";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
        GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        static const GDBusInterfaceVTable vtable = {
            nullptr,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
               GError**, gpointer self) -> GVariant* {
                auto* s = static_cast<ManyProperties*>(self);
                return g_variant_new_string(s->values_.at(index_of(property)).c_str());
            },
            [](GDBusConnection* c, const gchar*, const gchar* path, const gchar* iface,
               const gchar* property, GVariant* value, GError**, gpointer self) -> gboolean {
                auto* s = static_cast<ManyProperties*>(self);
                s->values_.at(index_of(property)) = g_variant_get_string(value, nullptr);
                GVariantBuilder changed;
                g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
                GVariantBuilder none;
                g_variant_builder_init(&none, G_VARIANT_TYPE("as"));
                g_variant_builder_add(&changed, "{sv}", property, value);
                g_dbus_connection_emit_signal(
                    c, nullptr, path, vt::contract::kPropertiesInterface, "PropertiesChanged",
                    g_variant_new("(sa{sv}as)", iface, &changed, &none), nullptr);
                return TRUE;
            },
            {nullptr}};
        bool ok = info && conn &&
                  g_dbus_connection_register_object(conn, kPath, info->interfaces[0], &vtable, this,
                                                    nullptr, nullptr);
        if (ok) {
            GVariant* r = g_dbus_connection_call_sync(
                conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", kName, 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            guint32 result = 0;
            if (r) {
                g_variant_get(r, "(u)", &result);
                g_variant_unref(r);
            }
            ok = result == 1;
        }
        if (info)
            g_dbus_node_info_unref(info);
        {
            std::lock_guard<std::mutex> lock(mu_);
            ready_ = ok;
            started_ = true;
        }
        cv_.notify_all();
        if (ok)
            g_main_loop_run(loop_);
        if (conn) {
            g_dbus_connection_close_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
        }
        g_main_context_pop_thread_default(context_);
    }
    static size_t index_of(const char* property) { return std::stoul(property + 1); }

    std::vector<std::string> values_; // the service thread's alone once it runs
    GMainContext* context_ = g_main_context_new();
    GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool started_ = false, ready_ = false;
};

// A subscriber of its own (vantrelclient watch) stopped with SIGSTOP while many sets through
// valstashd hit many names, then resumed: every write is in its stream, directly or inside a
// coalesced set, or the stream has one gap and the values after it are those a fresh read
// gives. The test knows every write it made. VANTREL_WATCH_FULL_SCALE=1 runs it with 100,000
// sets; the default keeps it to seconds on a slow machine.
//
// The end of the stream is a name written once, last: its entry is the last of the queue. The
// last write of a name written before is no such mark, since a coalesced set keeps the place of
// the first change it stands for and the sets queued after it come later.
struct CacheStoppedCase {
    const char* label;
    const char* queue; // --watch-queue
    bool gap;
};

class CacheWatchStopped : public CacheWatch,
                          public ::testing::WithParamInterface<CacheStoppedCase> {};

TEST_P(CacheWatchStopped, LosesNothingWithoutOneGap)
{
    constexpr int kNames = 1000;
    constexpr int kMark = kNames; // root.Many.P1000, written once after all the others
    const bool full = getenv("VANTREL_WATCH_FULL_SCALE") != nullptr;
    const int sets = full ? 100000 : 5000;
    ManyProperties service(bus->address(), kNames + 1);
    ASSERT_TRUE(service.ready());
    std::string xml = mapping_file();
    std::string group = " <group name='root.Many'>\n";
    std::vector<Mapping*> names;
    for (int i = 0; i <= kMark; ++i) {
        const std::string p = "P" + std::to_string(i);
        group += "  <parameter name='" + p + "'><property dbus='" + ManyProperties::kName +
                 "' object='" + ManyProperties::kPath + "' interface='" +
                 ManyProperties::kInterface + "' name='" + p +
                 "'><type type='string'/></property><legacyoptions><legacyoption "
                 "name='accessControl' value=':f'/></legacyoptions></parameter>\n";
        names.push_back(add_property(p.c_str(), string_type_new(), false, ManyProperties::kName,
                                     ManyProperties::kPath, ManyProperties::kInterface));
    }
    xml.insert(xml.rfind("</mappings>"), group + " </group>\n");
    vt::harness::write_file(mapping_path(), xml);
    // A small output bound: the queue, and with it coalescing, is reached early.
    ASSERT_TRUE(
        start_daemon({"--watch-output=4096", std::string("--watch-queue=") + GetParam().queue}));
    auto watcher = vt::harness::Process::start(
        {vt::harness::binary_path("vantrelclient"), "watch", "root.Many"});
    auto shows = [&](const std::string& text, const char* what) {
        return vt::harness::wait_until(
            [&] { return watcher->output().find(text) != std::string::npos; }, 30s, what);
    };
    ASSERT_TRUE(shows("snapshot-end", "the snapshot")) << watcher->output();
    ASSERT_EQ(kill(watcher->pid(), SIGSTOP), 0);
    std::vector<int> writes(kNames + 1, 0);
    for (int i = 1; i <= sets; ++i) {
        ASSERT_TRUE(set(names[size_t(i % kNames)], std::to_string(i).c_str()).ok) << i;
        ++writes[size_t(i % kNames)];
    }
    ASSERT_TRUE(set(names[0], "done").ok);
    ++writes[0];
    ASSERT_TRUE(set(names[kMark], "done").ok);
    ++writes[kMark];
    ASSERT_EQ(kill(watcher->pid(), SIGCONT), 0);
    // The last write shown, and a snapshot after every gap whole.
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(vt::harness::wait_until(
        [&] {
            const std::string out = watcher->output();
            return out.find("root.Many.P" + std::to_string(kMark) + "=done") != std::string::npos &&
                   count(out, "snapshot-end") == 1 + count(out, "\ngap ");
        },
        30s, "the last write"))
        << watcher->output().substr(0, 2000);

    // The stream as printed: "KIND cache NAME=VALUE ... (N changes)".
    std::istringstream lines(watcher->output());
    std::string line;
    std::map<std::string, std::string> values;
    std::map<std::string, long> merged;
    int gaps = 0;
    bool coalesced = false;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind, backend, nv;
        words >> kind >> backend >> nv;
        if (kind == "gap") {
            ++gaps;
            values.clear();
            continue;
        }
        if (kind != "set" && kind != "value")
            continue;
        const size_t eq = nv.find('=');
        values[nv.substr(0, eq)] = nv.substr(eq + 1);
        if (kind == "set" && gaps == 0) {
            long n = 1;
            if (line.find(" changes)") != std::string::npos) {
                n = std::stol(line.substr(line.rfind('(') + 1));
                coalesced = true;
            }
            merged[nv.substr(0, eq)] += n;
        }
    }
    EXPECT_EQ(gaps, GetParam().gap ? 1 : 0) << watcher->output().substr(0, 3000);
    for (int i = 0; i <= kMark; ++i) {
        const std::string name = "root.Many.P" + std::to_string(i);
        const vt::test::Outcome fresh = get(names[size_t(i)]);
        ASSERT_TRUE(fresh.ok) << fresh.text;
        EXPECT_EQ(values[name], fresh.text) << name;
        if (!GetParam().gap) {
            EXPECT_EQ(merged[name], writes[size_t(i)]) << "changes of " << name;
        }
    }
    if (!GetParam().gap) {
        EXPECT_TRUE(coalesced) << "the stopped stream was coalesced";
    }
    watcher->stop();
}

INSTANTIATE_TEST_SUITE_P(Queue, CacheWatchStopped,
                         ::testing::Values(CacheStoppedCase{"OverflowGivesOneGap", "100", true},
                                           CacheStoppedCase{"CoalescedWithinItsQueue", "4096",
                                                            false}),
                         [](const auto& info) { return std::string(info.param.label); });

// The resident memory of a process in KiB.
long rss_kib(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

TEST_F(CacheWatch, StuckSubscribersCostNoMoreThanTheirQueueBounds)
{
    constexpr size_t kOutput = 16384, kQueue = 8, kRing = 16, kValue = 16384;
    // Freed memory is reused at once (AddressSanitizer would otherwise hold it back for a
    // while), so that the resident size shows what is held.
    EXPECT_TRUE(vt::harness::ended_cleanly(*daemon));
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string saved = asan ? asan : "";
    setenv("ASAN_OPTIONS",
           (saved + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
    daemon = vt::harness::Process::start_daemon(
        {vt::harness::binary_path("valstashd"), "--watch-output=" + std::to_string(kOutput),
         "--watch-queue=" + std::to_string(kQueue), "--watch-ring=" + std::to_string(kRing)},
        {bus->env()});
    if (asan)
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    ASSERT_TRUE(daemon && daemon->wait_ready());
    // Subscribers that never read a byte.
    constexpr int kStuck = 4;
    std::vector<std::unique_ptr<vt::test::RawCacheClient>> stuck;
    vt::cache::WatchRequest q;
    q.prefixes = {"root"};
    for (int i = 0; i < kStuck; ++i) {
        stuck.push_back(std::make_unique<vt::test::RawCacheClient>());
        ASSERT_TRUE(stuck.back()->connected());
        ASSERT_TRUE(stuck.back()->send(vt::cache::encode_watch_request(q)));
    }
    auto writes = [&](int n, char c) {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(set(host, (std::string(kValue, c) + std::to_string(i)).c_str()).ok);
    };
    writes(100, 'a'); // the sockets fill and the allocator settles
    const long before = rss_kib(daemon->pid());
    writes(400, 'b');
    const long after = rss_kib(daemon->pid());
    ASSERT_GT(before, 0);
    // Per subscriber its output and its queue, plus the ring, each entry a name and two values
    // (the sockets were full before the first measure); twice that for the allocator's slack.
    const long bound_kib =
        long(2 * (kStuck * (kOutput + kQueue * 2 * kValue) + kRing * 2 * kValue) / 1024);
    EXPECT_LE(after - before, bound_kib) << "RSS " << before << " KiB -> " << after << " KiB";
}

} // namespace
