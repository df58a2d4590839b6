// The listing of a group while the legacy daemon is away, as every program around the library
// gives it: the mapped half from the mapping tree in the sandbox, sorted and each name once, and
// the socket probe that decides when it is needed.
#include "common/listing.h"

#include <vantrel/front.h>
#include <vantrel/mappinglayer.h>

#include "harness/sandbox.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace h = vt::harness;
using vt::tools::GroupListing;
using vt::tools::ListingKind;

namespace {

GList* string_list(const std::vector<std::string>& names)
{
    GList* list = nullptr;
    for (const auto& n : names)
        list = g_list_append(list, g_strdup(n.c_str()));
    return list;
}

std::vector<std::string> names_of(const GroupListing& l)
{
    std::vector<std::string> names;
    for (const auto& e : l.entries)
        names.push_back(e.name + "|" + e.short_name);
    return names;
}

TEST(ToolsListing, SortsAsTheFrontAndKeepsEachNameOnce)
{
    // Case variants compare equal: the repeat of root.a is not next to the first after the sort.
    EXPECT_EQ(vt::tools::take_sorted_names(
                  string_list({"root.a", "root.A", "root.a", "root.b.X", "root.B", "root.a"})),
              (std::vector<std::string>{"root.a", "root.A", "root.B", "root.b.X"}));
    EXPECT_TRUE(vt::tools::take_sorted_names(nullptr).empty());
}

TEST(ToolsListing, MappedHalfWithoutTheDaemon)
{
    h::write_file(std::string(h::kEtcMappingDir) + "/net.xml", R"(<m>
  <group name="root.Net">
    <parameter name="Zone"><property dbus="s" object="/o" interface="i" name="Zone">
      <type type="string"/></property></parameter>
    <parameter name="addr"><property dbus="s" object="/o" interface="i" name="Addr">
      <type type="string"/></property></parameter>
    <parameter name="Mtu"><property dbus="s" object="/o" interface="i" name="Mtu">
      <type type="int"/></property></parameter>
  </group>
</m>
)");
    cli_init_legacymapping(0, 0, 0);
    mappinglayer_init();
    Options o;
    cli_resetOptions(&o);

    GroupListing l;
    ASSERT_EQ(vt::tools::list_group("root.Net", ListingKind::Params, &o, false, l), VANTREL_OK);
    EXPECT_TRUE(l.partial);
    EXPECT_EQ(names_of(l), (std::vector<std::string>{"root.Net.addr|addr", "root.Net.Mtu|Mtu",
                                                     "root.Net.Zone|Zone"}));
    ASSERT_EQ(vt::tools::list_group("root", ListingKind::Groups, &o, false, l), VANTREL_OK);
    EXPECT_TRUE(l.partial);
    EXPECT_EQ(names_of(l), (std::vector<std::string>{"root.Net|Net"}));

    // Nothing to give without the daemon: a group the tree does not hold, a group without
    // mapped parameters, a caller that asked for the legacy side alone.
    EXPECT_EQ(vt::tools::list_group("root.Other", ListingKind::Params, &o, false, l),
              vt::tools::kNoBackend);
    EXPECT_TRUE(l.entries.empty());
    EXPECT_EQ(vt::tools::list_group("root.Net", ListingKind::Groups, &o, false, l),
              vt::tools::kNoBackend);
    o.legacyOnly = 1;
    EXPECT_EQ(vt::tools::list_group("root.Net", ListingKind::Params, &o, false, l),
              vt::tools::kNoBackend);
}

TEST(ToolsListing, ProbeTellsListeningFromAbsentAndDeaf)
{
    const std::string dir = h::make_temp_dir("probe");
    EXPECT_EQ(vt::tools::probe_socket((dir + "/none").c_str()), ENOENT);

    const auto bound = [&](const std::string& path, bool listening) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
        if (listening) {
            EXPECT_EQ(listen(fd, 4), 0);
        }
        return fd;
    };
    const int deaf = bound(dir + "/deaf", false);
    const int open = bound(dir + "/open", true);
    EXPECT_EQ(vt::tools::probe_socket((dir + "/deaf").c_str()), ECONNREFUSED);
    EXPECT_EQ(vt::tools::probe_socket((dir + "/open").c_str()), 0);
    close(deaf);
    close(open);
}

} // namespace
