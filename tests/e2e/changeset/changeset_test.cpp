// The change-set calls of the library against the real vantreld: every fault from one validate
// with nothing written, a commit of several names seen whole, a confirmed commit that rolls
// back unless its user confirms it, and mapped names checked on the mapped side.
#include <vantrel/changeset.h>
#include <vantrel/legacy.h>
#include <vantrel/registry.h>

#include "harness/sandbox.h"
#include "harness/timeouts.h"
#include "harness/vantreld_daemon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <grp.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using vt::harness::wait_until;

namespace {

constexpr const char* kDefs = R"([group root.Net accessControl=":3"]
Address string "10.0.0.1"
Mask    string "255.255.255.0"
Router  string "10.0.0.254"
Mtu     int    "1500" type="int:range=68-9000"
Mode    string "auto" type="enum:auto,manual"
Label   string "dev"  type="string:min=1,max=8"

[template Slot]
Name string "slot"

[dynamic root.Slot template=Slot max=8 accessControl=":15"]
)";

constexpr unsigned kOther = 3101; // another user, not root

struct ChangeSetPtr {
    VantrelChangeSet* cs;
    ChangeSetPtr() : cs(vantrel_changeset_new(nullptr)) {}
    ~ChangeSetPtr() { vantrel_changeset_free(cs); }
    operator VantrelChangeSet*() const { return cs; }
};

class LibraryChangeSet : public ::testing::Test {
  protected:
    void SetUp() override
    {
        const std::string dir = vt::harness::make_temp_dir("cslib");
        vt::harness::write_file(dir + "/cs.defs", kDefs);
        state_ = dir + "/state";
        daemon_ = std::make_unique<vt::test::Daemon>(std::vector<std::string>{dir + "/cs.defs"},
                                                     state_, std::vector<std::string>{"--stderr"});
        ASSERT_TRUE(daemon_->ready()) << daemon_->output();
        legacy_cli_resetOptions(&opt_);
    }

    std::string get(const char* name)
    {
        int err = 0;
        char* v = legacy_cli_getCustomParam(name, &opt_, &err);
        std::string s = v ? v : "<" + std::to_string(err) + ">";
        free(v);
        return s;
    }
    // The values of root.Net in one request: one state of the daemon.
    std::string net()
    {
        int err = 0;
        NameValueList* l = legacy_cli_getNameValueList("root.Net", &opt_, &err);
        std::string s = l ? l->cursor : "<null>";
        legacy_cli_cleanupNameValueList(l);
        return s;
    }
    bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

    std::unique_ptr<vt::test::Daemon> daemon_;
    std::string state_;
    Options opt_{};
};

// T5: five faulty values among good ones give five faults from one validate, each with its
// index, code, name and a text; nothing is written, to the store or the state file.
TEST_F(LibraryChangeSet, ValidateGivesEveryFaultAtOnceAndWritesNothing)
{
    const struct {
        const char* name;
        const char* value;
        int code;
    } cases[] = {
        {"root.Net.Address", "10.1.1.1", VANTREL_OK},
        {"root.Net.Mtu", "12", VANTREL_ERR_VALUE},
        {"root.Net.Mode", "automatic", VANTREL_ERR_VALUE},
        {"root.Net.Label", "far-too-long", VANTREL_ERR_VALUE},
        {"root.Net.Nothing", "1", VANTREL_ERR_NOT_FOUND},
        {"root.Net.Mask", "255.255.0.0", VANTREL_OK},
        {"root.Net.Mtu", "x", VANTREL_ERR_VALUE},
    };
    ChangeSetPtr cs;
    ASSERT_NE(cs.cs, nullptr);
    for (const auto& k : cases)
        ASSERT_EQ(vantrel_changeset_set(cs, k.name, k.value), VANTREL_OK) << k.name;
    ASSERT_EQ(vantrel_changeset_create(cs, "root.Slot", 2, "Slot"), VANTREL_OK);
    ASSERT_EQ(vantrel_changeset_set(cs, "root.Slot.I2.Name", "made"), VANTREL_OK);

    VantrelChangeSetFaults* faults = nullptr;
    ASSERT_EQ(vantrel_changeset_validate(cs, &faults), VANTREL_ERR_CHANGESET_FAULTS);
    ASSERT_NE(faults, nullptr);
    EXPECT_EQ(faults->total, 5u);
    ASSERT_EQ(faults->count, 5u);
    size_t k = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].code == VANTREL_OK)
            continue;
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(faults->faults[k].index, i);
        EXPECT_EQ(faults->faults[k].code, cases[i].code);
        EXPECT_STREQ(faults->faults[k].name, cases[i].name);
        EXPECT_STRNE(faults->faults[k].message, "");
        ++k;
    }
    vantrel_changeset_faults_free(faults);

    EXPECT_EQ(get("root.Net.Address"), "10.0.0.1");
    EXPECT_EQ(get("root.Net.Mask"), "255.255.255.0");
    EXPECT_EQ(get("root.Slot.I2.Name"), "<" + std::to_string(VANTREL_ERR_NOT_FOUND) + ">");
    EXPECT_FALSE(exists(state_)) << "a validate saved the state";

    // The same entries committed are refused whole; without the faulty ones they validate clean.
    uint64_t id = 0;
    EXPECT_EQ(vantrel_changeset_commit(cs, 0, 0, &id), VANTREL_ERR_CHANGESET_FAULTS);
    EXPECT_EQ(get("root.Net.Address"), "10.0.0.1");
    ChangeSetPtr good;
    ASSERT_EQ(vantrel_changeset_set(good, "root.Net.Address", "10.1.1.1"), VANTREL_OK);
    faults = nullptr;
    EXPECT_EQ(vantrel_changeset_validate(good, &faults), VANTREL_OK);
    EXPECT_EQ(faults, nullptr);
    EXPECT_EQ(get("root.Net.Address"), "10.0.0.1") << "a clean validate wrote";
}

