// Child processes of a test (daemons, the command-line client): started inside the sandbox,
// output captured to a file, stopped and reaped on destruction.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vt::harness {

class Process {
  public:
    // argv[0] is the program path; env entries ("NAME=value") are added to the environment.
    // stdin_text, when given, is written to the child's standard input, which is then closed.
    static std::unique_ptr<Process> start(const std::vector<std::string>& argv,
                                          const std::vector<std::string>& env = {},
                                          const std::string* stdin_text = nullptr);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool running();

    // Sends sig and waits at most timeout; then SIGKILL. Returns the exit status (0..255) or
    // 128 + signal number when the process was killed by a signal.
    int stop(int sig = 15, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the process to end on its own; -1 on timeout (the process keeps running).
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Standard output and standard error, interleaved as written.
    std::string output() const;

  private:
    Process() = default;
    bool reap(int options);
    pid_t pid_ = -1;
    int status_ = -1;
    std::string output_path_;
};

// Result of running a program to completion.
struct RunResult {
    int status = -1;    // exit status, or 128 + signal
    std::string output; // stdout and stderr interleaved
};
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
              const std::string* stdin_text = nullptr,
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The first sanitizer report (AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer,
// ThreadSanitizer) in a program's output, from its first line on; "" when there is none.
std::string sanitizer_report(const std::string& output);

// How a daemon the test started ended. Unless it has exited already it is sent SIGTERM (and
// SIGKILL after timeout); it must then have exited with status `expected` (0: what SIGTERM
// asks of every daemon here) and its output must hold no sanitizer report. Every test that runs
// a daemon is so also a leak and undefined-behaviour check of the daemon, whose reports would
// otherwise end up in a file nobody reads. A daemon a test kills on purpose is not checked.
::testing::AssertionResult
ended_cleanly(Process& p, int expected = 0,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// True once task tid (a process, or one thread of a process) sleeps in one of the given system
// calls, within timeout. Read from /proc/TID/syscall and /proc/TID/stat, so that a test waits for
// the event itself ("blocked on a lock": SYS_futex; "idle in its event loop": SYS_epoll_wait)
// rather than for a time that a loaded host may exceed.
bool wait_until_sleeping_in(pid_t tid, const std::vector<long>& syscalls,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

// True once a stream connection to the unix socket at path succeeds, within timeout.
bool wait_for_socket(const std::string& path,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace vt::harness
