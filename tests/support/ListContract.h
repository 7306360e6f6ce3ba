#pragma once
// A program's command table held against the system's transaction list
// (wire/Transactions.def): every row is a number the list names this program's kind among
// the receivers of, and every number the list says this kind serves has a row.
#include <cstddef>
#include <string>

#include "daemon/CommandDriver.h"

namespace brevtest {

// "" when table and list agree, else one line per disagreement. `kind` is the program's
// route-word kind (BV_SCHEDD, ...).
std::string tableAgainstList(const CommandRow* rows, std::size_t count, int kind);

}  // namespace brevtest
