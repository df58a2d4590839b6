// set NAME=VALUE... as one change set of the parameter daemon, and the confirm and cancel of a
// confirmed commit (<vantrel/changeset.h>).
//
// The whole set is checked by the daemon's own validate before anything is written: every
// fault is reported, by name and the daemon's reason, and the exit status is that of the first
// fault's cause, the status a single set of the same name would have had. Only then is it
// committed, all or nothing.
#include "client.h"

#include "backends.h"
#include "pipeline.h"

#include "contract/paths.h"
#include "legacy/protocol.h"

#include <vantrel/changeset.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace vtc {

namespace {

struct ChangeSetDeleter {
    void operator()(VantrelChangeSet* cs) const { vantrel_changeset_free(cs); }
};
struct FaultsDeleter {
    void operator()(VantrelChangeSetFaults* f) const { vantrel_changeset_faults_free(f); }
};
using OwnedChangeSet = std::unique_ptr<VantrelChangeSet, ChangeSetDeleter>;
using OwnedFaults = std::unique_ptr<VantrelChangeSetFaults, FaultsDeleter>;

// Reports every fault of a validate; returns the exit status of the first one's cause.
int report_faults(Client& c, const VantrelChangeSetFaults& faults)
{
    int status = kExitFailed;
    for (size_t i = 0; i < faults.count; ++i) {
        const VantrelChangeSetFault& f = faults.faults[i];
        const std::string name = f.name ? f.name : "";
        std::string line = error_message(f.code, Subject::Parameter, name);
        if (f.message && *f.message && line.find(f.message) == std::string::npos)
            line += std::string(" (") + f.message + ")";
        c.error(line);
        if (i == 0)
            status = exit_status_for(f.code);
    }
    if (faults.total > faults.count)
        c.error(std::to_string(faults.total - faults.count) + " more faults not shown");
    return status;
}

// ID of confirm and cancel: a decimal number above 0.
bool parse_changeset_id(const std::string& text, uint64_t& id)
{
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v == 0)
        return false;
    id = v;
    return true;
}

int confirm_or_cancel(Client& c, bool confirm)
{
    const std::string& text = c.inv.operands[0];
    uint64_t id = 0;
    if (!parse_changeset_id(text, id)) {
        c.error(std::string(confirm ? "confirm" : "cancel") + ": '" + text +
                "' is not a change-set id (a number above 0)");
        return kExitUsage;
    }
    if (const int s = require_backend(c, Backend::Legacy); s != kExitOk)
        return s;
    const int err = confirm ? vantrel_changeset_confirm(&c.options, id)
                            : vantrel_changeset_cancel(&c.options, id);
    if (err == VANTREL_ERR_NOT_FOUND) {
        c.error("no confirmed commit " + text + " is pending");
        return kExitNotFound;
    }
    if (err == VANTREL_ERR_ACCESS) {
        c.error("confirmed commit " + text + " is another user's");
        return kExitAccess;
    }
    if (err != VANTREL_OK)
        return c.fail(err, Subject::Parameter, "");
    c.note(std::string(confirm ? "confirmed: change set " : "rolled back: change set ") + text);
    return kExitOk;
}

// One record of vantreld's history (legacy/protocol.h).
struct HistoryEntry {
    unsigned kind = 0; // 1 set, 2 create, 3 delete
    bool masked = false;
    std::string name, old_value, new_value;
};
struct HistoryRecord {
    uint64_t number = 0, id = 0, epoch = 0, first = 0, last = 0, time_ms = 0;
    uint32_t uid = 0, pid = 0, claimed_uid = 0, confirm_seconds = 0;
    unsigned result = 0;
    std::vector<HistoryEntry> entries;
};

