// Change sets on the real vantreld, spoken byte by byte from docs/changesets.md: every fault at
// once and nothing written, racing commits with an expectation, confirmed commits that roll back
// (also across a kill and a stop), all or nothing across kill -9, and one record per commit.
#include "harness/sandbox.h"
#include "harness/timeouts.h"
#include "harness/vantreld_daemon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <grp.h>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using vt::harness::wait_until;
using vt::test::Daemon;
using vt::test::Frame;
using vt::test::get_request;
using vt::test::RawClient;

namespace {

constexpr const char* kDefs = R"([group root.Net accessControl=":3"]
Address string "10.0.0.1"
Mask    string "255.255.255.0"
Router  string "10.0.0.254"
Mtu     int    "1500" type="int:range=68-9000"
Mode    string "auto" type="enum:auto,manual"
Label   string "dev"  type="string:min=1,max=8"
Key     string "none" type="writeonly"

[group root.Race accessControl=":3"]
N int "0"

[group root.Many accessControl=":3"]
)";

constexpr int kMany = 20;
constexpr unsigned kOther = 3101; // a user without root's rights

std::string defs_file()
{
    std::string text = kDefs;
    for (int i = 0; i < kMany; ++i)
        text += "V" + std::to_string(i) + " int \"0\"\n";
    text += "\n[template Slot]\nName string \"slot\"\n\n"
            "[dynamic root.Slot template=Slot max=8 accessControl=\":15\"]\n";
    const std::string path = vt::harness::make_temp_dir("csdefs") + "/cs.defs";
    vt::harness::write_file(path, text);
    return path;
}

std::string u64le(uint64_t v)
{
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i)
        s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

uint64_t rd64(const std::string& s, size_t at)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
    return v;
}
unsigned rd16(const std::string& s, size_t at)
{
    return static_cast<unsigned char>(s.at(at)) | (static_cast<unsigned char>(s.at(at + 1)) << 8);
}
uint32_t rd32(const std::string& s, size_t at)
{
    return rd16(s, at) | (uint32_t(rd16(s, at + 2)) << 16);
}

bool file_exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

int status_of(const std::string& p)
{
    return p.empty() ? -1 : static_cast<unsigned char>(p[0]);
}

std::string cs_frame(unsigned op, uint64_t id, const std::string& fields = {})
{
    return Frame().u8(13).u8(op).raw(u64le(id)).raw(fields).done();
}

std::string str16(const std::string& s)
{
    return Frame().str16(s).bytes;
}

struct Fault {
    unsigned entry, status;
    std::string name, message;
};

std::vector<Fault> faults_of(const std::string& p)
{
    std::vector<Fault> out;
    if (p.size() < 7)
        return out;
    const unsigned n = rd16(p, 5);
    size_t at = 7;
    for (unsigned i = 0; i < n; ++i) {
        Fault f;
        f.entry = rd16(p, at);
        f.status = static_cast<unsigned char>(p.at(at + 2));
        size_t len = rd16(p, at + 3);
        f.name = p.substr(at + 5, len);
        at += 5 + len;
        len = rd16(p, at);
        f.message = p.substr(at + 2, len);
        at += 2 + len;
        out.push_back(f);
    }
    return out;
}

struct Committed {
    int status = -1;
    uint64_t id = 0, epoch = 0, first = 0, last = 0, record = 0;
};

// One change set on one connection.
class ChangeSet {
  public:
    explicit ChangeSet(RawClient& c, unsigned uid = 0) : c_(c)
    {
        const std::string p = c_.call(cs_frame(0, 0, Frame().u16(uid).u16(uid).bytes));
        if (status_of(p) == 0 && p.size() == 9)
            id_ = rd64(p, 1);
    }
    uint64_t id() const { return id_; }
    int set(const std::string& name, const std::string& value)
    {
        return status_of(c_.call(cs_frame(1, id_, str16(name) + str16(value))));
    }
    int create(const std::string& group, unsigned number = 0xFFFF)
    {
        return status_of(
            c_.call(cs_frame(2, id_, str16(group) + Frame().u16(number).bytes + str16("Slot"))));
    }
    int remove(const std::string& instance)
    {
        return status_of(c_.call(cs_frame(3, id_, str16(instance))));
    }
    int expect(const std::string& prefix, uint64_t epoch, uint64_t seq)
    {
        return status_of(c_.call(cs_frame(4, id_, str16(prefix) + u64le(epoch) + u64le(seq))));
    }
    std::string validate() { return c_.call(cs_frame(5, id_)); }
    Committed commit(unsigned flags = 0, uint32_t seconds = 0)
    {
        const std::string p = c_.call(
            cs_frame(6, id_, Frame().u8(flags).u16(seconds & 0xffff).u16(seconds >> 16).bytes));
        last_ = p;
        Committed r;
        r.status = status_of(p);
        if (r.status == 0 && p.size() == 45) {
            r.id = rd64(p, 1);
            r.epoch = rd64(p, 9);
            r.first = rd64(p, 17);
            r.last = rd64(p, 25);
            r.record = rd64(p, 33);
        }
        return r;
    }
    const std::string& last_answer() const { return last_; }

