// vantreld's record of each change set in the system journal, read field by field from a
// journal socket of the test's own: the committer's identity from the kernel (a uid it claims
// beside it, never instead), the id the commit answered, the result, the names and the
// sequence numbers of its events, and write-only values never in clear.
#include <vantrel/changeset.h>
#include <vantrel/legacy.h>

#include "harness/journal_capture.h"
#include "harness/sandbox.h"
#include "harness/timeouts.h"
#include "harness/vantreld_daemon.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <grp.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace h = vt::harness;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDefs = R"([group root.Net accessControl=":3"]
Address string "10.0.0.1"
Router  string "10.0.0.254"
Key     string "none" type="writeonly"
)";

constexpr unsigned kOther = 3102; // not root

std::string hex(uint64_t id)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016" PRIx64, id);
    return buf;
}

// Commits name=value pairs as one change set acting for claimed_uid; the id, 0 on failure.
uint64_t commit(const std::vector<std::pair<const char*, const char*>>& sets, unsigned claimed_uid,
                unsigned flags = 0, unsigned seconds = 0)
{
    Options o{};
    legacy_cli_resetOptions(&o);
    o.uid = claimed_uid;
    o.gid = claimed_uid;
    VantrelChangeSet* cs = vantrel_changeset_new(&o);
    uint64_t id = 0;
    bool ok = cs != nullptr;
    for (const auto& [name, value] : sets)
        ok = ok && vantrel_changeset_set(cs, name, value) == VANTREL_OK;
    if (ok && vantrel_changeset_commit(cs, flags, seconds, &id) != VANTREL_OK)
        id = 0;
    vantrel_changeset_free(cs);
    return id;
}

const h::JournalEntry* record_of(const std::vector<h::JournalEntry>& entries, uint64_t id,
                                 const std::string& result)
{
    for (const auto& e : entries)
        if (e.get("VANTREL_CHANGESET_ID") == hex(id) && e.get("VANTREL_RESULT") == result)
            return &e;
    return nullptr;
}

TEST(ChangeSetRecords, EachCommitIsOneJournalEntryWithTheKernelsIdentity)
{
    h::JournalCapture journal;
    ASSERT_TRUE(journal.ready());
    const std::string dir = h::make_temp_dir("csrec");
    h::write_file(dir + "/cs.defs", kDefs);
    // No --stderr: the daemon logs to the system log, and finds the journal there.
    vt::test::Daemon daemon({dir + "/cs.defs"}, dir + "/state");
    ASSERT_TRUE(daemon.ready()) << daemon.output();

    // Root, acting for itself, with a write-only value among the names.
    const uint64_t first =
        commit({{"root.Net.Address", "10.1.1.1"}, {"root.Net.Key", "s3cret-key"}}, 0);
    ASSERT_NE(first, 0u);
    // Another user claiming to be root: recorded as itself, the claim beside it.
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kOther) != 0 || setuid(kOther) != 0)
            _exit(100);
        const uint64_t id = commit({{"root.Net.Router", "10.1.1.254"}}, 0);
        if (id == 0)
            _exit(1);
        std::printf("%s\n", hex(id).c_str());
        std::fflush(stdout);
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // A confirmed commit left to roll back: a record of its own with the same id.
    const uint64_t rolled =
        commit({{"root.Net.Address", "10.2.2.2"}}, 0, VANTREL_CHANGESET_CONFIRMED, 1);
    ASSERT_NE(rolled, 0u);

    ASSERT_TRUE(journal.wait_for("VANTREL_RESULT", "rolled back", 1, 10s))
        << "no journal entry for the roll-back";
    const std::vector<h::JournalEntry> entries = journal.entries();
    const h::JournalEntry* a = record_of(entries, first, "committed");
    ASSERT_NE(a, nullptr) << "no record of change set " << hex(first);
    EXPECT_EQ(a->get("VANTREL_UID"), "0");
    EXPECT_EQ(a->get("VANTREL_CLAIMED_UID"), "0");
    EXPECT_EQ(a->get("VANTREL_NAMES"), "root.Net.Address root.Net.Key");
    EXPECT_EQ(a->get("SYSLOG_IDENTIFIER"), "vantreld");
    EXPECT_EQ(a->get("PRIORITY"), "5");
    EXPECT_NE(a->get("MESSAGE").find(hex(first)), std::string::npos) << a->get("MESSAGE");
    const std::vector<std::string> changes = a->all("VANTREL_CHANGE");
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_NE(changes[0].find("10.0.0.1"), std::string::npos) << changes[0];
    EXPECT_NE(changes[0].find("10.1.1.1"), std::string::npos) << changes[0];
    EXPECT_EQ(changes[1].rfind("set root.Net.Key ", 0), 0u) << changes[1];
    const uint64_t a_first = std::stoull(a->get("VANTREL_FIRST"));
    const uint64_t a_last = std::stoull(a->get("VANTREL_LAST"));
    EXPECT_EQ(a_last - a_first + 1, 2u) << "one event per name changed";

    const h::JournalEntry* b = nullptr;
    for (const auto& e : entries)
        if (e.get("VANTREL_NAMES") == "root.Net.Router")
            b = &e;
    ASSERT_NE(b, nullptr) << "no record of the other user's change set";
    EXPECT_EQ(b->get("VANTREL_UID"), std::to_string(kOther));
    EXPECT_EQ(b->get("VANTREL_CLAIMED_UID"), "0");
    EXPECT_EQ(b->get("VANTREL_PID"), std::to_string(pid));
    EXPECT_EQ(std::stoull(b->get("VANTREL_FIRST")), a_last + 1) << "the next event's number";

    const h::JournalEntry* c = record_of(entries, rolled, "committed");
    const h::JournalEntry* back = record_of(entries, rolled, "rolled back");
    ASSERT_NE(c, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(c->get("VANTREL_CONFIRM_SECONDS"), "1");
    EXPECT_EQ(back->get("VANTREL_NAMES"), "root.Net.Address");

    // The write-only value is in no field of any entry, in clear.
    for (const auto& e : entries)
        for (const auto& [name, value] : e.fields)
            EXPECT_EQ(value.find("s3cret-key"), std::string::npos) << name << "=" << value;
}

} // namespace
