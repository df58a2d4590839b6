// Listings of a group larger than a step's 16-bit index can count, against the real vantreld:
// the stepped listing must end with a failure where the index runs out instead of starting
// again at entry 0, while the front's merged listing, which the daemon hands over in one
// answer, and vantrelclient's list hold every entry.
#include <vantrel/front.h>
#include <vantrel/legacy.h>

#include "pipeline.h"

#include "harness/process.h"
#include "harness/sandbox.h"
#include "harness/syslog_capture.h"
#include "harness/vantreld_daemon.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <syslog.h>
#include <vector>

using vt::harness::SyslogCapture;
using vt::test::Daemon;

namespace {

// Two entries past the last one a step can ask for, and one more child group than that.
constexpr int kParams = 65540;
constexpr int kLastStepIndex = 65535;
const std::string kGroup = "root.Big";
const std::string kRanOut = "The listing has more entries than a step can reach.";

// P00000 ... P65539, so that name order is definition order.
std::string param_name(int i)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "P%05d", i);
    return buf;
}

// One group of kParams parameters, and one group of as many child groups.
std::string big_defs()
{
    std::string defs = "[group " + kGroup + "]\n";
    for (int i = 0; i < kParams; ++i)
        defs += param_name(i) + " int \"" + std::to_string(i) + "\"" +
                (i == kParams - 2 ? " type=\"int:min=0,max=99999\"" : "") + "\n";
    const std::string dir = vt::harness::make_temp_dir("bigdefs");
    vt::harness::write_file(dir + "/big.defs", defs);
    std::string children;
    for (int i = 0; i < kParams; ++i)
        children += "[group root.Wide." + param_name(i) + "]\nX int \"0\"\n";
    vt::harness::write_file(dir + "/wide.defs", children);
    return dir;
}

class BigListingTest : public testing::Test {
  protected:
    // 131,080 definitions: seconds to read in a Debug build, three times that with the
    // sanitizers; the bound is only for a daemon that hangs.
    static void SetUpTestSuite()
    {
        daemon_ = new Daemon(std::vector<std::string>{big_defs()}, std::string(), {},
                             std::chrono::seconds(60));
    }
    static void TearDownTestSuite()
    {
        delete daemon_;
        daemon_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(daemon_->ready()) << daemon_->output();
        legacy_cli_resetOptions(&opt_);
    }

    static Daemon* daemon_;
    Options opt_{};
};

Daemon* BigListingTest::daemon_ = nullptr;

struct Kind {
    const char* what;
    std::string group;
    GroupContext* (*open)(const char*, Options*, int*);
    void (*next)(GroupContext*, Options*, int*);
    char* GroupContext::*name;
    std::string first; // the entry at index 0
    std::string last;  // the entry at kLastStepIndex
};

const Kind kKinds[] = {
    {"parameters", kGroup, legacy_cli_getParamsInGroup, legacy_cli_getParamInGroup,
     &GroupContext::paramName, kGroup + "." + param_name(0),
     kGroup + "." + param_name(kLastStepIndex)},
    {"child groups", "root.Wide", legacy_cli_getChildGroupsInGroup, legacy_cli_getChildGroupInGroup,
     &GroupContext::childName, "root.Wide." + param_name(0),
     "root.Wide." + param_name(kLastStepIndex)},
};

