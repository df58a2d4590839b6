// vantrel-twin's own log: the system log under "vantrel-twin", or standard error.
#pragma once
#include "daemon_log.h"
VT_DAEMON_LOG(vt::twin, "vantrel-twin")
