// The compiled forms of the mapping directories against the files themselves: a load from the
// forms gives the same tree, the same lookups and the same warnings as parsing, over the
// registry's fixtures and thousands of generated files; a changed, added, removed or broken file,
// a form that anyone but root could have written, and a truncated or corrupted form all leave
// the process parsing the files as before; a file a process cannot open never reaches it.
#include "registry_fixture.h"

#include "contract/paths.h"
#include "mapping/compiled.h"
#include "mapping/compiled_form.h"
#include "registry/registry_core.h"
#include "support/support.h"

#include "harness/glib_log_capture.h"
#include "harness/process.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using vt::harness::GlibLogCapture;
using vt::harness::kEtcMappingDir;
using vt::harness::kUsrMappingDir;
using vt::test::example_mapping_file;
using vt::test::RegistryTest;
using vt::test::write_mapping;
using Lines = std::vector<std::string>;

namespace form = vt::mapping::form;

namespace {

std::string type_text(const ValueType* t)
{
    if (!t)
        return "-";
    switch (t->kind) {
    case TYPE_INT:
        return "int";
    case TYPE_BOOL:
        return std::string("bool(") + t->truevalue + "/" + t->falsevalue + ")";
    case TYPE_STRING:
        return "string";
    case TYPE_STRING_UTF8:
        return "string_utf8";
    }
    return "?";
}

std::string text(const char* s)
{
    return s ? std::string("'") + s + "'" : "-";
}

std::string dbus_text(const DbusInfo* d)
{
    return d ? text(d->name) + "," + text(d->object) + "," + text(d->interface) : "none";
}

std::string method_text(const Method* m)
{
    return m ? "[" + dbus_text(m->dbus_info) + " " + text(m->name) + "]" : "-";
}

std::string options_text(GSList* options)
{
    std::string s;
    for (GSList* l = options; l; l = l->next) {
        auto* o = static_cast<Option*>(l->data);
        s += std::string("{") + o->name + "=" + o->value + "}";
    }
    return s;
}

// Everything a mapping record holds.
std::string param_text(const Mapping* m)
{
    std::string p =
        "param " + text(m->name) + " " + text(m->legacy_name) + " type=" + type_text(m->type);
    if (Property* pr = m->property)
        p += " prop=" + type_text(pr->type) + " " + dbus_text(pr->dbus_info) + " " +
             text(pr->name) + " cacheable=" + std::to_string(pr->cacheable);
    return p + " sync=" + method_text(m->sync_method) + " " + options_text(m->legacy_options);
}

// Everything a record of the tree holds, in list order, one line per node and per mapping, read
// straight from the fields as a host reads the tree it was handed.
void dump(Node* n, Lines& out)
{
    GString* full = node_get_full_group_name(n);
    std::string line = std::string("node ") + full->str + " '" + n->name + "'";
    g_string_free(full, TRUE);
    for (Method* m : {n->create_method, n->delete_method, n->get_method, n->set_method,
                      n->list_method, n->sync_method})
        line += " " + method_text(m);
    line += " " + options_text(n->legacy_options);
    out.push_back(line);
    for (GSList* l = n->mappings; l; l = l->next) {
        auto* m = static_cast<Mapping*>(l->data);
        out.push_back("  " + param_text(m) + (m->parent == n ? "" : " WRONG PARENT"));
    }
    for (GSList* l = n->children; l; l = l->next) {
        auto* c = static_cast<Node*>(l->data);
        if (c->parent != n)
            out.push_back("WRONG PARENT");
        dump(c, out);
    }
}

// What one load gives: the tree, the warnings, the shared stores and a few lookups.
struct Snapshot {
    Lines tree;
    Lines messages;
    Lines lookups;
    bool operator==(const Snapshot&) const = default;
};

void PrintTo(const Snapshot& s, std::ostream* os)
{
    *os << s.tree.size() << " tree lines, " << s.messages.size() << " messages:";
    for (auto& m : s.messages)
        *os << "\n  " << m;
    for (size_t i = 0; i < s.tree.size() && i < 40; ++i)
        *os << "\n  " << s.tree[i];
}

Snapshot load(const std::vector<std::string>& names = {})
{
    vt::registry::reset_process_state();
    Snapshot s;
    {
        GlibLogCapture capture;
        legacymapping_init(0, 1, 0);
        for (const auto& e : capture.entries())
            s.messages.push_back(std::to_string(e.level) + " " + e.message);
    }
    legacymapping_lock();
    dump(mappingdata_get_root_node(legacymapping_init(0, 1, 0)), s.tree);
    for (const auto& name : names) {
        Mapping* m = legacymapping_lookup(name.c_str());
        vt::CharPtr path(m ? mapping_get_full_param_path(m) : nullptr);
        s.lookups.push_back(name + " -> " + (path ? path.get() : "-"));
    }
    legacymapping_unlock();
    vt::registry::reset_process_state();
    return s;
}

bool compile()
{
    form::compiler::Report report;
    const bool ok = form::compiler::compile(vt::contract::kSystemMappingDir,
                                            vt::contract::kWritableMappingDir, report);
    EXPECT_TRUE(ok) << report.error;
    return ok;
}

std::string form_path(const char* dir)
{
    return std::string(dir) + "/" + form::kFileName;
}

// Parsing the files, then compiling and loading from the forms: the same result, and it came
// from a form.
void expect_compiled_as_parsed(const std::vector<std::string>& names = {})
{
    std::filesystem::remove(form_path(kUsrMappingDir));
    std::filesystem::remove(form_path(kEtcMappingDir));
    const unsigned before = vt::mapping::form_builds();
    const Snapshot parsed = load(names);
    ASSERT_EQ(vt::mapping::form_builds(), before) << "no form yet";
    ASSERT_TRUE(compile());
    const Snapshot compiled = load(names);
    EXPECT_EQ(vt::mapping::form_builds(), before + 1) << "the form was not used";
    EXPECT_EQ(compiled, parsed);
}

// A load where the forms are stale or untrusted: the same as a load without forms. builds is
// how many trees still come from a form (the system directory's, when only the writable
// directory's form is unusable).
void expect_parsed(const std::vector<std::string>& names, unsigned builds = 0)
{
    const unsigned before = vt::mapping::form_builds();
    const Snapshot with_forms = load(names);
    EXPECT_EQ(vt::mapping::form_builds(), before + builds) << "an unusable form was used";
    const std::string usr = form_path(kUsrMappingDir), etc = form_path(kEtcMappingDir);
    const std::string tmp_usr = std::string(kUsrMappingDir) + "/.keep-usr";
    const std::string tmp_etc = std::string(kEtcMappingDir) + "/.keep-etc";
    std::error_code ec;
    std::filesystem::rename(usr, tmp_usr, ec);
    std::filesystem::rename(etc, tmp_etc, ec);
    const Snapshot without = load(names);
    std::filesystem::rename(tmp_usr, usr, ec);
    std::filesystem::rename(tmp_etc, etc, ec);
    EXPECT_EQ(with_forms, without);
}

const std::vector<std::string> kNames = {
    "root.Network.HostName",
    "Network.HostName",
    "root.network.hostname",
    "Root.Network.HostName",
    "root.Image.I0.Rotation",
    "root.Image.I7.Mirror",
    "root.Network",
    "root.A.X",
    "root.A.Y",
    "root.B.Z",
    "root.Serial",
    "root.C.Legacy",
};

std::string bad_file()
{
    return "<mappings><group name='Network'/><group name='root.A'><parameter name='X'>"
           "<property dbus='s' object='/o' interface='i' name='X'><type type='Int'/>"
           "</property></parameter><parameter name=''/></group><grp/></mappings>";
}

struct Scenario {
    const char* what;
    std::vector<std::pair<const char*, std::pair<std::string, std::string>>> files;
};

TEST_F(RegistryTest, CompiledFormsLoadWhatParsingLoads)
{
    const std::string ex = example_mapping_file();
    using vt::test::group_file;
    const std::vector<Scenario> scenarios = {
        {"nothing at all", {}},
        {"the example in the system directory", {{kUsrMappingDir, {"ex.xml", ex}}}},
        {"the example in the writable directory", {{kEtcMappingDir, {"ex.xml", ex}}}},
        {"a parameter in both directories keeps the system definition",
         {{kUsrMappingDir, {"a.xml", group_file("root.A", "X", "FromUsr")}},
          {kEtcMappingDir, {"a.xml", group_file("root.A", "X", "FromEtc")}}}},
        {"a legacy name in the writable directory replaces a system mapping",
         {{kUsrMappingDir, {"a.xml", group_file("root.C", "Legacy")}},
          {kEtcMappingDir,
           {"b.xml", "<m><group name='root.C'><parameter name='New' legacyname='Legacy'>"
                     "<property dbus='s2' object='/o2' interface='i2' name='N'><type "
                     "type='bool' truevalue='on' falsevalue='off'/></property></parameter>"
                     "</group></m>"}}}},
        {"group methods and options of the writable directory win",
         {{kUsrMappingDir, {"ex.xml", ex}},
          {kEtcMappingDir,
           {"img.xml", "<m><dynamicgroup name='root.Image.I'><listmethod dbus='x' object='/y' "
                       "name='L'/><legacyoptions><legacyoption name='accessControl' "
                       "value='r:1'/></legacyoptions><parameter name='Mirror'><type "
                       "type='string'/></parameter></dynamicgroup></m>"}}}},
        {"warnings of every kind, and files that do not parse",
         {{kUsrMappingDir, {"bad.xml", bad_file()}},
          {kUsrMappingDir, {"broken.xml", "<mappings><group"}},
          {kUsrMappingDir, {"empty.xml", "<mappings/>"}},
          {kEtcMappingDir, {"dup.xml", group_file("root.A", "x") + ""}},
          {kEtcMappingDir, {"bad.xml", bad_file()}}}},
        {"names that are not mapping files",
         {{kUsrMappingDir, {"a.XML", group_file("root.A", "X")}},
          {kUsrMappingDir, {"b.xml~", group_file("root.A", "Y")}},
          {kUsrMappingDir, {"c.xml", group_file("root.B", "Z")}}}},
    };
    for (const auto& sc : scenarios) {
        SCOPED_TRACE(sc.what);
        reset();
        for (const auto& [dir, file] : sc.files)
            write_mapping(dir, file.first, file.second);
        expect_compiled_as_parsed(kNames);
    }
}

TEST_F(RegistryTest, CompiledFormsSkipWhatTheReaderSkips)
{
    write_mapping(kUsrMappingDir, "a.xml", vt::test::group_file("root.A", "X"));
    // A directory, a dangling link and a link to a file, all named like mapping files.
    std::filesystem::create_directory(std::string(kUsrMappingDir) + "/dir.xml");
    std::filesystem::create_symlink("/nonexistent", std::string(kUsrMappingDir) + "/gone.xml");
    write_mapping(kUsrMappingDir, "target.txt", vt::test::group_file("root.B", "Z"));
    std::filesystem::create_symlink(std::string(kUsrMappingDir) + "/target.txt",
                                    std::string(kUsrMappingDir) + "/link.xml");
    expect_compiled_as_parsed(kNames);
}

// Files of every kind the reader meets, many groups shared between files, across both
// directories.
std::string generated_file(int i)
{
    const std::string svc = "com.example.S" + std::to_string(i % 97);
    const std::string g = "root.G" + std::to_string(i % 211);
    std::string x = "<mappings><group name='" + g + "'>";
    for (int k = 0; k < 4; ++k) {
        const std::string name = "P" + std::to_string((i * 7 + k) % 13);
        x += "<parameter name='" + name + "'" + (k == 1 ? " cacheable='no'" : "") +
             (i % 5 == 0 && k == 2 ? " legacyname='L" + std::to_string(k) + "'" : "") +
             "><property dbus='" + svc + "' object='/o" + std::to_string(i % 7) + "' interface='" +
             svc + ".C' name='" + name + "'>" +
             (k % 3 == 0 ? "<type type='int'/>"
              : k % 3 == 1
                  ? "<type type='bool' truevalue='y" + std::to_string(i % 3) + "' falsevalue='n'/>"
                  : "<type type='string'/>") +
             "</property>" +
             (k % 2 == 0 ? "<legacyoptions><legacyoption name='accessControl' value='r:" +
                               std::to_string(i % 4) + "'/></legacyoptions>"
                         : "") +
             "</parameter>";
    }
    if (i % 11 == 0)
        x += "<legacyoptions><legacyoption name='o' value='" + std::to_string(i) +
             "'/></legacyoptions>";
    x += "</group><dynamicgroup name='" + g + ".D" + std::to_string(i % 3) + ".I'>";
    if (i % 2 == 0)
        x += "<listmethod dbus='" + svc + "' object='/d'/><getmethod dbus='" + svc +
             "' object='/d' name='Get" + std::to_string(i % 4) + "'/>";
    x += "<parameter name='F" + std::to_string(i % 5) +
         "'><type type='string_utf8'/><syncmethod dbus='" + svc +
         "' object='/s'/></parameter></dynamicgroup>";
    if (i % 17 == 0)
        x += "<group name='bad'/>";
    if (i % 23 == 0)
        x += "<group name='root.G1'><parameter name='Q'><type type='int'/></parameter></group>";
    return x + "</mappings>\n";
}

TEST_F(RegistryTest, CompiledFormsOfThousandsOfGeneratedFilesLoadWhatParsingLoads)
{
    constexpr int kFiles = 3000;
    for (int i = 0; i < kFiles; ++i)
        write_mapping(i % 3 == 0 ? kEtcMappingDir : kUsrMappingDir,
                      "gen" + std::to_string(i) + ".xml", generated_file(i));
    write_mapping(kUsrMappingDir, "broken.xml", "<mappings><group name='root.G1'>");
    std::vector<std::string> names;
    for (int g = 0; g < 211; g += 7)
        for (int k = 0; k < 13; k += 3)
            names.push_back("root.G" + std::to_string(g) + ".P" + std::to_string(k));
    names.push_back("root.G5.L2");
    names.push_back("root.G5.D1.I3.F1");
    expect_compiled_as_parsed(names);
}

// Each change to the files after the forms were made: the next load parses, and what it gives
// is what the changed files give.
TEST_F(RegistryTest, AChangedAddedRemovedOrBrokenFileIsReadFromTheFiles)
{
    using vt::test::group_file;
    struct Change {
        const char* what;
        const char* dir;
        std::function<void(const std::string&)> apply; // given the directory
        unsigned builds = 0; // the system form still serves a change in the writable directory
    };
    const std::vector<Change> changes = {
        {"a file changed in place, same size", kUsrMappingDir,
         [](const std::string& d) {
             const int fd = ::open((d + "/a.xml").c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             const std::string other = group_file("root.A", "Y");
             ASSERT_EQ(other.size(), group_file("root.A", "X").size());
             ASSERT_EQ(pwrite(fd, other.data(), other.size(), 0), ssize_t(other.size()));
             ::close(fd);
         }},
        {"a file added", kUsrMappingDir,
         [](const std::string& d) {
             write_mapping(d.c_str(), "n.xml", group_file("root.N", "Q"));
         }},
        {"a file added to the writable directory", kEtcMappingDir,
         [](const std::string& d) {
             write_mapping(d.c_str(), "n.xml", group_file("root.A", "X", "E"));
         },
         1},
        {"a file removed", kUsrMappingDir,
         [](const std::string& d) { std::filesystem::remove(d + "/a.xml"); }},
        {"a file of the system directory removed, under the writable form", kUsrMappingDir,
         [](const std::string& d) { std::filesystem::remove(d + "/b.xml"); }},
        {"a file broken", kEtcMappingDir,
         [](const std::string& d) { write_mapping(d.c_str(), "e.xml", "<mappings><group"); }, 1},
        {"a file renamed", kUsrMappingDir,
         [](const std::string& d) { std::filesystem::rename(d + "/a.xml", d + "/z.xml"); }},
        {"a file made unreadable to others", kEtcMappingDir,
         [](const std::string& d) { ASSERT_EQ(chmod((d + "/e.xml").c_str(), 0600), 0); }, 1},
        {"a file replaced by a directory", kUsrMappingDir,
         [](const std::string& d) {
             std::filesystem::remove(d + "/a.xml");
             std::filesystem::create_directory(d + "/a.xml");
         }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        reset();
        write_mapping(kUsrMappingDir, "a.xml", group_file("root.A", "X"));
        write_mapping(kUsrMappingDir, "b.xml", group_file("root.B", "Z"));
        write_mapping(kEtcMappingDir, "e.xml", group_file("root.A", "X", "FromEtc"));
        ASSERT_TRUE(compile());
        c.apply(c.dir);
        expect_parsed(kNames, c.builds);
        // Compiled again, the form serves the changed files.
        expect_compiled_as_parsed(kNames);
    }
}

TEST_F(RegistryTest, AFormAnyoneButRootCouldHaveWrittenOrThatIsDamagedIsNotUsed)
{
    struct Fault {
        const char* what;
        std::function<void(const std::string& form, const std::string& dir)> apply;
    };
    auto bytes_at = [](const std::string& path, off_t at, const std::string& b) {
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, b.data(), b.size(), at), ssize_t(b.size()));
        ::close(fd);
    };
    const std::vector<Fault> faults = {
        {"group-writable form", [](auto& f, auto&) { ASSERT_EQ(chmod(f.c_str(), 0664), 0); }},
        {"world-writable form", [](auto& f, auto&) { ASSERT_EQ(chmod(f.c_str(), 0646), 0); }},
        {"form owned by another user",
         [](auto& f, auto&) { ASSERT_EQ(chown(f.c_str(), 1000, 0), 0); }},
        {"world-writable directory", [](auto&, auto& d) { ASSERT_EQ(chmod(d.c_str(), 0777), 0); }},
        {"directory owned by another user",
         [](auto&, auto& d) { ASSERT_EQ(chown(d.c_str(), 1000, 1000), 0); }},
        {"form is a link",
         [](auto& f, auto& d) {
             std::filesystem::rename(f, d + "/real.compiled");
             std::filesystem::create_symlink(d + "/real.compiled", f);
         }},
        {"empty form", [](auto& f, auto&) { std::filesystem::resize_file(f, 0); }},
        {"truncated form",
         [](auto& f, auto&) {
             std::filesystem::resize_file(f, std::filesystem::file_size(f) / 2);
         }},
        {"one byte short",
         [](auto& f, auto&) {
             std::filesystem::resize_file(f, std::filesystem::file_size(f) - 1);
         }},
        {"other magic", [&](auto& f, auto&) { bytes_at(f, 0, "XXXX"); }},
        {"other version", [&](auto& f, auto&) { bytes_at(f, 4, std::string("\x09\0\0\0", 4)); }},
        {"garbage at the end (the offsets of the tuple)",
         [&](auto& f, auto&) {
             bytes_at(f, off_t(std::filesystem::file_size(f) - 8), std::string(8, '\x7f'));
         }},
        {"text", [](auto& f, auto&) { vt::harness::write_file(f, "not a form at all\n"); }},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.what);
        for (const char* dir : {kUsrMappingDir, kEtcMappingDir}) {
            SCOPED_TRACE(dir);
            reset();
            ASSERT_EQ(chmod(dir, 0755), 0);
            ASSERT_EQ(chown(dir, 0, 0), 0);
            write_mapping(kUsrMappingDir, "ex.xml", example_mapping_file());
            write_mapping(kEtcMappingDir, "a.xml", vt::test::group_file("root.A", "X"));
            ASSERT_TRUE(compile());
            // Without the writable form the system form would serve; take both out of play
            // where the fault is in the system directory's.
            if (std::string(dir) == kUsrMappingDir)
                std::filesystem::remove(form_path(kEtcMappingDir));
            else
                std::filesystem::remove(form_path(kUsrMappingDir));
            fault.apply(form_path(dir), dir);
            expect_parsed(kNames);
            ASSERT_EQ(chmod(dir, 0700), 0);
            ASSERT_EQ(chown(dir, 0, 0), 0);
        }
    }
}

