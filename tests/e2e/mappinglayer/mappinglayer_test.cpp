// The mapping layer: routing between the real vantreld (examples/device.defs) and mapped
// parameters served by the byte-exact fake cache service, access checks on sandboxed accounts,
// write-only masking, error translation, listings, groups and sync.
#include <vantrel/auth.h>
#include <vantrel/cache.h>
#include <vantrel/datarep.h>
#include <vantrel/legacy.h>
#include <vantrel/mappinglayer.h>
#include <vantrel/registry.h>

#include "mappinglayer/mappinglayer_internal.h"
#include "migrationwarning/migration_warning.h"
#include "registry/registry_internal.h"

#include "harness/accounts.h"
#include "harness/fake_cache_service.h"
#include "harness/glib_log_capture.h"
#include "harness/sandbox.h"
#include "harness/syslog_capture.h"
#include "harness/vantreld_daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace vt::harness::cachewire;
using testing::ElementsAre;
using testing::IsEmpty;
using vt::harness::CacheExchange;
using vt::harness::FakeCacheService;
using vt::harness::GlibLogCapture;
using vt::harness::SyslogCapture;

namespace vt::harness {
// Lets GoogleMock print a log entry in failure messages. It is found by argument-dependent lookup,
// so it has to stand in the namespace of GlibLogEntry.
void PrintTo(const GlibLogEntry& e, std::ostream* os)
{
    *os << e.level << ":" << e.message;
}
} // namespace vt::harness

namespace {

constexpr unsigned kWarn = G_LOG_LEVEL_WARNING;
constexpr unsigned kAlice = 1000; // admin
constexpr unsigned kBob = 1001;   // operator
constexpr unsigned kEve = 1002;   // no listed group

const char* const kNetService = "org.example.Network";
const char* const kNetObject = "/org/example/Network";
const char* const kNetInterface = "org.example.Network.Config";

// A string parameter of the network service. With empty options the legacyoptions element is left
// out altogether, which is how Bare comes to have no access text.
std::string param(const std::string& name, const std::string& options)
{
    return "    <parameter name=\"" + name + "\" cacheable=\"true\"><property dbus=\"" +
           kNetService + "\" object=\"" + kNetObject + "\" interface=\"" + kNetInterface +
           "\" name=\"" + name + "\"><type type=\"string\"/></property>" +
           (options.empty() ? "" : "<legacyoptions>" + options + "</legacyoptions>") +
           "</parameter>\n";
}

std::string opt(const std::string& name, const std::string& value)
{
    return "<legacyoption name=\"" + name + "\" value=\"" + value + "\"/>";
}

// HostName is known to the daemon as well, the Video names to the mappings alone. The options
// cover a readable name with writers in admin, a masked one, one whose type merely begins with
// writeonly, and one with no options. The five methods give neither interface nor name, so the
// requests for them show the defaults the loader fills in.
std::string mapping_file()
{
    return "<mappings>\n  <group name=\"root.Network\">\n" +
           param("HostName", opt("accessControl", "admin:3;:1")) +
           "  </group>\n  <group name=\"root.Video\">\n" +
           param("Title", opt("accessControl", "admin:3;:1")) +
           param("Secret", opt("type", "writeonly:hidden") + opt("accessControl", ":3")) +
           param("Key", opt("type", "writeonlyx") + opt("accessControl", ":1")) +
           param("Bare", "") + R"(  </group>
  <dynamicgroup name="root.Image.I">
    <listmethod dbus="org.example.Image" object="/org/example/Image"/>
    <addmethod dbus="org.example.Image" object="/org/example/Image"/>
    <removemethod dbus="org.example.Image" object="/org/example/Image"/>
    <getmethod dbus="org.example.Image" object="/org/example/Image"/>
    <setmethod dbus="org.example.Image" object="/org/example/Image"/>
    <legacyoptions>)" +
           opt("accessControl", "admin:f;operator:1") +
           R"(</legacyoptions>
    <parameter name="Rotation"><type type="int"/>
      <legacyoptions>)" +
           opt("accessControl", "admin:3;operator:1") + R"(</legacyoptions></parameter>
  </dynamicgroup>
</mappings>
)";
}

// The fake compares requests byte for byte, so the order of the items here is part of the
// expectation: interface, object, service.
std::string net_items()
{
    return text_item(4, kNetInterface) + text_item(3, kNetObject) + text_item(2, kNetService);
}

// The interface is the default one, since the mapping file names none for the Image methods.
std::string image_items()
{
    return text_item(4, "com.trelk.Configuration.Legacy") + text_item(3, "/org/example/Image") +
           text_item(2, "org.example.Image");
}

std::string get_request(const std::string& property)
{
    return message(1, int_item(18, 1) + text_item(0, property) + net_items());
}

// The value travels as a byte string with its terminator, although the mapping declares the type
// string.
std::string set_request(const std::string& property, const std::string& value)
{
    return message(2, int_item(18, 1) + value_item(1, g_variant_new_bytestring(value.c_str())) +
                          text_item(0, property) + net_items());
}

// Carries the list method beside the get method, both under their default names, and the instance
// index taken from the parameter name.
std::string dyn_get_request(int index)
{
    return message(3, text_item(16, "Rotation") + int_item(15, index) +
                          text_item(14, "GetConfigurations") +
                          text_item(10, "GetConfigurationEntry") + image_items());
}

// Unlike set_request this sends a typed value: Rotation is declared int, so the caller's text has
// to be turned into an int32 before it is sent.
std::string dyn_set_request(int index, int value)
{
    return message(4, value_item(17, g_variant_new_int32(value)) + text_item(16, "Rotation") +
                          int_item(15, index) + text_item(14, "GetConfigurations") +
                          text_item(11, "SetConfigurationEntry") + image_items());
}

// An instance of -1 stands for a create in which the caller asked for no particular number.
std::string create_request(int instance)
{
    return message(6, text_item(14, "GetConfigurations") + int_item(15, instance) +
                          text_item(12, "AddConfiguration") + image_items());
}

std::string delete_request(int instance)
{
    return message(7, text_item(14, "GetConfigurations") + int_item(15, instance) +
                          text_item(13, "RemoveConfiguration") + image_items());
}

// The list method goes under item 5 here, not under 14 as in the other dynamic requests.
std::string image_list_request()
{
    return message(5, text_item(5, "GetConfigurations") +
                          text_item(4, "com.trelk.Configuration.Legacy") +
                          text_item(3, "/org/example/Image") + text_item(2, "org.example.Image"));
}

// Request and reply have the same number and an empty body, so their bytes are equal.
const std::string kSyncRequest = message(8, "");
const std::string kSyncReply = message(8, "");

