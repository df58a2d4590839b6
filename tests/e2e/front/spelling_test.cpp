// How the spelling of a name decides where a cli_* call goes, over the whole stack: the real
// vantreld serving examples/device.defs, the real valstashd in front of the example D-Bus
// service on a private bus, and a mapping file that moves root.Example, root.Network.HostName
// and the dynamic group root.Cam.I to that service.
//
// The rules every row follows:
// - A name that does not begin with "root." (byte-wise) is read as "root." followed by the name,
//   so Network.HostName is root.Network.HostName while ROOT.Network.HostName and
//   Root.Network.HostName are root.ROOT.... and root.Root...., which exist nowhere.
// - Below root, both the mapping tree and vantreld ignore letter case: root.network.hostname is
//   root.Network.HostName. Names handed out (listings, created instances) are spelt as defined.
// - While the mappings are not loaded, a string get or set asks vantreld first and looks the
//   name up only when vantreld fails it; the tree calls, the options and the listings look the
//   name up first (and so load the mappings).
// Each row is run through every call of its kind, so that one call that treats a name
// differently from the others fails its rows.
#include <vantrel/vantrel.h>

#include "harness/accounts.h"
#include "harness/dbus_session.h"
#include "harness/example_service.h"
#include "harness/glib_log_capture.h"
#include "harness/process.h"
#include "harness/sandbox.h"
#include "harness/vantreld_daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using testing::Contains;
using testing::ElementsAre;
using testing::ElementsAreArray;
using vt::test::kExampleInterface;
using vt::test::kExampleName;
using vt::test::kExamplePath;
using vt::test::kGroupPath;
using vt::test::kLegacyInterface;

namespace {

constexpr unsigned kEve = 1002; // in no group the files name
constexpr const char* kNone = nullptr;

std::string method(const char* element, const char* name)
{
    return std::string("<") + element + " dbus=\"" + kExampleName + "\" object=\"" + kGroupPath +
           "\" interface=\"" + kLegacyInterface + "\" name=\"" + name + "\"/>";
}

std::string property(const char* name, const char* type)
{
    return std::string("<property dbus=\"") + kExampleName + "\" object=\"" + kExamplePath +
           "\" interface=\"" + kExampleInterface + "\" name=\"" + name + "\"><type type=\"" + type +
           "\"/></property>";
}

std::string options(const std::string& inner)
{
    return "<legacyoptions>" + inner + "</legacyoptions>";
}

std::string option(const char* name, const char* value)
{
    return std::string("<legacyoption name=\"") + name + "\" value=\"" + value + "\"/>";
}

// root.Example.FrameSize is the service's Mtu under a legacy name of its own; root.Network.HostName
// is also defined in vantreld ("camera-0001"), the service says "camera".
std::string mapping_file()
{
    return "<mappings>\n"
           "  <group name=\"root.Example\">\n"
           "    <parameter name=\"HostName\">" +
           property("HostName", "string") + options(option("accessControl", ":1")) +
           "</parameter>\n"
           "    <parameter name=\"Port\">" +
           property("Port", "int") + options(option("accessControl", "admin:3;:1")) +
           "</parameter>\n"
           "    <parameter name=\"Mtu\" legacyname=\"FrameSize\">" +
           property("Mtu", "int") + options(option("accessControl", ":1")) +
           "</parameter>\n"
           "    <parameter name=\"Secret\">" +
           property("Secret", "string") +
           options(option("type", "writeonly") + option("accessControl", ":3")) +
           "</parameter>\n"
           "  </group>\n"
           "  <group name=\"root.Network\">\n"
           "    <parameter name=\"HostName\">" +
           property("HostName", "string") + options(option("accessControl", ":1")) +
           "</parameter>\n"
           "  </group>\n"
           "  <dynamicgroup name=\"root.Cam.I\">\n    " +
           method("listmethod", "GetConfigurations") + method("addmethod", "AddConfiguration") +
           method("removemethod", "RemoveConfiguration") +
           method("getmethod", "GetConfigurationEntry") +
           method("setmethod", "SetConfigurationEntry") + "\n    " +
           options(option("accessControl", ":f")) +
           "\n"
           "    <parameter name=\"Rotation\"><type type=\"int\"/></parameter>\n"
           "    <parameter name=\"Name\"><type type=\"string\"/></parameter>\n"
           "  </dynamicgroup>\n"
           // The same instances again as root.Lens.L, where users may create but not delete.
           "  <dynamicgroup name=\"root.Lens.L\">\n    " +
           method("listmethod", "GetConfigurations") + method("addmethod", "AddConfiguration") +
           method("removemethod", "RemoveConfiguration") +
           method("getmethod", "GetConfigurationEntry") +
           method("setmethod", "SetConfigurationEntry") + "\n    " +
           options(option("accessControl", "users:8")) +
           "\n"
           "    <parameter name=\"Rotation\"><type type=\"int\"/></parameter>\n"
           "  </dynamicgroup>\n"
           "</mappings>\n";
}

std::string take(char* s)
{
    std::string out = s ? s : "<null>";
    g_free(s);
    return out;
}

std::string show(const char* s)
{
    return s ? s : "<null>";
}

// The text of a value the example service holds (a property, or an entry of an instance).
std::string text_of(GVariant* v)
{
    if (!v)
        return "<none>";
    std::string out;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING))
        out = g_variant_get_string(v, nullptr);
    else if (g_variant_is_of_type(v, G_VARIANT_TYPE_BYTESTRING))
        out = g_variant_get_bytestring(v);
    else if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32))
        out = std::to_string(g_variant_get_int32(v));
    else if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32))
        out = std::to_string(g_variant_get_uint32(v));
    else
        out = take(g_variant_print(v, FALSE));
    g_variant_unref(v);
    return out;
}

