// The real vantreld holding every value to what its definitions declare: the custom type, read
// strictly, and the constraint of the "type" option (int bounds and ranges, enumerations, string
// lengths), on every path that stores a value: string and tree sets, instances made from a
// template, definitions and group files, and the state file.
#include <vantrel/legacy.h>

#include "harness/process.h"
#include "harness/sandbox.h"
#include "harness/syslog_capture.h"
#include "harness/vantreld_daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib.h>
#include <map>
#include <set>
#include <sstream>
#include <syslog.h>

using testing::HasSubstr;
using vt::harness::SyslogCapture;
using vt::test::Daemon;
using vt::test::Frame;
using vt::test::get_request;
using vt::test::RawClient;
using vt::test::set_request;

namespace {

constexpr int kStatusValueRefused = 4;

// One parameter of each constraint kind, in a group and in a template.
const char* const kDefs = R"([group root.C]
Any        int    "5"
Min        int    "10"     type="int:min=10"
Max        int    "-3"     type="int:max=-3"
MinMax     int    "30"     type="int:min=0,max=100"
Rotation   int    "0"      type="int:range=0,90,180,270"
Intervals  int    "5"      type="int:range=-10--5, 0-10, 20-"
BootProto  string "dhcp"   type="enum:none,dhcp"
Label      string "abc"    type="string:min=1,max=8"
HostName   string "cam"    type="hostname"
Switch     cenum_on_off "on"
Day        weekdays "Mon"  type="enum:Mon,Tue"

[template Source]
Level      int    "3"      type="int:range=1-5"
Mode       string "a"      type="enum:a,b"

[dynamic root.D template=Source max=4 instances="0"]
)";

// The status byte of an answer, -1 for none.
int status_of(const std::string& payload)
{
    return payload.empty() ? -1 : static_cast<unsigned char>(payload[0]);
}

// The text of a get answer's element, or "<status N>".
std::string value_of(const std::string& payload)
{
    if (payload.size() < 3 || payload[0] != 0)
        return "<status " + std::to_string(status_of(payload)) + ">";
    // status, length (2), element: total (2), name length (2), name, text length (2), text
    size_t name_len =
        static_cast<unsigned char>(payload[5]) | (static_cast<unsigned char>(payload[6]) << 8);
    size_t at = 7 + name_len;
    size_t len = static_cast<unsigned char>(payload[at]) |
                 (static_cast<unsigned char>(payload[at + 1]) << 8);
    return payload.substr(at + 2, len);
}

// A tree-form set of one custom scalar of the given type carrying text as it is.
std::string tree_set_request(const std::string& name, const std::string& type,
                             const std::string& text)
{
    std::string element = Frame().str16(type).str16(text).done();
    return Frame()
        .u8(1)
        .u8(3)
        .u8(0)
        .u16(0)
        .u16(0)
        .u8(0)
        .u8(0)
        .str16(name)
        .str16(element)
        .u8(0)
        .done();
}

// The 1-based number of the line of a file that starts with prefix, 0 when none does.
int line_of(const std::string& content, const std::string& prefix)
{
    std::istringstream in(content);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n)
        if (line.rfind(prefix, 0) == 0)
            return n;
    return 0;
}

class ConstraintsTest : public testing::Test {
  protected:
    void SetUp() override
    {
        defs_ = vt::harness::make_temp_dir("defs") + "/constraints.defs";
        vt::harness::write_file(defs_, kDefs);
        daemon_ = std::make_unique<Daemon>(std::vector<std::string>{defs_});
        ASSERT_TRUE(daemon_->ready()) << daemon_->output();
        client_ = std::make_unique<RawClient>();
        ASSERT_TRUE(client_->connected());
        legacy_cli_resetOptions(&opt_);
    }
    std::string get(const std::string& name) { return value_of(client_->call(get_request(name))); }

    std::string defs_;
    std::unique_ptr<Daemon> daemon_;
    std::unique_ptr<RawClient> client_; // connected once the daemon serves
    Options opt_{};
};

struct Case {
    const char* name;
    const char* value;
    const char* stored; // nullptr: refused with status 4
};

