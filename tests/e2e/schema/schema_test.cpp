// The schema of the example device, served by the real daemons: vantreld with
// examples/device.defs, and valstashd on a private bus in front of the example configuration
// service with its own mapping file (examples/config-service). Every parameter has a complete
// entry; the verdict the schema predicts for the edges of every range is what the back end does
// with a write of that value; rights follow the caller's groups; the JSON text is a document.
#include <vantrel/front.h>
#include <vantrel/legacy.h>
#include <vantrel/schema.h>

#include "../vantrelclient/client_run.h"
#include "harness/accounts.h"
#include "harness/dbus_session.h"
#include "harness/process.h"
#include "harness/sandbox.h"
#include "harness/timeouts.h"
#include "harness/vantreld_daemon.h"

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace h = vt::harness;

namespace {

const std::string kDefs = vt::test::device_defs();
const std::string kMapping =
    kDefs.substr(0, kDefs.rfind('/')) + "/config-service/vantrel-example.xml";

constexpr unsigned kAdmin = 3301, kOperator = 3302, kNobody = 4242;
constexpr unsigned kAdminGroup = 3401, kOperatorGroup = 3402, kNobodyGroup = 3403;

struct SchemaPtr {
    VantrelSchema* s = nullptr;
    ~SchemaPtr() { vantrel_schema_free(s); }
};

class ExampleDevice : public ::testing::Test {
  protected:
    void SetUp() override
    {
        h::write_passwd({{"admin", kAdmin, kAdminGroup},
                         {"operator", kOperator, kOperatorGroup},
                         {"nobody4242", kNobody, kNobodyGroup}});
        h::write_group({{"admin", kAdminGroup, {"admin"}},
                        {"operator", kOperatorGroup, {"operator"}},
                        {"nobody4242", kNobodyGroup, {}}});
        h::write_file(h::sandbox().usr_mappings + "/vantrel-example.xml", h::read_file(kMapping));
        bus_ = std::make_unique<h::DbusSession>();
        ASSERT_TRUE(bus_->ready()) << bus_->error();
        const std::string dir = h::make_temp_dir("schema");
        const std::string pid_file = dir + "/example.pid";
        service_ = h::Process::start({h::binary_path("vantrel-example-service"),
                                      "--bus=" + bus_->address(), "--state=" + dir + "/values",
                                      "--pid-file=" + pid_file});
        ASSERT_TRUE(service_);
        ASSERT_TRUE(h::wait_until([&] { return access(pid_file.c_str(), F_OK) == 0; },
                                  std::chrono::seconds(10), "the example service owning its name"))
            << service_->output();
        valstashd_ = h::Process::start_daemon({h::binary_path("valstashd")}, {bus_->env()});
        ASSERT_TRUE(valstashd_);
        ASSERT_TRUE(valstashd_->wait_ready());
        vantreld_ =
            std::make_unique<vt::test::Daemon>(std::vector<std::string>{kDefs}, dir + "/state");
        ASSERT_TRUE(vantreld_->ready()) << vantreld_->output();
        cli_resetOptions(&root_);
    }
    void TearDown() override
    {
        vantreld_.reset();
        if (valstashd_) {
            EXPECT_TRUE(h::ended_cleanly(*valstashd_)) << "valstashd";
        }
        valstashd_.reset();
        service_.reset();
        bus_.reset();
        h::restore_accounts();
    }

    // The schema of the whole tree as uid sees it (root: as root).
    VantrelSchema* describe_all(unsigned uid = 0, unsigned gid = 0)
    {
        Options o;
        cli_resetOptions(&o);
        o.uid = uid;
        o.gid = gid;
        char* message = nullptr;
        VantrelSchema* s = nullptr;
        EXPECT_EQ(vantrel_schema_describe("root", &o, 0, &s, &message), 0)
            << (message ? message : "");
        g_free(message);
        return s;
    }

