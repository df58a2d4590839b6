// The registry's searches over mapping files read from the sandbox's mapping directories: lookups
// of legacy names, dynamic group nodes, which files are read and which definition wins, the
// name listings (instance numbers from a byte-exact cache service), the pass-through requests
// and the translation of service error codes.
#include "registry_fixture.h"

#include "harness/glib_log_capture.h"

#include <gmock/gmock.h>

#include <climits>
#include <unistd.h>

using namespace vt::harness::cachewire;
using testing::ElementsAre;
using testing::IsEmpty;
using vt::harness::GlibLogCapture;
using vt::harness::kEtcMappingDir;
using vt::harness::kUsrMappingDir;
using vt::test::RegistryTest;
using vt::test::take_sorted;
using vt::test::write_mapping;

namespace {

// The name comes back as a GString that the caller must free. Copying the text into a std::string
// and freeing the GString here lets the tests compare the result directly without leaking it.
std::string full_group(Node* node)
{
    GString* s = node_get_full_group_name(node);
    std::string out = s->str;
    g_string_free(s, TRUE);
    return out;
}

// Holds the registry lock while a test looks at pointers into the tree.
struct Locked {
    // Unlocking is left to the destructor because a failed ASSERT_ returns from the test body
    // early; the lock must still be given up before TearDown runs.
    Locked() { legacymapping_lock(); }
    ~Locked() { legacymapping_unlock(); }
};

// Only digits at the very end count: "A1B" keeps its whole name with index -1, while "123" leaves
// an empty stem. Leading zeros are lost in the number, so "I007" gives "I" and 7, the same answer
// as "I7" would.
TEST(RegistryNames, TrailingDigitsAreCutOffAndRead)
{
    struct Row {
        const char* name;
        const char* stem;
        int index;
    } rows[] = {
        {"I12", "I", 12},
        {"root.Image.I0", "root.Image.I", 0},
        {"Network", "Network", -1},
        {"", "", -1},
        {"123", "", 123},
        {"I007", "I", 7},
        {"A1B", "A1B", -1},
        {"I2147483647", "I", INT_MAX},
        // Too large for an int: saturates rather than wrapping to some other instance.
        {"I99999999999999999999", "I", INT_MAX},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // No row expects -99, so a call that forgets to write the index fails, also in the rows
        // that expect -1 for a name without digits.
        int index = -99;
        // The stem is a new string even when nothing was cut off, so each row frees it.
        char* stem = legacymapping_get_legacy_group_name_no_index(row.name, &index);
        EXPECT_STREQ(stem, row.stem);
        EXPECT_EQ(index, row.index);
        g_free(stem);
    }
    // A caller that wants only the stem may pass no place for the index.
    char* stem = legacymapping_get_legacy_group_name_no_index("I3", nullptr);
    EXPECT_STREQ(stem, "I");
    g_free(stem);
    // Works on the text alone: the tree is not loaded for it.
    EXPECT_EQ(legacymapping_is_initialized(), 0);
}

// Two codes have a meaning of their own, 101 (-4) and 103 (-8); the other rows all give -1. The
// row with -4 shows that a number which is already a library code is not passed through: it
// becomes -1 as well.
TEST(RegistryNames, ServiceErrorCodesBecomeLibraryCodes)
{
    struct Row {
        int code;
        int expected;
    } rows[] = {{101, -4}, {103, -8}, {100, -1}, {102, -1}, {1, -1}, {0, -1}, {-4, -1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        // The error domain and message are the same in each row, so the code alone makes the
        // difference between the answers.
        GError* error =
            g_error_new_literal(g_quark_from_static_string("LegacyError"), row.code, "x");
        EXPECT_EQ(legacymapping_dbus_error_to_vantrel(error), row.expected);
        g_error_free(error);
    }
    // No error object at all gives the general code -1, not a success value.
    EXPECT_EQ(legacymapping_dbus_error_to_vantrel(nullptr), -1);
}

TEST_F(RegistryTest, LegacyNamesFindTheirMappingsOnFirstUse)
{
    write_mapping(kUsrMappingDir, "example.xml", vt::test::example_mapping_file());
    // Writing a mapping file loads nothing. The test makes no explicit init call, so the 1
    // expected after the loop shows that using the registry loaded the tree.
    EXPECT_EQ(legacymapping_is_initialized(), 0);

    // A name that does not begin with "root." gets that prefix. Below the root, group and key
    // match without regard to case, yet the mapping found reports the spelling of its file:
    // "root.network.hostname" gives "HostName". I0, I7 and I12 all lead to the one node
    // root.Image.I; whether such an instance exists is not asked. A name that ends at a group is
    // no parameter and finds nothing.
    struct Row {
        const char* name;
        const char* key;   // nullptr: not mapped
        const char* group; // full name of the mapping's node
    } rows[] = {
        {"root.Network.HostName", "HostName", "root.Network"},
        {"Network.HostName", "HostName", "root.Network"},
        {"root.network.hostname", "HostName", "root.Network"},
        {"Root.Network.HostName", nullptr, nullptr}, // becomes root.Root.Network.HostName
        {"root.Image.I0.Rotation", "Rotation", "root.Image.I"},
        {"root.Image.I7.Rotation", "Rotation", "root.Image.I"},
        {"Image.I12.mirror", "Mirror", "root.Image.I"},
        {"root.Image.I.Rotation", "Rotation", "root.Image.I"},
        {"root.Network", nullptr, nullptr},
        {"root.Image.I0", nullptr, nullptr},
        {"root", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"root.Network.HostName.More", nullptr, nullptr},
        {"root.Network.Missing", nullptr, nullptr},
    };
    Locked lock;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Mapping* m = legacymapping_lookup(row.name);
        if (!row.key) {
            EXPECT_EQ(m, nullptr);
            continue;
        }
        // The checks below dereference the mapping, so a miss has to end the test here.
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(mapping_get_name(m), row.key);
        EXPECT_EQ(full_group(mapping_get_parent_node(m)), row.group);
    }
    EXPECT_EQ(legacymapping_is_initialized(), 1);
    EXPECT_EQ(legacymapping_lookup(nullptr), nullptr);
}

// Both groups have a parameter called Volume, so the key cannot tell which group answered. The
// second file gives its property another name, VolumeOne, for that purpose.
TEST_F(RegistryTest, DigitsAreRemovedFromAnyGroupComponentButAnExactNameWins)
{
    write_mapping(kUsrMappingDir, "a.xml", vt::test::group_file("root.Audio", "Volume"));
    write_mapping(kUsrMappingDir, "b.xml",
                  vt::test::group_file("root.Audio1", "Volume", "VolumeOne"));
    Locked lock;
    // "Audio1" exists as written and is taken before its stem is tried. Were the digits cut first,
    // this would find the Volume of root.Audio.
    Mapping* exact = legacymapping_lookup("root.Audio1.Volume");
    ASSERT_NE(exact, nullptr);
    EXPECT_STREQ(property_get_name(mapping_get_property(exact)), "VolumeOne");
    // There is no group "Audio2", so the component is tried again as "Audio". This shows that the
    // digit rule is not limited to dynamic groups.
    Mapping* stripped = legacymapping_lookup("root.Audio2.Volume");
    ASSERT_NE(stripped, nullptr);
    EXPECT_EQ(full_group(mapping_get_parent_node(stripped)), "root.Audio");
}

TEST_F(RegistryTest, DynamicNodesAreFoundFromGroupAndInstanceNames)
{
    write_mapping(kUsrMappingDir, "example.xml", vt::test::example_mapping_file());
    {
        // The inner block ends the lock before the cleanup that follows it. Node pointers obtained
        // in here belong to the tree that the cleanup drops, so they must not be carried out of
        // the block.
        Locked lock;
        // A group with exactly one child is answered with that child, so root.Image gives
        // root.Image.I. "I3" reaches the same node through its stem, and root.Image.I, having no
        // child groups, is returned itself.
        for (const char* name : {"root.Image", "root.Image.I3", "image.i3", "root.Image.I"}) {
            SCOPED_TRACE(name);
            Node* node = legacymapping_get_dyn_node_from_legacy_name(name);
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(full_group(node), "root.Image.I");
            // The list method is what the instance numbers are later asked through, so the node
            // found must be the one that has it, not its parent.
            EXPECT_NE(node_get_list_method(node), nullptr);
        }
        // The root has two children here, so it is its own answer.
        Node* root = legacymapping_get_dyn_node_from_legacy_name("root");
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(full_group(root), "root");
        EXPECT_EQ(legacymapping_get_dyn_node_from_legacy_name("root.Nothing"), nullptr);
        EXPECT_EQ(legacymapping_get_dyn_node_from_legacy_name(nullptr), nullptr);
    }

    // With a single group below the root, "root" gives that group.
    legacymapping_cleanup();
    // The tree was dropped just before, so the next use reads the directory again. Both steps are
    // needed: the old tree would still answer from example.xml, and the old file would bring back
    // the second child of the root.
    vt::test::clear_dir(kUsrMappingDir);
    write_mapping(kUsrMappingDir, "net.xml", vt::test::group_file("root.Network", "HostName"));
    Locked lock;
    Node* only = legacymapping_get_dyn_node_from_legacy_name("root");
    ASSERT_NE(only, nullptr);
    EXPECT_EQ(full_group(only), "root.Network");
    // "ROOT" is not the root's name byte for byte: it becomes root.ROOT, which is not there.
    EXPECT_EQ(legacymapping_get_dyn_node_from_legacy_name("ROOT"), nullptr);
}

// Both directories describe root.Network and their contents merge into one node, under opposite
// rules. For a parameter the first definition read stays; for a group method the last one read
// replaces the earlier. With the system directory read first, HostName keeps SystemHostName while
// the sync method comes from local.svc. Equal file names do not make one net.xml hide the other.
TEST_F(RegistryTest, SystemParametersWinAndWritableGroupMethodsWin)
{
    write_mapping(
        kUsrMappingDir, "net.xml",
        vt::test::group_file("root.Network", "HostName", "SystemHostName",
                             "<syncmethod dbus=\"system.svc\" object=\"/s\" name=\"Save\"/>"));
    write_mapping(
        kEtcMappingDir, "net.xml",
        vt::test::group_file("root.Network", "HostName", "LocalHostName",
                             "<syncmethod dbus=\"local.svc\" object=\"/l\" name=\"Save\"/>"));
    // A parameter that the system files lack is added to their group, so the writable directory
    // can extend a group though it cannot redefine its parameters.
    write_mapping(kEtcMappingDir, "extra.xml", vt::test::group_file("root.Network", "DomainName"));
    // The warning about the duplicate is logged while the tree loads, so the capture has to be in
    // place before the registry is first used.
    GlibLogCapture logs;
    Locked lock;
    Mapping* host = legacymapping_lookup("root.Network.HostName");
    ASSERT_NE(host, nullptr);
    EXPECT_STREQ(property_get_name(mapping_get_property(host)), "SystemHostName");
    // The method is reached through the parent of the mapping just checked, which proves that the
    // system parameter and the local method sit on the same node.
    Method* sync = node_get_sync_method(mapping_get_parent_node(host));
    ASSERT_NE(sync, nullptr);
    EXPECT_STREQ(dbus_info_get_name(method_get_dbus_info(sync)), "local.svc");
    EXPECT_NE(legacymapping_lookup("root.Network.DomainName"), nullptr);
    // The writable directory was read second: its HostName is the one turned away.
    EXPECT_EQ(
        logs.count(G_LOG_LEVEL_WARNING, "Parameter 'HostName' already exists, ignoring entry"), 1u);
}

// Each file defines one parameter named after its own case, all in the same group root.Files. A
// lookup of that parameter therefore tells whether that particular file was read.
TEST_F(RegistryTest, OnlyRegularFilesNamedDotXmlAreRead)
{
    // The target has no ".xml" ending, so it is the name of the link that admits it, while the
    // file type is judged by what the link points to.
    const std::string outside = vt::harness::sandbox().root + "/linked-target";
    vt::harness::write_file(outside, vt::test::group_file("root.Files", "Linked"));
    ASSERT_EQ(symlink(outside.c_str(), (std::string(kUsrMappingDir) + "/linked.xml").c_str()), 0);
    write_mapping(kUsrMappingDir, "plain.xml", vt::test::group_file("root.Files", "Plain"));
    write_mapping(kUsrMappingDir, "upper.XML", vt::test::group_file("root.Files", "Upper"));
    write_mapping(kUsrMappingDir, "backup.xml.bak", vt::test::group_file("root.Files", "Backup"));
    write_mapping(kUsrMappingDir, "noext", vt::test::group_file("root.Files", "NoExt"));
    // The directory passes the test of the name but is not a regular file. The file inside it
    // shows that the search does not descend either.
    std::filesystem::create_directory(std::string(kUsrMappingDir) + "/dir.xml");
    write_mapping(kUsrMappingDir, "dir.xml/inner.xml", vt::test::group_file("root.Files", "Inner"));
    write_mapping(kEtcMappingDir, "local.xml", vt::test::group_file("root.Files", "Local"));

    struct Row {
        const char* name;
        bool mapped;
    } rows[] = {{"root.Files.Linked", true},  {"root.Files.Plain", true},
                {"root.Files.Local", true},   {"root.Files.Upper", false},
                {"root.Files.Backup", false}, {"root.Files.NoExt", false},
                {"root.Files.Inner", false}};
    // Opened before the first lookup so that it covers the loading, where a message about a
    // skipped file would appear.
    GlibLogCapture logs;
    Locked lock;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(legacymapping_lookup(row.name) != nullptr, row.mapped);
    }
    // Nothing of this is worth a message from the registry.
    EXPECT_THAT(logs.entries(), IsEmpty());
}

