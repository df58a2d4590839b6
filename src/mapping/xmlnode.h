// The xmlnode layer: an XML document loaded into a tree of elements, each with its name, its
// attributes by name and its child elements in document order. Text, comments and processing
// instructions are not kept. Everything of one document lives in one arena released by
// xmlnode_free_tree; the texts handed out belong to the document.
//
// The parser never loads anything from outside the document: no external entity, no external
// DTD subset. A document that declares entities is refused as a whole (so entity expansion
// cannot blow up), and attribute defaults declared in a DTD are not applied: a document says
// exactly what its elements carry. A document that does not parse cannot be loaded.
#pragma once

#include <cstddef>

namespace vt::mapping {

struct XmlDocument;

struct XmlNode {
    const char* name;
    const char** attributes; // name, value, name, value, ..., nullptr
    XmlNode* parent;
    XmlNode* first_child;
    XmlNode* last_child;
    XmlNode* next;
    XmlDocument* document; // set on the root element only
};

} // namespace vt::mapping

// The root element of the document in the file at path, or nullptr when the file cannot be read
// or does not parse.
vt::mapping::XmlNode* xmlnode_load_file(const char* path);
// The same for a document held in memory.
vt::mapping::XmlNode* xmlnode_load_buffer(const char* data, size_t size);
// The text of the attribute called name, or nullptr.
const char* xmlnode_get_attribute_value(const vt::mapping::XmlNode* element, const char* name);
const char* xmlnode_get_name(const vt::mapping::XmlNode* element);
const vt::mapping::XmlNode* xmlnode_get_first_child(const vt::mapping::XmlNode* element);
const vt::mapping::XmlNode* xmlnode_get_next_sibling(const vt::mapping::XmlNode* element);
// Releases the whole document given its root element; nullptr is accepted.
void xmlnode_free_tree(vt::mapping::XmlNode* root);
