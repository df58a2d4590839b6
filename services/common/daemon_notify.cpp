// The notify protocol through libsystemd, and the stop signals of a daemon that does not serve yet.
#include "daemon_notify.h"

#include "daemon_log.h"

#include <systemd/sd-daemon.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace vt::daemon {

void notify_ready(const std::string& status)
{
    int r = status.empty() ? sd_notify(0, "READY=1")
                           : sd_notifyf(0, "READY=1\nSTATUS=%s", status.c_str());
    if (r < 0)
        logmsg(LOG_WARNING, "Cannot tell the service manager that we serve: %s", std::strerror(-r));
}

void notify_stopping()
{
    sd_notify(0, "STOPPING=1");
}

namespace {

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

} // namespace

EarlyStop::EarlyStop()
{
    sigset_t blocked = stop_signals();
    sigaddset(&blocked, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

EarlyStop::~EarlyStop()
{
    hand_over();
}

bool EarlyStop::start()
{
    sigset_t set = stop_signals();
    signal_fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (signal_fd_ < 0 || wake_fd_ < 0) {
        logmsg(LOG_ERR, "Cannot watch for stop signals: %s", std::strerror(errno));
        return false;
    }
    thread_ = std::thread(&EarlyStop::watch, this);
    return true;
}

void EarlyStop::remove_on_stop(const std::string& socket_path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    socket_path_ = socket_path;
}

void EarlyStop::hand_over()
{
    if (thread_.joinable()) {
        const uint64_t one = 1;
        ssize_t n;
        do
            n = write(wake_fd_, &one, sizeof one);
        while (n < 0 && errno == EINTR);
        thread_.join();
    }
    for (int* fd : {&signal_fd_, &wake_fd_}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void EarlyStop::watch()
{
    for (;;) {
        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            logmsg(LOG_ERR, "Cannot wait for stop signals: %s", std::strerror(errno));
            return;
        }
        // The event loop's turn: a signal that came at the same time is left to it.
        if (fds[0].revents)
            return;
        signalfd_siginfo si;
        if (read(signal_fd_, &si, sizeof si) != sizeof si)
            continue;
        logmsg(LOG_INFO, "Signal %u before serving: stopping without saving", si.ssi_signo);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!socket_path_.empty())
            unlink(socket_path_.c_str());
        // The main thread is still loading: nothing of its state may be torn down under it,
        // and nothing of it is to be kept.
        _exit(0);
    }
}

} // namespace vt::daemon
