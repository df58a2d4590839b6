// The eight requests, through the library: the items each one sends, byte for byte, the
// conversions between legacy texts and typed values, and what is refused before sending.
#include <vantrel/cache.h>
#include <vantrel/mapping.h>

#include "harness/fake_cache_service.h"

#include "harness/glib_log_capture.h"
#include <gio/gio.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

using vt::harness::CacheExchange;
using vt::harness::FakeCacheService;
using namespace vt::harness::cachewire;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// Stands in two places on the wire: as the interface of each group target, and as the interface of
// a sync method that has none of its own.
const char* const kLegacy = "com.trelk.Configuration.Legacy";

// GLib gives the same text the same quark throughout the process, so this equals the domain of the
// errors the library sets without sharing a symbol with it.
GQuark legacy_quark()
{
    return g_quark_from_static_string("LegacyError");
}

// Owns the error of one call. Nothing clears it between calls, so each call gets a slot of its
// own; a slot that is already filled would make a write return at once. Pass it by reference: a
// copy would hold the same pointer and both destructors would free it.
struct ErrorSlot {
    GError* error = nullptr;
    ~ErrorSlot() { g_clear_error(&error); }
    // Lets a test write &error where the library wants a GError**. The address of the slot object
    // itself can't be had with a plain & any more.
    GError** operator&() { return &error; }
    // Dereferences the error unchecked. In "<< error->message" after an assertion this is
    // evaluated just when the assertion has failed, so a successful call with a null error doesn't
    // reach it.
    GError* operator->() const { return error; }
    explicit operator bool() const { return error != nullptr; }
};

// Items of a property target and of an entry target, in wire order.
std::string property_target(const std::string& name, const std::string& service = "s",
                            const std::string& object = "/o", const std::string& interface = "i.f")
{
    // After the name the items go in descending code, 4, 3, 2, which is the reverse of the
    // parameters. The requests are compared byte for byte, so the order matters as much as the
    // content.
    return text_item(0, name) + text_item(4, interface) + text_item(3, object) +
           text_item(2, service);
}

// Address of a dynamic group. The interface is fixed, so an interface set on the group's own
// method, such as "g.if", doesn't appear in requests built with this.
std::string group_target(const std::string& service = "g.svc", const std::string& object = "/g")
{
    return text_item(4, kLegacy) + text_item(3, object) + text_item(2, service);
}

// Items 9 down to 6. They come before everything else in a write, create or delete request, so
// tests put this string in front of the rest.
std::string sync_items(const std::string& method, const std::string& interface,
                       const std::string& object, const std::string& service)
{
    return text_item(9, method) + text_item(8, interface) + text_item(7, object) +
           text_item(6, service);
}

// A reply with no value: just the eight-byte header. ok_reply(2) is the length 8 followed by the
// type 2, which must repeat the type of the request it answers.
std::string ok_reply(uint32_t type)
{
    return message(type, "");
}

