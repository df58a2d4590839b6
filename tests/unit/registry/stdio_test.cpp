// GLib's own descriptors in a host without stdin, stdout and stderr: the registry's file monitors
// open GLib's inotify descriptor and the wakeup eventfds of the main contexts they use (the
// default one, GLib's worker), and the unload timer needs the default context. In a process
// whose descriptors 0 to 2 are closed those would take 0 to 2, where the host's stray output and
// any program it starts take them for stdin, stdout or stderr.
//
// A program of its own, so that GLib has made no main context before the child is forked: the
// child closes 0 to 2 and starts from GLib's first use.
#include "registry/registry_internal.h"

#include "harness/fake_process.h"
#include "harness/sandbox.h"

#include <vantrel/registry.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// What descriptor fd is ("anon_inode:inotify", "/dev/null", ...), or "" when it is not open.
std::string what_is(int fd)
{
    char link[64];
    char target[256];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

// How many open descriptors of the process are of kind (a readlink target).
int count_of(const std::string& kind)
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int n = 0;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.' && what_is(std::atoi(e->d_name)) == kind)
            ++n;
    closedir(dir);
    return n;
}

void report(int fd, const std::string& text)
{
    const std::string line = text + "\n";
    [[maybe_unused]] const ssize_t n = write(fd, line.data(), line.size());
}

TEST(RegistryStdio, GlibDescriptorsOfTheMonitorsStayAboveTwoInAProcessWithoutStdio)
{
    vt::harness::write_file(
        std::string(vt::harness::kEtcMappingDir) + "/stdio.xml",
        "<mappings><group name=\"root.Network\"><parameter name=\"HostName\">"
        "<property dbus=\"org.example.Network\" object=\"/org/example/Network\" "
        "interface=\"org.example.Network.Config\" name=\"HostName\"><type "
        "type=\"string\"/></property></parameter></group></mappings>\n");
    // Otherwise the child would inherit what this process made and the check could not fail.
    ASSERT_EQ(count_of("anon_inode:[eventfd]"), 0) << "GLib made a main context before the test";
    ASSERT_EQ(count_of("anon_inode:inotify"), 0);

    for (const bool keep_loaded : {false, true}) {
        SCOPED_TRACE(keep_loaded ? "mappings kept loaded (no unload timer)" : "unload timer");
        int pipefd[2];
        ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
        const int out = fcntl(pipefd[1], F_DUPFD_CLOEXEC, 10);
        close(pipefd[1]);
        const int child = vt::harness::run_in_child([&] {
            for (int fd = 0; fd < 3; ++fd)
                close(fd);
            if (keep_loaded)
                legacymapping_init(1, 1, 1);
            else
                legacymapping_lookup("root.Network.HostName");
            if (!vt::registry::directory_monitor() || !vt::registry::passwd_monitor()) {
                report(out, "the monitors were not made");
                return 1;
            }
            int status = 0;
            for (int fd = 0; fd < 3; ++fd) {
                const std::string what = what_is(fd);
                if (!what.empty()) {
                    report(out, "descriptor " + std::to_string(fd) + " is " + what);
                    status = 2;
                }
            }
            if (status != 0)
                return status;
            // GLib's descriptors are there, above 2, and stdio is as free as it was.
            if (count_of("anon_inode:inotify") != 1 || count_of("anon_inode:[eventfd]") < 1) {
                report(out, "no inotify or eventfd descriptor found");
                return 3;
            }
            return write(2, "x", 1) == -1 && errno == EBADF ? 0 : 4;
        });
        close(out);
        std::string said;
        char buf[256];
        ssize_t n;
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
            said.append(buf, static_cast<size_t>(n));
        close(pipefd[0]);
        EXPECT_EQ(child, 0) << said;
    }
}

} // namespace
