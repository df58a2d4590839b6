// valstashd's reading of a request, from its frame to the D-Bus message it would send: the
// frame check and the item split of wire.cpp, the text, integer and value readings of each item,
// the name checks of admission (Server::invalid_call) and the value conversion of convert.cpp,
// then the method call built and serialised as bus_calls.cpp builds it.
//
// Arbitrary bytes would nearly all stop at the frame or the name checks, so the input drives a
// generator of well-formed requests instead, which then breaks them where the input says:
//   byte 0: the request type (the nine known, and unknown ones);
//   then operations, each one byte (tag = op % 20, where 19 is an unknown tag, and a form =
//   op / 20 % 6) followed by what the form takes:
//     0 a valid name for the tag from a dictionary (next byte picks it),
//     1 a dictionary name bent by the next byte (case, a dot or slash added, a character cut
//       off, a byte set to 0x80 or a NUL inside),
//     2 a text of the input's own (length byte, then the bytes, NUL added),
//     3 an integer (4 bytes),
//     4 a value block: a type from a dictionary (next byte), a size fixed up or not, then data
//       (length byte, then the bytes),
//     5 raw item data (length byte, then the bytes, no NUL added);
//   a final operation 255 followed by a byte cuts the frame or damages its length field.
//
// Findings besides crashes, sanitizer reports and leaks (GLib criticals are fatal):
// - a frame the checker calls complete that parse_request cannot split, or an item outside it;
// - a text item read back otherwise than its bytes up to the only NUL, an integer other than
//   its four bytes;
// - an accepted value block that does not encode back to exactly its own bytes;
// - names admission lets through for which GDBus makes no method call, or a message it cannot
//   serialise and read back;
// - a converted value whose type is not the target's.
#include "convert.h"
#include "server.h"
#include "wire.h"

#include <gio/gio.h>
#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace vt::cache;

class Input {
  public:
    Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    bool empty() const { return p_ >= end_; }
    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    std::string bytes(size_t n)
    {
        const size_t take = std::min<size_t>(n, static_cast<size_t>(end_ - p_));
        std::string s(reinterpret_cast<const char*>(p_), take);
        p_ += take;
        return s;
    }

  private:
    const uint8_t* p_;
    const uint8_t* end_;
};

const char* const kServices[] = {
    "com.trelk.Example", "org.example.Network", ":1.42", "org.freedesktop.DBus", "a.b",
    "com.trelk.Example2"};
const char* const kObjects[] = {"/com/trelk/Example", "/", "/com/trelk/Example/Image",
                                "/org/example/Network", "/a/b_c/D1"};
const char* const kInterfaces[] = {"com.trelk.Example.Network", "com.trelk.Configuration.Legacy",
                                   "org.freedesktop.DBus.Properties", "a.b",
                                   "org.freedesktop.DBus"};
const char* const kMembers[] = {"HostName",
                                "GetConfigurations",
                                "AddConfiguration",
                                "RemoveConfiguration",
                                "GetConfigurationEntry",
                                "SetConfigurationEntry",
                                "Sync",
                                "Get",
                                "_x9"};
const char* const kEntries[] = {"Rotation", "Name", "Stall", "a b", "ümlaut", ""};
const char* const kValueTypes[] = {"s",  "i",     "b", "ay",     "u",    "x",     "d",
                                   "v",  "as",    "o", "g",      "(is)", "a{sv}", "(a(i))",
                                   "mi", "a(sv)", "h", "(iiii)", "ms",   "t",     "y"};
const char* const kTargets[] = {"s", "i", "b", "ay", "u", "y", "n",  "q",
                                "x", "t", "d", "o",  "g", "v", "as", "(i)"};

template <size_t N> const char* pick(const char* const (&table)[N], uint8_t b)
{
    return table[b % N];
}

// A valid name of the kind tag carries.
std::string name_for(uint32_t tag, uint8_t b)
{
    switch (tag) {
    case kTagService:
    case kTagSyncService:
        return pick(kServices, b);
    case kTagObject:
    case kTagSyncObject:
        return pick(kObjects, b);
    case kTagInterface:
    case kTagSyncInterface:
        return pick(kInterfaces, b);
    case kTagEntry:
        return pick(kEntries, b);
    default:
        return pick(kMembers, b);
    }
}

