// The daemon's own log, under the identity "vantreld".
#pragma once

#include "daemon_log.h"

VT_DAEMON_LOG(vtd, "vantreld")
