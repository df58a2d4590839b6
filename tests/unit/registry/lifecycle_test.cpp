// Loading and releasing the tree through GLib's default main context: the 30-second unload timer
// (found by its id and brought forward, so no test waits 30 seconds), the monitor of the writable
// mapping directory with each keep_loaded value, and the /etc/passwd monitor that rebuilds the
// access-control table.
#include "registry_fixture.h"

#include <vantrel/auth.h>

#include "harness/accounts.h"
#include "harness/glib_log_capture.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using testing::IsEmpty;
using vt::harness::GlibLogCapture;
using vt::harness::kEtcMappingDir;
using vt::harness::kUsrMappingDir;
using vt::test::pump_until;
using vt::test::RegistryTest;
using vt::test::write_mapping;
namespace registry = vt::registry;

namespace {

constexpr gint64 kSecond = G_USEC_PER_SEC;

bool mapped(const char* name)
{
    return legacymapping_lookup(name) != nullptr;
}

// Microseconds until the pending unload timer fires.
gint64 timer_remaining()
{
    GSource* source = g_main_context_find_source_by_id(nullptr, registry::unload_timer_id());
    return source ? g_source_get_ready_time(source) - g_get_monotonic_time() : -1;
}

// Makes the pending unload timer due now, as if 30 seconds had passed.
void expire_unload_timer()
{
    GSource* source = g_main_context_find_source_by_id(nullptr, registry::unload_timer_id());
    ASSERT_NE(source, nullptr);
    g_source_set_ready_time(source, 0);
}

// Puts a complete file into place in one step (the monitor sees it moved in).
void install(const char* dir, const std::string& name, const std::string& content)
{
    const std::string tmp = std::string(dir) + "/." + name + ".tmp";
    vt::harness::write_file(tmp, content);
    ASSERT_EQ(std::rename(tmp.c_str(), (std::string(dir) + "/" + name).c_str()), 0);
}

TEST_F(RegistryTest, TheTreeIsReleasedThirtySecondsAfterItsLastUse)
{
    write_mapping(kUsrMappingDir, "net.xml", vt::test::group_file("root.Network", "HostName"));
    EXPECT_EQ(registry::unload_timer_id(), 0u);
    ASSERT_TRUE(mapped("root.Network.HostName"));
    const unsigned first = registry::unload_timer_id();
    ASSERT_NE(first, 0u);
    EXPECT_GT(timer_remaining(), 29 * kSecond);
    EXPECT_LE(timer_remaining(), 31 * kSecond);

    // Every use starts the wait anew: the earlier timer is gone.
    ASSERT_TRUE(mapped("Network.HostName"));
    const unsigned second = registry::unload_timer_id();
    EXPECT_NE(second, first);
    EXPECT_EQ(g_main_context_find_source_by_id(nullptr, first), nullptr);
    EXPECT_GT(timer_remaining(), 29 * kSecond);

    expire_unload_timer();
    ASSERT_TRUE(pump_until([] { return legacymapping_is_initialized() == 0; }));
    EXPECT_EQ(registry::unload_timer_id(), 0u);

    // The next lookup reads the files again, including what changed meanwhile.
    write_mapping(kUsrMappingDir, "more.xml", vt::test::group_file("root.Network", "DomainName"));
    EXPECT_TRUE(mapped("root.Network.DomainName"));
    EXPECT_EQ(legacymapping_is_initialized(), 1);
}

// The timer itself, with its delay shortened so that it fires in the main loop within the test.
TEST_F(RegistryTest, TheReleaseTimerFiresOnceAndIsGoneAfterwards)
{
    registry::set_unload_delay_ms(50);
    write_mapping(kUsrMappingDir, "net.xml", vt::test::group_file("root.Network", "HostName"));
    ASSERT_TRUE(mapped("root.Network.HostName"));
    const unsigned timer = registry::unload_timer_id();
    ASSERT_NE(timer, 0u);
    ASSERT_TRUE(pump_until([] { return legacymapping_is_initialized() == 0; }))
        << "the release timer did not release the tree";
    EXPECT_EQ(registry::unload_timer_id(), 0u);
    EXPECT_EQ(g_main_context_find_source_by_id(nullptr, timer), nullptr)
        << "the release timer is still pending after it fired";

    // Loaded again for good: no timer of the earlier load is left to release it.
    ASSERT_NE(legacymapping_init(0, 1, 0), nullptr);
    EXPECT_EQ(registry::unload_timer_id(), 0u);
    EXPECT_EQ(g_main_context_find_source_by_id(nullptr, timer), nullptr);
    EXPECT_EQ(legacymapping_is_initialized(), 1);
}

TEST_F(RegistryTest, UsesWithKeepLoadedSetLeaveAPendingTimerAsItIs)
{
    write_mapping(kUsrMappingDir, "net.xml", vt::test::group_file("root.Network", "HostName"));
    ASSERT_TRUE(mapped("root.Network.HostName"));
    const unsigned timer = registry::unload_timer_id();
    ASSERT_NE(timer, 0u);
    // A use with keep_loaded set starts no timer and leaves the one from before as it is.
    legacymapping_init(1, 1, 1);
    ASSERT_TRUE(mapped("root.Network.HostName"));
    EXPECT_EQ(registry::unload_timer_id(), timer);
    expire_unload_timer();
    ASSERT_TRUE(pump_until([] { return legacymapping_is_initialized() == 0; }));
    EXPECT_EQ(registry::unload_timer_id(), 0u);
    // With keep_loaded set, the next load starts no timer.
    ASSERT_TRUE(mapped("root.Network.HostName"));
    EXPECT_EQ(registry::unload_timer_id(), 0u);
}

TEST_F(RegistryTest, ATimerLeftAfterCleanupFindsNothingToRelease)
{
    write_mapping(kUsrMappingDir, "net.xml", vt::test::group_file("root.Network", "HostName"));
    ASSERT_TRUE(mapped("root.Network.HostName"));
    legacymapping_cleanup();
    EXPECT_EQ(legacymapping_is_initialized(), 0);
    ASSERT_NE(registry::unload_timer_id(), 0u);
    expire_unload_timer();
    ASSERT_TRUE(pump_until([] { return registry::unload_timer_id() == 0; }));
    EXPECT_EQ(legacymapping_is_initialized(), 0);
    legacymapping_cleanup(); // nothing loaded: nothing happens
}

TEST_F(RegistryTest, InitSetsTheFlagsAndKeepLoadedStartsNoTimer)
{
    write_mapping(kUsrMappingDir, "net.xml", vt::test::group_file("root.Network", "HostName"));
    MappingData* data = legacymapping_init(1, 1, 1);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(legacymapping_is_initialized(), 1);
    EXPECT_EQ(registry::unload_timer_id(), 0u);
    EXPECT_TRUE(mapped("root.Network.HostName"));
    EXPECT_EQ(registry::unload_timer_id(), 0u);
    // Called again it returns the tree already loaded and takes the new flags.
    EXPECT_EQ(legacymapping_init(1, 0, 1), data);
    EXPECT_NE(registry::unload_timer_id(), 0u);
    legacymapping_cleanup();
    EXPECT_EQ(legacymapping_is_initialized(), 0);
}

TEST_F(RegistryTest, AChangeInTheWritableDirectoryReleasesTheTree)
{
    write_mapping(kUsrMappingDir, "net.xml", vt::test::group_file("root.Network", "HostName"));
    ASSERT_TRUE(mapped("root.Network.HostName"));
    ASSERT_NE(registry::directory_monitor(), nullptr);
    EXPECT_FALSE(mapped("root.Local.Thing"));

    install(kEtcMappingDir, "local.xml", vt::test::group_file("root.Local", "Thing"));
    ASSERT_TRUE(pump_until([] { return legacymapping_is_initialized() == 0; }));
    // With keep_loaded 0 the monitor goes with the tree and comes back with the next load.
    EXPECT_EQ(registry::directory_monitor(), nullptr);
    EXPECT_TRUE(mapped("root.Local.Thing"));
    EXPECT_NE(registry::directory_monitor(), nullptr);
}

TEST_F(RegistryTest, TheSystemDirectoryIsNotWatched)
{
    ASSERT_FALSE(mapped("root.Network.HostName"));
    write_mapping(kUsrMappingDir, "net.xml", vt::test::group_file("root.Network", "HostName"));
    // Long enough for a monitor event to arrive, were there one.
    pump_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(legacymapping_is_initialized(), 1);
    EXPECT_FALSE(mapped("root.Network.HostName"));
}

TEST_F(RegistryTest, WithKeepLoadedOneAChangeReloadsAtOnce)
{
    legacymapping_init(1, 1, 1);
    ASSERT_NE(registry::directory_monitor(), nullptr);
    GlibLogCapture logs;
    // The reader's complaint about this file shows the reload ran without any lookup.
    install(kEtcMappingDir, "empty.xml", "<nothing/>\n");
    ASSERT_TRUE(pump_until(
        [&] { return logs.contains(G_LOG_LEVEL_WARNING, "There are no expressions in the xml"); }));
    EXPECT_EQ(legacymapping_is_initialized(), 1);

    install(kEtcMappingDir, "local.xml", vt::test::group_file("root.Local", "Thing"));
    EXPECT_TRUE(pump_until([] { return mapped("root.Local.Thing"); }));
    EXPECT_EQ(registry::unload_timer_id(), 0u);
    // The monitor stays across reloads.
    EXPECT_NE(registry::directory_monitor(), nullptr);
}

TEST_F(RegistryTest, WithAnotherKeepLoadedValueAChangeOnlyReleasesTheTree)
{
    legacymapping_init(1, 2, 1);
    GFileMonitor* monitor = registry::directory_monitor();
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(registry::unload_timer_id(), 0u);
    install(kEtcMappingDir, "local.xml", vt::test::group_file("root.Local", "Thing"));
    ASSERT_TRUE(pump_until([] { return legacymapping_is_initialized() == 0; }));
    EXPECT_EQ(registry::directory_monitor(), monitor);
    EXPECT_TRUE(mapped("root.Local.Thing"));
}

TEST_F(RegistryTest, MonitorsAreMadeOnlyWhenAskedFor)
{
    struct Row {
        int monitor_dir, monitor_passwd;
    } rows[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.monitor_dir << "," << row.monitor_passwd);
        registry::reset_process_state();
        legacymapping_init(row.monitor_dir, 0, row.monitor_passwd);
        EXPECT_EQ(registry::directory_monitor() != nullptr, row.monitor_dir == 1);
        EXPECT_EQ(registry::passwd_monitor() != nullptr, row.monitor_passwd == 1);
    }
    // The passwd monitor outlives the tree and is not made again by the next load.
    GFileMonitor* passwd = registry::passwd_monitor();
    legacymapping_cleanup();
    EXPECT_EQ(registry::passwd_monitor(), passwd);
    EXPECT_FALSE(mapped("root.Anything"));
    EXPECT_EQ(registry::passwd_monitor(), passwd);
}

