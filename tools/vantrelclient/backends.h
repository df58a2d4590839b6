// Which back end a name goes to, and whether that back end answers.
//
// The library routes by the mapping tree, which the client loads at start: a mapped parameter
// or group goes to the configuration cache service, anything else to the legacy parameter
// daemon. The library waits for a daemon that is not there (a minute of connection attempts),
// so the client asks each socket once whether anything listens before it sends a request that
// needs it, and reports an absent back end at once instead.
#pragma once

#include <string>

namespace vtc {

struct Client;

enum class Backend { Legacy, Mapped };

// Loads the mapping tree, so that routing goes by lookup from the first request.
void load_mappings();

// What the mapping tree holds for a mapped parameter.
struct MappedInfo {
    bool mapped = false;
    std::string kind;                  // int, bool, string or string_utf8
    std::string truevalue, falsevalue; // of a bool
    std::string type_option;           // the "type" legacy option, empty when none
    bool has_access = false;           // an "accessControl" option is present
    std::string access_text;
    // The D-Bus property behind a parameter of a static group (empty for a dynamic group's).
    std::string service, object, interface, property;
};
MappedInfo mapped_info(const std::string& name);
// Whether a mapped parameter's mapping has the legacy option.
bool mapped_option_present(const std::string& name, const std::string& option);
// A text, or "" for NULL.
std::string text_of(const char* s);

// The mapping tree's view of a name (registry lock held for the lookup only).
bool param_is_mapped(const std::string& name);
// A group the mapping tree knows (static or dynamic).
bool group_is_mapped(const std::string& group);
// The instance group of a delete (root.Cam.I1 -> the dynamic group root.Cam.I) is mapped.
bool instance_is_mapped(const std::string& group);
inline Backend route_param(const std::string& name)
{
    return param_is_mapped(name) ? Backend::Mapped : Backend::Legacy;
}

// A group of the mapping tree with a list method, e.g. root.Cam.I.
bool mapped_dynamic_group(const std::string& group);

// Whether the back end's socket accepts a connection; each is asked once per run.
bool backend_reachable(Client& c, Backend b);
// kExitOk when the back end answers; otherwise kExitNoDaemon, reported the first time.
int require_backend(Client& c, Backend b);

} // namespace vtc
