// The schema against a legacy daemon that does not know the describe request, which vantreld
// cannot be made to be: a byte-exact stand-in that closes the connection on command 15 and
// answers the listing and option requests of a small tree. What the ordinary requests tell is
// described (types, constraints, rights, annotations); what they cannot is null, and changes are
// polled.
#include <vantrel/legacy.h>
#include <vantrel/schema.h>

#include "harness/fake_legacy_daemon.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <map>
#include <string>
#include <vector>

namespace h = vt::harness;

namespace {

constexpr uint8_t kParamStep = 3, kOption = 4, kChildStep = 5;
constexpr uint8_t kStatusOk = 0, kStatusNotFound = 16;

struct Param {
    const char* name;
    const char* type;
    std::map<std::string, std::string> options;
};
const std::vector<Param> kTree = {
    {"root.Net.Mtu",
     "int",
     {{"type", "int:min=68,max=9000"}, {"description", "Gr\xf6\xdfte"}, {"unit", "bytes"}}},
    {"root.Net.Mode",
     "string",
     {{"type", "enum:auto,manual"}, {"accessControl", ":3"}, {"labels", "auto=Automatic"}}},
};

std::string str_at(const std::string& req, size_t* pos)
{
    const size_t len = static_cast<uint8_t>(req[*pos]) | (static_cast<uint8_t>(req[*pos + 1]) << 8);
    std::string s = req.substr(*pos + 2, len);
    *pos += 2 + len;
    return s;
}

// The old daemon's answers: listing steps of root.Net and the options of its parameters.
std::string old_daemon(const std::string& req, uint64_t)
{
    const uint8_t command = static_cast<uint8_t>(req[2]);
    size_t pos = 4; // after the length, the command and daemonFlags
    const std::string name = str_at(req, &pos);
    if (command == kParamStep) {
        const unsigned index =
            static_cast<uint8_t>(req[pos]) | (static_cast<uint8_t>(req[pos + 1]) << 8);
        if (name != "root.Net" || index >= kTree.size())
            return h::legacy_answer(kStatusNotFound);
        const std::string full = kTree[index].name;
        return h::legacy_answer(kStatusOk, h::str16(full) + h::str16(full.substr(9)) +
                                               h::str16(kTree[index].type));
    }
    if (command == kChildStep)
        return h::legacy_answer(kStatusNotFound);
    if (command == kOption) {
        ++pos; // the 0 after the name
        const std::string option = str_at(req, &pos);
        for (const auto& p : kTree)
            if (name == p.name && p.options.count(option))
                return h::legacy_answer(kStatusOk, h::str16(p.options.at(option)));
        return h::legacy_answer(kStatusNotFound);
    }
    return h::legacy_answer(1);
}

std::string describe_request(const std::string& name, unsigned flags)
{
    const std::string body = std::string{15, 1, static_cast<char>(flags)} + h::str16(name);
    return h::le16(static_cast<unsigned>(body.size() + 2)) + body;
}

TEST(SchemaWithoutDescribe, DescribesWhatListingsAndOptionsTell)
{
    h::FakeLegacyDaemon fake;
    fake.expect(describe_request("root.Net", 1), "", h::FakeLegacyDaemon::Then::Close);
    fake.set_handler(old_daemon);

    VantrelSchema* s = nullptr;
    char* message = nullptr;
    ASSERT_EQ(vantrel_schema_describe("Net", nullptr, 0, &s, &message), 0)
        << (message ? message : "");
    EXPECT_TRUE(fake.problems().empty()) << fake.problems()[0];
    ASSERT_EQ(vantrel_schema_count(s), 3u);

    const VantrelSchemaEntry* group = vantrel_schema_entry(s, 0);
    EXPECT_STREQ(group->name, "root.Net");
    EXPECT_EQ(group->kind, VANTREL_SCHEMA_GROUP);
    EXPECT_EQ(group->watch, VANTREL_SCHEMA_WATCH_POLLED);

    // In the library's name order: Mode before Mtu.
    const VantrelSchemaEntry* mode = vantrel_schema_entry(s, 1);
    const VantrelSchemaEntry* mtu = vantrel_schema_entry(s, 2);
    ASSERT_STREQ(mode->name, "root.Net.Mode");
    ASSERT_STREQ(mtu->name, "root.Net.Mtu");

    EXPECT_STREQ(mtu->type, "int");
    ASSERT_EQ(mtu->constraint, VANTREL_SCHEMA_RANGE);
    ASSERT_EQ(mtu->interval_count, 1u);
    EXPECT_EQ(mtu->intervals[0].min, 68);
    EXPECT_EQ(mtu->intervals[0].max, 9000);
    EXPECT_EQ(mtu->out_of_range, VANTREL_SCHEMA_REFUSED);
    EXPECT_STREQ(mtu->description, "Gr\xf6\xdfte"); // the daemon's bytes, Latin-1 here
    EXPECT_STREQ(mtu->unit, "bytes");
    EXPECT_EQ(mtu->default_value, nullptr);
    EXPECT_EQ(mtu->declared_file, nullptr);
    EXPECT_EQ(mtu->watch, VANTREL_SCHEMA_WATCH_POLLED);
    EXPECT_TRUE(mtu->can_read);
    EXPECT_TRUE(mtu->can_write); // as root

    ASSERT_EQ(mode->constraint, VANTREL_SCHEMA_OPTIONS);
    ASSERT_EQ(mode->option_count, 2u);
    EXPECT_STREQ(mode->options[1], "manual");
    ASSERT_EQ(mode->label_count, 1u);
    EXPECT_STREQ(mode->label_texts[0], "Automatic");
    EXPECT_EQ(vantrel_schema_verdict(mode, "auto", nullptr), VANTREL_SCHEMA_ACCEPTED);
    EXPECT_EQ(vantrel_schema_verdict(mode, "Auto", nullptr), VANTREL_SCHEMA_VERDICT_REFUSED);
    vantrel_schema_free(s);

    // In JSON the Latin-1 text is UTF-8; a daemon that answers the request with a failure is
    // asked the old way too.
    char* json = nullptr;
    ASSERT_EQ(vantrel_schema_describe_json("root.Net.Mtu", nullptr, &json, nullptr), 0);
    EXPECT_NE(std::string(json).find("\"description\":\"Gr\xc3\xb6\xc3\x9fte\""), std::string::npos)
        << json;
    EXPECT_TRUE(g_utf8_validate(json, -1, nullptr));
    g_free(json);
    EXPECT_TRUE(fake.problems().empty());
}

} // namespace
