// Values between the cache protocol and D-Bus, and the error codes of failure replies.
#pragma once

#include <gio/gio.h>

#include <string>

namespace vsd {

// Codes of failure replies (1 and 100 belong to the library itself and are never sent).
enum ErrorCode : int {
    kErrNotFound = 101,     // no such service, object, interface, property, method or instance
    kErrBadRequest = 102,   // a request without the items its type needs, or an unknown type
    kErrCannotCreate = 103, // an instance that cannot be added (exists, refused, no room)
    kErrAccessDenied = 104, // the peer may not write, or the D-Bus service refused access
    kErrValueRefused = 105, // a value that does not fit or that the D-Bus service refused
    kErrFailed = 106,       // any other failure of the D-Bus call (timeout, service error, ...)
};

// The text form of a value read over D-Bus: a bool is "true" or "false", integers decimal, a
// double in the shortest round-trip form, strings, object paths and signatures as they are, a
// byte array up to its first NUL, a variant by its content, anything else in GVariant's text
// form.
std::string variant_to_text(GVariant* value);

// The value to send to a D-Bus property of D-Bus type `target` (a type string, or nullptr when
// unknown), made from the value the library sent ("i", "b", "s" or "ay"). Returns a new
// floating-free reference, or nullptr with *why set when the value cannot take that type.
GVariant* convert_for_target(GVariant* received, const char* target, std::string* why);

// What a D-Bus call was for: the meaning of a refused argument depends on it.
enum class CallKind {
    Read,  // Get, a configuration listing or entry read: the arguments name what is read
    Write, // Set, an entry write, a removal, a sync: the value or the name is refused
    Add,   // AddConfiguration: the instance cannot be created
};
// The failure code for an error of a D-Bus call.
int code_for_dbus_error(const GError* error, CallKind kind);
// The error's text without GDBus's "GDBus.Error:" prefix, with the D-Bus error name in front.
std::string dbus_error_text(const GError* error);

} // namespace vsd