// Each test gets a small tree with one static and one dynamic group, and a fake service to talk
// to. Tests add parameters, queue the expected exchanges with answer, make the calls, and then
// check that the queue was worked off.
class CacheRequests : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The library keeps its connection between calls, beyond the life of a test. One left over
        // would lead to the service of an earlier test, so it goes before the new service starts.
        valstash_close_socket();
        root = node_new("root", nullptr);
        data = mappingdata_new(root);
        service = std::make_unique<FakeCacheService>();
        group = add_node(root, "Network");
        dyn = add_node(root, "Image");
        // The names ListIt, GetIt and SetIt turn up in none of the expected requests: for an
        // instance the library sends fixed names such as GetConfigurations and takes just service
        // and object from here. The interface "g.if" counts when a parameter is reached as a
        // property, with instance -1.
        node_set_list_method(dyn, method_new("g.svc", "/g", "g.if", "ListIt"));
        node_set_get_method(dyn, method_new("g.svc", "/g", "g.if", "GetIt"));
        node_set_set_method(dyn, method_new("g.svc", "/g", "g.if", "SetIt"));
        node_set_create_method(dyn, method_new("g.svc", "/g", nullptr, nullptr));
        node_set_delete_method(dyn, method_new("g.svc", "/g", nullptr, nullptr));
        // Has all four parts, yet not each request uses them all. A property write sends "Save"
        // and "sync.if"; entry writes, create and delete send "Sync" and the legacy interface with
        // the same object and service.
        node_set_sync_method(dyn, method_new("sync.svc", "/sync", "sync.if", "Save"));
    }
    void TearDown() override
    {
        service.reset();
        valstash_close_socket();
        // The one release of the tree. Nodes, parameters and methods hung into it by a test are
        // not freed one by one, while methods merely passed to a call must be freed by that test.
        mappingdata_free(data);
    }

    // Links both ways: node_new gets the parent, and the parent's child list gets the node.
    // g_slist_prepend returns a new head, so it has to be stored back; the latest node comes
    // first.
    static Node* add_node(Node* parent, const char* name)
    {
        Node* n = node_new(name, parent);
        node_set_children(parent, g_slist_prepend(node_get_children(parent), n));
        return n;
    }

    // A parameter of the static group with a property.
    Mapping* add_property(const char* name, ValueType* type, const char* type_option = nullptr,
                          const char* service_name = "s", const char* object = "/o",
                          const char* interface = "i.f")
    {
        // The type goes to the parameter and to its property, because reads are given the property
        // alone while writes get both. Null for service, object or interface is passed on as it
        // is, which the refusal tests rely on.
        Mapping* m = mapping_new(group, name, nullptr);
        mapping_set_type(m, type);
        mapping_set_property(m, property_new(type, service_name, object, interface, name));
        set_type_option(m, type_option);
        node_set_mappings(group, g_slist_prepend(node_get_mappings(group), m));
        return m;
    }

    // A parameter of the dynamic group.
    Mapping* add_entry(const char* name, ValueType* type, const char* type_option = nullptr)
    {
        // No property is attached: address and interface come from the methods of the parent
        // group, so the parameter has to hang below dyn or another group that has them.
        Mapping* m = mapping_new(dyn, name, nullptr);
        mapping_set_type(m, type);
        set_type_option(m, type_option);
        node_set_mappings(dyn, g_slist_prepend(node_get_mappings(dyn), m));
        return m;
    }

    // Gives the parameter a legacy "type" option such as "int:min=0,max=100", from which writes
    // take their bounds. Null text adds no option at all, which differs from an option with an
    // empty value.
    static void set_type_option(Mapping* m, const char* text)
    {
        if (!text)
            return;
        // g_new leaves the memory uninitialised, so name and value must both be set before the
        // option is linked into the list.
        auto* o = g_new(Option, 1);
        o->name = strcache_dup("type");
        o->value = strcache_dup(text);
        mapping_set_legacy_options(m, g_slist_prepend(mapping_get_legacy_options(m), o));
    }

    // Expects one request and answers it.
    void answer(const std::string& request, const std::string& reply)
    {
        // Queue this before the library call it serves, since the call waits for the reply.
        // Several may be queued at once, in the order of the calls that follow.
        service->expect(request, {reply});
    }

    // After a call that must not have sent anything.
    void expect_nothing_sent() { EXPECT_THAT(service->requests(), IsEmpty()); }

    // The wait comes first, so that the last exchange has been compared before the list of
    // mismatches is read.
    void expect_exchanges_done()
    {
        EXPECT_TRUE(service->wait_done());
        EXPECT_THAT(service->mismatches(), IsEmpty());
    }

    // A failed ASSERT_TRUE leaves just this helper, not the test that called it; it is there to
    // keep the lines below from dereferencing a null error.
    static void expect_error(const ErrorSlot& error, int code, const std::string& text)
    {
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, legacy_quark());
        EXPECT_EQ(error->code, code);
        EXPECT_EQ(error->message, text);
    }

    Node* root = nullptr;
    MappingData* data = nullptr;
    Node* group = nullptr;
    Node* dyn = nullptr;
    // A pointer rather than a plain member, so that SetUp can start the service after the old
    // connection is closed and TearDown can stop it before closing the new one.
    std::unique_ptr<FakeCacheService> service;
};

TEST_F(CacheRequests, PropertyReadSendsTheSixtyThreeByteMessageAndReadsTheEighteenByteReply)
{
    Mapping* m = add_property("P", int_type_new());
    // The first four bytes are the total length with the header: 3f is 63 = 8 + 12 + 10 + 12 + 11
    // + 10. Each item is a length, a code and the data: "02 00 00 00 | 00 00 00 00 | 50 00" is two
    // bytes for code 0, "P" with its NUL. The bytes are spelled out here so that one test doesn't
    // depend on the helpers that build the others.
    answer(unhex("3f 00 00 00 01 00 00 00 04 00 00 00 12 00 00 00 01 00 00 00 02 00 00 00 00 00 00 "
                 "00 50 00"
                 " 04 00 00 00 04 00 00 00 69 2e 66 00 03 00 00 00 03 00 00 00 2f 6f 00 02 00 00 "
                 "00 02 00 00"
                 " 00 73 00"),
           unhex("12 00 00 00 01 00 00 00 03 00 00 00 61 79 00 34 32 00"));
    char* text = nullptr;
    ErrorSlot error;
    ASSERT_EQ(valstash_get_property(mapping_get_property(m), &text, &error), 1) << error->message;
    EXPECT_STREQ(text, "42");
    g_free(text);
    expect_exchanges_done();
}

