// valstashd end to end: the real service in the sandbox, a real private dbus-daemon, the
// example service on it, and the library's own cache client as the peer.
#include "valstashd_fixture.h"

#include "harness/accounts.h"
#include "harness/fake_cache_service.h"
#include "harness/sandbox.h"
#include "harness/syslog_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <tuple>

using namespace vt::test;
using namespace vt::harness::cachewire;
using testing::ElementsAre;
using testing::HasSubstr;
using vt::harness::kCacheSocket;
using vt::harness::SyslogCapture;

namespace {

// Takes over the caller's reference. The TRUE asks for type annotations: a uint32 prints as
// "uint32 1400", while an int32 prints as plain "80".
std::string type_and_text(GVariant* v)
{
    if (!v)
        return "(none)";
    gchar* printed = g_variant_print(v, TRUE);
    std::string s = printed;
    g_free(printed);
    g_variant_unref(v);
    return s;
}

// Adds nothing to the fixture; TEST_F takes the suite's name from it.
class Valstashd : public ValstashdTest {};

// Each row reads, writes and reads back through the library, then looks at the value the service
// itself holds. A text that came back right but was stored in the wrong type would fail there: Mtu
// has to hold "uint32 1400", not "1400".
TEST_F(Valstashd, PropertiesOfEachKindAreReadAndWrittenInTheServicesOwnTypes)
{
    // The Label texts are split after the escapes because a hex escape would take the following c
    // as one more digit.
    struct Row {
        const char* property;
        ValueType* type;
        const char* initial; // read before the write
        const char* written;
        const char* read_back;
        const char* stored; // the example service's value afterwards, GVariant text with type
    } rows[] = {
        {"Port", int_type_new(), "80", "8081", "8081", "8081"},
        {"Enabled", bool_type_new("yes", "no"), "yes", "no", "no", "false"},
        // A legacy string goes out as a byte string; the property is a D-Bus string.
        {"HostName", string_type_new(), "camera", "cam-1", "cam-1", "'cam-1'"},
        // A UTF-8 string goes out as a D-Bus string; the property is a byte string.
        {"Label", string_utf8_type_new(), "front",
         "r\xc3\xbc"
         "ck",
         "r\xc3\xbc"
         "ck",
         "b'r\\303\\274ck'"},
        // An int into an unsigned property.
        {"Mtu", int_type_new(), "1500", "1400", "1400", "uint32 1400"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.property);
        // Not cacheable, so the read after the write asks the service and not the cache.
        Mapping* m = add_property(row.property, row.type);
        Outcome before = get(m);
        ASSERT_TRUE(before.ok) << before.text;
        EXPECT_EQ(before.text, row.initial);
        Outcome w = set(m, row.written);
        ASSERT_TRUE(w.ok) << w.code << " " << w.text;
        Outcome after = get(m);
        ASSERT_TRUE(after.ok) << after.text;
        EXPECT_EQ(after.text, row.read_back);
        EXPECT_EQ(type_and_text(example->value(row.property)), row.stored);
    }
}

// The service's get_count() is the evidence: a read answered from the cache does not raise it.
// After three rounds Port stands at 1 and HostName at 3.
TEST_F(Valstashd, CacheableValuesAreServedFromTheCacheUntilTheServiceAnnouncesAChange)
{
    Mapping* port = add_property("Port", int_type_new(), true);
    Mapping* host = add_property("HostName", string_type_new(), false);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(get(port).text, "80");
        EXPECT_EQ(get(host).text, "camera");
    }
    EXPECT_EQ(example->get_count("Port"), 1);     // cached after the first read
    EXPECT_EQ(example->get_count("HostName"), 3); // not cacheable: asked every time

    // A change nobody announces is not seen: the cache answers.
    example->set_quietly("Port", g_variant_new_int32(81));
    EXPECT_EQ(get(port).text, "80");
    // Announced in changed_properties, then in invalidated_properties.
    example->set_and_announce("Port", g_variant_new_int32(82));
    // The signal reaches valstashd in its own time, so the old value may still be served for a
    // moment.
    EXPECT_TRUE(eventually([&] { return get(port).text == "82"; }));
    example->set_and_announce("Port", g_variant_new_int32(83), true);
    EXPECT_TRUE(eventually([&] { return get(port).text == "83"; }));
    // Taken after the polling, because the number of Gets up to here is not fixed. The next read
    // must not add to it.
    int gets = example->get_count("Port");
    EXPECT_EQ(get(port).text, "83");
    EXPECT_EQ(example->get_count("Port"), gets);

    // A write through the service drops the cached value at once.
    ASSERT_TRUE(set(port, "90").ok);
    // No polling here: once set() has returned, the very next read has to show the new value.
    EXPECT_EQ(get(port).text, "90");
}

