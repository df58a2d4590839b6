// Framing of the messages between vantrel-httpd's processes (frames.h).
#include "frames.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <unistd.h>

namespace vt::httpd {

// Low byte first on any host: 258 becomes 02 01 00 00.
static void put_u32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Needs at least four bytes in s. The cast to unsigned char stops a byte such as 0x80 from being
// sign-extended over the higher ones.
static uint32_t get_u32(std::string_view s)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << (8 * i);
    return v;
}

// The size is summed first so that one allocation does: "d" and "ab" take 4 + 5 + 6 = 15 bytes.
// The limits are not applied here but by decode_message at the other end.
std::string encode_message(const Message& m)
{
    std::string out;
    size_t total = 4;
    for (const auto& f : m)
        total += 4 + f.size();
    out.reserve(total);
    put_u32(out, static_cast<uint32_t>(m.size()));
    for (const auto& f : m) {
        put_u32(out, static_cast<uint32_t>(f.size()));
        out += f;
    }
    return out;
}

// Starts again from the first byte at each call, so the caller keeps the buffer until it gets 1.
// Only then is *used set; otherwise out may hold some of the fields.
int decode_message(std::string_view buf, Message& out, size_t* used)
{
    out.clear();
    if (buf.size() < 4)
        return 0;
    const uint32_t count = get_u32(buf);
    if (count > kMaxFields)
        return -1;
    size_t pos = 4;
    for (uint32_t i = 0; i < count; ++i) {
        if (buf.size() - pos < 4)
            return 0;
        const uint32_t len = get_u32(buf.substr(pos));
        // Judged from the length alone, before the bytes are there, so an oversized field fails at
        // once instead of being waited for. Testing len first also keeps the sum from wrapping.
        if (len > kMaxFrame || pos + 4 + len > kMaxFrame + 4 * (kMaxFields + 1))
            return -1;
        pos += 4;
        if (buf.size() - pos < len)
            return 0;
        out.emplace_back(buf.substr(pos, len));
        pos += len;
    }
    *used = pos;
    return 1;
}

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool send_message(int fd, const Message& m)
{
    return write_all(fd, encode_message(m));
}

// Bytes read beyond the first message are lost with the local buffer, so the peer must not send
// another before this one is answered.
bool receive_message(int fd, Message& out, int deadline_ms)
{
    using Clock = std::chrono::steady_clock;
    // Fixed once for the whole message, so a peer that sends in small pieces cannot stretch it.
    const auto end = Clock::now() + std::chrono::milliseconds(deadline_ms < 0 ? 0 : deadline_ms);
    std::string buf;
    char chunk[65536];
    for (;;) {
        size_t used = 0;
        const int r = decode_message(buf, out, &used);
        if (r < 0) {
            errno = EPROTO;
            return false;
        }
        if (r > 0)
            return true;
        if (buf.size() > kMaxFrame + 4 * (kMaxFields + 1)) {
            errno = EMSGSIZE;
            return false;
        }
        int wait = -1;
        if (deadline_ms >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) {
                errno = ETIMEDOUT;
                return false;
            }
            wait = static_cast<int>(left);
        }
        pollfd p{fd, POLLIN, 0};
        const int pr = ::poll(&p, 1, wait);
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr < 0)
            return false;
        // The check at the top of the loop then reports the time-out.
        if (pr == 0)
            continue;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            // read leaves errno alone at end of file, so it is set here.
            if (n == 0)
                errno = EPIPE;
            return false;
        }
        buf.append(chunk, static_cast<size_t>(n));
    }
}

} // namespace vt::httpd
