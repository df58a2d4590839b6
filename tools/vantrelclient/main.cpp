// vantrelclient: the command-line client of the device's configuration parameters.
//
// Order of work: parse and check every argument, read whatever input the command needs
// (standard input for "set NAME -", the file of "import"), load the mapping tree, and only then
// send requests, each to a back end whose socket answers. A wrong argument therefore never
// writes anything. Standard output is line-buffered: a command that reports entry by entry
// writes each as it comes (Client::flush_out), so that its lines and the messages on standard
// error keep their order; the rest is written once the command is done.
#include "backends.h"
#include "client.h"
#include "common/json.h"

#include <vantrel/mappinglayer.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace vtc {
namespace {

int usage_error(const Invocation& inv, const std::string& message)
{
    std::fprintf(stderr, "vantrelclient: %s\n%s", message.c_str(), usage(inv.command).c_str());
    return kExitUsage;
}

bool read_all(int fd, std::string& out)
{
    out.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > (64u << 20)) { // far beyond any request the daemon accepts
            errno = EFBIG;
            return false;
        }
    }
}

bool read_file(const std::string& path, std::string& out)
{
    if (path == "-")
        return read_all(STDIN_FILENO, out);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return false;
    }
    // The whole file at once: growing the text as it comes would hold up to three times it.
    if (S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= (64 << 20))
        out.reserve(static_cast<size_t>(st.st_size) + 1);
    const bool ok = read_all(fd, out);
    const int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

// set NAME -: the value comes from standard input, all of it but one trailing newline.
int prepare_set(Client& c)
{
    // NAME=VALUE... (the first operand holds "=", which no name does): one change set.
    if (c.inv.operands[0].find('=') != std::string::npos) {
        for (const auto& op : c.inv.operands) {
            const size_t eq = op.find('=');
            if (eq == std::string::npos || eq == 0)
                return usage_error(c.inv, "set: '" + op +
                                              "' is not NAME=VALUE (a set of several names "
                                              "takes NAME=VALUE operands only)");
            if (op.size() + 15 >= 65536)
                return usage_error(c.inv, "set: name and value together are longer than " +
                                              std::to_string(65536 - 17) + " bytes");
            c.assignments.emplace_back(op.substr(0, eq), op.substr(eq + 1));
        }
        return kExitOk;
    }
    if (c.inv.operands.size() > 2)
        return usage_error(c.inv, "set: too many operands");
    if (c.inv.confirm >= 0)
        return usage_error(c.inv, "set: --confirm applies to a set of several NAME=VALUE operands");
    const std::string& name = c.inv.operands[0];
    std::string value = c.inv.operands[1];
    if (value == "-") {
        if (!read_all(STDIN_FILENO, value)) {
            c.error(std::string("cannot read the value from standard input: ") +
                    std::strerror(errno));
            return kExitBadFile;
        }
        if (!value.empty() && value.back() == '\n')
            value.pop_back();
        if (value.find('\0') != std::string::npos)
            return usage_error(c.inv, "set: the value read from standard input holds a NUL byte");
        c.stdin_value = value;
    }
    // A set request carries both lengths in 16 bits, plus 16 bytes of its own.
    if (name.size() + value.size() + 16 >= 65536)
        return usage_error(c.inv, "set: name and value together are longer than " +
                                      std::to_string(65536 - 17) + " bytes");
    return kExitOk;
}

// The daemon opens the file itself, from its own directory: hand it the full path.
int prepare_load(Client& c)
{
    const std::string& file = c.inv.operands[0];
    char resolved[PATH_MAX];
    struct stat st {};
    if (!realpath(file.c_str(), resolved) || stat(resolved, &st) != 0) {
        c.error("cannot read " + file + ": " + std::strerror(errno));
        return kExitBadFile;
    }
    if (!S_ISREG(st.st_mode)) {
        c.error("not a regular file: " + file);
        return kExitBadFile;
    }
    c.load_path = resolved;
    return kExitOk;
}

// The whole file is read and parsed before the daemon is asked anything.
int prepare_import(Client& c)
{
    const std::string& file = c.inv.operands[0];
    std::string text;
    if (!read_file(file, text)) {
        c.error("cannot read " + (file == "-" ? std::string("standard input") : file) + ": " +
                std::strerror(errno));
        return kExitBadFile;
    }
    std::string problem;
    if (!parse_import(c, text, problem)) {
        c.error("not a valid export file: " + file + ": " + problem);
        return kExitBadFile;
    }
    return kExitOk;
}

// How each command is run: what it checks and reads before the daemon is asked (nullptr:
// nothing beyond its operands), and its requests.
struct CommandRun {
    const char* name;
    int (*prepare)(Client&);
    int (*run)(Client&);
    bool registry = true; // routes by the mapping tree: load it before run
};