// The risk is a reply that carries the old value and arrives after the invalidation. Caching it
// would serve 80 for good although the service already holds 81, so the reader gets 80 but the
// cache must stay empty.
TEST_F(Valstashd, AValueWhoseGetWasUnderWayWhenAnInvalidationArrivedIsAnsweredButNotKept)
{
    // One property per row: each starts with nothing cached.
    struct Row {
        const char* what;
        const char* property;
        const char* old_text;
        // A function and not a value, so the GVariant is made when its row runs.
        GVariant* (*new_value)();
        const char* new_text;
        // Selects which part of the change signal names the property; both have to work.
        bool as_invalidated;
    } rows[] = {
        {"announced in changed_properties", "Port", "80", [] { return g_variant_new_int32(81); },
         "81", false},
        {"announced in invalidated_properties", "Mtu", "1500",
         [] { return g_variant_new_uint32(1400); }, "1400", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Mapping* m = add_property(row.property, int_type_new(), true);
        example->hold_gets(row.property);
        Outcome in_flight;
        // get() blocks in this thread until release_gets(), and the main thread makes no library
        // call before join(). A fatal assertion in between would return with the thread still
        // joinable, which ends the whole program.
        std::thread reader([&] { in_flight = get(m); });
        // The service has read the old value; its reply waits while the change is announced.
        EXPECT_TRUE(eventually([&] { return example->waiting_gets() == 1; }));
        // The announcement goes out while the reply is still held, so valstashd has a Get pending
        // when the change arrives.
        example->set_and_announce(row.property, row.new_value(), row.as_invalidated);
        example->release_gets();
        reader.join();
        EXPECT_TRUE(in_flight.ok) << in_flight.text;
        // The old text is right here: the service had read it before the change.
        EXPECT_EQ(in_flight.text, row.old_text);
        // Not kept: the next read asks the service again, and that answer is kept.
        EXPECT_EQ(get(m).text, row.new_text);
        // One Get was the held one and the second came from the read above. The next read leaves
        // the count at 2, which shows that the second answer was cached.
        EXPECT_EQ(example->get_count(row.property), 2);
        EXPECT_EQ(get(m).text, row.new_text);
        EXPECT_EQ(example->get_count(row.property), 2);
    }
}

// The same D-Bus error can mean different codes: InvalidArgs is 101 for a read, 105 for a write
// and 103 for an add. A name the conversion does not know falls back to 106 in all three.
TEST_F(Valstashd, EveryServiceErrorNameIsAnsweredWithItsCode)
{
    // Each error name the conversion knows, from a property read, a property write and an
    // instance add (the kinds of call a refused argument depends on), and names it does not
    // know.
    struct Row {
        const char* name;
        int read, write, add;
    } rows[] = {
        {"org.freedesktop.DBus.Error.ServiceUnknown", 101, 101, 101},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", 101, 101, 101},
        {"org.freedesktop.DBus.Error.UnknownMethod", 101, 101, 101},
        {"org.freedesktop.DBus.Error.UnknownObject", 101, 101, 101},
        {"org.freedesktop.DBus.Error.UnknownInterface", 101, 101, 101},
        {"org.freedesktop.DBus.Error.UnknownProperty", 101, 101, 101},
        {"com.trelk.Configuration.Legacy.Error.NotFound", 101, 101, 101},
        {"com.trelk.Configuration.Legacy.Error.InstanceExists", 103, 103, 103},
        {"com.trelk.Configuration.Legacy.Error.CannotCreate", 103, 103, 103},
        {"org.freedesktop.DBus.Error.AccessDenied", 104, 104, 104},
        {"org.freedesktop.DBus.Error.AuthFailed", 104, 104, 104},
        {"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", 104, 104, 104},
        {"com.trelk.Configuration.Legacy.Error.AccessDenied", 104, 104, 104},
        {"org.freedesktop.DBus.Error.PropertyReadOnly", 105, 105, 105},
        {"com.trelk.Configuration.Legacy.Error.InvalidValue", 105, 105, 105},
        // A refused argument: of a read, what it names does not exist; of a write, the value
        // is refused; of an add, the instance cannot be made.
        {"org.freedesktop.DBus.Error.InvalidArgs", 101, 105, 103},
        {"org.freedesktop.DBus.Error.InvalidSignature", 101, 105, 103},
        {"org.freedesktop.DBus.Error.LimitsExceeded", 101, 105, 103},
        {"org.freedesktop.DBus.Error.NoReply", 106, 106, 106},
        {"org.freedesktop.DBus.Error.Failed", 106, 106, 106},
        {"com.trelk.Example.Error.Unheard", 106, 106, 106},
    };
    Mapping* port = add_property("Port", int_type_new());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row replaces the errors set by the row before it.
        example->fail_calls("Get", row.name);
        example->fail_calls("Set", row.name);
        example->fail_calls("AddConfiguration", row.name);
        Outcome read = get(port);
        Outcome write = set(port, "81");
        int created = 0;
        // The service would accept 5, as no such instance exists, so a failure here comes from the
        // injected error.
        Outcome add = create(5, &created);
        // Only the first element names std::tuple. The element type is deduced from it, and the
        // two in bare braces are converted to that type.
        for (const auto& [kind, outcome, code] : {std::tuple{"read", read, row.read},
                                                  {"write", write, row.write},
                                                  {"add", add, row.add}}) {
            EXPECT_FALSE(outcome.ok) << kind;
            EXPECT_EQ(outcome.code, code) << kind << ": " << outcome.text;
            // The D-Bus error name has to survive in the message, also where the code is the
            // general 106.
            EXPECT_THAT(outcome.text, HasSubstr(row.name)) << kind;
        }
    }
    // Nothing got through.
    EXPECT_EQ(example->set_count(), 0);
    EXPECT_THAT(example->instances(), ElementsAre(0));
}

