// The data tree: building, walking, deleting, copying, printing and releasing nodes, the custom
// scalar bridge, and every way misuse ends the process.
#include "tree_helpers.h"

#include "harness/sandbox.h"
#include "harness/syslog_capture.h"

#include <gtest/gtest.h>

#include <random>
#include <syslog.h>

using namespace vt::test;
using vt::harness::SyslogCapture;

namespace {

// Walks a node through its one change of kind: it starts as DATA_NONE, takes a type from one
// initializer, and keeps it from then on.
TEST(Tree, FreshNodeIsNoneAndEachInitializerTypesItOnce)
{
    Tree n(legacy_drep_createData());
    EXPECT_EQ(n->kind, DATA_NONE);
    EXPECT_STREQ(legacy_drep_getDatatypeName(n.get()), "NONE");

    Tree h(legacy_drep_createData()), l(legacy_drep_createData()), s(legacy_drep_createData()),
        i(legacy_drep_createData()), c(legacy_drep_createData());
    EXPECT_EQ(legacy_drep_initializeHash(h.get()), 0);
    EXPECT_STREQ(legacy_drep_getDatatypeName(h.get()), "HASH");
    EXPECT_EQ(legacy_drep_initializeList(l.get()), 0);
    EXPECT_STREQ(legacy_drep_getDatatypeName(l.get()), "LIST");
    EXPECT_EQ(legacy_drep_initializeScalar(s.get(), SCALAR_STRING, nullptr), 0);
    // Plain scalars are named in capitals and custom ones by their type name, so "STRING" and
    // "string" are two different things in the dump of types.
    EXPECT_STREQ(legacy_drep_getDatatypeName(s.get()), "STRING");
    EXPECT_EQ(legacy_drep_initializeScalar(i.get(), SCALAR_INT, nullptr), 0);
    EXPECT_STREQ(legacy_drep_getDatatypeName(i.get()), "INT");
    EXPECT_EQ(legacy_drep_initializeScalar(c.get(), SCALAR_CUSTOM, "weekdays"), 0);
    EXPECT_STREQ(legacy_drep_getDatatypeName(c.get()), "weekdays");
    EXPECT_EQ(c->customFlag, 0);

    // Typed nodes refuse a second initialization and stay as they were.
    EXPECT_EQ(legacy_drep_initializeHash(l.get()), -1);
    EXPECT_EQ(l->kind, DATA_LIST);
    EXPECT_EQ(legacy_drep_initializeHash(nullptr), -1);
    EXPECT_EQ(legacy_drep_initializeScalar(h.get(), SCALAR_INT, nullptr), -1);
    EXPECT_EQ(legacy_drep_initializeScalar(nullptr, SCALAR_INT, nullptr), -1);
    EXPECT_EQ(h->kind, DATA_HASH);
}

TEST(Tree, UnknownCustomTypeLeavesTheNodeEmptyAndReusable)
{
    Tree n(legacy_drep_createData());
    // The capital names are those reported for plain scalars, and they are not custom type names.
    // A failed try has to leave the node at DATA_NONE, or the next one on the same node would be
    // refused.
    for (const char* name : {"INT", "STRING", "Weekdays", ""}) {
        EXPECT_EQ(legacy_drep_initializeScalar(n.get(), SCALAR_CUSTOM, name), -1) << name;
        EXPECT_EQ(n->kind, DATA_NONE);
        EXPECT_STREQ(legacy_drep_getDatatypeName(n.get()), "NONE");
    }
    EXPECT_EQ(legacy_drep_initializeScalar(n.get(), SCALAR_CUSTOM, nullptr), -1);
    // The same node is used once more, after five failures, to show that none of them left
    // anything behind.
    EXPECT_EQ(legacy_drep_initializeScalar(n.get(), SCALAR_CUSTOM, "int"), 0);
    EXPECT_STREQ(legacy_drep_getDatatypeName(n.get()), "int");
}

TEST(Tree, PlainScalarsHoldTheirValueAndRefuseTheOtherKind)
{
    Tree i(legacy_drep_createData()), s(legacy_drep_createData());
    legacy_drep_initializeScalar(i.get(), SCALAR_INT, nullptr);
    legacy_drep_initializeScalar(s.get(), SCALAR_STRING, nullptr);
    // Before the first assignment an int reads as 0 and, further down, a string as NULL.
    EXPECT_EQ(legacy_drep_getInt(i.get()), 0);
    EXPECT_EQ(legacy_drep_assignInt(i.get(), -42), 0);
    EXPECT_EQ(legacy_drep_getInt(i.get()), -42);
    EXPECT_EQ(legacy_drep_getString(s.get()), nullptr);
    EXPECT_EQ(legacy_drep_assignString(s.get(), "first"), 0);
    EXPECT_STREQ(legacy_drep_getString(s.get()), "first");
    EXPECT_EQ(legacy_drep_assignString(s.get(), "a much longer second value"), 0);
    EXPECT_STREQ(legacy_drep_getString(s.get()), "a much longer second value");
    // Its own text, assigned again.
    EXPECT_EQ(legacy_drep_assignString(s.get(), legacy_drep_getString(s.get()) + 2), 0);
    EXPECT_STREQ(legacy_drep_getString(s.get()), "much longer second value");

    EXPECT_EQ(legacy_drep_assignInt(s.get(), 1), -1);
    EXPECT_EQ(legacy_drep_assignString(i.get(), "x"), -1);
    // A read of the wrong kind gives 0 or NULL without any error, so a caller who needs to tell
    // that from a real 0 must check the kind first.
    EXPECT_EQ(legacy_drep_getInt(s.get()), 0);
    EXPECT_EQ(legacy_drep_getString(i.get()), nullptr);
    // A custom "int" is not SCALAR_INT: the plain accessors refuse it although its text is "5".
    Tree c(custom("int", "5"));
    EXPECT_EQ(legacy_drep_assignInt(c.get(), 1), -1);
    EXPECT_EQ(legacy_drep_getInt(c.get()), 0);
    EXPECT_EQ(legacy_drep_getString(c.get()), nullptr);
    EXPECT_EQ(legacy_drep_assignInt(nullptr, 1), -1);
    EXPECT_EQ(legacy_drep_getInt(nullptr), 0);
}

TEST(Tree, CustomScalarTextAndFlag)
{
    Tree c(custom("weekdays", nullptr));
    EXPECT_EQ(text_of(c.get()), "Sun");
    // The flag travels by pointer so that null can mean "leave it alone". Its value is copied into
    // the node's customFlag.
    const char flag = 7;
    EXPECT_EQ(legacy_drep_assignStringToCustom(c.get(), "Tue", &flag), 0);
    char got = 0;
    char* t = legacy_drep_getStringFromCustom(c.get(), &got);
    EXPECT_STREQ(t, "Tue");
    EXPECT_EQ(got, 7);
    std::free(t);
    // A refused text keeps value and flag.
    const char other = 9;
    EXPECT_EQ(legacy_drep_assignStringToCustom(c.get(), "tue", &other), -1);
    EXPECT_EQ(text_of(c.get()), "Tue");
    EXPECT_EQ(c->customFlag, 7);
    // Without a flag pointer the flag stays.
    EXPECT_EQ(legacy_drep_assignStringToCustom(c.get(), "Wed", nullptr), 0);
    EXPECT_EQ(c->customFlag, 7);

    Tree h(hash());
    // 55 must survive the call below: on a node that is no scalar the flag is not written.
    got = 55;
    EXPECT_EQ(legacy_drep_getStringFromCustom(h.get(), &got), nullptr);
    EXPECT_EQ(got, 55);
    EXPECT_EQ(legacy_drep_assignStringToCustom(h.get(), "x", nullptr), -1);
    // A hash is refused with -1, even with no buffer at all.
    EXPECT_EQ(legacy_drep_getStringFromCustomToBuf(h.get(), nullptr, 0), -1);
}

TEST(Tree, CustomTextIntoABufferReportsTheTypesLength)
{
    // One return value carries both outcomes: zero or more is the length, a negative number the
    // status. The types count differently: "abc" and "yes" include the closing zero and give 4,
    // while int, ip, eth_addr and ipaddr leave it out, so "7" gives 1. A size of -1 counts as too
    // small.
    struct Row {
        const char* type;
        const char* text;
        int size;
        int result;
    } rows[] = {
        {"int", "7", 12, 1},
        {"int", "7", 11, -2},
        {"string", "abc", 4, 4},
        {"string", "abc", 3, -2},
        {"eth_addr", "1:2:3:4:5:6", 18, 17},
        {"ip", "1.2.3.4", 16, 7},
        {"yes_no", "yes", 4, 4},
        {"ipaddr", "::1", 46, 3},
        {"int", "7", -1, -2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.type) + " " + std::to_string(row.size));
        Tree c(custom(row.type, row.text));
        std::vector<char> buf(64, '#');
        EXPECT_EQ(legacy_drep_getStringFromCustomToBuf(c.get(), buf.data(), row.size), row.result);
        // Just the eth_addr row prints differently from its input, since each byte is padded to
        // two digits. The test on the first letters picks that row.
        if (row.result >= 0)
            EXPECT_STREQ(buf.data(),
                         row.text[0] == '1' && row.type[0] == 'e' ? "01:02:03:04:05:06" : row.text);
        else
            EXPECT_EQ(buf[0], '#');
    }
}

