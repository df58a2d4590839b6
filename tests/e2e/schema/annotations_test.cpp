// The schema's own reading of the mapping files: descriptions, units, labels and lines from the
// files in both mapping directories, a later file's word over an earlier one's, a parameter
// known by its legacy name, nothing from a file that declares entities; and what the mapping
// records themselves give (types, write-only, rights, ranges). Static groups only, so no service is
// asked; no vantreld runs, which the schema reports for the legacy side alone.
#include <vantrel/legacy.h>
#include <vantrel/registry.h>
#include <vantrel/schema.h>

#include "harness/sandbox.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace h = vt::harness;

namespace {

std::string property(const char* name, const char* type, const char* extra = "")
{
    return std::string("<property dbus='com.trelk.X' object='/x' interface='com.trelk.X' name='") +
           name + "'><type type='" + type + "'" + extra + "/></property>";
}

std::string options(const char* access, const char* type = nullptr)
{
    std::string s =
        std::string("<legacyoptions><legacyoption name='accessControl' value='") + access + "'/>";
    if (type)
        s += std::string("<legacyoption name='type' value='") + type + "'/>";
    return s + "</legacyoptions>";
}

// Line 1 is the declaration, line 2 the document element, the group on line 3.
const std::string kFirst =
    "<?xml version='1.0'?>\n<mappings>\n<group name='ROOT.Lab' description='The lab'>\n"
    "<parameter name='Power' description='Power on' unit='W'>\n"
    "<label value='yes' text='On'/><label value='no' text='Off'/>\n" +
    property("Power", "bool", " truevalue='yes' falsevalue='no'") + options("admin:3") +
    "</parameter>\n"
    "<parameter name='Key'>" +
    property("Key", "string") + options("admin:2", "writeonly") +
    "</parameter>\n"
    "<parameter name='svcName' legacyname='Name' description='Lab name'>" +
    property("svcName", "string_utf8") + options(":1") +
    "</parameter>\n"
    "<parameter name='Level' description='Level'>" +
    property("Level", "int") + options(":3", "int:range=1-5,10") +
    "</parameter>\n"
    "</group>\n</mappings>\n";
// The writable directory's file speaks of Power again, with another description only.
const std::string kSecond = "<?xml version='1.0'?>\n<mappings>\n<group name='root.Lab'>\n"
                            "<parameter name='Power' description='Mains power'/>\n"
                            "</group>\n</mappings>\n";
// A document that declares an entity gives nothing, not even for a name that exists.
const std::string kEntities = "<?xml version='1.0'?>\n<!DOCTYPE m [<!ENTITY e 'x'>]>\n"
                              "<mappings><group name='root.Lab'>"
                              "<parameter name='Key' description='&e;'/></group></mappings>\n";

TEST(SchemaAnnotations, ComeFromTheMappingFilesInTheRegistrysOrder)
{
    h::write_file(h::sandbox().usr_mappings + "/lab.xml", kFirst);
    h::write_file(h::sandbox().etc_mappings + "/lab.xml", kSecond);
    h::write_file(h::sandbox().etc_mappings + "/zz-entities.xml", kEntities);
    legacymapping_cleanup();

    VantrelSchema* s = nullptr;
    char* message = nullptr;
    Options other;
    legacy_cli_resetOptions(&other);
    other.uid = other.gid = 4242; // in no group
    ASSERT_EQ(vantrel_schema_describe("root.Lab", &other, 0, &s, &message), 0)
        << (message ? message : "");
    std::map<std::string, const VantrelSchemaEntry*> e;
    for (size_t i = 0; i < vantrel_schema_count(s); ++i)
        e[vantrel_schema_entry(s, i)->name] = vantrel_schema_entry(s, i);
    ASSERT_EQ(e.size(), 5u);
    const std::string usr = std::string(h::kUsrMappingDir) + "/lab.xml";

    const struct {
        const char* name;
        const char* type;
        const char* description;
        const char* unit;
        std::string file;
        unsigned line;
    } rows[] = {
        {"root.Lab", nullptr, "The lab", nullptr, usr, 3},
        {"root.Lab.Power", "yes_no", "Mains power", "W", usr, 4},
        {"root.Lab.Key", "string", nullptr, nullptr, usr, 7},
        {"root.Lab.Name", "string", "Lab name", nullptr, usr, 8},
        {"root.Lab.Level", "int", "Level", nullptr, usr, 9},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(e.count(r.name));
        const VantrelSchemaEntry& x = *e.at(r.name);
        EXPECT_EQ(x.backend, VANTREL_SCHEMA_MAPPED);
        EXPECT_STREQ(x.type, r.type);
        EXPECT_STREQ(x.description, r.description);
        EXPECT_STREQ(x.unit, r.unit);
        ASSERT_NE(x.declared_file, nullptr);
        EXPECT_EQ(x.declared_file, r.file);
        EXPECT_EQ(x.declared_line, r.line);
    }
    // The labels and unit of the first file stay when the later one gives none.
    const VantrelSchemaEntry& power = *e.at("root.Lab.Power");
    ASSERT_EQ(power.label_count, 2u);
    EXPECT_STREQ(power.label_values[0], "yes");
    EXPECT_STREQ(power.label_texts[0], "On");
    EXPECT_EQ(power.constraint, VANTREL_SCHEMA_OPTIONS);
    EXPECT_TRUE(e.at("root.Lab.Key")->write_only);
    EXPECT_FALSE(e.at("root.Lab.Key")->can_read); // only admin, which this user is not
    EXPECT_FALSE(e.at("root.Lab.Power")->can_write);
    EXPECT_FALSE(e.at("root.Lab.Name")->can_write);
    EXPECT_TRUE(e.at("root.Lab.Name")->can_read);

    // A range on the mapped path: a value outside it is moved to the nearest bound.
    const VantrelSchemaEntry& level = *e.at("root.Lab.Level");
    ASSERT_EQ(level.constraint, VANTREL_SCHEMA_RANGE);
    ASSERT_EQ(level.interval_count, 2u);
    EXPECT_EQ(level.out_of_range, VANTREL_SCHEMA_CORRECTED);
    const struct {
        const char* value;
        VantrelSchemaVerdict verdict;
        const char* corrected;
    } writes[] = {
        {"0", VANTREL_SCHEMA_VERDICT_CORRECTED, "1"},
        {"1", VANTREL_SCHEMA_ACCEPTED, nullptr},
        {"5", VANTREL_SCHEMA_ACCEPTED, nullptr},
        {"7", VANTREL_SCHEMA_VERDICT_CORRECTED, "5"},
        {"8", VANTREL_SCHEMA_VERDICT_CORRECTED, "10"},
        {"11", VANTREL_SCHEMA_VERDICT_CORRECTED, "10"},
        {" 3", VANTREL_SCHEMA_ACCEPTED, nullptr},
        {"3x", VANTREL_SCHEMA_VERDICT_REFUSED, nullptr},
    };
    for (const auto& w : writes) {
        char* to = nullptr;
        EXPECT_EQ(vantrel_schema_verdict(&level, w.value, &to), w.verdict) << w.value;
        EXPECT_STREQ(to, w.corrected) << w.value;
        g_free(to);
    }
    vantrel_schema_free(s);

    // The group alone is one entry, and its JSON one object.
    ASSERT_EQ(vantrel_schema_describe("root.Lab", &other, VANTREL_SCHEMA_NAME_ONLY, &s, nullptr),
              0);
    EXPECT_EQ(vantrel_schema_count(s), 1u);
    EXPECT_EQ(vantrel_schema_is_single(s), 1);
    char* json = vantrel_schema_to_json(s);
    EXPECT_EQ(std::string(json).rfind(
                  "{\"name\":\"root.Lab\",\"backend\":\"mapped\",\"kind\":\"group\"", 0),
              0u)
        << json;
    g_free(json);
    vantrel_schema_free(s);
    legacymapping_cleanup();
}

} // namespace
