// The client side of the library's local stream sockets, shared by the legacy client and the
// cache client: what keeps a connection of the library sound inside any host process, and a
// second, non-blocking connection for frames that the library did not ask for.
//
// The core holds no lock and logs nothing. Each client keeps its own connect and resend policy,
// its own lock (or none) and its own log channel and texts; the core only answers "did that
// work" and "why not" (errno), so that every failure is worded where the caller's log lives.
//
// What every connection of the library gets from here:
// - descriptors above 2 with close-on-exec: a host started with stdin, stdout or stderr closed
//   would otherwise write its stray output into the protocol, and a program the host executes
//   must not inherit the library's sockets;
// - a connection of its own in a child of fork(): Connection remembers in which generation of
//   processes it was opened (a counter that every child of fork() advances in its copy, so that
//   no request pays a getpid()) and which socket the descriptor was, so that a child lets its
//   inherited copy go (closing it only while the number still is that socket, and never with
//   shutdown(), which would end the parent's connection too) and connects anew; on_fork_child
//   registers what a client must reset in the child (its lock). A child made without fork()
//   (a raw clone system call) runs no fork handler and is not noticed: the library is not
//   usable there;
// - the reply deadline: kReplyTimeoutMs (D-Bus's default reply time-out) for an answer, and as
//   the kernel's send time-out for a connect that waits for room in the listen queue and for a
//   send that waits for room in the socket. bound_receives makes it the kernel's receive
//   time-out too, so that the first read of an answer needs no poll before it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vt::transport {

// The first descriptor a socket of the library may take: below it are stdin, stdout, stderr.
inline constexpr int kFirstSocketFd = 3;

// How long an answer is waited for, and a connect or a send for room, before the request fails.
// The library reads no configuration file and no environment, so a deployment that needs
// another value builds with -DVANTREL_REPLY_TIMEOUT_MS=<ms>.
#ifndef VANTREL_REPLY_TIMEOUT_MS
#define VANTREL_REPLY_TIMEOUT_MS 25000
#endif
inline constexpr int kReplyTimeoutMs = VANTREL_REPLY_TIMEOUT_MS;
static_assert(kReplyTimeoutMs > 0, "the reply time-out is a positive number of milliseconds");

// The reply time-out of one client: kReplyTimeoutMs unless a test shortened it.
class ReplyTimeout {
  public:
    int ms() const { return ms_.load(std::memory_order_relaxed); }
    // 0 or less restores kReplyTimeoutMs.
    void set(int ms) { ms_.store(ms > 0 ? ms : kReplyTimeoutMs, std::memory_order_relaxed); }

  private:
    std::atomic<int> ms_{kReplyTimeoutMs};
};

// CLOCK_MONOTONIC in milliseconds.
int64_t monotonic_ms();

// fd as a descriptor of kFirstSocketFd or above with close-on-exec: fd itself (close-on-exec
// set) when it already is one, otherwise a duplicate, and fd is closed. -1 with errno when no
// descriptor can be had (fd -1 gives -1).
int move_above_stdio(int fd);
// A duplicate of fd at kFirstSocketFd or above with close-on-exec; fd stays open. -1 with errno.
int dup_above_stdio(int fd);
// A new local stream socket, blocking, close-on-exec, above stdio; -1 with errno.
int stream_socket();
// Makes fd block in the kernel, at most ms for a send or a connect (SO_SNDTIMEO).
void bound_sends(int fd, int ms);
// Makes a receive on fd (blocking) wait at most ms in the kernel and then fail with EAGAIN
// (SO_RCVTIMEO). The time-out counts per receive call: a deadline over several receives is
// the caller's (wait_readable before each one after the first).
void bound_receives(int fd, int ms);
// The generation of this process: 0 in a process that has not forked, one more in each child
// of fork() than in its parent (advanced by a fork handler, read without a system call).
unsigned fork_generation();
// Connects fd to the local socket path (the rest of the path area zero-filled, the full
// address size passed). 0, or -1 with errno.
int connect_to(int fd, const char* path);
// Waits until fd has something to report (data, its end, an error) before deadline_ms
// (monotonic_ms() time): true; false once the deadline has passed. A poll that fails otherwise
// than by a signal returns true and leaves the verdict to the read that follows.
bool wait_readable(int fd, int64_t deadline_ms);