// What the type and constraint of each parameter take, and what they refuse.
const Case kCases[] = {
    // A plain int: a whole number of 32 bits, written as the type prints it.
    {"root.C.Any", "7", "7"},
    {"root.C.Any", "+8", "8"},
    {"root.C.Any", "007", "7"},
    {"root.C.Any", "-2147483648", "-2147483648"},
    {"root.C.Any", "2147483647", "2147483647"},
    {"root.C.Any", "2147483648", nullptr},
    {"root.C.Any", "-2147483649", nullptr},
    {"root.C.Any", "99999999999999999999", nullptr},
    {"root.C.Any", "12x", nullptr},
    {"root.C.Any", "abc", nullptr},
    {"root.C.Any", "", nullptr},
    {"root.C.Any", "+", nullptr},
    {"root.C.Any", "-", nullptr},
    {"root.C.Any", " 5", nullptr},
    {"root.C.Any", "5 ", nullptr},
    {"root.C.Any", "0x10", nullptr},
    {"root.C.Any", "1e3", nullptr},
    // min= and max=: the bounds belong to the values allowed; nothing is moved to a bound.
    {"root.C.Min", "9", nullptr},
    {"root.C.Min", "10", "10"},
    {"root.C.Min", "2147483647", "2147483647"},
    {"root.C.Max", "-2", nullptr},
    {"root.C.Max", "-3", "-3"},
    {"root.C.Max", "-2147483648", "-2147483648"},
    {"root.C.MinMax", "-1", nullptr},
    {"root.C.MinMax", "101", nullptr},
    {"root.C.MinMax", "999", nullptr},
    {"root.C.MinMax", "0", "0"},
    {"root.C.MinMax", "100", "100"},
    {"root.C.MinMax", "50x", nullptr},
    // range= with a list of single values.
    {"root.C.Rotation", "45", nullptr},
    {"root.C.Rotation", "90", "90"},
    {"root.C.Rotation", "271", nullptr},
    {"root.C.Rotation", "-90", nullptr},
    {"root.C.Rotation", "270", "270"},
    {"root.C.Rotation", "180abc", nullptr},
    // range= with intervals, negative bounds and an open end.
    {"root.C.Intervals", "-11", nullptr},
    {"root.C.Intervals", "-10", "-10"},
    {"root.C.Intervals", "-5", "-5"},
    {"root.C.Intervals", "-4", nullptr},
    {"root.C.Intervals", "0", "0"},
    {"root.C.Intervals", "10", "10"},
    {"root.C.Intervals", "11", nullptr},
    {"root.C.Intervals", "19", nullptr},
    {"root.C.Intervals", "20", "20"},
    {"root.C.Intervals", "2147483647", "2147483647"},
    // enum: exactly one of the words.
    {"root.C.BootProto", "banana", nullptr},
    {"root.C.BootProto", "DHCP", nullptr},
    {"root.C.BootProto", "", nullptr},
    {"root.C.BootProto", "none", "none"},
    {"root.C.BootProto", "none ", nullptr},
    // string: a length in bytes.
    {"root.C.Label", "", nullptr},
    {"root.C.Label", "123456789", nullptr},
    {"root.C.Label", "12345678", "12345678"},
    {"root.C.Label", "x", "x"},
    // A type text of no constraint kind describes and refuses nothing.
    {"root.C.HostName", "any text at all", "any text at all"},
    // The word-list types, and an enumeration narrowing one.
    {"root.C.Switch", "On", nullptr},
    {"root.C.Switch", "off", "off"},
    {"root.C.Day", "Wed", nullptr},
    {"root.C.Day", "Funday", nullptr},
    {"root.C.Day", "Tue", "Tue"},
    // The parameters of an instance have their template's constraints.
    {"root.D.I0.Level", "6", nullptr},
    {"root.D.I0.Level", "0", nullptr},
    {"root.D.I0.Level", "5", "5"},
    {"root.D.I0.Mode", "c", nullptr},
    {"root.D.I0.Mode", "b", "b"},
};

const std::set<std::string> kIntParams = {"root.C.Any",     "root.C.Min",      "root.C.Max",
                                          "root.C.MinMax",  "root.C.Rotation", "root.C.Intervals",
                                          "root.D.I0.Level"};

