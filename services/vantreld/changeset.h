// Change sets (docs/changesets.md): what an open change set holds, what a committed one needs to
// be taken back, and the record kept of each. changeset.cpp holds the server's side of them.
#pragma once

#include "server.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vtd {

// One step of an open change set, in the order sent.
struct CsEntry {
    unsigned op = 0;     // kCsSet, kCsCreate, kCsDelete, kCsExpect
    std::string name;    // set: the parameter; create: the group; delete: the instance;
                         // expect: the prefix
    std::string value;   // set: the value; create: the template
    unsigned number = 0; // create: the instance asked for
    uint64_t epoch = 0;  // expect: the token
    uint64_t seq = 0;
};

struct Server::ChangeSet {
    uint64_t id = 0;
    const Conn* owner = nullptr;
    Ident who{0, 0};          // as whom its rights are checked
    unsigned claimed_uid = 0; // the uid the begin request named
    std::vector<CsEntry> entries;
    size_t bytes = 0;
};

// What takes one step of a committed change set back: in reverse order, each restores what was
// there before.
struct UndoOp {
    enum Kind { Value, Drop, Restore } kind = Value;
    std::string name;    // Value: the parameter; Drop, Restore: the instance group
    std::string value;   // Value: the text before
    std::string encoded; // Value: its element (empty when read back from the file)
    std::string dynamic; // Restore: the dynamic group
    int number = -1;     // Restore: the instance number
    std::vector<std::pair<std::string, std::string>> values; // Restore: its values before
};

// The confirmed commit that waits for its confirm; kept in the state directory until then.
struct Server::PendingCommit {
    uint64_t id = 0;
    unsigned uid = 0;        // kernel uid of the committer: only it may confirm or cancel
    int64_t deadline_ms = 0; // wall clock (ms since 1970), so that it holds across a reboot
    unsigned seconds = 0;
    std::vector<UndoOp> undo; // in the order done
    bool rolled_back = false; // in memory; the save that makes it durable is still due
};

struct RecordEntry {
    unsigned kind = 1; // 1 set, 2 create, 3 delete
    bool masked = false;
    std::string name;
    std::string old_value;
    std::string new_value;
    std::string access; // of a set's parameter: who may read the record's values
};

struct Server::Record {
    uint64_t number = 0;
    uint64_t id = 0;
    uint64_t epoch = 0;
    uint64_t first = 0;
    uint64_t last = 0;
    int64_t time_ms = 0;
    unsigned uid = 0;
    unsigned pid = 0;
    unsigned claimed_uid = 0;
    unsigned result = 0;
    unsigned confirm_s = 0;
    std::vector<RecordEntry> entries;
};

// The confirm file's text for pending (nothing pending: empty) and back.
std::string pending_text(const Server::PendingCommit& pending);
bool parse_pending(const std::string& text, Server::PendingCommit* out, std::string* error);

} // namespace vtd
