// Change sets against a legacy daemon that does not speak them (the device's own), played by
// the byte-exact fake, which refuses command 13 and keeps a small store for gets and sets: the
// library checks what it can without writing, applies the entries one by one, takes the done
// ones back when one fails, and says so with VANTREL_ERR_CHANGESET_FALLBACK. No confirmed
// commit there.
#include <vantrel/changeset.h>
#include <vantrel/legacy.h>

#include "../vantrelclient/client_run.h"
#include "harness/fake_legacy_daemon.h"
#include "legacy/protocol.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace h = vt::harness;
namespace lp = vt::legacy;

// The answer to a get: the custom string value, in the encoding of data trees.
std::string string_answer(const std::string& value)
{
    const std::string element =
        h::le16(static_cast<unsigned>(12 + value.size())) + h::str16("string") + h::str16(value);
    return h::legacy_answer(0, h::str16(element));
}

class OldDaemon {
  public:
    OldDaemon()
    {
        fake_.set_handler([this](const std::string& request, uint64_t) { return answer(request); });
    }
    std::map<std::string, std::string> values() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return values_;
    }
    std::vector<std::string> sets() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return sets_;
    }
    size_t change_set_requests() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return change_set_requests_;
    }
    std::vector<std::string> problems() const { return fake_.problems(); }

  private:
    std::string answer(const std::string& request)
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (request.size() < 3)
            return h::legacy_answer(1);
        lp::LeReader r(reinterpret_cast<const uint8_t*>(request.data()) + 3, request.size() - 3);
        switch (static_cast<uint8_t>(request[2])) {
        case lp::kCmdGet: {
            lp::GetRequest g;
            if (!g.read(r))
                return h::legacy_answer(1);
            auto it = values_.find(std::string(g.name));
            return it == values_.end() ? h::legacy_answer(lp::kStatusNotFound)
                                       : string_answer(it->second);
        }
        case lp::kCmdSet: {
            lp::SetRequest s;
            if (!s.read(r))
                return h::legacy_answer(1);
            const std::string name(s.name), value(s.value);
            auto it = values_.find(name);
            if (it == values_.end())
                return h::legacy_answer(lp::kStatusNotFound);
            sets_.push_back(name + "=" + value);
            // Mtu takes digits only, as a type the library cannot check without writing.
            if (name == "root.Net.Mtu" &&
                (value.empty() || value.find_first_not_of("0123456789") != std::string::npos))
                return h::legacy_answer(lp::kStatusValueRefused);
            it->second = value;
            return h::legacy_answer(0);
        }
        case lp::kCmdChangeSet:
            ++change_set_requests_;
            return h::legacy_answer(1); // an unknown command to this daemon
        default:
            return h::legacy_answer(1);
        }
    }

    mutable std::mutex mu_;
    std::map<std::string, std::string> values_{{"root.Net.Address", "10.0.0.1"},
                                               {"root.Net.Mask", "255.255.255.0"},
                                               {"root.Net.Mtu", "1500"}};
    std::vector<std::string> sets_;
    size_t change_set_requests_ = 0;
    h::FakeLegacyDaemon fake_;
};

struct ChangeSetPtr {
    VantrelChangeSet* cs;
    ChangeSetPtr() : cs(vantrel_changeset_new(nullptr)) {}
    ~ChangeSetPtr() { vantrel_changeset_free(cs); }
    operator VantrelChangeSet*() const { return cs; }
};

