// The registry lock against other threads, and an unload timer that fires in a main-loop thread
// while another thread holds the lock and uses the tree.
#include "registry_fixture.h"

#include "harness/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using vt::harness::kUsrMappingDir;
using vt::test::RegistryTest;
using vt::test::write_mapping;
namespace registry = vt::registry;

namespace {

// The other thread is blocked on a lock it cannot take.
bool blocked_in_futex(pid_t tid)
{
    // 32-bit ARM's C library waits in futex_time64.
    return vt::harness::wait_until_sleeping_in(tid, {
#ifdef SYS_futex_time64
                                                        SYS_futex_time64,
#endif
                                                        SYS_futex});
}

pid_t this_thread_id()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

TEST_F(RegistryTest, TheLockIsRecursiveAndKeepsOtherThreadsOut)
{
    write_mapping(kUsrMappingDir, "net.xml", vt::test::group_file("root.Network", "HostName"));
    legacymapping_lock();
    legacymapping_lock();
    std::atomic<pid_t> other_tid{0};
    auto other = std::async(std::launch::async, [&] {
        other_tid = this_thread_id();
        return legacymapping_lookup("root.Network.HostName") != nullptr;
    });
    while (other_tid == 0)
        std::this_thread::yield();
    EXPECT_TRUE(blocked_in_futex(other_tid));
    EXPECT_EQ(other.wait_for(100ms), std::future_status::timeout);
    legacymapping_unlock();
    // Held once more: the other thread still waits.
    EXPECT_EQ(other.wait_for(50ms), std::future_status::timeout);
    EXPECT_TRUE(blocked_in_futex(other_tid));
    legacymapping_unlock();
    EXPECT_TRUE(other.get());
}

TEST_F(RegistryTest, ATimerReplacedWhileWaitingForTheLockReleasesNothing)
{
    write_mapping(kUsrMappingDir, "net.xml", vt::test::group_file("root.Network", "HostName"));
    ASSERT_NE(legacymapping_lookup("root.Network.HostName"), nullptr);
    GSource* due = g_main_context_find_source_by_id(nullptr, registry::unload_timer_id());
    ASSERT_NE(due, nullptr);
    g_source_set_ready_time(due, 0);

    // The host's main loop dispatches the due timer, which waits for the lock held here.
    legacymapping_lock();
    std::atomic<pid_t> loop_tid{0};
    std::thread loop([&] {
        loop_tid = this_thread_id();
        g_main_context_iteration(nullptr, FALSE);
    });
    while (loop_tid == 0)
        std::this_thread::yield();
    // The timer is being dispatched once the loop thread waits for the lock.
    EXPECT_TRUE(blocked_in_futex(loop_tid)) << "the loop thread never waited for the lock";
    // A use under the lock replaces that timer.
    EXPECT_NE(legacymapping_lookup("root.Network.HostName"), nullptr);
    const unsigned replacement = registry::unload_timer_id();
    legacymapping_unlock();
    loop.join();

    // The replaced timer neither released the tree nor forgot its successor.
    EXPECT_EQ(legacymapping_is_initialized(), 1);
    EXPECT_EQ(registry::unload_timer_id(), replacement);
    GSource* pending = g_main_context_find_source_by_id(nullptr, replacement);
    ASSERT_NE(pending, nullptr);
    EXPECT_GT(g_source_get_ready_time(pending) - g_get_monotonic_time(), 29 * G_USEC_PER_SEC);
}

TEST_F(RegistryTest, LookupsFromManyThreadsWhileTheTreeIsReleased)
{
    write_mapping(kUsrMappingDir, "net.xml", vt::test::group_file("root.Network", "HostName"));
    std::atomic<int> misses{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                legacymapping_lock();
                Mapping* m = legacymapping_lookup("root.Network.HostName");
                if (!m || std::string(mapping_get_name(m)) != "HostName")
                    ++misses;
                legacymapping_unlock();
            }
        });
    for (int i = 0; i < 50; ++i) {
        legacymapping_cleanup();
        (void)legacymapping_is_initialized();
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(misses.load(), 0);
}

} // namespace