// Takes ownership of a returned string; null becomes "<null>", which differs from an empty one.
std::string take(char* s)
{
    std::string out = s ? s : "<null>";
    g_free(s);
    return out;
}

// Copies the names out and then frees the list together with its strings. Sorting is for listings
// whose order is not defined.
std::vector<std::string> take_list(GList* list, bool sort = false)
{
    std::vector<std::string> out;
    for (GList* l = list; l; l = l->next)
        out.emplace_back(static_cast<const char*>(l->data));
    g_list_free_full(list, g_free);
    if (sort)
        std::sort(out.begin(), out.end());
    return out;
}

// The strings are duplicated because the listing iterator releases its lists with their contents;
// a literal in the list could not be freed.
GList* make_list(std::vector<std::string> names)
{
    GList* list = nullptr;
    for (const auto& n : names)
        list = g_list_append(list, g_strdup(n.c_str()));
    return list;
}

// Runs the real daemon for each test and starts the fake cache on demand. SetUp leaves the
// mappings unloaded, because routing differs between the two states: unloaded, the daemon is asked
// first; loaded, the lookup decides. A test picks the second by calling load().
class MappingLayerTest : public vt::harness::AccountsTest {
  protected:
    void SetUp() override
    {
        vt::harness::write_passwd(
            {{"root", 0, 0}, {"alice", kAlice, 100}, {"bob", kBob, 100}, {"eve", kEve, 100}});
        vt::harness::write_group({{"root", 0, {}},
                                  {"users", 100, {}},
                                  {"admin", 2000, {"alice"}},
                                  {"operator", 2001, {"bob"}}});
        // Mappings, cache connection and account state live in the process, not in the fixture, so
        // leftovers from before must go once the new account files stand.
        auth_cleanup();
        reset_registry();
        // A video.xml in the other mapping directory must not stand beside the one written next.
        std::filesystem::remove_all(std::string(vt::harness::kEtcMappingDir) + "/video.xml");
        vt::harness::write_file(std::string(vt::harness::kUsrMappingDir) + "/video.xml",
                                mapping_file());
        daemon_ =
            std::make_unique<vt::test::Daemon>(std::vector<std::string>{vt::test::device_defs()});
        ASSERT_TRUE(daemon_->ready()) << daemon_->output();
        legacy_cli_resetOptions(&opt_);
        // The syslog capture is shared by the whole process, and the report counts below need it
        // to start empty.
        SyslogCapture::get().clear();
    }
    void TearDown() override
    {
        // Closes the client's cache connection before the fake it leads to is destroyed.
        mappinglayer_cleanup();
        cache_.reset();
        daemon_.reset();
        reset_registry();
        auth_cleanup();
        AccountsTest::TearDown();
    }
    // Returns to the unloaded state in mid-test as well: the next call asks the daemon first
    // again.
    static void reset_registry()
    {
        vt::registry::reset_process_state();
        valstash_close_socket();
    }
    // The fake cache service, started on first use.
    FakeCacheService& cache()
    {
        // Some tests call this merely to have the fake listening, so that a count of 0 means no
        // request was sent. The test for an absent service must not call it at all.
        if (!cache_)
            cache_ = std::make_unique<FakeCacheService>();
        return *cache_;
    }
    // The lookup itself reads the mapping files. A failing ASSERT leaves this helper, not the
    // calling test.
    void load() { ASSERT_NE(legacymapping_lookup("root.Video.Title"), nullptr); }
    // Waits for the expected exchanges before looking at mismatches, as the last one might
    // otherwise still be under way.
    void expect_done()
    {
        EXPECT_TRUE(cache().wait_done());
        EXPECT_THAT(cache().mismatches(), IsEmpty());
    }
    Options as(unsigned uid)
    {
        Options o = opt_;
        o.uid = uid;
        return o;
    }
    // value starts as an invalid pointer, so a call that forgot to set it would not pass for one
    // that returned null. o is a copy and leaves the caller's options alone.
    std::string get(const char* name, int* err, int* result, Options o)
    {
        char* value = reinterpret_cast<char*>(1);
        *result = mappinglayer_get_custom_param(name, &value, &o, err);
        return take(value);
    }

    // What GLib logged at warning level or above (its own debug messages aside).
    std::vector<vt::harness::GlibLogEntry> warnings() const
    {
        // GLib's levels are bits in falling severity: error 4, critical 8 and warning 16 pass the
        // comparison, message 32 and above do not.
        std::vector<vt::harness::GlibLogEntry> out;
        for (auto& e : logs_.entries())
            if (e.level <= G_LOG_LEVEL_WARNING)
                out.push_back(e);
        return out;
    }

    std::unique_ptr<vt::test::Daemon> daemon_;
    std::unique_ptr<FakeCacheService> cache_;
    Options opt_{};
    // Captures from construction on, so it also holds what SetUp caused to be logged.
    GlibLogCapture logs_;
};

