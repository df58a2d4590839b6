// The eight requests of the cache client.
//
// Each takes its D-Bus target from the mapping model, turns the legacy text of a value into a
// typed GVariant (or a received text into the legacy form of the parameter's type), builds the
// items of one message in wire order, exchanges it and interprets the reply. A value is
// addressed by property (message types 1 and 2: service, object, interface, property name) or,
// inside a dynamic group instance, by entry (types 3 and 4: the group method's service and
// object, the legacy configuration interface, fixed method names, instance and entry name).
//
// Nothing is sent when the mapping lacks what the message needs: a method, a type, a D-Bus
// member or name that would become a text item.
#include "cache/valstash_internal.h"
#include "contract/dbus_names.h"

#include "support/support.h"

#include <vantrel/cache.h>
#include <vantrel/datarep.h>
#include <vantrel/mapping.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace wire = vt::cache;
namespace names = vt::contract;

namespace {

void fail_code(GError** error, int code, const char* format, ...) G_GNUC_PRINTF(3, 4);
void fail_code(GError** error, int code, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    vt::CharPtr text(g_strdup_vprintf(format, ap));
    va_end(ap);
    g_set_error_literal(error, valstash_error_domain(), code, text.get());
}

#define fail(error, ...) fail_code(error, wire::kErrClient, __VA_ARGS__)

// The items of one request, in wire order; owns them.
class Items {
  public:
    Items() = default;
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;
    ~Items() { g_list_free_full(head_, reinterpret_cast<GDestroyNotify>(valstash_item_free)); }

    void text(guint32 tag, const char* s) { add(valstash_item_new_text(s, tag)); }
    void integer(guint32 tag, gint32 v) { add(valstash_item_new_int(v, tag)); }
    void value(guint32 tag, GVariant* v) { add(valstash_item_new_variant(v, tag)); }

    GList* list() const { return head_; }
    uint64_t payload_size() const { return size_; }