  private:
    RawClient& c_;
    uint64_t id_ = 0;
    std::string last_;
};

std::string value_of(RawClient& c, const std::string& name)
{
    const std::string p = c.call(get_request(name));
    if (status_of(p) != 0 || p.size() < 7)
        return "<" + std::to_string(status_of(p)) + ">";
    const size_t name_len = rd16(p, 5);
    const size_t at = 7 + name_len;
    return p.substr(at + 2, rd16(p, at));
}

// The daemon's (epoch, last sequence): an empty change set commits nothing and says where the
// numbering stands.
Committed token(RawClient& c)
{
    ChangeSet cs(c);
    return cs.commit();
}

std::string confirm_frame(uint64_t id)
{
    return cs_frame(7, id);
}

// The status of a whole exchange run as another user from a process of its own: the child
// sends each frame in turn and exits with the last answer's status.
int exchange_as(unsigned uid, const std::function<int(RawClient&)>& body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
            _exit(vt::test::kNoSuchIdentity);
        RawClient c;
        _exit(body(c) & 0xff);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Record {
    uint64_t number, id, epoch, first, last;
    unsigned uid, pid, claimed, result;
    std::vector<std::array<std::string, 3>> entries; // name, old, new
};

std::vector<Record> history(RawClient& c, uint64_t since, bool* gap = nullptr)
{
    const std::string p = c.call(Frame().u8(14).raw(u64le(since)).u16(0).done());
    std::vector<Record> out;
    if (status_of(p) != 0)
        return out;
    if (gap)
        *gap = p.at(17) == 1;
    const unsigned n = rd16(p, 18);
    size_t at = 20;
    for (unsigned i = 0; i < n; ++i) {
        Record r;
        r.number = rd64(p, at);
        r.id = rd64(p, at + 8);
        r.epoch = rd64(p, at + 16);
        r.first = rd64(p, at + 24);
        r.last = rd64(p, at + 32);
        r.uid = rd32(p, at + 48);
        r.pid = rd32(p, at + 52);
        r.claimed = rd32(p, at + 56);
        r.result = static_cast<unsigned char>(p.at(at + 60));
        const unsigned count = rd16(p, at + 65);
        at += 67;
        for (unsigned k = 0; k < count; ++k) {
            at += 2;
            std::array<std::string, 3> e;
            for (auto& s : e) {
                const size_t len = rd16(p, at);
                s = p.substr(at + 2, len);
                at += 2 + len;
            }
            r.entries.push_back(e);
        }
        out.push_back(r);
    }
    return out;
}

class VantreldChangeSet : public ::testing::Test {
  protected:
    void SetUp() override
    {
        defs_ = defs_file();
        state_ = vt::harness::make_temp_dir("csstate") + "/state";
    }
    std::unique_ptr<Daemon> start(std::vector<std::string> args = {})
    {
        args.push_back("--stderr");
        auto d = std::make_unique<Daemon>(std::vector<std::string>{defs_}, state_, args);
        EXPECT_TRUE(d->ready()) << d->output();
        return d;
    }
    std::string defs_, state_;
};

// T5: five faulty values give five faults from one validate, and a refused commit gives them
// again; nothing is written, neither to the store nor to the state file.
TEST_F(VantreldChangeSet, EveryFaultAtOnceAndNothingWritten)
{
    auto d = start();
    RawClient c;
    ChangeSet cs(c);
    ASSERT_NE(cs.id(), 0u);
    const struct {
        const char* name;
        const char* value;
        unsigned status;
    } cases[] = {
        {"root.Net.Address", "10.1.1.1", 0},
        {"root.Net.Mtu", "12", 4},
        {"root.Net.Mode", "automatic", 4},
        {"root.Net.Label", "far-too-long", 4},
        {"root.Net.Nothing", "1", 16},
        {"root.Net.Mask", "255.255.0.0", 0},
        {"root.Net.Mtu", "x", 4},
    };
    for (const auto& k : cases)
        ASSERT_EQ(cs.set(k.name, k.value), 0) << k.name;
    ASSERT_EQ(cs.create("root.Slot"), 0);
    ASSERT_EQ(cs.set("root.Slot.I0.Name", "made-first"), 0);
    const std::string validated = cs.validate();
    ASSERT_EQ(status_of(validated), 0);
    ASSERT_EQ(cs.commit().status, 7) << "a commit with faults";
    for (const std::string& p : {validated, cs.last_answer()}) {
        const auto faults = faults_of(p);
        ASSERT_EQ(faults.size(), 5u) << "answer of " << p.size() << " bytes";
        size_t k = 0;
        for (size_t i = 0; i < std::size(cases); ++i) {
            if (cases[i].status == 0)
                continue;
            EXPECT_EQ(faults[k].entry, i);
            EXPECT_EQ(faults[k].status, cases[i].status) << cases[i].name;
            EXPECT_FALSE(faults[k].message.empty());
            ++k;
        }
    }
    EXPECT_EQ(value_of(c, "root.Net.Address"), "10.0.0.1");
    EXPECT_EQ(value_of(c, "root.Net.Mask"), "255.255.255.0");
    EXPECT_EQ(value_of(c, "root.Slot.I0.Name"), "<16>") << "the create was taken back";
    EXPECT_FALSE(file_exists(state_)) << "a refused change set saved the state";
    // A refused commit ends its change set and arms nothing.
    EXPECT_EQ(cs.set("root.Net.Address", "10.2.2.2"), 16);
}

// A change set of sets, a create and a delete is applied whole, saved once, and read back
// after a restart; its events carry its id in the marker that closes them.
TEST_F(VantreldChangeSet, AppliesSetsCreatesAndDeletesTogetherAndDurably)
{
    auto d = start();
    {
        RawClient c;
        RawClient watcher;
        // A subscription that takes change-set markers (flag 2).
        ASSERT_TRUE(watcher.send(Frame()
                                     .u8(11)
                                     .u8(1)
                                     .u16(0)
                                     .u16(0)
                                     .u8(2)
                                     .raw(u64le(0) + u64le(0))
                                     .u16(1)
                                     .str16("root.Net")
                                     .done()));
        ChangeSet first(c);
        ASSERT_EQ(first.create("root.Slot", 3), 0);
        ASSERT_EQ(first.commit().status, 0);
        ChangeSet cs(c);
        ASSERT_EQ(cs.set("root.Net.Address", "192.168.1.2"), 0);
        ASSERT_EQ(cs.set("root.Net.Mask", "255.255.0.0"), 0);
        ASSERT_EQ(cs.set("root.Net.Router", "192.168.1.1"), 0);
        ASSERT_EQ(cs.create("root.Slot", 5), 0);
        ASSERT_EQ(cs.set("root.Slot.I5.Name", "five"), 0);
        ASSERT_EQ(cs.remove("root.Slot.I3"), 0);
        const Committed r = cs.commit();
        ASSERT_EQ(r.status, 0) << faults_of(cs.last_answer()).size();
        EXPECT_EQ(r.id, cs.id());
        EXPECT_EQ(r.last - r.first + 1, 6u) << "three sets, a create, a set, a delete";
        // The watcher sees the three sets of root.Net, then the marker with the id.
        bool marked = false;
        std::string payload;
        while (!marked && watcher.receive(&payload)) {
            // Every change set's marker comes: the first one's too.
            if (payload.size() >= 51 && static_cast<unsigned char>(payload[1]) == 11 &&
                rd64(payload, 42) == cs.id()) {
                EXPECT_EQ(payload.at(50), 1) << "committed";
                EXPECT_EQ(rd64(payload, 10), r.first);
                EXPECT_EQ(rd64(payload, 18), r.last);
                marked = true;
            }
        }
        EXPECT_TRUE(marked) << "no change-set marker on the watch stream";
    }
    d->stop(SIGKILL);
    d->restart();
    ASSERT_TRUE(d->ready()) << d->output();
    RawClient c;
    EXPECT_EQ(value_of(c, "root.Net.Address"), "192.168.1.2");
    EXPECT_EQ(value_of(c, "root.Net.Router"), "192.168.1.1");
    EXPECT_EQ(value_of(c, "root.Slot.I5.Name"), "five");
    EXPECT_EQ(value_of(c, "root.Slot.I3.Name"), "<16>");
}

// T4: racers read the same token and commit against it; exactly one wins each race and the
// counter loses no update.
TEST_F(VantreldChangeSet, RacingCommitsWithAnExpectationHaveExactlyOneWinner)
{
    auto d = start();
    constexpr int kRacers = 4;
    constexpr int kRounds = 2500; // 10,000 commits
    std::vector<int> wins(kRounds, 0);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kRacers; ++i)
        clients.push_back(std::make_unique<RawClient>());
    std::atomic<int> broken{0};
    std::barrier read_done(kRacers), round_done(kRacers);
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i) {
        racers.emplace_back([&, i] {
            RawClient& c = *clients[i];
            for (int round = 0; round < kRounds; ++round) {
                const Committed t = token(c);
                const std::string v = value_of(c, "root.Race.N");
                read_done.arrive_and_wait();
                ChangeSet cs(c);
                int st = cs.expect("root.Race", t.epoch, t.last);
                st |= cs.set("root.Race.N", std::to_string(std::stoi(v) + 1));
                const Committed r = cs.commit();
                if (st != 0 || (r.status != 0 && r.status != 8))
                    ++broken;
                if (r.status == 0)
                    __atomic_add_fetch(&wins[round], 1, __ATOMIC_RELAXED);
                round_done.arrive_and_wait();
            }
        });
    }
    for (auto& t : racers)
        t.join();
    EXPECT_EQ(broken.load(), 0);
    int not_one = 0;
    for (int w : wins)
        not_one += w != 1;
    EXPECT_EQ(not_one, 0) << "races without exactly one winner";
    RawClient c;
    EXPECT_EQ(value_of(c, "root.Race.N"), std::to_string(kRounds));
}

