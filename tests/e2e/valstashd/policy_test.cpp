// valstashd's peer policy end to end: the real service, a private dbus-daemon and the example
// service, with peers that are not root in forked children. What the mapping files declare is
// all that is forwarded, for every peer; a peer that is not root gets what the mappings' access
// control gives its uid (as the kernel reports it, whatever the library's Options claim) and
// sees write-only values masked. The example service's call log and a monitor on the bus show
// what reached D-Bus.
#include "valstashd_fixture.h"

#include "harness/accounts.h"
#include "harness/sandbox.h"
#include "harness/syslog_capture.h"

#include <vantrel/front.h>
#include <vantrel/mappinglayer.h>
#include <vantrel/registry.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

using namespace vt::test;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using vt::harness::SyslogCapture;

namespace {

// These ids are used twice: written into the account files in SetUp and taken on by the forked
// children, so the names the daemon looks up and the ids the kernel reports agree.
constexpr unsigned kPeer = 4243;  // a user, in "users" only
constexpr unsigned kBoss = 4245;  // a user, in "users" and by the group database in "admin"
constexpr unsigned kUsers = 4244; // also the write group
constexpr unsigned kAdmin = 4250;
constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

// ---- the cache protocol, from its description ----------------------------------------------

enum Tag : uint32_t {
    // The numbers go onto the wire as they stand, so they are spelled out and must not be
    // renumbered. The gaps at 11 and 17 are tags these requests do not send.
    kProperty = 0,
    kPropertyValue = 1,
    kService = 2,
    kObject = 3,
    kInterface = 4,
    kListMethod = 5,
    kSyncService = 6,
    kSyncObject = 7,
    kSyncInterface = 8,
    kSyncMethod = 9,
    kGetMethod = 10,
    kAddMethod = 12,
    kRemoveMethod = 13,
    kConfigurationsMethod = 14,
    kInstance = 15,
    kEntry = 16,
    kCacheable = 18,
};

// Least significant byte first, whatever the host's own order: 4243 is 0x1093 and becomes the
// bytes 93 10 00 00.
std::string u32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[size_t(i)] = char((v >> (8 * i)) & 0xff);
    return s;
}

// The inverse of u32(), working down from the top byte. The cast to uint8_t keeps a byte such as
// 0x93 from being sign-extended into the result. There is no bounds check: the caller must know
// that at + 4 bytes exist.
uint32_t le32(const std::string& s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | uint8_t(s[at + size_t(i)]);
    return v;
}

// The length covers the text and its NUL but not the tag. "Mtu" gives a length of 4, then the tag,
// then four bytes: 12 in all.
std::string text(uint32_t tag, const std::string& s)
{
    return u32(uint32_t(s.size() + 1)) + u32(tag) + s + std::string(1, '\0');
}

// Negative numbers travel as two's complement, so the instance -1 of an add request is sent as ff
// ff ff ff.
std::string integer(uint32_t tag, int32_t v)
{
    return u32(4) + u32(tag) + u32(uint32_t(v));
}

// A value item: the serialised size, the type string and its NUL, the serialised value.
std::string value(uint32_t tag, GVariant* v)
{
    // Takes over the floating reference of a freshly made variant, so callers pass
    // g_variant_new_...() directly and must not release it. Type and data are copied into strings
    // before the unref below, since both point into the variant.
    g_variant_ref_sink(v);
    const std::string type = g_variant_get_type_string(v);
    const std::string data(static_cast<const char*>(g_variant_get_data(v)), g_variant_get_size(v));
    g_variant_unref(v);
    // Nothing is padded. For the int32 81 the block is 04 00 00 00, 'i', 00, 51 00 00 00 on a
    // little-endian host: 10 bytes, which is also the length placed before the tag.
    const std::string block = u32(uint32_t(data.size())) + type + std::string(1, '\0') + data;
    return u32(uint32_t(block.size())) + u32(tag) + block;
}

// Unlike an item's length, the length here counts its own header of 8 bytes. request(8, "") is
// therefore the smallest message, 8 bytes with the length 8.
std::string request(uint32_t type, const std::string& items)
{
    return u32(uint32_t(items.size() + 8)) + u32(type) + items;
}

// The three items that say where a request is aimed. Nothing is validated, so tests can name
// services and objects that no mapping declares.
std::string target(const std::string& service, const std::string& object,
                   const std::string& interface)
{
    return text(kService, service) + text(kObject, object) + text(kInterface, interface);
}

std::string read_property(const std::string& service, const std::string& object,
                          const std::string& interface, const std::string& property)
{
    return request(1, integer(kCacheable, 0) + text(kProperty, property) +
                          target(service, object, interface));
}

std::string example_read(const char* property)
{
    return read_property(kExampleName, kExamplePath, kExampleInterface, property);
}

// Names a second method to go with a write. It has tags of its own, so its service, object and
// interface can differ from those of the property being written, which is what the tests of
// undeclared sync methods rely on.
std::string sync_items(const std::string& service, const std::string& object,
                       const std::string& interface, const std::string& method)
{
    return text(kSyncService, service) + text(kSyncObject, object) +
           text(kSyncInterface, interface) + text(kSyncMethod, method);
}

