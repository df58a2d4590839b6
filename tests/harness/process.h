// Child processes of a test (daemons, the command-line client): started inside the sandbox,
// output captured to a file, stopped and reaped on destruction. Every bound given here is scaled
// (timeouts.h).
#pragma once

#include "harness/timeouts.h"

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
    // A daemon: as start(), and NOTIFY_SOCKET names a datagram socket of this Process, on which
    // the daemon says READY=1 once it serves, as it would to the service manager.
    static std::unique_ptr<Process> start_daemon(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& env = {});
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

    // For a process made by start_daemon: success once it has said READY=1; failure at once
    // when it ends before that (with its status and output), or when it has not said it within
    // the bound (the process keeps running).
    ::testing::AssertionResult wait_ready(std::chrono::milliseconds bound = kStartupBound);

  private:
    Process() = default;
    static std::unique_ptr<Process> launch(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& env,
                                           const std::string* stdin_text, bool notify);
    bool reap(int options);
    bool read_notifications();    // true once READY=1 has come
    std::string describe() const; // "NAME (pid N)"
    pid_t pid_ = -1;
    int status_ = -1;
    int notify_fd_ = -1;
    bool ready_ = false;
    std::string name_;
    std::string output_path_;
};

// The end of a long output (what led to an exit), marked as such.
std::string output_tail(const std::string& output);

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
