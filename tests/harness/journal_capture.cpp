// Journal socket reader. A sender blocks when the socket's queue is full, so a thread drains it
// into memory continuously. An entry too large for one datagram comes as a sealed memfd passed
// with the datagram (SCM_RIGHTS); it is read from there.
#include "harness/journal_capture.h"

#include "harness/sandbox.h"
#include "harness/timeouts.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace vt::harness {

// Shared by the reader thread and the test's threads: mu guards entries, and cv is notified after
// each new one. The thread holds a plain pointer to it, so it may be deleted only after the join.
struct JournalCapture::State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<JournalEntry> entries;
    std::thread reader;
};

std::string JournalEntry::get(const std::string& name) const
{
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
}

// equal_range of a multimap keeps equal keys in insertion order, which is the order they had in
// the datagram.
std::vector<std::string> JournalEntry::all(const std::string& name) const
{
    std::vector<std::string> out;
    for (auto [it, end] = fields.equal_range(name); it != end; ++it)
        out.push_back(it->second);
    return out;
}

// Walks the datagram field by field, with at on the start of the next one. On false, out keeps the
// fields parsed before the error. An empty datagram is valid and adds nothing.
bool parse_journal_datagram(const std::string& d, JournalEntry& out)
{
    size_t at = 0;
    while (at < d.size()) {
        const size_t nl = d.find('\n', at);
        if (nl == std::string::npos)
            return false;
        const size_t eq = d.find('=', at);
        // A '=' before the end of the line marks the text form. Without one the line is only a
        // name, and a length and a raw value follow.
        if (eq != std::string::npos && eq < nl) {
            out.fields.emplace(d.substr(at, eq - at), d.substr(eq + 1, nl - eq - 1));
            at = nl + 1;
            continue;
        }
        const std::string name = d.substr(at, nl - at);
        if (d.size() - (nl + 1) < 8)
            return false;
        uint64_t len = 0;
        // Built from the highest byte down: the bytes 00 01 and six zeros give 256.
        for (int i = 7; i >= 0; --i)
            len = (len << 8) | static_cast<unsigned char>(d[nl + 1 + static_cast<size_t>(i)]);
        const size_t value_at = nl + 9;
        // Compared by subtraction, because at + len could wrap for a huge len. The first test must
        // come first: it keeps the second subtraction from going below zero. For "A\n", a length
        // of 3, "x\ny" and "\n", value_at is 10, the size is 14 and the closing newline is at 13.
        if (len > d.size() - value_at || d.size() - value_at - len < 1 || d[value_at + len] != '\n')
            return false;
        out.fields.emplace(name, d.substr(value_at, len));
        at = value_at + len + 1;
    }
    return true;
}

namespace {

// Body of the reader thread: ends when recvmsg fails with anything but EINTR, or on an empty
// datagram that passed no file.
void read_loop(int fd, JournalCapture::State* s)
{
    std::vector<char> buf(1 << 17);
    for (;;) {
        // The control buffer and msg are set up again in each round, since recvmsg overwrites the
        // lengths in msg.
        char control[CMSG_SPACE(sizeof(int))] = {};
        struct iovec iov = {buf.data(), buf.size()};
        struct msghdr msg {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return; // the socket was shut down
        }
        std::string datagram(buf.data(), static_cast<size_t>(n));
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                int passed = -1;
                std::memcpy(&passed, CMSG_DATA(c), sizeof passed);
                datagram.clear();
                char chunk[8192];
                ssize_t r = 0;
                // pread with an explicit offset: a passed descriptor shares its file position with
                // the sender's, which may stand at the end after writing. The size collected so
                // far is the next offset.
                while ((r = pread(passed, chunk, sizeof chunk,
                                  static_cast<off_t>(datagram.size()))) > 0)
                    datagram.append(chunk, static_cast<size_t>(r));
                close(passed);
            }
        // The destructor's wake-up is such an empty datagram. An entry passed as a memfd can also
        // arrive with n == 0, so the text read from it is checked too.
        if (n == 0 && datagram.empty())
            return; // shutdown() of our own end
        JournalEntry e;
        // A malformed datagram is recorded whole under this name, so a test can see it rather than
        // miss an entry.
        if (!parse_journal_datagram(datagram, e))
            e.fields.emplace("_MALFORMED", datagram);
        std::lock_guard lock(s->mu);
        s->entries.push_back(std::move(e));
        s->cv.notify_all();
    }
}

} // namespace

JournalCapture::JournalCapture() : state_(new State)
{
    const std::string dir = make_temp_dir("journal");
    // A daemon under another user must be able to search the directory, and sending to the socket
    // needs write permission on it, hence 0666 below.
    chmod(dir.c_str(), 0755);
    const std::string path = dir + "/socket";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The >= leaves room for the terminating zero that the memcpy copies along.
    if (fd_ < 0 || path.size() >= sizeof addr.sun_path) {
        std::perror("journal capture: socket");
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        return;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // The directory is shown only once the socket is bound and open to others, and the thread
    // starts last. After a failure fd_ is -1, so ready() is false and there is no thread to join.
    if (bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(path.c_str(), 0666) != 0 || !show_dir_at(dir, "/run/systemd/journal")) {
        std::perror("journal capture: bind");
        close(fd_);
        fd_ = -1;
        return;
    }
    state_->reader = std::thread(read_loop, fd_, state_);
}

// The order matters: wake the reader, join it, then close the descriptor it was reading from and
// delete the state it was writing to.
JournalCapture::~JournalCapture()
{
    if (fd_ >= 0) {
        shutdown(fd_, SHUT_RDWR);
        // A datagram socket's recv is not woken by shutdown everywhere: send it an empty one.
        struct sockaddr_un addr {};
        socklen_t len = sizeof addr;
        if (getsockname(fd_, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0) {
            const int w = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (w >= 0) {
                // MSG_DONTWAIT keeps the destructor from blocking when the queue is full.
                sendto(w, "", 0, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&addr), len);
                close(w);
            }
        }
        if (state_->reader.joinable())
            state_->reader.join();
        close(fd_);
    }
    hide_dir_at("/run/systemd/journal");
    delete state_;
}

std::vector<JournalEntry> JournalCapture::entries() const
{
    std::lock_guard lock(state_->mu);
    return state_->entries;
}

bool JournalCapture::wait_for(const std::string& field, const std::string& value, size_t n,
                              std::chrono::milliseconds bound)
{
    std::unique_lock lock(state_->mu);
    // The condition is tested before any waiting and over all entries since the capture began, so
    // earlier ones count towards n as well.
    return state_->cv.wait_for(lock, scaled(bound), [&] {
        size_t found = 0;
        for (const auto& e : state_->entries)
            for (auto [it, end] = e.fields.equal_range(field); it != end; ++it)
                if (it->second == value) {
                    // An entry counts once, even when it repeats the field with the same value.
                    ++found;
                    break;
                }
        return found >= n;
    });
}

} // namespace vt::harness
