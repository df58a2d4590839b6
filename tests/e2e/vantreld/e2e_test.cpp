// Every legacy_cli_* request against the real vantreld serving examples/device.defs.
#include <vantrel/datarep.h>
#include <vantrel/legacy.h>

#include "harness/accounts.h"
#include "harness/sandbox.h"
#include "harness/syslog_capture.h"
#include "harness/vantreld_daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <glib.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

using testing::ElementsAre;
using vt::harness::SyslogCapture;
using vt::test::Daemon;

namespace {

// These uids must match the passwd entries that SetUp writes. Tests pass them in Options::uid,
// where 0, the default of the helpers below, is root.
constexpr unsigned kAlice = 1000; // member of admin
constexpr unsigned kBob = 1001;   // member of operator
constexpr unsigned kEve = 1002;   // no listed group

// The helpers turn each C call into a std::string, a vector or an error code and release what the
// library returned, so a test body compares plain values. Each test has a daemon of its own, so a
// value changed in one does not reach the next.
class VantreldTest : public vt::harness::AccountsTest {
  protected:
    void SetUp() override
    {
        // Alice, bob and eve share the primary gid 100, so only the member lists of the group file
        // tell them apart.
        vt::harness::write_passwd(
            {{"root", 0, 0}, {"alice", kAlice, 100}, {"bob", kBob, 100}, {"eve", kEve, 100}});
        vt::harness::write_group({{"root", 0, {}},
                                  {"users", 100, {}},
                                  {"admin", 2000, {"alice"}},
                                  {"operator", 2001, {"bob"}}});
        // The daemon starts after the account files are written, so the names in access texts can
        // be looked up from its first request on.
        daemon_ = std::make_unique<Daemon>(std::vector<std::string>{vt::test::device_defs()});
        ASSERT_TRUE(daemon_->ready()) << daemon_->output();
        // opt_ is the common starting point. Most helpers and tests copy it before changing a
        // field, so that one request's uid or instance number does not carry over to the next.
        legacy_cli_resetOptions(&opt_);
    }
    void TearDown() override
    {
        // The daemon is destroyed before the base class tears down, so it does not outlive the
        // fixture's accounts.
        daemon_.reset();
        AccountsTest::TearDown();
    }

    // Returns the text "<null>" for a null answer, which keeps a missing or refused parameter
    // apart from one whose value is empty. The error code goes out through err.
    std::string get(const std::string& name, int* err, unsigned uid = 0)
    {
        Options o = opt_;
        o.uid = uid;
        char* v = legacy_cli_getCustomParam(name.c_str(), &o, err);
        std::string s = v ? v : "<null>";
        g_free(v);
        return s;
    }
    int set(const std::string& name, const std::string& value, unsigned uid = 0)
    {
        Options o = opt_;
        o.uid = uid;
        // 99 is none of the codes the tests expect, so a call that leaves err untouched cannot
        // pass for a success.
        int err = 99;
        legacy_cli_setCustomParam(name.c_str(), value.c_str(), &o, &err);
        return err;
    }
    // Walks the group with one call per parameter and gives each as "full name|short name|type",
    // for instance "root.Time.SyncDay|SyncDay|weekdays". After the loop err holds the code of the
    // last step, not of the opening call.
    std::vector<std::string> params(const std::string& group, int* err)
    {
        std::vector<std::string> out;
        GroupContext* ctx = legacy_cli_getParamsInGroup(group.c_str(), &opt_, err);
        // The guard ends the walk after 1000 steps, so a listing that never reports its end fails
        // a test instead of hanging it.
        for (int guard = 0; ctx && guard < 1000; ++guard) {
            legacy_cli_getParamInGroup(ctx, &opt_, err);
            // The end must be checked before the names are used: at the end paramName is null, and
            // building a std::string from null is undefined.
            if (*err != 0 || ctx->atEnd)
                break;
            // The names are copied here, so the result does not depend on the context, which is
            // moved on by the next step and released after the loop.
            out.push_back(std::string(ctx->paramName) + "|" + ctx->paramShortName + "|" +
                          ctx->paramExtra);
        }
        legacy_cli_cleanupGroupContext(ctx);
        return out;
    }
    // The same walk as params, over child groups; an entry is "full name|short name".
    std::vector<std::string> children(const std::string& group, int* err)
    {
        std::vector<std::string> out;
        GroupContext* ctx = legacy_cli_getChildGroupsInGroup(group.c_str(), &opt_, err);
        for (int guard = 0; ctx && guard < 1000; ++guard) {
            legacy_cli_getChildGroupInGroup(ctx, &opt_, err);
            if (*err != 0 || ctx->atEnd)
                break;
            out.push_back(std::string(ctx->childName) + "|" + ctx->childShortName);
        }
        legacy_cli_cleanupGroupContext(ctx);
        return out;
    }
    // Gives the list's raw text from its cursor. "<null>" means that no list came back, while an
    // empty string is a list without entries; the tests rely on that difference.
    std::string nvlist(const std::string& group, int* err, unsigned uid = 0, int names_only = 0)
    {
        Options o = opt_;
        o.uid = uid;
        o.namesOnly = names_only;
        NameValueList* l = legacy_cli_getNameValueList(group.c_str(), &o, err);
        std::string s = l ? l->cursor : "<null>";
        legacy_cli_cleanupNameValueList(l);
        return s;
    }

