// Shared fixture of the legacy client tests: fresh options with recognisable identity fields, a
// fresh connection per test, the system-log capture cleared, and expected request bytes written
// out by hand (independently of the client's own writer).
#pragma once

#include "harness/fake_legacy_daemon.h"
#include "harness/syslog_capture.h"
#include "legacy/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <syslog.h>

namespace legacytest {

using vt::harness::FakeLegacyDaemon;
using vt::harness::le16;
using vt::harness::legacy_answer;
using vt::harness::legacy_raw_frame;
using vt::harness::str16;
using vt::harness::SyslogCapture;
using Then = FakeLegacyDaemon::Then;

inline std::string b(std::initializer_list<int> bytes)
{
    std::string s;
    for (int v : bytes)
        s.push_back(static_cast<char>(v));
    return s;
}

// The sleeps of the connect and read retries, counted instead of slept.
struct PauseCounter {
    static inline std::atomic<int> count{0};
    static inline std::atomic<unsigned> last_usec{0};
    static inline std::atomic<bool> all_same{true};
    static void record(unsigned usec)
    {
        unsigned prev = last_usec.exchange(usec);
        if (count.fetch_add(1) > 0 && prev != usec)
            all_same = false;
    }
    static void reset()
    {
        count = 0;
        last_usec = 0;
        all_same = true;
    }
};

class LegacyTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        vt::legacy::testing::drop_connection();
        vt::legacy::testing::set_pause(nullptr);
        PauseCounter::reset();
        legacy_cli_resetOptions(&opt);
        // Recognisable identity; of the other fields only the low bytes reach the wire. (A uid
        // or gid beyond 16 bits is refused: see the identity tests.)
        opt.uid = 0x1234;
        opt.gid = 0x5678;
        opt.quiet = 0x101;
        opt.daemonFlags = 0x2ab;
        opt.syncMode = 0x30a;
        opt.namesOnly = 0x401;
        SyslogCapture::get().sync();
        SyslogCapture::get().clear();
    }
    void TearDown() override
    {
        vt::legacy::testing::drop_connection();
        vt::legacy::testing::set_pause(nullptr);
    }

    // uid, gid, quiet, daemonFlags as the identity block carries them.
    static std::string identity() { return b({0x34, 0x12, 0x78, 0x56, 0x01, 0xab}); }
    static constexpr char kSync = 0x0a;

    // Every scripted exchange used, nothing unexpected received.
    static void expect_clean(const FakeLegacyDaemon& fake)
    {
        for (const auto& p : fake.problems())
            ADD_FAILURE() << p;
        EXPECT_EQ(fake.pending(), 0u);
    }

    // Entries of the legacy client's diagnostics logged so far, with this text.
    static size_t logged(const std::string& text, int priority)
    {
        SyslogCapture::get().sync();
        size_t n = 0;
        for (const auto& e : SyslogCapture::get().with_text(text))
            if (e.priority == priority)
                ++n;
        return n;
    }

    Options opt{};
};

} // namespace legacytest
