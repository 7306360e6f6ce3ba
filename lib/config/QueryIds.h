#pragma once
// The identifiers a job query for another cluster names in text form (bvrq -s): a step id
// host.job.step or a job id host.job, whose host is a host name (letters, digits, '-', '_',
// parts joined by dots) and whose job and step are numbers. Nothing else, so that an
// identifier is always one argument and never an option.
#include <string>

namespace brev {
bool wellFormedJobOrStepId(const std::string& id);
}  // namespace brev
