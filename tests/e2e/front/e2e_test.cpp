// The cli_* calls end to end through libvantrel.so: the real vantreld serving
// examples/device.defs behind the legacy path, and for mapped parameters a mapping file in the
// sandbox with the byte-exact cache stand-in answering for the configuration cache service.
#include <vantrel/vantrel.h>

#include "harness/accounts.h"
#include "harness/fake_cache_service.h"
#include "harness/glib_log_capture.h"
#include "harness/sandbox.h"
#include "harness/vantreld_daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using testing::Contains;
using testing::ElementsAre;
using testing::Not;
using vt::harness::CacheExchange;
using vt::harness::FakeCacheService;
using vt::harness::GlibLogCapture;
using vt::test::Daemon;
using namespace vt::harness::cachewire;

namespace {

constexpr unsigned kEve = 1002; // in no group the definitions name

// root.Network.Mapped lives with a D-Bus service; root.Cams.C is a mapped dynamic group.
const char* const kMappings = R"(<mappings>
  <group name="root.Network">
    <parameter name="Mapped">
      <property dbus="n.svc" object="/n" interface="n.if" name="Mapped"><type type="string"/></property>
      <legacyoptions><legacyoption name="accessControl" value=":1"/></legacyoptions>
    </parameter>
  </group>
  <dynamicgroup name="root.Cams.C">
    <listmethod dbus="c.svc" object="/c"/>
    <addmethod dbus="c.svc" object="/c"/>
    <removemethod dbus="c.svc" object="/c"/>
    <getmethod dbus="c.svc" object="/c"/>
    <setmethod dbus="c.svc" object="/c"/>
    <legacyoptions><legacyoption name="accessControl" value=":f"/></legacyoptions>
    <parameter name="Zoom"><type type="int"/></parameter>
  </dynamicgroup>
</mappings>
)";

// Builds an exchange that takes whatever request arrives and answers it with this single reply, so
// a test that uses it checks what the caller gets back, not the request bytes.
CacheExchange any_request(std::string reply)
{
    CacheExchange x;
    x.any_request = true;
    x.reply = {std::move(reply)};
    return x;
}

// Result of one walk through params() or children(). The error fields start at 99, a value no test
// expects from a call, so a comparison with 0 or a negative code also shows that the call stored
// something.
struct Listing {
    std::vector<std::string> names, short_names;
    int err = 99;   // err of the last step
    int at_end = 0; // atEnd after the last step
    int open_err = 99;
};

// Gives each test its own daemon, account files and default options. The mapping file is not part
// of the setup: a test that needs mapped names calls load_mappings() first, and the others run on
// the legacy path alone.
class FrontE2E : public vt::harness::AccountsTest {
  protected:
    // The account files are in place before the daemon starts. The fatal assertion keeps a test
    // body from running against a daemon that did not come up, and prints the daemon's output as
    // the reason.
    void SetUp() override
    {
        vt::harness::write_passwd({{"root", 0, 0}, {"eve", kEve, 100}});
        vt::harness::write_group({{"root", 0, {}}, {"users", 100, {}}});
        daemon_ = std::make_unique<Daemon>(std::vector<std::string>{vt::test::device_defs()});
        ASSERT_TRUE(daemon_->ready()) << daemon_->output();
        cli_resetOptions(&opt);
    }
    // Releases the mappings and removes their file, so that the next test does not load them by
    // accident. Removing is harmless for tests that never wrote the file, because
    // std::filesystem::remove just returns false then. The daemon goes before the base class takes
    // down what lies under it.
    void TearDown() override
    {
        mappinglayer_cleanup();
        std::filesystem::remove(std::string(vt::harness::kUsrMappingDir) + "/front.xml");
        daemon_.reset();
        AccountsTest::TearDown();
    }

    // The file has to be written before the init call, since the registry reads its directories
    // only while it loads a tree. The function returns void because ASSERT_NE leaves through a
    // plain return.
    static void load_mappings()
    {
        vt::harness::write_file(std::string(vt::harness::kUsrMappingDir) + "/front.xml", kMappings);
        ASSERT_NE(cli_init_legacymapping(0, 1, 0), nullptr);
    }

