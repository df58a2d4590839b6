// The D-Bus service itself killed (-9) in the middle of a change set spanning both back ends: the
// real example service program runs as its own process on the test's private bus, with its
// values file, behind the real valstashd, with the real vantreld coordinating. Killed at each
// mapped step, the commit names what it could not take back while the service is away, and once
// the service is started again vantreld's retries leave both sides exactly as before; killed
// right after a commit, the service comes back with every value of it.
#include <vantrel/changeset.h>
#include <vantrel/vantrel.h>

#include "../vantrelclient/client_run.h"
#include "harness/accounts.h"
#include "harness/dbus_session.h"
#include "harness/process.h"
#include "harness/sandbox.h"
#include "harness/timeouts.h"
#include "harness/vantreld_daemon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using vt::harness::wait_until;

namespace {

namespace h = vt::harness;

constexpr const char* kDefs = R"([group root.Net accessControl=":3"]
Address string "10.0.0.1"
Mask    string "255.255.255.0"
)";

// The service's values at the start: its defaults, and one instance of the dynamic group.
constexpr const char* kValues = "[Event 0]\nName='main'\nEnabled=false\nDelay=0\n";

struct ChangeSetPtr {
    VantrelChangeSet* cs;
    ChangeSetPtr() : cs(vantrel_changeset_new(nullptr)) {}
    ~ChangeSetPtr() { vantrel_changeset_free(cs); }
    operator VantrelChangeSet*() const { return cs; }
};

// The lines the service writes (with --verbose) for the calls that change something.
size_t changes_in(const std::string& log)
{
    size_t n = 0;
    for (const char* what : {": Set ", ": SetConfigurationEntry ", ": AddConfiguration made",
                             ": RemoveConfiguration removed"})
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            ++n;
    return n;
}

// Sits between the service and the bus (the service's --bus names its socket) and passes every
// byte on, so that a step can be stopped at a known point: the k-th call that changes something
// is kept from the service, or passed on with nothing the service sends after it reaching the
// bus (its answer is lost). A new connection is taken after the service has ended.
class Relay {
  public:
    enum class Hold { BeforeTheService, TheAnswer };

    Relay(const std::string& bus_socket, const std::string& path) : bus_socket_(bus_socket)
    {
        listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ok_ = listen_ >= 0 && pipe2(stop_, O_CLOEXEC) == 0 &&
              bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              listen(listen_, 4) == 0;
        if (ok_)
            thread_ = std::thread([this] { run(); });
    }
    ~Relay()
    {
        if (thread_.joinable()) {
            (void)!write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int fd : {listen_, stop_[0], stop_[1]})
            if (fd >= 0)
                close(fd);
    }
    bool ok() const { return ok_; }
    // From now, the n-th call that changes something is held as hold says.
    void hold(int n, Hold how)
    {
        how_ = how;
        held_ = false;
        left_ = n;
    }
    // Whether the call is held (kept back, or passed on with the answers kept back).
    bool held() const { return held_; }

