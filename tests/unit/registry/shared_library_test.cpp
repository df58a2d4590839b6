// The registry as a program sees it: through libvantrel.so and its public header only.
#include <vantrel/vantrel.h>

#include "harness/fake_cache_service.h"
#include "harness/sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using testing::UnorderedElementsAre;
using vt::harness::kUsrMappingDir;

namespace {

// One parameter of each kind: HostName has its own D-Bus property, while Rotation belongs to a
// dynamic group whose instances come from the listmethod at i.svc, /i.
const char* const kFile = R"(<m>
  <group name="root.Network">
    <parameter name="HostName"><property dbus="n.svc" object="/n" interface="n.if" name="HostName">
      <type type="string"/></property></parameter>
  </group>
  <dynamicgroup name="root.Image.I">
    <listmethod dbus="i.svc" object="/i"/>
    <parameter name="Rotation"><type type="int"/></parameter>
  </dynamicgroup>
</m>
)";

// Takes over the list and its strings: the texts are copied first, then the nodes go and each text
// is freed with g_free. A null list gives an empty vector.
std::vector<std::string> take(GList* list)
{
    std::vector<std::string> out;
    for (GList* l = list; l; l = l->next)
        out.emplace_back(static_cast<char*>(l->data));
    g_list_free_full(list, g_free);
    return out;
}

TEST(RegistryThroughTheLibrary, LoadsLooksUpListsAndReleases)
{
    vt::harness::write_file(std::string(kUsrMappingDir) + "/example.xml", kFile);
    ASSERT_EQ(legacymapping_is_initialized(), 0);
    MappingData* data = legacymapping_init(0, 1, 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(legacymapping_is_initialized(), 1);

    legacymapping_lock();
    // The name lacks "root." and is in lower case, yet it finds the parameter, whose name comes
    // back as the file spells it. The pointers belong to the tree, so they are used under the
    // lock.
    Mapping* host = legacymapping_lookup("Network.hostname");
    ASSERT_NE(host, nullptr);
    EXPECT_STREQ(mapping_get_name(host), "HostName");
    Node* images = legacymapping_get_dyn_node_from_legacy_name("root.Image.I4");
    ASSERT_NE(images, nullptr);
    EXPECT_NE(node_get_list_method(images), nullptr);
    legacymapping_unlock();

    using namespace vt::harness::cachewire;
    vt::harness::FakeCacheService service;
    // Set up before the listing below sends its request. The reply holds instances 2 and 6, which
    // become root.Image.I2 and root.Image.I6.
    service.expect(message(5, text_item(5, "GetConfigurations") +
                                  text_item(4, "com.trelk.Configuration.Legacy") +
                                  text_item(3, "/i") + text_item(2, "i.svc")),
                   {message(5, value_block(g_variant_new_parsed("([(2,), (6,)],)")))});
    // Starts at -1 so that the 1 checked below can only come from the call.
    int found = -1;
    EXPECT_THAT(take(legacymapping_get_mapping_string_list_for_group("root", &found)),
                UnorderedElementsAre("root.Network.HostName", "root.Image.I2.Rotation",
                                     "root.Image.I6.Rotation"));
    EXPECT_EQ(found, 1);
    EXPECT_TRUE(service.wait_done());

    legacymapping_cleanup();
    valstash_close_socket();
    EXPECT_EQ(legacymapping_is_initialized(), 0);
    // The mapping directory outlives this test, so a file left there would be seen by whatever
    // loads it next.
    std::filesystem::remove(std::string(kUsrMappingDir) + "/example.xml");
}

} // namespace
