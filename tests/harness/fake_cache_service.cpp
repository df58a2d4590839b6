/*
 * Builds cache messages byte by byte and replays queued exchanges to a client over a Unix socket.
 * One thread runs loop(), which accepts a connection, leaves it to serve() until that returns,
 * closes it and then carries out the follow-up left in pending_. Once a handler is set, loop()
 * gives each new connection a thread of its own instead. mu_ guards the queue, the records and the
 * descriptors that the test thread also touches. busy_ spans the time from taking an exchange to
 * the end of its follow-up, and wait_done() relies on it.
 */
#include "harness/fake_cache_service.h"

#include "harness/timeouts.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vt::harness {

namespace cachewire {

// Shifting puts the lowest byte first whatever the host's byte order: 0x0102 gives 02 01 00 00.
std::string le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

std::string text_item(uint32_t tag, const std::string& text)
{
    // The length counts the text and its NUL but not the tag: "ab" gives length 3, the tag, then
    // 61 62 00.
    return le32(static_cast<uint32_t>(text.size() + 1)) + le32(tag) + text + std::string(1, '\0');
}

std::string int_item(uint32_t tag, int32_t value)
{
    return le32(4) + le32(tag) + le32(static_cast<uint32_t>(value));
}

std::string value_block(GVariant* value)
{
    // Sinking turns a floating reference into one the unref below drops; a caller's full reference
    // is left as it was. The type string and the data belong to value, so both are copied into
    // block before the unref.
    g_variant_ref_sink(value);
    const char* type = g_variant_get_type_string(value);
    // The size covers the serialised value alone, not the type string: the bytestring "ab" gives
    // 03 00 00 00, then 61 79 00, then 61 62 00.
    std::string block =
        le32(static_cast<uint32_t>(g_variant_get_size(value))) + type + std::string(1, '\0');
    block.append(static_cast<const char*>(g_variant_get_data(value)), g_variant_get_size(value));
    g_variant_unref(value);
    return block;
}

std::string value_item(uint32_t tag, GVariant* value)
{
    std::string block = value_block(value);
    // This length takes in the whole block, unlike the size inside it: for the bytestring "ab" it
    // is 4 + 3 + 3 = 10.
    return le32(static_cast<uint32_t>(block.size())) + le32(tag) + block;
}

std::string message(uint32_t type, const std::string& payload)
{
    // The 8 stands for the length and type fields themselves, so a payload of 4 bytes gives a
    // length of 12. read_message() counts the same way.
    return le32(static_cast<uint32_t>(payload.size() + 8)) + le32(type) + payload;
}

std::string text_reply(uint32_t type, const std::string& text)
{
    return message(type, value_block(g_variant_new_bytestring(text.c_str())));
}

std::string error_reply(int32_t code, const std::string& text)
{
    return message(9, value_block(g_variant_new("(is)", code, text.c_str())));
}

std::string hex(const std::string& bytes)
{
    std::string out;
    // Room for a space, two digits and the NUL.
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", static_cast<unsigned char>(bytes[i]));
        out += buf;
    }
    return out;
}

std::string unhex(const std::string& text)
{
    std::string out;
    unsigned value = 0;
    int digits = 0;
    for (char c : text) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        // Anything but a hex digit is skipped, even between the two digits of a byte, so "3f 00"
        // and "3f00" give the same result. A single digit left over at the end is dropped.
        if (d < 0)
            continue;
        value = value * 16 + static_cast<unsigned>(d);
        if (++digits == 2) {
            out.push_back(static_cast<char>(value));
            value = 0;
            digits = 0;
        }
    }
    return out;
}

} // namespace cachewire