// Steps a listing from the start: every entry is delivered once, then the step that would need
// index 65536 fails and ends the listing, the last entry left in place.
TEST_F(BigListingTest, SteppedListingEndsWithAFailureWhereItsIndexRunsOut)
{
    auto& log = SyslogCapture::get();
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.what);
        log.clear();
        int err = 99;
        GroupContext* ctx = k.open(k.group.c_str(), &opt_, &err);
        ASSERT_NE(ctx, nullptr);
        std::set<std::string> seen;
        const auto start = std::chrono::steady_clock::now();
        // Bounded: a listing that started over would stop here instead of looping.
        for (int guard = 0; guard < kParams + 10; ++guard) {
            k.next(ctx, &opt_, &err);
            if (err != 0 || ctx->atEnd)
                break;
            ASSERT_TRUE(seen.insert(ctx->*k.name).second) << "delivered twice: " << ctx->*k.name;
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        EXPECT_EQ(err, VANTREL_ERR_FAILED);
        EXPECT_EQ(ctx->atEnd, 1);
        EXPECT_EQ(ctx->index, kLastStepIndex + 1);
        EXPECT_EQ(seen.size(), static_cast<size_t>(kLastStepIndex + 1));
        EXPECT_EQ(seen.count(k.first), 1u);
        EXPECT_EQ(ctx->*k.name, k.last);
        EXPECT_TRUE(log.wait_for(kRanOut, LOG_ERR));
        legacy_cli_cleanupGroupContext(ctx);
        std::printf("%s: %d steps in %lld ms\n", k.what, kLastStepIndex + 1,
                    static_cast<long long>(ms));
    }
}

// The index is the caller's to read and set: a context moved to the edge, or past it, or to a
// negative index, never asks for an entry the index cannot name, and a failed step sends
// nothing.
TEST_F(BigListingTest, StepAtTheEdgeOfTheIndex)
{
    const struct {
        int index;
        std::vector<int> delivered; // the entries the steps deliver before the failure
    } cases[] = {
        {kLastStepIndex - 1, {kLastStepIndex - 1, kLastStepIndex}},
        {kLastStepIndex, {kLastStepIndex}},
        {kLastStepIndex + 1, {}},
        {70000, {}},
        {-1, {}},
    };
    for (const Kind& k : kKinds) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(k.what) + " from index " + std::to_string(c.index));
            int err = 99;
            GroupContext* ctx = k.open(k.group.c_str(), &opt_, &err);
            ASSERT_NE(ctx, nullptr);
            ctx->index = c.index;
            const std::string prefix = k.group + ".";
            for (int entry : c.delivered) {
                k.next(ctx, &opt_, &err);
                ASSERT_EQ(err, VANTREL_OK);
                ASSERT_EQ(ctx->atEnd, 0);
                EXPECT_EQ(ctx->*k.name, prefix + param_name(entry));
            }
            char* const before = ctx->*k.name;
            const std::string kept = before ? before : "<null>";
            k.next(ctx, &opt_, &err);
            EXPECT_EQ(err, VANTREL_ERR_FAILED);
            EXPECT_EQ(ctx->atEnd, 1);
            EXPECT_EQ(ctx->*k.name ? ctx->*k.name : "<null>", kept);
            // Stepping on after the end does not start the listing over either.
            k.next(ctx, &opt_, &err);
            EXPECT_EQ(err, VANTREL_ERR_FAILED);
            EXPECT_EQ(ctx->*k.name ? ctx->*k.name : "<null>", kept);
            legacy_cli_cleanupGroupContext(ctx);
        }
    }
}

// The front's listing takes its names from one name/value answer, so no index limits it.
TEST_F(BigListingTest, FrontListingHoldsEveryEntry)
{
    Options o;
    cli_resetOptions(&o);
    o.legacyOnly = 1;
    int err = 99;
    GroupContext* ctx = cli_getParamsInGroup(kGroup.c_str(), &o, &err);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(err, VANTREL_OK);
    int count = 0;
    std::string last;
    for (int guard = 0; guard < kParams + 10; ++guard) {
        cli_getParamInGroup(ctx, &o, &err);
        if (err != 0 || ctx->atEnd)
            break;
        if (count == 0) {
            EXPECT_EQ(ctx->paramName, kGroup + "." + param_name(0));
        }
        ++count;
        last = ctx->paramName;
    }
    EXPECT_EQ(err, VANTREL_OK);
    EXPECT_EQ(ctx->atEnd, 1);
    EXPECT_EQ(count, kParams);
    EXPECT_EQ(last, kGroup + "." + param_name(kParams - 1));
    cli_cleanupGroupContext(ctx);
}

