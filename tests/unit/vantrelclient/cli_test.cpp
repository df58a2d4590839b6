// The client's command line, error table and help texts.
#include "cli.h"
#include "errors.h"

#include <vantrel/common.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// The result outlives the argument strings that parse builds, so nothing the tests read from inv
// may point into them.
struct Parsed {
    bool ok;
    std::string error;
    vtc::Invocation inv;
};

// Takes the arguments by value because it puts the program name in front and hands out writable
// pointers into the strings.
Parsed parse(std::vector<std::string> args)
{
    // The parser gets its words as main would, with the program's name first. This has to come
    // before the pointers are collected, since the insertion can move the strings.
    args.insert(args.begin(), "vantrelclient");
    std::vector<char*> argv;
    // Goes by reference so that each pointer is into the string held by args; a pointer into a
    // loop copy would dangle after its turn.
    for (auto& a : args)
        argv.push_back(a.data());
    // The closing null is not counted: {"get", "root.A"} gives a count of 3 and an array of 4
    // pointers, which is why the count is taken from args and not from argv.
    argv.push_back(nullptr);
    Parsed p;
    p.ok = vtc::parse_command_line(static_cast<int>(args.size()), argv.data(), p.inv, p.error);
    return p;
}

} // namespace

TEST(ClientCommandLine, AcceptsOperandsAndOptionsAnywhere)
{
    // Options stand before, between and after the operands here. A lone "-" and "-5" are operands
    // because options begin with two dashes, and after "--" even "--json" is one. Option values,
    // such as the 3 of --instance, must not turn up among the operands.
    const struct {
        std::vector<std::string> args;
        const char* command;
        std::vector<std::string> operands;
    } cases[] = {
        {{"get", "root.A"}, "get", {"root.A"}},
        {{"--json", "get", "root.A", "root.B"}, "get", {"root.A", "root.B"}},
        {{"get", "root.A", "--json"}, "get", {"root.A"}},
        {{"set", "root.A", "-5"}, "set", {"root.A", "-5"}},
        {{"set", "root.A", "-"}, "set", {"root.A", "-"}},
        {{"set", "root.A", "--", "--json"}, "set", {"root.A", "--json"}},
        {{"create", "root.G", "T", "--instance", "3"}, "create", {"root.G", "T"}},
        {{"--quiet", "import", "--dry-run", "f.json"}, "import", {"f.json"}},
        {{"--gid=0", "--uid", "0", "sync"}, "sync", {}},
        {{"help", "get"}, "help", {"get"}},
    };
    for (const auto& c : cases) {
        const Parsed p = parse(c.args);
        ASSERT_TRUE(p.ok) << p.error << " for " << testing::PrintToString(c.args);
        // Ends the test on null, as the next line reads through the pointer.
        ASSERT_NE(p.inv.command, nullptr);
        EXPECT_STREQ(p.inv.command->name, c.command);
        EXPECT_EQ(p.inv.operands, c.operands);
    }
    // The table compares only commands and operands, so what each option leaves in the invocation
    // is checked from here on.
    EXPECT_TRUE(parse({"get", "root.A", "--json"}).inv.json);
    EXPECT_TRUE(parse({"--quiet", "sync"}).inv.quiet);
    EXPECT_EQ(parse({"create", "g", "t", "--instance=7"}).inv.instance, 7);
    // -1 marks that no instance was asked for. It cannot be confused with a typed number, because
    // "--instance -1" is refused as not a number.
    EXPECT_EQ(parse({"create", "g", "t"}).inv.instance, -1);
    EXPECT_TRUE(parse({"import", "f", "--dry-run"}).inv.dry_run);
    // One id is given by name and one by number. User 0 is a valid choice, so has_uid and has_gid
    // must tell a given 0 from an absent option.
    const Parsed ids = parse({"--uid", "root", "--gid", "12", "sync"});
    EXPECT_TRUE(ids.inv.has_uid && ids.inv.has_gid);
    EXPECT_EQ(ids.inv.uid, 0u);
    EXPECT_EQ(ids.inv.gid, 12u);
    // --help and --version are recorded without a command, and --help also spares get its operand;
    // only the flags are compared here.
    EXPECT_TRUE(parse({"--help"}).inv.help);
    EXPECT_TRUE(parse({"get", "--help"}).inv.help);
    EXPECT_TRUE(parse({"--version"}).inv.version);
}

