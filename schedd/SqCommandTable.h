#pragma once
// The scheduler daemon's command table: one row per transaction it serves, with the handler,
// its thread use and who may send it. The daemon installs the rows at start-up; the tests
// read them to probe every row from each kind of peer.
#include <cstddef>

#include "daemon/CommandDriver.h"

// The rows, in number order.
const CommandRow* scheddCommandRows(std::size_t& count);
// The row of one transaction, or null when the daemon does not serve it.
const CommandRow* scheddCommandRow(Trans t);
