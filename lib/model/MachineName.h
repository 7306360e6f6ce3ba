#pragma once
// The rule by which two names denote the same machine.
#include <string>

namespace brev {
// Compares machine names: equal ignoring case, or equal up to the first '.' of the longer
// one when the shorter has no '.' ("node1" and "node1.example.com"). 0 = same machine.
int machineNameCompare(const std::string& a, const std::string& b);
}  // namespace brev
