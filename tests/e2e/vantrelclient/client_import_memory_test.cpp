// The memory an import takes: a few megabytes of export, checked with --dry-run against the real
// vantreld holding every parameter the file names, must not cost the client more than a few
// times the file's size.
//
// What is measured is the client's peak resident size (VmHWM, read while it is held at its exit)
// minus the same figure for an import of an empty parameter list: the start-up, the libraries
// and the mapping tree cost the same in both, so the difference is what the file's entries
// cost. Without AddressSanitizer that must stay within 4x the file's size. Under it every
// allocation carries a 16-byte header and at least 16 bytes of redzone, so the bound there is
// 4x the file plus 32 bytes for each of the 8 allocations an entry holds at most once parsed
// (its texts, the check's set of names, its group's listing); freed memory is reused at once
// (no quarantine), as without the sanitizer. A client that holds the whole document as a tree
// (over 12x) fails both.
#include "harness/process.h"
#include "harness/sandbox.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace h = vt::harness;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#else
constexpr bool kAsan = false;
#endif

constexpr int kGroups = 120;
constexpr int kPerGroup = 250;

// The definitions: kGroups groups of kPerGroup text parameters each.
std::string definitions()
{
    std::string d = "# many parameters, for the import's memory\n";
    char line[128];
    for (int g = 0; g < kGroups; ++g) {
        std::snprintf(line, sizeof line, "[group root.Bulk.G%03d]\n", g);
        d += line;
        for (int p = 0; p < kPerGroup; ++p) {
            std::snprintf(line, sizeof line, "Param%03d string \"value %03d of group %03d\"\n", p,
                          p, g);
            d += line;
        }
        d += "\n";
    }
    return d;
}

struct ClientRun {
    int status = -1;
    long start_kib = 0; // VmRSS as the program starts (just after exec)
    long peak_kib = 0;  // VmHWM as it exits
};

// A "Vm...:" figure of /proc/PID/status in KiB, or -1.
long status_kib(pid_t pid, const char* field)
{
    const std::string text = h::read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = text.find(std::string(field) + ":");
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + std::strlen(field) + 1);
}

// The client with args, standard output and error into files of dir; its exit status and its
// resident sizes at the start and at the peak. The peak is the kernel's high-water mark of the
// client's own memory, read while the client is held at its exit (ptrace); the maximum RSS that
// wait4 reports would not do, as it carries over the size of the process that started it.
ClientRun run_client(const std::string& dir, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {h::binary_path("vantrelclient")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // Freed memory goes back to use at once, as it does without the sanitizer; LeakSanitizer
    // cannot run under ptrace (the other tests look for leaks).
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("ASAN_OPTIONS=", 0) != 0)
            env.emplace_back(*e);
    env.emplace_back("ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=0");
    std::vector<char*> cenv;
    for (auto& e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const std::string out = dir + "/out", err = dir + "/err";

    ClientRun r;
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return r;
    }
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 ||
            ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(126);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    int status = 0;
    const auto wait_child = [&] {
        pid_t w;
        do
            w = waitpid(pid, &status, 0);
        while (w < 0 && errno == EINTR);
        return w == pid;
    };
    // The stop just after exec, then on to the stop at exit; signals on the way are delivered.
    bool started = false;
    while (wait_child() && WIFSTOPPED(status)) {
        int deliver = 0;
        if (!started && WSTOPSIG(status) == SIGTRAP) {
            started = true;
            r.start_kib = status_kib(pid, "VmRSS");
            ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT);
        } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            r.peak_kib = status_kib(pid, "VmHWM");
        } else {
            deliver = WSTOPSIG(status);
        }
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(deliver)));
    }
    if (WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.status = 128 + WTERMSIG(status);
    EXPECT_TRUE(started && r.start_kib > 0 && r.peak_kib > 0)
        << "no resident sizes read for " << argv[0] << " (status " << status << ")";
    return r;
}

TEST(ClientImportMemory, DryRunOfAFewMegabytesStaysWithinFourTimesTheFile)
{
    const std::string dir = h::make_temp_dir("importmem");
    h::write_file(dir + "/device.defs", definitions());
    auto daemon =
        h::Process::start_daemon({h::binary_path("vantreld"), "--definitions", dir + "/device.defs",
                                  "--state", dir + "/vantreld.state"});
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->wait_ready());

    ClientRun r = run_client(dir, {"export", "root.Bulk"});
    ASSERT_EQ(r.status, 0) << h::read_file(dir + "/err");
    const std::string file = dir + "/export.json";
    const std::string text = h::read_file(dir + "/out");
    h::write_file(file, text);
    const size_t entries = static_cast<size_t>(kGroups) * kPerGroup;
    ASSERT_GT(text.size(), size_t{2} << 20);

    const std::string empty = dir + "/empty.json";
    h::write_file(empty, "{\"group\": \"root.Bulk\", \"parameters\": []}\n");
    const ClientRun base = run_client(dir, {"import", "--dry-run", empty});
    ASSERT_EQ(base.status, 0) << h::read_file(dir + "/err");

    r = run_client(dir, {"import", "--dry-run", file});
    ASSERT_EQ(r.status, 0) << h::read_file(dir + "/err");
    EXPECT_EQ(h::read_file(dir + "/out"), "checked " + file + ": 0 would be written, " +
                                              std::to_string(entries) +
                                              " unchanged; nothing written (--dry-run)\n");

    const double used = static_cast<double>(r.peak_kib - base.peak_kib) * 1024.0;
    const double file_size = static_cast<double>(text.size());
    const double overhead = kAsan ? 8.0 * 32.0 * static_cast<double>(entries) : 0.0;
    const double bound = 4.0 * file_size + overhead;
    std::printf("import --dry-run of %zu bytes (%zu entries): peak %ld KiB, %.1f MiB above the "
                "empty import's %ld KiB (%.2fx the file), bound %.1f MiB%s\n",
                text.size(), entries, r.peak_kib, used / 1048576.0, base.peak_kib, used / file_size,
                bound / 1048576.0, kAsan ? " (AddressSanitizer)" : "");
    EXPECT_LE(used, bound) << "the import took " << used / file_size << "x the file's size";
    EXPECT_TRUE(h::ended_cleanly(*daemon));
}

} // namespace
