// The service's own log, under the identity "valstashd".
#pragma once

#include "daemon_log.h"

namespace vsd {

using vt::daemon::log_enabled;
using vt::daemon::log_level_from_name;
using vt::daemon::logmsg;
using vt::daemon::LogTarget;

inline void log_setup(LogTarget target, int level)
{
    vt::daemon::log_setup("valstashd", target, level);
}

} // namespace vsd