TEST_F(ConstraintsTest, StringAndTreeSetsStoreOnlyWhatTypeAndConstraintTake)
{
    // Every parameter's current value, followed through the table.
    std::map<std::string, std::string> now;
    for (const auto& c : kCases)
        if (!now.count(c.name))
            now[c.name] = get(c.name);
    EXPECT_EQ(now["root.C.Rotation"], "0");
    EXPECT_EQ(now["root.D.I0.Level"], "3");

    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.name) + " = '" + c.value + "'");
        const int want = c.stored ? 0 : kStatusValueRefused;
        EXPECT_EQ(status_of(client_->call(set_request(c.name, c.value))), want);
        if (c.stored)
            now[c.name] = c.stored;
        EXPECT_EQ(get(c.name), now[c.name]) << "a refused value leaves the one before";

        // The tree form refuses the same: a string element, and for an int an int element,
        // whose own type would read "12x" as 12.
        std::vector<std::string> element_types = {"string"};
        if (kIntParams.count(c.name))
            element_types.push_back("int");
        for (const auto& type : element_types) {
            SCOPED_TRACE("tree form, " + type + " element");
            EXPECT_EQ(status_of(client_->call(tree_set_request(c.name, type, c.value))), want);
            EXPECT_EQ(get(c.name), now[c.name]);
        }
    }
}

TEST_F(ConstraintsTest, InstanceFromTemplateStartsAtItsDefaultsAndKeepsTheirConstraints)
{
    int err = 99;
    char* created = legacy_cli_createDynamicGroup("root.D", "Source", &opt_, &err);
    ASSERT_EQ(err, 0);
    ASSERT_STREQ(created, "I1");
    g_free(created);
    EXPECT_EQ(get("root.D.I1.Level"), "3");
    EXPECT_EQ(get("root.D.I1.Mode"), "a");
    EXPECT_EQ(status_of(client_->call(set_request("root.D.I1.Level", "9"))), kStatusValueRefused);
    EXPECT_EQ(status_of(client_->call(set_request("root.D.I1.Mode", "z"))), kStatusValueRefused);
    EXPECT_EQ(status_of(client_->call(set_request("root.D.I1.Level", "1"))), 0);
    EXPECT_EQ(get("root.D.I1.Level"), "1");
    EXPECT_EQ(get("root.D.I0.Level"), "3") << "an instance has values of its own";
}

// A definitions file whose line 3 holds a fault of its constraints.
struct FaultCase {
    const char* line;
    const char* message;
};

const FaultCase kFaults[] = {
    {"X int \"45\" type=\"int:range=0,90,180,270\"", "'45' is outside int:range=0,90,180,270"},
    {"X int \"-1\" type=\"int:min=0,max=100\"", "'-1' is outside int:min=0,max=100"},
    {"X int \"12x\"", "'12x' is not a valid int value"},
    {"X int \"\"", "'' is not a valid int value"},
    {"X int \"4294967296\"", "'4294967296' is not a valid int value"},
    {"X string \"banana\" type=\"enum:none,dhcp\"", "'banana' is not one of enum:none,dhcp"},
    {"X string \"abcd\" type=\"string:max=3\"", "'abcd' is of a length outside string:max=3"},
    {"X int \"1\" type=\"int:min=5,max=1\"",
     "malformed type=\"int:min=5,max=1\": min is above max"},
    {"X int \"1\" type=\"int:range=5,1\"",
     "malformed type=\"int:range=5,1\": the intervals must be in increasing order without "
     "overlap"},
    {"X int \"1\" type=\"int:range=\"",
     "malformed type=\"int:range=\": an interval must start with a whole number"},
    {"X int \"1\" type=\"int:range=1-,5\"",
     "malformed type=\"int:range=1-,5\": an interval without an upper bound must be the last"},
    {"X int \"1\" type=\"int:range=1-5x\"",
     "malformed type=\"int:range=1-5x\": intervals are separated by blanks or commas"},
    {"X int \"1\" type=\"int:range=1-x\"",
     "malformed type=\"int:range=1-x\": an interval's upper bound must be a whole number"},
    {"X int \"1\" type=\"int:0-9\"", "malformed type=\"int:0-9\": expected min=N or max=N, found "
                                     "'0-9'"},
    {"X int \"1\" type=\"int:min=99999999999\"",
     "malformed type=\"int:min=99999999999\": expected min=N or max=N, found 'min=99999999999'"},
    {"X int \"1\" type=\"int:min=0,min=1\"", "malformed type=\"int:min=0,min=1\": min given twice"},
    {"X string \"1\" type=\"int:min=0\"",
     "type=\"int:min=0\" does not fit a parameter of type string"},
    {"X int \"1\" type=\"string:max=3\"",
     "type=\"string:max=3\" does not fit a parameter of type int"},
    {"X string \"a\" type=\"enum:\"", "type=\"enum:...\" needs its words, separated by commas"},
    {"X int \"1\" type=\"enum:1,01\"",
     "'01' in type=\"enum:1,01\" is no int value as its type writes it"},
    {"X yes_no \"yes\" type=\"enum:yes,maybe\"",
     "'maybe' in type=\"enum:yes,maybe\" is no yes_no value as its type writes it"},
};

