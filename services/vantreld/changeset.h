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
    bool mapped = false; // a mapped name: Value the parameter, Drop and Restore the dynamic
                         // group in name with the instance in number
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
    bool mapped = false;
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

// One step of a change set on the mapped side, planned by the check and done at commit.
struct MappedStep {
    enum Kind { Set, Create, Delete } kind = Set;
    unsigned entry = 0;
    std::string name;   // Set: the parameter; Create, Delete: the dynamic group
    std::string value;  // Set: the new value
    std::string old;    // Set: the value before (unknown for a write-only one)
    std::string access; // Set: the parameter's access text, for the record
    bool masked = false;
    bool undoable = true; // false: nothing to take back (a write-only value, a set of an
                          // instance made earlier in the change set)
    int number = -1;      // Create: asked (-1: any), then made; Delete: the instance
    size_t record = 0;    // its entry in the record
    std::vector<std::pair<std::string, std::string>> values; // Delete: its values before
};

// The undo journal of a commit with mapped names, beside the state file until the commit is
// whole. Applying: every mapped write may have happened and is taken back at the next start.
// Committing: every mapped write happened; the legacy part in redo is made again at the next
// start if the state file does not hold it yet.
struct Server::Journal {
    uint64_t id = 0;
    unsigned uid = 0;
    bool committing = false;
    std::vector<UndoOp> undo;      // mapped, in the order done
    std::vector<RecordEntry> redo; // the legacy part: kind, name and new value
};

struct Token; // text.h
// One undo op as a line (or lines) of the journal or the confirm file, and back: 1 when tok
// was one (appended to undo), 0 when it is no undo line, -1 with *error when it is a bad one.
void append_undo(std::string& text, const UndoOp& op);
int parse_undo(const std::vector<Token>& tok, std::vector<UndoOp>* undo, std::string* error);

std::string journal_text(const Server::Journal& journal);
bool parse_journal(const std::string& text, Server::Journal* out, std::string* error);

// The confirm file's text for pending (nothing pending: empty) and back.
std::string pending_text(const Server::PendingCommit& pending);
bool parse_pending(const std::string& text, Server::PendingCommit* out, std::string* error);

} // namespace vtd
