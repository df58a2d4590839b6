// The mapping model: sharing through the three stores, names and paths, comparisons, the order
// of parameter names and the name iterator.
#include <vantrel/mapping.h>

#include "mapping/internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

using testing::ElementsAreArray;

namespace {

// Record layouts that callers compile against. Every member is a pointer or padded to one, so
// the offsets count pointer words: 8 bytes on LP64 (amd64, arm64), 4 on ILP32 (armhf).
constexpr std::size_t W = sizeof(void*);
// The assertions below are written in units of W, so a target with another pointer width stops
// here first.
static_assert(W == 8 || W == 4);
// The first member is 4 bytes wide and is padded to a full word on LP64, so truevalue sits at byte
// 8 and the record takes 24 bytes. On ILP32 the same expressions give 4 and 12.
static_assert(sizeof(ValueType) == 3 * W && offsetof(ValueType, truevalue) == 1 * W &&
              offsetof(ValueType, falsevalue) == 2 * W);
static_assert(sizeof(DbusInfo) == 3 * W && offsetof(DbusInfo, interface) == 2 * W);
static_assert(sizeof(Method) == 2 * W && offsetof(Method, name) == 1 * W);
static_assert(sizeof(Property) == 4 * W && offsetof(Property, dbus_info) == 1 * W &&
              offsetof(Property, name) == 2 * W && offsetof(Property, cacheable) == 3 * W);
static_assert(sizeof(Option) == 2 * W && offsetof(Option, value) == 1 * W);
// The first two words are pinned only through the offset of legacy_name and the total size.
// Inserting a member anywhere shifts at least the size and breaks the build of this test.
static_assert(sizeof(Mapping) == 7 * W && offsetof(Mapping, legacy_name) == 2 * W &&
              offsetof(Mapping, type) == 3 * W && offsetof(Mapping, property) == 4 * W &&
              offsetof(Mapping, sync_method) == 5 * W &&
              offsetof(Mapping, legacy_options) == 6 * W);
// The three words between create_method (word 2) and list_method (word 6) are held as a block.
// With eleven words the record is 88 bytes on LP64 and 44 on ILP32.
static_assert(sizeof(Node) == 11 * W && offsetof(Node, name) == 1 * W &&
              offsetof(Node, create_method) == 2 * W && offsetof(Node, list_method) == 6 * W &&
              offsetof(Node, sync_method) == 7 * W && offsetof(Node, children) == 8 * W &&
              offsetof(Node, mappings) == 9 * W && offsetof(Node, legacy_options) == 10 * W);
static_assert(sizeof(MappingData) == 1 * W);
static_assert(sizeof(ListIter) == 3 * W && offsetof(ListIter, current) == 1 * W &&
              offsetof(ListIter, error) == 2 * W);
// Callers have the enumerator numbers compiled in, so a new kind must not renumber these four or
// change the size of the enum.
static_assert(sizeof(ValueKind) == 4 && TYPE_INT == 0 && TYPE_BOOL == 1 && TYPE_STRING == 2 &&
              TYPE_STRING_UTF8 == 3);

// Takes over a string returned by a getter: copies it, then frees the original, so that a call can
// stand inside an expectation without leaking. A null becomes "<null>", because building a
// std::string from null is undefined; g_free accepts the null itself.
std::string take(char* s)
{
    std::string r = s ? s : "<null>";
    g_free(s);
    return r;
}

// Same ownership rule for getters that return a GString. The length comes from len instead of a
// search for the terminator, and TRUE makes GLib free the character buffer together with the
// GString. Unlike the overload above, this one needs a non-null argument.
std::string take(GString* s)
{
    std::string r(s->str, s->len);
    g_string_free(s, TRUE);
    return r;
}

// A root node named "root" and the stores, as the registry makes them.
class Model : public testing::Test {
  protected:
    // The count checks in the tests, such as bool_type_count() being 4, start from zero only
    // because TearDown of the previous test destroyed the stores. The data also takes over root_,
    // so a test must not free the root itself.
    void SetUp() override
    {
        root_ = node_new("root", nullptr);
        data_ = mappingdata_new(root_);
    }
    void TearDown() override { mappingdata_free(data_); }

