// Change sets that span both back ends, over the whole stack: a private dbus-daemon with the
// example configuration service, the real valstashd in front of it, the real vantreld that
// coordinates, and a mapping file moving root.Example and the dynamic group root.Cam.I to the
// service. A fault at each mapped step leaves both sides as they were; a kill -9 of vantreld
// while it waits on each step is taken back at its next start; a confirmed commit rolls the
// mapped values back too; each commit has its record.
#include <vantrel/changeset.h>
#include <vantrel/vantrel.h>

#include "../vantrelclient/client_run.h"
#include "harness/accounts.h"
#include "harness/dbus_session.h"
#include "harness/example_service.h"
#include "harness/process.h"
#include "harness/sandbox.h"
#include "harness/timeouts.h"
#include "harness/vantreld_daemon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using vt::harness::wait_until;
using vt::test::kExampleInterface;
using vt::test::kExampleName;
using vt::test::kExamplePath;
using vt::test::kGroupPath;
using vt::test::kLegacyInterface;

namespace {

namespace h = vt::harness;

constexpr const char* kDefs = R"([group root.Net accessControl=":3"]
Address string "10.0.0.1"
Mask    string "255.255.255.0"

[template Slot]
Name string "slot"

[dynamic root.Slot template=Slot max=8 accessControl=":15"]
)";

constexpr unsigned kEve = 1002; // may read root.Example, write nothing mapped

std::string method(const char* element, const char* name)
{
    return std::string("<") + element + " dbus=\"" + kExampleName + "\" object=\"" + kGroupPath +
           "\" interface=\"" + kLegacyInterface + "\" name=\"" + name + "\"/>";
}

std::string param(const char* name, const char* type, const std::string& options)
{
    const std::string property = std::string("dbus=\"") + kExampleName + "\" object=\"" +
                                 kExamplePath + "\" interface=\"" + kExampleInterface + "\"";
    return std::string("    <parameter name=\"") + name + "\"><property " + property + " name=\"" +
           name + "\"><type type=\"" + type + "\"/></property><legacyoptions>" + options +
           "</legacyoptions></parameter>\n";
}

std::string opt(const char* name, const char* value)
{
    return std::string("<legacyoption name=\"") + name + "\" value=\"" + value + "\"/>";
}

std::string mapping_file()
{
    return "<mappings>\n  <group name=\"root.Example\">\n" +
           param("HostName", "string", opt("accessControl", "admin:3;:1")) +
           param("Port", "int",
                 opt("accessControl", "admin:3;:1") + opt("type", "int:min=1,max=65535")) +
           param("Label", "string", opt("accessControl", ":3") + opt("type", "writeonly")) +
           "  </group>\n  <dynamicgroup name=\"root.Cam.I\">\n    " +
           method("listmethod", "GetConfigurations") + method("addmethod", "AddConfiguration") +
           method("removemethod", "RemoveConfiguration") +
           method("getmethod", "GetConfigurationEntry") +
           method("setmethod", "SetConfigurationEntry") + "\n    <legacyoptions>" +
           opt("accessControl", "admin:f;:1") +
           "</legacyoptions>\n"
           "    <parameter name=\"Rotation\"><type type=\"int\"/></parameter>\n"
           "    <parameter name=\"Name\"><type type=\"string\"/></parameter>\n"
           "  </dynamicgroup>\n</mappings>\n";
}

struct ChangeSetPtr {
    VantrelChangeSet* cs;
    ChangeSetPtr() : cs(vantrel_changeset_new(nullptr)) {}
    ~ChangeSetPtr() { vantrel_changeset_free(cs); }
    operator VantrelChangeSet*() const { return cs; }
};

std::string u64le(uint64_t v)
{
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i)
        s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

uint64_t rd64(const std::string& s, size_t at)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
    return v;
}

uint32_t rd32(const std::string& s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
    return v;
}

// A watch subscription of vantreld's that takes change-set markers.
class MarkerWatch {
  public:
    MarkerWatch()
    {
        ok_ = client_.send(vt::test::Frame()
                               .u8(11)
                               .u8(1)
                               .u16(0)
                               .u16(0)
                               .u8(2)
                               .raw(u64le(0) + u64le(0))
                               .u16(1)
                               .str16("root")
                               .done());
    }
    // The result byte of the next marker (of change set id, unless 0): 1 committed, 2 rolled
    // back, 4 aborted; -1 when none came in time.
    int result_of(uint64_t id)
    {
        std::string payload;
        while (ok_ && client_.receive(&payload))
            if (payload.size() >= 51 && static_cast<unsigned char>(payload[1]) == 11 &&
                (id == 0 || rd64(payload, 42) == id))
                return static_cast<unsigned char>(payload[50]);
        return -1;
    }

    // The next marker: id, result, first, last; false when none came in time.
    bool next(uint64_t* id, int* result, uint64_t* first, uint64_t* last)
    {
        std::string payload;
        while (ok_ && client_.receive(&payload))
            if (payload.size() >= 51 && static_cast<unsigned char>(payload[1]) == 11) {
                *id = rd64(payload, 42);
                *result = static_cast<unsigned char>(payload[50]);
                *first = rd64(payload, 10);
                *last = rd64(payload, 18);
                return true;
            }
        return false;
    }