// A byte changed anywhere: the load never reads outside the form, and whenever it does not take
// the form it gives what the files give. (A changed byte inside a text is not found: a form
// carries no checksum, which would cost a pass over the whole file at every load; only root can
// write it.)
TEST_F(RegistryTest, AFormWithAnyByteChangedLoadsSafely)
{
    write_mapping(kUsrMappingDir, "ex.xml", example_mapping_file());
    write_mapping(kUsrMappingDir, "bad.xml", bad_file());
    const Snapshot parsed = load(kNames);
    ASSERT_TRUE(compile());
    std::filesystem::remove(form_path(kEtcMappingDir));
    const std::string path = form_path(kUsrMappingDir);
    const std::string good = vt::harness::read_file(path);
    unsigned used = 0, refused = 0;
    for (size_t at = 0; at < good.size(); at += 1 + good.size() / 97) {
        SCOPED_TRACE(at);
        for (char b : {'\x00', '\xff', '\x01'}) {
            std::string bad = good;
            if (bad[at] == b)
                continue;
            bad[at] = b;
            vt::harness::write_file(path, bad);
            const unsigned before = vt::mapping::form_builds();
            const Snapshot s = load(kNames);
            if (vt::mapping::form_builds() == before) {
                ++refused;
                EXPECT_EQ(s, parsed);
            } else {
                ++used;
            }
        }
    }
    EXPECT_GT(refused, 0u);
}

