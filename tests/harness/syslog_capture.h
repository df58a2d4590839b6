// Capture of system-log entries: inside the sandbox /dev/log is a datagram socket read by a
// thread of the test process, so every entry of the process, of its forked children and of the
// daemons it starts is recorded with its priority and text.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vt::harness {

struct LogEntry {
    int pri = 0;      // the whole <PRI> value: facility | priority
    int priority = 0; // pri & 7 (LOG_ERR = 3, LOG_WARNING = 4, LOG_INFO = 6)
    int facility = 0; // pri & ~7 (LOG_USER when the host chose none)
    std::string tag;  // the ident and optional [pid] before ": "
    std::string text; // the message
};

class SyslogCapture {
  public:
    static SyslogCapture& get();

    // Everything received so far, oldest first.
    std::vector<LogEntry> entries() const;
    // Entries with exactly this text.
    std::vector<LogEntry> with_text(const std::string& text) const;
    void clear();

    // Waits until every entry sent before this call has been received (a marker entry is sent
    // through the socket and awaited), so "nothing was logged" can be asserted.
    void sync();

    // Bounded waits for an entry; true when it arrived in time.
    bool wait_for(const std::string& text, int priority = -1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool wait_until(const std::function<bool(const std::vector<LogEntry>&)>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));

    SyslogCapture(const SyslogCapture&) = delete;
    SyslogCapture& operator=(const SyslogCapture&) = delete;

  private:
    SyslogCapture();
};

// Parses one datagram as the C library's syslog writes it: "<PRI>Mmm dd hh:mm:ss tag: text".
LogEntry parse_syslog_datagram(const std::string& datagram);

} // namespace vt::harness