    // The next frame of any kind: its kind, first and last; a marker's id, result and count of
    // events in *id, *result and *count, a set's merged changes in *count (1 for the others);
    // false when none came in time.
    bool next_frame(int* kind, uint64_t* first, uint64_t* last, uint64_t* id, int* result,
                    uint32_t* count)
    {
        std::string payload;
        if (!ok_ || !client_.receive(&payload) || payload.size() < 26)
            return false;
        *kind = static_cast<unsigned char>(payload[1]);
        *first = rd64(payload, 10);
        *last = rd64(payload, 18);
        *count = 1;
        if (*kind == 11 && payload.size() >= 55) {
            *id = rd64(payload, 42);
            *result = static_cast<unsigned char>(payload[50]);
            *count = rd32(payload, 51);
        } else if (*kind == 3 && payload.size() >= 30) {
            *count = rd32(payload, 26);
        }
        return true;
    }

  private:
    vt::test::RawClient client_;
    bool ok_ = false;
};

class MappedChangeSet : public h::AccountsTest {
  protected:
    void SetUp() override
    {
        h::write_passwd({{"root", 0, 0}, {"eve", kEve, 100}});
        h::write_group({{"root", 0, {}}, {"users", 100, {}}, {"admin", 300, {}}});
        bus = std::make_unique<h::DbusSession>();
        ASSERT_TRUE(bus->ready()) << bus->error();
        example = std::make_unique<vt::test::ExampleService>(bus->address());
        ASSERT_TRUE(example->ready());
        h::write_file(mapping_path(), mapping_file());
        valstashd = h::Process::start_daemon({h::binary_path("valstashd")}, {bus->env()});
        ASSERT_TRUE(valstashd);
        ASSERT_TRUE(valstashd->wait_ready());
        const std::string dir = h::make_temp_dir("csmapped");
        h::write_file(dir + "/cs.defs", kDefs);
        state = dir + "/state";
        vantreld = std::make_unique<vt::test::Daemon>(std::vector<std::string>{dir + "/cs.defs"},
                                                      state, std::vector<std::string>{"--stderr"});
        ASSERT_TRUE(vantreld->ready()) << vantreld->output();
    }
    void TearDown() override
    {
        vantreld.reset();
        if (valstashd) {
            EXPECT_TRUE(h::ended_cleanly(*valstashd)) << "valstashd";
        }
        valstashd.reset();
        example.reset();
        bus.reset();
        std::filesystem::remove(mapping_path());
        AccountsTest::TearDown();
    }
    static std::string mapping_path() { return std::string(h::kUsrMappingDir) + "/cs.xml"; }

    // Both sides as the client exports them, and the instances of both dynamic groups.
    std::string everything()
    {
        std::string text;
        for (const char* group : {"root.Net", "root.Example", "root.Cam", "root.Slot"}) {
            const vt::e2e::ClientResult r = vt::e2e::client({"export", group});
            text += std::string(group) + " " + std::to_string(r.status) + "\n" + r.out;
            const vt::e2e::ClientResult g = vt::e2e::client({"groups", group});
            text += g.out;
        }
        return text;
    }
    std::string value(const char* name)
    {
        const vt::e2e::ClientResult r = vt::e2e::client({"get", name});
        return r.status == 0 ? r.out : "<" + std::to_string(r.status) + ">";
    }
    bool file_exists(const std::string& path) const
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }

    // A change set over both back ends with instance creates and deletes, and the names its
    // mapped steps concern, in the order they are done.
    static void fill(VantrelChangeSet* cs)
    {
        ASSERT_EQ(vantrel_changeset_set(cs, "root.Net.Address", "10.9.9.9"), VANTREL_OK);
        ASSERT_EQ(vantrel_changeset_set(cs, "root.Example.HostName", "changed"), VANTREL_OK);
        ASSERT_EQ(vantrel_changeset_create(cs, "root.Cam.I", 4, ""), VANTREL_OK);
        ASSERT_EQ(vantrel_changeset_set(cs, "Cam.I4.Name", "four"), VANTREL_OK); // root. implied
        ASSERT_EQ(vantrel_changeset_delete(cs, "root.Cam.I0"), VANTREL_OK);
        ASSERT_EQ(vantrel_changeset_set(cs, "root.Example.Port", "8081"), VANTREL_OK);
        ASSERT_EQ(vantrel_changeset_create(cs, "root.Slot", 2, "Slot"), VANTREL_OK);
        ASSERT_EQ(vantrel_changeset_set(cs, "root.Slot.I2.Name", "two"), VANTREL_OK);
    }
    static constexpr const char* kStepNames[] = {"root.Example.HostName", "root.Cam.I",
                                                 "Cam.I4.Name", "root.Cam.I0", "root.Example.Port"};
    static constexpr int kSteps = 5;

    void start_valstashd()
    {
        valstashd = h::Process::start_daemon({h::binary_path("valstashd")}, {bus->env()});
        ASSERT_TRUE(valstashd);
        ASSERT_TRUE(valstashd->wait_ready());
    }
    // Waits until both sides export as expected, at most bound (scaled).
    ::testing::AssertionResult settles_to(const std::string& expected,
                                          std::chrono::milliseconds bound = 10s)
    {
        std::string last;
        auto r = wait_until(
            [&] {
                last = everything();
                return last == expected && !file_exists(state + ".journal");
            },
            bound, "both back ends as expected and no journal");
        if (!r)
            r << "\nlast:\n" << last << "\nexpected:\n" << expected;
        return r;
    }

    std::unique_ptr<h::DbusSession> bus;
    std::unique_ptr<vt::test::ExampleService> example;
    std::unique_ptr<h::Process> valstashd;
    std::unique_ptr<vt::test::Daemon> vantreld;
    std::string state;
};

