// vantreld when the disk refuses a synced set: the set answers failure and is taken back, so
// that no reader sees the refused value and no later save writes it. The state lives on a small
// tmpfs of the test's own, made read-only or full while the daemon runs.
#include "harness/process.h"
#include "harness/sandbox.h"
#include "harness/vantreld_daemon.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

using vt::test::Daemon;
using vt::test::Frame;
using vt::test::get_request;
using vt::test::RawClient;
using vt::test::set_request;

namespace {

const std::string kOk(1, '\0');
const std::string kFailed(1, '\1');
constexpr const char* kOptions = "size=64k,mode=0755";

std::string sync_request()
{
    return Frame().u8(2).u8(1).done();
}

// A tmpfs of its own, detached again at the end.
class SmallDisk {
  public:
    SmallDisk() : dir_(vt::harness::make_temp_dir("disk"))
    {
        mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", 0, kOptions) == 0;
    }
    ~SmallDisk()
    {
        if (mounted_)
            umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& dir() const { return dir_; }
    bool read_only(bool on)
    {
        const unsigned long flags = MS_REMOUNT | (on ? MS_RDONLY : 0);
        return mount("tmpfs", dir_.c_str(), "tmpfs", flags, kOptions) == 0;
    }
    // Fills the disk with one file until the next write fails; removes it again when off.
    bool full(bool on)
    {
        const std::string filler = dir_ + "/filler";
        if (!on)
            return unlink(filler.c_str()) == 0;
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        const bool filled = errno == ENOSPC;
        while (write(fd, "x", 1) > 0) {
        }
        close(fd);
        return filled;
    }

  private:
    std::string dir_;
    bool mounted_ = false;
};

struct RefusingDisk {
    const char* what;
    std::function<bool(SmallDisk&, bool)> refuse; // true: make writes fail; false: undo
};

TEST(VantreldRefusedSync, ARefusedSetLeavesTheOldValueForReadersAndLaterSaves)
{
    const std::vector<RefusingDisk> disks = {
        {"read-only", [](SmallDisk& d, bool on) { return d.read_only(on); }},
        {"full", [](SmallDisk& d, bool on) { return d.full(on); }},
    };
    for (const auto& disk : disks) {
        SCOPED_TRACE(disk.what);
        SmallDisk d;
        ASSERT_TRUE(d.mounted()) << "mounting a tmpfs needs root: " << std::strerror(errno);
        const std::string state = d.dir() + "/state";
        Daemon daemon({vt::test::device_defs()}, state, {"--stderr"});
        ASSERT_TRUE(daemon.ready()) << daemon.output();
        RawClient client;
        ASSERT_EQ(client.call(set_request("root.Network.HostName", "kept-value", 0, 0, 1)), kOk);
        // An unsaved change made before the refused set is not lost with it.
        ASSERT_EQ(client.call(set_request("root.Time.NTP.Server", "ntp.pending")), kOk);

        ASSERT_TRUE(disk.refuse(d, true));
        EXPECT_EQ(client.call(set_request("root.Network.HostName", "refused-value", 0, 0, 1)),
                  kFailed);
        const std::string answer = client.call(get_request("root.Network.HostName"));
        EXPECT_NE(answer.find("kept-value"), std::string::npos);
        EXPECT_EQ(answer.find("refused-value"), std::string::npos);
        EXPECT_EQ(client.call(sync_request()), kFailed);

        ASSERT_TRUE(disk.refuse(d, false));
        EXPECT_EQ(client.call(sync_request()), kOk);
        const std::string saved = vt::harness::read_file(state);
        EXPECT_NE(saved.find("kept-value"), std::string::npos) << saved;
        EXPECT_NE(saved.find("ntp.pending"), std::string::npos) << saved;
        EXPECT_EQ(saved.find("refused-value"), std::string::npos) << saved;
        EXPECT_NE(daemon.output().find("Cannot save the state"), std::string::npos);
        EXPECT_EQ(daemon.stop(), 0) << daemon.output();
        EXPECT_EQ(vt::harness::read_file(state).find("refused-value"), std::string::npos);
    }
}

} // namespace