TEST_F(MappingLayerTest, UnloadedMappingsLetTheDaemonAnswerFirst)
{
    // Started without any expectation, so the count of 0 further down shows that the service was
    // left out.
    cache();
    int err = 99, result = -1;
    // Mapped as well, but the daemon holds it: one legacy request, no mapping file read.
    EXPECT_EQ(get("root.Network.HostName", &err, &result, opt_), "camera-0001");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(legacymapping_is_initialized(), 0);
    Options o = opt_;
    err = 99;
    // The write takes the daemon too; reading "cam-2" back shows that it arrived there and loaded
    // no mappings.
    EXPECT_EQ(mappinglayer_set_custom_param("root.Network.HostName", "cam-2", &o, &err), 1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(get("root.Network.HostName", &err, &result, opt_), "cam-2");
    EXPECT_EQ(legacymapping_is_initialized(), 0);
    EXPECT_EQ(cache().request_count(), 0u);

    // The daemon does not know it: the lookup loads the mappings and the service answers.
    cache().expect(get_request("Title"), {text_reply(1, "Lobby")});
    EXPECT_EQ(get("root.Video.Title", &err, &result, opt_), "Lobby");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(legacymapping_is_initialized(), 1);
    expect_done();

    // A set the daemon refuses falls back to the mapped write as well, reported as a migrated
    // parameter.
    reset_registry();
    cache().expect(set_request("Key", "k"), {message(2, "")});
    err = 99;
    EXPECT_EQ(mappinglayer_set_custom_param("root.Video.Key", "k", &o, &err), 1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(legacymapping_is_initialized(), 1);
    expect_done();
    // Syslog lines arrive with a delay, hence the wait. The client name in the report is glibc's
    // program_invocation_name.
    EXPECT_TRUE(SyslogCapture::get().wait_for(
        "Dornafied parameter used through libvantrel (Client:" +
        std::string(program_invocation_name) +
        " Parameter:root.Video.Key) Please use it through its DBus service"));
    reset_registry();
    err = 99;
    // Asks the daemon directly to learn its own code for an unknown name. After another reset the
    // mapping layer must return 0 and pass that same code on.
    int legacy_err = 99;
    legacy_cli_setCustomParam("root.Video.Nothing", "k", &o, &legacy_err);
    EXPECT_LT(legacy_err, 0);
    reset_registry();
    EXPECT_EQ(mappinglayer_set_custom_param("root.Video.Nothing", "k", &o, &err), 0);
    EXPECT_EQ(err, legacy_err);

    // Known nowhere: the daemon's code stands.
    EXPECT_EQ(get("root.Video.Nothing", &err, &result, opt_), "<null>");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, -2);
    EXPECT_THAT(warnings(), IsEmpty());
}

TEST_F(MappingLayerTest, LoadedMappingsRouteByLookup)
{
    load();
    int err = 99, result = -1;
    // Unmapped: the daemon.
    EXPECT_EQ(get("root.Network.IPAddress", &err, &result, opt_), "192.168.0.90");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(err, 0);
    Options o = opt_;
    // A value the daemon refuses gives 0 from the text call, unlike the tree calls that follow.
    EXPECT_EQ(mappinglayer_set_custom_param("root.Network.IPAddress", "bad ip", &o, &err), 0);
    EXPECT_NE(err, 0);
    // The tree calls return 1 after the legacy path whatever err says.
    Data* tree = nullptr;
    EXPECT_EQ(mappinglayer_get_complex_param("root.Network.Nothing", &tree, &o, &err), 1);
    EXPECT_LT(err, 0);
    EXPECT_EQ(tree, nullptr);
    EXPECT_EQ(mappinglayer_get_complex_param("root.Network.SubnetMask", &tree, &o, &err), 1);
    EXPECT_EQ(err, 0);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(take(legacy_drep_getStringFromCustom(tree, nullptr)), "255.255.255.0");
    err = 99;
    // The tree just read serves as a valid value, so the unknown name is what makes this fail.
    EXPECT_EQ(mappinglayer_set_complex_param("root.Network.Nothing", tree, &o, &err), 1);
    EXPECT_LT(err, 0);
    legacy_drep_recursiveClearData(tree);

    // Mapped, although the daemon knows it too: the service.
    cache().expect(get_request("HostName"), {text_reply(1, "from-service")});
    EXPECT_EQ(get("root.Network.HostName", &err, &result, opt_), "from-service");
    EXPECT_EQ(err, 0);
    expect_done();

    // A tree get of a mapped parameter: a custom scalar of type "string".
    cache().expect(get_request("Title"), {text_reply(1, "Hall")});
    // Cleared because the earlier tree has been freed; the check below must see a new one.
    tree = nullptr;
    EXPECT_EQ(mappinglayer_get_complex_param("root.Video.Title", &tree, &o, &err), 1);
    EXPECT_EQ(err, 0);
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->kind, DATA_SCALAR);
    EXPECT_STREQ(scalar_getName(&tree->content.scalar), "string");
    EXPECT_EQ(take(legacy_drep_getStringFromCustom(tree, nullptr)), "Hall");
    expect_done();

    // A tree set takes the tree's text.
    cache().expect(set_request("Title", "Hall 2"), {message(2, "")});
    // The tree from the read is given new text, and the write is expected to carry this text, not
    // "Hall".
    EXPECT_EQ(legacy_drep_assignStringToCustom(tree, "Hall 2", nullptr), 0);
    EXPECT_EQ(mappinglayer_set_complex_param("root.Video.Title", tree, &o, &err), 1);
    EXPECT_EQ(err, 0);
    legacy_drep_recursiveClearData(tree);
    expect_done();
    EXPECT_THAT(warnings(), IsEmpty());
}

TEST_F(MappingLayerTest, WriteOnlyParametersReadAsStarsWithoutARequest)
{
    load();
    cache();
    int err = 99, result = -1;
    // Secret grants everyone access, so the stars come from its type "writeonly:hidden" and not
    // from a refusal.
    EXPECT_EQ(get("root.Video.Secret", &err, &result, as(kEve)), "*****");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(err, 0);
    Data* tree = nullptr;
    Options o = opt_;
    EXPECT_EQ(mappinglayer_get_complex_param("root.Video.Secret", &tree, &o, &err), 1);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(take(legacy_drep_getStringFromCustom(tree, nullptr)), "*****");
    legacy_drep_recursiveClearData(tree);
    EXPECT_EQ(cache().request_count(), 0u);
    // "writeonly" followed by another letter is not write-only.
    cache().expect(get_request("Key"), {text_reply(1, "k3y")});
    EXPECT_EQ(get("root.Video.Key", &err, &result, as(kEve)), "k3y");
    expect_done();
    // No migrated-parameter report for the masked read, one for the real one.
    SyslogCapture::get().sync();
    // Each comparison adds 0 or 1, which counts the reports per name.
    size_t secret = 0, key = 0;
    for (const auto& e : SyslogCapture::get().entries()) {
        secret += e.text.find("Parameter:root.Video.Secret") != std::string::npos;
        key += e.text.find("Parameter:root.Video.Key") != std::string::npos;
    }
    EXPECT_EQ(secret, 0u);
    EXPECT_EQ(key, 1u);
}