// Follows one hash through inserting, replacing, walking and deleting. The hash owns what is set
// into it, so the test frees no value itself.
TEST(Tree, HashKeepsInsertionOrderAndReplacesInPlace)
{
    Tree h(hash());
    EXPECT_NE(legacy_drep_setHashValue(h.get(), custom("int", "1"), "a"), nullptr);
    legacy_drep_setHashValue(h.get(), custom("int", "2"), "B");
    legacy_drep_setHashValue(h.get(), custom("int", "3"), "b"); // case matters
    Data* replacement = custom("string", "x");
    // Replacing releases the old node "1" and keeps the place of the key, which is why "a" still
    // comes first in the walk below. The return value is the node now stored.
    EXPECT_EQ(legacy_drep_setHashValue(h.get(), replacement, "a"), replacement);
    // The same node again changes nothing (and must not release it).
    EXPECT_EQ(legacy_drep_setHashValue(h.get(), replacement, "a"), replacement);

    std::vector<std::string> seen;
    // The walk starts with a null previous value and hands each result back in. key points at the
    // name belonging to the returned value, and must not be freed.
    const char* key = nullptr;
    for (Data* v = legacy_drep_getNextToInHash(h.get(), nullptr, &key); v != nullptr;
         v = legacy_drep_getNextToInHash(h.get(), v, &key))
        seen.push_back(std::string(key) + "=" + text_of(v));
    EXPECT_EQ(seen, (std::vector<std::string>{"a=x", "B=2", "b=3"}));

    EXPECT_EQ(legacy_drep_getHashValue(h.get(), "a"), replacement);
    EXPECT_EQ(text_of(legacy_drep_getHashValue(h.get(), "b")), "3");
    EXPECT_EQ(legacy_drep_getHashValue(h.get(), "c"), nullptr);
    EXPECT_EQ(legacy_drep_getHashValue(h.get(), nullptr), nullptr);
    // A null node gives null, whereas a node of another kind ends the process.
    EXPECT_EQ(legacy_drep_getHashValue(nullptr, "a"), nullptr);

    EXPECT_EQ(legacy_drep_deleteHashValue(h.get(), "B"), 0);
    // Deleting a key that is not there counts as success, so callers need not look it up first.
    EXPECT_EQ(legacy_drep_deleteHashValue(h.get(), "nothere"), 0);
    EXPECT_EQ(legacy_drep_getHashValue(h.get(), "B"), nullptr);
    Data* first = legacy_drep_getNextToInHash(h.get(), nullptr, &key);
    EXPECT_STREQ(key, "a");
    // With "B" gone, "a" has to lead straight to "b".
    EXPECT_EQ(text_of(legacy_drep_getNextToInHash(h.get(), first, &key)), "3");
    EXPECT_STREQ(key, "b");
}

