// Change sets (docs/changesets.md): several sets, creates and deletes under one id, checked
// together and applied all or nothing.
//
// The event loop is one thread, so a change set applied in one handler is isolated by itself:
// commit applies every entry to the live store in memory, and on the first fault of any kind
// takes every applied entry back before anything else runs; nothing was saved, published or
// answered meanwhile. A validate is the same apply, always taken back. Only a whole change set
// is saved, once, durably (the state file's write, fsync and rename), and only then are its
// events published and its record kept. A confirmed commit first writes what takes it back to
// the confirm file beside the state file (again write, fsync, rename): whatever moment the
// daemon is killed at, the state file is entirely before or entirely after, and the confirm file
// rolls back whichever it is.
#include "changeset.h"

#include "dlog.h"
#include "files.h"
#include "mapped.h"
#include "text.h"
#include "watch.h"

#include "contract/writeonly.h"

#include <vantrel/auth.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vtd {

using namespace vt::legacy;

namespace {

// The mode passed to allowed() beside an access string. A set asks for write on the parameter, a
// create or delete asks for its mode on the dynamic group, and on_history asks for read before it
// shows a set entry.
enum AccessMode : unsigned { kModeRead = 0, kModeWrite = 1, kModeCreate = 2, kModeDelete = 3 };

// Monotonic time for the timers of this run (journal_due_ms_, confirm_due_ms_), which a change of
// the wall clock does not move. Its zero point does not survive a reboot, so a time meant for a
// file has to come from wall_ms().
int64_t mono_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Wall clock time, for what must still mean something after a restart: the deadline in the confirm
// file and the time of a record. restore_pending() turns such a deadline back into monotonic time.
int64_t wall_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// True when key is prefix itself or lies below it. The character after the prefix must be a dot:
// "root.a.b" is under "root.a" because key[6] is '.', and "root.ab" is not. Both sides have to be
// store keys, since the comparison is byte by byte.
bool key_under(const std::string& key, const std::string& prefix)
{
    if (prefix == "root")
        return true;
    return key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
           (key.size() == prefix.size() || key[prefix.size()] == '.');
}

bool masked_param(const Param& p)
{
    auto it = p.options.find("type");
    return it != p.options.end() && vt::contract::is_writeonly_type(it->second.c_str());
}

// Returns a random id that is not 0, which parse_pending() refuses as an id. When getrandom gives
// fewer than eight bytes, the wall clock shifted by 16 bits and mixed with the pid stands in; the
// loop runs again if the result is 0.
uint64_t new_id()
{
    uint64_t id = 0;
    while (id == 0)
        if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id))
            id = (static_cast<uint64_t>(wall_ms()) << 16) ^ static_cast<uint64_t>(getpid());
    return id;
}

std::string confirm_path_of(const std::string& state_path)
{
    return state_path + ".confirm";
}

// Writes text to path durably: a fresh temporary file, fsync, rename, fsync of the directory.
bool write_durably(const std::string& path, const std::string& text, std::string* error)
{
    const std::string tmp = path + ".tmp";
    // A temporary file left by a killed run has to go first, because O_EXCL below refuses a name
    // that exists. Finding none is the usual case.
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        *error = "cannot remove " + tmp + ": " + std::strerror(errno);
        return false;
    }
    Fd file(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        *error = "cannot open " + tmp + ": " + std::strerror(errno);
        return false;
    }
    // The bytes must be on disk before the rename, or a power loss could leave the final name on a
    // file without its content. The error text is built before unlink, which may change errno.
    if (!write_all(file.get(), text) || fsync(file.get()) != 0) {
        *error = "cannot write " + tmp + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    file.reset();
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        *error = "cannot rename " + tmp + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    // The rename is an entry in the directory, so the directory is synced as well; without that
    // the old file could be back after a power loss.
    fsync_dir_of(path);
    return true;
}

// A file that is already gone counts as removed, so callers need not know whether it was ever
// written. The directory is synced because a journal or confirm file that came back after a power
// loss would be acted on at the next start.
bool remove_durably(const std::string& path, std::string* error)
{
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        *error = "cannot remove " + path + ": " + std::strerror(errno);
        return false;
    }
    fsync_dir_of(path);
    return true;
}

// Collects the faults of one request, encoded for the answer as they arrive. The texts are copied
// into body_ at once, so the views passed to add() need to live no longer than the call.
class Faults {
  public:
    void add(unsigned entry, unsigned status, std::string_view name, std::string_view message)
    {
        if (status == kStatusConflict)
            ++conflicts_;
        // Faults past the limit are counted but not encoded, so the client learns the full number.
        // Conflicts are counted above this check, which keeps only_conflicts() right when some
        // faults were left out.
        if (count_++ >= kChangeSetMaxFaults)
            return;
        ChangeSetFault f{entry, status, name, message};
        std::string bytes(f.size(), '\0');
        LeWriter w(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
        f.write(w);
        body_ += bytes;
    }
    size_t count() const { return count_; }
    // Tells a commit that lost a race, answered kStatusConflict, from one with some other fault,
    // answered kStatusFaults. One fault of another kind is enough to make it false, and so is
    // having no fault.
    bool only_conflicts() const { return count_ > 0 && conflicts_ == count_; }
    // u32 faults in all, u16 n, n faults.
    std::string answer() const
    {
        WatchBody head;
        head.u32(static_cast<uint32_t>(count_))
            .u16(static_cast<unsigned>(std::min(count_, kChangeSetMaxFaults)));
        return head.bytes() + body_;
    }

  private:
    size_t count_ = 0;
    size_t conflicts_ = 0;
    std::string body_;
};

} // namespace

// What cs_apply() gathers from one change set. The legacy entries have already happened in the
// store, with undo holding what takes them back in the order they were done; the mapped ones are
// only planned. MappedStep::record is an index into entries, so entries must not be reordered or
// shortened before the mapped steps have run.
struct Server::Applied {
    Ident who{0, 0};
    bool accept = false; // kCommitAcceptIrreversible
    Faults faults;
    std::vector<MappedStep> mapped;
    std::vector<std::string> made; // mapped instances the change set makes ("group#n")
    std::vector<UndoOp> undo;
    std::vector<Change> changes;
    std::vector<RecordEntry> entries;
};

// ---- the confirm file -----------------------------------------------------------------------
//
//   pending ID UID DEADLINE_MS SECONDS
//   the undo lines of journal.cpp (value, drop, restore, with; mvalue, mdrop, mrestore)
//   end

std::string pending_text(const Server::PendingCommit& p)
{
    std::string t = "# vantreld: a confirmed commit waiting for its confirm. Written by the "
                    "daemon.\n";
    t += "pending " + std::to_string(p.id) + " " + std::to_string(p.uid) + " " +
         std::to_string(p.deadline_ms) + " " + std::to_string(p.seconds) + "\n";
    // The operations stand in the order they were done, and the roll-back walks them from the end,
    // so the order in the file matters.
    for (const UndoOp& op : p.undo)
        append_undo(t, op);
    // Marks the file as complete: parse_pending() refuses a text without this line, and also one
    // with anything but blank lines after it.
    t += "end\n";
    return t;
}