    std::string get(const std::string& name)
    {
        int err = 0;
        char* v = cli_getCustomParam(name.c_str(), &root_, &err);
        std::string s = v ? v : "<error " + std::to_string(err) + ">";
        g_free(v);
        return s;
    }
    int set(const std::string& name, const std::string& value)
    {
        int err = 0;
        cli_setCustomParam(name.c_str(), value.c_str(), &root_, &err);
        return err;
    }

    std::unique_ptr<h::DbusSession> bus_;
    std::unique_ptr<h::Process> service_, valstashd_;
    std::unique_ptr<vt::test::Daemon> vantreld_;
    Options root_{};
};

std::map<std::string, const VantrelSchemaEntry*> by_name(const VantrelSchema* s)
{
    std::map<std::string, const VantrelSchemaEntry*> out;
    for (size_t i = 0; i < vantrel_schema_count(s); ++i)
        out[vantrel_schema_entry(s, i)->name] = vantrel_schema_entry(s, i);
    return out;
}

// Every parameter the library lists below root, from both back ends.
std::set<std::string> listed_parameters(Options* o)
{
    std::set<std::string> names;
    int err = 0;
    GroupContext* ctx = cli_getParamsInGroup("root", o, &err);
    while (ctx && (cli_getParamInGroup(ctx, o, &err), err == 0 && !ctx->atEnd))
        names.insert(ctx->paramName);
    cli_cleanupGroupContext(ctx);
    return names;
}

// S1: every parameter of the example device has a complete entry: its back end, type, rights,
// how it is watched, a description, the file and line that declare it, a default where the back
// end has one, and for a range whether a value outside it is refused or corrected.
TEST_F(ExampleDevice, EveryParameterHasACompleteEntry)
{
    SchemaPtr s{describe_all()};
    ASSERT_NE(s.s, nullptr);
    const auto entries = by_name(s.s);
    const std::set<std::string> listed = listed_parameters(&root_);
    ASSERT_GT(listed.size(), 40u); // both back ends answered
    for (const auto& name : listed) {
        SCOPED_TRACE(name);
        auto it = entries.find(name);
        ASSERT_NE(it, entries.end());
        const VantrelSchemaEntry& e = *it->second;
        EXPECT_EQ(e.kind, VANTREL_SCHEMA_PARAMETER);
        ASSERT_NE(e.type, nullptr);
        EXPECT_NE(e.description, nullptr);
        ASSERT_NE(e.declared_file, nullptr);
        EXPECT_GT(e.declared_line, 0u);
        EXPECT_TRUE(e.can_read);
        EXPECT_EQ(e.can_write, !e.constant);
        const bool mapped = std::strcmp(e.declared_file, kDefs.c_str()) != 0;
        EXPECT_EQ(e.backend, mapped ? VANTREL_SCHEMA_MAPPED : VANTREL_SCHEMA_LEGACY);
        if (!mapped) {
            EXPECT_NE(e.default_value, nullptr);
        }
        EXPECT_EQ(e.constraint == VANTREL_SCHEMA_RANGE, e.out_of_range != VANTREL_SCHEMA_NO_RANGE);
    }
    // The parameters that the mapping moves to the service are described as mapped, with the
    // mapping file's line, and a legacy one with its definition line.
    const std::string usr = std::string(h::kUsrMappingDir) + "/vantrel-example.xml";
    const struct {
        const char* name;
        VantrelSchemaBackend backend;
        const char* type;
        std::string file;
        const char* unit;
        VantrelSchemaOutOfRange out_of_range;
    } rows[] = {
        {"root.Audio.Volume", VANTREL_SCHEMA_MAPPED, "int", usr, "%", VANTREL_SCHEMA_CORRECTED},
        {"root.Audio.Enabled", VANTREL_SCHEMA_MAPPED, "yes_no", usr, nullptr,
         VANTREL_SCHEMA_NO_RANGE},
        {"root.Network.MTU", VANTREL_SCHEMA_MAPPED, "int", usr, "bytes", VANTREL_SCHEMA_CORRECTED},
        {"root.Event.E0.Delay", VANTREL_SCHEMA_MAPPED, "int", usr, "s", VANTREL_SCHEMA_NO_RANGE},
        {"root.Network.HostName", VANTREL_SCHEMA_LEGACY, "string", kDefs, nullptr,
         VANTREL_SCHEMA_NO_RANGE},
        {"root.Image.I0.Appearance.Rotation", VANTREL_SCHEMA_LEGACY, "int", kDefs, "degrees",
         VANTREL_SCHEMA_REFUSED},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(entries.count(r.name));
        const VantrelSchemaEntry& e = *entries.at(r.name);
        EXPECT_EQ(e.backend, r.backend);
        EXPECT_STREQ(e.type, r.type);
        EXPECT_EQ(e.declared_file, r.file);
        EXPECT_STREQ(e.unit, r.unit);
        EXPECT_EQ(e.out_of_range, r.out_of_range);
    }
    // The line is the one that names the parameter.
    const std::string defs = h::read_file(kDefs);
    const auto line_of = [&](const std::string& text) {
        const size_t at = defs.find(text);
        return at == std::string::npos
                   ? 0u
                   : 1u + static_cast<unsigned>(std::count(defs.begin(), defs.begin() + at, '\n'));
    };
    EXPECT_EQ(entries.at("root.Network.HostName")->declared_line, line_of("HostName     string"));
    EXPECT_EQ(entries.at("root.Image.I0.Appearance.Rotation")->declared_line,
              line_of("Appearance.Rotation"));
    // Groups: a dynamic group gives its template and limit, the labels come with their values.
    ASSERT_TRUE(entries.count("root.Image"));
    const VantrelSchemaEntry& image = *entries.at("root.Image");
    EXPECT_EQ(image.kind, VANTREL_SCHEMA_DYNAMIC_GROUP);
    ASSERT_EQ(image.template_count, 1u);
    EXPECT_STREQ(image.templates[0], "ImageSource");
    EXPECT_EQ(image.max_instances, 8);
    EXPECT_EQ(entries.at("root.Image.I0")->kind, VANTREL_SCHEMA_INSTANCE);
    EXPECT_EQ(entries.at("root.Event.E")->kind, VANTREL_SCHEMA_DYNAMIC_GROUP);
    const VantrelSchemaEntry& boot = *entries.at("root.Network.BootProto");
    ASSERT_EQ(boot.constraint, VANTREL_SCHEMA_OPTIONS);
    ASSERT_EQ(boot.label_count, 2u);
    EXPECT_STREQ(boot.label_values[1], "dhcp");
    EXPECT_STREQ(boot.label_texts[1], "DHCP");
}

// The values to try for a range: every edge of every interval and one beyond it, and one past
// the range's overall minimum and maximum, within 32 bits.
std::vector<long long> edges_of(const VantrelSchemaEntry& e)
{
    std::set<long long> v;
    for (size_t i = 0; i < e.interval_count; ++i) {
        const auto& iv = e.intervals[i];
        v.insert({iv.min - 1LL, iv.min + 0LL});
        if (iv.has_max)
            v.insert({iv.max + 0LL, iv.max + 1LL});
    }
    std::vector<long long> out;
    for (long long x : v)
        if (x >= INT_MIN && x <= INT_MAX)
            out.push_back(x);
    return out;
}

// The verdict a write actually got: its code, and whether the value changed, and to what.
std::string observed(int err, const std::string& before, const std::string& after,
                     const std::string& written)
{
    if (err == 0 && after == written)
        return "accepted";
    if (err == VANTREL_ERR_VALUE && after == before)
        return "refused";
    if (err == VANTREL_ERR_VALUE)
        return "corrected to " + after;
    return "code " + std::to_string(err) + ", " + before + " -> " + after;
}

std::string predicted(const VantrelSchemaEntry& e, const std::string& value)
{
    char* to = nullptr;
    const VantrelSchemaVerdict v = vantrel_schema_verdict(&e, value.c_str(), &to);
    std::string s = v == VANTREL_SCHEMA_ACCEPTED          ? "accepted"
                    : v == VANTREL_SCHEMA_VERDICT_REFUSED ? "refused"
                                                          : "corrected to " + std::string(to);
    g_free(to);
    return s;
}

// S2: for every constrained parameter of the device, each edge of its range written through the
// library to the real back end gets the verdict the schema predicts: accepted, refused (nothing
// written) or corrected (the nearest bound written, and the value reported refused).
TEST_F(ExampleDevice, VerdictOfEveryRangeEdgeIsWhatTheBackEndDoes)
{
    SchemaPtr s{describe_all()};
    ASSERT_NE(s.s, nullptr);
    std::set<std::string> ranged;
    for (size_t i = 0; i < vantrel_schema_count(s.s); ++i) {
        const VantrelSchemaEntry& e = *vantrel_schema_entry(s.s, i);
        if (e.constraint != VANTREL_SCHEMA_RANGE || e.constant || !e.can_write)
            continue;
        ranged.insert(e.name);
        // Each write starts from an allowed value that none of the verdicts lands on, so that a
        // change (or none) shows.
        const std::vector<long long> edges = edges_of(e);
        for (long long x : edges) {
            const std::string value = std::to_string(x);
            const std::string expect = predicted(e, value);
            std::string start;
            for (long long y : edges) {
                const std::string candidate = std::to_string(y);
                if (predicted(e, candidate) == "accepted" && candidate != value &&
                    "corrected to " + candidate != expect)
                    start = candidate;
            }
            ASSERT_FALSE(start.empty()) << e.name;
            ASSERT_EQ(set(e.name, start), 0) << e.name << " = " << start;
            const std::string before = get(e.name);
            const int err = set(e.name, value);
            EXPECT_EQ(observed(err, before, get(e.name), value), expect)
                << e.name << " = " << value;
        }
    }
    // The device's ranges on both back ends were tried.
    EXPECT_EQ(ranged,
              (std::set<std::string>{"root.Audio.Volume", "root.Image.I0.Appearance.Compression",
                                     "root.Image.I0.Appearance.Rotation", "root.Network.MTU"}));
}

// The same for lists of words: each word is taken, another spelling of it and other texts are
// refused (nothing written), as each back end reads words: vantreld exactly, the mapped path a
// bool's two words without regard to case.
TEST_F(ExampleDevice, VerdictOfWordsIsWhatTheBackEndDoes)
{
    SchemaPtr s{describe_all()};
    ASSERT_NE(s.s, nullptr);
    std::set<std::string> tried;
    for (size_t i = 0; i < vantrel_schema_count(s.s); ++i) {
        const VantrelSchemaEntry& e = *vantrel_schema_entry(s.s, i);
        if (e.constraint != VANTREL_SCHEMA_OPTIONS || e.constant || !e.can_write)
            continue;
        tried.insert(e.name);
        std::vector<std::string> values(e.options, e.options + e.option_count);
        std::string upper = e.options[0];
        for (char& c : upper)
            c = static_cast<char>(g_ascii_toupper(c));
        values.insert(values.end(), {upper, "banana", ""});
        for (const auto& value : values) {
            const bool accepted = predicted(e, value) == "accepted";
            // Start from a word other than the one written, so that a write shows.
            const std::string start = e.options[std::string(e.options[0]) == value ? 1 : 0];
            ASSERT_EQ(set(e.name, start), 0) << e.name << " = " << start;
            const int err = set(e.name, value);
            const std::string after = get(e.name);
            if (accepted) {
                EXPECT_EQ(err, 0) << e.name << " = '" << value << "'";
                EXPECT_EQ(g_ascii_strcasecmp(after.c_str(), value.c_str()), 0) << e.name;
            } else {
                EXPECT_NE(err, 0) << e.name << " = '" << value << "' was taken";
                EXPECT_EQ(after, start) << e.name << " = '" << value << "'";
            }
        }
    }
    // Both back ends' kinds of words: an enum: option, enumerated types, a mapped bool.
    for (const char* name : {"root.Network.BootProto", "root.Network.Bonjour.Enabled",
                             "root.Time.SyncDay", "root.Audio.Enabled", "root.Event.E0.Enabled"})
        EXPECT_TRUE(tried.count(name)) << name;
}

// Rights are the caller's: the access texts of both back ends decided by its groups, the
// create and delete rights of dynamic groups too; a user without groups reads and writes nothing
// it may not.
TEST_F(ExampleDevice, AccessIsWhatTheCallerMayDo)
{
    const struct {
        unsigned uid, gid;
        const char* name;
        bool read, write, create, del;
    } rows[] = {
        {kAdmin, kAdminGroup, "root.Network.HostName", true, true, false, false},
        {kOperator, kOperatorGroup, "root.Network.HostName", true, false, false, false},
        {kNobody, kNobodyGroup, "root.Network.HostName", true, false, false, false},
        {kAdmin, kAdminGroup, "root.Audio.Volume", true, true, false, false},
        {kOperator, kOperatorGroup, "root.Audio.Volume", true, false, false, false},
        {kAdmin, kAdminGroup, "root.Image", true, false, true, true},
        {kOperator, kOperatorGroup, "root.Image", true, false, false, false},
        {kAdmin, kAdminGroup, "root.Event.E", true, false, true, true},
        {kNobody, kNobodyGroup, "root.Event.E", true, false, false, false},
        {kOperator, kOperatorGroup, "root.Image.I0.Appearance.Rotation", true, true, false, false},
        {kNobody, kNobodyGroup, "root.Image.I0.Appearance.Rotation", true, false, false, false},
        {kAdmin, kAdminGroup, "root.Brand.Brand", true, false, false, false}, // constant
    };
    std::map<unsigned, std::unique_ptr<SchemaPtr>> schemas;
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " as " + std::to_string(r.uid));
        auto& slot = schemas[r.uid];
        if (!slot) {
            slot = std::make_unique<SchemaPtr>();
            slot->s = describe_all(r.uid, r.gid);
        }
        ASSERT_NE(slot->s, nullptr);
        const auto entries = by_name(slot->s);
        ASSERT_TRUE(entries.count(r.name));
        const VantrelSchemaEntry& e = *entries.at(r.name);
        EXPECT_EQ(e.can_read, r.read);
        EXPECT_EQ(e.can_write, r.write);
        EXPECT_EQ(e.can_create, r.create);
        EXPECT_EQ(e.can_delete, r.del);
        // What the schema says of a write right is what a write by that user gets.
        if (e.kind == VANTREL_SCHEMA_PARAMETER) {
            Options o;
            cli_resetOptions(&o);
            o.uid = r.uid;
            o.gid = r.gid;
            int err = 0;
            char* now = cli_getCustomParam(r.name, &root_, &err);
            ASSERT_NE(now, nullptr);
            cli_setCustomParam(r.name, now, &o, &err);
            g_free(now);
            EXPECT_EQ(err == 0, r.write) << "write code " << err;
        }
    }
}

