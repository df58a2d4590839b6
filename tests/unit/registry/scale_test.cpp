// The registry's lookups over a tree of a few thousand generated groups in both mapping
// directories: a table of names with the answers they must give (mapped and unmapped names, case
// variants, instance names, legacy names, which directory wins), and a sweep of generated names
// whose answers are checked against a plain search of the tree's lists in list order.
#include "registry_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using vt::harness::kEtcMappingDir;
using vt::harness::kUsrMappingDir;
using vt::test::RegistryTest;
using vt::test::write_mapping;

namespace {

constexpr int kServices = 2500; // system files, one group tree each
constexpr int kLocal = 600;     // writable files, over the first services and of their own

// A parameter element; legacy is the legacyname attribute when not empty, object the property's
// object path (which tells the definitions apart).
std::string param(const std::string& name, const std::string& object,
                  const std::string& legacy = "")
{
    return "<parameter name=\"" + name + "\"" +
           (legacy.empty() ? "" : " legacyname=\"" + legacy + "\"") +
           "><property dbus=\"s\" object=\"" + object + "\" interface=\"i\" name=\"" + name +
           "\"><type type=\"string\"/></property></parameter>";
}

std::string dynamic_group(const std::string& group)
{
    return "<dynamicgroup name=\"" + group +
           "\"><listmethod dbus=\"s\" object=\"/l\"/><parameter name=\"Field\"><type "
           "type=\"int\"/></parameter></dynamicgroup>";
}

// Service i: root.Svc<i> with P0, P1 and P2 (P2 known by its legacy name Old2), and the dynamic
// group root.Svc<i>.Profile.I. Every tenth service is spelt in upper case in its file.
std::string system_file(int i)
{
    const std::string g = (i % 10 == 3 ? "root.SVC" : "root.Svc") + std::to_string(i);
    const std::string o = "/usr/" + std::to_string(i);
    return "<m><group name=\"" + g + "\">" + param("P0", o) + param("P1", o) +
           param("P2", o, "Old2") + "</group>" + dynamic_group(g + ".Profile.I") + "</m>\n";
}

// Over service i: P0 again (the system definition stays), P3 new. Of its own: root.Local<i>.
std::string local_file(int i)
{
    const std::string o = "/etc/" + std::to_string(i);
    return "<m><group name=\"root.svc" + std::to_string(i) + "\">" + param("P0", o) +
           param("P3", o) + "</group><group name=\"root.Local" + std::to_string(i) + "\">" +
           param("Value", o) + "</group></m>\n";
}

// Groups whose names end in digits, beside one that is their stem, and a group whose name is
// digits only.
std::string digits_file()
{
    return "<m><group name=\"root.Svc\">" + param("Stem", "/stem") +
           "</group><group name=\"root.42\">" + param("Answer", "/42") + "</group></m>\n";
}

void write_tree()
{
    for (int i = 0; i < kServices; ++i)
        write_mapping(kUsrMappingDir, "svc" + std::to_string(i) + ".xml", system_file(i));
    write_mapping(kUsrMappingDir, "digits.xml", digits_file());
    for (int i = 0; i < kLocal; ++i)
        write_mapping(kEtcMappingDir, "local" + std::to_string(i) + ".xml", local_file(i));
}

// What a mapping found shows: its name and the object path of its definition.
std::string shown(Mapping* m)
{
    if (!m)
        return "-";
    Property* p = mapping_get_property(m);
    const DbusInfo* d = p ? property_get_dbus_info(p) : nullptr;
    return std::string(mapping_get_name(m)) + "@" + (d && d->object ? d->object : "");
}

std::string shown(Node* n)
{
    if (!n)
        return "-";
    GString* s = node_get_full_group_name(n);
    std::string out = s->str;
    g_string_free(s, TRUE);
    return out;
}

// The search as a reading of the lists: the name normalised, split at every ".", each component
// the first child of that name in list order (else the first of its stem), the key the first
// mapping of that key.
namespace plain {

std::string normalised(const char* name)
{
    if (std::strcmp(name, "root") == 0 || std::strncmp(name, "root.", 5) == 0)
        return name;
    return std::string("root.") + name;
}

Node* child(Node* node, const char* name)
{
    for (GSList* c = node_get_children(node); c; c = c->next)
        if (node_compare_name(static_cast<Node*>(c->data), name) == 0)
            return static_cast<Node*>(c->data);
    return nullptr;
}

Node* group(Node* root, const std::string& name)
{
    if (g_ascii_strcasecmp(name.c_str(), "root") == 0)
        return root;
    char** parts = g_strsplit(name.c_str(), ".", -1);
    Node* node = root;
    for (char** part = parts + (parts[0] ? 1 : 0); *part && node; ++part) {
        Node* next = child(node, *part);
        if (!next) {
            char* stem = legacymapping_get_legacy_group_name_no_index(*part, nullptr);
            next = child(node, stem);
            g_free(stem);
        }
        node = next;
    }
    g_strfreev(parts);
    return node;
}

Mapping* mapping(Node* root, const char* name)
{
    const std::string n = normalised(name);
    const size_t dot = n.rfind('.');
    if (dot == std::string::npos)
        return nullptr;
    Node* node = group(root, n.substr(0, dot));
    if (!node)
        return nullptr;
    const std::string key = n.substr(dot + 1);
    for (GSList* m = node_get_mappings(node); m; m = m->next)
        if (mapping_compare_name(static_cast<Mapping*>(m->data), key.c_str()) == 0)
            return static_cast<Mapping*>(m->data);
    return nullptr;
}

Node* dyn_node(Node* root, const char* name)
{
    Node* node = group(root, normalised(name));
    if (!node)
        return nullptr;
    GSList* children = node_get_children(node);
    return children && !children->next ? static_cast<Node*>(children->data) : node;
}

} // namespace plain

class RegistryScale : public RegistryTest {
  protected:
    void SetUp() override
    {
        RegistryTest::SetUp();
        write_tree();
        legacymapping_lock();
        root_ = mappingdata_get_root_node(legacymapping_init(0, 1, 0));
    }
    void TearDown() override
    {
        legacymapping_unlock();
        RegistryTest::TearDown();
    }
    Node* root_ = nullptr;
};

TEST_F(RegistryScale, ParameterNamesFindWhatTheyFoundBefore)
{
    struct Row {
        const char* name;
        const char* mapping; // name@object of the mapping found, "-" for none
    } rows[] = {
        {"root.Svc17.P0", "P0@/usr/17"},
        {"Svc17.P1", "P1@/usr/17"},
        {"root.svc17.p1", "P1@/usr/17"},
        {"root.sVC2499.P0", "P0@/usr/2499"},
        {"root.Svc13.P0", "P0@/usr/13"}, // a group spelt "SVC13" in its file
        // Not "root." byte for byte: "root." goes in front, and there is no group "ROOT".
        {"ROOT.Svc17.P0", "-"},
        {"Root.Svc17.P0", "-"},
        // A legacy name stands for the parameter; the name behind it no longer does.
        {"root.Svc17.Old2", "P2@/usr/17"},
        {"root.Svc17.old2", "P2@/usr/17"},
        {"root.Svc17.P2", "-"},
        // A parameter of both directories keeps the system definition; the writable one adds.
        {"root.Svc5.P0", "P0@/usr/5"},
        {"root.Svc5.P3", "P3@/etc/5"},
        {"root.Svc700.P3", "-"},
        {"root.Local5.Value", "Value@/etc/5"},
        {"Local599.value", "Value@/etc/599"},
        {"root.Local600.Value", "-"},
        // Instances reach their dynamic group; an exact group name wins over its stem, and a
        // key missing from the exact group is not looked for in the stem's.
        {"root.Svc17.Profile.I.Field", "Field@"},
        {"root.Svc17.Profile.I3.Field", "Field@"},
        {"root.Svc17.profile.i12.field", "Field@"},
        {"root.Svc17.Profile.I3", "-"},
        {"root.Svc123.P0", "P0@/usr/123"},
        {"root.Svc123.Stem", "-"},
        {"root.Svc999999.Stem", "Stem@/stem"},
        {"root.Svc.Stem", "Stem@/stem"},
        {"root.42.Answer", "Answer@/42"},
        {"root.7.Answer", "-"},
        // Unmapped: the legacy daemon's names, and what is not there.
        {"root.Network.HostName", "-"},
        {"Brand.ProdNbr", "-"},
        {"root.Svc17.Nothing", "-"},
        {"root.Svc17", "-"},
        {"root.Svc17.", "-"},
        {"root..P0", "-"},
        {"root", "-"},
        {"root.", "-"},
        {"", "-"},
        {".", "-"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(shown(legacymapping_lookup(row.name)), row.mapping);
        EXPECT_EQ(legacymapping_lookup(row.name), plain::mapping(root_, row.name));
    }
}

TEST_F(RegistryScale, GroupNamesFindTheNodesTheyFoundBefore)
{
    struct Row {
        const char* name;
        const char* node; // full name of the node found, "-" for none
    } rows[] = {
        // A group with one child stands for that child.
        {"root.Svc17", "root.Svc17.Profile"},
        {"Svc17", "root.Svc17.Profile"},
        {"root.Svc17.Profile", "root.Svc17.Profile.I"},
        {"root.Svc17.Profile.I", "root.Svc17.Profile.I"},
        {"root.Svc17.Profile.I3", "root.Svc17.Profile.I"},
        {"svc17.profile.i12", "root.Svc17.Profile.I"},
        {"root.svc13.Profile", "root.SVC13.Profile.I"},
        {"root.Local5", "root.Local5"},
        {"root.Svc", "root.Svc"},
        {"root.Svc999999", "root.Svc"},
        {"root.Svc123", "root.SVC123.Profile"},
        {"root.42", "root.42"},
        {"root.7", "-"},
        {"root", "root"},
        {"ROOT.Svc17", "-"},
        {"Root", "-"},
        {"root.Network", "-"},
        {"root.Svc17.P0", "-"},
        {"", "-"},
        {"root.", "-"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(shown(legacymapping_get_dyn_node_from_legacy_name(row.name)), row.node);
        EXPECT_EQ(legacymapping_get_dyn_node_from_legacy_name(row.name),
                  plain::dyn_node(root_, row.name));
    }
}

TEST_F(RegistryScale, GeneratedNamesAgreeWithAPlainSearchOfTheLists)
{
    const char* keys[] = {"P0", "p1", "Old2", "P2", "P3", "Value", "Field", "Stem", "x"};
    const char* groups[] = {"Svc", "SVC", "svc", "Local", "Svc0", "Nope"};
    unsigned mapped = 0, checked = 0;
    for (int i = 0; i < kServices + 40; i += 37) {
        for (const char* g : groups) {
            const std::string group = g + std::to_string(i);
            const std::string names[] = {
                "root." + group,
                group,
                "root." + group + ".Profile.I" + std::to_string(i % 5),
                "root." + group + ".Profile.I",
            };
            for (const std::string& base : names) {
                for (const char* key : keys) {
                    const std::string name = base + "." + key;
                    SCOPED_TRACE(name);
                    Mapping* m = legacymapping_lookup(name.c_str());
                    ASSERT_EQ(m, plain::mapping(root_, name.c_str()));
                    mapped += m != nullptr;
                    ++checked;
                }
                ASSERT_EQ(legacymapping_get_dyn_node_from_legacy_name(base.c_str()),
                          plain::dyn_node(root_, base.c_str()))
                    << base;
            }
        }
    }
    // The sweep meets both answers in numbers.
    EXPECT_GT(mapped, checked / 20);
    EXPECT_LT(mapped, checked / 2);
}

TEST_F(RegistryScale, ListingsFindTheirGroups)
{
    struct Row {
        const char* group;
        int found;
        std::vector<std::string> children;
    } rows[] = {
        {"root.Svc17", 1, {"root.Svc17.Profile"}},
        // Written otherwise than the tree spells it, the trailing digits are read as an
        // instance, and a group named with an instance lists no child groups.
        {"svc17", 1, {}},
        {"root.Local5", 1, {}},
        {"root.Svc17.P0", 1, {"root.Svc17.P0"}},
        {"root.Nowhere", 0, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.group);
        int found = -1;
        EXPECT_EQ(
            vt::test::take_sorted(legacymapping_get_node_string_list_for_group(row.group, &found)),
            row.children);
        EXPECT_EQ(found, row.found);
    }
}

} // namespace
