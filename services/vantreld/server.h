// The daemon's event loop: one thread, one epoll set, non-blocking sockets. Every client has its
// own input and output buffers, so a slow, silent or misbehaving client never holds up another;
// a malformed frame closes that client's connection only.
#pragma once

#include "store.h"

#include "legacy/protocol.h"

#include <glib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace vtd {

struct Config {
    std::string socket_path = "/run/vantrel/vantrelsocket";
    std::vector<std::string> definitions;
    std::string state_path = "/var/lib/vantreld/state";
    int flush_delay_ms = 2000; // unsynced changes reach the state file this long after the first
};

class Server {
  public:
    Server(Config config, Store store);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the socket (refusing when another instance serves) and sets up signals; false with a
    // logged reason on failure.
    bool start();
    // Runs until SIGTERM or SIGINT; returns the exit status.
    int run();

    Store& store() { return store_; }

    // One client's whole byte stream answered as the event loop answers it, without a socket:
    // the client has the kernel credentials uid and gid and reads every answer at once, and the
    // answers are appended to *output. False when the stream would have closed the connection.
    bool serve_stream(const std::string& input, unsigned uid, unsigned gid, std::string* output);

  private:
    struct Conn;
    struct Ident {
        unsigned uid;
        unsigned gid;
    };

    void accept_all();
    void on_readable(Conn& c);
    // Answers every whole frame at the front of the client's input while its output has room;
    // false (with the reason logged) when the client must be closed.
    bool consume_input(Conn& c);
    void on_writable(Conn& c);
    void flush_output(Conn& c);
    void update_events(Conn& c);
    void close_conn(Conn& c);
    // Answers one whole request frame; false when it is malformed (the connection is closed).
    bool handle_frame(Conn& c, const unsigned char* frame, size_t len);
    // One handler per command, given the fields after the command byte: false when they are
    // malformed, else the request is answered.
    using Body = vt::legacy::LeReader;
    bool on_get(Conn& c, Body body);
    bool on_set(Conn& c, Body body);
    bool on_sync(Conn& c, Body body);
    bool on_param_step(Conn& c, Body body);
    bool on_child_step(Conn& c, Body body);
    bool on_option(Conn& c, Body body);
    bool on_create(Conn& c, Body body);
    bool on_delete(Conn& c, Body body);
    bool on_group_file(Conn& c, Body body);
    bool on_name_value_list(Conn& c, Body body);
    // Queues one answer frame; always true, so that a handler can end with return reply(...).
    bool reply(Conn& c, uint8_t status, const std::string& body = std::string());
    Ident identity(const Conn& c, unsigned uid, unsigned gid) const;
    bool allowed(const Ident& who, unsigned mode, const std::string& access);
    GList* groups_of(unsigned uid);
    void accounts_changed();
    void watch_accounts();
    bool persist();
    void on_signal();

    Config config_;
    Store store_;
    int listen_fd_ = -1;
    int lock_fd_ = -1;
    int epoll_fd_ = -1;
    int signal_fd_ = -1;
    int inotify_fd_ = -1;
    int spare_fd_ = -1;
    bool stopping_ = false;
    int64_t flush_due_ms_ = -1;
    std::unordered_map<int, std::unique_ptr<Conn>> conns_;
    std::vector<std::unique_ptr<Conn>> closed_;
    std::unordered_map<unsigned, GList*> group_cache_;
};

} // namespace vtd
