// A private message bus for one test: a real dbus-daemon started with a minimal configuration
// that lets every local peer own any name and call anything, listening on a socket in the
// sandbox. Daemons under test reach it through DBUS_SYSTEM_BUS_ADDRESS (see env()).
// Given a directory of policy files, the bus has the system bus's default policy instead (no
// name owned and no method called unless a policy file allows it) and reads those files, as a
// device's system bus reads system.d; its socket is open to every local user.
#pragma once

#include "harness/process.h"

#include <gio/gio.h>

#include <memory>
#include <string>

namespace vt::harness {

class DbusSession {
  public:
    explicit DbusSession(const std::string& policy_dir = std::string());
    ~DbusSession();
    DbusSession(const DbusSession&) = delete;
    DbusSession& operator=(const DbusSession&) = delete;

    // False when dbus-daemon could not be started (the reason is in error()).
    bool ready() const { return ready_; }
    const std::string& error() const { return error_; }
    const std::string& address() const { return address_; }
    // "DBUS_SYSTEM_BUS_ADDRESS=..." for a child process.
    std::string env() const { return "DBUS_SYSTEM_BUS_ADDRESS=" + address_; }
    // A new connection of its own to this bus (registered with the bus), or nullptr.
    GDBusConnection* connect(GError** error = nullptr) const;

  private:
    std::string dir_, address_, error_;
    std::unique_ptr<Process> daemon_;
    bool ready_ = false;
};

} // namespace vt::harness