TEST_F(MappingLayerTest, AccessChecksFollowTheAccessControlOption)
{
    load();
    cache();
    int err = 99, result = -1;
    // eve may read (":1") but not write; quiet silences the refusal.
    Options o = as(kEve);
    EXPECT_EQ(mappinglayer_set_custom_param("root.Video.Title", "x", &o, &err), 0);
    EXPECT_EQ(err, -5);
    EXPECT_EQ(logs_.count(kWarn, "Authorization failure: client with UID=1002 is not allowed to "
                                 "set parameter 'root.Video.Title'"),
              1u);
    logs_.clear();
    // With quiet set the same refusal gives the same -5. That it logged nothing is proved further
    // down, where the one warning found belongs to Bare.
    o.quiet = 1;
    err = 99;
    EXPECT_EQ(mappinglayer_set_custom_param("root.Video.Title", "x", &o, &err), 0);
    EXPECT_EQ(err, -5);
    // Without an accessControl option only uid 0 passes, and the refusal of the check is silent.
    EXPECT_EQ(get("root.Video.Bare", &err, &result, as(kAlice)), "<null>");
    EXPECT_EQ(err, -5);
    EXPECT_EQ(result, 0);
    // Exactly one entry: the quiet refusal of Title left none, and the missing access text of Bare
    // added no second one.
    EXPECT_THAT(warnings(),
                ElementsAre(testing::Field(
                    &vt::harness::GlibLogEntry::message,
                    "Authorization failure: client with UID=1000 is not allowed to get parameter "
                    "'root.Video.Bare'")));
    EXPECT_EQ(cache().request_count(), 0u);
    cache().expect(get_request("Bare"), {text_reply(1, "open")});
    EXPECT_EQ(get("root.Video.Bare", &err, &result, as(0)), "open");
    EXPECT_EQ(err, 0);
    expect_done();

    // A dynamic parameter, by the access text of its mapping: bob reads, may not write.
    cache().expect(dyn_get_request(2), {text_reply(3, "90")});
    EXPECT_EQ(get("root.Image.I2.Rotation", &err, &result, as(kBob)), "90");
    EXPECT_EQ(err, 0);
    expect_done();
    o = as(kBob);
    EXPECT_EQ(mappinglayer_set_custom_param("root.Image.I2.Rotation", "180", &o, &err), 0);
    EXPECT_EQ(err, -5);

    // The checks themselves.
    logs_.clear();
    // The list belongs to the caller and is freed with its strings at the end.
    GList* groups = auth_get_grouplist_for_uid(kAlice);
    // The second argument 1 asks for writing: alice gets it through admin:3, while eve has ":1"
    // and gets 0.
    EXPECT_EQ(param_access_allowed("root.Video.Title", 1, kAlice, groups), 1);
    EXPECT_EQ(param_access_allowed("root.Video.Title", 1, kEve, nullptr), 0);
    // uid 0 passes without a group list, both for a mapping without access text and for a name
    // mapped nowhere.
    EXPECT_EQ(param_access_allowed("root.Video.Bare", 0, 0, nullptr), 1);
    EXPECT_EQ(param_access_allowed("root.Nowhere.X", 0, 0, nullptr), 1);
    EXPECT_THAT(warnings(), IsEmpty());
    // For anyone else an unmapped name is refused with a warning, whereas a mapped name without
    // access text is refused silently.
    EXPECT_EQ(param_access_allowed("root.Nowhere.X", 0, kAlice, groups), 0);
    EXPECT_EQ(logs_.count(kWarn, "No accesscontrol defined for parameter 'root.Nowhere.X'"), 1u);
    // The f of the admin entry covers what 2 asks for. "root.Image" is enough to find the dynamic
    // group root.Image.I.
    EXPECT_EQ(group_access_allowed("root.Image", 2, kAlice, groups), 1);
    EXPECT_EQ(group_access_allowed("root.Nowhere", 2, kAlice, groups), 0);
    EXPECT_EQ(logs_.count(kWarn, "No accesscontrol defined for group 'root.Nowhere'"), 1u);
    g_list_free_full(groups, g_free);
}

// The mapped side ready: the mappings are loaded and the fake cache service listens.
class LoadedMappingsTest : public MappingLayerTest {
  protected:
    void SetUp() override
    {
        MappingLayerTest::SetUp();
        // A failed ASSERT in the base SetUp just returns from there. Without this test the set-up
        // would go on against a daemon that is not ready.
        if (HasFatalFailure())
            return;
        load();
        cache();
        // Whatever loading logged is dropped, so the derived tests can count warnings from zero.
        logs_.clear();
        // Copied here because opt_ gets its values in the base SetUp, after the member
        // initializers have run.
        o = opt_;
    }
    int err = 99;
    Options o{};
};

class MappedWrite : public LoadedMappingsTest {};

TEST_F(MappedWrite, LegacyOnlyWritesNothingAndLeavesTheErrorAlone)
{
    // The call returns 1 although nothing was written and err keeps its 99, so a caller cannot
    // read the skipped write from err.
    o.legacyOnly = 1;
    EXPECT_EQ(mappinglayer_set_custom_param("root.Video.Title", "x", &o, &err), 1);
    EXPECT_EQ(err, 99);
    EXPECT_EQ(cache().request_count(), 0u);
}

TEST_F(MappedWrite, SyncFollowsTheWriteInSyncModesTenAndElevenOnly)
{
    // 9 and 12 lie just outside the two modes that sync, so a range check off by one would show.
    for (int mode : {9, 10, 11, 12}) {
        SCOPED_TRACE(mode);
        o.syncMode = mode;
        cache().expect(set_request("Title", "t"), {message(2, "")});
        if (mode == 10 || mode == 11)
            cache().expect(kSyncRequest, {kSyncReply});
        err = 99;
        EXPECT_EQ(mappinglayer_set_custom_param("root.Video.Title", "t", &o, &err), 1);
        EXPECT_EQ(err, 0);
        expect_done();
    }
    // Four writes, and a sync after those in modes 10 and 11.
    EXPECT_EQ(cache().request_count(), 6u);
}

TEST_F(MappedWrite, AFailedSyncAfterTheWriteIsOnlyLogged)
{
    o.syncMode = 10;
    cache().expect(set_request("Title", "t"), {message(2, "")});
    cache().expect(kSyncRequest, {error_reply(7, "disk full")});
    EXPECT_EQ(mappinglayer_set_custom_param("root.Video.Title", "t", &o, &err), 1);
    EXPECT_EQ(err, 0);
    expect_done();
    // The number in the text tells the calling operation apart: 1 for a property write, 2 for a
    // dynamic write, 4 for a delete.
    EXPECT_EQ(logs_.count(kWarn, "Failed to call sync method(1): disk full"), 1u);
}

