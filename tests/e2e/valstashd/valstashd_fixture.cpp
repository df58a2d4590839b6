/*
 * Runs valstashd for the end-to-end tests and gives them two ways to talk to it: the client
 * library, whose results are folded into an Outcome, and a raw socket client that sends bytes
 * exactly as given. SetUp brings up a bus, the example service, the mapping file and the daemon in
 * that order, then builds the in-memory tree of nodes that the library calls take. The daemon
 * knows the objects from the mapping file and the library from that tree, so a test usually needs
 * both to describe what it touches. The helper run_as lets either route be used under another
 * user's credentials.
 */
#include "valstashd_fixture.h"

#include "harness/sandbox.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace vt::test {

using vt::harness::binary_path;
using vt::harness::kCacheSocket;

// Each step rests on the one before: the example service and the daemon need the bus's address,
// and the mapping file is in place before the daemon starts. A failed assertion returns at once,
// so later members may still be unset when TearDown runs.
void ValstashdTest::SetUp()
{
    // The library keeps its connection between calls, so one left from an earlier test would not
    // lead to the daemon started here.
    valstash_close_socket();
    bus = std::make_unique<vt::harness::DbusSession>();
    ASSERT_TRUE(bus->ready()) << bus->error();
    example = std::make_unique<ExampleService>(bus->address());
    ASSERT_TRUE(example->ready());
    // mapping_file is virtual, so a derived fixture's declarations are what the first daemon
    // reads.
    vt::harness::write_file(mapping_path(), mapping_file());
    ASSERT_TRUE(start_daemon());

    root = node_new("root", nullptr);
    data = mappingdata_new(root);
    group = node_new("Network", root);
    dyn = node_new("Image", root);
    node_set_children(root, g_slist_prepend(g_slist_prepend(nullptr, group), dyn));
    // The dynamic group gets the same six methods, on the same object, that mapping_file declares
    // for root.Image.I.
    node_set_list_method(
        dyn, method_new(kExampleName, kGroupPath, kLegacyInterface, "GetConfigurations"));
    node_set_get_method(
        dyn, method_new(kExampleName, kGroupPath, kLegacyInterface, "GetConfigurationEntry"));
    node_set_set_method(
        dyn, method_new(kExampleName, kGroupPath, kLegacyInterface, "SetConfigurationEntry"));
    node_set_create_method(
        dyn, method_new(kExampleName, kGroupPath, kLegacyInterface, "AddConfiguration"));
    node_set_delete_method(
        dyn, method_new(kExampleName, kGroupPath, kLegacyInterface, "RemoveConfiguration"));
    node_set_sync_method(dyn, method_new(kExampleName, kGroupPath, kLegacyInterface, "Sync"));
}

// Takes things down in reverse: the daemon ends while its bus and the example service still exist.
// The mapping file goes last, because a running daemon takes up changes to the mappings.
void ValstashdTest::TearDown()
{
    valstash_close_socket();
    if (daemon) {
        EXPECT_TRUE(vt::harness::ended_cleanly(*daemon)) << "valstashd";
    }
    daemon.reset();
    example.reset();
    bus.reset();
    if (data)
        mappingdata_free(data);
    std::remove(mapping_path().c_str());
}

std::string ValstashdTest::mapping_path()
{
    return std::string(vt::harness::kUsrMappingDir) + "/valstashd-fixture.xml";
}

namespace {

// Parameter and property names are separate so that several parameters can point at one property,
// as Port and PortBrokenSync do. A null sync leaves the syncmethod element out. The sync method is
// on the example service even when service or object names another target.
std::string property_xml(const char* parameter, const char* property, const char* service,
                         const char* object, const char* sync = nullptr)
{
    std::string xml = std::string("  <parameter name='") + parameter + "'>\n" +
                      "   <property dbus='" + service + "' object='" + object + "' interface='" +
                      kExampleInterface + "' name='" + property +
                      "'><type type='string'/></property>\n"
                      "   <legacyoptions><legacyoption name='accessControl' value=':f'/>"
                      "</legacyoptions>\n";
    if (sync)
        xml += std::string("   <syncmethod dbus='") + kExampleName + "' object='" + kExamplePath +
               "' interface='" + kLegacyInterface + "' name='" + sync + "'/>\n";
    return xml + "  </parameter>\n";
}

std::string group_method_xml(const char* element, const char* method)
{
    return std::string("  <") + element + " dbus='" + kExampleName + "' object='" + kGroupPath +
           "' interface='" + kLegacyInterface + "' name='" + method + "'/>\n";
}

} // namespace

