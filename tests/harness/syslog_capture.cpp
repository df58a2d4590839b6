// /dev/log reader. The kernel queues at most a few datagrams per receiving socket, and a sender
// blocks when the queue is full, so a thread drains the socket continuously into memory.
#include "harness/syslog_capture.h"

#include "harness/timeouts.h"

#include "harness/sandbox.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace vt::harness {
namespace {

// Collects what is sent to /dev/log in memory, so that tests can inspect it or wait for it. The
// first SyslogCapture::get() binds the socket and starts a detached thread, which stores each
// datagram under one mutex and signals a condition variable. Queries copy or test the stored
// entries. In a process that does not own the sandbox nothing is bound and the list stays empty.
constexpr const char* kDevLog = "/dev/log";

struct State {
    int fd = -1;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<LogEntry> entries;
    std::vector<std::string> markers_seen;
    std::atomic<unsigned> next_marker{0};
};

State& state()
{
    static State* s = new State; // lives until exit; the reader thread uses it to the end
    return *s;
}

void reader(State* s)
{
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = recv(s->fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        std::string datagram(buf.data(), static_cast<size_t>(n));
        std::lock_guard lock(s->mu);
        if (datagram.rfind("\x01vantrel-sync-", 0) == 0)
            s->markers_seen.push_back(datagram);
        else
            s->entries.push_back(parse_syslog_datagram(datagram));
        s->cv.notify_all();
    }
}

} // namespace

// For "<13>Jan  2 03:04:05 prog: a: b\n", pri 13 splits into priority 5 and facility 8 (still
// shifted), the time stamp is skipped, the first ": " ends the tag "prog", and the text is "a: b".
// Without ": " the whole rest is text.
LogEntry parse_syslog_datagram(const std::string& d)
{
    LogEntry e;
    size_t pos = 0;
    if (!d.empty() && d[0] == '<') {
        size_t close = d.find('>');
        if (close != std::string::npos) {
            e.pri = std::atoi(d.substr(1, close - 1).c_str());
            pos = close + 1;
        }
    }
    e.priority = e.pri & 7;
    e.facility = e.pri & ~7;
    // "Mmm dd hh:mm:ss " is 16 characters.
    if (d.size() >= pos + 16 && d[pos + 3] == ' ' && d[pos + 6] == ' ' && d[pos + 9] == ':')
        pos += 16;
    size_t colon = d.find(": ", pos);
    if (colon != std::string::npos) {
        e.tag = d.substr(pos, colon - pos);
        pos = colon + 2;
    }
    e.text = d.substr(pos);
    while (!e.text.empty() && (e.text.back() == '\n' || e.text.back() == '\0'))
        e.text.pop_back();
    return e;
}

SyslogCapture::SyslogCapture()
{
    State& s = state();
    // A re-executed death-test child shares its parent's /dev/log; what it logs is read there.
    if (!owns_sandbox())
        return;
    s.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0) {
        std::perror("syslog capture: socket");
        std::_Exit(77);
    }
    int size = 4 << 20;
    setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, kDevLog);
    // bind fails when the name already exists.
    unlink(kDevLog);
    if (bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("syslog capture: bind /dev/log");
        std::_Exit(77);
    }
    // Sending to a unix socket needs write permission on it, and the senders may run under other
    // uids.
    chmod(kDevLog, 0666);
    std::thread(reader, &s).detach();
}

SyslogCapture& SyslogCapture::get()
{
    static SyslogCapture* capture = new SyslogCapture;
    return *capture;
}

std::vector<LogEntry> SyslogCapture::entries() const
{
    std::lock_guard lock(state().mu);
    return state().entries;
}

std::vector<LogEntry> SyslogCapture::with_text(const std::string& text) const
{
    std::vector<LogEntry> out;
    for (auto& e : entries())
        if (e.text == text)
            out.push_back(e);
    return out;
}

void SyslogCapture::clear()
{
    // Without this, a message sent earlier could still be queued and turn up after the clearing.
    // It precedes the lock because sync() takes the same mutex.
    sync();
    std::lock_guard lock(state().mu);
    state().entries.clear();
}

void SyslogCapture::sync()
{
    State& s = state();
    if (s.fd < 0)
        return;
    // The socket delivers in order, so once this marker is seen, messages queued before it are
    // stored. Pid and counter make it unique among the old markers kept. If it does not show up in
    // time, sync() returns without reporting that.
    std::string marker =
        "\x01vantrel-sync-" + std::to_string(getpid()) + "-" + std::to_string(s.next_marker++);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, kDevLog);
    sendto(fd, marker.data(), marker.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    close(fd);
    std::unique_lock lock(s.mu);
    s.cv.wait_for(lock, scaled(std::chrono::seconds(5)), [&] {
        for (auto& m : s.markers_seen)
            if (m == marker)
                return true;
        return false;
    });
}

bool SyslogCapture::wait_for(const std::string& text, int priority,
                             std::chrono::milliseconds timeout)
{
    return wait_until(
        [&](const std::vector<LogEntry>& es) {
            for (auto& e : es)
                if (e.text == text && (priority < 0 || e.priority == priority))
                    return true;
            return false;
        },
        timeout);
}

// The predicate is first tried on the entries already stored, so an old message satisfies it
// unless clear() came before. It runs with the mutex held and must not call entries(), clear() or
// sync(), which lock it too.
bool SyslogCapture::wait_until(const std::function<bool(const std::vector<LogEntry>&)>& pred,
                               std::chrono::milliseconds timeout)
{
    State& s = state();
    std::unique_lock lock(s.mu);
    return s.cv.wait_for(lock, scaled(timeout), [&] { return pred(s.entries); });
}

} // namespace vt::harness
