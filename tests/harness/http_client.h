// A small HTTP/1.1 client for the tests and benchmarks of vantrel-httpd: one TCP connection to
// loopback, requests written as given (so a test can send exactly the headers it means), answers
// read with Content-Length or chunked bodies, and an event stream read event by event.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vt::harness {

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    std::string header(const std::string& lower_name) const
    {
        auto it = headers.find(lower_name);
        return it == headers.end() ? "" : it->second;
    }
};

struct SseEvent {
    std::string id, event, data;
};

class HttpClient {
  public:
    // receive_buffer > 0: the socket's receive buffer (SO_RCVBUF) is that small, as for a
    // client on a slow link; otherwise the system's.
    explicit HttpClient(int port, int receive_buffer = 0);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    bool connected() const { return fd_ >= 0; }

    // One request on the connection (kept alive); status 0 when no answer came within bound.
    HttpResponse request(const std::string& method, const std::string& path,
                         const std::vector<std::string>& headers = {}, const std::string& body = "",
                         std::chrono::milliseconds bound = std::chrono::seconds(20));

    // An event stream: sends the request and reads the answer's head; the events then come
    // from next_event.
    HttpResponse open_stream(const std::string& path, const std::vector<std::string>& headers);
    // The next event of the stream (comments skipped); nothing when none came within bound.
    std::optional<SseEvent> next_event(std::chrono::milliseconds bound);

  private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    bool read_head(HttpResponse& r, std::chrono::steady_clock::time_point deadline);
    bool read_line(std::string& line, std::chrono::steady_clock::time_point deadline);
    bool read_bytes(size_t n, std::string& out, std::chrono::steady_clock::time_point deadline);
    // Stream body: the next piece of the chunked body.
    bool next_chunk(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::string in_;
    std::string stream_; // undelivered event text
};

} // namespace vt::harness
