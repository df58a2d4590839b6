/*
 * Starts child processes through GLib's GSubprocess, feeds them text on standard input and gathers
 * their exit status and output into a ClientResult. The three client functions put the binary's
 * path before the given arguments and differ only in what they ask of spawn; the JSON helpers use
 * the same spawn to run python3 or jq over a document. A child that cannot be started or talked to
 * is recorded as a gtest failure here, and the caller still gets a result back. Nothing is kept
 * between calls.
 */
#include "client_run.h"

#include "harness/sandbox.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

namespace vt::e2e {
namespace {

struct Ids {
    unsigned uid, gid;
};

// Runs in the child before exec: drops to the ids, or ends the child with status 127.
void drop_to(gpointer data)
{
    const auto* ids = static_cast<const Ids*>(data);
    // The order matters: setuid to an ordinary user gives up the right to make the other two
    // calls. _exit skips the exit handlers and stdio flushing that the child inherited from the
    // test process.
    if (setgroups(0, nullptr) != 0 || setgid(ids->gid) != 0 || setuid(ids->uid) != 0)
        _exit(127);
}

ClientResult spawn(const std::vector<std::string>& argv, const std::string* stdin_text,
                   const Ids* ids = nullptr, bool merged = false)
{
    ClientResult r;
    // Borrows the strings of argv, which outlive the spawn call; the list must end in a null
    // pointer.
    std::vector<const char*> cargv;
    for (const auto& a : argv)
        cargv.push_back(a.c_str());
    cargv.push_back(nullptr);
    GError* error = nullptr;
    // With the merge flag there is no separate error pipe, so err stays null below and r.err comes
    // out empty.
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
        G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
        (merged ? G_SUBPROCESS_FLAGS_STDERR_MERGE : G_SUBPROCESS_FLAGS_STDERR_PIPE)));
    if (ids)
        g_subprocess_launcher_set_child_setup(launcher, drop_to, const_cast<Ids*>(ids), nullptr);
    GSubprocess* p = g_subprocess_launcher_spawnv(launcher, cargv.data(), &error);
    g_object_unref(launcher);
    if (!p) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << error->message;
        g_error_free(error);
        return r;
    }
    // Standard input is a pipe even without text, so the child reads end of file at once and not
    // the test's own input.
    GBytes* in =
        g_bytes_new(stdin_text ? stdin_text->data() : "", stdin_text ? stdin_text->size() : 0);
    GBytes* out = nullptr;
    GBytes* err = nullptr;
    // Writes the input, reads the output and waits for the exit in one call, so a full pipe cannot
    // block both sides.
    if (!g_subprocess_communicate(p, in, nullptr, &out, &err, &error)) {
        ADD_FAILURE() << "communicate: " << error->message;
        g_error_free(error);
    }
    g_bytes_unref(in);
    // Takes over the reference. The length is passed explicitly, so zero bytes in the output
    // survive, and null data of an empty block is never handed to assign.
    const auto take = [](GBytes* b) {
        std::string s;
        if (b) {
            gsize n = 0;
            const auto* d = static_cast<const char*>(g_bytes_get_data(b, &n));
            s.assign(d ? d : "", n);
            g_bytes_unref(b);
        }
        return s;
    };
    r.out = take(out);
    r.err = take(err);
    // A death by signal follows the shell's convention: signal 11 gives 139. A child that was
    // never started keeps the initial -1.
    if (g_subprocess_get_if_exited(p))
        r.status = g_subprocess_get_exit_status(p);
    else if (g_subprocess_get_if_signaled(p))
        r.status = 128 + g_subprocess_get_term_sig(p);
    g_object_unref(p);
    return r;
}

std::string find_program(const char* name)
{
    gchar* p = g_find_program_in_path(name);
    std::string s = p ? p : "";
    g_free(p);
    return s;
}

} // namespace

ClientResult client(const std::vector<std::string>& args, const std::string* stdin_text)
{
    std::vector<std::string> argv{harness::binary_path("vantrelclient")};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv, stdin_text);
}

ClientResult client_merged(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{harness::binary_path("vantrelclient")};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv, nullptr, nullptr, true);
}

ClientResult client_as(unsigned uid, unsigned gid, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{harness::binary_path("vantrelclient")};
    argv.insert(argv.end(), args.begin(), args.end());
    const Ids ids{uid, gid};
    const ClientResult r = spawn(argv, nullptr, &ids);
    // 127 is what drop_to ends with when the ids cannot be taken, for example when the tests do
    // not run as root.
    EXPECT_NE(r.status, 127) << "cannot run the client as uid " << uid;
    return r;
}

bool have_python()
{
    return !find_program("python3").empty();
}

std::string json_problem(const std::string& text, bool* checked)
{
    *checked = true;
    if (const std::string py = find_program("python3"); !py.empty()) {
        const ClientResult r =
            spawn({py, "-c",
                   "import json,sys\n"
                   "try:\n"
                   "    json.loads(sys.stdin.buffer.read().decode('utf-8', 'strict'))\n"
                   "except Exception as e:\n"
                   "    print(e); sys.exit(1)\n"},
                  &text);
        return r.status == 0 ? "" : "python: " + r.out + r.err;
    }
    if (const std::string jq = find_program("jq"); !jq.empty()) {
        // With -e, jq exits with 1 when the last value is false or null, which is still valid
        // JSON, so 1 counts as success.
        const ClientResult r = spawn({jq, "-e", "."}, &text);
        return r.status == 0 || r.status == 1 ? "" : "jq: " + r.err;
    }
    *checked = false;
    return "";
}

std::string json_eval(const std::string& text, const std::string& expr)
{
    const std::string py = find_program("python3");
    if (py.empty())
        return "";
    // expr is pasted into the program as it is and must yield a Python str. The result is written
    // without an added newline, so callers can compare it exactly.
    const ClientResult r = spawn({py, "-c",
                                  "import json,sys\n"
                                  "d = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
                                  "sys.stdout.buffer.write((" +
                                      expr + ").encode('utf-8'))\n"},
                                 &text);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

} // namespace vt::e2e
