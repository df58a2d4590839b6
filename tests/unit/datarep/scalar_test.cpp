// Custom scalars: one table of text -> value -> text cases per type, the buffer needs of each
// type, stored forms, and the scalar_* checks of the scalar's kind.
#include <vantrel/datarep.h>

#include "harness/syslog_capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using vt::harness::SyslogCapture;

namespace {

// A custom scalar owned by the test.
struct Custom {
    // The braces zero the record, so data is null until the initializer fills it.
    Scalar s{};
    // 99 is a status none of these tests expects, so a call that forgets to write its status is
    // not mistaken for success.
    int status = 99;
    explicit Custom(const char* type)
    {
        // The kind has to be set before the call, because the scalar functions check it and report
        // -1 for other kinds.
        s.kind = SCALAR_CUSTOM;
        scalar_initByTypename(&s, type, &status);
        EXPECT_EQ(status, 0) << type;
    }
    ~Custom() { scalar_destroy(&s); }
    // Copying is forbidden because two objects would hold the same data pointer and both
    // destructors would release it.
    Custom(const Custom&) = delete;
    Custom& operator=(const Custom&) = delete;

    int str_set(const char* text)
    {
        int st = 99;
        scalar_strSet(&s, text, &st);
        return st;
    }
    // The text form through strGet, or "<status N>".
    std::string text()
    {
        int st = 99;
        // The returned text is allocated for the caller, who must free it. On failure the pointer
        // has to be null, so the early return leaves nothing to release.
        char* t = scalar_strGet(&s, &st);
        if (st != 0) {
            EXPECT_EQ(t, nullptr);
            return "<status " + std::to_string(st) + ">";
        }
        std::string r = t;
        std::free(t);
        return r;
    }
    std::vector<unsigned char> bytes() const
    {
        // The raw stored form, s.size bytes long. For text types that includes the closing zero:
        // "Mon" gives four bytes. The bytes are copied, so the result outlives the scalar.
        const unsigned char* p = static_cast<const unsigned char*>(s.data);
        return {p, p + s.size};
    }
};

struct TextCase {
    const char* type;
    const char* input;
    int status;          // of strSet
    const char* printed; // strGet afterwards (the old value when refused)
};

// The value before each case is the type's initial value.
const TextCase kTextCases[] = {
    // "string"
    {"string", "", 0, ""},
    {"string", "abc", 0, "abc"},
    {"string", "with blanks and = signs", 0, "with blanks and = signs"},
    // "int": strtol rules, clamped to 32 bits, always accepted
    {"int", "42", 0, "42"},
    {"int", "-17", 0, "-17"},
    {"int", "  +8", 0, "8"},
    {"int", "abc", 0, "0"},
    {"int", "12abc", 0, "12"},
    {"int", "99999999999", 0, "2147483647"},
    {"int", "-99999999999", 0, "-2147483648"},
    // "ip"
    {"ip", "192.168.0.1", 0, "192.168.0.1"},
    {"ip", "1.2.3.4xyz", 0, "1.2.3.4"},
    {"ip", "255.255.255.255", 0, "255.255.255.255"},
    {"ip", "256.1.1.1", -1, "0.0.0.0"},
    {"ip", "1.2.3", -1, "0.0.0.0"},
    {"ip", "-1.2.3.4", -1, "0.0.0.0"},
    {"ip", "1,2,3,4", -1, "0.0.0.0"},
    {"ip", "", -1, "0.0.0.0"},
    // "eth_addr"
    {"eth_addr", "00:1A:2b:3C:4d:5E", 0, "00:1a:2b:3c:4d:5e"},
    {"eth_addr", "0:1:2:3:4:5", 0, "00:01:02:03:04:05"},
    {"eth_addr", "00-1a-2b-3c-4d-5e", -1, "00:00:00:00:00:00"},
    {"eth_addr", "100:1:2:3:4:5", -1, "00:00:00:00:00:00"},
    {"eth_addr", "1:2:3:4:5", -1, "00:00:00:00:00:00"},
    // enumerations: exact, case-sensitive words
    {"weekdays", "Mon", 0, "Mon"},
    {"weekdays", "mon", -1, "Sun"},
    {"weekdays", "Mon,Tue", -1, "Sun"},
    {"weekdays", "Funday", -1, "Sun"},
    {"compression", "very high", 0, "very high"},
    {"compression", "veryhigh", -1, "min"},
    {"cenum_on_off", "on", 0, "on"},
    {"cenum_on_off", "ON", -1, "off"},
    {"cenum_true_false", "true", 0, "true"},
    {"high_low", "high", 0, "high"},
    {"yes_no", "yes", 0, "yes"},
    {"remove", "previous", 0, "previous"},
    {"remove", "yes", -1, "no"},
    {"resolution", "160x120", 0, "160x120"},
    {"resolution", "1920x1080", -1, "640x480"},
    // "ipaddr"
    {"ipaddr", "10.0.0.1", 0, "10.0.0.1"},
    {"ipaddr", "2001:db8::1", 0, "2001:db8::1"},
    {"ipaddr", "2001:0DB8:0:0::1", 0, "2001:db8::1"},
    {"ipaddr", "fe80::1%no-such-if0", 0, "fe80::1"},
    {"ipaddr", "localhost", -1, "<status -1>"},
    {"ipaddr", "10.0.0.256", -1, "<status -1>"},
    {"ipaddr", "1::2::3", -1, "<status -1>"},
};

TEST(CustomScalar, TextToValueToTextPerType)
{
    for (const auto& c : kTextCases) {
        SCOPED_TRACE(std::string(c.type) + " <- '" + c.input + "'");
        Custom v(c.type);
        EXPECT_EQ(v.str_set(c.input), c.status);
        EXPECT_EQ(v.text(), c.printed);
    }
}

TEST(CustomScalar, FreshValuesAreTheTypesInitialValues)
{
    struct Row {
        const char* type;
        const char* text;
        // Text types count the closing zero, so "" takes 1 byte, "no" 3 and "false" 6. The binary
        // types have a fixed size: 4 for int and ip, 6 for eth_addr, 24 for ipaddr.
        uint32_t size;
    } rows[] = {
        {"string", "", 1},
        {"int", "0", 4},
        {"ip", "0.0.0.0", 4},
        {"eth_addr", "00:00:00:00:00:00", 6},
        {"cenum_on_off", "off", 4},
        {"cenum_true_false", "false", 6},
        {"compression", "min", 4},
        {"weekdays", "Sun", 4},
        {"high_low", "low", 4},
        {"yes_no", "no", 3},
        {"remove", "no", 3},
        {"resolution", "640x480", 8},
        {"ipaddr", "<status -1>", 24},
    };
    // The rows must follow the order of the library's table, since the loop index is also the
    // expected typeIndex.
    for (int i = 0; i < CUSTOM_SCALAR_TYPE_COUNT; ++i) {
        SCOPED_TRACE(rows[i].type);
        Custom v(rows[i].type);
        EXPECT_EQ(v.s.typeIndex, i);
        EXPECT_EQ(v.s.size, rows[i].size);
        EXPECT_STREQ(scalar_getName(&v.s), rows[i].type);
        EXPECT_EQ(v.text(), rows[i].text);
    }
    Custom ipaddr("ipaddr");
    // All 24 bytes are zero, so family is 0, which is neither AF_INET nor AF_INET6, and there is
    // no address to print.
    EXPECT_EQ(ipaddr.bytes(), std::vector<unsigned char>(24, 0));
}

// One conversion into a caller's buffer. The capacity is the size passed in, and the length is
// what the call must report back.
struct BufCase {
    const char* type;
    const char* input; // NULL: the initial value
    int capacity;
    int status;
    int length;       // reported length on success
    const char* text; // buffer contents on success
};

// Text types need room for their own word and count its closing zero: "abc" fits in 4 and reports
// 4. The int, ip and eth_addr types ask for their longest text whatever the value: "7" is refused
// at 11 because "-2147483648" needs 12 with its zero. They report the length without the zero, so
// "7" gives 1. An ipaddr needs 16 bytes for IPv4 and 46 for IPv6.
const BufCase kBufCases[] = {
    {"string", "abc", 4, 0, 4, "abc"},
    {"string", "abc", 3, -2, 0, nullptr},
    {"string", nullptr, 1, 0, 1, ""},
    {"int", "7", 12, 0, 1, "7"},
    {"int", "7", 11, -2, 0, nullptr},
    {"int", "0", 11, -2, 0, nullptr},
    {"int", "-2147483648", 12, 0, 11, "-2147483648"},
    {"ip", "192.168.100.200", 16, 0, 15, "192.168.100.200"},
    {"ip", "1.2.3.4", 15, -2, 0, nullptr},
    {"eth_addr", "0:1:2:3:4:5", 18, 0, 17, "00:01:02:03:04:05"},
    {"eth_addr", "0:1:2:3:4:5", 17, -2, 0, nullptr},
    {"weekdays", "Mon", 4, 0, 4, "Mon"},
    {"weekdays", "Mon", 3, -2, 0, nullptr},
    {"compression", "very high", 10, 0, 10, "very high"},
    {"ipaddr", "10.0.0.1", 16, 0, 8, "10.0.0.1"},
    {"ipaddr", "10.0.0.1", 15, -2, 0, nullptr},
    {"ipaddr", "::1", 46, 0, 3, "::1"},
    {"ipaddr", "::1", 45, -2, 0, nullptr},
    {"ipaddr", nullptr, 62, -1, 0, nullptr},
};

TEST(CustomScalar, BufferNeedsAndReportedLengthsPerType)
{
    for (const auto& c : kBufCases) {
        SCOPED_TRACE(std::string(c.type) + " '" + (c.input ? c.input : "(initial)") + "' into " +
                     std::to_string(c.capacity));
        Custom v(c.type);
        if (c.input != nullptr) {
            // ASSERT, because the buffer checks below would mean nothing for a value that was not
            // stored.
            ASSERT_EQ(v.str_set(c.input), 0);
        }
        // The '#' filling shows whether a refused call wrote to the buffer. The eight spare bytes
        // keep the text clear of the vector's end.
        std::vector<char> buf(static_cast<size_t>(c.capacity) + 8, '#');
        // The length is read and written: it carries the capacity in and the text length out.
        int length = c.capacity;
        int status = 99;
        scalar_strBufGet(&v.s, &status, buf.data(), &length);
        EXPECT_EQ(status, c.status);
        if (c.status == 0) {
            EXPECT_EQ(length, c.length);
            EXPECT_STREQ(buf.data(), c.text);
        } else {
            EXPECT_EQ(buf[0], '#'); // nothing written
        }
    }
}

TEST(CustomScalar, StoredFormsAreTheDocumentedBytes)
{
    Custom ip("ip");
    ASSERT_EQ(ip.str_set("192.168.0.1"), 0);
    // The address is stored in the order it is written, 192 = 0xC0 first, whatever the byte order
    // of the host.
    EXPECT_EQ(ip.bytes(), (std::vector<unsigned char>{0xC0, 0xA8, 0x00, 0x01}));

    Custom eth("eth_addr");
    ASSERT_EQ(eth.str_set("00:1A:2b:3C:4d:5E"), 0);
    EXPECT_EQ(eth.bytes(), (std::vector<unsigned char>{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));

    Custom i("int");
    ASSERT_EQ(i.str_set("-2"), 0);
    int32_t v = 0;
    // The int is stored in host byte order. Copying it out avoids assuming anything about the
    // alignment of data.
    std::memcpy(&v, i.s.data, 4);
    EXPECT_EQ(v, -2);

    Custom w("weekdays");
    ASSERT_EQ(w.str_set("Wed"), 0);
    // An enumeration stores the word itself, not its position in the list: three letters and the
    // closing zero make 4.
    EXPECT_EQ(w.s.size, 4u);
    EXPECT_STREQ(static_cast<const char*>(w.s.data), "Wed");

    Custom a("ipaddr");
    ASSERT_EQ(a.str_set("10.0.0.1"), 0);
    IpAddrValue ipv;
    std::memcpy(&ipv, a.s.data, sizeof ipv);
    EXPECT_EQ(ipv.family, AF_INET);
    // A scopeIndex of -1 marks an address given without a scope.
    EXPECT_EQ(ipv.scopeIndex, -1);
    // An IPv4 address takes the first four bytes of the address field, so the others are left out
    // of the comparison.
    EXPECT_EQ(std::vector<unsigned char>(ipv.address, ipv.address + 4),
              (std::vector<unsigned char>{10, 0, 0, 1}));
}

TEST(CustomScalar, IpaddrScopeNamesAnExistingInterfaceAndPrintsBackWithIt)
{
    // The index is asked from the system, because the test must not depend on its number.
    // if_nametoindex gives 0 when the interface does not exist, hence the check.
    const unsigned int lo = if_nametoindex("lo");
    ASSERT_GT(lo, 0u) << "the loopback interface is needed";
    Custom a("ipaddr");
    ASSERT_EQ(a.str_set("fe80::1%lo"), 0);
    IpAddrValue v;
    std::memcpy(&v, a.s.data, sizeof v);
    EXPECT_EQ(v.family, AF_INET6);
    EXPECT_EQ(v.scopeIndex, static_cast<int32_t>(lo));
    EXPECT_EQ(a.text(), "fe80::1%lo");

    // The scope is added only when it fits the capacity; the address alone is still a success.
    Custom longer("ipaddr");
    // With its scope this text has 18 characters and needs 19 bytes. The 16 offered below hold
    // just the 15 characters of the address and the closing zero, so the scope is dropped and 15
    // is reported. strGet allocates its own space and gives the full text.
    ASSERT_EQ(longer.str_set("255.255.255.255%lo"), 0);
    char buf[16];
    int length = 16;
    int status = 99;
    scalar_strBufGet(&longer.s, &status, buf, &length);
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(buf, "255.255.255.255");
    EXPECT_EQ(length, 15);
    EXPECT_EQ(longer.text(), "255.255.255.255%lo");
}

TEST(CustomScalar, SetTakesOnlyTheStoredFormAndARefusalKeepsTheValue)
{
    // The bytes go to scalar_set as they are, and after is the text expected once the call
    // returns. Strings and enumeration words must bring their closing zero: {'T','u','e'} is
    // refused, the same with a zero is taken. The other types accept just their exact size, so
    // three bytes for an int or five for an ip are refused.
    struct Row {
        const char* type;
        const char* before;
        std::vector<unsigned char> bytes;
        int status;
        const char* after;
    } rows[] = {
        {"string", "abc", {'x', 'y'}, -1, "abc"},
        {"string", "abc", {}, -1, "abc"},
        {"string", "abc", {'x', 'y', 0}, 0, "xy"},
        {"int", "5", {1, 0, 0}, -1, "5"},
        {"int", "5", {9, 0, 0, 0}, 0, "9"},
        {"ip", "1.2.3.4", {10, 0, 0, 1, 0}, -1, "1.2.3.4"},
        {"ip", "1.2.3.4", {10, 0, 0, 1}, 0, "10.0.0.1"},
        {"eth_addr", "1:2:3:4:5:6", {1, 2, 3, 4, 5}, -1, "01:02:03:04:05:06"},
        {"eth_addr", "1:2:3:4:5:6", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}, 0, "aa:bb:cc:dd:ee:ff"},
        {"weekdays", "Mon", {'T', 'u', 'e'}, -1, "Mon"},
        {"weekdays", "Mon", {'t', 'u', 'e', 0}, -1, "Mon"},
        {"weekdays", "Mon", {'T', 'u', 'e', 0}, 0, "Tue"},
        {"ipaddr", "10.0.0.1", std::vector<unsigned char>(23, 0), -1, "10.0.0.1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.type) + " " + row.before);
        Custom v(row.type);
        // The starting value differs from the type's initial one, so a refusal that reset the
        // scalar would show.
        ASSERT_EQ(v.str_set(row.before), 0);
        int status = 99;
        // An empty vector may hand over a null pointer together with size 0, and that must be
        // refused as well.
        scalar_set(&v.s, row.bytes.data(), static_cast<uint32_t>(row.bytes.size()), &status);
        EXPECT_EQ(status, row.status);
        EXPECT_EQ(v.text(), row.after);
    }
    // A whole IpAddrValue is a value.
    Custom a("ipaddr");
    IpAddrValue ip{};
    ip.family = AF_INET;
    // Without a scope the address prints bare. A zero left here would not be the stored mark for
    // "no scope".
    ip.scopeIndex = -1;
    inet_pton(AF_INET, "172.16.0.9", ip.address);
    int status = 99;
    scalar_set(&a.s, &ip, sizeof ip, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(a.text(), "172.16.0.9");
}

TEST(CustomScalar, TypeNamesMatchExactlyAndOtherKindsAreRefused)
{
    // Near misses: wrong case, a trailing blank, an empty name and the beginning of a longer name.
    for (const char* name : {"INT", "String", "ip ", "", "eth"}) {
        Scalar s{};
        s.kind = SCALAR_CUSTOM;
        int status = 99;
        scalar_initByTypename(&s, name, &status);
        EXPECT_EQ(status, -1) << name;
        // A failed initialization leaves data null, so the loop has nothing to destroy.
        EXPECT_EQ(s.data, nullptr);
    }
    Scalar s{};
    s.kind = SCALAR_CUSTOM;
    int status = 99;
    scalar_initByTypename(&s, "ipaddr", &status);
    EXPECT_EQ(status, 0);
    // The last of the thirteen rows, counted from 0.
    EXPECT_EQ(s.typeIndex, 12);
    scalar_destroy(&s);

    // Not a custom scalar: every operation reports -1 and touches nothing.
    Scalar plain{};
    plain.kind = SCALAR_STRING;
    // The status goes back to 99 before each call, so every -1 comes from the call just made and
    // not from the one before.
    status = 99;
    scalar_init(&plain, 0, &status);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(plain.data, nullptr);
    status = 99;
    scalar_strSet(&plain, "x", &status);
    EXPECT_EQ(status, -1);
    status = 99;
    scalar_set(&plain, "x", 2, &status);
    EXPECT_EQ(status, -1);
    char buf[64];
    int length = 64;
    status = 99;
    scalar_strBufGet(&plain, &status, buf, &length);
    EXPECT_EQ(status, -1);
    status = 99;
    EXPECT_EQ(scalar_strGet(&plain, &status), nullptr);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(scalar_getName(&plain), nullptr);
    scalar_destroy(&plain); // leaves other kinds alone
}

TEST(CustomScalar, RefusedInputIsNotLogged)
{
    auto& cap = SyslogCapture::get();
    // Drops what earlier tests logged, so that the final check sees the messages of this loop
    // alone.
    cap.clear();
    for (const auto& c : kTextCases) {
        Custom v(c.type);
        // The result is ignored on purpose: accepted and refused inputs both have to stay silent.
        v.str_set(c.input);
    }
    // Must come before entries() is read, or a message still on its way could be missed.
    cap.sync();
    EXPECT_TRUE(cap.entries().empty());
}

} // namespace
