// The mapping layer from several threads at once: mapped reads, legacy reads through the layer,
// option lookups and cleanups that unload the mappings and close the cache connection meanwhile.
#include <vantrel/auth.h>
#include <vantrel/cache.h>
#include <vantrel/legacy.h>
#include <vantrel/mappinglayer.h>
#include <vantrel/registry.h>

#include "registry/registry_internal.h"

#include "harness/fake_cache_service.h"
#include "harness/sandbox.h"
#include "harness/vantreld_daemon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace vt::harness::cachewire;

namespace {

// Five threads share one process: two read a mapped parameter, one reads a name this mapping
// lacks, one looks up a legacy option, and one keeps running cleanup. Values come from the fake
// cache and the daemon, both set up before the first thread starts. Threads only count wrong
// answers in a shared atomic, which the main thread checks after joining them all.
const char* const kFile = R"(<mappings><group name="root.Video">
  <parameter name="Title" cacheable="true"><property dbus="org.example.Video" object="/v"
    interface="org.example.Video.Config" name="Title"><type type="string"/></property>
    <legacyoptions><legacyoption name="accessControl" value=":1"/></legacyoptions></parameter>
</group></mappings>
)";

TEST(MappingLayerThreads, ConcurrentCallsKeepTheirAnswers)
{
    vt::registry::reset_process_state();
    valstash_close_socket();
    vt::harness::write_file(std::string(vt::harness::kUsrMappingDir) + "/video.xml", kFile);
    vt::test::Daemon daemon({vt::test::device_defs()});
    ASSERT_TRUE(daemon.ready()) << daemon.output();
    vt::harness::FakeCacheService cache;
    // One standing answer serves both mapped readers, since the number and order of their requests
    // depend on how the threads interleave.
    cache.answer_always(message(1, int_item(18, 1) + text_item(0, "Title") +
                                       text_item(4, "org.example.Video.Config") +
                                       text_item(3, "/v") + text_item(2, "org.example.Video")),
                        text_reply(1, "Lobby"));
    Options base;
    legacy_cli_resetOptions(&base);
    constexpr int kRounds = 40;
    std::atomic<int> wrong{0};
    auto reader = [&](const char* name, const char* expected) {
        for (int i = 0; i < kRounds; ++i) {
            // Each call gets its own copy, so the threads only ever read the shared base.
            Options o = base;
            // Starts nonzero, so a call that returns 1 but never sets err still counts as wrong.
            int err = 99;
            char* value = nullptr;
            int ok = mappinglayer_get_custom_param(name, &value, &o, &err);
            // The null test comes before std::string is built, which must not be given a null
            // pointer.
            if (ok != 1 || err != 0 || !value || std::string(value) != expected)
                wrong++;
            g_free(value);
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(reader, "root.Video.Title", "Lobby");
    threads.emplace_back(reader, "root.Video.Title", "Lobby");
    threads.emplace_back(reader, "root.Network.IPAddress", "192.168.0.90");
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            char* value = nullptr;
            if (mappinglayer_get_param_option("root.Video.Title", "accessControl", &value) != 1 ||
                !value || std::string(value) != ":1")
                wrong++;
            g_free(value);
        }
    });
    threads.emplace_back([&] {
        // 40 / 4 gives 10 cleanups against 40 calls in each other thread.
        for (int i = 0; i < kRounds / 4; ++i) {
            mappinglayer_cleanup();
            std::this_thread::yield();
        }
    });
    // The lambdas capture locals by reference, so every thread must end before these go out of
    // scope.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(cache.mismatches().empty());
    mappinglayer_cleanup();
    auth_cleanup();
}

} // namespace