class RegistryPasswd : public RegistryTest {
  protected:
    void TearDown() override
    {
        vt::harness::restore_accounts();
        auth_cleanup();
        RegistryTest::TearDown();
    }
};

bool knows_uid(unsigned uid)
{
    GList* groups = auth_get_grouplist_for_uid(uid);
    g_list_free_full(groups, g_free);
    return groups != nullptr;
}

TEST_F(RegistryPasswd, AChangedPasswordFileRebuildsTheAccessTable)
{
    vt::harness::write_passwd({{"root", 0, 0}, {"alice", 1000, 1000}});
    vt::harness::write_group({{"root", 0, {}}, {"staff", 1000, {}}});
    legacymapping_init(1, 0, 1);
    GFileMonitor* monitor = registry::passwd_monitor();
    ASSERT_NE(monitor, nullptr);
    ASSERT_TRUE(knows_uid(1000));
    ASSERT_FALSE(knows_uid(1001)); // the table is built now and does not know bob

    vt::harness::write_group({{"root", 0, {}}, {"staff", 1000, {"bob"}}, {"bob", 1001, {}}});
    vt::harness::write_passwd({{"root", 0, 0}, {"alice", 1000, 1000}, {"bob", 1001, 1001}});
    EXPECT_FALSE(knows_uid(1001)); // nothing rebuilds the table by itself
    // In the sandbox /etc/passwd is a bind-mounted file, and the kernel reports writes to it to
    // no watch on /etc; so the event the monitor would deliver is delivered through it here.
    GFile* file = g_file_new_for_path("/etc/passwd");
    g_signal_emit_by_name(monitor, "changed", file, nullptr,
                          G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT);
    g_object_unref(file);
    EXPECT_TRUE(knows_uid(1001));
    // The registry itself is left alone.
    EXPECT_EQ(legacymapping_is_initialized(), 1);
}