class Spelling : public vt::harness::AccountsTest {
  protected:
    void SetUp() override
    {
        vt::harness::write_passwd({{"root", 0, 0}, {"eve", kEve, 100}});
        vt::harness::write_group({{"root", 0, {}}, {"users", 100, {}}});
        bus = std::make_unique<vt::harness::DbusSession>();
        ASSERT_TRUE(bus->ready()) << bus->error();
        example = std::make_unique<vt::test::ExampleService>(bus->address());
        ASSERT_TRUE(example->ready());
        // valstashd forwards what the mapping files declare when it starts.
        vt::harness::write_file(mapping_path(), mapping_file());
        valstashd =
            vt::harness::Process::start({vt::harness::binary_path("valstashd")}, {bus->env()});
        ASSERT_TRUE(valstashd && vt::harness::wait_for_socket(vt::harness::kCacheSocket));
        vantreld =
            std::make_unique<vt::test::Daemon>(std::vector<std::string>{vt::test::device_defs()});
        ASSERT_TRUE(vantreld->ready()) << vantreld->output();
        // No monitors, keep_loaded 1: only the rows themselves load and release the tree.
        ASSERT_NE(cli_init_legacymapping(0, 1, 0), nullptr);
        cli_resetOptions(&opt);
    }
    void TearDown() override
    {
        mappinglayer_cleanup();
        std::filesystem::remove(mapping_path());
        vantreld.reset();
        if (valstashd) {
            EXPECT_TRUE(vt::harness::ended_cleanly(*valstashd)) << "valstashd";
        }
        valstashd.reset();
        example.reset();
        bus.reset();
        AccountsTest::TearDown();
    }
    static std::string mapping_path()
    {
        return std::string(vt::harness::kUsrMappingDir) + "/spelling.xml";
    }

    // Puts the registry into the state a row asks for.
    static void mappings(bool loaded)
    {
        if (loaded)
            ASSERT_NE(cli_init_legacymapping(0, 1, 0), nullptr);
        else
            legacymapping_cleanup();
        ASSERT_EQ(legacymapping_is_initialized(), loaded ? 1 : 0);
    }

