// vantreld's describe request (command 15, docs/legacy-protocol.md "Schema"), byte by byte over
// a raw socket: each entry's kind, flags, name, type, default, access text, file and line,
// template, prefix, limit and options, for one name and for a subtree; an unknown name is
// status 16, a version it does not know closes the connection. The answer is read here again
// from the page, not through the shared codec.
#include "harness/sandbox.h"
#include "harness/vantreld_daemon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using vt::test::Frame;

constexpr const char* kDefs = "[group root.Net accessControl=\":3\" description=\"Network\"]\n"
                              "Mtu int \"1500\" type=\"int:range=68-9000\" unit=\"bytes\"\n"
                              "\n"
                              "[template Slot]\n"
                              "Name string \"slot\" const\n"
                              "\n"
                              "[dynamic root.Slot template=Slot max=8 instances=\"0\" "
                              "accessControl=\":15\"]\n";

constexpr unsigned kDescribe = 15;
constexpr unsigned kSubtree = 1;
constexpr unsigned kStatusOk = 0, kStatusNotFound = 16;
constexpr unsigned kParameter = 0, kDynamic = 2, kInstance = 3;
constexpr unsigned kConst = 1;

std::string describe(const std::string& name, unsigned flags, unsigned version = 1)
{
    return Frame().u8(kDescribe).u8(version).u8(flags).str16(name).done();
}

// A reader of the answer, as the page lays it out.
struct Reader {
    const std::string& s;
    size_t pos = 1; // after the status
    bool ok = true;
    unsigned n(size_t bytes)
    {
        if (s.size() - pos < bytes) {
            ok = false;
            return 0;
        }
        unsigned v = 0;
        for (size_t i = 0; i < bytes; ++i)
            v |= static_cast<unsigned>(static_cast<uint8_t>(s[pos + i])) << (8 * i);
        pos += bytes;
        return v;
    }
    std::string str()
    {
        const unsigned len = n(2);
        if (s.size() - pos < len) {
            ok = false;
            return {};
        }
        std::string out = s.substr(pos, len);
        pos += len;
        return out;
    }
};

struct Entry {
    unsigned kind = 0, flags = 0;
    std::string name, type, def, access, file;
    unsigned line = 0;
    std::string templ, prefix;
    unsigned max = 0;
    std::map<std::string, std::string> options;
};

std::vector<Entry> entries_of(const std::string& payload)
{
    Reader r{payload};
    std::vector<Entry> out;
    const unsigned count = r.n(4);
    for (unsigned i = 0; i < count && r.ok; ++i) {
        Entry e;
        e.kind = r.n(1);
        e.flags = r.n(1);
        e.name = r.str();
        e.type = r.str();
        e.def = r.str();
        e.access = r.str();
        e.file = r.str();
        e.line = r.n(4);
        e.templ = r.str();
        e.prefix = r.str();
        e.max = r.n(2);
        for (unsigned k = r.n(2); k > 0 && r.ok; --k) {
            std::string key = r.str();
            e.options[key] = r.str();
        }
        out.push_back(e);
    }
    EXPECT_TRUE(r.ok && r.pos == payload.size()) << "the answer's lengths do not add up";
    return out;
}

class VantreldDescribe : public ::testing::Test {
  protected:
    void SetUp() override
    {
        const std::string dir = vt::harness::make_temp_dir("describe");
        defs_ = dir + "/d.defs";
        vt::harness::write_file(defs_, kDefs);
        daemon_ =
            std::make_unique<vt::test::Daemon>(std::vector<std::string>{defs_}, dir + "/state");
        ASSERT_TRUE(daemon_->ready()) << daemon_->output();
    }
    std::string defs_;
    std::unique_ptr<vt::test::Daemon> daemon_;
};

TEST_F(VantreldDescribe, AnswersEachEntryWithWhereItWasDeclared)
{
    vt::test::RawClient c;
    ASSERT_TRUE(c.connected());
    const std::string one = c.call(describe("root.net.mtu", 0));
    ASSERT_FALSE(one.empty());
    ASSERT_EQ(static_cast<uint8_t>(one[0]), kStatusOk);
    const auto mtu = entries_of(one);
    ASSERT_EQ(mtu.size(), 1u);
    EXPECT_EQ(mtu[0].kind, kParameter);
    EXPECT_EQ(mtu[0].flags, 0u);
    EXPECT_EQ(mtu[0].name, "root.Net.Mtu"); // as defined, whatever the case asked
    EXPECT_EQ(mtu[0].type, "int");
    EXPECT_EQ(mtu[0].def, "1500");
    EXPECT_EQ(mtu[0].access, ":3");
    EXPECT_EQ(mtu[0].file, defs_);
    EXPECT_EQ(mtu[0].line, 2u);
    EXPECT_EQ(mtu[0].options.at("type"), "int:range=68-9000");
    EXPECT_EQ(mtu[0].options.at("unit"), "bytes");

    // A subtree: the dynamic group, its instance and the instance's parameter, which was
    // declared in the template.
    const std::string tree = c.call(describe("root.Slot", kSubtree));
    ASSERT_FALSE(tree.empty());
    ASSERT_EQ(static_cast<uint8_t>(tree[0]), kStatusOk);
    const auto slot = entries_of(tree);
    ASSERT_EQ(slot.size(), 3u);
    const struct {
        unsigned kind, flags;
        const char* name;
        unsigned line;
        const char* templ;
        unsigned max;
        const char* access;
    } rows[] = {
        {kDynamic, 0, "root.Slot", 7, "Slot", 8, ":15"},
        {kInstance, 0, "root.Slot.I0", 7, "", 0, ":15"},
        {kParameter, kConst, "root.Slot.I0.Name", 5, "", 0, ":1"},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(slot[i].kind, rows[i].kind);
        EXPECT_EQ(slot[i].flags, rows[i].flags);
        EXPECT_EQ(slot[i].name, rows[i].name);
        EXPECT_EQ(slot[i].line, rows[i].line);
        EXPECT_EQ(slot[i].file, defs_);
        EXPECT_EQ(slot[i].templ, rows[i].templ);
        EXPECT_EQ(slot[i].max, rows[i].max);
        EXPECT_EQ(slot[i].access, rows[i].access);
    }
    EXPECT_EQ(slot[0].prefix, "I");

    const std::string none = c.call(describe("root.Nothing", kSubtree));
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(static_cast<uint8_t>(none[0]), kStatusNotFound);

    // A version it does not know is a malformed request.
    ASSERT_TRUE(c.send(describe("root.Net", 0, 2)));
    EXPECT_TRUE(c.closed_by_peer());
}

} // namespace