// With the default empty sync the write carries no sync items at all, rather than items with empty
// texts. The variant is consumed by value(), so one variant serves one call.
std::string example_write(const char* property, GVariant* v, const std::string& sync = {})
{
    return request(2, sync + integer(kCacheable, 0) + value(kPropertyValue, v) +
                          text(kProperty, property) +
                          target(kExampleName, kExamplePath, kExampleInterface));
}

// The method is named by the sender, which makes this request the handiest way to ask for an
// arbitrary call: the tests put "Wipe" and the bus's "ReloadConfig" here.
std::string instance_list(const std::string& service, const std::string& object,
                          const std::string& interface, const std::string& method)
{
    return request(5, text(kListMethod, method) + target(service, object, interface));
}

std::string group_list(const char* method)
{
    return instance_list(kExampleName, kGroupPath, kLegacyInterface, method);
}

// The method that lists the instances can be swapped on its own while the get method stays a
// declared one. A refusal then shows that this helper method is checked too, not just the one that
// fetches the value.
std::string entry_read(const char* entry, const char* configurations = "GetConfigurations")
{
    return request(3, text(kEntry, entry) + integer(kInstance, 0) +
                          text(kConfigurationsMethod, configurations) +
                          text(kGetMethod, "GetConfigurationEntry") +
                          target(kExampleName, kGroupPath, kLegacyInterface));
}

// Serves two request types: 6 with kAddMethod and the instance -1, as no number exists yet, and 7
// with kRemoveMethod and the number to delete. The type and the tag must be passed as a matching
// pair.
std::string instance_change(uint32_t type, uint32_t method_tag, const char* method, int instance)
{
    return request(type, text(kConfigurationsMethod, "GetConfigurations") +
                             integer(kInstance, instance) + text(method_tag, method) +
                             target(kExampleName, kGroupPath, kLegacyInterface));
}

// A reply in short: "text:T" for a text, "error:CODE:MESSAGE", else "type:N" and the value.
std::string describe(const std::string& m)
{
    // The declared length must equal what was received, so a truncated reply or one with trailing
    // bytes is reported instead of being half decoded.
    if (m.size() < 8 || le32(m, 0) != m.size())
        return "malformed";
    const uint32_t type = le32(m, 4);
    // A bare header is a full answer: a successful write comes back as "type:2".
    if (m.size() == 8)
        return "type:" + std::to_string(type);
    // A value needs at least 13 bytes: the header of 8, the size of 4 and the NUL that ends the
    // type string.
    if (m.size() < 13)
        return "malformed";
    const uint32_t size = le32(m, 8);
    // The search starts behind the size field, whose own bytes are often zero. The value must then
    // fill the message exactly: for "type:6 (1,)" the message has 20 bytes, the NUL is at 15, and
    // 20 - 16 equals the declared size of 4.
    const size_t nul = m.find('\0', 12);
    if (nul == std::string::npos || m.size() - (nul + 1) != size)
        return "malformed";
    const std::string type_string = m.substr(12, nul - 12);
    // Must come before G_VARIANT_TYPE below, which requires a valid type string and does not
    // report a bad one as an ordinary error.
    if (!g_variant_type_string_is_valid(type_string.c_str()))
        return "malformed";
    GBytes* bytes = g_bytes_new(m.data() + nul + 1, size);
    // FALSE tells GLib that the bytes are not known to be in normal form, so it checks them as
    // they are accessed. The variant holds its own reference to the bytes, which is why ours can
    // be dropped straight away.
    GVariant* v = g_variant_ref_sink(
        g_variant_new_from_bytes(G_VARIANT_TYPE(type_string.c_str()), bytes, FALSE));
    g_bytes_unref(bytes);
    std::string out;
    // Tested before the message type, so a text reads the same in a property reply and an entry
    // reply: "text:80", "text:0".
    if (type_string == "ay") {
        out = std::string("text:") + g_variant_get_bytestring(v);
    } else if (type == 9 && type_string == "(is)") {
        gint32 code = 0;
        const char* message = nullptr;
        // "&s" lends a pointer into v instead of a copy, so the text must be built before v is
        // released.
        g_variant_get(v, "(i&s)", &code, &message);
        out = "error:" + std::to_string(code) + ":" + message;
    } else {
        // FALSE leaves out type annotations, which keeps the expected strings short, as in
        // "([(0,)],)".
        gchar* printed = g_variant_print(v, FALSE);
        out = "type:" + std::to_string(type) + " " + printed;
        g_free(printed);
    }
    g_variant_unref(v);
    return out;
}

// ---- peers -------------------------------------------------------------------------------

