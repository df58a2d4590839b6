// vantrelclient watch PREFIX...: the library's watch (<vantrel/watch.h>) printed as it comes.
//
// Unlike the other commands it streams: each event is written and flushed at once, and the
// command runs until SIGINT, SIGTERM or a closed standard output.
#include "client.h"
#include "common/json.h"

#include <vantrel/watch.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace vtc {
namespace {

// Two-way choice: a backend code other than VANTREL_WATCH_CACHE is reported as "legacy", so a new
// backend would need its own case here. Both output formats take their label from this function.
const char* backend_name(int backend)
{
    return backend == VANTREL_WATCH_CACHE ? "cache" : "legacy";
}

// Only meaningful for changeset events, whose reason field carries the outcome. Codes outside the
// four listed give "unknown" rather than a null pointer, which the string concatenation in
// text_line relies on.
const char* result_name(unsigned result)
{
    switch (result) {
    case VANTREL_WATCH_CHANGESET_COMMITTED:
        return "committed";
    case VANTREL_WATCH_CHANGESET_ROLLED_BACK:
        return "rolled-back";
    case VANTREL_WATCH_CHANGESET_CONFIRMED:
        return "confirmed";
    case VANTREL_WATCH_CHANGESET_ABORTED:
        return "aborted";
    default:
        return "unknown";
    }
}

// Builds one line by appending the parts the event carries; null name, value and old_value
// pointers are skipped. For example, a non-changeset event with name "a", value "2", old value
// "1", sequence 5 to 7 and merged 3 ends in " a=2 (was 1) seq 5-7 (3 changes)".
std::string text_line(const VantrelWatchEvent& e)
{
    std::string line = std::string(vantrel_watch_kind_name(e.kind)) + " " + backend_name(e.backend);
    if (e.name)
        line += std::string(" ") + e.name;
    if (e.value)
        line += std::string("=") + e.value;
    if (e.kind == VANTREL_WATCH_CHANGESET)
        line += std::string(" ") + result_name(e.reason);
    if (e.old_value)
        line += std::string(" (was ") + e.old_value + ")";
    // names holds count entries; values may be null as a whole, in which case the names are listed
    // alone.
    for (size_t i = 0; i < e.count; ++i) {
        line += std::string(" ") + e.names[i];
        if (e.values)
            line += std::string("=") + e.values[i];
    }
    // Holds only the fixed-format numeric parts, each bounded in length. Names and values have no
    // such bound, so they are appended to the string directly.
    char tail[200];
    if (e.seq_first != e.seq_last)
        std::snprintf(tail, sizeof tail, " seq %llu-%llu", (unsigned long long)e.seq_first,
                      (unsigned long long)e.seq_last);
    else
        std::snprintf(tail, sizeof tail, " seq %llu", (unsigned long long)e.seq_last);
    line += tail;
    // merged has two readings: for a changeset it is printed as a number of events, even when 0 or
    // 1, and for other kinds as a number of changes, shown only above 1.
    if (e.merged > 1 && e.kind != VANTREL_WATCH_CHANGESET) {
        std::snprintf(tail, sizeof tail, " (%u changes)", e.merged);
        line += tail;
    }
    if (e.kind == VANTREL_WATCH_CHANGESET) {
        std::snprintf(tail, sizeof tail, " (%u events)", e.merged);
        line += tail;
    }
    if (e.kind == VANTREL_WATCH_EPOCH) {
        std::snprintf(tail, sizeof tail, " epoch %016llx", (unsigned long long)e.epoch);
        line += tail;
    }
    if (e.kind == VANTREL_WATCH_GAP || e.kind == VANTREL_WATCH_RESUME_REFUSED) {
        std::snprintf(tail, sizeof tail, " reason %u", e.reason);
        line += tail;
    }
    if (e.flags & VANTREL_WATCH_HAS_ORIGIN) {
        std::snprintf(tail, sizeof tail, " by uid %u pid %u tag %llu", e.origin_uid, e.origin_pid,
                      (unsigned long long)e.origin_tag);
        line += tail;
    }
    return line + "\n";
}

// Follows the same field rules as text_line, but epoch is written for every event and a masked
// flag is added, which the text form does not show.
std::string json_line(const VantrelWatchEvent& e)
{
    vt::tools::JsonWriter w(false);
    w.begin_object();
    w.member("event", vantrel_watch_kind_name(e.kind));
    w.member("backend", backend_name(e.backend));
    if (e.name)
        w.member("name", e.name);
    if (e.value)
        write_value_member(w, e.value);
    if (e.old_value) {
        w.key("old");
        w.string(e.old_value);
    }
    if (e.count > 0) {
        w.key("parameters");
        w.begin_array();
        for (size_t i = 0; i < e.count; ++i) {
            w.begin_object();
            w.member("name", e.names[i]);
            if (e.values)
                write_value_member(w, e.values[i]);
            w.end_object();
        }
        w.end_array();
    }
    w.key("epoch");
    w.number(static_cast<long long>(e.epoch));
    w.key("first");
    w.number(static_cast<long long>(e.seq_first));
    w.key("last");
    w.number(static_cast<long long>(e.seq_last));
    // reason and merged depend on the kind here too: a changeset gets "result" and "events", other
    // kinds get "merged" only when it exceeds 1.
    if (e.kind == VANTREL_WATCH_CHANGESET) {
        w.member("result", result_name(e.reason));
        w.key("events");
        w.number(e.merged);
    } else if (e.merged > 1) {
        w.key("merged");
        w.number(e.merged);
    }
    if (e.kind == VANTREL_WATCH_GAP || e.kind == VANTREL_WATCH_RESUME_REFUSED) {
        w.key("reason");
        w.number(e.reason);
    }
    if (e.flags & VANTREL_WATCH_MASKED) {
        w.key("masked");
        w.boolean(true);
    }
    if (e.flags & VANTREL_WATCH_HAS_ORIGIN) {
        w.key("uid");
        w.number(e.origin_uid);
        w.key("pid");
        w.number(e.origin_pid);
        w.key("tag");
        w.number(static_cast<long long>(e.origin_tag));
    }
    w.end_object();
    return w.str();
}

} // namespace