TEST_F(CacheRequests, ReceivedTextsBecomeTheLegacyFormOfTheType)
{
    // Reading is lenient where writing is strict: "12abc" reads as 12 and an empty text as 0.
    // 4294967297 is 2^32 + 1, so its low 32 bits give 1. For a bool just the exact text "true"
    // yields the true text; anything else here, "TRUE" included, yields the false one.
    struct Row {
        const char* name;
        ValueType* type;
        std::string received; // the "ay" text
        const char* expected;
    } rows[] = {
        {"int", int_type_new(), "42", "42"},
        {"int with trailing characters", int_type_new(), "12abc", "12"},
        {"int, empty", int_type_new(), "", "0"},
        {"int, negative", int_type_new(), "-7", "-7"},
        {"int, low 32 bits only", int_type_new(), "4294967297", "1"},
        {"bool true", bool_type_new("yes", "no"), "true", "yes"},
        {"bool TRUE is not true", bool_type_new("yes", "no"), "TRUE", "no"},
        {"bool false", bool_type_new("yes", "no"), "false", "no"},
        {"string", string_type_new(), "hello world", "hello world"},
        {"string_utf8", string_utf8_type_new(), "gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Mapping* m = add_property(row.name, row.type);
        // The 1 in item 18 is the cacheable flag of a property on which nobody has changed it.
        answer(message(1, int_item(18, 1) + property_target(row.name)),
               text_reply(1, row.received));
        char* text = nullptr;
        ErrorSlot error;
        ASSERT_EQ(valstash_get_property(mapping_get_property(m), &text, &error), 1)
            << error->message;
        EXPECT_STREQ(text, row.expected);
        g_free(text);
    }
    // An "ay" value without a final NUL is the empty text.
    Mapping* m = add_property("raw", string_type_new());
    // The leading 2 in the reply counts the value bytes 41 42 alone, not the type text "ay" and
    // its NUL in between.
    answer(message(1, int_item(18, 1) + property_target("raw")),
           message(1, unhex("02 00 00 00 61 79 00 41 42")));
    char* text = nullptr;
    ErrorSlot error;
    ASSERT_EQ(valstash_get_property(mapping_get_property(m), &text, &error), 1);
    EXPECT_STREQ(text, "");
    g_free(text);
    expect_exchanges_done();
}

TEST_F(CacheRequests, ReadsSendTheCacheableFlagAndFailWithoutTouchingTheTextSlot)
{
    Mapping* m = add_property("P", string_type_new());
    property_set_cacheable(mapping_get_property(m), 0);
    answer(message(1, int_item(18, 0) + property_target("P")), error_reply(101, "no"));
    // Points at a literal, so a failing call may neither free nor replace it. The same pointer
    // serves both failures below.
    char* text = const_cast<char*>("untouched");
    ErrorSlot error;
    EXPECT_EQ(valstash_get_property(mapping_get_property(m), &text, &error), 0);
    expect_error(error, 101, "no");
    EXPECT_STREQ(text, "untouched");

    // A value of another type than "ay" is refused.
    answer(message(1, int_item(18, 0) + property_target("P")),
           message(1, value_block(g_variant_new_string("x"))));
    // A second slot, as the first still holds the service's error. The two differ in code too: 101
    // is what the service sent, 100 is the library's own refusal.
    ErrorSlot wrong;
    EXPECT_EQ(valstash_get_property(mapping_get_property(m), &text, &wrong), 0);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->code, 100);
    EXPECT_STREQ(text, "untouched");
    expect_exchanges_done();
}