// Runs fn in a forked child whose real, effective and saved ids are uid and gid, with the
// supplementary groups given, and hands back what fn returned. The test fails when the child
// cannot take that identity: the policy under test is exactly about peers that are not root.
std::string as_peer(unsigned uid, unsigned gid, std::vector<gid_t> groups,
                    const std::function<std::string()>& fn, pid_t* child = nullptr)
{
    // The child hands its result back through this pipe. fn can report through its returned string
    // alone: a gtest expectation that fails in the child is recorded in the child's copy of the
    // test and does not fail the parent's.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    // Only the calling thread exists in the child. The GDBus connections copied from the parent
    // have no worker thread there, so fn must open what it needs itself and not use the fixture's
    // bus or monitor.
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out;
        int status = 0;
        // The order matters: groups first, then the gid, the uid last. Once the uid is no longer
        // root the process may not change the other two. Setting the saved ids as well leaves no
        // way back to root.
        if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0) {
            out = std::string("cannot switch identity: ") + std::strerror(errno);
            status = 3;
        } else if (geteuid() != uid || getegid() != gid) {
            out = "the identity did not change";
            status = 3;
        } else {
            out = fn();
        }
        // A write to a pipe may take only part of the data, so it is repeated from where it
        // stopped. When it fails, the exit status 4 makes the parent report the peer as not run.
        for (size_t done = 0; done < out.size();) {
            ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0)
                _exit(4);
            done += size_t(n);
        }
        // _exit and not exit or return: the child is a copy of the test process, and an ordinary
        // end would run the parent's exit handlers, or carry on with the rest of the test a second
        // time.
        _exit(status);
    }
    // The parent's copy of the write end has to go, or the loop below would never see the end of
    // the data.
    close(fds[1]);
    if (child)
        *child = pid;
    std::string out;
    char buf[4096];
    // Read to the end before waiting for the child. The other way round, a child with more output
    // than the pipe holds would block in write while the parent blocked in waitpid.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, size_t(n));
    close(fds[0]);
    int status = -1;
    // Also covers a failed fork: pid is then -1, the loop above has met the end of the pipe at
    // once, and the failure is reported here. After a failed identity switch the status is 3 and
    // out holds the reason.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        ADD_FAILURE() << "peer uid " << uid << " did not run: " << out;
    return out;
}

// Every method call on the bus, seen by a monitor connection.
class BusMonitor {
  public:
    struct Call {
        std::string destination, interface, member;
    };

