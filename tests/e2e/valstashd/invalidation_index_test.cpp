// valstashd's cache under the bus's own traffic: bus clients that come and go drop nothing, a
// service that leaves takes only its own values (each of its owners in turn), and a
// PropertiesChanged drops only what its sender, object and interface name. A second example service
// under another name shares the object path, interface and property names of the first, so only the
// owner tells them apart.
#include "valstashd_fixture.h"

#include "harness/sandbox.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace vt::test;

namespace {

constexpr const char* kOtherName = "com.trelk.ExampleOther";

class ValstashdInvalidation : public ValstashdTest {
  protected:
    // The fixture's declarations, and the other service's HostName.
    std::string mapping_file() const override
    {
        return mapping_file_with_other_host_name(kOtherName);
    }

    void SetUp() override
    {
        ValstashdTest::SetUp();
        other = std::make_unique<ExampleService>(bus->address(), 80, false, kOtherName);
        ASSERT_TRUE(other->ready());
        other->set_quietly("HostName", g_variant_new_string("other-host"));
        mine = add_property("HostName", string_type_new(), true);
        theirs = add_property("HostName", string_type_new(), true, kOtherName);
    }
    void TearDown() override
    {
        other.reset();
        ValstashdTest::TearDown();
    }

    // Both values read once, so both are cached.
    void fill()
    {
        ASSERT_EQ(get(mine).text, "camera");
        ASSERT_EQ(get(theirs).text, "other-host");
    }

    // Bus clients that connect and leave; then a change announced after them is awaited, so
    // valstashd has seen every one of them leave.
    void clients_come_and_go(int n)
    {
        for (int i = 0; i < n; ++i) {
            GDBusConnection* c = bus->connect();
            ASSERT_NE(c, nullptr);
            g_dbus_connection_close_sync(c, nullptr, nullptr);
            g_object_unref(c);
        }
        mark();
    }

    // A change of the first service's Mtu, announced and awaited: what the bus delivered to
    // valstashd before it has been taken up.
    void mark()
    {
        if (!mtu)
            mtu = add_property("Mtu", int_type_new(), true);
        get(mtu); // cached, so that only the announcement can change what is read
        const std::string next = std::to_string(++mtu_value);
        example->set_and_announce("Mtu", g_variant_new_uint32(guint32(mtu_value)));
        ASSERT_TRUE(eventually([&] { return get(mtu).text == next; }));
    }

    std::unique_ptr<ExampleService> other;
    Mapping* mine = nullptr;
    Mapping* theirs = nullptr;
    Mapping* mtu = nullptr;
    int mtu_value = 1500;
};

TEST_F(ValstashdInvalidation, BusClientsComingAndGoingDropNoCachedValue)
{
    fill();
    const int mine_gets = example->get_count("HostName");
    const int their_gets = other->get_count("HostName");
    clients_come_and_go(200);
    EXPECT_EQ(get(mine).text, "camera");
    EXPECT_EQ(get(theirs).text, "other-host");
    EXPECT_EQ(example->get_count("HostName"), mine_gets);
    EXPECT_EQ(other->get_count("HostName"), their_gets);
}

TEST_F(ValstashdInvalidation, AServiceLeavingTakesOnlyItsOwnValues)
{
    fill();
    const int mine_gets = example->get_count("HostName");
    other.reset(); // leaves the bus, its name and its unique name with it
    ASSERT_TRUE(eventually([&] { return !get(theirs).ok; }));
    EXPECT_EQ(get(mine).text, "camera");
    EXPECT_EQ(example->get_count("HostName"), mine_gets);

    // The name back with another owner: its value is read anew, and cached again.
    other = std::make_unique<ExampleService>(bus->address(), 80, false, kOtherName);
    ASSERT_TRUE(other->ready());
    other->set_quietly("HostName", g_variant_new_string("other-again"));
    EXPECT_EQ(get(theirs).text, "other-again");
    EXPECT_EQ(get(theirs).text, "other-again");
    EXPECT_EQ(other->get_count("HostName"), 1);
}

// valstashd watches a name's owner only while it holds something of the name: the watch goes
// with the name's last value and comes again with the next, so every owner is seen to leave.
TEST_F(ValstashdInvalidation, EveryOwnerOfACachedNameIsSeenToLeave)
{
    fill();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("owner " + std::to_string(round + 2));
        other.reset();
        ASSERT_TRUE(eventually([&] { return !get(theirs).ok; }));
        other = std::make_unique<ExampleService>(bus->address(), 80, false, kOtherName);
        ASSERT_TRUE(other->ready());
        const std::string value = "host-" + std::to_string(round);
        other->set_quietly("HostName", g_variant_new_string(value.c_str()));
        EXPECT_EQ(get(theirs).text, value);
        EXPECT_EQ(get(theirs).text, value);
        EXPECT_EQ(other->get_count("HostName"), 1);
    }
    EXPECT_EQ(get(mine).text, "camera");
}

TEST_F(ValstashdInvalidation, APropertiesChangedDropsOnlyWhatItsSenderObjectAndInterfaceName)
{
    struct Row {
        const char* what;
        bool from_other;     // announced by the other service instead of the first
        const char* changed; // the property announced
        bool as_invalidated;
        bool mine_dropped, theirs_dropped;
    } rows[] = {
        {"the first service's HostName", false, "HostName", false, true, false},
        {"the other service's HostName", true, "HostName", false, false, true},
        {"the other's HostName, invalidated", true, "HostName", true, false, true},
        {"another property of the first", false, "Port", false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fill();
        fill(); // served from the cache now
        const int mine_gets = example->get_count("HostName");
        const int their_gets = other->get_count("HostName");
        ExampleService& sender = row.from_other ? *other : *example;
        GVariant* current = sender.value(row.changed);
        ASSERT_NE(current, nullptr);
        sender.set_and_announce(row.changed, current, row.as_invalidated);
        mark(); // sent after the announcement, so seen after it
        EXPECT_EQ(get(mine).text, "camera");
        EXPECT_EQ(get(theirs).text, "other-host");
        EXPECT_EQ(example->get_count("HostName"), mine_gets + (row.mine_dropped ? 1 : 0));
        EXPECT_EQ(other->get_count("HostName"), their_gets + (row.theirs_dropped ? 1 : 0));
    }
}

} // namespace
