#pragma once
// What the product's stand-ins share: the product root they live under, the record every one
// of them appends to (one line per call: the program, its user id and its arguments), and the
// halt of a product job (SIGTERM to the process ids listed in "<root>/var/swcr/<jobid>.pids").
#include <string>
#include <vector>

namespace swcr {
// BREV_PRODUCT_ROOT, or empty.
std::string root();
// "<root>/var/swcr/calls": where the calls are recorded (the directory is made 01777);
// nothing is recorded without a product root.
void record(const std::string& program, const std::vector<std::string>& args);
// Signals the processes of a product job; the number signalled.
int haltJob(const std::string& jobId);
}  // namespace swcr
