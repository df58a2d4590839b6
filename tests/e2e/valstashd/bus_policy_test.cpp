// The example service's bus policy as shipped (examples/config-service), on a real dbus-daemon
// with the system bus's default policy: a user other than root reaches none of the service's
// values on the bus itself, whatever it calls; root, and so valstashd on everybody's behalf,
// still does.
#include "harness/accounts.h"
#include "harness/dbus_session.h"
#include "harness/process.h"
#include "harness/sandbox.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <grp.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace h = vt::harness;
using namespace std::chrono_literals;

namespace {

// Makes a fixed table of D-Bus calls from a forked child under a chosen uid and compares the error
// name each one brings back, then drives the same service through valstashd with the command-line
// client. The fixture starts things in the order they depend on each other: account files, a bus
// with the policy copied in, the service, its mapping, then valstashd. The first test goes around
// valstashd and the second through it, so a policy that admits too much and one that shuts out too
// much both show.
constexpr const char* kName = "com.trelk.VantrelExample";
constexpr const char* kAudio = "/com/trelk/VantrelExample/Audio";
constexpr const char* kAudioInterface = "com.trelk.VantrelExample.Audio";
constexpr unsigned kMallory = 4200;

std::string example_file(const std::string& name)
{
    return std::string(VANTREL_SOURCE_DIR) + "/examples/config-service/" + name;
}

// A direct call on the bus: "" when it was answered, else the D-Bus error's name.
std::string call(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                 GVariant* args)
{
    GError* error = nullptr;
    // The call takes over the floating reference of args, so nothing here frees it; a null args
    // sends no arguments. It waits at most 5000 ms.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, kName, path, interface, method, args, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply) {
        g_variant_unref(reply);
        return "";
    }
    // Null for an error that did not come from the bus, such as a timeout; the message then stands
    // in, so a local failure is not taken for an answer.
    gchar* remote = g_dbus_error_get_remote_error(error);
    std::string name = remote ? remote : error->message;
    g_free(remote);
    g_error_free(error);
    return name;
}

struct DirectCall {
    const char* what;
    const char* path;
    const char* interface;
    const char* method;
    const char* args; // GVariant text, or nullptr
};

// Results are matched to these rows by index, so direct_calls_as must make every call, in this
// order.
const std::vector<DirectCall> kDirectCalls = {
    {"Properties.GetAll", kAudio, "org.freedesktop.DBus.Properties", "GetAll",
     "('com.trelk.VantrelExample.Audio',)"},
    {"Properties.Get", kAudio, "org.freedesktop.DBus.Properties", "Get",
     "('com.trelk.VantrelExample.Audio', 'Volume')"},
    {"Properties.Set", kAudio, "org.freedesktop.DBus.Properties", "Set",
     "('com.trelk.VantrelExample.Audio', 'Volume', <7>)"},
    {"Legacy.GetConfigurations", "/com/trelk/VantrelExample/Events",
     "com.trelk.Configuration.Legacy", "GetConfigurations", nullptr},
    {"Introspect", kAudio, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr},
};

GVariant* args_of(const DirectCall& c)
{
    // The text is parsed as a format string, so a percent sign in a row would ask for a further
    // argument. The value is built anew for each call because the call consumes it.
    return c.args ? g_variant_new_parsed(c.args) : nullptr;
}

class ExampleBusPolicy : public h::AccountsTest {
  protected:
    void SetUp() override
    {
        // The bus knows its peers' users: one it cannot look up is not let in at all.
        h::write_passwd({{"root", 0, 0}, {"mallory", kMallory, kMallory}});
        h::write_group({{"root", 0, {}}, {"mallory", kMallory, {}}});
        const std::string policies = h::make_temp_dir("system.d");
        std::filesystem::copy_file(example_file("com.trelk.VantrelExample.conf"),
                                   policies + "/com.trelk.VantrelExample.conf");
        bus_ = std::make_unique<h::DbusSession>(policies);
        ASSERT_TRUE(bus_->ready()) << bus_->error();
        const std::string dir = h::make_temp_dir("example-service");
        const std::string pid_file = dir + "/pid";
        service_ =
            h::Process::start({h::binary_path("vantrel-example-service"), "--bus", bus_->address(),
                               "--state", dir + "/values", "--pid-file", pid_file});
        ASSERT_TRUE(service_);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The pid file having content is the sign that the service is up; it is polled every 10 ms
        // until the deadline.
        while (h::read_file(pid_file).empty() && std::chrono::steady_clock::now() < deadline)
            usleep(10000);
        ASSERT_FALSE(h::read_file(pid_file).empty()) << "the service did not own its name\n"
                                                     << service_->output();
        h::write_file(std::string(h::kUsrMappingDir) + "/vantrel-example.xml",
                      h::read_file(example_file("vantrel-example.xml")));
        valstashd_ = h::Process::start({h::binary_path("valstashd")}, {bus_->env()});
        ASSERT_TRUE(valstashd_ && h::wait_for_socket(h::kCacheSocket)) << valstashd_->output();
    }
    // Runs even when an assertion ended SetUp early, hence the null checks. valstashd is stopped
    // before the service it talks to, and both while the bus still runs.
    void TearDown() override
    {
        if (valstashd_) {
            EXPECT_TRUE(h::ended_cleanly(*valstashd_));
        }
        if (service_) {
            EXPECT_TRUE(h::ended_cleanly(*service_));
        }
        std::filesystem::remove(std::string(h::kUsrMappingDir) + "/vantrel-example.xml");
        AccountsTest::TearDown();
    }

