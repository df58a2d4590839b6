// A vantreld started in the test sandbox on the library's fixed socket, plus a raw protocol
// client for requests the library never sends.
#pragma once

#include "harness/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vt::test {

std::string device_defs(); // examples/device.defs of the source tree

// A Daemon checks how it ended (vt::harness::ended_cleanly: status 0 after SIGTERM, no sanitizer
// report) when it is destroyed or restarted without the test having stopped it, also when it
// died meanwhile; stop() with a signal other than SIGKILL checks for a sanitizer report and
// leaves the status to its caller.
class Daemon {
  public:
    // Starts vantreld with the definition paths and state file; waits until it says READY=1 (it
    // serves: socket bound, definitions and state loaded) or ends, at most startup (scaled).
    explicit Daemon(std::vector<std::string> defs, std::string state = std::string(),
                    std::vector<std::string> extra_args = {},
                    std::chrono::milliseconds startup = vt::harness::kStartupBound);
    ~Daemon();
    // Whether it serves; else why not (its status and output, or the bound that passed).
    ::testing::AssertionResult ready() const;
    int stop(int sig = 15);
    void restart();
    pid_t pid() const { return proc_ ? proc_->pid() : -1; }
    std::string output() const { return proc_ ? proc_->output() : std::string(); }
    const std::string& state() const { return state_; }

  private:
    void launch();
    std::vector<std::string> defs_, extra_;
    std::string state_;
    std::chrono::milliseconds startup_;
    std::unique_ptr<vt::harness::Process> proc_;
    bool ready_ = false;
    std::string not_ready_; // why, when not ready_
    bool stopped_ = false;  // by the test, through stop()
};

// Little-endian frame building.
struct Frame {
    std::string bytes;
    Frame& u8(unsigned v);
    Frame& u16(unsigned v);
    Frame& str16(const std::string& s); // 16-bit length and the bytes
    Frame& raw(const std::string& s);
    std::string done() const; // with the total length in front
};

std::string get_request(const std::string& name, unsigned uid = 0, unsigned gid = 0);
std::string set_request(const std::string& name, const std::string& value, unsigned uid = 0,
                        unsigned gid = 0, unsigned sync = 0);

std::string create_request(const std::string& group, int number, const std::string& templ,
                           unsigned uid = 0, unsigned gid = 0);
std::string delete_request(const std::string& instance, unsigned uid = 0, unsigned gid = 0);

// The status byte of the answer to request, sent from a process of its own whose real and
// effective ids are uid and gid and whose supplementary groups are groups: a peer the daemon
// knows by those ids from the kernel. -1 without an answer; kNoSuchIdentity when the process
// could not take those ids (switching needs root).
inline constexpr int kNoSuchIdentity = 200;
int status_as_peer(const std::string& request, unsigned uid, unsigned gid,
                   const std::vector<unsigned>& groups = {});

class RawClient {
  public:
    explicit RawClient(const std::string& path = "/run/vantrel/vantrelsocket");
    ~RawClient();
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const std::string& bytes);
    // One response's payload (status first); false on end of stream or timeout (scaled,
    // timeouts.h, as the next one's).
    bool receive(std::string* payload, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True when the daemon closed the connection (end of stream or reset) within timeout; false
    // on a time-out or when bytes arrive instead.
    bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Sends a request and returns the payload ("" on failure).
    std::string call(const std::string& request);

  private:
    int fd_ = -1;
};

} // namespace vt::test
