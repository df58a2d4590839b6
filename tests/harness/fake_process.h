// Forked children for the library's process-level faults: a piece of a test run in a child of
// the test process (after fork(), with descriptors closed, ...), and a fake daemon or service
// moved into a child of its own so that it can be stopped with SIGSTOP as a real one would be.
//
// The children never return into GoogleTest: they end with _exit, and a time limit (alarm)
// turns a child that hangs into a failure the parent sees instead of a hung test.
#pragma once

#include "harness/timeouts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vt::harness {

// Exit status of a child ended by a signal: 128 + the signal number (SIGALRM: the time limit).
inline int exit_status_of(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Runs body in a forked child and returns what it returned (0..127 by convention: 0 success,
// otherwise the number of the check that failed), or 128 + the signal that ended it. The child
// gets limit (scaled, timeouts.h) to finish.
inline int run_in_child(const std::function<int()>& body,
                        std::chrono::seconds limit = std::chrono::seconds(20))
{
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        alarm(static_cast<unsigned>(
            std::chrono::duration_cast<std::chrono::seconds>(scaled(limit)).count()));
        _exit(body());
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return exit_status_of(status);
}

// A fake (FakeLegacyDaemon, FakeCacheService) living in a child process: constructed there,
// configured by configure, then kept serving until the ForkedFake ends (SIGKILL). stop() and
// resume() send SIGSTOP and SIGCONT.
template <typename Fake> class ForkedFake {
  public:
    explicit ForkedFake(const std::function<void(Fake&)>& configure)
    {
        int ready[2];
        if (pipe(ready) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(ready[0]);
            Fake fake;
            configure(fake);
            const char c = 'r';
            if (write(ready[1], &c, 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char c = 0;
        const bool up = pid_ > 0 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
        if (pid_ > 0 && !up) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        EXPECT_GT(pid_, 0) << "the fake did not start";
    }
    ~ForkedFake()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ForkedFake(const ForkedFake&) = delete;
    ForkedFake& operator=(const ForkedFake&) = delete;

    bool ok() const { return pid_ > 0; }
    // Stopped (or running again) once the call returns.
    void stop() { signal_and_wait(SIGSTOP, WUNTRACED); }
    void resume() { signal_and_wait(SIGCONT, WCONTINUED); }

  private:
    void signal_and_wait(int sig, int what)
    {
        ASSERT_EQ(kill(pid_, sig), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid_, &status, what), pid_);
    }
    pid_t pid_ = -1;
};

} // namespace vt::harness