// A fault at each mapped step k in turn (the service refuses the k-th write): the commit fails
// naming the step, both sides export as before byte for byte, no journal is left, and the watch
// stream marks the change set aborted. With no fault the whole change set is there.
TEST_F(MappedChangeSet, AFaultAtEveryStepLeavesBothSidesAsTheyWere)
{
    const std::string before = everything();
    ASSERT_NE(before.find("root.Example.HostName"), std::string::npos) << before;
    ASSERT_NE(before.find("root.Cam.I0"), std::string::npos) << before;
    for (int k = 1; k <= kSteps; ++k) {
        SCOPED_TRACE("fault at mapped step " + std::to_string(k));
        MarkerWatch watch;
        ChangeSetPtr cs;
        fill(cs);
        ASSERT_EQ(vantrel_changeset_validate(cs, nullptr), VANTREL_OK);
        example->fail_change(k, "org.freedesktop.DBus.Error.Failed");
        uint64_t id = 0;
        EXPECT_EQ(vantrel_changeset_commit(cs, 0, 0, &id), VANTREL_ERR_CHANGESET_FAULTS);
        example->fail_change(0, "");
        VantrelChangeSetFaults* faults = vantrel_changeset_take_faults(cs);
        ASSERT_NE(faults, nullptr);
        ASSERT_EQ(faults->count, 1u);
        EXPECT_EQ(faults->faults[0].index, static_cast<size_t>(k)) << "the entry of the step";
        EXPECT_EQ(std::string(faults->faults[0].name).rfind(kStepNames[k - 1], 0), 0u)
            << faults->faults[0].name << ": " << faults->faults[0].message;
        vantrel_changeset_faults_free(faults);
        EXPECT_EQ(everything(), before);
        EXPECT_FALSE(file_exists(state + ".journal"));
        EXPECT_EQ(watch.result_of(0), 4) << "aborted";
    }
    MarkerWatch watch;
    ChangeSetPtr cs;
    fill(cs);
    uint64_t id = 0;
    ASSERT_EQ(vantrel_changeset_commit(cs, 0, 0, &id), VANTREL_OK);
    EXPECT_EQ(watch.result_of(id), 1);
    EXPECT_EQ(value("root.Net.Address"), "10.9.9.9\n");
    EXPECT_EQ(value("root.Example.HostName"), "changed\n");
    EXPECT_EQ(value("root.Example.Port"), "8081\n");
    EXPECT_EQ(value("root.Cam.I4.Name"), "four\n");
    EXPECT_EQ(value("root.Slot.I2.Name"), "two\n");
    EXPECT_EQ(vt::e2e::client({"groups", "root.Cam"}).out, "root.Cam.I4\n");
    EXPECT_FALSE(file_exists(state + ".journal"));
}

// Random change sets over both back ends, through the library and through the client: each one
// committed has exactly one record, with the id, result and first..last of its watch marker, and
// its mapped names in it.
TEST_F(MappedChangeSet, EveryCommitHasOneRecordMatchingItsMarker)
{
    ASSERT_TRUE(vt::e2e::have_python()) << "the records are read with Python's json module";
    const std::vector<std::string> names = {"root.Net.Address", "root.Net.Mask",
                                            "root.Example.HostName", "root.Example.Port",
                                            "root.Cam.I0.Rotation"};
    std::mt19937 rng(22);
    MarkerWatch watch;
    constexpr int kCommits = 24;
    std::set<std::string> written;
    for (int i = 0; i < kCommits; ++i) {
        std::vector<std::pair<std::string, std::string>> sets;
        for (const std::string& n : names)
            if (rng() % 2 || (sets.empty() && &n == &names.back()))
                sets.emplace_back(n, n.find("Port") != std::string::npos ||
                                             n.find("Rotation") != std::string::npos
                                         ? std::to_string(100 + i)
                                         : "v" + std::to_string(i));
        for (const auto& [n, v] : sets)
            written.insert(n);
        if (i % 2 == 0) {
            ChangeSetPtr cs;
            for (const auto& [n, v] : sets)
                ASSERT_EQ(vantrel_changeset_set(cs, n.c_str(), v.c_str()), VANTREL_OK);
            ASSERT_EQ(vantrel_changeset_commit(cs, 0, 0, nullptr), VANTREL_OK) << i;
        } else {
            std::vector<std::string> args = {"set"};
            for (const auto& [n, v] : sets)
                args.push_back(n + "=" + v);
            if (args.size() == 2)
                args.push_back(sets.front().first + "=" + sets.front().second);
            const vt::e2e::ClientResult r = vt::e2e::client(args);
            ASSERT_EQ(r.status, 0) << i << ": " << r.err;
        }
    }
    std::multiset<std::string> markers;
    for (int i = 0; i < kCommits; ++i) {
        uint64_t id = 0, first = 0, last = 0;
        int result = 0;
        ASSERT_TRUE(watch.next(&id, &result, &first, &last)) << "marker " << i;
        EXPECT_EQ(result, 1);
        markers.insert(std::to_string(id) + " committed " + std::to_string(first) + " " +
                       std::to_string(last));
    }
    const vt::e2e::ClientResult history = vt::e2e::client({"history", "--json"});
    ASSERT_EQ(history.status, 0) << history.err;
    std::istringstream lines(vt::e2e::json_eval(
        history.out, "'\\n'.join(r['id'] + ' ' + r['result'] + ' ' + r['first'] + ' ' + "
                     "r['last'] for r in d if 'id' in r)"));
    std::multiset<std::string> records;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            records.insert(line);
    EXPECT_EQ(records, markers);
    for (const std::string& n : written)
        EXPECT_NE(history.out.find("\"" + n + "\""), std::string::npos) << n;
}