// Runs four peers against a daemon without a write group and one with it. Each peer tries a read
// and four kinds of write, and the service's own state then shows which of them got through.
TEST_F(Valstashd, WritesAreAllowedByPeerIdentityWithAndWithoutAWriteGroup)
{
    constexpr unsigned kWriters = 4242, kOthers = 4244;
    // Gives the name cfgwriters a gid, which valstashd needs to resolve --write-group.
    vt::harness::write_group(
        {{"root", 0, {}}, {"cfgwriters", kWriters, {}}, {"others", kOthers, {}}});
    struct Peer {
        const char* what;
        unsigned uid, gid;
        std::vector<unsigned> groups;
    };
    const Peer root{"root", 0, 0, {}};
    const Peer by_gid{"effective gid in the group", 4243, kWriters, {}};
    // Its effective gid is that of others; cfgwriters appears in the supplementary list alone, so
    // this row fails if only the effective gid is looked at.
    const Peer by_groups{"supplementary group", 4245, kOthers, {kOthers, kWriters}};
    const Peer other{"no group of it", 4246, kOthers, {kOthers}};
    struct Row {
        const char* write_group; // nullptr: without --write-group
        // A reference, so the Peer objects above have to outlive the rows.
        const Peer& peer;
        bool may_write;
    } rows[] = {
        {nullptr, root, true},           {nullptr, by_gid, false},     {nullptr, by_groups, false},
        {nullptr, other, false},         {"cfgwriters", root, true},   {"cfgwriters", by_gid, true},
        {"cfgwriters", by_groups, true}, {"cfgwriters", other, false},
    };
    Mapping* port = add_property("Port", int_type_new());
    Mapping* rotation = add_entry("Rotation", int_type_new());
    const char* running_with = "";
    // Counts up for each row, the first one writing 1001. A value left by an earlier row can
    // therefore not pass for this row's write.
    int value = 1000;
    for (const auto& row : rows) {
        const char* option = row.write_group ? row.write_group : "";
        SCOPED_TRACE(std::string(row.write_group ? "--write-group=" : "no write group, ") +
                     row.peer.what);
        // Compares the texts, not the pointers. The rows are sorted by option, so the daemon from
        // SetUp() serves the first four and one restart serves the rest.
        if (std::string(option) != running_with) {
            std::vector<std::string> args;
            if (row.write_group)
                args.push_back(std::string("--write-group=") + row.write_group);
            // The library's connection belongs to the daemon about to end, so it is dropped first.
            valstash_close_socket();
            ASSERT_TRUE(start_daemon(args));
            chmod(vt::harness::sandbox().run_valstash.c_str(), 0755);
            running_with = option;
        }
        // An instance for the peer to remove, made by root.
        valstash_close_socket();
        int spare = -1;
        // With -1 the service picks a free number and reports it in spare.
        ASSERT_TRUE(create(-1, &spare).ok);
        // The count runs on over all rows, so the check below needs this row's starting point.
        const int sets = example->set_count();
        const std::string port_value = std::to_string(++value);
        Outcome read;
        std::vector<Outcome> writes;
        int created = -1;
        bool switched = run_as(
            row.peer.uid, row.peer.gid,
            [&] {
                valstash_close_socket(); // connect as this peer
                read = get(port);
                writes.push_back(set(port, port_value.c_str()));
                writes.push_back(set_entry(rotation, 0, port_value.c_str()));
                writes.push_back(create(-1, &created));
                writes.push_back(remove(spare));
                // Without this the main thread would go on over the peer's connection, and its
                // clean-up would be judged by the peer's identity.
                valstash_close_socket();
            },
            row.peer.groups);
        ASSERT_TRUE(switched)
            << "the test cannot switch identities; it must run as root (./run test does)";
        EXPECT_TRUE(read.ok) << read.text; // reading is for everybody
        for (const auto& w : writes) {
            if (row.may_write) {
                EXPECT_TRUE(w.ok) << w.code << " " << w.text;
            } else {
                EXPECT_FALSE(w.ok);
                // Refusals are compared in full, with the uid: the peer with uid 4246 must be told
                // "uid 4246".
                EXPECT_EQ(w.code, 104);
                EXPECT_EQ(w.text, "Permission denied: uid " + std::to_string(row.peer.uid) +
                                      " may not change configuration");
            }
        }
        // What reached the service.
        std::vector<int> instances = example->instances();
        const bool spare_left =
            std::find(instances.begin(), instances.end(), spare) != instances.end();
        // Of the four writes only set() is a property Set, so an allowed row adds exactly one.
        EXPECT_EQ(example->set_count(), sets + (row.may_write ? 1 : 0));
        // Both sides are booleans: an allowed row must have stored the new text, a refused one
        // must not have.
        EXPECT_EQ(type_and_text(example->entry(0, "Rotation")) == port_value, row.may_write);
        EXPECT_EQ(spare_left, !row.may_write);
        valstash_close_socket();
        // As root again, removes what the row left behind, so each row starts with instance 0
        // alone.
        if (spare_left) {
            EXPECT_TRUE(remove(spare).ok);
        }
        if (row.may_write) {
            EXPECT_TRUE(remove(created).ok);
        }
    }
}

