// Custom scalars: the table of the thirteen named types and the scalar_* dispatch over it.
//
// A custom scalar keeps its value in a heap block (data, size) in the type's stored form: text
// with its NUL for "string" and the enumerations, a host-order int for "int", raw address bytes
// for "ip" and "eth_addr", an IpAddrValue for "ipaddr". Each row of customScalarTypes carries the
// operations that create, set, parse and print that form; scalar_* only checks the scalar's kind
// and hands over to the row. Rejected input leaves the value as it was; allocation failures are
// logged and reported through the status.

#include <vantrel/datarep.h>
#include <vantrel/log.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Stores, parses and prints typed values by passing a scalar's data pointer and size to the
// functions of its table row. scalar_init allocates the first block and records the row's index,
// which later calls use to find the row again. It has to succeed before a value is read, since
// several getters use the block without testing it. Setters check or convert their input before
// resize_and_copy touches the storage. Status is 0 on success, -1 for refused input or a failed
// step, and -2 when the length given for a caller's buffer is too small.
constexpr const char* kModule = "scalar";

using Words = const char* const*;

// Replaces the storage by count bytes copied from bytes. A failed reallocation keeps the old
// value and gives -1.
void resize_and_copy(void** data, uint32_t* size, const void* bytes, uint32_t count, int* status)
{
    // Zero is refused up front because realloc with size 0 may release the block and return NULL,
    // which would look like a failure while *data is already gone.
    if (count == 0) {
        *status = -1;
        return;
    }
    // Equal sizes overwrite the block in place, so an initialized fixed-size type is set without
    // any allocation. The source bytes must not lie inside the current block, because realloc may
    // move it before the copy.
    if (count != *size) {
        // The result goes to a local first: on failure the old block stays valid, and *data must
        // go on pointing to it.
        void* p = std::realloc(*data, count);
        if (p == nullptr) {
            logerr(kModule, "Memory reallocation failed.");
            *status = -1;
            return;
        }
        *data = p;
        *size = count;
    }
    std::memcpy(*data, bytes, count);
    *status = 0;
}

// Empties the storage and gives it count bytes copied from bytes (the initial value).
void init_with(void** data, uint32_t* size, const void* bytes, uint32_t count, int* status)
{
    // *data must be NULL or a malloc'd block on entry, because it is freed here. The old value is
    // gone before the new block is requested, so a failure leaves NULL and size 0, unlike
    // resize_and_copy, which keeps the former value.
    std::free(*data);
    *data = nullptr;
    *size = 0;
    void* p = std::malloc(count);
    if (p == nullptr) {
        logerr(kModule, "Memory reallocation failed.");
        *status = -1;
        return;
    }
    std::memcpy(p, bytes, count);
    *data = p;
    *size = count;
    *status = 0;
}

// A new string of capacity bytes filled by print; NULL (logged) when out of memory.
char* new_text(int capacity, int* status)
{
    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(capacity)));
    if (text == nullptr) {
        logerr(kModule, "Memory allocation failed.");
        *status = -1;
    }
    return text;
}

// ---- values of a fixed size, printed into a text of a fixed capacity ("int", "ip", "eth_addr",
// and the size check of "ipaddr") ----

// The initial value: Bytes zero bytes.
template <uint32_t Bytes> void zero_init(void** data, uint32_t* size, int* status, Words)
{
    const unsigned char zero[Bytes] = {};
    init_with(data, size, zero, Bytes, status);
}

// Takes exactly Bytes bytes.
template <uint32_t Bytes>
void fixed_set(void** data, uint32_t* size, const void* bytes, uint32_t count, int* status, Words)
{
    if (bytes == nullptr || count != Bytes) {
        *status = -1;
        return;
    }
    resize_and_copy(data, size, bytes, Bytes, status);
}

// Writes the value's text into buffer (room for Capacity bytes), its length to *length.
using PrintFn = void (*)(void* const* data, char* buffer, int* length);

