// The client's pipelined legacy requests (tools/vantrelclient/pipeline.h) against the
// byte-exact fake daemon: the bytes are the library's, answers come back in request order, and
// a daemon that closes the connection, sends a frame too short for a status or more answers
// than were asked fails the exchange at once, without answers, so that the client falls back.
#include "pipeline.h"

#include "harness/fake_legacy_daemon.h"
#include "harness/sandbox.h"

#include <vantrel/legacy.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

using vt::harness::FakeLegacyDaemon;
using vt::harness::legacy_answer;
using vt::harness::legacy_raw_frame;
using vt::harness::str16;

namespace {

const std::string kGroup = "root.Big";

std::string step_answer(const std::string& name, const std::string& type)
{
    return legacy_answer(0, str16(kGroup + "." + name) + str16(name) + str16(type));
}

std::vector<std::string> steps(unsigned from, unsigned count)
{
    std::vector<std::string> out;
    for (unsigned i = from; i < from + count; ++i)
        out.push_back(vtc::param_step_request(kGroup, 0, i));
    return out;
}

// The payload of an answer frame: what follows its length field.
std::string payload_of(const std::string& frame)
{
    return frame.substr(3);
}

TEST(LegacyPipeline, RequestsAreTheLibrarysBytes)
{
    FakeLegacyDaemon fake;
    fake.set_handler([](const std::string&, uint64_t) { return legacy_answer(16); });
    Options o;
    legacy_cli_resetOptions(&o);
    o.daemonFlags = 7;
    int err = 99;
    GroupContext* ctx = legacy_cli_getParamsInGroup(kGroup.c_str(), &o, &err);
    ASSERT_NE(ctx, nullptr);
    ctx->index = 513;
    legacy_cli_getParamInGroup(ctx, &o, &err);
    legacy_cli_cleanupGroupContext(ctx);
    char* option = legacy_cli_getParamOption("root.Big.P1", "type", &o, &err);
    EXPECT_EQ(option, nullptr);
    const std::vector<std::string> sent = fake.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], vtc::param_step_request(kGroup, 7, 513));
    EXPECT_EQ(sent[1], vtc::option_request("root.Big.P1", "type", 7));
}

TEST(LegacyPipeline, AnswersComeBackInRequestOrderPastTheWindow)
{
    // Far more request bytes than the window: sending must wait for answers, and the daemon's
    // answers must be read while requests are still going out.
    constexpr unsigned kCount = 20000;
    FakeLegacyDaemon fake;
    fake.set_handler([](const std::string&, uint64_t number) {
        return step_answer("P" + std::to_string(number), "int");
    });
    vtc::LegacyPipe pipe(vt::harness::kLegacySocket);
    ASSERT_TRUE(pipe.connected());
    const std::vector<std::string> requests = steps(0, kCount);
    size_t bytes = 0;
    for (const auto& r : requests)
        bytes += r.size();
    ASSERT_GT(bytes, 4 * vtc::LegacyPipe::kWindow);
    std::vector<std::string> answers;
    ASSERT_TRUE(pipe.exchange(requests, &answers));
    ASSERT_EQ(answers.size(), size_t{kCount});
    for (unsigned i = 0; i < kCount; i += 997)
        EXPECT_EQ(answers[i], payload_of(step_answer("P" + std::to_string(i + 1), "int")));
    EXPECT_EQ(fake.requests(), requests);
    // The connection stays usable for the next exchange.
    ASSERT_TRUE(pipe.exchange(steps(0, 2), &answers));
    EXPECT_EQ(answers.size(), 2u);
    EXPECT_TRUE(fake.problems().empty());
}

// What the daemon does part way through, and what the exchange must give: nothing, at once.
struct Fault {
    const char* what;
    std::string answer; // the answer to the second request
    FakeLegacyDaemon::Then then;
};

class LegacyPipelineFaults : public testing::TestWithParam<Fault> {};