TEST_F(Valstashd, CachedValuesGoWhenTheirServiceLeavesTheBus)
{
    Mapping* port = add_property("Port", int_type_new(), true);
    EXPECT_EQ(get(port).text, "80");
    EXPECT_EQ(get(port).text, "80");
    // Two reads but one Get, so the value really was in the cache before the service leaves.
    EXPECT_EQ(example->get_count("Port"), 1);
    example.reset(); // leaves the bus: the name has no owner now
    // Until valstashd has heard that the name lost its owner, the cache may still answer 80, so
    // this waits for code 101. The text after << is read only if the wait fails.
    EXPECT_TRUE(eventually([&] {
        Outcome o = get(port);
        return !o.ok && o.code == 101;
    })) << get(port).text;
    Outcome gone = get(port);
    EXPECT_THAT(gone.text, HasSubstr("org.freedesktop.DBus.Error.ServiceUnknown"));

    // A new owner with another value: the old one is not served.
    example = std::make_unique<ExampleService>(bus->address(), 8000);
    ASSERT_TRUE(example->ready());
    EXPECT_TRUE(eventually([&] { return get(port).text == "8000"; }));
}

// Unlike the test above, the name is never without an owner and the old service could still
// answer. Only the change of owner tells valstashd that the cached 80 is out of date.
TEST_F(Valstashd, CachedValuesGoWhenTheNameChangesOwner)
{
    Mapping* port = add_property("Port", int_type_new(), true);
    EXPECT_EQ(get(port).text, "80");
    EXPECT_EQ(get(port).text, "80");
    // A second service takes the name over; the first stays on the bus without it.
    auto second = std::make_unique<ExampleService>(bus->address(), 9000, true);
    ASSERT_TRUE(second->ready());
    EXPECT_TRUE(eventually([&] { return get(port).text == "9000"; }));
    // Still 1, so neither the cached reads nor the 9000 came from a further Get to the first
    // service.
    EXPECT_EQ(example->get_count("Port"), 1);
    second.reset();
}

// An entry is addressed by its name and an instance number. Instance 0 is there from the start,
// and a write to it needs no add first.
TEST_F(Valstashd, DynamicGroupEntriesAreReadAndWritten)
{
    Mapping* rotation = add_entry("Rotation", int_type_new());
    Mapping* name = add_entry("Name", string_type_new());
    Mapping* missing = add_entry("Missing", int_type_new());

    Outcome r = get_entry(rotation, 0);
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "0");
    ASSERT_TRUE(set_entry(rotation, 0, "90").ok);
    EXPECT_EQ(get_entry(rotation, 0).text, "90");
    // Looks into the service directly, so the read-back above cannot hide a write that went
    // astray.
    EXPECT_EQ(type_and_text(example->entry(0, "Rotation")), "90");
    ASSERT_TRUE(set_entry(name, 0, "side door").ok);
    EXPECT_EQ(get_entry(name, 0).text, "side door");

    // An instance that does not exist and an entry that does not exist: 101.
    Outcome no_instance = get_entry(rotation, 7);
    EXPECT_FALSE(no_instance.ok);
    EXPECT_EQ(no_instance.code, 101);
    EXPECT_THAT(no_instance.text, HasSubstr("Instance 7"));
    // A write to a missing instance is 101 like the read, not 105, which stands for a refused
    // value.
    Outcome no_write = set_entry(rotation, 7, "1");
    EXPECT_EQ(no_write.code, 101);
    Outcome no_entry = get_entry(missing, 0);
    EXPECT_FALSE(no_entry.ok);
    EXPECT_EQ(no_entry.code, 101);
    EXPECT_THAT(no_entry.text, HasSubstr("com.trelk.Configuration.Legacy.Error.NotFound"));
}

