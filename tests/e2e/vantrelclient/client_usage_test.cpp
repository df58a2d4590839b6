// vantrelclient without a daemon: help, version, bad usage and a daemon that is not there.
#include "client_run.h"

#include <gtest/gtest.h>

#include <chrono>

using vt::e2e::client;
using vt::e2e::ClientResult;

// Only the exit status and output of client are judged, so a reworded help text passes as long as
// the listed fragments survive.
TEST(ClientUsage, HelpAndVersionGoToStandardOutput)
{
    ClientResult r = client({"--help"});
    EXPECT_EQ(r.status, 0);
    // Each fragment is searched for on its own, so their order is free, but spacing counts: the
    // exit status row needs both blanks after 10.
    for (const char* word : {"get NAME...", "set NAME VALUE", "import FILE", "--json", "--uid USER",
                             "Exit status:", "10  parameter daemon not reachable"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word << "\n" << r.out;
    EXPECT_EQ(r.err, "");

    r = client({"set", "--help"});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match only at the very start, so a result of 0 means the output
    // begins with this line.
    EXPECT_EQ(r.out.rfind("Usage: vantrelclient [OPTIONS] set NAME VALUE\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("standard input"), std::string::npos);
    EXPECT_EQ(client({"help", "create"}).out, client({"create", "--help"}).out);

    r = client({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("vantrelclient (libvantrel) ", 0), 0u) << r.out;
}

TEST(ClientUsage, BadUsagePrintsUsageAndExitsTwo)
{
    // message is a fragment of standard error. Where it spans a newline, it also requires the
    // usage line to follow the error directly.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "vantrelclient: no command given\nUsage: vantrelclient"},
        {{"frobnicate"}, "vantrelclient: unknown command 'frobnicate'\nUsage: vantrelclient"},
        {{"get"},
         "vantrelclient: get: missing operand\nUsage: vantrelclient [OPTIONS] get NAME..."},
        {{"set", "root.A"}, "set: missing operand\nUsage: vantrelclient [OPTIONS] set NAME VALUE"},
        {{"list", "a", "b"}, "list: too many operands"},
        {{"--colour", "get", "a"}, "unknown option '--colour'"},
        {{"create", "root.G", "T", "--instance", "many"}, "--instance: 'many' is not a number"},
        {{"get", "root.A", "--dry-run"}, "option --dry-run does not apply to get"},
        {{"--uid", "99999", "get", "root.A"}, "--uid: '99999' is not a number from 0 to 65535"},
        {{"get", ""}, "get: empty argument"},
    };
    for (const auto& c : cases) {
        const ClientResult r = client(c.args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(ClientUsage, MissingDaemonIsReportedAtOnce)
{
    const auto start = std::chrono::steady_clock::now();
    const ClientResult r = client({"get", "root.Network.HostName"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(r.status, 10);
    // The exact text holds only while the socket file is absent; one left behind by a stopped
    // daemon would give "Connection refused" instead.
    EXPECT_EQ(r.err, "vantrelclient: parameter daemon not reachable: /run/vantrel/vantrelsocket: "
                     "No such file or directory (is vantreld running?)\n");
    EXPECT_EQ(r.out, "");
}

TEST(ClientUsage, UnreadableFilesAreRefusedBeforeAnythingIsSent)
{
    // With no daemon running, status 11 rather than 10 shows that the file is read before a
    // connection is tried.
    ClientResult r = client({"import", "/nonexistent/backup.json"});
    EXPECT_EQ(r.status, 11);
    EXPECT_EQ(r.err,
              "vantrelclient: cannot read /nonexistent/backup.json: No such file or directory\n");
    r = client({"load", "/nonexistent/extra.defs"});
    EXPECT_EQ(r.status, 11);
    EXPECT_NE(r.err.find("cannot read /nonexistent/extra.defs"), std::string::npos);
    // The explicit length keeps all four bytes; built from the literal alone, the string would end
    // at the NUL and hold just "a".
    const std::string nul("a\0b\n", 4);
    r = client({"set", "root.A", "-"}, &nul);
    // Status 2, not 10, shows the value is refused before the missing daemon matters.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("holds a NUL byte"), std::string::npos) << r.err;
}
