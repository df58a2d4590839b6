// vantrel-httpd's front: libmicrohttpd in a thread per connection, the sessions, the routing
// of each call to a root worker, the page's static files and the event streams. It runs
// without privileges once the workers are started (main.cpp).
#pragma once

#include "pool.h"
#include "sessions.h"

#include <memory>
#include <string>

namespace vt::httpd {

class EventHub;

struct FrontConfig {
    std::string www;         // the page's directory
    std::string cors_origin; // empty: no cross-origin requests are allowed
    unsigned max_connections = 128;
    unsigned connection_timeout_s = 60; // idle keep-alive connections are closed after this
    std::string tls_cert, tls_key;      // PEM texts; both empty: plain HTTP
};

class Front {
  public:
    Front(const FrontConfig& config, WorkerPool& pool, Sessions& sessions, LoginBrake& brake,
          EventHub* events);
    ~Front();
    // Serves on listen_fd (bound and listening); false with a logged reason when it cannot.
    bool start(int listen_fd);
    void stop();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace vt::httpd