// Runs the example mapping against a fake cache service. A test first queues each expected request
// with its reply, then makes the registry call, and ends with expect_exchanges_done(). A request
// that differs in any byte, or one that never comes, fails the test.
class RegistryListings : public RegistryTest {
  protected:
    void SetUp() override
    {
        RegistryTest::SetUp();
        write_mapping(kUsrMappingDir, "example.xml", vt::test::example_mapping_file());
        service = std::make_unique<vt::harness::FakeCacheService>();
    }
    // The reverse of SetUp: the service, created last, goes before the base fixture cleans up.
    void TearDown() override
    {
        service.reset();
        RegistryTest::TearDown();
    }

    // The next instance list request is answered with these numbers.
    void instances(const std::vector<int>& numbers)
    {
        // One call covers one request. A test that lists the dynamic group several times queues a
        // reply before each listing.
        service->expect(vt::test::image_list_request(), {vt::test::instance_list_reply(numbers)});
    }

    // Waiting comes first so that mismatches are read once the queued exchanges are through. The
    // two checks complement each other: one catches requests left out, the other requests with
    // wrong contents.
    void expect_exchanges_done()
    {
        EXPECT_TRUE(service->wait_done());
        EXPECT_THAT(service->mismatches(), IsEmpty());
    }

    // The targets of the example mapping: a property of root.Network, the dynamic group root.Image.
    static std::string network_target()
    {
        // Items 4, 3 and 2 carry the interface, the object path and the service name. Their order
        // matters, as requests are compared byte for byte.
        return text_item(4, "org.example.Network.Config") + text_item(3, "/org/example/Network") +
               text_item(2, "org.example.Network");
    }
    static std::string image_target()
    {
        return text_item(4, vt::test::kLegacyInterface) + text_item(3, vt::test::kImageObject) +
               text_item(2, vt::test::kImageService);
    }

