// The drep_* names: the same results, side effects and log lines as their legacy_drep_* targets.
#include "tree_helpers.h"

#include "harness/syslog_capture.h"

#include <gtest/gtest.h>

#include <climits>
#include <dlfcn.h>
#include <syslog.h>

using namespace vt::test;
using vt::harness::SyslogCapture;

namespace {

// Builds the same small tree through one family or the other.
struct Family {
    Data* (*createData)();
    int (*initializeHash)(Data*);
    int (*initializeScalar)(Data*, int, const char*);
    int (*initializeList)(Data*);
    int (*assignInt)(Data*, int);
    int (*getInt)(const Data*);
    int (*assignString)(Data*, const char*);
    const char* (*getString)(const Data*);
    int (*assignStringToCustom)(Data*, const char*, const char*);
    // The returned text is heap memory that the caller releases with std::free; the char argument
    // receives the flag stored beside the text.
    char* (*getStringFromCustom)(const Data*, char*);
    int (*getStringFromCustomToBuf)(const Data*, char*, int);
    Data* (*setHashValue)(Data*, Data*, const char*);
    Data* (*getHashValue)(Data*, const char*);
    Data* (*getNextToInHash)(Data*, const Data*, const char**);
    int (*deleteHashValue)(Data*, const char*);
    int (*addToList)(Data*, Data*);
    Data* (*getFirstOfList)(Data*);
    Data* (*getNextToInList)(Data*, const Data*);
    int (*deleteListItem)(Data*, Data*);
    void (*resetData)(Data**);
    void (*recursiveClearData)(Data*);
    Data* (*copyData)(const Data*);
    void (*recursivePrintData)(const Data*);
    const char* (*getDatatypeName)(const Data*);
    int (*verifyIntSetting)(const char*, int*);
    int (*byteToInt)(const unsigned char*, int*);
    // Takes a malloc'd block and may hand back a different one, so the caller must go on with the
    // returned pointer.
    unsigned char* (*intToByte)(int, unsigned char*, int*);
    unsigned char* (*getBytesFromData)(const Data*, uint32_t*);
    // There is no buffer size argument: the lengths inside the bytes decide how much is read, and
    // the second argument receives the number of bytes used.
    Data* (*buildDataFromBytes)(const unsigned char*, uint32_t*);
};

// Pastes the prefix onto each function name and fills Family by position, so the order here must
// match the order of the fields. The compiler rejects a swap of different signatures, but
// initializeHash and initializeList share one signature and could trade places unnoticed.
#define VT_FAMILY(p)                                                                               \
    Family                                                                                         \
    {                                                                                              \
        p##createData, p##initializeHash, p##initializeScalar, p##initializeList, p##assignInt,    \
            p##getInt, p##assignString, p##getString, p##assignStringToCustom,                     \
            p##getStringFromCustom, p##getStringFromCustomToBuf, p##setHashValue, p##getHashValue, \
            p##getNextToInHash, p##deleteHashValue, p##addToList, p##getFirstOfList,               \
            p##getNextToInList, p##deleteListItem, p##resetData, p##recursiveClearData,            \
            p##copyData, p##recursivePrintData, p##getDatatypeName, p##verifyIntSetting,           \
            p##byteToInt, p##intToByte, p##getBytesFromData, p##buildDataFromBytes                 \
    }

const Family kLegacy = VT_FAMILY(legacy_drep_);
const Family kAlias = VT_FAMILY(drep_);

// Runs one script of calls through a family and records every result as text.
std::vector<std::string> script(const Family& f)
{
    // Each rec call adds one entry, and the test below picks entries by index, so a call added or
    // removed in the middle shifts every later index.
    std::vector<std::string> out;
    auto rec = [&](const std::string& s) { out.push_back(s); };
    auto str = [](const char* s) { return std::string(s != nullptr ? s : "<null>"); };

    Data* h = f.createData();
    rec(str(f.getDatatypeName(h)));
    rec(std::to_string(f.initializeHash(h)));
    // The second initialisation of the same node is deliberate: its return code is recorded as
    // well as the first one's.
    rec(std::to_string(f.initializeHash(h)));
    Data* l = f.createData();
    rec(std::to_string(f.initializeList(l)));
    Data* i = f.createData();
    rec(std::to_string(f.initializeScalar(i, SCALAR_INT, nullptr)));
    rec(std::to_string(f.assignInt(i, 41)));
    rec(std::to_string(f.getInt(i)));
    Data* s = f.createData();
    rec(std::to_string(f.initializeScalar(s, SCALAR_STRING, nullptr)));
    rec(std::to_string(f.assignString(s, "txt")));
    rec(str(f.getString(s)));
    Data* c = f.createData();
    rec(std::to_string(f.initializeScalar(c, SCALAR_CUSTOM, "INT")));
    rec(std::to_string(f.initializeScalar(c, SCALAR_CUSTOM, "yes_no")));
    const char flag = 5;
    rec(std::to_string(f.assignStringToCustom(c, "maybe", &flag)));
    rec(std::to_string(f.assignStringToCustom(c, "yes", &flag)));
    char got = 0;
    char* t = f.getStringFromCustom(c, &got);
    rec(str(t) + "/" + std::to_string(got));
    std::free(t);
    char buf[8];
    // The call fills buf before operator+ reads it, so the entry is the return value followed by
    // the text: 4 for "yes" with its terminator, then "yes".
    rec(std::to_string(f.getStringFromCustomToBuf(c, buf, 8)) + buf);
    // Three bytes cannot hold "yes" and its terminator, so just the return value is recorded and
    // buf is not read again.
    rec(std::to_string(f.getStringFromCustomToBuf(c, buf, 3)));
    rec(std::to_string(f.setHashValue(h, c, "c") == c));
    // l is a list, so this is a hash call on the wrong kind of node. The script goes on to add i
    // to l, which relies on i still being valid and unattached.
    rec(std::to_string(f.setHashValue(l, i, "x") == nullptr));
    rec(std::to_string(f.addToList(l, i)));
    Data* c2 = f.createData();
    f.initializeScalar(c2, SCALAR_CUSTOM, "ip");
    f.assignStringToCustom(c2, "1.2.3.4", nullptr);
    rec(std::to_string(f.addToList(l, c2)));
    rec(std::to_string(f.getFirstOfList(l) == i));
    rec(std::to_string(f.getNextToInList(l, i) == c2));
    rec(std::to_string(f.getNextToInList(l, c2) == nullptr));
    // From here h holds l, and through it i and c2, which is why the cleanup at the end does not
    // list them.
    rec(std::to_string(f.setHashValue(h, l, "l") == l));
    rec(std::to_string(f.getHashValue(h, "c") == c));
    const char* key = nullptr;
    // The call writes key, so it needs a statement of its own: inside one expression, str(key)
    // could be evaluated before the call.
    const bool next_is_l = f.getNextToInHash(h, c, &key) == l;
    rec(std::to_string(next_is_l) + str(key));
    uint32_t length = 0;
    unsigned char* bytes = f.getBytesFromData(h, &length);
    rec(std::to_string(bytes == nullptr) + "/" + std::to_string(length)); // holds an INT scalar
    // i is released here and must not be used again. With it gone, each scalar left under h has a
    // custom type, and the next encoding succeeds.
    rec(std::to_string(f.deleteListItem(l, i)));
    bytes = f.getBytesFromData(h, &length);
    std::string hexed;
    // The bytes are recorded as decimal numbers, so the comparison of the two families covers the
    // whole encoding and not just its length.
    for (uint32_t k = 0; k < length; ++k)
        hexed += std::to_string(bytes[k]) + " ";
    rec(hexed);
    uint32_t consumed = 0;
    Data* back = f.buildDataFromBytes(bytes, &consumed);
    // The flag 5 set on c is not part of the encoding, so the rebuilt tree has 52 bytes consumed
    // but no flag: "52/0".
    rec(std::to_string(consumed) + "/" + std::to_string(back->customFlag));
    std::free(bytes);
    Data* copy = f.copyData(back);
    rec(std::to_string(same_tree(copy, back)));
    rec(stdout_of([&] { f.recursivePrintData(copy); }));
    rec(std::to_string(f.deleteHashValue(h, "c")));
    // s is a string scalar, so this records the return code for deleting a key from a node that is
    // not a hash.
    rec(std::to_string(f.deleteHashValue(s, "c")));
    rec(std::to_string(f.getHashValue(h, "c") == nullptr));
    // Takes the address of the pointer; copy is still used afterwards, for its type name and in
    // the cleanup.
    f.resetData(&copy);
    rec(str(f.getDatatypeName(copy)));
    int v = 8;
    // 8 lies 3 above the first interval and 2 below the second, so v becomes 10. The result is
    // stored first because v changes during the call.
    const int verified = f.verifyIntSetting("range=1-5,10-20", &v);
    rec(std::to_string(verified) + "/" + std::to_string(v));
    // A two-byte length, low byte first, and then that many characters: here 2 and "-3".
    const unsigned char field[] = {2, 0, '-', '3'};
    int status = 9;
    const int number = f.byteToInt(field, &status);
    rec(std::to_string(number) + "/" + std::to_string(status));
    // A zeroed two-byte block is a valid field of length 0. The four digits of 1234 do not fit in
    // it, so the block has to grow and the returned pointer replaces the old one.
    unsigned char* block = static_cast<unsigned char*>(std::calloc(2, 1));
    block = f.intToByte(1234, block, &status);
    rec(std::string(reinterpret_cast<char*>(block) + 2, block[0]) + "/" + std::to_string(status));
    std::free(block);
    // These four roots cover what is still alive: i and c were deleted above, and l and c2 go with
    // h.
    for (Data* d : {h, s, back, copy})
        f.recursiveClearData(d);
    // Records nothing; both names just have to accept null without crashing.
    f.recursiveClearData(nullptr);
    return out;
}

TEST(DrepAliases, EveryAliasGivesItsTargetsResults)
{
    std::vector<std::string> legacy = script(kLegacy);
    std::vector<std::string> alias = script(kAlias);
    EXPECT_EQ(legacy, alias);
    // A few of the recorded results, so that equal-but-wrong cannot pass.
    ASSERT_EQ(legacy.size(), 40u);
    EXPECT_EQ(legacy[0], "NONE");
    EXPECT_EQ(legacy[6], "41");
    EXPECT_EQ(legacy[14], "yes/5");
    EXPECT_EQ(legacy[15], "4yes");
    EXPECT_EQ(legacy[26], "1l");
    // 8 bytes of hash header, 3 + 15 for key "c" with its yes_no scalar, and 3 + 23 for key "l"
    // with a list of one 15-byte ip scalar make 52.
    EXPECT_EQ(legacy[30], "52/0");
    EXPECT_EQ(legacy[37], "-1/10");
    EXPECT_EQ(legacy[38], "-3/0");
    EXPECT_EQ(legacy[39], "1234/0");
}

TEST(DrepAliases, BothNamesOfEachPairAreExportedAsFunctionsOfTheirOwn)
{
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so the test looks
    // at the copy it is linked with and fails if there is none.
    void* self = dlopen("libvantrel.so.1", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(self, nullptr);
    for (const char* suffix : {"createData",
                               "initializeHash",
                               "initializeScalar",
                               "initializeList",
                               "assignInt",
                               "getInt",
                               "assignString",
                               "getString",
                               "assignStringToCustom",
                               "getStringFromCustom",
                               "getStringFromCustomToBuf",
                               "setHashValue",
                               "getHashValue",
                               "getNextToInHash",
                               "deleteHashValue",
                               "addToList",
                               "getFirstOfList",
                               "getNextToInList",
                               "deleteListItem",
                               "resetData",
                               "recursiveClearData",
                               "copyData",
                               "recursivePrintData",
                               "getDatatypeName",
                               "verifyIntSetting",
                               "byteToInt",
                               "intToByte",
                               "getBytesFromData",
                               "buildDataFromBytes"}) {
        // A macro or an inline wrapper would satisfy the script above but leave no symbol to find,
        // so the names are looked up at run time.
        EXPECT_NE(dlsym(self, (std::string("drep_") + suffix).c_str()), nullptr) << suffix;
        EXPECT_NE(dlsym(self, (std::string("legacy_drep_") + suffix).c_str()), nullptr) << suffix;
    }
    // dlopen raised the library's reference count even with RTLD_NOLOAD; this gives that reference
    // back.
    dlclose(self);
}

TEST(DrepAliases, TheTargetsLogLinesComeThroughTheAlias)
{
    auto& cap = SyslogCapture::get();
    // 6 bytes of lengths, 6 of the name "string" and 65524 of text make 65536, one more than a
    // 16-bit total can hold.
    std::string text(65524, 'x');
    Tree big(custom("string", text.c_str()));
    for (const Family* f : {&kLegacy, &kAlias}) {
        // Clearing inside the loop lets each family be checked for exactly one line of its own.
        cap.clear();
        uint32_t length = 0;
        EXPECT_EQ(f->getBytesFromData(big.get(), &length), nullptr);
        cap.sync();
        auto entries = cap.entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].text, "Length too long in help_scalarToByteString.");
        EXPECT_EQ(entries[0].priority, LOG_ERR);
    }
}

TEST(DrepAliasesDeathTest, FatalPathOfTheTargetThroughTheAlias)
{
    auto& cap = SyslogCapture::get();
    cap.clear();
    // The statement runs in a child process that ends with exit code 1, so the nodes made there
    // need no cleanup. The empty pattern accepts any stderr output, since the message is checked
    // in the syslog.
    EXPECT_EXIT(
        {
            Data* h = drep_createData();
            drep_initializeHash(h);
            drep_addToList(h, drep_createData());
        },
        testing::ExitedWithCode(1), "");
    // The lines come from the child process, so the parent waits for the last of them before it
    // counts entries.
    ASSERT_TRUE(cap.wait_for("Last error fatal. Exit."));
    cap.sync();
    auto entries = cap.entries();
    ASSERT_EQ(entries.size(), 2u);
    // The message names the legacy function although the call used drep_addToList, because the
    // target writes it.
    EXPECT_EQ(entries[0].text, "legacy_drep_addToList: Datatype was not DATA_LIST!");
    EXPECT_EQ(entries[0].priority, LOG_ERR);
    EXPECT_EQ(entries[1].text, "Last error fatal. Exit.");
}

} // namespace