    // Copies the value into a std::string and frees the original, so callers own nothing. A null
    // result becomes "<null>", which keeps it apart from an empty value. Without options of its
    // own a call uses the fixture's.
    std::string get(const char* name, int* err, Options* o = nullptr)
    {
        char* v = cli_getCustomParam(name, o ? o : &opt, err);
        std::string s = v ? v : "<null>";
        g_free(v);
        return s;
    }
    // Writes as the given uid through a copy of the options, so the changed uid does not carry
    // over into later calls. A result of 99 means that the call left err untouched.
    int set(const char* name, const char* value, unsigned uid = 0)
    {
        Options o = opt;
        o.uid = uid;
        int err = 99;
        cli_setCustomParam(name, value, &o, &err);
        return err;
    }
    // Opens a listing and steps it until an error or the end. A name is read only after both
    // checks, because the step that reaches the end yields no entry, and it is copied before the
    // next step. The guard stops after 1000 steps, so a listing that never ends fails the test
    // instead of hanging it.
    Listing params(const char* group, Options* o = nullptr)
    {
        Listing l;
        GroupContext* ctx = cli_getParamsInGroup(group, o ? o : &opt, &l.open_err);
        for (int guard = 0; ctx && guard < 1000; ++guard) {
            cli_getParamInGroup(ctx, nullptr, &l.err);
            if (l.err != 0 || ctx->atEnd)
                break;
            l.names.emplace_back(ctx->paramName);
            l.short_names.emplace_back(ctx->paramShortName ? ctx->paramShortName : "<null>");
        }
        // -1 stands for a listing that could not be opened, distinct from 0, which means opened
        // but not at its end.
        l.at_end = ctx ? ctx->atEnd : -1;
        cli_cleanupGroupContext(ctx);
        return l;
    }
    // The same walk as params(), for child groups. It fills only names; short_names stays empty.
    Listing children(const char* group, Options* o = nullptr)
    {
        Listing l;
        GroupContext* ctx = cli_getChildGroupsInGroup(group, o ? o : &opt, &l.open_err);
        for (int guard = 0; ctx && guard < 1000; ++guard) {
            cli_getChildGroupInGroup(ctx, nullptr, &l.err);
            if (l.err != 0 || ctx->atEnd)
                break;
            l.names.emplace_back(ctx->childName);
        }
        l.at_end = ctx ? ctx->atEnd : -1;
        cli_cleanupGroupContext(ctx);
        return l;
    }
    // The entries of a name/value list, split at 0x01; "<null>" for no list.
    std::vector<std::string> nvlist(const char* group, int* err, Options* o = nullptr)
    {
        NameValueList* l = cli_getNameValueList(group, o ? o : &opt, err);
        if (!l)
            return {"<null>"};
        // The buffer starts with the byte 'A' and the cursor points just behind it, so the entries
        // are split from the cursor. These are EXPECT checks because ASSERT cannot be used in a
        // function that returns a value.
        EXPECT_EQ(l->buffer[0], 'A');
        EXPECT_EQ(l->cursor, l->buffer + 1);
        std::vector<std::string> out;
        // An empty text gives no entries at all, while a separator after the last entry would give
        // an extra empty string, which the ElementsAre checks would then report.
        gchar** parts = g_strsplit(l->cursor, "\x01", -1);
        for (gchar** p = parts; *p; ++p)
            out.emplace_back(*p);
        g_strfreev(parts);
        cli_cleanupNameValueList(l);
        return out;
    }

    Options opt{};
    std::unique_ptr<Daemon> daemon_;
};

