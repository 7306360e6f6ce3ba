#pragma once
// Brev_startd's command table: every transaction the execution daemon serves, the handler
// that serves it, how it runs and who may send it.
#include <cstddef>

#include "daemon/CommandDriver.h"

// The rows of the table (count in n), in number order.
const CommandRow* startdCommandRows(std::size_t& n);
