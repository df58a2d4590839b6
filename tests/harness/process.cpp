/*
 * Starts programs with their output going to a file and follows them to their end.
 * Process::start() forks and executes; running(), wait() and stop() all go through reap(), which
 * collects the exit status once and keeps it in status_. run() and ended_cleanly() build on these
 * to run a program through, or to end one and judge its status and sanitizer output. The last two
 * functions poll until a thread sleeps in a given system call or a socket accepts connections.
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
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vt::harness {
namespace {

// Exit codes pass unchanged and signal 9 becomes 137. Neither is negative, so a negative status_
// can stand for a process not yet reaped.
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
    std::unique_ptr<Process> p(new Process);
    p->output_path_ = make_temp_dir("proc") + "/output";
    int out = open(p->output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in[2] = {-1, -1};
    if (out < 0 || pipe2(in, O_CLOEXEC) != 0)
        return nullptr;

    // Built before fork() so that the child need not allocate: another thread may have held the
    // allocator's lock at that moment. The pointer arrays refer into argv and envs, which must not
    // change until the exec.
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e)
        envs.emplace_back(*e);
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
        // The copies made by dup2() lack the close-on-exec flag, so 0, 1 and 2 survive the exec
        // while the originals close.
        dup2(in[0], 0);
        dup2(out, 1);
        dup2(out, 2);
        // Does no PATH search, so argv[0] has to be a path. The lines after it run only if the
        // exec failed, and their message lands in the output file.
        execve(cargv[0], cargv.data(), cenv.data());
        dprintf(2, "exec %s: %s\n", cargv[0], strerror(errno));
        _exit(127);
    }
    // With this read end left open, writing to a child that has ended would block on a full pipe
    // instead of failing.
    close(in[0]);
    close(out);
    if (stdin_text) {
        size_t done = 0;
        // A child that exits without reading its input then gives a write error instead of ending
        // this process. The setting stays in force for the whole process.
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
    // Gives the child end of file, also when there was no text to send.
    close(in[1]);
    p->pid_ = pid;
    return p;
}

Process::~Process()
{
    if (pid_ > 0 && status_ < 0)
        stop(SIGKILL);
}

// Returns true once the status is known. After that waitpid() is not called again, since the pid
// may belong to another process by then.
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

// Looks before checking the time, so even a zero timeout reports a process that has ended. On
// timeout it returns -1 and leaves the process running.
int Process::wait(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(WNOHANG)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

// A process that has already ended gets no signal and keeps its own status. One that outlasts the
// timeout is killed and then waited for without a limit.
int Process::stop(int sig, std::chrono::milliseconds timeout)
{
    if (reap(WNOHANG))
        return status_;
    kill(pid_, sig);
    if (wait(timeout) >= 0)
        return status_;
    kill(pid_, SIGKILL);
    reap(0);
    return status_;
}

std::string Process::output() const
{
    return read_file(output_path_);
}

RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::string* stdin_text, std::chrono::milliseconds timeout)
{
    RunResult r;
    auto p = Process::start(argv, env, stdin_text);
    if (!p)
        return r;
    r.status = p->wait(timeout);
    // A run killed here for taking too long normally reports 137 (128 + 9).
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
    size_t first = std::string::npos;
    // npos is the largest size_t, so marks that are absent never win, and first stays npos only if
    // none is found.
    for (const char* mark : kMarks)
        first = std::min(first, output.find(mark));
    if (first == std::string::npos)
        return std::string();
    // Goes back to the start of the line to keep what precedes the mark. Without an earlier
    // newline the text starts at 0.
    size_t line = output.rfind('\n', first);
    return output.substr(line == std::string::npos ? 0 : line + 1);
}

::testing::AssertionResult ended_cleanly(Process& p, int expected,
                                         std::chrono::milliseconds timeout)
{
    // The output is read after the process has ended, so a report written during its exit is
    // included. Such a report fails the check even when the status is the expected one.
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
    // Only the end of a long log: what led to the exit.
    constexpr size_t kTail = 8000;
    return failure << "; its output" << (output.size() > kTail ? " (end)" : "") << ":\n"
                   << (output.size() > kTail ? output.substr(output.size() - kTail) : output);
}

bool wait_until_sleeping_in(pid_t tid, const std::vector<long>& syscalls,
                            std::chrono::milliseconds timeout)
{
    const std::string task = "/proc/" + std::to_string(tid);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // "NR args..." while blocked in a system call, "running" or "-1 ..." otherwise.
        std::ifstream syscall_file(task + "/syscall");
        long number = -1;
        // For "running" the extraction fails, so the list is not searched. The state is checked as
        // well, because the thread must be asleep in the call.
        if (syscall_file >> number &&
            std::find(syscalls.begin(), syscalls.end(), number) != syscalls.end()) {
            std::ifstream stat_file(task + "/stat");
            std::string stat((std::istreambuf_iterator<char>(stat_file)),
                             std::istreambuf_iterator<char>());
            // "tid (comm) STATE ...": the state follows the last ')'.
            size_t close = stat.rfind(')');
            // In "42 (a) b) S 1" the last ')' is followed by a space and then the state, hence the
            // offset of 2.
            if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S')
                return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::yield();
    }
}

// Connects instead of looking for the file, which can exist with nobody listening. The successful
// probe is a real connection, so FakeLegacyDaemon would count it.
bool wait_for_socket(const std::string& path, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    for (;;) {
        // Uses a new socket for each try, as POSIX leaves a socket's state unspecified after a
        // failed connect().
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