// Builds the commit in a local value and moves it to out at the very end, so on false out is as it
// was. The first line with tokens must be the pending line; after it come undo lines up to the end
// line.
bool parse_pending(const std::string& text, Server::PendingCommit* out, std::string* error)
{
    Server::PendingCommit p;
    bool head = false, ended = false;
    size_t pos = 0;
    int line_no = 0;
    // Callers pass *error itself as what. That works because the right side is built in full
    // before it is assigned.
    auto fail = [&](const std::string& what) {
        *error = "line " + std::to_string(line_no) + ": " + what;
        return false;
    };
    // strtoull alone would take leading blanks and a sign, so the text must be digits only. Twenty
    // digits is the length of the largest 64-bit value, 18446744073709551615; a larger number of
    // the same length is caught by errno.
    auto number = [](const std::string& s, uint64_t* v) {
        if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos)
            return false;
        errno = 0;
        char* end = nullptr;
        *v = std::strtoull(s.c_str(), &end, 10);
        return errno == 0 && *end == '\0';
    };
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            return fail("the last line has no end");
        std::string_view line(text.data() + pos, nl - pos);
        pos = nl + 1;
        ++line_no;
        std::vector<Token> tok;
        if (!tokenize(line, &tok, error))
            return fail(*error);
        if (tok.empty())
            continue;
        if (ended)
            return fail("text after end");
        const std::string& w = tok[0].text;
        if (!head) {
            uint64_t id = 0, uid = 0, deadline = 0, secs = 0;
            // Five tokens are needed: "pending 42 1000 90000 60" is id 42, uid 1000, a deadline at
            // 90000 ms and 60 seconds. The bounds come before the casts below, which would
            // otherwise cut a uid down to 32 bits or turn a huge deadline negative.
            if (!tok[0].is("pending") || tok.size() != 5 || !number(tok[1].text, &id) ||
                !number(tok[2].text, &uid) || !number(tok[3].text, &deadline) ||
                !number(tok[4].text, &secs) || id == 0 || uid > 0xFFFFFFFFu ||
                deadline > uint64_t(INT64_MAX) || secs > kConfirmMaxSeconds)
                return fail("a pending line was expected");
            p.id = id;
            p.uid = static_cast<unsigned>(uid);
            p.deadline_ms = static_cast<int64_t>(deadline);
            p.seconds = static_cast<unsigned>(secs);
            head = true;
            continue;
        }
        if (tok[0].is("end") && tok.size() == 1) {
            ended = true;
            continue;
        }
        // Below 0 is an undo line that is broken, with its reason in error; 0 is a line that is no
        // undo line, which has no place here.
        const int r = parse_undo(tok, &p.undo, error);
        if (r < 0)
            return fail(*error);
        if (r == 0)
            return fail("unknown line " + w);
    }
    if (!head || !ended)
        return fail("the file is not whole");
    *out = std::move(p);
    return true;
}

// ---- applying -------------------------------------------------------------------------------

UndoOp Server::capture_instance(const Group& inst)
{
    // Must run before the instance is deleted, as it copies the values out of the live parameters.
    // Together with the dynamic group's name and the number they are what undo_in_memory() needs
    // to make the instance again.
    UndoOp op;
    op.kind = UndoOp::Restore;
    op.name = inst.name;
    if (const Group* dyn = store_.group_by_key(inst.dynamic_key))
        op.dynamic = dyn->name;
    op.number = inst.number;
    if (const auto* list = store_.params_of(inst.name))
        for (const Param* p : *list)
            op.values.emplace_back(p->name, p->value);
    return op;
}

// Takes the operations back from the last to the first. For a parameter set from 1 to 2 and then
// to 3, the undo list holds 1, 2; walking backwards writes 2 and then 1, the value before both. An
// operation that fails is logged and the rest still run. Nothing is published or saved here: that
// is left to the caller.
void Server::undo_in_memory(const std::vector<UndoOp>& undo)
{
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
        const UndoOp& op = *it;
        switch (op.kind) {
        case UndoOp::Value:
            if (Param* p = store_.find_param(op.name)) {
                // With an encoded form at hand, value and encoding go back together exactly as
                // cs_apply() copied them, without passing through set_value().
                if (!op.encoded.empty()) {
                    p->value = op.value;
                    p->encoded = op.encoded;
                } else if (!store_.set_value(*p, op.value)) {
                    logmsg(LOG_ERR, "Cannot restore %s to its value before", op.name.c_str());
                }
            }
            break;
        case UndoOp::Drop:
            if (Group* g = store_.find_group(op.name); g && g->instance)
                store_.delete_instance(*g);
            break;
        case UndoOp::Restore: {
            Group* dyn = store_.find_group(op.dynamic);
            std::string made;
            // An instance that is already there is not made again, only its values are written.
            // Otherwise it has to be made under its old number, since the names in op.values
            // contain it.
            if (!store_.find_group(op.name) &&
                (!dyn || store_.create_instance(*dyn, op.number, &made) != kStatusOk)) {
                logmsg(LOG_ERR, "Cannot make %s again", op.name.c_str());
                break;
            }
            for (const auto& [name, value] : op.values)
                if (Param* p = store_.find_param(name); p && !store_.set_value(*p, value))
                    logmsg(LOG_ERR, "Cannot restore %s to its value before", name.c_str());
            break;
        }
        }
    }
}

// Walks the ring from the newest event and stops at the first one the token has already seen. A
// set counts when its parameter is under the prefix. A create or delete counts in both directions:
// a token on one parameter of an instance is outdated by the deletion of the whole instance, which
// lies above the prefix.
bool Server::changed_since(const std::string& prefix_key, uint64_t seq) const
{
    for (auto it = ring_.rbegin(); it != ring_.rend() && (*it)->seq > seq; ++it) {
        const Change& ch = **it;
        if (ch.kind == kWatchSet
                ? key_under(ch.param.key, prefix_key)
                : key_under(ch.instance_key, prefix_key) || key_under(prefix_key, ch.instance_key))
            return true;
    }
    return false;
}

// Applies the entries in order to the live store, so a later entry sees what an earlier one did:
// an instance made by one can be set by the next. A fault does not end the loop, which lets one
// answer list the faults of several entries. Nothing is taken back here; the caller has to run
// undo_in_memory() on out.undo for a validate or when there are faults.
void Server::cs_apply(const ChangeSet& cs, Applied& out)
{
    out.who = cs.who;
    for (size_t i = 0; i < cs.entries.size(); ++i) {
        const CsEntry& e = cs.entries[i];
        const unsigned n = static_cast<unsigned>(i);
        switch (e.op) {
        case kCsSet: {
            if (cs_check_mapped(e, n, out.accept, out))
                break;
            Param* p = store_.find_param(e.name);
            if (!p) {
                out.faults.add(n, kStatusNotFound, e.name, "no such parameter");
                break;
            }
            if (!allowed(out.who, kModeWrite, p->access)) {
                out.faults.add(n, kStatusRefused, p->name, "not allowed to write");
                break;
            }
            if (p->constant) {
                out.faults.add(n, kStatusSetRefused, p->name, "a constant");
                break;
            }
            // The value and its encoded form are copied before set_value() replaces them. The
            // operation joins out.undo only after the set has worked and changed something.
            UndoOp op;
            op.name = p->name;
            op.value = p->value;
            op.encoded = p->encoded;
            std::string why;
            if (!store_.set_value(*p, e.value, &why)) {
                out.faults.add(n, kStatusValueRefused, p->name, why);
                break;
            }
            // Compares what the store now holds with what it held before, not with the text that
            // was asked for.
            if (p->value == op.value)
                break; // no change: nothing to take back, no event
            out.changes.push_back(set_change(*p, op.value));
            // The kind in a record entry is 1 for a set, 2 for a create and 3 for a delete;
            // redo_legacy(), keep_record() and on_history() rely on these numbers.
            out.entries.push_back({1, masked_param(*p), p->name, op.value, p->value, p->access});
            out.undo.push_back(std::move(op));
            break;
        }
        case kCsCreate: {
            if (cs_check_mapped(e, n, out.accept, out))
                break;
            // For a create, the entry's value carries the template name, as cs_add() stored it.
            // Both the dynamic group and its template must match, or the entry is answered as not
            // found.
            Group* dyn = store_.dynamic_for_create(e.name);
            if (!dyn || dyn->templ != e.value) {
                out.faults.add(n, kStatusNotFound, e.name, "no such dynamic group and template");
                break;
            }
            if (!allowed(out.who, kModeCreate, dyn->access)) {
                out.faults.add(n, kStatusRefused, dyn->name, "not allowed to create");
                break;
            }
            std::string made;
            const Status st = store_.create_instance(*dyn, static_cast<int16_t>(e.number), &made);
            if (st != kStatusOk) {
                out.faults.add(n, st, dyn->name, "no such instance can be made");
                break;
            }
            // The store gives back just the last part of the name, such as "I3", so the full name
            // is put together here. The undo, the event and the record all use the full one.
            const std::string instance = dyn->name + "." + made;
            out.changes.push_back(create_change(instance));
            out.entries.push_back({2, false, instance, "", "", ""});
            UndoOp op;
            op.kind = UndoOp::Drop;
            op.name = instance;
            out.undo.push_back(std::move(op));
            break;
        }
        case kCsDelete: {
            if (cs_check_mapped(e, n, out.accept, out))
                break;
            Group* g = store_.find_group(e.name);
            if (!g) {
                out.faults.add(n, kStatusNotFound, e.name, "no such instance");
                break;
            }
            if (!g->instance) {
                out.faults.add(n, kStatusFailed, g->name, "not an instance");
                break;
            }
            // The right to delete hangs on the dynamic group the instance was made from, not on
            // the instance. Without such a group allowed() is asked with an empty access string.
            Group* dyn = store_.group_by_key(g->dynamic_key);
            if (!allowed(out.who, kModeDelete, dyn ? dyn->access : std::string())) {
                out.faults.add(n, kStatusRefused, g->name, "not allowed to delete");
                break;
            }
            // The values and the name are copied first, because g must not be used once
            // delete_instance() has run.
            UndoOp op = capture_instance(*g);
            const std::string instance = g->name;
            if (store_.delete_instance(*g) != kStatusOk) {
                out.faults.add(n, kStatusFailed, instance, "cannot delete");
                break;
            }
            out.changes.push_back(delete_change(instance));
            out.entries.push_back({3, false, instance, "", "", ""});
            out.undo.push_back(std::move(op));
            break;
        }
        case kCsExpect: {
            // An entry without a name expects the whole tree to be unchanged. The change set's own
            // sets are not in the ring yet, so they cannot trip an expect that follows them.
            const std::string key = e.name.empty() ? std::string("root") : Store::key_of(e.name);
            // The oldest event still known. With events 11 to 20 in the ring, a token at 10 is
            // good, as 10 + 1 is not below 11; a token at 9 is refused, because event 10 is gone
            // and may have touched the name. With an empty ring and seq_ at 20, oldest is 21 and
            // just a token at 20 passes.
            const uint64_t oldest = ring_.empty() ? seq_ + 1 : ring_.front()->seq;
            if (e.epoch != epoch_)
                out.faults.add(n, kStatusConflict, e.name, "the token is of another run");
            else if (e.seq > seq_)
                out.faults.add(n, kStatusConflict, e.name, "the token is ahead of the daemon");
            else if (e.seq + 1 < oldest)
                out.faults.add(n, kStatusConflict, e.name, "the token is older than the ring");
            else if (changed_since(key, e.seq))
                out.faults.add(n, kStatusConflict, e.name, "changed since the token");
            break;
        }
        default:
            out.faults.add(n, kStatusFailed, e.name, "unknown entry");
        }
    }
}