    // A constructor cannot return a failure, so it is kept in error_. The fixture must check that
    // error() is empty, because a monitor that did not start records nothing and would make checks
    // for absent calls pass.
    explicit BusMonitor(const vt::harness::DbusSession& bus)
    {
        GError* error = nullptr;
        conn_ = bus.connect(&error);
        if (!conn_) {
            error_ = error ? error->message : "no connection";
            g_clear_error(&error);
            return;
        }
        // Installed before the connection becomes a monitor, so that no forwarded call arrives
        // while the filter is missing.
        g_dbus_connection_add_filter(conn_, filter, this, nullptr);
        // The empty list of match rules asks for all messages on the bus; the flags argument 0 is
        // the value the interface requires.
        GVariant* r = g_dbus_connection_call_sync(
            conn_, kBus, kBusPath, "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
            g_variant_new("(@asu)", g_variant_new_strv(nullptr, 0), 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (r)
            g_variant_unref(r);
        else
            error_ = error ? error->message : "BecomeMonitor failed";
        g_clear_error(&error);
    }
    ~BusMonitor()
    {
        if (conn_) {
            g_dbus_connection_close_sync(conn_, nullptr, nullptr);
            g_object_unref(conn_);
        }
    }
    const std::string& error() const { return error_; }
    // Returns a copy, since the connection's worker thread may append to the list while the caller
    // walks through it.
    std::vector<Call> calls() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return calls_;
    }

  private:
    // Method calls are recorded and dropped: a monitor must never answer one.
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                gpointer self)
    {
        // Outgoing messages must pass, or the BecomeMonitor call itself would be swallowed, and so
        // must replies, or its answer would never arrive.
        if (!incoming ||
            g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
            return message;
        auto* m = static_cast<BusMonitor*>(self);
        // A method call may lack an interface or a destination, and GDBus returns null for it.
        // Such a field is recorded as an empty string.
        auto str = [](const char* s) { return std::string(s ? s : ""); };
        {
            std::lock_guard<std::mutex> lock(m->mu_);
            m->calls_.push_back({str(g_dbus_message_get_destination(message)),
                                 str(g_dbus_message_get_interface(message)),
                                 str(g_dbus_message_get_member(message))});
        }
        // The filter owns the message it is given. Returning null drops it, so the reference has
        // to be released here.
        g_object_unref(message);
        return nullptr;
    }

    GDBusConnection* conn_ = nullptr;
    std::string error_;
    // Guards calls_, which the filter fills on GDBus's worker thread while tests read it on
    // theirs. It is mutable so that calls() can stay const.
    mutable std::mutex mu_;
    std::vector<Call> calls_;
};

// The access text is "GROUP:RIGHTS". As the tests show, ":1" lets everybody read, "admin:3" lets
// members of admin read and change, and "f" on a dynamic group also covers creating and deleting
// instances. Extra options go after accessControl. Nothing is escaped, so arguments must be fit
// for XML as they are.
std::string property_xml(const char* parameter, const char* property, const char* access,
                         const char* type = "string", const char* options = "")
{
    return std::string("  <parameter name='") + parameter + "'>\n   <property dbus='" +
           kExampleName + "' object='" + kExamplePath + "' interface='" + kExampleInterface +
           "' name='" + property + "'><type type='" + type + "'" +
           (std::strcmp(type, "bool") == 0 ? " truevalue='yes' falsevalue='no'" : "") +
           "/></property>\n"
           "   <legacyoptions><legacyoption name='accessControl' value='" +
           access + "'/>" + options + "</legacyoptions>\n  </parameter>\n";
}

// The interface is fixed, while service and object can be overridden; the group placed on the
// message bus needs that.
std::string group_method_xml(const char* element, const char* method,
                             const char* service = kExampleName, const char* object = kGroupPath)
{
    return std::string("  <") + element + " dbus='" + service + "' object='" + object +
           "' interface='" + kLegacyInterface + "' name='" + method + "'/>\n";
}

// Replaces the fixture's accounts and mappings with its own and puts a monitor on the bus. Each
// test starts with a daemon of its own, the example instance 0, and Port readable by admin alone.
class ValstashdPolicy : public ValstashdTest {
  protected:
    void SetUp() override
    {
        // "users" and "admin" are looked up by name, so the files must exist before the daemon
        // starts. Both users belong to "users" through their primary gid, with no entry in its
        // member list. "boss" is in "admin" through the member list alone, a membership its
        // process does not carry.
        vt::harness::write_passwd(
            {{"root", 0, 0}, {"peer", kPeer, kUsers}, {"boss", kBoss, kUsers}});
        vt::harness::write_group(
            {{"root", 0, {}}, {"users", kUsers, {}}, {"admin", kAdmin, {"boss"}}});
        ValstashdTest::SetUp();
        // A failed ASSERT in the base class only returns from the base class's SetUp, so going on
        // has to be prevented here.
        if (HasFatalFailure())
            return;
        // Peers here go through the library's registry, which reads the same files: the
        // fixture's own model records are not used.
        mappingdata_free(data);
        // Cleared together with the pointers below, so that neither a test nor the teardown
        // touches the freed records.
        data = nullptr;
        root = group = dyn = nullptr;
        ASSERT_NE(legacymapping_init(0, 1, 0), nullptr);
        // The members of "users" may write, each within what the mappings give them.
        ASSERT_TRUE(start_daemon({"--write-group=users"}));
        // The socket directory is the test's own: let other users reach the socket.
        chmod(vt::harness::sandbox().run_valstash.c_str(), 0755);
        // Calls made before this point, such as those of the daemon's start, are not recorded.
        // What the monitor holds comes from the test's own activity onwards.
        monitor = std::make_unique<BusMonitor>(*bus);
        ASSERT_EQ(monitor->error(), "");
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the monitor leaves while the base class still has its bus, and
        // the real accounts come back last, when the daemon no longer needs the test's.
        mappinglayer_cleanup();
        monitor.reset();
        ValstashdTest::TearDown();
        vt::harness::restore_accounts();
    }

    std::string mapping_file() const override
    {
        // Parameter and property names may differ: the parameter Password stands for the D-Bus
        // property Secret, which is what raw requests name. In root.Image.I the group's own rule
        // gives instances to admin, while Rotation has a rule for "users", so the peer may read an
        // entry of a group it may not extend. Mtu is left out on purpose and serves as the
        // undeclared property.
        return "<mappings>\n <group name='root.Network'>\n" +
               property_xml("HostName", "HostName", ":1") +
               property_xml("Port", "Port", "admin:3") +
               property_xml("Enabled", "Enabled", "users:3", "bool") +
               property_xml("Password", "Secret", ":3", "string",
                            "<legacyoption name='type' value='writeonly'/>") +
               // Nothing a mapping says makes valstashd call the message bus.
               "  <parameter name='BusFeatures'><property dbus='org.freedesktop.DBus' "
               "object='/org/freedesktop/DBus' interface='org.freedesktop.DBus' "
               "name='Features'><type type='string'/></property><legacyoptions>"
               "<legacyoption name='accessControl' value=':f'/></legacyoptions></parameter>\n"
               " </group>\n <dynamicgroup name='root.Image.I'>\n" +
               group_method_xml("listmethod", "GetConfigurations") +
               group_method_xml("getmethod", "GetConfigurationEntry") +
               group_method_xml("setmethod", "SetConfigurationEntry") +
               group_method_xml("addmethod", "AddConfiguration") +
               group_method_xml("removemethod", "RemoveConfiguration") +
               "  <legacyoptions><legacyoption name='accessControl' value='admin:f'/>"
               "</legacyoptions>\n"
               "  <parameter name='Rotation'><type type='int'/><legacyoptions>"
               "<legacyoption name='accessControl' value='users:3'/></legacyoptions></parameter>\n"
               "  <parameter name='Name'><type type='string'/><legacyoptions>"
               "<legacyoption name='accessControl' value='admin:3'/></legacyoptions></parameter>\n"
               " </dynamicgroup>\n <dynamicgroup name='root.Bus.I'>\n" +
               group_method_xml("listmethod", "GetConfigurations", kBus, kBusPath) +
               "  <parameter name='Any'><type type='string'/></parameter>\n"
               " </dynamicgroup>\n</mappings>\n";
    }