    // vantreld's own value of a name, past the mapping layer.
    std::string legacy_value(const char* name)
    {
        int err = 99;
        return take(legacy_cli_getCustomParam(name, &opt, &err));
    }
    // The example service's value: a property, or "I<n>.<entry>" of an instance.
    std::string service_value(const std::string& what)
    {
        if (what.size() > 3 && what[0] == 'I' && what[2] == '.')
            return text_of(example->entry(what[1] - '0', what.substr(3)));
        return text_of(example->value(what));
    }

    std::unique_ptr<vt::harness::DbusSession> bus;
    std::unique_ptr<vt::test::ExampleService> example;
    std::unique_ptr<vt::harness::Process> valstashd;
    std::unique_ptr<vt::test::Daemon> vantreld;
    Options opt{};
};

struct GetRow {
    const char* name;
    bool loaded; // the mappings are loaded when the call is made
    int err;     // of the string gets (plain, UTF-8, into a buffer)
    const char* value;
    bool loads;   // the string gets leave the mappings loaded
    int tree_err; // of cli_getComplexParam, which always looks the name up first
    const char* tree_value;
};

// clang-format off
const GetRow kGetRows[] = {
    // Unmapped names: vantreld alone, letter case ignored below root.
    {"root.Time.NTP.Server",    true,   0, "pool.ntp.org", true,   0, "pool.ntp.org"},
    {"Time.NTP.Server",         true,   0, "pool.ntp.org", true,   0, "pool.ntp.org"},
    {"root.time.ntp.server",    true,   0, "pool.ntp.org", true,   0, "pool.ntp.org"},
    {"root.TIME.NTP.SERVER",    true,   0, "pool.ntp.org", true,   0, "pool.ntp.org"},
    {"ROOT.Time.NTP.Server",    true,  -2, kNone,          true,  -2, kNone},
    {"Root.Time.NTP.Server",    true,  -2, kNone,          true,  -2, kNone},
    {"root.Time.NTP.Server",    false,  0, "pool.ntp.org", false,  0, "pool.ntp.org"},
    {"TIME.ntp.server",         false,  0, "pool.ntp.org", false,  0, "pool.ntp.org"},
    {"ROOT.Time.NTP.Server",    false, -2, kNone,          true,  -2, kNone},
    // Mapped names: the mapping tree ignores case below root too.
    {"root.Example.HostName",   true,   0, "camera",       true,   0, "camera"},
    {"Example.HostName",        true,   0, "camera",       true,   0, "camera"},
    {"root.example.hostname",   true,   0, "camera",       true,   0, "camera"},
    {"EXAMPLE.HOSTNAME",        true,   0, "camera",       true,   0, "camera"},
    {"ROOT.Example.HostName",   true,  -2, kNone,          true,  -2, kNone},
    {"Root.Example.HostName",   true,  -2, kNone,          true,  -2, kNone},
    {"root.example.hostname",   false,  0, "camera",       true,   0, "camera"},
    {"Root.Example.HostName",   false, -2, kNone,          true,  -2, kNone},
    // A mapping with a legacy name is found by that name only.
    {"root.Example.FrameSize",  true,   0, "1500",         true,   0, "1500"},
    {"example.FRAMESIZE",       true,   0, "1500",         true,   0, "1500"},
    {"root.Example.Mtu",        true,  -2, kNone,          true,  -2, kNone},
    // A write-only parameter is masked whatever its spelling.
    {"root.Example.Secret",     true,   0, "*****",        true,   0, "*****"},
    {"root.EXAMPLE.secret",     true,   0, "*****",        true,   0, "*****"},
    {"Example.Secret",          false,  0, "*****",        true,   0, "*****"},
    {"ROOT.Example.Secret",     true,  -2, kNone,          true,  -2, kNone},
    // Instances of a mapped dynamic group.
    {"root.Cam.I0.Rotation",    true,   0, "0",            true,   0, "0"},
    {"root.cam.i0.rotation",    true,   0, "0",            true,   0, "0"},
    {"Cam.I0.Name",             false,  0, "main",         true,   0, "main"},
    {"ROOT.Cam.I0.Rotation",    true,  -2, kNone,          true,  -2, kNone},
    // Mapped and defined in vantreld: loaded, the service answers; not loaded, the string gets
    // take vantreld's answer without loading the mappings, the tree get the service's.
    {"root.Network.HostName",   true,   0, "camera",       true,   0, "camera"},
    {"network.hostname",        true,   0, "camera",       true,   0, "camera"},
    {"root.Network.HostName",   false,  0, "camera-0001",  false,  0, "camera"},
    {"root.NETWORK.hostname",   false,  0, "camera-0001",  false,  0, "camera"},
    {"Network.HostName",        false,  0, "camera-0001",  false,  0, "camera"},
    {"ROOT.Network.HostName",   true,  -2, kNone,          true,  -2, kNone},
    {"ROOT.Network.HostName",   false, -2, kNone,          true,  -2, kNone},
    {"Root.Network.HostName",   false, -2, kNone,          true,  -2, kNone},
};
// clang-format on