// ---- the mapped side ------------------------------------------------------------------------
//
// A mapped entry is checked by reading (the value before, the instances there are) and never
// by writing. At commit the mapped steps run first, in order, each one's undo durable in the
// journal before it is tried; the legacy part follows in memory and is saved last. Nothing
// isolates the mapped side: another client may read (or write) a mapped value meanwhile.

namespace {

std::string made_key(const std::string& group, int number)
{
    return group + "#" + std::to_string(number);
}

// The name of a mapped instance: its dynamic group's name and its number ("root.Cam.I3").
std::string instance_name(const std::string& group, int number)
{
    return group + std::to_string(number);
}

} // namespace

// Returns false when no mapping has the name, and the caller goes on with the store. True means
// the entry is dealt with: refused with a fault, found to change nothing, or planned as a step in
// out.mapped with its record entry in out.entries. Access is checked before the service is asked
// for anything.
bool Server::cs_check_mapped(const CsEntry& e, unsigned n, bool accept, Applied& out)
{
    using mapped::Target;
    std::string why;
    if (e.op == kCsSet) {
        const Target t = mapped::param(e.name);
        if (t.kind == Target::None)
            return false;
        if (!allowed(out.who, kModeWrite, t.access)) {
            out.faults.add(n, kStatusRefused, e.name, "not allowed to write");
            return true;
        }
        if (t.kind == Target::InstanceParam && t.instance < 0) {
            out.faults.add(n, kStatusNotFound, e.name, "no such instance");
            return true;
        }
        if (!mapped::value_fits(e.name, e.value, &why)) {
            out.faults.add(n, kStatusValueRefused, e.name, why);
            return true;
        }
        MappedStep step;
        step.kind = MappedStep::Set;
        step.entry = n;
        step.name = e.name;
        step.value = e.value;
        step.access = t.access;
        step.masked = t.writeonly;
        // The parameter belongs to an instance that an earlier entry of this change set creates
        // under a given number. It does not exist in the service yet, so there is no value to
        // read. An instance created under any number is not in out.made, as its number is unknown
        // until the commit.
        const bool fresh = t.kind == Target::InstanceParam &&
                           std::find(out.made.begin(), out.made.end(),
                                     made_key(t.group, t.instance)) != out.made.end();
        if (t.writeonly) {
            if (!accept) {
                out.faults.add(n, kStatusSetRefused, e.name,
                               "write-only: its value before cannot be read, so the set cannot "
                               "be taken back (accepted only as irreversible)");
                return true;
            }
            step.undoable = false;
        } else if (fresh) {
            step.undoable = false; // the instance's drop takes it back
        } else if (!mapped::read(e.name, &step.old, &why)) {
            out.faults.add(n, kStatusNotFound, e.name, why);
            return true;
        } else if (step.old == e.value) {
            return true; // no change
        }
        // The index has to be taken before the entry is pushed. The commit uses it to find the
        // record entry of a step again.
        step.record = out.entries.size();
        out.entries.push_back({1, t.writeonly, e.name, step.old, e.value, t.access, true});
        out.mapped.push_back(std::move(step));
        return true;
    }
    const bool del = e.op == kCsDelete;
    const Target t = mapped::group(e.name, del);
    if (t.kind == Target::None)
        return false;
    if (!allowed(out.who, del ? kModeDelete : kModeCreate, t.access)) {
        out.faults.add(n, kStatusRefused, e.name,
                       del ? "not allowed to delete" : "not allowed to create");
        return true;
    }
    // The instances the service has now. Since mapped entries are merely planned at this stage,
    // creates from earlier in this change set are not among them, which is why the create branch
    // also looks in out.made.
    std::vector<int> there;
    if (!mapped::instances(t.group, &there, &why)) {
        out.faults.add(n, kStatusNotFound, e.name, why);
        return true;
    }
    MappedStep step;
    step.entry = n;
    step.name = t.group;
    if (del) {
        step.kind = MappedStep::Delete;
        step.number = t.instance;
        if (std::find(there.begin(), there.end(), t.instance) == there.end()) {
            out.faults.add(n, kStatusNotFound, e.name, "no such instance");
            return true;
        }
        // Restoring the instance writes back the values that were read, and write-only ones cannot
        // be read. So the client has to accept the loss with its commit; a validate, which carries
        // no such flag, reports the fault.
        if (!t.writeonly_params.empty() && !accept) {
            out.faults.add(n, kStatusSetRefused, e.name,
                           "holds write-only values, which cannot be made again (accepted only "
                           "as irreversible)");
            return true;
        }
        // Read while the instance still exists: these values are what the undo of the delete
        // writes into the instance it makes again.
        if (!mapped::instance_values(t.group, t.instance, &step.values, &why)) {
            out.faults.add(n, kStatusNotFound, e.name, why);
            return true;
        }
        step.record = out.entries.size();
        out.entries.push_back({3, false, instance_name(t.group, t.instance), "", "", "", true});
    } else {
        step.kind = MappedStep::Create;
        // -1 leaves the choice of the number to the service. The commit fills in the real one once
        // the create has answered, and until then the step has no undo that could be written down.
        step.number = e.number == kAnyInstance ? -1 : static_cast<int>(e.number);
        if (step.number >= 0 &&
            (std::find(there.begin(), there.end(), step.number) != there.end() ||
             std::find(out.made.begin(), out.made.end(), made_key(t.group, step.number)) !=
                 out.made.end())) {
            out.faults.add(n, kStatusCreateRefused, e.name, "the instance exists");
            return true;
        }
        if (step.number >= 0)
            out.made.push_back(made_key(t.group, step.number));
        // The record's name is known once the service has made it.
        step.record = out.entries.size();
        out.entries.push_back({2, false, t.group, "", "", "", true});
    }
    out.mapped.push_back(std::move(step));
    return true;
}

// Replaces the whole journal file, so the one on disk is either the previous journal or this one,
// never a mixture.
bool Server::write_journal(const Journal& j)
{
    std::string error;
    if (!write_durably(config_.state_path + ".journal", journal_text(j), &error)) {
        logmsg(LOG_ERR, "Cannot write the undo journal: %s", error.c_str());
        return false;
    }
    return true;
}