bool read_record(vt::legacy::LeReader& r, HistoryRecord& rec)
{
    unsigned n = 0;
    if (!(r.u64(rec.number) && r.u64(rec.id) && r.u64(rec.epoch) && r.u64(rec.first) &&
          r.u64(rec.last) && r.u64(rec.time_ms) && r.u32(rec.uid) && r.u32(rec.pid) &&
          r.u32(rec.claimed_uid) && vt::legacy::detail::read_u8(r, rec.result) &&
          r.u32(rec.confirm_seconds) && vt::legacy::detail::read_u16(r, n)))
        return false;
    for (unsigned i = 0; i < n; ++i) {
        HistoryEntry e;
        unsigned flags = 0;
        std::string_view name, old_value, new_value;
        if (!(vt::legacy::detail::read_u8(r, e.kind) && vt::legacy::detail::read_u8(r, flags) &&
              r.string16(name) && r.string16(old_value) && r.string16(new_value)))
            return false;
        e.masked = (flags & vt::legacy::kWatchMasked) != 0;
        e.name = name;
        e.old_value = old_value;
        e.new_value = new_value;
        rec.entries.push_back(std::move(e));
    }
    return true;
}

const char* result_word(unsigned result)
{
    switch (result) {
    case vt::legacy::kCsCommitted:
        return "committed";
    case vt::legacy::kCsRolledBack:
        return "rolled-back";
    case vt::legacy::kCsConfirmed:
        return "confirmed";
    }
    return "unknown";
}

const char* kind_word(unsigned kind)
{
    return kind == 1 ? "set" : kind == 2 ? "create" : kind == 3 ? "delete" : "unknown";
}

// 2027-01-03T12:41:45.123Z
std::string utc_time(uint64_t ms)
{
    const std::time_t s = static_cast<std::time_t>(ms / 1000);
    struct tm tm {};
    gmtime_r(&s, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[80];
    std::snprintf(out, sizeof out, "%s.%03uZ", buf, static_cast<unsigned>(ms % 1000));
    return out;
}

void print_record(Client& c, const HistoryRecord& rec, JsonWriter* w)
{
    if (w) {
        w->begin_object();
        w->member("record", std::to_string(rec.number));
        w->member("id", std::to_string(rec.id));
        w->member("result", result_word(rec.result));
        w->member("time", utc_time(rec.time_ms));
        w->member("uid", std::to_string(rec.uid));
        w->member("pid", std::to_string(rec.pid));
        w->member("claimed_uid", std::to_string(rec.claimed_uid));
        w->member("confirm_seconds", std::to_string(rec.confirm_seconds));
        w->member("epoch", std::to_string(rec.epoch));
        w->member("first", std::to_string(rec.first));
        w->member("last", std::to_string(rec.last));
        w->key("entries");
        w->begin_array();
        for (const auto& e : rec.entries) {
            w->begin_object();
            w->member("kind", kind_word(e.kind));
            w->member("name", e.name);
            if (e.kind == 1) {
                w->member("old", e.old_value);
                w->member("new", e.new_value);
            }
            w->end_object();
        }
        w->end_array();
        w->end_object();
        return;
    }
    std::string line = "#" + std::to_string(rec.number) + " " + utc_time(rec.time_ms) +
                       " change set " + std::to_string(rec.id) + " " + result_word(rec.result) +
                       " uid " + std::to_string(rec.uid) + " pid " + std::to_string(rec.pid);
    if (rec.claimed_uid != rec.uid)
        line += " (claimed uid " + std::to_string(rec.claimed_uid) + ")";
    if (rec.confirm_seconds)
        line += " confirm " + std::to_string(rec.confirm_seconds) + " s";
    c.out += line + "\n";
    for (const auto& e : rec.entries) {
        c.out += std::string("  ") + kind_word(e.kind) + " " + e.name;
        if (e.kind == 1)
            c.out += ": " + e.old_value + " -> " + e.new_value;
        c.out += "\n";
    }
}

// --since N: a record number (digits only, above 0).
bool parse_record_number(const std::string& text, uint64_t& n)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || v == 0)
        return false;
    n = v;
    return true;
}

