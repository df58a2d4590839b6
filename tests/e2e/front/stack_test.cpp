// The cli_* calls over the whole stack: a private dbus-daemon with the example configuration
// service on it, the real valstashd in front of it, the real vantreld serving
// examples/device.defs, and a mapping file that moves root.Example and the dynamic group
// root.Cam.I to the example service.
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

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using testing::Contains;
using testing::ElementsAre;
using vt::test::kExampleInterface;
using vt::test::kExampleName;
using vt::test::kExamplePath;
using vt::test::kGroupPath;
using vt::test::kLegacyInterface;

namespace {

// Used for the one write that must be refused. The number also appears as UID=1002 in the expected
// warning text, so the two have to change together.
constexpr unsigned kEve = 1002;

// Builds one self-closing element of the dynamic group. The bus name, object and interface are the
// same for all five methods, so just the tag and the method name vary. Nothing is escaped, so both
// arguments must be plain XML attribute text.
std::string method(const char* element, const char* name)
{
    return std::string("<") + element + " dbus=\"" + kExampleName + "\" object=\"" + kGroupPath +
           "\" interface=\"" + kLegacyInterface + "\" name=\"" + name + "\"/>";
}

std::string mapping_file()
{
    // Left open after the interface attribute: each parameter below appends its own name attribute
    // and closes the tag.
    const std::string property = std::string("dbus=\"") + kExampleName + "\" object=\"" +
                                 kExamplePath + "\" interface=\"" + kExampleInterface + "\"";
    return "<mappings>\n"
           "  <group name=\"root.Example\">\n"
           "    <parameter name=\"HostName\"><property " +
           property +
           " name=\"HostName\"><type type=\"string\"/>"
           "</property><legacyoptions><legacyoption name=\"accessControl\" "
           "value=\":1\"/></legacyoptions></parameter>\n"
           "    <parameter name=\"Port\"><property " +
           property +
           " name=\"Port\"><type type=\"int\"/>"
           "</property><legacyoptions><legacyoption name=\"accessControl\" value=\"admin:3;:1\"/>"
           "</legacyoptions></parameter>\n"
           "  </group>\n"
           "  <dynamicgroup name=\"root.Cam.I\">\n    " +
           method("listmethod", "GetConfigurations") + method("addmethod", "AddConfiguration") +
           method("removemethod", "RemoveConfiguration") +
           method("getmethod", "GetConfigurationEntry") +
           method("setmethod", "SetConfigurationEntry") +
           "\n    <legacyoptions><legacyoption name=\"accessControl\" "
           "value=\":f\"/></legacyoptions>\n"
           "    <parameter name=\"Rotation\"><type type=\"int\"/></parameter>\n"
           "    <parameter name=\"Name\"><type type=\"string\"/></parameter>\n"
           "  </dynamicgroup>\n"
           "</mappings>\n";
}

class FrontStack : public vt::harness::AccountsTest {
  protected:
    // The order matters: the bus comes before the service on it, the mapping file before
    // valstashd, and the client side last, once both daemons have reported ready. A failed ASSERT
    // leaves this function early and skips the test body, but TearDown still runs, with the later
    // members null.
    void SetUp() override
    {
        // Eve's only group is users, and no admin group exists here, so she cannot match the admin
        // part of Port's accessControl.
        vt::harness::write_passwd({{"root", 0, 0}, {"eve", kEve, 100}});
        vt::harness::write_group({{"root", 0, {}}, {"users", 100, {}}});
        bus = std::make_unique<vt::harness::DbusSession>();
        ASSERT_TRUE(bus->ready()) << bus->error();
        example = std::make_unique<vt::test::ExampleService>(bus->address());
        ASSERT_TRUE(example->ready());
        // valstashd forwards what the mapping files declare when it starts.
        vt::harness::write_file(mapping_path(), mapping_file());
        valstashd = vt::harness::Process::start_daemon({vt::harness::binary_path("valstashd")},
                                                       {bus->env()});
        ASSERT_TRUE(valstashd);
        ASSERT_TRUE(valstashd->wait_ready());
        vantreld =
            std::make_unique<vt::test::Daemon>(std::vector<std::string>{vt::test::device_defs()});
        ASSERT_TRUE(vantreld->ready()) << vantreld->output();
        ASSERT_NE(cli_init_legacymapping(0, 1, 0), nullptr);
        cli_resetOptions(&opt);
    }
    // Takes the stack down from the client side inwards. valstashd is checked while the service
    // and the bus are still up, so losing them cannot disturb its exit. The null check covers a
    // SetUp that stopped early, and removing a mapping file that was never written is no error.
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
        return std::string(vt::harness::kUsrMappingDir) + "/stack.xml";
    }

    // A null result becomes the text "<null>", because a std::string must not be built from a null
    // pointer and a failed comparison then prints something readable.
    std::string get(const char* name, int* err)
    {
        char* v = cli_getCustomParam(name, &opt, err);
        std::string s = v ? v : "<null>";
        g_free(v);
        return s;
    }
    // Works on a copy of the options, so the uid of one call does not carry over to the next. err
    // starts at 99, so a call that never reports a result is not taken for success.
    int set(const char* name, const char* value, unsigned uid = 0)
    {
        Options o = opt;
        o.uid = uid;
        int err = 99;
        cli_setCustomParam(name, value, &o, &err);
        return err;
    }
    // Collects the names of a group until an error or the end; a null context gives an empty list.
    // err is dereferenced in the loop and must not be null.
    std::vector<std::string> params(const char* group, int* err)
    {
        std::vector<std::string> out;
        GroupContext* ctx = cli_getParamsInGroup(group, &opt, err);
        // The bound stops a context that never reaches its end from hanging the test; a longer
        // group would be cut at 1000 names.
        for (int guard = 0; ctx && guard < 1000; ++guard) {
            // The end is known only after a fetch, so atEnd is tested before paramName is read.
            // Otherwise the last round would add a name that is not there.
            cli_getParamInGroup(ctx, &opt, err);
            if (*err != 0 || ctx->atEnd)
                break;
            out.emplace_back(ctx->paramName);
        }
        cli_cleanupGroupContext(ctx);
        return out;
    }