std::string bend(std::string s, uint8_t how, uint8_t where)
{
    const size_t at = s.empty() ? 0 : where % s.size();
    switch (how % 7) {
    case 0:
        if (!s.empty())
            s[at] = static_cast<char>(g_ascii_isupper(s[at]) ? g_ascii_tolower(s[at])
                                                             : g_ascii_toupper(s[at]));
        break;
    case 1:
        s += '.';
        break;
    case 2:
        s += '/';
        break;
    case 3:
        if (!s.empty())
            s.erase(at, 1);
        break;
    case 4:
        if (!s.empty())
            s[at] = '\x80';
        break;
    case 5:
        s.insert(at, 1, '\0');
        break;
    default:
        s.insert(at, 1, '-');
        break;
    }
    return s;
}

std::string item(uint32_t tag, std::string_view data)
{
    std::string out;
    append_u32(out, static_cast<uint32_t>(data.size()));
    append_u32(out, tag);
    out.append(data);
    return out;
}

std::string int_bytes(uint32_t v)
{
    std::string out;
    append_u32(out, v);
    return out;
}

void finding(const char* what)
{
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

// The request built from the input.
std::string build(Input& in)
{
    const uint8_t t = in.byte();
    const uint32_t type = t % 12; // 1..9 known, 0, 10, 11 not
    std::string payload;
    while (!in.empty()) {
        const uint8_t op = in.byte();
        if (op == 255)
            break;
        const uint32_t tag = op % 20;
        switch (op / 20 % 6) {
        case 0: {
            const std::string n = name_for(tag, in.byte());
            payload += item(tag, std::string_view(n.c_str(), n.size() + 1));
            break;
        }
        case 1: {
            std::string n = name_for(tag, in.byte());
            const uint8_t how = in.byte();
            n = bend(n, how, in.byte());
            n.push_back('\0');
            payload += item(tag, n);
            break;
        }
        case 2: {
            std::string s = in.bytes(in.byte());
            s.push_back('\0');
            payload += item(tag, s);
            break;
        }
        case 3:
            payload += item(tag, in.bytes(4));
            break;
        case 4: {
            const char* vt = pick(kValueTypes, in.byte());
            const uint8_t fix = in.byte();
            const std::string data = in.bytes(in.byte());
            const uint32_t size = fix & 1 ? static_cast<uint32_t>(data.size()) : fix >> 1;
            payload += item(tag, int_bytes(size) + vt + std::string(1, '\0') + data);
            break;
        }
        default:
            payload += item(tag, in.bytes(in.byte()));
            break;
        }
    }
    std::string message = encode_message(type, payload);
    if (!in.empty()) { // the final operation: break the frame
        const uint8_t how = in.byte();
        if (how & 1)
            message.resize(message.size() - std::min<size_t>(message.size(), how >> 1));
        else if (message.size() >= 4)
            message[how >> 1 & 3] = static_cast<char>(in.byte());
    }
    return message;
}

// The D-Bus method call bus_calls.cpp would send, serialised and read back.
void send_as_dbus(const std::string& service, const std::string& object,
                  const std::string& interface, const std::string& method, GVariant* body)
{
    if (vsd::Server::invalid_call(service, object, interface, method)) {
        if (body)
            g_variant_unref(g_variant_ref_sink(body));
        return;
    }
    GDBusMessage* msg = g_dbus_message_new_method_call(service.c_str(), object.c_str(),
                                                       interface.c_str(), method.c_str());
    if (!msg)
        finding("admitted names make no method call");
    if (body)
        g_dbus_message_set_body(msg, body);
    gsize size = 0;
    GError* error = nullptr;
    guchar* blob = g_dbus_message_to_blob(msg, &size, G_DBUS_CAPABILITY_FLAGS_NONE, &error);
    if (!blob) {
        std::fprintf(stderr, "%s\n", error ? error->message : "");
        finding("admitted request makes a message GDBus cannot serialise");
    }
    GDBusMessage* back =
        g_dbus_message_new_from_blob(blob, size, G_DBUS_CAPABILITY_FLAGS_NONE, &error);
    if (!back)
        finding("serialised message does not read back");
    g_object_unref(back);
    g_free(blob);
    g_object_unref(msg);
}

// A declared name, as the mapping files give them (valid UTF-8): admission lets no other
// through, since the policy holds only those.
bool declared(const std::optional<std::string>& s)
{
    return s && g_utf8_validate(s->data(), static_cast<gssize>(s->size()), nullptr);
}

void check(const uint8_t* data, size_t size)
{
    Input in(data, size);
    const uint8_t target_pick = in.byte();
    const std::string message = build(in);

    size_t total = 0;
    if (frame_status(message, &total) != FrameStatus::Complete)
        return;
    if (total > message.size())
        finding("complete frame longer than the bytes");
    vsd::Request r;
    const std::string_view frame(message.data(), total);
    if (!vsd::parse_request(frame, &r))
        return;

    for (uint32_t tag = 0; tag < kTagCount; ++tag) {
        const vsd::Item& it = r.items[tag];
        if (!it.present)
            continue;
        if (it.data.data() < frame.data() ||
            it.data.data() + it.data.size() > frame.data() + frame.size())
            finding("item outside its frame");
        if (auto text = r.text(tag)) {
            if (it.data.empty() || it.data.back() != '\0' ||
                *text != it.data.substr(0, it.data.size() - 1) ||
                text->find('\0') != std::string::npos)
                finding("text item read otherwise than its bytes");
        }
        if (auto n = r.integer(tag)) {
            if (it.data.size() != 4 || static_cast<uint32_t>(*n) != get_u32(it.data, 0))
                finding("integer item read otherwise than its bytes");
        }
        if (GVariant* v = r.value(tag)) {
            if (value_block(v) != it.data)
                finding("accepted value block does not encode back to itself");
            (void)vsd::variant_to_text(v);
            g_variant_unref(v);
        }
    }

    // What the handlers send, for the names admission lets through.
    const auto service = r.text(kTagService), object = r.text(kTagObject),
               interface = r.text(kTagInterface);
    if (!service || !object || !interface)
        return;
    switch (r.type) {
    case kGetProperty:
    case kSetProperty: {
        const auto property = r.text(kTagProperty);
        if (!declared(interface) || !declared(property))
            return;
        GVariant* body = nullptr;
        if (r.type == kGetProperty) {
            body = g_variant_new("(ss)", interface->c_str(), property->c_str());
        } else {
            GVariant* value = r.value(kTagPropertyValue);
            if (!value)
                return;
            const char* target = target_pick & 0x80 ? nullptr : pick(kTargets, target_pick);
            std::string why;
            GVariant* converted = vsd::convert_for_target(value, target, &why);
            g_variant_unref(value);
            if (!converted)
                return;
            if (target && !g_variant_is_of_type(converted, G_VARIANT_TYPE(target)))
                finding("converted value is not of the target's type");
            body = g_variant_new("(ssv)", interface->c_str(), property->c_str(), converted);
            g_variant_unref(converted);
        }
        send_as_dbus(*service, *object, "org.freedesktop.DBus.Properties",
                     r.type == kGetProperty ? "Get" : "Set", body);
        break;
    }
    case kGetEntry:
    case kSetEntry: {
        const auto method = r.text(r.type == kGetEntry ? kTagGetMethod : kTagSetMethod);
        const auto entry = r.text(kTagEntry);
        const auto instance = r.integer(kTagInstance);
        if (!method || !instance || !declared(entry))
            return;
        GVariant* body = nullptr;
        if (r.type == kGetEntry) {
            body = g_variant_new("(is)", *instance, entry->c_str());
        } else {
            GVariant* value = r.value(kTagEntryValue);
            if (!value)
                return;
            body = g_variant_new("(isv)", *instance, entry->c_str(), value);
            g_variant_unref(value);
        }
        send_as_dbus(*service, *object, *interface, *method, body);
        break;
    }
    case kListConfigurations:
    case kAddConfiguration:
    case kRemoveConfiguration: {
        const uint32_t tag = r.type == kListConfigurations ? kTagListMethod
                             : r.type == kAddConfiguration ? kTagAddMethod
                                                           : kTagRemoveMethod;
        const auto method = r.text(tag);
        if (!method)
            return;
        GVariant* body = nullptr;
        if (r.type != kListConfigurations)
            body = g_variant_new("(i)", r.integer(kTagInstance).value_or(-1));
        send_as_dbus(*service, *object, *interface, *method, body);
        break;
    }
    default:
        break;
    }
    // The sync method a write names, as sync_target_of reads it.
    if (const auto sync_service = r.text(kTagSyncService), sync_object = r.text(kTagSyncObject);
        sync_service && sync_object)
        send_as_dbus(*sync_service, *sync_object,
                     r.text(kTagSyncInterface).value_or("com.trelk.Configuration.Legacy"),
                     r.text(kTagSyncMethod).value_or("Sync"), nullptr);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR |
                                                       G_LOG_LEVEL_WARNING));
    if (!std::getenv("FUZZ_VERBOSE"))
        g_log_set_default_handler(
            [](const gchar*, GLogLevelFlags level, const gchar* message, gpointer) {
                if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR | G_LOG_LEVEL_WARNING)) {
                    std::fprintf(stderr, "GLib: %s\n", message);
                    std::abort();
                }
            },
            nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    check(data, size);
    return 0;
}
