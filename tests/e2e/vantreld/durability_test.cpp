// vantreld's state file on disk: the system calls of a save that a sync byte asks for, seen
// through strace attached to the running daemon. A crash test can only catch a missing step by
// luck; the order of the calls shows it every time.
#include "harness/process.h"
#include "harness/sandbox.h"
#include "harness/vantreld_daemon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using vt::test::Daemon;
using vt::test::RawClient;
using vt::test::set_request;

namespace {

// arm64 has no epoll_wait, only epoll_pwait.
const std::vector<long> kEventWaits = {
#ifdef SYS_epoll_wait
    SYS_epoll_wait,
#endif
    SYS_epoll_pwait};

// The strace program on PATH, or "".
std::string find_strace()
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = dir + "/strace";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

// The tracer of pid from /proc/PID/status, 0 when none.
pid_t tracer_of(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("TracerPid:", 0) == 0)
            return static_cast<pid_t>(std::atol(line.c_str() + 10));
    return 0;
}

// One completed system call of the trace: "PID name(args) = result".
struct Call {
    std::string name, args;
    long result = -1;
    std::string line;
};

std::vector<Call> read_trace(const std::string& path)
{
    // With several threads strace splits a call into "<unfinished ...>" and "<... resumed>";
    // vantreld has one, and the daemon's calls come whole.
    static const std::regex kLine(R"(^(?:\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+).*$)");
    std::vector<Call> calls;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, kLine))
            calls.push_back({m[1], m[2], std::atol(m[3].str().c_str()), line});
    }
    return calls;
}

bool starts_with(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The first call at or after `from` for which match holds; calls.size() when none.
template <typename Match> size_t find_call(const std::vector<Call>& calls, size_t from, Match match)
{
    for (size_t i = from; i < calls.size(); ++i)
        if (match(calls[i]))
            return i;
    return calls.size();
}

TEST(VantreldDurability, ASetWithTheSyncByteIsOnDiskBeforeItsAnswer)
{
    const std::string strace = find_strace();
    ASSERT_NE(strace, "") << "strace is needed (./run test installs it)";
    Daemon daemon({vt::test::device_defs()});
    ASSERT_TRUE(daemon.ready()) << daemon.output();
    const std::string trace = vt::harness::make_temp_dir("trace") + "/calls";
    auto tracer = vt::harness::Process::start(
        {strace, "-f", "-p", std::to_string(daemon.pid()), "-o", trace, "-e",
         "trace=?open,openat,write,writev,fsync,fdatasync,?rename,?renameat,renameat2,sendto,"
         "sendmsg"});
    ASSERT_TRUE(tracer);
    EXPECT_TRUE(
        vt::harness::wait_until([&] { return tracer_of(daemon.pid()) != 0 || !tracer->running(); },
                                10s, "strace attaching to vantreld"));
    ASSERT_NE(tracer_of(daemon.pid()), 0)
        << "strace could not attach (this test needs ptrace): " << tracer->output();

    RawClient client;
    std::string answer = client.call(set_request("root.Network.HostName", "durable", 0, 0, 1));
    ASSERT_EQ(answer, std::string(1, '\0'));
    // Back in its event loop, the daemon has finished the answer's call; then strace lets go
    // of it (LeakSanitizer cannot run in a traced process) and the daemon ends as usual.
    EXPECT_TRUE(vt::harness::wait_until_sleeping_in(daemon.pid(), kEventWaits));
    const int traced = tracer->stop(SIGINT);
    EXPECT_TRUE(traced == 0 || traced == 128 + SIGINT) << traced << " " << tracer->output();
    EXPECT_EQ(tracer_of(daemon.pid()), 0);

    const std::vector<Call> calls = read_trace(trace);
    const std::string state = daemon.state();
    const std::string tmp = state + ".tmp";
    const std::string dir = state.substr(0, state.rfind('/'));
    auto quoted = [](const std::string& path) { return "\"" + path + "\""; };
    auto opens = [&](const std::string& path) {
        return [&, path](const Call& c) {
            return c.result >= 0 && ((c.name == "openat" &&
                                      starts_with(c.args, "AT_FDCWD, " + quoted(path) + ",")) ||
                                     (c.name == "open" && starts_with(c.args, quoted(path) + ",")));
        };
    };
    auto on_fd = [](const char* name, long fd) {
        return [name, fd](const Call& c) {
            return c.name == name && starts_with(c.args, std::to_string(fd) + ",");
        };
    };
    auto syncs = [](long fd) {
        return [fd](const Call& c) {
            return (c.name == "fsync" || c.name == "fdatasync") && c.result == 0 &&
                   c.args == std::to_string(fd);
        };
    };

    // Open the temporary file, write the text, sync it, rename it over the state file, sync the
    // directory, answer: in this order, each step once it succeeded.
    const size_t open_tmp = find_call(calls, 0, opens(tmp));
    ASSERT_LT(open_tmp, calls.size()) << "no open of " << tmp;
    const long tmp_fd = calls[open_tmp].result;
    const size_t written = find_call(calls, open_tmp, on_fd("write", tmp_fd));
    ASSERT_LT(written, calls.size()) << "no write to " << tmp;
    EXPECT_GT(calls[written].result, 0) << calls[written].line;
    const size_t synced = find_call(calls, open_tmp, syncs(tmp_fd));
    const size_t renamed = find_call(calls, open_tmp, [&](const Call& c) {
        const std::string both = quoted(tmp) + ", " + quoted(state);
        const std::string both_at = "AT_FDCWD, " + quoted(tmp) + ", AT_FDCWD, " + quoted(state);
        return c.result == 0 && ((c.name == "rename" && c.args == both) ||
                                 (c.name == "renameat" && c.args == both_at) ||
                                 (c.name == "renameat2" && starts_with(c.args, both_at + ",")));
    });
    const size_t open_dir = find_call(calls, std::min(renamed, calls.size()), opens(dir));
    const size_t dir_synced = open_dir < calls.size()
                                  ? find_call(calls, open_dir, syncs(calls[open_dir].result))
                                  : calls.size();
    // The set's answer: status 0 in a frame of 4 bytes, "\4\0\0\0" as strace prints it.
    const size_t answered = find_call(calls, 0, [](const Call& c) {
        return (c.name == "sendto" || c.name == "write" || c.name == "sendmsg") &&
               c.args.find(R"("\4\0\0\0")") != std::string::npos;
    });
    std::string all;
    for (const auto& c : calls)
        all += c.line + "\n";
    EXPECT_LT(written, synced) << "no sync of the temporary file after its write\n" << all;
    EXPECT_LT(synced, renamed) << "the temporary file is not synced before the rename\n" << all;
    EXPECT_LT(renamed, open_dir) << "the directory is not opened after the rename\n" << all;
    EXPECT_LT(open_dir, dir_synced) << "the directory is not synced after the rename\n" << all;
    EXPECT_LT(dir_synced, answered) << "the answer does not follow the directory sync\n" << all;
    // No write to the temporary file between its sync and the rename.
    EXPECT_GT(find_call(calls, synced, on_fd("write", tmp_fd)), renamed) << all;
    EXPECT_NE(vt::harness::read_file(state).find("\"durable\""), std::string::npos);
}

} // namespace
