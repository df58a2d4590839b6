// valstashd's syncs: a sync is answered with success only once every write it covers has been
// synced. A failed sync call keeps its writes, so every later sync fails until a call of their
// method succeeds (at the next sync or at a retry of valstashd's own); a peer other than root
// syncs its own writes only. Durability is shown with the example configuration service
// program, which writes its values file at Sync: its file is made unwritable with a read-only
// bind mount (root writes through any mode bits), and the service is killed and started again
// to see what survived.
#include "valstashd_fixture.h"

#include "harness/accounts.h"
#include "harness/sandbox.h"
#include "harness/syslog_capture.h"
#include "harness/vantreld_daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

using namespace vt::test;
using testing::HasSubstr;
using testing::Not;

namespace {

constexpr const char* kAppName = "com.trelk.VantrelExample";
constexpr const char* kAppPath = "/com/trelk/VantrelExample";
constexpr const char* kAudioPath = "/com/trelk/VantrelExample/Audio";
constexpr const char* kAudioInterface = "com.trelk.VantrelExample.Audio";

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ValstashdSync : public ValstashdTest {
  protected:
    // The fixture's declarations and the example program's Volume, synced by its Sync.
    std::string mapping_file() const override
    {
        std::string xml = ValstashdTest::mapping_file();
        std::string audio =
            std::string(" <group name='root.Audio'>\n  <parameter name='Volume'><property dbus='") +
            kAppName + "' object='" + kAudioPath + "' interface='" + kAudioInterface +
            "' name='Volume'><type type='int'/></property><legacyoptions><legacyoption "
            "name='accessControl' value=':f'/></legacyoptions><syncmethod dbus='" +
            kAppName + "' object='" + kAppPath + "' interface='" + kLegacyInterface +
            "' name='Sync'/></parameter>\n </group>\n";
        return xml.insert(xml.rfind("</mappings>"), audio);
    }
    void TearDown() override
    {
        if (read_only)
            umount2(state_dir.c_str(), MNT_DETACH);
        if (app)
            app->stop(SIGKILL);
        ValstashdTest::TearDown();
        vt::harness::restore_accounts();
    }

    // Starts the example program on the test's bus with its values file in state_dir.
    void start_app()
    {
        if (state_dir.empty())
            state_dir = vt::harness::make_temp_dir("example-state");
        const std::string pid_file = state_dir + "/../example.pid." + std::to_string(++starts);
        app = vt::harness::Process::start({vt::harness::binary_path("vantrel-example-service"),
                                           "--bus=" + bus->address(), "--state=" + values_path(),
                                           "--pid-file=" + pid_file});
        ASSERT_TRUE(app);
        ASSERT_TRUE(eventually([&] { return access(pid_file.c_str(), F_OK) == 0; },
                               std::chrono::seconds(10)))
            << app->output();
    }
    std::string values_path() const { return state_dir + "/values"; }

    // The values file's directory read-only, or writable again.
    void set_read_only(bool on)
    {
        if (on) {
            ASSERT_EQ(mount(state_dir.c_str(), state_dir.c_str(), nullptr, MS_BIND, nullptr), 0)
                << std::strerror(errno);
            ASSERT_EQ(mount(nullptr, state_dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                            nullptr),
                      0)
                << std::strerror(errno);
        } else {
            ASSERT_EQ(umount2(state_dir.c_str(), 0), 0) << std::strerror(errno);
        }
        read_only = on;
    }

    std::unique_ptr<vt::harness::Process> app;
    std::string state_dir;
    bool read_only = false;
    int starts = 0;
};

TEST_F(ValstashdSync, AFailedSyncFailsEveryLaterSyncUntilItsWritesAreSynced)
{
    start_app();
    if (HasFatalFailure())
        return;
    // No retries of valstashd's own here: the sync requests alone decide when Sync is called.
    ASSERT_TRUE(start_daemon({"--sync-retry=0"}));
    valstash_close_socket();
    Mapping* volume =
        add_property("Volume", int_type_new(), false, kAppName, kAudioPath, kAudioInterface);
    Method* save = method_new(kAppName, kAppPath, kLegacyInterface, "Sync");

    ASSERT_TRUE(set(volume, "10", save).ok);
    Outcome first = sync();
    ASSERT_TRUE(first.ok) << first.text;
    EXPECT_THAT(slurp(values_path()), HasSubstr("Volume=10"));

    // The service cannot write its file: the writes are acknowledged, their sync is not, and
    // nor is any later sync while they stay unsynced.
    set_read_only(true);
    for (const char* v : {"20", "30", "40"})
        ASSERT_TRUE(set(volume, v, save).ok);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        Outcome failed = sync();
        EXPECT_FALSE(failed.ok);
        EXPECT_EQ(failed.code, 106);
        EXPECT_THAT(failed.text, HasSubstr("Sync of com.trelk.VantrelExample "
                                           "/com/trelk/VantrelExample failed"));
    }
    EXPECT_THAT(slurp(values_path()), HasSubstr("Volume=10"));
    // The command-line client reports the cache side's failure by its exit status, and still
    // has the daemon store its values.
    Daemon legacy({device_defs()});
    ASSERT_TRUE(legacy.ready());
    auto client = vt::harness::run({vt::harness::binary_path("vantrelclient"), "sync"});
    EXPECT_EQ(client.status, 1) << client.output;
    EXPECT_THAT(client.output, HasSubstr("the cache service's sync failed: Sync of "
                                         "com.trelk.VantrelExample"));

