// The migrated-parameter warning, read back from the sandbox's system log: one entry per name and
// process with the exact text, its priority from the list of common parameters, the programs that
// are exempt by invocation name, and what the mapping layer's cleanup resets.
#include "migrationwarning/migration_warning.h"

#include <vantrel/mapping.h>

#include "harness/syslog_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <syslog.h>
#include <vector>

using vt::harness::LogEntry;
using vt::harness::SyslogCapture;

namespace {

// Checks which parameter uses make warn_migrated_parameter write to the system log, and in what
// words. The fixture builds a small parameter tree, points the C library's program_invocation_name
// at a name of the test's choosing and empties the captured log. A test then warns about mappings
// of that tree and compares what reports() finds with report_text(). The global
// migration_warning_state ties the steps together: -1 is unclassified, 0 an exempt program and 1
// one whose uses are reported. It outlives a test, as does the record of reported names, so both
// are put back before and after each one.
const std::string kPrefix = "Dornafied parameter used through libvantrel";

std::string report_text(const std::string& client, const std::string& parameter)
{
    return kPrefix + " (Client:" + client + " Parameter:" + parameter +
           ") Please use it through its DBus service";
}

// Holds one tree per test under root_, and the process-wide name and state that the warning
// depends on. Nodes and mappings are made on demand by group(), param() and dyn_param().
class MigrationWarning : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The pointer is saved, not the text, and this must come before set_program() overwrites
        // it.
        saved_name_ = program_invocation_name;
        root_ = node_new("root", nullptr);
        data_ = mappingdata_new(root_);
        migration_warning_reset();
        // Needed besides the reset, which leaves a state of 0 as it is: after a test that ended
        // exempt, the next one would otherwise report nothing.
        migration_warning_state = -1;
        set_program("/usr/bin/app");
        SyslogCapture::get().clear();
    }
    void TearDown() override
    {
        migration_warning_reset();
        migration_warning_state = -1;
        // Must happen while program_ still exists, or the global would be left pointing into a
        // destroyed string.
        program_invocation_name = saved_name_;
        mappingdata_free(data_);
    }

    // The global is pointed at program_'s own buffer, not at the argument, which may be a
    // temporary. Assigning to program_ can move that buffer, so the two lines belong together and
    // in this order.
    void set_program(const std::string& name)
    {
        program_ = name;
        program_invocation_name = program_.data();
    }

    // Walks a dotted path down from root_ and adds the nodes that are missing, so repeated calls
    // with one path give the same node. The path must start with the root's name: the first part
    // is skipped without being compared.
    Node* group(const std::string& dotted)
    {
        Node* node = root_;
        gchar** parts = g_strsplit(dotted.c_str(), ".", -1);
        for (gchar** p = parts + 1; *p; ++p) {
            // The search calls the function with a child and the wanted name and stops where it
            // returns 0.
            GSList* hit = g_slist_find_custom(node_get_children(node), *p,
                                              reinterpret_cast<GCompareFunc>(node_compare_name));
            Node* child = hit ? static_cast<Node*>(hit->data) : nullptr;
            if (!child) {
                child = node_new(*p, node);
                // Prepending gives a new list head, which has to be stored back in the parent, or
                // the next search would miss the child.
                node_set_children(node, g_slist_prepend(node_get_children(node), child));
            }
            node = child;
        }
        g_strfreev(parts);
        return node;
    }

    // A static parameter: full name "group.name".
    Mapping* param(const std::string& full)
    {
        // The last dot splits group from name: in "root.Network.HostName" it is at index 12,
        // giving "root.Network" and "HostName". The name must contain a dot.
        const auto dot = full.rfind('.');
        Node* node = group(full.substr(0, dot));
        const std::string name = full.substr(dot + 1);
        Mapping* m = mapping_new(node, name.c_str(), nullptr);
        mapping_set_property(m, property_new(string_type_new(), "s", "/o", "i", name.c_str()));
        node_set_mappings(node, g_slist_prepend(node_get_mappings(node), m));
        return m;
    }

    // A parameter of a dynamic group: it has no property.
    Mapping* dyn_param(const std::string& group_name, const char* name)
    {
        Node* node = group(group_name);
        Mapping* m = mapping_new(node, name, nullptr);
        mapping_set_type(m, int_type_new());
        node_set_mappings(node, g_slist_prepend(node_get_mappings(node), m));
        return m;
    }

    // Gives the captured entries that begin with the warning's prefix, in captured order, so other
    // log lines of the process don't disturb the counts.
    static std::vector<LogEntry> reports()
    {
        SyslogCapture::get().sync();
        std::vector<LogEntry> out;
        for (auto& e : SyslogCapture::get().entries())
            if (e.text.rfind(kPrefix, 0) == 0)
                out.push_back(e);
        return out;
    }

    // Backs program_invocation_name for the length of a test; change it through set_program().
    std::string program_;

  private:
    char* saved_name_ = nullptr;
    Node* root_ = nullptr;
    MappingData* data_ = nullptr;
};

