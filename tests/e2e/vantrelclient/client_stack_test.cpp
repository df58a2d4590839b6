// vantrelclient over the whole stack: a private dbus-daemon with the example configuration
// service, the real valstashd in front of it, the real vantreld, and a mapping file that moves
// root.Example, root.Info.Shared and the dynamic group root.Cam.I to the example service.
#include "client_run.h"

#include "harness/accounts.h"
#include "harness/dbus_session.h"
#include "harness/example_service.h"
#include "harness/process.h"
#include "harness/sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

using vt::e2e::client;
using vt::e2e::client_as;
using vt::e2e::ClientResult;
namespace h = vt::harness;

namespace {

constexpr const char* kDefinitions = R"([group root.Info]
Serial string "SN-0001" const
Note string "free text" accessControl=":3"
Shared string "legacy"
[group root.Private]
Local string "here"
)";

std::string target(const char* object, const char* interface)
{
    // The attributes come without a space before or after them, so each caller puts its own around
    // the result.
    return std::string("dbus=\"") + vt::test::kExampleName + "\" object=\"" + object +
           "\" interface=\"" + interface + "\"";
}

std::string property(const char* name, const char* type, const char* options)
{
    // Emits exactly one line of XML. The tests that expect a file position count on this, so a
    // line break added here would shift every position after it.
    return std::string("<parameter name=\"") + name + "\"><property " +
           target(vt::test::kExamplePath, vt::test::kExampleInterface) + " name=\"" + name +
           "\"><type type=\"" + type + "\"/></property><legacyoptions>" + options +
           "</legacyoptions></parameter>\n";
}

// A parameter named param on the example's property prop (the same property may serve several).
std::string aliased(const char* param, const char* prop, const std::string& type,
                    const std::string& options)
{
    // type is the whole attribute text of the type element, not only the type's name, so that a
    // bool can carry its truevalue and falsevalue words along.
    return std::string("<parameter name=\"") + param + "\"><property " +
           target(vt::test::kExamplePath, vt::test::kExampleInterface) + " name=\"" + prop +
           "\"><type " + type + "/></property><legacyoptions>" + options +
           "</legacyoptions></parameter>\n";
}

std::string options(const char* access, const char* type = nullptr)
{
    // Without a type the parameter gets only its access rule, so no range is attached to it.
    std::string s = std::string("<legacyoption name=\"accessControl\" value=\"") + access + "\"/>";
    if (type)
        s += std::string("<legacyoption name=\"type\" value=\"") + type + "\"/>";
    return s;
}

// A parameter of another name than its property, readable as access says.
std::string alias(const char* name, const char* prop, const char* type, const char* access)
{
    return aliased(name, prop, std::string("type=\"") + type + "\"", options(access));
}

std::string mapping_file()
{
    // One object and interface serves all five methods of the dynamic group, so listing, creating,
    // deleting, reading and writing of instances go to the same place.
    const std::string group = target(vt::test::kGroupPath, vt::test::kLegacyInterface);
    return "<mappings>\n<group name=\"root.Example\">\n" +
           property("HostName", "string", "<legacyoption name=\"accessControl\" value=\":1\"/>") +
           property("Port", "int",
                    "<legacyoption name=\"accessControl\" value=\"root:3;:1\"/>"
                    "<legacyoption name=\"type\" value=\"int:min=1,max=65535\"/>") +
           property("Locked", "string", "<legacyoption name=\"accessControl\" value=\":3\"/>") +
           "</group>\n<group name=\"root.Info\">\n"
           "<parameter name=\"Label\" legacyname=\"Shared\"><property " +
           target(vt::test::kExamplePath, vt::test::kExampleInterface) +
           " name=\"HostName\"><type type=\"string\"/></property></parameter>\n"
           "</group>\n<dynamicgroup name=\"root.Cam.I\">\n<listmethod " +
           group + "/><addmethod " + group + "/><removemethod " + group + "/><getmethod " + group +
           "/><setmethod " + group +
           "/>\n<legacyoptions><legacyoption name=\"accessControl\" value=\":f\"/>"
           "</legacyoptions>\n"
           "<parameter name=\"Rotation\"><type type=\"int\"/></parameter>\n"
           "<parameter name=\"Name\"><type type=\"string\"/></parameter>\n"
           "</dynamicgroup>\n"
           "<group name=\"root.Private\">\n" +
           alias("Alias", "Port", "int", ":1") + alias("Token", "HostName", "string", "root:1") +
           "</group>\n"
           // Parameters whose writes fail, each for a cause of its own.
           "<group name=\"root.Extra\">\n" +
           aliased("Level", "Port", "type=\"int\"", options(":3", "int:range=1-5,10-20")) +
           aliased("Cap", "Port", "type=\"int\"", options(":3", "max=10")) +
           aliased("Enabled", "Enabled", "type=\"bool\" truevalue=\"on\" falsevalue=\"off\"",
                   options(":3")) +
           aliased("Fixed", "Locked", "type=\"string\"", options(":1")) +
           aliased("Missing", "Portt", "type=\"int\"", options(":3")) + "</group>\n</mappings>\n";
}