TEST_F(MappedWrite, RefusalsOfTheServiceBecomeLegacyCodesAndAreLoggedUnlessTheValueWasRefused)
{
    // One refusal: the code the service answers with, the legacy code expected for it, and the
    // warning, or null where nothing may be logged.
    struct Case {
        const char* name;
        std::string request;
        int code;
        int expected;
        const char* message;
    };
    // Code 1 becomes -6 on both routes, without a log line. The dynamic route translates 101 to -4
    // and 103 to -8; the remaining codes, 7 and 5, end as -1.
    const Case cases[] = {
        {"root.Video.Title", set_request("Title", "v"), 1, -6, nullptr},
        {"root.Video.Title", set_request("Title", "v"), 7, -1, "Failed to set property: nope"},
        {"root.Image.I4.Rotation", dyn_set_request(4, 7), 1, -6, nullptr},
        {"root.Image.I4.Rotation", dyn_set_request(4, 7), 101, -4, "Failed to set parameter: nope"},
        {"root.Image.I4.Rotation", dyn_set_request(4, 7), 103, -8, "Failed to set parameter: nope"},
        {"root.Image.I4.Rotation", dyn_set_request(4, 7), 5, -1, "Failed to set parameter: nope"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.code));
        cache().expect(c.request, {error_reply(c.code, "nope")});
        // Rotation is an int, so its text must be a number, or the write would fail before the
        // request is sent.
        const char* value = std::string(c.name).find("Image") != std::string::npos ? "7" : "v";
        err = 99;
        EXPECT_EQ(mappinglayer_set_custom_param(c.name, value, &o, &err), 0);
        EXPECT_EQ(err, c.expected);
        expect_done();
        if (c.message)
            EXPECT_THAT(warnings(), ElementsAre(testing::Field(&vt::harness::GlibLogEntry::message,
                                                               c.message)));
        else
            EXPECT_THAT(warnings(), IsEmpty());
        // The warnings are compared as a whole list, so those of one case must not reach the next.
        logs_.clear();
    }
}

TEST_F(MappedWrite, DynamicTreeWriteReachesItsInstanceAndSyncsAsMethodTwo)
{
    // I12 has two digits, which shows that the whole number is read and not just its first digit.
    cache().expect(dyn_set_request(12, 270), {message(4, "")});
    cache().expect(kSyncRequest, {error_reply(7, "later")});
    Data* tree = legacy_drep_createData();
    // The scalar is of type string, yet the request carries the int32 270: the type in the mapping
    // decides, not that of the tree.
    ASSERT_EQ(legacy_drep_initializeScalar(tree, 3, "string"), 0);
    ASSERT_EQ(legacy_drep_assignStringToCustom(tree, "270", nullptr), 0);
    o.syncMode = 10;
    EXPECT_EQ(mappinglayer_set_complex_param("root.Image.I12.Rotation", tree, &o, &err), 1);
    EXPECT_EQ(err, 0);
    legacy_drep_recursiveClearData(tree);
    expect_done();
    EXPECT_EQ(logs_.count(kWarn, "Failed to call sync method(2): later"), 1u);
}

TEST_F(MappedWrite, NoInstanceNumberAfterTheGroupNameIsAnInvalidName)
{
    o.syncMode = 10;
    // This is the mapping's own full name, so the lookup finds it. What fails is the missing
    // instance number.
    EXPECT_EQ(mappinglayer_set_custom_param("root.Image.I.Rotation", "90", &o, &err), 0);
    EXPECT_EQ(err, -1);
    EXPECT_EQ(logs_.count(kWarn, "Invalid parameter name"), 1u);
}

TEST_F(MappedWrite, ATreeWithoutATextWritesNothing)
{
    // None at all, or a hash.
    o.syncMode = 10;
    // Compared with the count after the loop; in sync mode 10 this also shows that no sync is sent
    // once the write has failed.
    size_t before = cache().request_count();
    Data* hash = legacy_drep_createData();
    ASSERT_EQ(legacy_drep_initializeHash(hash), 0);
    // The cast gives both elements the type Data*, without which the list in the loop has no
    // common type.
    for (Data* t : {static_cast<Data*>(nullptr), hash}) {
        logs_.clear();
        err = 99;
        EXPECT_EQ(mappinglayer_set_complex_param("root.Video.Title", t, &o, &err), 0);
        EXPECT_EQ(err, -1);
        EXPECT_EQ(logs_.count(kWarn, "Failed legacy_drep_getStringFromCustom"), 1u);
    }
    legacy_drep_recursiveClearData(hash);
    EXPECT_EQ(cache().request_count(), before);
}

TEST_F(MappingLayerTest, NoCacheServiceIsAFailureNotARefusedValue)
{
    load();
    // Nothing listens on the cache socket: the connect error is GIO's, whose code 1 must not
    // pass for the service refusing the value.
    int err = 99;
    Options o = opt_;
    EXPECT_EQ(mappinglayer_set_custom_param("root.Video.Title", "v", &o, &err), 0);
    EXPECT_EQ(err, -1);
    // The size is asserted before the entry is read. The rest of the text is GIO's and may vary,
    // so just the prefix is compared.
    auto entries = warnings();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_THAT(entries[0].message, testing::StartsWith("Failed to set property: "));
}

TEST_F(MappingLayerTest, MappedReadsAndTheirErrors)
{
    load();
    int err = 99, result = -1;
    // A failed property read gives a null value, result 0 and the general code -1.
    cache().expect(get_request("Title"), {error_reply(7, "gone")});
    EXPECT_EQ(get("root.Video.Title", &err, &result, opt_), "<null>");
    EXPECT_EQ(err, -1);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(logs_.contains(kWarn, "Failed to get property: gone"));
    expect_done();
    // Service code and legacy code: dynamic reads translate 101 and 103 as dynamic writes do, and
    // 9 falls to -1.
    const std::pair<int, int> codes[] = {{101, -4}, {103, -8}, {9, -1}};
    for (auto [code, expected] : codes) {
        logs_.clear();
        cache().expect(dyn_get_request(0), {error_reply(code, "no")});
        EXPECT_EQ(get("root.Image.I0.Rotation", &err, &result, opt_), "<null>");
        EXPECT_EQ(err, expected) << code;
        EXPECT_EQ(logs_.count(kWarn, "Failed to get parameter: no"), 1u);
        expect_done();
    }
    logs_.clear();
    EXPECT_EQ(get("root.Image.I.Rotation", &err, &result, opt_), "<null>");
    EXPECT_EQ(err, -1);
    EXPECT_EQ(logs_.count(kWarn, "Invalid parameter name"), 1u);

    // The migrated-parameter report: once per name, and not at all while the state is off.
    cache().expect(get_request("Title"), {text_reply(1, "a")});
    cache().expect(get_request("Title"), {text_reply(1, "b")});
    EXPECT_EQ(get("root.Video.Title", &err, &result, opt_), "a");
    EXPECT_EQ(get("root.Video.Title", &err, &result, opt_), "b");
    expect_done();
    SyslogCapture::get().sync();
    // Three reads of Title, the failed one included, leave a single report. The closing bracket in
    // the search text keeps longer names from matching.
    size_t reports = 0;
    for (const auto& e : SyslogCapture::get().entries())
        reports += e.text.find("Parameter:root.Video.Title)") != std::string::npos;
    EXPECT_EQ(reports, 1u);
    // Cleanup also unloads the mappings and sets the report state back to -1.
    mappinglayer_cleanup();
    EXPECT_EQ(legacymapping_is_initialized(), 0);
    EXPECT_EQ(migration_warning_state, -1);
}