TEST_F(MigrationWarning, EachNameIsReportedOncePerProcessWithTheExactText)
{
    Mapping* host = param("root.Network.HostName");
    warn_migrated_parameter(host);
    warn_migrated_parameter(host);
    auto got = reports();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, report_text("/usr/bin/app", "root.Network.HostName"));
    // Spelled out in full as well, so that a mistake in report_text() cannot hide the same mistake
    // in the warning.
    EXPECT_EQ(got[0].text,
              "Dornafied parameter used through libvantrel (Client:/usr/bin/app "
              "Parameter:root.Network.HostName) Please use it through its DBus service");
    EXPECT_EQ(got[0].priority, LOG_INFO);
    // No facility of its own: the process's default.
    EXPECT_EQ(got[0].facility, LOG_USER);
    EXPECT_EQ(migration_warning_state, 1);
}

TEST_F(MigrationWarning, CommonParametersAreInformationalAndAllOthersErrors)
{
    // Many rows are near misses of a listed name: NbrOfCameras is informational but NbrOfCamerasX
    // is an error, and DNSServer1 and DNSServer2 are listed but DNSServer3 is not. Each name may
    // appear once, since reported names are not forgotten between rows and a repeat would log
    // nothing.
    struct Row {
        const char* name;
        int priority;
    } rows[] = {
        {"root.PTZ.NbrOfCameras", LOG_INFO},
        {"root.PTZ.NbrOfCamerasX", LOG_ERR},
        {"root.Image.I0.Appearance.Rotation", LOG_INFO},
        {"root.Image.I12.Appearance.AutoRotationEnabled", LOG_INFO},
        {"root.Image.I0.Appearance.Mirror", LOG_ERR},
        {"root.Image.Appearance.Rotation", LOG_ERR},
        {"root.Audio.Volume", LOG_ERR},
        {"root.Network.eth0.MACAddress", LOG_INFO},
        {"root.Network.eth1.IPv6.IPAddresses", LOG_INFO},
        {"root.Network.DNSServer1", LOG_INFO},
        {"root.Network.DNSServer2", LOG_INFO},
        {"root.Network.DNSServer3", LOG_ERR},
        {"root.Network.HostNameExtra", LOG_ERR},
        {"root.Network.Routing.DefaultRouter", LOG_INFO},
        {"root.Network.Routing.IPv6.DefaultRouter", LOG_INFO},
        {"root.Network.Filter.Input.Policy", LOG_INFO},
        {"root.Network.Interface.I0.Link.MTU", LOG_INFO},
        {"root.Network.Interface.I3.Active.MACAddress", LOG_INFO},
        {"root.Network.Interface.I0.Manual.Gateway", LOG_ERR},
        {"root.Brand.ProdFullName", LOG_INFO},
        {"root.Brand.ProdNbr", LOG_ERR},
        {"root.ImageSource.I0.Sensor.MaxExposureTime", LOG_INFO},
        {"root.ImageSource.I0.Sensor.WhiteBalance", LOG_ERR},
        {"root.IOPort.I1.Output.DelayTime", LOG_INFO},
        {"root.IOPort.I1.Direction", LOG_INFO},
        {"root.IOPort.I1.Input.Trig", LOG_ERR},
        {"root.Properties.PTZ.DigitalPTZ", LOG_INFO},
        {"root.Properties.Network.WLAN.WLANScan2", LOG_INFO},
        {"root.Properties.Audio.Audio", LOG_ERR},
        {"root.PTZ.Preset.P1.Position.P", LOG_INFO},
        {"root.PTZ.Preset.P1.HomePosition", LOG_INFO},
        {"root.PTZ.Various.V1.AutoFocus", LOG_INFO},
        {"root.PTZ.Support.S1.AbsolutePan", LOG_INFO},
        {"root.PTZ.CamPorts.Cam1Port", LOG_INFO},
        {"root.PTZ.Limit.L1.MinFieldAngle", LOG_ERR},
        // The family name must be followed by a dot, and the name must begin with the family.
        {"root.ImageX.I0.Appearance.Rotation", LOG_ERR},
        {"root.Audio.root.Network.HostName", LOG_ERR},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SyslogCapture::get().clear();
        warn_migrated_parameter(param(row.name));
        auto got = reports();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].text, report_text("/usr/bin/app", row.name));
        EXPECT_EQ(got[0].priority, row.priority);
    }
}

