// The desired document is all or nothing: a document with any fault gives no parameter at all,
// and the fault is named. The kept versions survive a save and a load, and a file the bridge did
// not write is refused.
#include "twin.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <fstream>

using vt::twin::Config;
using vt::twin::Desired;

namespace {

// Feeds literal JSON texts to desired_parse and checks the verdict, the error text and the parsed
// result, then checks name_under at component borders and a round trip of state_save and
// state_load through a real temporary file. The limits of the parser come from a Config made in
// the test, and Desired receives the version and the pairs of name and value. A refusal is a false
// return plus a text in error, and the tests compare that text, so rewording a message breaks
// them. A row here pairs a document with the start of its expected error.
struct Case {
    const char* doc;
    const char* error; // nullptr: accepted
};

TEST(TwinDesired, RefusesEveryMalformedDocumentWhole)
{
    // A repeated member name counts as "not JSON" both at the top level and inside parameters,
    // since keeping one of the two would silently drop the other. The sign matters only for the
    // version: -5 is accepted as a value, while -1 is refused as a version.
    const Case cases[] = {
        {R"({"version": 3, "parameters": {"root.A.B": "x", "root.A.C": 7}})", nullptr},
        {R"({"version": 1, "parameters": {}})", nullptr},
        {R"({"version": 2, "parameters": {"root.A.N": -5}})", nullptr},
        {R"([1, 2])", "not a JSON object"},
        {R"({"version": 1, "parameters": {"root.A": "x"})", "not JSON"},
        {R"({"version": 1, "version": 2, "parameters": {}})", "not JSON"},
        {R"({"version": 1, "parameters": {"root.A": "x", "root.A": "y"}})", "not JSON"},
        {R"({'version': 1})", "not JSON"},
        {R"({"version": 0, "parameters": {}})", "\"version\" must be a whole number above 0"},
        {R"({"version": -1, "parameters": {}})", "\"version\" must be a whole number above 0"},
        {R"({"version": 1.5, "parameters": {}})", "\"version\" must be a whole number above 0"},
        {R"({"version": "2", "parameters": {}})", "\"version\" must be a whole number above 0"},
        {R"({"parameters": {}})", "\"version\" must be a whole number above 0"},
        {R"({"version": 1})", "\"parameters\" must be an object of names and values"},
        {R"({"version": 1, "parameters": ["root.A"]})",
         "\"parameters\" must be an object of names and values"},
        {R"({"version": 1, "parameters": {}, "extra": 1})", "unknown member \"extra\""},
        {R"({"version": 1, "parameters": {"root.A": "x", "Network.B": "y"}})",
         "\"Network.B\" is not a parameter name"},
        {R"({"version": 1, "parameters": {"root..A": "x"}})",
         "\"root..A\" is not a parameter name"},
        {R"({"version": 1, "parameters": {"root.A;rm": "x"}})",
         "\"root.A;rm\" is not a parameter name"},
        {R"({"version": 1, "parameters": {"root.A": true}})",
         "\"root.A\": a value must be a string or a whole number"},
        {R"({"version": 1, "parameters": {"root.A": 1.25}})",
         "\"root.A\": a value must be a string or a whole number"},
        {R"({"version": 1, "parameters": {"root.A": {"x": 1}}})",
         "\"root.A\": a value must be a string or a whole number"},
        {R"({"version": 1, "parameters": {"root.A": null}})",
         "\"root.A\": a value must be a string or a whole number"},
    };
    Config config;
    for (const Case& c : cases) {
        Desired d;
        d.parameters.emplace_back("root.Left", "over");
        std::string error;
        bool ok = vt::twin::desired_parse(c.doc, config, d, error);
        // The continue is needed, because an accepted row has no error text and rfind below would
        // be handed a null pointer.
        if (!c.error) {
            EXPECT_TRUE(ok) << c.doc << ": " << error;
            continue;
        }
        EXPECT_FALSE(ok) << c.doc;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test: an error may go on with details after "not JSON", but must begin with it.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.doc << ": " << error;
    }
}

TEST(TwinDesired, KeepsDocumentOrderAndTextOfValues)
{
    Config config;
    Desired d;
    std::string error;
    // The version stands last and root.Z comes before root.A, so neither a fixed member order nor
    // sorting would pass. In the raw string the escape reaches the parser as typed and must come
    // out as the two UTF-8 bytes c3 a9; the number 42 becomes the text "42".
    ASSERT_TRUE(vt::twin::desired_parse(
        R"({"parameters": {"root.Z": "caf\u00e9", "root.A": 42}, "version": 12})", config, d,
        error))
        << error;
    EXPECT_EQ(d.version, 12u);
    ASSERT_EQ(d.parameters.size(), 2u);
    EXPECT_EQ(d.parameters[0], (std::pair<std::string, std::string>{"root.Z", "caf\xc3\xa9"}));
    EXPECT_EQ(d.parameters[1], (std::pair<std::string, std::string>{"root.A", "42"}));
}

TEST(TwinDesired, BoundsSizeAndCount)
{
    Config config;
    config.max_document_bytes = 64;
    config.max_parameters = 2;
    Desired d;
    std::string error;
    // The 64 letters alone use up the limit, so the JSON around them is what takes the document
    // over it.
    std::string big =
        R"({"version": 1, "parameters": {"root.A": ")" + std::string(64, 'x') + "\"}}";
    EXPECT_FALSE(vt::twin::desired_parse(big, config, d, error));
    EXPECT_EQ(error, "document larger than 64 bytes");
    // The next document is 75 bytes long and would break the old limit of 64 too; with room for
    // 4096 only its three parameters against two can be at fault.
    config.max_document_bytes = 4096;
    EXPECT_FALSE(vt::twin::desired_parse(
        R"({"version": 1, "parameters": {"root.A": "1", "root.B": "2", "root.C": "3"}})", config, d,
        error));
    EXPECT_EQ(error, "more than 2 parameters");
}