TEST_F(MappingLayerTest, InstanceIndexAndOptions)
{
    load();
    {
        // The mapping belongs to the registry, so the lock is held for as long as the pointer is
        // used.
        legacymapping_lock();
        Mapping* rotation = legacymapping_lookup("root.Image.I3.Rotation");
        ASSERT_NE(rotation, nullptr);
        EXPECT_EQ(take(full_param_name(rotation)), "root.Image.I.Rotation");
        // The index comes from the name passed in, not from the I3 looked up: one mapping serves
        // all instances. The root prefix may be missing. No digits, or a number too large for an
        // int such as 99999999999, give -1.
        EXPECT_EQ(instance_index(rotation, "root.Image.I0.Rotation"), 0);
        EXPECT_EQ(instance_index(rotation, "Image.I12.Rotation"), 12);
        EXPECT_EQ(instance_index(rotation, "root.Image.I.Rotation"), -1);
        EXPECT_EQ(instance_index(rotation, "root.Image.I99999999999.Rotation"), -1);
        legacymapping_unlock();
    }
    // An invalid start value shows that the call sets the pointer itself, also where it finds
    // nothing.
    char* value = reinterpret_cast<char*>(1);
    EXPECT_EQ(mappinglayer_get_param_option("root.Video.Title", "accessControl", &value), 1);
    EXPECT_EQ(take(value), "admin:3;:1");
    // A known parameter without the option gives 1 and an empty string; an unknown parameter gives
    // 0 and null. Callers can tell the two apart.
    EXPECT_EQ(mappinglayer_get_param_option("root.Video.Title", "type", &value), 1);
    EXPECT_EQ(take(value), "");
    EXPECT_EQ(mappinglayer_get_param_option("root.Video.Bare", "type", &value), 1);
    EXPECT_EQ(take(value), "");
    EXPECT_EQ(mappinglayer_get_param_option("root.Video.Nothing", "type", &value), 0);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(mappinglayer_get_group_option("root.Image", "accessControl", &value), 1);
    EXPECT_EQ(take(value), "admin:f;operator:1");
    EXPECT_EQ(mappinglayer_get_group_option("root.Nowhere", "accessControl", &value), 0);
    EXPECT_EQ(value, nullptr);
}

class ListingIterator : public MappingLayerTest {};

TEST_F(ListingIterator, ListsANameOfBothSidesOnceInListingOrderAndFailsPastTheEnd)
{
    GroupContext ctx{};
    int err = 99;
    // Takes over both lists. The two flags say whether the legacy and the mapped side know the
    // group, which matters when a list is empty.
    mappinglayer_create_and_set_listiter(
        &ctx, make_list({"root.Network.IPAddress", "root.Network.HostName"}),
        make_list({"root.Network.HostName", "root.Network.Extra"}), 1, 1);
    std::vector<std::string> names, shorts;
    for (;;) {
        // The end is reported by a call of its own: three calls yield names and the fourth sets
        // atEnd with err 0.
        mappinglayer_get_param_in_group(&ctx, &err);
        if (err != 0 || ctx.atEnd)
            break;
        names.push_back(ctx.paramName);
        shorts.push_back(ctx.paramShortName);
    }
    EXPECT_EQ(err, 0);
    EXPECT_EQ(ctx.atEnd, 1);
    // Four names went in, HostName twice, so three are counted.
    EXPECT_EQ(ctx.index, 3);
    EXPECT_THAT(names, ElementsAre("root.Network.Extra", "root.Network.HostName",
                                   "root.Network.IPAddress"));
    EXPECT_THAT(shorts, ElementsAre("Extra", "HostName", "IPAddress"));
    // Asking again after the end is an error, not a second end.
    mappinglayer_get_param_in_group(&ctx, &err);
    EXPECT_EQ(err, -1);
    mappinglayer_clear_group_iter(&ctx);
    EXPECT_EQ(ctx.iter, nullptr);
    // Clearing the iterator leaves the last names with the context, so they are freed here.
    g_free(ctx.paramName);
    g_free(ctx.paramShortName);
    EXPECT_THAT(warnings(), IsEmpty());
}

TEST_F(ListingIterator, ChildGroupNameWithoutADotHasNoShortName)
{
    int err = 99;
    GroupContext groups{};
    // The short name is what follows the last dot; "root" has none, so it stays null while the
    // full name is still set.
    mappinglayer_create_and_set_listiter(&groups, nullptr, make_list({"root"}), 0, 1);
    mappinglayer_get_group_in_group(&groups, &err);
    EXPECT_EQ(err, 0);
    EXPECT_STREQ(groups.childName, "root");
    EXPECT_EQ(groups.childShortName, nullptr);
    mappinglayer_clear_group_iter(&groups);
    g_free(groups.childName);
    EXPECT_THAT(warnings(), IsEmpty());
}

TEST_F(ListingIterator, AnEmptyGroupEndsAtOnceWithoutTouchingErrAndAGroupKnownNowhereFails)
{
    int err = 99;
    GroupContext empty{};
    // One side knows the group but lists nothing: a normal end, with err left at 99.
    mappinglayer_create_and_set_listiter(&empty, nullptr, nullptr, 1, 0);
    mappinglayer_get_param_in_group(&empty, &err);
    EXPECT_EQ(err, 99);
    EXPECT_EQ(empty.atEnd, 1);
    mappinglayer_clear_group_iter(&empty);
    GroupContext none{};
    // Neither side knows the group: the same empty lists now give -1, and atEnd stays 0.
    mappinglayer_create_and_set_listiter(&none, nullptr, nullptr, 0, 0);
    mappinglayer_get_param_in_group(&none, &err);
    EXPECT_EQ(err, -1);
    EXPECT_EQ(none.atEnd, 0);
    mappinglayer_clear_group_iter(&none);
    // A null context is accepted and ignored.
    mappinglayer_clear_group_iter(nullptr);
    EXPECT_THAT(warnings(), IsEmpty());
}

TEST_F(ListingIterator, AContextWithoutAnIteratorFailsAndNoContextReleasesTheLists)
{
    int err = 99;
    GroupContext bare{};
    // No listing was set up for this context, so the call must fail with a warning instead of
    // following the null iterator.
    mappinglayer_get_group_in_group(&bare, &err);
    EXPECT_EQ(err, -1);
    EXPECT_EQ(logs_.count(kWarn, "legacyiter is NULL"), 1u);
    // Without a context the lists are released (no leak under ASan).
    mappinglayer_create_and_set_listiter(nullptr, make_list({"a"}), make_list({"b"}), 1, 1);
}