TEST_F(FrontE2E, ValuesTravelInEveryFormAndTheDaemonsCodesPassThrough)
{
    int err = 99;
    EXPECT_EQ(get("root.Network.HostName", &err), "camera-0001");
    EXPECT_EQ(err, 0);
    EXPECT_EQ(set("root.Network.HostName", "lobby"), 0);
    // Leaving out "root." reaches the same parameter that was just written under its full name.
    EXPECT_EQ(get("Network.HostName", &err), "lobby");

    // Round trip of a value as a tree: read it, change it in place, write it back, then read it as
    // text. The tree belongs to the caller, who clears it after the set.
    Data* tree = cli_getComplexParam("root.Time.SyncDay", &opt, &err);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(err, 0);
    char* text = drep_getStringFromCustom(tree, nullptr);
    EXPECT_STREQ(text, "Sun");
    g_free(text);
    ASSERT_EQ(drep_assignStringToCustom(tree, "Wed", nullptr), 0);
    err = 99;
    cli_setComplexParam("root.Time.SyncDay", tree, &opt, &err);
    EXPECT_EQ(err, 0);
    drep_recursiveClearData(tree);
    EXPECT_EQ(get("root.Time.SyncDay", &err), "Wed");

    // Codes of the layers below reach the caller unchanged.
    EXPECT_EQ(get("root.Network.NoSuch", &err), "<null>");
    EXPECT_EQ(err, -2);
    // 256 is one above the largest value of an IPv4 octet, so the value itself is refused.
    EXPECT_EQ(set("root.Network.IPAddress", "256.1.1.1"), -6);
    EXPECT_EQ(set("root.Brand.ProdNbr", "Q1"), -7);
    // The same parameter accepted a write from uid 0 above, so -5 comes from who is asking and not
    // from the name or the value.
    EXPECT_EQ(set("root.Network.HostName", "by-eve", kEve), -5);

    // No cache service runs here: its sync fails with a warning, the legacy sync decides err.
    GlibLogCapture log;
    err = 99;
    cli_sync(&opt, &err);
    EXPECT_EQ(err, 0);
    Options legacy_only = opt;
    legacy_only.legacyOnly = 1;
    // Drops the warning of the first sync; otherwise the check for an empty log below would fail
    // on it.
    log.clear();
    cli_sync(&legacy_only, &err);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(log.entries().empty()) << "the legacy-only sync must not try the cache";
}

TEST_F(FrontE2E, BufferGetCopiesWhenTheValueAndItsNulFit)
{
    char buf[32];
    int err = 99;
    // "camera-0001" is 11 characters: 12 bytes with its NUL.
    EXPECT_EQ(cli_getCustomParamToBuf("root.Network.HostName", &opt, &err, buf, 12), 12);
    EXPECT_EQ(err, 0);
    EXPECT_STREQ(buf, "camera-0001");
    // Overwrites the name copied by the successful call. Without this, a partial copy would leave
    // the same 'c' in front and go unnoticed.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(cli_getCustomParamToBuf("root.Network.HostName", &opt, &err, buf, 11), -1);
    EXPECT_EQ(err, -3);
    EXPECT_EQ(buf[0], 'x') << "nothing is copied into a buffer that is too small";
    // A negative size must count as too small. Converted to an unsigned size, -5 would become a
    // huge number and the copy would go ahead.
    EXPECT_EQ(cli_getCustomParamToBuf("root.Network.HostName", &opt, &err, buf, -5), -1);
    EXPECT_EQ(err, -3);
    EXPECT_EQ(cli_getCustomParamToBuf("root.Network.NoSuch", &opt, &err, buf, 32), -1);
    EXPECT_EQ(err, -2);
}