TEST_F(CacheRequests, PropertyWritesConvertTheLegacyTextAndSendTheTypedValue)
{
    // The columns sent and code are independent. For "150" with a maximum of 100 the value 100 is
    // sent, and the call still returns 0 with code 1. For "abc" nothing is sent. 4294967396 is
    // 2^32 + 100: cut to 32 bits it would pass for 100, so it has to be refused rather than
    // shortened.
    struct Row {
        const char* name;
        ValueType* type;
        const char* type_option;
        const char* text;
        GVariant* sent; // null: nothing may be sent
        int code;       // 0 for success
        const char* message;
    } rows[] = {
        {"int", int_type_new(), nullptr, "42", g_variant_new_int32(42), 0, nullptr},
        {"int with blanks and sign", int_type_new(), nullptr, " -17", g_variant_new_int32(-17), 0,
         nullptr},
        {"int, empty text is 0", int_type_new(), "int:min=0,max=100", "", g_variant_new_int32(0), 0,
         nullptr},
        {"int within range", int_type_new(), "int:min=0,max=100", "50", g_variant_new_int32(50), 0,
         nullptr},
        {"int above range: corrected, written, reported", int_type_new(), "int:min=0,max=100",
         "150", g_variant_new_int32(100), 1, "The value was out of range"},
        {"int below range", int_type_new(), "int:min=0,max=100", "-5", g_variant_new_int32(0), 1,
         "The value was out of range"},
        {"int not a number", int_type_new(), "int:min=0,max=100", "abc", nullptr, 1,
         "The value wasn't a valid integer"},
        {"int with characters after it", int_type_new(), nullptr, "12abc", nullptr, 1,
         "The value wasn't a valid integer"},
        {"int beyond 32 bits", int_type_new(), nullptr, "4294967396", nullptr, 1,
         "The value wasn't a valid integer"},
        {"bool, true text in other case", bool_type_new("yes", "no"), nullptr, "YES",
         g_variant_new_boolean(TRUE), 0, nullptr},
        {"bool, false text", bool_type_new("yes", "no"), nullptr, "no",
         g_variant_new_boolean(FALSE), 0, nullptr},
        {"bool, neither", bool_type_new("yes", "no"), nullptr, "maybe", nullptr, 100,
         "Value 'maybe' for bool property doesn't match true or false value"},
        {"string as bytestring", string_type_new(), nullptr, "a b", g_variant_new_bytestring("a b"),
         0, nullptr},
        {"string of an int: type, normalised", string_type_new(), "int:min=0,max=100", "007",
         g_variant_new_bytestring("7"), 0, nullptr},
        {"string of an int: type, corrected", string_type_new(), "int:min=0,max=100", "300",
         g_variant_new_bytestring("100"), 1, "The value was out of range"},
        {"string of an int: type, not a number", string_type_new(), "int:min=0,max=100", "seven",
         nullptr, 1, "The value was out of range"},
        {"string without int:, bounds ignored", string_type_new(), "min=0,max=100", "300",
         g_variant_new_bytestring("300"), 0, nullptr},
        {"string_utf8", string_utf8_type_new(), nullptr, "gr\xc3\xbc\xc3\x9f",
         g_variant_new_string("gr\xc3\xbc\xc3\x9f"), 0, nullptr},
        {"string_utf8 of an int: type", string_utf8_type_new(), "int:", "+12",
         g_variant_new_string("12"), 0, nullptr},
        {"string_utf8, invalid", string_utf8_type_new(), nullptr, "gr\xfc\xdf", nullptr, 100,
         "Value of property 'string_utf8, invalid' is not valid UTF-8"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Mapping* m = add_property(row.name, row.type, row.type_option);
        // The service collects requests over all rows, so each row is judged by the growth of the
        // count: by one if a value was to be sent, else by none.
        size_t before = service->requests().size();
        if (row.sent)
            answer(
                message(2, int_item(18, 1) + value_item(1, row.sent) + property_target(row.name)),
                ok_reply(2));
        ErrorSlot error;
        int result = valstash_set_property(m, mapping_get_property(m), row.text, nullptr, &error);
        // Follows the error code and not whether something was sent, since a corrected value is
        // written and reported as a failure all the same.
        EXPECT_EQ(result, row.code == 0 ? 1 : 0);
        if (row.code) {
            expect_error(error, row.code, row.message);
        } else {
            EXPECT_FALSE(error) << error->message;
        }
        EXPECT_TRUE(service->wait_done());
        EXPECT_EQ(service->requests().size(), before + (row.sent ? 1 : 0));
    }
    EXPECT_THAT(service->mismatches(), IsEmpty());
}

TEST_F(CacheRequests, ACorrectedValueThatTheServiceRefusesReportsTheServiceError)
{
    Mapping* m = add_property("P", int_type_new(), "int:min=0,max=100");
    // 150 is corrected to 100 before sending, so the service sees 100 and refuses that. The caller
    // gets the service's code 7 in place of the range report with code 1; a GError slot takes one
    // error, so the range report has to wait for the reply.
    answer(message(2, int_item(18, 1) + value_item(1, g_variant_new_int32(100)) +
                          property_target("P")),
           error_reply(7, "refused"));
    ErrorSlot error;
    EXPECT_EQ(valstash_set_property(m, mapping_get_property(m), "150", nullptr, &error), 0);
    expect_error(error, 7, "refused");
    expect_exchanges_done();
}

TEST_F(CacheRequests, PropertyWritesNameTheirSyncMethodWithDefaultsForAbsentParts)
{
    Mapping* m = add_property("P", string_type_new());
    const std::string rest =
        int_item(18, 1) + value_item(1, g_variant_new_bytestring("v")) + property_target("P");
    // The first has all parts and is sent as it is; the second lacks interface and name, for which
    // the legacy interface and "Sync" are filled in. Both stay the test's property and are freed
    // at its end.
    Method* full = method_new("sync.svc", "/sync", "sync.if", "Save");
    Method* bare = method_new("sync.svc", "/sync", nullptr, nullptr);
    answer(message(2, sync_items("Save", "sync.if", "/sync", "sync.svc") + rest), ok_reply(2));
    answer(message(2, sync_items("Sync", kLegacy, "/sync", "sync.svc") + rest), ok_reply(2));
    ErrorSlot e1, e2;
    EXPECT_EQ(valstash_set_property(m, mapping_get_property(m), "v", full, &e1), 1);
    EXPECT_EQ(valstash_set_property(m, mapping_get_property(m), "v", bare, &e2), 1);
    expect_exchanges_done();
    method_free(full);
    method_free(bare);
}

TEST_F(CacheRequests, DynamicParameterReadsGoByEntryOrByPropertyAfterTheInstance)
{
    Mapping* rotation = add_entry("Rotation", int_type_new());
    Mapping* mirror = add_entry("Mirror", bool_type_new("yes", "no"));
    // The instance number picks the route. Instance 0 gives a request of type 3 with the entry's
    // name and number and the fixed method names.
    answer(message(3, text_item(16, "Rotation") + int_item(15, 0) +
                          text_item(14, "GetConfigurations") +
                          text_item(10, "GetConfigurationEntry") + group_target()),
           text_reply(3, "90"));
    // Instance -1 gives an ordinary property read of type 1, addressed by the group's method with
    // its interface "g.if". Its cacheable flag is 0, unlike that of a static property by default.
    answer(message(1, int_item(18, 0) + property_target("Mirror", "g.svc", "/g", "g.if")),
           text_reply(1, "true"));
    char* a = nullptr;
    char* b = nullptr;
    ErrorSlot e1, e2;
    ASSERT_EQ(valstash_get_dyn_param(rotation, 0, &a, &e1), 1) << e1->message;
    ASSERT_EQ(valstash_get_dyn_param(mirror, -1, &b, &e2), 1) << e2->message;
    EXPECT_STREQ(a, "90");
    EXPECT_STREQ(b, "yes");
    g_free(a);
    g_free(b);
    expect_exchanges_done();
}

TEST_F(CacheRequests, DynamicParameterWritesGoByEntryOrByPropertyWithTheGroupsSyncMethod)
{
    Mapping* rotation = add_entry("Rotation", int_type_new(), "int:min=0,max=270");
    // 999 is above the maximum of 270, so 270 goes out for instance 2 and the call reports the
    // correction. The sync items carry the defaults "Sync" and the legacy interface although the
    // group's method names others.
    answer(message(4, sync_items("Sync", kLegacy, "/sync", "sync.svc") +
                          value_item(17, g_variant_new_int32(270)) + text_item(16, "Rotation") +
                          int_item(15, 2) + text_item(14, "GetConfigurations") +
                          text_item(11, "SetConfigurationEntry") + group_target()),
           ok_reply(4));
    // The same parameter written with instance -1 becomes a property write of type 2, and now the
    // sync items do carry "Save" and "sync.if". 90 is within the range, so the call succeeds.
    answer(message(2, sync_items("Save", "sync.if", "/sync", "sync.svc") + int_item(18, 1) +
                          value_item(1, g_variant_new_int32(90)) +
                          property_target("Rotation", "g.svc", "/g", "g.if")),
           ok_reply(2));
    ErrorSlot corrected, by_property;
    EXPECT_EQ(valstash_set_dyn_param(rotation, 2, "999", &corrected), 0);
    expect_error(corrected, 1, "The value was out of range");
    EXPECT_EQ(valstash_set_dyn_param(rotation, -1, "90", &by_property), 1);
    expect_exchanges_done();

    // The parameter wording of the refusals.
    Mapping* name = add_entry("Name", string_utf8_type_new());
    ErrorSlot utf8;
    EXPECT_EQ(valstash_set_dyn_param(name, 0, "\xff", &utf8), 0);
    expect_error(utf8, 100, "Value of parameter 'Name' is not valid UTF-8");
    // Still the two requests from above: the invalid text was refused before anything was sent.
    EXPECT_EQ(service->requests().size(), 2u);
}

TEST_F(CacheRequests, RequestsRefusedBeforeAnythingIsSent)
{
    // A kind beyond the four known ones (set bytewise: it is no value of the enumeration).
    static ValueType odd{TYPE_INT, nullptr, nullptr};
    const guint32 seven = 7;
    // The object is static because the parameters given its address are freed in TearDown, after
    // the locals of this test are gone.
    memcpy(&odd.kind, &seven, sizeof seven);
    Mapping* unsupported = add_property("Odd", &odd);
    Mapping* no_service = add_property("NoService", string_type_new(), nullptr, nullptr);
    Mapping* no_object = add_property("NoObject", string_type_new(), nullptr, "s", nullptr);
    Mapping* no_interface =
        add_property("NoInterface", string_type_new(), nullptr, "s", "/o", nullptr);
    // Built by hand because add_property uses one name for both the parameter and its property,
    // and here just the property is to lack it.
    Mapping* nameless = mapping_new(group, "Nameless", nullptr);
    mapping_set_property(nameless, property_new(string_type_new(), "s", "/o", "i.f", nullptr));
    node_set_mappings(group, g_slist_prepend(node_get_mappings(group), nameless));
    Mapping* plain = add_property("Plain", string_type_new());
    Mapping* untyped = mapping_new(group, "Untyped", nullptr);
    mapping_set_property(untyped, property_new(nullptr, "s", "/o", "i.f", "Untyped"));
    node_set_mappings(group, g_slist_prepend(node_get_mappings(group), untyped));

    Mapping* odd_entry = add_entry("OddEntry", &odd);
    Mapping* typeless = add_entry("Typeless", nullptr);
    Node* bare = add_node(root, "Bare");
    // Has a type but a parent without methods, so what a read or write reports is the absent
    // method. Typeless is the reverse: its group has the methods and the type is absent.
    Mapping* orphan = mapping_new(bare, "Orphan", nullptr);
    mapping_set_type(orphan, int_type_new());
    node_set_mappings(bare, g_slist_prepend(nullptr, orphan));
    // Each call on this group stops at a different point. The list method lacks its object and the
    // create method its service. The delete method is complete, so the check goes on to the sync
    // method, which lacks its object. Create reports its own service, not the sync object, so its
    // own address is checked first.
    Node* half = add_node(root, "Half");
    node_set_list_method(half, method_new("g.svc", nullptr, nullptr, nullptr));
    node_set_create_method(half, method_new(nullptr, "/g", nullptr, nullptr));
    node_set_delete_method(half, method_new("g.svc", "/g", nullptr, nullptr));
    node_set_sync_method(half, method_new("sync.svc", nullptr, nullptr, nullptr));
    Method* objectless_sync = method_new("sync.svc", nullptr, nullptr, nullptr);
    // A dynamic group whose get method has no interface, for a read by property.
    Node* noif = add_node(root, "NoIf");
    // Service and object are there, so just a request that needs the interface fails. That is the
    // read with instance -1; an entry request would send the legacy interface instead.
    node_set_get_method(noif, method_new("g.svc", "/g", nullptr, nullptr));
    Mapping* noif_entry = mapping_new(noif, "Entry", nullptr);
    mapping_set_type(noif_entry, string_type_new());
    node_set_mappings(noif, g_slist_prepend(nullptr, noif_entry));

    // Start values that no call may change. They are shared by all rows and compared once after
    // the loop, so a row that wrote to one of them would show up there.
    char* text = nullptr;
    GSList* list = nullptr;
    int number = -99;
    // The calls capture the locals above by reference and run in the loop below, within the same
    // scope. Each one has a single part wrong that its message names, or, for create, the part
    // that is checked first.
    struct Row {
        const char* name;
        std::function<int(GError**)> call;
        const char* message;
    } rows[] = {
        {"unsupported property kind",
         [&](GError** e) {
             return valstash_get_property(mapping_get_property(unsupported), &text, e);
         },
         "Type of property 'Odd' is not supported"},
        {"unsupported property kind, write",
         [&](GError** e) {
             return valstash_set_property(unsupported, mapping_get_property(unsupported), "1",
                                          nullptr, e);
         },
         "Type of property 'Odd' is not supported"},
        {"unsupported parameter kind",
         [&](GError** e) { return valstash_get_dyn_param(odd_entry, 0, &text, e); },
         "Type of parameter 'OddEntry' is not supported"},
        {"unsupported parameter kind, write",
         [&](GError** e) { return valstash_set_dyn_param(odd_entry, 0, "1", e); },
         "Type of parameter 'OddEntry' is not supported"},
        {"read without get method",
         [&](GError** e) { return valstash_get_dyn_param(orphan, 0, &text, e); },
         "Get method not present for parent group."},
        {"write without type",
         [&](GError** e) { return valstash_set_dyn_param(typeless, 0, "1", e); },
         "Type not present for parameter."},
        {"write without set method",
         [&](GError** e) { return valstash_set_dyn_param(orphan, 0, "1", e); },
         "Set method not present for parent group."},
        {"list without method",
         [&](GError** e) { return valstash_get_dyn_group_list(bare, &list, e); },
         "List method not present for group."},
        {"create without method",
         [&](GError** e) { return valstash_create_dyn_group(bare, -1, &number, e); },
         "Create method not present for group."},
        {"delete without method", [&](GError** e) { return valstash_delete_dyn_group(bare, 1, e); },
         "Delete method not present for group."},
        {"property without service",
         [&](GError** e) {
             return valstash_get_property(mapping_get_property(no_service), &text, e);
         },
         "D-Bus service not present for property 'NoService'."},
        {"property without object",
         [&](GError** e) {
             return valstash_set_property(no_object, mapping_get_property(no_object), "x", nullptr,
                                          e);
         },
         "D-Bus object not present for property 'NoObject'."},
        {"property without interface",
         [&](GError** e) {
             return valstash_get_property(mapping_get_property(no_interface), &text, e);
         },
         "D-Bus interface not present for property 'NoInterface'."},
        {"property without name",
         [&](GError** e) {
             return valstash_get_property(mapping_get_property(nameless), &text, e);
         },
         "Property name not present."},
        {"property without type",
         [&](GError** e) { return valstash_get_property(mapping_get_property(untyped), &text, e); },
         "Type not present for property 'Untyped'."},
        {"property without type, write",
         [&](GError** e) {
             return valstash_set_property(untyped, mapping_get_property(untyped), "x", nullptr, e);
         },
         "Type not present for property 'Untyped'."},
        {"sync method without object",
         [&](GError** e) {
             return valstash_set_property(plain, mapping_get_property(plain), "x", objectless_sync,
                                          e);
         },
         "D-Bus object not present for sync method."},
        {"entry by property without interface",
         [&](GError** e) { return valstash_get_dyn_param(noif_entry, -1, &text, e); },
         "D-Bus interface not present for parameter 'Entry'."},
        {"list method without object",
         [&](GError** e) { return valstash_get_dyn_group_list(half, &list, e); },
         "D-Bus object not present for group list method."},
        {"create method without service",
         [&](GError** e) { return valstash_create_dyn_group(half, -1, &number, e); },
         "D-Bus service not present for group add method."},
        {"group sync method without object",
         [&](GError** e) { return valstash_delete_dyn_group(half, 1, e); },
         "D-Bus object not present for sync method."},
    };

    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new slot for each row, so that an error from one row can't stop the next or be taken
        // for its result.
        ErrorSlot error;
        EXPECT_EQ(row.call(&error), 0);
        expect_error(error, 100, row.message);
    }
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(number, -99);
    // One check for all rows together: any request sent by any of them would still be in the
    // service's list.
    expect_nothing_sent();
    method_free(objectless_sync);
}

