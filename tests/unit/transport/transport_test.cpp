// The transport core alone: descriptors above stdio and closed on exec, a connection of its own
// in a child of fork(), the reply deadline, and the event channel that takes frames nobody asked
// for, split by the legacy answer codec and by the cache codec.
#include "cache/valstash_internal.h"
#include "harness/fake_process.h"
#include "harness/sandbox.h"
#include "legacy/client.h"
#include "transport/transport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using vt::harness::run_in_child;
using vt::transport::Connection;
using vt::transport::EventChannel;
using vt::transport::FrameStatus;
using Read = EventChannel::Read;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// A listening local socket in a directory of its own, whose accepted connections the test
// drives by hand: the peer that sends what nobody asked for.
class Listener {
  public:
    explicit Listener(int backlog = 16)
        : path_(vt::harness::make_temp_dir("transport") + "/sock"),
          fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(fd_, backlog), 0);
    }
    ~Listener()
    {
        for (int fd : accepted_)
            close(fd);
        close(fd_);
    }
    const char* path() const { return path_.c_str(); }
    // The next connection, waited for at most 5 s; -1 (with a failure) when none came.
    int accept_one()
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) {
            ADD_FAILURE() << "no connection within 5 s";
            return -1;
        }
        const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        accepted_.push_back(fd);
        return fd;
    }

  private:
    std::string path_;
    int fd_;
    std::vector<int> accepted_;
};

void send_all(int fd, const std::string& bytes)
{
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Reads from the channel until want frames have arrived or 5 s have passed; the last result.
Read read_until(EventChannel& ch, std::vector<std::string>* frames, size_t want)
{
    const auto end = steady_clock::now() + std::chrono::seconds(5);
    Read r = Read::Open;
    while (frames->size() < want && r == Read::Open && steady_clock::now() < end) {
        pollfd p{ch.fd(), POLLIN, 0};
        poll(&p, 1, 100);
        r = ch.read_frames(frames);
    }
    return r;
}

// A legacy answer frame: 24-bit total length, status, body.
std::string answer(uint8_t status, const std::string& body)
{
    const size_t total = 4 + body.size();
    std::string f;
    f.push_back(static_cast<char>(total & 0xff));
    f.push_back(static_cast<char>((total >> 8) & 0xff));
    f.push_back(static_cast<char>((total >> 16) & 0xff));
    f.push_back(static_cast<char>(status));
    return f + body;
}

std::string cache_message(uint32_t type, const std::string& payload)
{
    return vt::cache::encode_message(type, payload);
}

bool close_on_exec(int fd)
{
    const int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC);
}