// T3: a confirmed commit rolls itself back in its window unless confirmed: with the committer
// alive, killed, or the daemon stopped past the deadline; another user cannot confirm it.
TEST_F(VantreldChangeSet, ConfirmedCommitRollsBackUnlessConfirmedByItsUser)
{
    auto d = start({"--confirm-timeout", "1"});
    RawClient c;
    auto commit_confirmed = [&](RawClient& conn, const std::string& value, uint32_t secs) {
        ChangeSet cs(conn);
        EXPECT_EQ(cs.set("root.Net.Address", value), 0);
        return cs.commit(2, secs);
    };
    auto rolled_back = [&](const char* what) {
        return wait_until([&] { return value_of(c, "root.Net.Address") == "10.0.0.1"; },
                          2000ms + 1000ms, what);
    };
    // Not confirmed: back within its second (the default window here) and one more.
    Committed r = commit_confirmed(c, "10.9.9.1", 0);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(value_of(c, "root.Net.Address"), "10.9.9.1");
    EXPECT_TRUE(rolled_back("the roll-back of an unconfirmed commit"));
    EXPECT_EQ(status_of(c.call(confirm_frame(r.id))), 16) << "confirm after the roll-back";

    // The committer killed inside the window.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const pid_t child = fork();
    if (child == 0) {
        RawClient own;
        ChangeSet cs(own);
        cs.set("root.Net.Address", "10.9.9.2");
        const char ok = cs.commit(2, 1).status == 0 ? 'y' : 'n';
        (void)!write(pipefd[1], &ok, 1);
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(pipefd[0], &ok, 1), 1);
    close(pipefd[0]);
    close(pipefd[1]);
    ASSERT_EQ(ok, 'y');
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(rolled_back("the roll-back after the committer was killed"));

    // Another user may not confirm or cancel; the committer confirms, and it stays.
    r = commit_confirmed(c, "10.9.9.3", 5);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(
        exchange_as(kOther, [&](RawClient& o) { return status_of(o.call(confirm_frame(r.id))); }),
        3);
    EXPECT_EQ(
        exchange_as(kOther, [&](RawClient& o) { return status_of(o.call(cs_frame(8, r.id))); }), 3);
    EXPECT_EQ(status_of(c.call(confirm_frame(r.id))), 0);
    EXPECT_EQ(status_of(c.call(confirm_frame(r.id))), 16) << "confirmed twice";
    EXPECT_FALSE(file_exists(state_ + ".confirm"));

    // Stopped past the deadline: rolled back before the first client is served.
    r = commit_confirmed(c, "10.9.9.4", 1);
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(file_exists(state_ + ".confirm"));
    EXPECT_EQ(d->stop(), 0);
    const auto past = std::chrono::system_clock::now() + 1500ms;
    ASSERT_TRUE(wait_until([&] { return std::chrono::system_clock::now() >= past; }, 5000ms,
                           "the deadline passing"));
    d->restart();
    ASSERT_TRUE(d->ready()) << d->output();
    RawClient after;
    EXPECT_EQ(value_of(after, "root.Net.Address"), "10.9.9.3") << "the first answer after start";
    EXPECT_FALSE(file_exists(state_ + ".confirm"));
}