// The text into a caller's buffer, which must have room for Capacity bytes.
template <int Capacity, PrintFn Print>
void printed_strBufGet(void** data, uint32_t*, int* status, char* buffer, int* length, Words)
{
    if (*length < Capacity) {
        *status = -2;
        return;
    }
    if (buffer == nullptr) {
        *status = -1;
        return;
    }
    Print(data, buffer, length);
    *status = 0;
}

// The text in a new block of Capacity bytes.
template <int Capacity, PrintFn Print>
char* printed_strGet(void** data, uint32_t*, int* status, Words)
{
    char* text = new_text(Capacity, status);
    if (text == nullptr)
        return nullptr;
    int length = 0;
    Print(data, text, &length);
    *status = 0;
    return text;
}

// ---- "string" and the stored-as-text part of the enumerations ----

void text_strBufGet(void** data, uint32_t* size, int* status, char* buffer, int* length, Words)
{
    // On entry *length is the buffer's capacity, on success it becomes the number of bytes
    // written. The negative test comes first because the cast would turn -1 into 4294967295 and
    // let it pass.
    if (*length < 0 || static_cast<uint32_t>(*length) < *size) {
        *status = -2;
        return;
    }
    if (buffer == nullptr) {
        *status = -1;
        return;
    }
    // The stored size counts the NUL, so the reported length does too: "on" gives 3. The int and
    // address getters report the length without the NUL.
    std::memcpy(buffer, *data, *size);
    *length = static_cast<int>(*size);
    *status = 0;
}

// Returns a malloc'd copy that the caller must free; later sets on the scalar do not affect it. No
// terminator is added, because the text setters store the NUL as the last byte of the block.
char* text_strGet(void** data, uint32_t* size, int* status, Words)
{
    char* copy = static_cast<char*>(std::malloc(*size));
    if (copy == nullptr) {
        logerr(kModule, "Memory allocation failed.");
        *status = -1;
        return nullptr;
    }
    std::memcpy(copy, *data, *size);
    *status = 0;
    return copy;
}

// Gate for text arriving as raw bytes: a final NUL lets strcmp and the getters treat the block as
// a C string. The count is tested before count - 1 is used as an index, since 0 - 1 would wrap
// around.
bool ends_in_nul(const void* bytes, uint32_t count)
{
    return bytes != nullptr && count >= 1 && static_cast<const char*>(bytes)[count - 1] == '\0';
}

void string_init(void** data, uint32_t* size, int* status, Words)
{
    init_with(data, size, "", 1, status);
}

// The count must include the NUL: "abc" is accepted with count 4 and refused with count 3.
void string_set(void** data, uint32_t* size, const void* bytes, uint32_t count, int* status, Words)
{
    if (!ends_in_nul(bytes, count)) {
        *status = -1;
        return;
    }
    resize_and_copy(data, size, bytes, count, status);
}

void string_strSet(void** data, uint32_t* size, const char* text, int* status, Words)
{
    if (text == nullptr) {
        *status = -1;
        return;
    }
    // The added 1 brings the NUL into the block, as the text getters expect.
    resize_and_copy(data, size, text, static_cast<uint32_t>(std::strlen(text) + 1), status);
}

// ---- "int" ----

constexpr int kIntText = 12;

void int_strSet(void** data, uint32_t* size, const char* text, int* status, Words)
{
    if (text == nullptr) {
        *status = -1;
        return;
    }
    // Parsing stops at the first character that is not part of the number, so "12abc" stores 12
    // and text without leading digits stores 0.
    long v = std::strtol(text, nullptr, 10);
    // Where long is 64 bits wide, the value can exceed the stored type and is clamped before the
    // cast: "3000000000" stores 2147483647. Where long has 32 bits, strtol itself already
    // saturates at the same limits.
    if (v > INT32_MAX)
        v = INT32_MAX;
    if (v < INT32_MIN)
        v = INT32_MIN;
    const int32_t value = static_cast<int32_t>(v);
    resize_and_copy(data, size, &value, sizeof value, status);
    // Text is always accepted; only a failed resize could report otherwise.
}

