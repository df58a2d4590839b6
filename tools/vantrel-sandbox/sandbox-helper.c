/* vantrel-sandbox-helper: the pieces of the device in a box that a shell script cannot do well.
 *
 *   vantrel-sandbox-helper log SOCKET FILE
 *       The box's system log: receives datagrams on SOCKET (the box's /dev/log) and appends each
 *       as one line to FILE, until SIGTERM or SIGINT.
 *
 *   vantrel-sandbox-helper shadow DIR
 *       In the box's mount namespace: replaces DIR by a tmpfs that shows the same entries
 *       (bind-mounted back from the original), so that new entries exist only in the box. It
 *       runs in one process because while it works DIR is empty: for /usr/lib that includes
 *       the dynamic loader, so no program could be started meanwhile. A /dev/log is not shown
 *       again: the box has a system log of its own.
 *
 *   vantrel-sandbox-helper notify-exec FIFO -- COMMAND [ARG]...
 *       The service manager's side of the notify protocol for one daemon: binds a datagram
 *       socket at FIFO.notify, and execs COMMAND (same process, so its pid is the daemon's) with
 *       NOTIFY_SOCKET naming it. A forked watcher reads the socket and writes one line to the
 *       FIFO (which the script holds open): "ready" once the daemon said READY=1, "ended" when
 *       it ended before that. The script reads that line with a time-out of its own.
 *
 *   vantrel-sandbox-helper run [--stop PID]... -- COMMAND [ARG]...
 *       Runs COMMAND as a child, passes INT, TERM, HUP and QUIT on to it, and when it has ended
 *       stops every PID in the given order (SIGTERM, then SIGKILL after a grace period), waiting
 *       until each is gone. Exits with COMMAND's status (128 + N when it died by signal N).
 *
 * vantrel-sandbox execs "run" in its own process, so the box's daemons, started by the script,
 * are children of this process: they are reaped here, and their parent-death signal fires should
 * this process be killed outright. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef VANTREL_VERSION
#define VANTREL_VERSION "unknown"
#endif

#define MAX_STOP 32
#define GRACE_MS 5000

static volatile sig_atomic_t pending[NSIG];
static volatile sig_atomic_t stopping;

static void note_signal(int sig)
{
    pending[sig] = 1;
    if (sig == SIGTERM || sig == SIGINT)
        stopping = 1;
}

static void catch_signals(const int* sigs, size_t n)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = note_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; /* no SA_RESTART: a blocking call returns with EINTR */
    for (size_t i = 0; i < n; ++i)
        sigaction(sigs[i], &sa, NULL);
}

static void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

/* --- log ------------------------------------------------------------------------------------ */

static int run_log(const char* path, const char* file)
{
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof addr.sun_path) {
        fprintf(stderr, "vantrel-sandbox-helper: socket path too long: %s\n", path);
        return 2;
    }
    strcpy(addr.sun_path, path);
    int out = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) {
        fprintf(stderr, "vantrel-sandbox-helper: %s: %s\n", file, strerror(errno));
        return 1;
    }
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0 || bind(s, (struct sockaddr*)&addr, sizeof addr) != 0) {
        fprintf(stderr, "vantrel-sandbox-helper: bind %s: %s\n", path, strerror(errno));
        return 1;
    }
    chmod(path, 0666); /* every program in the box may log */
    static const int sigs[] = {SIGTERM, SIGINT};
    catch_signals(sigs, 2);
    static char buf[65536 + 1];
    while (!stopping) {
        ssize_t n = recv(s, buf, sizeof buf - 1, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "vantrel-sandbox-helper: recv: %s\n", strerror(errno));
            break;
        }
        /* One record per line: a trailing newline or NUL of the sender is dropped, one added. */
        while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\0'))
            --n;
        buf[n++] = '\n';
        if (write(out, buf, (size_t)n) < 0)
            break;
    }
    close(s);
    unlink(path);
    close(out);
    return 0;
}

/* --- shadow --------------------------------------------------------------------------------- */

typedef struct {
    char name[256];
    mode_t mode;
} Entry;

static int fail(const char* what, const char* path)
{
    fprintf(stderr, "vantrel-sandbox-helper: %s %s: %s\n", what, path, strerror(errno));
    return 1;
}

