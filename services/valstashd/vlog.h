// The service's own log, under the identity "valstashd".
#pragma once

#include "daemon_log.h"

VT_DAEMON_LOG(vsd, "valstashd")