// Each test gets its own bus, example service and daemons, so values start from the defaults
// again. The members are separate pointers so that a test can take down one part of the stack and
// watch how the client reports the rest.
class ClientStack : public h::AccountsTest {
  protected:
    void SetUp() override
    {
        // Root owns the stack, and uid 1002 with gid 100 is the ordinary user that the tests name
        // through --uid or client_as.
        h::write_passwd({{"root", 0, 0}, {"eve", 1002, 100}});
        h::write_group({{"root", 0, {}}, {"users", 100, {}}});
        dir_ = h::make_temp_dir("client-stack");
        // The definitions and the mapping file must be in place before the daemons start. The bus
        // comes before the service and valstashd, since both are given its address or environment.
        h::write_file(dir_ + "/device.defs", kDefinitions);
        h::write_file(mapping_path(), mapping_file());
        bus_ = std::make_unique<h::DbusSession>();
        // A fatal failure here skips the test body but not TearDown, which copes with members that
        // were never set because resetting an empty pointer does nothing.
        ASSERT_TRUE(bus_->ready()) << bus_->error();
        // The client asks the bus only for services' introspection data (import's check of
        // a mapped property's access); its values go through valstashd.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
        example_ = std::make_unique<vt::test::ExampleService>(bus_->address());
        ASSERT_TRUE(example_->ready());
        start_valstashd();
        start_vantreld();
    }
    void TearDown() override
    {
        // Taken down in the reverse order of the start, so the bus is still there while its users
        // stop. The mapping file lies in a fixed directory outside dir_ and has to be removed by
        // name, or it would be seen by later tests.
        vantreld_.reset();
        valstashd_.reset();
        example_.reset();
        bus_.reset();
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        std::filesystem::remove(mapping_path());
        AccountsTest::TearDown();
    }
    void start_valstashd()
    {
        // Also called by tests to bring the service back after they stopped it. An ASSERT in a
        // helper leaves only the helper, not its caller.
        valstashd_ = h::Process::start_daemon({h::binary_path("valstashd")}, {bus_->env()});
        ASSERT_TRUE(valstashd_);
        ASSERT_TRUE(valstashd_->wait_ready());
    }
    void start_vantreld()
    {
        // The state directory is the same for every start within a test, so a restarted daemon is
        // pointed at the state of the one before it.
        vantreld_ = h::Process::start_daemon({h::binary_path("vantreld"), "--definitions",
                                              dir_ + "/device.defs", "--state", dir_ + "/state"});
        ASSERT_TRUE(vantreld_);
        ASSERT_TRUE(vantreld_->wait_ready());
    }
    static std::string mapping_path() { return std::string(h::kUsrMappingDir) + "/example.xml"; }
    std::string value(const std::string& name)
    {
        // The client ends a value with one newline, which is cut off: "80\n" gives "80", and an
        // empty value, printed as "\n", gives "". The check for empty output keeps size() - 1 from
        // wrapping round. A failed get also returns "", but is reported by the expectation on the
        // status.
        const ClientResult r = client({"get", name});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        return r.out.empty() ? "" : r.out.substr(0, r.out.size() - 1);
    }

    std::string dir_;
    std::unique_ptr<h::DbusSession> bus_;
    std::unique_ptr<vt::test::ExampleService> example_;
    std::unique_ptr<h::Process> valstashd_, vantreld_;
};

// One client run and what it must give. A partial case is for output that is long or holds lines
// of no interest to the test.
struct Case {
    std::vector<std::string> args;
    int status;
    std::string out; // expected standard output, or a part of it when partial
    bool partial = false;
};

