// Private mount namespace for a test process.
//
// The fixed paths may not exist on the host (/run/vantrel, /usr/lib/legacyconfig, ...), and the
// sandbox must never create anything there. A missing directory is made by "shadowing" its
// parent: the parent gets a private tmpfs in which every original entry is bind-mounted back (or
// re-created, for symbolic links), so the parent looks unchanged and the new directory exists only
// in this namespace. /dev is shadowed the same way so that /dev/log can be a socket of ours.
#include "harness/sandbox.h"

#include "harness/syslog_capture.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace vt::harness {
namespace {

// Gives the process a private mount namespace, binds directories and files from a temporary root
// over the fixed paths, and removes that root at exit. enter_sandbox works in a fixed order: root,
// namespace, private propagation, bind sources, mount points, then /dev and the syslog socket.
// ensure_dir and shadow make mount points the host lacks and share g_private_dirs to know what is
// already private. A re-executed child fills the same globals through adopt_inherited_sandbox
// instead.
SandboxPaths g_paths;
bool g_in_sandbox = false;
int g_host_root = -1;
pid_t g_owner = 0;
std::set<std::string> g_private_dirs; // directories whose contents live only in this namespace

// Prints errno, so it has to follow the failing call directly. _Exit skips atexit handlers,
// cleanup among them.
[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "test sandbox: %s: %s\n", what.c_str(), std::strerror(errno));
    std::_Exit(77);
}

void write_proc(const char* path, const std::string& text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        die(std::string("open ") + path);
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        die(std::string("write ") + path);
    close(fd);
}

// Expects an absolute path without a trailing slash: "/run/vantrel" gives "/run", and "/run",
// whose only slash is at 0, gives "/".
std::string parent_of(const std::string& path)
{
    auto pos = path.find_last_of('/');
    return pos == 0 ? "/" : path.substr(0, pos);
}

std::string join(const std::string& dir, const std::string& name)
{
    return dir == "/" ? "/" + name : dir + "/" + name;
}

void bind_mount(const std::string& src, const std::string& dst, bool recursive)
{
    unsigned long flags = MS_BIND | (recursive ? MS_REC : 0);
    if (mount(src.c_str(), dst.c_str(), nullptr, flags, nullptr) != 0)
        die("bind " + src + " on " + dst);
}

// Replaces dir by a tmpfs that shows the same entries, with add_mode added to its mode.
void shadow(const std::string& dir, mode_t add_mode = 0)
{
    // This descriptor still refers to the original directory once the tmpfs covers its path; the
    // old entries are reached through it below.
    int keep = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (keep < 0)
        die("open " + dir);
    struct stat dst {};
    if (fstat(keep, &dst) != 0)
        die("stat " + dir);

    struct Entry {
        std::string name;
        mode_t mode;
    };
    std::vector<Entry> entries;
    DIR* d = opendir(dir.c_str());
    if (!d)
        die("opendir " + dir);
    while (dirent* de = readdir(d)) {
        std::string name = de->d_name;
        if (name == "." || name == "..")
            continue;
        if (dir == "/dev" && name == "log")
            continue; // an enclosing sandbox's capture socket; this process binds its own

        struct stat st {};
        if (fstatat(keep, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // vanished meanwhile
        entries.push_back({name, st.st_mode});
    }
    closedir(d);

    char opts[32];
    std::snprintf(opts, sizeof opts, "mode=%o", (dst.st_mode | add_mode) & 07777);
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID, opts) != 0)
        die("mount tmpfs on " + dir);

    const std::string via = "/proc/self/fd/" + std::to_string(keep) + "/";
    for (const auto& e : entries) {
        std::string target = join(dir, e.name);
        if (S_ISLNK(e.mode)) {
            char buf[4096];
            ssize_t n = readlinkat(keep, e.name.c_str(), buf, sizeof buf - 1);
            if (n < 0)
                die("readlink " + target);
            buf[n] = '\0';
            if (symlink(buf, target.c_str()) != 0)
                die("symlink " + target);
        } else if (S_ISDIR(e.mode)) {
            if (mkdir(target.c_str(), e.mode & 07777) != 0)
                die("mkdir " + target);
            bind_mount(via + e.name, target, true);
        } else {
            // A bind mount of a non-directory needs an existing file as target; the mount hides
            // this one's mode.
            int fd = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (fd < 0)
                die("create " + target);
            close(fd);
            bind_mount(via + e.name, target, false);
        }
    }
    close(keep);
    g_private_dirs.insert(dir);
}