// Takes back the mapped operations of a list from the last to the first and passes over the legacy
// ones, which undo_in_memory() handles. A failure does not end the loop. The result pairs a name
// with a reason for what is still to be taken back; empty means the journal may go.
std::vector<std::pair<std::string, std::string>>
Server::undo_mapped(const std::vector<UndoOp>& undo)
{
    std::vector<std::pair<std::string, std::string>> failed;
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
        const UndoOp& op = *it;
        if (!op.mapped)
            continue;
        std::string why;
        switch (op.kind) {
        case UndoOp::Value:
            if (!mapped::write(op.name, op.value, &why))
                failed.emplace_back(op.name, why);
            break;
        case UndoOp::Drop:
        case UndoOp::Restore: {
            // Each is done only when still due, so that the undo may run again after a crash.
            std::vector<int> there;
            if (!mapped::instances(op.name, &there, &why)) {
                failed.emplace_back(instance_name(op.name, op.number), why);
                break;
            }
            const bool present = std::find(there.begin(), there.end(), op.number) != there.end();
            if (op.kind == UndoOp::Drop) {
                if (present && !mapped::remove(op.name, op.number, &why))
                    failed.emplace_back(instance_name(op.name, op.number), why);
                break;
            }
            int made = -1;
            // The expression after the comma sets the reason and yields true, so an instance made
            // under another number counts as a failure. If 3 was asked for and the service made 4,
            // the values to restore would still name instance 3.
            if (!present && (!mapped::create(op.name, op.number, &made, &why) ||
                             (made != op.number && (why = "made as another number", true)))) {
                failed.emplace_back(instance_name(op.name, op.number), why);
                break;
            }
            // The values are written even when the instance was already there: an earlier attempt
            // may have made it and then stopped before writing them.
            for (const auto& [name, value] : op.values)
                if (!mapped::write(name, value, &why))
                    failed.emplace_back(name, why);
            break;
        }
        }
    }
    // Taken back only once the service has saved it: else a service that keeps its values in
    // memory comes back after a crash with what the undo was to take away.
    std::string why;
    // Without a mapped operation the services are not asked to save. When saving fails, the mapped
    // operations are all reported as failed, so the caller keeps the journal and the whole undo
    // runs again.
    const bool any =
        std::any_of(undo.begin(), undo.end(), [](const UndoOp& op) { return op.mapped; });
    if (failed.empty() && any && !mapped::sync(&why))
        for (auto it = undo.rbegin(); it != undo.rend(); ++it)
            if (it->mapped)
                failed.emplace_back(it->kind == UndoOp::Value ? it->name
                                                              : instance_name(it->name, it->number),
                                    "not saved by the service: " + why);
    for (const auto& [name, why] : failed)
        logmsg(LOG_ERR, "Cannot take back the mapped write of %s: %s", name.c_str(), why.c_str());
    return failed;
}

// Tries once more to take back the writes in journal_. While journal_ is set, a change set with a
// mapped step is answered kStatusUndoFailed. After a failure the next try is due in a second.
void Server::retry_journal()
{
    if (!journal_)
        return;
    const auto failed = undo_mapped(journal_->undo);
    if (!failed.empty()) {
        journal_due_ms_ = mono_ms() + 1000;
        return;
    }
    std::string error;
    // The file goes before journal_ is cleared. If it cannot be removed, journal_ stays and the
    // undo is repeated with the removal, so that memory and disk agree on whether something is
    // left to do.
    if (!remove_durably(config_.state_path + ".journal", &error)) {
        logmsg(LOG_ERR, "Cannot remove the undo journal: %s", error.c_str());
        journal_due_ms_ = mono_ms() + 1000;
        return;
    }
    logmsg(LOG_NOTICE, "Change set %016llx: its mapped writes are taken back",
           static_cast<unsigned long long>(journal_->id));
    journal_.reset();
    journal_due_ms_ = -1;
}

// Makes the legacy part of a commit again from names and new values alone. The state file may hold
// the change already, so each kind looks first: a set is skipped when the value is there, a create
// when the instance exists, a delete when it is gone.
void Server::redo_legacy(const std::vector<RecordEntry>& redo)
{
    for (const RecordEntry& e : redo) {
        if (e.kind == 1) {
            Param* p = store_.find_param(e.name);
            if (!p || (p->value != e.new_value && !store_.set_value(*p, e.new_value)))
                logmsg(LOG_ERR, "Cannot make the set of %s again", e.name.c_str());
        } else if (e.kind == 2) {
            if (store_.find_group(e.name))
                continue;
            // "root.Slot.I3": the dynamic group root.Slot, instance 3.
            const size_t dot = e.name.rfind('.');
            // In "root.Slot.I3" the last dot is at 9 and the last character that is no digit, the
            // I, at 10. So substr(0, 9) is the dynamic group "root.Slot" and substr(11) is "3".
            const size_t digits = e.name.find_last_not_of("0123456789");
            Group* dyn = dot == std::string::npos || digits == std::string::npos
                             ? nullptr
                             : store_.dynamic_for_create(e.name.substr(0, dot));
            long number = -1;
            std::string made;
            if (!dyn || !parse_int(e.name.substr(digits + 1), 0, 1000000, &number) ||
                store_.create_instance(*dyn, static_cast<int16_t>(number), &made) != kStatusOk)
                logmsg(LOG_ERR, "Cannot make %s again", e.name.c_str());
        } else if (Group* g = store_.find_group(e.name); g && g->instance) {
            store_.delete_instance(*g);
        }
    }
    store_.set_dirty();
}

// Deals at startup with a journal left by a commit that did not end. What happens depends on its
// committing flag: set, the commit is carried through to its end; not set, its mapped writes are
// taken back. Without a file there is nothing to do.
void Server::restore_journal()
{
    const std::string path = config_.state_path + ".journal";
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    std::string text, error;
    auto j = std::make_unique<Journal>();
    // A journal that cannot be read or parsed is moved aside rather than deleted, which keeps it
    // for a person to look at and frees the name for the journal of the next change set.
    if (!read_regular(path, &text, &error) || !parse_journal(text, j.get(), &error)) {
        const std::string aside = path + ".corrupt";
        std::rename(path.c_str(), aside.c_str());
        logmsg(LOG_ERR, "Undo journal %s is unreadable (%s); kept as %s", path.c_str(),
               error.c_str(), aside.c_str());
        return;
    }
    if (j->committing) {
        // Every mapped write happened: the legacy part is made again (the state file may hold
        // it already) and saved.
        redo_legacy(j->redo);
        // The state has to be saved before the journal is removed, as the journal is the one other
        // place that has the legacy part. When the save fails, the file stays where it is.
        if (!persist()) {
            logmsg(LOG_ERR, "Change set %016llx: its legacy part cannot be saved",
                   static_cast<unsigned long long>(j->id));
            return;
        }
        if (!remove_durably(path, &error))
            logmsg(LOG_ERR, "Cannot remove the undo journal: %s", error.c_str());
        logmsg(LOG_NOTICE, "Change set %016llx: its commit is completed",
               static_cast<unsigned long long>(j->id));
        return;
    }
    logmsg(LOG_NOTICE,
           "Change set %016llx was cut off while applying: taking back its mapped "
           "writes",
           static_cast<unsigned long long>(j->id));
    journal_ = std::move(j);
    retry_journal();
}

// ---- requests -------------------------------------------------------------------------------

bool Server::on_subscribe_with_markers(Conn& c, Body body)
{
    // The flags byte follows the version, uid and gid; the rest is the watch's own.
    const unsigned char* p = body.here();
    // The flag is only looked at, not consumed: on_subscribe() gets the body from its beginning
    // and parses it itself. More than five bytes must remain, because the flags are the byte at
    // index 5, after one byte of version and two each of uid and gid.
    const bool markers = body.remaining() > 5 && (p[5] & kWatchChangeSets);
    if (!on_subscribe(c, body))
        return false;
    // A connection goes on the marker list only if on_subscribe() left it with a subscription.
    if (markers && c.sub)
        marker_subscribers_.push_back(&c);
    return true;
}

