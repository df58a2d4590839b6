// Requests to the legacy daemon sent back to back, for listings of many entries.
//
// The library keeps one request on the wire at a time (its global lock, its one connection),
// so a listing of N parameters with their types and "type" options costs it 2N round trips.
// The client asks the same requests, in the same format (legacy/protocol.h), on a connection of
// its own, sending the next ones while the answers of the first are still coming: the daemon
// answers a connection's requests in order, so answer i belongs to request i. At most kWindow
// bytes of requests are ahead of their answers, so neither side's buffers grow with the listing.
//
// Anything unexpected (no connection, the daemon closing it, a frame too short to hold a
// status, no progress within the time-out) fails the whole exchange and gives no answers; the
// caller then asks the library, one request at a time, as it did before. The connection is
// never the library's: a half-done exchange here cannot leave an answer behind for it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vtc {

class LegacyPipe {
  public:
    // Bytes of requests sent ahead of their answers at most.
    static constexpr size_t kWindow = 64 * 1024;
    // How long the daemon may go without taking a request or giving an answer: the library's
    // reply time-out.
    static constexpr int kStallMs = 25000;

    // Connects to the daemon's socket at path, once, without waiting for a daemon to appear.
    explicit LegacyPipe(const char* path, int stall_ms = kStallMs);
    ~LegacyPipe();
    LegacyPipe(const LegacyPipe&) = delete;
    LegacyPipe& operator=(const LegacyPipe&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Sends every request (whole frames) and returns the answers' payloads (the status byte
    // first) in order. False, with payloads empty and the connection closed, on any failure.
    bool exchange(const std::vector<std::string>& requests, std::vector<std::string>* payloads);

  private:
    void close_fd();
    int fd_ = -1;
    int stall_ms_;
};

// The request frames of the library's stepped parameter listing (command 3) and of its option
// request (command 4), byte for byte as the library builds them.
std::string param_step_request(std::string_view group, unsigned flags, unsigned index);
std::string option_request(std::string_view name, std::string_view option, unsigned flags);
// The history request (command 14): the records numbered since on, at most most of them.
std::string history_request(unsigned long long since, unsigned most);

// One entry of a parameter listing as the library's step stores it in its context: each string
// as the caller reads it (up to its first NUL).
struct SteppedParam {
    std::string name;
    std::string short_name;
    std::string extra;
};

// What a step's answer means for the listing, as legacy_cli_getParamInGroup takes it.
enum class StepResult {
    Entry,  // an entry (stored in *entry)
    End,    // the end of the listing (status 16)
    Failed, // another status, or an answer that claims more than it carries
};
StepResult read_param_step(const std::string& payload, SteppedParam* entry);

// The text of an option answer as legacy_cli_getParamOption returns it (up to its first NUL);
// false when it returns none.
bool read_option(const std::string& payload, std::string* text);

// The parameters of group, as stepping the library's listing from index 0 gives them until its
// end, its first failure or the end of the 16-bit index, asked on pipe in rounds of at least
// expected + 1 steps. False when the pipe failed (entries empty).
bool pipelined_param_listing(LegacyPipe& pipe, std::string_view group, unsigned flags,
                             size_t expected, std::vector<SteppedParam>* entries);

// One parameter of vantreld's group listing (command 16): what a step gives, and its "type"
// option as an option request gives it (has_option false: none, or not asked).
struct ListedParam {
    SteppedParam step;
    bool has_option = false;
    std::string option;
};

// The parameters of group in vantreld's own request (command 16), as many answers as the group
// needs, with their "type" options when with_options. False when the daemon does not answer it
// as vantreld does (another daemon, a failure, an answer that does not add up; entries empty):
// the caller then steps through the listing instead.
bool group_listing(LegacyPipe& pipe, std::string_view group, unsigned flags, bool with_options,
                   std::vector<ListedParam>* entries);

} // namespace vtc
