// Requests to the legacy daemon sent back to back (pipeline.h).
#include "pipeline.h"

#include "legacy/protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vtc {
namespace {

using vt::legacy::LeReader;
using vt::legacy::LeWriter;

// Builds a whole frame: a buffer of layout.size() bytes, the 16-bit length first, then the fields.
// The length counts the entire frame, its own two bytes included. An empty string stands for a
// layout the writer could not complete, and the listings below test for it before sending.
template <typename Layout> std::string frame_of(const Layout& layout)
{
    std::string out(layout.size(), '\0');
    LeWriter w(reinterpret_cast<uint8_t*>(out.data()), out.size());
    w.u16(static_cast<unsigned>(out.size()));
    layout.write(w);
    return w.complete() ? out : std::string();
}

// A string as a caller reads it from the library's context: up to its first NUL.
std::string c_text(std::string_view s)
{
    // find gives npos when there is no NUL, which min turns into the full size; "ab\0cd" gives
    // "ab".
    return std::string(s.substr(0, std::min(s.find('\0'), s.size())));
}

// The index after which a step cannot ask (the index field is 16 bits).
constexpr size_t kStepIndexes = 0x10000;

} // namespace

LegacyPipe::LegacyPipe(const char* path, int stall_ms) : stall_ms_(stall_ms)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminating NUL must both fit, as strcpy below does not check. Returning
    // here leaves fd_ at -1, so connected() is false.
    if (std::strlen(path) >= sizeof addr.sun_path)
        return;
    std::strcpy(addr.sun_path, path);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    int rc;
    do
        rc = connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    while (rc != 0 && errno == EINTR);
    // Non-blocking only once connected: a connect to a local socket completes or fails at once.
    if (rc != 0 || fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK) != 0)
        close_fd();
}

LegacyPipe::~LegacyPipe()
{
    close_fd();
}

// Resetting fd_ makes a second call harmless: after a failed exchange the destructor cannot close
// a descriptor number that has since been reused.
void LegacyPipe::close_fd()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

// One poll loop both sends and receives, so neither side waits for the other to drain its buffer.
// payloads->size() doubles as the number of requests answered. Nothing reconnects: after one
// failure every later call returns false at once.
bool LegacyPipe::exchange(const std::vector<std::string>& requests,
                          std::vector<std::string>* payloads)
{
    payloads->clear();
    if (fd_ < 0)
        return false;
    std::string out;
    std::vector<size_t> ends; // where each request ends in out
    ends.reserve(requests.size());
    for (const auto& r : requests) {
        out += r;
        // Requests of 10, 20 and 30 bytes give ends 10, 30 and 60.
        ends.push_back(out.size());
    }
    size_t sent = 0;
    std::string in;
    size_t taken = 0; // bytes of in already split into answers
    char chunk[65536];
    auto fail = [&] {
        payloads->clear();
        close_fd();
        return false;
    };
    while (payloads->size() < requests.size()) {
        // The request bytes whose answers have arrived: with the sizes 10, 20 and 30, two answers
        // make this 30. The bytes between it and sent are those still outstanding.
        const size_t answered = payloads->empty() ? 0 : ends[payloads->size() - 1];
        const bool may_send = sent < out.size() && sent - answered < kWindow;
        // POLLOUT is asked for only when there is something to send and room in the window;
        // otherwise a writable socket would wake poll again and again while answers are awaited.
        pollfd p{fd_, static_cast<short>(POLLIN | (may_send ? POLLOUT : 0)), 0};
        // The time-out starts anew with each poll, so it limits a silence and not the length of
        // the whole exchange.
        const int n = poll(&p, 1, stall_ms_);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(); // failed, or no progress for the whole time-out
        if (may_send && (p.revents & POLLOUT)) {
            // With 10000 bytes answered and 70000 sent, 60000 are outstanding and 5536 may still
            // go. This may cut a request in two; the rest follows once answers free the window. A
            // frame's 16-bit length keeps it below kWindow, so the oldest unanswered request can
            // always be sent whole.
            const size_t room = answered + kWindow - sent;
            // MSG_NOSIGNAL turns a connection closed by the daemon into an error here instead of a
            // SIGPIPE that would end the process.
            const ssize_t w =
                send(fd_, out.data() + sent, std::min(room, out.size() - sent), MSG_NOSIGNAL);
            if (w < 0 && errno != EAGAIN && errno != EINTR)
                return fail();
            if (w > 0)
                sent += static_cast<size_t>(w);
        }
        // A hang-up or error also goes on to recv, which hands over answers still buffered before
        // it reports the end.
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        const ssize_t r = recv(fd_, chunk, sizeof chunk, 0);
        if (r == 0)
            return fail(); // the daemon closed the connection before every answer came
        if (r < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return fail();
        }
        in.append(chunk, static_cast<size_t>(r));
        // One read may hold several answers or part of one. Whole ones are split off here, and a
        // partial one stays in the buffer until more bytes come.
        while (in.size() - taken >= vt::legacy::kAnswerLengthBytes) {
            const size_t total =
                vt::legacy::answer_length(reinterpret_cast<const uint8_t*>(in.data() + taken));
            // This minimum is what lets the readers below take payload[0] without checking for an
            // empty payload.
            if (total < vt::legacy::kMinAnswer)
                return fail();
            if (in.size() - taken < total)
                break;
            if (payloads->size() == requests.size())
                return fail(); // an answer nobody asked for
            payloads->emplace_back(in, taken + vt::legacy::kAnswerLengthBytes,
                                   total - vt::legacy::kAnswerLengthBytes);
            taken += total;
        }
        if (taken == in.size()) {
            in.clear();
            taken = 0;
        }
    }
    // Bytes after the last answer: the stream is out of step, so the connection goes.
    if (taken != in.size())
        return fail();
    return true;
}