// Forgets the open change sets and the marker subscription of a connection. Both are held by plain
// pointers to it, so this has to run before the connection is destroyed. A pending confirmed
// commit is left alone: it belongs to a uid, not to a connection, and can be confirmed over
// another one.
void Server::drop_change_sets(const Conn& c)
{
    for (auto it = change_sets_.begin(); it != change_sets_.end();)
        it = it->second->owner == &c ? change_sets_.erase(it) : std::next(it);
    marker_subscribers_.erase(
        std::remove(marker_subscribers_.begin(), marker_subscribers_.end(), &c),
        marker_subscribers_.end());
}

// Reads the head and hands the request to its handler. False is for a body that does not have the
// form its operation needs; a request that is well formed but cannot be granted gets a reply with
// a status.
bool Server::on_change_set(Conn& c, Body body)
{
    ChangeSetHead head;
    if (!head.read(body) || head.op >= kChangeSetOpCount)
        return false;
    if (head.op == kCsBegin) {
        uint16_t uid = 0, gid = 0;
        if (!body.u16(uid) || !body.u16(gid) || body.remaining() != 0)
            return false;
        size_t open = 0;
        for (const auto& [id, cs] : change_sets_)
            open += cs->owner == &c;
        if (open >= kChangeSetsPerConnection)
            return reply(c, kStatusFailed);
        auto cs = std::make_unique<ChangeSet>();
        cs->id = new_id();
        cs->owner = &c;
        // Two identities are kept: who is what the access checks of the entries use, and
        // claimed_uid goes into the record beside the uid of the connection.
        cs->who = identity(c, uid, gid);
        cs->claimed_uid = uid;
        const uint64_t id = cs->id;
        change_sets_.emplace(id, std::move(cs));
        WatchBody answer;
        answer.u64(id);
        return reply(c, kStatusOk, answer.bytes());
    }
    // These two come before the lookup because their id may be that of a pending commit, which is
    // no longer in change_sets_ and may have been made over another connection.
    if (head.op == kCsConfirm || head.op == kCsCancel) {
        if (body.remaining() != 0)
            return false;
        return head.op == kCsConfirm ? cs_confirm(c, head.id) : cs_cancel(c, head.id);
    }
    auto it = change_sets_.find(head.id);
    // Another connection's change set is as unknown as one that never was.
    if (it == change_sets_.end() || it->second->owner != &c)
        return reply(c, kStatusNotFound);
    ChangeSet& cs = *it->second;
    if (head.op == kCsValidate || head.op == kCsCommit)
        return cs_validate_or_commit(c, cs, head.op == kCsCommit, body);
    return cs_add(c, cs, head.op, body);
}

// Takes one entry into the change set. Just its form and the size limits are checked here; whether
// the name exists and the value fits is found out at validate or commit. The second string is the
// value of a set or the template of a create.
bool Server::cs_add(Conn& c, ChangeSet& cs, unsigned op, Body body)
{
    CsEntry e;
    e.op = op;
    std::string_view a, b;
    uint16_t number = 0;
    bool ok = false;
    switch (op) {
    case kCsSet:
        ok = body.string16(a) && body.string16(b);
        break;
    case kCsCreate:
        ok = body.string16(a) && body.u16(number) && body.string16(b);
        break;
    case kCsDelete:
        ok = body.string16(a);
        break;
    case kCsExpect:
        ok = body.string16(a) && body.u64(e.epoch) && body.u64(e.seq);
        break;
    }
    if (!ok || body.remaining() != 0)
        return false;
    // The byte limit counts names and values together. An entry over a limit is refused and the
    // change set stays open as it was.
    if (cs.entries.size() >= kChangeSetMaxEntries ||
        cs.bytes + a.size() + b.size() > kChangeSetMaxBytes)
        return reply(c, kStatusFailed);
    // The views point into the request body, so their text is copied into the entry, which
    // outlives the request.
    e.name.assign(a);
    e.value.assign(b);
    e.number = number;
    cs.bytes += a.size() + b.size();
    cs.entries.push_back(std::move(e));
    return reply(c, kStatusOk);
}