int cmd_watch(Client& c)
{
    // These pointers borrow the strings in c.inv.operands, so that vector must not change while
    // they are in use.
    std::vector<const char*> prefixes;
    for (const std::string& p : c.inv.operands)
        prefixes.push_back(p.c_str());
    VantrelWatchOptions options{};
    // Giving either id switches as_user on, and the one left out falls back to this process's real
    // id. With only uid 1000 given, the watch uses uid 1000 and the caller's own gid.
    if (c.inv.has_uid || c.inv.has_gid) {
        options.as_user = 1;
        options.uid = c.inv.has_uid ? c.inv.uid : getuid();
        options.gid = c.inv.has_gid ? c.inv.gid : getgid();
    }
    int err = 0;
    VantrelWatch* watch =
        vantrel_watch_new_flags(prefixes.data(), prefixes.size(), &options,
                                c.inv.changesets ? VANTREL_WATCH_WANT_CHANGESETS : 0u, &err);
    if (!watch) {
        std::fprintf(stderr, "vantrelclient: watch: cannot start: %s\n", vantrel_strerror(err));
        return kExitFailed;
    }
    // The signals have to be blocked before signalfd can deliver them; otherwise their default
    // action would end the process before the cleanup below.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    const int sig_fd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    int status = kExitOk;
    bool stop = false;
    while (!stop) {
        VantrelWatchEvent e;
        // Queued events are drained before each poll, so those already waiting are printed without
        // needing a new wake-up.
        while (vantrel_watch_next(watch, &e, nullptr) == 1) {
            const std::string line = c.inv.json ? json_line(e) : text_line(e);
            if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
                std::fflush(stdout) != 0) {
                stop = true; // standard output is gone
                break;
            }
        }
        // The break above leaves only the inner loop; without this check the code would go on to
        // block in poll.
        if (stop)
            break;
        pollfd fds[2] = {{vantrel_watch_fd(watch), POLLIN, 0}, {sig_fd, POLLIN, 0}};
        // The timeout of -1 waits indefinitely. After EINTR both revents are still 0 from the
        // initialiser, so the loop simply drains and polls again.
        if (poll(fds, sig_fd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
            status = kExitFailed;
            break;
        }
        if (sig_fd >= 0 && (fds[1].revents & POLLIN))
            stop = true;
    }
    if (sig_fd >= 0)
        close(sig_fd);
    vantrel_watch_free(watch);
    return status;
}

} // namespace vtc
