// vantrelclient list asks the types and options of a group's legacy parameters on a connection
// of its own: in vantreld's group listing, or, from a daemon without it, back to back in steps
// and option requests; when that exchange fails part way, it asks them through the library
// instead, and the listing it prints is the same byte for byte. The daemon is the byte-exact
// fake, since the real one cannot be made to fail one connection's exchange part way.
#include "client_run.h"

#include "legacy/protocol.h"

#include "harness/fake_legacy_daemon.h"
#include "harness/sandbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <unistd.h>
#include <vector>

using vt::harness::FakeLegacyDaemon;
using vt::harness::legacy_answer;
using vt::harness::legacy_raw_frame;
using vt::harness::str16;

namespace {

struct Param {
    std::string name, short_name, type, option;
};
const std::vector<Param> kParams = {
    {"root.G.A", "A", "int", ""},
    {"root.G.Bee", "Bee", "string", "maxlen=8"},
    {"root.G.C", "C", "ip", ""},
};

const char kListing[] = "root.G.A    int\n"
                        "root.G.Bee  string  maxlen=8\n"
                        "root.G.C    ip\n";

// How the fake answers vantreld's group listing (command 16).
enum class Lists {
    no,      // as a daemon without it: a failure
    yes,     // as vantreld does
    garbled, // with an answer whose count claims an entry more than it carries
};

// The fake as a small daemon of root.G. The step request for index 0 that comes as the
// n-th (1-based) such request gets the answer `fault` instead, when fault_at is not 0.
FakeLegacyDaemon::Handler group_daemon(std::atomic<int>* step0, int fault_at, std::string fault,
                                       Lists lists = Lists::no)
{
    return [=](const std::string& request, uint64_t) -> std::string {
        using namespace vt::legacy;
        LeReader r(reinterpret_cast<const uint8_t*>(request.data()) + kMinRequest,
                   request.size() - kMinRequest);
        switch (static_cast<uint8_t>(request[2])) {
        case kCmdNameValueList: {
            std::string text;
            for (const auto& p : kParams)
                text += (text.empty() ? "" : "\x01") + p.name + "=";
            return legacy_answer(kStatusOk, text + std::string(1, '\0'));
        }
        case kCmdParamStep: {
            StepRequest s;
            if (!read_request(r, s) || s.group != "root.G")
                return legacy_answer(kStatusNotFound);
            if (s.index == 0 && ++*step0 == fault_at)
                return fault;
            if (s.index >= kParams.size())
                return legacy_answer(kStatusNotFound);
            const Param& p = kParams[s.index];
            return legacy_answer(kStatusOk, str16(p.name) + str16(p.short_name) + str16(p.type));
        }
        case kCmdOption: {
            OptionRequest o;
            if (read_request(r, o) && o.option == "type")
                for (const auto& p : kParams)
                    if (p.name == o.name && !p.option.empty())
                        return legacy_answer(kStatusOk, str16(p.option));
            return legacy_answer(kStatusNotFound);
        }
        case kCmdGroupList: {
            GroupListRequest g;
            if (lists == Lists::no || !read_request(r, g) || g.group != "root.G" ||
                g.flags != kGroupListTypeOption || g.first != 0)
                return legacy_answer(kStatusFailed);
            // u32 total, u32 n, then per entry str16 name, short name, type, u8 has, str16 option
            const auto u32 = [](uint32_t v) {
                return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF),
                                   char(v >> 24)};
            };
            const uint32_t n = uint32_t(kParams.size());
            std::string body = u32(n) + u32(lists == Lists::garbled ? n + 1 : n);
            for (const auto& p : kParams)
                body += str16(p.name) + str16(p.short_name) + str16(p.type) +
                        std::string(1, p.option.empty() ? '\0' : '\1') + str16(p.option);
            return legacy_answer(kStatusOk, body);
        }
        default:
            return legacy_answer(kStatusFailed);
        }
    };
}

template <typename Layout> std::string frame_of(const Layout& layout)
{
    std::string out(layout.size(), '\0');
    vt::legacy::LeWriter w(reinterpret_cast<uint8_t*>(out.data()), out.size());
    w.u16(static_cast<unsigned>(out.size()));
    layout.write(w);
    return out;
}

TEST(ClientPipelinedListing, FallsBackToTheLibraryWhenItsExchangeFailsAndPrintsTheSame)
{
    const struct {
        const char* what;
        bool close;   // the daemon closes the pipeline's connection after its first answer
        int fault_at; // the front's own probe is the first step of index 0, the pipeline's the
                      // second
        std::string fault;
        int handled_step0; // steps of index 0 the handler answers: a fall-back steps from 0 again
        Lists lists = Lists::no;
    } cases[] = {
        {"pipelined", false, 0, "", 2},
        {"closed part way", true, 0, "", 1}, // the first two come from the script
        {"a frame too short for a status part way", false, 2, legacy_raw_frame(2, ""), 3},
        // One group listing in place of the steps and option requests.
        {"group listing", false, 0, "", 1, Lists::yes},
        {"a group listing that does not add up, then pipelined", false, 0, "", 2, Lists::garbled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> step0{0};
        FakeLegacyDaemon fake;
        const auto handler = group_daemon(&step0, c.fault_at, c.fault, c.lists);
        if (c.close) {
            // The library's name list and probe step, the pipeline's group listing (refused, as
            // by a daemon without it), then the pipeline's first step: answered, and the
            // connection closed with the rest of the pipeline unanswered.
            using namespace vt::legacy;
            const std::string names = frame_of(
                NameValueListRequest{{geteuid(), getegid(), 0, 0}, 1, std::string_view("root.G")});
            const std::string step = frame_of(StepRequest{kCmdParamStep, 0, "root.G", 0});
            std::atomic<int> unused{0};
            const auto answer = group_daemon(&unused, 0, "");
            fake.expect(names, answer(names, 0));
            const std::string list =
                frame_of(GroupListRequest{0, kGroupListTypeOption, 0, std::string_view("root.G")});
            fake.expect(step, answer(step, 0));
            fake.expect(list, answer(list, 0));
            fake.expect(step, answer(step, 0), FakeLegacyDaemon::Then::Close);
        }
        fake.set_handler(handler);
        const vt::e2e::ClientResult r = vt::e2e::client({"list", "root.G"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, kListing) << r.err;
        EXPECT_TRUE(fake.problems().empty());
        // The library's connection, the reachability probe and the pipeline's own.
        EXPECT_GE(fake.connections(), 3u);
        // Without a fault the library steps only once (the front's probe); after one it steps
        // the whole listing again from index 0.
        EXPECT_EQ(step0.load(), c.handled_step0);
        EXPECT_EQ(fake.pending(), 0u);
    }
}

} // namespace
