#pragma once
// Boolean machine expressions of the run policy (START and the other machine booleans):
// literals T/F/TRUE/FALSE, numbers, attribute names, comparisons (< <= > >= == !=), !, && and
// || with parentheses.  Attribute names are looked up through a callback.
#include <functional>
#include <string>

namespace startd {

// Answers false when the name is unknown.
using AttrLookup = std::function<bool(const std::string& name, double& value)>;

// -1 when the expression cannot be evaluated, otherwise 0 and the truth value in result.
int evaluate_bool(const std::string& expr, int& result, const AttrLookup& lookup);

}  // namespace startd
