#pragma once
// The log of a daemon as its configuration gives it.
#include <cstdint>

#include "config/BvCluster.h"
#include "core/String.h"

namespace brev {

// Makes the configured log file of the daemon kind (its size limit, and its truncation when
// `mayTruncate`) the default printer's file, and sets the debug mask from the kind's debug
// keyword (0x1 always on). Debug flag names it does not know go to `unknownFlags` when given.
// Returns the mask in force.
uint64_t openDaemonLog(DaemonKind kind, bool mayTruncate = true, string* unknownFlags = nullptr);

}  // namespace brev