TEST_F(ConstraintsTest, GroupFileHoldingAValueItsConstraintRefusesIsNotLoaded)
{
    auto& log = SyslogCapture::get();
    const std::string dir = vt::harness::make_temp_dir("faults");
    int n = 0;
    for (const auto& f : kFaults) {
        SCOPED_TRACE(f.line);
        const std::string file = dir + "/fault" + std::to_string(n++) + ".defs";
        vt::harness::write_file(file, "[group root.F]\nGood string \"kept out\"\n" +
                                          std::string(f.line) + "\n");
        log.clear();
        int err = 99;
        legacy_cli_readGroupFile(file.c_str(), &opt_, &err);
        EXPECT_EQ(err, -1);
        EXPECT_TRUE(log.wait_for(file + ":3: " + f.message + "; the file is not loaded", LOG_ERR))
            << daemon_->output();
        EXPECT_EQ(status_of(client_->call(get_request("root.F.Good"))), 16)
            << "nothing of the file is loaded";
    }

    // A template whose default its own constraint refuses is a fault of its file as well.
    const std::string templ = dir + "/template.defs";
    vt::harness::write_file(templ, "[template Bad]\nLevel int \"9\" type=\"int:range=1-5\"\n"
                                   "[dynamic root.B template=Bad instances=\"0\"]\n");
    log.clear();
    int err = 99;
    legacy_cli_readGroupFile(templ.c_str(), &opt_, &err);
    EXPECT_EQ(err, -1);
    EXPECT_TRUE(
        log.wait_for(templ + ":2: '9' is outside int:range=1-5; the file is not loaded", LOG_ERR));
    EXPECT_EQ(status_of(client_->call(get_request("root.B.I0.Level"))), 16);

    // What obeys its constraints loads.
    const std::string good = dir + "/good.defs";
    vt::harness::write_file(good, "[group root.G]\nR int \"-7\" type=\"int:range=-10--5,20-\"\n"
                                  "E string \"very high\" type=\"enum:low, very high\"\n");
    legacy_cli_readGroupFile(good.c_str(), &opt_, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(get("root.G.R"), "-7");
    EXPECT_EQ(get("root.G.E"), "very high");
    EXPECT_EQ(status_of(client_->call(set_request("root.G.E", "low"))), 0);
    EXPECT_EQ(status_of(client_->call(set_request("root.G.E", "high"))), kStatusValueRefused);
}

// Blanks alone separate intervals, as the library's check reads them: range=1 5 9 is three.
TEST_F(ConstraintsTest, RangeIntervalsSeparatedByBlanksAloneLoad)
{
    const std::string file = vt::harness::make_temp_dir("blanks") + "/blanks.defs";
    vt::harness::write_file(file, "[group root.K]\nS int \"5\" type=\"int:range=1 5  9-10\"\n");
    int err = 99;
    legacy_cli_readGroupFile(file.c_str(), &opt_, &err);
    ASSERT_EQ(err, 0) << daemon_->output();
    const struct {
        const char* value;
        int status;
    } kCases[] = {
        {"3", kStatusValueRefused}, {"1", 0}, {"9", 0}, {"10", 0}, {"11", kStatusValueRefused}};
    for (const auto& c : kCases)
        EXPECT_EQ(status_of(client_->call(set_request("root.K.S", c.value))), c.status) << c.value;
}

TEST(VantreldConstraints, DefinitionsAtStartAreCheckedAsGroupFilesAre)
{
    const std::string file = vt::harness::make_temp_dir("defs") + "/start.defs";
    vt::harness::write_file(file, "[group root.S]\nRotation int \"45\" "
                                  "type=\"int:range=0,90,180,270\"\n");
    auto check = vt::harness::run({vt::harness::binary_path("vantreld"), "--check", file});
    EXPECT_EQ(check.status, 1);
    EXPECT_THAT(check.output, HasSubstr(file + ":2: '45' is outside int:range=0,90,180,270; the "
                                               "file is not loaded"));
    auto device = vt::harness::run(
        {vt::harness::binary_path("vantreld"), "--check", vt::test::device_defs()});
    EXPECT_EQ(device.status, 0) << device.output;
}

TEST(VantreldConstraints, StoredValueItsDefinitionNowRefusesFallsBackToTheDefault)
{
    auto& log = SyslogCapture::get();
    const std::string defs = vt::harness::make_temp_dir("defs") + "/state.defs";
    const std::string wide = "[group root.P]\n"
                             "Rotation int \"0\" type=\"int:range=0-359\"\n"
                             "Mode string \"none\" type=\"enum:none,dhcp,static\"\n"
                             "Count int \"1\"\n"
                             "Name string \"n\"\n";
    vt::harness::write_file(defs, wide);
    auto daemon = std::make_unique<Daemon>(std::vector<std::string>{defs});
    ASSERT_TRUE(daemon->ready()) << daemon->output();
    RawClient first;
    for (auto [name, value] : {std::pair{"root.P.Rotation", "45"},
                               {"root.P.Mode", "static"},
                               {"root.P.Count", "12"},
                               {"root.P.Name", "kept"}})
        ASSERT_EQ(status_of(first.call(set_request(name, value))), 0) << name;
    ASSERT_EQ(daemon->stop(15), 0);
    const std::string state = daemon->state();
    std::string saved = vt::harness::read_file(state);
    // A value the int type no longer reads as a whole number, as an older daemon may have let in.
    const std::string count = "value \"root.P.Count\" \"12\"";
    ASSERT_NE(saved.find(count), std::string::npos) << saved;
    saved.replace(saved.find(count), count.size(), "value \"root.P.Count\" \"12x\"");
    vt::harness::write_file(state, saved);

    // The definitions narrow Rotation and Mode.
    vt::harness::write_file(defs, "[group root.P]\n"
                                  "Rotation int \"0\" type=\"int:range=0,90,180,270\"\n"
                                  "Mode string \"none\" type=\"enum:none,dhcp\"\n"
                                  "Count int \"1\"\n"
                                  "Name string \"n\"\n");
    log.clear();
    daemon->restart();
    ASSERT_TRUE(daemon->ready()) << daemon->output();
    struct Expected {
        const char* name;
        const char* why;
    } fallen[] = {
        {"root.P.Rotation", "outside int:range=0,90,180,270"},
        {"root.P.Mode", "not one of enum:none,dhcp"},
        {"root.P.Count", "no valid int value"},
    };
    for (const auto& e : fallen) {
        SCOPED_TRACE(e.name);
        const int line = line_of(saved, std::string("value \"") + e.name + "\"");
        ASSERT_GT(line, 0) << saved;
        EXPECT_TRUE(log.wait_for(state + ":" + std::to_string(line) + ": the stored value of " +
                                     e.name + " is " + e.why + "; it has its default",
                                 LOG_WARNING));
    }
    RawClient c;
    EXPECT_EQ(value_of(c.call(get_request("root.P.Rotation"))), "0");
    EXPECT_EQ(value_of(c.call(get_request("root.P.Mode"))), "none");
    EXPECT_EQ(value_of(c.call(get_request("root.P.Count"))), "1");
    EXPECT_EQ(value_of(c.call(get_request("root.P.Name"))), "kept") << "nothing else is lost";
    // The stored value itself is never logged: it may be a secret.
    for (const auto& entry : log.entries())
        EXPECT_THAT(entry.text, testing::Not(HasSubstr("12x")));

    // Saved at the next change, the state holds only what the daemon serves.
    ASSERT_EQ(status_of(c.call(set_request("root.P.Name", "again", 0, 0, 1))), 0);
    const std::string again = vt::harness::read_file(state);
    EXPECT_EQ(line_of(again, "value \"root.P.Rotation\""), 0) << again;
    EXPECT_EQ(line_of(again, "value \"root.P.Count\""), 0) << again;
    EXPECT_NE(line_of(again, "value \"root.P.Name\" \"again\""), 0) << again;
}

} // namespace