// Follows the set of instances from 0 to 0, 1, 5 and back to 0, 5, with the refused adds and
// removals in between.
TEST_F(Valstashd, InstancesAreListedAddedAndRemoved)
{
    std::vector<int> numbers;
    ASSERT_TRUE(list(&numbers).ok);
    EXPECT_THAT(numbers, ElementsAre(0));

    int created = -100;
    // -1 leaves the choice to the service: with only 0 taken, it hands out 1.
    Outcome c = create(-1, &created);
    ASSERT_TRUE(c.ok) << c.text;
    EXPECT_EQ(created, 1);
    ASSERT_TRUE(create(5, &created).ok);
    EXPECT_EQ(created, 5);
    ASSERT_TRUE(list(&numbers).ok);
    EXPECT_THAT(numbers, ElementsAre(5, 1, 0)); // the library prepends in received order

    // An existing instance, a number the service refuses, an invalid number: 103.
    Outcome exists = create(5, &created);
    EXPECT_FALSE(exists.ok);
    EXPECT_EQ(exists.code, 103);
    EXPECT_THAT(exists.text, HasSubstr("already exists"));
    // 40 is free, so this is the service's own refusal, unlike the duplicate 5 above; both end as
    // 103.
    Outcome refused = create(40, &created);
    EXPECT_EQ(refused.code, 103);
    EXPECT_THAT(refused.text, HasSubstr("CannotCreate"));
    EXPECT_EQ(create(-2, &created).code, 103);

    ASSERT_TRUE(remove(1).ok);
    EXPECT_THAT(example->instances(), ElementsAre(0, 5));
    Outcome again = remove(1);
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.code, 101);
    // The service now holds 0, 5. Prepending each number as it is received turns that into 5, 0.
    ASSERT_TRUE(list(&numbers).ok);
    EXPECT_THAT(numbers, ElementsAre(5, 0));
}

TEST_F(Valstashd, SyncCallsTheSyncMethodsOfTheWritesSinceTheLastSync)
{
    Mapping* port = add_property("Port", int_type_new());
    Mapping* rotation = add_entry("Rotation", int_type_new());
    Method* save = method_new(kExampleName, kExamplePath, kLegacyInterface, "Sync");

    // Nothing written: nothing to call.
    ASSERT_TRUE(sync().ok);
    ASSERT_TRUE(set(port, "81", save).ok);
    ASSERT_TRUE(set(port, "82", save).ok);
    ASSERT_TRUE(set_entry(rotation, 0, "180").ok); // the group's own sync method
    EXPECT_EQ(example->sync_count(kExamplePath), 0);
    Outcome s = sync();
    ASSERT_TRUE(s.ok) << s.text;
    EXPECT_EQ(example->sync_count(kExamplePath), 1); // once, however many writes
    EXPECT_EQ(example->sync_count(kGroupPath), 1);
    ASSERT_TRUE(sync().ok);
    EXPECT_EQ(example->sync_count(kExamplePath), 1);

    // A sync method that does not exist: the sync fails with its code, and so does every
    // later one, as the write it names stays unsynced.
    Method* broken = method_new(kExampleName, kExamplePath, kLegacyInterface, "NoSuchSync");
    ASSERT_TRUE(set(port, "83", broken).ok);
    for (int attempt = 0; attempt < 2; ++attempt) {
        Outcome failed = sync();
        EXPECT_FALSE(failed.ok);
        EXPECT_EQ(failed.code, 101);
        EXPECT_THAT(failed.text, HasSubstr("NoSuchSync"));
    }
    // A new instance knows of no unsynced write.
    ASSERT_TRUE(start_daemon());
    valstash_close_socket();
    EXPECT_TRUE(sync().ok);

    // Two clients sync at once: neither is answered before the recorded method has run.
    ASSERT_TRUE(set(port, "84", save).ok);
    RawCacheClient a, b;
    ASSERT_TRUE(a.send(message(8, "")));
    ASSERT_TRUE(b.send(message(8, "")));
    std::string reply;
    ASSERT_TRUE(b.receive(&reply));
    EXPECT_EQ(reply, message(8, ""));
    EXPECT_EQ(example->sync_count(kExamplePath), 2);
    ASSERT_TRUE(a.receive(&reply));
    EXPECT_EQ(reply, message(8, ""));
    EXPECT_EQ(example->sync_count(kExamplePath), 2);
    method_free(save);
    method_free(broken);
}

// The rows cover errors from the bus, from the service and from a target or value that does not
// fit. A write to a property that does not exist is 101, while a value the property cannot take is
// 105.
TEST_F(Valstashd, FailuresAreAnsweredWithTheirCodes)
{
    // The mappings are made while the table is filled, so all records exist in group before the
    // first row runs.
    struct Row {
        const char* what;
        Mapping* mapping;
        const char* written; // nullptr: a read
        int code;
        const char* message_part;
    } rows[] = {
        // GDBus answers a Get of a property it does not describe with InvalidArgs.
        {"unknown property", add_property("Nope", int_type_new()), nullptr, 101,
         "No such property"},
        {"write of an unknown property", add_property("Nope", int_type_new()), "1", 101,
         "No property Nope"},
        {"unknown service", add_property("Port", int_type_new(), false, "com.trelk.Missing"),
         nullptr, 101, "ServiceUnknown"},
        {"unknown object", add_property("Port", int_type_new(), false, kExampleName, "/nowhere"),
         nullptr, 101, "org.freedesktop.DBus.Error"},
        {"write refused by the service", add_property("Secret", string_utf8_type_new()), "y", 104,
         "AccessDenied"},
        {"read-only property", add_property("Locked", string_utf8_type_new()), "z", 105,
         "not writable"},
        {"value out of the property's range", add_property("Mtu", int_type_new()), "-1", 105,
         "Mtu"},
        {"bool text for an int property", add_property("Port", bool_type_new("on", "off")), "on",
         105, "Port"},
        {"not an object path", add_property("Port", int_type_new(), false, kExampleName, "no/path"),
         nullptr, 102, "not a valid D-Bus object path"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A row without a text to write is a read.
        Outcome o = row.written ? set(row.mapping, row.written) : get(row.mapping);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.code, row.code) << o.text;
        EXPECT_THAT(o.text, HasSubstr(row.message_part));
    }
    // None of this changed a value.
    EXPECT_EQ(type_and_text(example->value("Secret")), "'x'");
    // Mtu is unsigned, so the refused -1 must not have wrapped round into a large number.
    EXPECT_EQ(type_and_text(example->value("Mtu")), "uint32 1500");
}

