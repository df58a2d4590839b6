// The daemon's store as its files build it: definitions spread over many files give the store
// that one file gives, a refused definitions or state file leaves the store exactly as it was,
// every name and option is held to what the protocol carries, and only regular files are read.
#include "store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A scratch directory that lives as long as the object. Paths handed out by file and path are of
// no use once it is gone, so a test keeps it in scope while a store still has to read from it.
class TempDir {
  public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/vantreld-store-XXXXXX";
        path_ = mkdtemp(tmpl) ? tmpl : "";
    }
    // The tests put links and a FIFO in here besides plain files. rm removes a link itself and not
    // what it points to, so the target of a link such as /dev/zero is left alone.
    ~TempDir() { (void)std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }
    // Writes the content under the name and returns the full path. An existing file is replaced,
    // which lets the table tests use one name for row after row.
    std::string file(const std::string& name, const std::string& content) const
    {
        std::string p = path_ + "/" + name;
        FILE* f = std::fopen(p.c_str(), "wb");
        if (f) {
            std::fwrite(content.data(), 1, content.size(), f);
            std::fclose(f);
        }
        return p;
    }

  private:
    std::string path_;
};

// Sections of a device: groups with options and constraints, a group named again with more
// options, a template and dynamic groups with instances, and names down to the depth limit.
std::vector<std::string> device_sections()
{
    std::vector<std::string> s;
    // 40 groups of 25 parameters make 1000, and the sections added below bring the total past the
    // 1000 that ManyFilesGiveTheStoreOfOne asks for.
    for (int g = 0; g < 40; ++g) {
        std::string text =
            "[group root.G" + std::to_string(g) + " label=\"group " + std::to_string(g) + "\"]\n";
        for (int p = 0; p < 25; ++p) {
            const std::string n = "P" + std::to_string(p);
            // The four kinds take turns by p. The integers run up to 24 and so stay within their
            // limit of 100. The third kind has dotted names: 2, 6 and 10 give Sub2.P2, Sub0.P6 and
            // Sub1.P10, which puts parameters below the group itself.
            switch (p % 4) {
            case 0:
                text += n + " int \"" + std::to_string(p) + "\" type=\"int:min=0,max=100\"\n";
                break;
            case 1:
                text += n + " string \"v" + std::to_string(g) + "\" info=\"x\" const\n";
                break;
            case 2:
                text +=
                    "Sub" + std::to_string(p % 3) + "." + n + " string \"a\" type=\"enum:a,b\"\n";
                break;
            default:
                text += n + " cenum_on_off \"on\" accessControl=\"wheel:3\"\n";
            }
        }
        s.push_back(text);
    }
    // root.G3 was the fourth section and this is the forty-first, so in every split the group is
    // put together from two files.
    s.push_back("[group root.G3 extra=\"again\"]\nLate int \"1\"\n");
    // The template has to come before the dynamic groups that name it, both in this list and in
    // the files made from it.
    s.push_back(
        "[template Slot]\nLevel int \"3\" type=\"int:range=1-5\"\nName.Inner string \"n\"\n");
    // Starts with instances 0 and 3, which appear as root.G5.Slots.I0 and I3; the state file test
    // later replaces them with 1 and 5.
    s.push_back("[dynamic root.G5.Slots template=Slot max=6 instances=\"0 3\"]\n");
    s.push_back("[dynamic root.Slots prefix=S template=Slot]\n");
    std::string deep = "root";
    // Stops two short of the limit because "root" and the leaf count as well. With a limit of 64
    // the loop adds 62 components, the group has 63 and Leaf is the 64th.
    for (size_t i = 1; i + 1 < vtd::kMaxNameDepth; ++i)
        deep += ".d" + std::to_string(i);
    s.push_back("[group " + deep + "]\nLeaf int \"7\"\n");
    return s;
}

// Loads the sections as files of per_file sections each (in name order); false on a fault.
bool load_split(vtd::Store& store, const std::vector<std::string>& sections, size_t per_file,
                const std::string& extra_name = "", const std::string& extra = "")
{
    // The files vanish when this function returns, so the store must have taken in all it needs by
    // then.
    TempDir dir;
    for (size_t i = 0; i < sections.size(); i += per_file) {
        std::string text;
        for (size_t j = i; j < sections.size() && j < i + per_file; ++j)
            text += sections[j];
        char name[32];
        // The number is the index of the file's first section, padded with zeros so that name
        // order is section order. Three sections per file give part0000, part0003, part0006;
        // without padding, part12 would sort before part3.
        std::snprintf(name, sizeof name, "part%04zu.defs", i);
        dir.file(name, text);
    }
    if (!extra_name.empty())
        dir.file(extra_name, extra);
    std::vector<vtd::LoadError> errors;
    store.load_definitions(dir.path(), &errors);
    // One error is allowed when an extra file was given, as it is meant to be refused. No error
    // passes too, so the caller has to compare the contents to learn whether the extra file left a
    // trace.
    return errors.empty() || (!extra_name.empty() && errors.size() == 1);
}

