// Monitors that cannot be made, which a real system produces only when its watch limits are
// exhausted. GIO's two monitor constructors are wrapped for this program only: the wrappers record
// what the registry asks for and pass everything through unless a test arms them.
#include "registry_fixture.h"

#include "harness/glib_log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dlfcn.h>
#include <mutex>
#include <string>

using vt::harness::GlibLogCapture;
using vt::harness::kUsrMappingDir;
using vt::test::RegistryTest;
using vt::test::write_mapping;
namespace registry = vt::registry;

namespace {

// Takes the place of GIO's two monitor constructors in this program, to see what the registry asks
// for and to make either request fail at will. Each wrapper hands its arguments to record(), which
// stores them as a Call and says whether to fail; otherwise the real function, looked up at run
// time, does the work. The tests arm a failure flag, load the tree by init or lookup, release it
// by cleanup, and judge by the recorded calls, the registry's monitors and the log.
struct Call {
    std::string path;
    GFileMonitorFlags flags = G_FILE_MONITOR_NONE;
    // No reference is taken, so it serves for comparing identity and must not be used as an
    // object.
    GCancellable* cancellable = nullptr;
};

// Guards the two call lists; the flags are atomic and are read without it.
std::mutex g_mu;
std::vector<Call> g_directory_calls, g_file_calls;
std::atomic<bool> g_fail_directory{false}, g_fail_file{false};

// Records a call; true (with the error set) when it is to fail.
bool record(std::vector<Call>& calls, const std::atomic<bool>& fail, GFile* file,
            GFileMonitorFlags flags, GCancellable* cancellable, GError** error)
{
    // The path is a new string to be freed here, or null for a file without a local path, which is
    // recorded as an empty string.
    char* path = g_file_get_path(file);
    {
        std::lock_guard lock(g_mu);
        // Recorded before the flag is looked at, so failed attempts count too.
        calls.push_back({path ? path : "", flags, cancellable});
    }
    g_free(path);
    if (!fail.load())
        return false;
    // The tests look for this message at the end of the registry's log line.
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_TOO_MANY_OPEN_FILES, "no watches left");
    return true;
}

// Returns a copy made under the lock: a snapshot, to be fetched again after a later load.
std::vector<Call> calls(const std::vector<Call>& v)
{
    std::lock_guard lock(g_mu);
    return v;
}

} // namespace

// C linkage gives it the very symbol name of GIO's function, so calls from the program resolve
// here first.
extern "C" GFileMonitor* g_file_monitor_directory(GFile* file, GFileMonitorFlags flags,
                                                  GCancellable* cancellable, GError** error)
{
    using Fn = GFileMonitor* (*)(GFile*, GFileMonitorFlags, GCancellable*, GError**);
    // RTLD_NEXT searches the objects after this one and so finds GIO's function; calling it by its
    // plain name would recurse. The lookup runs once.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "g_file_monitor_directory"));
    if (record(g_directory_calls, g_fail_directory, file, flags, cancellable, error))
        return nullptr;
    return real(file, flags, cancellable, error);
}

extern "C" GFileMonitor* g_file_monitor_file(GFile* file, GFileMonitorFlags flags,
                                             GCancellable* cancellable, GError** error)
{
    using Fn = GFileMonitor* (*)(GFile*, GFileMonitorFlags, GCancellable*, GError**);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "g_file_monitor_file"));
    if (record(g_file_calls, g_fail_file, file, flags, cancellable, error))
        return nullptr;
    return real(file, flags, cancellable, error);
}