// Declares HostName a second time, with the same object and interface but under root.Other and on
// the given service.
std::string ValstashdTest::mapping_file_with_other_host_name(const char* service) const
{
    // The qualified call bypasses virtual dispatch, so an override of mapping_file can call this
    // helper without recursing.
    std::string xml = ValstashdTest::mapping_file();
    std::string other = std::string(" <group name='root.Other'>\n"
                                    "  <parameter name='HostName'><property dbus='") +
                        service + "' object='" + kExamplePath + "' interface='" +
                        kExampleInterface +
                        "' name='HostName'><type type='string'/></property>"
                        "<legacyoptions><legacyoption name='accessControl' value=':f'/>"
                        "</legacyoptions></parameter>\n </group>\n";
    // Inserting before the closing tag keeps the new group inside the root element; insert changes
    // xml in place and returns it.
    return xml.insert(xml.rfind("</mappings>"), other);
}

// Every type here is a string, whatever type a test gives its own mapping: Mtu, for one, is read
// through an int mapping.
std::string ValstashdTest::mapping_file() const
{
    std::string xml = "<mappings>\n <group name='root.Network'>\n";
    for (const char* p : {"HostName", "Enabled", "Label", "Mtu", "Locked", "Secret", "Nope"})
        xml += property_xml(p, p, kExampleName, kExamplePath);
    // The tests' two sync methods of Port, each through a parameter of its own.
    xml += property_xml("Port", "Port", kExampleName, kExamplePath, "Sync");
    xml += property_xml("PortBrokenSync", "Port", kExampleName, kExamplePath, "NoSuchSync");
    // Targets that fail at D-Bus, not at valstashd.
    xml += property_xml("MissingService", "Port", "com.trelk.Missing", kExamplePath);
    xml += property_xml("MissingObject", "Port", kExampleName, "/nowhere");
    xml += " </group>\n <dynamicgroup name='root.Image.I'>\n";
    xml += group_method_xml("listmethod", "GetConfigurations");
    xml += group_method_xml("getmethod", "GetConfigurationEntry");
    xml += group_method_xml("setmethod", "SetConfigurationEntry");
    xml += group_method_xml("addmethod", "AddConfiguration");
    xml += group_method_xml("removemethod", "RemoveConfiguration");
    xml += group_method_xml("syncmethod", "Sync");
    xml += "  <legacyoptions><legacyoption name='accessControl' value=':f'/></legacyoptions>\n";
    for (const char* e : {"Rotation", "Name", "Missing", "Stall"})
        xml += std::string("  <parameter name='") + e +
               "'><type type='string'/>"
               "<legacyoptions><legacyoption name='accessControl' value=':f'/></legacyoptions>"
               "</parameter>\n";
    return xml + " </dynamicgroup>\n</mappings>\n";
}

