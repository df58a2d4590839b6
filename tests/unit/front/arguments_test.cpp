// The front's argument checks, through libvantrel.so: each refused argument is logged once as a
// GLib warning with its exact text, reported as -1, and sends nothing to either back end; each
// limit's longest accepted argument reaches the legacy daemon (a stand-in that knows no name).
#include <vantrel/vantrel.h>

#include "harness/fake_cache_service.h"
#include "harness/fake_legacy_daemon.h"
#include "harness/glib_log_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using vt::harness::FakeLegacyDaemon;
using vt::harness::GlibLogCapture;

namespace {

// Each limit is tested by a pair of strings: one exactly at it and one a single character over.
// Here "root." gives 5 characters and the 250 letters bring the name to 255; kName256 adds one
// more. A change to a limit needs both halves of its pair moved, along with the number in the
// expected warning text.
const std::string kName255 = "root." + std::string(250, 'a');
const std::string kName256 = kName255 + "b";
// Same construction for group paths: 5 + 1995 = 2000, then 2001.
const std::string kGroup2000 = "root." + std::string(1995, 'g');
const std::string kGroup2001 = kGroup2000 + "h";
const std::string kOption255(255, 'o');
const std::string kOption256 = kOption255 + "p";
// The value limit is counted on the value alone, so these two need no "root." prefix.
const std::string kValue10000(10000, 'v');
const std::string kValue10001 = kValue10000 + "w";

// Runs one call with err set to 99; returns true when its result is the refused form (NULL,
// -1 or 0), whatever the call's result type is.
using Call = std::function<bool(Options* options, int* err)>;

// One call together with what check() must see after it. The warning decides which half of check()
// applies: a text means the call has to be refused with exactly that text, an empty one means it
// has to be accepted and answered by the daemon.
struct Row {
    const char* what;
    // For functions without a result the lambda just returns true, so such a row is judged by its
    // err, its warning and its traffic only.
    Call call;
    // When true, check() passes nullptr in place of the fixture's opt. Calls that take no options
    // ignore the pointer and leave this false.
    bool null_options;
    std::string warning;   // empty: the call is accepted and must reach the daemon
    int accepted_err = -2; // an accepted call's err: the daemon's "no such name" as the legacy
                           // client translates it for that request (-2, -1 for sets and deletes,
                           // -4 for creates)
};

// GoogleTest builds a new fixture for each TEST_F, so the options, both fakes and their request
// counts start afresh per test, but they are shared by the rows inside one test. That is why
// check() compares daemon traffic with a count taken just before the call.
class FrontArguments : public ::testing::Test {
  protected:
    void SetUp() override
    {
        cli_resetOptions(&opt);
        // Every request is answered "no such name" (status 16).
        daemon.set_handler(
            [](const std::string&, uint64_t) { return vt::harness::legacy_answer(16); });
    }

    // Runs a row and checks its warnings, err and traffic.
    void check(const Row& row)
    {
        // Rows share the assertions below, so a failure can be traced to its row only through this
        // label.
        SCOPED_TRACE(row.what);
        // Created anew for each row and before the call, so that a warning from an earlier row is
        // not counted against this one.
        GlibLogCapture log;
        // Earlier rows of the same test may already have reached the daemon; only growth beyond
        // this number belongs to the current call.
        const size_t before = daemon.requests().size();
        // No row expects 99, so a call that forgets to store its err fails the comparison in
        // either branch.
        int err = 99;
        const bool refused_form = row.call(row.null_options ? nullptr : &opt, &err);
        // GIO's own debug notes (loading its modules on the first mapping load) are not ours.
        std::vector<vt::harness::GlibLogEntry> entries;
        // Everything above info level stays in, so an unexpected message or critical entry also
        // upsets the count of one for a refused row and fails an accepted one.
        for (const auto& x : log.entries())
            if (x.level != G_LOG_LEVEL_DEBUG && x.level != G_LOG_LEVEL_INFO)
                entries.push_back(x);
        if (!row.warning.empty()) {
            EXPECT_TRUE(refused_form);
            EXPECT_EQ(err, -1);
            // Must be an ASSERT, because the next lines index entries[0]. On failure it leaves
            // check() only, and the caller's loop goes on with the next row. The conditional keeps
            // front() away from an empty vector while still printing the first message when there
            // are too many.
            ASSERT_EQ(entries.size(), 1u) << (entries.empty() ? "" : entries.front().message);
            EXPECT_EQ(entries[0].level, unsigned(G_LOG_LEVEL_WARNING));
            EXPECT_EQ(entries[0].domain, "");
            EXPECT_EQ(entries[0].message, row.warning);
            EXPECT_EQ(daemon.requests().size(), before) << "a refused argument reached the daemon";
        } else {
            // The daemon answers status 16 to everything, so this err shows that the answer came
            // back translated: -2 for a lookup, -1 for a set or delete, -4 for a create.
            EXPECT_EQ(err, row.accepted_err) << "the daemon's answer did not come through";
            // Greater, not equal to before + 1: a call may need more than one request.
            EXPECT_GT(daemon.requests().size(), before);
            for (const auto& e : entries)
                ADD_FAILURE() << "unexpected warning: " << e.message;
        }
        EXPECT_TRUE(daemon.problems().empty());
        // An absolute zero, unlike the daemon's count, since no row in any of these tests may
        // touch the cache service.
        EXPECT_EQ(cache.request_count(), 0u);
    }