// A create that a single request refuses gives the same code as a fault of a validate: an
// unknown template or group is VANTREL_ERR_NO_SUCH_GROUP both ways, a taken number
// VANTREL_ERR_CANNOT_CREATE; nothing is made either way.
TEST_F(LibraryChangeSet, ACreateFaultHasTheCodeOfASingleCreate)
{
    ChangeSetPtr made;
    ASSERT_EQ(vantrel_changeset_create(made, "root.Slot", 3, "Slot"), VANTREL_OK);
    ASSERT_EQ(vantrel_changeset_commit(made, 0, 0, nullptr), VANTREL_OK);
    const struct {
        const char* group;
        int instance;
        const char* templ;
        int code;
    } cases[] = {
        {"root.Slot", 2, "NoSuchTemplate", VANTREL_ERR_NO_SUCH_GROUP},
        {"root.NoSuchGroup", 2, "Slot", VANTREL_ERR_NO_SUCH_GROUP},
        {"root.Slot", 3, "Slot", VANTREL_ERR_CANNOT_CREATE},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.group) + " " + k.templ);
        Options o = opt_;
        o.instance = k.instance;
        int err = 0;
        char* single = legacy_cli_createDynamicGroup(k.group, k.templ, &o, &err);
        EXPECT_EQ(single, nullptr);
        free(single);
        EXPECT_EQ(err, k.code) << "a single create";
        ChangeSetPtr cs;
        ASSERT_EQ(vantrel_changeset_create(cs, k.group, k.instance, k.templ), VANTREL_OK);
        VantrelChangeSetFaults* faults = nullptr;
        ASSERT_EQ(vantrel_changeset_validate(cs, &faults), VANTREL_ERR_CHANGESET_FAULTS);
        ASSERT_NE(faults, nullptr);
        ASSERT_EQ(faults->count, 1u);
        EXPECT_EQ(faults->faults[0].code, k.code) << faults->faults[0].message;
        vantrel_changeset_faults_free(faults);
        EXPECT_EQ(vantrel_changeset_commit(cs, 0, 0, nullptr), VANTREL_ERR_CHANGESET_FAULTS);
        faults = vantrel_changeset_take_faults(cs);
        ASSERT_NE(faults, nullptr);
        ASSERT_EQ(faults->count, 1u);
        EXPECT_EQ(faults->faults[0].code, k.code) << "the faults of a refused commit";
        vantrel_changeset_faults_free(faults);
    }
    EXPECT_EQ(get("root.Slot.I2.Name"), "<" + std::to_string(VANTREL_ERR_NOT_FOUND) + ">");
}