  private:
    void add(CacheItem* item)
    {
        size_ += wire::kItemHeaderSize + uint64_t(item->length);
        GList* cell = g_list_alloc();
        cell->data = item;
        if (!head_)
            head_ = cell;
        else {
            tail_->next = cell;
            cell->prev = tail_;
        }
        tail_ = cell;
    }
    GList* head_ = nullptr;
    GList* tail_ = nullptr;
    uint64_t size_ = 0;
};

// Sends the items as one message of the given type and interprets the reply; the reply's value
// goes to *value when asked for. Succeeds when the reply says so and the error slot is empty.
int exchange(guint32 type, const Items& items, GVariant** value, GError** error)
{
    if (value)
        *value = nullptr;
    if (items.payload_size() > wire::kMaxPayload) {
        fail(error, "Request is too large for the configuration cache");
        return 0;
    }
    guint8* payload = nullptr;
    guint32 length = 0;
    valstash_serialize_items(items.list(), &payload, &length);
    GArray* reply = valstash_send_command(type, payload, length, error);
    g_free(payload);
    if (!reply)
        return 0;
    int ok = valstash_parse_reply(reinterpret_cast<const guint8*>(reply->data), reply->len, value,
                                  error);
    g_array_unref(reply);
    if (ok && error && *error) {
        ok = 0;
        if (value && *value) {
            g_variant_unref(*value);
            *value = nullptr;
        }
    }
    return ok;
}

// Whether a reply's value has the type a request needs. A success reply of another kind carries
// no value at all: that is a wrong reply too, and GLib is never handed the missing value.
bool value_is(GVariant* value, const char* type)
{
    return value && g_variant_is_of_type(value, G_VARIANT_TYPE(type));
}

// The type of a reply's value for a message, "(null)" when the reply carried none.
const char* type_name(GVariant* value)
{
    return value ? g_variant_get_type_string(value) : "(null)";
}

// What a message is about, for the messages of refused requests: a parameter or property by
// name, or a kind of method ("sync method") when name is null.
struct Subject {
    const char* kind;
    const char* name;
};

// The D-Bus members a message names must be present: an absent one is refused before sending.
bool check_target(DbusInfo* info, bool need_interface, const Subject& what, GError** error)
{
    const char* service = info ? dbus_info_get_name(info) : nullptr;
    const char* object = info ? dbus_info_get_object(info) : nullptr;
    const char* interface = info ? dbus_info_get_interface(info) : nullptr;
    const char* missing = !service                       ? "service"
                          : !object                      ? "object"
                          : need_interface && !interface ? "interface"
                                                         : nullptr;
    if (!missing)
        return true;
    if (what.name)
        fail(error, "D-Bus %s not present for %s '%s'.", missing, what.kind, what.name);
    else
        fail(error, "D-Bus %s not present for %s.", missing, what.kind);
    return false;
}

bool check_sync(Method* sync, GError** error)
{
    return !sync ||
           check_target(method_get_dbus_info(sync), false, {"sync method", nullptr}, error);
}

// Items 9, 8, 7, 6 naming the sync method; in a property write the method's own interface and
// name stand in 8 and 9 when present.
void add_sync_items(Items& items, Method* sync, bool own_names)
{
    if (!sync)
        return;
    DbusInfo* info = method_get_dbus_info(sync);
    const char* method = own_names ? method_get_name(sync) : nullptr;
    const char* interface = own_names ? dbus_info_get_interface(info) : nullptr;
    items.text(VALSTASH_TAG_SYNC_METHOD, method ? method : names::kSync);
    items.text(VALSTASH_TAG_SYNC_INTERFACE, interface ? interface : names::kLegacyInterface);
    items.text(VALSTASH_TAG_SYNC_OBJECT, dbus_info_get_object(info));
    items.text(VALSTASH_TAG_SYNC_SERVICE, dbus_info_get_name(info));
}

void add_group_target(Items& items, DbusInfo* info)
{
    items.text(VALSTASH_TAG_INTERFACE, names::kLegacyInterface);
    items.text(VALSTASH_TAG_OBJECT, dbus_info_get_object(info));
    items.text(VALSTASH_TAG_SERVICE, dbus_info_get_name(info));
}

void add_property_target(Items& items, DbusInfo* info)
{
    items.text(VALSTASH_TAG_INTERFACE, dbus_info_get_interface(info));
    items.text(VALSTASH_TAG_OBJECT, dbus_info_get_object(info));
    items.text(VALSTASH_TAG_SERVICE, dbus_info_get_name(info));
}

// Where a value is read or written: by property (instance below 0) or as an entry.
struct Target {
    DbusInfo* info;
    const char* name;
    int instance;
    const char* method; // get or set method name of an entry
    const char* configurations_method;
    Method* sync;
    int cacheable;
    Subject subject;
};

// Message types 1 to 4: a read of the target when value is null (the reply's value goes to
// *result), a write of value otherwise. A write names its sync method first (in a property write
// with the method's own interface and name) and carries the value; the rest names the target.
int value_request(const Target& t, GVariant* value, GVariant** result, GError** error)
{
    const bool by_property = t.instance < 0;
    if (!check_target(t.info, by_property, t.subject, error) || !check_sync(t.sync, error))
        return 0;
    Items items;
    if (value)
        add_sync_items(items, t.sync, by_property);
    if (by_property) {
        items.integer(VALSTASH_TAG_CACHEABLE, t.cacheable);
        if (value)
            items.value(VALSTASH_TAG_PROPERTY_VALUE, value);
        items.text(VALSTASH_TAG_PROPERTY, t.name);
        add_property_target(items, t.info);
        return exchange(value ? VALSTASH_MSG_SET_PROPERTY : VALSTASH_MSG_GET_PROPERTY, items,
                        result, error);
    }
    if (value)
        items.value(VALSTASH_TAG_ENTRY_VALUE, value);
    items.text(VALSTASH_TAG_ENTRY, t.name);
    items.integer(VALSTASH_TAG_INSTANCE, t.instance);
    items.text(VALSTASH_TAG_CONFIGURATIONS_METHOD, t.configurations_method);
    items.text(value ? VALSTASH_TAG_SET_METHOD : VALSTASH_TAG_GET_METHOD, t.method);
    add_group_target(items, t.info);
    return exchange(value ? VALSTASH_MSG_SET_ENTRY : VALSTASH_MSG_GET_ENTRY, items, result, error);
}

// Reads the value's received text; the service answers every read with an "ay" text.
int get_text(const Target& t, char** text, GError** error)
{
    GVariant* value = nullptr;
    if (!value_request(t, nullptr, &value, error))
        return 0;
    if (!value_is(value, wire::kTextValueType)) {
        fail(error, "Value of %s '%s' from the configuration cache is of type %s, not ay",
             t.subject.kind, t.subject.name, type_name(value));
        g_clear_pointer(&value, g_variant_unref);
        return 0;
    }
    *text = g_strdup(g_variant_get_bytestring(value));
    g_variant_unref(value);
    return 1;
}

int get_bool(const Target& t, int* result, GError** error)
{
    char* text = nullptr;
    if (!get_text(t, &text, error))
        return 0;
    *result = strcmp(text, "true") == 0;
    g_free(text);
    return 1;
}

int get_int(const Target& t, int* result, GError** error)
{
    char* text = nullptr;
    if (!get_text(t, &text, error))
        return 0;
    // Like the service's decimal text, read up to the first character that is not a digit.
    *result = static_cast<int>(static_cast<guint32>(g_ascii_strtoll(text, nullptr, 10)));
    g_free(text);
    return 1;
}

int set_variant(const Target& t, GVariant* value, GError** error)
{
    g_variant_ref_sink(value);
    int ok = value_request(t, value, nullptr, error);
    g_variant_unref(value);
    return ok;
}

// The "type" legacy option of a mapping, or null.
const char* type_option(Mapping* mapping)
{
    return mapping ? option_get_value(mapping_get_legacy_options(mapping), "type") : nullptr;
}

// A whole decimal number in the range of an int; leading white space and a sign are accepted,
// an empty text is 0.
bool parse_int(const char* text, int* result)
{
    errno = 0;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (*end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    *result = static_cast<int>(v);
    return true;
}

// An integer is checked against the bounds of the mapping's "type" option, which may replace
// it by the nearest allowed value. The replaced value is written, and the caller is told that
// the given one was not accepted.
int set_int(Mapping* mapping, const Target& t, int value, GError** error)
{
    bool corrected = false;
    if (const char* bounds = type_option(mapping))
        corrected = legacy_drep_verifyIntSetting(bounds, &value) == -1;
    if (!set_variant(t, g_variant_new_int32(value), error))
        return 0;
    if (corrected) {
        fail_code(error, wire::kErrValue, "The value was out of range");
        return 0;
    }
    return 1;
}

// A text goes out as "s" or "ay"; a mapping whose "type" option holds "int:" takes only whole
// numbers, checked like integers and sent in their plain decimal form.
int set_text(Mapping* mapping, const Target& t, const char* text, bool as_string, GError** error)
{
    const char* bounds = type_option(mapping);
    char* normalised = nullptr;
    bool corrected = false;
    if (bounds && strstr(bounds, "int:")) {
        int value = 0;
        if (!parse_int(text, &value)) {
            fail_code(error, wire::kErrValue, "The value was out of range");
            return 0;
        }
        corrected = legacy_drep_verifyIntSetting(bounds, &value) == -1;
        normalised = g_strdup_printf("%d", value);
        text = normalised;
    }
    GVariant* value = as_string ? g_variant_new_string(text) : g_variant_new_bytestring(text);
    int ok = set_variant(t, value, error);
    g_free(normalised);
    if (!ok)
        return 0;
    if (corrected) {
        fail_code(error, wire::kErrValue, "The value was out of range");
        return 0;
    }
    return 1;
}

// The kind of a type as the 32-bit value it is: kinds beyond the four known ones are possible
// and unsupported, and must not be read as the enumeration.
static_assert(sizeof(ValueKind) == sizeof(guint32));
guint32 kind_of(const ValueType* type)
{
    guint32 kind;
    memcpy(&kind, &type->kind, sizeof kind);
    return kind;
}

// Reads a value by its type into its legacy text.
int read_typed(ValueType* type, const Target& t, char* (*truevalue)(void*),
               char* (*falsevalue)(void*), void* owner, char** result, GError** error)
{
    switch (kind_of(type)) {
    case TYPE_BOOL: {
        int b = 0;
        if (!get_bool(t, &b, error))
            return 0;
        *result = b ? truevalue(owner) : falsevalue(owner);
        return 1;
    }
    case TYPE_INT: {
        int v = 0;
        if (!get_int(t, &v, error))
            return 0;
        *result = g_strdup_printf("%d", v);
        return 1;
    }
    case TYPE_STRING:
    case TYPE_STRING_UTF8:
        return get_text(t, result, error);
    default:
        fail(error, "Type of %s '%s' is not supported", t.subject.kind, t.subject.name);
        return 0;
    }
}

// Writes a legacy text by its type.
int write_typed(Mapping* mapping, ValueType* type, const Target& t, const char* text,
                char* (*truevalue)(void*), char* (*falsevalue)(void*), void* owner, GError** error)
{
    switch (kind_of(type)) {
    case TYPE_INT: {
        int v = 0;
        if (!parse_int(text, &v)) {
            fail_code(error, wire::kErrValue, "The value wasn't a valid integer");
            return 0;
        }
        return set_int(mapping, t, v, error);
    }
    case TYPE_BOOL: {
        char* yes = truevalue(owner);
        char* no = falsevalue(owner);
        int which = g_ascii_strcasecmp(text, yes) == 0  ? 1
                    : g_ascii_strcasecmp(text, no) == 0 ? 0
                                                        : -1;
        g_free(yes);
        g_free(no);
        if (which < 0) {
            fail(error, "Value '%s' for bool property doesn't match true or false value", text);
            return 0;
        }
        return set_variant(t, g_variant_new_boolean(which), error);
    }
    case TYPE_STRING:
        return set_text(mapping, t, text, false, error);
    case TYPE_STRING_UTF8:
        if (!g_utf8_validate(text, -1, nullptr)) {
            fail(error, "Value of %s '%s' is not valid UTF-8", t.subject.kind, t.subject.name);
            return 0;
        }
        return set_text(mapping, t, text, true, error);
    default:
        fail(error, "Type of %s '%s' is not supported", t.subject.kind, t.subject.name);
        return 0;
    }
}

char* property_true(void* p)
{
    return property_get_truevalue(static_cast<Property*>(p));
}
char* property_false(void* p)
{
    return property_get_falsevalue(static_cast<Property*>(p));
}
char* mapping_true(void* m)
{
    return mapping_get_truevalue(static_cast<Mapping*>(m));
}
char* mapping_false(void* m)
{
    return mapping_get_falsevalue(static_cast<Mapping*>(m));
}

// The target of a property's value, with its type; false, refused, when the property lacks its
// name or its type.
bool property_target(Property* property, Method* sync, Target* t, ValueType** type, GError** error)
{
    const char* name = property_get_name(property);
    if (!name) {
        fail(error, "Property name not present.");
        return false;
    }
    *type = property_get_type(property);
    if (!*type) {
        fail(error, "Type not present for property '%s'.", name);
        return false;
    }
    *t = Target{property_get_dbus_info(property),
                name,
                -1,
                nullptr,
                nullptr,
                sync,
                property_get_cacheable(property),
                {"property", name}};
    return true;
}

// Dynamic group requests: the node's method and the message's items.
Method* group_method(Node* node, Method* (*get)(Node*), const char* missing, GError** error)
{
    Method* method = node ? get(node) : nullptr;
    if (!method)
        fail(error, "%s", missing);
    return method;
}

// The two messages that change a dynamic group's instances (types 6 and 7): the group's method
// that does it and how the message names it.
struct InstanceChange {
    Method* (*method)(Node*);
    const char* missing; // the refusal when the group has no such method
    const char* kind;    // the method in a refusal of its D-Bus target
    guint32 method_tag;
    const char* method_name;
    guint32 message;
};

constexpr InstanceChange kAddInstance{.method = node_get_create_method,
                                      .missing = "Create method not present for group.",
                                      .kind = "group add method",
                                      .method_tag = VALSTASH_TAG_ADD_METHOD,
                                      .method_name = names::kAddConfiguration,
                                      .message = VALSTASH_MSG_ADD_CONFIGURATION};
constexpr InstanceChange kRemoveInstance{.method = node_get_delete_method,
                                         .missing = "Delete method not present for group.",
                                         .kind = "group remove method",
                                         .method_tag = VALSTASH_TAG_REMOVE_METHOD,
                                         .method_name = names::kRemoveConfiguration,
                                         .message = VALSTASH_MSG_REMOVE_CONFIGURATION};

// Sends one of them for instance; the reply's value goes to *value when asked for.
int change_instance(const InstanceChange& change, Node* node, int instance, GVariant** value,
                    GError** error)
{
    Method* method = group_method(node, change.method, change.missing, error);
    if (!method)
        return 0;
    DbusInfo* info = method_get_dbus_info(method);
    Method* sync = node_get_sync_method(node);
    if (!check_target(info, false, {change.kind, nullptr}, error) || !check_sync(sync, error))
        return 0;
    Items items;
    add_sync_items(items, sync, false);
    items.text(VALSTASH_TAG_CONFIGURATIONS_METHOD, names::kGetConfigurations);
    items.integer(VALSTASH_TAG_INSTANCE, instance);
    items.text(change.method_tag, change.method_name);
    add_group_target(items, info);
    return exchange(change.message, items, value, error);
}

} // namespace

extern "C" VANTREL_API int valstash_get_property(Property* property, char** value, GError** error)
{
    if (!property || !value) {
        fail(error, "No property or result given.");
        return 0;
    }
    Target t{};
    ValueType* type = nullptr;
    if (!property_target(property, nullptr, &t, &type, error))
        return 0;
    return read_typed(type, t, property_true, property_false, property, value, error);
}

extern "C" VANTREL_API int valstash_set_property(Mapping* mapping, Property* property,
                                                 const char* value, Method* sync_method,
                                                 GError** error)
{
    if (!property || !value) {
        fail(error, "No property or value given.");
        return 0;
    }
    Target t{};
    ValueType* type = nullptr;
    if (!property_target(property, sync_method, &t, &type, error))
        return 0;
    return write_typed(mapping, type, t, value, property_true, property_false, property, error);
}

extern "C" VANTREL_API int valstash_get_dyn_param(Mapping* mapping, int instance, char** value,
                                                  GError** error)
{
    if (!mapping || !value) {
        fail(error, "No parameter or result given.");
        return 0;
    }
    Method* get = group_method(mapping_get_parent_node(mapping), node_get_get_method,
                               "Get method not present for parent group.", error);
    if (!get)
        return 0;
    ValueType* type = mapping_get_type(mapping);
    const char* name = mapping_get_name(mapping);
    if (!type || !name) {
        fail(error, !type ? "Type not present for parameter." : "Parameter name not present.");
        return 0;
    }
    Target t{method_get_dbus_info(get), name,    instance, names::kGetConfigurationEntry,
             names::kGetConfigurations, nullptr, 0,        {"parameter", name}};
    return read_typed(type, t, mapping_true, mapping_false, mapping, value, error);
}

extern "C" VANTREL_API int valstash_set_dyn_param(Mapping* mapping, int instance, const char* value,
                                                  GError** error)
{
    if (error && *error)
        return 0;
    if (!mapping || !value) {
        fail(error, "No parameter or value given.");
        return 0;
    }
    const char* name = mapping_get_name(mapping);
    ValueType* type = mapping_get_type(mapping);
    Node* parent = mapping_get_parent_node(mapping);
    Method* sync = parent ? node_get_sync_method(parent) : nullptr;
    Method* set = parent ? node_get_set_method(parent) : nullptr;
    if (!type) {
        fail(error, "Type not present for parameter.");
        return 0;
    }
    if (!set) {
        fail(error, "Set method not present for parent group.");
        return 0;
    }
    if (!name) {
        fail(error, "Parameter name not present.");
        return 0;
    }
    Target t{method_get_dbus_info(set), name, instance, names::kSetConfigurationEntry,
             names::kGetConfigurations, sync, 1,        {"parameter", name}};
    return write_typed(mapping, type, t, value, mapping_true, mapping_false, mapping, error);
}

extern "C" VANTREL_API int valstash_get_dyn_group_list(Node* node, GSList** list, GError** error)
{
    Method* method =
        group_method(node, node_get_list_method, "List method not present for group.", error);
    if (!method)
        return 0;
    DbusInfo* info = method_get_dbus_info(method);
    if (!check_target(info, false, {"group list method", nullptr}, error))
        return 0;
    Items items;
    items.text(VALSTASH_TAG_LIST_METHOD, names::kGetConfigurations);
    add_group_target(items, info);
    GVariant* value = nullptr;
    if (!exchange(VALSTASH_MSG_LIST_CONFIGURATIONS, items, &value, error))
        return 0;
    if (!value_is(value, wire::kInstanceListValueType)) {
        fail(error, "Instance list from the configuration cache is of type %s, not (a(i))",
             type_name(value));
        g_clear_pointer(&value, g_variant_unref);
        return 0;
    }
    GVariant* array = g_variant_get_child_value(value, 0);
    const gsize n = g_variant_n_children(array);
    for (gsize i = 0; i < n; ++i) {
        gint32 number = 0;
        g_variant_get_child(array, i, "(i)", &number);
        if (list)
            *list = g_slist_prepend(*list, GINT_TO_POINTER(number));
    }
    g_variant_unref(array);
    g_variant_unref(value);
    return 1;
}

extern "C" VANTREL_API int valstash_create_dyn_group(Node* node, int instance, int* new_instance,
                                                     GError** error)
{
    GVariant* value = nullptr;
    if (!change_instance(kAddInstance, node, instance, &value, error))
        return 0;
    if (!value_is(value, wire::kNewInstanceValueType)) {
        fail(error, "New instance from the configuration cache is of type %s, not (i)",
             type_name(value));
        g_clear_pointer(&value, g_variant_unref);
        return 0;
    }
    gint32 number = 0;
    g_variant_get(value, "(i)", &number);
    g_variant_unref(value);
    if (new_instance)
        *new_instance = number;
    return 1;
}

extern "C" VANTREL_API int valstash_delete_dyn_group(Node* node, int instance, GError** error)
{
    return change_instance(kRemoveInstance, node, instance, nullptr, error);
}

extern "C" VANTREL_API int valstash_call_syncmethod(GError** error)
{
    Items items;
    return exchange(VALSTASH_MSG_SYNC, items, nullptr, error);
}
