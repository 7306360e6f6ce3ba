#pragma once
// The starter's command table (starter/StarterCommandTable.cpp).
#include <cstddef>

#include "daemon/CommandDriver.h"

// The rows, one per transaction served, in number order.
const CommandRow* starterCommandRows(std::size_t& count);