// vantrelclient's pipelined listing gives what stepping the library's listing gives, entry for
// entry up to where the 16-bit index runs out, whether its first round is sized for the whole
// group or has to ask on in further rounds; and its option requests what the library's give.
TEST_F(BigListingTest, PipelinedListingEqualsTheSteppedOne)
{
    std::vector<vtc::SteppedParam> stepped;
    int err = 99;
    GroupContext* ctx = legacy_cli_getParamsInGroup(kGroup.c_str(), &opt_, &err);
    ASSERT_NE(ctx, nullptr);
    for (int guard = 0; guard < kParams + 10; ++guard) {
        legacy_cli_getParamInGroup(ctx, &opt_, &err);
        if (err != 0 || ctx->atEnd)
            break;
        stepped.push_back({ctx->paramName, ctx->paramShortName, ctx->paramExtra});
    }
    legacy_cli_cleanupGroupContext(ctx);
    ASSERT_EQ(stepped.size(), static_cast<size_t>(kLastStepIndex + 1));

    for (size_t expected : {size_t{kParams}, size_t{0}}) {
        SCOPED_TRACE("first round for " + std::to_string(expected) + " entries");
        vtc::LegacyPipe pipe(vt::harness::kLegacySocket);
        ASSERT_TRUE(pipe.connected());
        std::vector<vtc::SteppedParam> piped;
        ASSERT_TRUE(vtc::pipelined_param_listing(pipe, kGroup, 0, expected, &piped));
        ASSERT_EQ(piped.size(), stepped.size());
        for (size_t i = 0; i < piped.size(); ++i) {
            ASSERT_EQ(piped[i].name, stepped[i].name) << "entry " << i;
            ASSERT_EQ(piped[i].short_name, stepped[i].short_name) << "entry " << i;
            ASSERT_EQ(piped[i].extra, stepped[i].extra) << "entry " << i;
        }
    }

    // Options: names with and without one, past the stepped reach, and no such name.
    std::vector<std::string> names = {kGroup + "." + param_name(kParams - 2),
                                      kGroup + "." + param_name(kParams - 1),
                                      kGroup + ".NoSuchName", "root.NoSuchGroup.P"};
    for (int i = 0; i < kParams; i += 4099)
        names.push_back(kGroup + "." + param_name(i));
    std::vector<std::string> requests;
    for (const auto& n : names)
        requests.push_back(vtc::option_request(n, "type", 0));
    vtc::LegacyPipe pipe(vt::harness::kLegacySocket);
    std::vector<std::string> answers;
    ASSERT_TRUE(pipe.exchange(requests, &answers));
    ASSERT_EQ(answers.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        char* option = legacy_cli_getParamOption(names[i].c_str(), "type", &opt_, &err);
        std::string text;
        EXPECT_EQ(vtc::read_option(answers[i], &text), option != nullptr);
        EXPECT_EQ(text, option ? option : "");
        g_free(option);
    }
    EXPECT_EQ(answers.front().substr(0, 1), std::string(1, '\0'));
}

// Every entry with its type, also those past the reach of the daemon's stepped listing, and the
// type option where there is one.
TEST_F(BigListingTest, ClientListsEveryEntryWithItsType)
{
    const vt::harness::RunResult r =
        vt::harness::run({vt::harness::binary_path("vantrelclient"), "list", kGroup}, {}, nullptr,
                         std::chrono::seconds(120));
    ASSERT_EQ(r.status, 0) << r.output.substr(0, 400);
    std::string expected;
    for (int i = 0; i < kParams; ++i)
        expected += kGroup + "." + param_name(i) + "  int" +
                    (i == kParams - 2 ? "  int:min=0,max=99999" : "") + "\n";
    EXPECT_TRUE(r.output == expected)
        << "output of " << r.output.size() << " bytes, " << expected.size() << " expected";
}

} // namespace