    // Declared in start order, so that implicit destruction, which runs backwards, also ends the
    // daemons before the bus.
    std::unique_ptr<vt::harness::DbusSession> bus;
    std::unique_ptr<vt::test::ExampleService> example;
    std::unique_ptr<vt::harness::Process> valstashd;
    std::unique_ptr<vt::test::Daemon> vantreld;
    Options opt{};
};

// The steps build on each other: Port is set to 8080 once, two refused writes follow, and the list
// at the end must still show 8080.
TEST_F(FrontStack, MappedValuesAreReadAndWrittenInTheServiceBesideLegacyOnes)
{
    int err = 99;
    EXPECT_EQ(get("root.Example.HostName", &err), "camera");
    EXPECT_EQ(err, 0);
    EXPECT_EQ(get("root.Network.HostName", &err), "camera-0001")
        << "unmapped names still reach vantreld";

    EXPECT_EQ(set("root.Example.Port", "8080"), 0);
    // Asks the service itself rather than the cli_* calls, which proves that the write arrived
    // there. The caller owns the returned reference.
    GVariant* port = example->value("Port");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(g_variant_get_int32(port), 8080);
    g_variant_unref(port);
    EXPECT_EQ(get("root.Example.Port", &err), "8080");
    // Port is declared as int, so text that is no number is refused with -6; the missing right
    // below gives -5 instead.
    EXPECT_EQ(set("root.Example.Port", "eighty"), -6);
    {
        // The capture lives in its own block and so covers just this one write.
        vt::harness::GlibLogCapture log;
        EXPECT_EQ(set("root.Example.Port", "81", kEve), -5);
        EXPECT_TRUE(log.contains(G_LOG_LEVEL_WARNING,
                                 "Authorization failure: client with UID=1002 is not "
                                 "allowed to set parameter 'root.Example.Port'"));
    }

    // The returned 7 is the six letters of "camera" plus the terminating NUL, which fits the 8
    // bytes.
    char buf[8];
    EXPECT_EQ(cli_getCustomParamToBuf("root.Example.HostName", &opt, &err, buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "camera");

    // The tree and the text made from it are separate allocations, and each is released in its own
    // way.
    Data* tree = cli_getComplexParam("root.Example.HostName", &opt, &err);
    ASSERT_NE(tree, nullptr);
    char* text = drep_getStringFromCustom(tree, nullptr);
    EXPECT_STREQ(text, "camera");
    g_free(text);
    drep_recursiveClearData(tree);

    // The option comes back exactly as the mapping file spells it.
    char* option = cli_getParamOption("root.Example.Port", "accessControl", nullptr, &err);
    EXPECT_STREQ(option, "admin:3;:1");
    g_free(option);

    NameValueList* list = cli_getNameValueList("root.Example", &opt, &err);
    ASSERT_NE(list, nullptr);
    // Byte 1 separates the name=value pairs. The hex escape ends at the r of root because r is no
    // hex digit; a name starting with a to f or a digit would be swallowed by it.
    EXPECT_STREQ(list->buffer, "Aroot.Example.HostName=camera\x01root.Example.Port=8080");
    cli_cleanupNameValueList(list);
}

// Follows one instance through its life: the service starts with instance 0, gains 1, and is back
// to 0 alone at the end.
TEST_F(FrontStack, DynamicGroupInstancesAreMadeListedAndRemovedInTheService)
{
    int err = 99;
    // ElementsAre checks the order too: Name comes first although the mapping file declares
    // Rotation before it.
    EXPECT_THAT(params("root.Cam", &err), ElementsAre("root.Cam.I0.Name", "root.Cam.I0.Rotation"));

    // The result is the bare instance name "I1", while the later calls need the full root.Cam.I1.
    // The caller frees it.
    char* created = cli_createDynamicGroup("root.Cam", "unused", &opt, &err);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(err, 0);
    EXPECT_STREQ(created, "I1");
    g_free(created);
    EXPECT_THAT(example->instances(), ElementsAre(0, 1));

    EXPECT_EQ(set("root.Cam.I1.Rotation", "90"), 0);
    EXPECT_EQ(get("root.Cam.I1.Rotation", &err), "90");
    EXPECT_THAT(params("root.Cam", &err), Contains("root.Cam.I1.Rotation"));

    // Earlier calls have written to err, so it is set to 99 again; otherwise a delete that
    // reported nothing could pass on an old 0.
    err = 99;
    cli_deleteGroup("root.Cam.I1", &opt, &err);
    EXPECT_EQ(err, 0);
    EXPECT_THAT(example->instances(), ElementsAre(0));

    // The legacy dynamic group is untouched by all this.
    EXPECT_THAT(params("root.Image.I0", &err), Contains("root.Image.I0.Name"));
}

} // namespace