// Checks the refusal's code, its text and its log entry, then lets the same uid write once it
// belongs to the group. The uid stays 4243 throughout, so the group alone makes the difference.
TEST_F(Valstashd, PeersOtherThanRootAndTheWriteGroupMayOnlyRead)
{
    vt::harness::write_group({{"root", 0, {}}, {"cfgwriters", 4242, {}}, {"others", 4244, {}}});
    // Nothing has used the library yet in this test, so there is no connection to drop before the
    // restart.
    ASSERT_TRUE(start_daemon({"--write-group=cfgwriters"}));
    // The socket directory is the test's own: let other users reach the socket.
    chmod(vt::harness::sandbox().run_valstash.c_str(), 0755);
    Mapping* port = add_property("Port", int_type_new());
    Mapping* rotation = add_entry("Rotation", int_type_new());

    std::vector<Outcome> refused;
    Outcome read, member_write;
    bool switched = run_as(4243, 4244, [&] {
        valstash_close_socket(); // connect as this peer
        read = get(port);
        refused.push_back(set(port, "1"));
        refused.push_back(set_entry(rotation, 0, "1"));
        int created = 0;
        refused.push_back(create(-1, &created));
        // Instance 0 exists, so nothing but the missing permission can stop this removal.
        refused.push_back(remove(0));
        valstash_close_socket();
    });
    ASSERT_TRUE(switched)
        << "the test cannot switch identities; it must run as root (./run test does)";
    EXPECT_TRUE(read.ok) << read.text;
    EXPECT_EQ(read.text, "80");
    for (const auto& o : refused) {
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.code, 104);
        EXPECT_EQ(o.text, "Permission denied: uid 4243 may not change configuration");
    }
    EXPECT_EQ(example->set_count(), 0);
    EXPECT_THAT(example->instances(), ElementsAre(0));
    // The peer is a thread of this program, so the logged pid is the test's own.
    std::string expected = "Refused property write by uid 4243 (pid " + std::to_string(getpid()) +
                           "): not allowed to change configuration";
    EXPECT_TRUE(SyslogCapture::get().wait_for(expected, LOG_WARNING));

    // A member of the write group (by its effective group) may write.
    ASSERT_TRUE(run_as(4243, 4242, [&] {
        // The earlier identity belongs to the earlier connection, so the new group counts only
        // after connecting again.
        valstash_close_socket();
        member_write = set(port, "8080");
        valstash_close_socket();
    }));
    EXPECT_TRUE(member_write.ok) << member_write.text;
    EXPECT_EQ(type_and_text(example->value("Port")), "8080");
    // And by one of its supplementary groups.
    ASSERT_TRUE(run_as(4243, 4244,
                       [&] {
                           valstash_close_socket();
                           // Writes 8081 where the step before wrote 8080, so the check below
                           // cannot pass on the old value.
                           member_write = set(port, "8081");
                           valstash_close_socket();
                       },
                       {4244, 4242}));
    EXPECT_TRUE(member_write.ok) << member_write.text;
    EXPECT_EQ(type_and_text(example->value("Port")), "8081");
}

