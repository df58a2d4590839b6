// vantrelclient against the real vantreld on /run/vantrel/vantrelsocket inside the test sandbox:
// exit statuses, error texts, JSON output, values from standard input, export and import.
#include "client_run.h"

#include "harness/process.h"
#include "harness/sandbox.h"
#include "harness/syslog_capture.h"
#include "harness/timeouts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/stat.h>

using vt::e2e::client;
using vt::e2e::client_as;
using vt::e2e::ClientResult;
namespace h = vt::harness;

namespace {

// Drives the command-line client with argument lists and compares its exit status, standard output
// and standard error with exact texts. The fixture gives a test a temporary directory with a
// definitions file and a state file and a daemon started on both, so a test begins with the
// defaults below. Tests change parameters through the client and read them back through it, which
// makes the daemon's stored value the final witness. Some end the daemon and start it again on the
// same state file to see what was saved, or with other options. Expected values in the tests come
// from these defaults, so a change here reaches many of them.
constexpr const char* kDefinitions = R"(# definitions of the client's end-to-end tests
[group root.Network]
HostName string "device"
IPAddress ip 192.168.0.90
Enabled cenum_on_off on

[group root.Time]
Day weekdays Mon

[group root.Info]
Serial string "SN-0001" const
Note string "free text" accessControl=":3"

[template Camera]
Rotation int 0
Resolution resolution 640x480

[dynamic root.Image template=Camera prefix=I max=4 accessControl=":f"]

[group root.Limits]
Percent int 50 type="int:min=0,max=100"
)";

// Shared by the tests below. GoogleTest builds a new fixture object for each test, so paths,
// daemon and parameter values do not carry over from one test to the next.
class ClientE2E : public ::testing::Test {
  protected:
    // The definitions file has to exist before start(), which hands its path to the daemon. A
    // fatal failure inside start() is recorded against the test, and GoogleTest then skips the
    // test body.
    void SetUp() override
    {
        dir_ = h::make_temp_dir("client");
        defs_ = dir_ + "/device.defs";
        state_ = dir_ + "/vantreld.state";
        h::write_file(defs_, kDefinitions);
        start();
    }

    // GoogleTest calls this even when SetUp failed, and daemon_ is still null if the process could
    // not be started, hence the test before it is dereferenced. An unclean end of the daemon fails
    // a test whose own checks all passed.
    void TearDown() override
    {
        if (daemon_) {
            EXPECT_TRUE(h::ended_cleanly(*daemon_)) << "vantreld";
        }
    }

    // Starts a daemon on the test's definitions and state files. The paths stay the same from call
    // to call, so a later daemon finds what an earlier one saved. The assertions return from this
    // function only: a test body that calls it goes on after a failure. End the running daemon
    // before calling it again.
    void start(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {h::binary_path("vantreld"), "--definitions", defs_,
                                         "--state", state_};
        // Extra options go behind the fixed ones, so a test can add a setting such as --history=2
        // without repeating the paths.
        args.insert(args.end(), extra.begin(), extra.end());
        // The new process is started before the assignment destroys the old Process object. That
        // is why callers end the old daemon themselves first and do not leave it to the pointer.
        daemon_ = h::Process::start_daemon(args);
        ASSERT_TRUE(daemon_);
        ASSERT_TRUE(daemon_->wait_ready());
    }

    // Ends the daemon and starts another with the default options on the same state file.
    // Afterwards only what was saved can be read back, which is how the tests tell a stored value
    // from one held in memory. Tests that need other options end the daemon themselves and call
    // start() with them.
    void restart()
    {
        EXPECT_TRUE(h::ended_cleanly(*daemon_)) << "vantreld";
        start();
    }

    // The value of one parameter, read with the client.
    std::string value(const std::string& name)
    {
        // Asks for a single name, because that form prints the bare value and a newline; with
        // several names the client would print NAME=VALUE lines.
        const ClientResult r = client({"get", name});
        EXPECT_EQ(r.status, 0) << r.err;
        // Emptiness is tested first because back() on an empty string is undefined. Without a
        // final newline the result is a marker text holding the raw output, so the caller's
        // comparison fails and shows what came out.
        if (r.out.empty() || r.out.back() != '\n')
            return "<no line: " + r.out + ">";
        // Exactly one newline is removed: "device\n" gives "device", "\n" gives the empty value,
        // and a value that itself ends in a newline keeps its own.
        return r.out.substr(0, r.out.size() - 1);
    }

    // Checks that the text parses as JSON. When no checker ran, checked stays false and a note
    // goes to standard error instead of a failure, so a passing run on such a machine says nothing
    // about the JSON.
    void expect_json(const std::string& text)
    {
        bool checked = false;
        const std::string problem = vt::e2e::json_problem(text, &checked);
        EXPECT_EQ(problem, "") << text;
        if (!checked)
            std::fprintf(stderr, "note: no JSON checker (python3 or jq) installed\n");
    }

    // Paths of the test's directory and of the definitions and state files in it. They are set
    // once in SetUp and must not change while a test restarts the daemon, or the saved state would
    // not be found.
    std::string dir_, defs_, state_;
    // Null until start() succeeds in creating the process. It stays set after a test has ended the
    // daemon, so a non-null pointer does not mean that a daemon is running.
    std::unique_ptr<h::Process> daemon_;
};

