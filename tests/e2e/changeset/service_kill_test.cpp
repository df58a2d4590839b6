// The D-Bus service itself killed (-9) in the middle of a change set spanning both back ends: the
// real example service program runs as its own process on the test's private bus, with its
// values file, behind the real valstashd, with the real vantreld coordinating. Killed at each
// mapped step, the commit names what it could not take back while the service is away, and once
// the service is started again vantreld's retries leave both sides exactly as before; killed
// right after a commit, the service comes back with every value of it.
#include <vantrel/changeset.h>
#include <vantrel/vantrel.h>

#include "../vantrelclient/client_run.h"
#include "harness/accounts.h"
#include "harness/dbus_session.h"
#include "harness/process.h"
#include "harness/sandbox.h"
#include "harness/timeouts.h"
#include "harness/vantreld_daemon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using vt::harness::wait_until;

namespace {

namespace h = vt::harness;

constexpr const char* kDefs = R"([group root.Net accessControl=":3"]
Address string "10.0.0.1"
Mask    string "255.255.255.0"
)";

// The service's values at the start: its defaults, and one instance of the dynamic group.
constexpr const char* kValues = "[Event 0]\nName='main'\nEnabled=false\nDelay=0\n";

struct ChangeSetPtr {
    VantrelChangeSet* cs;
    ChangeSetPtr() : cs(vantrel_changeset_new(nullptr)) {}
    ~ChangeSetPtr() { vantrel_changeset_free(cs); }
    operator VantrelChangeSet*() const { return cs; }
};

// The lines the service writes (with --verbose) for the calls that change something.
size_t changes_in(const std::string& log)
{
    size_t n = 0;
    for (const char* what : {": Set ", ": SetConfigurationEntry ", ": AddConfiguration made",
                             ": RemoveConfiguration removed"})
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            ++n;
    return n;
}

class ServiceKilled : public h::AccountsTest {
  protected:
    void SetUp() override
    {
        h::write_passwd({{"root", 0, 0}});
        h::write_group({{"root", 0, {}}, {"admin", 300, {}}});
        bus = std::make_unique<h::DbusSession>();
        ASSERT_TRUE(bus->ready()) << bus->error();
        values_dir = h::make_temp_dir("cskill-values");
        h::write_file(values_dir + "/values", kValues);
        ASSERT_NO_FATAL_FAILURE(start_service());
        h::write_file(mapping_path(), h::read_file(std::string(VANTREL_SOURCE_DIR) +
                                                   "/examples/config-service/vantrel-example.xml"));
        valstashd = h::Process::start_daemon({h::binary_path("valstashd")}, {bus->env()});
        ASSERT_TRUE(valstashd);
        ASSERT_TRUE(valstashd->wait_ready());
        const std::string dir = h::make_temp_dir("cskill");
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
        if (service)
            service->stop(SIGTERM);
        service.reset();
        bus.reset();
        std::filesystem::remove(mapping_path());
        AccountsTest::TearDown();
    }
    static std::string mapping_path()
    {
        return std::string(h::kUsrMappingDir) + "/vantrel-example.xml";
    }

    // The service program with its values file, once it owns its name.
    void start_service()
    {
        const std::string pid_file = values_dir + "/pid." + std::to_string(++starts);
        service = h::Process::start({h::binary_path("vantrel-example-service"),
                                     "--bus=" + bus->address(), "--state=" + values_dir + "/values",
                                     "--pid-file=" + pid_file, "--verbose"});
        ASSERT_TRUE(service);
        ASSERT_TRUE(
            wait_until([&] { return access(pid_file.c_str(), F_OK) == 0; }, 10s, "the service up"))
            << service->output();
    }

    // Both sides as the client exports them, and the instances of the dynamic group.
    std::string everything()
    {
        std::string text;
        for (const char* group : {"root.Net", "root.Audio", "root.Network", "root.Event"}) {
            const vt::e2e::ClientResult r = vt::e2e::client({"export", group});
            text += std::string(group) + " " + std::to_string(r.status) + "\n" + r.out;
        }
        return text + vt::e2e::client({"groups", "root.Event"}).out;
    }
    bool journal_exists() const
    {
        struct stat st;
        return lstat((state + ".journal").c_str(), &st) == 0;
    }
    ::testing::AssertionResult settles_to(const std::string& expected)
    {
        std::string last;
        auto r = wait_until(
            [&] {
                last = everything();
                return last == expected && !journal_exists();
            },
            15s, "both back ends as expected and no journal");
        if (!r)
            r << "\nlast:\n" << last << "\nexpected:\n" << expected;
        return r;
    }

