// Many threads of one process share the one legacy connection: every answer must reach the
// thread that asked. The fake puts the request's number into each value it answers, so a value
// that went to the wrong thread, or twice, shows.
#include "legacy_fixture.h"

#include <glib.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace legacytest;

namespace {

// Sixteen workers mix five kinds of call on the shared connection while the fake's handler tags
// its text answers with the request's number. A worker checks that the name it asked for comes
// back and collects the numbers. When it is done it merges them into one set under a lock, where a
// second insert of a number exposes an answer delivered twice. The totals are read after the join.
constexpr int kThreads = 16;
// A multiple of 5, so the five kinds of call come up equally often and the 3 / 5 in the final
// count is exact.
constexpr int kRequests = 1000;

// Returns the string whose two-byte length starts at offset at, which must be the place of a
// length field.
std::string field(const std::string& req, size_t at)
{
    // The casts matter where char is signed: a length byte of 0x80 or more would otherwise turn
    // negative.
    const size_t n =
        static_cast<unsigned char>(req[at]) | (static_cast<unsigned char>(req[at + 1]) << 8);
    return req.substr(at + 2, n);
}

// Answers gets, options and name/value lists with "<name>#<number>", sets and syncs with 0.
std::string answer(const std::string& req, uint64_t number)
{
    const std::string tag = "#" + std::to_string(number);
    // The command is the byte after the two-byte length.
    switch (req[2]) {
    // The name's length field follows 2 + 9 bytes.
    case 0: {
        const std::string text = field(req, 11) + tag;
        // 12 is the element's fixed part: its length 2, the type 2 + 6 and the text's length 2.
        const std::string element =
            le16(static_cast<unsigned>(12 + text.size())) + str16("string") + str16(text);
        return legacy_answer(0, str16(element));
    }
    case 4:
        return legacy_answer(0, str16(field(req, 4) + tag));
    // The client refuses a list without its NUL.
    case 9:
        return legacy_answer(0, "v=" + field(req, 10) + tag + std::string(1, '\0'));
    case 1:
    case 2:
        return legacy_answer(0);
    default:
        return legacy_answer(99);
    }
}

TEST_F(LegacyTest, SixteenThreadsShareOneConnection)
{
    FakeLegacyDaemon fake;
    fake.set_handler(answer);
    // Guards numbers and failures, which the workers share by reference.
    std::mutex mu;
    std::set<uint64_t> numbers;
    std::vector<std::string> failures;

    auto worker = [&](int t) {
        Options o;
        legacy_cli_resetOptions(&o);
        // Results stay local until the end, so the lock is taken once per thread and does not keep
        // the calls from overlapping.
        std::vector<uint64_t> mine;
        std::vector<std::string> bad;
        for (int i = 0; i < kRequests; ++i) {
            const std::string name = "root.T" + std::to_string(t) + ".P" + std::to_string(i);
            int err = 99;
            char* v = nullptr;
            size_t skip = 0;
            // Kinds 0 to 2 return a text that can be checked; 3 and 4 report only err.
            switch (i % 5) {
            case 0:
                v = legacy_cli_getCustomParam(name.c_str(), &o, &err);
                break;
            case 1:
                v = legacy_cli_getParamOption(name.c_str(), "type", &o, &err);
                break;
            case 2: {
                NameValueList* l = legacy_cli_getNameValueList(name.c_str(), &o, &err);
                // The text lives in the list's buffer, so it is copied before the cleanup.
                if (l)
                    v = g_strdup(l->cursor);
                legacy_cli_cleanupNameValueList(l);
                skip = 2; // "v="
                break;
            }
            case 3:
                legacy_cli_setCustomParam(name.c_str(), "x", &o, &err);
                break;
            case 4:
                legacy_cli_sync(&o, &err);
                break;
            }
            if (err != 0) {
                bad.push_back(name + ": error " + std::to_string(err));
            } else if (i % 5 < 3) {
                const std::string value = v ? v : "";
                // The # closes the name: without it the answer for P10 would pass for P1.
                const std::string prefix = name + "#";
                if (value.compare(skip, prefix.size(), prefix) != 0)
                    bad.push_back(name + " got " + value);
                else
                    mine.push_back(
                        std::strtoull(value.c_str() + skip + prefix.size(), nullptr, 10));
            }
            g_free(v);
        }
        std::lock_guard lk(mu);
        for (uint64_t n : mine)
            if (!numbers.insert(n).second)
                failures.push_back("number " + std::to_string(n) + " answered twice");
        failures.insert(failures.end(), bad.begin(), bad.end());
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(worker, t);
    // After the joins no worker is left, so the results are read without the lock.
    for (auto& th : threads)
        th.join();

    // Ten messages are enough to see a pattern; the total is given below.
    for (size_t i = 0; i < failures.size() && i < 10; ++i)
        ADD_FAILURE() << failures[i];
    EXPECT_TRUE(failures.empty()) << failures.size() << " wrong answers";
    // 16 * 1000 * 3 / 5 = 9600 different numbers, one for each call that returns a text.
    EXPECT_EQ(numbers.size(), static_cast<size_t>(kThreads * kRequests * 3 / 5));
    EXPECT_EQ(fake.requests().size(), static_cast<size_t>(kThreads * kRequests));
    EXPECT_EQ(fake.connections(), 1u);
    EXPECT_TRUE(fake.problems().empty());
}

} // namespace