static int run_shadow(const char* dir)
{
    int keep = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (keep < 0 || fstat(keep, &st) != 0)
        return fail("open", dir);
    DIR* d = opendir(dir);
    if (!d)
        return fail("open", dir);
    size_t n = 0, cap = 64;
    Entry* entries = malloc(cap * sizeof *entries);
    struct dirent* de;
    while (entries && (de = readdir(d)) != NULL) {
        struct stat est;
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0 ||
            strlen(de->d_name) >= sizeof entries[0].name)
            continue;
        if (strcmp(dir, "/dev") == 0 && strcmp(de->d_name, "log") == 0)
            continue;
        if (fstatat(keep, de->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0)
            continue; /* vanished meanwhile */
        if (n == cap) {
            Entry* more = realloc(entries, 2 * cap * sizeof *entries);
            if (!more)
                break;
            entries = more;
            cap *= 2;
        }
        strcpy(entries[n].name, de->d_name);
        entries[n++].mode = est.st_mode;
    }
    closedir(d);
    if (!entries)
        return fail("list", dir);

    char opts[32], target[4096], via[4096];
    snprintf(opts, sizeof opts, "mode=%o", (unsigned)(st.st_mode & 07777));
    if (mount("vantrel-sandbox", dir, "tmpfs", MS_NOSUID, opts) != 0)
        return fail("mount a tmpfs on", dir);
    int status = 0;
    for (size_t i = 0; i < n && status == 0; ++i) {
        const char* name = entries[i].name;
        snprintf(target, sizeof target, "%s/%s", strcmp(dir, "/") == 0 ? "" : dir, name);
        snprintf(via, sizeof via, "/proc/self/fd/%d/%s", keep, name);
        mode_t mode = entries[i].mode;
        if (S_ISLNK(mode)) {
            char link[4096];
            ssize_t len = readlinkat(keep, name, link, sizeof link - 1);
            if (len < 0)
                status = fail("read the link", target);
            else {
                link[len] = '\0';
                if (symlink(link, target) != 0)
                    status = fail("make the link", target);
            }
        } else if (S_ISDIR(mode)) {
            if (mkdir(target, mode & 07777) != 0 ||
                mount(via, target, NULL, MS_BIND | MS_REC, NULL) != 0)
                status = fail("show", target);
        } else {
            int fd = open(target, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (fd < 0 || close(fd) != 0 || mount(via, target, NULL, MS_BIND, NULL) != 0)
                status = fail("show", target);
        }
    }
    free(entries);
    close(keep);
    return status;
}

/* --- notify-exec ---------------------------------------------------------------------------- */

/* The watcher, a child of the daemon: a line to the FIFO once the daemon said READY=1 or ended
 * (its pidfd becomes readable; without one, the watcher is handed to another parent). */
static void watch_ready(int sock, pid_t daemon, const char* fifo)
{
    int pidfd = -1;
#ifdef SYS_pidfd_open
    pidfd = (int)syscall(SYS_pidfd_open, daemon, 0);
#endif
    const char* line = "ended\n";
    for (;;) {
        struct pollfd fds[2] = {{sock, POLLIN, 0}, {pidfd, POLLIN, 0}};
        /* Without a pidfd the daemon's end is seen in short steps. */
        int n = poll(fds, 2, pidfd >= 0 ? -1 : 50);
        if (n < 0 && errno != EINTR)
            break;
        char buf[4096];
        ssize_t got;
        int ready = 0;
        while ((got = recv(sock, buf, sizeof buf - 1, MSG_DONTWAIT)) > 0) {
            buf[got] = '\0';
            for (char* l = strtok(buf, "\n"); l; l = strtok(NULL, "\n"))
                if (strcmp(l, "READY=1") == 0)
                    ready = 1;
        }
        if (ready) {
            line = "ready\n";
            break;
        }
        if ((pidfd >= 0 && (fds[1].revents & POLLIN)) || getppid() != daemon)
            break;
    }
    int fd = open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        if (write(fd, line, strlen(line)) < 0) {
        }
        close(fd);
    }
    _exit(0);
}

static int run_notify_exec(const char* fifo, char** argv)
{
    char path[sizeof(((struct sockaddr_un*)0)->sun_path)];
    if ((size_t)snprintf(path, sizeof path, "%s.notify", fifo) >= sizeof path) {
        fprintf(stderr, "vantrel-sandbox-helper: %s.notify: path too long\n", fifo);
        return 125;
    }
    unlink(path);
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, strlen(path) + 1);
    if (sock < 0 || bind(sock, (struct sockaddr*)&addr, sizeof addr) != 0)
        return fail("bind", path);
    /* Writable by every user, as the service manager's own socket is: a daemon that has dropped
     * its privileges (vantrel-httpd's HTTP side runs as nobody) still says when it serves. */
    if (chmod(path, 0666) != 0)
        return fail("open up", path);
    const pid_t self = getpid();
    pid_t watcher = fork();
    if (watcher < 0)
        return fail("fork", fifo);
    if (watcher == 0)
        watch_ready(sock, self, fifo);
    close(sock);
    setenv("NOTIFY_SOCKET", path, 1);
    execvp(argv[0], argv);
    int e = errno;
    fprintf(stderr, "vantrel-sandbox: %s: %s\n", argv[0], strerror(e));
    return e == ENOENT ? 127 : 126;
}