    // What reached D-Bus that no request should ever have reached.
    void expect_nothing_forbidden_called()
    {
        // The dot in ".Mtu" ties the match to the property name after its interface. A test that
        // declares Mtu itself cannot use this check.
        for (const std::string& call : example->calls()) {
            EXPECT_THAT(call, Not(HasSubstr("Wipe")));
            EXPECT_THAT(call, Not(HasSubstr(".Mtu")));
        }
        // The example service cannot see calls aimed at the bus, so those are looked up in the
        // monitor. Ordinary calls to the bus are normal for any client; it is the Properties
        // interface, through which "Features" would be read, that must not appear.
        for (const auto& call : monitor->calls()) {
            EXPECT_NE(call.member, "ReloadConfig");
            EXPECT_NE(call.member, "Wipe");
            if (call.destination == kBus) {
                EXPECT_NE(call.interface, "org.freedesktop.DBus.Properties") << call.member;
            }
        }
    }

    std::unique_ptr<BusMonitor> monitor;
};

// The library's own calls, with Options that claim root.
struct LibraryCall {
    const char* what;
    std::function<std::string(Options*)> run; // "ERR" or "ERR VALUE"
};

// The value is left out when there is none, so a bare "-1" also shows that a refused read handed
// no value back.
std::string outcome(int err, const char* value = nullptr)
{
    return std::to_string(err) + (value ? std::string(" ") + value : "");
}

std::vector<LibraryCall> library_calls()
{
    // Both helpers return functions that keep the bare pointers they were given, so they must be
    // called with string literals or other text that outlives the list. The starting value 99
    // would show up in the result if the library left the error code unset.
    auto get = [](const char* name) {
        return [name](Options* o) {
            char* v = nullptr;
            int err = 99;
            mappinglayer_get_custom_param(name, &v, o, &err);
            std::string s = outcome(err, v);
            g_free(v);
            return s;
        };
    };
    auto set = [](const char* name, const char* value) {
        return [name, value](Options* o) {
            int err = 99;
            mappinglayer_set_custom_param(name, value, o, &err);
            return outcome(err);
        };
    };
    // The order and the values let the list run again with the same results: Port is written with
    // the 80 it already has, and the instance 1 that the creation makes is the one deleted next. A
    // run that may do neither also leaves instance 0 alone.
    return {
        {"read Port", get("root.Network.Port")},
        {"write Port", set("root.Network.Port", "80")},
        {"read HostName", get("root.Network.HostName")},
        {"write Enabled", set("root.Network.Enabled", "no")},
        {"read Rotation", get("root.Image.I0.Rotation")},
        {"read Name", get("root.Image.I0.Name")},
        {"create an instance",
         [](Options* o) {
             // An empty name counts as none, so a refused creation prints just the error code.
             char* created = nullptr;
             int err = 99;
             mappinglayer_create_dynamic_group("root.Image.I", nullptr, &created, o, &err);
             std::string s = outcome(err, created && *created ? created : nullptr);
             g_free(created);
             return s;
         }},
        {"delete instance 1",
         [](Options* o) {
             int err = 99;
             mappinglayer_delete_group("root.Image.I1", o, &err);
             return outcome(err);
         }},
    };
}

// Each call's outcome, one a line.
std::string run_library_calls()
{
    // A socket opened before the fork would be shared with the child and still carry the identity
    // of the process that connected it, as the kernel notes the peer when the connection is made.
    // Closing it forces a new connection under the present uid.
    valstash_close_socket(); // a connection of this peer's own
    Options o;
    cli_resetOptions(&o);
    o.uid = 0; // what the library is told; valstashd goes by the socket's peer
    o.gid = 0;
    std::string out;
    for (const auto& call : library_calls())
        out += std::string(call.what) + ": " + call.run(&o) + "\n";
    valstash_close_socket();
    return out;
}

// Runs one list of calls three times, as a plain user, as a member of admin and as root, with
// Options that claim uid 0 each time. Any difference in the outcomes therefore comes from the uid
// the kernel reports.
TEST_F(ValstashdPolicy, APeerClaimingRootInItsOptionsGetsOnlyWhatItsOwnUidMay)
{
    // The library passes every call of a caller that says it is root; valstashd refuses what
    // the peer's real uid may not do, with 104, which the library reports as -1.
    pid_t peer = 0;
    EXPECT_EQ(as_peer(kPeer, kUsers, {kUsers}, run_library_calls, &peer),
              "read Port: -1\n"
              "write Port: -1\n"
              "read HostName: 0 camera\n"
              "write Enabled: 0\n"
              "read Rotation: 0 0\n"
              "read Name: -1\n"
              "create an instance: -1\n"
              "delete instance 1: -1\n");
    // The pid ties each log line to this child, so a refusal of another process cannot satisfy the
    // check.
    const std::string by_peer = "by uid 4243 (pid " + std::to_string(peer) + "): no right to ";
    for (const std::string& refusal :
         {"Refused property read " + by_peer + "read root.Network.Port",
          "Refused property write " + by_peer + "change root.Network.Port",
          "Refused entry read " + by_peer + "read root.Image.I.Name",
          "Refused instance add " + by_peer + "create instances of root.Image.I",
          "Refused instance removal " + by_peer + "delete instances of root.Image.I"})
        EXPECT_TRUE(SyslogCapture::get().wait_for(refusal, LOG_WARNING)) << refusal;
    std::vector<std::string> calls = example->calls();
    const std::string props = std::string(kExampleInterface) + ".";
    // The error code alone would not show whether the daemon asked D-Bus first and refused
    // afterwards. The call log does: Port was neither fetched nor set.
    EXPECT_THAT(calls, Not(Contains("Get " + props + "Port")));
    EXPECT_THAT(calls, Not(Contains("Set " + props + "Port")));
    EXPECT_THAT(calls, Contains("Get " + props + "HostName"));
    EXPECT_THAT(calls, Contains("Set " + props + "Enabled"));
    for (const std::string& call : calls) {
        EXPECT_THAT(call, Not(HasSubstr("AddConfiguration")));
        EXPECT_THAT(call, Not(HasSubstr("RemoveConfiguration")));
    }
    // The whole string is compared here, unlike the substring checks above, so only calls of this
    // method on this group's object are counted.
    EXPECT_EQ(
        std::count(calls.begin(), calls.end(),
                   std::string(kGroupPath) + " " + kLegacyInterface + ".GetConfigurationEntry"),
        1); // Rotation's; Name was refused before any call

    // A member of "admin" by the group database alone (its process is in "users" only) may.
    EXPECT_EQ(as_peer(kBoss, kUsers, {kUsers}, run_library_calls), "read Port: 0 80\n"
                                                                   "write Port: 0\n"
                                                                   "read HostName: 0 camera\n"
                                                                   "write Enabled: 0\n"
                                                                   "read Rotation: 0 0\n"
                                                                   "read Name: 0 main\n"
                                                                   "create an instance: 0 I1\n"
                                                                   "delete instance 1: 0\n");
    // The log is not cleared between runs, so the root run below is recognised by the log growing
    // past this length.
    const size_t after_boss = example->calls().size();
    // The peer's run was shown above to leave no such call, so this one comes from the admin
    // member's run.
    EXPECT_THAT(example->calls(), Contains("Set " + props + "Port"));

    // Root is served as before: the library checks on its behalf.
    EXPECT_EQ(run_library_calls(), "read Port: 0 80\n"
                                   "write Port: 0\n"
                                   "read HostName: 0 camera\n"
                                   "write Enabled: 0\n"
                                   "read Rotation: 0 0\n"
                                   "read Name: 0 main\n"
                                   "create an instance: 0 I1\n"
                                   "delete instance 1: 0\n");
    EXPECT_GT(example->calls().size(), after_boss);
    EXPECT_THAT(example->instances(), testing::ElementsAre(0));
    expect_nothing_forbidden_called();
}

TEST_F(ValstashdPolicy, TheRawProtocolReachesOnlyDeclaredTargetsWithTheirRights)
{
    // Undeclared targets and bus targets are refused alike for both users, so those rows have the
    // same text twice. Rows about access control differ, and they are where root gets through.
    const std::string undeclared = "error:104:Not declared by any mapping: ";
    const std::string bus_refused =
        "error:104:Not served: the message bus itself is never called for a peer";
    const std::string wipe_on_group = undeclared +
                                      "method com.trelk.Configuration.Legacy.Wipe of " +
                                      kGroupPath + " on " + kExampleName;
    // The order of rows matters for root: Port is read as 80 before it is written with 81, the
    // instances are listed before one is added, and the removal takes away the instance 1 that was
    // added. Requests are finished strings, so both runs send identical bytes.
    struct Row {
        const char* what;
        std::string request;
        std::string as_peer; // the reply to uid 4243, in "users"
        std::string as_root;
    } rows[] = {
        {"a property only admin may read", example_read("Port"),
         "error:104:Permission denied: uid 4243 may not read root.Network.Port", "text:80"},
        {"a write of it", example_write("Port", g_variant_new_int32(81)),
         "error:104:Permission denied: uid 4243 may not change root.Network.Port", "type:2"},
        {"a write-only value", example_read("Secret"), "text:*****", "text:x"},
        {"a property everybody may read", example_read("HostName"), "text:camera", "text:camera"},
        {"an undeclared property", example_read("Mtu"),
         undeclared + "property com.trelk.Example.Network.Mtu of /com/trelk/Example on " +
             kExampleName,
         undeclared + "property com.trelk.Example.Network.Mtu of /com/trelk/Example on " +
             kExampleName},
        {"a write the peer may make", example_write("Enabled", g_variant_new_boolean(FALSE)),
         "type:2", "type:2"},
        {"a write naming an undeclared sync method",
         example_write("Enabled", g_variant_new_boolean(TRUE),
                       sync_items(kExampleName, kExamplePath, kLegacyInterface, "Wipe")),
         undeclared + "sync method com.trelk.Configuration.Legacy.Wipe of /com/trelk/Example on " +
             kExampleName,
         undeclared + "sync method com.trelk.Configuration.Legacy.Wipe of /com/trelk/Example on " +
             kExampleName},
        {"a write naming a bus method as its sync",
         example_write("Enabled", g_variant_new_boolean(TRUE),
                       sync_items(kBus, kBusPath, kBus, "ReloadConfig")),
         bus_refused, bus_refused},
        {"an instance list by an undeclared method", group_list("Wipe"), wipe_on_group,
         wipe_on_group},
        {"an entry read checking instances by an undeclared method", entry_read("Rotation", "Wipe"),
         wipe_on_group, wipe_on_group},
        {"an instance add by an undeclared method", instance_change(6, kAddMethod, "Wipe", -1),
         wipe_on_group, wipe_on_group},
        {"an undeclared entry", entry_read("Secret"),
         undeclared + "entry Secret of " + kGroupPath + " on " + kExampleName,
         undeclared + "entry Secret of " + kGroupPath + " on " + kExampleName},
        {"an entry only admin may read", entry_read("Name"),
         "error:104:Permission denied: uid 4243 may not read root.Image.I.Name", "text:main"},
        {"an entry the peer may read", entry_read("Rotation"), "text:0", "text:0"},
        {"an instance list", group_list("GetConfigurations"), "type:5 ([(0,)],)",
         "type:5 ([(0,)],)"},
        {"an instance add only admin may make",
         instance_change(6, kAddMethod, "AddConfiguration", -1),
         "error:104:Permission denied: uid 4243 may not create instances of root.Image.I",
         "type:6 (1,)"},
        {"an instance removal only admin may make",
         instance_change(7, kRemoveMethod, "RemoveConfiguration", 1),
         "error:104:Permission denied: uid 4243 may not delete instances of root.Image.I",
         "type:7"},
        {"a method of the bus", instance_list(kBus, kBusPath, kBus, "ReloadConfig"), bus_refused,
         bus_refused},
        {"a group a mapping places on the bus",
         instance_list(kBus, kBusPath, kLegacyInterface, "GetConfigurations"), bus_refused,
         bus_refused},
        {"a property a mapping places on the bus", read_property(kBus, kBusPath, kBus, "Features"),
         bus_refused, bus_refused},
        {"a sync", request(8, ""), "type:8", "type:8"},
    };
    // The client is created inside the function, so for the peer it connects from the child and
    // under the child's uid. All rows share that connection, which means a refusal must leave it
    // usable for the next request.
    auto run_rows = [&] {
        RawCacheClient client;
        std::string out;
        for (const auto& row : rows) {
            std::string reply;
            if (!client.send(row.request) || !client.receive(&reply))
                reply = "no reply";
            out += std::string(row.what) + ": " + describe(reply) + "\n";
        }
        return out;
    };
    // Each run is compared as one text in which a row starts with its description, so a mismatch
    // names the row concerned.
    std::string expected_peer, expected_root;
    for (const auto& row : rows) {
        expected_peer += std::string(row.what) + ": " + row.as_peer + "\n";
        expected_root += std::string(row.what) + ": " + row.as_root + "\n";
    }
    EXPECT_EQ(as_peer(kPeer, kUsers, {kUsers}, run_rows), expected_peer);
    // Must be looked at before root's run, which does fetch Port and Secret. That Secret is absent
    // here shows that the peer's "*****" was produced without reading the value from D-Bus.
    std::vector<std::string> calls = example->calls();
    const std::string props = std::string(kExampleInterface) + ".";
    for (const char* p : {"Port", "Secret", "Mtu"}) {
        EXPECT_THAT(calls, Not(Contains("Get " + props + p)));
        EXPECT_THAT(calls, Not(Contains("Set " + props + p)));
    }
    EXPECT_THAT(calls, Contains("Set " + props + "Enabled"));
    expect_nothing_forbidden_called();

    EXPECT_EQ(run_rows(), expected_root);
    expect_nothing_forbidden_called();
}

TEST_F(ValstashdPolicy, AMappingFileAddedOrRemovedWhileRunningIsFollowed)
{
    // Runs as root, which is bound by the declarations as well, so the answer depends on the
    // mapping files and not on rights.
    auto read_mtu = [] {
        RawCacheClient client;
        std::string reply;
        if (!client.send(example_read("Mtu")) || !client.receive(&reply))
            return std::string("no reply");
        return describe(reply);
    };
    // Establishes the starting point: without this, the later success would not show that the
    // added file caused it.
    EXPECT_THAT(read_mtu(), HasSubstr("Not declared by any mapping"));
    const std::string path = std::string(vt::harness::kEtcMappingDir) + "/mtu.xml";
    vt::harness::write_file(path, "<mappings><group name='root.Network'>" +
                                      property_xml("Mtu", "Mtu", ":1", "int") +
                                      "</group></mappings>");
    // The daemon is not told about the file. It has to notice by itself, at a moment the test
    // cannot know, hence the polling.
    EXPECT_TRUE(eventually([&] { return read_mtu() == "text:1500"; })) << read_mtu();
    std::remove(path.c_str());
    EXPECT_TRUE(eventually([&] { return read_mtu() != "text:1500"; }));
    // The wait above ends with any other answer, so the kind of answer is checked separately: the
    // property must be undeclared again, not merely unavailable.
    EXPECT_THAT(read_mtu(), HasSubstr("Not declared by any mapping"));
}

TEST_F(ValstashdPolicy, ABrokenOrFaultyMappingFileNeverWidensRights)
{
    // Two files declare the property Label: one open to everybody, one to admin only. Every
    // declaration's rule must grant the right, so the peer may not read it.
    const std::string open_path = std::string(vt::harness::kUsrMappingDir) + "/open.xml";
    const std::string strict_path = std::string(vt::harness::kEtcMappingDir) + "/strict.xml";
    auto file = [](const char* group, const std::string& parameter) {
        return std::string("<mappings><group name='") + group + "'>" + parameter +
               "</group></mappings>\n";
    };
    const std::string strict = file("root.Strict", property_xml("Label", "Label", "admin:3"));
    // Forks a new peer for each reading, since a process that has given up root could not be used
    // again for the test's own work.
    auto read_label = [] {
        return as_peer(kPeer, kUsers, {kUsers}, [] {
            RawCacheClient client;
            std::string reply;
            if (!client.send(example_read("Label")) || !client.receive(&reply))
                return std::string("no reply");
            return describe(reply);
        });
    };
    // The message names root.Strict.Label, the declaration that denies the right, although
    // root.Open declares the same property and would grant it.
    const std::string refused = "error:104:Permission denied: uid 4243 may not read "
                                "root.Strict.Label";
    // The daemon may pick the files up one after the other. In between, Label can be undeclared or
    // open to everybody, so the test waits for the state in which both count.
    vt::harness::write_file(open_path, file("root.Open", property_xml("Label", "Label", ":3")));
    vt::harness::write_file(strict_path, strict);
    ASSERT_TRUE(eventually([&] { return read_label() == refused; })) << read_label();

    std::string broken = strict;
    // The first "'>" is the end of the group's start tag, and the + 1 skips the quote, so the tag
    // runs into the next element.
    broken.erase(broken.find("'>") + 1, 1); // one '>' missing: the document does not parse
    // The parameter's options come first and are faulty (an option twice): the reader drops it.
    const std::string faulty =
        file("root.Strict", "<parameter name='Label'><legacyoptions>"
                            "<legacyoption name='accessControl' value='admin:3'/>"
                            "<legacyoption name='accessControl' value=':3'/></legacyoptions>"
                            "<property dbus='" +
                                std::string(kExampleName) + "' object='" + kExamplePath +
                                "' interface='" + kExampleInterface +
                                "' name='Label'><type type='string'/></property></parameter>");
    // Each content is a different way to lose the strict declaration. If it were lost, open.xml
    // alone would decide and the peer would read "text:front".
    struct Row {
        const char* what;
        std::string content;
        std::string logged; // after the path
    } rows[] = {
        {"rewritten without a '>'", broken,
         " does not parse; its last good version stays in force"},
        {"with a parameter dropped for a faulty option", faulty,
         " has faults; what its last good version declares for the parameters and groups it "
         "drops stays in force (1 declarations)"},
        {"half written", strict.substr(0, strict.size() / 2),
         " does not parse; its last good version stays in force"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Emptied before the write, so that the message waited for belongs to this row and not to
        // an earlier one with the same text.
        SyslogCapture::get().clear();
        vt::harness::write_file(strict_path, row.content);
        // The wait is essential: a refusal read before the daemon has looked at the new content
        // would prove nothing. The log line shows that the content has been handled.
        ASSERT_TRUE(
            SyslogCapture::get().wait_for("Mapping file " + strict_path + row.logged, LOG_WARNING));
        EXPECT_EQ(read_label(), refused);
        // Fixed again: the file as it is now counts.
        SyslogCapture::get().clear();
        vt::harness::write_file(strict_path, strict);
        // A good file is announced by a different message, matched by its beginning alone because
        // what follows can vary. Waiting for it keeps the next row from starting while the damaged
        // version is still the latest one seen.
        ASSERT_TRUE(SyslogCapture::get().wait_until([](const auto& entries) {
            for (const auto& e : entries)
                if (e.text.rfind("Mappings declare", 0) == 0)
                    return true;
            return false;
        }));
        EXPECT_EQ(read_label(), refused);
    }
    // A good version that opens it is followed.
    vt::harness::write_file(strict_path, file("root.Strict", property_xml("Label", "Label", ":1")));
    EXPECT_TRUE(eventually([&] { return read_label() == "text:front"; })) << read_label();
    std::remove(open_path.c_str());
    std::remove(strict_path.c_str());
}

} // namespace