    Options opt{};
    FakeLegacyDaemon daemon;
    vt::harness::FakeCacheService cache;
};

// Calls returning a string: refused form is NULL; anything returned is freed.
Call get(const std::string& name)
{
    // The name is captured by value because the returned Call outlives the argument, which is
    // often a temporary made from a literal. An empty name is turned into NULL, so this helper
    // cannot be used to pass an empty string.
    return [name](Options* o, int* err) {
        char* v = cli_getCustomParam(name.empty() ? nullptr : name.c_str(), o, err);
        g_free(v);
        return v == nullptr;
    };
}

// The pointer is borrowed from s and lives only as long as it does. The callers pass the namespace
// constants, which outlast every test.
const char* c(const std::string& s)
{
    return s.c_str();
}

// The two validators are called directly and never see the options. Their refused form is 0, with
// the same -1 and single warning as the calls built on a name or group.
TEST_F(FrontArguments, NameChecksReportEachFaultOnce)
{
    const std::vector<Row> rows = {
        {"param NULL", [](Options*, int* e) { return valid_param_name(nullptr, e) == 0; }, false,
         "Parameter name must not be NULL."},
        {"param 256", [](Options*, int* e) { return valid_param_name(c(kName256), e) == 0; }, false,
         "Parameter name must not be longer than 255 characters."},
        {"group NULL", [](Options*, int* e) { return valid_group_name(nullptr, e) == 0; }, false,
         "Group name and path must not be NULL."},
        {"group 2001", [](Options*, int* e) { return valid_group_name(c(kGroup2001), e) == 0; },
         false, "Group name and path must not be longer than 2000 characters."},
    };
    for (const Row& row : rows)
        check(row);

    // Accepted names cannot go through check(): a validator sends no request, and the accepted
    // branch there insists on one.
    GlibLogCapture log;
    int err = 99;
    EXPECT_EQ(valid_param_name(c(kName255), &err), 1);
    EXPECT_EQ(valid_group_name(c(kGroup2000), &err), 1);
    // Only NULL and excess length are faults here; an empty name passes.
    EXPECT_EQ(valid_param_name("", &err), 1);
    // One err is shared by the three calls above, so 99 here proves that none of them wrote to it.
    EXPECT_EQ(err, 99) << "an accepted name must leave err alone";
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(FrontArguments, ValueCallsRefuseBadArgumentsBeforeAnyRequest)
{
    char buf[64];
    // A real tree is needed so that the complex set rows below fail on their name or options and
    // not on the data. The test owns it throughout.
    Data* tree = drep_createData();
    ASSERT_EQ(drep_initializeScalar(tree, SCALAR_CUSTOM, "string"), 0);
    ASSERT_EQ(drep_assignStringToCustom(tree, "x", nullptr), 0);
    const std::string options_null = "Options must not be NULL.";
    const std::string name_null = "Parameter name must not be NULL.";
    const std::string name_long = "Parameter name must not be longer than 255 characters.";
    // Rows carry a single fault, except where two are combined to pin the order of the checks. The
    // lambdas that capture by reference rely on buf and tree, which stay in scope until the loop
    // has run.
    const std::vector<Row> rows = {
        {"get NULL name", get(""), false, name_null},
        {"get 256", get(kName256), false, name_long},
        {"get NULL options", get("root.Network.HostName"), true, options_null},
        {"utf8 256",
         [](Options* o, int* e) {
             char* v = cli_getCustomParam_utf8(c(kName256), o, e);
             g_free(v);
             return v == nullptr;
         },
         false, name_long},
        {"utf8 NULL options",
         [](Options* o, int* e) { return cli_getCustomParam_utf8("root.A", o, e) == nullptr; },
         true, options_null},
        {"tobuf NULL name",
         [&](Options* o, int* e) { return cli_getCustomParamToBuf(nullptr, o, e, buf, 64) == -1; },
         false, name_null},
        {"tobuf NULL options",
         [&](Options* o, int* e) { return cli_getCustomParamToBuf("root.A", o, e, buf, 64) == -1; },
         true, options_null},
        {"tobuf NULL buffer",
         [&](Options* o, int* e) {
             // The size stays 64, so the missing pointer is the only thing wrong.
             return cli_getCustomParamToBuf("root.A", o, e, nullptr, 64) == -1;
         },
         false, "Buffer must not be NULL."},
        {"set 256",
         [](Options* o, int* e) {
             cli_setCustomParam(c(kName256), "v", o, e);
             return true;
         },
         false, name_long},
        {"set NULL options",
         [](Options* o, int* e) {
             cli_setCustomParam("root.A", "v", o, e);
             return true;
         },
         true, options_null},
        {"set NULL value",
         [](Options* o, int* e) {
             cli_setCustomParam("root.A", nullptr, o, e);
             return true;
         },
         false, "String must not be NULL."},
        {"set 10001",
         [](Options* o, int* e) {
             cli_setCustomParam("root.A", c(kValue10001), o, e);
             return true;
         },
         false, "String must not be longer than 10000 characters."},
        {"complex get NULL options",
         [](Options* o, int* e) { return cli_getComplexParam("root.A", o, e) == nullptr; }, true,
         options_null},
        {"complex get 256",
         [](Options* o, int* e) { return cli_getComplexParam(c(kName256), o, e) == nullptr; },
         false, name_long},
        {"complex set NULL tree and options",
         [](Options* o, int* e) {
             // Two faults at once, tree and options both NULL: the expected text names the data,
             // and check() allows one warning, so the tree must be tested first and the call must
             // stop there.
             cli_setComplexParam("root.A", nullptr, o, e);
             return true;
         },
         true, "Data must not be NULL."},
        {"complex set NULL options",
         [&](Options* o, int* e) {
             cli_setComplexParam("root.A", tree, o, e);
             return true;
         },
         true, options_null},
        {"complex set NULL name",
         [&](Options* o, int* e) {
             cli_setComplexParam(nullptr, tree, o, e);
             return true;
         },
         false, name_null},
        {"option NULL name",
         [](Options* o, int* e) { return cli_getParamOption(nullptr, "type", o, e) == nullptr; },
         false, name_null},
        {"option NULL option",
         [](Options* o, int* e) { return cli_getParamOption("root.A", nullptr, o, e) == nullptr; },
         false, "Parameter option must not be NULL."},
        {"option 256",
         [](Options* o, int* e) {
             return cli_getParamOption("root.A", c(kOption256), o, e) == nullptr;
         },
         false, "Parameter option must not be longer than 255 characters."},
        {"option of an unmapped name, NULL options",
         [](Options* o, int* e) { return cli_getParamOption("root.A", "type", o, e) == nullptr; },
         true, options_null},
        {"sync NULL options",
         [](Options* o, int* e) {
             cli_sync(o, e);
             return true;
         },
         true, options_null},
    };
    for (const Row& row : rows)
        check(row);
    // Comes after the loop because the rows use the tree when they run, not when they are listed.
    drep_recursiveClearData(tree);
}

TEST_F(FrontArguments, GroupCallsRefuseBadArgumentsBeforeAnyRequest)
{
    const std::string options_null = "Options must not be NULL.";
    const std::string group_null = "Group name and path must not be NULL.";
    const std::string group_long = "Group name and path must not be longer than 2000 characters.";
    const std::string ctx_null = "Group context must not be NULL.";
    const std::vector<Row> rows = {
        {"params NULL group",
         [](Options* o, int* e) { return cli_getParamsInGroup(nullptr, o, e) == nullptr; }, false,
         group_null},
        {"params 2001",
         [](Options* o, int* e) { return cli_getParamsInGroup(c(kGroup2001), o, e) == nullptr; },
         false, group_long},
        {"params NULL options",
         [](Options* o, int* e) { return cli_getParamsInGroup("root", o, e) == nullptr; }, true,
         options_null},
        {"children 2001",
         [](Options* o, int* e) {
             return cli_getChildGroupsInGroup(c(kGroup2001), o, e) == nullptr;
         },
         false, group_long},
        {"children NULL options",
         [](Options* o, int* e) { return cli_getChildGroupsInGroup("root", o, e) == nullptr; },
         true, options_null},
        {"name/value NULL group",
         [](Options* o, int* e) { return cli_getNameValueList(nullptr, o, e) == nullptr; }, false,
         group_null},
        {"name/value NULL options",
         [](Options* o, int* e) { return cli_getNameValueList("root", o, e) == nullptr; }, true,
         options_null},
        {"step params NULL context",
         [](Options* o, int* e) {
             // The stepping calls take a context instead of a group name, so NULL here has its own
             // text.
             cli_getParamInGroup(nullptr, o, e);
             return true;
         },
         false, ctx_null},
        {"step children NULL context",
         [](Options* o, int* e) {
             cli_getChildGroupInGroup(nullptr, o, e);
             return true;
         },
         false, ctx_null},
        {"create 2001",
         [](Options* o, int* e) {
             return cli_createDynamicGroup(c(kGroup2001), "T", o, e) == nullptr;
         },
         false, group_long},
        {"create NULL template (checked before the options)",
         [](Options* o, int* e) {
             // Template and options are both NULL in this row, and only the template may be
             // reported.
             return cli_createDynamicGroup("root.Image", nullptr, o, e) == nullptr;
         },
         true, "Group template must not be NULL, cannot create group."},
        {"create NULL options",
         [](Options* o, int* e) {
             return cli_createDynamicGroup("root.Image", "T", o, e) == nullptr;
         },
         true, options_null},
        {"delete NULL group",
         [](Options* o, int* e) {
             cli_deleteGroup(nullptr, o, e);
             return true;
         },
         false, group_null},
        {"delete NULL options",
         [](Options* o, int* e) {
             cli_deleteGroup("root.Image.I0", o, e);
             return true;
         },
         true, options_null},
        {"delete dynamic 2001",
         [](Options* o, int* e) {
             cli_deleteDynamicGroup(c(kGroup2001), o, e);
             return true;
         },
         false, group_long},
    };
    for (const Row& row : rows)
        check(row);
}

// The counterpart of the refusals: arguments exactly at their limits draw no warning and produce
// traffic. Rows that leave out the last field expect the default err of -2.
TEST_F(FrontArguments, LongestAcceptedArgumentsReachTheDaemon)
{
    char buf[16];
    const std::vector<Row> rows = {
        {"get 255", get(kName255), false, ""},
        {"tobuf 255",
         [&](Options* o, int* e) {
             return cli_getCustomParamToBuf(c(kName255), o, e, buf, 16) == -1;
         },
         false, ""},
        {"set value 10000",
         [](Options* o, int* e) {
             // Name and value are both at their limits, 255 and 10000, in one request.
             cli_setCustomParam(c(kName255), c(kValue10000), o, e);
             return true;
         },
         false, "", -1},
        {"option 255",
         [](Options* o, int* e) {
             return cli_getParamOption(c(kName255), c(kOption255), o, e) == nullptr;
         },
         false, ""},
        {"delete group 2000",
         [](Options* o, int* e) {
             cli_deleteGroup(c(kGroup2000), o, e);
             return true;
         },
         false, "", -1},
        {"create in group 2000",
         [](Options* o, int* e) {
             char* created = cli_createDynamicGroup(c(kGroup2000), "T", o, e);
             g_free(created);
             return created == nullptr;
         },
         false, "", -4},
    };
    for (const Row& row : rows)
        check(row);
}

// These calls bypass check(), which always supplies an err address. With nowhere to store -1, the
// refusal must still show in the result, where there is one, and in the log.
TEST_F(FrontArguments, NoErrorSlotIsNoCrash)
{
    GlibLogCapture log;
    EXPECT_EQ(valid_param_name(nullptr, nullptr), 0);
    EXPECT_EQ(cli_getCustomParam(nullptr, &opt, nullptr), nullptr);
    cli_setCustomParam("root.A", nullptr, &opt, nullptr);
    // One capture spans the three refused calls, so one warning apiece makes 3.
    EXPECT_EQ(log.entries().size(), 3u);
    EXPECT_TRUE(daemon.requests().empty());
}

} // namespace