TEST(Tree, HashOperationsOnOtherNodesReportInsteadOfEnding)
{
    Tree l(list()), s(custom("int", "1"));
    // Ownership passes to the hash only when setHashValue succeeds. Both calls below fail, so this
    // node still has to be released by hand.
    Data* value = custom("int", "2");
    EXPECT_EQ(legacy_drep_setHashValue(l.get(), value, "k"), nullptr);
    EXPECT_EQ(legacy_drep_setHashValue(nullptr, value, "k"), nullptr);
    legacy_drep_recursiveClearData(value); // still ours
    // The node's kind is what is refused here, not the absent key, which would have given 0.
    EXPECT_EQ(legacy_drep_deleteHashValue(s.get(), "k"), -1);
    EXPECT_EQ(legacy_drep_deleteHashValue(nullptr, "k"), -1);

    Tree h(hash());
    const char* key = "untouched";
    // An empty hash has no first value, and the key pointer must stay as the caller set it.
    EXPECT_EQ(legacy_drep_getNextToInHash(h.get(), nullptr, &key), nullptr);
    EXPECT_STREQ(key, "untouched");
    // This value is not in the hash, so it has no successor. The call must report that rather than
    // begin again at the head.
    Tree stranger(custom("int", "9"));
    legacy_drep_setHashValue(h.get(), custom("int", "1"), "k");
    EXPECT_EQ(legacy_drep_getNextToInHash(h.get(), stranger.get(), &key), nullptr);
    EXPECT_STREQ(key, "untouched");
}