TEST_F(Spelling, EveryGetCallRoutesEachSpellingAlike)
{
    for (const GetRow& row : kGetRows) {
        SCOPED_TRACE(std::string(row.name) + (row.loaded ? " (mappings loaded)" : " (not loaded)"));
        const std::string want = show(row.value);

        mappings(row.loaded);
        int err = 99;
        EXPECT_EQ(take(cli_getCustomParam(row.name, &opt, &err)), want) << "cli_getCustomParam";
        EXPECT_EQ(err, row.err) << "cli_getCustomParam";
        EXPECT_EQ(legacymapping_is_initialized(), row.loads ? 1 : 0) << "cli_getCustomParam";

        mappings(row.loaded);
        err = 99;
        EXPECT_EQ(take(cli_getCustomParam_utf8(row.name, &opt, &err)), want)
            << "cli_getCustomParam_utf8";
        EXPECT_EQ(err, row.err) << "cli_getCustomParam_utf8";
        EXPECT_EQ(legacymapping_is_initialized(), row.loads ? 1 : 0) << "cli_getCustomParam_utf8";

        mappings(row.loaded);
        err = 99;
        char buf[64];
        std::memset(buf, 0, sizeof buf);
        const int copied = cli_getCustomParamToBuf(row.name, &opt, &err, buf, sizeof buf);
        EXPECT_EQ(err, row.err) << "cli_getCustomParamToBuf";
        if (row.value) {
            EXPECT_EQ(copied, int(std::strlen(row.value)) + 1) << "cli_getCustomParamToBuf";
            EXPECT_STREQ(buf, row.value) << "cli_getCustomParamToBuf";
        } else {
            EXPECT_EQ(copied, -1) << "cli_getCustomParamToBuf";
        }
        EXPECT_EQ(legacymapping_is_initialized(), row.loads ? 1 : 0) << "cli_getCustomParamToBuf";

        mappings(row.loaded);
        err = 99;
        Data* tree = cli_getComplexParam(row.name, &opt, &err);
        EXPECT_EQ(err, row.tree_err) << "cli_getComplexParam";
        EXPECT_EQ(tree ? take(drep_getStringFromCustom(tree, nullptr)) : "<null>",
                  show(row.tree_value))
            << "cli_getComplexParam";
        if (tree)
            drep_recursiveClearData(tree);
        EXPECT_EQ(legacymapping_is_initialized(), 1) << "cli_getComplexParam";
    }
}

// Where a write lands: vantreld's parameter, a value of the example service, or nowhere.
struct SetRow {
    const char* name;
    bool loaded;
    unsigned uid;
    int err;             // of cli_setCustomParam
    int tree_err;        // of cli_setComplexParam
    const char* legacy;  // vantreld's name whose value is looked at (nullptr: none)
    const char* service; // the service's value looked at (nullptr: none)
    int string_lands; // cli_setCustomParam changes: 0 nothing, 1 the legacy value, 2 the service's
    int tree_lands;   // the same for cli_setComplexParam
    bool number;      // the value written is a number
};

