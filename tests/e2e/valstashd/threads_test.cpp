// valstashd answering reads on reader threads: many connections read at once while the value
// changes (announced, announced as invalidated, written through valstashd itself); no read
// begun after a change was seen to be current gives an older value, and every connection gets
// its replies in the order of its requests, cache hits and misses alike.
#include "valstashd_fixture.h"

#include "harness/fake_cache_service.h"
#include "harness/syslog_capture.h"

#include <gtest/gtest.h>

#include <syslog.h>

#include <atomic>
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

} // namespace