// True when a program this process executes finds descriptor fd open.
bool open_after_exec(int fd)
{
    const std::string check = "[ -e /proc/self/fd/" + std::to_string(fd) + " ]";
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", check.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 127) << "sh did not run";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Every way the core hands out a descriptor.
struct Maker {
    const char* name;
    std::function<int(const char* path)> make;
};

const std::vector<Maker>& makers()
{
    static const std::vector<Maker> all = {
        {"stream_socket", [](const char*) { return vt::transport::stream_socket(); }},
        {"move_above_stdio",
         [](const char*) {
             return vt::transport::move_above_stdio(socket(AF_UNIX, SOCK_STREAM, 0));
         }},
        {"dup_above_stdio",
         [](const char*) {
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             const int dup = vt::transport::dup_above_stdio(fd);
             close(fd);
             return dup;
         }},
        {"event channel",
         [](const char* path) {
             static EventChannel ch; // per process: a child's own copy
             return ch.open(path, vt::legacy::answer_frame) ? ch.fd() : -1;
         }},
    };
    return all;
}

TEST(TransportDescriptors, StayAboveStdioWhenTheProcessStartedWithoutIt)
{
    Listener listener;
    for (const auto& m : makers()) {
        for (int closed : {1, 3}) { // stderr alone; stdin, stdout and stderr
            SCOPED_TRACE(std::string(m.name) + ", closed " + std::to_string(closed));
            const int child = run_in_child([&] {
                for (int fd = 2; fd > 2 - closed; --fd)
                    close(fd);
                const int fd = m.make(listener.path());
                if (fd < 0)
                    return 1;
                if (fd < vt::transport::kFirstSocketFd)
                    return 2;
                // The numbers below stay free: stray output of the host fails, as it should.
                if (write(2, "stray\n", 6) != -1 || errno != EBADF)
                    return 3;
                return close_on_exec(fd) ? 0 : 4;
            });
            EXPECT_EQ(child, 0);
        }
    }
}

// The placeholders over free stdio numbers: taken while they live, free again afterwards, and a
// number that the host took over meanwhile is left to it.
TEST(TransportDescriptors, StdioPlaceholdersHoldOnlyTheFreeNumbersAndGiveThemBack)
{
    struct Case {
        const char* what;
        std::vector<int> closed;
        bool host_takes_2; // the host closes placeholder 2 and opens its own descriptor there
    };
    const Case cases[] = {
        {"all open", {}, false},
        {"stderr closed", {2}, false},
        {"stdin and stderr closed", {0, 2}, false},
        {"all closed", {0, 1, 2}, false},
        {"all closed, 2 taken over by the host", {0, 1, 2}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int child = run_in_child([&] {
            for (int fd : c.closed)
                close(fd);
            {
                vt::transport::StdioPlaceholders keep;
                if (keep.held() != static_cast<int>(c.closed.size()))
                    return 1;
                for (int fd = 0; fd < 3; ++fd)
                    if (fcntl(fd, F_GETFD) < 0)
                        return 2;
                // What opens meanwhile lands above 2.
                const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                if (fd < 3)
                    return 3;
                if (c.host_takes_2) {
                    close(2);
                    if (dup(fd) != 2) // the host's own descriptor on 2
                        return 4;
                }
                close(fd);
            }
            for (int fd = 0; fd < 3; ++fd) {
                const bool was_closed =
                    std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end();
                const bool host_owns = c.host_takes_2 && fd == 2;
                if ((fcntl(fd, F_GETFD) >= 0) != (!was_closed || host_owns))
                    return 10 + fd;
            }
            return 0;
        });
        EXPECT_EQ(child, 0);
    }
}

TEST(TransportDescriptors, AreClosedInAProgramTheHostExecutes)
{
    Listener listener;
    for (const auto& m : makers()) {
        SCOPED_TRACE(m.name);
        const int fd = m.make(listener.path());
        ASSERT_GE(fd, vt::transport::kFirstSocketFd);
        EXPECT_TRUE(close_on_exec(fd));
        EXPECT_FALSE(open_after_exec(fd));
        // The check itself sees a descriptor that is meant to stay open.
        const int kept = fcntl(fd, F_DUPFD, 10);
        EXPECT_TRUE(open_after_exec(kept));
        close(kept);
        if (std::string(m.name) != "event channel")
            close(fd);
    }
}

TEST(TransportConnection, ChildLetsItsInheritedCopyGoAndTheParentKeepsIt)
{
    Listener listener;
    Connection conn;
    const int fd = vt::transport::stream_socket();
    ASSERT_EQ(vt::transport::connect_to(fd, listener.path()), 0);
    conn.adopt(fd);
    const int peer = listener.accept_one();
    ASSERT_GE(peer, 0);
    EXPECT_FALSE(conn.inherited());
    EXPECT_FALSE(conn.drop_if_inherited());
    EXPECT_EQ(conn.fd(), fd);

    // The child lets its copy go; the parent's end of the connection is not ended by that.
    const int child = run_in_child([&] {
        if (!conn.inherited())
            return 1;
        if (!conn.still_the_socket())
            return 2;
        if (!conn.drop_if_inherited() || conn.open())
            return 3;
        return fcntl(fd, F_GETFD) == -1 && errno == EBADF ? 0 : 4; // its copy is closed
    });
    EXPECT_EQ(child, 0);
    send_all(fd, "still here");
    char buf[16] = {};
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(read(peer, buf, sizeof buf), 10);
    EXPECT_STREQ(buf, "still here");

    // A child that closed the number and opened something else under it keeps that open.
    const int reused = run_in_child([&] {
        close(fd);
        const int other = open("/dev/null", O_RDONLY);
        if (other != fd)
            return 1;
        if (conn.still_the_socket())
            return 2;
        if (!conn.drop_if_inherited())
            return 3;
        return fcntl(fd, F_GETFD) != -1 ? 0 : 4;
    });
    EXPECT_EQ(reused, 0);
    conn.close();
    EXPECT_FALSE(conn.open());
}

TEST(TransportDeadline, SilentPeerCostsTheDeadlineAndDataEndsTheWaitAtOnce)
{
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    // The deadline is on the library's millisecond clock: measured on that clock, the silent peer
    // costs all of it (a finer clock may see up to a millisecond less, the part of the start
    // millisecond already gone).
    const int64_t t0 = vt::transport::monotonic_ms();
    EXPECT_FALSE(vt::transport::wait_readable(sp[0], t0 + 200));
    EXPECT_GE(vt::transport::monotonic_ms() - t0, 200);
    // A deadline already past is not waited for at all.
    EXPECT_FALSE(vt::transport::wait_readable(sp[0], vt::transport::monotonic_ms() - 1));

    std::thread writer([&] {
        std::this_thread::sleep_for(milliseconds(50));
        send_all(sp[1], "x");
    });
    auto start = steady_clock::now();
    EXPECT_TRUE(vt::transport::wait_readable(sp[0], vt::transport::monotonic_ms() + 20000));
    EXPECT_LT(steady_clock::now() - start, milliseconds(10000));
    writer.join();
    // The end of the stream is something to report as well.
    close(sp[1]);
    char c;
    ASSERT_EQ(read(sp[0], &c, 1), 1);
    EXPECT_TRUE(vt::transport::wait_readable(sp[0], vt::transport::monotonic_ms() + 20000));
    close(sp[0]);
}

TEST(TransportDeadline, ReplyTimeOutIsTwentyFiveSecondsUnlessShortened)
{
    vt::transport::ReplyTimeout t;
    EXPECT_EQ(t.ms(), 25000);
    t.set(10);
    EXPECT_EQ(t.ms(), 10);
    t.set(0);
    EXPECT_EQ(t.ms(), 25000);
    t.set(-3);
    EXPECT_EQ(t.ms(), 25000);
}

TEST(TransportDeadline, SendWaitsForRoomAtMostTheSendTimeOut)
{
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sp), 0);
    vt::transport::bound_sends(sp[0], 200);
    EXPECT_EQ(fcntl(sp[0], F_GETFL) & O_NONBLOCK, 0);
    const std::string block(64 * 1024, 'x');
    // Fill the socket: the peer never reads.
    for (int i = 0; i < 1000; ++i) {
        const auto start = steady_clock::now();
        const ssize_t n = send(sp[0], block.data(), block.size(), MSG_NOSIGNAL);
        if (n < 0) {
            EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
            EXPECT_GE(steady_clock::now() - start, milliseconds(190));
            EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
            break;
        }
        ASSERT_LT(i, 999) << "the socket never filled";
    }
    close(sp[0]);
    close(sp[1]);
}