// --since TIME: YYYY-MM-DDTHH:MM[:SS][Z], UTC, as history prints it (milliseconds left out);
// the milliseconds since the epoch.
bool parse_utc_time(const std::string& text, uint64_t& ms)
{
    struct tm tm {};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M", &tm);
    if (!end)
        return false;
    if (*end == ':') {
        end = strptime(end, ":%S", &tm);
        if (!end)
            return false;
    }
    if (*end == 'Z')
        ++end;
    if (*end != '\0')
        return false;
    const time_t t = timegm(&tm);
    if (t < 0)
        return false;
    ms = static_cast<uint64_t>(t) * 1000;
    return true;
}

} // namespace

int cmd_history(Client& c)
{
    // --since N: from record number N; --since TIME: from the first record made at TIME or
    // later. Records are numbered from 1 on: asking from 1 tells whether the ring lost some.
    uint64_t since = 1, since_ms = 0;
    const bool by_time = !c.inv.since.empty() && !parse_record_number(c.inv.since, since);
    if (by_time && !parse_utc_time(c.inv.since, since_ms)) {
        c.error("--since: '" + c.inv.since +
                "' is neither a record number nor a time such as 2027-01-03T12:00:00Z");
        return kExitUsage;
    }
    if (const int s = require_backend(c, Backend::Legacy); s != kExitOk)
        return s;
    LegacyPipe pipe(vt::contract::kLegacySocketPath);
    if (!pipe.connected())
        return require_backend(c, Backend::Legacy) == kExitOk ? kExitFailed : kExitNoDaemon;
    JsonWriter w;
    if (c.inv.json)
        w.begin_array();
    const uint64_t asked = since;
    bool gap_told = false, gap_pending = false;
    uint64_t gap_oldest = 0;
    // A gap is told before the first record shown; by time, only when a lost record may have
    // been made at TIME or later (the oldest record held is as late already).
    const auto tell_gap = [&] {
        if (gap_told || !gap_pending)
            return;
        gap_told = true;
        const std::string text = "records " + std::to_string(asked) + ".." +
                                 std::to_string(gap_oldest - 1) + " are gone";
        if (c.inv.json) {
            w.begin_object();
            w.member("gap", text);
            w.end_object();
        } else {
            c.out += "gap: " + text + "\n";
        }
    };
    for (bool first_round = true;; first_round = false) {
        std::vector<std::string> answers;
        if (!pipe.exchange({history_request(since, 256)}, &answers) || answers.size() != 1 ||
            answers[0].empty()) {
            c.error("the parameter daemon did not answer the history request");
            return kExitFailed;
        }
        const std::string& a = answers[0];
        if (static_cast<uint8_t>(a[0]) != vt::legacy::kStatusOk) {
            c.error("the parameter daemon refused the history request (does it keep one?)");
            return kExitFailed;
        }
        vt::legacy::LeReader r(reinterpret_cast<const uint8_t*>(a.data()) + 1, a.size() - 1);
        uint64_t oldest = 0, next = 0;
        unsigned gap = 0, n = 0;
        if (!(r.u64(oldest) && r.u64(next) && vt::legacy::detail::read_u8(r, gap) &&
              vt::legacy::detail::read_u16(r, n))) {
            c.error("the parameter daemon's history answer is malformed");
            return kExitFailed;
        }
        if (first_round && gap) {
            gap_pending = true;
            gap_oldest = oldest;
            if (!by_time)
                tell_gap();
        }
        for (unsigned i = 0; i < n; ++i) {
            HistoryRecord rec;
            if (!read_record(r, rec)) {
                c.error("the parameter daemon's history answer is malformed");
                return kExitFailed;
            }
            since = rec.number + 1;
            if (by_time && rec.time_ms < since_ms) {
                gap_pending = false; // what was lost is older still
                continue;
            }
            tell_gap();
            print_record(c, rec, c.inv.json ? &w : nullptr);
        }
        if (!c.inv.json)
            c.flush_out();
        if (n == 0 || since >= next)
            break;
    }
    tell_gap();
    if (c.inv.json) {
        w.end_array();
        c.out += w.str() + "\n";
    }
    return kExitOk;
}

