// set NAME=VALUE... as one change set of the parameter daemon, and the confirm and cancel of a
// confirmed commit (<vantrel/changeset.h>).
//
// The whole set is checked by the daemon's own validate before anything is written: every
// fault is reported, by name and the daemon's reason, and the exit status is that of the first
// fault's cause, the status a single set of the same name would have had. Only then is it
// committed, all or nothing.
#include "client.h"

#include "backends.h"

#include <vantrel/changeset.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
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
    const int err =
        confirm ? vantrel_changeset_confirm(&c.options, id) : vantrel_changeset_cancel(&c.options, id);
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

} // namespace

int cmd_set_many(Client& c)
{
    OwnedChangeSet cs(vantrel_changeset_new(&c.options));
    if (!cs) {
        c.error("cannot start a change set");
        return kExitFailed;
    }
    // Everything the library refuses by itself (a mapped name above all) before anything is
    // sent; each such name is reported.
    int status = kExitOk;
    for (const auto& [name, value] : c.assignments) {
        const int err = vantrel_changeset_set(cs.get(), name.c_str(), value.c_str());
        if (err == VANTREL_OK)
            continue;
        int s = exit_status_for(err);
        if (err == VANTREL_ERR_CHANGESET_MAPPED)
            c.error(name +
                    " is mapped: a set of several names is one change set of the parameter "
                    "daemon, which takes legacy names only (set it on its own)");
        else
            s = c.fail(err, Subject::Parameter, name);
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
    if (checked != VANTREL_OK)
        return c.fail(checked, Subject::Parameter, "");
    const bool confirmed = c.inv.confirm > 0;
    uint64_t id = 0;
    const int err = vantrel_changeset_commit(cs.get(), confirmed ? VANTREL_CHANGESET_CONFIRMED : 0u,
                                             confirmed ? static_cast<unsigned>(c.inv.confirm) : 0u,
                                             &id);
    if (err == VANTREL_ERR_CHANGESET_FAULTS || err == VANTREL_ERR_CHANGESET_CONFLICT) {
        // Something changed between the check and the commit: name the faults as they are now.
        raw = nullptr;
        if (vantrel_changeset_validate(cs.get(), &raw) == VANTREL_ERR_CHANGESET_FAULTS && raw) {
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
