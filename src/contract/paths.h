// The fixed places where the library, the daemons and the tools meet: the two daemon sockets
// and the two mapping directories. Nothing configures them; tests mount over them instead.
//
// Header only, no dependencies. The macros are for texts that name a path inside a longer
// literal (help texts); code uses the constants.
#pragma once

#define VANTREL_LEGACY_SOCKET_PATH "/run/vantrel/vantrelsocket"
#define VANTREL_CACHE_SOCKET_PATH "/run/valstash/valstashsocket"
#define VANTREL_SYSTEM_MAPPING_DIR "/usr/lib/legacyconfig/legacymappings.d"
#define VANTREL_WRITABLE_MAPPING_DIR "/etc/legacyconfig/legacymappings.d"

namespace vt::contract {

// vantreld's socket, which the legacy client connects to.
inline constexpr const char* kLegacySocketPath = VANTREL_LEGACY_SOCKET_PATH;
// valstashd's socket, which the cache client connects to.
inline constexpr const char* kCacheSocketPath = VANTREL_CACHE_SOCKET_PATH;
// The mapping files shipped with the system, read first.
inline constexpr const char* kSystemMappingDir = VANTREL_SYSTEM_MAPPING_DIR;
// The mapping files added on the device, read second and watched for changes.
inline constexpr const char* kWritableMappingDir = VANTREL_WRITABLE_MAPPING_DIR;
// Both, in the order they are read.
inline constexpr const char* kMappingDirs[] = {kSystemMappingDir, kWritableMappingDir};

} // namespace vt::contract
