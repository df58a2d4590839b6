// valstashd's bounds under abuse: D-Bus calls pending in all, per service and per peer, so a
// service that never answers takes only its share; values too large to pass on; the bytes of
// requests held for one client and for all; and the socket's directory it refuses to trust.
#include "valstashd_fixture.h"

#include "harness/fake_cache_service.h"
#include "harness/sandbox.h"
#include "harness/syslog_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace vt::test;
using namespace vt::harness::cachewire;
using testing::HasSubstr;
using vt::harness::SyslogCapture;

namespace {

constexpr const char* kOtherName = "com.trelk.ExampleOther";

// A read of the dynamic group's entry Stall, which the example service never answers.
std::string stall_request()
{
    return message(3, text_item(16, "Stall") + int_item(15, 0) +
                          text_item(14, "GetConfigurations") +
                          text_item(10, "GetConfigurationEntry") + text_item(4, kLegacyInterface) +
                          text_item(3, kGroupPath) + text_item(2, kExampleName));
}

// A read of Port padded with an item of an unknown tag (skipped) to total bytes.
std::string padded_get(size_t total)
{
    std::string items = int_item(18, 0) + text_item(0, "Port") + text_item(4, kExampleInterface) +
                        text_item(3, kExamplePath) + text_item(2, kExampleName);
    const size_t fill = total - 8 - items.size() - 8;
    return message(1, items + le32(uint32_t(fill)) + le32(99) + std::string(fill, 'x'));
}

bool logged(const std::string& part, int priority)
{
    return SyslogCapture::get().wait_until([&](const std::vector<vt::harness::LogEntry>& entries) {
        for (const auto& e : entries)
            if (e.text.find(part) != std::string::npos && e.priority == priority)
                return true;
        return false;
    });
}

class ValstashdLimits : public ValstashdTest {
  protected:
    // The fixture's declarations, and a property of a second service.
    std::string mapping_file() const override
    {
        return mapping_file_with_other_host_name(kOtherName);
    }
    void SetUp() override
    {
        ValstashdTest::SetUp();
        other = std::make_unique<ExampleService>(bus->address(), 80, false, kOtherName);
        ASSERT_TRUE(other->ready());
    }
    void TearDown() override
    {
        other.reset();
        ValstashdTest::TearDown();
    }
    std::unique_ptr<ExampleService> other;
};

TEST_F(ValstashdLimits, CallsPastAPendingBoundAreRefusedAndOthersStillAnswerPromptly)
{
    struct Row {
        const char* option;
        std::string refusal;
        bool other_service_served; // a call of the same peer to another service
        bool other_peer_served;    // a call of another uid to another service
    } rows[] = {
        {"--max-pending-per-service=2",
         "Too many D-Bus calls pending for com.trelk.Example (2, the most per service)", true,
         true},
        {"--max-pending-per-peer=2",
         "Too many D-Bus calls pending for uid 0 (2, the most per peer)", false, true},
        {"--max-pending=2", "Too many D-Bus calls pending (2, the most in all)", false, false},
    };
    Mapping* port = add_property("Port", int_type_new());
    Mapping* elsewhere = add_property("HostName", string_type_new(), false, kOtherName);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.option);
        ASSERT_TRUE(start_daemon({row.option}));
        valstash_close_socket();
        const int held = example->held_count();
        // Two calls that are never answered fill the bound.
        RawCacheClient a, b, c;
        ASSERT_TRUE(a.send(stall_request()));
        ASSERT_TRUE(b.send(stall_request()));
        ASSERT_TRUE(eventually([&] { return example->held_count() == held + 2; }));
        // The next is refused at once, with a code the library reports as a failure.
        ASSERT_TRUE(c.send(stall_request()));
        std::string reply;
        ASSERT_TRUE(c.receive(&reply, std::chrono::seconds(2)));
        EXPECT_EQ(reply, error_reply(106, row.refusal));
        Outcome refused = get(port);
        EXPECT_FALSE(refused.ok);
        EXPECT_THAT(refused.text, HasSubstr(row.refusal));
        // Another service answers promptly, within its bounds.
        auto start = std::chrono::steady_clock::now();
        Outcome o = get(elsewhere);
        EXPECT_EQ(o.ok, row.other_service_served) << o.text;
        Outcome theirs;
        ASSERT_TRUE(run_as(4243, 4244, [&] {
            valstash_close_socket(); // connect as this peer
            theirs = get(elsewhere);
            valstash_close_socket();
        }));
        EXPECT_EQ(theirs.ok, row.other_peer_served) << theirs.text;
        if (row.other_peer_served) {
            EXPECT_EQ(theirs.text, "camera");
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_TRUE(logged(row.refusal, LOG_WARNING));
        valstash_close_socket();
    }
}