    // The found flag and the list are separate answers: a group can be found and still have no
    // names. Starting from -9 exposes a call that leaves the flag unwritten.
    std::vector<std::string> params(const char* group, int expect_found = 1)
    {
        int found = -9;
        auto out = take_sorted(legacymapping_get_mapping_string_list_for_group(group, &found));
        EXPECT_EQ(found, expect_found) << group;
        return out;
    }

    // Same contract as params(), but for child groups; the group name is added to a failure
    // message because one test calls this many times.
    std::vector<std::string> groups(const char* group, int expect_found = 1)
    {
        int found = -9;
        auto out = take_sorted(legacymapping_get_node_string_list_for_group(group, &found));
        EXPECT_EQ(found, expect_found) << group;
        return out;
    }

    std::unique_ptr<vt::harness::FakeCacheService> service;
};

TEST_F(RegistryListings, ChildGroupsOfADynamicGroupAreItsInstances)
{
    // The numbers of the reply are appended to the full name of the dynamic node, so {4} gives
    // root.Image.I4. The second listing sends a new request instead of reusing the first answer.
    instances({0, 1});
    EXPECT_THAT(groups("root.Image"), ElementsAre("root.Image.I0", "root.Image.I1"));
    instances({4});
    EXPECT_THAT(groups("Image.I"), ElementsAre("root.Image.I4"));
    expect_exchanges_done();

    // An instance has no child groups; static groups list their children; nothing is asked.
    EXPECT_THAT(groups("root.Image.I0"), IsEmpty());
    // Only direct children are listed: root.Image appears, its child root.Image.I does not.
    EXPECT_THAT(groups("root"), ElementsAre("root.Image", "root.Network"));
    EXPECT_THAT(groups("root.Network"), IsEmpty());
    EXPECT_THAT(groups("root.Nothing", 0), IsEmpty());
    // A parameter name lists itself.
    EXPECT_THAT(groups("root.Network.HostName"), ElementsAre("root.Network.HostName"));
    // Still the two requests from the start, so the five listings after them were answered from
    // the tree alone.
    EXPECT_EQ(service->request_count(), 2u);
}