    // A change set over both back ends; its mapped steps, in order, are those of kStepNames.
    static void fill(VantrelChangeSet* cs)
    {
        ASSERT_EQ(vantrel_changeset_set(cs, "root.Net.Address", "10.9.9.9"), VANTREL_OK);
        ASSERT_EQ(vantrel_changeset_set(cs, "root.Audio.DeviceName", "Changed"), VANTREL_OK);
        ASSERT_EQ(vantrel_changeset_create(cs, "root.Event.E", 3, ""), VANTREL_OK);
        ASSERT_EQ(vantrel_changeset_set(cs, "root.Event.E3.Name", "three"), VANTREL_OK);
        ASSERT_EQ(vantrel_changeset_delete(cs, "root.Event.E0"), VANTREL_OK);
        ASSERT_EQ(vantrel_changeset_set(cs, "root.Network.HostAlias", "changed-alias"),
                  VANTREL_OK);
    }
    static constexpr const char* kStepNames[] = {"root.Audio.DeviceName", "root.Event.E",
                                                 "root.Event.E3.Name", "root.Event.E0",
                                                 "root.Network.HostAlias"};
    static constexpr int kSteps = 5;

    std::unique_ptr<h::DbusSession> bus;
    std::unique_ptr<h::Process> service;
    std::unique_ptr<h::Process> valstashd;
    std::unique_ptr<vt::test::Daemon> vantreld;
    std::string values_dir;
    std::string state;
    int starts = 0;
};

// The service killed as the k-th mapped write reaches it, for every k: the commit fails with
// VANTREL_ERR_CHANGESET_UNDO naming the writes not taken back (the one that reached the service
// first: its answer is lost), the journal stays while the service is away, and once it is back
// both sides export as before, byte for byte, and the journal is gone. The kill may land after
// the service answered, so the commit may have gone on to a later step (or, at the last one,
// through): then that step is the first named, or everything is new.
TEST_F(ServiceKilled, AtEveryMappedStepEntirelyOldOnceItIsBack)
{
    const std::string before = everything();
    ASSERT_NE(before.find("root.Event.E0.Name"), std::string::npos) << before;
    ASSERT_NE(before.find("root.Audio.DeviceName"), std::string::npos) << before;
    for (int k = 1; k <= kSteps; ++k) {
        SCOPED_TRACE("service killed at mapped step " + std::to_string(k));
        const size_t changes_before = changes_in(service->output());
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
        const bool reached = wait_until(
            [&] {
                return changes_in(service->output()) >= changes_before + static_cast<size_t>(k);
            },
            10s, "the step's write reaches the service");
        EXPECT_EQ(service->stop(SIGKILL), 128 + SIGKILL);
        const int rc = commit.get();
        ASSERT_TRUE(reached) << service->output();
        if (rc == VANTREL_OK) {
            // Through at the last step: the service had answered it (and synced) before the kill.
            ASSERT_EQ(k, kSteps) << "a commit whose mapped steps were not all answered";
            ASSERT_NO_FATAL_FAILURE(start_service());
            EXPECT_EQ(vt::e2e::client({"get", "root.Net.Address"}).out, "10.9.9.9\n");
            EXPECT_EQ(vt::e2e::client({"get", "root.Network.HostAlias"}).out, "changed-alias\n");
            EXPECT_EQ(vt::e2e::client({"get", "root.Audio.DeviceName"}).out, "Changed\n");
            EXPECT_EQ(vt::e2e::client({"get", "root.Event.E3.Name"}).out, "three\n");
            EXPECT_EQ(vt::e2e::client({"groups", "root.Event"}).out, "root.Event.E3\n");
            EXPECT_FALSE(journal_exists());
            return; // the rest of the table starts from before
        }
        EXPECT_EQ(rc, VANTREL_ERR_CHANGESET_UNDO);
        ASSERT_FALSE(not_undone.empty());
        // The set of a fresh instance needs no undo of its own: its create is named instead.
        bool named_from_k = false;
        for (int s = (k == 3 ? 2 : k); s <= kSteps; ++s)
            named_from_k |= not_undone.front().rfind(kStepNames[s - 1], 0) == 0;
        EXPECT_TRUE(named_from_k) << testing::PrintToString(not_undone);
        EXPECT_TRUE(journal_exists()) << "the undo is still due";
        EXPECT_NE(vt::e2e::client({"get", "root.Net.Address"}).out, "10.9.9.9\n")
            << "the legacy part is not applied while the mapped part is not taken back";
        ASSERT_NO_FATAL_FAILURE(start_service());
        EXPECT_TRUE(settles_to(before));
    }
}

// The service killed right after a commit answered: it comes back with every value of the
// change set (each mapped write was synced before the commit point), so both sides are
// entirely new, and nothing reaches the service again.
TEST_F(ServiceKilled, AfterTheCommitEntirelyNewOnceItIsBack)
{
    {
        ChangeSetPtr cs;
        fill(cs);
        ASSERT_EQ(vantrel_changeset_commit(cs, 0, 0, nullptr), VANTREL_OK);
    }
    const std::string after = everything();
    ASSERT_NE(after.find("changed-alias"), std::string::npos) << after;
    ASSERT_NE(after.find("10.9.9.9"), std::string::npos) << after;
    EXPECT_FALSE(journal_exists());
    EXPECT_EQ(service->stop(SIGKILL), 128 + SIGKILL);
    ASSERT_NO_FATAL_FAILURE(start_service());
    EXPECT_TRUE(settles_to(after));
    EXPECT_EQ(changes_in(service->output()), 0u) << service->output();
}

} // namespace
