// Shared pieces of the registry tests: mapping files written into the sandbox's mapping
// directories, a fresh registry per test, and a bounded pump of GLib's default main context.
#pragma once

#include <vantrel/cache.h>
#include <vantrel/mapping.h>
#include <vantrel/registry.h>

#include "registry/registry_internal.h"

#include "harness/fake_cache_service.h"
#include "harness/sandbox.h"
#include "harness/timeouts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vt::test {

inline const char* const kLegacyInterface = "com.trelk.Configuration.Legacy";
inline const char* const kImageService = "org.example.Image";
inline const char* const kImageObject = "/org/example/Image";

// A static group root.Network with HostName, and the dynamic group root.Image.I with Rotation
// and Mirror, reached through the image service.
inline std::string example_mapping_file()
{
    return R"(<mappings>
  <group name="root.Network">
    <parameter name="HostName" cacheable="true">
      <property dbus="org.example.Network" object="/org/example/Network"
                interface="org.example.Network.Config" name="HostName">
        <type type="string"/>
      </property>
      <legacyoptions><legacyoption name="accessControl" value="admin:3;:1"/></legacyoptions>
    </parameter>
  </group>
  <dynamicgroup name="root.Image.I">
    <listmethod dbus="org.example.Image" object="/org/example/Image"/>
    <addmethod dbus="org.example.Image" object="/org/example/Image"/>
    <removemethod dbus="org.example.Image" object="/org/example/Image"/>
    <getmethod dbus="org.example.Image" object="/org/example/Image"/>
    <setmethod dbus="org.example.Image" object="/org/example/Image"/>
    <parameter name="Rotation"><type type="int"/></parameter>
    <parameter name="Mirror"><type type="bool" truevalue="yes" falsevalue="no"/></parameter>
  </dynamicgroup>
</mappings>
)";
}

// One static group holding one string parameter behind the given property name.
inline std::string group_file(const std::string& group, const std::string& param,
                              const std::string& property = "", const std::string& extra = "")
{
    return "<m><group name=\"" + group + "\"><parameter name=\"" + param +
           "\"><property dbus=\"s\" object=\"/o\" " + "interface=\"i\" name=\"" +
           (property.empty() ? param : property) +
           "\"><type type=\"string\"/></property></parameter>" + extra + "</group></m>\n";
}

inline void write_mapping(const char* dir, const std::string& name, const std::string& content)
{
    harness::write_file(std::string(dir) + "/" + name, content);
}

inline void clear_dir(const char* dir)
{
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        std::filesystem::remove_all(entry.path());
}

// Dispatches what is ready in the default main context.
inline void drain_main_context()
{
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Runs the default main context until pred holds or the timeout passes.
inline bool pump_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    auto deadline = std::chrono::steady_clock::now() + vt::harness::scaled(timeout);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Takes a list of strings and its strings; gives them back sorted.
inline std::vector<std::string> take_sorted(GList* list)
{
    std::vector<std::string> out;
    for (GList* l = list; l; l = l->next)
        out.emplace_back(static_cast<const char*>(l->data));
    g_list_free_full(list, g_free);
    std::sort(out.begin(), out.end());
    return out;
}

// The instance list request of the example's dynamic group and a reply naming numbers.
inline std::string image_list_request()
{
    using namespace harness::cachewire;
    return message(5, text_item(5, "GetConfigurations") + text_item(4, kLegacyInterface) +
                          text_item(3, kImageObject) + text_item(2, kImageService));
}

inline std::string instance_list_reply(const std::vector<int>& numbers)
{
    using namespace harness::cachewire;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(i)"));
    for (int n : numbers)
        g_variant_builder_add(&b, "(i)", n);
    return message(5, value_block(g_variant_new("(a(i))", &b)));
}

// A fresh registry and empty mapping directories around every test.
class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    static void reset()
    {
        registry::reset_process_state();
        valstash_close_socket();
        clear_dir(harness::kUsrMappingDir);
        clear_dir(harness::kEtcMappingDir);
        drain_main_context();
    }
};

} // namespace vt::test