TEST_F(MappingLayerTest, NameValueListComposition)
{
    // With no entries on either side there is no list at all, not an empty one.
    EXPECT_EQ(mappinglayer_get_name_value_list(nullptr, nullptr), nullptr);
    GList* legacy = make_list({"root.Network.IPAddress=1.2.3.4"});
    GList* mapped = make_list({"root.Network.HostName=cam"});
    NameValueList* list = mappinglayer_get_name_value_list(legacy, mapped);
    ASSERT_NE(list, nullptr);
    // The mapped entry is passed second but comes first, because the entries are sorted by name.
    const std::string expected =
        std::string("Aroot.Network.HostName=cam\x01root.Network.IPAddress=1.2.3.4");
    // One byte more than the text is compared, so the terminator is checked too.
    EXPECT_EQ(std::string(list->buffer, expected.size() + 1),
              std::string(expected.c_str(), expected.size() + 1));
    // The cursor starts behind the leading A, at the first entry.
    EXPECT_EQ(list->cursor, list->buffer + 1);
    legacy_cli_cleanupNameValueList(list);
    // Not consumed.
    EXPECT_THAT(take_list(legacy), ElementsAre("root.Network.IPAddress=1.2.3.4"));
    EXPECT_THAT(take_list(mapped), ElementsAre("root.Network.HostName=cam"));
}

TEST_F(MappingLayerTest, LegacyListsComeFromTheDaemon)
{
    GList* names = nullptr;
    Options o = opt_;
    // The third argument chooses the form: 1 gives bare names, 0 gives name=value entries. Sorted
    // here because the daemon's order is not part of the check.
    EXPECT_EQ(mappinglayer_get_legacy_name_value_glist("root.Time", &o, 1, &names), 1);
    EXPECT_THAT(take_list(names, true),
                ElementsAre("root.Time.DST.Enabled", "root.Time.NTP.Server", "root.Time.SyncDay"));
    EXPECT_EQ(mappinglayer_get_legacy_name_value_glist("root.Time", &o, 0, &names), 1);
    EXPECT_THAT(take_list(names, true),
                ElementsAre("root.Time.DST.Enabled=true", "root.Time.NTP.Server=pool.ntp.org",
                            "root.Time.SyncDay=Sun"));
    // The layer must leave namesOnly in the caller's options as it found it.
    EXPECT_EQ(o.namesOnly, opt_.namesOnly);
    // An invalid start value again: an unknown group has to set the list to null, not leave it.
    names = reinterpret_cast<GList*>(1);
    EXPECT_EQ(mappinglayer_get_legacy_name_value_glist("root.Nowhere", &o, 1, &names), 0);
    EXPECT_EQ(names, nullptr);

    std::vector<std::string> children =
        take_list(mappinglayer_get_legacy_list_for_groups_in_group("root"), true);
    EXPECT_THAT(children, testing::IsSupersetOf({"root.Network", "root.Time", "root.Image"}));
    EXPECT_EQ(mappinglayer_get_legacy_list_for_groups_in_group("root.Nowhere"), nullptr);
    EXPECT_EQ(legacymapping_is_initialized(), 0);
}

TEST_F(MappingLayerTest, MappedNameValueEntriesForTheCallersRights)
{
    load();
    // Registry order is undefined: answer by request.
    std::vector<std::string> entries;
    int found = -1;
    Options o = as(kAlice);
    // Title has an empty value; Secret is masked; Key is read; Bare is refused silently.
    cache().expect(CacheExchange{"", true, {text_reply(1, "")}});
    cache().expect(CacheExchange{"", true, {text_reply(1, "")}});
    GList* list = mappinglayer_get_mapped_name_value_glist("root.Video", &o, &found);
    entries = take_list(list, true);
    EXPECT_EQ(found, 1);
    ASSERT_TRUE(cache().wait_done());
    auto requests = cache().requests();
    std::sort(requests.begin(), requests.end());
    // Two requests for four parameters: Secret is masked and Bare refused, so neither reaches the
    // service.
    std::vector<std::string> wanted = {get_request("Key"), get_request("Title")};
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(requests, wanted);
    // An empty value is written as byte 2, which keeps it apart from a missing one.
    EXPECT_THAT(entries, ElementsAre("root.Video.Key=\x02", "root.Video.Secret=*****",
                                     "root.Video.Title=\x02"));
    EXPECT_THAT(warnings(), IsEmpty());

    // A failed read leaves the entry out with a warning.
    o = as(kEve);
    // Eve reads Key and Title (":1"), Secret (":3"); the names are asked in the registry's order.
    std::vector<std::string> got;
    // The name listing reveals the registry's order, and the exchanges below are queued in that
    // order.
    GList* raw = mappinglayer_get_mapped_list_for_params_in_group("root.Video", &found);
    std::vector<std::string> names = take_list(raw);
    std::vector<std::string> order;
    // Secret and Bare cause no request, so an exchange queued for them would never be used up.
    for (const auto& n : names)
        if (n != "root.Video.Secret" && n != "root.Video.Bare")
            order.push_back(n);
    ASSERT_EQ(order.size(), 2u);
    for (const auto& n : order) {
        if (n == "root.Video.Key")
            cache().expect(get_request("Key"), {error_reply(7, "busy")});
        else
            cache().expect(get_request("Title"), {text_reply(1, "t")});
    }
    got = take_list(mappinglayer_get_mapped_name_value_glist("root.Video", &o, &found), true);
    expect_done();
    // Key drops out because its read failed; the entries after it are still delivered.
    EXPECT_THAT(got, ElementsAre("root.Video.Secret=*****", "root.Video.Title=t"));
    EXPECT_EQ(logs_.count(kWarn, "Failed to get property: busy"), 1u);

    // A group the tree does not hold.
    EXPECT_EQ(mappinglayer_get_mapped_name_value_glist("root.Nowhere", &o, &found), nullptr);
    EXPECT_EQ(found, 0);
}

TEST_F(MappingLayerTest, MappedNameListsComeFromTheRegistry)
{
    load();
    // The service lists its instances as an array of one-element tuples; 0 and 2 become I0 and I2,
    // so gaps in the numbering are kept. g_variant_new takes over the contents of the builder.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(i)"));
    g_variant_builder_add(&b, "(i)", 0);
    g_variant_builder_add(&b, "(i)", 2);
    cache().expect(image_list_request(), {message(5, value_block(g_variant_new("(a(i))", &b)))});
    int found = -1;
    EXPECT_THAT(
        take_list(mappinglayer_get_mapped_list_for_groups_in_group("root.Image", &found), true),
        ElementsAre("root.Image.I0", "root.Image.I2"));
    EXPECT_EQ(found, 1);
    expect_done();
    EXPECT_THAT(
        take_list(mappinglayer_get_mapped_list_for_params_in_group("root.Video", &found), true),
        ElementsAre("root.Video.Bare", "root.Video.Key", "root.Video.Secret", "root.Video.Title"));
    EXPECT_EQ(found, 1);
    EXPECT_EQ(mappinglayer_get_mapped_list_for_params_in_group("root.Nowhere", &found), nullptr);
    EXPECT_EQ(found, 0);
}