// Bytes whose bounds do not add up cost that client its connection, because nobody can tell where
// its next request starts. A request with sound bounds but wrong contents gets an error reply and
// the connection lives on.
TEST_F(Valstashd, AMalformedFrameClosesOnlyThatClient)
{
    Mapping* port = add_property("Port", int_type_new());
    // Opened before the bad frames arrive, so the reads in the loop show that an existing
    // connection survives them.
    ASSERT_TRUE(get(port).ok); // the library's connection is open

    // A complete read of Port, built by hand for the raw client. It is used both before the bad
    // bytes and at the end, to show that a connection still works.
    const std::string valid_get =
        message(1, int_item(18, 0) + text_item(0, "Port") + text_item(4, kExampleInterface) +
                       text_item(3, kExamplePath) + text_item(2, kExampleName));
    // The length is stored low byte first: 03 00 00 00 is 3, less than the length field itself,
    // and ff ff ff 7f is 2147483647.
    struct Row {
        const char* what;
        std::string bytes;
    } rows[] = {
        {"total length below the header", unhex("03 00 00 00 01 00 00 00")},
        {"total length beyond any request", unhex("ff ff ff 7f 01 00 00 00")},
        {"an item that overruns the message", message(1, unhex("40 00 00 00 02 00 00 00 61 00"))},
        {"half an item header", message(1, unhex("04 00 00 00"))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RawCacheClient bad;
        ASSERT_TRUE(bad.connected());
        // A good request first, on the same connection, is answered.
        ASSERT_TRUE(bad.send(valid_get));
        std::string reply;
        ASSERT_TRUE(bad.receive(&reply));
        EXPECT_EQ(reply, text_reply(1, "80"));
        ASSERT_TRUE(bad.send(row.bytes));
        // The good request before it was answered on this same connection, so the bad bytes are
        // what closed it.
        EXPECT_TRUE(bad.closed_by_peer());
        // The library's connection carries on.
        Outcome o = get(port);
        EXPECT_TRUE(o.ok) << o.text;
    }
    EXPECT_TRUE(
        SyslogCapture::get().wait_until([](const std::vector<vt::harness::LogEntry>& entries) {
            // Text and priority have to match in the same entry. One entry is enough, although
            // more than one row sends items that overrun.
            for (const auto& e : entries)
                if (e.text.find("sent a request whose items overrun it; closing it") !=
                        std::string::npos &&
                    e.priority == LOG_WARNING)
                    return true;
            return false;
        }));

    // A well-framed request that lacks what its type needs is answered, and the connection
    // stays: an error of code 102, then a good reply.
    RawCacheClient partial;
    ASSERT_TRUE(partial.send(message(1, text_item(0, "Port"))));
    std::string reply;
    ASSERT_TRUE(partial.receive(&reply));
    EXPECT_EQ(reply, error_reply(102, "The property read lacks its service item"));
    // An unknown type in a sound frame is refused in the same way: valstashd knows its length and
    // can skip to the next request.
    ASSERT_TRUE(partial.send(message(12, "")));
    ASSERT_TRUE(partial.receive(&reply));
    EXPECT_EQ(reply, error_reply(102, "Unknown request type 12"));
    ASSERT_TRUE(partial.send(valid_get));
    ASSERT_TRUE(partial.receive(&reply));
    EXPECT_EQ(reply, text_reply(1, "80"));
}

TEST_F(Valstashd, ASlowClientDoesNotHoldUpTheOthers)
{
    Mapping* port = add_property("Port", int_type_new());
    const std::string valid_get =
        message(1, int_item(18, 0) + text_item(0, "Port") + text_item(4, kExampleInterface) +
                       text_item(3, kExamplePath) + text_item(2, kExampleName));
    // The first 13 bytes hold the four-byte length, the four-byte type and five bytes of the first
    // item. valstashd therefore has to keep an unfinished request while it serves the others.
    RawCacheClient slow;
    // Half a request, then silence; other clients are served meanwhile.
    ASSERT_TRUE(slow.send(valid_get.substr(0, 13)));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(get(port).ok);
    // Two requests back to back, in one write: two replies, in order.
    ASSERT_TRUE(slow.send(valid_get.substr(13) + message(8, "")));
    std::string reply;
    ASSERT_TRUE(slow.receive(&reply));
    EXPECT_EQ(reply, text_reply(1, "80"));
    ASSERT_TRUE(slow.receive(&reply));
    EXPECT_EQ(reply, message(8, ""));
}

TEST_F(Valstashd, ALongRunOfPipelinedRequestsIsAnsweredInFull)
{
    // Requests answered at once, many in one stream: each gets its reply, in order, while the
    // client reads and writes at the same time.
    constexpr int kCount = 50000;
    // Lacks its service item, so valstashd can answer it without asking the bus. That makes the
    // replies come as fast as the requests.
    const std::string bad = message(1, text_item(0, "Port"));
    std::string all;
    for (int i = 0; i < kCount; ++i)
        all += bad;
    RawCacheClient client;
    // Writes from a second thread because the replies pile up meanwhile. If the client sent
    // everything before reading, the buffers of both directions could fill and each side would
    // wait for the other.
    std::thread writer([&] { EXPECT_TRUE(client.send(all + message(8, ""))); });
    const std::string expected = error_reply(102, "The property read lacks its service item");
    int answered = 0;
    std::string reply;
    // Stops at the first timeout or wrong reply, so answered is the number of correct replies in a
    // row.
    while (answered < kCount && client.receive(&reply) && reply == expected)
        ++answered;
    EXPECT_EQ(answered, kCount);
    // The sync request closes the stream, and its reply has to come after all the errors.
    ASSERT_TRUE(client.receive(&reply));
    EXPECT_EQ(reply, message(8, ""));
    writer.join();
}

TEST_F(Valstashd, AServiceThatDoesNotAnswerHoldsUpOnlyItsOwnRequestUntilTheTimeOut)
{
    // 1500 ms leaves room for the reads below to finish while the stalled call is still pending.
    ASSERT_TRUE(start_daemon({"--timeout=1500"}));
    Mapping* port = add_property("Port", int_type_new());
    // The library's call would block this thread until the time-out; the raw client can send and
    // collect the reply later.
    RawCacheClient stalled;
    ASSERT_TRUE(stalled.send(
        message(3, text_item(16, "Stall") + int_item(15, 0) + text_item(14, "GetConfigurations") +
                       text_item(10, "GetConfigurationEntry") + text_item(4, kLegacyInterface) +
                       text_item(3, kGroupPath) + text_item(2, kExampleName))));
    // Waits until the service really holds the call, since the reads below prove nothing before
    // that.
    ASSERT_TRUE(eventually([&] { return example->held_count() == 1; }));
    // Meanwhile others are served, by the same D-Bus service.
    auto start = std::chrono::steady_clock::now();
    // Ten reads in under 1000 ms. If they had to queue behind the stalled call, they would wait
    // for the rest of its 1500 ms.
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(get(port).ok);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    std::string reply;
    ASSERT_TRUE(stalled.receive(&reply, std::chrono::seconds(10)));
    // Guards the access to byte 4, the first byte of the type, which follows the four-byte length.
    ASSERT_GE(reply.size(), 8u);
    EXPECT_EQ(reply[4], 9); // an error reply
    EXPECT_EQ(reply, error_reply(106, "Timeout was reached"));
}

TEST_F(Valstashd, OneInstancePerSocketStaleSocketsAreReplacedAndSigtermEndsCleanly)
{
    // Runs beside the daemon from SetUp() on the same socket and bus, so it has to give up and
    // leave the first one serving.
    auto second = vt::harness::run({vt::harness::binary_path("valstashd")}, {bus->env()});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(vt::harness::sanitizer_report(second.output), "");
    EXPECT_TRUE(SyslogCapture::get().wait_for(
        "Another valstashd is already serving /run/valstash/valstashsocket", LOG_ERR));
    EXPECT_TRUE(vt::harness::ended_cleanly(*daemon)) << "valstashd";
    daemon.reset();
    struct stat st;
    // A nonzero return means that no file is left at the path.
    EXPECT_NE(lstat(kCacheSocket, &st), 0); // removed at exit

    // A socket file left behind by a crashed instance.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, kCacheSocket, sizeof addr.sun_path - 1);
    // Binding creates the socket file and closing the descriptor does not remove it, so the path
    // stays with nobody listening.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
    // daemon was reset above, so no earlier process is checked here; the new one has to clear the
    // path itself.
    ASSERT_TRUE(start_daemon());
    EXPECT_TRUE(SyslogCapture::get().wait_for("Removing stale socket /run/valstash/valstashsocket",
                                              LOG_INFO));
    Mapping* port = add_property("Port", int_type_new());
    EXPECT_EQ(get(port).text, "80");

    // Runs without the bus's environment: the help and the rejected option are both dealt with
    // before a bus is needed. Help ends with 0, a bad option with 2.
    auto help = vt::harness::run({vt::harness::binary_path("valstashd"), "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.output, HasSubstr("Usage: valstashd"));
    EXPECT_THAT(help.output, HasSubstr("--write-group"));
    auto bad = vt::harness::run({vt::harness::binary_path("valstashd"), "--bogus"});
    EXPECT_EQ(bad.status, 2);
    // Uses a socket path of its own, so that the status of 1 comes from the unknown group and not
    // from the daemon already serving the usual path.
    auto no_group =
        vt::harness::run({vt::harness::binary_path("valstashd"), "--socket=/run/valstash/other",
                          "--write-group=no-such-group"},
                         {bus->env()});
    EXPECT_EQ(no_group.status, 1);
    EXPECT_EQ(vt::harness::sanitizer_report(no_group.output), "");
    EXPECT_TRUE(SyslogCapture::get().wait_for("Unknown write group 'no-such-group'", LOG_ERR));
}

TEST_F(Valstashd, TheLossOfTheBusEndsTheServiceWithAFailure)
{
    // The daemon and the example service are both still connected at this point, the reverse of
    // the order in TearDown().
    bus.reset(); // the dbus-daemon goes away
    EXPECT_EQ(daemon->wait(std::chrono::seconds(10)), 1) << daemon->output();
    // The second argument is the expected exit status: ending with 1 is the right end here.
    EXPECT_TRUE(vt::harness::ended_cleanly(*daemon, 1)) << "valstashd";
    EXPECT_TRUE(SyslogCapture::get().wait_for("Lost the connection to the bus; stopping", LOG_ERR))
        << [] {
               // Runs only if the wait fails, and then lists all captured log entries to show what
               // was logged instead.
               std::string all;
               for (const auto& e : SyslogCapture::get().entries())
                   all += std::to_string(e.priority) + " " + e.text + "\n";
               return all;
           }();
    // With the pointer cleared, TearDown() does not check again for a normal end, which this
    // process did not have.
    daemon.reset();
    example.reset();
}

} // namespace