namespace {

class RegistryMonitors : public RegistryTest {
  protected:
    void SetUp() override
    {
        RegistryTest::SetUp();
        // Has to follow the base SetUp(), which empties the mapping directories.
        write_mapping(kUsrMappingDir, "net.xml", vt::test::group_file("root.Network", "HostName"));
        std::lock_guard lock(g_mu);
        g_directory_calls.clear();
        g_file_calls.clear();
    }
    void TearDown() override
    {
        // The flags are globals and would carry over into the next test.
        g_fail_directory = false;
        g_fail_file = false;
        RegistryTest::TearDown();
    }
};

TEST_F(RegistryMonitors, BothMonitorsWatchMovesWithOneSharedCancellable)
{
    // Asks for both monitors, with keep_loaded 0 between the two flags.
    legacymapping_init(1, 0, 1);
    auto dir = calls(g_directory_calls);
    auto file = calls(g_file_calls);
    ASSERT_EQ(dir.size(), 1u);
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(dir[0].path, "/etc/legacyconfig/legacymappings.d");
    EXPECT_EQ(file[0].path, "/etc/passwd");
    EXPECT_EQ(dir[0].flags, G_FILE_MONITOR_WATCH_MOVES);
    EXPECT_EQ(file[0].flags, G_FILE_MONITOR_WATCH_MOVES);
    ASSERT_NE(dir[0].cancellable, nullptr);
    EXPECT_EQ(dir[0].cancellable, file[0].cancellable);

    // The next load after a release makes a new directory monitor with the same cancellable and
    // leaves the passwd monitor alone.
    legacymapping_cleanup();
    ASSERT_NE(legacymapping_lookup("root.Network.HostName"), nullptr);
    dir = calls(g_directory_calls);
    ASSERT_EQ(dir.size(), 2u);
    EXPECT_EQ(dir[1].cancellable, dir[0].cancellable);
    EXPECT_EQ(calls(g_file_calls).size(), 1u);
}

TEST_F(RegistryMonitors, ADirectoryMonitorThatCannotBeMadeIsReportedAndTriedAgainAtTheNextLoad)
{
    g_fail_directory = true;
    GlibLogCapture logs;
    // The lookup succeeds although the monitor fails: the tree is loaded all the same, and the
    // passwd monitor is still made.
    ASSERT_NE(legacymapping_lookup("root.Network.HostName"), nullptr);
    EXPECT_EQ(logs.count(G_LOG_LEVEL_CRITICAL,
                         "Failed to create monitor for rw mapping directory: no watches left"),
              1u);
    EXPECT_EQ(registry::directory_monitor(), nullptr);
    EXPECT_NE(registry::passwd_monitor(), nullptr);

    // Not while the tree stays loaded...
    ASSERT_NE(legacymapping_lookup("root.Network.HostName"), nullptr);
    EXPECT_EQ(calls(g_directory_calls).size(), 1u);
    // ...but at the next load.
    g_fail_directory = false;
    legacymapping_cleanup();
    ASSERT_NE(legacymapping_lookup("root.Network.HostName"), nullptr);
    EXPECT_EQ(calls(g_directory_calls).size(), 2u);
    EXPECT_NE(registry::directory_monitor(), nullptr);
    // Still one, as the capture spans the whole test and the second load succeeded without a
    // complaint.
    EXPECT_EQ(logs.count(G_LOG_LEVEL_CRITICAL,
                         "Failed to create monitor for rw mapping directory: no watches left"),
              1u);
}

TEST_F(RegistryMonitors, APasswdMonitorThatCannotBeMadeIsReportedAndTriedAgainAtTheNextLoad)
{
    g_fail_file = true;
    GlibLogCapture logs;
    ASSERT_NE(legacymapping_lookup("root.Network.HostName"), nullptr);
    EXPECT_EQ(logs.count(G_LOG_LEVEL_CRITICAL,
                         "Failed to create monitor for passwd file: no watches left"),
              1u);
    EXPECT_EQ(registry::passwd_monitor(), nullptr);
    EXPECT_NE(registry::directory_monitor(), nullptr);

    g_fail_file = false;
    legacymapping_cleanup();
    ASSERT_NE(legacymapping_lookup("root.Network.HostName"), nullptr);
    // One failed attempt and one successful one. A passwd monitor that exists is not made again by
    // a load, so the second call shows that the failure left none behind.
    EXPECT_EQ(calls(g_file_calls).size(), 2u);
    EXPECT_NE(registry::passwd_monitor(), nullptr);
}

} // namespace
