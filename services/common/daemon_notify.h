// How a daemon tells the service manager where it is: READY=1 once it serves (the socket listens
// and what it serves is loaded), STOPPING=1 when it begins to stop, through the notify socket the
// manager names in NOTIFY_SOCKET (nothing is sent when it names none). Units start the daemons
// as Type=notify; the tests wait for the same message.
//
// And what a stop signal does before the daemon serves: EarlyStop blocks SIGTERM, SIGINT and
// SIGHUP from the first line of main() and, until the event loop takes them over, ends the
// process on SIGTERM or SIGINT without saving anything, however long the loading takes.
#pragma once

#include <mutex>
#include <string>
#include <thread>

namespace vt::daemon {

// READY=1, with status (a line for `systemctl status`) when it is not empty.
void notify_ready(const std::string& status);
// STOPPING=1.
void notify_stopping();

class EarlyStop {
  public:
    // Blocks SIGTERM, SIGINT and SIGHUP in the calling thread (so in every thread made after it:
    // make it first); a signal that comes now waits for start().
    EarlyStop();
    // Starts a thread that waits for SIGTERM and SIGINT (call it once the log is set up). On
    // either it logs "Signal N before serving: stopping without saving", removes the socket file
    // given to remove_on_stop and ends the process with status 0. SIGHUP stays pending for the
    // event loop. False, after logging why, when the thread cannot be started.
    bool start();
    // Hands the signals over (hand_over()) when that was not done.
    ~EarlyStop();
    EarlyStop(const EarlyStop&) = delete;
    EarlyStop& operator=(const EarlyStop&) = delete;

    // The socket a stop before serving removes (the daemon has bound it but does not serve yet).
    void remove_on_stop(const std::string& socket_path);
    // Stops the thread; the signals stay blocked, and one that arrived meanwhile stays pending,
    // for the event loop's own signal descriptor. Returns once the thread has ended; a signal
    // it took before ends the process instead.
    void hand_over();

  private:
    void watch();

    int signal_fd_ = -1;
    int wake_fd_ = -1;
    std::mutex mutex_;
    std::string socket_path_;
    std::thread thread_;
};

} // namespace vt::daemon