// Deletes at the tail, the head and down to empty, the places where a list's end pointers need
// updating.
TEST(Tree, ListAppendsWalksAndDeletesByIdentity)
{
    Tree l(list());
    EXPECT_EQ(legacy_drep_getFirstOfList(l.get()), nullptr);
    // On an empty list, asking for the start through a null previous item gives null as well.
    EXPECT_EQ(legacy_drep_getNextToInList(l.get(), nullptr), nullptr);
    Data* a = custom("int", "1");
    Data* b = custom("int", "2");
    Data* c = custom("int", "3");
    for (Data* d : {a, b, c})
        EXPECT_EQ(legacy_drep_addToList(l.get(), d), 0);
    EXPECT_EQ(legacy_drep_getFirstOfList(l.get()), a);
    EXPECT_EQ(legacy_drep_getNextToInList(l.get(), nullptr), a);
    EXPECT_EQ(legacy_drep_getNextToInList(l.get(), a), b);
    EXPECT_EQ(legacy_drep_getNextToInList(l.get(), c), nullptr);
    // It has the same text as a, but the list compares node addresses, so it is not found.
    // Deleting it reports 0 and leaves it alive, still owned by this Tree.
    Tree stranger(custom("int", "1"));
    EXPECT_EQ(legacy_drep_getNextToInList(l.get(), stranger.get()), nullptr);
    EXPECT_EQ(legacy_drep_deleteListItem(l.get(), stranger.get()), 0);

    EXPECT_EQ(legacy_drep_deleteListItem(l.get(), c), 0); // the tail
    Data* d = custom("int", "4");
    legacy_drep_addToList(l.get(), d);
    // The append after a deleted tail must attach behind b. If the list still remembered c as its
    // end, the new node would be linked to released memory.
    EXPECT_EQ(legacy_drep_getNextToInList(l.get(), b), d);
    EXPECT_EQ(legacy_drep_deleteListItem(l.get(), a), 0); // the head
    EXPECT_EQ(legacy_drep_getFirstOfList(l.get()), b);
    EXPECT_EQ(legacy_drep_deleteListItem(l.get(), b), 0);
    EXPECT_EQ(legacy_drep_deleteListItem(l.get(), d), 0);
    EXPECT_EQ(legacy_drep_getFirstOfList(l.get()), nullptr);
    Data* e = custom("int", "5");
    legacy_drep_addToList(l.get(), e);
    // After the list has been emptied, an append must set the head again, not just the tail.
    EXPECT_EQ(legacy_drep_getFirstOfList(l.get()), e);
    EXPECT_EQ(legacy_drep_getNextToInList(l.get(), e), nullptr);
}