// Capabilities of the calling thread, so that root's override of file permissions can be
// dropped in a child process.
void drop_file_override_capabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        _exit(90);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        data[cap / 32].effective &= ~(1u << (cap % 32));
        data[cap / 32].permitted &= ~(1u << (cap % 32));
    }
    if (syscall(SYS_capset, &header, data) != 0)
        _exit(91);
}

// In a child without the override: an unreadable system directory is reported, an unreadable
// writable directory is passed over silently and not watched.
void load_with_unreadable_directories()
{
    drop_file_override_capabilities();
    GlibLogCapture logs;
    legacymapping_init(1, 1, 1);
    const std::string expected = std::string("Error opening directory \xe2\x80\x9c") +
                                 kUsrMappingDir + "\xe2\x80\x9d: Permission denied";
    auto entries = logs.entries();
    std::erase_if(entries,
                  [](const vt::harness::GlibLogEntry& e) { return e.level == G_LOG_LEVEL_DEBUG; });
    bool only_that = entries.size() == 1 && entries[0].level == G_LOG_LEVEL_CRITICAL &&
                     entries[0].message == expected;
    if (!only_that) {
        for (auto& e : entries)
            std::fprintf(stderr, "logged %u: %s\n", e.level, e.message.c_str());
        _exit(1);
    }
    if (mapped("root.Network.HostName") || mapped("root.Local.Thing"))
        _exit(2);
    _exit(registry::directory_monitor() == nullptr ? 0 : 3);
}

TEST_F(RegistryTest, UnreadableDirectoriesAddNothing)
{
    write_mapping(kUsrMappingDir, "net.xml", vt::test::group_file("root.Network", "HostName"));
    write_mapping(kEtcMappingDir, "local.xml", vt::test::group_file("root.Local", "Thing"));
    ASSERT_EQ(chmod(kUsrMappingDir, 0), 0);
    ASSERT_EQ(chmod(kEtcMappingDir, 0), 0);
    EXPECT_EXIT(load_with_unreadable_directories(), testing::ExitedWithCode(0), "");
    chmod(kUsrMappingDir, 0755);
    chmod(kEtcMappingDir, 0755);
}

} // namespace