TEST(TransportEventChannel, OpensInOneAttemptWithoutWaiting)
{
    EventChannel ch;
    const std::string dir = vt::harness::make_temp_dir("transport");
    const std::string missing = dir + "/none";
    errno = 0;
    EXPECT_FALSE(ch.open(missing.c_str(), vt::legacy::answer_frame));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(ch.fd(), -1);

    // A listener whose queue is full: the request connection would wait for room, the channel
    // fails at once.
    Listener full(0);
    EventChannel first;
    ASSERT_TRUE(first.open(full.path(), vt::legacy::answer_frame));
    const auto start = steady_clock::now();
    errno = 0;
    EXPECT_FALSE(ch.open(full.path(), vt::legacy::answer_frame));
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_LT(steady_clock::now() - start, milliseconds(1000));

    Listener listener;
    ASSERT_TRUE(ch.open(listener.path(), vt::legacy::answer_frame));
    EXPECT_NE(fcntl(ch.fd(), F_GETFL) & O_NONBLOCK, 0);
    // Nothing there: the read returns at once, with the channel open and nothing taken.
    std::vector<std::string> frames;
    EXPECT_EQ(ch.read_frames(&frames), Read::Open);
    EXPECT_TRUE(frames.empty());
}

// One stream of unsolicited frames per codec: whole frames, one split over two writes, frames
// back to back in one write.
struct CodecCase {
    const char* name;
    vt::transport::FrameSplit split;
    std::vector<std::string> frames;
    std::string malformed; // bytes the codec refuses
};

class TransportEventFrames : public ::testing::TestWithParam<CodecCase> {};