// A plain model of the containers answers every walk step from the head; the library must give
// the same answers whatever was handed out, deleted, replaced or appended before.
TEST(Tree, WalksGiveTheSameAnswersAsAWalkFromTheHead)
{
    // The fixed seed gives the same sequence on each run, so the step number in a failure message
    // is enough to repeat it.
    std::mt19937 rng(7);
    Tree h(hash()), l(list());
    // The vectors mirror container order and only borrow the nodes, which belong to h and l. An
    // entry has to go as soon as the library releases its node.
    std::vector<std::pair<std::string, Data*>> hmodel;
    std::vector<Data*> lmodel;
    // Nodes that never enter a container, used as previous values that cannot be found.
    std::vector<Tree> strangers;
    for (int i = 0; i < 3; ++i)
        strangers.emplace_back(custom("int", "0"));
    // Chooses the previous value for a walk step: null one time in ten, a stranger one time in
    // ten, otherwise a current member. An empty container always gives null.
    auto pick_prev = [&](const std::vector<Data*>& in) -> const Data* {
        int r = static_cast<int>(rng() % 10);
        if (r == 0 || in.empty())
            return nullptr;
        if (r == 1)
            return strangers[rng() % strangers.size()].get();
        return in[rng() % in.size()];
    };
    for (int step = 0; step < 20000; ++step) {
        // 0 sets a key, 1 deletes one, 2 appends, 3 deletes a list item, 4 and 5 step through the
        // hash, 6 and 7 through the list. A 3 drawn while the list is empty falls through to a
        // hash step.
        const int op = static_cast<int>(rng() % 8);
        // With just 40 names, sets often hit an existing key and deletes often find one, so
        // replacing and unlinking are well exercised.
        const std::string key = "k" + std::to_string(rng() % 40);
        if (op == 0) {
            Data* v = custom("int", "1");
            legacy_drep_setHashValue(h.get(), v, key.c_str());
            bool found = false;
            for (auto& [k, d] : hmodel)
                if (k == key) {
                    // The entry keeps its place and takes the new pointer, as the library replaces
                    // in place. The old pointer is dead from here on.
                    d = v;
                    found = true;
                }
            if (!found)
                hmodel.emplace_back(key, v);
        } else if (op == 1) {
            legacy_drep_deleteHashValue(h.get(), key.c_str());
            for (auto it = hmodel.begin(); it != hmodel.end(); ++it)
                if (it->first == key) {
                    hmodel.erase(it);
                    break;
                }
        } else if (op == 2) {
            Data* v = custom("int", "2");
            legacy_drep_addToList(l.get(), v);
            lmodel.push_back(v);
        } else if (op == 3 && !lmodel.empty()) {
            size_t at = rng() % lmodel.size();
            // The model still supplies the pointer for this call, so its own entry is erased
            // afterwards.
            legacy_drep_deleteListItem(l.get(), lmodel[at]);
            lmodel.erase(lmodel.begin() + static_cast<long>(at));
        } else if (op < 6) {
            std::vector<Data*> values;
            for (auto& kv : hmodel)
                values.push_back(kv.second);
            const Data* prev = pick_prev(values);
            const Data* expected = nullptr;
            // The same word is put into got_key before the call. If there is no next value, both
            // must still read "unset", which shows that the key pointer was not touched.
            std::string expected_key = "unset";
            if (prev == nullptr) {
                if (!hmodel.empty()) {
                    expected = hmodel[0].second;
                    expected_key = hmodel[0].first;
                }
            } else {
                // A stranger matches no entry and the last entry has no successor; in both cases
                // the expected answer stays null.
                for (size_t i = 0; i < hmodel.size(); ++i)
                    if (hmodel[i].second == prev && i + 1 < hmodel.size()) {
                        expected = hmodel[i + 1].second;
                        expected_key = hmodel[i + 1].first;
                    }
            }
            const char* got_key = "unset";
            // ASSERT stops at the first mismatch, because model and library would disagree on
            // later steps too.
            ASSERT_EQ(legacy_drep_getNextToInHash(h.get(), prev, &got_key), expected) << step;
            ASSERT_EQ(std::string(got_key), expected_key) << step;
        } else {
            const Data* prev = pick_prev(lmodel);
            const Data* expected = nullptr;
            if (prev == nullptr)
                expected = lmodel.empty() ? nullptr : lmodel[0];
            else
                for (size_t i = 0; i + 1 < lmodel.size(); ++i)
                    if (lmodel[i] == prev)
                        expected = lmodel[i + 1];
            // A null previous value asks for the same node as getFirstOfList, so about a quarter
            // of those steps go through that function instead.
            if (rng() % 4 == 0 && prev == nullptr)
                ASSERT_EQ(legacy_drep_getFirstOfList(l.get()), expected) << step;
            else
                ASSERT_EQ(legacy_drep_getNextToInList(l.get(), prev), expected) << step;
        }
    }
}