// A commit of several names is seen whole: a reader taking root.Net in one request while
// two address plans are committed in turn never sees a mix of them.
TEST_F(LibraryChangeSet, ACommitOfSeveralNamesIsSeenAtOnce)
{
    // Address, Mask, Router: as defined, then two plans.
    const std::vector<std::string> plans[3] = {{"10.0.0.1", "255.255.255.0", "10.0.0.254"},
                                               {"192.168.1.2", "255.255.255.0", "192.168.1.1"},
                                               {"172.16.0.2", "255.255.0.0", "172.16.0.1"}};
    // The three values out of a listing of root.Net (name=value entries, \x01 between them).
    auto plan_of = [](const std::string& list) {
        std::vector<std::string> v(3);
        const char* names[] = {"root.Net.Address=", "root.Net.Mask=", "root.Net.Router="};
        size_t at = 0;
        while (at <= list.size()) {
            size_t end = list.find('\x01', at);
            if (end == std::string::npos)
                end = list.size();
            const std::string entry = list.substr(at, end - at);
            for (int i = 0; i < 3; ++i)
                if (entry.rfind(names[i], 0) == 0)
                    v[i] = entry.substr(strlen(names[i]));
            at = end + 1;
        }
        return v;
    };
    auto list_of = [&](int p) { return plans[p]; };
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0}, reads{0}, seen[2] = {0, 0};
    std::thread reader([&] {
        Options o;
        legacy_cli_resetOptions(&o);
        while (!done.load()) {
            int err = 0;
            NameValueList* l = legacy_cli_getNameValueList("root.Net", &o, &err);
            const std::string s = l ? l->cursor : "";
            legacy_cli_cleanupNameValueList(l);
            ++reads;
            const std::vector<std::string> now = plan_of(s);
            if (now == list_of(1))
                ++seen[0];
            else if (now == list_of(2))
                ++seen[1];
            else if (now != list_of(0))
                ++mixed;
        }
    });
    int failed = 0;
    for (int i = 0; i < 200 && failed == 0; ++i) {
        const int p = 1 + i % 2;
        ChangeSetPtr cs;
        failed += vantrel_changeset_set(cs, "root.Net.Address", plans[p][0].c_str()) != VANTREL_OK;
        failed += vantrel_changeset_set(cs, "root.Net.Mask", plans[p][1].c_str()) != VANTREL_OK;
        failed += vantrel_changeset_set(cs, "root.Net.Router", plans[p][2].c_str()) != VANTREL_OK;
        uint64_t id = 0;
        failed += vantrel_changeset_commit(cs, 0, 0, &id) != VANTREL_OK || id == 0;
    }
    EXPECT_EQ(failed, 0) << "a change set not added to or not committed";
    EXPECT_TRUE(wait_until([&] { return reads.load() > 50; }, 5000ms, "the reader reading"));
    done = true;
    reader.join();
    EXPECT_EQ(mixed.load(), 0) << "reads that saw part of a commit, of " << reads.load();
    EXPECT_GT(seen[0].load() + seen[1].load(), 0);
    EXPECT_EQ(plan_of(net()), list_of(2));
}

// A confirmed commit not confirmed is rolled back in its window; one confirmed by its user
// stays; another user can neither confirm nor cancel it.
TEST_F(LibraryChangeSet, ConfirmedCommitRollsBackUnlessItsUserConfirms)
{
    uint64_t id = 0;
    {
        ChangeSetPtr cs;
        ASSERT_EQ(vantrel_changeset_set(cs, "root.Net.Address", "10.9.9.1"), VANTREL_OK);
        ASSERT_EQ(vantrel_changeset_commit(cs, VANTREL_CHANGESET_CONFIRMED, 1, &id), VANTREL_OK);
    }
    EXPECT_EQ(get("root.Net.Address"), "10.9.9.1");
    EXPECT_TRUE(wait_until([&] { return get("root.Net.Address") == "10.0.0.1"; }, 3000ms,
                           "the roll-back of an unconfirmed commit"));
    EXPECT_EQ(vantrel_changeset_confirm(&opt_, id), VANTREL_ERR_NOT_FOUND)
        << "a confirm after the roll-back";

    ChangeSetPtr cs;
    ASSERT_EQ(vantrel_changeset_set(cs, "root.Net.Address", "10.9.9.3"), VANTREL_OK);
    ASSERT_EQ(vantrel_changeset_commit(cs, VANTREL_CHANGESET_CONFIRMED, 30, &id), VANTREL_OK);
    EXPECT_TRUE(exists(state_ + ".confirm"));
    // Another user, from a process of its own: refused, root's commit untouched.
    for (auto call : {vantrel_changeset_confirm, vantrel_changeset_cancel}) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(kOther) != 0 || setuid(kOther) != 0)
                _exit(100);
            _exit(call(nullptr, id) == VANTREL_ERR_ACCESS ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "another user's confirm or cancel was not refused (" << status << ")";
    }
    EXPECT_EQ(get("root.Net.Address"), "10.9.9.3");
    EXPECT_EQ(vantrel_changeset_confirm(&opt_, id), VANTREL_OK);
    EXPECT_FALSE(exists(state_ + ".confirm"));
    EXPECT_EQ(vantrel_changeset_confirm(&opt_, id), VANTREL_ERR_NOT_FOUND) << "confirmed twice";
    EXPECT_EQ(vantrel_changeset_cancel(&opt_, id), VANTREL_ERR_NOT_FOUND);
    EXPECT_EQ(get("root.Net.Address"), "10.9.9.3");

    // Cancel by its user: back at once.
    ChangeSetPtr again;
    ASSERT_EQ(vantrel_changeset_set(again, "root.Net.Router", "10.9.9.254"), VANTREL_OK);
    ASSERT_EQ(vantrel_changeset_commit(again, VANTREL_CHANGESET_CONFIRMED, 30, &id), VANTREL_OK);
    EXPECT_EQ(get("root.Net.Router"), "10.9.9.254");
    EXPECT_EQ(vantrel_changeset_cancel(&opt_, id), VANTREL_OK);
    EXPECT_EQ(get("root.Net.Router"), "10.0.0.254");
}