TEST(ChangeSetFallback, ChecksWhatItCanAppliesInOrderAndTakesBackOnAFault)
{
    OldDaemon daemon;
    const auto before = daemon.values();
    {
        // A validate writes nothing: a name that cannot be read is a fault, an expectation
        // cannot be had, and with neither it says the change set would go one by one.
        ChangeSetPtr cs;
        ASSERT_EQ(vantrel_changeset_set(cs, "root.Net.Address", "10.1.1.1"), VANTREL_OK);
        EXPECT_EQ(vantrel_changeset_validate(cs, nullptr), VANTREL_ERR_CHANGESET_FALLBACK);
        ASSERT_EQ(vantrel_changeset_set(cs, "root.Net.Nothing", "1"), VANTREL_OK);
        const VantrelWatchToken token{1, 1};
        ASSERT_EQ(vantrel_changeset_expect(cs, "root.Net", &token), VANTREL_OK);
        VantrelChangeSetFaults* faults = nullptr;
        ASSERT_EQ(vantrel_changeset_validate(cs, &faults), VANTREL_ERR_CHANGESET_FAULTS);
        ASSERT_NE(faults, nullptr);
        ASSERT_EQ(faults->count, 2u);
        EXPECT_EQ(faults->faults[0].index, 1u);
        EXPECT_STREQ(faults->faults[0].name, "root.Net.Nothing");
        EXPECT_EQ(faults->faults[0].code, VANTREL_ERR_NOT_FOUND);
        EXPECT_EQ(faults->faults[1].index, 2u);
        EXPECT_EQ(faults->faults[1].code, VANTREL_ERR_CHANGESET_CONFLICT);
        vantrel_changeset_faults_free(faults);
        EXPECT_EQ(vantrel_changeset_commit(cs, 0, 0, nullptr), VANTREL_ERR_CHANGESET_FAULTS);
        EXPECT_TRUE(daemon.sets().empty());
    }
    {
        // A fault at the third entry: it (a refused value may have been corrected and written)
        // and the two before it are taken back, last first.
        ChangeSetPtr cs;
        ASSERT_EQ(vantrel_changeset_set(cs, "root.Net.Address", "10.1.1.1"), VANTREL_OK);
        ASSERT_EQ(vantrel_changeset_set(cs, "root.Net.Mask", "255.0.0.0"), VANTREL_OK);
        ASSERT_EQ(vantrel_changeset_set(cs, "root.Net.Mtu", "big"), VANTREL_OK);
        EXPECT_EQ(vantrel_changeset_commit(cs, 0, 0, nullptr), VANTREL_ERR_CHANGESET_FAULTS);
        VantrelChangeSetFaults* faults = vantrel_changeset_take_faults(cs);
        ASSERT_NE(faults, nullptr);
        ASSERT_EQ(faults->count, 1u);
        EXPECT_EQ(faults->faults[0].index, 2u);
        EXPECT_STREQ(faults->faults[0].name, "root.Net.Mtu");
        EXPECT_EQ(faults->faults[0].code, VANTREL_ERR_VALUE);
        vantrel_changeset_faults_free(faults);
        EXPECT_EQ(daemon.values(), before);
        EXPECT_EQ(daemon.sets(), (std::vector<std::string>{
                                     "root.Net.Address=10.1.1.1", "root.Net.Mask=255.0.0.0",
                                     "root.Net.Mtu=big", "root.Net.Mtu=1500",
                                     "root.Net.Mask=255.255.255.0", "root.Net.Address=10.0.0.1"}));
    }
    {
        // No confirmed commit without change sets: refused, nothing written.
        ChangeSetPtr cs;
        ASSERT_EQ(vantrel_changeset_set(cs, "root.Net.Mtu", "9000"), VANTREL_OK);
        EXPECT_EQ(vantrel_changeset_commit(cs, VANTREL_CHANGESET_CONFIRMED, 30, nullptr),
                  VANTREL_ERR_CHANGESET_FALLBACK);
        EXPECT_EQ(daemon.values(), before);
        // Without the flag: every entry written, and the code says it went one by one.
        ASSERT_EQ(vantrel_changeset_set(cs, "root.Net.Address", "10.2.2.2"), VANTREL_OK);
        uint64_t id = 99;
        EXPECT_EQ(vantrel_changeset_commit(cs, 0, 0, &id), VANTREL_ERR_CHANGESET_FALLBACK);
        EXPECT_EQ(id, 0u) << "no change set id without change sets";
        EXPECT_EQ(vantrel_changeset_take_faults(cs), nullptr);
        EXPECT_EQ(daemon.values().at("root.Net.Mtu"), "9000");
        EXPECT_EQ(daemon.values().at("root.Net.Address"), "10.2.2.2");
    }
    EXPECT_GT(daemon.change_set_requests(), 0u);
    EXPECT_TRUE(daemon.problems().empty());
}

// vantrelclient set NAME=VALUE... against such a daemon: a fault is reported as a single set's
// would be with nothing left written; all of them written one by one is exit status 18 with its
// message; --confirm writes nothing and says why, with the same status.
TEST(ChangeSetFallback, TheClientSaysItWentOneByOne)
{
    OldDaemon daemon;
    const auto before = daemon.values();
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;
        bool written;
    } cases[] = {
        {{"set", "root.Net.Address=10.3.3.3", "root.Net.Mtu=big"}, 7, "root.Net.Mtu", false},
        {{"set", "--confirm", "30", "root.Net.Address=10.3.3.3", "root.Net.Mask=255.0.0.0"},
         18,
         "the parameter daemon has no change sets",
         false},
        {{"set", "root.Net.Address=10.3.3.3", "root.Net.Mask=255.0.0.0"},
         18,
         "the parameter daemon has no change sets: written one by one",
         true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.args.back());
        const vt::e2e::ClientResult r = vt::e2e::client(k.args);
        EXPECT_EQ(r.status, k.status) << r.out << r.err;
        EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
        if (k.written) {
            EXPECT_EQ(daemon.values().at("root.Net.Address"), "10.3.3.3");
            EXPECT_EQ(daemon.values().at("root.Net.Mask"), "255.0.0.0");
        } else {
            EXPECT_EQ(daemon.values(), before);
        }
    }
    EXPECT_TRUE(daemon.problems().empty());
}

} // namespace