    // The direct calls made from a process of uid's own: the error name of each, "" where
    // answered; empty when the process could not take the uid or reach the bus.
    std::vector<std::string> direct_calls_as(unsigned uid)
    {
        int out[2];
        if (pipe(out) != 0)
            return {};
        const pid_t pid = fork();
        if (pid == 0) {
            close(out[0]);
            // Groups go first: once setuid has given up root, the other two calls would be
            // refused.
            if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
                _exit(1);
            GError* error = nullptr;
            // Connected only after the switch, since the bus judges a peer by the uid it connects
            // with.
            GDBusConnection* bus = bus_->connect(&error);
            if (!bus) {
                std::fprintf(stderr, "uid %u: %s\n", uid, error->message);
                _exit(2);
            }
            std::string text;
            for (const auto& c : kDirectCalls)
                text += call(bus, c.path, c.interface, c.method, args_of(c)) + "\n";
            g_object_unref(bus);
            const bool written = write(out[1], text.data(), text.size()) == ssize_t(text.size());
            // _exit keeps the child from returning into the test run and tearing down the parent's
            // processes through its copies of the fixture's members.
            _exit(written ? 0 : 3);
        }
        // While the parent held this end open, the read loop would never see the end of the data.
        close(out[1]);
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0)
            text.append(buf, size_t(n));
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return {};
        std::vector<std::string> names;
        // Each newline ends one name, so empty ones count too: five answered calls arrive as five
        // newlines and give five empty strings.
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            names.push_back(text.substr(at, end - at));
        return names;
    }

    // Declared first, so destroyed last, after the processes that use it.
    std::unique_ptr<h::DbusSession> bus_;
    std::unique_ptr<h::Process> service_, valstashd_;
};

TEST_F(ExampleBusPolicy, OnlyRootReachesTheServiceOnTheBus)
{
    const std::vector<std::string> mallory = direct_calls_as(kMallory);
    // Also guards the indexing below, as a failed child yields an empty list.
    ASSERT_EQ(mallory.size(), kDirectCalls.size()) << "uid 4200 could not reach the bus";
    for (size_t i = 0; i < kDirectCalls.size(); ++i)
        EXPECT_EQ(mallory[i], "org.freedesktop.DBus.Error.AccessDenied")
            << kDirectCalls[i].what << " as uid 4200";
    // The same calls must succeed as root, which shows that the denials above come from the policy
    // and not from malformed calls.
    const std::vector<std::string> root = direct_calls_as(0);
    ASSERT_EQ(root.size(), kDirectCalls.size());
    for (size_t i = 0; i < kDirectCalls.size(); ++i)
        EXPECT_EQ(root[i], "") << kDirectCalls[i].what << " as root";
}

TEST_F(ExampleBusPolicy, RootStillReadsAndWritesThroughValstashd)
{
    const std::string client = h::binary_path("vantrelclient");
    h::RunResult r = h::run({client, "set", "root.Audio.Volume", "30"});
    EXPECT_EQ(r.status, 0) << r.output;
    r = h::run({client, "get", "root.Audio.Volume"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "30\n");
    // With two names the client prints name=value lines, where a single name gave the bare value.
    r = h::run({client, "get", "root.Audio.SerialNumber", "root.Audio.Label"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "root.Audio.SerialNumber=EX-0001\nroot.Audio.Label=mic-1\n");
    // The service's own dynamic group, through the Legacy methods.
    r = h::run({client, "groups", "root.Event"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("root.Event.E0"), std::string::npos) << r.output;
}

} // namespace
