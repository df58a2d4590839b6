// The tests' HTTP client (http_client.h).
#include "http_client.h"

#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vt::harness {

using Clock = std::chrono::steady_clock;

// Leaves fd_ at -1 when the socket or the connection fails instead of throwing; connected() tells
// the two outcomes apart, and the request methods then return a response with status 0.
HttpClient::HttpClient(int port, int receive_buffer)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, because TCP settles the window scale during the handshake; a later
    // change would not fully take effect.
    if (fd_ >= 0 && receive_buffer > 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd_);
        fd_ = -1;
    }
    const int one = 1;
    // Small requests go out at once rather than being held back until earlier data is
    // acknowledged, which would distort timings.
    if (fd_ >= 0)
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpClient::~HttpClient()
{
    if (fd_ >= 0)
        close(fd_);
}

// Adds one read of at most 64 KiB to in_. The time left is worked out anew on each call, so many
// small reads share one deadline. A passed deadline, a poll or read error and the peer's close all
// give false, and callers cannot tell them apart.
bool HttpClient::fill(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return false;
    char buf[65536];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0)
        return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
}

// Looks in in_ before it touches the socket, since one read may bring several lines or part of a
// body. The line comes back without its CRLF and what follows stays in in_; on false a partial
// line stays there too.
bool HttpClient::read_line(std::string& line, Clock::time_point deadline)
{
    for (;;) {
        const size_t eol = in_.find("\r\n");
        if (eol != std::string::npos) {
            line = in_.substr(0, eol);
            in_.erase(0, eol + 2);
            return true;
        }
        if (!fill(deadline))
            return false;
    }
}

// Appends to out, so that chunked bodies build up over several calls. With n = 0 it succeeds
// without waiting.
bool HttpClient::read_bytes(size_t n, std::string& out, Clock::time_point deadline)
{
    while (in_.size() < n)
        if (!fill(deadline))
            return false;
    out.append(in_, 0, n);
    in_.erase(0, n);
    return true;
}

bool HttpClient::read_head(HttpResponse& r, Clock::time_point deadline)
{
    std::string line;
    // "HTTP/1.1 200" has 12 characters: 8 for the version, a space, and the status digits from
    // offset 9.
    if (!read_line(line, deadline) || line.size() < 12)
        return false;
    r.status = std::atoi(line.c_str() + 9);
    while (read_line(line, deadline)) {
        if (line.empty())
            return true;
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        // Header names ignore case, so they are stored in lower case as header() expects. A name
        // that comes twice keeps its last value.
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ')
            ++v;
        r.headers[name] = line.substr(v);
    }
    // The head broke off before its empty line. r may already hold a status, so the callers set it
    // back to 0.
    return false;
}

static std::string request_text(const std::string& method, const std::string& path,
                                const std::vector<std::string>& headers, const std::string& body)
{
    std::string t = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : headers)
        t += h + "\r\n";
    // A POST or PUT without a body still states a length of 0; a GET without one sends no such
    // header.
    if (!body.empty() || method == "POST" || method == "PUT")
        t += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    t += "\r\n" + body;
    return t;
}

HttpResponse HttpClient::request(const std::string& method, const std::string& path,
                                 const std::vector<std::string>& headers, const std::string& body,
                                 std::chrono::milliseconds bound)
{
    HttpResponse r;
    // One deadline for the head and the whole body, not one for each read.
    const auto deadline = Clock::now() + bound;
    const std::string t = request_text(method, path, headers, body);
    if (fd_ < 0 || write(fd_, t.data(), t.size()) != static_cast<ssize_t>(t.size()))
        return r;
    if (!read_head(r, deadline)) {
        r.status = 0;
        return r;
    }
    // These answers carry no body even when a Content-Length is given; reading one would wait
    // until the deadline.
    if (method == "HEAD" || r.status == 204 || r.status == 304)
        return r;
    if (r.header("transfer-encoding") == "chunked") {
        std::string line;
        while (read_line(line, deadline)) {
            // The size is hexadecimal: "1a" means 26 bytes. Parsing stops at the first other
            // character, so an extension after ';' is ignored.
            const size_t n = std::stoul(line, nullptr, 16);
            if (n == 0) {
                // Takes the empty line after the last chunk out of in_; left there, it would be
                // read as the status line of the next answer.
                read_line(line, deadline);
                return r;
            }
            // The extra read_line consumes the CRLF that closes each chunk's data.
            if (!read_bytes(n, r.body, deadline) || !read_line(line, deadline))
                break;
        }
        r.status = 0;
        return r;
    }
    const size_t len =
        std::stoul(r.header("content-length").empty() ? "0" : r.header("content-length"));
    if (!read_bytes(len, r.body, deadline))
        r.status = 0;
    return r;
}

HttpResponse HttpClient::open_stream(const std::string& path,
                                     const std::vector<std::string>& headers)
{
    HttpResponse r;
    const std::string t = request_text("GET", path, headers, "");
    if (fd_ < 0 || write(fd_, t.data(), t.size()) != static_cast<ssize_t>(t.size()))
        return r;
    if (!read_head(r, Clock::now() + std::chrono::seconds(20)))
        r.status = 0;
    // An error answer with a length has its body read here. For a 200 the body is left alone:
    // bytes that came with the head wait in in_ for next_chunk.
    if (r.status != 200 && r.header("content-length") != "")
        read_bytes(std::stoul(r.header("content-length")), r.body,
                   Clock::now() + std::chrono::seconds(20));
    return r;
}

// Moves one chunk's data from in_ to stream_. The last chunk (size 0), the end of the connection
// and the deadline all give false.
bool HttpClient::next_chunk(Clock::time_point deadline)
{
    std::string line;
    if (!read_line(line, deadline) || line.empty())
        return false;
    const size_t n = std::stoul(line, nullptr, 16);
    if (n == 0)
        return false;
    return read_bytes(n, stream_, deadline) && read_line(line, deadline);
}

std::optional<SseEvent> HttpClient::next_event(std::chrono::milliseconds bound)
{
    const auto deadline = Clock::now() + bound;
    for (;;) {
        // Searched before more is read, since one chunk may hold several events, and one event may
        // be spread over several chunks.
        const size_t end = stream_.find("\n\n");
        if (end != std::string::npos) {
            // Keeps the first of the two newlines so that each line in block ends in one and the
            // find below succeeds. For "id: 5\ndata: x\n\n" end is 13: block takes 14 characters
            // and 15 leave stream_.
            const std::string block = stream_.substr(0, end + 1);
            stream_.erase(0, end + 2);
            SseEvent ev;
            bool any = false;
            size_t pos = 0;
            while (pos < block.size()) {
                const size_t eol = block.find('\n', pos);
                const std::string line = block.substr(pos, eol - pos);
                pos = eol + 1;
                if (line.empty() || line[0] == ':')
                    continue;
                const size_t colon = line.find(':');
                const std::string field = line.substr(0, colon);
                std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
                if (!value.empty() && value[0] == ' ')
                    value.erase(0, 1);
                any = true;
                if (field == "id")
                    ev.id = value;
                else if (field == "event")
                    ev.event = value;
                else if (field == "data")
                    ev.data += value;
            }
            // A block of comments alone, such as a keep-alive, is no event; the loop goes on under
            // the same deadline.
            if (any)
                return ev;
            continue;
        }
        if (!next_chunk(deadline))
            return std::nullopt;
    }
}

} // namespace vt::harness