::testing::AssertionResult ValstashdTest::start_daemon(std::vector<std::string> extra)
{
    // Tests call this again to restart with their own options. The daemon from SetUp then gets the
    // same check for a clean end as in TearDown, before its successor starts.
    if (daemon) {
        EXPECT_TRUE(vt::harness::ended_cleanly(*daemon)) << "valstashd";
    }
    std::vector<std::string> argv = {binary_path("valstashd"), "--log-level=debug"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    daemon = vt::harness::Process::start_daemon(argv, {bus->env()});
    if (!daemon)
        return ::testing::AssertionFailure() << "valstashd could not be started";
    return daemon->wait_ready();
}

// The name serves as both the mapping's and the D-Bus property's, so it has to be one the example
// service knows for a read to succeed.
Mapping* ValstashdTest::add_property(const char* name, ValueType* type, bool cacheable,
                                     const char* service, const char* object, const char* interface)
{
    Mapping* m = mapping_new(group, name, nullptr);
    mapping_set_type(m, type);
    Property* p = property_new(type, service, object, interface, name);
    property_set_cacheable(p, cacheable ? 1 : 0);
    mapping_set_property(m, p);
    // Prepending yields a new list head, which has to be stored back in the node or the mapping
    // would not be in its list.
    node_set_mappings(group, g_slist_prepend(node_get_mappings(group), m));
    return m;
}

// Sets no property: entries are reached by instance number through the methods of the dyn node.
Mapping* ValstashdTest::add_entry(const char* name, ValueType* type)
{
    Mapping* m = mapping_new(dyn, name, nullptr);
    mapping_set_type(m, type);
    node_set_mappings(dyn, g_slist_prepend(node_get_mappings(dyn), m));
    return m;
}

namespace {

// Takes ownership of error and text and frees both. Success needs a result of 1 and no error, so a
// call that returns 1 but also sets an error counts as failed. With an error, its message wins
// over text.
Outcome finish(int result, GError* error, char* text = nullptr)
{
    Outcome o;
    o.ok = result == 1 && !error;
    if (error) {
        o.code = error->code;
        o.text = error->message;
        g_error_free(error);
    } else if (text) {
        o.text = text;
    }
    g_free(text);
    return o;
}

} // namespace

Outcome ValstashdTest::get(Mapping* m)
{
    GError* error = nullptr;
    char* text = nullptr;
    int r = valstash_get_property(mapping_get_property(m), &text, &error);
    return finish(r, error, text);
}

// The sync method stays the caller's: tests pass one to several writes and free it themselves at
// the end.
Outcome ValstashdTest::set(Mapping* m, const char* value, Method* sync)
{
    GError* error = nullptr;
    int r = valstash_set_property(m, mapping_get_property(m), value, sync, &error);
    return finish(r, error);
}

Outcome ValstashdTest::get_entry(Mapping* m, int instance)
{
    GError* error = nullptr;
    char* text = nullptr;
    int r = valstash_get_dyn_param(m, instance, &text, &error);
    return finish(r, error, text);
}

Outcome ValstashdTest::set_entry(Mapping* m, int instance, const char* value)
{
    GError* error = nullptr;
    int r = valstash_set_dyn_param(m, instance, value, &error);
    return finish(r, error);
}

// The instance numbers are packed into the list's pointers, so freeing the list cells is enough.
// The output is cleared first, so a failed call leaves no numbers from an earlier one.
Outcome ValstashdTest::list(std::vector<int>* numbers)
{
    GError* error = nullptr;
    GSList* l = nullptr;
    int r = valstash_get_dyn_group_list(dyn, &l, &error);
    numbers->clear();
    for (GSList* p = l; p; p = p->next)
        numbers->push_back(GPOINTER_TO_INT(p->data));
    g_slist_free(l);
    return finish(r, error);
}

// The output starts at -100, so a test can tell whether the library stored a number at all.
Outcome ValstashdTest::create(int instance, int* created)
{
    GError* error = nullptr;
    *created = -100;
    int r = valstash_create_dyn_group(dyn, instance, created, &error);
    return finish(r, error);
}

Outcome ValstashdTest::remove(int instance)
{
    GError* error = nullptr;
    int r = valstash_delete_dyn_group(dyn, instance, &error);
    return finish(r, error);
}

Outcome ValstashdTest::sync()
{
    GError* error = nullptr;
    int r = valstash_call_syncmethod(&error);
    return finish(r, error);
}

::testing::AssertionResult ValstashdTest::eventually(const std::function<bool()>& fn,
                                                     std::chrono::milliseconds timeout)
{
    return vt::harness::wait_until(fn, timeout, "the awaited condition");
}

// Runs fn on a thread of its own and joins it, so results fn stores in captured variables can be
// read once this returns. False means the switch failed and fn never ran. A connection keeps the
// credentials it was opened with, so fn has to close the library's socket before its first call
// and again at its end.
bool run_as(unsigned uid, unsigned gid, const std::function<void()>& fn,
            std::vector<unsigned> groups)
{
    bool changed = false;
    std::thread t([&] {
        // Raw system calls change this thread's credentials only, not the whole process's.
        std::vector<gid_t> saved(256);
        long n = syscall(SYS_getgroups, saved.size(), saved.data());
        if (n < 0)
            return;
        saved.resize(size_t(n));
        std::vector<gid_t> wanted(groups.begin(), groups.end());
        if (syscall(SYS_setgroups, wanted.size(), wanted.data()) != 0)
            return;
        // Groups and gid change before the uid, because giving up effective uid 0 also gives up
        // the right to change them. The -1 arguments leave the real and saved ids alone, which is
        // what allows the return to 0 later.
        if (syscall(SYS_setresgid, -1, gid, -1) != 0) {
            syscall(SYS_setgroups, saved.size(), saved.data());
            return;
        }
        if (syscall(SYS_setresuid, -1, uid, -1) != 0) {
            syscall(SYS_setresgid, -1, 0, -1);
            syscall(SYS_setgroups, saved.size(), saved.data());
            return;
        }
        changed = true;
        fn();
        // The uid comes back first, since restoring the gid and groups needs root's rights again.
        syscall(SYS_setresuid, -1, 0, -1);
        syscall(SYS_setresgid, -1, 0, -1);
        syscall(SYS_setgroups, saved.size(), saved.data());
    });
    t.join();
    return changed;
}

// A failed connection leaves fd_ at -1; send then returns false, and receive does so once its
// timeout has passed.
RawCacheClient::RawCacheClient()
{
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, kCacheSocket, sizeof addr.sun_path - 1);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

RawCacheClient::~RawCacheClient()
{
    if (fd_ >= 0)
        close(fd_);
}

bool RawCacheClient::send(const std::string& bytes)
{
    // A stream socket may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
    // closed peer into a false result instead of a SIGPIPE that would end the test program.
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Reads exactly one message, its length prefix included. The deadline covers the whole message,
// not each piece of it.
bool RawCacheClient::receive(std::string* message, std::chrono::milliseconds timeout)
{
    message->clear();
    auto end = std::chrono::steady_clock::now() + vt::harness::scaled(timeout);
    size_t want = 4;
    while (message->size() < want) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0)
            return false;
        char buf[4096];
        // Asking for no more than the current message still lacks leaves a following reply in the
        // socket, so two replies to requests sent together can be received one by one.
        ssize_t n = recv(fd_, buf, std::min(sizeof buf, want - message->size()), 0);
        if (n <= 0)
            return false;
        message->append(buf, size_t(n));
        if (message->size() == 4) {
            const auto* b = reinterpret_cast<const unsigned char*>(message->data());
            // The prefix is little-endian and counts its own four bytes: 24 0 0 0 gives want = 24,
            // so 20 more bytes are read. A value below 4 cannot be a length, and would otherwise
            // end the loop as if a message had arrived.
            want = size_t(b[0]) | size_t(b[1]) << 8 | size_t(b[2]) << 16 | size_t(b[3]) << 24;
            if (want < 4)
                return false;
        }
    }
    return true;
}

size_t RawCacheClient::unread() const
{
    // For a unix stream socket: what was sent and still waits in the peer's receive queue.
    int queued = 0;
    // On failure the result is the largest size_t, which cannot be mistaken for an empty queue.
    if (ioctl(fd_, SIOCOUTQ, &queued) != 0)
        return size_t(-1);
    return size_t(queued);
}

// Discards whatever the peer sent before closing, since the end of the stream shows only after the
// pending bytes are read. A peer that stays open gives false at the deadline, even if it keeps
// sending.
bool RawCacheClient::closed_by_peer(std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + vt::harness::scaled(timeout);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0)
            return false;
        char buf[256];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        // A unix socket closed with unread data in its queue reports ECONNRESET to the other side,
        // so that counts as closed too.
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0)
            return false;
    }
}

} // namespace vt::test