// clang-format off
const SetRow kSetRows[] = {
    {"root.time.ntp.server",  true,  0,     0,  0, "root.Time.NTP.Server",  kNone,      1, 1, false},
    {"Time.NTP.Server",       false, 0,     0,  0, "root.Time.NTP.Server",  kNone,      1, 1, false},
    {"ROOT.Time.NTP.Server",  true,  0,    -1, -1, "root.Time.NTP.Server",  kNone,      0, 0, false},
    {"Root.Time.NTP.Server",  false, 0,    -1, -1, "root.Time.NTP.Server",  kNone,      0, 0, false},
    {"root.example.hostname", true,  0,     0,  0, kNone,                   "HostName", 2, 2, false},
    {"EXAMPLE.HostName",      false, 0,     0,  0, kNone,                   "HostName", 2, 2, false},
    {"Root.Example.HostName", true,  0,    -1, -1, kNone,                   "HostName", 0, 0, false},
    {"root.EXAMPLE.port",     true,  0,     0,  0, kNone,                   "Port",     2, 2, true},
    {"root.EXAMPLE.port",     true,  kEve, -5, -5, kNone,                   "Port",     0, 0, true},
    {"root.example.framesize",true,  0,     0,  0, kNone,                   "Mtu",      2, 2, true},
    {"root.cam.i0.name",      true,  0,     0,  0, kNone,                   "I0.Name",  2, 2, false},
    {"ROOT.Cam.I0.Name",      true,  0,    -1, -1, kNone,                   "I0.Name",  0, 0, false},
    // Mapped and defined in vantreld: not loaded, the string set goes to vantreld, the tree set
    // looks the name up and goes to the service.
    {"root.network.hostname", true,  0,     0,  0, "root.Network.HostName", "HostName", 2, 2, false},
    {"root.Network.HostName", false, 0,     0,  0, "root.Network.HostName", "HostName", 1, 2, false},
    {"NETWORK.HOSTNAME",      false, 0,     0,  0, "root.Network.HostName", "HostName", 1, 2, false},
    {"ROOT.Network.HostName", false, 0,    -1, -1, "root.Network.HostName", "HostName", 0, 0, false},
};
// clang-format on

TEST_F(Spelling, EverySetCallRoutesEachSpellingAlike)
{
    int n = 0;
    for (const SetRow& row : kSetRows) {
        SCOPED_TRACE(std::string(row.name) + (row.loaded ? " (mappings loaded)" : " (not loaded)") +
                     " as uid " + std::to_string(row.uid));
        Options o = opt;
        o.uid = row.uid;
        for (int tree = 0; tree < 2; ++tree) {
            const char* call = tree ? "cli_setComplexParam" : "cli_setCustomParam";
            const std::string value =
                row.number ? std::to_string(100 + ++n) : "spelt-" + std::to_string(++n);
            const std::string legacy_before = row.legacy ? legacy_value(row.legacy) : "";
            const std::string service_before = row.service ? service_value(row.service) : "";

            mappings(row.loaded);
            vt::harness::GlibLogCapture log;
            int err = 99;
            if (tree) {
                Data* data = drep_createData();
                ASSERT_EQ(drep_initializeScalar(data, SCALAR_CUSTOM, "string"), 0);
                ASSERT_EQ(drep_assignStringToCustom(data, value.c_str(), nullptr), 0);
                cli_setComplexParam(row.name, data, &o, &err);
                drep_recursiveClearData(data);
            } else {
                cli_setCustomParam(row.name, value.c_str(), &o, &err);
            }
            EXPECT_EQ(err, tree ? row.tree_err : row.err) << call;
            if (err == VANTREL_ERR_ACCESS) {
                // The refusal names the parameter as the caller spelt it.
                EXPECT_TRUE(log.contains(
                    G_LOG_LEVEL_WARNING,
                    "Authorization failure: client with UID=" + std::to_string(row.uid) +
                        " is not allowed to set parameter '" + row.name + "'"))
                    << call;
            }

            const int lands = tree ? row.tree_lands : row.string_lands;
            if (row.legacy) {
                EXPECT_EQ(legacy_value(row.legacy), lands == 1 ? value : legacy_before) << call;
            }
            if (row.service) {
                EXPECT_EQ(service_value(row.service), lands == 2 ? value : service_before) << call;
            }
        }
    }
}

