#pragma once
// The master's command table: one row per transaction it serves (net/CommandDriver.h).
#include <cstddef>

#include "net/CommandDriver.h"

// The rows, and in `count` how many there are.
const CommandRow* masterCommandRows(std::size_t& count);