// A pending confirmed commit survives a kill -9 inside its window and still rolls back.
TEST_F(VantreldChangeSet, PendingCommitIsArmedAgainAfterAKill)
{
    auto d = start();
    {
        RawClient c;
        ChangeSet cs(c);
        ASSERT_EQ(cs.set("root.Net.Router", "10.0.0.99"), 0);
        ASSERT_EQ(cs.commit(2, 2).status, 0);
    }
    d->stop(SIGKILL);
    d->restart();
    ASSERT_TRUE(d->ready()) << d->output();
    RawClient c;
    EXPECT_EQ(value_of(c, "root.Net.Router"), "10.0.0.99") << "still inside its window";
    EXPECT_TRUE(wait_until([&] { return value_of(c, "root.Net.Router") == "10.0.0.254"; }, 4000ms,
                           "the roll-back of the re-armed commit"));
}

// T2: kill -9 at random moments while change sets of many names are committed: after every
// restart the names hold one change set's values, never a mix.
TEST_F(VantreldChangeSet, KillNineLeavesEntirelyOldOrEntirelyNew)
{
    auto d = start();
    std::mt19937 rng(2207);
    int value = 0;
    for (int round = 0; round < 8; ++round) {
        std::atomic<bool> stop{false};
        std::atomic<int> acknowledged{0};
        std::thread writer([&] {
            RawClient c;
            while (!stop) {
                ChangeSet cs(c);
                const int v = ++value;
                for (int i = 0; i < kMany; ++i)
                    if (cs.set("root.Many.V" + std::to_string(i), std::to_string(v)) != 0)
                        return;
                if (cs.commit().status != 0)
                    return;
                acknowledged = v;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 200));
        d->stop(SIGKILL);
        stop = true;
        writer.join();
        d->restart();
        ASSERT_TRUE(d->ready()) << d->output();
        RawClient c;
        const std::string v0 = value_of(c, "root.Many.V0");
        for (int i = 1; i < kMany; ++i)
            ASSERT_EQ(value_of(c, "root.Many.V" + std::to_string(i)), v0)
                << "round " << round << ": a mix of change sets";
        EXPECT_GE(std::stoi(v0), acknowledged.load()) << "an acknowledged commit was lost";
    }
}

// A1-A3: one record per committed change set with its id and numbers; a peer claiming uid 0
// is recorded with its own uid; write-only values are never in clear in a record or the log.
TEST_F(VantreldChangeSet, OneRecordPerCommitWithTheKernelIdentityAndMaskedValues)
{
    auto d = start({"--history", "64"});
    RawClient c;
    std::vector<Committed> done;
    std::mt19937 rng(11);
    for (int i = 0; i < 40; ++i) {
        ChangeSet cs(c);
        const int n = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < n; ++k)
            cs.set("root.Many.V" + std::to_string(rng() % kMany), std::to_string(1000 + i));
        if (i % 7 == 0)
            cs.set("root.Net.Key", "secret-" + std::to_string(i));
        done.push_back(cs.commit());
        ASSERT_EQ(done.back().status, 0);
    }
    auto records = history(c, done.front().record);
    ASSERT_EQ(records.size(), done.size());
    for (size_t i = 0; i < done.size(); ++i) {
        EXPECT_EQ(records[i].id, done[i].id);
        EXPECT_EQ(records[i].number, done[i].record);
        EXPECT_EQ(records[i].first, done[i].first);
        EXPECT_EQ(records[i].last, done[i].last);
        EXPECT_EQ(records[i].uid, 0u);
        EXPECT_EQ(records[i].result, 1u);
        for (const auto& e : records[i].entries) {
            if (e[0] == "root.Net.Key") {
                EXPECT_TRUE(e[1] == "*****" && e[2] == "*****") << e[1] << " " << e[2];
            }
        }
    }
    EXPECT_EQ(d->output().find("secret-"), std::string::npos) << "a write-only value logged";

    // A2: uid 3101 claims uid 0 in its begin request.
    const int st = exchange_as(kOther, [&](RawClient& o) {
        ChangeSet cs(o, 0);
        if (cs.set("root.Net.Label", "peer") != 0)
            return 100;
        return cs.commit().status;
    });
    ASSERT_EQ(st, 0);
    records = history(c, 0);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().uid, kOther);
    EXPECT_EQ(records.back().claimed, 0u);

    // The ring overrun: asking from the first record says that some are gone.
    for (int i = 0; i < 70; ++i) {
        ChangeSet cs(c);
        cs.set("root.Race.N", std::to_string(i + 1));
        ASSERT_EQ(cs.commit().status, 0);
    }
    bool gap = false;
    records = history(c, 1, &gap);
    EXPECT_TRUE(gap);
    EXPECT_EQ(records.size(), 64u);
}

} // namespace