// One name prints the value alone; two or more print NAME=VALUE lines in the order of the
// arguments. The last case puts the missing name in the middle, to show that reading goes on
// behind a failure.
TEST_F(ClientE2E, ReadsOneOrSeveralValues)
{
    ClientResult r = client({"get", "root.Network.HostName"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "device\n");
    EXPECT_EQ(r.err, "");

    r = client({"get", "root.Network.HostName", "root.Network.IPAddress", "root.Time.Day"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "root.Network.HostName=device\nroot.Network.IPAddress=192.168.0.90\n"
                     "root.Time.Day=Mon\n");

    // One missing name: the others are still printed, the status is that of the failure.
    r = client({"get", "root.Network.HostName", "root.Foo.Bar", "root.Time.Day"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "root.Network.HostName=device\nroot.Time.Day=Mon\n");
    EXPECT_EQ(r.err, "vantrelclient: no such parameter: root.Foo.Bar\n");
}

// Uses the form with one name and one value as separate arguments. Success prints nothing, so the
// value is read back to see that it was written.
TEST_F(ClientE2E, WritesAndReportsEachRefusalWithItsOwnStatus)
{
    ClientResult r = client({"set", "root.Network.HostName", "camera-1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(value("root.Network.HostName"), "camera-1");
    r = client({"set", "root.Network.IPAddress", "10.1.2.3"});
    EXPECT_EQ(r.status, 0) << r.err;

    // The status tells the cause apart: 7 for a value that does not fit its type or range, 8 for a
    // constant, 3 for an unknown name, 6 for missing rights. 300 is above the 255 an address part
    // can hold, and 101 is just past the max=100 in the definition of Percent.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* err;
    } refusals[] = {
        {{"set", "root.Network.IPAddress", "300.1.2.3"},
         7,
         "vantrelclient: value refused by its type or range: root.Network.IPAddress\n"},
        {{"set", "root.Time.Day", "Someday"},
         7,
         "vantrelclient: value refused by its type or range: root.Time.Day\n"},
        {{"set", "root.Limits.Percent", "101"},
         7,
         "vantrelclient: value refused by its type or range: root.Limits.Percent\n"},
        {{"set", "root.Info.Serial", "SN-9"},
         8,
         "vantrelclient: value refused, the parameter cannot be changed: root.Info.Serial\n"},
        {{"set", "root.Foo.Bar", "x"}, 3, "vantrelclient: no such parameter: root.Foo.Bar\n"},
        // Everybody may read; only root may write (the client runs as root and acts for 4242).
        {{"--uid", "4242", "--gid", "4242", "set", "root.Network.HostName", "x"},
         6,
         "vantrelclient: access refused: root.Network.HostName\n"},
    };
    for (const auto& c : refusals) {
        r = client(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(value("root.Network.IPAddress"), "10.1.2.3");
    EXPECT_EQ(value("root.Time.Day"), "Mon");
    EXPECT_EQ(value("root.Info.Serial"), "SN-0001");
    EXPECT_EQ(value("root.Network.HostName"), "camera-1");

    // A parameter that everybody may write.
    r = client({"--uid", "4242", "--gid", "4242", "set", "root.Info.Note", "hello"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(value("root.Info.Note"), "hello");
}

// The whole error text is compared, so a missing or an additional hint line fails the case. With
// --quiet the hint goes away and the error line and the status remain.
TEST_F(ClientE2E, MissingNamesGetAHint)
{
    // Deleting an ordinary group gives 1, because the group exists but is of the wrong kind;
    // deleting an instance that does not exist gives 3 like other missing names.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"get", "root.Network.HostNme"},
         3,
         "vantrelclient: no such parameter: root.Network.HostNme\n"
         "vantrelclient: did you mean root.Network.HostName?\n"},
        {{"set", "root.Netwrk.HostName", "x"},
         3,
         "vantrelclient: no such parameter: root.Netwrk.HostName\n"
         "vantrelclient: did you mean root.Network.HostName?\n"},
        {{"get", "root.Network"},
         3,
         "vantrelclient: no such parameter: root.Network\n"
         "vantrelclient: root.Network is a group: 'dump root.Network' prints its values, 'list "
         "root.Network' its parameters\n"},
        {{"--quiet", "get", "root.Network"}, 3, "vantrelclient: no such parameter: root.Network\n"},
        {{"delete", "root.Network"},
         1,
         "vantrelclient: not deleted: root.Network is not an instance of a dynamic group (only "
         "instances such as root.Image.I1 can be deleted)\n"},
        {{"delete", "root.Image.I3"}, 3, "vantrelclient: no such group: root.Image.I3\n"},
    };
    for (const auto& c : cases) {
        const ClientResult r = client(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    }
    // The misspelt set above was answered with this name as a suggestion. The unchanged value
    // shows that the client only suggests it and does not write to it.
    EXPECT_EQ(value("root.Network.HostName"), "device");
}

// An empty value is a value like others for a string parameter: the read prints a lone newline,
// from which value() makes the empty string.
TEST_F(ClientE2E, AnEmptyValueIsWritten)
{
    ClientResult r = client({"set", "root.Info.Note", ""});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(value("root.Info.Note"), "");
    // Names stay checked: an empty one is bad usage, and nothing is sent.
    r = client({"set", "", "x"});
    // Status 2 stands for bad usage, as opposed to 3, which an unknown but well-formed name would
    // give.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("set: empty argument"), std::string::npos) << r.err;
}

// set NAME=VALUE...: one change set, every value written or none, saved once.
TEST_F(ClientE2E, SeveralNamesAreSetAsOneChangeSet)
{
    ClientResult r = client({"set", "root.Network.HostName=camera-2",
                             "root.Network.IPAddress=10.9.8.7", "root.Time.Day=Fri"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // Saved by the commit itself: no sync.
    restart();
    EXPECT_EQ(value("root.Network.HostName"), "camera-2");
    EXPECT_EQ(value("root.Network.IPAddress"), "10.9.8.7");
    EXPECT_EQ(value("root.Time.Day"), "Fri");
    // A value may hold "=" and may be empty.
    r = client({"set", "root.Info.Note=a=b", "root.Network.HostName="});
    // The name ends at the first "=": root.Info.Note=a=b stores "a=b", and an operand that ends in
    // "=" stores the empty string.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(value("root.Info.Note"), "a=b");
    EXPECT_EQ(value("root.Network.HostName"), "");
}

// Every fault of a change set is reported by name; the exit status is the first fault's cause
// (the status a single set would have); nothing at all is written.
TEST_F(ClientE2E, AChangeSetWithFaultsReportsEachAndWritesNothing)
{
    // The first two rows hold the same kinds of fault in different order. With the refused address
    // ahead of the constant the status is 7; with the constant first it is 8. The first and the
    // last two rows also hold a valid assignment, which must not be written either.
    const struct {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> faults; // each "vantrelclient: ..." line starts so
    } cases[] = {
        {{"set", "root.Network.HostName=x", "root.Network.IPAddress=300.1.2.3",
          "root.Time.Day=Someday", "root.Info.Serial=SN-9", "root.Limits.Percent=101"},
         7,
         {"vantrelclient: value refused by its type or range: root.Network.IPAddress",
          "vantrelclient: value refused by its type or range: root.Time.Day",
          "vantrelclient: value refused, the parameter cannot be changed: root.Info.Serial",
          "vantrelclient: value refused by its type or range: root.Limits.Percent"}},
        {{"set", "root.Info.Serial=SN-9", "root.Network.IPAddress=300.1.2.3"},
         8,
         {"vantrelclient: value refused, the parameter cannot be changed: root.Info.Serial",
          "vantrelclient: value refused by its type or range: root.Network.IPAddress"}},
        {{"set", "root.Foo.Bar=x", "root.Network.HostName=y"},
         3,
         {"vantrelclient: no such parameter: root.Foo.Bar"}},
        {{"--uid", "4242", "--gid", "4242", "set", "root.Info.Note=ok", "root.Network.HostName=x"},
         6,
         {"vantrelclient: access refused: root.Network.HostName"}},
    };
    for (const auto& c : cases) {
        const ClientResult r = client(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(r.out, "");
        // Counts the lines of the error output by stepping from newline to newline, leaving out
        // the closing "nothing was written" line, which must match as a whole. The first row has
        // five operands and four faults, so four lines are expected.
        size_t lines = 0, at = 0;
        for (size_t nl; (nl = r.err.find('\n', at)) != std::string::npos; at = nl + 1)
            if (r.err.compare(at, nl - at, "vantrelclient: nothing was written") != 0)
                ++lines;
        EXPECT_EQ(lines, c.faults.size()) << r.err;
        // Looks for each fault anywhere in the text. Together with the line count this rules out
        // missing and surplus reports, but it does not check their order.
        for (const auto& f : c.faults)
            EXPECT_NE(r.err.find(f), std::string::npos) << f << "\n" << r.err;
    }
    // These are the defaults from the definitions, so not even the valid operands, such as
    // HostName=x in the first row, were applied.
    EXPECT_EQ(value("root.Network.HostName"), "device");
    EXPECT_EQ(value("root.Network.IPAddress"), "192.168.0.90");
    EXPECT_EQ(value("root.Time.Day"), "Mon");
    EXPECT_EQ(value("root.Info.Note"), "free text");
    EXPECT_EQ(value("root.Limits.Percent"), "50");
}

// --confirm: the id on standard output, rolled back unless confirmed; confirm and cancel by id
// and by the committer only.
TEST_F(ClientE2E, AConfirmedChangeSetIsRolledBackUnlessConfirmed)
{
    // Commits two names with a time limit and returns the id. It uses EXPECT and not ASSERT
    // because the ASSERT macros return without a value, which does not compile in a lambda that
    // returns a string.
    const auto commit = [](const std::string& seconds, const std::string& host) {
        const ClientResult r = client(
            {"set", "--confirm", seconds, "root.Network.HostName=" + host, "root.Time.Day=Sun"});
        EXPECT_EQ(r.status, 0) << r.err;
        // back() must not be called on empty output, so a null character stands in for it and the
        // comparison fails in the ordinary way.
        EXPECT_EQ(r.out.empty() ? '\0' : r.out.back(), '\n') << r.out;
        const std::string id = r.out.substr(0, r.out.find('\n'));
        EXPECT_FALSE(id.empty());
        // npos here means that no character other than a digit was found.
        EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
        return id;
    };

    // Not confirmed: back to the old values after its second.
    std::string id = commit("1", "unconfirmed");
    // The new values are in force while the commit is still pending; the confirmation only decides
    // whether they stay.
    EXPECT_EQ(value("root.Network.HostName"), "unconfirmed");
    // Polls for up to ten seconds although the limit is one, so that a slow machine does not fail
    // the test. The condition uses value(), so a read that fails during the wait is reported too.
    EXPECT_TRUE(h::wait_until([&] { return value("root.Network.HostName") == "device"; },
                              std::chrono::seconds(10), "roll-back of the unconfirmed commit"));
    // The second name of the set has to be back as well, from Sun to Mon: the roll-back covers the
    // whole set.
    EXPECT_EQ(value("root.Time.Day"), "Mon");
    // After the roll-back the id is no longer pending, so confirming it gives the status of a
    // missing name.
    EXPECT_EQ(client({"confirm", id}).status, 3) << "confirm after the roll-back";

    // Confirmed: it stays; a second confirm or a cancel finds nothing pending.
    id = commit("60", "confirmed");
    // The other user's attempts come before the committer's, because a successful confirm would
    // leave nothing pending for them to be refused on.
    ClientResult r = client_as(4242, 4242, {"confirm", id});
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_NE(r.err.find("another user's"), std::string::npos) << r.err;
    r = client_as(4242, 4242, {"cancel", id});
    EXPECT_EQ(r.status, 6) << r.err;
    // That this succeeds also shows that the two refused attempts left the commit pending and
    // untouched.
    r = client({"confirm", id});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    r = client({"confirm", id});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("no confirmed commit " + id + " is pending"), std::string::npos) << r.err;
    EXPECT_EQ(client({"cancel", id}).status, 3);
    // Reading from a new daemon shows that the confirmed values were saved and not just held by
    // the old one.
    restart();
    EXPECT_EQ(value("root.Network.HostName"), "confirmed");
    EXPECT_EQ(value("root.Time.Day"), "Sun");

    // Cancelled: rolled back at once.
    ASSERT_EQ(client({"set", "root.Time.Day", "Tue"}).status, 0);
    // Day was set to Tue just before, so that the value to return to differs both from the Sun of
    // this commit and from the default Mon. Only a roll-back to the state right before the commit
    // gives Tue.
    id = commit("60", "cancelled");
    r = client({"cancel", id});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(value("root.Network.HostName"), "confirmed");
    EXPECT_EQ(value("root.Time.Day"), "Tue");

    // --json: the id as an object.
    r = client(
        {"--json", "set", "--confirm", "60", "root.Network.HostName=j", "root.Time.Day=Wed"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The evaluated text may end in a newline. The digit check below therefore allows one, and the
    // id is cut at it before it is used as an argument.
    id = vt::e2e::json_eval(r.out, "d['id']");
    EXPECT_EQ(id.find_first_not_of("0123456789\n"), std::string::npos) << r.out;
    id = id.substr(0, id.find('\n'));
    // Ends the pending commit, so HostName=j is undone at once and the last check finds the
    // earlier confirmed name again.
    EXPECT_EQ(client({"cancel", id}).status, 0);
    EXPECT_EQ(value("root.Network.HostName"), "confirmed");
}

// history: the daemon's records, oldest first, each with its id, result, the kernel's uid and
// every name with its old and new value; a gap once the ring has lost records.
TEST_F(ClientE2E, HistoryShowsEachChangeSetWithOldAndNewValues)
{
    // A daemon that has only loaded its definitions has no records, so the numbers checked below
    // start from 1.
    EXPECT_EQ(client({"history"}).out, "");
    // This makes record 1. The commit with --confirm makes record 2, and confirming it makes
    // record 3, which carries the id of record 2.
    ASSERT_EQ(client({"set", "root.Network.HostName=h1", "root.Time.Day=Fri"}).status, 0);
    ClientResult r =
        client({"set", "--confirm", "60", "root.Network.HostName=h2", "root.Time.Day=Sat"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string id = r.out.substr(0, r.out.find('\n'));
    ASSERT_EQ(client({"confirm", id}).status, 0);

    r = client({"--json", "history"});
    ASSERT_EQ(r.status, 0) << r.err;
    if (vt::e2e::have_python()) {
        EXPECT_EQ(vt::e2e::json_eval(r.out, "str(len(d))"), "3") << r.out;
        // Compares the first two records only, as the third reports the confirmation and not a new
        // set of values. The old values in record 2 (h1 and Fri) are the new values of record 1.
        EXPECT_EQ(vt::e2e::json_eval(
                      r.out,
                      "str([(e['result'], e['uid'], [(x['kind'], x['name'], x['old'], x['new']) "
                      "for x in e['entries']]) for e in d[:2]])"),
                  "[('committed', '0', [('set', 'root.Network.HostName', 'device', 'h1'), "
                  "('set', 'root.Time.Day', 'Mon', 'Fri')]), "
                  "('committed', '0', [('set', 'root.Network.HostName', 'h1', 'h2'), "
                  "('set', 'root.Time.Day', 'Fri', 'Sat')])]")
            << r.out;
        // The quotes in the expected Python text are part of the check: ids, uid, record numbers
        // and seconds are JSON strings, not numbers.
        EXPECT_EQ(vt::e2e::json_eval(r.out, "str((d[1]['id'], d[2]['id'], d[2]['result'], "
                                            "d[1]['confirm_seconds']))"),
                  "('" + id + "', '" + id + "', 'confirmed', '60')")
            << r.out;
        EXPECT_EQ(vt::e2e::json_eval(r.out, "str([e['record'] for e in d])"), "['1', '2', '3']");
    }
    r = client({"history"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  set root.Network.HostName: device -> h1\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" change set " + id + " confirmed uid 0 "), std::string::npos) << r.out;
    // rfind with position 0 can match only at the start of the text, so this is a prefix test: the
    // oldest record comes first.
    EXPECT_EQ(r.out.rfind("#1 ", 0), 0u) << r.out;

    // A ring of two: the oldest record is gone, and history says so first.
    EXPECT_TRUE(h::ended_cleanly(*daemon_)) << "vantreld";
    // The new daemon numbers its records from 1 again, although the previous one had reached 3.
    // The three sets below become records 1 to 3; a ring of two keeps 2 and 3, hence the gap
    // "1..1".
    start({"--history=2"});
    for (const char* day : {"Mon", "Tue", "Wed"})
        ASSERT_EQ(client({"set", "root.Time.Day=" + std::string(day), "root.Info.Note=n"}).status,
                  0);
    r = client({"history"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("gap: records 1..1 are gone\n#2 ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("  set root.Time.Day: Tue -> Wed\n"), std::string::npos) << r.out;
    // Only the lost record 1 changed Day to Mon. Record 2 goes from Mon to Tue, so "-> Mon" at the
    // end of a line would mean that record 1 was still printed.
    EXPECT_EQ(r.out.find("-> Mon\n"), std::string::npos) << r.out;
}

TEST_F(ClientE2E, WrongArgumentsWriteNothing)
{
    // The rows cover missing and surplus operands, options given to a command that does not take
    // them, and option values that are absent or out of range. Many of them begin with a valid
    // assignment to HostName, so that a client which wrote before it had checked all its arguments
    // would be noticed.
    const std::vector<std::vector<std::string>> wrong = {
        {"set", "root.Network.HostName"},
        {"set", "root.Network.HostName", "a", "b"},
        {"set", "root.Network.HostName", "x", "--instance", "2"},
        {"--uid", "70000", "set", "root.Network.HostName", "x"},
        {"set", "root.Network.HostName", "x", "--bogus"},
        {"create", "root.Image", "Camera", "--instance", "-3"},
        {"create", "root.Image", "Camera", "--instance"},
        {"delete", "root.Image.I0", "--dry-run"},
        // NAME=VALUE operands are all or nothing; --confirm is for them alone.
        {"set", "root.Network.HostName=x", "root.Time.Day"},
        {"set", "root.Network.HostName=x", "=Tue"},
        {"set", "root.Network.HostName", "x", "--confirm", "5"},
        {"set", "root.Network.HostName=x", "root.Time.Day=Tue", "--confirm", "0"},
        {"get", "root.Network.HostName", "--confirm", "5"},
        {"confirm"},
        {"cancel", "1", "2"},
    };
    for (const auto& args : wrong) {
        const ClientResult r = client(args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args) << r.err;
        EXPECT_NE(r.err.find("Usage: vantrelclient"), std::string::npos) << r.err;
    }
    // Neither the valid beginnings of the set rows nor the two create rows may have had an effect:
    // the name is the default and no instance exists.
    EXPECT_EQ(value("root.Network.HostName"), "device");
    EXPECT_EQ(client({"groups", "root.Image"}).out, "");
}

// The operand "-" in place of the value makes the client read it from standard input, which the
// second argument of client() supplies.
TEST_F(ClientE2E, TakesValuesFromStandardInput)
{
    // The row with "-" as input checks that the text read is taken literally and does not cause
    // another read. The row with two final newlines keeps one of them.
    const struct {
        std::string in;
        std::string stored;
    } cases[] = {
        {"from stdin\n", "from stdin"},             // one trailing newline is dropped
        {"two lines\nend\n\n", "two lines\nend\n"}, // only one
        {"no newline", "no newline"},
        {"", ""},
        {"-", "-"},
        {"quote \" back\\slash\ttab", "quote \" back\\slash\ttab"},
    };
    for (const auto& c : cases) {
        ClientResult r = client({"set", "root.Info.Note", "-"}, &c.in);
        ASSERT_EQ(r.status, 0) << r.err;
        // Read back as JSON, so that quotes, backslashes, tabs and newlines in the stored values
        // also pass through the escaping of the output.
        r = client({"--json", "get", "root.Info.Note"});
        ASSERT_EQ(r.status, 0) << r.err;
        expect_json(r.out);
        if (vt::e2e::have_python()) {
            EXPECT_EQ(vt::e2e::json_eval(r.out, "d[0]['value']"), c.stored);
        }
    }
    // Here the dropped newline matters to a typed value: what is stored and read back is the bare
    // address, as a pipe from a command such as echo would need.
    const std::string ip = "192.0.2.7\n";
    EXPECT_EQ(client({"set", "root.Network.IPAddress", "-"}, &ip).status, 0);
    EXPECT_EQ(value("root.Network.IPAddress"), "192.0.2.7");
}

TEST_F(ClientE2E, JsonStaysValidForAnyBytes)
{
    // Control characters, quotes and bytes that are not UTF-8 (ISO-8859-1 e-acute). The byte
    // 0x01 separates name/value entries and is refused by the daemon.
    const std::string raw = "caf\xe9 \"q\" \\ \x02\x1f end";
    // Sent through standard input and without a final newline, so the bytes reach the client as
    // they stand and nothing is cut off.
    ClientResult r = client({"set", "root.Info.Note", "-"}, &raw);
    ASSERT_EQ(r.status, 0) << r.err;
    r = client({"--json", "get", "root.Info.Note", "root.Network.HostName"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_json(r.out);
    if (vt::e2e::have_python()) {
        // The byte 0xE9 is read as ISO-8859-1, where it is U+00E9, and comes out as the UTF-8 pair
        // C3 A9. The "encoding" member records this, so that a reader can get the original byte
        // back.
        EXPECT_EQ(vt::e2e::json_eval(r.out, "d[0]['value']"), "caf\xc3\xa9 \"q\" \\ \x02\x1f end");
        EXPECT_EQ(vt::e2e::json_eval(r.out, "d[0]['encoding']"), "ISO-8859-1");
        EXPECT_EQ(vt::e2e::json_eval(r.out, "d[1]['name'] + '=' + d[1]['value']"),
                  "root.Network.HostName=device");
    }
    // Runs other commands with JSON output while the odd value is stored; dump, tree and export
    // include it. export takes no --json here because its output is JSON already. The first
    // element spells out its type so that the braced lists after it can be converted to it.
    for (const auto& args : {std::vector<std::string>{"--json", "list", "root.Network"},
                             {"--json", "groups", "root"},
                             {"--json", "dump", "root.Info"},
                             {"--json", "tree", "root.Info.Note"},
                             {"--json", "option", "root.Info.Note", "accessControl"},
                             {"export", "root"}}) {
        r = client(args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(args) << r.err;
        expect_json(r.out);
    }
}

TEST_F(ClientE2E, ListsGroupsParametersAndOptions)
{
    ClientResult r = client({"groups", "root"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Searches for single lines and does not compare the whole output, so groups added to the
    // definitions do not break this test.
    for (const char* g : {"root.Network\n", "root.Time\n", "root.Info\n", "root.Image\n"})
        EXPECT_NE(r.out.find(g), std::string::npos) << r.out;

    r = client({"list", "root.Network"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The type column is aligned: root.Network.HostName has 21 characters and gets three spaces,
    // root.Network.IPAddress has 22 and gets two, so both types begin in column 25.
    EXPECT_NE(r.out.find("root.Network.HostName   string\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("root.Network.IPAddress  ip\n"), std::string::npos) << r.out;

    r = client({"--json", "list", "root.Time"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_json(r.out);
    if (vt::e2e::have_python()) {
        // Joining the entries with "|" also checks their number: a second parameter in the group
        // would add a separator and a further entry to the text.
        EXPECT_EQ(vt::e2e::json_eval(r.out,
                                     "'|'.join(e['name']+','+e['short']+','+e['type'] for e in d)"),
                  "root.Time.Day,Day,weekdays");
    }

    r = client({"dump", "root.Time"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Day=Mon\n"), std::string::npos) << r.out;

    r = client({"option", "root.Info.Note", "accessControl"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The option is printed as the value between the quotes of the definition, without the quotes
    // themselves.
    EXPECT_EQ(r.out, ":3\n");

    const struct {
        std::vector<std::string> args;
        // An unknown group, parameter, option or instance shares status 3, and the text names
        // which of them was missing. The "colour" row uses a parameter that exists, so the fault
        // there can only be the option.
        const char* err;
    } missing[] = {
        {{"list", "root.Nothing"}, "vantrelclient: no such group: root.Nothing\n"},
        {{"groups", "root.Nothing"}, "vantrelclient: no such group: root.Nothing\n"},
        {{"dump", "root.Nothing"}, "vantrelclient: no such group: root.Nothing\n"},
        {{"export", "root.Nothing"}, "vantrelclient: no such group: root.Nothing\n"},
        {{"tree", "root.Foo.Bar"}, "vantrelclient: no such parameter: root.Foo.Bar\n"},
        {{"option", "root.Foo.Bar", "type"}, "vantrelclient: no such parameter: root.Foo.Bar\n"},
        {{"option", "root.Info.Note", "colour"},
         "vantrelclient: no such option: colour of root.Info.Note\n"},
        {{"delete", "root.Image.I3"}, "vantrelclient: no such group: root.Image.I3\n"},
    };
    for (const auto& m : missing) {
        r = client(m.args);
        EXPECT_EQ(r.status, 3) << testing::PrintToString(m.args) << r.err;
        EXPECT_EQ(r.err, m.err);
        EXPECT_EQ(r.out, "");
    }
}

// The plain tree shows a weekdays value under SCALAR_CUSTOM, without the name of its type; the
// JSON form is the one that gives "weekdays".
TEST_F(ClientE2E, PrintsValuesAsTrees)
{
    ClientResult r = client({"tree", "root.Time.Day"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "DATA_SCALAR->SCALAR_CUSTOM: Mon\n");
    r = client({"--json", "tree", "root.Time.Day"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_json(r.out);
    if (vt::e2e::have_python()) {
        EXPECT_EQ(vt::e2e::json_eval(r.out, "d['type'] + ' ' + d['value']"), "weekdays Mon");
    }
}

TEST_F(ClientE2E, CreatesAndDeletesInstances)
{
    ClientResult r = client({"create", "root.Image", "Camera"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string first = r.out;
    EXPECT_EQ(first, "I0\n");

    r = client({"--json", "create", "root.Image", "Camera", "--instance", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_json(r.out);
    if (vt::e2e::have_python()) {
        EXPECT_EQ(vt::e2e::json_eval(r.out, "d['instance']"), "I2");
    }
    // Nothing has been written to the new instance yet, so this value comes from the Camera
    // template.
    EXPECT_EQ(value("root.Image.I2.Resolution"), "640x480");
    EXPECT_EQ(client({"set", "root.Image.I2.Rotation", "90"}).status, 0);
    EXPECT_EQ(value("root.Image.I2.Rotation"), "90");

    // Number 2 is taken by the instance created above. This refusal has its own status 9, apart
    // from 5 for an unknown group or template.
    r = client({"create", "root.Image", "Camera", "--instance", "2"});
    EXPECT_EQ(r.status, 9) << r.err;
    EXPECT_EQ(r.err, "vantrelclient: instance cannot be created: root.Image (instance 2)\n");
    r = client({"create", "root.Nothing", "Camera"});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_EQ(r.err, "vantrelclient: no such group or template: root.Nothing (template Camera)\n");
    r = client({"--uid", "4242", "--gid", "4242", "delete", "root.Image.I2"});
    EXPECT_EQ(r.status, 0) << r.err; // ":f" lets everybody create and delete

    // I0 alone is left, which shows that the delete by user 4242 took effect and did not touch the
    // other instance.
    r = client({"groups", "root.Image"});
    EXPECT_EQ(r.out, "root.Image.I0\n");
    EXPECT_EQ(client({"delete", "root.Image.I0"}).status, 0);
    EXPECT_EQ(client({"groups", "root.Image"}).out, "");
}

// Covers a plain set and a created instance, both followed by sync before the daemon is ended. It
// shows that they survive after a sync, not that they would be lost without one.
TEST_F(ClientE2E, SyncedValuesSurviveARestart)
{
    ASSERT_EQ(client({"set", "root.Network.HostName", "persisted"}).status, 0);
    ASSERT_EQ(client({"create", "root.Image", "Camera", "--instance", "1"}).status, 0);
    ClientResult r = client({"sync"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    restart();
    EXPECT_EQ(value("root.Network.HostName"), "persisted");
    EXPECT_EQ(client({"groups", "root.Image"}).out, "root.Image.I1\n");
}

TEST_F(ClientE2E, ExportThenImportRestoresEveryValue)
{
    // A value that is hard to carry through a file: a byte that is not UTF-8, a newline and
    // quotes. It does not end in a newline, so reading it from standard input drops nothing.
    const std::string odd = "caf\xe9\n\"x\"";
    ASSERT_EQ(client({"set", "root.Info.Note", "-"}, &odd).status, 0);
    ClientResult r = client({"export", "root"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_json(r.out);
    const std::string file = dir_ + "/backup.json";
    h::write_file(file, r.out);
    if (vt::e2e::have_python()) {
        EXPECT_EQ(vt::e2e::json_eval(r.out, "d['group']"), "root");
        EXPECT_EQ(
            vt::e2e::json_eval(
                r.out, "[e['type'] for e in d['parameters'] if e['name']=='root.Time.Day'][0]"),
            "weekdays");
        // Each parameter once.
        EXPECT_EQ(
            vt::e2e::json_eval(
                r.out, "str(len(d['parameters']) == len(set(e['name'] for e in d['parameters'])))"),
            "True");
    }

    // Exactly three parameters are changed, each to a value other than the exported one. The
    // counts below rest on this: the file lists more than three, but an import writes only those
    // whose value differs.
    ASSERT_EQ(client({"set", "root.Network.HostName", "changed"}).status, 0);
    ASSERT_EQ(client({"set", "root.Time.Day", "Fri"}).status, 0);
    ASSERT_EQ(client({"set", "root.Info.Note", "other"}).status, 0);

    r = client({"import", "--dry-run", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("3 would be written"), std::string::npos) << r.out;
    // The dry run counted three writes, yet the changed value is still there.
    EXPECT_EQ(value("root.Network.HostName"), "changed");

    // The constant parameter is in the file with its unchanged value: no refusal.
    r = client({"import", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("3 written"), std::string::npos) << r.out;
    EXPECT_EQ(value("root.Network.HostName"), "device");
    EXPECT_EQ(value("root.Time.Day"), "Mon");
    // Compared as raw output: the byte 0xE9 has to come back as one byte, not as the UTF-8 pair
    // that the JSON file holds.
    EXPECT_EQ(client({"get", "root.Info.Note"}).out, odd + "\n");

    // Standard input works as well.
    const std::string text = h::read_file(file);
    EXPECT_EQ(client({"set", "root.Time.Day", "Sat"}).status, 0);
    // "-" in place of the file name reads the export from standard input, and --quiet suppresses
    // the summary line, so the output is empty.
    r = client({"--quiet", "import", "-"}, &text);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(value("root.Time.Day"), "Mon");
}

TEST_F(ClientE2E, ImportWithAnyFaultWritesNothing)
{
    const std::string file = dir_ + "/faulty.json";
    // Six entries with four faults: a bad address, an unknown name, a bad weekday and a name
    // listed again. HostName and Enabled are valid and differ from the defaults, so writing either
    // would show below.
    h::write_file(file, R"({"group": "root", "parameters": [
  {"name": "root.Network.HostName", "value": "new-name", "type": "string"},
  {"name": "root.Network.IPAddress", "value": "1.2.3.999", "type": "ip"},
  {"name": "root.Foo.Bar", "value": "x", "type": "string"},
  {"name": "root.Time.Day", "value": "Funday"},
  {"name": "root.Time.Day", "value": "Tue"},
  {"name": "root.Network.Enabled", "value": "off"}
]})");
    ClientResult r = client({"import", file});
    EXPECT_EQ(r.status, 12) << r.err;
    // The faults come in the order of the entries. "Funday" has no type in the file, yet the
    // message names weekdays, so the type was taken from elsewhere than the entry. The second
    // entry for Day counts as a repetition although the first was refused.
    EXPECT_EQ(r.err, "vantrelclient: value refused by its type (ip): root.Network.IPAddress\n"
                     "vantrelclient: no such parameter: root.Foo.Bar\n"
                     "vantrelclient: value refused by its type (weekdays): root.Time.Day\n"
                     "vantrelclient: listed twice: root.Time.Day\n"
                     "vantrelclient: import refused, nothing written: 4 faults in " +
                         file + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(value("root.Network.HostName"), "device");
    EXPECT_EQ(value("root.Network.Enabled"), "on");
    // --dry-run reports the same faults.
    EXPECT_EQ(client({"import", "--dry-run", file}).status, 12);

    // These texts fail as files, before any value is judged, and give 11 where a readable file
    // with refused content gives 12. The rows starting with "[" are faulted on an entry, numbered
    // from 1, and not on the missing object around them.
    const struct {
        const char* text;
        const char* err;
    } malformed[] = {
        {"{\"parameters\": [", "not a valid export file"},
        {"{\"group\": \"root\"}", "no \"parameters\" member"},
        {"[{\"name\": \"root.Time.Day\"}]", "entry 1 (root.Time.Day): no \"value\" text"},
        {"[{\"name\": \"root.Time.Day\", \"value\": \"Tue\", \"encoding\": \"KOI8-R\"}]",
         "unknown \"encoding\""},
        {"[42]", "entry 1: not an object"},
    };
    for (const auto& m : malformed) {
        h::write_file(file, m.text);
        r = client({"import", file});
        EXPECT_EQ(r.status, 11) << m.text << r.err;
        EXPECT_NE(r.err.find(m.err), std::string::npos) << r.err;
    }
    EXPECT_EQ(value("root.Time.Day"), "Mon");
}

TEST_F(ClientE2E, ImportRefusesRepeatedNamesAndInstanceNumbersThatDisagree)
{
    const std::string file = dir_ + "/ambiguous.json";
    // Builds an export with the single instance I1 and no parameters. The caller passes the whole
    // "number" member as text, so it can be given a wrong value or a wrong type.
    const auto instance = [](const std::string& number) {
        return R"({"group": "root", "instances": [{"group": "root.Image", "instance": "I1", )" +
               number + R"(, "template": "Camera"}], "parameters": []})";
    };
    const struct {
        std::string text;
        std::string err;
    } cases[] = {
        // Which of two values would be meant is not for the client to guess.
        {"[{\"name\": \"root.Time.Day\", \"value\": \"Tue\",\n  \"value\": \"Wed\"}]",
         "not a valid export file: " + file +
             ": line 2, column 3: duplicate member name \"value\" (first at line 1, column 28)\n"},
        {R"({"parameters": [], "parameters": [{"name": "root.Time.Day", "value": "Tue"}]})",
         "not a valid export file: " + file +
             ": line 1, column 20: duplicate member name \"parameters\" (first at line 1, column "
             "2)\n"},
        {instance(R"("number": 2)"),
         file +
             ": instance 1 (root.Image.I1): \"number\" 2 disagrees with the instance name (I1 "
             "is number 1)\nvantrelclient: not a valid export file, nothing written: " +
             file + "\n"},
        {instance(R"("number": "1")"),
         file +
             ": instance 1 (root.Image.I1): \"number\" is not a number\nvantrelclient: not a "
             "valid export file, nothing written: " +
             file + "\n"},
    };
    for (const auto& c : cases) {
        h::write_file(file, c.text);
        // Runs each text in both modes and expects the same status and message. The empty string
        // stands for a real import: *dry is then the terminating null, and no option is added.
        for (const char* dry : {"--dry-run", ""}) {
            std::vector<std::string> args = {"import", file};
            if (*dry)
                args.push_back(dry);
            const ClientResult r = client(args);
            EXPECT_EQ(r.status, 11) << c.text << r.err;
            EXPECT_EQ(r.err, "vantrelclient: " + c.err) << c.text;
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_EQ(value("root.Time.Day"), "Mon");
    EXPECT_EQ(client({"groups", "root.Image"}).out, "");

    // A number that agrees with the name creates that instance.
    h::write_file(file, instance(R"("number": 1)"));
    // The same instance I1 that was refused with the number 2 is now created, so the refusals
    // above left nothing behind that would stand in the way.
    const ClientResult r = client({"import", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(client({"groups", "root.Image"}).out, "root.Image.I1\n");
}

// What only the daemon knows (its enum and string constraints, the byte 0x01 it refuses in a
// value, the caller's rights) is found by its validate of the import's change set, before
// anything is written, in a dry run as well; a refused import leaves no instance behind.
TEST_F(ClientE2E, ImportIsCheckedByTheDaemonAndWritesNothingWhenRefused)
{
    const std::string file = dir_ + "/partial.json";
    // The closing line of each case in the table. All of them have one fault, hence the singular;
    // with more the client writes a count and "faults".
    const std::string refused =
        "vantrelclient: import refused, nothing written: 1 fault in " + file;
    const struct {
        std::vector<std::string> args;
        const char* text;
        const char* err;
    } cases[] = {
        // Each value parses as its type: only the daemon refuses the 0x01.
        {{"import", file},
         R"([{"name": "root.Info.Note", "value": "imported"},
             {"name": "root.Network.HostName", "value": "a\u0001b"}])",
         "vantrelclient: value refused by its type or range: root.Network.HostName\n"},
        // A new instance, and at the end a value the daemon's type refuses (the file gives no
        // type for the client to check it by).
        {{"import", file},
         R"({"instances": [{"group": "root.Image", "instance": "I3", "template": "Camera"}],
             "parameters": [{"name": "root.Image.I3.Rotation", "value": "90", "type": "int"},
                            {"name": "root.Image.I3.Resolution", "value": "1x1"}]})",
         "vantrelclient: value refused by its type or range: root.Image.I3.Resolution\n"},
        // An instance the client refuses already: neither it nor its values reach the daemon,
        // so its fault is the only one.
        {{"import", file},
         R"({"instances": [{"group": "root.Image", "instance": "I3"}],
             "parameters": [{"name": "root.Image.I3.Rotation", "value": "90", "type": "int"}]})",
         "vantrelclient: no \"template\" for the legacy instance root.Image.I3 (the daemon "
         "creates instances from a named template)\n"},
        // A write the caller has no right to.
        {{"--uid", "4242", "--gid", "4242", "import", file},
         R"([{"name": "root.Info.Note", "value": "imported"},
             {"name": "root.Network.HostName", "value": "imported"}])",
         "vantrelclient: access refused: root.Network.HostName\n"},
    };
    for (const auto& c : cases) {
        h::write_file(file, c.text);
        // The dry run goes first, while the daemon's values are still untouched. Both runs must
        // give the same status and text, so a dry run can be relied on to foretell a refusal for
        // these faults.
        for (const bool dry : {true, false}) {
            std::vector<std::string> args = c.args;
            if (dry)
                args.push_back("--dry-run");
            const ClientResult r = client(args);
            EXPECT_EQ(r.status, 12) << c.text << r.err;
            // The fault comes first and the summary line after it, with nothing else allowed: a
            // second report for the same cause would fail the comparison.
            EXPECT_EQ(r.err, c.err + refused + "\n") << c.text;
            EXPECT_EQ(r.out, "");
        }
    }
    // Two of the files put a valid Note ahead of the refused HostName. Its default text shows that
    // the entries before a fault are not written either.
    EXPECT_EQ(value("root.Info.Note"), "free text");
    EXPECT_EQ(value("root.Network.HostName"), "device");
    EXPECT_EQ(client({"groups", "root.Image"}).out, "");
    // Neither the checks nor the refused imports made a change set of their own.
    EXPECT_EQ(client({"history"}).out, "");
}

// An import is one change set: one record with every name, and with --confirm it is rolled
// back as a whole unless confirmed.
TEST_F(ClientE2E, ImportIsOneChangeSetThatCanBeConfirmed)
{
    const std::string file = dir_ + "/net.json";
    h::write_file(file, R"({"instances": [{"group": "root.Image", "instance": "I2",
                                           "template": "Camera"}],
        "parameters": [{"name": "root.Network.HostName", "value": "imported"},
                       {"name": "root.Network.IPAddress", "value": "10.0.0.7"},
                       {"name": "root.Image.I2.Rotation", "value": "180", "type": "int"}]})");
    ClientResult r = client({"import", "--confirm", "1", file});
    ASSERT_EQ(r.status, 0) << r.err;
    // The output is a summary line followed by the id on a line of its own. The id starts behind
    // the first newline, and the 2 takes off that newline and the last one: for "S\n12\n" the size
    // is 5 and the newline is at 1, so two characters from position 2 are taken.
    const std::string id = r.out.substr(r.out.find('\n') + 1, r.out.size() - r.out.find('\n') - 2);
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << r.out;
    // The created instance and its value can be used while the commit is pending.
    EXPECT_EQ(value("root.Image.I2.Rotation"), "180");
    // Not confirmed: everything is rolled back, the instance too.
    EXPECT_TRUE(h::wait_until([&] { return value("root.Network.HostName") == "device"; },
                              std::chrono::seconds(10), "roll-back of the unconfirmed import"));
    // Only HostName was polled; the other value and the instance are checked straight after it, so
    // they have to be undone along with it.
    EXPECT_EQ(value("root.Network.IPAddress"), "192.168.0.90");
    EXPECT_EQ(client({"groups", "root.Image"}).out, "");

    // Confirmed: it stays; --json gives the id in the summary.
    r = client({"--json", "import", "--confirm", "60", file});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string kept = vt::e2e::json_eval(r.out, "d['id']");
    ASSERT_EQ(client({"confirm", kept.substr(0, kept.find('\n'))}).status, 0);
    EXPECT_EQ(value("root.Network.HostName"), "imported");
    EXPECT_EQ(client({"groups", "root.Image"}).out, "root.Image.I2\n");

    // The records: the rolled-back one and the confirmed one each name every change.
    r = client({"--json", "history"});
    ASSERT_EQ(r.status, 0) << r.err;
    if (vt::e2e::have_python()) {
        // Four records: commit, roll-back, commit, confirmation. The ids are not known beforehand,
        // so each is compared with that of the first record, which pairs the first two and sets
        // the last two apart. The roll-back lists its steps in reverse, so the instance created
        // first is deleted last. The confirmation has no entries.
        EXPECT_EQ(vt::e2e::json_eval(r.out, "str([(e['id'] == d[0]['id'], e['result'], "
                                            "[(x['kind'], x['name']) for x in e['entries']]) "
                                            "for e in d])"),
                  "[(True, 'committed', [('create', 'root.Image.I2'), ('set', "
                  "'root.Network.HostName'), ('set', 'root.Network.IPAddress'), ('set', "
                  "'root.Image.I2.Rotation')]), (True, 'rolled-back', [('set', "
                  "'root.Image.I2.Rotation'), ('set', 'root.Network.IPAddress'), ('set', "
                  "'root.Network.HostName'), ('delete', 'root.Image.I2')]), (False, 'committed', "
                  "[('create', 'root.Image.I2'), ('set', "
                  "'root.Network.HostName'), ('set', 'root.Network.IPAddress'), ('set', "
                  "'root.Image.I2.Rotation')]), (False, 'confirmed', [])]")
            << r.out;
    }
}

// history --since: from a record number, or from a time on.
TEST_F(ClientE2E, HistorySinceANumberOrATime)
{
    for (const char* day : {"Tue", "Wed", "Thu"})
        ASSERT_EQ(client({"set", "root.Time.Day=" + std::string(day), "root.Info.Note=n"}).status,
                  0);
    // Collects the record numbers of the text output as a string such as "#2#3", by taking what
    // stands between each "#" and the next space. This relies on the values set in this test
    // containing no "#".
    const auto records = [](const std::vector<std::string>& args) {
        const ClientResult r = client(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string numbers;
        for (size_t at = 0; (at = r.out.find('#', at)) != std::string::npos; ++at)
            numbers += r.out.substr(at, r.out.find(' ', at) - at);
        return numbers;
    };
    // The number given is included. A number behind the last record is no error: status 0 and no
    // output.
    EXPECT_EQ(records({"history", "--since", "2"}), "#2#3");
    EXPECT_EQ(records({"history", "--since", "4"}), "");
    EXPECT_EQ(records({"history", "--since", "2000-01-01T00:00Z"}), "#1#2#3");
    EXPECT_EQ(records({"history", "--since", "2999-01-01T00:00:00Z"}), "");
    const ClientResult j = client({"--json", "history", "--since", "3"});
    EXPECT_EQ(vt::e2e::json_eval(j.out, "str([e['record'] for e in d])"), "['3']") << j.out;
    // 0 is refused because records are numbered from 1, and the third text has a month 13. These
    // are usage errors, unlike a valid start that matches nothing.
    for (const char* wrong : {"yesterday", "0", "2027-13-01T00:00Z", ""}) {
        const ClientResult r = client({"history", "--since", wrong});
        EXPECT_EQ(r.status, 2) << wrong << r.err;
    }
    EXPECT_EQ(client({"get", "--since", "1", "root.Time.Day"}).status, 2);

    // A ring of two lost record 1: a start before it is told of the gap, one after it is not;
    // by time, only when what was lost may be as late as the time asked for.
    EXPECT_TRUE(h::ended_cleanly(*daemon_)) << "vantreld";
    // Numbering starts again at 1 with this daemon, so the sets below make records 1 to 3, of
    // which the ring keeps 2 and 3.
    start({"--history=2"});
    for (const char* day : {"Tue", "Wed", "Thu"})
        ASSERT_EQ(client({"set", "root.Time.Day=" + std::string(day), "root.Info.Note=n"}).status,
                  0);
    // From 1, the lost record was asked for, so the gap is shown; from 2 or 3 it was not. The year
    // 2000 lies before the lost record, which could therefore belong to the answer; the year 2999
    // lies after it, so there is neither a gap nor a record.
    const struct {
        const char* since;
        bool gap;
        const char* records;
    } ring[] = {
        {"1", true, "#2#3"},
        {"2", false, "#2#3"},
        {"3", false, "#3"},
        {"2000-01-01T00:00Z", true, "#2#3"},
        {"2999-01-01T00:00Z", false, ""},
    };
    for (const auto& c : ring) {
        const ClientResult r = client({"history", "--since", c.since});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("gap: records 1..1 are gone\n", 0) == 0, c.gap)
            << c.since << ": " << r.out;
        // Runs the command again through the helper. The gap line contains no "#", so it adds
        // nothing to the collected numbers.
        EXPECT_EQ(records({"history", "--since", c.since}), c.records) << c.since;
    }
}

TEST_F(ClientE2E, LoadsDefinitionsFilesForRootOnly)
{
    h::write_file(dir_ + "/extra.defs", "[group root.Extra]\nFlag yes_no yes\n");
    h::write_file(dir_ + "/broken.defs", "[group root.Broken]\nFlag no_such_type 1\n");
    // A well-formed file is used here, so the refusal can only come from the caller's rights; the
    // same file is loaded by root at the end.
    ClientResult r = client({"--uid", "4242", "--gid", "4242", "load", dir_ + "/extra.defs"});
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_EQ(r.err, "vantrelclient: access refused: " + dir_ + "/extra.defs\n");
    r = client({"load", dir_ + "/broken.defs"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "vantrelclient: definitions file refused by the daemon (see its log): " +
                         dir_ + "/broken.defs\n");
    // Still missing after the refused attempt, so the value found later comes from the load by
    // root.
    EXPECT_EQ(client({"get", "root.Extra.Flag"}).status, 3);
    r = client({"load", dir_ + "/extra.defs"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(value("root.Extra.Flag"), "yes");
}

// Under its unit the daemon has a /tmp of its own and no /home, so a path the caller names may be
// another file or none for the daemon. Here the daemon runs in a mount namespace of its own in
// which a tmpfs covers one directory, holding a file of the same name with other content: the
// client refuses both that file and one only it can see, and sends nothing; a file both see is
// loaded as before.
TEST_F(ClientE2E, LoadRefusesAFileTheDaemonDoesNotSee)
{
    // This directory is the one that gets covered. The daemon's definitions and state lie beside
    // it in dir_, where it can still reach them.
    const std::string covered = dir_ + "/covered";
    ASSERT_EQ(mkdir(covered.c_str(), 0755), 0);
    h::write_file(covered + "/extra.defs", "[group root.Extra]\nFlag yes_no yes\n");
    h::write_file(covered + "/only-mine.defs", "[group root.Mine]\nFlag yes_no yes\n");
    h::write_file(dir_ + "/shared.defs", "[group root.Shared]\nFlag yes_no yes\n");
    // The fixture's daemon sees the same files as the client, so it is ended and replaced. start()
    // cannot be used, as the new one has to be started through unshare.
    EXPECT_TRUE(h::ended_cleanly(*daemon_)) << "vantreld";
    // "sh" becomes $0 and the covered directory $1. After the mount and the write, shift drops the
    // directory and exec replaces the shell by vantreld, so daemon_ holds the daemon itself and
    // not a shell around it. The steps are joined by &&, so a failed mount starts no daemon.
    // Private propagation keeps the tmpfs out of the client's view.
    daemon_ = h::Process::start_daemon(
        {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
         "mount -t tmpfs vantrel-covered \"$1\" && "
         "printf '[group root.Other]\\nFlag yes_no no\\n' >\"$1/extra.defs\" && shift && exec "
         "\"$@\"",
         "sh", covered, h::binary_path("vantreld"), "--definitions", defs_, "--state", state_});
    ASSERT_TRUE(daemon_);
    ASSERT_TRUE(daemon_->wait_ready());

    auto& log = h::SyslogCapture::get();
    for (const char* name : {"/extra.defs", "/only-mine.defs"}) {
        const std::string file = covered + name;
        // Cleared for each file, so that lines from the start of the daemon or from the previous
        // round are not taken for this one.
        log.clear();
        const ClientResult r = client({"load", file});
        EXPECT_EQ(r.status, 11) << r.err;
        EXPECT_EQ(r.err, "vantrelclient: vantreld does not see " + file +
                             " (its unit gives it a /tmp of its own and no /home): put the file "
                             "where the daemon can read it, such as /etc/vantreld or "
                             "/var/lib/vantreld; nothing was sent\n");
        // The loop below looks for the absence of a line, which means something only once pending
        // log lines have arrived, so sync() comes before entries().
        log.sync();
        for (const auto& e : log.entries())
            EXPECT_EQ(e.text.find(name), std::string::npos) << "the daemon was asked: " << e.text;
    }
    // Flag of root.Other exists only in the daemon's extra.defs and that of root.Extra only in the
    // client's. Both are missing, so neither version was loaded.
    EXPECT_EQ(client({"get", "root.Other.Flag"}).status, 3);
    EXPECT_EQ(client({"get", "root.Extra.Flag"}).status, 3);

    const ClientResult r = client({"load", dir_ + "/shared.defs"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(value("root.Shared.Flag"), "yes");
}

TEST_F(ClientE2E, DaemonGoneMidwayIsReportedNotHung)
{
    // The daemon is ended before the client runs, so the client finds nobody to talk to and must
    // return with status 10 instead of waiting.
    EXPECT_TRUE(h::ended_cleanly(*daemon_)) << "vantreld";
    const ClientResult r = client({"get", "root.Network.HostName"});
    EXPECT_EQ(r.status, 10);
    EXPECT_NE(r.err.find("parameter daemon not reachable"), std::string::npos) << r.err;
    // Shows that the client works again with a new daemon, and gives TearDown a running process to
    // end.
    start();
    EXPECT_EQ(value("root.Network.HostName"), "device");
}

} // namespace