// Tests run the built programs as other users too (a client as uid 1002, say). A checkout below
// a directory that others may not search (a mktemp -d of 0700, /root) would refuse them the
// binaries and their libraries: inside this namespace only, every such directory above the build
// tree is shown on a tmpfs that others may search.
void open_path_to_build_tree()
{
    std::string path = VANTREL_BIN_DIR;
    std::vector<std::string> ancestors;
    for (std::string p = parent_of(path); p != "/" && !p.empty(); p = parent_of(p))
        ancestors.push_back(p);
    // For a build tree at /a/b/bin the list holds /a/b and /a, walked outermost first. A directory
    // of mode 0700 is shown as 0711; one of 0755 is left alone.
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
        struct stat st {};
        if (stat(it->c_str(), &st) == 0 && !(st.st_mode & S_IXOTH))
            shadow(*it, S_IXGRP | S_IXOTH);
    }
}

// Recurses up to the nearest directory that exists. If the host has only /usr/lib, making
// /usr/lib/legacyconfig/legacymappings.d shadows /usr/lib, makes legacyconfig in that tmpfs and
// records it as private, so legacymappings.d is then made inside it without another shadow.
void ensure_dir(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return;
    std::string parent = parent_of(path);
    ensure_dir(parent);
    if (!g_private_dirs.count(parent))
        shadow(parent);
    if (mkdir(path.c_str(), 0755) != 0)
        die("mkdir " + path);
    g_private_dirs.insert(path);
}

std::string copy_host_file(const char* path)
{
    std::string content;
    if (FILE* f = std::fopen(path, "re")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            content.append(buf, n);
        std::fclose(f);
    }
    return content;
}

// Returns 0 even when the removal failed, because any other value would stop the nftw walk.
int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    remove(path);
    return 0;
}

