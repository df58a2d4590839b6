#include "harness/vantreld_daemon.h"

#include "harness/sandbox.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vt::test {

std::string device_defs()
{
    return std::string(VANTREL_SOURCE_DIR) + "/examples/device.defs";
}

Daemon::Daemon(std::vector<std::string> defs, std::string state, std::vector<std::string> extra,
               std::chrono::milliseconds startup)
    : defs_(std::move(defs)), extra_(std::move(extra)), state_(std::move(state)), startup_(startup)
{
    if (state_.empty())
        state_ = vt::harness::make_temp_dir("state") + "/state";
    launch();
}

Daemon::~Daemon()
{
    if (proc_ && !stopped_) {
        EXPECT_TRUE(vt::harness::ended_cleanly(*proc_)) << "vantreld";
    }
}

void Daemon::launch()
{
    std::vector<std::string> argv = {vt::harness::binary_path("vantreld"), "--state", state_};
    argv.insert(argv.end(), extra_.begin(), extra_.end());
    argv.insert(argv.end(), defs_.begin(), defs_.end());
    proc_ = vt::harness::Process::start_daemon(argv);
    stopped_ = false;
    ready_ = false;
    if (!proc_) {
        not_ready_ = "vantreld could not be started";
        return;
    }
    auto ready = proc_->wait_ready(startup_);
    ready_ = ready;
    not_ready_ = ready_ ? std::string() : ready.message();
}

::testing::AssertionResult Daemon::ready() const
{
    if (ready_)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << not_ready_;
}

// Returns -1 when no process was started. Setting stopped_ keeps the destructor and restart() from
// judging the exit a second time.
int Daemon::stop(int sig)
{
    if (!proc_)
        return -1;
    int status = proc_->stop(sig);
    stopped_ = true;
    // A killed process gets no chance to write its exit-time reports, so its output is not
    // examined.
    if (sig != SIGKILL) {
        EXPECT_EQ(vt::harness::sanitizer_report(proc_->output()), "") << "vantreld";
    }
    return status;
}

void Daemon::restart()
{
    // Ends a running daemon first; after stop() this is skipped and a new one is simply launched.
    if (proc_ && !stopped_) {
        EXPECT_TRUE(vt::harness::ended_cleanly(*proc_)) << "vantreld";
    }
    launch();
}

Frame& Frame::u8(unsigned v)
{
    bytes += static_cast<char>(v & 0xff);
    return *this;
}
// Low byte first: 0x1234 is appended as 34 12. Higher bits are dropped, so ids above 65535 do not
// survive.
Frame& Frame::u16(unsigned v)
{
    return u8(v).u8(v >> 8);
}
// The length field holds 16 bits, so s must not exceed 65535 bytes.
Frame& Frame::str16(const std::string& s)
{
    u16(static_cast<unsigned>(s.size()));
    bytes += s;
    return *this;
}
Frame& Frame::raw(const std::string& s)
{
    bytes += s;
    return *this;
}
// The total includes its own two bytes: get_request("a") has a body of 12 bytes, so the frame
// starts with 0e 00.
std::string Frame::done() const
{
    size_t n = bytes.size() + 2;
    return std::string{static_cast<char>(n & 0xff), static_cast<char>(n >> 8)} + bytes;
}

std::string get_request(const std::string& name, unsigned uid, unsigned gid)
{
    return Frame().u8(0).u8(3).u8(0).u8(0).u16(uid).u16(gid).u8(0).str16(name).done();
}

std::string set_request(const std::string& name, const std::string& value, unsigned uid,
                        unsigned gid, unsigned sync)
{
    return Frame()
        .u8(1)
        .u8(0)
        .u8(2)
        .u16(uid)
        .u16(gid)
        .u8(0)
        .u8(0)
        .str16(name)
        .str16(value)
        .u8(sync)
        .done();
}

std::string create_request(const std::string& group, int number, const std::string& templ,
                           unsigned uid, unsigned gid)
{
    return Frame()
        .u8(6)
        .u16(uid)
        .u16(gid)
        .u8(0)
        .u8(0)
        .str16(group)
        .u16(static_cast<unsigned>(number) & 0xffff)
        .str16(templ)
        .u8(0)
        .done();
}

std::string delete_request(const std::string& instance, unsigned uid, unsigned gid)
{
    return Frame().u8(7).u16(uid).u16(gid).u8(0).u8(0).str16(instance).u8(0).done();
}

// Forks because a process that gives up root cannot take it back. The answer's first byte travels
// as the exit status, where 255 is reserved for no answer and comes back as -1.
int status_as_peer(const std::string& request, unsigned uid, unsigned gid,
                   const std::vector<unsigned>& groups)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        std::vector<gid_t> list(groups.begin(), groups.end());
        // Groups and gid are changed before the uid, since without root neither would be permitted
        // any more.
        if (setgroups(list.size(), list.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0 ||
            getuid() != uid || getgid() != gid)
            _exit(kNoSuchIdentity);
        // Connects only after the switch, because the kernel records a peer's credentials at
        // connect time.
        RawClient c;
        std::string p = c.call(request);
        // _exit skips the atexit handlers and test teardown inherited from the parent.
        _exit(p.empty() ? 255 : static_cast<unsigned char>(p[0]));
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return -1;
    int status = WEXITSTATUS(st);
    return status == 255 ? -1 : status;
}

// A path too long for sun_path is cut, and the zeroed address keeps it NUL-terminated. A failed
// connect leaves fd_ at -1, which connected() reports.
RawClient::RawClient(const std::string& path)
{
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

RawClient::~RawClient()
{
    if (fd_ >= 0)
        close(fd_);
}

bool RawClient::send(const std::string& bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a connection closed by the daemon into an error return instead of a
        // SIGPIPE that would kill the test.
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

namespace {
bool read_exact(int fd, char* buf, size_t len, std::chrono::steady_clock::time_point deadline)
{
    size_t got = 0;
    while (got < len) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        ssize_t n = recv(fd, buf + got, len - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}
} // namespace

bool RawClient::receive(std::string* payload, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + vt::harness::scaled(timeout);
    unsigned char head[3];
    if (!read_exact(fd_, reinterpret_cast<char*>(head), 3, deadline))
        return false;
    size_t total = head[0] | (head[1] << 8) | (head[2] << 16);
    if (total < 3)
        return false;
    payload->assign(total - 3, '\0');
    return read_exact(fd_, payload->data(), total - 3, deadline);
}

bool RawClient::closed_by_peer(std::chrono::milliseconds timeout)
{
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(vt::harness::scaled(timeout).count())) <= 0)
        return false;
    char c;
    ssize_t n = recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// An answer with an empty payload also yields "", the same as a failure.
std::string RawClient::call(const std::string& request)
{
    std::string payload;
    if (!send(request) || !receive(&payload))
        return std::string();
    return payload;
}

} // namespace vt::test
