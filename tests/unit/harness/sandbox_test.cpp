// The test sandbox itself: private fixed paths, log captures, account fixtures, child processes.
#include "harness/accounts.h"
#include "harness/glib_log_capture.h"
#include "harness/process.h"
#include "harness/sandbox.h"
#include "harness/syslog_capture.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

using namespace vt::harness;

namespace {

// These checks look at a path from two sides: ordinary file calls see the sandbox, while host_has
// and host_read start at the directory descriptor from host_root_fd() and see the tree outside. A
// file counts as private when the first side shows it and the second does not. The account
// databases are shared within a test process, so the test that replaces them restores them, and
// the test that mounts over them does so in a forked child. The other tests cover child processes
// and the two log captures.
bool host_has(const char* relative)
{
    struct stat st {};
    return fstatat(host_root_fd(), relative, &st, 0) == 0;
}

// A file that cannot be opened gives the same empty string as an empty file, and a read error ends
// the loop with what was collected so far.
std::string host_read(const char* relative)
{
    int fd = openat(host_root_fd(), relative, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

TEST(Sandbox, FilesUnderTheFixedPathsAreInvisibleOutsideTheNamespace)
{
    const char* files[] = {"/run/vantrel/marker", "/run/valstash/marker",
                           "/usr/lib/legacyconfig/legacymappings.d/marker.xml",
                           "/etc/legacyconfig/legacymappings.d/marker.xml"};
    for (const char* f : files) {
        write_file(f, "inside");
        EXPECT_EQ(read_file(f), "inside") << f;
        // f + 1 drops the leading slash, turning "/run/vantrel/marker" into "run/vantrel/marker".
        // fstatat ignores its directory descriptor for an absolute path, so with the slash kept
        // this would look inside the sandbox again.
        EXPECT_FALSE(host_has(f + 1)) << f << " leaked to the host";
    }
    EXPECT_EQ(read_file(sandbox().run_vantrel + "/marker"), "inside");
}

TEST(Sandbox, ShadowedDirectoriesKeepTheirOriginalEntries)
{
    EXPECT_EQ(access("/dev/null", W_OK), 0);
    EXPECT_EQ(access("/usr/lib/os-release", R_OK), access("/etc/os-release", R_OK));
    int fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "x", 1), 1);
    close(fd);
    struct stat st {};
    // lstat does not follow links, so /dev/log has to be a socket itself; a symbolic link to one
    // would fail the S_ISSOCK check.
    ASSERT_EQ(lstat("/dev/log", &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_FALSE(host_has("dev/log"));
}

TEST(Sandbox, WritesOwnPidAndReadsItBack)
{
    std::string me = std::to_string(getpid());
    write_file("/run/vantrel/owner", me);
    // The pause gives copies of this test running at the same time the chance to overwrite the
    // file. On a shared path the read below would then return another process's pid.
    usleep(200 * 1000);
    EXPECT_EQ(read_file("/run/vantrel/owner"), me);
}

TEST(Sandbox, ConcurrentTestProcessesDoNotSeeEachOthersFiles)
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // readlink adds no terminator, which is why it was given one byte less than the buffer holds.
    self[n] = '\0';
    std::vector<std::unique_ptr<Process>> procs;
    // All four copies are started before the first is waited for, so that their 200 ms pauses can
    // overlap; waiting inside this loop would run them one after another.
    for (int i = 0; i < 4; ++i)
        procs.push_back(
            Process::start({self, "--gtest_filter=Sandbox.WritesOwnPidAndReadsItBack"}));
    for (auto& p : procs) {
        ASSERT_TRUE(p);
        EXPECT_EQ(p->wait(std::chrono::seconds(30)), 0) << p->output();
    }
    EXPECT_FALSE(host_has("run/vantrel/owner"));
}

TEST(Sandbox, AccountFixturesChangeTheDatabasesOnlyInside)
{
    std::string host_passwd = host_read("etc/passwd");
    write_passwd({{"root", 0, 0}, {"alice", 1001, 1001}});
    write_group({{"root", 0, {}}, {"alice", 1001, {}}, {"admin", 2000, {"alice"}}});
    passwd* pw = getpwnam("alice");
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pw->pw_uid, 1001u);
    group* gr = getgrnam("admin");
    ASSERT_NE(gr, nullptr);
    EXPECT_STREQ(gr->gr_mem[0], "alice");
    EXPECT_EQ(host_read("etc/passwd"), host_passwd);
    restore_accounts();
    EXPECT_EQ(getpwnam("alice"), nullptr);
}

// With another file mounted over /etc/passwd or /etc/group (in a child's own mount namespace),
// the fixtures refuse: they write neither that file nor the sandbox's copy, and say why.
TEST(Sandbox, AccountFixturesRefuseAPathThatIsNotTheirOwnMount)
{
    EXPECT_TRUE(shows_own_copy("/etc/passwd", sandbox().passwd));
    EXPECT_TRUE(shows_own_copy("/etc/group", sandbox().group));
    struct Row {
        const char* path;
        const std::string& copy;
        void (*write)(const std::string&);
    };
    const Row rows[] = {{"/etc/passwd", sandbox().passwd, write_passwd_text},
                        {"/etc/group", sandbox().group, write_group_text}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const std::string decoy = make_temp_dir("decoy") + "/file";
        write_file(decoy, "decoy\n");
        const std::string copy_before = read_file(row.copy);
        // The child gets its own mount namespace and makes its mounts private, since a shared
        // mount could pass the decoy on to the parent's namespace. The decoy mount goes away with
        // the child, so the parent's /etc needs no repair.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Checks numbered by the exit status; nothing here returns into GoogleTest.
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(decoy.c_str(), row.path, nullptr, MS_BIND, nullptr) != 0)
                _exit(10);
            if (shows_own_copy(row.path, row.copy))
                _exit(1);
            // A refusal is reported as a GoogleTest failure, which is the expected result here.
            // The inner scope diverts it into this array, so the message can be examined and the
            // reporter is gone before the checks that follow.
            testing::TestPartResultArray failures;
            {
                testing::ScopedFakeTestPartResultReporter reporter(
                    testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                    &failures);
                row.write("mallory:x:0:0::/:/bin/sh\n");
            }
            if (failures.size() != 1 ||
                std::string(failures.GetTestPartResult(0).message())
                        .find(std::string("Refusing to write ") + row.path) == std::string::npos)
                _exit(2);
            if (read_file(decoy) != "decoy\n")
                _exit(3);
            if (read_file(row.copy) != copy_before)
                _exit(4);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "10: no private mount; 1: the decoy passed for the copy; 2: no refusal reported; "
               "3: the decoy was written; 4: the copy was written";
        // The mount was private to the child but the copy is an ordinary file both processes
        // reach, so the parent compares it again.
        EXPECT_EQ(read_file(row.copy), copy_before);
    }
}