// Runs f in a child process as uid 1000 and hands back what it wrote.
std::string as_user(const std::function<std::string()>& f)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (setgroups(0, nullptr) != 0 || setresgid(1000, 1000, 1000) != 0 ||
            setresuid(1000, 1000, 1000) != 0)
            _exit(3);
        const std::string out = f();
        const ssize_t n = write(fds[1], out.data(), out.size());
        _exit(n == ssize_t(out.size()) ? 0 : 4);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, size_t(n));
    ::close(fds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return out;
}

std::string snapshot_text(const Snapshot& s, unsigned builds)
{
    std::string out = "builds " + std::to_string(builds) + "\n";
    for (const Lines* part : {&s.tree, &s.messages, &s.lookups})
        for (const auto& l : *part)
            out += l + "\n";
    return out;
}

TEST_F(RegistryTest, AFileAProcessCannotOpenDoesNotReachItThroughTheForm)
{
    ASSERT_EQ(chmod(kUsrMappingDir, 0755), 0);
    ASSERT_EQ(chmod(kEtcMappingDir, 0755), 0);
    write_mapping(kUsrMappingDir, "ex.xml", example_mapping_file());
    write_mapping(kEtcMappingDir, "open.xml", vt::test::group_file("root.A", "X"));
    write_mapping(kEtcMappingDir, "secret.xml",
                  "<m><grp/><group name='root.A'><parameter name='Y'><property dbus='s' "
                  "object='/o' interface='i' name='Y'><type type='int'/></property></parameter>"
                  "</group></m>");
    ASSERT_EQ(chmod((std::string(kEtcMappingDir) + "/secret.xml").c_str(), 0600), 0);

    // Root reads every file, from the tree of all files.
    expect_compiled_as_parsed(kNames);
    const Snapshot root_view = load(kNames);
    EXPECT_THAT(root_view.lookups, testing::Contains("root.A.Y -> root.A.Y"));
    EXPECT_THAT(root_view.messages, testing::Contains(testing::HasSubstr("grp")));

    // Another user: the tree of the files it can open, the same as parsing them.
    auto user_load = [] {
        const unsigned before = vt::mapping::form_builds();
        const Snapshot s = load(kNames);
        return snapshot_text(s, vt::mapping::form_builds() - before);
    };
    ASSERT_TRUE(compile());
    const std::string from_form = as_user(user_load);
    std::filesystem::remove(form_path(kUsrMappingDir));
    std::filesystem::remove(form_path(kEtcMappingDir));
    const std::string from_files = as_user(user_load);
    EXPECT_THAT(from_form, testing::StartsWith("builds 1\n"));
    EXPECT_THAT(from_files, testing::StartsWith("builds 0\n"));
    EXPECT_EQ(from_form.substr(from_form.find('\n')), from_files.substr(from_files.find('\n')));
    EXPECT_THAT(from_form, testing::HasSubstr("root.A.X -> root.A.X"));
    EXPECT_THAT(from_form, testing::HasSubstr("root.A.Y -> -"));
    EXPECT_THAT(from_form, testing::Not(testing::HasSubstr("grp")));

    // A user that can open one restricted file of a directory but not another parses: neither
    // tree is its own.
    write_mapping(kUsrMappingDir, "group.xml", vt::test::group_file("root.G", "W"));
    ASSERT_EQ(chmod((std::string(kUsrMappingDir) + "/group.xml").c_str(), 0640), 0);
    ASSERT_EQ(chown((std::string(kUsrMappingDir) + "/group.xml").c_str(), 0, 1000), 0);
    write_mapping(kUsrMappingDir, "root-only.xml", vt::test::group_file("root.R", "V"));
    ASSERT_EQ(chmod((std::string(kUsrMappingDir) + "/root-only.xml").c_str(), 0600), 0);
    ASSERT_TRUE(compile());
    const std::string mixed = as_user(user_load);
    EXPECT_THAT(mixed, testing::StartsWith("builds 0\n"));
    EXPECT_THAT(mixed, testing::HasSubstr("root.A.X -> root.A.X"));
    EXPECT_THAT(mixed, testing::HasSubstr("node root.G"));
    EXPECT_THAT(mixed, testing::Not(testing::HasSubstr("node root.R")));
}