TEST(VantreldStore, ManyFilesGiveTheStoreOfOne)
{
    const auto sections = device_sections();
    vtd::Store whole;
    // As many sections per file as there are sections puts everything into one file, the reference
    // for the splits.
    ASSERT_TRUE(load_split(whole, sections, sections.size()));
    ASSERT_GT(whole.param_count(), 1000u);
    // The 45 sections become 45, 23, 7 and 3 files. With 1, 2 or 7 per file the template ends up
    // in an earlier file than the dynamic groups that use it; with 20 they share one.
    for (size_t per_file : {1, 2, 7, 20}) {
        SCOPED_TRACE(per_file);
        vtd::Store split;
        ASSERT_TRUE(load_split(split, sections, per_file));
        EXPECT_TRUE(split.same_content(whole));
        EXPECT_EQ(split.param_count(), whole.param_count());
    }
}

TEST(VantreldStore, RefusedDefinitionsFileIsTakenBackWhole)
{
    const auto sections = device_sections();
    vtd::Store without;
    // The reference is split three to a file like the stores below, so the refused file is the
    // only difference between them.
    ASSERT_TRUE(load_split(without, sections, 3));
    // Each refused file changes what is there in another way before its fault on the last line.
    const std::vector<std::string> refused = {
        "[group root.G3 extra=\"changed\" more=\"new\"]\nNew int \"1\"\n[group root.New.Deep]\n"
        "X int \"2\"\nbad",
        "[template Other]\nA int \"1\"\n[dynamic root.G7.Dyn template=Other instances=\"1 2\"]\n"
        "[group root.G7 x=\"1\"]\nQ int \"5\" bogus\n",
        "[group root.Z]\nA int \"1\"\n[dynamic root.Z.D template=Slot instances=\"0\"]\n"
        "[group root.Z.D.I0]\n",
        "[group root.G9 label=\"other\"]\nP1 int \"x\"\n",
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        // The first name sorts before the part files and the second after them, so the refused
        // file is taken back both when its groups are not there yet and when it has altered
        // existing ones.
        for (const char* name : {"aaaa.defs", "zzzz.defs"}) {
            vtd::Store store;
            ASSERT_TRUE(load_split(store, sections, 3, name, text));
            EXPECT_TRUE(store.same_content(without));
        }
    }
}