TEST_F(CacheRequests, AWriteWithAnErrorAlreadyInTheSlotDoesNothing)
{
    Mapping* rotation = add_entry("Rotation", int_type_new());
    // The write itself would be acceptable, with a typed parameter, a set method in the group and
    // a valid number. The filled slot is thus the sole reason for the 0, and the earlier error
    // must come through unchanged.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "earlier");
    EXPECT_EQ(valstash_set_dyn_param(rotation, 0, "1", &error), 0);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->message, "earlier");
    g_error_free(error);
    expect_nothing_sent();
}

TEST_F(CacheRequests, GroupListsArePrependedInReverseOrderOfArrival)
{
    // The value is a tuple around an array of one-number tuples. The numbers arrive as 0, 2, 5 and
    // each goes to the front, so the list reads 5, 2, 0. The empty array in the third reply needs
    // its type written out, as there is no element to infer it from.
    answer(message(5, text_item(5, "GetConfigurations") + group_target()),
           message(5, value_block(g_variant_new_parsed("([(0,), (2,), (5,)],)"))));
    answer(message(5, text_item(5, "GetConfigurations") + group_target()),
           message(5, value_block(g_variant_new_parsed("([(7,)],)"))));
    answer(message(5, text_item(5, "GetConfigurations") + group_target()),
           message(5, value_block(g_variant_new_parsed("(@a(i) [],)"))));
    GSList* list = nullptr;
    ErrorSlot e1, e2, e3;
    ASSERT_EQ(valstash_get_dyn_group_list(dyn, &list, &e1), 1) << e1->message;
    std::vector<int> got;
    for (GSList* l = list; l; l = l->next)
        got.push_back(GPOINTER_TO_INT(l->data));
    EXPECT_THAT(got, ElementsAre(5, 2, 0));
    // What the list held stays behind the new numbers.
    ASSERT_EQ(valstash_get_dyn_group_list(dyn, &list, &e2), 1);
    // The empty reply is a success that adds nothing, so the list keeps the 7 from the second call
    // in front.
    ASSERT_EQ(valstash_get_dyn_group_list(dyn, &list, &e3), 1);
    got.clear();
    for (GSList* l = list; l; l = l->next)
        got.push_back(GPOINTER_TO_INT(l->data));
    EXPECT_THAT(got, ElementsAre(7, 5, 2, 0));
    // The numbers are stored in the data pointers themselves, so freeing the links is enough.
    g_slist_free(list);
    expect_exchanges_done();

    // A list of another shape is refused and leaves the list alone.
    answer(message(5, text_item(5, "GetConfigurations") + group_target()),
           message(5, value_block(g_variant_new_parsed("[1, 2]"))));
    // "[1, 2]" is a bare array of integers, without the outer tuple or the inner ones. The list
    // starts as null here, so a single number taken over would show.
    GSList* untouched = nullptr;
    ErrorSlot wrong;
    EXPECT_EQ(valstash_get_dyn_group_list(dyn, &untouched, &wrong), 0);
    EXPECT_EQ(wrong->code, 100);
    EXPECT_EQ(untouched, nullptr);
}