TEST_F(FrontE2E, Utf8GetConvertsLatin1AndLeavesUtf8Alone)
{
    int err = 99;
    // The single byte E9 is é in Latin-1 but not valid UTF-8 by itself. The plain get hands it
    // back as stored; the utf8 get turns it into the two bytes C3 A9.
    ASSERT_EQ(set("root.Network.DNS.Domain", "\xE9"), 0);
    EXPECT_EQ(get("root.Network.DNS.Domain", &err), "\xE9");
    char* v = cli_getCustomParam_utf8("root.Network.DNS.Domain", &opt, &err);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "\xC3\xA9");
    EXPECT_EQ(err, 0);
    g_free(v);

    // This value is UTF-8 already. Converting it again as Latin-1 would turn C3 A9 into C3 83 C2
    // A9, so the text must come back byte for byte.
    ASSERT_EQ(set("root.Network.DNS.Domain", "caf\xC3\xA9.example"), 0);
    v = cli_getCustomParam_utf8("root.Network.DNS.Domain", &opt, &err);
    EXPECT_STREQ(v, "caf\xC3\xA9.example");
    g_free(v);
    v = cli_getCustomParam_utf8("root.Network.HostName", &opt, &err);
    EXPECT_STREQ(v, "camera-0001");
    g_free(v);

    err = 99;
    EXPECT_EQ(cli_getCustomParam_utf8("root.Network.NoSuch", &opt, &err), nullptr);
    EXPECT_EQ(err, -2);
}

TEST_F(FrontE2E, ListingsAreSortedStepToTheEndAndFailPastIt)
{
    Listing l = params("root.Time");
    EXPECT_EQ(l.open_err, 0);
    // Parameter name order: a group's own parameters before those of its subgroups.
    EXPECT_THAT(l.names,
                ElementsAre("root.Time.SyncDay", "root.Time.DST.Enabled", "root.Time.NTP.Server"));
    // Checks the order with the library's own comparison as well. Plain byte order would differ:
    // it puts "root.Time.DST.Enabled" before "root.Time.SyncDay", because D sorts before S.
    EXPECT_TRUE(std::is_sorted(l.names.begin(), l.names.end(),
                               [](const std::string& a, const std::string& b) {
                                   return param_compare_func(a.c_str(), b.c_str()) < 0;
                               }));
    // The short name is the last component only, so "root.Time.DST.Enabled" gives "Enabled"
    // without its subgroup.
    EXPECT_THAT(l.short_names, ElementsAre("SyncDay", "Enabled", "Server"));
    EXPECT_EQ(l.err, 0);
    EXPECT_EQ(l.at_end, 1);

    // One more step after the end fails.
    int err = 99;
    GroupContext* ctx = cli_getParamsInGroup("root.Storage", &opt, &err);
    ASSERT_NE(ctx, nullptr);
    int steps = 0;
    // The comma operator takes the step first and then tests its outcome. Only steps that yielded
    // a parameter are counted: two here, while the third reaches the end with err still 0 and the
    // one after the loop fails.
    while (cli_getParamInGroup(ctx, &opt, &err), err == 0 && !ctx->atEnd)
        ++steps;
    EXPECT_EQ(steps, 2);
    cli_getParamInGroup(ctx, &opt, &err);
    EXPECT_EQ(err, -1);
    cli_cleanupGroupContext(ctx);

    // A group that exists nowhere fails at its first step.
    l = params("root.NoSuchGroup");
    // Opening succeeds even for an unknown group, so a caller has to check the error of the first
    // step too.
    EXPECT_EQ(l.open_err, 0);
    EXPECT_EQ(l.err, -1);
    EXPECT_TRUE(l.names.empty());

    l = children("root.Image");
    EXPECT_THAT(l.names, ElementsAre("root.Image.I0"));
    EXPECT_EQ(l.at_end, 1);

    err = 99;
    EXPECT_THAT(nvlist("root.Time", &err),
                ElementsAre("root.Time.SyncDay=Sun", "root.Time.DST.Enabled=true",
                            "root.Time.NTP.Server=pool.ntp.org"));
    EXPECT_EQ(err, 0);
    err = 99;
    EXPECT_THAT(nvlist("root.NoSuchGroup", &err), ElementsAre("<null>"));
    EXPECT_EQ(err, -1);
}