TEST(Tree, ResetReplacesTheTreeInTheHandle)
{
    // A null handle must be accepted without effect.
    legacy_drep_resetData(nullptr);
    Data* h = hash();
    legacy_drep_setHashValue(h, custom("string", "x"), "k");
    Data* handle = h;
    legacy_drep_resetData(&handle);
    // h is released by now, so only handle may be used. The new address is not compared with the
    // old one, since the allocator may hand out the same memory again.
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->kind, DATA_NONE);
    legacy_drep_recursiveClearData(handle);
    // Releasing null does nothing, which lets cleanup code skip the check.
    legacy_drep_recursiveClearData(nullptr);
}

TEST(Tree, CopyIsDeepWithTheSameOrderTextsAndFlags)
{
    Tree h(hash());
    Data* v = custom("eth_addr", "0:1a:2:3:4:5");
    const char flag = 3;
    // The second assignment stores the flag along with the new text, whose last byte is 6; the
    // check at the end relies on that text.
    legacy_drep_assignStringToCustom(v, "0:1a:2:3:4:6", &flag);
    legacy_drep_setHashValue(h.get(), v, "z");
    Data* l = list();
    legacy_drep_addToList(l, custom("compression", "very high"));
    // The list mixes a scalar, an untyped node and an empty hash, so the copy meets each kind at
    // depth. Plain int and string scalars are absent because copying them ends the process.
    legacy_drep_addToList(l, legacy_drep_createData());
    legacy_drep_addToList(l, hash());
    legacy_drep_setHashValue(h.get(), l, "a");
    legacy_drep_setHashValue(h.get(), custom("ipaddr", "fe80::2"), "m");

    Tree copy(legacy_drep_copyData(h.get()));
    std::string why;
    // same_tree walks both trees in step and compares content, not addresses. why then names the
    // first difference in the failure message.
    EXPECT_TRUE(same_tree(h.get(), copy.get(), &why)) << why;
    // Equal content is not enough: the copy has to own different nodes, or releasing both trees
    // would free them twice.
    EXPECT_NE(legacy_drep_getHashValue(copy.get(), "z"), v);
    EXPECT_EQ(legacy_drep_getHashValue(copy.get(), "z")->customFlag, 3);
    // Changing the copy leaves the original.
    legacy_drep_assignStringToCustom(legacy_drep_getHashValue(copy.get(), "z"), "ff:ff:ff:ff:ff:ff",
                                     nullptr);
    EXPECT_EQ(text_of(v), "00:1a:02:03:04:06");
    EXPECT_EQ(legacy_drep_copyData(nullptr), nullptr);
}