TEST_F(RegistryTest, TheCompilerProgramWritesBothForms)
{
    write_mapping(kUsrMappingDir, "ex.xml", example_mapping_file());
    write_mapping(kEtcMappingDir, "a.xml", vt::test::group_file("root.A", "X"));
    const auto r = vt::harness::run({vt::harness::binary_path("vantrel-compile-mappings"), "-v"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_THAT(r.output, testing::HasSubstr(form_path(kUsrMappingDir)));
    EXPECT_THAT(r.output, testing::HasSubstr(form_path(kEtcMappingDir)));
    struct stat st;
    ASSERT_EQ(stat(form_path(kEtcMappingDir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    const unsigned before = vt::mapping::form_builds();
    const Snapshot s = load(kNames);
    EXPECT_EQ(vt::mapping::form_builds(), before + 1);
    EXPECT_THAT(s.lookups, testing::Contains("root.A.X -> root.A.X"));
    EXPECT_THAT(s.lookups, testing::Contains("root.Network.HostName -> root.Network.HostName"));

    // A file it cannot read: no form, and none left behind.
    write_mapping(kEtcMappingDir, "fifo-free.xml", "<m/>");
    ASSERT_EQ(chmod((std::string(kEtcMappingDir) + "/fifo-free.xml").c_str(), 0), 0);
    const auto denied = vt::harness::run({"setpriv", "--reuid=0", "--inh-caps=-all",
                                          "--bounding-set=-dac_override,-dac_read_search",
                                          vt::harness::binary_path("vantrel-compile-mappings")});
    if (denied.status != 127) {
        EXPECT_EQ(denied.status, 1) << denied.output;
        EXPECT_THAT(denied.output, testing::HasSubstr("cannot read"));
        EXPECT_FALSE(std::filesystem::exists(form_path(kEtcMappingDir)));
    }
}

// What a tree answers, asked name by name: the lookup of every parameter (by its key, and by
// its key in upper case) and of a few names that are not parameters, and the child-group and
// parameter listings of every group (sorted).
struct Answers {
    std::vector<std::string> names; // the names asked, in the order of `lookups`
    std::vector<std::string> groups;
    Lines lookups, listings;
    bool operator==(const Answers& o) const
    {
        return lookups == o.lookups && listings == o.listings;
    }
};

// Through the library's own lookup, which hands the host no record and so leaves the other
// groups of a tree from a form to be made later.
Mapping* internal_lookup(const std::string& name)
{
    vt::registry::RegistryLock lock;
    return vt::registry::lookup(lock, name.c_str());
}

std::string lookup_text(const std::string& name)
{
    Mapping* m = internal_lookup(name);
    if (!m)
        return name + " -> -";
    vt::CharPtr path(mapping_get_full_param_path(m));
    return name + " -> " + path.get() + " " + param_text(m);
}

std::string listing_text(const std::string& group, bool parameters)
{
    int found = -1;
    GList* list = parameters
                      ? legacymapping_get_mapping_string_list_for_group(group.c_str(), &found)
                      : legacymapping_get_node_string_list_for_group(group.c_str(), &found);
    std::vector<std::string> names;
    for (GList* l = list; l; l = l->next)
        names.push_back(static_cast<char*>(l->data));
    g_list_free_full(list, g_free);
    std::sort(names.begin(), names.end());
    std::string out =
        group + (parameters ? " params" : " groups") + " found=" + std::to_string(found) + ":";
    for (const auto& n : names)
        out += " " + n;
    return out;
}

// The names of every parameter and group of the parsed tree (read with the lock held).
void collect(Node* n, std::vector<std::string>& names, std::vector<std::string>& groups)
{
    vt::GStringPtr full(node_get_full_group_name(n));
    groups.push_back(full->str);
    for (GSList* l = node_get_mappings(n); l; l = l->next) {
        auto* m = static_cast<Mapping*>(l->data);
        const std::string key =
            std::string(full->str) + "." + (m->legacy_name ? m->legacy_name : m->name);
        names.push_back(key);
        names.push_back(vt::CharPtr(g_ascii_strup(key.c_str(), -1)).get());
    }
    for (GSList* l = n->children; l; l = l->next)
        collect(static_cast<Node*>(l->data), names, groups);
}

// Asks the loaded (or not yet loaded) tree everything, names in reverse order so that groups
// are reached in an order unlike the stored one.
void ask(Answers& a)
{
    for (auto it = a.names.rbegin(); it != a.names.rend(); ++it)
        a.lookups.push_back(lookup_text(*it));
    for (auto it = a.groups.rbegin(); it != a.groups.rend(); ++it) {
        a.listings.push_back(listing_text(*it, false));
        a.listings.push_back(listing_text(*it, true));
    }
}

void write_generated(int files)
{
    for (int i = 0; i < files; ++i)
        write_mapping(i % 3 == 0 ? kEtcMappingDir : kUsrMappingDir,
                      "gen" + std::to_string(i) + ".xml", generated_file(i));
    write_mapping(kUsrMappingDir, "ex.xml", example_mapping_file());
}

// The answers of the parsed files, and the tree they give; the forms are compiled afterwards.
Answers parsed_answers(Lines* tree = nullptr)
{
    vt::registry::reset_process_state();
    Answers a;
    legacymapping_lock();
    Node* root = mappingdata_get_root_node(legacymapping_init(0, 1, 0));
    collect(root, a.names, a.groups);
    if (tree)
        dump(root, *tree);
    for (const char* extra : {"root", "root.Nothing.X", "root.G5.D1.I3.F1",
                              "root.Image.I0.Rotation", "root.G7", "root.G7.D1.I2", "G7.P0"})
        a.names.push_back(extra);
    for (const char* extra : {"root.Image.I0", "root.Nothing", "root.G7.P0"})
        a.groups.push_back(extra);
    ask(a);
    legacymapping_unlock();
    vt::registry::reset_process_state();
    return a;
}

TEST_F(RegistryTest, GroupsBuiltWhenFirstReachedAnswerWhatParsingAnswers)
{
    write_generated(1500);
    Lines parsed_tree;
    const Answers parsed = parsed_answers(&parsed_tree);
    ASSERT_TRUE(compile());
    const unsigned before = vt::mapping::form_builds();
    Answers lazy;
    lazy.names = parsed.names;
    lazy.groups = parsed.groups;
    {
        vt::registry::RegistryLock lock;
        // The first lookup loads the tree and makes its own group alone.
        EXPECT_NE(lookup_text(parsed.names.front()), parsed.names.front() + " -> -");
        const size_t pending = vt::mapping::pending_groups();
        EXPECT_GT(pending, 100u) << "the groups were all made at once";
        ask(lazy);
        EXPECT_EQ(vt::mapping::form_builds(), before + 1) << "the form was not used";
        EXPECT_EQ(lazy.lookups, parsed.lookups);
        EXPECT_EQ(lazy.listings, parsed.listings);
        // Every group reached now; the whole tree as parsing made it.
        Lines tree;
        dump(mappingdata_get_root_node(legacymapping_init(0, 0, 0)), tree);
        EXPECT_EQ(tree, parsed_tree);
        EXPECT_EQ(vt::mapping::pending_groups(), 0u);
    }
}

// Every exported call that hands the host a pointer into the tree makes the groups still to be
// made first: from any record the host may walk to every other and read its lists directly.
TEST_F(RegistryTest, ATreeHandedToTheHostIsWhole)
{
    write_generated(400);
    Lines parsed_tree;
    const Answers parsed = parsed_answers(&parsed_tree);
    ASSERT_TRUE(compile());
    struct Case {
        const char* call;
        Node* (*hand_out)(); // the record handed out, as a node of the tree
    };
    const Case cases[] = {
        {"legacymapping_init",
         [] { return mappingdata_get_root_node(legacymapping_init(0, 0, 0)); }},
        {"legacymapping_lookup",
         [] { return mapping_get_parent_node(legacymapping_lookup("root.G2.P1")); }},
        {"legacymapping_get_dyn_node_from_legacy_name",
         [] { return legacymapping_get_dyn_node_from_legacy_name("root.G3"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        vt::registry::reset_process_state();
        vt::registry::RegistryLock lock;
        ASSERT_NE(internal_lookup(parsed.names.front()), nullptr);
        ASSERT_GT(vt::mapping::pending_groups(), 0u) << "the groups were all made at once";
        EXPECT_EQ(legacymapping_is_mapped(parsed.names[2].c_str()), 1);
        EXPECT_EQ(legacymapping_is_mapped("root.Nothing.X"), 0);
        ASSERT_GT(vt::mapping::pending_groups(), 0u) << "legacymapping_is_mapped made every group";
        Node* n = c.hand_out();
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(vt::mapping::pending_groups(), 0u);
        while (n->parent)
            n = n->parent;
        Lines tree;
        dump(n, tree);
        EXPECT_EQ(tree, parsed_tree);
    }
    vt::registry::reset_process_state();
}

TEST_F(RegistryTest, AGroupReachedAfterTheReleaseTimerIsMadeFromTheNextLoad)
{
    write_generated(300);
    const Answers parsed = parsed_answers();
    ASSERT_TRUE(compile());
    const unsigned before = vt::mapping::form_builds();
    vt::registry::set_unload_delay_ms(20);
    const std::string first = parsed.names.front(), last = parsed.names[parsed.names.size() - 2];
    std::string first_answer;
    {
        vt::registry::RegistryLock lock;
        first_answer = lookup_text(first);
        ASSERT_GT(vt::mapping::pending_groups(), 0u);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (legacymapping_is_initialized() && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, FALSE);
    ASSERT_EQ(legacymapping_is_initialized(), 0) << "the release timer did not fire in 10 s";
    EXPECT_EQ(vt::mapping::pending_groups(), 0u) << "pending groups outlived their tree";
    vt::registry::RegistryLock lock;
    const std::string last_answer = lookup_text(last);
    EXPECT_EQ(vt::mapping::form_builds(), before + 2);
    const auto expected = [&](const std::string& name) {
        for (size_t i = 0; i < parsed.names.size(); ++i)
            if (parsed.names[parsed.names.size() - 1 - i] == name)
                return parsed.lookups[i];
        return std::string("?");
    };
    EXPECT_EQ(first_answer, expected(first));
    EXPECT_EQ(last_answer, expected(last));
}

// Threads that each hold the registry lock around their own lookups and listings, as the
// mapping layer does, while the groups are made under them one by one.
TEST_F(RegistryTest, GroupsMadeUnderTheRegistryLockServeManyThreads)
{
    write_generated(900);
    const Answers parsed = parsed_answers();
    ASSERT_TRUE(compile());
    constexpr size_t kThreads = 6;
    std::vector<Lines> seen(kThreads), wanted(kThreads);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (size_t i = t; i < parsed.names.size(); i += kThreads) {
                const std::string& name = parsed.names[parsed.names.size() - 1 - i];
                legacymapping_lock();
                Mapping* m = internal_lookup(name);
                // The record stays valid and unchanged while the lock is held, whatever other
                // groups are made meanwhile.
                const std::string once = lookup_text(name);
                seen[t].push_back(once);
                if (m && internal_lookup(name) != m)
                    seen[t].push_back("moved: " + name);
                legacymapping_unlock();
                wanted[t].push_back(parsed.lookups[i]);
            }
            if (t == 0)
                for (const auto& g : parsed.groups) {
                    seen[t].push_back(listing_text(g, true));
                    wanted[t].push_back(std::string());
                }
        });
    for (auto& th : threads)
        th.join();
    for (size_t t = 0; t < kThreads; ++t) {
        Lines got = seen[t], want = wanted[t];
        if (t == 0) {
            // The listings: as parsing listed them.
            Lines listed, expected;
            for (size_t i = 0; i < parsed.listings.size(); i += 2)
                expected.insert(expected.begin(), parsed.listings[i + 1]);
            listed.assign(got.end() - long(parsed.groups.size()), got.end());
            got.resize(got.size() - parsed.groups.size());
            want.resize(want.size() - parsed.groups.size());
            EXPECT_EQ(listed, expected);
        }
        EXPECT_EQ(got, want) << "thread " << t;
    }
}

} // namespace