TEST_F(CacheRequests, InstancesAreCreatedAndDeletedWithTheGroupsSyncMethod)
{
    const std::string sync = sync_items("Sync", kLegacy, "/sync", "sync.svc");
    // The requested number -1 is sent unchanged, and the number in the reply, 4, is what the
    // caller gets. Item 14 comes before item 15 here, the other way round than in entry reads and
    // writes.
    answer(message(6, sync + text_item(14, "GetConfigurations") + int_item(15, -1) +
                          text_item(12, "AddConfiguration") + group_target()),
           message(6, value_block(g_variant_new("(i)", 4))));
    answer(message(7, sync + text_item(14, "GetConfigurations") + int_item(15, 4) +
                          text_item(13, "RemoveConfiguration") + group_target()),
           ok_reply(7));
    int number = -99;
    ErrorSlot e1, e2;
    ASSERT_EQ(valstash_create_dyn_group(dyn, -1, &number, &e1), 1) << e1->message;
    EXPECT_EQ(number, 4);
    EXPECT_EQ(valstash_delete_dyn_group(dyn, 4, &e2), 1) << e2->message;
    expect_exchanges_done();

    // Without a sync method no sync items go out; a service error comes back as sent.
    Method* old = node_get_sync_method(dyn);
    node_set_sync_method(dyn, nullptr);
    // Replacing the method in the group doesn't release the old one, so it is fetched beforehand
    // and freed here, once the group no longer points to it.
    method_free(old);
    answer(message(6, text_item(14, "GetConfigurations") + int_item(15, 3) +
                          text_item(12, "AddConfiguration") + group_target()),
           error_reply(103, "cannot"));
    ErrorSlot e3;
    EXPECT_EQ(valstash_create_dyn_group(dyn, 3, &number, &e3), 0);
    expect_error(e3, 103, "cannot");
    // The 4 from the first creation: a failed one leaves the caller's number alone, although 3 was
    // asked for.
    EXPECT_EQ(number, 4);
    expect_exchanges_done();
}

} // namespace

