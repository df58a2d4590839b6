// The client's reading of mapping files: an expat parse with line numbers, and the library's
// reader with its GLib warnings captured.
#include "mapfiles.h"

#include <vantrel/mapping.h>

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vtc {
namespace {

// State the expat callbacks share through the user pointer. open is the path from the root to the
// element being read, as pointers into the tree. Appending to a children vector may move its
// elements, but earlier siblings are closed by then and gone from open, so the pointers stay
// valid.
struct Parse {
    XML_Parser parser = nullptr;
    XmlElement root;
    std::vector<XmlElement*> open;
    bool has_root = false;
    bool entities = false;
};

void on_start(void* user, const XML_Char* name, const XML_Char** atts)
{
    auto* p = static_cast<Parse*>(user);
    XmlElement e;
    e.name = name;
    e.line = static_cast<int>(XML_GetCurrentLineNumber(p->parser));
    // expat counts names and values separately and puts defaulted attributes last, so two written
    // attributes give 4 and i takes 0 and 2. Defaults from a DTD are left out.
    const int specified = XML_GetSpecifiedAttributeCount(p->parser);
    for (int i = 0; i + 1 < specified; i += 2)
        e.attributes.emplace_back(atts[i], atts[i + 1]);
    if (p->open.empty()) {
        p->root = std::move(e);
        p->has_root = true;
        p->open.push_back(&p->root);
        return;
    }
    p->open.back()->children.push_back(std::move(e));
    // The pointer is taken from the stored element, since e itself ends with this call.
    p->open.push_back(&p->open.back()->children.back());
}

void on_end(void* user, const XML_Char*)
{
    auto* p = static_cast<Parse*>(user);
    if (!p->open.empty())
        p->open.pop_back();
}

void on_entity_decl(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                    const XML_Char*, const XML_Char*, const XML_Char*)
{
    auto* p = static_cast<Parse*>(user);
    // Stopping makes XML_Parse report an error as well; the flag lets read_mapping_file tell this
    // case from malformed XML.
    p->entities = true;
    XML_StopParser(p->parser, XML_FALSE);
}

bool read_whole(const std::string& path, std::string& out, std::string& problem)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which the fstat test then
    // refuses.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        problem = std::string("cannot be opened: ") + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        problem = "not a regular file";
        return false;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            if (n < 0)
                problem = std::string("cannot be read: ") + std::strerror(errno);
            return n == 0;
        }
        out.append(buf, static_cast<size_t>(n));
        // The limit also keeps the size within the int that XML_Parse takes. Exactly 16 MiB still
        // passes.
        if (out.size() > (16u << 20)) {
            close(fd);
            problem = "larger than 16 MiB";
            return false;
        }
    }
}

void escape_into(std::string& out, const std::string& text)
{
    for (const char ch : text) {
        switch (ch) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        // A parser turns raw tabs and line breaks in attribute values into spaces; character
        // references survive, so "a", newline, "b" is written as a&#10;b.
        case '\t':
            out += "&#9;";
            break;
        case '\n':
            out += "&#10;";
            break;
        case '\r':
            out += "&#13;";
            break;
        default:
            out += ch;
        }
    }
}

// Writes elements and attributes without whitespace between tags. Text between elements is absent
// because the parse installs no handler for it.
void serialize_into(std::string& out, const XmlElement& e)
{
    out += '<';
    out += e.name;
    for (const auto& [k, v] : e.attributes) {
        out += ' ';
        out += k;
        out += "=\"";
        escape_into(out, v);
        out += '"';
    }
    if (e.children.empty()) {
        out += "/>";
        return;
    }
    out += '>';
    for (const auto& c : e.children)
        serialize_into(out, c);
    out += "</";
    out += e.name;
    out += '>';
}

void collect_warning(const gchar*, GLogLevelFlags level, const gchar* message, gpointer out)
{
    // A bit test, because GLib may combine the level with flags. Messages of other levels are
    // dropped.
    if (level & G_LOG_LEVEL_WARNING)
        static_cast<std::vector<std::string>*>(out)->emplace_back(message ? message : "");
}

} // namespace

const std::string* XmlElement::attribute(const std::string& key) const
{
    for (const auto& [k, v] : attributes)
        if (k == key)
            return &v;
    return nullptr;
}

std::vector<std::string> mapping_files_in(const std::string& dir)
{
    std::vector<std::string> files;
    // A directory that cannot be opened gives the same empty list as one without mapping files.
    DIR* d = opendir(dir.c_str());
    if (!d)
        return files;
    while (const struct dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        // The length test comes first so that size() - 4 cannot wrap around.
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".xml") != 0)
            continue;
        const std::string path = dir + "/" + name;
        struct stat st {};
        // stat follows symbolic links, so a link to a regular file is listed too.
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files.push_back(path);
    }
    closedir(d);
    // readdir promises no order; sorting makes the result repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

MappingFile read_mapping_file(const std::string& path)
{
    MappingFile f;
    f.path = path;
    std::string text;
    if (!read_whole(path, text, f.problem))
        return f;
    Parse p;
    p.parser = XML_ParserCreate(nullptr);
    if (!p.parser) {
        f.problem = "out of memory";
        return f;
    }
    XML_SetUserData(p.parser, &p);
    XML_SetElementHandler(p.parser, on_start, on_end);
    XML_SetEntityDeclHandler(p.parser, on_entity_decl);
    XML_SetParamEntityParsing(p.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    const bool ok =
        XML_Parse(p.parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    // Must be read before the parser is freed. It is set after a successful parse too, so problem
    // tells whether there was a fault.
    f.problem_line = static_cast<int>(XML_GetCurrentLineNumber(p.parser));
    if (p.entities)
        f.problem = "declares entities, so the library refuses the whole file";
    else if (!ok)
        f.problem =
            std::string("not well-formed XML: ") + XML_ErrorString(XML_GetErrorCode(p.parser));
    XML_ParserFree(p.parser);
    if (f.problem.empty() && p.has_root) {
        f.parsed = true;
        f.root = std::move(p.root);
    }
    return f;
}

std::string serialize(const XmlElement& root)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    serialize_into(out, root);
    out += '\n';
    return out;
}

std::vector<std::string> reader_warnings(const std::string& path)
{
    std::vector<std::string> warnings;
    // The default handler is global to the process, and GLib returns the old function without its
    // data. It is put back after the cleanup calls, so their warnings are collected too, and
    // before warnings leaves this function.
    const GLogFunc old_handler = g_log_set_default_handler(collect_warning, &warnings);
    Node* root = node_new("root", nullptr);
    MappingData* data = mappingdata_new(root);
    mapping_deserialize_xml_file(root, path.c_str());
    mappingdata_free(data);
    g_log_set_default_handler(old_handler, nullptr);
    return warnings;
}

// Changes ASCII letters only, whatever the locale; other bytes stay as they are.
std::string lower(std::string s)
{
    for (auto& ch : s)
        ch = static_cast<char>(g_ascii_tolower(ch));
    return s;
}

// Reduces a name to lower case and drops what stands between "root" and the first dot: "Root.Net"
// gives "root.net", "rootX.Net" gives the same, and "Net.A" gives an empty string.
std::string group_key(const std::string& group_name)
{
    if (g_ascii_strncasecmp(group_name.c_str(), "root", 4) != 0)
        return "";
    const size_t dot = group_name.find('.');
    return lower("root" + (dot == std::string::npos ? std::string() : group_name.substr(dot)));
}

} // namespace vtc