namespace {

bool write_full(int fd, const char* p, size_t n)
{
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
        // end the whole test process.
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Upper bound for a request's length field, 64 MiB, so that a garbled length can't make
// read_message() buffer without end.
constexpr uint32_t kMaxRequest = 64u << 20;

} // namespace

FakeCacheService::FakeCacheService(std::string path) : path_(std::move(path))
{
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    // On failure no thread is started and listen_fd_ stays -1, so listening() tells the test, and
    // the destructor skips the join.
    if (!open_listener()) {
        std::fprintf(stderr, "fake cache service: cannot listen on %s: %s\n", path_.c_str(),
                     std::strerror(errno));
        return;
    }
    thread_ = std::thread([this] { loop(); });
}

FakeCacheService::~FakeCacheService()
{
    {
        // The shutdown wakes a read blocked in serve(), and the eventfd wakes the poll in loop().
        // The eventfd stays readable, so a loop() that is busy now still sees it at its next poll.
        std::lock_guard lock(mu_);
        stopping_ = true;
        if (conn_fd_ >= 0)
            shutdown(conn_fd_, SHUT_RDWR);
    }
    uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof one) < 0)
        std::perror("fake cache service: eventfd");
    if (thread_.joinable())
        thread_.join();
    {
        // loop() has ended, so handler_fds_ can't grow any more and this reaches every connection
        // still open. The joins below run without mu_, because each handler thread needs it to
        // finish.
        std::lock_guard lock(mu_);
        for (int fd : handler_fds_)
            shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : handler_threads_)
        t.join();
    close_listener();
    close(stop_fd_);
}

bool FakeCacheService::open_listener()
{
    // A socket file left at the path would make bind() fail with EADDRINUSE.
    unlink(path_.c_str());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return false;
    }
    std::lock_guard lock(mu_);
    listen_fd_ = fd;
    return true;
}

void FakeCacheService::close_listener()
{
    std::lock_guard lock(mu_);
    // Makes a second call harmless, as when the destructor runs after an exchange with Then::Stop.
    if (listen_fd_ < 0)
        return;
    close(listen_fd_);
    listen_fd_ = -1;
    unlink(path_.c_str());
}

void FakeCacheService::expect(CacheExchange exchange)
{
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(exchange));
}

void FakeCacheService::expect(std::string request, std::vector<std::string> reply,
                              CacheExchange::Then then)
{
    CacheExchange e;
    e.request = std::move(request);
    e.reply = std::move(reply);
    e.then = then;
    expect(std::move(e));
}

void FakeCacheService::serve_each_connection(Handler handler)
{
    std::lock_guard lock(mu_);
    // Held by shared pointer so that connection threads keep the handler they started with when a
    // later call replaces it.
    handler_ = std::make_shared<const Handler>(std::move(handler));
}

void FakeCacheService::serve_with_handler(int fd, std::shared_ptr<const Handler> handler)
{
    std::string buffered;
    std::string request;
    while (read_message(fd, buffered, request)) {
        ++request_count_;
        {
            std::lock_guard lock(mu_);
            requests_.push_back(request);
        }
        // Called without mu_, so handlers of several connections can run at the same time and may
        // call the fake's own methods.
        const std::string reply = (*handler)(request);
        if (!write_full(fd, reply.data(), reply.size()))
            break;
    }
    std::lock_guard lock(mu_);
    // Removed and closed under one lock, so the destructor can't shut down a descriptor number
    // that has since been reused.
    std::erase(handler_fds_, fd);
    close(fd);
}

void FakeCacheService::answer_always(std::string request, std::string reply)
{
    std::lock_guard lock(mu_);
    always_request_ = std::move(request);
    always_reply_ = std::move(reply);
    // Set last: serve() reads both strings without the lock once it sees this flag, so they must
    // be complete by then and stay unchanged.
    always_ = true;
}

bool FakeCacheService::wait_done(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, scaled(timeout), [this] { return queue_.empty() && !busy_; });
}

std::vector<std::string> FakeCacheService::requests() const
{
    std::lock_guard lock(mu_);
    return requests_;
}

std::vector<std::string> FakeCacheService::mismatches() const
{
    std::lock_guard lock(mu_);
    return mismatches_;
}

size_t FakeCacheService::request_count() const
{
    return request_count_.load();
}

int FakeCacheService::connections() const
{
    std::lock_guard lock(mu_);
    return connections_;
}

bool FakeCacheService::listening() const
{
    std::lock_guard lock(mu_);
    return listen_fd_ >= 0;
}

