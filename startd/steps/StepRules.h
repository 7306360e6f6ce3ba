#pragma once
// Rules of the step side that are tables: refusal texts, the local state a status code gives,
// the status of a step whose starter died without a final report, the retry decision of a
// status report, and which step identifiers may name files.
#include <string>

namespace startd {

// Local step states.
enum LocalState {
    LS_NEW = 1,
    LS_RUNNING = 2,
    LS_TERMINATING = 4,
    LS_VACATING = 8,
    LS_SUSPENDED = 16,
    LS_RECOVERING = 128,
    LS_STARTING = 2048,
    LS_COMPLETED = 4096,
    LS_TASKS_TERMINATED = 16384,
};

// Step flags.
enum StepFlag {
    SF_STARTER_RUNNING = 0x4,
    SF_USAGE_FROZEN = 0x100,
    SF_KILL_BY_POLICY = 0x800,
    SF_VACATE_BY_POLICY = 0x1000,
    SF_STARTER_HAS_JOB = 0x2000,
    SF_REATTACHED = 0x4000,
    SF_TERMINATED_STEP = 0x8000,
    SF_TERMINATED_LISTED = 0x10000,
    SF_TERMINATED_WITH_SCHEDD = 0x20000,
};

// The text recorded for a refusal reason ("" for a reason outside the table).
std::string rejectReasonText(int reason, const std::string& stepId, const std::string& extra);

// The local state after a status code arrives (unchanged codes answer `current`).
int localStateFor(int statusCode, int current);

// The code of a step whose starter ended without a final status (unchanged codes answer code).
int abnormalEndCode(int code);

// Whether a failed status report is sent again.
bool retryStatusReport(bool shuttingDown, bool stepInTable, bool statusFileExists, bool terminal);

// A step identifier from the wire names files in the execute and terminated directories: it
// must be non-empty, at most 255 characters, of letters, digits, '.', '-' and '_' only, and
// neither "." nor "..".
bool validStepId(const std::string& id);

}  // namespace startd