void cleanup()
{
    // A forked child inherits the atexit handler; the pid check keeps its exit from deleting a
    // root the parent still uses.
    if (getpid() != g_owner || g_paths.root.empty())
        return;
    if (const char* keep = std::getenv("VANTREL_KEEP_SANDBOX"); keep && *keep == '1')
        return;
    // FTW_DEPTH visits contents before their directory, which must be empty to go. FTW_PHYS and
    // FTW_MOUNT keep the walk from leaving the root through links or mounts.
    nftw(g_paths.root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

void make_paths(const std::string& root)
{
    g_paths.root = root;
    g_paths.run_vantrel = root + "/run-vantrel";
    g_paths.run_valstash = root + "/run-valstash";
    g_paths.usr_mappings = root + "/usr-mappings";
    g_paths.etc_mappings = root + "/etc-mappings";
    g_paths.passwd = root + "/passwd";
    g_paths.group = root + "/group";
}

} // namespace

void enter_sandbox()
{
    if (g_in_sandbox)
        return;
    char tmpl[] = "/tmp/vantrel-test-XXXXXX";
    if (!mkdtemp(tmpl))
        die("mkdtemp");
    // mkdtemp makes the directory 0700, which would shut out children running under other uids.
    chmod(tmpl, 0755);
    make_paths(tmpl);
    g_owner = getpid();
    std::atexit(cleanup);

    g_host_root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (g_host_root < 0)
        die("open /");

    // Read before unshare: in a new user namespace the ids show as the overflow id until the maps
    // are written.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            die("unshare(CLONE_NEWNS)");
    } else {
        // An unprivileged process gains the right to mount through the user namespace. A map line
        // such as "1000 1000 1" keeps its own id and defines no other.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            die("unshare(CLONE_NEWUSER|CLONE_NEWNS)");
        // An unprivileged process may write gid_map only after setgroups is denied.
        write_proc("/proc/self/setgroups", "deny");
        write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
        write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    }
    // Must come before the first mount: on a shared / the mounts below would propagate back to the
    // host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        die("make / private");

    for (const auto* dir : {&g_paths.run_vantrel, &g_paths.run_valstash, &g_paths.usr_mappings,
                            &g_paths.etc_mappings}) {
        if (mkdir(dir->c_str(), 0755) != 0)
            die("mkdir " + *dir);
    }
    g_paths.host_passwd = copy_host_file("/etc/passwd");
    g_paths.host_group = copy_host_file("/etc/group");
    write_file(g_paths.passwd, g_paths.host_passwd);
    write_file(g_paths.group, g_paths.host_group);
    // The umask may have narrowed the 0644 that write_file passed to open; other uids read these
    // files.
    chmod(g_paths.passwd.c_str(), 0644);
    chmod(g_paths.group.c_str(), 0644);

    const std::pair<const std::string*, const char*> dirs[] = {
        {&g_paths.run_vantrel, "/run/vantrel"},
        {&g_paths.run_valstash, "/run/valstash"},
        {&g_paths.usr_mappings, kUsrMappingDir},
        {&g_paths.etc_mappings, kEtcMappingDir},
    };
    for (const auto& [src, dst] : dirs) {
        ensure_dir(dst);
        bind_mount(*src, dst, false);
    }
    bind_mount(g_paths.passwd, "/etc/passwd", false);
    bind_mount(g_paths.group, "/etc/group", false);

    // Needed before the capture socket is bound, which would otherwise be created in the host's
    // /dev.
    shadow("/dev");
    if (uid == 0)
        open_path_to_build_tree();
    // Set before SyslogCapture::get(), whose constructor asks owns_sandbox() and opens no socket
    // when that is false.
    g_in_sandbox = true;
    setenv("VANTREL_SANDBOX_ROOT", g_paths.root.c_str(), 1);
    SyslogCapture::get(); // binds /dev/log before anything can log
}

// Leaves g_owner at 0 and registers no cleanup, so removing the root stays with the process that
// made it.
void adopt_inherited_sandbox()
{
    const char* root = std::getenv("VANTREL_SANDBOX_ROOT");
    if (!root)
        die("no inherited sandbox");
    make_paths(root);
    g_paths.host_passwd = copy_host_file("/etc/passwd");
    g_paths.host_group = copy_host_file("/etc/group");
    g_in_sandbox = true;
}

bool in_sandbox()
{
    return g_in_sandbox;
}

bool owns_sandbox()
{
    return g_in_sandbox && g_owner == getpid();
}

const SandboxPaths& sandbox()
{
    return g_paths;
}

int host_root_fd()
{
    return g_host_root;
}

// A failed mount is reported to the caller, but a failure to make path ends the process inside
// ensure_dir.
bool show_dir_at(const std::string& dir, const std::string& path)
{
    ensure_dir(path);
    return mount(dir.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

void hide_dir_at(const std::string& path)
{
    umount2(path.c_str(), MNT_DETACH);
}

// mkdtemp fills in the X's in place, hence the writable, terminated copy. The directory lies under
// the root, so cleanup removes it too.
std::string make_temp_dir(const std::string& prefix)
{
    std::string tmpl = g_paths.root + "/" + prefix + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        die("mkdtemp " + tmpl);
    return buf.data();
}

// Truncates and rewrites the same inode, so writing g_paths.passwd also changes what the bind
// mount shows at /etc/passwd.
void write_file(const std::string& path, const std::string& content)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        die("open " + path);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            die("write " + path);
        done += static_cast<size_t>(n);
    }
    close(fd);
}

std::string read_file(const std::string& path)
{
    return copy_host_file(path.c_str());
}

std::string binary_path(const std::string& name)
{
    return std::string(VANTREL_BIN_DIR) + "/" + name;
}

} // namespace vt::harness
