// Mapping files as the client reads them for where and check-mappings: the client's own expat
// parse (which knows each element's line, and why a file does not parse), and the library's
// reader run over a file with its warnings captured.
#pragma once

#include "contract/paths.h"

#include <string>
#include <utility>
#include <vector>

namespace vtc {

struct XmlElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    int line = 0;
    std::vector<XmlElement> children;

    const std::string* attribute(const std::string& key) const;
};

struct MappingFile {
    std::string path;
    bool parsed = false;
    std::string problem; // why it did not parse: "line 3: mismatched tag", ...
    int problem_line = 0;
    XmlElement root;
};

using vt::contract::kSystemMappingDir;
using vt::contract::kWritableMappingDir;

// The *.xml regular files of a directory, sorted by name (the library reads them in directory
// order).
std::vector<std::string> mapping_files_in(const std::string& dir);
// Parses like the library: no external entities, a document that declares entities refused.
MappingFile read_mapping_file(const std::string& path);
// The document as the library would read it, from the elements and attributes alone.
std::string serialize(const XmlElement& root);
// Runs the library's reader over path into a tree of its own; returns its warnings in order.
// No other mapping tree may exist meanwhile (the registry's is not loaded).
std::vector<std::string> reader_warnings(const std::string& path);

// "root.Network" -> "root.network": a group's key as the reader matches it (the first
// component stands for the root whatever follows "root" in it); empty for a bad group name.
std::string group_key(const std::string& group_name);
std::string lower(std::string s);

} // namespace vtc