TEST_P(LegacyPipelineFaults, FailTheWholeExchangeAtOnce)
{
    const Fault& f = GetParam();
    FakeLegacyDaemon fake;
    const std::vector<std::string> requests = steps(0, 3);
    fake.expect(requests[0], step_answer("P0", "int"));
    fake.expect(requests[1], f.answer, f.then);
    fake.set_handler([](const std::string&, uint64_t) { return legacy_answer(16); });
    // A stall bound far beyond the test's own: the fault must be seen, not waited out.
    vtc::LegacyPipe pipe(vt::harness::kLegacySocket, 600000);
    ASSERT_TRUE(pipe.connected());
    std::vector<std::string> answers{"left over"};
    EXPECT_FALSE(pipe.exchange(requests, &answers));
    EXPECT_TRUE(answers.empty());
    EXPECT_FALSE(pipe.connected()) << "a failed exchange gives the connection up";
    EXPECT_FALSE(pipe.exchange(requests, &answers));
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, LegacyPipelineFaults,
    testing::Values(Fault{"closes after the second answer", step_answer("P1", "int"),
                          FakeLegacyDaemon::Then::Close},
                    Fault{"closes without the second answer", "", FakeLegacyDaemon::Then::Close},
                    Fault{"sends a frame too short for a status", legacy_raw_frame(3, ""),
                          FakeLegacyDaemon::Then::Keep},
                    Fault{"answers more than was asked",
                          step_answer("P1", "int") + step_answer("P2", "int") +
                              step_answer("P3", "int"),
                          FakeLegacyDaemon::Then::Keep}),
    [](const testing::TestParamInfo<Fault>& info) {
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p)))
                name += *p;
        return name;
    });

TEST(LegacyPipeline, NoDaemonNoConnection)
{
    vtc::LegacyPipe pipe(vt::harness::kLegacySocket);
    EXPECT_FALSE(pipe.connected());
    std::vector<std::string> answers;
    EXPECT_FALSE(pipe.exchange(steps(0, 1), &answers));
}

// Each step answer read as legacy_cli_getParamInGroup reads it.
TEST(LegacyPipeline, StepAnswersReadAsTheLibraryReadsThem)
{
    const struct {
        const char* what;
        std::string payload;
        vtc::StepResult result;
        vtc::SteppedParam entry;
    } cases[] = {
        {"an entry",
         payload_of(step_answer("P1", "int")),
         vtc::StepResult::Entry,
         {"root.Big.P1", "P1", "int"}},
        {"the end", std::string(1, '\x10'), vtc::StepResult::End, {}},
        {"another status", std::string(1, '\x01'), vtc::StepResult::Failed, {}},
        {"a string past the payload",
         std::string(1, '\0') + str16("root.Big.P1").substr(0, 5),
         vtc::StepResult::Failed,
         {}},
        {"two strings only",
         std::string(1, '\0') + str16("a") + str16("b"),
         vtc::StepResult::Failed,
         {}},
        {"a NUL inside a string",
         std::string(1, '\0') + str16(std::string("ro\0ot", 5)) + str16("P") + str16("int"),
         vtc::StepResult::Entry,
         {"ro", "P", "int"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vtc::SteppedParam e;
        EXPECT_EQ(vtc::read_param_step(c.payload, &e), c.result);
        if (c.result == vtc::StepResult::Entry) {
            EXPECT_EQ(e.name, c.entry.name);
            EXPECT_EQ(e.short_name, c.entry.short_name);
            EXPECT_EQ(e.extra, c.entry.extra);
        }
    }
    std::string text;
    EXPECT_TRUE(vtc::read_option(std::string(1, '\0') + str16("int:min=0"), &text));
    EXPECT_EQ(text, "int:min=0");
    EXPECT_FALSE(vtc::read_option(std::string(1, '\x10'), &text));
    EXPECT_FALSE(vtc::read_option(std::string(1, '\0') + "\x05", &text));
}

// Listing in rounds: a group longer than the first round is asked on until its end.
TEST(LegacyPipeline, ListingAsksOnPastTheExpectedCountUntilTheEnd)
{
    constexpr uint64_t kEntries = 1500;
    FakeLegacyDaemon fake;
    fake.set_handler([](const std::string& request, uint64_t) {
        const auto index =
            static_cast<unsigned>(static_cast<unsigned char>(request[request.size() - 2]) |
                                  (static_cast<unsigned char>(request.back()) << 8));
        return index < kEntries ? step_answer("P" + std::to_string(index), "int")
                                : legacy_answer(16);
    });
    vtc::LegacyPipe pipe(vt::harness::kLegacySocket);
    std::vector<vtc::SteppedParam> entries;
    ASSERT_TRUE(vtc::pipelined_param_listing(pipe, kGroup, 0, 10, &entries));
    ASSERT_EQ(entries.size(), size_t{kEntries});
    for (size_t i = 0; i < entries.size(); ++i)
        ASSERT_EQ(entries[i].short_name, "P" + std::to_string(i));
}

} // namespace