  private:
    static bool is_change(const std::string& member)
    {
        return member == "Set" || member == "SetConfigurationEntry" ||
               member == "AddConfiguration" || member == "RemoveConfiguration";
    }
    // The member of a method call (little-endian, as the bus on this machine sends it), or "".
    static std::string member_of(const std::string& m)
    {
        if (m[0] != 'l' || m[1] != 1)
            return "";
        const uint32_t fields_end = 16 + rd32(m, 12);
        for (size_t at = 16; at + 4 <= fields_end && at + 4 <= m.size();) {
            const unsigned code = static_cast<unsigned char>(m[at]);
            const char sig = m[at + 2];
            size_t v = at + 4;
            if (sig == 's' || sig == 'o') {
                const uint32_t len = rd32(m, v);
                if (code == 3)
                    return m.substr(v + 4, len);
                v += 4 + len + 1;
            } else if (sig == 'g') {
                v += 1 + static_cast<unsigned char>(m[v]) + 1;
            } else {
                v += 4;
            }
            at = (v + 7) & ~size_t{7};
        }
        return "";
    }
    static uint32_t rd32(const std::string& s, size_t at)
    {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
        return v;
    }
    // The length of the first whole unit of what the bus sent (an authentication line, or a
    // message), 0 when it is not all there yet.
    static size_t unit_length(const std::string& in)
    {
        for (const char* word : {"OK ", "AGREE_UNIX_FD", "REJECTED", "DATA", "ERROR"})
            if (in.rfind(word, 0) == 0 || std::string(word).rfind(in, 0) == 0) {
                const size_t end = in.find("\r\n");
                return end == std::string::npos ? 0 : end + 2;
            }
        if (in.size() < 16)
            return 0;
        const size_t total = 16 + ((rd32(in, 12) + 7) & ~uint32_t{7}) + rd32(in, 4);
        return in.size() < total ? 0 : total;
    }
    static bool send_all(int fd, const char* p, size_t n)
    {
        while (n > 0) {
            const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    void run()
    {
        for (;;) {
            pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0 || p[1].revents)
                return;
            const int service = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (service < 0)
                continue;
            // A new service: nothing held.
            left_ = 0;
            held_ = false;
            const int bus = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::snprintf(a.sun_path, sizeof a.sun_path, "%s", bus_socket_.c_str());
            const bool stop = bus < 0 ||
                              connect(bus, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                              !relay(service, bus);
            if (bus >= 0)
                close(bus);
            close(service);
            if (stop)
                return;
        }
    }
    // Passes both ways until one side ends (true) or the relay is stopped (false).
    bool relay(int service, int bus)
    {
        std::string from_bus;
        char buf[65536];
        for (;;) {
            pollfd p[3] = {{service, POLLIN, 0}, {bus, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 3, -1) < 0 || p[2].revents)
                return false;
            if (p[0].revents) {
                const ssize_t n = recv(service, buf, sizeof buf, 0);
                if (n <= 0)
                    return true;
                if (!held_ && !send_all(bus, buf, static_cast<size_t>(n)))
                    return true;
            }
            if (p[1].revents) {
                const ssize_t n = recv(bus, buf, sizeof buf, 0);
                if (n <= 0)
                    return true;
                from_bus.append(buf, static_cast<size_t>(n));
                for (size_t len; (len = unit_length(from_bus)) > 0; from_bus.erase(0, len)) {
                    bool pass = true;
                    if (left_ > 0 && is_change(member_of(from_bus.substr(0, len))) &&
                        --left_ == 0) {
                        held_ = true;
                        pass = how_ == Hold::TheAnswer;
                    }
                    if (pass && !send_all(service, from_bus.data(), len))
                        return true;
                }
            }
        }
    }

    std::string bus_socket_;
    int listen_ = -1;
    int stop_[2] = {-1, -1};
    bool ok_ = false;
    std::atomic<int> left_{0};
    std::atomic<bool> held_{false};
    std::atomic<Hold> how_{Hold::TheAnswer};
    std::thread thread_;
};

class ServiceKilled : public h::AccountsTest {
  protected:
    void SetUp() override
    {
        h::write_passwd({{"root", 0, 0}});
        h::write_group({{"root", 0, {}}, {"admin", 300, {}}});
        bus = std::make_unique<h::DbusSession>();
        ASSERT_TRUE(bus->ready()) << bus->error();
        values_dir = h::make_temp_dir("cskill-values");
        h::write_file(values_dir + "/values", kValues);
        relay = std::make_unique<Relay>(bus->address().substr(std::strlen("unix:path=")),
                                        values_dir + "/bus");
        ASSERT_TRUE(relay->ok()) << std::strerror(errno);
        ASSERT_NO_FATAL_FAILURE(start_service());
        h::write_file(mapping_path(), h::read_file(std::string(VANTREL_SOURCE_DIR) +
                                                   "/examples/config-service/vantrel-example.xml"));
        valstashd = h::Process::start_daemon({h::binary_path("valstashd")}, {bus->env()});
        ASSERT_TRUE(valstashd);
        ASSERT_TRUE(valstashd->wait_ready());
        const std::string dir = h::make_temp_dir("cskill");
        h::write_file(dir + "/cs.defs", kDefs);
        state = dir + "/state";
        vantreld = std::make_unique<vt::test::Daemon>(std::vector<std::string>{dir + "/cs.defs"},
                                                      state, std::vector<std::string>{"--stderr"});
        ASSERT_TRUE(vantreld->ready()) << vantreld->output();
    }
    void TearDown() override
    {
        vantreld.reset();
        if (valstashd) {
            EXPECT_TRUE(h::ended_cleanly(*valstashd)) << "valstashd";
        }
        valstashd.reset();
        if (service)
            service->stop(SIGTERM);
        service.reset();
        relay.reset();
        bus.reset();
        std::filesystem::remove(mapping_path());
        AccountsTest::TearDown();
    }
    static std::string mapping_path()
    {
        return std::string(h::kUsrMappingDir) + "/vantrel-example.xml";
    }

    // The service program with its values file, on the bus through the relay, once it owns its
    // name.
    void start_service()
    {
        const std::string pid_file = values_dir + "/pid." + std::to_string(++starts);
        service = h::Process::start(
            {h::binary_path("vantrel-example-service"), "--bus=unix:path=" + values_dir + "/bus",
             "--state=" + values_dir + "/values", "--pid-file=" + pid_file, "--verbose"});
        ASSERT_TRUE(service);
        ASSERT_TRUE(
            wait_until([&] { return access(pid_file.c_str(), F_OK) == 0; }, 10s, "the service up"))
            << service->output();
    }

    // Both sides as the client exports them, and the instances of the dynamic group.
    std::string everything()
    {
        std::string text;
        for (const char* group : {"root.Net", "root.Audio", "root.Network", "root.Event"}) {
            const vt::e2e::ClientResult r = vt::e2e::client({"export", group});
            text += std::string(group) + " " + std::to_string(r.status) + "\n" + r.out;
        }
        return text + vt::e2e::client({"groups", "root.Event"}).out;
    }
    bool journal_exists() const
    {
        struct stat st;
        return lstat((state + ".journal").c_str(), &st) == 0;
    }
    ::testing::AssertionResult settles_to(const std::string& expected)
    {
        std::string last;
        auto r = wait_until(
            [&] {
                last = everything();
                return last == expected && !journal_exists();
            },
            15s, "both back ends as expected and no journal");
        if (!r)
            r << "\nlast:\n" << last << "\nexpected:\n" << expected;
        return r;
    }

    // A change set over both back ends; its mapped steps, in order, are those of kStepNames.
    static void fill(VantrelChangeSet* cs)
    {
        ASSERT_EQ(vantrel_changeset_set(cs, "root.Net.Address", "10.9.9.9"), VANTREL_OK);
        ASSERT_EQ(vantrel_changeset_set(cs, "root.Audio.DeviceName", "Changed"), VANTREL_OK);
        ASSERT_EQ(vantrel_changeset_create(cs, "root.Event.E", 3, ""), VANTREL_OK);
        ASSERT_EQ(vantrel_changeset_set(cs, "root.Event.E3.Name", "three"), VANTREL_OK);
        ASSERT_EQ(vantrel_changeset_delete(cs, "root.Event.E0"), VANTREL_OK);
        ASSERT_EQ(vantrel_changeset_set(cs, "root.Network.HostAlias", "changed-alias"), VANTREL_OK);
    }
    static constexpr const char* kStepNames[] = {"root.Audio.DeviceName", "root.Event.E",
                                                 "root.Event.E3.Name", "root.Event.E0",
                                                 "root.Network.HostAlias"};
    static constexpr int kSteps = 5;

    std::unique_ptr<h::DbusSession> bus;
    std::unique_ptr<Relay> relay;
    std::unique_ptr<h::Process> service;
    std::unique_ptr<h::Process> valstashd;
    std::unique_ptr<vt::test::Daemon> vantreld;
    std::string values_dir;
    std::string state;
    int starts = 0;
};

// The service killed at each mapped step k, with the step's call kept from it or done with its
// answer lost: the commit fails with VANTREL_ERR_CHANGESET_UNDO naming the writes it could not
// take back (the step's first: it may have happened), the journal stays and the legacy part is
// not applied while the service is away; once it is back (its values file as it last saved it)
// vantreld's retry leaves both sides exported as before, byte for byte, and the journal goes.
TEST_F(ServiceKilled, AtEveryMappedStepEntirelyOldOnceItIsBack)
{
    const std::string before = everything();
    ASSERT_NE(before.find("root.Event.E0.Name"), std::string::npos) << before;
    ASSERT_NE(before.find("root.Audio.DeviceName"), std::string::npos) << before;
    for (const Relay::Hold how : {Relay::Hold::BeforeTheService, Relay::Hold::TheAnswer}) {
        for (int k = 1; k <= kSteps; ++k) {
            SCOPED_TRACE(
                std::string("service killed at mapped step ") + std::to_string(k) +
                (how == Relay::Hold::TheAnswer ? ", its answer lost" : ", before it is done"));
            const size_t changes_before = changes_in(service->output());
            relay->hold(k, how);
            std::vector<std::string> not_undone;
            auto commit = std::async(std::launch::async, [&] {
                ChangeSetPtr cs;
                fill(cs);
                const int rc = vantrel_changeset_commit(cs, 0, 0, nullptr);
                if (VantrelChangeSetFaults* f = vantrel_changeset_take_faults(cs)) {
                    for (size_t i = 0; i < f->count; ++i)
                        if (f->faults[i].code == VANTREL_ERR_CHANGESET_UNDO)
                            not_undone.emplace_back(f->faults[i].name);
                    vantrel_changeset_faults_free(f);
                }
                return rc;
            });
            // Held: the k-th call is kept back, or the service has done it (it says so before
            // it answers) and its answer is kept back.
            const size_t done =
                changes_before + static_cast<size_t>(k) - (how == Relay::Hold::TheAnswer ? 0 : 1);
            const bool held =
                wait_until([&] { return relay->held() && changes_in(service->output()) >= done; },
                           10s, "the step held");
            EXPECT_TRUE(journal_exists());
            EXPECT_EQ(service->stop(SIGKILL), 128 + SIGKILL);
            EXPECT_EQ(commit.get(), VANTREL_ERR_CHANGESET_UNDO);
            ASSERT_TRUE(held) << service->output();
            EXPECT_EQ(changes_in(service->output()), done) << "nothing after the step";
            ASSERT_FALSE(not_undone.empty());
            // The set of a fresh instance needs no undo of its own: its create is named first.
            EXPECT_EQ(not_undone.front().rfind(kStepNames[k == 3 ? 1 : k - 1], 0), 0u)
                << testing::PrintToString(not_undone);
            EXPECT_EQ(not_undone.size(), static_cast<size_t>(k == 3  ? 2
                                                             : k < 3 ? k
                                                                     : k - 1))
                << testing::PrintToString(not_undone);
            EXPECT_TRUE(journal_exists()) << "the undo is still due";
            EXPECT_EQ(vt::e2e::client({"get", "root.Net.Address"}).out, "10.0.0.1\n")
                << "the legacy part is not applied while the mapped part is not taken back";
            ASSERT_NO_FATAL_FAILURE(start_service());
            EXPECT_TRUE(settles_to(before));
        }
    }
}

// The service killed right after a commit answered: it comes back with every value of the
// change set (each mapped write was synced before the commit point), so both sides are
// entirely new, and nothing reaches the service again.
TEST_F(ServiceKilled, AfterTheCommitEntirelyNewOnceItIsBack)
{
    {
        ChangeSetPtr cs;
        fill(cs);
        ASSERT_EQ(vantrel_changeset_commit(cs, 0, 0, nullptr), VANTREL_OK);
    }
    const std::string after = everything();
    ASSERT_NE(after.find("changed-alias"), std::string::npos) << after;
    ASSERT_NE(after.find("10.9.9.9"), std::string::npos) << after;
    EXPECT_FALSE(journal_exists());
    EXPECT_EQ(service->stop(SIGKILL), 128 + SIGKILL);
    ASSERT_NO_FATAL_FAILURE(start_service());
    EXPECT_TRUE(settles_to(after));
    EXPECT_EQ(changes_in(service->output()), 0u) << service->output();
}

// A confirmed commit rolled back at its deadline, then the service killed: the roll-back was
// saved by the service before it counted as done, so the service comes back with the values
// from before the commit, not with those the commit had saved.
TEST_F(ServiceKilled, AfterARollBackEntirelyOldOnceItIsBack)
{
    const std::string before = everything();
    {
        ChangeSetPtr cs;
        fill(cs);
        ASSERT_EQ(vantrel_changeset_commit(cs, VANTREL_CHANGESET_CONFIRMED, 1, nullptr),
                  VANTREL_OK);
    }
    EXPECT_EQ(vt::e2e::client({"get", "root.Network.HostAlias"}).out, "changed-alias\n");
    EXPECT_TRUE(settles_to(before)) << "rolled back at the deadline";
    EXPECT_EQ(service->stop(SIGKILL), 128 + SIGKILL);
    ASSERT_NO_FATAL_FAILURE(start_service());
    EXPECT_TRUE(settles_to(before));
}

} // namespace