TEST_P(TransportEventFrames, ArriveWholeAndInOrderWhateverTheWritesCutThem)
{
    const CodecCase& c = GetParam();
    Listener listener;
    EventChannel ch;
    ASSERT_TRUE(ch.open(listener.path(), c.split));
    const int peer = listener.accept_one();
    ASSERT_GE(peer, 0);

    std::string stream;
    for (const auto& f : c.frames)
        stream += f;
    // The first frame and a piece of the second, then the rest.
    const size_t cut = c.frames[0].size() + 2;
    send_all(peer, stream.substr(0, cut));
    std::vector<std::string> got;
    ASSERT_EQ(read_until(ch, &got, 1), Read::Open);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.frames[0]);
    EXPECT_EQ(ch.read_frames(&got), Read::Open);
    EXPECT_EQ(got.size(), 1u); // the piece is kept, not handed out
    EXPECT_EQ(ch.pending(), 2u);
    send_all(peer, stream.substr(cut));
    ASSERT_EQ(read_until(ch, &got, c.frames.size()), Read::Open);
    EXPECT_EQ(got, c.frames);
    EXPECT_EQ(ch.pending(), 0u);

    // The peer's end: whole frames before it still arrive.
    send_all(peer, c.frames[0]);
    shutdown(peer, SHUT_WR);
    std::vector<std::string> last;
    EXPECT_EQ(read_until(ch, &last, 2), Read::Ended);
    EXPECT_EQ(last, std::vector<std::string>{c.frames[0]});
    EXPECT_EQ(ch.fd(), -1);
}

TEST_P(TransportEventFrames, BytesTheCodecRefusesCloseTheChannel)
{
    const CodecCase& c = GetParam();
    Listener listener;
    EventChannel ch;
    ASSERT_TRUE(ch.open(listener.path(), c.split));
    const int peer = listener.accept_one();
    ASSERT_GE(peer, 0);
    send_all(peer, c.frames[0] + c.malformed);
    std::vector<std::string> got;
    EXPECT_EQ(read_until(ch, &got, 2), Read::Malformed);
    EXPECT_EQ(got, std::vector<std::string>{c.frames[0]});
    EXPECT_EQ(ch.fd(), -1);
    EXPECT_EQ(ch.read_frames(&got), Read::Failed);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, TransportEventFrames,
    ::testing::Values(
        CodecCase{"legacy",
                  vt::legacy::answer_frame,
                  {answer(0, "first"), answer(0, ""), answer(16, std::string(70000, 'v')),
                   answer(0, "last")},
                  std::string("\x03\x00\x00", 3)}, // a length that leaves no status byte
        CodecCase{"cache",
                  valstash_split_frame,
                  {cache_message(1, "event one"), cache_message(8, ""),
                   cache_message(2, std::string(200000, 'c')), cache_message(1, "last")},
                  std::string("\x07\x00\x00\x00", 4)}), // shorter than the header
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransportEventChannel, SubscriptionBytesReachThePeer)
{
    Listener listener;
    EventChannel ch;
    ASSERT_TRUE(ch.open(listener.path(), valstash_split_frame));
    const int peer = listener.accept_one();
    ASSERT_GE(peer, 0);
    const std::string request = cache_message(1, "subscribe root.Network");
    ASSERT_TRUE(ch.send(request));
    std::string got(request.size(), '\0');
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(read(peer, got.data(), got.size()), static_cast<ssize_t>(request.size()));
    EXPECT_EQ(got, request);
    ch.close();
    errno = 0;
    EXPECT_FALSE(ch.send(request));
    EXPECT_EQ(errno, EBADF);
}

TEST(TransportEventChannel, ChildSeesItsInheritedChannelEndAndTheParentKeepsReceiving)
{
    Listener listener;
    EventChannel ch;
    ASSERT_TRUE(ch.open(listener.path(), vt::legacy::answer_frame));
    const int peer = listener.accept_one();
    ASSERT_GE(peer, 0);
    const int child = run_in_child([&] {
        std::vector<std::string> frames;
        if (ch.read_frames(&frames) != Read::Ended || !frames.empty())
            return 1;
        return ch.fd() == -1 ? 0 : 2;
    });
    EXPECT_EQ(child, 0);
    // The child took nothing from the parent's stream, and did not end it.
    send_all(peer, answer(0, "for the parent"));
    std::vector<std::string> got;
    EXPECT_EQ(read_until(ch, &got, 1), Read::Open);
    EXPECT_EQ(got, std::vector<std::string>{answer(0, "for the parent")});
}

} // namespace
