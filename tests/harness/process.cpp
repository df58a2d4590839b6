/*
 * Starts programs as children of the test, waits for them with a time limit, and collects their
 * exit status and output. Output goes to a file in a fresh temporary directory rather than a pipe,
 * so a child never blocks on a reader and its text can be read while it runs or after it ended. A
 * daemon also gets a notify socket, on which wait_ready looks for its READY=1. Waiting and
 * stopping go through reap, which keeps the status once the child is collected. The helpers at the
 * end look for sanitizer reports and wait for a thread or a socket to reach a known state.
 */
#include "harness/process.h"

#include "harness/sandbox.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace vt::harness {
namespace {

// A child killed by SIGKILL (9) gives 137, as in a shell. An ended child never gives a negative
// value, so status_ < 0 can stand for "not collected yet".
int decode_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

std::unique_ptr<Process> Process::start(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env,
                                        const std::string* stdin_text)
{
    return launch(argv, env, stdin_text, false);
}

std::unique_ptr<Process> Process::start_daemon(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& env)
{
    return launch(argv, env, nullptr, true);
}

// Prepares files, socket, arguments and environment before the fork, so that the child has only to
// connect its descriptors and exec. Returns null when a step before or at the fork fails; a failed
// exec shows up later as status 127.
std::unique_ptr<Process> Process::launch(const std::vector<std::string>& argv,
                                         const std::vector<std::string>& env,
                                         const std::string* stdin_text, bool notify)
{
    std::unique_ptr<Process> p(new Process);
    const std::string dir = make_temp_dir("proc");
    p->output_path_ = dir + "/output";
    // Without a '/', rfind gives npos and npos + 1 wraps to 0, so the whole of argv[0] is the
    // name.
    p->name_ = argv.empty() ? std::string() : argv[0].substr(argv[0].rfind('/') + 1);
    // Close-on-exec applies to this descriptor but not to the copies dup2 makes, so the program
    // keeps 1 and 2 and not the original.
    int out = open(p->output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in[2] = {-1, -1};
    if (out < 0 || pipe2(in, O_CLOEXEC) != 0)
        return nullptr;

    std::vector<std::string> envs;
    // A NOTIFY_SOCKET inherited by the test itself is dropped; otherwise the child would report to
    // the test's own service manager.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0)
            envs.emplace_back(*e);
    if (notify) {
        // The service manager's side of the notify protocol: a datagram socket that only this
        // Process reads.
        const std::string path = dir + "/notify";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path)
            return nullptr;
        // copy writes no terminator; the zeroed addr supplies it.
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        // Non-blocking, so that read_notifications can take what is queued and return. It is bound
        // before the fork, so even the child's first message finds it.
        p->notify_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (p->notify_fd_ < 0 ||
            bind(p->notify_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return nullptr;
        envs.push_back("NOTIFY_SOCKET=" + path);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : envs)
        cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        return nullptr;
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out, 1);
        dup2(out, 2);
        execve(cargv[0], cargv.data(), cenv.data());
        // Descriptor 2 is already the output file, so the reason appears in output(). 127 is the
        // shell's status for a command that could not be run.
        dprintf(2, "exec %s: %s\n", cargv[0], strerror(errno));
        _exit(127);
    }
    // With the parent's copy of the read end closed, writing to a child that has ended fails
    // instead of filling the pipe.
    close(in[0]);
    close(out);
    if (stdin_text) {
        size_t done = 0;
        // Without this a child that ends before it has read its input would kill the test process.
        // The setting stays for the whole process; write then fails with EPIPE and the loop stops.
        signal(SIGPIPE, SIG_IGN);
        while (done < stdin_text->size()) {
            ssize_t n = write(in[1], stdin_text->data() + done, stdin_text->size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
    }
    // The child sees the end of its input here; without stdin_text it does so on its first read.
    close(in[1]);
    p->pid_ = pid;
    return p;
}

// A child that was not collected is killed and waited for, so none outlives its Process or stays
// behind as a zombie.
Process::~Process()
{
    if (pid_ > 0 && status_ < 0)
        stop(SIGKILL);
    if (notify_fd_ >= 0)
        close(notify_fd_);
}

// waitpid reports the end of a child only once, so the status is kept and later calls answer from
// it. WNOHANG makes this a check; 0 blocks until the child ends.
bool Process::reap(int options)
{
    if (status_ >= 0)
        return true;
    int st = 0;
    pid_t r = waitpid(pid_, &st, options);
    if (r == pid_) {
        status_ = decode_status(st);
        return true;
    }
    return false;
}

bool Process::running()
{
    return !reap(WNOHANG);
}

namespace {

// A descriptor that becomes readable when process pid ends; -1 where the kernel has none.
int open_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    // Called by number, as the C library may lack a wrapper. A kernel that does not know the call
    // gives -1 too.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Waits for fd (-1: none) to become readable, at most until deadline; without a pidfd, polls in
// short steps so that the end of the process is seen soon.
void wait_readable(int fd, int pidfd, std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return;
    if (pidfd < 0)
        left = std::min(left, std::chrono::milliseconds(5));
    // poll skips entries with a negative descriptor, so either may be missing. The + 1 makes up
    // for the milliseconds having been cut down: 3.7 ms left becomes 3 and then 4, so poll does
    // not return just short of the deadline.
    pollfd fds[2] = {{fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    poll(fds, 2, static_cast<int>(left.count()) + 1);
}

} // namespace

// Gives the status, or -1 when the time runs out, in which case the process goes on running. The
// loop collects before it looks at the clock, so an end right at the deadline still counts.
int Process::wait(std::chrono::milliseconds timeout)
{
    if (reap(WNOHANG))
        return status_;
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    const int pidfd = open_pidfd(pid_);
    while (!reap(WNOHANG)) {
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        wait_readable(-1, pidfd, deadline);
    }
    if (pidfd >= 0)
        close(pidfd);
    return status_ >= 0 ? status_ : -1;
}

// Reads queued datagrams until one holds READY=1 or none is left. Once ready_ is set it stays set
// and the socket is not read again.
bool Process::read_notifications()
{
    char buf[4096];
    ssize_t n;
    while (!ready_ && notify_fd_ >= 0 && (n = recv(notify_fd_, buf, sizeof buf, 0)) > 0) {
        // Newline-separated assignments; READY=1 is one of them.
        std::string text(buf, static_cast<size_t>(n));
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            // The whole assignment must match: in "STATUS=up\nREADY=1" the second starts at 10 and
            // matches, while "READY=10" would not.
            if (text.compare(start, end - start, "READY=1") == 0)
                ready_ = true;
            start = end + 1;
        }
    }
    return ready_;
}

std::string Process::describe() const
{
    return name_ + " (pid " + std::to_string(pid_) + ")";
}

::testing::AssertionResult Process::wait_ready(std::chrono::milliseconds bound)
{
    if (notify_fd_ < 0)
        return ::testing::AssertionFailure()
               << describe() << " was not started with a notify socket (start_daemon)";
    const auto limit = scaled(bound);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const int pidfd = open_pidfd(pid_);
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    for (;;) {
        // A message it sent before it ended still counts; an end before it is a failure.
        if (read_notifications())
            break;
        if (reap(WNOHANG)) {
            // The child may have sent its message and ended between the read above and reap. Once
            // it has been collected, a last read finds whatever it left in the queue.
            read_notifications();
            if (ready_)
                break;
            result = ::testing::AssertionFailure() << describe() << " ended with status " << status_
                                                   << " before it was ready; its output:\n"
                                                   << output_tail(output());
            break;
        }
        // Checked last, so that readiness or an end seen in this round wins over the time limit.
        if (std::chrono::steady_clock::now() >= deadline) {
            result = ::testing::AssertionFailure() << describe() << " did not say READY=1 within "
                                                   << limit.count() << " ms; its output so far:\n"
                                                   << output_tail(output());
            break;
        }
        wait_readable(notify_fd_, pidfd, deadline);
    }
    if (pidfd >= 0)
        close(pidfd);
    return result;
}

// A process that has already ended gets no signal and its own status is returned. Otherwise it has
// timeout to react to sig; after that it is killed, which normally gives 137.
int Process::stop(int sig, std::chrono::milliseconds timeout)
{
    if (reap(WNOHANG))
        return status_;
    kill(pid_, sig);
    if (wait(timeout) >= 0)
        return status_;
    kill(pid_, SIGKILL);
    // Blocking is acceptable here because SIGKILL can be neither caught nor ignored.
    reap(0);
    return status_;
}

std::string Process::output() const
{
    return read_file(output_path_);
}

// Runs a program to its end. One that exceeds timeout is killed, so its status is normally 137 and
// its output is what it wrote until then. If it could not be launched, r keeps its defaults.
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::string* stdin_text, std::chrono::milliseconds timeout)
{
    RunResult r;
    auto p = Process::start(argv, env, stdin_text);
    if (!p)
        return r;
    r.status = p->wait(timeout);
    if (r.status < 0)
        r.status = p->stop(SIGKILL);
    r.output = p->output();
    return r;
}

std::string sanitizer_report(const std::string& output)
{
    // The lines each sanitizer's report starts with; a report's summary line is searched too,
    // in case the start was cut off.
    static const char* const kMarks[] = {
        "ERROR: AddressSanitizer",
        "ERROR: LeakSanitizer",
        "WARNING: ThreadSanitizer",
        "ThreadSanitizer: reported",
        ": runtime error: ",
        "SUMMARY: AddressSanitizer",
        "SUMMARY: UndefinedBehaviorSanitizer",
        "SUMMARY: ThreadSanitizer",
    };
    // npos is the largest size_t, so min finds the earliest mark and stays npos when none occurs.
    size_t first = std::string::npos;
    for (const char* mark : kMarks)
        first = std::min(first, output.find(mark));
    if (first == std::string::npos)
        return std::string();
    // Goes back to the start of the line, to keep what precedes the mark there, such as the
    // process number or the source position.
    size_t line = output.rfind('\n', first);
    return output.substr(line == std::string::npos ? 0 : line + 1);
}

::testing::AssertionResult ended_cleanly(Process& p, int expected,
                                         std::chrono::milliseconds timeout)
{
    // The output is read only after the end, since some reports, such as those on leaks, are
    // written at exit. A process that ended by itself before this is judged by its own status.
    const int status = p.stop(SIGTERM, timeout);
    const std::string output = p.output();
    const std::string report = sanitizer_report(output);
    if (status == expected && report.empty())
        return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    failure << "pid " << p.pid() << " ended with status " << status << " (expected " << expected
            << ")";
    if (!report.empty())
        return failure << " and a sanitizer report:\n" << report;
    return failure << "; its output:\n" << output_tail(output);
}

std::string output_tail(const std::string& output)
{
    // Only the end of a long log: what led to the exit.
    constexpr size_t kTail = 8000;
    if (output.size() <= kTail)
        return output;
    // Of 10000 bytes, those from offset 2000 on are kept, after a note that the text was cut.
    return "(the last " + std::to_string(kTail) + " bytes)\n" +
           output.substr(output.size() - kTail);
}

// Both files must agree: the system call is one of syscalls and the thread is in state S, an
// interruptible sleep. A test can thus go on once the thread really blocks, without a fixed delay.
// The files are opened anew in each round to get current contents.
bool wait_until_sleeping_in(pid_t tid, const std::vector<long>& syscalls,
                            std::chrono::milliseconds timeout)
{
    const std::string task = "/proc/" + std::to_string(tid);
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    for (;;) {
        // "NR args..." while blocked in a system call, "running" or "-1 ..." otherwise.
        std::ifstream syscall_file(task + "/syscall");
        long number = -1;
        // "running" does not parse as a number, so the extraction fails and the round counts as
        // not blocked.
        if (syscall_file >> number &&
            std::find(syscalls.begin(), syscalls.end(), number) != syscalls.end()) {
            std::ifstream stat_file(task + "/stat");
            std::string stat((std::istreambuf_iterator<char>(stat_file)),
                             std::istreambuf_iterator<char>());
            // "tid (comm) STATE ...": the state follows the last ')'.
            size_t close = stat.rfind(')');
            if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S')
                return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::yield();
    }
}

// Tries to connect rather than looking for the file, which exists from bind on while connections
// are refused until listen. The server sees each successful probe as a client that connects and
// leaves at once.
bool wait_for_socket(const std::string& path, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace vt::harness
