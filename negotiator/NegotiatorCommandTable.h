#pragma once
// The central manager's command table: one row per transaction it serves
// (daemon/CommandDriver.h).
#include <cstddef>

#include "daemon/CommandDriver.h"

// The rows, and in `count` how many there are.
const CommandRow* negotiatorCommandRows(std::size_t& count);