/* --- run ------------------------------------------------------------------------------------ */

static int status_code(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

/* Waits up to ms for pid to end; returns 1 when it has (and is reaped), 0 otherwise. */
static int wait_gone(pid_t pid, long ms, int* status)
{
    for (long waited = 0;; waited += 20) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return 1;
        if (waited >= ms)
            return 0;
        sleep_ms(20);
    }
}

static void stop_process(pid_t pid)
{
    int status = 0;
    if (kill(pid, SIGTERM) != 0 && errno == ESRCH)
        return;
    if (!wait_gone(pid, GRACE_MS, &status)) {
        fprintf(stderr, "vantrel-sandbox: process %ld did not stop in time; killing it\n",
                (long)pid);
        kill(pid, SIGKILL);
        wait_gone(pid, GRACE_MS, &status);
    }
}

static int run_command(pid_t* stop, int nstop, char** argv)
{
    static const int sigs[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    sigset_t block, old;
    sigemptyset(&block);
    for (size_t i = 0; i < 4; ++i)
        sigaddset(&block, sigs[i]);
    sigprocmask(SIG_BLOCK, &block, &old);
    catch_signals(sigs, 4);
    pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "vantrel-sandbox: fork: %s\n", strerror(errno));
        return 125;
    }
    if (child == 0) {
        for (size_t i = 0; i < 4; ++i)
            signal(sigs[i], SIG_DFL);
        sigprocmask(SIG_SETMASK, &old, NULL);
        execvp(argv[0], argv);
        int e = errno;
        fprintf(stderr, "vantrel-sandbox: %s: %s\n", argv[0], strerror(e));
        _exit(e == ENOENT ? 127 : 126);
    }
    sigprocmask(SIG_SETMASK, &old, NULL);

    int status = 0;
    long since_term = -1; /* ms since a stopping signal was passed on */
    for (;;) {
        for (size_t i = 0; i < 4; ++i) {
            if (pending[sigs[i]]) {
                pending[sigs[i]] = 0;
                kill(child, sigs[i]);
                if (sigs[i] != SIGQUIT && since_term < 0)
                    since_term = 0;
            }
        }
        pid_t r = waitpid(child, &status, WNOHANG);
        if (r == child || (r < 0 && errno != EINTR))
            break;
        /* An interactive shell ignores TERM: once asked to stop, the command gets a grace
         * period, then a hang-up, then SIGKILL. */
        if (since_term >= 0) {
            since_term += 20;
            if (since_term == GRACE_MS)
                kill(child, SIGHUP);
            else if (since_term == 2 * GRACE_MS)
                kill(child, SIGKILL);
        }
        sleep_ms(20);
    }
    for (int i = 0; i < nstop; ++i)
        stop_process(stop[i]);
    return status_code(status);
}

static void usage(FILE* out)
{
    fprintf(out, "Usage: vantrel-sandbox-helper shadow DIR\n"
                 "       vantrel-sandbox-helper log SOCKET FILE\n"
                 "       vantrel-sandbox-helper notify-exec FIFO -- COMMAND [ARG]...\n"
                 "       vantrel-sandbox-helper run [--stop PID]... -- COMMAND [ARG]...\n"
                 "The parts of vantrel-sandbox(1) written in C; not meant to be run by hand.\n");
}

int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("vantrel-sandbox-helper %s\n", VANTREL_VERSION);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        usage(stdout);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "shadow") == 0)
        return run_shadow(argv[2]);
    if (argc == 4 && strcmp(argv[1], "log") == 0)
        return run_log(argv[2], argv[3]);
    if (argc >= 5 && strcmp(argv[1], "notify-exec") == 0 && strcmp(argv[3], "--") == 0)
        return run_notify_exec(argv[2], argv + 4);
    if (argc >= 2 && strcmp(argv[1], "run") == 0) {
        pid_t stop[MAX_STOP];
        int nstop = 0, i = 2;
        for (; i + 1 < argc && strcmp(argv[i], "--stop") == 0; i += 2) {
            char* end = NULL;
            long pid = strtol(argv[i + 1], &end, 10);
            if (!*argv[i + 1] || *end || pid <= 1 || nstop == MAX_STOP) {
                fprintf(stderr, "vantrel-sandbox-helper: bad --stop '%s'\n", argv[i + 1]);
                return 125;
            }
            stop[nstop++] = (pid_t)pid;
        }
        if (i + 1 < argc && strcmp(argv[i], "--") == 0)
            return run_command(stop, nstop, argv + i + 1);
    }
    usage(stderr);
    return 125;
}
