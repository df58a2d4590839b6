// Test sandbox: every test process runs in a private mount namespace in which the library's fixed
// paths are per-process temporary directories and files, and /dev/log is a capture socket.
//
//   /run/vantrel, /run/valstash                       empty directories of this process
//   /usr/lib/legacyconfig/legacymappings.d            empty directory (system mapping files)
//   /etc/legacyconfig/legacymappings.d                empty directory (writable mapping files)
//   /etc/passwd, /etc/group                           copies of the host's, see accounts.h
//   /dev/log                                          datagram socket read by syslog_capture.h
//
// Child processes (daemons started by a test) inherit the namespace. The test main enters the
// sandbox before anything else; other programs (benchmarks) call enter_sandbox() themselves.
#pragma once

#include <string>

namespace vt::harness {

struct SandboxPaths {
    std::string root;         // per-process temporary directory on the host, removed at exit
    std::string run_vantrel;  // host-side directory shown at /run/vantrel
    std::string run_valstash; // host-side directory shown at /run/valstash
    std::string usr_mappings; // shown at /usr/lib/legacyconfig/legacymappings.d
    std::string etc_mappings; // shown at /etc/legacyconfig/legacymappings.d
    std::string passwd;       // shown at /etc/passwd
    std::string group;        // shown at /etc/group
    std::string host_passwd;  // the host's /etc/passwd as it was when the sandbox was entered
    std::string host_group;   // the host's /etc/group, likewise
};

inline constexpr const char* kLegacySocket = "/run/vantrel/vantrelsocket";
inline constexpr const char* kCacheSocket = "/run/valstash/valstashsocket";
inline constexpr const char* kUsrMappingDir = "/usr/lib/legacyconfig/legacymappings.d";
inline constexpr const char* kEtcMappingDir = "/etc/legacyconfig/legacymappings.d";

// Enters the sandbox (idempotent). Exits the process with status 77 and a message on stderr when
// the namespace cannot be made, so nothing ever runs against the host's paths.
void enter_sandbox();

// For a process that inherited the sandbox (a re-executed death-test child): takes the paths
// from the environment without making a new namespace.
void adopt_inherited_sandbox();

bool in_sandbox();
// True in the process that made the sandbox, false in one that adopted it.
bool owns_sandbox();
const SandboxPaths& sandbox();

// A descriptor of the host's "/" opened before the namespace was entered; paths looked up
// relative to it see the host's mounts, not the sandbox's.
int host_root_fd();

// Shows the directory dir at path in this namespace (path's missing parents are made in it; the
// host's stay untouched); false when it cannot be mounted. hide_dir_at takes it away again.
bool show_dir_at(const std::string& dir, const std::string& path);
void hide_dir_at(const std::string& path);

// A new empty directory under the sandbox root.
std::string make_temp_dir(const std::string& prefix);

// Writes a whole file (truncating), creating it when absent. Aborts the test on failure.
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);

// Path of a program built into the build tree's bin/ directory (vantreld, valstashd, ...).
std::string binary_path(const std::string& name);

} // namespace vt::harness