// Parameter names are built from the instances in the reply and the parameters of the dynamic
// node. Two instances with two parameters each give the four names expected for root.Image.
TEST_F(RegistryListings, ParametersOfInstancesCarryTheirNumbers)
{
    instances({0, 1});
    // The request is for the full list even when one instance is named; the names of instance 0
    // are then left out.
    EXPECT_THAT(params("root.Image.I1"),
                ElementsAre("root.Image.I1.Mirror", "root.Image.I1.Rotation"));
    instances({0, 1});
    // Instance 5 is not in the reply, so there are no names, but found stays 1 because the name
    // does match the dynamic group.
    EXPECT_THAT(params("root.Image.I5"), IsEmpty());
    instances({0, 1});
    EXPECT_THAT(params("root.Image"),
                ElementsAre("root.Image.I0.Mirror", "root.Image.I0.Rotation",
                            "root.Image.I1.Mirror", "root.Image.I1.Rotation"));
    // The whole tree: one request for its one dynamic group.
    instances({3});
    EXPECT_THAT(params("root"), ElementsAre("root.Image.I3.Mirror", "root.Image.I3.Rotation",
                                            "root.Network.HostName"));
    expect_exchanges_done();
    EXPECT_EQ(service->request_count(), 4u);

    // Static groups and single parameters need no request.
    EXPECT_THAT(params("root.Network"), ElementsAre("root.Network.HostName"));
    // A single parameter gets the "root." prefix but otherwise keeps the caller's spelling,
    // "hostname", not the "HostName" of the mapping file.
    EXPECT_THAT(params("Network.hostname"), ElementsAre("root.Network.hostname"));
    EXPECT_THAT(params("root.Nothing", 0), IsEmpty());
    EXPECT_EQ(service->request_count(), 4u);

    int found = -9;
    // A null group gives a null list and still writes found as 0. The call after it shows that the
    // found pointer itself may be null.
    EXPECT_EQ(legacymapping_get_mapping_string_list_for_group(nullptr, &found), nullptr);
    EXPECT_EQ(found, 0);
    EXPECT_THAT(
        take_sorted(legacymapping_get_mapping_string_list_for_group("root.Network", nullptr)),
        ElementsAre("root.Network.HostName"));
}