TEST_F(MigrationWarning, ParametersOfDynamicGroupsAreReportedUnderTheGroupsPath)
{
    warn_migrated_parameter(dyn_param("root.Image.I", "Rotation"));
    // Both mappings hang from the one node that group() returns for "root.Image.I", and the
    // parameter's own name is not part of the reported path.
    warn_migrated_parameter(dyn_param("root.Image.I", "Mirror")); // the same path: not again
    auto got = reports();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, report_text("/usr/bin/app", "root.Image.I"));
    EXPECT_EQ(got[0].priority, LOG_ERR);
}

TEST_F(MigrationWarning, ProgramsAreExemptByTheirInvocationName)
{
    struct Row {
        const char* program;
        bool exempt;
    } rows[] = {
        {"/usr/bin/vantrelclient", true},
        {"vantrelclient", true},
        {"/opt/tools/vantrelclient-debug", true},
        {"/var/www/cgi-bin/param.cgi", true},
        {"/usr/sbin/ssidmanager", true},
        {"/usr/bin/classidentify", true}, // "ssid" inside a longer word
        {"/usr/local/packages/app/bin/app", true},
        {"/tmp/test-support/runner", true},
        {"/usr/bin/app", false},
        {"/usr/bin/VantrelClient", false}, // letter case counts
        {"/usr/bin/paramcgi", false},
        {"/opt/usr/local/packages/app", false}, // a prefix, not anywhere
        {"/usr/local/packages", false},         // without the final "/"
        {"tmp/test-support/runner", false},
        {"/tmp/test-supporter/runner", false},
        {"", false},
    };
    Mapping* host = param("root.Network.HostName");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.program);
        // The reset lets the same parameter be reported again after a row that reported it;
        // setting -1 makes the program be classified anew after an exempt row, where the reset
        // changes nothing.
        migration_warning_reset();
        migration_warning_state = -1;
        SyslogCapture::get().clear();
        // The empty name is still a valid pointer to an empty string, and its report reads
        // "(Client: Parameter:root.Network.HostName)".
        set_program(row.program);
        warn_migrated_parameter(host);
        auto got = reports();
        if (row.exempt) {
            EXPECT_EQ(migration_warning_state, 0);
            EXPECT_THAT(got, testing::IsEmpty());
        } else {
            EXPECT_EQ(migration_warning_state, 1);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].text, report_text(row.program, "root.Network.HostName"));
        }
    }
}

TEST_F(MigrationWarning, CleanupReportsNamesAnewButAnExemptProgramStaysExempt)
{
    Mapping* host = param("root.Network.HostName");
    warn_migrated_parameter(host);
    migration_warning_reset();
    EXPECT_EQ(migration_warning_state, -1);
    warn_migrated_parameter(host);
    // The log was not cleared in between, so the count covers one report before the cleanup and
    // one after it.
    EXPECT_EQ(reports().size(), 2u);

    // The next classification after a cleanup uses the name the program has then.
    migration_warning_reset();
    set_program("/usr/local/packages/app/bin/app");
    // Drops the two earlier reports, so the final check for an empty log speaks for the exempt
    // program alone.
    SyslogCapture::get().clear();
    warn_migrated_parameter(host);
    EXPECT_EQ(migration_warning_state, 0);
    // Nothing was reported, so the cleanup has nothing to reset: the program stays exempt.
    migration_warning_reset();
    EXPECT_EQ(migration_warning_state, 0);
    EXPECT_THAT(reports(), testing::IsEmpty());
}

} // namespace
