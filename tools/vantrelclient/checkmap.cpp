// check-mappings: what the library's reader makes of mapping files, with file and line.
//
// The reader's warnings carry no position. To place each one, the file is rebuilt from its
// elements one piece at a time (a group's start, then each of its children in order) and the
// reader is run over every prefix: what the reader adds with a piece is that piece's doing.
// The reader works through a document in that order and never takes back a warning, so the
// warnings of each prefix begin with those of the one before. Then findings of the client's
// own: files the reader skips silently, names defined in two files, and elements the reader
// takes in but nothing uses.
#include "backends.h"
#include "client.h"
#include "mapfiles.h"

#include "contract/dbus_names.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace vtc {
namespace {

struct Finding {
    std::string file;
    int line = 0;
    std::string text;
    bool shadow = false; // a name the parameter daemon serves too
};

// Which path answers a name that a mapping moves and the parameter daemon still defines.
constexpr const char* kBothServe =
    " is served by both back ends: the mapping answers whenever the mapping tree is loaded "
    "(vantrelclient, listings, tree reads and writes, any program after its first lookup); "
    "a string get or set made before the mappings load is answered by the parameter daemon";

// Whether the parameter daemon knows name (asked directly: the front would answer a mapped name
// from the cache service). False when it cannot be asked.
bool daemon_serves(Client& c, const std::string& name)
{
    if (!backend_reachable(c, Backend::Legacy))
        return false;
    int err = VANTREL_OK;
    vt::CharPtr value(legacy_cli_getCustomParam(name.c_str(), &c.options, &err));
    return err != VANTREL_ERR_NOT_FOUND && err != VANTREL_ERR_FAILED;
}

// One piece of a rebuilt document: a level-2 element (alone, or without its children when
// they are pieces of their own) or one child of a group.
struct Piece {
    size_t top = 0;                    // index of the level-2 element
    const XmlElement* child = nullptr; // nullptr: the level-2 element itself
};

bool is_group(const XmlElement& e)
{
    return e.name == "group" || e.name == "dynamicgroup";
}

// The document element with the pieces before end; a group keeps its children up to its last
// piece.
XmlElement prefix_document(const XmlElement& root, const std::vector<Piece>& pieces, size_t end)
{
    XmlElement doc;
    doc.name = root.name;
    doc.attributes = root.attributes;
    for (size_t i = 0; i < end; ++i) {
        const Piece& p = pieces[i];
        const XmlElement& top = root.children[p.top];
        if (!p.child) {
            XmlElement copy = top;
            if (is_group(top))
                copy.children.clear();
            doc.children.push_back(std::move(copy));
        } else {
            doc.children.back().children.push_back(*p.child);
        }
    }
    return doc;
}

// The first element below e (e included) for which match holds, searched in document order.
template <typename Match> const XmlElement* find_below(const XmlElement& e, Match match)
{
    if (match(e))
        return &e;
    for (const auto& c : e.children)
        if (const XmlElement* hit = find_below(c, match))
            return hit;
    return nullptr;
}

// The second child of some element below e named name.
const XmlElement* second_child_named(const XmlElement& e, const std::string& name)
{
    int seen = 0;
    for (const auto& c : e.children)
        if (c.name == name && ++seen == 2)
            return &c;
    for (const auto& c : e.children)
        if (const XmlElement* hit = second_child_named(c, name))
            return hit;
    return nullptr;
}

std::string quoted_part(const std::string& text, char quote = '\'')
{
    const size_t a = text.find(quote);
    const size_t b = a == std::string::npos ? a : text.find(quote, a + 1);
    return b == std::string::npos ? "" : text.substr(a + 1, b - a - 1);
}

// The line a warning of the reader points at inside the piece it came with.
int line_in_piece(const XmlElement& piece, const std::string& w)
{
    const XmlElement* hit = nullptr;
    if (w.rfind("Found multiple ", 0) == 0 && w.find(" elements in ") != std::string::npos) {
        const std::string element = w.substr(15, w.find(' ', 15) - 15);
        hit = second_child_named(piece, element);
    } else if (w.rfind("Found multiple instances of option: ", 0) == 0) {
        const std::string option = quoted_part(w);
        hit = find_below(piece, [&](const XmlElement& e) {
            int seen = 0;
            for (const auto& c : e.children) {
                const std::string* n = c.attribute("name");
                if (c.name == "legacyoption" && n && *n == option && ++seen == 2)
                    return true;
            }
            return false;
        });
        if (hit)
            for (int seen = 0; const auto& c : hit->children) {
                const std::string* n = c.attribute("name");
                if (c.name == "legacyoption" && n && *n == option && ++seen == 2) {
                    hit = &c;
                    break;
                }
            }
    } else if (w.rfind("Bad element legacyoption", 0) == 0) {
        hit = find_below(piece, [](const XmlElement& e) {
            return e.name == "legacyoption" && (!e.attribute("name") || !e.attribute("value"));
        });
    } else if (w.rfind("Bad element '", 0) == 0) {
        const std::string element = quoted_part(w);
        hit = find_below(piece, [&](const XmlElement& e) { return e.name == element; });
    }
    return hit ? hit->line : piece.line;
}

bool write_text(const std::string& path, const std::string& text)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

// The reader's warnings of one parsed file, each placed on its line.
void place_reader_warnings(const MappingFile& f, const std::string& scratch,
                           std::vector<Finding>& out)
{
    std::vector<Piece> pieces;
    for (size_t i = 0; i < f.root.children.size(); ++i) {
        pieces.push_back({i, nullptr});
        if (is_group(f.root.children[i]))
            for (const auto& c : f.root.children[i].children)
                pieces.push_back({i, &c});
    }
    if (pieces.empty()) {
        for (const auto& w : reader_warnings(f.path))
            out.push_back({f.path, f.root.line, w});
        return;
    }
    std::vector<std::string> before;
    for (size_t k = 1; k <= pieces.size(); ++k) {
        if (!write_text(scratch, serialize(prefix_document(f.root, pieces, k)))) {
            out.push_back({f.path, 0, "cannot write the scratch file " + scratch});
            return;
        }
        std::vector<std::string> now = reader_warnings(scratch);
        const Piece& p = pieces[k - 1];
        const XmlElement& piece = p.child ? *p.child : f.root.children[p.top];
        for (size_t i = before.size(); i < now.size(); ++i)
            out.push_back({f.path, line_in_piece(piece, now[i]), now[i]});
        if (now.size() > before.size())
            before = std::move(now);
    }
}

// The names the cache service calls on a dynamic group, whatever the file says, and the
// interface it calls them on.
constexpr const char* kFixedInterface = vt::contract::kLegacyInterface;
const std::map<std::string, std::string> kFixedMethods = {
    {"addmethod", vt::contract::kAddConfiguration},
    {"removemethod", vt::contract::kRemoveConfiguration},
    {"getmethod", vt::contract::kGetConfigurationEntry},
    {"setmethod", vt::contract::kSetConfigurationEntry},
    {"listmethod", vt::contract::kGetConfigurations},
    {"syncmethod", vt::contract::kSync},
};

bool known_child(const std::string& parent, const std::string& name)
{
    static const std::map<std::string, std::vector<std::string>> kKnown = {
        {"group",
         {"parameter", "dynamicparameter", "legacyoptions", "addmethod", "removemethod",
          "getmethod", "setmethod", "listmethod", "syncmethod", "group", "dynamicgroup"}},
        // label: the schema's value labels (docs/schema.md), read by the schema's own pass.
        {"parameter", {"property", "type", "legacyoptions", "syncmethod", "label"}},
        {"property", {"type"}},
        {"legacyoptions", {"legacyoption"}},
    };
    const auto it = kKnown.find(parent == "dynamicgroup"       ? "group"
                                : parent == "dynamicparameter" ? "parameter"
                                                               : parent);
    if (it == kKnown.end())
        return true;
    for (const auto& n : it->second)
        if (n == name)
            return true;
    return false;
}

// Elements below e that the reader does not look at (it reports those of legacyoptions and
// of the document element itself).
void unknown_elements(const std::string& file, const XmlElement& e, std::vector<Finding>& out)
{
    for (const auto& c : e.children) {
        if (e.name != "legacyoptions" && !known_child(e.name, c.name))
            out.push_back({file, c.line,
                           "element " + c.name + " in " + e.name + " is not read (unknown here)"});
        unknown_elements(file, c, out);
    }
}

// What a group element holds that is read but has no effect.
void unused_in_group(const std::string& file, const XmlElement& g, bool dynamic,
                     std::vector<Finding>& out)
{
    for (const auto& c : g.children) {
        const auto fixed = kFixedMethods.find(c.name);
        if (fixed != kFixedMethods.end()) {
            if (!dynamic) {
                out.push_back({file, c.line,
                               c.name + " of the static group is read but not used (group methods "
                                        "serve dynamic groups only)"});
                continue;
            }
            const std::string* name = c.attribute("name");
            if (name && *name != fixed->second)
                out.push_back({file, c.line,
                               "name \"" + *name + "\" of " + c.name +
                                   " is read but not used: the cache service calls " +
                                   fixed->second});
            const std::string* interface = c.attribute("interface");
            if (interface && *interface != kFixedInterface)
                out.push_back({file, c.line,
                               "interface \"" + *interface + "\" of " + c.name +
                                   " is read but not used: the cache service calls " +
                                   kFixedInterface});
            continue;
        }
        if (c.name != "parameter" && c.name != "dynamicparameter")
            continue;
        bool has_property = false;
        for (const auto& pc : c.children)
            has_property = has_property || pc.name == "property";
        for (const auto& pc : c.children) {
            if (!dynamic && pc.name == "type")
                out.push_back({file, pc.line,
                               "type of a parameter of a static group is read but not used (its "
                               "property's type counts)"});
            if (dynamic && !has_property && pc.name == "syncmethod")
                out.push_back({file, pc.line,
                               "syncmethod of a parameter of a dynamic group is read but not used "
                               "(writes use the group's syncmethod)"});
        }
        if (dynamic && !has_property && c.attribute("cacheable"))
            out.push_back({file, c.line,
                           "cacheable of a parameter of a dynamic group is read but not used "
                           "(only properties are cached)"});
    }
}

struct Definition {
    std::string file;
    int line = 0;
    bool replaces = false; // it has a legacyname: a later one replaces an earlier one
};

// The files a command line names: files as they are, directories by their *.xml files.
std::vector<std::string> files_to_check(const std::vector<std::string>& operands,
                                        std::vector<Finding>& out)
{
    std::vector<std::string> files;
    const std::vector<std::string> defaults = {kSystemMappingDir, kWritableMappingDir};
    for (const auto& op : operands.empty() ? defaults : operands) {
        struct stat st {};
        if (stat(op.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            for (auto& f : mapping_files_in(op))
                files.push_back(std::move(f));
        } else if (!operands.empty()) {
            files.push_back(op);
        } else if (access(op.c_str(), F_OK) == 0) {
            out.push_back({op, 0, "not a directory"});
        }
    }
    return files;
}

} // namespace

int cmd_check_mappings(Client& c)
{
    std::vector<Finding> findings;
    const std::vector<std::string> paths = files_to_check(c.inv.operands, findings);
    std::vector<MappingFile> files;
    for (const auto& path : paths)
        files.push_back(read_mapping_file(path));

    char scratch_dir[] = "/tmp/vantrelclient-check-XXXXXX";
    if (!mkdtemp(scratch_dir)) {
        c.error(std::string("cannot make a scratch directory: ") + std::strerror(errno));
        return kExitFailed;
    }
    const std::string scratch = std::string(scratch_dir) + "/piece.xml";

    // A group is dynamic when any file says so (the tree adds every file up).
    std::map<std::string, bool> dynamic;
    for (const auto& f : files)
        for (const auto& g : f.root.children)
            if (const std::string* n = g.attribute("name"); is_group(g) && n) {
                bool& d = dynamic[group_key(*n)];
                d = d || g.name == "dynamicgroup";
                for (const auto& ch : g.children)
                    d = d || ch.name == "listmethod";
            }

    std::map<std::string, Definition> defined;
    std::vector<Finding> shadows; // names both back ends serve: told, but no fault of a file
    for (const auto& f : files) {
        if (!f.parsed) {
            findings.push_back({f.path, f.problem_line,
                                f.problem + " (the library skips this file without a word)"});
            continue;
        }
        place_reader_warnings(f, scratch, findings);
        unknown_elements(f.path, f.root, findings);
        for (const auto& g : f.root.children) {
            const std::string* gname = g.attribute("name");
            if (!is_group(g) || !gname || group_key(*gname).empty())
                continue;
            const std::string key = group_key(*gname);
            unused_in_group(f.path, g, dynamic[key], findings);
            for (const auto& p : g.children) {
                const std::string* name = p.attribute("name");
                const std::string* legacy = p.attribute("legacyname");
                if ((p.name != "parameter" && p.name != "dynamicparameter") || !name ||
                    name->empty())
                    continue;
                const std::string full = key + "." + lower(legacy ? *legacy : *name);
                if (!dynamic[key])
                    if (const std::string as_written = *gname + "." + (legacy ? *legacy : *name);
                        daemon_serves(c, as_written))
                        shadows.push_back({f.path, p.line, as_written + kBothServe});
                auto [it, fresh] =
                    defined.emplace(full, Definition{f.path, p.line, legacy != nullptr});
                if (fresh || it->second.file == f.path)
                    continue;
                findings.push_back({f.path, p.line,
                                    "parameter " + full + " is defined again (first in " +
                                        it->second.file + ":" + std::to_string(it->second.line) +
                                        "); " +
                                        (legacy ? "this one replaces it when read later"
                                                : "the one read first stays")});
            }
        }
    }
    unlink(scratch.c_str());
    rmdir(scratch_dir);
    // By file, in the order the files were named, then by line.
    const size_t faults = findings.size(), both = shadows.size();
    for (auto& f : shadows) {
        f.shadow = true;
        findings.push_back(std::move(f));
    }
    std::map<std::string, size_t> order;
    for (const auto& f : findings)
        order.emplace(f.file, order.size());
    std::stable_sort(findings.begin(), findings.end(), [&](const Finding& a, const Finding& b) {
        return order[a.file] != order[b.file] ? order[a.file] < order[b.file] : a.line < b.line;
    });

    if (c.inv.json) {
        JsonWriter w;
        w.begin_array();
        for (const auto& f : findings) {
            w.begin_object();
            w.member("file", f.file);
            w.key("line");
            w.number(f.line);
            w.member("message", f.text);
            if (f.shadow)
                w.member("kind", "served by both back ends");
            w.end_object();
        }
        w.end_array();
        c.out += w.str();
    } else {
        for (const auto& f : findings)
            c.out += f.file + ":" + std::to_string(f.line) + ": " + f.text + "\n";
    }
    if (faults != 0)
        return kExitMappingFaults;
    c.note("checked " + std::to_string(files.size()) +
           (files.size() == 1 ? " file: " : " files: ") +
           (both == 0 ? "nothing found"
                      : "no faults; " + std::to_string(both) + (both == 1 ? " name" : " names") +
                            " served by both back ends"));
    return kExitOk;
}

} // namespace vtc