TEST(VantreldStore, NamesAndOptionsAreHeldToWhatTheProtocolCarries)
{
    // Builds a name of the given number of components, at least one: dotted(3) is "a.a.a", and n
    // components take 2n - 1 bytes.
    auto dotted = [](size_t components) {
        std::string n = "a";
        for (size_t i = 1; i < components; ++i)
            n += ".a";
        return n;
    };
    // "root." and the group's name come in front of a parameter's name.
    const std::string longest(vtd::kMaxNameBytes - 5, 'n');
    // The message is only the beginning of the expected one, so a row may leave out the tail.
    struct Row {
        std::string what, text;
        int line; // 0: the file loads
        std::string message;
    };
    // The numbers count the full name. 15,000 components take 29,999 bytes, which is short enough,
    // so depth is reported, and root makes it 15,001. 200,000 take 399,999 bytes, 400,004 with
    // "root.", and there the byte limit speaks first. A group named without root gets it in front,
    // hence 66 for 65. An instance parameter has the four components of root.a.b.c, one for the
    // instance and its own: 59 make exactly 64, while 60 are refused at the dynamic line and not
    // in the template.
    const std::vector<Row> rows = {
        {"15,000 components", "[group root]\n" + dotted(15000) + " int \"1\"\n", 2,
         "a name of 15001 components (at most 64)"},
        {"200,000 components", "[group root]\n" + dotted(200000) + " int \"1\"\n", 2,
         "a name of 400004 bytes"},
        {"a deep group", "[group " + dotted(65) + "]\n", 1, "a name of 66 components"},
        {"64 components", "[group root]\n" + dotted(63) + " int \"1\"\n", 0, ""},
        {"65 components", "[group root]\n" + dotted(64) + " int \"1\"\n", 2,
         "a name of 65 components"},
        {"the longest name", "[group root]\n" + longest + " int \"1\"\n", 0, ""},
        {"one byte more", "[group root]\n" + longest + "n int \"1\"\n", 2,
         "a name of 65523 bytes (at most 65522)"},
        {"a 70,000-byte name", "[group root.L]\n" + std::string(70000, 'n') + " int \"1\"\n", 2,
         "a name of 70007 bytes"},
        {"a 70,000-byte option",
         "[group root.L]\nX int \"1\" info=\"" + std::string(70000, 'o') + "\"\n", 2,
         "option info of 70000 bytes (at most 65535)"},
        {"the longest option",
         "[group root.L]\nX int \"1\" info=\"" + std::string(65535, 'o') + "\"\n", 0, ""},
        {"a 70,000-byte option name",
         "[group root.L]\nX int \"1\" " + std::string(70000, 'k') + "=1\n", 2,
         "an option name of 70000 bytes"},
        {"a 70,000-byte group option", "[group root.L info=\"" + std::string(70000, 'o') + "\"]\n",
         1, "option info of 70000 bytes"},
        {"a 70,000-byte value", "[group root.L]\nX string \"" + std::string(70000, 'v') + "\"\n", 2,
         "the value of root.L.X is too long"},
        {"a 70,000-byte template parameter",
         "[template T]\n" + std::string(70000, 't') + " int \"1\"\n", 2, "a name of 70000 bytes"},
        {"instances too deep",
         "[template T]\n" + dotted(60) + " int \"1\"\n[dynamic root.a.b.c template=T]\n", 3,
         "the names in instances of root.a.b.c would be longer or deeper"},
        {"instances deep enough",
         "[template T]\n" + dotted(59) + " int \"1\"\n[dynamic root.a.b.c template=T]\n", 0, ""},
    };
    TempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = dir.file("case.defs", row.text);
        vtd::Store store;
        std::vector<vtd::LoadError> errors;
        // The clock guards against work that grows out of hand with the length of a name; even the
        // longest rows must be settled within five seconds.
        const auto t0 = Clock::now();
        const bool loaded = store.load_definitions(path, &errors);
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
        if (row.line == 0) {
            EXPECT_TRUE(loaded);
            // The streamed part is evaluated only when the check fails, so errors[0] is not
            // touched while the list is empty.
            EXPECT_TRUE(errors.empty()) << errors[0].message;
            continue;
        }
        EXPECT_FALSE(loaded);
        // Must stop the test on another count, because the lines below read errors[0].
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].line, row.line);
        EXPECT_EQ(errors[0].message.rfind(row.message, 0), 0u) << errors[0].message;
        // The lines before the fault may have been good, yet none of their parameters may stay
        // behind.
        EXPECT_EQ(store.param_count(), 0u);
    }
}

// An access-control text is entries separated by ';', each empty, ":MASK" or "GROUP:MASK" (a
// group of at most 32 bytes, a hexadecimal mask) after leading blanks; a parameter's own text and
// a section's are checked alike, and a text that passes is the parameter's access as written.
TEST(VantreldStore, AccessTextsAreCheckedEntryByEntry)
{
    const std::string group32(32, 'g');
    // Covers empty entries, blanks before an entry and a group name at the limit of 32 bytes and
    // one byte over it. Where a good entry comes first, the bad entry named is the second, so
    // checking must go on past the first.
    const struct {
        std::string text;
        std::string bad_entry; // empty: accepted
    } rows[] = {
        {"", ""},
        {":1", ""},
        {"admin:3;:1", ""},
        {"  admin:3 ;\t :1", ""},
        {";;:3;", ""},
        {group32 + ":f", ""},
        {"admin", "admin"},
        {":x", ":x"},
        {"::1", "::1"},
        {"admin:3; keepers", "keepers"},
        {":1;" + group32 + "g:1", group32 + "g:1"},
    };
    TempDir dir;
    for (const auto& row : rows) {
        for (bool in_section : {false, true}) {
            SCOPED_TRACE(row.text + (in_section ? " (section)" : " (parameter)"));
            const std::string option = "accessControl=\"" + row.text + "\"";
            const std::string text = in_section ? "[group root.A " + option + "]\nX int \"1\"\n"
                                                : "[group root.A]\nX int \"1\" " + option + "\n";
            vtd::Store store;
            std::vector<vtd::LoadError> errors;
            const bool loaded = store.load_definitions(dir.file("case.defs", text), &errors);
            if (row.bad_entry.empty()) {
                ASSERT_TRUE(loaded) << errors[0].message;
                std::string unescaped = row.text;
                if (auto tab = unescaped.find("\\t"); tab != std::string::npos)
                    unescaped.replace(tab, 2, "\t");
                // In the section variant X has no text of its own, so this also shows that a
                // parameter takes over its section's text.
                EXPECT_EQ(store.find_param("root.A.X")->access, unescaped);
                continue;
            }
            EXPECT_FALSE(loaded);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].line, in_section ? 1 : 2);
            // The entry is quoted without its leading blank: "admin:3; keepers" reports 'keepers'.
            EXPECT_EQ(errors[0].message, "malformed access-control entry '" + row.bad_entry + "'");
            EXPECT_EQ(store.param_count(), 0u);
        }
    }
}

