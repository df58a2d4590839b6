// Framing of the cache protocol: items, value blocks, reply interpretation, the receive loop and
// the connection's life, against the byte-exact fake service.
#include "cache/valstash_internal.h"

#include <vantrel/cache.h>

#include "harness/fake_cache_service.h"
#include "harness/glib_log_capture.h"
#include "harness/syslog_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

using vt::harness::CacheExchange;
using vt::harness::FakeCacheService;
using vt::harness::GlibLogCapture;
using vt::harness::kLogLevelUser;
using namespace vt::harness::cachewire;
using Then = CacheExchange::Then;

namespace {

// The tests go from the inside out: items and value blocks are built and parsed as byte strings in
// memory, then replies are interpreted, and last whole exchanges run over a socket to the fake
// service. Expected bytes are written in hexadecimal, so a change of the wire form fails even if
// writer and parser still agree with each other. The client's connection and its error domain are
// shared by the whole process, so the connection tests close the socket before and after
// themselves, and the domain test has to run before another test makes an error.
std::string bytes_of(const guint8* p, size_t n)
{
    return std::string(reinterpret_cast<const char*>(p), n);
}

// GLib gives the same quark for the same string, so the expected domain does not depend on what
// the client has stored in legacy_error_domain.
GQuark legacy_quark()
{
    return g_quark_from_static_string("LegacyError");
}

// Owns an error for the length of a scope. The overloaded & lets a slot be passed where a GError**
// is wanted, and g_clear_error accepts a slot that was never filled. The arrow gives a null
// pointer when there is no error, so test the slot before reading a field.
struct ErrorSlot {
    GError* error = nullptr;
    ~ErrorSlot() { g_clear_error(&error); }
    GError** operator&() { return &error; }
    GError* operator->() const { return error; }
    explicit operator bool() const { return error != nullptr; }
};

// Keeps the order of logging and drops entries that have a domain, so that a row can compare the
// whole list at once.
std::vector<std::string> messages_at_user_level(const GlibLogCapture& cap)
{
    std::vector<std::string> out;
    for (const auto& e : cap.entries())
        if (e.level == kLogLevelUser && e.domain.empty())
            out.push_back(e.message);
    return out;
}

// Must stay first: nothing in this process has registered the domain yet.
TEST(CacheDomain, IsRegisteredByTheFirstErrorEvenWithoutSetup)
{
    // Zero means not registered. If this fails, something ran earlier in the process and the rest
    // of the test proves nothing.
    ASSERT_EQ(legacy_error_domain.load(), 0u);
    ErrorSlot error;
    // Empty input is the simplest way to an error, and the null third argument says that no value
    // is wanted.
    EXPECT_EQ(valstash_parse_reply(nullptr, 0, nullptr, &error), 0);
    ASSERT_TRUE(error);
    EXPECT_NE(legacy_error_domain.load(), 0u);
    EXPECT_EQ(error->domain, legacy_quark());
    // A setup that comes late must arrive at the same quark, or errors made before and after it
    // would differ in domain.
    valstash_setup_error_quark();
    EXPECT_EQ(legacy_error_domain.load(), legacy_quark());
}

// An item on the wire is a 4-byte length, a 4-byte tag and the payload, with integers in
// little-endian order. The length counts the payload alone: "a.b" has length 4 because its closing
// NUL is sent too.
TEST(CacheItems, TextIntegerAndValueItemsHaveTheirWireForm)
{
    CacheItem* text = valstash_item_new_text("a.b", VALSTASH_TAG_SERVICE);
    CacheItem* number = valstash_item_new_int(-2, VALSTASH_TAG_INSTANCE);
    CacheItem* value = valstash_item_new_variant(g_variant_new_int32(5), VALSTASH_TAG_ENTRY_VALUE);
    // Ten bytes: 4 for the size of the data, 2 for the type string "i" with its NUL, and 4 for the
    // integer itself.
    EXPECT_EQ(value->length, 10u);
    EXPECT_EQ(bytes_of(value->bytes, value->length), unhex("04 00 00 00 69 00 05 00 00 00"));

    GList* items = g_list_append(nullptr, text);
    guint8* payload = nullptr;
    guint32 length = 99;
    valstash_serialize_items(items, &payload, &length);
    EXPECT_EQ(bytes_of(payload, length), unhex("04 00 00 00 02 00 00 00 61 2e 62 00"));
    g_free(payload);

    items = g_list_append(items, number);
    items = g_list_append(items, value);
    // Items follow each other without padding or a count: 12 bytes, 12 bytes and 18 bytes make 42.
    valstash_serialize_items(items, &payload, &length);
    EXPECT_EQ(bytes_of(payload, length),
              unhex("04 00 00 00 02 00 00 00 61 2e 62 00"
                    "04 00 00 00 0f 00 00 00 fe ff ff ff"
                    "0a 00 00 00 11 00 00 00 04 00 00 00 69 00 05 00 00 00"));
    g_free(payload);
    // Serializing left the items with the list, so they are freed once, here.
    g_list_free_full(items, reinterpret_cast<GDestroyNotify>(valstash_item_free));

    // length still holds 42 from the call before, so the zero must have been written by this one.
    valstash_serialize_items(nullptr, &payload, &length);
    EXPECT_EQ(length, 0u);
    g_free(payload);
}

// A value block is a 4-byte data size, a type string ending in NUL, and the data. The size must
// match exactly what is left after the type string. In the row with size 5, the block has 10 bytes
// and the data starts at offset 6, so only 4 are left and the block is refused.
TEST(CacheValueBlock, ValueBlocksRoundTripAndMalformedOnesAreLoggedAndRefused)
{
    struct Row {
        const char* name;
        std::string block;
        const char* type;                // type of the value made, or null
        // The complete list in order; an empty one means that the refusal must be silent. The huge
        // size is logged as -1 because it is printed as a signed number.
        std::vector<std::string> logged; // level-256 messages
    } rows[] = {
        {"int 5", unhex("04 00 00 00 69 00 05 00 00 00"), "i", {}},
        {"empty ay", unhex("00 00 00 00 61 79 00"), "ay", {}},
        {"text", value_block(g_variant_new_bytestring("42")), "ay", {}},
        {"shorter than the size field", unhex("04 00 00"), nullptr, {"Too short data for variant"}},
        {"nothing at all", "", nullptr, {"Too short data for variant"}},
        {"type string without NUL",
         unhex("04 00 00 00 69 69"),
         nullptr,
         {"Failed to parse variant data"}},
        {"size one larger than the data",
         unhex("05 00 00 00 69 00 05 00 00 00"),
         nullptr,
         {"variant_length: 5, data_length: 10, bufp - data: 6", "Bad length of variant"}},
        {"size one smaller than the data",
         unhex("03 00 00 00 69 00 05 00 00 00"),
         nullptr,
         {"variant_length: 3, data_length: 10, bufp - data: 6", "Bad length of variant"}},
        {"huge size",
         unhex("ff ff ff ff 69 00 05 00 00 00"),
         nullptr,
         {"variant_length: -1, data_length: 10, bufp - data: 6", "Bad length of variant"}},
        {"not a GVariant type", unhex("01 00 00 00 7a 7a 00 01"), nullptr, {}},
        {"empty type string", unhex("01 00 00 00 00 01"), nullptr, {}},
        // Valid type strings that name no single type: GLib makes no value of them.
        {"indefinite tuple type", unhex("02 00 00 00 61 72 00 63 61"), nullptr, {}},
        {"any type", unhex("01 00 00 00 2a 00 01"), nullptr, {}},
        {"any basic type in an array", unhex("01 00 00 00 61 3f 00 01"), nullptr, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        GlibLogCapture cap;
        GVariant* v = valstash_parse_variant(reinterpret_cast<const guint8*>(row.block.data()),
                                             row.block.size());
        EXPECT_EQ(messages_at_user_level(cap), row.logged);
        // Catches messages of other levels or domains, such as GLib's own criticals when it is
        // handed an invalid type string.
        for (const auto& e : cap.entries())
            EXPECT_EQ(e.level, kLogLevelUser) << e.domain << ": " << e.message;
        if (!row.type) {
            EXPECT_EQ(v, nullptr);
            continue;
        }
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(g_variant_get_type_string(v), row.type);
        // value_block gets a reference of its own, so v can still be released below. Equal bytes
        // show that nothing was lost in parsing.
        EXPECT_EQ(value_block(g_variant_ref(v)), row.block);
        g_variant_unref(v);
    }
}

// The first four bytes of a body choose the outcome: 2, 4, 7 and 8 succeed without a value, 1, 3,
// 5 and 6 must carry a value block, and 9 carries an (is) pair that becomes the error's code and
// message. Other types, and bodies that do not fit their type, fail with code 100.
TEST(CacheReply, EveryReplyTypeIsInterpretedAndEveryFailureHasAnError)
{
    struct Row {
        const char* name;
        // The framing is already off at this stage, so a body of two bytes is too short to hold
        // even a type.
        std::string body; // the reply without its length field
        int result;
        int code;                     // of the error, when result is 0
        const char* message;          // exact, or null for the client's own wording
        const char* value_type;       // of the value handed back
        const char* logged = nullptr; // level-256 message expected
    } rows[] = {
        {"write done", le32(2), 1, 0, nullptr, nullptr},
        {"entry written, trailing bytes ignored", le32(4) + "xyz", 1, 0, nullptr, nullptr},
        {"removed", le32(7), 1, 0, nullptr, nullptr},
        {"synced", le32(8), 1, 0, nullptr, nullptr},
        {"value", le32(1) + value_block(g_variant_new_bytestring("42")), 1, 0, nullptr, "ay"},
        {"list", le32(5) + value_block(g_variant_new_parsed("([(0,), (2,)],)")), 1, 0, nullptr,
         "(a(i))"},
        {"new instance", le32(6) + value_block(g_variant_new("(i)", 3)), 1, 0, nullptr, "(i)"},
        {"entry value", le32(3) + value_block(g_variant_new_bytestring("")), 1, 0, nullptr, "ay"},
        {"service error", le32(9) + value_block(g_variant_new("(is)", 101, "no")), 0, 101, "no",
         nullptr},
        {"service error code 0", le32(9) + value_block(g_variant_new("(is)", 0, "")), 0, 0, "",
         nullptr},
        {"body shorter than a type", unhex("02 00"), 0, 100,
         "Didn't receive a full command from the configuration cache", nullptr},
        {"empty body", "", 0, 100, "Didn't receive a full command from the configuration cache",
         nullptr},
        {"value reply without value", le32(1), 0, 100, nullptr, nullptr,
         "Too short data for variant"},
        {"value reply with a bad block", le32(3) + unhex("05 00 00 00 69 00 05 00 00 00"), 0, 100,
         nullptr, nullptr, "Bad length of variant"},
        {"value reply with an invalid type", le32(5) + unhex("01 00 00 00 7a 7a 00 01"), 0, 100,
         nullptr, nullptr},
        {"error reply without value", le32(9), 0, 100, nullptr, nullptr},
        {"error reply of another type", le32(9) + value_block(g_variant_new("(si)", "no", 101)), 0,
         100, nullptr, nullptr},
        {"error reply with a bad block", le32(9) + unhex("01 00"), 0, 100, nullptr, nullptr},
        {"type 0", le32(0), 0, 100, nullptr, nullptr},
        {"type 10", le32(10) + value_block(g_variant_new_int32(1)), 0, 100, nullptr, nullptr},
        {"type 0xffffffff", le32(0xffffffffu), 0, 100, nullptr, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        GVariant* value = reinterpret_cast<GVariant*>(0x1); // must be overwritten
        ErrorSlot error;
        GlibLogCapture cap;
        int result = valstash_parse_reply(reinterpret_cast<const guint8*>(row.body.data()),
                                          row.body.size(), &value, &error);
        EXPECT_EQ(result, row.result);
        // Contains, not equality, because a bad block logs the sizes first and then the message
        // named in the row.
        if (row.logged) {
            EXPECT_THAT(messages_at_user_level(cap), testing::Contains(row.logged));
        }
        if (row.result) {
            EXPECT_FALSE(error);
            if (row.value_type) {
                ASSERT_NE(value, nullptr);
                EXPECT_STREQ(g_variant_get_type_string(value), row.value_type);
                // A successful reply hands the value over, and the caller releases it.
                g_variant_unref(value);
            } else {
                EXPECT_EQ(value, nullptr);
            }
            continue;
        }
        // Failure must store null too, so that a caller never releases a stale pointer.
        EXPECT_EQ(value, nullptr);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, legacy_quark());
        // The service may send code 0, so the error pointer or the result tells of a failure, not
        // the code.
        EXPECT_EQ(error->code, row.code);
        if (row.message)
            EXPECT_STREQ(error->message, row.message);
        else
            EXPECT_STRNE(error->message, "");
        // A caller that wants no value gets the same verdict.
        ErrorSlot again;
        EXPECT_EQ(valstash_parse_reply(reinterpret_cast<const guint8*>(row.body.data()),
                                       row.body.size(), nullptr, &again),
                  0);
    }
}

// One connection serves the whole process. Closing it in SetUp keeps a socket left by an earlier
// test from being used, and closing it in TearDown leaves none behind.
class CacheConnection : public ::testing::Test {
  protected:
    void SetUp() override { valstash_close_socket(); }
    void TearDown() override { valstash_close_socket(); }

    // Sends one request with the given payload and returns the reply body (or null).
    static std::string exchange(guint32 type, const std::string& payload, GError** error, bool* ok)
    {
        // The reply comes back as an array without its length field: the type first, then the
        // payload.
        GArray* reply = valstash_send_command(type, reinterpret_cast<const guint8*>(payload.data()),
                                              static_cast<guint32>(payload.size()), error);
        *ok = reply != nullptr;
        // A null reply gives an empty string, so ok is what tells a failure from a body.
        if (!reply)
            return {};
        std::string body(reply->data, reply->len);
        g_array_unref(reply);
        return body;
    }
};

TEST_F(CacheConnection, SyncGoesOutAsEightBytesAndItsReplyIsASuccess)
{
    FakeCacheService service;
    // The length field of a message counts itself: 4 bytes of length and 4 of type make 8, and the
    // second 8 is the type of the sync request.
    service.expect(unhex("08 00 00 00 08 00 00 00"), {unhex("08 00 00 00 08 00 00 00")});
    ErrorSlot error;
    EXPECT_EQ(valstash_call_syncmethod(&error), 1);
    // The text after << is evaluated only when the check fails, that is, when there is an error to
    // read.
    EXPECT_FALSE(error) << error->message;
    // The scripted exchange has to be over before its mismatches mean anything.
    EXPECT_TRUE(service.wait_done());
    EXPECT_THAT(service.mismatches(), testing::IsEmpty());
}

TEST_F(CacheConnection, RepliesSplitOverManyReceivesAreAssembled)
{
    // A long payload, so that the reply cannot be mistaken for one that fits a single small read.
    // The assertion also keeps the cuts below, the last at 4112, inside the reply.
    const std::string big(10000, 'x');
    const std::string reply = text_reply(1, big);
    ASSERT_GT(reply.size(), 4096u);
    // The pieces of a row add up to the same reply; only the cuts differ. They fall inside the
    // length field, right after it, within the type and deep in the payload, for example after 4,
    // 9, 4109 and 4112 bytes in the third row.
    struct Row {
        const char* name;
        std::vector<std::string> pieces;
    } rows[] = {
        {"whole", {reply}},
        {"length field in pieces", {reply.substr(0, 1), reply.substr(1, 2), reply.substr(3)}},
        {"many pieces",
         {reply.substr(0, 4), reply.substr(4, 5), reply.substr(9, 4100), reply.substr(4109, 3),
          reply.substr(4112)}},
        {"byte by byte at the start",
         {reply.substr(0, 1), reply.substr(1, 1), reply.substr(2, 1), reply.substr(3, 1),
          reply.substr(4, 1), reply.substr(5)}},
    };
    // Declared outside the loop, so that the connection count at the end covers all the rows.
    FakeCacheService service;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CacheExchange e;
        e.any_request = true;
        e.reply = row.pieces;
        service.expect(e);
        ErrorSlot error;
        bool ok = false;
        std::string body = exchange(1, "", &error, &ok);
        ASSERT_TRUE(ok) << error->message;
        // The four bytes skipped are the length field, which is not part of the returned body.
        EXPECT_EQ(body, reply.substr(4));
    }
    // The same connection served every one of them.
    EXPECT_EQ(service.connections(), 1);
}

// With Close the missing bytes can never arrive, and with Keep the connection stays open, so the
// client must refuse on the length alone instead of waiting. A length of 2 cannot cover its own
// field, and a length of 9 is less than the 12 bytes that were sent.
TEST_F(CacheConnection, BrokenStreamsFailWithoutWaitingForBytesThatCannotCome)
{
    const std::string good = text_reply(1, "42");
    struct Row {
        const char* name;
        std::vector<std::string> pieces;
        Then then;
        const char* message; // exact, or null for the client's own wording
    } rows[] = {
        {"closed without reply",
         {},
         Then::Close,
         "Failed to read the size of the command, client will be dropped"},
        {"closed inside the length field",
         {unhex("12 00")},
         Then::Close,
         "Failed to read the size of the command, client will be dropped"},
        {"closed inside the message", {good.substr(0, 10)}, Then::Close, nullptr},
        {"declared length below 4", {unhex("02 00 00 00 01 00 00 00")}, Then::Keep, nullptr},
        {"declared length 0", {unhex("00 00 00 00")}, Then::Keep, nullptr},
        {"declared length below what arrived",
         {unhex("09 00 00 00 01 00 00 00 00 00 00 00")},
         Then::Keep,
         nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new service for each row starts the connection count at zero, so 2 below means the
        // broken connection and its replacement.
        FakeCacheService service;
        CacheExchange e;
        e.any_request = true;
        e.reply = row.pieces;
        e.then = row.then;
        service.expect(e);
        ErrorSlot error;
        // Starts as true, so that the false checked below must come from the exchange.
        bool ok = true;
        exchange(1, "", &error, &ok);
        EXPECT_FALSE(ok);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, legacy_quark());
        EXPECT_EQ(error->code, 100);
        if (row.message) {
            EXPECT_STREQ(error->message, row.message);
        }
        // The stream position is lost: the next request goes out on a new connection and gets
        // its own reply, not what is left of this one.
        service.expect(unhex("08 00 00 00 08 00 00 00"), {unhex("08 00 00 00 08 00 00 00")});
        ErrorSlot next;
        EXPECT_EQ(valstash_call_syncmethod(&next), 1);
        EXPECT_EQ(service.connections(), 2);
    }
}

TEST_F(CacheConnection, ARestartedServiceIsReconnectedAndTheRequestResent)
{
    FakeCacheService service;
    const std::string sync = unhex("08 00 00 00 08 00 00 00");
    // Restart takes effect after the reply, so the first call succeeds and leaves the client with
    // a connection that is dead without its knowing.
    service.expect(sync, {sync}, Then::Restart);
    ErrorSlot first, second;
    EXPECT_EQ(valstash_call_syncmethod(&first), 1);
    // The service restarts after the first reply; the second request's send fails on the old
    // connection and is sent again on a new one, with no error for the caller.
    ASSERT_TRUE(service.wait_done());
    // The second call needs something to connect to; without this check a service still on its way
    // up would look like a fault of the client.
    ASSERT_TRUE(service.listening());
    service.expect(sync, {sync});
    EXPECT_EQ(valstash_call_syncmethod(&second), 1);
    EXPECT_FALSE(second) << second->message;
    EXPECT_EQ(service.connections(), 2);
    // The request whose send failed never reached the service, so the resent one is counted once.
    EXPECT_EQ(service.requests().size(), 2u);
    EXPECT_THAT(service.mismatches(), testing::IsEmpty());
}

TEST_F(CacheConnection, AServiceThatIsGoneGivesGiosConnectErrorAndLogsNothing)
{
    auto& syslog = vt::harness::SyslogCapture::get();
    const std::string sync = unhex("08 00 00 00 08 00 00 00");
    {
        FakeCacheService service;
        // Unlike Restart, Stop leaves nothing listening, so a new connection cannot succeed.
        service.expect(sync, {sync}, Then::Stop);
        ErrorSlot error;
        EXPECT_EQ(valstash_call_syncmethod(&error), 1);
        ASSERT_TRUE(service.wait_done());
        ASSERT_FALSE(service.listening());

        // The send on the dropped connection fails, the reconnect fails: GIO's error.
        GlibLogCapture cap;
        // Capture begins after the successful call, so the entries checked below belong to the
        // failing one alone.
        syslog.clear();
        ErrorSlot gone;
        EXPECT_EQ(valstash_call_syncmethod(&gone), 0);
        ASSERT_TRUE(gone);
        // The domain is GIO's and not LegacyError: a failed connect is passed on as it is, while
        // broken replies get the client's own domain.
        EXPECT_EQ(gone->domain, G_IO_ERROR);
        EXPECT_EQ(gone->code, G_IO_ERROR_NOT_FOUND);
        EXPECT_THAT(gone->message, testing::HasSubstr("No such file or directory"));
        // Comes before the entries are read, so that an empty list is not just a look taken too
        // early.
        syslog.sync();
        EXPECT_THAT(cap.entries(), testing::IsEmpty());
        EXPECT_THAT(syslog.entries(), testing::IsEmpty());
    }
    // Never running: the first request's connect fails the same way.
    valstash_close_socket();
    GlibLogCapture cap;
    syslog.clear();
    ErrorSlot absent;
    EXPECT_EQ(valstash_call_syncmethod(&absent), 0);
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->domain, G_IO_ERROR);
    EXPECT_EQ(absent->code, G_IO_ERROR_NOT_FOUND);
    syslog.sync();
    EXPECT_THAT(cap.entries(), testing::IsEmpty());
    EXPECT_THAT(syslog.entries(), testing::IsEmpty());
    // A failed connect must leave no half-made socket, or the next request would try to use it.
    EXPECT_EQ(valstash_socket, nullptr);
}

TEST_F(CacheConnection, TheConnectionIsKeptUntilClosedAndMadeAgainAfterwards)
{
    FakeCacheService service;
    const std::string sync = unhex("08 00 00 00 08 00 00 00");
    // One scripted reply for each of the three calls below, whichever connection they arrive on.
    for (int i = 0; i < 3; ++i)
        service.expect(sync, {sync});
    ErrorSlot a, b, c;
    EXPECT_EQ(valstash_call_syncmethod(&a), 1);
    EXPECT_EQ(valstash_call_syncmethod(&b), 1);
    // Two requests and still one connection, so the second call reused the first one's socket.
    EXPECT_EQ(service.connections(), 1);
    ASSERT_NE(valstash_socket, nullptr);
    valstash_close_socket();
    EXPECT_EQ(valstash_socket, nullptr);
    valstash_close_socket(); // nothing to close
    EXPECT_EQ(valstash_call_syncmethod(&c), 1);
    // The count is a running total: one connection for the first two calls and one made after the
    // close.
    EXPECT_EQ(service.connections(), 2);
}

} // namespace