class MappedDynamicGroup : public LoadedMappingsTest {};

TEST_F(MappedDynamicGroup, CreateNamesTheInstanceTheServiceMadeAndSyncsInModeEleven)
{
    char* created = nullptr;
    o.syncMode = 11;
    // No instance is set in the options, so -1 is sent, and the 3 in the reply names the new group
    // "I3".
    cache().expect(create_request(-1), {message(6, value_block(g_variant_new("(i)", 3)))});
    cache().expect(kSyncRequest, {kSyncReply});
    EXPECT_EQ(mappinglayer_create_dynamic_group("root.Image", nullptr, &created, &o, &err), 1);
    EXPECT_EQ(take(created), "I3");
    EXPECT_EQ(err, 0);
    expect_done();
}

TEST_F(MappedDynamicGroup, RefusedCreateOfAGivenInstanceNamesNoneAndTranslatesTheCode)
{
    // A number given by the caller goes into the request in place of -1.
    o.instance = 5;
    cache().expect(create_request(5), {error_reply(103, "full")});
    char* created = nullptr;
    EXPECT_EQ(mappinglayer_create_dynamic_group("root.Image", nullptr, &created, &o, &err), 0);
    // After a refusal by the service the name is an empty string that must be freed; after a
    // failed access check it stays null.
    EXPECT_EQ(take(created), "");
    EXPECT_EQ(err, -8);
    expect_done();
}

TEST_F(MappedDynamicGroup, ACallerWhoMayOnlyReadNeitherCreatesNorDeletes)
{
    Options bob = as(kBob);
    char* created = nullptr;
    EXPECT_EQ(mappinglayer_create_dynamic_group("root.Image", nullptr, &created, &bob, &err), 0);
    EXPECT_EQ(err, -5);
    EXPECT_EQ(created, nullptr);
    // The create text has two blanks after the number and the delete text one; the comparison
    // depends on it.
    EXPECT_EQ(logs_.count(kWarn, "Authorization failure: client with UID=1001  is not allowed to "
                                 "create group 'root.Image'"),
              1u);
    // Deleting reports its outcome through err.
    mappinglayer_delete_group("root.Image.I3", &bob, &err);
    EXPECT_EQ(err, -5);
    EXPECT_EQ(logs_.count(kWarn, "Authorization failure: client with UID=1001 is not allowed to "
                                 "delete group 'root.Image.I3'"),
              1u);
    // Neither refusal reached the service.
    EXPECT_EQ(cache().request_count(), 0u);
}

TEST_F(MappedDynamicGroup, DeleteSyncsInModeTenAndOnlyLogsAFailedSync)
{
    // alice may delete through the f of her admin entry, so the check passes and the request goes
    // out.
    Options alice = as(kAlice);
    alice.syncMode = 10;
    cache().expect(delete_request(3), {message(7, "")});
    cache().expect(kSyncRequest, {error_reply(7, "later")});
    err = 99;
    mappinglayer_delete_group("root.Image.I3", &alice, &err);
    // The group is already gone when the sync fails, so the delete still counts as a success.
    EXPECT_EQ(err, 0);
    expect_done();
    EXPECT_EQ(logs_.count(kWarn, "Failed to call sync method(4): later"), 1u);
}

TEST_F(MappedDynamicGroup, RefusedDeleteTranslatesTheCode)
{
    Options alice = as(kAlice);
    // The code 101 gives -4 here as well, as in dynamic reads and writes.
    cache().expect(delete_request(9), {error_reply(101, "no such")});
    mappinglayer_delete_group("root.Image.I9", &alice, &err);
    EXPECT_EQ(err, -4);
    expect_done();
}

TEST_F(MappedDynamicGroup, DeleteWithoutAnInstanceNumberIsAnInvalidName)
{
    Options alice = as(kAlice);
    // The name equals that of the dynamic group, so it is found, but no instance can be taken from
    // it.
    mappinglayer_delete_group("root.Image.I", &alice, &err);
    EXPECT_EQ(err, -1);
    EXPECT_EQ(logs_.count(kWarn, "Invalid parameter name"), 1u);
}

TEST_F(MappedDynamicGroup, GroupsTheTreeDoesNotHoldGoToTheDaemon)
{
    Options alice = as(kAlice);
    err = 99;
    // No mapping covers the name, so the negative code is the daemon's answer.
    mappinglayer_delete_group("root.Nowhere.I0", &alice, &err);
    EXPECT_LT(err, 0);
    o.instance = 5;
    char* created = nullptr;
    EXPECT_EQ(mappinglayer_create_dynamic_group("root.Nowhere", "Tpl", &created, &o, &err), 0);
    EXPECT_NE(err, 0);
    // created may still be null here, which g_free allows.
    g_free(created);
}

TEST_F(MappingLayerTest, SyncReachesBothBackEnds)
{
    Options o = opt_;
    int err = 99;
    // With legacyOnly the daemon alone is synced, and the running fake must see nothing.
    o.legacyOnly = 1;
    cache();
    mappinglayer_handle_sync(&o, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(cache().request_count(), 0u);
    o.legacyOnly = 0;
    cache().expect(kSyncRequest, {kSyncReply});
    err = 99;
    mappinglayer_handle_sync(&o, &err);
    EXPECT_EQ(err, 0);
    expect_done();
    EXPECT_THAT(warnings(), IsEmpty());
    cache().expect(kSyncRequest, {error_reply(7, "disk full")});
    // The failure of the cache side is just logged; err stays 0, as after a mapped write.
    mappinglayer_handle_sync(&o, &err);
    EXPECT_EQ(err, 0);
    expect_done();
    EXPECT_EQ(logs_.count(kWarn, "Failed to call sync method: disk full"), 1u);
    // Cleanup closes the cache connection: the next request connects anew.
    int before = cache().connections();
    mappinglayer_cleanup();
    cache().expect(kSyncRequest, {kSyncReply});
    mappinglayer_handle_sync(&o, &err);
    expect_done();
    EXPECT_EQ(cache().connections(), before + 1);
}

} // namespace