// Every mapped fault from one validate, found by reading alone: the service sees no write, and
// neither side changes. Rights are the committer's (a root process acting for eve here).
TEST_F(MappedChangeSet, ValidateFindsEveryMappedFaultWithoutWriting)
{
    const std::string before = everything();
    const int changes = example->change_count();
    const struct {
        const char* name;
        const char* value;
        int code;
    } cases[] = {
        {"root.Example.Port", "abc", VANTREL_ERR_VALUE},
        {"root.Example.Port", "70000", VANTREL_ERR_VALUE}, // int:min=1,max=65535
        {"root.Example.HostName", "ok", VANTREL_OK},
        {"root.Cam.I9.Rotation", "1", VANTREL_ERR_NOT_FOUND},
        {"root.Example.Label", "hush", VANTREL_ERR_SET_REFUSED}, // write-only
        {"root.Net.Mask", "255.0.0.0", VANTREL_OK},
    };
    ChangeSetPtr cs;
    for (const auto& c : cases)
        ASSERT_EQ(vantrel_changeset_set(cs, c.name, c.value), VANTREL_OK) << c.name;
    ASSERT_EQ(vantrel_changeset_delete(cs, "root.Cam.I7"), VANTREL_OK);
    ASSERT_EQ(vantrel_changeset_create(cs, "root.Cam.I", 0, ""), VANTREL_OK);
    VantrelChangeSetFaults* faults = nullptr;
    ASSERT_EQ(vantrel_changeset_validate(cs, &faults), VANTREL_ERR_CHANGESET_FAULTS);
    ASSERT_NE(faults, nullptr);
    std::vector<std::pair<size_t, int>> got;
    for (size_t i = 0; i < faults->count; ++i)
        got.emplace_back(faults->faults[i].index, faults->faults[i].code);
    vantrel_changeset_faults_free(faults);
    EXPECT_EQ(got, (std::vector<std::pair<size_t, int>>{{0, VANTREL_ERR_VALUE},
                                                        {1, VANTREL_ERR_VALUE},
                                                        {3, VANTREL_ERR_NOT_FOUND},
                                                        {4, VANTREL_ERR_SET_REFUSED},
                                                        {6, VANTREL_ERR_NOT_FOUND},
                                                        {7, VANTREL_ERR_CANNOT_CREATE}}));

    // As eve, who may read root.Example but write nothing of it, nor make instances.
    Options eve;
    legacy_cli_resetOptions(&eve);
    eve.uid = kEve;
    eve.gid = 100;
    VantrelChangeSet* as_eve = vantrel_changeset_new(&eve);
    ASSERT_NE(as_eve, nullptr);
    ASSERT_EQ(vantrel_changeset_set(as_eve, "root.Example.HostName", "mine"), VANTREL_OK);
    ASSERT_EQ(vantrel_changeset_create(as_eve, "root.Cam.I", 3, ""), VANTREL_OK);
    faults = nullptr;
    EXPECT_EQ(vantrel_changeset_validate(as_eve, &faults), VANTREL_ERR_CHANGESET_FAULTS);
    ASSERT_NE(faults, nullptr);
    ASSERT_EQ(faults->count, 2u);
    EXPECT_EQ(faults->faults[0].code, VANTREL_ERR_ACCESS);
    EXPECT_EQ(faults->faults[1].code, VANTREL_ERR_ACCESS);
    vantrel_changeset_faults_free(faults);
    EXPECT_EQ(vantrel_changeset_commit(as_eve, 0, 0, nullptr), VANTREL_ERR_CHANGESET_FAULTS);
    vantrel_changeset_free(as_eve);

    EXPECT_EQ(example->change_count(), changes) << "a check never writes to the service";
    EXPECT_EQ(everything(), before);
}

// vantreld killed (-9) while it waits on each mapped step in turn: at its next start the
// journal takes back whatever was written, before it serves, and both sides are as before.
// valstashd killed at each step: the commit fails with VANTREL_ERR_CHANGESET_UNDO when something
// was written, and vantreld takes it back once valstashd answers again.
TEST_F(MappedChangeSet, AKillAtEveryStepEndsEntirelyOld)
{
    const std::string before = everything();
    for (const bool kill_vantreld : {true, false}) {
        for (int k = 1; k <= kSteps; ++k) {
            SCOPED_TRACE(std::string(kill_vantreld ? "vantreld" : "valstashd") +
                         " killed at mapped step " + std::to_string(k));
            example->hold_change(k);
            // The commit's code, and the names of the faults of writes not taken back.
            std::vector<std::string> not_undone;
            auto commit = std::async(std::launch::async, [&] {
                ChangeSetPtr cs;
                fill(cs);
                const int rc = vantrel_changeset_commit(cs, 0, 0, nullptr);
                if (VantrelChangeSetFaults* f = vantrel_changeset_take_faults(cs)) {
                    for (size_t i = 0; i < f->count; ++i)
                        if (f->faults[i].code == VANTREL_ERR_CHANGESET_UNDO)
                            not_undone.emplace_back(f->faults[i].name);
                    vantrel_changeset_faults_free(f);
                }
                return rc;
            });
            ASSERT_TRUE(wait_until([&] { return example->held_changes(); }, 10s,
                                   "the step's write reaches the service"));
            ASSERT_TRUE(file_exists(state + ".journal"));
            if (kill_vantreld) {
                vantreld->stop(SIGKILL);
                EXPECT_NE(commit.get(), VANTREL_OK);
                example->release_changes();
                vantreld->restart();
                ASSERT_TRUE(vantreld->ready()) << vantreld->output();
                // Taken back before the first client is served: no waiting here.
                EXPECT_EQ(everything(), before);
                EXPECT_FALSE(file_exists(state + ".journal"));
            } else {
                valstashd->stop(SIGKILL);
                // valstashd is gone: the step's write (its answer lost) and those before it
                // cannot be taken back now; they are named.
                EXPECT_EQ(commit.get(), VANTREL_ERR_CHANGESET_UNDO);
                ASSERT_FALSE(not_undone.empty());
                EXPECT_EQ(not_undone.front().rfind(kStepNames[k == 3 ? 1 : k - 1], 0), 0u)
                    << testing::PrintToString(not_undone);
                EXPECT_EQ(not_undone.size(), static_cast<size_t>(k == 3  ? 2
                                                                 : k < 3 ? k
                                                                         : k - 1))
                    << "the set of a fresh instance needs no undo of its own";
                example->release_changes();
                start_valstashd();
                EXPECT_TRUE(settles_to(before));
            }
        }
    }
}