// Expects a block of at least four bytes, which int_init and both int setters provide; neither the
// pointer nor the size is checked here.
int32_t int_value(void* const* data)
{
    int32_t v;
    std::memcpy(&v, *data, sizeof v);
    return v;
}

void int_print(void* const* data, char* buffer, int* length)
{
    *length = std::snprintf(buffer, kIntText, "%d", int_value(data));
}

// ---- "ip" and "eth_addr": fixed-size numbers separated by one character ----

// Reads count numbers in base; each of the first count - 1 must be followed by sep and every
// number must lie in 0..255. What follows the last number is ignored.
bool parse_octets(const char* text, int base, char sep, unsigned char* out, int count)
{
    const char* p = text;
    for (int i = 0; i < count; ++i) {
        char* end = nullptr;
        long v = std::strtol(p, &end, base);
        if (i < count - 1 && *end != sep)
            return false;
        // The range is checked on the long, before the narrowing cast could fold 256 into 0.
        // Numbers already written to out stay there on failure, so callers must use out only after
        // a true result.
        if (v < 0 || v > 255)
            return false;
        out[i] = static_cast<unsigned char>(v);
        // Steps over the separator. After the last number this may point just past the NUL, but
        // the loop ends before it is read.
        p = end + 1;
    }
    return true;
}

constexpr int kIpText = 16;
// Six two-digit groups and five colons make 17 characters, plus the NUL.
constexpr int kEthText = 18;

// Count numbers in Base separated by Sep, as parse_octets reads them.
template <int Count, int Base, char Sep>
void octets_strSet(void** data, uint32_t* size, const char* text, int* status, Words)
{
    *status = -1;
    unsigned char octets[Count];
    if (text == nullptr || !parse_octets(text, Base, Sep, octets, Count))
        return;
    resize_and_copy(data, size, octets, Count, status);
}

