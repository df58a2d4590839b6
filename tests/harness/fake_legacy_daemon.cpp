/*
 * Serves scripted or computed answers on a Unix socket, with one acceptor thread and one worker
 * thread for each connection. Each worker cuts its byte stream into requests in serve() and passes
 * them to answer(), whose result decides whether the connection stays open. The script, records
 * and descriptors are shared by all workers under mu_, which is released while an answer is sent
 * or a handler runs. cv_ serves three waits: the delay before listening, hung connections and
 * wait_requests().
 */
#include "harness/fake_legacy_daemon.h"

#include "harness/timeouts.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vt::harness {

std::string le16(unsigned v)
{
    return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)};
}

std::string legacy_raw_frame(uint32_t length_field, std::string_view payload)
{
    // The length field is written as given and not checked against the payload, which lets a test
    // build truncated or oversized frames.
    std::string f{static_cast<char>(length_field & 0xff),
                  static_cast<char>((length_field >> 8) & 0xff),
                  static_cast<char>((length_field >> 16) & 0xff)};
    f.append(payload);
    return f;
}

std::string legacy_answer(uint8_t status, std::string_view body)
{
    std::string payload(1, static_cast<char>(status));
    payload.append(body);
    // The 3 stands for the length bytes: a status and the body "ab" give 3 + 1 + 2 = 6, so the
    // frame starts 06 00 00.
    return legacy_raw_frame(static_cast<uint32_t>(payload.size() + 3), payload);
}

std::string str16(std::string_view s)
{
    // Here the length leaves itself out: "ab" gives 02 00 61 62.
    return le16(static_cast<unsigned>(s.size())) + std::string(s);
}