// A journal left by a crash, as vantreld writes it, found at start: one that says committing has
// its legacy part made again (the state file may not hold it yet), one that says applying has
// its mapped writes taken back; both before the first client is served, and the journal goes.
TEST_F(MappedChangeSet, AJournalLeftByACrashIsCompletedOrTakenBack)
{
    const struct {
        const char* journal;
        const char* name;
        const char* expected;
        bool half_way; // the mapped side as a crash in the middle of applying leaves it
    } cases[] = {
        {"journal 77 0 committing\n"
         "mvalue \"root.Example.HostName\" \"camera\"\n"
         "lset \"root.Net.Address\" \"10.5.5.5\"\n"
         "lcreate \"root.Slot.I3\"\n"
         "end\n",
         "root.Net.Address", "10.5.5.5\n", false},
        {"journal 78 0 applying\n"
         "mvalue \"root.Example.HostName\" \"camera\"\n"
         "mdrop \"root.Cam.I\" 5\n"
         "lset \"root.Net.Address\" \"10.6.6.6\"\n"
         "end\n",
         "root.Example.HostName", "camera\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.journal);
        if (c.half_way) {
            ASSERT_EQ(vt::e2e::client({"set", "root.Example.HostName", "half-way"}).status, 0);
            ASSERT_EQ(vt::e2e::client({"create", "root.Cam", "unused", "--instance", "5"}).status,
                      0);
        }
        EXPECT_EQ(vantreld->stop(SIGTERM), 0);
        h::write_file(state + ".journal", c.journal);
        vantreld->restart();
        ASSERT_TRUE(vantreld->ready()) << vantreld->output();
        EXPECT_EQ(value(c.name), c.expected);
        EXPECT_FALSE(file_exists(state + ".journal"));
    }
    // The committing one made the legacy part again (the instance too) and left the mapped side
    // alone; the applying one dropped the instance its create had made and left the legacy
    // side as it was.
    EXPECT_EQ(value("root.Slot.I3.Name"), "slot\n");
    EXPECT_EQ(value("root.Net.Address"), "10.5.5.5\n");
    EXPECT_EQ(vt::e2e::client({"groups", "root.Cam"}).out, "root.Cam.I0\n");
}

// A confirmed commit over both back ends that nobody confirms is rolled back on both sides
// within its deadline and a second; one confirmed stays. Confirm by another user is refused.
// Each commit, roll-back and confirm has its record, the mapped values in it with old and new
// (the write-only one masked).
TEST_F(MappedChangeSet, AConfirmedCommitRollsMappedValuesBackToo)
{
    const std::string before = everything();
    const auto commit = [&](unsigned seconds) {
        ChangeSetPtr cs;
        EXPECT_EQ(vantrel_changeset_set(cs, "root.Net.Mask", "255.0.0.0"), VANTREL_OK);
        EXPECT_EQ(vantrel_changeset_set(cs, "root.Example.Port", "9000"), VANTREL_OK);
        EXPECT_EQ(vantrel_changeset_create(cs, "root.Cam.I", 6, ""), VANTREL_OK);
        uint64_t id = 0;
        EXPECT_EQ(vantrel_changeset_commit(cs, VANTREL_CHANGESET_CONFIRMED, seconds, &id),
                  VANTREL_OK);
        return id;
    };
    MarkerWatch watch;
    const uint64_t first = commit(1);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(value("root.Example.Port"), "9000\n");
    EXPECT_EQ(watch.result_of(first), 1);
    // vantreld takes both parts back in one turn: when the mapped value is back, all is.
    EXPECT_TRUE(wait_until([&] { return value("root.Example.Port") == "80\n"; }, 2s,
                           "rolled back within the deadline and a second"));
    EXPECT_TRUE(settles_to(before));
    EXPECT_EQ(watch.result_of(first), 2) << "rolled back";

    const uint64_t second = commit(60);
    const vt::e2e::ClientResult other =
        vt::e2e::client_as(kEve, 100, {"confirm", std::to_string(second)});
    EXPECT_NE(other.status, 0) << other.out << other.err;
    EXPECT_EQ(vantrel_changeset_confirm(nullptr, second), VANTREL_OK);
    EXPECT_EQ(value("root.Example.Port"), "9000\n");
    EXPECT_EQ(value("root.Net.Mask"), "255.0.0.0\n");

    // A write-only value is refused unless the commit accepts what cannot be taken back.
    {
        ChangeSetPtr cs;
        ASSERT_EQ(vantrel_changeset_set(cs, "root.Example.Label", "hush"), VANTREL_OK);
        VantrelChangeSetFaults* faults = nullptr;
        ASSERT_EQ(vantrel_changeset_validate(cs, &faults), VANTREL_ERR_CHANGESET_FAULTS);
        ASSERT_NE(faults, nullptr);
        ASSERT_EQ(faults->count, 1u);
        EXPECT_EQ(faults->faults[0].code, VANTREL_ERR_SET_REFUSED);
        vantrel_changeset_faults_free(faults);
        EXPECT_EQ(vantrel_changeset_commit(cs, 0, 0, nullptr), VANTREL_ERR_CHANGESET_FAULTS);
        EXPECT_EQ(vantrel_changeset_commit(cs, VANTREL_CHANGESET_IRREVERSIBLE, 0, nullptr),
                  VANTREL_OK);
    }

    const vt::e2e::ClientResult history = vt::e2e::client({"history"});
    ASSERT_EQ(history.status, 0) << history.err;
    for (const std::string line :
         {"set root.Example.Port: 80 -> 9000", "set root.Net.Mask: 255.255.255.0 -> 255.0.0.0",
          "create root.Cam.I6", "delete root.Cam.I6", "set root.Example.Port: 9000 -> 80",
          "set root.Example.Label: ***** -> *****", "create root.Cam.I6"})
        EXPECT_NE(history.out.find(line), std::string::npos) << line << "\n" << history.out;
    EXPECT_EQ(history.out.find("hush"), std::string::npos) << history.out;
    for (const std::string result : {"committed", "rolled-back", "confirmed"})
        EXPECT_NE(history.out.find(" " + result + " "), std::string::npos) << history.out;
}

// The committing process killed (-9) inside the window of its confirmed commit: vantreld holds
// the deadline, and rolls both sides back all the same.
TEST_F(MappedChangeSet, ACommitterKilledInTheWindowIsStillRolledBack)
{
    const std::string before = everything();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        VantrelChangeSet* cs = vantrel_changeset_new(nullptr);
        uint64_t id = 0;
        if (!cs || vantrel_changeset_set(cs, "root.Example.Port", "7000") != VANTREL_OK ||
            vantrel_changeset_set(cs, "root.Net.Mask", "255.255.0.0") != VANTREL_OK ||
            vantrel_changeset_commit(cs, VANTREL_CHANGESET_CONFIRMED, 1, &id) != VANTREL_OK)
            _exit(1);
        if (write(fds[1], &id, sizeof id) != static_cast<ssize_t>(sizeof id))
            _exit(2);
        for (;;)
            pause(); // killed here, its change set's connection long closed
    }
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    uint64_t id = 0;
    const bool committed = poll(&p, 1, static_cast<int>(h::scaled(10s).count())) == 1 &&
                           read(fds[0], &id, sizeof id) == static_cast<ssize_t>(sizeof id);
    close(fds[0]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(committed) << "the child's commit";
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(WIFSIGNALED(status)) << "killed in the window, not ended by itself";
    EXPECT_TRUE(wait_until([&] { return value("root.Example.Port") == "80\n"; }, 2s,
                           "rolled back within the deadline and a second"));
    EXPECT_TRUE(settles_to(before));
}

// A confirmed commit whose deadline passes while both daemons are stopped: vantreld takes its
// legacy part back before it serves the first client, and the mapped part as soon as valstashd
// answers.
TEST_F(MappedChangeSet, ADeadlinePassedWhileStoppedIsRolledBackAtStart)
{
    const std::string before = everything();
    ChangeSetPtr cs;
    ASSERT_EQ(vantrel_changeset_set(cs, "root.Net.Address", "10.7.7.7"), VANTREL_OK);
    ASSERT_EQ(vantrel_changeset_set(cs, "root.Example.HostName", "pending"), VANTREL_OK);
    ASSERT_EQ(vantrel_changeset_delete(cs, "root.Cam.I0"), VANTREL_OK);
    const time_t deadline = time(nullptr) + 2;
    ASSERT_EQ(vantrel_changeset_commit(cs, VANTREL_CHANGESET_CONFIRMED, 1, nullptr), VANTREL_OK);
    EXPECT_EQ(vantreld->stop(SIGTERM), 0);
    EXPECT_EQ(valstashd->stop(SIGTERM), 0);
    valstashd.reset();
    ASSERT_TRUE(wait_until([&] { return time(nullptr) > deadline; }, 10s, "the deadline passes"));
    vantreld->restart();
    ASSERT_TRUE(vantreld->ready()) << vantreld->output();
    EXPECT_EQ(value("root.Net.Address"), "10.0.0.1\n") << "before the first client is served";
    start_valstashd();
    EXPECT_TRUE(settles_to(before));
}

// An import whose file spans both back ends is one change set: the service refusing any of its
// mapped steps (the last one too, after the legacy and the other mapped ones are checked and the
// others done) leaves both sides exported as before, byte for byte, with the refused parameter
// named; with no fault all of it is there; under --confirm both sides are rolled back whole.
TEST_F(MappedChangeSet, AnImportSpanningBothBackEndsIsOneChangeSet)
{
    const std::string file = h::make_temp_dir("csimport") + "/mixed.json";
    h::write_file(file,
                  R"({"instances": [{"group": "root.Slot", "instance": "I2", "template": "Slot"},
                  {"group": "root.Cam", "instance": "I5"}],
 "parameters": [{"name": "root.Net.Address", "value": "10.7.7.7"},
                {"name": "root.Example.HostName", "value": "imported"},
                {"name": "root.Slot.I2.Name", "value": "two"},
                {"name": "root.Cam.I5.Name", "value": "five"},
                {"name": "root.Example.Port", "value": "8082"}]})");
    // The mapped steps in order: the create, then the mapped values as the file lists them.
    const char* steps[] = {"root.Cam", "root.Example.HostName", "root.Cam.I5.Name",
                           "root.Example.Port"};
    const std::string before = everything();
    ASSERT_NE(before.find("root.Cam.I0"), std::string::npos) << before;
    const vt::e2e::ClientResult dry = vt::e2e::client({"import", "--dry-run", file});
    ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
    for (int k = 1; k <= static_cast<int>(std::size(steps)); ++k) {
        SCOPED_TRACE("the service refuses mapped step " + std::to_string(k));
        MarkerWatch watch;
        example->fail_change(k, "org.freedesktop.DBus.Error.Failed");
        const vt::e2e::ClientResult r = vt::e2e::client({"import", file});
        example->fail_change(0, "");
        EXPECT_EQ(r.status, 12) << r.out << r.err;
        EXPECT_NE(r.err.find(steps[k - 1]), std::string::npos) << r.err;
        EXPECT_EQ(everything(), before);
        EXPECT_FALSE(file_exists(state + ".journal"));
        EXPECT_EQ(watch.result_of(0), 4) << "aborted";
    }

    const vt::e2e::ClientResult confirmed = vt::e2e::client({"import", "--confirm", "1", file});
    ASSERT_EQ(confirmed.status, 0) << confirmed.out << confirmed.err;
    EXPECT_EQ(value("root.Example.Port"), "8082\n");
    EXPECT_EQ(value("root.Slot.I2.Name"), "two\n");
    EXPECT_TRUE(settles_to(before)) << "rolled back whole";

    const vt::e2e::ClientResult r = vt::e2e::client({"import", file});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "imported " + file + ": 5 written, 0 unchanged\n");
    for (const auto& [name, v] :
         std::map<std::string, std::string>{{"root.Net.Address", "10.7.7.7"},
                                            {"root.Example.HostName", "imported"},
                                            {"root.Slot.I2.Name", "two"},
                                            {"root.Cam.I5.Name", "five"},
                                            {"root.Example.Port", "8082"}})
        EXPECT_EQ(value(name.c_str()), v + "\n") << name;
}

