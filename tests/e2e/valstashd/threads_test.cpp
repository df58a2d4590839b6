// valstashd answering reads on reader threads: many connections read at once while the value
// changes (announced, announced as invalidated, written through valstashd itself); no read
// begun after a change was seen to be current gives an older value, and every connection gets
// its replies in the order of its requests, cache hits and misses alike.
#include "valstashd_fixture.h"

#include "harness/fake_cache_service.h"
#include "harness/sandbox.h"
#include "harness/syslog_capture.h"

#include <gtest/gtest.h>

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace vt::test;
using namespace vt::harness::cachewire;

namespace {

// A cacheable read of one of the example object's properties.
std::string read_request(const char* property)
{
    return message(1, int_item(18, 1) + text_item(0, property) + text_item(4, kExampleInterface) +
                          text_item(3, kExamplePath) + text_item(2, kExampleName));
}

// The text a read's reply carries, or nullopt when the reply is not a text reply.
std::optional<std::string> text_of(const std::string& reply)
{
    constexpr size_t kAt = 8 + 4 + 3; // the header, the block's size, "ay" and its NUL
    if (reply.size() <= kAt)
        return std::nullopt;
    std::string text = reply.substr(kAt, reply.size() - kAt - 1);
    if (text_reply(1, text) != reply)
        return std::nullopt;
    return text;
}

// How read_as_peer tells a reply that is not a text reply.
std::string other_of(const std::string& reply)
{
    return "other:" + hex(reply);
}

bool logged(const std::string& part)
{
    return vt::harness::SyslogCapture::get().wait_until(
        [&](const std::vector<vt::harness::LogEntry>& entries) {
            for (const auto& e : entries)
                if (e.text.find(part) != std::string::npos && e.priority == LOG_INFO)
                    return true;
            return false;
        });
}

class ValstashdThreads : public ValstashdTest {
  protected:
    void hammer(int threads);
};

// With reader threads, and with the main loop alone.
TEST_F(ValstashdThreads, NoReadIsOlderThanAChangeSeenAndRepliesKeepTheirOrder)
{
    for (int threads : {4, 1}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        hammer(threads);
    }
}

void ValstashdThreads::hammer(int threads)
{
    ASSERT_TRUE(start_daemon({"--threads=" + std::to_string(threads)}));
    if (threads > 1) {
        EXPECT_TRUE(
            logged("Answering reads of cached values on " + std::to_string(threads) + " threads"));
    }
    Mapping* mtu = add_property("Mtu", int_type_new(), true);
    const Outcome first = get(mtu);
    ASSERT_TRUE(first.ok) << first.text;
    int current = std::stoi(first.text);

    constexpr int kClients = 8;
    std::atomic<int> seen{current}; // a value seen to be current: no later read gives less
    std::atomic<bool> stop{false};
    std::mutex faults_mu;
    std::vector<std::string> faults;
    std::vector<int> reads(kClients, 0);
    const std::string pair = read_request("Mtu") + read_request("HostName");
    std::vector<std::thread> hammers;
    for (int i = 0; i < kClients; ++i) {
        hammers.emplace_back([&, i] {
            RawCacheClient client;
            auto fault = [&](std::string what) {
                const std::lock_guard lock(faults_mu);
                faults.push_back("client " + std::to_string(i) + ": " + what);
            };
            if (!client.connected())
                return fault("cannot connect");
            while (!stop.load()) {
                const int floor = seen.load();
                std::string first, second;
                // Two requests at once: a hit or a miss, then a hit; the replies in that order.
                if (!client.send(pair) || !client.receive(&first) || !client.receive(&second))
                    return fault("no reply");
                const std::optional<std::string> mtu_text = text_of(first);
                if (!mtu_text || text_of(second) != "camera")
                    return fault("replies out of order or wrong: " + hex(first) + " / " +
                                 hex(second));
                if (std::stoi(*mtu_text) < floor)
                    return fault("read " + *mtu_text + " after " + std::to_string(floor) +
                                 " was seen");
                ++reads[size_t(i)];
            }
        });
    }

    // The changes; the readers are stopped and joined whatever happens.
    auto change = [&]() -> ::testing::AssertionResult {
        for (int round = 0; round < 150; ++round) {
            const int next = ++current;
            const std::string text = std::to_string(next);
            switch (round % 3) {
            case 0:
                example->set_and_announce("Mtu", g_variant_new_uint32(guint32(next)));
                break;
            case 1:
                example->set_and_announce("Mtu", g_variant_new_uint32(guint32(next)), true);
                break;
            case 2:
                if (Outcome o = set(mtu, text.c_str()); !o.ok)
                    return ::testing::AssertionFailure() << "write of " << text << ": " << o.text;
                break;
            }
            // Seen to be current: through the library's own connection, as any other program.
            if (auto r = eventually([&] { return get(mtu).text == text; }); !r)
                return r << " (round " << round << ", value " << text << ")";
            seen.store(next);
        }
        return ::testing::AssertionSuccess();
    };
    const ::testing::AssertionResult changed = change();
    stop.store(true);
    for (std::thread& t : hammers)
        t.join();
    EXPECT_TRUE(changed);
    for (const std::string& f : faults)
        ADD_FAILURE() << f;
    for (int i = 0; i < kClients; ++i)
        EXPECT_GT(reads[size_t(i)], 0) << "client " << i << " read nothing";
}

// A read that the main loop let through before is answered from the cache on a reader thread;
// once the mappings take the right away, that read is refused there too, never answered from the
// cache with the right it had.
TEST_F(ValstashdThreads, ACachedReadLosesItsRightWithTheMappings)
{
    ASSERT_TRUE(start_daemon({"--threads=4"}));
    auto read_as_peer = [] {
        std::string outcome = "not run as the peer";
        run_as(4243, 4244, [&] {
            RawCacheClient client;
            std::string reply;
            if (!client.send(read_request("Mtu")) || !client.receive(&reply))
                outcome = "no reply";
            else if (auto text = text_of(reply))
                outcome = "text:" + *text;
            else
                outcome = "other:" + hex(reply);
        });
        return outcome;
    };
    ASSERT_EQ(read_as_peer(), "text:1500");
    const int gets = example->get_count("Mtu");
    ASSERT_EQ(read_as_peer(), "text:1500");
    ASSERT_EQ(example->get_count("Mtu"), gets) << "the second read was not a cache hit";
    // A second declaration of Mtu that only a group the peer is not in may read: every
    // declaration must grant the right.
    const std::string path = std::string(vt::harness::kEtcMappingDir) + "/strict.xml";
    vt::harness::write_file(
        path, std::string("<mappings><group name='root.Strict'><parameter name='Mtu'>"
                          "<property dbus='") +
                  kExampleName + "' object='" + kExamplePath + "' interface='" + kExampleInterface +
                  "' name='Mtu'><type type='int'/></property><legacyoptions>"
                  "<legacyoption name='accessControl' value='admin:3'/></legacyoptions>"
                  "</parameter></group></mappings>\n");
    EXPECT_TRUE(eventually([&] { return read_as_peer() != "text:1500"; })) << read_as_peer();
    EXPECT_EQ(read_as_peer(), other_of(error_reply(104, "Permission denied: uid 4243 may not "
                                                        "read root.Strict.Mtu")));
    std::remove(path.c_str());
}

} // namespace