// An expectation on a token that a later change passed: the commit is a conflict and writes
// nothing; on the current token it commits.
TEST_F(LibraryChangeSet, AnExpectationPassedByAChangeIsAConflict)
{
    // An empty commit answers where the numbering stands; a watch token says the same.
    const char* prefixes[] = {"root.Net"};
    int err = 0;
    VantrelWatchOptions wo{};
    wo.backends = 1u << VANTREL_WATCH_LEGACY;
    VantrelWatch* w = vantrel_watch_new(prefixes, 1, &wo, &err);
    ASSERT_NE(w, nullptr);
    VantrelWatchToken token{};
    ASSERT_TRUE(wait_until(
        [&] {
            VantrelWatchEvent e;
            while (vantrel_watch_next(w, &e, &err) == 1) {
            }
            return vantrel_watch_token(w, VANTREL_WATCH_LEGACY, &token) == 1;
        },
        5000ms, "a token of the legacy stream"));
    vantrel_watch_free(w);

    legacy_cli_setCustomParam("root.Net.Label", "other", &opt_, &err);
    ASSERT_EQ(err, 0);
    ChangeSetPtr stale;
    ASSERT_EQ(vantrel_changeset_expect(stale, "root.Net", &token), VANTREL_OK);
    ASSERT_EQ(vantrel_changeset_set(stale, "root.Net.Label", "mine"), VANTREL_OK);
    EXPECT_EQ(vantrel_changeset_commit(stale, 0, 0, nullptr), VANTREL_ERR_CHANGESET_CONFLICT);
    VantrelChangeSetFaults* faults = nullptr;
    EXPECT_EQ(vantrel_changeset_validate(stale, &faults), VANTREL_ERR_CHANGESET_FAULTS);
    ASSERT_NE(faults, nullptr);
    ASSERT_EQ(faults->count, 1u);
    EXPECT_EQ(faults->faults[0].index, 0u);
    EXPECT_EQ(faults->faults[0].code, VANTREL_ERR_CHANGESET_CONFLICT);
    vantrel_changeset_faults_free(faults);
    EXPECT_EQ(get("root.Net.Label"), "other");
}

// A name the mapping files map is no longer refused by the library: vantreld (which reads the
// mapping files when it starts) checks it on the mapped side by reading it, and with no cache
// service to read from the check names it and nothing is written on either side. The code once
// used for the refusal keeps its text.
TEST_F(LibraryChangeSet, MappedNamesAreCheckedByVantreldOnTheMappedSide)
{
    const std::string file = std::string(vt::harness::kUsrMappingDir) + "/cs.xml";
    vt::harness::write_file(
        file, "<mappings>\n <group name=\"root.Example\">\n  <parameter name=\"HostName\">"
              "<property dbus=\"com.example.Svc\" object=\"/com/example/Svc\" "
              "interface=\"com.example.Svc\" name=\"HostName\"><type type=\"string\"/>"
              "</property></parameter>\n </group>\n</mappings>\n");
    daemon_->stop();
    daemon_->restart();
    ASSERT_TRUE(daemon_->ready()) << daemon_->output();
    ChangeSetPtr cs;
    ASSERT_EQ(vantrel_changeset_set(cs, "root.Net.Address", "10.3.3.3"), VANTREL_OK);
    ASSERT_EQ(vantrel_changeset_set(cs, "root.Example.HostName", "cam"), VANTREL_OK);
    VantrelChangeSetFaults* faults = nullptr;
    ASSERT_EQ(vantrel_changeset_validate(cs, &faults), VANTREL_ERR_CHANGESET_FAULTS);
    ASSERT_NE(faults, nullptr);
    ASSERT_EQ(faults->count, 1u);
    EXPECT_EQ(faults->faults[0].index, 1u);
    EXPECT_STREQ(faults->faults[0].name, "root.Example.HostName");
    vantrel_changeset_faults_free(faults);
    EXPECT_EQ(vantrel_changeset_commit(cs, 0, 0, nullptr), VANTREL_ERR_CHANGESET_FAULTS);
    EXPECT_EQ(get("root.Net.Address"), "10.0.0.1");
    EXPECT_FALSE(exists(state_ + ".journal"));
    EXPECT_STREQ(vantrel_strerror(VANTREL_ERR_CHANGESET_MAPPED),
                 "mapped names in change sets are not supported yet");
    std::filesystem::remove(file);
}

