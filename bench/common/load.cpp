/*
 * Drives a server from forked client processes and merges their latencies, and speaks enough of
 * the RESP protocol to act as such a client. run_load() uses two pipes: a child writes a byte to
 * ready after its first answer, then blocks on gate until the parent closes it, which releases all
 * the children together. Each child then times its requests and writes the samples to its own
 * file, which the parent reads after reaping the children. RespClient keeps unconsumed bytes
 * between replies.
 */
#include "common/load.h"
#include "common/fd_io.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vt::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The body of client process `index`: never returns.
[[noreturn]] void client_process(int index, double seconds, const Placement& placement,
                                 const MakeClient& make, int ready_fd, int gate_fd, int out_fd)
{
    // Process 5 with three client CPUs takes entry 5 % 3 = 2. The child leaves through _exit() so
    // that it does not run exit handlers inherited from the parent.
    if (placement.pinned() &&
        !pin_to_cpu(placement.client[static_cast<size_t>(index) % placement.client.size()]))
        _exit(3);
    Request request = make(index);
    if (!request || !request())
        _exit(2);
    char c = 'r';
    if (!write_full(ready_fd, &c, 1))
        _exit(2);
    // If children kept this write end while waiting at the gate, the parent would not see EOF when
    // another child dies before reporting.
    close(ready_fd);
    // Nothing is written to the gate; the read returns 0 once the last write end is closed.
    while (read(gate_fd, &c, 1) < 0 && errno == EINTR) {
    }
    std::vector<uint32_t> latencies;
    // Room for 262144 samples up front keeps reallocation out of the early part of the timed loop.
    latencies.reserve(1 << 18);
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        const auto t0 = Clock::now();
        if (t0 >= end)
            break;
        if (!request())
            _exit(2);
        latencies.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()));
    }
    // The count goes first, so the parent knows how many 32-bit samples follow.
    const uint64_t count = latencies.size();
    const bool written = write_full(out_fd, reinterpret_cast<const char*>(&count), sizeof count) &&
                         write_full(out_fd, reinterpret_cast<const char*>(latencies.data()),
                                    latencies.size() * sizeof(uint32_t));
    _exit(written ? 0 : 2);
}

} // namespace

LoadResult run_load(int n, double seconds, const Placement& placement, const MakeClient& make)
{
    LoadResult result;
    // Each process's figures go to a file of its own: a pipe of its own would fill while the
    // parent waits for the others.
    char dir[] = "/tmp/vantrel-load-XXXXXX";
    if (!mkdtemp(dir))
        return result;
    int ready[2], gate[2];
    if (pipe(ready) != 0)
        return result;
    if (pipe(gate) != 0) {
        close(ready[0]);
        close(ready[1]);
        return result;
    }
    std::fflush(nullptr); // nothing buffered is written twice by the children
    std::vector<pid_t> pids;
    std::vector<std::string> files;
    for (int i = 0; i < n; ++i) {
        files.push_back(std::string(dir) + "/" + std::to_string(i));
        const int out = open(files.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0)
            break;
        const pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            // The child's copy of the gate's write end has to go, or its own read of the gate
            // would never end.
            close(gate[1]);
            client_process(i, seconds, placement, make, ready[1], gate[0], out);
        }
        close(out);
        // A failed fork leaves fewer pids than n, so the run fails, but the children already
        // started are still released and reaped below.
        if (pid < 0)
            break;
        pids.push_back(pid);
    }
    close(ready[1]);
    close(gate[0]);
    // Every process connected and answered once (or one of them gave up: EOF) before the start.
    std::string got(pids.size(), '\0');
    const bool all_ready =
        pids.size() == static_cast<size_t>(n) && read_full(ready[0], got.data(), got.size());
    close(ready[0]);
    close(gate[1]); // the start: every gate read ends
    bool ok = all_ready;
    for (pid_t pid : pids) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::vector<uint32_t> all;
    for (const std::string& file : files) {
        // After a failure the remaining files are not read but still unlinked, since rmdir() needs
        // an empty directory.
        FILE* f = ok ? std::fopen(file.c_str(), "rb") : nullptr;
        uint64_t count = 0;
        if (f && std::fread(&count, sizeof count, 1, f) == 1 && count < (1u << 30)) {
            const size_t at = all.size();
            all.resize(at + count);
            ok = std::fread(all.data() + at, sizeof(uint32_t), count, f) == count;
        } else {
            ok = false;
        }
        if (f)
            std::fclose(f);
        unlink(file.c_str());
    }
    rmdir(dir);
    if (!ok || all.empty())
        return result;
    std::sort(all.begin(), all.end());
    result.ok = true;
    result.rps = static_cast<double>(all.size()) / seconds;
    // Of 1000 sorted samples this takes index 990; dividing nanoseconds by 1e6 gives milliseconds.
    result.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1e6;
    return result;
}

RespClient::RespClient(const std::string& socket_path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminator must fit; otherwise fd_ stays -1 and command() returns false.
    if (socket_path.size() >= sizeof addr.sun_path)
        return;
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

RespClient::~RespClient()
{
    if (fd_ >= 0)
        close(fd_);
}

// The words GET and k become *2\r\n$3\r\nGET\r\n$1\r\nk\r\n. Lengths count bytes, so a word may
// itself contain line ends.
std::string RespClient::encode(std::initializer_list<std::string> words)
{
    // Appended piece by piece: GCC 12 warns falsely about "*" + std::string at -O3.
    std::string wire = "*";
    wire += std::to_string(words.size());
    wire += "\r\n";
    for (const std::string& w : words) {
        wire += '$';
        wire += std::to_string(w.size());
        wire += "\r\n";
        wire += w;
        wire += "\r\n";
    }
    return wire;
}

bool RespClient::command(const std::string& wire, std::string* reply)
{
    return fd_ >= 0 && write_full(fd_, wire.data(), wire.size()) && read_reply(reply);
}

// One reply of the two types the load sends for: "+text\r\n" and "$len\r\ncontent\r\n".
bool RespClient::read_reply(std::string* reply)
{
    for (;;) {
        const size_t eol = in_.find("\r\n");
        if (eol != std::string::npos) {
            if (in_[0] == '+') {
                reply->assign(in_, 1, eol - 1);
                in_.erase(0, eol + 2);
                return true;
            }
            if (in_[0] != '$')
                return false; // an error reply, or a type never asked for
            char* endp = nullptr;
            const long len = std::strtol(in_.c_str() + 1, &endp, 10);
            if (endp != in_.c_str() + eol || len < 0 || len > (1 << 20))
                return false; // a nil, or a length out of reason
            // For $5\r\nhello\r\n eol is 2 and total is 2 + 2 + 5 + 2 = 11. With fewer bytes
            // buffered nothing is consumed, and the header is parsed again after the next read.
            const size_t total = eol + 2 + static_cast<size_t>(len) + 2;
            if (in_.size() >= total) {
                reply->assign(in_, eol + 2, static_cast<size_t>(len));
                in_.erase(0, total);
                return true;
            }
        }
        char buf[4096];
        const ssize_t r = read(fd_, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        in_.append(buf, static_cast<size_t>(r));
    }
}

} // namespace vt::bench
