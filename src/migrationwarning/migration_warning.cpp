// The migrated-parameter warning: parameters that moved to D-Bus configuration services still
// work through the library, but their users should talk to the service instead. After each
// successful mapped read or write the mapping layer calls warn_migrated_parameter, which writes
// one system-log entry per parameter name and process naming the calling program. The library's
// own tools and a few known programs are exempt; parameters on a fixed list of commonly used ones
// are reported at informational priority, every other one as an error.
//
// The state and the list of reported names have no lock of their own: the mapping layer calls in
// with the registry lock held, and the reset takes that lock itself.

#include "migrationwarning/migration_warning.h"

#include <vantrel/registry.h>

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <syslog.h>

int migration_warning_state = -1;

namespace {

// Full names already reported, newest first; owned strings.
GList* reported_parameters = nullptr;

// Programs recognised by their invocation name, tested in this order.
constexpr const char* kExemptInfixes[] = {"vantrelclient", "param.cgi", "ssid"};
constexpr const char* kExemptPrefixes[] = {"/usr/local/packages/", "/tmp/test-support/"};

const char* invocation_name()
{
    return program_invocation_name ? program_invocation_name : "";
}

bool program_is_exempt(const char* program)
{
    for (const char* infix : kExemptInfixes)
        if (std::strstr(program, infix))
            return true;
    for (const char* prefix : kExemptPrefixes)
        if (g_str_has_prefix(program, prefix))
            return true;
    return false;
}

bool matches(const char* pattern, const char* name)
{
    return g_regex_match_simple(pattern, name, static_cast<GRegexCompileFlags>(0),
                                static_cast<GRegexMatchFlags>(0));
}

// One family of listed parameters: names starting with prefix are listed when they equal exact
// or match one of the patterns.
struct ListedFamily {
    const char* prefix;
    const char* patterns[3];
    const char* exact = nullptr;
};

constexpr ListedFamily kListed[] = {
    {"root.Brand.", {R"(root\.Brand\.(ProdFullName|ProdType)$)"}},
    {"root.Image.", {R"(root\.Image\.I[0-9]+\.Appearance\.(Rotation|AutoRotationEnabled)$)"}},
    {"root.ImageSource.",
     {R"(root\.ImageSource\.I[0-9]+\.Sensor\.(Shutter|Gain|MaxGain|MaxExposureTime)$)"}},
    {"root.IOPort.", {R"(root\.IOPort\.I[0-9]+\.(Direction|Output\.(Active|DelayTime|Mode))$)"}},
    {"root.Network.",
     {R"(root\.Network\.(BootProto|Broadcast|DefaultRouter|DomainName|Enabled|HostName|IPAddress|Media|SubnetMask|Routing\.(IPv6\.)?DefaultRouter|Filter\.(Enabled|Input\.(AcceptAddresses|Policy))|IPv6\.(AcceptRA|DefaultRouter|DHCPv6|Enabled|IPAddress)|Resolver\.(NameServerList|ObtainFromDHCP|Search)|UPnP\.FriendlyName|VolatileHostName\.(HostName|ObtainFromDHCP)|ZeroConf\.(Enabled|IPAddress|SubnetMask))$)",
      R"(root\.Network\.((DNSServer[12]+)|(eth[0-9]+\.(IPAddress|IPv6\.IPAddresses|MACAddress|SubnetMask)))$)",
      R"(root\.Network\.Interface\.I[0-9]+\.((Active\.(Active|IPAddress|IPv6Addresses|MACAddress|SubnetMask))|(Link\.(AcceptRA|BootProto|DHCPv6|IPv4Enabled|IPv6Enabled|Media|MTU))|(Manual\.(Broadcast|IPAddress|IPv6Address|SubnetMask))|(ZeroConf\.(Enabled|IPAddress|SubnetMask)))$)"}},
    {"root.Properties.",
     {R"(root\.Properties\.(Network\.WLAN\.WLANScan2|PTZ\.(PTZ|DigitalPTZ))$)"}},
    {"root.PTZ.",
     {R"(root\.PTZ\.((CamPorts\.Cam[0-9]+Port)|(ImageSource\.I[0-9]+\.PTZEnabled)|(Preset\.P[0-9]+\.(HomePosition|(Position\.P)))|(PTZDriverStatuses\.Driver[0-9]+Status)|(Limit\.L[0-9]+\.MaxFieldAngle)|(Support\.S[0-9]+\.(AbsolutePan|AbsoluteTilt|AbsoluteZoom|ContinuousZoom))|(Various\.V[0-9]+\.(IrCutFilter|Locked|AutoFocus|ZoomEnabled|PanEnabled)))$)"},
     "root.PTZ.NbrOfCameras"},
};

bool is_listed(const char* name)
{
    if (!matches(R"(root\.(Brand|Image|ImageSource|IOPort|Network|Properties|PTZ)\.)", name))
        return false;
    for (const ListedFamily& family : kListed) {
        if (!g_str_has_prefix(name, family.prefix))
            continue;
        if (family.exact && std::strcmp(name, family.exact) == 0)
            return true;
        for (const char* pattern : family.patterns)
            if (pattern && matches(pattern, name))
                return true;
        return false;
    }
    return false;
}

void report_migrated_parameter(const char* name)
{
    syslog(is_listed(name) ? LOG_INFO : LOG_ERR,
           "Dornafied parameter used through libvantrel (Client:%s Parameter:%s) Please use it "
           "through its DBus service",
           invocation_name(), name);
}

bool already_reported(const char* name)
{
    for (GList* l = reported_parameters; l; l = l->next)
        if (std::strcmp(static_cast<const char*>(l->data), name) == 0)
            return true;
    return false;
}

} // namespace

void warn_migrated_parameter(Mapping* mapping)
{
    if (!mapping)
        return;
    char* name = mapping_get_full_param_path(mapping);
    if (migration_warning_state == 1 && already_reported(name)) {
        g_free(name);
        return;
    }
    if (migration_warning_state != 1) {
        if (program_is_exempt(invocation_name())) {
            migration_warning_state = 0;
            g_free(name);
            return;
        }
        migration_warning_state = 1;
    }
    report_migrated_parameter(name);
    reported_parameters = g_list_prepend(reported_parameters, name);
}

void migration_warning_reset()
{
    legacymapping_lock();
    if (reported_parameters) {
        g_list_free_full(reported_parameters, g_free);
        reported_parameters = nullptr;
        migration_warning_state = -1;
    }
    legacymapping_unlock();
}