// vantreld sees the mapping files as they are at each change set, in either mapping directory,
// without a restart: a legacy name that a file added since maps is checked on the mapped side
// (no cache service here: a fault, nothing written), and once the file is gone it is legacy
// again.
TEST_F(LibraryChangeSet, AChangeOfTheMappingFilesIsSeenWithoutARestart)
{
    const auto validate = [](std::string* fault) {
        ChangeSetPtr cs;
        EXPECT_EQ(vantrel_changeset_set(cs, "root.Net.Router", "10.0.0.9"), VANTREL_OK);
        VantrelChangeSetFaults* faults = nullptr;
        const int rc = vantrel_changeset_validate(cs, &faults);
        fault->clear();
        if (faults && faults->count == 1 && faults->faults[0].name)
            *fault = faults->faults[0].name;
        vantrel_changeset_faults_free(faults);
        return rc;
    };
    for (const char* dir : {vt::harness::kUsrMappingDir, vt::harness::kEtcMappingDir}) {
        SCOPED_TRACE(dir);
        std::string fault;
        ASSERT_EQ(validate(&fault), VANTREL_OK) << "a legacy name before any mapping";
        const std::string file = std::string(dir) + "/router.xml";
        vt::harness::write_file(
            file, "<mappings>\n <group name=\"root.Net\">\n  <parameter name=\"Router\">"
                  "<property dbus=\"com.example.Svc\" object=\"/com/example/Svc\" "
                  "interface=\"com.example.Svc\" name=\"Router\"><type type=\"string\"/>"
                  "</property></parameter>\n </group>\n</mappings>\n");
        EXPECT_EQ(validate(&fault), VANTREL_ERR_CHANGESET_FAULTS) << "mapped since the last one";
        EXPECT_EQ(fault, "root.Net.Router");
        std::filesystem::remove(file);
        EXPECT_EQ(validate(&fault), VANTREL_OK) << "legacy again once the file is gone: " << fault;
    }
    ChangeSetPtr cs;
    ASSERT_EQ(vantrel_changeset_set(cs, "root.Net.Router", "10.0.0.9"), VANTREL_OK);
    EXPECT_EQ(vantrel_changeset_commit(cs, 0, 0, nullptr), VANTREL_OK);
    EXPECT_EQ(get("root.Net.Router"), "10.0.0.9");
}

TEST(LibraryChangeSetArguments, BadArgumentsAndNoDaemonFail)
{
    Options o;
    legacy_cli_resetOptions(&o);
    o.uid = 70000;
    EXPECT_EQ(vantrel_changeset_new(&o), nullptr);
    ChangeSetPtr cs;
    EXPECT_EQ(vantrel_changeset_set(cs, nullptr, "1"), VANTREL_ERR_FAILED);
    EXPECT_EQ(vantrel_changeset_set(cs, "root.Net.Address", std::string(70000, 'a').c_str()),
              VANTREL_ERR_FAILED)
        << "a value longer than one request";
    EXPECT_EQ(vantrel_changeset_commit(cs, 0, 86401, nullptr), VANTREL_ERR_FAILED);
    EXPECT_EQ(vantrel_changeset_commit(cs, 0x80, 0, nullptr), VANTREL_ERR_FAILED);
    ASSERT_EQ(vantrel_changeset_set(cs, "root.Net.Address", "1"), VANTREL_OK);
    EXPECT_EQ(vantrel_changeset_commit(cs, 0, 0, nullptr), VANTREL_ERR_FAILED) << "no daemon";
    EXPECT_EQ(vantrel_changeset_validate(cs, nullptr), VANTREL_ERR_FAILED);
    vantrel_changeset_free(nullptr);
    vantrel_changeset_faults_free(nullptr);
}

} // namespace
