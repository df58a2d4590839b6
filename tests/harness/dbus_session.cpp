#include "harness/dbus_session.h"

#include "harness/sandbox.h"

#include <glib.h>

namespace vt::harness {

DbusSession::DbusSession()
{
    dir_ = make_temp_dir("dbus");
    std::string socket = dir_ + "/bus";
    address_ = "unix:path=" + socket;
    std::string config = dir_ + "/bus.conf";
    write_file(
        config,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>system</type>\n"
        "  <listen>" +
            address_ +
            "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow user=\"*\"/>\n"
            "    <allow own=\"*\"/>\n"
            "    <allow send_type=\"method_call\"/>\n"
            "    <allow send_destination=\"*\"/>\n"
            "    <allow receive_sender=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n");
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
    if (auto up = daemon_->wait_ready(); !up) {
        error_ = up.message();
        return;
    }
    ready_ = true;
}

DbusSession::~DbusSession()
{
    if (daemon_)
        daemon_->stop();
}

GDBusConnection* DbusSession::connect(GError** error) const
{
    return g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
}

} // namespace vt::harness