TEST(ClientCommandLine, RefusesBadUsageWithAReason)
{
    // The order of checks shows in the reasons. "-json" has one dash and so is taken as the
    // command word. "--uid -1" takes "-1" as its value and looks it up as a user name, while the
    // all-digit "70000" is judged as a number. For --instance 65535 is already too large, though
    // --uid allows it.
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{}, "no command given"},
        {{"bogus"}, "unknown command 'bogus'"},
        {{"get"}, "get: missing operand"},
        {{"set", "root.A"}, "set: missing operand"},
        {{"set", "a", "b", "c"}, "set: too many operands"},
        {{"sync", "now"}, "sync: too many operands"},
        {{"--frob", "get", "a"}, "unknown option '--frob'"},
        {{"-json", "get", "a"}, "unknown command '-json'"},
        {{"--json=1", "get", "a"}, "option --json takes no value"},
        {{"get", "a", "--uid"}, "option --uid needs a value"},
        {{"--uid", "70000", "get", "a"}, "--uid: '70000' is not a number from 0 to 65535"},
        {{"--uid", "-1", "get", "a"}, "--uid: no such user: '-1'"},
        {{"--uid", "no-such-user-here", "get", "a"}, "--uid: no such user"},
        {{"--gid", "no-such-group-here", "get", "a"}, "--gid: no such group"},
        {{"create", "g", "t", "--instance", "65535"}, "--instance: '65535' is not a number"},
        {{"create", "g", "t", "--instance", "-1"}, "--instance: '-1' is not a number"},
        {{"create", "g", "t", "--instance", "2x"}, "--instance: '2x' is not a number"},
        {{"get", "a", "--instance", "1"}, "option --instance does not apply to get"},
        {{"get", "a", "--dry-run"}, "option --dry-run does not apply to get"},
        {{"help", "bogus"}, "help: unknown command 'bogus'"},
    };
    for (const auto& c : cases) {
        const Parsed p = parse(c.args);
        EXPECT_FALSE(p.ok) << "accepted " << testing::PrintToString(c.args);
        // Looks for the reason anywhere in the message, so a row may give just the part that
        // matters, as "--uid: no such user" does without the name.
        EXPECT_NE(p.error.find(c.reason), std::string::npos)
            << "'" << p.error << "' lacks '" << c.reason << "'";
    }
}

TEST(ClientErrors, EveryLibraryCodeHasItsOwnStatusAndMessage)
{
    std::set<int> statuses;
    size_t n = 0;
    const vtc::ErrorRow* rows = vtc::error_table(&n);
    // insert reports false in second when the status is already in the set, so two table rows
    // sharing an exit status fail here.
    for (size_t i = 0; i < n; ++i)
        EXPECT_TRUE(statuses.insert(rows[i].exit_status).second) << rows[i].exit_status;
    // A script must be able to tell a library failure from success and from bad usage, and each
    // status returned must be one that the table lists.
    for (int code = -1; code >= -8; --code) {
        const int s = vtc::exit_status_for(code);
        EXPECT_NE(s, 0);
        EXPECT_NE(s, vtc::kExitUsage);
        EXPECT_EQ(statuses.count(s), 1u);
    }
    // Being listed is not enough, since two codes could share a status; eight codes must leave
    // eight different entries in this set.
    std::set<int> distinct;
    for (int code = -1; code >= -8; --code)
        distinct.insert(vtc::exit_status_for(code));
    EXPECT_EQ(distinct.size(), 8u);
    EXPECT_EQ(vtc::exit_status_for(0), 0);
    // A code outside the known range falls back to the general failure status, which
    // VANTREL_ERR_FAILED also has.
    EXPECT_EQ(vtc::exit_status_for(-99), vtc::kExitFailed);

    using vtc::Subject;
    // The subject picks the wording: -2 speaks of a parameter, a group or an option depending on
    // what was asked for. An unknown code such as -42 is put into the text as a number, since its
    // status alone would not tell it apart.
    const struct {
        int code;
        Subject subject;
        const char* text;
    } messages[] = {
        {-1, Subject::Parameter, "request failed: root.Foo.Bar"},
        {-2, Subject::Parameter, "no such parameter: root.Foo.Bar"},
        {-2, Subject::Group, "no such group: root.Foo.Bar"},
        {-2, Subject::Option, "no such option: root.Foo.Bar"},
        {-3, Subject::Parameter, "value too long for the buffer: root.Foo.Bar"},
        {-4, Subject::Create, "no such group or template: root.Foo.Bar"},
        {-5, Subject::Parameter, "access refused: root.Foo.Bar"},
        {-6, Subject::Parameter, "value refused by its type or range: root.Foo.Bar"},
        {-7, Subject::Parameter, "value refused, the parameter cannot be changed: root.Foo.Bar"},
        {-8, Subject::Create, "instance cannot be created: root.Foo.Bar"},
        {-42, Subject::Parameter, "request failed with error code -42: root.Foo.Bar"},
    };
    for (const auto& m : messages)
        EXPECT_EQ(vtc::error_message(m.code, m.subject, "root.Foo.Bar"), m.text);
}

