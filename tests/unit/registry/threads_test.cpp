// The registry lock against other threads, and an unload timer that fires in a main-loop thread
// while another thread holds the lock and uses the tree.
#include "registry_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using vt::harness::kUsrMappingDir;
using vt::test::RegistryTest;
using vt::test::write_mapping;
namespace registry = vt::registry;

namespace {

TEST_F(RegistryTest, TheLockIsRecursiveAndKeepsOtherThreadsOut)
{
    write_mapping(kUsrMappingDir, "net.xml", vt::test::group_file("root.Network", "HostName"));
    legacymapping_lock();
    legacymapping_lock();
    auto other = std::async(std::launch::async, [] {
        return legacymapping_lookup("root.Network.HostName") != nullptr;
    });
    EXPECT_EQ(other.wait_for(100ms), std::future_status::timeout);
    legacymapping_unlock();
    EXPECT_EQ(other.wait_for(50ms), std::future_status::timeout);
    legacymapping_unlock();
    EXPECT_TRUE(other.get());
}

TEST_F(RegistryTest, ATimerDueWhileTheTreeIsInUseReleasesNothing)
{
    write_mapping(kUsrMappingDir, "net.xml", vt::test::group_file("root.Network", "HostName"));
    ASSERT_NE(legacymapping_lookup("root.Network.HostName"), nullptr);
    GSource* due = g_main_context_find_source_by_id(nullptr, registry::unload_timer_id());
    ASSERT_NE(due, nullptr);
    g_source_set_ready_time(due, 0);

    // The host's main loop dispatches the due timer, which waits for the lock held here.
    legacymapping_lock();
    std::atomic<bool> started{false};
    std::thread loop([&] {
        started = true;
        g_main_context_iteration(nullptr, FALSE);
    });
    while (!started)
        std::this_thread::yield();
    std::this_thread::sleep_for(100ms);
    // A use under the lock, after the timer came due.
    EXPECT_NE(legacymapping_lookup("root.Network.HostName"), nullptr);
    const unsigned replacement = registry::unload_timer_id();
    legacymapping_unlock();
    loop.join();

    // The timer released nothing and waits on, 30 seconds from that use.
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
