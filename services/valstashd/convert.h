// Values between the cache protocol and D-Bus, and the failure codes of D-Bus errors (the codes
// themselves are the shared codec's, src/cache/wire.h).
#pragma once

#include "wire.h"

#include <gio/gio.h>

#include <string>

namespace vsd {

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