TEST_F(RegistryListings, AFailedInstanceListLeavesTheGroupFoundWithFewerNames)
{
    GlibLogCapture logs;
    // The failure reaches the caller only as an empty list with found still 1; the service's
    // message goes to the log.
    service->expect(vt::test::image_list_request(), {error_reply(101, "image service gone")});
    EXPECT_THAT(groups("root.Image"), IsEmpty());
    EXPECT_EQ(logs.count(G_LOG_LEVEL_WARNING,
                         "Failed to get group list for 'root.Image.I': image service gone"),
              1u);

    // A parameter listing drops the error silently and keeps the static names.
    logs.clear();
    service->expect(vt::test::image_list_request(), {error_reply(7, "busy")});
    // The dynamic group contributes nothing, but the listing goes on to the other groups, and root
    // still counts as found.
    EXPECT_THAT(params("root"), ElementsAre("root.Network.HostName"));
    expect_exchanges_done();
    EXPECT_THAT(logs.entries(), IsEmpty());
}

// The requests are queued in the order in which the calls below make them. In each pair the reply
// carries the same leading number as its request, for example 3 for reading an instance's
// parameter.
TEST_F(RegistryListings, RequestsPassThroughToTheCacheService)
{
    const std::string network = network_target();
    const std::string image = image_target();
    Locked lock;
    Mapping* host = legacymapping_lookup("root.Network.HostName");
    // The 2 in this name only helps to find the shared node root.Image.I. The mapping does not
    // remember it, so the instance is passed again in the calls below and travels as item 15.
    Mapping* rotation = legacymapping_lookup("root.Image.I2.Rotation");
    Node* images = legacymapping_get_dyn_node_from_legacy_name("root.Image");
    ASSERT_TRUE(host && rotation && images);

    service->expect(message(1, int_item(18, 1) + text_item(0, "HostName") + network),
                    {text_reply(1, "camera-1")});
    // Writing differs from reading by the value in item 1: the text "camera-2" is sent as a byte
    // string.
    service->expect(message(2, int_item(18, 1) +
                                   value_item(1, g_variant_new_bytestring("camera-2")) +
                                   text_item(0, "HostName") + network),
                    {message(2, "")});
    service->expect(message(3, text_item(16, "Rotation") + int_item(15, 2) +
                                   text_item(14, "GetConfigurations") +
                                   text_item(10, "GetConfigurationEntry") + image),
                    {text_reply(3, "90")});
    // The caller passes the text "180", but the request must hold the 32-bit integer 180, so the
    // conversion happens before anything is sent.
    service->expect(message(4, value_item(17, g_variant_new_int32(180)) +
                                   text_item(16, "Rotation") + int_item(15, 2) +
                                   text_item(14, "GetConfigurations") +
                                   text_item(11, "SetConfigurationEntry") + image),
                    {message(4, "")});
    // The -1 given by the caller is sent unchanged, and the number of the new instance, 3, comes
    // back in the reply.
    service->expect(message(6, text_item(14, "GetConfigurations") + int_item(15, -1) +
                                   text_item(12, "AddConfiguration") + image),
                    {message(6, value_block(g_variant_new("(i)", 3)))});
    service->expect(message(7, text_item(14, "GetConfigurations") + int_item(15, 3) +
                                   text_item(13, "RemoveConfiguration") + image),
                    {message(7, "")});

    // All six calls share this pointer, so the one check for null near the end covers each of
    // them.
    GError* error = nullptr;
    char* text = nullptr;
    // Must hold before the text is read and freed.
    ASSERT_EQ(legacymapping_get_property(mapping_get_property(host), &text, &error), 1);
    EXPECT_STREQ(text, "camera-1");
    g_free(text);
    EXPECT_EQ(
        legacymapping_set_property(host, mapping_get_property(host), "camera-2", nullptr, &error),
        1);
    text = nullptr;
    ASSERT_EQ(legacymapping_get_dyn_param(rotation, 2, &text, &error), 1);
    EXPECT_STREQ(text, "90");
    g_free(text);
    EXPECT_EQ(legacymapping_set_dyn_param(rotation, 2, "180", &error), 1);
    int created = -9;
    EXPECT_EQ(legacymapping_create_dyn_group(images, -1, &created, &error), 1);
    EXPECT_EQ(created, 3);
    EXPECT_EQ(legacymapping_delete_dyn_group(images, 3, &error), 1);
    EXPECT_EQ(error, nullptr);
    expect_exchanges_done();
}