void ip_print(void* const* data, char* buffer, int* length)
{
    const unsigned char* b = static_cast<const unsigned char*>(*data);
    *length = std::snprintf(buffer, kIpText, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

// Takes no capacity: the buffer must offer kEthText bytes, which eth_strBufGet checks and
// eth_strGet allocates.
void eth_print(void* const* data, char* buffer, int* length)
{
    const unsigned char* b = static_cast<const unsigned char*>(*data);
    *length = std::snprintf(buffer, kEthText, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2],
                            b[3], b[4], b[5]);
}

// ---- enumerations: the value is one word of the row's list, stored with its NUL ----

void enum_init(void** data, uint32_t* size, int* status, Words words)
{
    // The first word of the list is the initial value, so a fresh "weekdays" scalar holds "Sun"
    // and a fresh "compression" scalar holds "min".
    const char* first = (words != nullptr && words[0] != nullptr) ? words[0] : "";
    init_with(data, size, first, static_cast<uint32_t>(std::strlen(first) + 1), status);
}

void enum_set(void** data, uint32_t* size, const void* bytes, uint32_t count, int* status,
              Words words)
{
    *status = -1;
    // The NUL must be confirmed before strcmp runs over the bytes, or the comparison could read
    // past their end. The preset -1 stands for this return and for a search that finds no word.
    if (!ends_in_nul(bytes, count) || words == nullptr)
        return;
    const char* text = static_cast<const char*>(bytes);
    for (Words w = words; *w != nullptr; ++w) {
        // The match is exact and case-sensitive: "on" is accepted for OffOnEnum, "On" is not.
        if (std::strcmp(*w, text) == 0) {
            resize_and_copy(data, size, bytes, count, status);
            return;
        }
    }
}

void enum_strSet(void** data, uint32_t* size, const char* text, int* status, Words words)
{
    if (text == nullptr) {
        *status = -1;
        return;
    }
    // Counting the NUL satisfies the test in enum_set, so both ways of setting share one word
    // check.
    enum_set(data, size, text, static_cast<uint32_t>(std::strlen(text) + 1), status, words);
}

// ---- "ipaddr": IPv4 or IPv6 with an optional %interface scope ----

constexpr int kIpAddrText = 62;
// Matches IF_NAMESIZE on Linux, the room if_indextoname requires: 15 characters and the NUL.
// Together with 45 address characters and the '%' it accounts for the 62 bytes of kIpAddrText.
constexpr int kIfNameBlock = 16;

void ipaddr_strSet(void** data, uint32_t* size, const char* text, int* status, Words)
{
    *status = -1;
    if (text == nullptr)
        return;
    int family;
    if (std::strchr(text, ':') != nullptr)
        family = AF_INET6;
    else if (std::strchr(text, '.') != nullptr)
        family = AF_INET;
    else
        return;
    // A private copy is needed because the scope is cut off by writing a NUL over the '%', and
    // text is const. inet_pton does not accept the scope suffix.
    char* copy = strdup(text);
    if (copy == nullptr)
        return;
    IpAddrValue value = {};
    value.family = family;
    // -1 stands for no scope. It also remains when the named interface is unknown, since
    // if_nametoindex then returns 0: the address is still stored, without its scope.
    value.scopeIndex = -1;
    if (char* percent = std::strchr(copy, '%')) {
        *percent = '\0';
        unsigned int index = if_nametoindex(percent + 1);
        if (index >= 1 && index <= INT32_MAX)
            value.scopeIndex = static_cast<int32_t>(index);
    }
    const int converted = inet_pton(family, copy, value.address);
    // Freed before the result is examined, so the failing and the succeeding path both release the
    // copy.
    std::free(copy);
    if (converted < 1)
        return;
    resize_and_copy(data, size, &value, sizeof value, status);
}

void ipaddr_strBufGet(void** data, uint32_t* size, int* status, char* buffer, int* length, Words)
{
    // Tests the block itself, so a scalar without storage gives -1 here.
    if (*data == nullptr || *size != sizeof(IpAddrValue)) {
        *status = -1;
        return;
    }
    IpAddrValue value;
    std::memcpy(&value, *data, sizeof value);
    const int capacity = *length;
    int needed;
    // The required capacity depends on the family: 16 bytes for IPv4 and 46 for IPv6, NUL
    // included. Room for a scope is not part of it.
    if (value.family == AF_INET)
        needed = INET_ADDRSTRLEN;
    else if (value.family == AF_INET6)
        needed = INET6_ADDRSTRLEN;
    else {
        *status = -1;
        return;
    }
    if (capacity < needed) {
        *status = -2;
        return;
    }
    if (buffer == nullptr || inet_ntop(value.family, value.address, buffer,
                                       static_cast<socklen_t>(capacity)) == nullptr) {
        *status = -1;
        return;
    }
    // Index 0 from a zeroed value and -1 from parsing both mean that no interface name is
    // appended.
    if (value.scopeIndex > 0) {
        char* name = static_cast<char*>(std::malloc(kIfNameBlock));
        if (name == nullptr) {
            logerr(kModule, "Memory allocation failed.");
            *status = -1;
            return;
        }
        // The index is turned into a name at print time, so an interface that has since
        // disappeared makes the call fail with -1, although the buffer already holds the bare
        // address.
        if (if_indextoname(static_cast<unsigned int>(value.scopeIndex), name) == nullptr) {
            std::free(name);
            *status = -1;
            return;
        }
        const size_t have = std::strlen(buffer);
        const size_t add = std::strlen(name);
        // The '%' and the NUL need two bytes besides both texts. "fe80::1" and "eth0" give 7 + 4 +
        // 1 = 12, so a capacity of 13 is enough. If the scope does not fit, it is left out and the
        // call still succeeds with the address alone.
        if (have + add + 1 < static_cast<size_t>(capacity)) {
            buffer[have] = '%';
            // Copying add + 1 bytes brings the name's NUL along, replacing the one overwritten by
            // '%'.
            std::memcpy(buffer + have + 1, name, add + 1);
        }
        std::free(name);
    }
    *length = static_cast<int>(std::strlen(buffer));
    *status = 0;
}

char* ipaddr_strGet(void** data, uint32_t* size, int* status, Words words)
{
    char* text = new_text(kIpAddrText, status);
    if (text == nullptr)
        return nullptr;
    // ipaddr_strBufGet reads this as the capacity, so it must be the allocated size and not 0 as
    // in the other string getters.
    int length = kIpAddrText;
    ipaddr_strBufGet(data, size, status, text, &length, words);
    // The helper can still fail, for instance on an unset family, and the text must then be freed
    // here because the caller receives NULL.
    if (*status != 0) {
        std::free(text);
        return nullptr;
    }
    return text;
}

} // namespace