struct OptionRow {
    const char* name;
    const char* option;
    int err;
    const char* value;
};

// clang-format off
const OptionRow kOptionRows[] = {
    {"root.Example.Port",      "accessControl",  0, "admin:3;:1"},
    {"example.port",           "accessControl",  0, "admin:3;:1"},
    {"ROOT.Example.Port",      "accessControl", -2, kNone},
    {"root.example.framesize", "accessControl",  0, ":1"},
    {"root.Cam.I0.Rotation",   "accessControl",  0, ""},
    {"ROOT.cam.i0.rotation",   "accessControl", -2, kNone},
    // The mapping answers for a mapped name, also for an option only vantreld defines.
    {"root.network.hostname",  "type",           0, ""},
    {"Network.HostName",       "accessControl",  0, ":1"},
    {"Root.Network.HostName",  "type",          -2, kNone},
    {"root.network.bootproto", "type",           0, "enum:none,dhcp"},
    {"Network.BOOTPROTO",      "type",           0, "enum:none,dhcp"},
    {"ROOT.Network.BootProto", "type",          -2, kNone},
};
// clang-format on

TEST_F(Spelling, OptionsAreLookedUpAlikeWithTheMappingsLoadedOrNot)
{
    for (const OptionRow& row : kOptionRows) {
        for (bool loaded : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + " " + row.option +
                         (loaded ? " (mappings loaded)" : " (not loaded)"));
            mappings(loaded);
            int err = 99;
            EXPECT_EQ(take(cli_getParamOption(row.name, row.option, &opt, &err)), show(row.value));
            EXPECT_EQ(err, row.err);
        }
    }
}

// A listing as the caller sees it.
struct Listed {
    std::vector<std::string> names;
    int err = 99; // of the last step
    int at_end = 0;
};

struct ListRow {
    const char* group;
    std::vector<std::string> params;  // the parameter listing, in order
    int params_err;                   // err of its last step (0 at the end, -1 failed)
    std::vector<std::string> groups;  // the child group listing
    std::vector<std::string> entries; // the name/value list; {"<null>"} for none
    int entries_err;
};

