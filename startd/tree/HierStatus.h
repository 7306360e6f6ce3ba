#pragma once
// The collection of a step's statuses and accounting up the tree of execution daemons (the
// step record's members in HierStatus.cpp, HierAcct.cpp and HierTable.cpp), and the links to
// the daemon it goes by (HierLinks.h).
#include "startd/tree/HierLinks.h"

namespace startd {

// A collection without a counted report for this long is sent as it stands.
constexpr int kHierStallSeconds = 30;

}  // namespace startd