TEST(TwinNames, PrefixMatchesWholeComponents)
{
    EXPECT_TRUE(vt::twin::name_under("root.Site", "root.Site"));
    EXPECT_TRUE(vt::twin::name_under("root.Site.Level", "root.Site"));
    // The characters "root.Site" do start this name, but an X follows where a dot or the end has
    // to be, so comparing characters alone would wrongly match.
    EXPECT_FALSE(vt::twin::name_under("root.SiteX.Level", "root.Site"));
    EXPECT_FALSE(vt::twin::name_under("root.Sit", "root.Site"));
}

TEST(TwinState, SurvivesSaveAndLoadAndRefusesForeignFiles)
{
    char* dir = g_dir_make_tmp("twin-state-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string path = std::string(dir) + "/state";
    vt::twin::State s, back;
    std::string error;
    // No file exists at this path yet, and loading must still succeed with zeros rather than
    // report an error.
    ASSERT_TRUE(vt::twin::state_load(path, back, error)) << error; // a new device
    EXPECT_EQ(back.seen, 0u);
    s.seen = 9;
    s.applied = 7;
    s.pending_version = 9;
    // The top bit is set, so the value does not fit a signed 64-bit integer and a save or load
    // through one would show up here.
    s.pending_id = 0xfedcba9876543210ull;
    s.last = {8, "rolled-back", "no new connection", {}};
    ASSERT_TRUE(vt::twin::state_save(path, s, error)) << error;
    ASSERT_TRUE(vt::twin::state_load(path, back, error)) << error;
    EXPECT_EQ(back.seen, 9u);
    EXPECT_EQ(back.applied, 7u);
    EXPECT_EQ(back.pending_version, 9u);
    EXPECT_EQ(back.pending_id, 0xfedcba9876543210ull);
    EXPECT_EQ(back.last.version, 8u);
    EXPECT_EQ(back.last.result, "rolled-back");
    EXPECT_EQ(back.last.reason, "no new connection");

    // The second text is a well-formed key file, but it puts applied at 5, ahead of seen at 2; the
    // state saved above has them the other way round, 7 and 9.
    for (const char* text :
         {"not a key file\n", "[versions]\nseen=2\napplied=5\n", "[versions]\nseen=many\n"}) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before state_load opens it.
        std::ofstream(path, std::ios::trunc) << text;
        EXPECT_FALSE(vt::twin::state_load(path, back, error)) << text;
    }
    // The file goes first because g_rmdir removes only an empty directory.
    g_unlink(path.c_str());
    g_rmdir(dir);
    g_free(dir);
}

} // namespace