namespace {

// A success reply of another kind, carrying no value, to a request that needs one: the request
// fails with 100 and its usual text, and GLib is never handed the missing value (no critical,
// so a host running with G_DEBUG=fatal-criticals survives it).
TEST_F(CacheRequests, ASuccessReplyWithoutTheValueARequestNeedsFailsWithoutACritical)
{
    Mapping* prop = add_property("P", string_type_new());
    Mapping* entry = add_entry("Rotation", int_type_new());
    const std::string property_read = message(1, int_item(18, 1) + property_target("P"));
    const std::string entry_read = message(
        3, text_item(16, "Rotation") + int_item(15, 0) + text_item(14, "GetConfigurations") +
               text_item(10, "GetConfigurationEntry") + group_target());
    const std::string list = message(5, text_item(5, "GetConfigurations") + group_target());
    const std::string create = message(
        6, sync_items("Sync", kLegacy, "/sync", "sync.svc") + text_item(14, "GetConfigurations") +
               int_item(15, -1) + text_item(12, "AddConfiguration") + group_target());
    struct Row {
        const char* what;
        std::string request;
        std::function<int(GError**)> call;
        std::string text;
    };
    char* text = nullptr;
    GSList* instances = nullptr;
    int number = -99;
    const std::vector<Row> rows = {
        {"property read", property_read,
         [&](GError** e) { return valstash_get_property(mapping_get_property(prop), &text, e); },
         "Value of property 'P' from the configuration cache is of type (null), not ay"},
        {"entry read", entry_read,
         [&](GError** e) { return valstash_get_dyn_param(entry, 0, &text, e); },
         "Value of parameter 'Rotation' from the configuration cache is of type (null), not ay"},
        {"instance list", list,
         [&](GError** e) { return valstash_get_dyn_group_list(dyn, &instances, e); },
         "Instance list from the configuration cache is of type (null), not (a(i))"},
        {"create", create,
         [&](GError** e) { return valstash_create_dyn_group(dyn, -1, &number, e); },
         "New instance from the configuration cache is of type (null), not (i)"},
    };
    for (const auto& row : rows) {
        for (const uint32_t reply_type : {2u, 4u, 7u, 8u}) {
            SCOPED_TRACE(std::string(row.what) + ", reply type " + std::to_string(reply_type));
            answer(row.request, ok_reply(reply_type));
            vt::harness::GlibLogCapture log;
            ErrorSlot error;
            EXPECT_EQ(row.call(&error), 0);
            expect_error(error, 100, row.text);
            for (const auto& e : log.entries())
                EXPECT_EQ(e.level & G_LOG_LEVEL_CRITICAL, 0u) << e.domain << ": " << e.message;
            expect_exchanges_done();
        }
    }
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(instances, nullptr);
    EXPECT_EQ(number, -99);
}

} // namespace