TEST_F(FrontE2E, OptionsAndDynamicGroupsOfTheLegacyPath)
{
    int err = 99;
    char* v = cli_getParamOption("root.Network.HostName", "type", &opt, &err);
    EXPECT_STREQ(v, "hostname");
    EXPECT_EQ(err, 0);
    g_free(v);
    {
        GlibLogCapture log;
        err = 99;
        // On the legacy path missing options are an error with a warning. A mapped parameter
        // answers the same call without them, as a later test shows.
        EXPECT_EQ(cli_getParamOption("root.Network.HostName", "type", nullptr, &err), nullptr);
        EXPECT_EQ(err, -1);
        EXPECT_TRUE(log.contains(G_LOG_LEVEL_WARNING, "Options must not be NULL."));
    }

    err = 99;
    char* created = cli_createDynamicGroup("root.Image", "ImageSource", &opt, &err);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(err, 0);
    // The result is only the new component, not the full name: I0 exists, so the next instance is
    // I1, and the calls below put "root.Image." in front.
    EXPECT_STREQ(created, "I1");
    g_free(created);
    EXPECT_EQ(get("root.Image.I1.Name", &err), "Camera");
    EXPECT_THAT(children("root.Image").names, ElementsAre("root.Image.I0", "root.Image.I1"));

    err = 99;
    cli_deleteGroup("root.Image.I1", &opt, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(get("root.Image.I1.Name", &err), "<null>");
    EXPECT_EQ(err, -2);

    // The older delete name goes the same way.
    created = cli_createDynamicGroup("root.Image", "ImageSource", &opt, &err);
    // The number is I1 again, so the delete above made it available for reuse.
    EXPECT_STREQ(created, "I1");
    g_free(created);
    err = 99;
    cli_deleteDynamicGroup("root.Image.I1", &opt, &err);
    EXPECT_EQ(err, 0);
    EXPECT_THAT(children("root.Image").names, ElementsAre("root.Image.I0"));
}

TEST_F(FrontE2E, MappedParameterIsReadThroughTheCacheAndListedWithTheLegacyOnes)
{
    load_mappings();
    FakeCacheService cache;

    cache.expect(any_request(text_reply(1, "from-dbus")));
    int err = 99;
    EXPECT_EQ(get("root.Network.Mapped", &err), "from-dbus");
    EXPECT_EQ(err, 0);
    ASSERT_TRUE(cache.wait_done());
    EXPECT_EQ(cache.request_count(), 1u);

    // A mapped parameter's option is answered from its mapping, even without options.
    err = 99;
    char* v = cli_getParamOption("root.Network.Mapped", "accessControl", nullptr, &err);
    EXPECT_STREQ(v, ":1");
    EXPECT_EQ(err, 0);
    g_free(v);

    // The listing holds both sides; listing names needs no cache request for a static group.
    Listing l = params("root.Network");
    // Contains instead of ElementsAre, because the definitions put further parameters in this
    // group.
    EXPECT_THAT(l.names, Contains("root.Network.Mapped"));
    EXPECT_THAT(l.names, Contains("root.Network.HostName"));
    EXPECT_EQ(l.at_end, 1);
    EXPECT_EQ(l.open_err, 0);

    // The name/value list reads the mapped value once, beside the legacy entries.
    cache.expect(any_request(text_reply(1, "again")));
    err = 99;
    std::vector<std::string> entries = nvlist("root.Network", &err);
    EXPECT_EQ(err, 0);
    EXPECT_THAT(entries, Contains("root.Network.Mapped=again"));
    EXPECT_THAT(entries, Contains("root.Network.HostName=camera-0001"));
    ASSERT_TRUE(cache.wait_done());
    // The count runs on from the first get, so 2 also proves that the option lookup and the
    // listing in between sent no request.
    EXPECT_EQ(cache.request_count(), 2u);

    // With the legacy-only flag the listings hold legacy names only and ask the cache nothing.
    Options legacy_only = opt;
    legacy_only.legacyOnly = 1;
    l = params("root.Network", &legacy_only);
    EXPECT_THAT(l.names, Not(Contains("root.Network.Mapped")));
    EXPECT_THAT(l.names, Contains("root.Network.HostName"));
    entries = nvlist("root.Network", &err, &legacy_only);
    EXPECT_THAT(entries, Not(Contains("root.Network.Mapped=again")));
    EXPECT_THAT(entries, Contains("root.Network.HostName=camera-0001"));
    // Still 2: neither the legacy-only listing nor the legacy-only name/value list added a
    // request.
    EXPECT_EQ(cache.request_count(), 2u);
    EXPECT_TRUE(cache.mismatches().empty());
}

TEST_F(FrontE2E, RefusedMappedTreeSetIsLoggedWithItsName)
{
    load_mappings();
    FakeCacheService cache;
    cache.expect(any_request(error_reply(7, "device busy")));
    // Builds the value by hand: the new node becomes a string scalar first and then gets its text.
    // The caller clears the tree although the set fails.
    Data* tree = drep_createData();
    ASSERT_EQ(drep_initializeScalar(tree, SCALAR_CUSTOM, "string"), 0);
    ASSERT_EQ(drep_assignStringToCustom(tree, "new", nullptr), 0);
    GlibLogCapture log;
    int err = 99;
    cli_setComplexParam("root.Network.Mapped", tree, &opt, &err);
    drep_recursiveClearData(tree);
    // The service's own code 7 does not reach the caller, who sees the general -1.
    EXPECT_EQ(err, -1);
    EXPECT_TRUE(
        log.contains(G_LOG_LEVEL_WARNING, "mappinglayer_set_complex_param 'root.Network.Mapped'"));
    EXPECT_TRUE(cache.wait_done());
}

TEST_F(FrontE2E, FailedMappedCreateNamesNoInstance)
{
    load_mappings();
    FakeCacheService cache;
    cache.expect(any_request(error_reply(101, "no such template")));
    int err = 99;
    char* created = cli_createDynamicGroup("root.Cams.C", "T", &opt, &err);
    EXPECT_EQ(created, nullptr);
    // The service's 101 arrives as -4, unlike the 7 in the test above, which became -1.
    // legacymapping_dbus_error_to_vantrel likewise gives 101 a result of its own.
    EXPECT_EQ(err, -4);
    g_free(created);
    EXPECT_TRUE(cache.wait_done());
}

// Stands outside the fixture because its daemon needs a second definitions file, so it does its
// own setup and cleanup. The group is declared without parameters on the legacy side and in a
// mapping file.
TEST(FrontEmptyGroup, NameValueListOfAGroupBothSidesKnowWithoutParametersIsEmptyNotFailed)
{
    const std::string defs = vt::harness::make_temp_dir("defs") + "/empty.defs";
    vt::harness::write_file(defs, "[group root.Quiet accessControl=\":1\"]\n");
    Daemon daemon({vt::test::device_defs(), defs});
    ASSERT_TRUE(daemon.ready()) << daemon.output();
    const std::string mapping = std::string(vt::harness::kUsrMappingDir) + "/empty.xml";
    vt::harness::write_file(mapping, "<mappings><group name=\"root.Quiet\"/></mappings>\n");
    ASSERT_NE(cli_init_legacymapping(0, 1, 0), nullptr);
    Options opt;
    cli_resetOptions(&opt);

    int err = 99;
    // Both calls return no list, so err alone separates a known but empty group (0) from an
    // unknown one (-1).
    EXPECT_EQ(cli_getNameValueList("root.Quiet", &opt, &err), nullptr);
    EXPECT_EQ(err, 0);
    err = 99;
    EXPECT_EQ(cli_getNameValueList("root.NotAnywhere", &opt, &err), nullptr);
    EXPECT_EQ(err, -1);

    // The parameter listing of the empty group ends at once, without an error.
    GroupContext* ctx = cli_getParamsInGroup("root.Quiet", &opt, &err);
    ASSERT_NE(ctx, nullptr);
    err = 99;
    cli_getParamInGroup(ctx, &opt, &err);
    EXPECT_EQ(ctx->atEnd, 1);
    EXPECT_EQ(err, 99) << "the end of a listing leaves err alone";
    cli_cleanupGroupContext(ctx);

    // No fixture does this here: the tree is released and the mapping file removed so that later
    // tests do not load root.Quiet.
    mappinglayer_cleanup();
    std::filesystem::remove(mapping);
}

} // namespace