void FakeCacheService::loop()
{
    for (;;) {
        int listen_fd;
        {
            std::lock_guard lock(mu_);
            // After Then::Stop, or a restart that could not listen again, listen_fd_ is -1 and the
            // thread ends here.
            if (stopping_ || listen_fd_ < 0)
                return;
            listen_fd = listen_fd_;
        }
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        {
            std::lock_guard lock(mu_);
            // The destructor may have run its shutdown step while conn_fd_ was still -1. Serving
            // this connection now could block in read() with nothing left to wake it.
            if (stopping_) {
                close(fd);
                return;
            }
            ++connections_;
            if (handler_) {
                handler_fds_.push_back(fd);
                handler_threads_.emplace_back(
                    [this, fd, h = handler_] { serve_with_handler(fd, h); });
                continue;
            }
            conn_fd_ = fd;
            pending_ = CacheExchange::Then::Keep;
        }
        serve(fd);
        CacheExchange::Then then;
        {
            // conn_fd_ is cleared before the close, so the destructor can't shut down a number
            // that already belongs to another descriptor.
            std::lock_guard lock(mu_);
            conn_fd_ = -1;
            then = pending_;
        }
        close(fd);
        if (then == CacheExchange::Then::Restart) {
            close_listener();
            open_listener();
        } else if (then == CacheExchange::Then::Stop) {
            close_listener();
        }
        {
            // Cleared only after the close and any restart, so a test that returns from
            // wait_done() finds the socket in its final state.
            std::lock_guard lock(mu_);
            busy_ = false;
        }
        cv_.notify_all();
    }
}

// Takes one whole request from the connection; bytes that arrived beyond it stay in buffered.
// Reads as much as is there at once, so a request costs one read, as in the socket floor.
bool FakeCacheService::read_message(int fd, std::string& buffered, std::string& message)
{
    auto fill = [&](size_t want) {
        char chunk[65536];
        while (buffered.size() < want) {
            ssize_t r = read(fd, chunk, sizeof chunk);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            buffered.append(chunk, static_cast<size_t>(r));
        }
        return true;
    };
    if (!fill(4))
        return false;
    // Little-endian, built from the highest byte down: 0c 00 00 00 gives 12. The length includes
    // these four bytes, which stay in buffered as part of the message.
    uint32_t length = 0;
    for (int i = 3; i >= 0; --i)
        length = length << 8 | static_cast<unsigned char>(buffered[i]);
    // Less than 8 can't hold even the length and type fields. The false return makes the caller
    // close the connection.
    if (length < 8 || length > kMaxRequest) {
        std::lock_guard lock(mu_);
        mismatches_.push_back("request with bad length " + cachewire::hex(buffered.substr(0, 4)));
        return false;
    }
    if (!fill(length))
        return false;
    message = buffered.substr(0, length);
    buffered.erase(0, length);
    return true;
}

void FakeCacheService::serve(int fd)
{
    std::string buffered;
    for (;;) {
        std::string request;
        if (!read_message(fd, buffered, request))
            return;
        ++request_count_;
        if (always_.load()) {
            // Benchmarks: nothing recorded but a difference, no lock on the way.
            if (request != always_request_) {
                std::lock_guard lock(mu_);
                mismatches_.push_back("expected " + cachewire::hex(always_request_) + ", got " +
                                      cachewire::hex(request));
            }
            if (!write_full(fd, always_reply_.data(), always_reply_.size()))
                return;
            continue;
        }
        CacheExchange exchange;
        {
            std::lock_guard lock(mu_);
            requests_.push_back(request);
            if (queue_.empty()) {
                mismatches_.push_back("unexpected request " + cachewire::hex(request));
                // Taking the exchange and setting busy_ happen under one lock in the branch below
                // too, so wait_done() can't see an empty queue while a follow-up is still due.
                busy_ = true; // released once the connection is closed
                pending_ = CacheExchange::Then::Close;
                return;
            } else {
                exchange = std::move(queue_.front());
                queue_.pop_front();
                busy_ = true;
                // A differing request is recorded but still gets the scripted reply, so the
                // exchanges after it stay in step.
                if (!exchange.any_request && request != exchange.request)
                    mismatches_.push_back("expected " + cachewire::hex(exchange.request) +
                                          ", got " + cachewire::hex(request));
            }
        }
        for (size_t i = 0; i < exchange.reply.size(); ++i) {
            // The pause comes between pieces only: three pieces take two pauses, and a single
            // piece goes out at once.
            if (i > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (!write_full(fd, exchange.reply[i].data(), exchange.reply[i].size()))
                break;
        }
        // busy_ stays true on this return; loop() clears it when the follow-up is done.
        if (exchange.then != CacheExchange::Then::Keep) {
            std::lock_guard lock(mu_);
            pending_ = exchange.then;
            return;
        }
        {
            std::lock_guard lock(mu_);
            busy_ = false;
        }
        cv_.notify_all();
    }
}

} // namespace vt::harness