// One name gives one object, a group the entries below it; the text is a JSON document whose
// members say the same as the entries.
TEST_F(ExampleDevice, JsonIsOneObjectForANameAndEntriesForAGroup)
{
    const struct {
        const char* name;
        bool single;
        const char* first_name;
        const char* member;
        const char* text;
    } rows[] = {
        {"root.Audio.Volume", true, "root.Audio.Volume", "out_of_range", "corrected"},
        {"Network.BootProto", true, "root.Network.BootProto", "backend", "legacy"},
        {"root.Image.I0.Appearance.Rotation", true, "root.Image.I0.Appearance.Rotation", "watch",
         "events"},
        {"root.Event.E0.Delay", true, "root.Event.E0.Delay", "watch", "writes-only"},
        {"root.Audio", false, "root.Audio", "kind", "group"},
        {"root.Image", false, "root.Image", "kind", "dynamic-group"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        char* json = nullptr;
        char* message = nullptr;
        ASSERT_EQ(vantrel_schema_describe_json(r.name, nullptr, &json, &message), 0)
            << (message ? message : "");
        std::unique_ptr<JsonParser, decltype(&g_object_unref)> parser(json_parser_new(),
                                                                      g_object_unref);
        GError* error = nullptr;
        ASSERT_TRUE(json_parser_load_from_data(parser.get(), json, -1, &error))
            << (error ? error->message : "") << "\n"
            << json;
        JsonObject* top = json_node_get_object(json_parser_get_root(parser.get()));
        ASSERT_NE(top, nullptr);
        EXPECT_EQ(json_object_has_member(top, "entries"), !r.single);
        JsonObject* first = top;
        if (!r.single) {
            JsonArray* entries = json_object_get_array_member(top, "entries");
            ASSERT_GT(json_array_get_length(entries), 1u);
            first = json_array_get_object_element(entries, 0);
        }
        EXPECT_STREQ(json_object_get_string_member(first, "name"), r.first_name);
        EXPECT_STREQ(json_object_get_string_member(first, r.member), r.text);
        for (const char* key : {"backend", "kind", "type", "constraint", "default", "out_of_range",
                                "access", "write_only", "description", "unit", "labels",
                                "templates", "limits", "watch", "declared"})
            EXPECT_TRUE(json_object_has_member(first, key)) << key;
        g_free(json);
    }
    char* json = nullptr;
    char* message = nullptr;
    EXPECT_EQ(vantrel_schema_describe_json("root.Nothing.Here", nullptr, &json, &message),
              VANTREL_ERR_NOT_FOUND);
    EXPECT_EQ(json, nullptr);
    ASSERT_NE(message, nullptr);
    EXPECT_STREQ(message, "no parameter or group root.Nothing.Here");
    g_free(message);
}

} // namespace

