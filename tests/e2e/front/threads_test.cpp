// cli_* calls from several threads at once through libvantrel.so: legacy reads through the real
// vantreld, mapped reads through the cache stand-in, and merged listings, each thread checking
// that it got its own answers.
#include <vantrel/vantrel.h>

#include "harness/fake_cache_service.h"
#include "harness/sandbox.h"
#include "harness/vantreld_daemon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace vt::harness::cachewire;

namespace {

// Maps a single name. root.Network.HostName lies in the same group but stays with vantreld, so the
// two kinds of read differ in the parameter alone.
const char* const kMappings = R"(<mappings>
  <group name="root.Network">
    <parameter name="Mapped">
      <property dbus="n.svc" object="/n" interface="n.if" name="Mapped"><type type="string"/></property>
    </parameter>
  </group>
</mappings>
)";

TEST(FrontThreads, CallsFromSeveralThreadsEachGetTheirOwnAnswers)
{
    vt::test::Daemon daemon({vt::test::device_defs()});
    ASSERT_TRUE(daemon.ready()) << daemon.output();
    const std::string mapping = std::string(vt::harness::kUsrMappingDir) + "/threads.xml";
    vt::harness::write_file(mapping, kMappings);
    ASSERT_NE(cli_init_legacymapping(0, 1, 0), nullptr);
    vt::harness::FakeCacheService cache;
    // A standing answer instead of a queue, as the order in which the threads' requests arrive is
    // not fixed.
    cache.answer_always(message(1, int_item(18, 1) + text_item(0, "Mapped") + text_item(4, "n.if") +
                                       text_item(3, "/n") + text_item(2, "n.svc")),
                        text_reply(1, "mapped-value"));

    // Odd thread numbers read the mapped name and even ones the legacy name, three threads of
    // each.
    constexpr int kThreads = 6, kRounds = 50;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it; what is captured by reference outlives
        // the threads, which are joined below.
        threads.emplace_back([&, t] {
            Options o;
            cli_resetOptions(&o);
            const bool mapped = t % 2;
            for (int i = 0; i < kRounds; ++i) {
                int err = 99;
                char* v = cli_getCustomParam(
                    mapped ? "root.Network.Mapped" : "root.Network.HostName", &o, &err);
                // The null test must come before the comparison, as a std::string cannot be built
                // from null.
                if (err != 0 || !v || std::string(v) != (mapped ? "mapped-value" : "camera-0001"))
                    ++wrong;
                g_free(v);
                GroupContext* ctx = cli_getParamsInGroup("root.Time", &o, &err);
                int n = 0;
                // The comma fetches the next name first and then tests the outcome of that fetch.
                while (ctx && (cli_getParamInGroup(ctx, &o, &err), err == 0 && !ctx->atEnd))
                    ++n;
                // root.Time holds three parameters: DST.Enabled, NTP.Server and SyncDay.
                if (n != 3)
                    ++wrong;
                cli_cleanupGroupContext(ctx);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    // 6 / 2 * 50 = 150 mapped reads; the legacy reads and the listings add no request.
    EXPECT_EQ(cache.request_count(), size_t(kThreads / 2 * kRounds));
    EXPECT_TRUE(cache.mismatches().empty()) << testing::PrintToString(cache.mismatches());

    mappinglayer_cleanup();
    std::filesystem::remove(mapping);
}

} // namespace