    std::unique_ptr<Daemon> daemon_;
    Options opt_{};
};

TEST_F(VantreldTest, EachCustomTypeReadsWritesAndRefusesWhatItsTypeRefuses)
{
    // read_back differs from value only where the daemon rewrites what it was given: the MAC
    // address comes back in lower case. A null refused means that the row tries no bad value.
    struct Row {
        const char* name;
        const char* initial;
        const char* value;
        const char* read_back;
        const char* refused;
    } rows[] = {
        {"root.Network.HostName", "camera-0001", "lobby cam", "lobby cam", nullptr},
        {"root.Image.I0.Appearance.Rotation", "0", "90", "90", nullptr},
        {"root.Image.I0.Appearance.Compression", "30", "12", "12", "12abc"},
        {"root.Network.IPAddress", "192.168.0.90", "10.0.0.1", "10.0.0.1", "256.1.1.1"},
        {"root.Network.SubnetMask", "255.255.255.0", "255.255.0.0", "255.255.0.0", "1.2.3"},
        {"root.Network.Filter.AllowedMAC", "00:00:00:00:00:00", "00:1A:2b:3C:4d:5E",
         "00:1a:2b:3c:4d:5e", "00-1a-2b-3c-4d-5e"},
        {"root.Network.Bonjour.Enabled", "on", "off", "off", "On"},
        {"root.Time.DST.Enabled", "true", "false", "false", "yes"},
        {"root.Storage.Compression", "medium", "very high", "very high", "max"},
        {"root.Time.SyncDay", "Sun", "Mon", "Mon", "Funday"},
        {"root.IOPort.I0.Input.Trig", "high", "low", "low", "medium"},
        {"root.Network.IPv6.Enabled", "yes", "no", "no", "maybe"},
        {"root.Storage.CleanupPolicy", "no", "stored", "stored", "never"},
        {"root.Image.I0.Appearance.Resolution", "640x480", "160x120", "160x120", "1x1"},
        {"root.Network.IPv6.Address", "fe80::1", "10.1.2.3", "10.1.2.3", "nowhere"},
    };
    // Each row reads the default, writes a good value, reads it back, then tries a bad one. The
    // rows share one daemon and nothing is reset, so the last values stay: SyncDay is still "Mon"
    // for the buffer check at the end.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        int err = 99;
        EXPECT_EQ(get(r.name, &err), r.initial);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(set(r.name, r.value), 0);
        EXPECT_EQ(get(r.name, &err), r.read_back);
        if (r.refused) {
            // -6 is the code for a value that the parameter's type does not accept; the read after
            // it shows that the refusal changed nothing.
            EXPECT_EQ(set(r.name, r.refused), -6);
            EXPECT_EQ(get(r.name, &err), r.read_back) << "a refused value leaves the old one";
        }
    }
    int err = 99;
    EXPECT_EQ(get("root.Network.Interface.MACAddress", &err), "00:40:8c:12:34:56");
    // The tree form: one custom scalar of the parameter's type.
    Data* tree = legacy_cli_getComplexParam("root.Network.IPAddress", &opt_, &err);
    ASSERT_NE(tree, nullptr);
    // The scalar carries the parameter's own type name, "ip", not a general "string".
    EXPECT_STREQ(legacy_drep_getDatatypeName(tree), "ip");
    // The tree belongs to the caller, who has to clear it.
    legacy_drep_recursiveClearData(tree);
    char buf[16];
    // The result counts the terminating NUL: three characters of "Mon" and one more make 4.
    EXPECT_EQ(legacy_cli_getCustomParamToBuf("root.Time.SyncDay", &opt_, &err, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "Mon");
}

TEST_F(VantreldTest, ComplexSetTakesAScalarTheParameterTypeAccepts)
{
    Data* v = legacy_drep_createData();
    // The scalar is typed "string" although SyncDay is a weekday parameter: what counts is whether
    // the text suits the parameter, not the type name the scalar carries.
    ASSERT_EQ(legacy_drep_initializeScalar(v, SCALAR_CUSTOM, "string"), 0);
    ASSERT_EQ(legacy_drep_assignStringToCustom(v, "Tue", nullptr), 0);
    int err = 99;
    legacy_cli_setComplexParam("root.Time.SyncDay", v, &opt_, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(get("root.Time.SyncDay", &err), "Tue");
    // The same scalar is filled again after the first set, so the set did not take it over; the
    // test clears it once at the end.
    ASSERT_EQ(legacy_drep_assignStringToCustom(v, "Tuesday", nullptr), 0);
    legacy_cli_setComplexParam("root.Time.SyncDay", v, &opt_, &err);
    // A complex set reports a bad value as -1, where the plain text set in the tests above reports
    // -6.
    EXPECT_EQ(err, -1);
    legacy_drep_recursiveClearData(v);

    // A hash has no single text to store in a string parameter, so the set is refused with the
    // same -1.
    Data* h = legacy_drep_createData();
    legacy_drep_initializeHash(h);
    legacy_cli_setComplexParam("root.Network.HostName", h, &opt_, &err);
    EXPECT_EQ(err, -1);
    legacy_drep_recursiveClearData(h);
    EXPECT_EQ(get("root.Time.SyncDay", &err), "Tue");
}

TEST_F(VantreldTest, UnknownNamesConstantsAndSeparatorByte)
{
    int err = 99;
    // For the same unknown name a get answers -2 and a set -1, so callers cannot test for one
    // common code.
    EXPECT_EQ(get("root.Network.NoSuch", &err), "<null>");
    EXPECT_EQ(err, -2);
    EXPECT_EQ(set("root.Network.NoSuch", "x"), -1);
    // A constant has a code of its own, -7, and keeps its defined value.
    EXPECT_EQ(set("root.Brand.ProdNbr", "Q1"), -7);
    EXPECT_EQ(get("root.Brand.ProdNbr", &err), "Q1700");
    // Names without "root." and in another letter case reach the same parameter.
    EXPECT_EQ(get("Network.hostname", &err), "camera-0001");
    // A name that begins with "Root." finds nothing, although "Network.hostname" above is found in
    // another letter case.
    EXPECT_EQ(get("Root.Network.HostName", &err), "<null>");
    // A value holding the name/value separator could not travel in a list.
    EXPECT_EQ(set("root.Network.HostName", "a\x01"
                                           "b"),
              -6);
    // The refused set left the default in place. The literal above is written in two pieces
    // because "\x01b" in one piece would be read as a single hex escape.
    EXPECT_EQ(get("root.Network.HostName", &err), "camera-0001");
}

TEST_F(VantreldTest, AccessFollowsTheAccessControlTextAndTheCallersGroups)
{
    // In this text alice gets 3 through admin and may write. Bob gets 1 through operator and eve
    // gets 1 through the entry without a name, so both can read but their sets fail with -5.
    int err = 99;
    // root.Network: admin:3;operator:1;:1
    EXPECT_EQ(set("root.Network.HostName", "by-alice", kAlice), 0);
    EXPECT_EQ(set("root.Network.HostName", "by-bob", kBob), -5);
    EXPECT_EQ(set("root.Network.HostName", "by-eve", kEve), -5);
    EXPECT_EQ(get("root.Network.HostName", &err, kEve), "by-alice");
    EXPECT_EQ(err, 0);
    // root.IOPort: operator may write too
    EXPECT_EQ(set("root.IOPort.I1.Output.Name", "Horn", kBob), 0);
    // root.Image: admin:f;operator:1;:1 for create and delete
    Options o = opt_;
    o.uid = kBob;
    char* created = legacy_cli_createDynamicGroup("root.Image", "ImageSource", &o, &err);
    EXPECT_EQ(created, nullptr);
    EXPECT_EQ(err, -5);
    o.uid = kAlice;
    created = legacy_cli_createDynamicGroup("root.Image", "ImageSource", &o, &err);
    // The definitions already hold instance I0, so the first one created is I1.
    EXPECT_STREQ(created, "I1");
    g_free(created);
    o.uid = kBob;
    // Bob's delete is tried while I1 exists, so -5 can only come from his rights; alice then
    // deletes the same instance.
    legacy_cli_deleteGroup("root.Image.I1", &o, &err);
    EXPECT_EQ(err, -5);
    o.uid = kAlice;
    legacy_cli_deleteGroup("root.Image.I1", &o, &err);
    EXPECT_EQ(err, 0);
    // Group files are for root only.
    o.uid = kAlice;
    // Alice is refused even as a member of admin. This file is already loaded, so root would get
    // -1 for defining its parameters twice; -5 shows that the caller's rights were what stopped
    // her.
    legacy_cli_readGroupFile(vt::test::device_defs().c_str(), &o, &err);
    EXPECT_EQ(err, -5);
}

TEST_F(VantreldTest, AccountChangesReachTheRunningDaemon)
{
    // The refusal before the change proves that the later success comes from the new group file.
    EXPECT_EQ(set("root.Network.HostName", "x", kEve), -5);
    vt::harness::write_group({{"root", 0, {}},
                              {"users", 100, {}},
                              {"admin", 2000, {"alice", "eve"}},
                              {"operator", 2001, {"bob"}}});
    // The daemon may take a moment to notice the new file, so the set is repeated until it
    // succeeds or five seconds have passed.
    EXPECT_TRUE(vt::harness::wait_until(
        [&] { return set("root.Network.HostName", "by-eve", kEve) == 0; }, std::chrono::seconds(5),
        "vantreld letting eve write after she joined admin"));
}

TEST_F(VantreldTest, ParameterListingCoversSubgroupsInParameterNameOrder)
{
    int err = 99;
    // A group's own parameters come first and those of its subgroups after them, so SyncDay stands
    // before DST.Enabled.
    EXPECT_THAT(params("root.Time", &err),
                ElementsAre("root.Time.SyncDay|SyncDay|weekdays",
                            "root.Time.DST.Enabled|Enabled|cenum_true_false",
                            "root.Time.NTP.Server|Server|string"));
    EXPECT_EQ(err, 0);
    auto network = params("Network", &err);
    // The assertion also guards the indexes below. Entries 0 to 4 are root.Network's own
    // parameters, and entry 5 is the first from a subgroup. The group was asked for without
    // "root.", yet the names come back in full.
    ASSERT_EQ(network.size(), 13u);
    EXPECT_EQ(network[0], "root.Network.BootProto|BootProto|string");
    EXPECT_EQ(network[4], "root.Network.SubnetMask|SubnetMask|ip");
    EXPECT_EQ(network[5], "root.Network.Bonjour.Enabled|Enabled|cenum_on_off");
    EXPECT_EQ(network.back(), "root.Network.IPv6.Enabled|Enabled|yes_no");
    // These counts follow examples/device.defs: adding or removing a parameter there changes them.
    EXPECT_EQ(params("root", &err).size(), 37u);

    // An unknown group ends at once, with nothing delivered.
    GroupContext* ctx = legacy_cli_getParamsInGroup("root.Nothing", &opt_, &err);
    // The context is usable even for an unknown group. The walk reports an ordinary end with error
    // 0, unlike a name/value list, which answers -2 for such a group.
    legacy_cli_getParamInGroup(ctx, &opt_, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(ctx->atEnd, 1);
    EXPECT_EQ(ctx->paramName, nullptr);
    legacy_cli_cleanupGroupContext(ctx);
}

TEST_F(VantreldTest, ChildGroupListingGivesDirectChildrenAndInstances)
{
    int err = 99;
    // Only direct children are listed. Image stands before IOPort, which is not byte order, where
    // "O" (0x4f) would sort before "m" (0x6d).
    EXPECT_THAT(children("root", &err),
                ElementsAre("root.Brand|Brand", "root.Image|Image", "root.IOPort|IOPort",
                            "root.Network|Network", "root.Storage|Storage", "root.Time|Time"));
    EXPECT_THAT(children("root.Image", &err), ElementsAre("root.Image.I0|I0"));
    EXPECT_THAT(children("root.Image.I0", &err), ElementsAre("root.Image.I0.Appearance|Appearance",
                                                             "root.Image.I0.Overlay|Overlay"));
    // A group that holds parameters but no groups gives an empty listing.
    EXPECT_TRUE(children("root.Time.DST", &err).empty());
}

TEST_F(VantreldTest, NameValueListsCarryValuesVerbatimAndLeaveOutWhatTheCallerMayNotRead)
{
    int err = 99;
    // The byte 0x01 stands between entries, not after the last one.
    EXPECT_EQ(
        nvlist("root.Time", &err),
        "root.Time.SyncDay=Sun\x01root.Time.DST.Enabled=true\x01root.Time.NTP.Server=pool.ntp.org");
    EXPECT_EQ(err, 0);
    // With names only, each entry keeps its "=", so the same parsing works for both forms.
    EXPECT_EQ(nvlist("root.Time", &err, 0, 1),
              "root.Time.SyncDay=\x01root.Time.DST.Enabled=\x01root.Time.NTP.Server=");
    EXPECT_EQ(set("root.Time.NTP.Server", "a=b;c"), 0);
    // Values are not escaped in a list, so a reader must split an entry at its first "=": here the
    // value is "a=b;c".
    EXPECT_THAT(nvlist("root.Time.NTP", &err), "root.Time.NTP.Server=a=b;c");
    EXPECT_EQ(nvlist("root.Nothing", &err), "<null>");
    EXPECT_EQ(err, -2);

    // A group readable by admin only: eve sees an empty list, alice the entry.
    std::string defs = vt::harness::make_temp_dir("defs") + "/secret.defs";
    // The access text has no entry without a name, so a caller outside admin has no rights at all
    // here.
    vt::harness::write_file(defs,
                            "[group root.Secret accessControl=\"admin:3\"]\nKey string \"k\"\n");
    legacy_cli_readGroupFile(defs.c_str(), &opt_, &err);
    ASSERT_EQ(err, 0);
    // The list leaves out unreadable entries without saying so: eve gets an empty list and error
    // 0. A direct get of the same parameter, below, does tell her with -5.
    EXPECT_EQ(nvlist("root.Secret", &err, kEve), "");
    EXPECT_EQ(err, 0);
    EXPECT_EQ(nvlist("root.Secret", &err, kAlice), "root.Secret.Key=k");
    EXPECT_EQ(get("root.Secret.Key", &err, kEve), "<null>");
    EXPECT_EQ(err, -5);
}

TEST_F(VantreldTest, OptionsOfParametersAndGroups)
{
    int err = 99;
    char* v = legacy_cli_getParamOption("root.Network.HostName", "type", &opt_, &err);
    EXPECT_STREQ(v, "hostname");
    g_free(v);
    // The parameter answers with the access text that holds for it, the same one the access test
    // works through for root.Network.
    v = legacy_cli_getParamOption("root.Network.HostName", "accessControl", &opt_, &err);
    EXPECT_STREQ(v, "admin:3;operator:1;:1");
    g_free(v);
    v = legacy_cli_getParamOption("root.Image", "accessControl", &opt_, &err);
    EXPECT_STREQ(v, "admin:f;operator:1;:1");
    g_free(v);
    // Option names are matched by letter case, unlike parameter names. An unknown option and an
    // unknown parameter both give -2.
    v = legacy_cli_getParamOption("root.Network.HostName", "accesscontrol", &opt_, &err);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(err, -2);
    v = legacy_cli_getParamOption("root.Network.Nothing", "type", &opt_, &err);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(err, -2);
}

TEST_F(VantreldTest, CreateAndDeleteInstances)
{
    int err = 99;
    Options o = opt_;
    char* c = legacy_cli_createDynamicGroup("root.Image", "ImageSource", &o, &err);
    EXPECT_STREQ(c, "I1");
    EXPECT_EQ(err, 0);
    g_free(c);
    // A number in instance asks for exactly that instance, and gaps are allowed: I5 is made while
    // only I0 and I1 exist. This form names the group with the instance prefix, "root.Image.I".
    o.instance = 5;
    o.createKind = 0; // command 10
    c = legacy_cli_createDynamicGroup("root.Image.I", "ImageSource", &o, &err);
    EXPECT_STREQ(c, "I5");
    g_free(c);
    EXPECT_EQ(get("root.Image.I5.Appearance.Resolution", &err), "640x480");
    // An existing or impossible number: -8; an unknown group or template: -4.
    for (int n : {5, 8, 100}) {
        // 5 exists from the step above; 8 and 100 are the impossible numbers.
        o.instance = n;
        c = legacy_cli_createDynamicGroup("root.Image", "ImageSource", &o, &err);
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(err, -8) << n;
    }
    o.instance = -1;
    c = legacy_cli_createDynamicGroup("root.Image", "Other", &o, &err);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(err, -4);
    c = legacy_cli_createDynamicGroup("root.Video", "ImageSource", &o, &err);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(err, -4);
    // -1 takes the lowest free number.
    c = legacy_cli_createDynamicGroup("root.Image", "ImageSource", &o, &err);
    // I0, I1 and I5 are taken, so the lowest free number is 2.
    EXPECT_STREQ(c, "I2");
    g_free(c);
    EXPECT_THAT(children("root.Image", &err), ElementsAre("root.Image.I0|I0", "root.Image.I1|I1",
                                                          "root.Image.I2|I2", "root.Image.I5|I5"));

    legacy_cli_deleteGroup("root.Image.I1", &o, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(get("root.Image.I1.Name", &err), "<null>");
    EXPECT_EQ(err, -2);
    // Deleting an instance that is already gone is an error, -1, and so is deleting root.Network
    // below, which is not an instance.
    legacy_cli_deleteGroup("root.Image.I1", &o, &err);
    EXPECT_EQ(err, -1);
    legacy_cli_deleteDynamicGroup("root.Image.I5", &o, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(get("root.Image.I5.Name", &err), "<null>");
    legacy_cli_deleteGroup("root.Network", &o, &err);
    EXPECT_EQ(err, -1);
    // The number freed by the delete is given out again, before 3.
    c = legacy_cli_createDynamicGroup("root.Image", "ImageSource", &o, &err);
    EXPECT_STREQ(c, "I1");
    g_free(c);
    EXPECT_EQ(get("root.Image.I1.Name", &err), "Camera")
        << "a new instance starts from the defaults";
}

TEST_F(VantreldTest, AwkwardValuesSurviveSyncAndRestart)
{
    // The values hold what a quoted text format could get wrong: quotes, a backslash at the very
    // end, line breaks, UTF-8, bytes that are not valid UTF-8, text that looks like a group header
    // or an escape, and an empty value that must not fall back to the default.
    const std::vector<std::pair<std::string, std::string>> values = {
        {"root.Network.HostName", "say \"hi\" = 'yo'; back\\slash\\"},
        {"root.Network.DNS.Domain", "two\nlines\r\n\ttabbed"},
        {"root.Network.Bonjour.FriendlyName", "Caf\xc3\xa9 \xe2\x98\x95 \xe6\x97\xa5\xe6\x9c\xac"},
        {"root.Image.I0.Overlay.Text", "Latin-1 caf\xe9 \xff#not a comment"},
        {"root.IOPort.I0.Input.Name", "[group root.X] ] [ \\x41 \\n"},
        {"root.Time.NTP.Server", ""},
    };
    int err = 99;
    for (const auto& [name, value] : values)
        ASSERT_EQ(set(name, value), 0) << name;
    // The values were set without a sync byte, so this call is what puts them on disk before the
    // kill.
    legacy_cli_sync(&opt_, &err);
    ASSERT_EQ(err, 0);
    // Killed without a chance to save: what sync wrote must be there.
    EXPECT_EQ(daemon_->stop(9), 128 + 9);
    daemon_->restart();
    ASSERT_TRUE(daemon_->ready());
    for (const auto& [name, value] : values)
        EXPECT_EQ(get(name, &err), value) << name;
    std::string list = nvlist("root.Network.DNS", &err);
    EXPECT_EQ(list, "root.Network.DNS.Domain=two\nlines\r\n\ttabbed\x01root.Network.DNS.Servers="
                    "192.168.0.1;192.168.0.2");
    // The UTF-8 get turns the Latin-1 byte into UTF-8.
    char* u = legacy_cli_getCustomParam_utf8("root.Image.I0.Overlay.Text", &opt_, &err);
    // Each Latin-1 byte from 0x80 up becomes two bytes: 0xe9 turns into c3 a9 and 0xff into c3 bf.
    // The plain get above returned the bytes unchanged.
    EXPECT_STREQ(u, "Latin-1 caf\xc3\xa9 \xc3\xbf#not a comment");
    g_free(u);
}

TEST_F(VantreldTest, TermSavesUnsyncedChangesAndInstancesAndExitsZero)
{
    int err = 99;
    ASSERT_EQ(set("root.Time.SyncDay", "Sat"), 0);
    Options o = opt_;
    // Number 3 leaves a gap after I0, so the restart must bring back the number itself and not
    // count the instances anew.
    o.instance = 3;
    char* c = legacy_cli_createDynamicGroup("root.Image", "ImageSource", &o, &err);
    ASSERT_STREQ(c, "I3");
    g_free(c);
    ASSERT_EQ(set("root.Image.I3.Name", "Back door"), 0);
    // I0 comes from the definitions, which are read again at the restart, so its deletion has to
    // be saved as well or it would return.
    legacy_cli_deleteGroup("root.Image.I0", &o, &err);
    ASSERT_EQ(err, 0);
    // There is no sync call before this: the changes reach the disk because signal 15 lets the
    // daemon save before it exits.
    EXPECT_EQ(daemon_->stop(15), 0);
    daemon_->restart();
    ASSERT_TRUE(daemon_->ready());
    EXPECT_EQ(get("root.Time.SyncDay", &err), "Sat");
    EXPECT_EQ(get("root.Image.I3.Name", &err), "Back door");
    EXPECT_THAT(children("root.Image", &err), ElementsAre("root.Image.I3|I3"));
    // Setting a value back to its default removes it from the state file.
    ASSERT_EQ(set("root.Time.SyncDay", "Sun"), 0);
    // "Sun" is the defined default, so the state file needs no line for it once it is saved again.
    legacy_cli_sync(&opt_, &err);
    EXPECT_THAT(vt::harness::read_file(daemon_->state()),
                testing::Not(testing::HasSubstr("SyncDay")));
}

TEST_F(VantreldTest, DefinitionValuesKeepEveryByteTheFileQuotes)
{
    std::string defs = vt::harness::make_temp_dir("defs") + "/quoting.defs";
    // Two layers of escapes apply, first C++ and then the definition file. In D, "\\xe9" reaches
    // the file as four characters for its reader to decode, while "\xe9" is already the raw byte;
    // both read back as 0xe9. In E the "#" inside a word belongs to the value, while the one after
    // a space in B starts a comment.
    vt::harness::write_file(defs, "[group root.Q]\n"
                                  "A string \"say \\\"hi\\\" = 'yo'; back\\\\slash\\\\\"\n"
                                  "B string \"two\\nlines\\ttab\"   # comment\n"
                                  "C string \"Caf\xc3\xa9 \xe2\x98\x95\"\n"
                                  "D string \"caf\\xe9 and raw \xe9\"\n"
                                  "E string a=b;c#d\n"
                                  "F string \"[x] # y\"\n");
    int err = 99;
    legacy_cli_readGroupFile(defs.c_str(), &opt_, &err);
    ASSERT_EQ(err, 0) << daemon_->output();
    EXPECT_EQ(get("root.Q.A", &err), "say \"hi\" = 'yo'; back\\slash\\");
    EXPECT_EQ(get("root.Q.B", &err), "two\nlines\ttab");
    EXPECT_EQ(get("root.Q.C", &err), "Caf\xc3\xa9 \xe2\x98\x95");
    EXPECT_EQ(get("root.Q.D", &err), "caf\xe9 and raw \xe9");
    EXPECT_EQ(get("root.Q.E", &err), "a=b;c#d");
    EXPECT_EQ(get("root.Q.F", &err), "[x] # y");
    EXPECT_EQ(get("root.Network.Bonjour.FriendlyName", &err), "ACME Q1700 - \"lobby\"");

    auto& log = SyslogCapture::get();
    std::string sep = vt::harness::make_temp_dir("defs") + "/separator.defs";
    // The bad value is on the third line, after a good one, so the test can check both the line
    // number reported and that Ok was not kept.
    vt::harness::write_file(sep, "[group root.S]\nOk string \"fine\"\nBad string \"a\\x01b\"\n");
    legacy_cli_readGroupFile(sep.c_str(), &opt_, &err);
    EXPECT_EQ(err, -1);
    EXPECT_TRUE(log.wait_for(
        sep + ":3: the value of Bad holds the byte 0x01; the file is not loaded", LOG_ERR));
    EXPECT_EQ(get("root.S.Ok", &err), "<null>");
}

TEST_F(VantreldTest, ChangeWithSyncByteIsSavedBeforeItsAnswer)
{
    Options o = opt_;
    // Only this copy of the options asks for syncing, and the test never calls legacy_cli_sync.
    o.syncMode = 1;
    int err = 99;
    legacy_cli_setCustomParam("root.Time.SyncDay", "Wed", &o, &err);
    ASSERT_EQ(err, 0);
    char* c = legacy_cli_createDynamicGroup("root.Image", "ImageSource", &o, &err);
    ASSERT_STREQ(c, "I1");
    g_free(c);
    // Signal 9 leaves no chance to save, so the set and the new instance survive only if each was
    // on disk when its call returned.
    EXPECT_EQ(daemon_->stop(9), 128 + 9);
    daemon_->restart();
    ASSERT_TRUE(daemon_->ready());
    EXPECT_EQ(get("root.Time.SyncDay", &err), "Wed");
    EXPECT_EQ(get("root.Image.I1.Name", &err), "Camera");
}

TEST_F(VantreldTest, UnreadableStateIsKeptAsideAndTheDefaultsServed)
{
    auto& log = SyslogCapture::get();
    ASSERT_EQ(set("root.Time.SyncDay", "Thu"), 0);
    EXPECT_EQ(daemon_->stop(15), 0);
    // The daemon has exited, so the file is complete and can be changed without being overwritten.
    std::string saved = vt::harness::read_file(daemon_->state());
    EXPECT_NE(saved.find("value \"root.Time.SyncDay\" \"Thu\"\n"), std::string::npos) << saved;
    // Cut short, as no write of the daemon ever leaves it.
    vt::harness::write_file(daemon_->state(), saved.substr(0, saved.size() - 4));
    // The log is cleared first, so that the message waited for must come from this restart.
    log.clear();
    daemon_->restart();
    ASSERT_TRUE(daemon_->ready());
    EXPECT_TRUE(log.wait_for("State file " + daemon_->state() +
                                 " is unreadable (truncated (no end line)); kept as " +
                                 daemon_->state() + ".corrupt, starting from the defaults",
                             LOG_ERR));
    int err = 99;
    // Nothing is salvaged from the damaged file: SyncDay is back at its default and not "Thu".
    EXPECT_EQ(get("root.Time.SyncDay", &err), "Sun");
    // The copy kept aside holds the damaged bytes exactly, so they can still be examined.
    EXPECT_EQ(vt::harness::read_file(daemon_->state() + ".corrupt"),
              saved.substr(0, saved.size() - 4));
}

TEST_F(VantreldTest, GroupFileLoadsWholeOrNotAtAllAndReportsFileAndLine)
{
    auto& log = SyslogCapture::get();
    std::string dir = vt::harness::make_temp_dir("defs");
    std::string bad = dir + "/bad.defs";
    vt::harness::write_file(bad,
                            "[group root.Extra]\nGood string \"yes\"\n\nWorse ip \"300.1.1.1\"\n");
    int err = 99;
    log.clear();
    legacy_cli_readGroupFile(bad.c_str(), &opt_, &err);
    EXPECT_EQ(err, -1);
    EXPECT_TRUE(log.wait_for(
        bad + ":4: '300.1.1.1' is not a valid ip value; the file is not loaded", LOG_ERR))
        << daemon_->output();
    EXPECT_EQ(get("root.Extra.Good", &err), "<null>") << "nothing of a faulty file is loaded";
    EXPECT_EQ(get("root.Network.HostName", &err), "camera-0001") << "what was loaded before stays";

    // The second file defines the same group and parameter as the faulty one, so it loads only
    // because nothing of that one stayed behind.
    std::string good = dir + "/good.defs";
    vt::harness::write_file(good, "[group root.Extra]\nGood string \"yes\"\n");
    legacy_cli_readGroupFile(good.c_str(), &opt_, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(get("root.Extra.Good", &err), "yes");
    // Loading it again would define the parameter twice.
    legacy_cli_readGroupFile(good.c_str(), &opt_, &err);
    EXPECT_EQ(err, -1);
    EXPECT_TRUE(log.wait_for(
        good + ":2: parameter root.Extra.Good is already defined; the file is not loaded",
        LOG_ERR));
}

} // namespace
