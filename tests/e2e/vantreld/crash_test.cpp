// vantreld killed with SIGKILL at random moments while clients write and sync: after every
// restart each synced value is there and the state file reads back.
#include "harness/sandbox.h"
#include "harness/syslog_capture.h"
#include "harness/vantreld_daemon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using vt::harness::SyslogCapture;
using vt::test::Daemon;
using vt::test::Frame;
using vt::test::get_request;
using vt::test::RawClient;
using vt::test::set_request;

namespace {

constexpr int kWriters = 4;

// The cast keeps a status byte of 128 or more positive, so it can't be mistaken for the -1 of an
// empty answer.
int status_of(const std::string& p)
{
    return p.empty() ? -1 : static_cast<unsigned char>(p[0]);
}

// Skips the name to reach the text: a 13-byte name puts the little-endian text length at offset 20
// and the text at 22. A refused or short answer gives "", which the caller must rule out before
// std::stoi.
std::string value_of(const std::string& payload)
{
    if (payload.size() < 3 || payload[0] != 0)
        return {};
    size_t name_len =
        static_cast<unsigned char>(payload[5]) | (static_cast<unsigned char>(payload[6]) << 8);
    size_t at = 7 + name_len;
    size_t vlen = static_cast<unsigned char>(payload[at]) |
                  (static_cast<unsigned char>(payload[at + 1]) << 8);
    return payload.substr(at + 2, vlen);
}

TEST(VantreldCrash, SyncedValuesSurviveKillNineAtRandomMoments)
{
    std::string defs = vt::harness::make_temp_dir("defs") + "/crash.defs";
    std::string text = "[group root.Crash accessControl=\":3\"]\n";
    for (int i = 0; i < kWriters; ++i)
        text += "C" + std::to_string(i) + " int \"0\"\nPad" + std::to_string(i) + " string \"\"\n";
    vt::harness::write_file(defs, text);
    Daemon daemon({defs});
    ASSERT_TRUE(daemon.ready()) << daemon.output();

    // synced[i]: the highest value of C<i> whose sync was answered.
    std::vector<int> synced(kWriters, 0);
    std::mt19937 rng(12345);
    auto deadline = std::chrono::steady_clock::now() + 18s;
    int rounds = 0;
    // Writer w alone touches next[w] while threads run; the main thread reads it after the joins,
    // so it needs no lock.
    int next[kWriters] = {};
    while (std::chrono::steady_clock::now() < deadline) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> writers;
        std::vector<int> round_synced(synced);
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&, w] {
                RawClient c;
                std::string name = "root.Crash.C" + std::to_string(w);
                std::string pad = "root.Crash.Pad" + std::to_string(w);
                while (!stop) {
                    // Counted before the set is sent, so next[w] stays an upper bound even when
                    // the kill swallows the answer.
                    int v = ++next[w];
                    if (status_of(c.call(set_request(name, std::to_string(v)))) != 0)
                        return;
                    // The length runs from 200 to 499 bytes with v, so the saved text keeps
                    // changing size.
                    c.call(set_request(pad, std::string(200 + v % 300, 'x')));
                    if (status_of(c.call(Frame().u8(2).u8(0).done())) != 0)
                        return;
                    // Recorded only after the sync answered 0. A kill between the save and its
                    // answer leaves this one behind the disk, hence the lower bound below rather
                    // than equality.
                    round_synced[w] = v;
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 400));
        ASSERT_EQ(daemon.stop(9), 128 + 9);
        stop = true;
        for (auto& t : writers)
            t.join();
        synced = round_synced;
        // Whatever moment the kill hit, the state file is whole.
        if (access(daemon.state().c_str(), F_OK) == 0) {
            // A kill before the first save leaves no file to check. The size check keeps size() -
            // 4 from wrapping around.
            std::string saved = vt::harness::read_file(daemon.state());
            ASSERT_GE(saved.size(), 4u);
            EXPECT_EQ(saved.substr(saved.size() - 4), "end\n") << "round " << rounds;
        }

        auto& log = SyslogCapture::get();
        // Only messages logged from this restart on may count against the round.
        log.clear();
        daemon.restart();
        ASSERT_TRUE(daemon.ready()) << daemon.output();
        RawClient c;
        for (int w = 0; w < kWriters; ++w) {
            std::string v = value_of(c.call(get_request("root.Crash.C" + std::to_string(w))));
            ASSERT_FALSE(v.empty());
            int got = std::stoi(v);
            // The synced value, or one written after it and saved by a later sync or flush.
            EXPECT_GE(got, synced[w]) << "writer " << w << " round " << rounds;
            // With 40 synced and 42 last tried, 40, 41 and 42 all pass. The next round then starts
            // at 43, so no number is written twice.
            EXPECT_LE(got, next[w]);
            next[w] = std::max(next[w], got);
        }
        log.sync();
        for (const auto& e : log.entries())
            EXPECT_EQ(e.text.find("unreadable"), std::string::npos) << e.text;
        ++rounds;
    }
    EXPECT_GT(rounds, 10);
    // A writer stuck at 0 would meet the lower bound in every round without testing anything.
    for (int w = 0; w < kWriters; ++w)
        EXPECT_GT(synced[w], 0) << "writer " << w << " never got a sync through";
}

} // namespace