TEST_F(Spelling, ListingsFindEachSpellingAndNameWhatTheyListAsDefined)
{
    const std::vector<std::string> example = {"root.Example.FrameSize", "root.Example.HostName",
                                              "root.Example.Port", "root.Example.Secret"};
    const std::vector<std::string> example_entries = {
        "root.Example.FrameSize=1500", "root.Example.HostName=camera", "root.Example.Port=80",
        "root.Example.Secret=*****"};
    const std::vector<std::string> time = {"root.Time.SyncDay", "root.Time.DST.Enabled",
                                           "root.Time.NTP.Server"};
    const std::vector<std::string> time_entries = {
        "root.Time.SyncDay=Sun", "root.Time.DST.Enabled=true", "root.Time.NTP.Server=pool.ntp.org"};
    const std::vector<std::string> cam = {"root.Cam.I0.Name", "root.Cam.I0.Rotation"};
    const std::vector<std::string> cam_entries = {"root.Cam.I0.Name=main",
                                                  "root.Cam.I0.Rotation=0"};
    const std::vector<std::string> none = {"<null>"};
    const ListRow rows[] = {
        {"root.Example", example, 0, {}, example_entries, 0},
        {"example", example, 0, {}, example_entries, 0},
        {"ROOT.EXAMPLE", {}, -1, {}, none, -1},
        {"Root.Example", {}, -1, {}, none, -1},
        {"root.time", time, 0, {"root.Time.DST", "root.Time.NTP"}, time_entries, 0},
        {"TIME", time, 0, {"root.Time.DST", "root.Time.NTP"}, time_entries, 0},
        {"ROOT.Time", {}, -1, {}, none, -1},
        {"root.cam", cam, 0, {"root.Cam.I0"}, cam_entries, 0},
        {"CAM.i0", cam, 0, {}, cam_entries, 0},
        {"ROOT.Cam.I0", {}, -1, {}, none, -1},
        {"root.IMAGE",
         {"root.Image.I0.Enabled", "root.Image.I0.Name", "root.Image.I0.Appearance.Compression",
          "root.Image.I0.Appearance.Resolution", "root.Image.I0.Appearance.Rotation",
          "root.Image.I0.Overlay.Text"},
         0,
         {"root.Image.I0"},
         {"root.Image.I0.Enabled=yes", "root.Image.I0.Name=Camera",
          "root.Image.I0.Appearance.Compression=30", "root.Image.I0.Appearance.Resolution=640x480",
          "root.Image.I0.Appearance.Rotation=0", "root.Image.I0.Overlay.Text="},
         0},
        {"Root.Image", {}, -1, {}, none, -1},
    };
    for (const ListRow& row : rows) {
        for (bool loaded : {true, false}) {
            SCOPED_TRACE(std::string(row.group) +
                         (loaded ? " (mappings loaded)" : " (not loaded)"));

            mappings(loaded);
            Listed p;
            int open_err = 99;
            GroupContext* ctx = cli_getParamsInGroup(row.group, &opt, &open_err);
            ASSERT_NE(ctx, nullptr);
            EXPECT_EQ(open_err, 0);
            for (int guard = 0; guard < 100; ++guard) {
                cli_getParamInGroup(ctx, &opt, &p.err);
                if (p.err != 0 || ctx->atEnd)
                    break;
                p.names.emplace_back(ctx->paramName);
            }
            p.at_end = ctx->atEnd;
            cli_cleanupGroupContext(ctx);
            EXPECT_THAT(p.names, ElementsAreArray(row.params)) << "cli_getParamsInGroup";
            EXPECT_EQ(p.err, row.params_err) << "cli_getParamsInGroup";
            EXPECT_EQ(p.at_end, row.params_err == 0 ? 1 : 0) << "cli_getParamsInGroup";

            // A child group listing of a group that exists nowhere is empty, not failed.
            mappings(loaded);
            Listed g;
            ctx = cli_getChildGroupsInGroup(row.group, &opt, &open_err);
            ASSERT_NE(ctx, nullptr);
            for (int guard = 0; guard < 100; ++guard) {
                cli_getChildGroupInGroup(ctx, &opt, &g.err);
                if (g.err != 0 || ctx->atEnd)
                    break;
                g.names.emplace_back(ctx->childName);
            }
            g.at_end = ctx->atEnd;
            cli_cleanupGroupContext(ctx);
            EXPECT_THAT(g.names, ElementsAreArray(row.groups)) << "cli_getChildGroupsInGroup";
            EXPECT_EQ(g.at_end, 1) << "cli_getChildGroupsInGroup";

            mappings(loaded);
            int err = 99;
            std::vector<std::string> entries;
            if (NameValueList* l = cli_getNameValueList(row.group, &opt, &err)) {
                gchar** parts = g_strsplit(l->cursor, "\x01", -1);
                for (gchar** e = parts; *e; ++e)
                    entries.emplace_back(*e);
                g_strfreev(parts);
                cli_cleanupNameValueList(l);
            } else {
                entries = none;
            }
            EXPECT_THAT(entries, ElementsAreArray(row.entries)) << "cli_getNameValueList";
            EXPECT_EQ(err, row.entries_err) << "cli_getNameValueList";
        }
    }
}