void expect_cases(const std::vector<Case>& cases)
{
    // The cases run in order against the same stack, each in a new client process, so a later case
    // sees what the earlier ones wrote. A mismatch does not stop the loop.
    for (const auto& c : cases) {
        const ClientResult r = client(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.err;
        if (c.partial)
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        else
            EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    }
}

TEST_F(ClientStack, MappedAndLegacyNamesWorkAlike)
{
    // The order carries the test. Port becomes 8080 early; the two refused writes after it, a word
    // (7) and a user without the right (6), must leave it alone, which the dump shows by still
    // printing 8080. Instance I3 is created next to the service's own I0, listed and then deleted.
    expect_cases({
        {{"get", "root.Example.HostName"}, 0, "camera\n"},
        {{"get", "root.Info.Note", "root.Example.Port"},
         0,
         "root.Info.Note=free text\n"
         "root.Example.Port=80\n"},
        {{"set", "root.Example.Port", "8080"}, 0, ""},
        {{"set", "root.Info.Note", "changed"}, 0, ""},
        {{"get", "root.Example.Port", "root.Info.Note"},
         0,
         "root.Example.Port=8080\n"
         "root.Info.Note=changed\n"},
        {{"set", "root.Example.Port", "eighty"}, 7, ""},
        {{"--uid", "1002", "set", "root.Example.Port", "81"}, 6, ""},
        {{"list", "root.Example"},
         0,
         "root.Example.HostName  string\n"
         "root.Example.Locked    string\n"
         "root.Example.Port      int     int:min=1,max=65535\n"},
        {{"list", "root.Info"}, 0, "root.Info.Note    string\n", true},
        {{"option", "root.Example.Port", "type"}, 0, "int:min=1,max=65535\n"},
        {{"option", "root.Example.Port", "colour"}, 3, ""},
        {{"dump", "root.Example"}, 0, "root.Example.Port=8080\n", true},
        {{"create", "root.Cam", "unused", "--instance", "3"}, 0, "I3\n"},
        {{"groups", "root.Cam"}, 0, "root.Cam.I0\nroot.Cam.I3\n"},
        {{"delete", "root.Cam.I3"}, 0, ""},
        {{"sync"}, 0, ""},
    });
    // The newline at the end of the input is not part of the value. Were it kept, get would print
    // two newlines, and value, which cuts one, would return "from stdin\n".
    const std::string in = "from stdin\n";
    EXPECT_EQ(client({"set", "root.Example.HostName", "-"}, &in).status, 0);
    EXPECT_EQ(value("root.Example.HostName"), "from stdin");
}

// A set of several names is one change set over both back ends: a fault in a mapped value
// (outside its range) refuses the whole of it by name with nothing written on either side, and
// without one every name is written.
TEST_F(ClientStack, AChangeSetWithMappedNamesIsAppliedWholly)
{
    // The faulty value stands in the middle, so one good name before it and one after it must both
    // stay unwritten. 99999 alone would be corrected to 65535 and written, as the test of
    // corrected integers shows; within a change set it refuses the whole.
    const ClientResult bad = client(
        {"set", "root.Info.Note=changed", "root.Example.Port=99999", "root.Example.HostName=x"});
    EXPECT_NE(bad.status, 0) << bad.err;
    EXPECT_NE(bad.err.find("root.Example.Port"), std::string::npos) << bad.err;
    // Note is held by the daemon and the other two by the D-Bus service, so these reads cover both
    // sides.
    EXPECT_EQ(value("root.Info.Note"), "free text");
    EXPECT_EQ(value("root.Example.Port"), "80");
    EXPECT_EQ(value("root.Example.HostName"), "camera");
    // The same names with a port inside the range, which shows that the refusal above came from
    // the value alone.
    const ClientResult ok = client(
        {"set", "root.Info.Note=changed", "root.Example.Port=8080", "root.Example.HostName=x"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(value("root.Info.Note"), "changed");
    EXPECT_EQ(value("root.Example.Port"), "8080");
    EXPECT_EQ(value("root.Example.HostName"), "x");
}

TEST_F(ClientStack, CorrectedIntegerSaysWhatWasWritten)
{
    // All of these parameters write the one D-Bus property Port, but each has limits of its own.
    // For Level, 7 falls into the gap between 1-5 and 10-20 and becomes 5, which is two away where
    // 10 is three away; 30 lies beyond both parts, so the message names the whole span 1..20. Cap
    // has no minimum, so -100 passes although root.Example.Port would refuse to go below 1.
    const struct {
        const char* name;
        const char* given;
        int status;
        const char* err;
        const char* stored; // Port, which every one of them writes
    } cases[] = {
        {"root.Example.Port", "70000", 14,
         "vantrelclient: 70000 is above 1..65535: 65535 was written\n", "65535"},
        {"root.Example.Port", "0", 14, "vantrelclient: 0 is below 1..65535: 1 was written\n", "1"},
        {"root.Example.Port", "-5", 14, "vantrelclient: -5 is below 1..65535: 1 was written\n",
         "1"},
        {"root.Example.Port", "8080", 0, "", "8080"},
        {"root.Extra.Level", "7", 14,
         "vantrelclient: 7 is outside int:range=1-5,10-20: 5 was written\n", "5"},
        {"root.Extra.Level", "30", 14, "vantrelclient: 30 is above 1..20: 20 was written\n", "20"},
        {"root.Extra.Level", "12", 0, "", "12"},
        {"root.Extra.Cap", "11", 14, "vantrelclient: 11 is above the maximum 10: 10 was written\n",
         "10"},
        {"root.Extra.Cap", "-100", 0, "", "-100"},
    };
    for (const auto& c : cases) {
        // Each value is given in a set of a single name, the form in which a number out of range
        // is corrected and reported with status 14.
        const ClientResult r = client({"set", c.name, c.given});
        EXPECT_EQ(r.status, c.status) << c.name << " " << c.given << ": " << r.err;
        EXPECT_EQ(r.err, c.err) << c.name << " " << c.given;
        // Read back through root.Example.Port, whatever name was written, which shows that the
        // corrected number reached the shared property and not only the message.
        EXPECT_EQ(value("root.Example.Port"), c.stored) << c.name << " " << c.given;
    }
    // Scripts depend on the status, so the help text must list it too.
    EXPECT_NE(client({"--help"}).out.find("\n  14  value outside its range"), std::string::npos);
}

TEST_F(ClientStack, SameCauseGivesTheSameStatusAndMessageOnBothBackEnds)
{
    // The causes come in pairs where both back ends can produce them: Serial is constant in the
    // daemon's definitions and Fixed is read only by its mapping, yet both must give 8 and the
    // same words. OFF is accepted for the word off, so case does not count.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* line; // the client's own line; the others are the library's or detail
    } cases[] = {
        // A value its type refuses; a bool names its words.
        {{"set", "root.Example.Port", "eighty"},
         7,
         "vantrelclient: value refused by its type or range: root.Example.Port (not a whole "
         "number)"},
        {{"set", "root.Extra.Enabled", "true"},
         7,
         "vantrelclient: value refused by its type or range: root.Extra.Enabled (accepted: on "
         "or off)"},
        {{"set", "root.Extra.Enabled", "OFF"}, 0, ""},
        // Nobody may change it: constant on the daemon, read only by its mapping.
        {{"set", "root.Info.Serial", "SN-2"},
         8,
         "vantrelclient: value refused, the parameter cannot be changed: root.Info.Serial"},
        {{"set", "root.Extra.Fixed", "other"},
         8,
         "vantrelclient: value refused, the parameter cannot be changed: root.Extra.Fixed"},
        // A mapping that names a property the service does not have.
        {{"get", "root.Extra.Missing"}, 3, "vantrelclient: no such parameter: root.Extra.Missing"},
        {{"set", "root.Extra.Missing", "1"},
         3,
         "vantrelclient: no such parameter: root.Extra.Missing"},
        {{"set", "root.Nothing.Here", "1"},
         3,
         "vantrelclient: no such parameter: root.Nothing.Here"},
    };
    for (const auto& c : cases) {
        // The cases share one stack, but none reads what another wrote; only the OFF case changes
        // a value.
        const ClientResult r = client(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.err;
        // An expected line that is empty stays without a newline and so matches any output, which
        // leaves only the status to be checked for that case.
        const std::string line = std::string(c.line) + (*c.line ? "\n" : "");
        // The line has to start at the beginning of the output or right after a newline. A plain
        // search would also accept it as the tail of a longer line.
        EXPECT_TRUE(r.err.rfind(line, 0) == 0 || r.err.find("\n" + line) != std::string::npos)
            << testing::PrintToString(c.args) << ": " << r.err;
        // The text searched for starts with a newline, so it finds a library warning on any line
        // but the first.
        EXPECT_EQ(r.err.find("\nvantrelclient: library:"), std::string::npos)
            << "the library's warning comes first, if at all: " << r.err;
    }
    // root.Extra.Fixed is mapped onto the property Locked, so the refused write would show here
    // had it gone through.
    EXPECT_EQ(value("root.Example.Locked"), "fixed");

    // The library's warning about the failed read is printed once, not again by the client's
    // second look at the cause.
    const ClientResult r = client({"get", "root.Extra.Missing"});
    const std::string warning = "vantrelclient: library: Failed to get property";
    // The second search starts one character past the first hit, so it finds only a repeated
    // warning.
    const size_t first = r.err.find(warning);
    EXPECT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(warning, first + 1), std::string::npos) << r.err;

    // valstashd refuses writes of a peer that is not root and not in its write group, whatever
    // the mapping grants: access refused, as on the daemon.
    const ClientResult peer = client_as(1002, 100, {"set", "root.Example.Locked", "other"});
    EXPECT_EQ(peer.status, 6) << peer.err;
    // Only the first line is compared. Should there be no newline, find returns npos and substr
    // yields the whole text.
    EXPECT_EQ(peer.err.substr(0, peer.err.find('\n')),
              "vantrelclient: access refused: root.Example.Locked");
    EXPECT_EQ(value("root.Example.Locked"), "fixed");
}

TEST_F(ClientStack, EmptyValuesAreWrittenOnBothBackEnds)
{
    // One name from each back end. The empty argument must arrive as a value of its own and not be
    // taken for a missing one.
    for (const char* name : {"root.Example.HostName", "root.Info.Note"}) {
        const ClientResult r = client({"set", name, ""});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        // An empty result alone could also mean a failed read, but value checks the status of its
        // get as well.
        EXPECT_EQ(value(name), "") << name;
    }
}

TEST_F(ClientStack, MappedCreateTellsThatItsTemplateIsNotUsed)
{
    // root.Cam.I0 exists already in the service, so the first new instance is I1. The template
    // only causes a note on standard error; the create still succeeds with status 0.
    ClientResult r = client({"create", "root.Cam", "Foo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "I1\n");
    EXPECT_EQ(r.err, "vantrelclient: template Foo is not used: root.Cam is a mapped dynamic "
                     "group, whose instances take no template (give its instance prefix I)\n");
    r = client({"create", "root.Cam.I", "I"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(client({"groups", "root.Cam"}).out, "root.Cam.I0\nroot.Cam.I1\nroot.Cam.I2\n");
}

TEST_F(ClientStack, CheckMappingsReportsNamesBothBackEndsServe)
{
    // A name served by both sides is reported but is no fault, so the status is 0. Real faults
    // give 13, as the test with broken files shows.
    const ClientResult r = client({"check-mappings"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, mapping_path() +
                         ":8: root.Info.Shared is served by both back ends: the mapping answers "
                         "whenever the mapping tree is loaded (vantrelclient, listings, tree "
                         "reads and writes, any program after its first lookup); a string get "
                         "or set made before the mappings load is answered by the parameter "
                         "daemon\n");
    EXPECT_NE(r.err.find("no faults; 1 name served by both back ends"), std::string::npos) << r.err;
}

TEST_F(ClientStack, WhereTellsWhichBackEndServesAName)
{
    expect_cases({
        {{"where", "root.Info.Note"}, 0, "root.Info.Note: legacy (the parameter daemon)\n"},
        {{"where", "root.Example.Port"},
         0,
         "root.Example.Port: mapped (D-Bus)\n"
         "  service    com.trelk.Example\n"
         "  object     /com/trelk/Example\n"
         "  interface  com.trelk.Example.Network\n"
         "  property   Port (int)\n"
         "  file       " +
             mapping_path() + ":4\n"},
        {{"where", "root.Cam.I0.Rotation"},
         0,
         "methods    GetConfigurations, AddConfiguration",
         true},
        {{"where", "root.Info.Shared"},
         0,
         "root.Info.Shared: shadowed (D-Bus)\n  also known to "
         "the parameter daemon; wins: the mapping, whenever the mapping tree is loaded",
         true},
        {{"where", "root.Nothing.Here"}, 3, ""},
    });
}

// A name that does not start with "root." byte-wise is put below root as it is: Root.Network.P
// is root.Root.Network.P, the parameter of the group root.Root.Network, and its file is found
// as for the name written in full.
TEST_F(ClientStack, WhereReadsANameBelowRootAsTheRegistryDoes)
{
    const std::string file = std::string(h::kUsrMappingDir) + "/upper-root.xml";
    h::write_file(file, "<mappings>\n<group name=\"root.Root.Network\">\n" +
                            property("P", "string", "") + "</group>\n</mappings>\n");
    const std::string route = ": mapped (D-Bus)\n"
                              "  service    com.trelk.Example\n"
                              "  object     /com/trelk/Example\n"
                              "  interface  com.trelk.Example.Network\n"
                              "  property   P (string)\n"
                              "  file       " +
                              file + ":3\n";
    std::vector<Case> cases;
    // Both spellings must lead to the same route. The heading repeats the name as it was given, so
    // the expected text is put together from name and route.
    for (const char* name : {"root.Root.Network.P", "Root.Network.P"})
        cases.push_back({{"where", name}, 0, name + route});
    expect_cases(cases);
    // TearDown removes only the stack's own mapping file, so this one is removed here. The checks
    // before it are all of the kind that continue after a failure, so this line is reached.
    std::filesystem::remove(file);
}

// A property declared as never signalling says how the cache service watches it instead.
TEST_F(ClientStack, WhereSaysHowANeverSignallingPropertyIsWatched)
{
    // A mapping file of its own keeps the line positions of the stack's file as other tests expect
    // them.
    const std::string file = std::string(h::kUsrMappingDir) + "/quiet.xml";
    auto declared = [](const char* name, const char* changes) {
        // Takes the line that property makes and puts the changes attribute in front of the
        // others. The 10 is the length of "<property " with its space, all of which is replaced.
        std::string p = property(name, "string", "");
        return p.replace(p.find("<property "), 10,
                         std::string("<property changes=\"") + changes + "\" ");
    };
    h::write_file(file, "<mappings>\n<group name=\"root.Quiet\">\n" +
                            declared("Polled", "poll:2000") + declared("Written", "writes") +
                            "</group>\n</mappings>\n");
    // The same declaration is shown in two forms: spelled out for a reader, with the interval of
    // 2000 ms, and unchanged as "poll:2000" in the JSON output.
    expect_cases({
        {{"where", "root.Quiet.Polled"},
         0,
         "  property   Polled (string)\n"
         "  changes    never signals: polled by valstashd every 2000 ms\n",
         true},
        {{"where", "root.Quiet.Written"},
         0,
         "  changes    never signals: watched for writes through valstashd only\n",
         true},
        {{"where", "--json", "root.Quiet.Polled"}, 0, "\"changes\": \"poll:2000\",", true},
    });
    // Removed by hand, as TearDown knows only the stack's own file.
    std::filesystem::remove(file);
}

TEST_F(ClientStack, ExportAndImportRoundTripADynamicInstance)
{
    // The preparation uses ASSERT because nothing after it means anything without the instance and
    // its value.
    ASSERT_EQ(client({"create", "root.Cam", "unused", "--instance", "2"}).status, 0);
    ASSERT_EQ(client({"set", "root.Cam.I2.Rotation", "90"}).status, 0);
    // The export is taken while I2 exists, and the instance is deleted afterwards, so the import
    // has to create it again and not merely set its value.
    ClientResult r = client({"export", "root.Cam"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string file = dir_ + "/cam.json";
    h::write_file(file, r.out);
    ASSERT_EQ(client({"delete", "root.Cam.I2"}).status, 0);

    // The dry run must announce the instance before its parameter and show "(new instance)" in
    // place of an old value, since there is none to read. The listing afterwards still has I0
    // alone, so nothing was created.
    r = client({"import", "--dry-run", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("root.Cam.I2: absent -> created\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("root.Cam.I2.Rotation: (new instance) -> 90\n"), std::string::npos);
    EXPECT_EQ(client({"groups", "root.Cam"}).out, "root.Cam.I0\n");

    // The same file without --dry-run: the instance returns under its old number 2, and Rotation
    // has the exported 90.
    r = client({"import", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(client({"groups", "root.Cam"}).out, "root.Cam.I0\nroot.Cam.I2\n");
    EXPECT_EQ(value("root.Cam.I2.Rotation"), "90");
}

TEST_F(ClientStack, DryRunRefusesWhatTheImportWouldRefuse)
{
    // Three entries are refused, each for another reason, and the last one is good. Serial is
    // constant, 70000 is above 65535, and Locked is refused although its mapping grants writing. A
    // single set would correct the 70000 and write it; an import refuses it.
    const std::string file = dir_ + "/refused.json";
    h::write_file(file, R"([{"name": "root.Info.Serial", "value": "SN-9"},
                          {"name": "root.Example.Port", "value": "70000"},
                          {"name": "root.Example.Locked", "value": "other"},
                          {"name": "root.Info.Note", "value": "new note"}])");
    // Both forms run through the same checks, which holds the dry run to the verdict and the
    // messages of the real import. The dry run goes first, and since neither may write, the second
    // starts from the same values.
    for (const bool dry : {true, false}) {
        const ClientResult r =
            dry ? client({"import", "--dry-run", file}) : client({"import", file});
        EXPECT_EQ(r.status, 12) << r.err;
        // All faults are collected and counted, not only the first. For Locked only the end of the
        // line is compared, which leaves its wording open.
        for (const char* fault :
             {"value refused, the parameter cannot be changed: root.Info.Serial\n",
              "value out of range (int:min=1,max=65535): root.Example.Port\n",
              ": root.Example.Locked\n", "import refused, nothing written: 3 faults in "})
            EXPECT_NE(r.err.find(fault), std::string::npos) << fault << "\n" << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Note was the one entry without a fault, so its old value shows that the import was refused
    // as a whole.
    EXPECT_EQ(value("root.Info.Note"), "free text");

    // An access refusal, and a dry run that passes prints each change.
    h::write_file(file, R"([{"name": "root.Example.Port", "value": "8081"}])");
    // Port's rule is "root:3;:1", so uid 1002 may read it but not write it, and the dry run has to
    // find that out without trying a write.
    ClientResult r = client({"--uid", "1002", "import", "--dry-run", file});
    EXPECT_EQ(r.status, 12);
    EXPECT_NE(r.err.find("access refused: root.Example.Port\n"), std::string::npos) << r.err;
    r = client({"import", "--dry-run", file});
    EXPECT_EQ(r.status, 0) << r.err;
    // rfind with position 0 matches only at the very start, so the change must be the first thing
    // printed. The 80 read below shows that it was only announced.
    EXPECT_EQ(r.out.rfind("root.Example.Port: 80 -> 8081\n", 0), 0u) << r.out;
    EXPECT_EQ(value("root.Example.Port"), "80");
}

// Checking an import writes nothing to any service: the service sees no Set from a dry run or
// from a refused import, only from the import itself; a dry run of a confirmed import neither.
TEST_F(ClientStack, ImportChecksWriteNothingToTheService)
{
    // One mapped and one daemon parameter, so that both back ends take part in the check.
    const std::string file = dir_ + "/mixed.json";
    h::write_file(file, R"([{"name": "root.Example.Port", "value": "8082"},
                          {"name": "root.Info.Note", "value": "mixed"}])");
    // Counts are compared with this starting value, so any Set made while the stack came up does
    // not matter.
    const int sets = example_->set_count();
    ClientResult r = client({"import", "--dry-run", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("root.Example.Port: 80 -> 8082\n", 0), 0u) << r.out;
    r = client({"import", "--dry-run", "--confirm", "30", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("root.Example.Port: 80 -> 8082\n", 0), 0u) << r.out;
    // Refused by the daemon at its last entry: the mapped value is never written.
    h::write_file(file, R"([{"name": "root.Example.Port", "value": "8082"},
                          {"name": "root.Info.Serial", "value": "SN-9"}])");
    r = client({"import", file});
    EXPECT_EQ(r.status, 12) << r.err;
    // Covers both dry runs and the refused import at once: the count must be unchanged after all
    // three.
    EXPECT_EQ(example_->set_count(), sets) << "a check wrote to the service";
    EXPECT_EQ(value("root.Example.Port"), "80");
    EXPECT_EQ(value("root.Info.Note"), "free text");

    // The file was overwritten for the refused case, so the good entries are written again.
    h::write_file(file, R"([{"name": "root.Example.Port", "value": "8082"},
                          {"name": "root.Info.Note", "value": "mixed"}])");
    r = client({"import", file});
    EXPECT_EQ(r.status, 0) << r.err;
    // Exactly one more: Port is the only mapped entry, as Note goes to the daemon, and it may not
    // be written twice.
    EXPECT_EQ(example_->set_count(), sets + 1);
    EXPECT_EQ(value("root.Example.Port"), "8082");
    EXPECT_EQ(value("root.Info.Note"), "mixed");
}

TEST_F(ClientStack, EachBackEndStoppedIsReportedWithinASecond)
{
    // Times the whole run of the client, its start included. The limit of one second shows that a
    // missing back end is noticed at once and not by waiting for a time-out.
    const auto timed = [](const std::vector<std::string>& args, int status) {
        const auto start = std::chrono::steady_clock::now();
        const ClientResult r = client(args);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1))
            << testing::PrintToString(args);
        EXPECT_EQ(r.status, status) << testing::PrintToString(args) << r.err;
        return r;
    };
    // With the daemon stopped, everything about mapped names has to go on working, writes
    // included.
    ASSERT_EQ(vantreld_->stop(), 0);
    timed({"get", "root.Example.HostName"}, 0);
    timed({"set", "root.Example.Port", "8080"}, 0);
    timed({"list", "root.Example"}, 0);
    timed({"groups", "root.Cam"}, 0);
    timed({"where", "root.Example.Port"}, 0);
    // 10 is the status for a back end that cannot be reached, as distinct from 3 for a name that
    // does not exist.
    ClientResult r = timed({"get", "root.Info.Note"}, 10);
    EXPECT_NE(r.err.find("parameter daemon not reachable"), std::string::npos) << r.err;
    timed({"sync"}, 10);
    timed({"option", "root.Info.Note", "accessControl"}, 10);
    // A group with mapped entries lists those, and says that the others are missing.
    r = timed({"list", "root.Info"}, 0);
    EXPECT_EQ(r.out, "root.Info.Shared  string\n");
    EXPECT_NE(r.err.find("listing the mapped entries of root.Info only"), std::string::npos);
    // The daemon is brought back first, so that in the second half only valstashd is missing.
    start_vantreld();

    // Now the other way round: names of the daemon work, mapped ones give 10. root.Cam.I is a
    // mapped group, so creating an instance needs valstashd as well.
    ASSERT_EQ(valstashd_->stop(), 0);
    timed({"get", "root.Info.Note"}, 0);
    timed({"list", "root.Info"}, 0);
    timed({"sync"}, 0);
    r = timed({"get", "root.Example.HostName"}, 10);
    EXPECT_NE(r.err.find("configuration cache service not reachable"), std::string::npos) << r.err;
    timed({"create", "root.Cam", "unused"}, 10);
}

// A dump prints what it got in any case, and exits non-zero when a back end did not answer for
// part of it; a name the caller may not read is left out silently and does not count.
TEST_F(ClientStack, ADumpLackingWhatABackEndDidNotAnswerFails)
{
    // out is compared whole, while err is only searched for, except that an empty err demands that
    // nothing at all was printed.
    struct DumpCase {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err; // a part of standard error, or "" for none at all
    };
    // SCOPED_TRACE puts the case's description into every failure message of that round.
    const auto run = [](const std::vector<DumpCase>& cases) {
        for (const auto& d : cases) {
            SCOPED_TRACE(d.what);
            const ClientResult r = client(d.args);
            EXPECT_EQ(r.status, d.status) << r.err;
            EXPECT_EQ(r.out, d.out);
            if (d.err.empty())
                EXPECT_EQ(r.err, "");
            else
                EXPECT_NE(r.err.find(d.err), std::string::npos) << r.err;
        }
    };
    // root.Private: Local of the daemon, Alias and Token (root only) of the D-Bus service.
    run({
        {"all there",
         {"dump", "root.Private"},
         0,
         "root.Private.Alias=80\nroot.Private.Local=here\nroot.Private.Token=camera\n",
         ""},
        {"a name refused for want of a right",
         {"--uid", "1002", "dump", "root.Private"},
         0,
         "root.Private.Alias=80\nroot.Private.Local=here\n",
         ""},
    });
    // Only the service behind the properties goes; valstashd keeps running and answers. That is
    // why the next cases give 1, a failed request, and not 10.
    example_.reset(); // the D-Bus service is gone; valstashd answers with its errors
    // For root, Token is served by the same lost service, yet only Alias is named before the
    // closing line about the incomplete list. For uid 1002, Token is a matter of rights and is
    // left out without a word, while the failure of Alias still counts.
    run({
        {"the service gone",
         {"dump", "root.Private"},
         1,
         "root.Private.Local=here\n",
         "vantrelclient: request failed: root.Private.Alias\n"
         "vantrelclient: the name/value list of root.Private is incomplete\n"},
        {"refused and failed",
         {"--uid", "1002", "--json", "dump", "root.Private"},
         1,
         "[\n  {\n    \"name\": \"root.Private.Local\",\n    \"value\": \"here\"\n  },\n"
         "  {\n    \"name\": \"root.Private.Alias\",\n    \"error\": {\n      \"code\": 1,\n"
         "      \"message\": \"request failed: root.Private.Alias\"\n    }\n  }\n]\n",
         "request failed: root.Private.Alias"},
    });
    // Without valstashd no mapped name can be asked for, so the dump falls back to the daemon's
    // entries and the status becomes 10.
    ASSERT_EQ(valstashd_->stop(), 0);
    run({
        {"without the cache service",
         {"dump", "root.Private"},
         10,
         "root.Private.Local=here\n",
         "listing the legacy entries of root.Private only"},
    });
    // valstashd is back but the example service is still gone. Hence root.Info gives no output at
    // all: Note and Serial lack the daemon, and the mapped Shared lacks its service. The
    // unreachable daemon decides the status, 10 and not 1.
    start_valstashd();
    ASSERT_EQ(vantreld_->stop(), 0);
    run({
        {"without the daemon",
         {"dump", "root.Info"},
         10,
         "",
         "listing the mapped entries of root.Info only"},
    });
}

// Every entry of a --json document as "NAME=VALUE", or "NAME=error CODE: MESSAGE" for one that
// failed (a where entry shows its back end as the value); one object is read as an entry too.
constexpr const char* kEntries =
    "' | '.join(e['name'] + '=' + ('error %d: %s' % (e['error']['code'], e['error']['message']) "
    "if 'error' in e else e.get('value', e.get('backend', '?'))) "
    "for e in (d if isinstance(d, list) else [d]))";
// The message of every failed entry, each as the line standard error must hold.
constexpr const char* kErrorLines = "''.join('vantrelclient: ' + e['error']['message'] + '\\n' "
                                    "for e in (d if isinstance(d, list) else [d]) if 'error' in e)";

TEST_F(ClientStack, JsonCarriesEveryFailedNameWithItsError)
{
    // Every check below reads the document with Python, and json_eval would return an empty text
    // without it. jq, which json_problem can fall back on, does not suffice here.
    if (!vt::e2e::have_python())
        GTEST_SKIP() << "python3 reads the documents back";
    struct JsonCase {
        std::vector<std::string> args;
        int status;
        std::string entries; // kEntries of the document
    };
    // Each document is checked three ways: it is valid JSON, it holds the expected entries in
    // order, and its messages agree with standard error.
    const auto run = [](const std::vector<JsonCase>& cases) {
        for (const auto& j : cases) {
            SCOPED_TRACE(testing::PrintToString(j.args));
            std::vector<std::string> args{"--json"};
            args.insert(args.end(), j.args.begin(), j.args.end());
            // --json is put before the command, where the client takes its general options.
            const ClientResult r = client(args);
            EXPECT_EQ(r.status, j.status) << r.err;
            bool checked = false;
            // The flag is not looked at, because python3 is known to be there at this point.
            EXPECT_EQ(vt::e2e::json_problem(r.out, &checked), "") << r.out;
            EXPECT_EQ(vt::e2e::json_eval(r.out, kEntries), j.entries) << r.out;
            // Each error in the document is the line standard error has for it.
            std::string lines = vt::e2e::json_eval(r.out, kErrorLines), err = r.err;
            // Walks through the expected lines one at a time, each with its newline, so a message
            // must end its line on standard error too. With no failed entry the text is empty and
            // the loop does not run.
            for (size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos;
                 at = end + 1)
                EXPECT_NE(err.find(lines.substr(at, end + 1 - at)), std::string::npos)
                    << lines.substr(at, end - at) << " not in: " << err;
        }
    };
    // A name that fails keeps its place among the others and does not end the run: Port is still
    // read after root.Nope.X. A corrected number counts as an error here as well, with 14 as its
    // code, although the value 10 was written. The codes inside the entries agree with the exit
    // status in each case.
    run({
        {{"get", "root.Info.Serial", "root.Nope.X", "root.Example.Port", "root.Extra.Missing"},
         3,
         "root.Info.Serial=SN-0001 | root.Nope.X=error 3: no such parameter: root.Nope.X | "
         "root.Example.Port=80 | root.Extra.Missing=error 3: no such parameter: "
         "root.Extra.Missing"},
        {{"--uid", "1002", "get", "root.Info.Note", "root.Private.Token"},
         6,
         "root.Info.Note=free text | root.Private.Token=error 6: access refused: "
         "root.Private.Token"},
        {{"list", "root.Nope"}, 3, "root.Nope=error 3: no such group: root.Nope"},
        {{"groups", "root.Nope"}, 3, "root.Nope=error 3: no such group: root.Nope"},
        {{"dump", "root.Nope"}, 3, "root.Nope=error 3: no such group: root.Nope"},
        {{"where", "root.Info.Note", "root.Nothing.Here"},
         3,
         "root.Info.Note=legacy | root.Nothing.Here=error 3: no such parameter: "
         "root.Nothing.Here"},
        // Commands of one name: the object of that name with its error.
        {{"option", "root.Example.Port", "colour"},
         3,
         "root.Example.Port=error 3: no such option: colour of root.Example.Port"},
        {{"tree", "root.Nope.X"}, 3, "root.Nope.X=error 3: no such parameter: root.Nope.X"},
        {{"set", "root.Extra.Cap", "11"},
         14,
         "root.Extra.Cap=error 14: 11 is above the maximum 10: 10 was written"},
        {{"set", "root.Info.Serial", "SN-2"},
         8,
         "root.Info.Serial=error 8: value refused, the parameter cannot be changed: "
         "root.Info.Serial"},
        {{"delete", "root.Info"},
         1,
         "root.Info=error 1: not deleted: root.Info is not an instance of a dynamic group (only "
         "instances such as root.Image.I1 can be deleted)"},
    });
    example_.reset(); // the D-Bus service is gone: the mapped reads fail
    // The daemon's entry comes first, followed by the failed one. Token has no entry, although
    // root may read it and it belongs to the same lost service.
    run({
        {{"dump", "root.Private"},
         1,
         "root.Private.Local=here | root.Private.Alias=error 1: request failed: "
         "root.Private.Alias"},
    });
    // From here on the example service and the daemon are both gone, while valstashd still runs.
    ASSERT_EQ(vantreld_->stop(), 0);
    const std::string gone = "parameter daemon not reachable";
    // The daemon's absence is reported once, for the first name that needs it; each name
    // that needed it carries an error all the same.
    const ClientResult r = client({"--json", "get", "root.Info.Note", "root.Info.Serial"});
    EXPECT_EQ(r.status, 10) << r.err;
    const std::string entries = vt::e2e::json_eval(r.out, kEntries);
    // The message of the first name is left open after its code, whereas the second must begin
    // with the plain text. The separator in front of Serial fixes the order of the two.
    EXPECT_NE(entries.find("root.Info.Note=error 10: "), std::string::npos) << entries;
    EXPECT_NE(entries.find(" | root.Info.Serial=error 10: " + gone), std::string::npos) << entries;
    // A group the daemon cannot list has no names to hang the error on, so the entry carries the
    // name of the group itself.
    const ClientResult dump = client({"--json", "dump", "root.Info"});
    EXPECT_EQ(dump.status, 10) << dump.err;
    EXPECT_NE(vt::e2e::json_eval(dump.out, kEntries).find("root.Info=error 10: "),
              std::string::npos)
        << dump.out;
}

// Standard output and standard error into one pipe: each line comes where the client made it,
// a failure between the names before and after it, never on the line of another.
TEST_F(ClientStack, OutputAndMessagesKeepTheirOrder)
{
    // The failing name stands between two good ones. The client must have its earlier output
    // written before it prints the message, or the message would come first in the pipe.
    ClientResult r =
        vt::e2e::client_merged({"get", "root.Info.Serial", "root.Nope.X", "root.Example.Port"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "root.Info.Serial=SN-0001\n"
                     "vantrelclient: no such parameter: root.Nope.X\n"
                     "root.Example.Port=80\n");
    r = vt::e2e::client_merged({"--json", "get", "root.Info.Serial", "root.Nope.X"});
    EXPECT_EQ(r.status, 3);
    // In JSON the message must fall between the value of the first entry and the name of the
    // second, which shows that the document is written entry by entry and not at the end.
    const size_t first = r.out.find("\"value\": \"SN-0001\"");
    const size_t message = r.out.find("\nvantrelclient: no such parameter: root.Nope.X\n");
    const size_t second = r.out.find("\"name\": \"root.Nope.X\"");
    // find gives npos, the largest size_t, for a text that is absent. A missing first fails here,
    // a missing message fails in the next check, and a missing second is caught by the last one,
    // so the three are needed together.
    EXPECT_LT(first, message) << r.out;
    EXPECT_LT(message, second) << r.out;
    EXPECT_NE(second, std::string::npos) << r.out;
    // Next the same order for a dump, where the failure comes after the value that could be read
    // and the summary comes last.
    example_.reset();
    // (--quiet: without the library's own warnings about the service, which come in between.)
    r = vt::e2e::client_merged({"--quiet", "dump", "root.Private"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "root.Private.Local=here\n"
                     "vantrelclient: request failed: root.Private.Alias\n"
                     "vantrelclient: the name/value list of root.Private is incomplete\n");
}

TEST_F(ClientStack, CheckMappingsPlacesEveryFault)
{
    // A directory outside the client's own mapping directories, given as an argument, so the
    // faulty files never reach the running stack.
    const std::string dir = h::make_temp_dir("mappings");
    const std::string ok = "<m><group name=\"root.A\">\n<parameter name=\"P\"><property "
                           "name=\"P\"><type type=\"int\"/></property></parameter>\n</group></m>\n";
    h::write_file(dir + "/a-clean.xml", ok);
    // The clean file is checked alone first: status 0 and no output, so whatever appears later
    // comes from the files added after it.
    ClientResult r = client({"check-mappings", dir});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");

    // Each file has one fault, and each finding starts with the line it must be placed at. The
    // letters in front of the names put a-clean before e-twice, which has to be the later of the
    // two to be reported as the repeat. Names appear in small letters in some findings, such as
    // root.a.p for the parameter P of root.A.
    const struct {
        const char* name;
        std::string text;
        std::string finding;
    } faults[] = {
        {"b-broken.xml", "<m>\n<group name=\"root.B\">\n</m>\n",
         ":3: not well-formed XML: mismatched tag (the library skips this file without a word)"},
        {"c-reader.xml",
         "<m>\n<group name=\"root.C\">\n<parameter name=\"P\">\n<property name=\"P\"><type "
         "type=\"int\"/></property>\n<property name=\"P\"><type type=\"int\"/></property>\n"
         "</parameter>\n</group></m>\n",
         ":5: Found multiple property elements in parameter element 'p'"},
        {"d-badtype.xml",
         "<m><group name=\"root.D\">\n\n<parameter name=\"Q\"><property name=\"Q\"><type "
         "type=\"float\"/></property></parameter>\n</group></m>\n",
         ":3: Bad or no type provided in element type"},
        {"e-twice.xml", ok,
         ":2: parameter root.a.p is defined again (first in " + dir +
             "/a-clean.xml:2); the one read first stays"},
        {"f-unused.xml",
         "<m><group name=\"root.F\">\n<syncmethod dbus=\"x\" object=\"/x\" name=\"Sync\"/>\n"
         "</group></m>\n",
         ":2: syncmethod of the static group is read but not used (group methods serve "
         "dynamic groups only)"},
        {"g-badgroup.xml", "<m>\n\n<group name=\"Network\"/></m>\n",
         ":3: Bad group name: 'Network', skipping mapping"},
    };
    for (const auto& f : faults)
        h::write_file(dir + "/" + f.name, f.text);
    // All files are checked in one run, so a file that is not even well-formed must not keep the
    // later ones from being examined.
    r = client({"check-mappings", dir});
    EXPECT_EQ(r.status, 13) << r.err;
    // The path, the line and the full wording are compared together up to the newline, so a
    // finding at the wrong place or in the wrong file fails.
    for (const auto& f : faults)
        EXPECT_NE(r.out.find(dir + "/" + f.name + f.finding + "\n"), std::string::npos)
            << f.name << "\n"
            << r.out;
    // The default is both mapping directories; the stack's own file is clean.
    r = client({"check-mappings"});
    EXPECT_EQ(r.status, 0) << r.out;
}

} // namespace

// A D-Bus service that does not answer costs a read one wait for it (valstashd's D-Bus time-out,
// shortened here), not a second one to ask for the cause.
TEST_F(ClientStack, ReadOfAServiceThatDoesNotAnswerWaitsForItOnce)
{
    // Must agree with the --timeout value given to valstashd below, because both limits at the end
    // are derived from it.
    constexpr auto kDbusTimeout = std::chrono::milliseconds(1500);
    // The old process is ended before the new one starts, as both serve the same socket. Assigning
    // directly would start the second while the first still runs.
    valstashd_.reset();
    valstashd_ = h::Process::start({h::binary_path("valstashd"), "--timeout=1500"}, {bus_->env()});
    // The wait makes sure that the measured time holds only the read, not the start of the
    // service.
    ASSERT_TRUE(valstashd_ && h::wait_for_socket(h::kCacheSocket));
    // The service receives the Get but holds back its reply, so valstashd runs into its time-out
    // instead of getting an error at once.
    example_->hold_gets("HostName");
    const auto start = std::chrono::steady_clock::now();
    const ClientResult r = client({"get", "root.Example.HostName"});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Released as soon as the time is taken, before the service and the daemons are taken down.
    example_->release_gets();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("request failed: root.Example.HostName"), std::string::npos) << r.err;
    // At least 1500 ms shows that the read really ran into the time-out. Less than 3000 ms shows
    // that there was one wait only, as a second request for the cause would have cost another
    // 1500.
    EXPECT_GE(elapsed, kDbusTimeout);
    EXPECT_LT(elapsed, 2 * kDbusTimeout)
        << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
}