// A FIFO, a device and an oversized file are refused at once, as definitions and as state.
TEST(VantreldStore, OnlyRegularFilesAreRead)
{
    TempDir dir;
    const std::string fifo = dir.path() + "/fifo.defs";
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here, so
    // a loader that just opened it would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = dir.path() + "/zero";
    // /dev/zero never ends, so reading it to the end would not finish. Reaching it through a link
    // shows that the target's kind counts and not the link's.
    ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
    const std::string big = dir.file("big", "");
    // Extends the empty file to one byte over the limit without writing any data, so the test
    // stays quick.
    ASSERT_EQ(truncate(big.c_str(), vtd::kMaxFileBytes + 1), 0);
    const std::string good = dir.file("good", "[group root.A]\nX int \"1\"\n");
    const std::string linked = dir.path() + "/linked";
    ASSERT_EQ(symlink(good.c_str(), linked.c_str()), 0);

    const struct {
        std::string path, message;
    } rows[] = {
        {fifo, "not a regular file"},
        {zero, "not a regular file"},
        {big, "larger than the 64 MiB a file may hold"},
        {dir.path() + "/absent", "No such file or directory"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const auto t0 = Clock::now();
        vtd::Store store;
        std::vector<vtd::LoadError> errors;
        EXPECT_FALSE(store.load_definitions(row.path, &errors));
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].line, 0);
        EXPECT_EQ(errors[0].message, row.message);
        std::string error;
        if (row.path != dir.path() + "/absent") { // an absent state file is a first start
            EXPECT_FALSE(store.load_state(row.path, &error));
            EXPECT_EQ(error, row.message);
        }
        // The time covers both loads, since each of them must refuse the file without waiting on
        // it or reading it through.
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    }
    // A link to a regular file is read like the file.
    vtd::Store store;
    std::vector<vtd::LoadError> errors;
    EXPECT_TRUE(store.load_definitions(linked, &errors));
    EXPECT_EQ(store.param_count(), 1u);
}

TEST(VantreldStore, RefusedStateFileChangesNothing)
{
    const auto sections = device_sections();
    vtd::Store loaded;
    ASSERT_TRUE(load_split(loaded, sections, sections.size()));
    // The order matters: I5 exists only once the first line has replaced the instances 0 and 3,
    // and the last line then sets a value in it. Both values fit their types, 42 within 0 to 100
    // and 4 within 1 to 5.
    const std::string good_lines = "instances \"root.G5.Slots\" 1 5\n"
                                   "value \"root.G0.P0\" \"42\"\n"
                                   "value \"root.G5.Slots.I5.Level\" \"4\"\n";
    // Each text opens with lines that are valid by themselves, so there are changes to take back
    // when the fault comes. The last one shows that "end" without its newline does not count as
    // the end line.
    const std::vector<std::string> refused = {
        good_lines,                                            // no end line
        good_lines + "end\nvalue \"root.G0.P4\" \"3\"\n",      // text after end
        good_lines + "instances \"root.G5.Slots\" 1 x\nend\n", // bad instance number
        good_lines + "what \"root.G0.P0\"\nend\n",             // unknown entry
        good_lines + "end",                                    // truncated
    };
    TempDir dir;
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        // Works on a copy so that loaded stays as the untouched reference and each text starts
        // from the same store.
        vtd::Store store = loaded;
        std::string error;
        EXPECT_FALSE(store.load_state(dir.file("state", text), &error));
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(store.same_content(loaded));
    }
    vtd::Store store = loaded;
    std::string error;
    // The same lines with a proper end are accepted, which shows that the refusals above came from
    // the endings alone.
    ASSERT_TRUE(store.load_state(dir.file("state", good_lines + "end\n"), &error)) << error;
    EXPECT_FALSE(store.same_content(loaded));
    EXPECT_EQ(store.find_param("root.G0.P0")->value, "42");
    EXPECT_EQ(store.find_param("root.G5.Slots.I5.Level")->value, "4");
    // The state file's instance list replaces the one from the definitions instead of adding to
    // it, so instance 0 is gone with its parameters.
    EXPECT_EQ(store.find_param("root.G5.Slots.I0.Level"), nullptr);
    // Values that come from the state file do not count as changes, so loading leaves the store
    // not dirty.
    EXPECT_FALSE(store.dirty());
}

} // namespace
