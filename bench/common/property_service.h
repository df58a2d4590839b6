// A D-Bus service for the benches: readable properties of one interface on one object, exported
// under a well-known name from a thread of its own with a main context of its own, so that the
// bench's thread stays free to measure. Also the name request the benches' services share.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vt::bench {

// Asks the bus behind conn for name (replacing any other owner); true when it is ours.
bool request_bus_name(GDBusConnection* conn, const char* name);

class PropertyService {
  public:
    // The value of a property on each Get (a new or floating GVariant).
    using Getter = GVariant* (*)(const char* property);

    PropertyService(const std::string& address, std::string name, std::string path,
                    std::string interface, std::vector<std::string> properties, Getter getter);
    ~PropertyService();
    PropertyService(const PropertyService&) = delete;
    PropertyService& operator=(const PropertyService&) = delete;

    // The name is owned and the object answers.
    bool ready() const { return ready_; }

  private:
    void run(const std::string& address);

    const std::string name_, path_, interface_;
    const std::vector<std::string> properties_;
    const Getter getter_;
    GMainContext* context_ = g_main_context_new();
    GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool started_ = false, ready_ = false;
};

} // namespace vt::bench