extern "C" {

// In these lists the first entry doubles as the initial value and the final nullptr ends the
// search in enum_set, so reordering a list can change defaults and dropping the nullptr would let
// the loop run past the end.
const char* const OffOnEnum[] = {"off", "on", nullptr};
const char* const FalseTrueEnum[] = {"false", "true", nullptr};
const char* const CompressionEnum[] = {"min", "low", "medium", "high", "very high", nullptr};
const char* const WeekdaysEnum[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", nullptr};
const char* const HighLowEnum[] = {"low", "high", nullptr};
const char* const YesNoEnum[] = {"no", "yes", nullptr};
const char* const RemoveEnum[] = {"no", "used", "stored", "number", "previous", "time", nullptr};
const char* const ResolutionEnum[] = {"640x480", "320x240", "160x120", nullptr};

// Enumerations share one set of functions and differ in name and word list. The list reaches those
// functions as their last argument, taken from enumValues.
#define VT_ENUM_ROW(typeName, words)                                                               \
    {                                                                                              \
        enum_init, typeName, nullptr, enum_set, enum_strSet, text_strBufGet, text_strGet, words    \
    }

const CustomScalarType customScalarTypes[CUSTOM_SCALAR_TYPE_COUNT] = {
    {string_init, "string", nullptr, string_set, string_strSet, text_strBufGet, text_strGet,
     nullptr},
    {zero_init<4>, "int", nullptr, fixed_set<4>, int_strSet, printed_strBufGet<kIntText, int_print>,
     printed_strGet<kIntText, int_print>, nullptr},
    {zero_init<4>, "ip", nullptr, fixed_set<4>, octets_strSet<4, 10, '.'>,
     printed_strBufGet<kIpText, ip_print>, printed_strGet<kIpText, ip_print>, nullptr},
    {zero_init<6>, "eth_addr", nullptr, fixed_set<6>, octets_strSet<6, 16, ':'>,
     printed_strBufGet<kEthText, eth_print>, printed_strGet<kEthText, eth_print>, nullptr},
    VT_ENUM_ROW("cenum_on_off", OffOnEnum),
    VT_ENUM_ROW("cenum_true_false", FalseTrueEnum),
    VT_ENUM_ROW("compression", CompressionEnum),
    VT_ENUM_ROW("weekdays", WeekdaysEnum),
    VT_ENUM_ROW("high_low", HighLowEnum),
    VT_ENUM_ROW("yes_no", YesNoEnum),
    VT_ENUM_ROW("remove", RemoveEnum),
    VT_ENUM_ROW("resolution", ResolutionEnum),
    {zero_init<sizeof(IpAddrValue)>, "ipaddr", nullptr, fixed_set<sizeof(IpAddrValue)>,
     ipaddr_strSet, ipaddr_strBufGet, ipaddr_strGet, nullptr},
};

#undef VT_ENUM_ROW

} // extern "C"

namespace {

// Must be asked before row_of, which dereferences the scalar without a NULL test.
bool is_custom(const Scalar* s)
{
    return s != nullptr && s->kind == SCALAR_CUSTOM;
}

// The row of a custom scalar, or NULL when its index lies outside the table.
const CustomScalarType* row_of(const Scalar* s)
{
    if (s->typeIndex < 0 || s->typeIndex >= CUSTOM_SCALAR_TYPE_COUNT)
        return nullptr;
    return &customScalarTypes[s->typeIndex];
}

} // namespace

extern "C" {

// The scalar's kind must already be SCALAR_CUSTOM, and data must be NULL or a heap block, since
// the row's init frees it. Initializing again, even as another type, therefore replaces the old
// value.
void scalar_init(Scalar* scalar, int typeIndex, int* status)
{
    if (!is_custom(scalar) || typeIndex < 0 || typeIndex >= CUSTOM_SCALAR_TYPE_COUNT) {
        *status = -1;
        return;
    }
    const CustomScalarType& row = customScalarTypes[typeIndex];
    row.init(&scalar->data, &scalar->size, status, row.enumValues);
    // Recorded even if the init ran out of memory; data is then NULL and size 0, which
    // scalar_destroy can handle.
    scalar->typeIndex = typeIndex;
}

void scalar_initByTypename(Scalar* scalar, const char* typeName, int* status)
{
    *status = -1;
    if (typeName == nullptr)
        return;
    for (int i = 0; i < CUSTOM_SCALAR_TYPE_COUNT; ++i) {
        // Names must match exactly, including case. An unknown name leaves the scalar untouched
        // and the status at -1.
        if (std::strcmp(customScalarTypes[i].name, typeName) == 0) {
            scalar_init(scalar, i, status);
            return;
        }
    }
}

// Releases the value but not the Scalar itself. The data field keeps its old address, so it must
// be reset before the scalar is initialized or destroyed again.
void scalar_destroy(Scalar* scalar)
{
    if (!is_custom(scalar))
        return;
    const CustomScalarType* row = row_of(scalar);
    // An index outside the table still ends in free, so the block is released even when no row can
    // be found.
    if (row != nullptr && row->destroy != nullptr)
        row->destroy(&scalar->data, &scalar->size, row->enumValues);
    else
        std::free(scalar->data);
}

void scalar_set(Scalar* scalar, const void* bytes, uint32_t count, int* status)
{
    // Testing the kind first keeps row_of from seeing NULL, and folds a wrong kind and a bad index
    // into one NULL row.
    const CustomScalarType* row = is_custom(scalar) ? row_of(scalar) : nullptr;
    if (row == nullptr || row->set == nullptr) {
        *status = -1;
        return;
    }
    row->set(&scalar->data, &scalar->size, bytes, count, status, row->enumValues);
}

void scalar_strSet(Scalar* scalar, const char* text, int* status)
{
    const CustomScalarType* row = is_custom(scalar) ? row_of(scalar) : nullptr;
    if (row == nullptr || row->strSet == nullptr) {
        *status = -1;
        return;
    }
    row->strSet(&scalar->data, &scalar->size, text, status, row->enumValues);
}

void scalar_strBufGet(Scalar* scalar, int* status, char* buffer, int* length)
{
    const CustomScalarType* row = is_custom(scalar) ? row_of(scalar) : nullptr;
    // The length pointer is checked here because the row functions read it at once; a NULL buffer
    // is left to them.
    if (row == nullptr || row->strBufGet == nullptr || length == nullptr) {
        *status = -1;
        return;
    }
    row->strBufGet(&scalar->data, &scalar->size, status, buffer, length, row->enumValues);
}

// On success the caller owns the text and releases it with free; on failure the result is NULL and
// the status is nonzero.
char* scalar_strGet(Scalar* scalar, int* status)
{
    const CustomScalarType* row = is_custom(scalar) ? row_of(scalar) : nullptr;
    if (row == nullptr || row->strGet == nullptr) {
        *status = -1;
        return nullptr;
    }
    return row->strGet(&scalar->data, &scalar->size, status, row->enumValues);
}

// The name belongs to the static table and must not be freed. NULL means the scalar is missing,
// not custom, or has an index outside the table.
const char* scalar_getName(const Scalar* scalar)
{
    const CustomScalarType* row = is_custom(scalar) ? row_of(scalar) : nullptr;
    return row != nullptr ? row->name : nullptr;
}

} // extern "C"
