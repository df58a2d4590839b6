// The xmlnode layer: element trees from files, and the documents it refuses to load.
#include "mapping/xmlnode.h"

#include "harness/sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

using vt::harness::make_temp_dir;
using vt::harness::write_file;
using vt::mapping::XmlNode;

namespace {

// Owns a loaded tree for the length of a scope, so it is freed even when an ASSERT leaves the test
// early. A null root from a refused load is fine, since xmlnode_free_tree accepts null. Don't copy
// a Doc: both copies would free the same tree.
struct Doc {
    XmlNode* root;
    ~Doc() { xmlnode_free_tree(root); }
};

std::string write_doc(const std::string& content, const std::string& name = "doc.xml")
{
    // The directory is made on the first call and shared by later calls in this process. The
    // default name is reused from call to call, so a test that needs two files at once must give
    // them different names.
    static const std::string dir = make_temp_dir("xmlnode");
    std::string path = dir + "/" + name;
    write_file(path, content);
    return path;
}

// Follows the sibling chain from the first child, so the names come out in document order. A
// childless element gives an empty vector.
std::vector<std::string> child_names(const XmlNode* e)
{
    std::vector<std::string> names;
    for (const XmlNode* c = xmlnode_get_first_child(e); c; c = xmlnode_get_next_sibling(c))
        names.emplace_back(xmlnode_get_name(c));
    return names;
}

TEST(XmlNode, LoadsElementsAttributesAndChildrenInDocumentOrder)
{
    // The path string is a temporary that lives until the end of this full expression, which is
    // long enough for the load to use its c_str().
    Doc d{xmlnode_load_file(write_doc(R"(<?xml version="1.0"?>
<!-- a comment -->
<mappings version="2">
  text is not kept
  <group name="root.Network">
    <?pi ignored?>
    <parameter name="HostName" cacheable="true"><property dbus="a&amp;b" name="&#x48;N"/></parameter>
    <!-- between -->
    <parameter name='Domain'/>
  </group>
  <dynamicgroup name="root.Image.I"/>
</mappings>)")
                                .c_str())};
    ASSERT_NE(d.root, nullptr);
    EXPECT_STREQ(xmlnode_get_name(d.root), "mappings");
    EXPECT_STREQ(xmlnode_get_attribute_value(d.root, "version"), "2");
    // Attribute lookup is case-sensitive: "version" is present, "Version" is not.
    EXPECT_EQ(xmlnode_get_attribute_value(d.root, "Version"), nullptr);
    // The text, comments and processing instruction in the document leave no nodes behind; only
    // elements count as children.
    EXPECT_EQ(child_names(d.root), (std::vector<std::string>{"group", "dynamicgroup"}));
    const XmlNode* group = xmlnode_get_first_child(d.root);
    EXPECT_STREQ(xmlnode_get_attribute_value(group, "name"), "root.Network");
    EXPECT_EQ(child_names(group), (std::vector<std::string>{"parameter", "parameter"}));
    const XmlNode* host = xmlnode_get_first_child(group);
    EXPECT_STREQ(xmlnode_get_attribute_value(host, "cacheable"), "true");
    const XmlNode* prop = xmlnode_get_first_child(host);
    EXPECT_STREQ(xmlnode_get_attribute_value(prop, "dbus"), "a&b");
    // The character reference &#x48; is code 0x48, the letter H, so "&#x48;N" arrives as "HN".
    EXPECT_STREQ(xmlnode_get_attribute_value(prop, "name"), "HN");
    EXPECT_EQ(xmlnode_get_first_child(prop), nullptr);
    EXPECT_STREQ(xmlnode_get_attribute_value(xmlnode_get_next_sibling(host), "name"), "Domain");
    EXPECT_EQ(xmlnode_get_attribute_value(nullptr, "name"), nullptr);
    EXPECT_EQ(xmlnode_get_first_child(nullptr), nullptr);
}

TEST(XmlNode, DocumentsThatDoNotParseCannotBeLoaded)
{
    // The rows cover empty and blank input, unclosed or mismatched tags, a second root, a repeated
    // or unquoted attribute, an undefined entity, an unknown encoding and bytes that are not valid
    // UTF-8.
    const char* rows[] = {
        "",
        "   ",
        "not xml",
        "<a>",
        "<a></b>",
        "<a/><b/>",
        "<a x='1' x='2'/>",
        "<a x=1/>",
        "<a>&undefined;</a>",
        "<?xml version='1.0' encoding='x-unknown'?><a/>",
        "<a/>\xff",
        "<a b='\xc3'/>",
    };
    for (const char* xml : rows) {
        // Both entry points get the same text, so the file path and the buffer path must agree on
        // what they refuse.
        EXPECT_EQ(xmlnode_load_file(write_doc(xml).c_str()), nullptr) << xml;
        EXPECT_EQ(xmlnode_load_buffer(xml, strlen(xml)), nullptr) << xml;
    }
    EXPECT_EQ(xmlnode_load_file("/nonexistent/doc.xml"), nullptr);
    // A path that exists but names a directory must fail like a missing file.
    EXPECT_EQ(xmlnode_load_file(make_temp_dir("dir.xml").c_str()), nullptr);
    EXPECT_EQ(xmlnode_load_file(nullptr), nullptr);
    xmlnode_free_tree(nullptr);
}

TEST(XmlNode, AFifoIsNotWaitedFor)
{
    std::string path = make_temp_dir("fifo") + "/pipe.xml";
    // Opening a FIFO for reading normally blocks until a writer appears, so a loader that waited
    // would hang this test rather than fail it.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(xmlnode_load_file(path.c_str()), nullptr); // returns at once: nobody writes
}

TEST(XmlNode, OtherEncodingsArriveAsUtf8)
{
    Doc latin{xmlnode_load_file(
        write_doc("<?xml version='1.0' encoding='ISO-8859-1'?><a v='caf\xe9'/>").c_str())};
    ASSERT_NE(latin.root, nullptr);
    // The single Latin-1 byte E9 becomes the two UTF-8 bytes C3 A9.
    EXPECT_STREQ(xmlnode_get_attribute_value(latin.root, "v"), "caf\xc3\xa9");
    // Little-endian UTF-16: a 2-byte mark plus 10 characters of 2 bytes makes 22. The length must
    // be given, because the string would otherwise end at the first zero byte, after 3 bytes.
    std::string utf16("\xff\xfe<\0a\0 \0v\0=\0'\0x\0'\0/\0>\0", 22);
    Doc wide{xmlnode_load_buffer(utf16.data(), utf16.size())};
    ASSERT_NE(wide.root, nullptr);
    EXPECT_STREQ(xmlnode_get_attribute_value(wide.root, "v"), "x");
}

TEST(XmlNode, LargeDocumentsReadInPiecesGiveTheWholeTree)
{
    std::string xml = "<m>";
    for (int i = 0; i < 20000; ++i)
        xml += "<p name='param" + std::to_string(i) + "' value='" + std::string(20, 'v') + "'/>";
    xml += "</m>";
    // Guards the premise of the test: the text must exceed 262,144 bytes. With 46 characters plus
    // the index digits per element, it comes to about a million.
    ASSERT_GT(xml.size(), 4u * 64 * 1024);
    Doc d{xmlnode_load_file(write_doc(xml, "large.xml").c_str())};
    ASSERT_NE(d.root, nullptr);
    auto names = child_names(d.root);
    ASSERT_EQ(names.size(), 20000u);
    const XmlNode* last = xmlnode_get_first_child(d.root);
    while (xmlnode_get_next_sibling(last))
        last = xmlnode_get_next_sibling(last);
    EXPECT_STREQ(xmlnode_get_attribute_value(last, "name"), "param19999");
}

// Loading and freeing both meet this depth, as d releases the tree at the end of the test. One
// stack frame per level could exhaust the stack in either step.
TEST(XmlNode, DeepNestingNeedsNoRecursion)
{
    std::string xml;
    for (int i = 0; i < 100000; ++i)
        xml += "<e>";
    for (int i = 0; i < 100000; ++i)
        xml += "</e>";
    Doc d{xmlnode_load_buffer(xml.data(), xml.size())};
    ASSERT_NE(d.root, nullptr);
    int depth = 0;
    // The root counts as level 1, so 100000 nested elements give a depth of exactly 100000.
    for (const XmlNode* e = d.root; e; e = xmlnode_get_first_child(e))
        ++depth;
    EXPECT_EQ(depth, 100000);
}

TEST(XmlNode, EntityExpansionBombFailsFast)
{
    std::string xml = "<?xml version='1.0'?>\n<!DOCTYPE lolz [\n<!ENTITY lol 'lol'>\n";
    xml += "<!ENTITY lol1 '&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;'>\n";
    // Each entity refers ten times to the one before it, so lol9 would expand to 10^9 copies of
    // "lol", about 3 GB from a very short file.
    for (int i = 2; i <= 9; ++i) {
        std::string prev = "&lol" + std::to_string(i - 1) + ";";
        std::string body;
        for (int k = 0; k < 10; ++k)
            body += prev;
        xml += "<!ENTITY lol" + std::to_string(i) + " '" + body + "'>\n";
    }
    xml += "]>\n<lolz><group name='&lol9;'/></lolz>\n";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(xmlnode_load_file(write_doc(xml, "laughs.xml").c_str()), nullptr);
    // The limit also covers writing the small file, because write_doc runs inside the timed span.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    // Even a single harmless-looking internal entity is refused.
    const char* one = "<!DOCTYPE a [<!ENTITY n 'x'>]><a v='&n;'/>";
    EXPECT_EQ(xmlnode_load_buffer(one, strlen(one)), nullptr);
    // The parameter entity is declared but not referenced, so the declaration alone is enough for
    // refusal.
    const char* param = "<!DOCTYPE a [<!ENTITY % p 'x'>]><a/>";
    EXPECT_EQ(xmlnode_load_buffer(param, strlen(param)), nullptr);
}

TEST(XmlNode, NothingOutsideTheDocumentIsRead)
{
    // An external entity naming a readable file: refused, the file is not read.
    std::string secret = write_doc("<secret/>", "secret.xml");
    std::string ext = "<!DOCTYPE a [<!ENTITY e SYSTEM 'file://" + secret + "'>]><a>&e;</a>";
    EXPECT_EQ(xmlnode_load_file(write_doc(ext, "ext.xml").c_str()), nullptr);

    // An external DTD subset is never fetched: this one would not even parse.
    std::string dtd = write_doc("this is <not a DTD", "broken.dtd");
    Doc with_dtd{xmlnode_load_file(
        write_doc("<!DOCTYPE a SYSTEM '" + dtd + "'><a v='1'/>", "sysdtd.xml").c_str())};
    ASSERT_NE(with_dtd.root, nullptr);
    EXPECT_STREQ(xmlnode_get_attribute_value(with_dtd.root, "v"), "1");

    // Attribute defaults of a DTD are not applied: only what the element itself carries.
    Doc defaults{xmlnode_load_file(write_doc("<!DOCTYPE a [<!ATTLIST a cacheable CDATA 'false' "
                                             "v CDATA '2'>]><a v='1'/>",
                                             "attlist.xml")
                                       .c_str())};
    ASSERT_NE(defaults.root, nullptr);
    // The DTD offers defaults for both attributes: "cacheable" stays absent, and "v" keeps the
    // element's own "1" rather than "2".
    EXPECT_EQ(xmlnode_get_attribute_value(defaults.root, "cacheable"), nullptr);
    EXPECT_STREQ(xmlnode_get_attribute_value(defaults.root, "v"), "1");

    // A bare DOCTYPE is accepted, so having one is not in itself a reason for refusal.
    Doc plain{xmlnode_load_file(write_doc("<!DOCTYPE mappings><mappings/>", "plain.xml").c_str())};
    EXPECT_NE(plain.root, nullptr);
}

} // namespace
