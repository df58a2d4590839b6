// An example configuration service on the test's private bus, as a device service would be:
// a GDBus object with typed, readable and writable properties, and a dynamic group behind the
// legacy configuration interface. It runs its own main context in a thread of the test, so the
// test thread may block in library calls meanwhile.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vt::test {

inline constexpr const char* kExampleName = "com.trelk.Example";
inline constexpr const char* kExamplePath = "/com/trelk/Example";
inline constexpr const char* kExampleInterface = "com.trelk.Example.Network";
inline constexpr const char* kGroupPath = "/com/trelk/Example/Image";
inline constexpr const char* kLegacyInterface = "com.trelk.Configuration.Legacy";

class ExampleService {
  public:
    // Connects to the bus at address, exports the objects and owns kExampleName. Properties
    // start as: HostName "s" "camera", Port "i" 80, Enabled "b" true, Label "ay" "front",
    // Mtu "u" 1500, Locked "s" (read only) "fixed", Secret "s" (writes refused) "x".
    // Instances start as {0} with entries Rotation "i" 0 and Name "s" "main". A read of the
    // entry Stall is never answered while the service runs (held_count() counts them).
    // With replace, the name is taken over from a current owner (which allows that) at once.
    // name is the well-known name owned: another one gives a second, independent service.
    explicit ExampleService(const std::string& address, int port = 80, bool replace = false,
                            const std::string& name = kExampleName);
    ~ExampleService();
    bool ready() const { return ready_; }
    std::string unique_name() const;

    // Changes a value without telling anyone, or with a PropertiesChanged signal (the value in
    // changed_properties, or its name in invalidated_properties).
    void set_quietly(const std::string& property, GVariant* value);
    void set_and_announce(const std::string& property, GVariant* value,
                          bool as_invalidated = false);
    // A copy of the current value (full reference), or nullptr.
    GVariant* value(const std::string& property) const;
    int get_count(const std::string& property) const;
    int set_count() const;
    // Sync calls received, per object path.
    int sync_count(const std::string& path) const;
    std::vector<int> instances() const;
    int held_count() const;
    GVariant* entry(int instance, const std::string& name) const;
    // Every call the service received, in order: "Get INTERFACE.PROPERTY", "Set
    // INTERFACE.PROPERTY", or "PATH INTERFACE.METHOD" for a method (Wipe, which no mapping
    // should ever reach, removes every instance).
    std::vector<std::string> calls() const;

    // Gets of property wait, once they have read the value, until release_gets(): a reply that
    // is under way while the test does something else. waiting_gets() counts those waiting.
    void hold_gets(const std::string& property);
    void release_gets();
    int waiting_gets() const;
    // Calls of member ("Get" and "Set" for properties, or a method name) fail with the D-Bus
    // error error_name and the message "asked to fail"; an empty name ends that.
    void fail_calls(const std::string& member, const std::string& error_name);
    // Changes are the calls that write: Set, SetConfigurationEntry, AddConfiguration and
    // RemoveConfiguration. The n-th change from now (1: the next) fails once with error_name;
    // 0 ends that. Or it waits, before it is done, until release_changes() (held_changes()
    // tells whether one waits).
    void fail_change(int n, const std::string& error_name);
    void hold_change(int n);
    bool held_changes() const;
    void release_changes();
    int change_count() const;

  private:
    void thread_main();
    static void method_call(GDBusConnection*, const gchar* sender, const gchar* path,
                            const gchar* iface, const gchar* method, GVariant* params,
                            GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* get_property(GDBusConnection*, const gchar* sender, const gchar* path,
                                  const gchar* iface, const gchar* property, GError** error,
                                  gpointer self);
    static gboolean set_property(GDBusConnection*, const gchar* sender, const gchar* path,
                                 const gchar* iface, const gchar* property, GVariant* value,
                                 GError** error, gpointer self);

    std::string address_;
    bool replace_ = false;
    std::string name_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* conn_ = nullptr;
    std::thread thread_;
    bool ready_ = false;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool started_ = false;
    std::map<std::string, GVariant*> props_;
    std::map<std::string, int> gets_;
    int sets_ = 0;
    std::map<std::string, int> syncs_;
    std::map<int, std::map<std::string, GVariant*>> instances_;
    std::vector<GDBusMethodInvocation*> held_;
    std::string held_property_;
    int waiting_gets_ = 0;
    std::condition_variable gets_released_;
    std::map<std::string, std::string> failures_;
    // The failure set for member, or "".
    std::string failure_locked(const std::string& member) const;
    std::vector<std::string> calls_;
    // One change call: "" to go on, else the error to fail with; waits while it is held.
    std::string change_locked(std::unique_lock<std::mutex>& lock);
    int changes_ = 0;
    int fail_at_ = 0;
    std::string fail_error_;
    int hold_at_ = 0;
    bool holding_ = false;
    bool released_ = false;
    std::condition_variable changes_released_;
};

} // namespace vt::test