// Both requests are refused. The calls return 0 and hand over the service's error with its message
// intact; turning its code into a library code is a separate step for the caller.
TEST_F(RegistryListings, FailuresComeBackAsTheServiceSentThemAndTranslateToTheLibrarysCodes)
{
    const std::string image = image_target();
    Locked lock;
    Node* images = legacymapping_get_dyn_node_from_legacy_name("root.Image");
    ASSERT_TRUE(images);
    GError* error = nullptr;
    int created = 3; // a failed create leaves it as it was
    service->expect(message(6, text_item(14, "GetConfigurations") + int_item(15, 5) +
                                   text_item(12, "AddConfiguration") + image),
                    {error_reply(103, "no more instances")});
    service->expect(message(7, text_item(14, "GetConfigurations") + int_item(15, 9) +
                                   text_item(13, "RemoveConfiguration") + image),
                    {error_reply(101, "no such instance")});
    EXPECT_EQ(legacymapping_create_dyn_group(images, 5, &created, &error), 0);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->message, "no more instances");
    // Code 103 becomes -8 here, and 101 from the failed delete becomes -4.
    EXPECT_EQ(legacymapping_dbus_error_to_vantrel(error), -8);
    EXPECT_EQ(created, 3);
    // Frees the error and resets the pointer to null, as GLib requires before the same pointer is
    // passed to another call.
    g_clear_error(&error);
    EXPECT_EQ(legacymapping_delete_dyn_group(images, 9, &error), 0);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(legacymapping_dbus_error_to_vantrel(error), -4);
    g_clear_error(&error);
    expect_exchanges_done();
}

} // namespace