TEST(Sandbox, ChildProcessesRunInsideAndTheirSyslogIsCaptured)
{
    write_file("/run/vantrel/seen-by-child", "x");
    auto r = run({"/bin/sh", "-c", "cat /run/vantrel/seen-by-child; echo; exit 3"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.output, "x\n");

    auto& cap = SyslogCapture::get();
    if (access("/usr/bin/logger", X_OK) == 0) {
        auto l = run({"/usr/bin/logger", "-p", "user.warning", "from a child"});
        EXPECT_EQ(l.status, 0) << l.output;
        ASSERT_TRUE(cap.wait_for("from a child", LOG_WARNING));
    }
    syslog(LOG_ERR, "direct %d", 7);
    EXPECT_TRUE(cap.wait_for("direct 7", LOG_ERR));
}

TEST(Sandbox, StoppingAProcessReportsItsStatus)
{
    auto p = Process::start({"/bin/sleep", "30"});
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->running());
    // sleep is ended by the signal and has no exit status of its own, so stop() reports 128 plus
    // the signal number, 143 for SIGTERM.
    EXPECT_EQ(p->stop(SIGTERM), 128 + SIGTERM);
    EXPECT_FALSE(p->running());
}

TEST(GlibLogCapture, RecordsLevelAndMessageIncludingTheFirstUserLevel)
{
    GlibLogCapture cap;
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%sno such %s", "", "thing");
    g_log(nullptr, static_cast<GLogLevelFlags>(kLogLevelUser), "%sframing", "");
    EXPECT_TRUE(cap.contains(G_LOG_LEVEL_WARNING, "no such thing"));
    EXPECT_TRUE(cap.contains(kLogLevelUser, "framing"));
    EXPECT_EQ(cap.entries().size(), 2u);
}

TEST(SyslogCapture, ParsesTheCLibraryDatagramForm)
{
    // The number in angle brackets is facility plus severity: 27 = 24 + 3. The facility is kept
    // unshifted, as 24 and not 24 / 8 = 3, which matches the form of the LOG_ constants. The tag
    // ends at the first colon after the time; the later one stays in the text.
    auto e = parse_syslog_datagram("<27>Dec 22 17:26:06 prog[12]: text: with colon");
    EXPECT_EQ(e.priority, 3);
    EXPECT_EQ(e.facility, 24);
    EXPECT_EQ(e.tag, "prog[12]");
    EXPECT_EQ(e.text, "text: with colon");
}

} // namespace
