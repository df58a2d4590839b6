// The daemon's own log, under the identity "vantreld".
#pragma once

#include "daemon_log.h"

namespace vtd {

using vt::daemon::log_enabled;
using vt::daemon::log_level_from_name;
using vt::daemon::logmsg;
using vt::daemon::LogTarget;

inline void log_setup(LogTarget target, int level)
{
    vt::daemon::log_setup("vantreld", target, level);
}

} // namespace vtd