TEST(Tree, PrintsTheDocumentedDump)
{
    Tree h(hash());
    legacy_drep_setHashValue(h.get(), custom("string", "abc"), "name");
    Data* ports = list();
    legacy_drep_addToList(ports, custom("int", "80"));
    legacy_drep_addToList(ports, custom("int", "443"));
    legacy_drep_setHashValue(h.get(), ports, "ports");
    // Each level is indented by two more blanks, and every hash entry is followed by an empty
    // line, while list items are not. Keys stand in quotes; custom texts do not.
    EXPECT_EQ(stdout_of([&] { legacy_drep_recursivePrintData(h.get()); }),
              "DATA_HASH:\n"
              "  key: 'name'\n"
              "    DATA_SCALAR->SCALAR_CUSTOM: abc\n"
              "\n"
              "  key: 'ports'\n"
              "    DATA_LIST:\n"
              "      DATA_SCALAR->SCALAR_CUSTOM: 80\n"
              "      DATA_SCALAR->SCALAR_CUSTOM: 443\n"
              "\n");

    // An ipaddr without a value prints as "(no value)". Printing must therefore not go through
    // getStringFromCustom, which ends the process for it.
    Tree none(legacy_drep_createData()), eh(hash()), el(list()), i(legacy_drep_createData()),
        s(legacy_drep_createData()), unset(custom("ipaddr", nullptr));
    legacy_drep_initializeScalar(i.get(), SCALAR_INT, nullptr);
    legacy_drep_assignInt(i.get(), -3);
    legacy_drep_initializeScalar(s.get(), SCALAR_STRING, nullptr);
    legacy_drep_assignString(s.get(), "it's");
    // The rows borrow the nodes; the Tree objects above keep them alive through the loop. The last
    // row is a null tree, which prints nothing.
    struct Row {
        const Data* node;
        const char* out;
    } rows[] = {
        {none.get(), "DATA_NONE\n"},
        {eh.get(), "DATA_HASH:\n"},
        {el.get(), "DATA_LIST:\n"},
        {i.get(), "DATA_SCALAR->SCALAR_INT: -3\n"},
        {s.get(), "DATA_SCALAR->SCALAR_STRING: 'it's'\n"},
        {unset.get(), "DATA_SCALAR->SCALAR_CUSTOM: (no value)\n"},
        {nullptr, ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(stdout_of([&] { legacy_drep_recursivePrintData(row.node); }), row.out);
}

// ---- fatal paths: exit status 1, the message and the trailer at error priority ----

void expect_fatal_logged(const std::string& message)
{
    auto& cap = SyslogCapture::get();
    // The trailer is the second message, so once it has arrived the first one has too. ASSERT ends
    // the helper when it never comes.
    ASSERT_TRUE(cap.wait_for("Last error fatal. Exit."));
    cap.sync();
    auto entries = cap.entries();
    // Exactly two entries, message first. The check also protects the indexing below.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, message);
    EXPECT_EQ(entries[0].priority, LOG_ERR);
    EXPECT_EQ(entries[1].text, "Last error fatal. Exit.");
    EXPECT_EQ(entries[1].priority, LOG_ERR);
}

// The action is a plain function pointer, so each lambda must capture nothing and build its own
// nodes.
struct FatalCase {
    const char* message;
    void (*action)();
};

// Each action has to reach exit status 1. Nothing is released in them, because the process ends
// inside the call.
const FatalCase kFatalCases[] = {
    {"legacy_drep_initializeList: Datatype was not DATA_NONE!",
     [] { legacy_drep_initializeList(hash()); }},
    {"Strange kind of scalar!",
     [] { legacy_drep_initializeScalar(legacy_drep_createData(), 4, "int"); }},
    {"Strange kind of scalar!",
     [] { legacy_drep_initializeScalar(legacy_drep_createData(), SCALAR_NONE, nullptr); }},
    {"Scalar was not a custom!",
     [] {
         // A plain scalar is fatal here, while a hash passed to the same function is answered with
         // -1.
         Data* d = legacy_drep_createData();
         legacy_drep_initializeScalar(d, SCALAR_INT, nullptr);
         legacy_drep_assignStringToCustom(d, "1", nullptr);
     }},
    {"Scalar was not a custom!",
     [] {
         Data* d = legacy_drep_createData();
         legacy_drep_initializeScalar(d, SCALAR_STRING, nullptr);
         legacy_drep_getStringFromCustom(d, nullptr);
     }},
    {"Scalar was not a custom!",
     [] {
         Data* d = legacy_drep_createData();
         legacy_drep_initializeScalar(d, SCALAR_INT, nullptr);
         char buf[16];
         legacy_drep_getStringFromCustomToBuf(d, buf, 16);
     }},
    {"Failed to get string from custom.",
     [] { legacy_drep_getStringFromCustom(custom("ipaddr", nullptr), nullptr); }},
    {"Failed to get string from custom.",
     [] {
         char buf[64];
         // A large enough buffer does not help: an ipaddr without a value has no text to copy.
         legacy_drep_getStringFromCustomToBuf(custom("ipaddr", nullptr), buf, 64);
     }},
    {"Failed to get string from custom.",
     [] {
         // The encoder needs the text of each custom scalar, so one without a value deep in the
         // list ends the whole encoding. There is no partial result.
         Data* l = list();
         legacy_drep_addToList(l, custom("ipaddr", nullptr));
         uint32_t n = 0;
         legacy_drep_getBytesFromData(l, &n);
     }},
    {"Not hash in legacy_drep_getHashValue!", [] { legacy_drep_getHashValue(list(), "k"); }},
    {"legacy_drep_getNextToInHash: Datatype was not DATA_HASH!",
     [] { legacy_drep_getNextToInHash(list(), nullptr, nullptr); }},
    {"legacy_drep_getNextToInHash: Datatype was not DATA_HASH!",
     [] { legacy_drep_getNextToInHash(nullptr, nullptr, nullptr); }},
    {"legacy_drep_addToList: Datatype was not DATA_LIST!",
     [] { legacy_drep_addToList(hash(), legacy_drep_createData()); }},
    {"legacy_drep_getFirstOfList: Datatype was not DATA_LIST!",
     [] { legacy_drep_getFirstOfList(hash()); }},
    {"legacy_drep_getNextToInList: Datatype was not DATA_LIST!",
     [] { legacy_drep_getNextToInList(custom("int", "1"), nullptr); }},
    {"legacy_drep_deleteListItem: Datatype was not DATA_LIST!",
     [] { legacy_drep_deleteListItem(hash(), nullptr); }},
    {"Only SCALAR_CUSTOM supported in help_copyScalar!",
     [] {
         // The hash itself can be copied; the plain int inside it cannot, and the recursion finds
         // it.
         Data* h = hash();
         Data* i = legacy_drep_createData();
         legacy_drep_initializeScalar(i, SCALAR_INT, nullptr);
         legacy_drep_setHashValue(h, i, "k");
         legacy_drep_copyData(h);
     }},
    {"Only SCALAR_CUSTOM supported in help_copyScalar!",
     [] {
         Data* s = legacy_drep_createData();
         legacy_drep_initializeScalar(s, SCALAR_STRING, nullptr);
         legacy_drep_copyData(s);
     }},
    {"Corrupt data in legacy_drep_copyData!",
     [] {
         Data* d = legacy_drep_createData();
         // Written directly into the record, since the valid kinds end at DATA_HASH, which is 3.
         d->kind = 7;
         legacy_drep_copyData(d);
     }},
};

class TreeDeathTest : public testing::TestWithParam<FatalCase> {};

// One death test per case: the child re-runs the body, and nothing before EXPECT_EXIT may wait.
TEST_P(TreeDeathTest, MisuseEndsTheProcessWithTheMessageAndTheTrailer)
{
    // The child's messages are counted in this process afterwards, so entries left by an earlier
    // case would spoil the count of two.
    SyslogCapture::get().clear();
    // The empty pattern accepts whatever the child writes to standard error; the message itself is
    // checked in the log.
    EXPECT_EXIT(GetParam().action(), testing::ExitedWithCode(1), "");
    expect_fatal_logged(GetParam().message);
}

// Each row becomes its own test, so one failing case does not hide the others.
INSTANTIATE_TEST_SUITE_P(Fatal, TreeDeathTest, testing::ValuesIn(kFatalCases));

} // namespace