std::string hex(std::string_view bytes)
{
    std::string out;
    char b[4];
    // Only the first 96 bytes are printed, followed by the total size, which keeps problem
    // messages readable for large requests.
    for (size_t i = 0; i < bytes.size() && i < 96; ++i) {
        std::snprintf(b, sizeof b, "%02x ", static_cast<unsigned char>(bytes[i]));
        out += b;
    }
    if (bytes.size() > 96)
        out += "... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

namespace {

bool send_all(int fd, const std::string& s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t r = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

} // namespace

FakeLegacyDaemon::FakeLegacyDaemon(std::chrono::milliseconds listen_after, std::string path)
    : path_(std::move(path))
{
    // Removed at once even when listening is delayed, so a client connecting during the delay
    // finds no stale socket file.
    unlink(path_.c_str());
    if (listen_after.count() == 0) {
        // Run on the caller's thread, so a client can connect as soon as the constructor returns,
        // even before the acceptor thread has started.
        accept_loop(std::chrono::milliseconds(-1)); // binds now, then returns
        acceptor_ = std::thread([this] { accept_loop(std::chrono::milliseconds(0)); });
    } else {
        acceptor_ = std::thread([this, listen_after] {
            accept_loop(listen_after);
            accept_loop(std::chrono::milliseconds(0));
        });
    }
}

// With a negative delay: bind and listen only. With a positive one: wait, then bind and listen.
// With zero: accept until stopped.
void FakeLegacyDaemon::accept_loop(std::chrono::milliseconds listen_after)
{
    if (listen_after.count() != 0) {
        if (listen_after.count() > 0) {
            std::unique_lock lk(mu_);
            // The destructor's notify ends the delay early; the accept_loop(0) that follows then
            // sees stopping_ and returns.
            if (cv_.wait_for(lk, listen_after, [this] { return stopping_; }))
                return;
        }
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(fd, 64) != 0) {
            std::perror("fake legacy daemon");
            if (fd >= 0)
                close(fd);
            return;
        }
        std::lock_guard lk(mu_);
        listen_fd_ = fd;
        return;
    }
    for (;;) {
        int lfd;
        {
            std::lock_guard lk(mu_);
            if (stopping_ || listen_fd_ < 0)
                return;
            lfd = listen_fd_;
        }
        // Blocks without mu_. The destructor's shutdown of the listening socket makes it fail, and
        // stopping_ is set by then, so the loop ends.
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lk(mu_);
        if (fd < 0) {
            if (stopping_ || (errno != EINTR && errno != ECONNABORTED))
                return;
            continue;
        }
        // The destructor has already gone through open_fds_, so a worker started now would have
        // nothing to wake its read.
        if (stopping_) {
            close(fd);
            return;
        }
        ++connections_;
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeLegacyDaemon::serve(int fd)
{
    std::string buf;
    size_t start = 0; // first byte of buf not yet taken by a request
    char chunk[65536];
    bool open = true;
    while (open) {
        ssize_t r = read(fd, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        // Advancing start avoids moving the rest of the buffer after each request; the space is
        // reclaimed once everything received has been used.
        if (start == buf.size()) {
            buf.clear();
            start = 0;
        }
        buf.append(chunk, static_cast<size_t>(r));
        while (open && buf.size() - start >= 2) {
            // Requests carry a 2-byte little-endian length that includes itself, unlike the 3-byte
            // one of answers: 05 00 means three more bytes follow.
            size_t total = static_cast<unsigned char>(buf[start]) |
                           (static_cast<unsigned char>(buf[start + 1]) << 8);
            // A length of 0 would never advance start, and this loop would not end.
            if (total < 3) {
                std::lock_guard lk(mu_);
                problems_.push_back("request with length field " + std::to_string(total));
                open = false;
                break;
            }
            // An incomplete request stays in buf until the next read adds to it.
            if (buf.size() - start < total)
                break;
            std::string request = buf.substr(start, total);
            start += total;
            open = answer(fd, request);
        }
    }
    std::lock_guard lk(mu_);
    // Erasing and closing under mu_ keep the destructor from shutting down a reused descriptor
    // number.
    auto it = std::find(open_fds_.begin(), open_fds_.end(), fd);
    if (it != open_fds_.end()) {
        open_fds_.erase(it);
        close(fd);
    }
}

bool FakeLegacyDaemon::answer(int fd, const std::string& request)
{
    std::unique_lock lk(mu_);
    // Numbered and recorded under one lock, so number - 1 is the request's index in requests()
    // across all connections.
    const uint64_t number = requests_.size() + 1;
    requests_.push_back(request);
    // A hang lasts until the first release after the request was seen: a test may release it
    // as soon as wait_requests() returns, before the answer below has been sent.
    const uint64_t hang_gen = hang_generation_;
    if (waiters_ > 0)
        cv_.notify_all();
    if (script_.empty()) {
        if (!handler_) {
            problems_.push_back("unexpected request: " + hex(request));
            return false;
        }
        // The copy keeps this handler alive if set_handler() replaces it during the call. Workers
        // may run it at the same time, so it must guard any state of its own.
        std::shared_ptr<const Handler> h = handler_;
        lk.unlock();
        return send_all(fd, (*h)(request, number));
    }
    // The step is used up even when the request turns out to differ, so the next request meets the
    // next step.
    Step step = std::move(script_.front());
    script_.pop_front();
    if (step.request != request) {
        problems_.push_back("request differs\n  expected: " + hex(step.request) +
                            "\n  received: " + hex(request));
        return false;
    }
    lk.unlock();
    if (!send_all(fd, step.answer))
        return false;
    if (step.then == Then::Close)
        return false;
    if (step.then == Then::Hang) {
        lk.lock();
        // A counter rather than a flag, so one release frees the present hangs and later ones wait
        // again: a request that saw 0 goes on at 1, while one arriving after that waits for 2.
        cv_.wait(lk, [&] { return stopping_ || hang_generation_ != hang_gen; });
        return false;
    }
    return true;
}

FakeLegacyDaemon::~FakeLegacyDaemon()
{
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
        if (listen_fd_ >= 0)
            shutdown(listen_fd_, SHUT_RDWR);
        for (int fd : open_fds_)
            shutdown(fd, SHUT_RDWR);
        cv_.notify_all();
    }
    // With the acceptor gone, workers_ is complete. It is swapped out so that the joins run
    // without mu_, which workers need in order to finish.
    if (acceptor_.joinable())
        acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lk(mu_);
        workers.swap(workers_);
    }
    for (auto& t : workers)
        t.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
    unlink(path_.c_str());
}

void FakeLegacyDaemon::expect(std::string request, std::string answer, Then then)
{
    std::lock_guard lk(mu_);
    script_.push_back({std::move(request), std::move(answer), then});
}

void FakeLegacyDaemon::set_handler(Handler handler)
{
    std::lock_guard lk(mu_);
    handler_ = std::make_shared<const Handler>(std::move(handler));
}

void FakeLegacyDaemon::release_hung()
{
    std::lock_guard lk(mu_);
    ++hang_generation_;
    cv_.notify_all();
}

std::vector<std::string> FakeLegacyDaemon::requests() const
{
    std::lock_guard lk(mu_);
    return requests_;
}

std::vector<std::string> FakeLegacyDaemon::problems() const
{
    std::lock_guard lk(mu_);
    return problems_;
}

size_t FakeLegacyDaemon::connections() const
{
    std::lock_guard lk(mu_);
    return connections_;
}

size_t FakeLegacyDaemon::open_connections() const
{
    std::lock_guard lk(mu_);
    // Connections the client has closed still count until their worker reads the end of the
    // stream.
    return open_fds_.size();
}

size_t FakeLegacyDaemon::pending() const
{
    std::lock_guard lk(mu_);
    // A step leaves the script before its answer is sent, so 0 does not mean that the last answer
    // has gone out.
    return script_.size();
}

bool FakeLegacyDaemon::wait_requests(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock lk(mu_);
    // Raised under mu_ before waiting, because answer() notifies only when it sees a waiter.
    ++waiters_;
    bool ok = cv_.wait_for(lk, scaled(timeout), [&] { return requests_.size() >= n; });
    --waiters_;
    return ok;
}

} // namespace vt::harness
