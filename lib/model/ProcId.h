#pragma once
// Job and step identifiers as users and peers write them: "host.job.step", "host.job",
// "job.step" or "job". The host is everything before the trailing numbers; a job number is
// positive, a step number 0 or more.
#include <optional>

#include "core/String.h"

struct ProcId {
    string host;      // empty when the identifier names none
    int cluster = 0;  // job number
    int proc = -1;    // step number; -1 when the identifier names a whole job

    // "host.job" and "host.job.step" (the job's and the step's identifiers).
    string jobId() const;
    string stepId() const;
};

namespace brev {
// The parsed identifier, or none when it cannot be parsed.
std::optional<ProcId> ConvertToProcId(const char* word);
}  // namespace brev
