#pragma once
// The resource manager's command table (resmgr/ResMgrCommandTable.cpp).
#include <cstddef>

#include "daemon/CommandDriver.h"

// The rows, one per transaction served, in number order.
const CommandRow* resMgrCommandRows(std::size_t& count);