std::string param_step_request(std::string_view group, unsigned flags, unsigned index)
{
    return frame_of(vt::legacy::StepRequest{vt::legacy::kCmdParamStep, flags, group, index});
}

std::string option_request(std::string_view name, std::string_view option, unsigned flags)
{
    return frame_of(vt::legacy::OptionRequest{flags, name, option});
}

std::string history_request(unsigned long long since, unsigned most)
{
    return frame_of(vt::legacy::HistoryRequest{since, most});
}

// Needs a non-empty payload, as exchange gives. *entry is written only when the result is Entry.
StepResult read_param_step(const std::string& payload, SteppedParam* entry)
{
    // char may be signed, so the cast keeps a status above 127 from comparing as negative.
    const auto status = static_cast<uint8_t>(payload[0]);
    if (status == vt::legacy::kStatusNotFound)
        return StepResult::End;
    if (status != vt::legacy::kStatusOk)
        return StepResult::Failed;
    LeReader r(reinterpret_cast<const uint8_t*>(payload.data()) + 1, payload.size() - 1);
    vt::legacy::ParamStepAnswer a;
    if (!a.read(r))
        return StepResult::Failed;
    *entry = {c_text(a.name), c_text(a.short_name), c_text(a.extra)};
    return StepResult::Entry;
}

bool read_option(const std::string& payload, std::string* text)
{
    if (static_cast<uint8_t>(payload[0]) != vt::legacy::kStatusOk)
        return false;
    LeReader r(reinterpret_cast<const uint8_t*>(payload.data()) + 1, payload.size() - 1);
    vt::legacy::OptionAnswer a;
    if (!a.read(r))
        return false;
    *text = c_text(a.text);
    return true;
}

bool pipelined_param_listing(LegacyPipe& pipe, std::string_view group, unsigned flags,
                             size_t expected, std::vector<SteppedParam>* entries)
{
    entries->clear();
    // The library refuses a step request longer than a frame can be before sending it.
    if (param_step_request(group, flags, 0).empty())
        return false;
    size_t next = 0;
    // One step more than expected lets the end arrive in the first round: 100 expected parameters
    // ask for indexes 0 to 100, and the last answer is the end.
    size_t round = std::max<size_t>(expected + 1, 64);
    std::vector<std::string> requests, answers;
    while (next < kStepIndexes) {
        requests.clear();
        for (size_t i = next; i < std::min(next + round, kStepIndexes); ++i)
            requests.push_back(param_step_request(group, flags, static_cast<unsigned>(i)));
        if (!pipe.exchange(requests, &answers)) {
            entries->clear();
            return false;
        }
        for (const auto& a : answers) {
            SteppedParam e;
            // Answers after this one are dropped, but exchange has already read them all, so the
            // pipe stays in step for its next use.
            if (read_param_step(a, &e) != StepResult::Entry)
                return true; // the end, or the failure that ends the library's stepping too
            entries->push_back(std::move(e));
        }
        next += answers.size();
        // The first round did not reach the end, so the estimate was low and later rounds grow:
        // after indexes 0 to 63 come 64 to 1087.
        round = std::max<size_t>(round, 1024);
    }
    return true; // the index ran out, where the library's stepping ends with a failure
}

// Asks for one answer at a time, since the next request's start depends on the count in the last.
// Every break leads to the clearing at the end, so entries from earlier answers never remain
// beside a false result.
bool group_listing(LegacyPipe& pipe, std::string_view group, unsigned flags, bool with_options,
                   std::vector<ListedParam>* entries)
{
    entries->clear();
    const unsigned what = with_options ? vt::legacy::kGroupListTypeOption : 0;
    std::vector<std::string> answers;
    uint32_t first = 0;
    for (;;) {
        const std::string request =
            frame_of(vt::legacy::GroupListRequest{flags, what, first, group});
        // The order matters: the status byte is read only after the exchange succeeded with
        // exactly one answer.
        if (request.empty() || !pipe.exchange({request}, &answers) || answers.size() != 1 ||
            static_cast<uint8_t>(answers[0][0]) != vt::legacy::kStatusOk)
            break;
        const std::string& a = answers[0];
        LeReader r(reinterpret_cast<const uint8_t*>(a.data()) + 1, a.size() - 1);
        vt::legacy::GroupListHead head;
        if (!head.read(r) || head.count > r.remaining())
            break;
        bool whole = true;
        for (uint32_t i = 0; i < head.count && whole; ++i) {
            vt::legacy::GroupListEntry e;
            e.with_option = with_options;
            whole = e.read(r);
            if (whole)
                entries->push_back({{c_text(e.name), c_text(e.short_name), c_text(e.extra)},
                                    e.has_option,
                                    e.has_option ? c_text(e.option) : std::string()});
        }
        // Bytes left over mean the entries were not laid out as they were read, so even those that
        // parsed are given up.
        if (!whole || r.remaining() != 0)
            break;
        first += head.count;
        // Tested before the zero count below, so an empty group (count 0, total 0) succeeds with
        // no entries. A total of 250 sent as 100, 100 and 50 moves first to 100, 200 and 250, and
        // ends here.
        if (first >= head.total)
            return true;
        if (head.count == 0)
            break; // no progress: not as vantreld answers
    }
    entries->clear();
    return false;
}

} // namespace vtc