TEST_F(Spelling, MappedAndLegacyGroupsListBothSidesWhateverTheSpelling)
{
    for (const char* group : {"root.Network", "network", "root.NETWORK"}) {
        SCOPED_TRACE(group);
        int err = 99;
        NameValueList* l = cli_getNameValueList(group, &opt, &err);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(err, 0);
        std::vector<std::string> entries;
        gchar** parts = g_strsplit(l->cursor, "\x01", -1);
        for (gchar** e = parts; *e; ++e)
            entries.emplace_back(*e);
        g_strfreev(parts);
        cli_cleanupNameValueList(l);
        // Both back ends answer for the moved parameter; the name/value list keeps both.
        EXPECT_THAT(entries, Contains("root.Network.HostName=camera"));
        EXPECT_THAT(entries, Contains("root.Network.HostName=camera-0001"));
        EXPECT_THAT(entries, Contains("root.Network.BootProto=dhcp"));
    }
}

// One step of the create and delete table, run in order.
struct GroupStep {
    bool create; // else delete
    const char* group;
    int err;
    const char* created;            // the name a create hands back
    std::vector<int> cam;           // the service's instances afterwards
    std::vector<std::string> image; // vantreld's child groups of root.Image afterwards
};

TEST_F(Spelling, CreateAndDeleteFindTheirGroupWhateverTheSpelling)
{
    const std::vector<std::string> i0 = {"root.Image.I0"};
    const std::vector<std::string> i01 = {"root.Image.I0", "root.Image.I1"};
    const GroupStep steps[] = {
        {true, "root.cam", 0, "I1", {0, 1}, i0},  {false, "root.CAM.i1", 0, kNone, {0}, i0},
        {true, "Cam", 0, "I1", {0, 1}, i0},       {false, "cam.I1", 0, kNone, {0}, i0},
        {true, "ROOT.Cam", -4, kNone, {0}, i0},   {false, "ROOT.Cam.I0", -1, kNone, {0}, i0},
        {true, "root.image", 0, "I1", {0}, i01},  {false, "IMAGE.I1", 0, kNone, {0}, i0},
        {true, "Root.Image", -4, kNone, {0}, i0}, {false, "Root.Image.I0", -1, kNone, {0}, i0},
    };
    for (bool loaded : {true, false}) {
        for (const GroupStep& step : steps) {
            SCOPED_TRACE(std::string(step.create ? "create " : "delete ") + step.group +
                         (loaded ? " (mappings loaded)" : " (not loaded)"));
            mappings(loaded);
            int err = 99;
            if (step.create)
                EXPECT_EQ(take(cli_createDynamicGroup(step.group, "ImageSource", &opt, &err)),
                          show(step.created));
            else
                cli_deleteGroup(step.group, &opt, &err);
            EXPECT_EQ(err, step.err);
            EXPECT_EQ(example->instances(), step.cam);

            std::vector<std::string> image;
            GroupContext* ctx = legacy_cli_getChildGroupsInGroup("root.Image", &opt, &err);
            ASSERT_NE(ctx, nullptr);
            for (int guard = 0; guard < 100; ++guard) {
                legacy_cli_getChildGroupInGroup(ctx, &opt, &err);
                if (err != 0 || ctx->atEnd)
                    break;
                image.emplace_back(ctx->childName);
            }
            legacy_cli_cleanupGroupContext(ctx);
            EXPECT_EQ(image, step.image);
        }
    }
}

TEST_F(Spelling, CreateAndDeleteOfAMappedGroupAskForTheirOwnRights)
{
    Options eve = opt;
    eve.uid = kEve;
    int err = 99;
    EXPECT_EQ(take(cli_createDynamicGroup("root.lens", "unused", &eve, &err)), "L1");
    EXPECT_EQ(err, 0);
    EXPECT_EQ(example->instances(), (std::vector<int>{0, 1}));

    vt::harness::GlibLogCapture log;
    err = 99;
    cli_deleteGroup("root.Lens.L1", &eve, &err);
    EXPECT_EQ(err, -5);
    EXPECT_TRUE(log.contains(G_LOG_LEVEL_WARNING, "Authorization failure: client with UID=1002 "
                                                  "is not allowed to delete group 'root.Lens.L1'"));
    EXPECT_EQ(example->instances(), (std::vector<int>{0, 1}));

    err = 99;
    cli_deleteGroup("LENS.l1", &opt, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(example->instances(), std::vector<int>{0});
}

} // namespace