TEST_F(ValstashdLimits, TheBusLimitOfPendingRepliesIsNeverReached)
{
    // More hung calls than the bus lets one connection have pending (128 by default): the
    // service that hangs takes its share, and every other service is still served.
    Mapping* elsewhere = add_property("HostName", string_type_new(), false, kOtherName);
    std::vector<std::unique_ptr<RawCacheClient>> hung;
    for (int i = 0; i < 130; ++i) {
        hung.push_back(std::make_unique<RawCacheClient>());
        ASSERT_TRUE(hung.back()->send(stall_request()));
    }
    ASSERT_TRUE(eventually([&] { return example->held_count() == 32; }));
    for (int i = 0; i < 10; ++i) {
        Outcome o = get(elsewhere);
        ASSERT_TRUE(o.ok) << o.text;
    }
    std::string reply;
    ASSERT_TRUE(hung.back()->receive(&reply, std::chrono::seconds(2)));
    EXPECT_EQ(reply,
              error_reply(106, "Too many D-Bus calls pending for com.trelk.Example (32, the most "
                               "per service)"));
}

TEST_F(ValstashdLimits, ValuesAboveTheBoundAreNeitherPassedOnNorCached)
{
    ASSERT_TRUE(start_daemon({"--max-value=64"}));
    Mapping* host = add_property("HostName", string_type_new(), true);
    const std::string large(100, 'h');
    example->set_quietly("HostName", g_variant_new_string(large.c_str()));
    Outcome o = get(host);
    EXPECT_FALSE(o.ok);
    EXPECT_THAT(o.text, HasSubstr("The value of HostName is larger than the 64 bytes valstashd "
                                  "passes on"));
    // Not cached: the next read asks the service again.
    example->set_quietly("HostName", g_variant_new_string("small"));
    EXPECT_EQ(get(host).text, "small");
    EXPECT_EQ(example->get_count("HostName"), 2);
    // A write of such a value is refused before any call.
    const int sets = example->set_count();
    Outcome w = set(host, large.c_str());
    EXPECT_FALSE(w.ok);
    EXPECT_THAT(w.text, HasSubstr("Value refused for HostName: larger than the 64 bytes"));
    EXPECT_EQ(example->set_count(), sets);
    // Values within the bound pass as before.
    EXPECT_TRUE(set(host, "within").ok);
    EXPECT_EQ(get(host).text, "within");
}

TEST_F(ValstashdLimits, PartialRequestsPastTheGlobalBoundCloseTheClientHoldingTheMost)
{
    ASSERT_TRUE(start_daemon({"--max-input=131072"}));
    Mapping* port = add_property("Port", int_type_new());
    // Each completed in turn afterwards stays within the bound.
    const std::string request = padded_get(70000);
    RawCacheClient a, b, c;
    auto held_by_daemon = [&](RawCacheClient& sender) {
        // Everything sent has been read by valstashd, which then still answers others.
        ASSERT_TRUE(eventually([&] { return sender.unread() == 0; }))
            << "valstashd did not read the partial request; " << sender.unread() << " bytes left";
        ASSERT_TRUE(get(port).ok);
    };
    ASSERT_TRUE(a.send(request.substr(0, 40000)));
    held_by_daemon(a);
    ASSERT_TRUE(b.send(request.substr(0, 60000)));
    held_by_daemon(b);
    ASSERT_TRUE(c.send(request.substr(0, 40000))); // 140000 in all
    EXPECT_TRUE(b.closed_by_peer(std::chrono::seconds(3)));
    EXPECT_TRUE(logged("more than 131072; closing it", LOG_WARNING));
    // The others are whole and served.
    std::string reply;
    ASSERT_TRUE(a.send(request.substr(40000)));
    ASSERT_TRUE(a.receive(&reply));
    EXPECT_EQ(reply, text_reply(1, "80"));
    ASSERT_TRUE(c.send(request.substr(40000)));
    ASSERT_TRUE(c.receive(&reply));
    EXPECT_EQ(reply, text_reply(1, "80"));
}

TEST_F(ValstashdLimits, ARequestLargerThanTheBoundClosesOnlyThatClient)
{
    ASSERT_TRUE(start_daemon({"--max-request=8192"}));
    Mapping* port = add_property("Port", int_type_new());
    RawCacheClient within, beyond;
    std::string reply;
    ASSERT_TRUE(within.send(padded_get(8192)));
    ASSERT_TRUE(within.receive(&reply));
    EXPECT_EQ(reply, text_reply(1, "80"));
    ASSERT_TRUE(beyond.send(padded_get(8193).substr(0, 16)));
    EXPECT_TRUE(beyond.closed_by_peer());
    EXPECT_TRUE(logged("sent a message with length 8193; closing it", LOG_WARNING));
    EXPECT_TRUE(get(port).ok);
}