int cmd_set_many(Client& c)
{
    OwnedChangeSet cs(vantrel_changeset_new(&c.options));
    if (!cs) {
        c.error("cannot start a change set");
        return kExitFailed;
    }
    // Everything the library refuses by itself (a name or value too long) before anything is
    // sent; each such name is reported.
    int status = kExitOk;
    for (const auto& [name, value] : c.assignments) {
        const int err = vantrel_changeset_set(cs.get(), name.c_str(), value.c_str());
        if (err == VANTREL_OK)
            continue;
        const int s = c.fail(err, Subject::Parameter, name);
        if (status == kExitOk)
            status = s;
    }
    if (status != kExitOk) {
        c.note("nothing was written");
        return status;
    }
    if (const int s = require_backend(c, Backend::Legacy); s != kExitOk)
        return s;
    VantrelChangeSetFaults* raw = nullptr;
    const int checked = vantrel_changeset_validate(cs.get(), &raw);
    OwnedFaults faults(raw);
    if (checked == VANTREL_ERR_CHANGESET_FAULTS && faults) {
        status = report_faults(c, *faults);
        c.note("nothing was written");
        return status;
    }
    // A daemon without change sets checks nothing without writing: the commit goes one by one.
    if (checked != VANTREL_OK && checked != VANTREL_ERR_CHANGESET_FALLBACK)
        return c.fail(checked, Subject::Parameter, "");
    const bool confirmed = c.inv.confirm > 0;
    uint64_t id = 0;
    const int err =
        vantrel_changeset_commit(cs.get(), confirmed ? VANTREL_CHANGESET_CONFIRMED : 0u,
                                 confirmed ? static_cast<unsigned>(c.inv.confirm) : 0u, &id);
    if (err == VANTREL_ERR_CHANGESET_FAULTS || err == VANTREL_ERR_CHANGESET_CONFLICT) {
        // A mapped step the service refused (the daemon's faults name it), or something changed
        // between the check and the commit: then name the faults as they are now.
        raw = nullptr;
        if (OwnedFaults taken(vantrel_changeset_take_faults(cs.get())); taken && taken->count) {
            status = report_faults(c, *taken);
        } else if (vantrel_changeset_validate(cs.get(), &raw) == VANTREL_ERR_CHANGESET_FAULTS &&
                   raw) {
            faults.reset(raw);
            status = report_faults(c, *faults);
        } else {
            vantrel_changeset_faults_free(raw);
            c.error("the change set was refused at commit");
            status = kExitFailed;
        }
        c.note("nothing was written");
        return status;
    }
    if (err == VANTREL_ERR_CHANGESET_UNDO) {
        // The faults after the first name the mapped values not taken back yet.
        if (OwnedFaults taken(vantrel_changeset_take_faults(cs.get())); taken)
            report_faults(c, *taken);
        return c.fail(err, Subject::Parameter, "");
    }
    if (err != VANTREL_OK)
        return c.fail(err, Subject::Parameter, "");
    if (confirmed) {
        if (c.inv.json) {
            JsonWriter w;
            w.begin_object();
            w.member("id", std::to_string(id));
            w.member("confirm_seconds", std::to_string(c.inv.confirm));
            w.end_object();
            c.out += w.str() + "\n";
        } else {
            c.out += std::to_string(id) + "\n";
        }
        c.note("rolled back in " + std::to_string(c.inv.confirm) +
               " s unless confirmed: vantrelclient confirm " + std::to_string(id));
    }
    return kExitOk;
}

int cmd_confirm(Client& c)
{
    return confirm_or_cancel(c, true);
}

int cmd_cancel(Client& c)
{
    return confirm_or_cancel(c, false);
}

} // namespace vtc