constexpr CommandRun kRuns[] = {
    {"get", nullptr, cmd_get},
    {"set", prepare_set, cmd_set},
    {"list", nullptr, cmd_list},
    {"groups", nullptr, cmd_groups},
    {"dump", nullptr, cmd_dump},
    {"tree", nullptr, cmd_tree},
    {"option", nullptr, cmd_option},
    {"create", nullptr, cmd_create},
    {"delete", nullptr, cmd_delete},
    {"sync", nullptr, cmd_sync},
    // A group file goes to the legacy daemon alone: no mapping tree.
    {"load", prepare_load, cmd_load, false},
    {"export", nullptr, cmd_export},
    {"import", prepare_import, cmd_import},
    // Both read mapping files into trees of their own, which cannot exist beside the
    // registry's; where loads the registry itself afterwards.
    {"where", nullptr, cmd_where, false},
    {"check-mappings", nullptr, cmd_check_mappings, false},
    {"watch", nullptr, cmd_watch, false},
    {"confirm", nullptr, cmd_confirm, false},
    {"cancel", nullptr, cmd_cancel, false},
    {"history", nullptr, cmd_history, false},
    // The schema takes the registry lock itself.
    {"describe", nullptr, cmd_describe, false},
};

const CommandRun* find_run(const CommandDescription& cmd)
{
    for (const auto& r : kRuns)
        if (std::strcmp(r.name, cmd.name) == 0)
            return &r;
    return nullptr;
}

// Checks that need no daemon: operands that name things, then the command's own.
// Returns kExitOk or the status to exit with (the message is printed).
int prepare(Client& c, const CommandRun* r)
{
    const std::string cmd = c.inv.command->name;
    // Names, files and templates are never empty; the value of set may be (it writes "").
    for (size_t i = 0; i < c.inv.operands.size(); ++i)
        if (c.inv.operands[i].empty() && !(cmd == "set" && i == 1))
            return usage_error(c.inv, cmd + ": empty argument");
    return r && r->prepare ? r->prepare(c) : kExitOk;
}

// The rest of the output; false when this or any earlier write of it failed.
bool flush_output(const std::string& out)
{
    if (!out.empty() && std::fwrite(out.data(), 1, out.size(), stdout) != out.size())
        return false;
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

// --version, --help, COMMAND --help and help [COMMAND]; false when the command line asks for
// none of them.
bool show_help(const Invocation& inv)
{
    if (inv.version) {
        std::fputs(version_text().c_str(), stdout);
        return true;
    }
    const bool help_cmd = inv.command && std::strcmp(inv.command->name, "help") == 0;
    if (!inv.help && !help_cmd)
        return false;
    const CommandDescription* topic =
        help_cmd ? (inv.operands.empty() ? nullptr : find_command(inv.operands[0])) : inv.command;
    std::fputs((topic ? command_help(*topic) : general_help()).c_str(), stdout);
    return true;
}

// The library's options record from the command line.
void set_options(Client& c)
{
    cli_resetOptions(&c.options);
    if (c.inv.legacy_only)
        c.options.legacyOnly = 1;
    if (c.inv.has_uid)
        c.options.uid = c.inv.uid;
    if (c.inv.has_gid)
        c.options.gid = c.inv.gid;
    if (c.inv.quiet)
        c.options.quiet = 1;
    if (geteuid() != 0 &&
        ((c.inv.has_uid && c.inv.uid != geteuid()) || (c.inv.has_gid && c.inv.gid != getegid())))
        c.note("the daemon honours --uid and --gid only for root; it will see your own ids");
}

bool quiet_library = false;

// The library's warnings as one plain line each, unless --quiet. Handlers that replace this one
// for a while (check-mappings) put it back without its data, so it keeps none.
void print_library_message(const gchar*, GLogLevelFlags level, const gchar* message, gpointer)
{
    if (quiet_library || library_muted > 0 || (level & (G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG)))
        return;
    std::fprintf(stderr, "vantrelclient: library: %s\n", message);
}

// With --json, a command that failed before it printed anything prints its failure as
// {"name": NAME, "error": {"code": STATUS, "message": TEXT}} ("name" when its first operand
// names a parameter or group), so that a script reading the document sees it too.
std::string json_failure(const Client& c, int status)
{
    JsonWriter w;
    w.begin_object();
    const std::string operands = c.inv.command->operands;
    if (!c.inv.operands.empty() &&
        (operands.rfind("NAME", 0) == 0 || operands.rfind("GROUP", 0) == 0))
        w.member("name", c.inv.operands[0]);
    write_error_member(w, status, c.error_since(0, status));
    w.end_object();
    return w.str();
}

int run(int argc, char** argv)
{
    Client c;
    std::string error;
    if (!parse_command_line(argc, argv, c.inv, error))
        return usage_error(c.inv, error);
    if (show_help(c.inv))
        return kExitOk;
    quiet_library = c.inv.quiet;
    g_log_set_default_handler(print_library_message, nullptr);
    const CommandRun* r = find_run(*c.inv.command);
    if (const int s = prepare(c, r); s != kExitOk)
        return s;
    set_options(c);
    if (r && r->registry)
        load_mappings();
    const int status = r ? r->run(c) : kExitFailed;
    mappinglayer_cleanup();
    if (c.inv.json && status != kExitOk && !c.printed && c.out.empty())
        c.out = json_failure(c, status);
    if (!flush_output(c.out)) {
        if (errno != EPIPE)
            std::fprintf(stderr, "vantrelclient: cannot write the output: %s\n",
                         std::strerror(errno));
        return status == kExitOk ? kExitFailed : status;
    }
    return status;
}

} // namespace
} // namespace vtc

int main(int argc, char** argv)
{
    // A daemon that closed the connection must give the library a failed write it can retry
    // after, not end this process.
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    openlog("vantrelclient", LOG_PID, LOG_USER);
    const int status = vtc::run(argc, argv);
    closelog();
    return status;
}