// A validate leaves the change set open, while a commit that gets as far as cs_apply() ends it,
// whatever comes of it. The order of a commit is: memory, journal, mapped steps and their saving,
// confirm file, journal marked committing, state file, then events, record and answer. A failure
// on the way takes back what came before it.
bool Server::cs_validate_or_commit(Conn& c, ChangeSet& cs, bool commit, Body body)
{
    uint8_t flags = 0;
    uint32_t seconds = 0;
    if (commit && (!body.u8(flags) || !body.u32(seconds)))
        return false;
    if (body.remaining() != 0)
        return false;
    const bool confirmed = commit && (flags & kCommitConfirmed);
    // Zero seconds asks for the configured default, which then has to pass the same upper limit as
    // a value from the client.
    if (confirmed && seconds == 0)
        seconds = config_.confirm_default_s;
    if (seconds > kConfirmMaxSeconds)
        return reply(c, kStatusFailed);
    // There is one pending commit at a time. The uid that made it may extend it with another
    // confirmed commit; a different uid has to wait until it is settled.
    if (confirmed && pending_ && pending_->uid != c.uid)
        return reply(c, kStatusPending);

    // Which names are mapped is read from the mapping files as they are now: a change of them
    // since the last change set is loaded first (one scan of the two directories otherwise).
    if (mapped::refresh())
        logmsg(LOG_INFO, "The mapping files changed: read again");
    // The store may already hold unsaved changes from elsewhere. take_back clears the dirty mark
    // only when the store was clean before this request; otherwise those changes would be taken
    // for saved.
    const bool was_dirty = store_.dirty();
    Applied applied;
    // The flag comes with a commit only, so a validate reports a fault for each entry that could
    // not be taken back.
    applied.accept = commit && (flags & kCommitAcceptIrreversible);
    cs_apply(cs, applied);
    const auto take_back = [&] {
        undo_in_memory(applied.undo);
        if (!was_dirty)
            store_.clear_dirty();
    };
    if (!applied.mapped.empty() && journal_) {
        // One journal at a time: an earlier change set's mapped writes are still to take back.
        take_back();
        Faults f;
        f.add(applied.mapped.front().entry, kStatusUndoFailed, applied.mapped.front().name,
              "an earlier change set's mapped writes are still being taken back");
        if (commit)
            change_sets_.erase(cs.id);
        return reply(c, kStatusUndoFailed, f.answer());
    }
    if (!commit || applied.faults.count() > 0) {
        take_back();
        if (!commit)
            return reply(c, kStatusOk, applied.faults.answer());
        const uint8_t st = applied.faults.only_conflicts() ? kStatusConflict : kStatusFaults;
        const std::string answer = applied.faults.answer();
        change_sets_.erase(cs.id); // a refused commit ends its change set; nothing is armed
        return reply(c, st, answer);
    }
    // cs refers into change_sets_ and is destroyed by the erase, so what is needed later is copied
    // out first.
    const uint64_t id = cs.id;
    const unsigned claimed = cs.claimed_uid;
    change_sets_.erase(id);

    // The mapped side first, each step's undo durable before it is tried.
    Journal journal;
    journal.id = id;
    journal.uid = static_cast<unsigned>(c.uid);
    // journal.undo lists the steps before they are tried; this list grows with those that were. An
    // abort takes back what is in here, so steps not yet reached cost no call to a service.
    std::vector<UndoOp> done; // the undo of the mapped steps done, in order
    const auto undo_of = [](const MappedStep& step) {
        UndoOp op;
        op.mapped = true;
        op.name = step.name;
        op.number = step.number;
        if (step.kind == MappedStep::Set) {
            op.kind = UndoOp::Value;
            op.value = step.old;
        } else if (step.kind == MappedStep::Create) {
            op.kind = UndoOp::Drop;
        } else {
            op.kind = UndoOp::Restore;
            op.values = step.values;
        }
        return op;
    };
    const std::string journal_path = config_.state_path + ".journal";
    // Takes back what the mapped side did, then the legacy part in memory: the answer to a
    // commit that failed at a mapped step (or after), with the fault that ended it.
    const auto abort_commit = [&](Faults faults, unsigned entry) {
        auto failed = undo_mapped(done);
        take_back();
        // A first sequence one above the last stands for an empty range: with seq_ at 20 the
        // marker says 21 to 20 and 0 events.
        send_marker(id, kCsAborted, seq_ + 1, seq_, 0, &c);
        if (failed.empty()) {
            std::string error;
            if (!remove_durably(journal_path, &error))
                logmsg(LOG_ERR, "Cannot remove the undo journal: %s", error.c_str());
            return reply(c, kStatusFaults, faults.answer());
        }
        for (const auto& [name, why] : failed)
            faults.add(entry, kStatusUndoFailed, name, "not taken back: " + why);
        // What could not be taken back now is left to retry_journal(), first due in a second. The
        // file stays on disk, so that a restart in the meantime carries on with it.
        journal_ = std::make_unique<Journal>(journal);
        journal_->committing = false;
        journal_due_ms_ = mono_ms() + 1000;
        return reply(c, kStatusUndoFailed, faults.answer());
    };
    if (!applied.mapped.empty()) {
        // A create under any number is left out, since its drop needs the number; it is added as
        // soon as the service has answered. Steps that are not undoable have no entry at all.
        for (const MappedStep& step : applied.mapped)
            if (step.undoable && (step.kind != MappedStep::Create || step.number >= 0))
                journal.undo.push_back(undo_of(step));
        // The legacy entries go in with name and new value, which is what redo_legacy() uses.
        // Mapped ones are not needed: the journal is marked committing after the mapped writes are
        // done and saved.
        for (const RecordEntry& e : applied.entries)
            if (!e.mapped)
                journal.redo.push_back({e.kind, false, e.name, "", e.new_value, ""});
        // No mapped step has been tried yet, so taking back the part in memory is enough.
        if (!write_journal(journal)) {
            take_back();
            return reply(c, kStatusFailed);
        }
    }
    for (MappedStep& step : applied.mapped) {
        std::string why;
        bool ok = false;
        uint8_t status = kStatusFailed;
        std::string name = step.name;
        switch (step.kind) {
        case MappedStep::Set:
            ok = mapped::write(step.name, step.value, &why);
            break;
        case MappedStep::Create: {
            int made = -1;
            status = kStatusCreateRefused;
            ok = mapped::create(step.name, step.number, &made, &why);
            if (ok && step.number < 0) {
                // Its number is known now: its drop goes into the journal before anything else.
                step.number = made;
                journal.undo.push_back(undo_of(step));
                // The step already has its number at this point. If the journal cannot be written,
                // the failure branch below therefore still puts the drop of the new instance into
                // done, and abort_commit removes it.
                if (!write_journal(journal)) {
                    ok = false;
                    why = "the undo journal cannot be written";
                }
            }
            if (ok)
                applied.entries[step.record].name = instance_name(step.name, made);
            break;
        }
        case MappedStep::Delete:
            name = instance_name(step.name, step.number);
            ok = mapped::remove(step.name, step.number, &why);
            break;
        }
        if (!ok) {
            // A write whose answer was lost may still have happened: it is taken back too
            // (which changes nothing when it did not).
            if (step.undoable && (step.kind != MappedStep::Create || step.number >= 0))
                done.push_back(undo_of(step));
            Faults f;
            f.add(step.entry, status, name, why);
            return abort_commit(std::move(f), step.entry);
        }
        if (step.undoable)
            done.push_back(undo_of(step));
    }

    // The mapped writes are saved by their services before the commit point: a service that
    // keeps its values in memory until its sync method would otherwise lose them in a crash
    // after the commit counted them as done.
    if (!applied.mapped.empty()) {
        std::string why;
        if (!mapped::sync(&why)) {
            Faults f;
            f.add(0, kStatusFailed, "", "the mapped writes cannot be saved: " + why);
            return abort_commit(std::move(f), 0);
        }
    }

    // A confirmed commit: what takes it back is durable before the change is.
    std::unique_ptr<PendingCommit> before;
    // The id the client gets. If commit 5 is pending and a confirmed commit with id 9 extends it,
    // the answer, the marker and the record all say 5, and one confirm of 5 settles both.
    uint64_t result_id = id;
    if (confirmed) {
        auto next = std::make_unique<PendingCommit>();
        if (pending_) {
            // Extends the pending one (its id, and the values from before it), as NETCONF does.
            *next = *pending_;
            before = std::make_unique<PendingCommit>(*pending_);
        } else {
            next->id = id;
            next->uid = static_cast<unsigned>(c.uid);
        }
        next->seconds = seconds;
        // The deadline counts from now, so extending a pending commit replaces its old deadline.
        // It is wall clock time because it goes into the confirm file.
        next->deadline_ms = wall_ms() + int64_t(seconds) * 1000;
        // Appended behind the operations of an extended commit. The roll-back starts at the end,
        // so it takes back the newest change first and finishes with the values from before the
        // first commit.
        for (const UndoOp& op : done)
            next->undo.push_back(op);
        for (const UndoOp& op : applied.undo)
            next->undo.push_back(op);
        result_id = next->id;
        // write_pending() writes what pending_ holds, so it has to be in place before the call.
        // When the write fails, before goes back: the earlier pending commit, or null if there was
        // none.
        pending_ = std::move(next);
        if (!write_pending()) {
            pending_ = std::move(before);
            if (!applied.mapped.empty()) {
                Faults f;
                f.add(0, kStatusFailed, "", "the confirm file cannot be written");
                return abort_commit(std::move(f), 0);
            }
            take_back();
            return reply(c, kStatusFailed);
        }
    }
    // The commit point of a change set with mapped names: the journal says committing, and a
    // start after a crash completes the legacy part instead of taking the mapped one back.
    bool failed = false;
    if (!applied.mapped.empty()) {
        // The flag is set for this one write. It is cleared at once so that an abort, which writes
        // or copies the same journal, says applying again.
        journal.committing = true;
        failed = !write_journal(journal);
        journal.committing = false;
    }
    // A change set with mapped names alone leaves a clean store clean, and then there is no state
    // file to write.
    if (!failed && store_.dirty() && !persist())
        failed = true;
    if (failed) {
        // Brings the confirm file back to the earlier pending commit, or removes it when there was
        // none. Left as it was, it would later roll back a change that never came into force.
        if (confirmed) {
            pending_ = std::move(before);
            write_pending();
        }
        if (!applied.mapped.empty()) {
            write_journal(journal); // back to applying while the mapped writes are taken back
            Faults f;
            f.add(0, kStatusFailed, "", "the state cannot be saved");
            return abort_commit(std::move(f), 0);
        }
        take_back();
        return reply(c, kStatusFailed);
    }
    if (!applied.mapped.empty()) {
        std::string error;
        if (!remove_durably(journal_path, &error))
            logmsg(LOG_ERR, "Cannot remove the undo journal: %s", error.c_str());
    }
    // A plain commit leaves the timer of a commit that is already pending as it is.
    if (confirmed)
        confirm_due_ms_ = mono_ms() + int64_t(seconds) * 1000;

    // With seq_ at 20 and three changes the events are 21 to 23. Mapped steps add no events of
    // their own here, so a change set of mapped names gets an empty range and 0 events.
    const uint64_t first = seq_ + 1;
    const uint32_t events = static_cast<uint32_t>(applied.changes.size());
    for (Change& ch : applied.changes)
        publish(std::move(ch), &c);
    send_marker(result_id, kCsCommitted, first, seq_, events, &c);

    Record r;
    r.id = result_id;
    r.epoch = epoch_;
    r.first = first;
    r.last = seq_;
    r.uid = static_cast<unsigned>(c.uid);
    r.pid = static_cast<unsigned>(c.pid);
    r.claimed_uid = claimed;
    r.result = kCsCommitted;
    r.confirm_s = confirmed ? seconds : 0;
    r.entries = std::move(applied.entries);
    CommitAnswer answer;
    answer.id = result_id;
    answer.epoch = epoch_;
    answer.first = first;
    answer.last = seq_;
    // The entries have been moved into the record, and keep_record() returns the number under
    // which on_history() can find it.
    answer.record = keep_record(std::move(r));
    answer.confirm_left = confirmed ? seconds : 0;
    std::string bytes(answer.size(), '\0');
    LeWriter w(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
    answer.write(w);
    return reply(c, kStatusOk, bytes);
}

// Makes the confirm file agree with pending_: written when it is set, removed when it is null.
// Callers change pending_ first and put the old one back if this fails.
bool Server::write_pending()
{
    std::string error;
    const std::string path = confirm_path_of(config_.state_path);
    const bool ok = pending_ ? write_durably(path, pending_text(*pending_), &error)
                             : remove_durably(path, &error);
    if (!ok)
        logmsg(LOG_ERR, "Cannot keep the pending confirmed commit: %s", error.c_str());
    return ok;
}

// Makes a pending commit final. The change itself was saved at its commit, so all that is left is
// to remove the confirm file and stop the timer. A commit that is already rolled back, and just
// waits for the state to be saved, can no longer be confirmed.
bool Server::cs_confirm(Conn& c, uint64_t id)
{
    if (!pending_ || pending_->id != id || pending_->rolled_back)
        return reply(c, kStatusNotFound);
    if (pending_->uid != c.uid)
        return reply(c, kStatusRefused);
    // With pending_ empty, write_pending() removes the file. If that fails the commit stays
    // pending with its timer running, because a file left behind would roll it back after a
    // restart.
    std::unique_ptr<PendingCommit> was = std::move(pending_);
    if (!write_pending()) {
        pending_ = std::move(was);
        return reply(c, kStatusFailed);
    }
    confirm_due_ms_ = -1;
    Record r;
    r.id = id;
    r.epoch = epoch_;
    r.first = seq_ + 1;
    r.last = seq_;
    r.uid = static_cast<unsigned>(c.uid);
    r.pid = static_cast<unsigned>(c.pid);
    r.claimed_uid = static_cast<unsigned>(c.uid);
    r.result = kCsConfirmed;
    keep_record(std::move(r));
    return reply(c, kStatusOk);
}

// Cancel has two meanings. An open change set of this connection is simply dropped, as nothing of
// it was applied. Otherwise the id must be that of the pending commit, which is rolled back now
// instead of at its deadline, for the uid that made it.
bool Server::cs_cancel(Conn& c, uint64_t id)
{
    auto it = change_sets_.find(id);
    if (it != change_sets_.end() && it->second->owner == &c) {
        change_sets_.erase(it);
        return reply(c, kStatusOk);
    }
    if (!pending_ || pending_->id != id || pending_->rolled_back)
        return reply(c, kStatusNotFound);
    if (pending_->uid != c.uid)
        return reply(c, kStatusRefused);
    roll_back_pending("cancelled");
    // pending_ still being set means that the state could not be saved. The roll-back has happened
    // in memory by then, and its saving is tried again by the timer.
    return reply(c, pending_ ? kStatusFailed : kStatusOk);
}

// Works in two stages so that it can be called again. The first call takes the change back,
// publishes the events, keeps the record and sets rolled_back. A later call, after a failed save,
// goes straight to saving the state and removing the confirm file.
void Server::roll_back_pending(const char* why)
{
    if (!pending_)
        return;
    PendingCommit& p = *pending_;
    if (!p.rolled_back) {
        // What the roll-back changes, for the watch and the record.
        std::vector<Change> changes;
        std::vector<RecordEntry> entries;
        std::vector<UndoOp> mapped_undo;
        for (auto it = p.undo.rbegin(); it != p.undo.rend(); ++it) {
            const UndoOp& op = *it;
            if (op.mapped) {
                // The loop runs from the newest operation to the oldest, so inserting at the front
                // restores the original order: 3, 2, 1 becomes 1, 2, 3. undo_mapped() walks it
                // backwards itself.
                mapped_undo.insert(mapped_undo.begin(), op);
                if (op.kind == UndoOp::Value) {
                    std::string now, why;
                    mapped::read(op.name, &now, &why);
                    entries.push_back({1, false, op.name, now, op.value, "", true});
                } else {
                    // The record tells what the roll-back does: taking back a create is entered as
                    // a delete, and taking back a delete as a create.
                    entries.push_back({op.kind == UndoOp::Drop ? 3u : 2u, false,
                                       instance_name(op.name, op.number), "", "", "", true});
                }
                continue;
            }
            if (op.kind == UndoOp::Value) {
                Param* prm = store_.find_param(op.name);
                if (!prm)
                    continue;
                // Operations are undone one by one so that the value before and after can be
                // compared. After a restart the state file may be from before the change; then
                // nothing differs, and neither an event nor a record entry is made.
                const std::string old = prm->value;
                undo_in_memory({op});
                if (prm->value != old) {
                    changes.push_back(set_change(*prm, old));
                    entries.push_back(
                        {1, masked_param(*prm), prm->name, old, prm->value, prm->access});
                }
            } else if (op.kind == UndoOp::Drop) {
                if (!store_.find_group(op.name))
                    continue;
                undo_in_memory({op});
                changes.push_back(delete_change(op.name));
                entries.push_back({3, false, op.name, "", "", ""});
            } else {
                if (store_.find_group(op.name))
                    continue;
                undo_in_memory({op});
                if (Group* g = store_.find_group(op.name)) {
                    changes.push_back(create_change(g->name));
                    entries.push_back({2, false, g->name, "", "", ""});
                }
            }
        }
        if (!mapped_undo.empty()) {
            // The mapped part goes through the journal: taken back now, or retried while
            // valstashd does not take it (and again at the next start).
            if (!journal_) {
                // If a journal from another change set is still open, the operations join it at
                // the end and are thus the first to be taken back.
                journal_ = std::make_unique<Journal>();
                journal_->id = p.id;
                journal_->uid = p.uid;
            }
            for (UndoOp& op : mapped_undo)
                journal_->undo.push_back(std::move(op));
            write_journal(*journal_);
            retry_journal();
        }
        // Set before the save is tried, so that a retry does not publish the events or keep the
        // record a second time.
        p.rolled_back = true;
        store_.set_dirty();
        const uint64_t first = seq_ + 1;
        const uint32_t events = static_cast<uint32_t>(changes.size());
        for (Change& ch : changes)
            publish(std::move(ch), nullptr);
        send_marker(p.id, kCsRolledBack, first, seq_, events, nullptr);
        Record r;
        r.id = p.id;
        r.epoch = epoch_;
        r.first = first;
        r.last = seq_;
        r.uid = p.uid;
        r.claimed_uid = p.uid;
        r.result = kCsRolledBack;
        r.confirm_s = p.seconds;
        r.entries = std::move(entries);
        keep_record(std::move(r));
        logmsg(LOG_NOTICE, "Confirmed commit %016llx rolled back: %s",
               static_cast<unsigned long long>(p.id), why);
    }
    // The confirm file goes only once the state without the change is durable.
    if (!persist() || (pending_.reset(), !write_pending())) {
        if (!pending_)
            return; // the state is saved; the stale file rolls back nothing new at a restart
        confirm_due_ms_ = mono_ms() + 1000; // retried
        return;
    }
    confirm_due_ms_ = -1;
}

// Takes up a confirmed commit that was pending when the daemon stopped. True means there was none,
// or it is armed again, or it was rolled back and saved; false means the file was unreadable and
// moved aside, or the roll-back could not be saved.
bool Server::restore_pending()
{
    const std::string path = confirm_path_of(config_.state_path);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return true;
    std::string text, error;
    auto p = std::make_unique<PendingCommit>();
    if (!read_regular(path, &text, &error) || !parse_pending(text, p.get(), &error)) {
        const std::string aside = path + ".corrupt";
        std::rename(path.c_str(), aside.c_str());
        logmsg(LOG_ERR, "Confirm file %s is unreadable (%s); kept as %s", path.c_str(),
               error.c_str(), aside.c_str());
        return false;
    }
    pending_ = std::move(p);
    // The time the daemon was down counts: a deadline at 90000 ms read at 60000 leaves 30000,
    // which is then armed on the monotonic clock. Zero or less rolls back at once.
    const int64_t left = pending_->deadline_ms - wall_ms();
    if (left <= 0) {
        roll_back_pending("its deadline passed while the daemon was stopped");
        return !pending_;
    }
    confirm_due_ms_ = mono_ms() + left;
    logmsg(LOG_INFO, "Confirmed commit %016llx pending: rolled back in %lld ms unless confirmed",
           static_cast<unsigned long long>(pending_->id), static_cast<long long>(left));
    return true;
}

// ---- watch markers and records --------------------------------------------------------------

void Server::send_marker(uint64_t id, unsigned result, uint64_t first, uint64_t last,
                         uint32_t events, const Conn* writer)
{
    // Sends the marker that closes a change set to the connections that asked for markers. A
    // writer gives the marker its origin; the roll-back passes null, as no client is behind it.
    if (marker_subscribers_.empty())
        return;
    WatchPending e;
    e.kind = kWatchChangeSet;
    e.first = first;
    e.last = last;
    e.merged = 1;
    if (writer)
        e.origin = {static_cast<uint32_t>(writer->uid), static_cast<uint32_t>(writer->pid),
                    writer->tag};
    WatchBody b;
    b.u64(id).u8(result).u32(events);
    e.body = b.bytes();
    WatchBody frame_body;
    frame_body.origin(e.origin);
    const std::string frame =
        watch_frame({kWatchChangeSet, epoch_, first, last}, frame_body.bytes() + e.body);
    // The change set's events are offered after the committer's answer as a rule; a marker
    // closes them, so they go to the subscribers first.
    offer_published();
    // A copy is walked, so that a connection leaving the list while the loop runs does not upset
    // the iteration.
    const std::vector<const Conn*> targets = marker_subscribers_;
    for (const Conn* t : targets) {
        auto it = conns_.find(t->fd);
        if (it == conns_.end() || it->second.get() != t || t->closed || !t->sub)
            continue;
        Conn& s = *it->second;
        Subscriber& sub = *s.sub;
        if (sub.gap)
            continue; // the snapshot after the gap stands for it
        // The marker goes straight into the output when no events are queued before it, else it
        // would overtake them. Only unsent bytes count against the limit: with 5000 in the buffer
        // and 4000 sent, 1000 do.
        if (sub.pending.empty() && s.out.size() - s.out_off < config_.watch_output) {
            s.out += frame;
        } else if (sub.pending.size() < config_.watch_queue) {
            sub.pending.push_back(e); // after the events it closes
        } else {
            continue; // the next set overflows the queue into a gap, which says it all
        }
        // As publish does: sent now unless the subscriber has not taken what it was sent (its
        // next EPOLLOUT edge sends the rest). A subscription is always armed for EPOLLOUT, so
        // waiting for that edge alone kept the marker of a change set without events of this
        // daemon (its names all mapped) until some later event.
        if (!sub.unread && !flush_output(s))
            continue;
        enforce_limits(s);
    }
}

// Gives the record its number and time, logs it, masks it and puts it into the history. It takes
// the record by value, since masking overwrites the entries. The returned number is valid even if
// the history keeps nothing.
uint64_t Server::keep_record(Record r)
{
    r.number = next_record_++;
    r.time_ms = wall_ms();
    static const char* const kResults[] = {"", "committed", "rolled back", "confirmed"};
    std::string what;
    for (const RecordEntry& e : r.entries) {
        // Bounds the log line of a large change set. The length is checked before an entry is
        // added, so the last one may take the text past 2000 bytes; the record itself keeps its
        // full list.
        if (what.size() > 2000) {
            what += " ...";
            break;
        }
        what += what.empty() ? "" : ", ";
        if (e.kind == 1)
            what += e.name + ": " +
                    quote(e.masked ? std::string(vt::contract::kWriteOnlyMask) : e.old_value) +
                    " -> " +
                    quote(e.masked ? std::string(vt::contract::kWriteOnlyMask) : e.new_value);
        else
            what += (e.kind == 2 ? "create " : "delete ") + e.name;
    }
    char line[256];
    std::snprintf(line, sizeof line,
                  "Change set %016llx %s: uid %u pid %u (claimed uid %u), record %llu, epoch "
                  "%016llx sequence %llu-%llu",
                  static_cast<unsigned long long>(r.id), r.result < 4 ? kResults[r.result] : "?",
                  r.uid, r.pid, r.claimed_uid, static_cast<unsigned long long>(r.number),
                  static_cast<unsigned long long>(r.epoch),
                  static_cast<unsigned long long>(r.first),
                  static_cast<unsigned long long>(r.last));
    std::string message = line;
    if (!what.empty())
        message += "; " + what;
    // The journal gets the record as fields too: the uid and pid the kernel gave for the
    // committer's connection (the journal's own _UID and _PID are the daemon's), the uid it
    // claimed beside them, and one VANTREL_CHANGE per entry, write-only values masked.
    LogFields fields;
    if (log_to_journal()) {
        const auto hex = [](uint64_t v) {
            char buf[24];
            std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
            return std::string(buf);
        };
        std::string names;
        fields = {{"VANTREL_CHANGESET_ID", hex(r.id)},
                  {"VANTREL_RECORD", std::to_string(r.number)},
                  {"VANTREL_RESULT", r.result < 4 ? kResults[r.result] : "?"},
                  {"VANTREL_UID", std::to_string(r.uid)},
                  {"VANTREL_PID", std::to_string(r.pid)},
                  {"VANTREL_CLAIMED_UID", std::to_string(r.claimed_uid)},
                  {"VANTREL_EPOCH", hex(r.epoch)},
                  {"VANTREL_FIRST", std::to_string(r.first)},
                  {"VANTREL_LAST", std::to_string(r.last)},
                  {"VANTREL_CONFIRM_SECONDS", std::to_string(r.confirm_s)}};
        for (const RecordEntry& e : r.entries) {
            names += (names.empty() ? "" : " ") + e.name;
            const std::string mask = vt::contract::kWriteOnlyMask;
            fields.emplace_back("VANTREL_CHANGE",
                                e.kind == 1
                                    ? "set " + e.name + " " + quote(e.masked ? mask : e.old_value) +
                                          " -> " + quote(e.masked ? mask : e.new_value)
                                    : (e.kind == 2 ? "create " : "delete ") + e.name);
        }
        fields.emplace_back("VANTREL_NAMES", names);
    }
    log_with_fields(LOG_NOTICE, message, fields);
    // A record holds write-only values masked, never in clear.
    for (RecordEntry& e : r.entries)
        if (e.masked)
            e.old_value = e.new_value = vt::contract::kWriteOnlyMask;
    // Copied out before r is moved, and returned after the loop below may already have dropped the
    // record: with a history size of 0 it is removed at once.
    const uint64_t number = r.number;
    history_.push_back(std::make_unique<Record>(std::move(r)));
    while (history_.size() > config_.history)
        history_.pop_front();
    return number;
}

// Answers the kept records from number since on. Access is judged by the uid and gid of the
// connection.
bool Server::on_history(Conn& c, Body body)
{
    HistoryRequest req;
    if (!read_request(body, req))
        return false;
    const Ident who{static_cast<unsigned>(c.uid), static_cast<unsigned>(c.gid)};
    const uint64_t oldest = history_.empty() ? next_record_ : history_.front()->number;
    // True when records the client asked for are gone: with 5 to 9 kept, since 3 gives a gap and
    // since 5 does not. Since 0 asks for whatever there is, so nothing can be missing.
    const bool gap = req.since != 0 && req.since < oldest;
    WatchBody out;
    std::string records;
    unsigned n = 0;
    // Zero means no limit of the client's own; 0xFFFF is the most the u16 count in the answer can
    // carry.
    const unsigned most = req.most ? req.most : 0xFFFF;
    for (const auto& kept : history_) {
        const Record& r = *kept;
        if (r.number < req.since)
            continue;
        // The size is checked before a record is added, so one large record still gets through and
        // the answer can end above 1 MiB.
        if (n >= most || records.size() > (size_t(1) << 20))
            break;
        WatchBody rec;
        std::vector<const RecordEntry*> shown;
        // Set entries carry values, so they are shown only to a client that may read the
        // parameter. The count written below is that of the shown entries, which has to match what
        // follows it.
        for (const RecordEntry& e : r.entries)
            if (e.kind != 1 || allowed(who, kModeRead, e.access))
                shown.push_back(&e);
        rec.u64(r.number)
            .u64(r.id)
            .u64(r.epoch)
            .u64(r.first)
            .u64(r.last)
            .u64(static_cast<uint64_t>(r.time_ms))
            .u32(r.uid)
            .u32(r.pid)
            .u32(r.claimed_uid)
            .u8(r.result)
            .u32(r.confirm_s)
            .u16(static_cast<unsigned>(shown.size()));
        for (const RecordEntry* e : shown)
            rec.u8(e->kind)
                .u8(e->masked ? kWatchMasked : 0)
                .str16(e->name)
                .str16(e->old_value)
                .str16(e->new_value);
        records += rec.bytes();
        ++n;
    }
    out.u64(oldest).u64(next_record_).u8(gap ? 1 : 0).u16(n);
    return reply(c, kStatusOk, out.bytes() + records);
}

} // namespace vtd
