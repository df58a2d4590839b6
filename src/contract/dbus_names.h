// The D-Bus names of the mapping contract: the legacy configuration interface that a dynamic
// group's service implements, with the fixed method names the cache client asks valstashd to
// call, and the standard interfaces valstashd reaches properties through.
//
// Header only, no dependencies: the cache client builds its requests with these names, valstashd
// admits only calls of them, and vantrelclient shows and checks them.
#pragma once

namespace vt::contract {

// A dynamic group's methods live on this interface of the group's object.
inline constexpr const char* kLegacyInterface = "com.trelk.Configuration.Legacy";
// The instance numbers of a group: "()" -> "(a(i))".
inline constexpr const char* kGetConfigurations = "GetConfigurations";
// One entry of one instance: "(is)" -> one value.
inline constexpr const char* kGetConfigurationEntry = "GetConfigurationEntry";
// Writes one entry of one instance: "(isv)".
inline constexpr const char* kSetConfigurationEntry = "SetConfigurationEntry";
// Creates an instance (-1: the service picks the number): "(i)" -> "(i)".
inline constexpr const char* kAddConfiguration = "AddConfiguration";
// Removes an instance: "(i)".
inline constexpr const char* kRemoveConfiguration = "RemoveConfiguration";
// Persists what was written; the default sync method of a write.
inline constexpr const char* kSync = "Sync";

// The message bus itself and the standard interfaces valstashd calls.
inline constexpr const char* kBusName = "org.freedesktop.DBus";
inline constexpr const char* kBusPath = "/org/freedesktop/DBus";
inline constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
inline constexpr const char* kIntrospectableInterface = "org.freedesktop.DBus.Introspectable";

} // namespace vt::contract