namespace {

// vantrelclient describe prints the same schema: its JSON is the library's, its text names what
// the entry says; a process that is not root is described as itself, whatever --uid claims.
TEST_F(ExampleDevice, ClientDescribesAsTheCallerIs)
{
    using vt::e2e::client;
    using vt::e2e::client_as;
    const auto text = client({"describe", "root.Image.I0.Appearance.Rotation"});
    EXPECT_EQ(text.status, 0) << text.err;
    for (const char* want :
         {"kind          parameter", "backend       legacy", "values        one of 0, 90, 180, 270",
          "out of range  refused", "default       \"0\"", "unit          degrees",
          "declared in   " /* the definitions file */})
        EXPECT_NE(text.out.find(want), std::string::npos) << want << "\n" << text.out;
    EXPECT_NE(text.out.find(kDefs), std::string::npos) << text.out;

    const auto group = client({"--json", "describe", "root.Audio"});
    ASSERT_EQ(group.status, 0) << group.err;
    bool checked = true;
    EXPECT_EQ(vt::e2e::json_problem(group.out, &checked), "");
    ASSERT_TRUE(checked) << "no JSON checker (python3) installed";
    EXPECT_EQ(vt::e2e::json_eval(group.out, "str([e['name'] for e in d['entries']][0:2])"),
              "['root.Audio', 'root.Audio.DeviceName']");
    EXPECT_EQ(vt::e2e::json_eval(group.out, "str([e['labels'] for e in d['entries'] if "
                                            "e['name'] == 'root.Audio.Enabled'][0])"),
              "{'yes': 'On', 'no': 'Off'}");

    const struct {
        unsigned uid, gid;
        std::vector<std::string> args;
        const char* write;
    } rows[] = {
        {kAdmin, kAdminGroup, {"--json", "describe", "root.Network.HostName"}, "True"},
        {kOperator, kOperatorGroup, {"--json", "describe", "root.Network.HostName"}, "False"},
        {kOperator,
         kOperatorGroup,
         {"--json", "--uid", "0", "describe", "root.Network.HostName"},
         "False"},
        {kNobody, kNobodyGroup, {"--json", "describe", "root.Audio.Volume"}, "False"},
    };
    for (const auto& r : rows) {
        const auto got = client_as(r.uid, r.gid, r.args);
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(vt::e2e::json_eval(got.out, "str(d['access']['write'])"), r.write) << r.uid;
    }

    const auto missing = client({"describe", "root.No.Such"});
    EXPECT_EQ(missing.status, 3);
    EXPECT_NE(missing.err.find("no parameter or group root.No.Such"), std::string::npos)
        << missing.err;
}

} // namespace