// Keeps descriptors 0 to 2 taken while GLib opens descriptors of its own that the library cannot
// move afterwards (the inotify descriptor of a file monitor, the wakeup eventfd of a main
// context), so that they land above 2 in a host started with stdin, stdout or stderr closed.
// Each of 0 to 2 that is free at construction gets /dev/null (close-on-exec); the destructor
// closes exactly those again, so the host finds its descriptors as it left them. With all three
// open, which is the usual case, it costs three fcntl calls and does nothing.
// Threads: while it lives, another thread of the host that opens a descriptor gets one above 2
// instead of a free one of 0 to 2, which does it no harm. A placeholder is closed only while its
// number still holds the /dev/null it opened (a host thread that closed the number and opened
// something else there keeps that), so nothing of the host's is ever closed.
class StdioPlaceholders {
  public:
    StdioPlaceholders();
    ~StdioPlaceholders();
    StdioPlaceholders(const StdioPlaceholders&) = delete;
    StdioPlaceholders& operator=(const StdioPlaceholders&) = delete;
    // How many of 0 to 2 it holds.
    int held() const { return count_; }

  private:
    int fds_[kFirstSocketFd] = {-1, -1, -1};
    int count_ = 0;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// Registers reset to run in the child of every fork() (pthread_atfork). Only what is safe right
// after fork() belongs there: storing the initial state of a lock that a thread of the parent,
// which does not exist in the child, may have held.
int on_fork_child(void (*reset)());

// The descriptor of one connection and what identifies it: the process that opened it and the
// socket it then was. Not locked: its client guards it.
class Connection {
  public:
    int fd() const { return fd_; }
    bool open() const { return fd_ != -1; }
    // Takes fd (or -1) as this process's connection (one fstat to know the socket later).
    void adopt(int fd);
    // Closes the connection, if open.
    void close();
    // Forgets the descriptor without closing it (it has been closed already).
    void forget() { fd_ = -1; }
    // True in a child of the process that opened the connection. No system call.
    bool inherited() const;
    // True while fd() still is the socket that was adopted (a child may have closed it and
    // opened something else under the number).
    bool still_the_socket() const;
    // In a child: lets the inherited copy go (closed only while still_the_socket()) and returns
    // true; in the process that opened it, false and nothing changes.
    bool drop_if_inherited();

  private:
    int fd_ = -1;
    unsigned generation_ = 0;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// What the start of a buffer of received bytes holds, as a wire format's codec tells it.
enum class FrameStatus { Incomplete, Complete, Malformed };
// A codec's frame splitter: Complete with the whole frame's length in *total.
using FrameSplit = FrameStatus (*)(std::string_view buf, size_t* total);

// A second connection that receives frames it did not ask for (events). Separate from a
// client's request connection: its own descriptor, connected in one attempt, non-blocking
// throughout, never waiting. A host polls fd() for POLLIN and then calls read_frames. In a child
// of fork() the inherited channel is let go at the next call and reads as ended.
class EventChannel {
  public:
    enum class Read {
        Open,      // the socket is still open (frames may or may not have been taken)
        Ended,     // the peer closed it (whole frames before the end were taken); now closed
        Malformed, // the codec refused the bytes; now closed
        Failed,    // the read failed (errno), or the channel is not open; now closed
    };

    EventChannel() = default;
    ~EventChannel() { close(); }
    EventChannel(const EventChannel&) = delete;
    EventChannel& operator=(const EventChannel&) = delete;

    // Connects to the local socket path once; split delimits the frames. An open channel is
    // closed first. false with errno (ENOENT, ECONNREFUSED, EAGAIN for a full listen queue...).
    bool open(const char* path, FrameSplit split);
    // The descriptor to poll for POLLIN; -1 when closed.
    int fd() const { return conn_.fd(); }
    // Sends bytes (a subscription request) without waiting: false with errno (EAGAIN when the
    // socket has no room for all of them at once, nothing sent then). The channel stays open.
    bool send(std::string_view bytes);
    // Reads what the socket holds now, without waiting, and appends each whole frame to
    // frames, in order. A partial frame is kept for the next call.
    Read read_frames(std::vector<std::string>* frames);
    // Bytes received that do not yet make a whole frame.
    size_t pending() const { return buffer_.size(); }
    void close();

  private:
    bool split_whole_frames(std::vector<std::string>* frames);

    Connection conn_;
    FrameSplit split_ = nullptr;
    std::string buffer_;
};

} // namespace vt::transport