    // node_new records the parent but does not enter the node in the parent's child list, so the
    // helper does that. A node left out of the list would not be reached when the tree is
    // released. Prepending puts the newest child first.
    Node* group(Node* parent, const char* name)
    {
        Node* n = node_new(name, parent);
        node_set_children(parent, g_slist_prepend(node_get_children(parent), n));
        return n;
    }
    // Links the mapping into the parent's list, which then owns it together with its property. A
    // null legacy means that the mapping has no legacy name. With with_property false the mapping
    // has neither property nor type, which is what the path tests need to tell the two cases
    // apart.
    Mapping* param(Node* parent, const char* name, const char* legacy, bool with_property)
    {
        Mapping* m = mapping_new(parent, name, legacy);
        if (with_property)
            mapping_set_property(m, property_new(string_type_new(), "com.example.Net", "/net",
                                                 "com.example.Net.Config", name));
        node_set_mappings(parent, g_slist_prepend(node_get_mappings(parent), m));
        return m;
    }

    Node* root_ = nullptr;
    MappingData* data_ = nullptr;
};

TEST_F(Model, BoolTypesAreSharedPerByteEqualPair)
{
    ValueType* yes_no = bool_type_new("yes", "no");
    ASSERT_NE(yes_no, nullptr);
    EXPECT_EQ(yes_no->kind, TYPE_BOOL);
    EXPECT_STREQ(yes_no->truevalue, "yes");
    EXPECT_STREQ(yes_no->falsevalue, "no");
    // The comparison is of addresses: a second request for the same pair has to return the stored
    // record, not an equal new one.
    EXPECT_EQ(bool_type_new("yes", "no"), yes_no);
    ValueType* upper = bool_type_new("Yes", "No");
    EXPECT_NE(upper, yes_no);
    EXPECT_NE(bool_type_new("yes", "No"), yes_no);
    EXPECT_NE(bool_type_new("no", "yes"), yes_no);
    // Four distinct pairs were asked for: yes/no, Yes/No, yes/No and no/yes. The repeated yes/no
    // added nothing. Case and position both count, so no/yes is a record of its own.
    EXPECT_EQ(vt::mapping::bool_type_count(), 4u);
    // The texts are interned: the same copy as any other use of them.
    EXPECT_EQ(yes_no->truevalue, strcache_dup("yes"));
}

TEST_F(Model, ConstantTypesAreTheSameRecordEveryTime)
{
    EXPECT_EQ(int_type_new(), int_type_new());
    EXPECT_EQ(int_type_new()->kind, TYPE_INT);
    EXPECT_EQ(string_type_new()->kind, TYPE_STRING);
    EXPECT_EQ(string_utf8_type_new()->kind, TYPE_STRING_UTF8);
    // The constant types do not pass through the bool store, so asking for them leaves its count
    // at zero.
    EXPECT_EQ(vt::mapping::bool_type_count(), 0u);
}

TEST_F(Model, InternedStringsShareOneCopy)
{
    // Two separate buffers with equal text, so that equal pointers further down can come only from
    // a comparison of contents.
    std::string a = "HostName", b = "HostName";
    const char* first = strcache_dup(a.c_str());
    EXPECT_STREQ(first, "HostName");
    // The interned copy is not the caller's buffer, so it stays usable when that buffer is gone.
    EXPECT_NE(first, a.c_str());
    EXPECT_EQ(strcache_dup(b.c_str()), first);
    EXPECT_EQ(strcache_dup(nullptr), nullptr);
    // The helper uses the name for both the mapping and its property, so both getters must return
    // the very pointer interned above.
    Mapping* m = param(root_, "HostName", nullptr, true);
    EXPECT_EQ(mapping_get_name(m), first);
    EXPECT_EQ(property_get_name(mapping_get_property(m)), first);
}

TEST_F(Model, DbusInfoIsSharedForEqualTriples)
{
    DbusInfo* a = dbus_info_new("com.example.Net", "/net", "com.example.Net.Config");
    EXPECT_EQ(dbus_info_new("com.example.Net", "/net", "com.example.Net.Config"), a);
    EXPECT_STREQ(dbus_info_get_name(a), "com.example.Net");
    EXPECT_STREQ(dbus_info_get_object(a), "/net");
    EXPECT_STREQ(dbus_info_get_interface(a), "com.example.Net.Config");

    // method_new and property_new take the triple as texts and look it up in the same store, which
    // is why both end up at record a.
    Method* m = method_new("com.example.Net", "/net", "com.example.Net.Config", "Sync");
    Property* p =
        property_new(int_type_new(), "com.example.Net", "/net", "com.example.Net.Config", "Mtu");
    EXPECT_EQ(method_get_dbus_info(m), a);
    EXPECT_EQ(property_get_dbus_info(p), a);
    EXPECT_STREQ(method_get_name(m), "Sync");
    EXPECT_EQ(property_get_type(p), int_type_new());
    // A new property is cacheable until property_set_cacheable says otherwise.
    EXPECT_EQ(property_get_cacheable(p), 1);
    // These two were not attached to a tree, so the test frees them. The shared DbusInfo stays in
    // the store: the later request for the same triple still has to yield a.
    method_free(m);
    property_free(p);

    // Absent members stay absent and equal triples with absent members share too.
    DbusInfo* partial = dbus_info_new("com.example.Img", nullptr, nullptr);
    EXPECT_EQ(dbus_info_new("com.example.Img", nullptr, nullptr), partial);
    EXPECT_EQ(dbus_info_get_object(partial), nullptr);
    EXPECT_EQ(dbus_info_get_interface(partial), nullptr);
    // Three absent members are a valid triple as well and get one shared record.
    EXPECT_EQ(dbus_info_new(nullptr, nullptr, nullptr), dbus_info_new(nullptr, nullptr, nullptr));
    // Asked for again after others: still the first record.
    EXPECT_EQ(dbus_info_new("com.example.Net", "/net", "com.example.Net.Config"), a);
    EXPECT_EQ(dbus_info_new("com.example.Img", nullptr, nullptr), partial);
    // The three records are the Net triple, the Img triple with two absent members and the triple
    // with none present. The lookups by method_new and property_new and the repeats added no
    // others.
    EXPECT_EQ(vt::mapping::dbus_info_count(), 3u);
}

TEST_F(Model, DbusInfoKeepsTriplesApartWhateverTheirCharacters)
{
    // Joined with "_" these two would read alike; they are different destinations.
    DbusInfo* a = dbus_info_new("org.a", "/p", "x_y.z");
    // Both triples joined with "_" would give "org.a_/p_x_y.z", so a store keyed on such a string
    // would hand back record a here.
    DbusInfo* b = dbus_info_new("org.a", "/p_x", "y.z");
    EXPECT_NE(a, b);
    EXPECT_STREQ(dbus_info_get_interface(a), "x_y.z");
    EXPECT_STREQ(dbus_info_get_interface(b), "y.z");
    // An absent member is not any text.
    for (const char* text : {"", "(null)", "-", "NULL"})
        EXPECT_NE(dbus_info_new("org.a", text, nullptr), dbus_info_new("org.a", nullptr, nullptr))
            << text;
}

// A mapping's key is its legacy name if it has one, otherwise its own name. Here renamed answers
// to "hostname" and not to "HostNameV2".
TEST_F(Model, MappingKeyIsLegacyNameComparedWithoutCase)
{
    Mapping* plain = param(root_, "HostName", nullptr, true);
    Mapping* renamed = param(root_, "HostNameV2", "HostName", true);
    Mapping* other = param(root_, "Domain", nullptr, true);
    struct Row {
        Mapping* m;
        const char* s;
        bool match;
    } rows[] = {
        {plain, "hostname", true},   {plain, "HOSTNAME", true},      {plain, "HostNam", false},
        {renamed, "hostname", true}, {renamed, "HostNameV2", false}, {other, "domain", true},
        {other, "Domain2", false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(mapping_compare_name(r.m, r.s) == 0, r.match)
            << mapping_get_name(r.m) << " vs " << r.s;
    // Both keys are HostName, so the two compare equal although their own names differ. The helper
    // links mappings without looking for an existing key, which lets them stand side by side here.
    EXPECT_EQ(mapping_compare(plain, renamed), 0);
    EXPECT_LT(mapping_compare(other, plain), 0); // domain < hostname, like g_ascii_strcasecmp
    EXPECT_GT(mapping_compare(plain, other), 0);
    EXPECT_EQ(mapping_get_legacy_name(plain), nullptr);
    EXPECT_STREQ(mapping_get_legacy_name(renamed), "HostName");
    EXPECT_EQ(mapping_get_parent_node(renamed), root_);

    Node* net = group(root_, "Network");
    EXPECT_EQ(node_compare_name(net, "network"), 0);
    // The longer text must not match, so a comparison of the common prefix alone would fail.
    EXPECT_NE(node_compare_name(net, "Networks"), 0);
}

TEST_F(Model, OptionsCompareByteWise)
{
    GSList* options = nullptr;
    // Prepending twice leaves "type" at the head and "accessControl" second; the casts further
    // down rely on that order.
    options = g_slist_prepend(options, vt::mapping::option_new("accessControl", "r:all"));
    options = g_slist_prepend(options, vt::mapping::option_new("type", "int:0,100"));
    Mapping* m = param(root_, "Mtu", nullptr, true);
    mapping_set_legacy_options(m, options);
    // The mapping takes over the list itself and does not copy it, so the lookups below through
    // options read the mapping's own list. TearDown releases it with the mapping, and the test
    // must not.
    EXPECT_EQ(mapping_get_legacy_options(m), options);
    EXPECT_STREQ(option_get_value(options, "accessControl"), "r:all");
    // Option names are matched byte by byte, unlike parameter and group names: the lower-case "c"
    // is enough to miss.
    EXPECT_EQ(option_get_value(options, "accesscontrol"), nullptr);
    EXPECT_STREQ(option_get_value(options, "type"), "int:0,100");
    // A null list is GLib's empty list, so the lookup finds nothing and returns null.
    EXPECT_EQ(option_get_value(nullptr, "type"), nullptr);

    auto* ac = static_cast<Option*>(options->next->data);
    auto* type = static_cast<Option*>(options->data);
    EXPECT_EQ(option_compare_name(ac, "accessControl"), 0);
    EXPECT_NE(option_compare_name(ac, "AccessControl"), 0);
    EXPECT_LT(option_compare(ac, type), 0);
    EXPECT_EQ(option_compare(ac, ac), 0);
}

TEST_F(Model, BoolTextsAreFreshCopies)
{
    Mapping* m = param(root_, "Mirror", nullptr, false);
    mapping_set_type(m, bool_type_new("yes", "no"));
    char* t = mapping_get_truevalue(m);
    EXPECT_STREQ(t, "yes");
    // The caller frees the text with g_free. Handing out the interned copy would let that call
    // destroy a string that other records share.
    EXPECT_NE(t, mapping_get_type(m)->truevalue);
    g_free(t);
    EXPECT_EQ(take(mapping_get_falsevalue(m)), "no");

    // A property may have no D-Bus triple at all. It is not attached to a mapping, so it is freed
    // at the end of the test.
    Property* p = property_new(bool_type_new("on", "off"), nullptr, nullptr, nullptr, "Led");
    EXPECT_EQ(take(property_get_truevalue(p)), "on");
    EXPECT_EQ(take(property_get_falsevalue(p)), "off");
    property_set_cacheable(p, 0);
    EXPECT_EQ(property_get_cacheable(p), 0);
    property_free(p);
}

TEST_F(Model, GroupNamesAndParameterPaths)
{
    Node* net = group(root_, "Network");
    Node* image = group(root_, "Image");
    Node* inst = group(image, "I");
    EXPECT_EQ(take(node_get_full_group_name(root_)), "root");
    EXPECT_EQ(take(node_get_full_group_name(net)), "root.Network");
    EXPECT_EQ(take(node_get_full_group_name(inst)), "root.Image.I");
    EXPECT_EQ(take(node_get_group_name(inst)), "I");

    Mapping* with_property = param(net, "HostName", nullptr, true);
    Mapping* without = param(net, "Plain", nullptr, false);
    Mapping* renamed = param(net, "Bar", "Foo", true);
    Mapping* rotation = param(inst, "Rotation", nullptr, false);
    EXPECT_EQ(take(mapping_get_full_param_path(with_property)), "root.Network.HostName");
    // Without a property the path stops at the group: the parameter's name is left out.
    EXPECT_EQ(take(mapping_get_full_param_path(without)), "root.Network");
    EXPECT_EQ(take(mapping_get_full_param_path(renamed)), "root.Network.Foo");
    EXPECT_EQ(take(mapping_get_full_param_path_insert_index(rotation, 0)),
              "root.Image.I0.Rotation");
    EXPECT_EQ(take(mapping_get_full_param_path_insert_index(rotation, 12)),
              "root.Image.I12.Rotation");
    // A static group takes the index too, and the parameter appears under its legacy name Foo
    // instead of Bar.
    EXPECT_EQ(take(mapping_get_full_param_path_insert_index(renamed, 3)), "root.Network3.Foo");
}

TEST_F(Model, DeepTreesAreNamedAndReleasedWithoutRecursion)
{
    // Each step makes the last node the parent of the next, giving a chain 200000 deep. Code that
    // used one stack frame per level could run out of stack on it.
    Node* n = root_;
    for (int i = 0; i < 200000; ++i)
        n = group(n, "g");
    param(n, "Leaf", nullptr, true);
    std::string full = take(node_get_full_group_name(n));
    // "root" is 4 characters and each level adds the 2 characters ".g", so the length is 400004.
    EXPECT_EQ(full.size(), 4 + 2 * 200000u);
    EXPECT_EQ(full.substr(0, 8), "root.g.g");
    // TearDown releases the whole chain; LeakSanitizer checks that nothing stays.
}

TEST_F(Model, ReleasingTheRootReleasesTheWholeTree)
{
    Node* net = group(root_, "Network");
    Node* image = group(root_, "Image");
    Node* inst = group(image, "I");
    // method_new runs once per setter, since each slot owns its method. One method shared by the
    // six slots would be freed six times.
    for (auto set : {node_set_create_method, node_set_delete_method, node_set_get_method,
                     node_set_set_method, node_set_list_method, node_set_sync_method})
        set(inst, method_new("com.example.Img", "/img", nullptr, "M"));
    EXPECT_NE(node_get_list_method(inst), nullptr);
    EXPECT_NE(node_get_create_method(inst), nullptr);
    node_set_legacy_options(inst, g_slist_prepend(nullptr, vt::mapping::option_new("a", "b")));
    EXPECT_NE(node_get_legacy_options(inst), nullptr);
    Mapping* m = param(net, "HostName", nullptr, true);
    mapping_set_sync_method(m, method_new("com.example.Net", "/net", nullptr, "Sync"));
    mapping_set_legacy_options(m, g_slist_prepend(nullptr, vt::mapping::option_new("type", "x")));
    param(inst, "Rotation", nullptr, false);
    // The root has two children, Network and Image; inst hangs below Image and is not counted.
    EXPECT_EQ(g_slist_length(node_get_children(root_)), 2u);
    EXPECT_EQ(mappingdata_get_root_node(data_), root_);
    // TearDown's mappingdata_free releases all of it; LeakSanitizer fails the test otherwise.
}

TEST(ModelStores, FreeWithoutDataStillDestroysTheStores)
{
    Node* root = node_new("root", nullptr);
    MappingData* data = mappingdata_new(root);
    // These three calls put one entry in each store, so that the release has something to destroy.
    // The results are ignored because the stores own them.
    strcache_dup("x");
    dbus_info_new("a", "b", "c");
    bool_type_new("1", "0");
    ASSERT_TRUE(vt::mapping::strcache_exists());
    mappingdata_free(data);
    EXPECT_FALSE(vt::mapping::strcache_exists());

    root = node_new("root", nullptr);
    data = mappingdata_new(root);
    strcache_dup("x");
    dbus_info_new("a", "b", "c");
    bool_type_new("1", "0");
    // A count of 1 instead of 2 shows that the first round's entry went away with its data.
    EXPECT_EQ(vt::mapping::dbus_info_count(), 1u);
    // This round releases the tree and the data record separately, which leaves the three stores
    // alive. The call with null that follows therefore has to destroy them on its own.
    node_free(root);
    g_free(data);
    mappingdata_free(nullptr);
    EXPECT_FALSE(vt::mapping::strcache_exists());
    EXPECT_EQ(vt::mapping::dbus_info_count(), 0u);
    EXPECT_EQ(vt::mapping::bool_type_count(), 0u);
    mappingdata_free(nullptr); // twice is harmless
    // The single-object free functions accept null as well.
    node_free(nullptr);
    mapping_free(nullptr);
    property_free(nullptr);
    method_free(nullptr);
}

// Reduces a comparison result to -1, 0 or 1, because only its sign is of interest: for -7 it
// computes 0 - 1 = -1.
int sign(int v)
{
    return (v > 0) - (v < 0);
}

TEST(ParamOrder, GroupParametersBeforeSubgroupsThenFoldedText)
{
    struct Row {
        const char* a;
        const char* b;
        int expected; // sign
    } rows[] = {
        {"root.A.Z", "root.A.Z", 0},
        {"", "", 0},
        {"root.A.Z", "root.A.B.C", -1},
        {"root.A.B.C", "root.A.Z", 1},
        {"root.A.Z=1", "root.A.B.C=2", -1},
        {"root.A.b=1", "root.A.C=2", -1},
        {"root.A.b", "root.A.C", -1},
        {"root.A.C", "root.A.b", 1},
        {"root.A.x", "root.A.X", 0},          // differ only in case
        {"root.A.x=1.2.3", "root.A.y=4", -1}, // dots of a value do not count
        {"root.A.y=1.2.3", "root.A.x=4", 1},
        {"root.A", "root.A.B", -1}, // the longer one has a "." in its remainder
        {"root.B", "root.A.B", -1}, // although A precedes B
        {"root.A.B.C", "root.A.B.D.E", -1},
        {"root.A.B=x", "root.A.B=y", -1},
    };
    // For "root.A.Z" and "root.A.B.C" the remainders after the common part are "Z" and "B.C". Only
    // the second has a dot, so the first sorts earlier although B precedes Z. For "root.A.b" and
    // "root.A.C" neither has a dot and folded b precedes c; by raw bytes C (67) would precede b
    // (98).
    for (const Row& r : rows)
        EXPECT_EQ(sign(param_compare_func(r.a, r.b)), r.expected) << r.a << " vs " << r.b;
}

// The names are heap copies because the iterator takes over the list with its strings and releases
// them in listiter_free. No names give a null pointer, which is GLib's empty list.
GList* list_of(std::initializer_list<const char*> names)
{
    GList* l = nullptr;
    for (const char* n : names)
        l = g_list_append(l, g_strdup(n));
    return l;
}

// Copies the names from the current position on and leaves the iterator at its end. The current
// name is read before each step, so an empty list yields an empty vector.
std::vector<std::string> drain(ListIter* it)
{
    std::vector<std::string> out;
    for (const char* s; (s = listiter_current(it)); listiter_iterate(it))
        out.emplace_back(s);
    return out;
}

TEST(ListIterator, SortsAndKeepsEachByteEqualNameOnce)
{
    struct Row {
        std::initializer_list<const char*> in;
        std::vector<std::string> out;
    } rows[] = {
        {{"b", "a", "a", "c"}, {"a", "b", "c"}},
        {{"a", "a", "a"}, {"a"}},
        {{}, {}},
        {{"root.A.B.C", "root.A.Z", "root.A.b"}, {"root.A.b", "root.A.Z", "root.A.B.C"}},
        {{"root.A.x", "root.A.X"}, {"root.A.x", "root.A.X"}},
        // Case variants compare equal, so the sort keeps their order; the repeat of x is still
        // dropped although it does not follow x directly.
        {{"root.A.x", "root.A.X", "root.A.x"}, {"root.A.x", "root.A.X"}},
        {{"root.A.X", "root.A.x", "root.A.X", "root.A.x"}, {"root.A.X", "root.A.x"}},
    };
    for (const Row& r : rows) {
        ListIter* it = listiter_new(list_of(r.in));
        EXPECT_EQ(listiter_get_error(it), 0);
        EXPECT_THAT(drain(it), ElementsAreArray(r.out));
        // The length of the list itself must match too: repeats are removed from it, not merely
        // passed over while iterating.
        EXPECT_EQ(g_list_length(it->list), r.out.size());
        listiter_free(it);
    }
}

TEST(ListIterator, StaysAtTheEndAndCarriesAnError)
{
    ListIter* it = listiter_new(list_of({"b", "a"}));
    EXPECT_STREQ(listiter_current(it), "a");
    listiter_iterate(it);
    EXPECT_STREQ(listiter_current(it), "b");
    listiter_iterate(it);
    EXPECT_EQ(listiter_current(it), nullptr);
    // Steps past the end do nothing, so a caller may go on calling without checking.
    listiter_iterate(it);
    listiter_iterate(it);
    EXPECT_EQ(listiter_current(it), nullptr);
    // The error is a separate value kept in the iterator, so it can be set when no names remain.
    listiter_set_error(it, -1);
    EXPECT_EQ(listiter_get_error(it), -1);
    listiter_free(it);

    // A null iterator behaves like an exhausted one, and stepping or freeing it does nothing.
    EXPECT_EQ(listiter_current(nullptr), nullptr);
    listiter_iterate(nullptr);
    listiter_free(nullptr);
}

} // namespace