TEST_F(ValstashdLimits, ASocketDirectoryAnotherUserCouldHavePlantedIsRefused)
{
    const std::string base = vt::harness::make_temp_dir("rundir");
    struct Row {
        const char* what;
        std::function<void(const std::string& dir)> plant;
        std::string message; // after "DIR" or "DIR/sock.lock"
    } rows[] = {
        {"a symbolic link",
         [&](const std::string& dir) {
             ASSERT_EQ(mkdir((dir + ".real").c_str(), 0755), 0);
             ASSERT_EQ(symlink((dir + ".real").c_str(), dir.c_str()), 0);
         },
         "Refusing socket directory DIR: it is a symbolic link"},
        {"owned by another user",
         [&](const std::string& dir) {
             ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
             ASSERT_EQ(chown(dir.c_str(), 4243, 4244), 0);
         },
         "Refusing socket directory DIR: it belongs to uid 4243, neither root nor this daemon"},
        {"writable by others",
         [&](const std::string& dir) {
             ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
             ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
         },
         "Refusing socket directory DIR: others may write to it"},
        {"a lock file that is a link",
         [&](const std::string& dir) {
             ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
             ASSERT_EQ(symlink((dir + ".target").c_str(), (dir + "/sock.lock").c_str()), 0);
         },
         "Refusing lock file DIR/sock.lock: it is a symbolic link"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string dir = base + "/d" + std::to_string(n++);
        row.plant(dir);
        auto r = vt::harness::run(
            {vt::harness::binary_path("valstashd"), "--stderr", "--socket=" + dir + "/sock"},
            {bus->env()});
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_EQ(vt::harness::sanitizer_report(r.output), "");
        std::string expected = row.message;
        expected.replace(expected.find("DIR"), 3, dir);
        EXPECT_THAT(r.output, HasSubstr(expected));
        struct stat st;
        EXPECT_NE(lstat((dir + ".target").c_str(), &st), 0) << "the link was followed";
        EXPECT_NE(lstat((dir + "/sock").c_str(), &st), 0) << "a socket was made";
    }
}

TEST_F(ValstashdLimits, UnderUmask077TheSocketStaysReachableByOtherUsers)
{
    // The directory the socket's own (and its missing parent) are made in, as /run would be.
    const std::string base = vt::harness::make_temp_dir("umask");
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    const std::string dir = base + "/parent/valstash", path = dir + "/sock";
    const mode_t saved = umask(077);
    auto second = vt::harness::Process::start_daemon(
        {vt::harness::binary_path("valstashd"), "--socket=" + path}, {bus->env()});
    umask(saved);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->wait_ready());
    for (const std::string& d : {base + "/parent", dir}) {
        struct stat st;
        ASSERT_EQ(stat(d.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
    }
    std::string reply;
    ASSERT_TRUE(run_as(4243, 4244, [&] {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            reply = std::string("cannot connect: ") + std::strerror(errno);
        } else {
            const std::string request = padded_get(200);
            if (write(fd, request.data(), request.size()) == ssize_t(request.size())) {
                char buf[256];
                ssize_t n = read(fd, buf, sizeof buf);
                if (n > 0)
                    reply.assign(buf, size_t(n));
            }
        }
        if (fd >= 0)
            close(fd);
    }));
    EXPECT_EQ(reply, text_reply(1, "80"));
    EXPECT_TRUE(vt::harness::ended_cleanly(*second));
}

// A client of uid's connection, opened from a thread with that identity; served when a request
// on it is answered.
std::unique_ptr<RawCacheClient> connect_as(unsigned uid)
{
    std::unique_ptr<RawCacheClient> c;
    if (uid == 0)
        return std::make_unique<RawCacheClient>();
    EXPECT_TRUE(run_as(uid, uid, [&] { c = std::make_unique<RawCacheClient>(); }));
    return c;
}

bool served(RawCacheClient& c)
{
    std::string reply;
    return c.send(padded_get(200)) && c.receive(&reply) && reply == text_reply(1, "80");
}

size_t log_lines(const std::string& part)
{
    SyslogCapture::get().sync();
    size_t n = 0;
    for (const auto& e : SyslogCapture::get().entries())
        if (e.text.find(part) != std::string::npos)
            ++n;
    return n;
}

TEST_F(ValstashdLimits, ConnectionsAreBoundedPerUidWithRoomKeptForRoot)
{
    ASSERT_TRUE(start_daemon({"--max-clients=12", "--root-clients=4", "--max-clients-per-uid=5"}));
    chmod(vt::harness::sandbox().run_valstash.c_str(), 0755);
    valstash_close_socket();
    SyslogCapture::get().clear();
    struct Row {
        unsigned uid;
        int opened, kept; // of the connections opened, those served (the first ones)
    } rows[] = {
        {4200, 7, 5}, // its own bound
        {4201, 5, 3}, // all other uids together leave the last 4 of 12 to root
        {0, 5, 4},    // root takes those, and no more than all
    };
    std::vector<std::unique_ptr<RawCacheClient>> held;
    for (const Row& row : rows) {
        SCOPED_TRACE("uid " + std::to_string(row.uid));
        for (int i = 0; i < row.opened; ++i) {
            auto c = connect_as(row.uid);
            ASSERT_TRUE(c && c->connected());
            if (i < row.kept)
                EXPECT_TRUE(served(*c)) << i;
            else
                EXPECT_TRUE(c->closed_by_peer()) << i;
            held.push_back(std::move(c));
        }
    }
    // One line for all of them; the rest are counted in the next.
    EXPECT_EQ(log_lines("Turned away a client of uid"), 1u);
    EXPECT_EQ(log_lines("Turned away a client of uid 4200 (pid " + std::to_string(getpid()) +
                        "): 5 connections of uid 4200, the most per uid"),
              1u);
    // A connection that goes makes room again.
    held.clear();
    Mapping* port = add_property("Port", int_type_new());
    EXPECT_TRUE(eventually([&] { return get(port).ok; }));
}

TEST_F(ValstashdLimits, OneUserHoldingConnectionsUpToTheDescriptorLimitLeavesRootServed)
{
    // The descriptor limit of the attack: 128, the defaults otherwise.
    ASSERT_TRUE(vt::harness::ended_cleanly(*daemon));
    daemon =
        vt::harness::Process::start({"/usr/bin/prlimit", "--nofile=128",
                                     vt::harness::binary_path("valstashd"), "--log-level=debug"},
                                    {bus->env()});
    ASSERT_TRUE(daemon && vt::harness::wait_for_socket(vt::harness::kCacheSocket));
    chmod(vt::harness::sandbox().run_valstash.c_str(), 0755);
    valstash_close_socket();
    SyslogCapture::get().clear();
    Mapping* port = add_property("Port", int_type_new());
    std::vector<std::unique_ptr<RawCacheClient>> held;
    ASSERT_TRUE(run_as(4200, 4200, [&] {
        for (int i = 0; i < 200; ++i)
            held.push_back(std::make_unique<RawCacheClient>());
    }));
    // Those past its bound are closed; wait until the last one is, so all have been judged.
    ASSERT_TRUE(held.back()->connected());
    EXPECT_TRUE(held.back()->closed_by_peer());
    for (int i = 0; i < 20; ++i) {
        Outcome o = get(port);
        ASSERT_TRUE(o.ok) << i << ": " << o.text;
        EXPECT_EQ(o.text, "80");
    }
    EXPECT_LE(log_lines("Turned away a client") + log_lines("Cannot accept a client"), 2u);
}

TEST_F(ValstashdLimits, AnIdleConnectionIsClosedAndOneAwaitingItsReplyIsNot)
{
    ASSERT_TRUE(start_daemon({"--idle-timeout=1"}));
    RawCacheClient idle, awaiting;
    ASSERT_TRUE(awaiting.send(stall_request())); // never answered while the service runs
    ASSERT_TRUE(eventually([&] { return example->held_count() == 1; }));
    EXPECT_TRUE(idle.closed_by_peer(std::chrono::seconds(5)));
    // Its request is under way: however long that takes, the connection stays.
    EXPECT_FALSE(awaiting.closed_by_peer(std::chrono::seconds(2)));
    // A connection in use is not idle, for all its time.
    RawCacheClient active;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(served(active)) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    // The library's connection, closed as idle, is made again by its next request.
    valstash_close_socket();
    Mapping* port = add_property("Port", int_type_new());
    ASSERT_TRUE(get(port).ok);
    SyslogCapture::get().clear();
    ASSERT_TRUE(logged("idle for 1 s; closing it", LOG_DEBUG));
    Outcome again = get(port);
    EXPECT_TRUE(again.ok) << again.text;
    EXPECT_EQ(again.text, "80");
}

} // namespace
