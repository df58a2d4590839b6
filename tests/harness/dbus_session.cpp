/*
 * Starts a dbus-daemon of the test's own and opens connections to it. The constructor writes a
 * configuration into a fresh directory, launches the daemon on it and waits for its readiness
 * message; each failure on the way leaves a reason in error_ and ready_ false. connect() then
 * reaches the daemon by the address that went into the configuration, and the destructor stops it.
 */
#include "harness/dbus_session.h"

#include "harness/sandbox.h"

#include <glib.h>
#include <sys/stat.h>

namespace vt::harness {

namespace {

// What everybody may do unless a policy file says otherwise.
const char* const kOpenPolicy = "  <policy context=\"default\">\n"
                                "    <allow user=\"*\"/>\n"
                                "    <allow own=\"*\"/>\n"
                                "    <allow send_type=\"method_call\"/>\n"
                                "    <allow send_destination=\"*\"/>\n"
                                "    <allow receive_sender=\"*\"/>\n"
                                "  </policy>\n";

// The system bus's own default policy (dbus-daemon's system.conf).
const char* const kSystemPolicy =
    "  <policy context=\"default\">\n"
    "    <allow user=\"*\"/>\n"
    "    <deny own=\"*\"/>\n"
    "    <deny send_type=\"method_call\"/>\n"
    "    <allow send_type=\"signal\"/>\n"
    "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
    "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
    "    <allow receive_type=\"method_call\"/>\n"
    "    <allow receive_type=\"method_return\"/>\n"
    "    <allow receive_type=\"error\"/>\n"
    "    <allow receive_type=\"signal\"/>\n"
    "    <allow send_destination=\"org.freedesktop.DBus\" "
    "send_interface=\"org.freedesktop.DBus\"/>\n"
    "    <allow send_destination=\"org.freedesktop.DBus\"\n"
    "           send_interface=\"org.freedesktop.DBus.Introspectable\"/>\n"
    "    <allow send_destination=\"org.freedesktop.DBus\"\n"
    "           send_interface=\"org.freedesktop.DBus.Properties\"/>\n"
    "    <allow send_destination=\"org.freedesktop.DBus\" "
    "send_interface=\"org.freedesktop.DBus.Peer\"/>\n"
    "  </policy>\n";

} // namespace

DbusSession::DbusSession(const std::string& policy_dir)
{
    dir_ = make_temp_dir("dbus");
    std::string socket = dir_ + "/bus";
    address_ = "unix:path=" + socket;
    std::string config = dir_ + "/bus.conf";
    const bool system = !policy_dir.empty();
    if (system)
        chmod(dir_.c_str(), 0755); // every user reaches the socket; the policy decides
    // The included policy files come after the default policy because dbus-daemon lets a later
    // matching rule override an earlier one in the same context; placed before it, their allow
    // rules would lose to the denials.
    write_file(
        config,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>system</type>\n"
        "  <listen>" +
            address_ +
            "</listen>\n"
            "  <auth>EXTERNAL</auth>\n" +
            (system ? kSystemPolicy : kOpenPolicy) +
            (system ? "  <includedir>" + policy_dir + "</includedir>\n" : std::string()) +
            "</busconfig>\n");
    // GLib allocates this path, so it is freed right after the launch, ahead of the error return
    // below.
    gchar* program = g_find_program_in_path("dbus-daemon");
    if (!program) {
        error_ = "dbus-daemon is not installed";
        return;
    }
    // dbus-daemon says READY=1 once it listens, as it does to the service manager.
    daemon_ = Process::start_daemon(
        {program, "--config-file=" + config, "--nofork", "--nopidfile", "--nosyslog"});
    g_free(program);
    if (!daemon_) {
        error_ = "dbus-daemon could not be started";
        return;
    }
    // On a failed wait daemon_ stays set, so the destructor still stops a process that started but
    // did not report ready.
    if (auto up = daemon_->wait_ready(); !up) {
        error_ = up.message();
        return;
    }
    ready_ = true;
}

DbusSession::~DbusSession()
{
    // daemon_ is null when the program was not found or did not start.
    if (daemon_)
        daemon_->stop();
}

GDBusConnection* DbusSession::connect(GError** error) const
{
    // The message bus flag makes GDBus introduce itself to the daemon, which gives the connection
    // its unique name. Unlike the shared connection of g_bus_get_sync, each call makes a separate
    // peer, and the caller owns the reference.
    return g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
}

} // namespace vt::harness
