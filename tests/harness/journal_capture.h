// Capture of native journal entries: a datagram socket of the test process shown at
// /run/systemd/journal/socket inside the sandbox (the directory is this process's own there), read
// by a thread, so that what a daemon started afterwards sends with sd_journal_send is recorded
// field by field. A daemon looks for the socket when it starts: create the capture first.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vt::harness {

// One entry: each field with its values in the order sent (a field may come more than once).
struct JournalEntry {
    std::multimap<std::string, std::string> fields;
    // The first value of name, or "" when absent.
    std::string get(const std::string& name) const;
    std::vector<std::string> all(const std::string& name) const;
};

class JournalCapture {
  public:
    JournalCapture();
    ~JournalCapture();
    JournalCapture(const JournalCapture&) = delete;
    JournalCapture& operator=(const JournalCapture&) = delete;

    bool ready() const { return fd_ >= 0; }
    // Every entry received so far, oldest first.
    std::vector<JournalEntry> entries() const;
    // Waits (bound scaled as the harness does) until at least n entries have field=value;
    // false with the entries received when they did not come in time.
    bool wait_for(const std::string& field, const std::string& value, size_t n,
                  std::chrono::milliseconds bound = std::chrono::seconds(5));

    struct State;

  private:
    int fd_ = -1;
    State* state_ = nullptr;
};

// Parses one datagram of the journal's native protocol: "NAME=value\n" lines, or "NAME\n", a
// 64-bit little-endian length, the value's bytes and "\n" for a value that may hold newlines.
// false when it is malformed.
bool parse_journal_datagram(const std::string& datagram, JournalEntry& out);

} // namespace vt::harness