// set NAME=VALUE... with mapped names among legacy ones: a value a mapping refuses is found by
// the check (nothing written, the status of a single set), a write the service refuses takes
// the others back; without either all are written.
TEST_F(MappedChangeSet, SetOfSeveralNamesSpansBothBackEnds)
{
    const std::string before = everything();
    const struct {
        const char* port;
        int fail_at; // the mapped write the service refuses, 0 for none
        int status;
        const char* named;
    } cases[] = {
        {"0", 0, 7, "root.Example.Port"},
        {"8083", 2, 1, "root.Example.Port"},
        {"8083", 1, 1, "root.Example.HostName"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string("Port=") + k.port + " fault at " + std::to_string(k.fail_at));
        if (k.fail_at)
            example->fail_change(k.fail_at, "org.freedesktop.DBus.Error.Failed");
        const vt::e2e::ClientResult r =
            vt::e2e::client({"set", "root.Net.Mask=255.0.0.0", "root.Example.HostName=both",
                             std::string("root.Example.Port=") + k.port});
        example->fail_change(0, "");
        EXPECT_EQ(r.status, k.status) << r.out << r.err;
        EXPECT_NE(r.err.find(k.named), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
        EXPECT_EQ(everything(), before);
    }
    const vt::e2e::ClientResult r = vt::e2e::client(
        {"set", "root.Net.Mask=255.0.0.0", "root.Example.HostName=both", "root.Example.Port=8083"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(value("root.Net.Mask"), "255.0.0.0\n");
    EXPECT_EQ(value("root.Example.HostName"), "both\n");
    EXPECT_EQ(value("root.Example.Port"), "8083\n");
}

// A1 at scale: 1,000 random writes, legacy and mapped names mixed, as change sets and as single
// sets, through the library and through the client. Every committed change set has exactly one
// record, with the id, first and last of its marker on vantreld's watch stream (the library's
// commits: the id it answered too); its marker covers its events and no single set's; a single
// set makes no record.
TEST_F(MappedChangeSet, OneRecordPerChangeSetOverAThousandRandomWrites)
{
    ASSERT_TRUE(vt::e2e::have_python()) << "the records are read with Python's json module";
    // A ring that holds every record of the run.
    vantreld.reset();
    const std::string dir = state.substr(0, state.rfind('/'));
    vantreld = std::make_unique<vt::test::Daemon>(
        std::vector<std::string>{dir + "/cs.defs"}, state,
        std::vector<std::string>{"--stderr", "--history", "2048"});
    ASSERT_TRUE(vantreld->ready()) << vantreld->output();
    const struct {
        const char* name;
        bool mapped;
        bool number;
    } names[] = {
        {"root.Net.Address", false, false},  {"root.Net.Mask", false, false},
        {"root.Slot.I0.Name", false, false}, {"root.Example.HostName", true, false},
        {"root.Example.Port", true, true},   {"root.Cam.I0.Rotation", true, true},
    };
    std::mt19937 rng(1000);
    MarkerWatch watch;
    Options options;
    cli_resetOptions(&options);
    std::vector<std::pair<uint64_t, uint64_t>> events; // first..last of every event frame
    std::multiset<std::string> markers;                // "id first last" of every marker
    uint64_t changes_in_frames = 0, changes_in_markers = 0;
    uint64_t last_library_id = 0;
    int commits = 0, legacy_single_sets = 0, writes = 0, serial = 0;
    // Reads the stream up to the next marker, which must be of a committed change set.
    // Reads the stream up to the next marker, which must be of a committed change set and come
    // after every event it covers.
    const auto take_marker = [&](uint64_t expected_id) {
        for (;;) {
            int kind = 0, result = 0;
            uint64_t first = 0, last = 0, id = 0;
            uint32_t count = 0;
            if (!watch.next_frame(&kind, &first, &last, &id, &result, &count))
                return ::testing::AssertionFailure() << "no marker for commit " << commits;
            if (kind != 11) {
                if (kind < 3 || kind > 5)
                    continue; // the subscription's start: its hello and snapshot
                events.emplace_back(first, last);
                changes_in_frames += count;
                continue;
            }
            if (result != 1)
                return ::testing::AssertionFailure() << "marker result " << result;
            if (expected_id && id != expected_id)
                return ::testing::AssertionFailure()
                       << "marker id " << id << ", the commit answered " << expected_id;
            for (uint64_t seq = first; seq <= last; ++seq)
                if (std::none_of(events.begin(), events.end(),
                                 [&](const auto& e) { return e.first <= seq && seq <= e.second; }))
                    return ::testing::AssertionFailure()
                           << "marker " << first << ".." << last << " before its event " << seq;
            changes_in_markers += count;
            markers.insert(std::to_string(id) + " " + std::to_string(first) + " " +
                           std::to_string(last));
            return ::testing::AssertionSuccess();
        }
    };
    {
        ChangeSetPtr make_slot;
        uint64_t id = 0;
        ASSERT_EQ(vantrel_changeset_create(make_slot, "root.Slot", 0, "Slot"), VANTREL_OK);
        ASSERT_EQ(vantrel_changeset_commit(make_slot, 0, 0, &id), VANTREL_OK);
        ++commits;
        ASSERT_TRUE(take_marker(id));
    }
    // The last write is a change set's, whose marker comes after every event before it.
    for (bool last = false; !last;) {
        last = writes >= 1000;
        const unsigned how = rng() % 16;
        const auto value_for = [&](size_t k) {
            ++serial;
            return names[k].number ? std::to_string(1 + serial % 60000)
                                   : "v" + std::to_string(serial);
        };
        if (how < 4 && !last) { // a single set, of the library or the client
            const size_t k = rng() % std::size(names);
            const std::string v = value_for(k);
            if (how == 0) {
                const vt::e2e::ClientResult r = vt::e2e::client({"set", names[k].name, v});
                ASSERT_EQ(r.status, 0) << r.err;
            } else {
                int err = 0;
                cli_setCustomParam(names[k].name, v.c_str(), &options, &err);
                ASSERT_EQ(err, VANTREL_OK) << names[k].name;
            }
            legacy_single_sets += names[k].mapped ? 0 : 1;
            ++writes;
            continue;
        }
        std::vector<std::pair<std::string, std::string>> sets;
        for (size_t k = 0; k < std::size(names); ++k)
            if (rng() % 3 == 0)
                sets.emplace_back(names[k].name, value_for(k));
        while (sets.size() < 2) {
            const size_t k = rng() % std::size(names);
            if (std::none_of(sets.begin(), sets.end(),
                             [&](const auto& e) { return e.first == names[k].name; }))
                sets.emplace_back(names[k].name, value_for(k));
        }
        uint64_t id = 0;
        if (how == 4 && !last) {
            std::vector<std::string> args = {"set"};
            for (const auto& [n, v] : sets)
                args.push_back(n + "=" + v);
            const vt::e2e::ClientResult r = vt::e2e::client(args);
            ASSERT_EQ(r.status, 0) << r.err;
        } else {
            ChangeSetPtr cs;
            for (const auto& [n, v] : sets)
                ASSERT_EQ(vantrel_changeset_set(cs, n.c_str(), v.c_str()), VANTREL_OK);
            ASSERT_EQ(vantrel_changeset_commit(cs, 0, 0, &id), VANTREL_OK);
            ASSERT_NE(id, last_library_id);
            last_library_id = id;
        }
        ++commits;
        writes += static_cast<int>(sets.size());
        std::string what;
        for (const auto& [n, v] : sets)
            what += " " + n + "=" + v;
        ASSERT_TRUE(take_marker(id)) << (how == 4 ? "client:" : "library:") << what;
    }
    ASSERT_EQ(markers.size(), static_cast<size_t>(commits));

    const vt::e2e::ClientResult history = vt::e2e::client({"history", "--json"});
    ASSERT_EQ(history.status, 0) << history.err;
    EXPECT_EQ(history.out.find("\"gap\""), std::string::npos) << "the ring held them all";
    std::istringstream lines(vt::e2e::json_eval(
        history.out, "'\\n'.join(r['id'] + ' ' + r['first'] + ' ' + r['last'] for r in d "
                     "if 'id' in r and r['result'] == 'committed')"));
    std::multiset<std::string> records;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            records.insert(line);
    EXPECT_EQ(records.size(), static_cast<size_t>(commits)) << "one record per change set";
    EXPECT_EQ(records, markers);

    // Every change on the stream is a change set's (its marker counts it) or a single set's.
    EXPECT_EQ(changes_in_frames, changes_in_markers + static_cast<uint64_t>(legacy_single_sets));
    std::set<uint64_t> covered;
    for (const std::string& m : markers) {
        std::istringstream in(m);
        uint64_t id = 0, first = 0, last = 0;
        in >> id >> first >> last;
        for (uint64_t seq = first; seq <= last; ++seq)
            EXPECT_TRUE(covered.insert(seq).second) << "two markers cover event " << seq;
    }
}

} // namespace