// The test above would still pass if two codes swapped their statuses; this one pins each named
// code to its own.
TEST(ClientErrors, EachNamedCodeHasItsStatus)
{
    const struct {
        int code;
        int status;
    } cases[] = {
        {VANTREL_OK, vtc::kExitOk},
        {VANTREL_ERR_FAILED, vtc::kExitFailed},
        {VANTREL_ERR_NOT_FOUND, vtc::kExitNotFound},
        {VANTREL_ERR_BUFFER_TOO_SMALL, vtc::kExitTooSmall},
        {VANTREL_ERR_NO_SUCH_GROUP, vtc::kExitNoTemplate},
        {VANTREL_ERR_ACCESS, vtc::kExitAccess},
        {VANTREL_ERR_VALUE, vtc::kExitTypeRefused},
        {VANTREL_ERR_SET_REFUSED, vtc::kExitUnchangeable},
        {VANTREL_ERR_CANNOT_CREATE, vtc::kExitInstance},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vtc::exit_status_for(c.code), c.status) << c.code;
}

TEST(ClientHelp, NamesEveryCommandAndExitStatus)
{
    const std::string help = vtc::general_help();
    for (const auto& c : vtc::commands()) {
        // The two leading spaces tie the match to an indented entry, so a name inside running text
        // after a single space does not count.
        EXPECT_NE(help.find(std::string("  ") + c.name), std::string::npos) << c.name;
        const std::string own = vtc::command_help(c);
        // rfind with position 0 can match only at the very start, so a result of 0 means that the
        // help begins with this usage line.
        EXPECT_EQ(own.rfind(std::string("Usage: vantrelclient [OPTIONS] ") + c.name, 0), 0u) << own;
        EXPECT_NE(own.find("--json"), std::string::npos);
    }
    size_t n = 0;
    const vtc::ErrorRow* rows = vtc::error_table(&n);
    for (size_t i = 0; i < n; ++i)
        EXPECT_NE(help.find(std::to_string(rows[i].exit_status) + "  " + rows[i].meaning),
                  std::string::npos)
            << rows[i].meaning;
    // Options tied to one command must show up in that command's own help.
    EXPECT_NE(vtc::command_help(*vtc::find_command("create")).find("--instance N"),
              std::string::npos);
    EXPECT_NE(vtc::command_help(*vtc::find_command("import")).find("--dry-run"), std::string::npos);
    EXPECT_NE(vtc::version_text().find("vantrelclient (libvantrel) "), std::string::npos);
}

TEST(ClientSuggestions, OffersTheNearestCandidateOnlyWhenItIsClose)
{
    const std::vector<std::string> commands = {"get", "set", "create", "delete", "check-mappings"};
    const std::vector<std::string> names = {"root.Audio.Volume", "root.Audio.Enabled",
                                            "root.Network.HostName"};
    // An empty expected string means that no suggestion is made. "gt" is one letter away from
    // "get" and still gets none, so closeness alone does not decide. The candidates are held by
    // reference, so the lists above must outlive the table.
    const struct {
        std::string word;
        const std::vector<std::string>& candidates;
        std::string expected;
    } cases[] = {
        {"creat", commands, "create"},                    // one letter missing
        {"craete", commands, "create"},                   // two letters swapped
        {"CREATE", commands, "create"},                   // case alone
        {"check-mapings", commands, "check-mappings"},    // one letter missing
        {"frobnicate", commands, ""},                     // nothing near
        {"gt", commands, ""},                             // too short to guess from
        {"root.Audio.Volum", names, "root.Audio.Volume"}, // one letter missing
        {"root.Netwrk.HostName", names, "root.Network.HostName"},
        {"root.Audio.Volume.Max", names, ""}, // four letters more
        {"root.Foo.Bar", names, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vtc::closest(c.word, c.candidates), c.expected) << c.word;
    EXPECT_EQ(vtc::closest("--jsn", {"--json", "--quiet"}), "--json");
}

TEST(ClientCommandLine, MisspeltCommandsAndOptionsGetASuggestion)
{
    // Compares whole messages, so both the wording and the place of the suggestion are fixed;
    // "--colour" shows that the message simply ends when nothing is near.
    EXPECT_EQ(parse({"creat", "root.Event", "E"}).error,
              "unknown command 'creat' (did you mean 'create'?)");
    EXPECT_EQ(parse({"--jsn", "get", "root.A"}).error,
              "unknown option '--jsn' (did you mean '--json'?)");
    EXPECT_EQ(parse({"--colour", "get", "root.A"}).error, "unknown option '--colour'");
}