    // Writable again: the next sync calls Sync, which now persists the writes.
    set_read_only(false);
    Outcome synced = sync();
    EXPECT_TRUE(synced.ok) << synced.text;
    EXPECT_THAT(slurp(values_path()), HasSubstr("Volume=40"));
    Outcome after = sync();
    EXPECT_TRUE(after.ok) << after.text;
    client = vt::harness::run({vt::harness::binary_path("vantrelclient"), "sync"});
    EXPECT_EQ(client.status, 0) << client.output;

    // What was acknowledged as synced survives the service's sudden end.
    app->stop(SIGKILL);
    start_app();
    if (HasFatalFailure())
        return;
    Outcome read;
    EXPECT_TRUE(eventually([&] {
        read = get(volume);
        return read.ok;
    })) << read.text;
    EXPECT_EQ(read.text, "40");
    method_free(save);
}

TEST_F(ValstashdSync, AFailedSyncMethodIsCalledAgainOnItsOwn)
{
    start_app();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(start_daemon({"--sync-retry=1"}));
    valstash_close_socket();
    Mapping* volume =
        add_property("Volume", int_type_new(), false, kAppName, kAudioPath, kAudioInterface);
    Method* save = method_new(kAppName, kAppPath, kLegacyInterface, "Sync");
    set_read_only(true);
    ASSERT_TRUE(set(volume, "70", save).ok);
    EXPECT_FALSE(sync().ok);
    set_read_only(false);
    // Without a sync request, the retry persists the write.
    EXPECT_TRUE(
        eventually([&] { return slurp(values_path()).find("Volume=70") != std::string::npos; },
                   std::chrono::seconds(10)));
    EXPECT_TRUE(vt::harness::SyslogCapture::get().wait_for(
        "Retrying the sync methods whose calls failed", LOG_INFO));
    Outcome s = sync();
    EXPECT_TRUE(s.ok) << s.text;
    method_free(save);
}

TEST_F(ValstashdSync, APeerOtherThanRootSyncsOnlyItsOwnWrites)
{
    constexpr unsigned kWriter = 4243, kWriters = 4244;
    vt::harness::write_group({{"root", 0, {}}, {"writers", kWriters, {}}});
    ASSERT_TRUE(start_daemon({"--write-group=writers", "--sync-retry=0"}));
    // The socket directory is the test's own: let other users reach the socket.
    chmod(vt::harness::sandbox().run_valstash.c_str(), 0755);
    valstash_close_socket();
    Mapping* port = add_property("Port", int_type_new());
    Mapping* rotation = add_entry("Rotation", int_type_new());
    Method* save = method_new(kExampleName, kExamplePath, kLegacyInterface, "Sync");

    // Root's write names the example object's Sync; the peer's, the group's.
    ASSERT_TRUE(set(port, "81", save).ok);
    Outcome peer_write, peer_sync, idle_sync;
    ASSERT_TRUE(run_as(kWriter, kWriters, [&] {
        valstash_close_socket(); // connect as this peer
        peer_write = set_entry(rotation, 0, "90");
        peer_sync = sync();
        valstash_close_socket();
    })) << "the test cannot switch identities; it must run as root (./run test does)";
    ASSERT_TRUE(peer_write.ok) << peer_write.text;
    EXPECT_TRUE(peer_sync.ok) << peer_sync.text;
    EXPECT_EQ(example->sync_count(kGroupPath), 1);
    EXPECT_EQ(example->sync_count(kExamplePath), 0); // root's write is not the peer's to sync

    // A peer that wrote nothing syncs nothing.
    ASSERT_TRUE(run_as(4260, 4260, [&] {
        valstash_close_socket();
        idle_sync = sync();
        valstash_close_socket();
    }));
    EXPECT_TRUE(idle_sync.ok) << idle_sync.text;
    EXPECT_EQ(example->sync_count(kExamplePath), 0);

    // Root's sync covers every write not yet synced: root's own.
    Outcome root_sync = sync();
    EXPECT_TRUE(root_sync.ok) << root_sync.text;
    EXPECT_EQ(example->sync_count(kExamplePath), 1);
    EXPECT_EQ(example->sync_count(kGroupPath), 1);
    method_free(save);
}

} // namespace
