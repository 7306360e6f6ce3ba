/*
 * Decides small questions about steps from the arguments alone: the text of a reject reason, the
 * local state or end code that follows from a status code, whether a report is retried, and
 * whether a step id is well formed. The functions share no state and need no lock.
 */
#include "startd/steps/StepRules.h"

#include <cctype>

#include "model/Status.h"

namespace startd {

// extra is used for reasons 27 and 28, stepId for 29 and 30; a number not listed, such as 8, gives
// an empty text. extra is appended without a separator, so the caller supplies any space.
std::string rejectReasonText(int reason, const std::string& stepId, const std::string& extra) {
    const std::string rel = "4.1.0.7";
    switch (reason) {
        case 1: return "Startd can't read Status File or reach the Starter.";
        case 2: return "Startd machine suspended, drained or flushed.";
        case 3: return "Startd unable to start Starter process.";
        case 4: return "Startd Class specified is not available.";
        case 5: return "Startd can't eval START expression or is false.";
        case 6: return "Startd has reached maximum Starters for this machine.";
        case 7: return "Job step killed prior to starting.";
        case 10: return "Startd could not load the adapter windows.";
        case 11: return "Startd could not unload the adapter windows.";
        case 12: return "Startd could not enable the adapter windows.";
        case 13: return "Startd could not disable the adapter windows.";
        case 14: return "Duplicate job key encountered.";
        case 15: return "Adapter usage specifed in job step specifies incorrect adapter characteristics.";
        case 16: return "The job step is a PVM job. Version " + rel + " of Brevane does not support PVM.";
        case 17: return "The job step is an NQS job. Version " + rel + " of Brevane for Linux does not support NQS.";
        case 20:
            return "The job step is a checkpoint job. Version " + rel +
                   " of Brevane for Linux does not support checkpointing on the current platform.";
        case 25:
            return "All available CPUs on this machine are currently busy. Startd is unable to allocate "
                   "exclusive CPU for this job step.";
        case 27: return "Startd could not allocate the adapter windows." + extra;
        case 28: return "Startd could not send Network Table to the host:" + extra;
        case 29: return "Startd could not build all Network Tables in time for the Step " + stepId;
        case 30:
            return "The job step " + stepId +
                   " will be rejected because the fileset swr.rte must be installed in order to run a "
                   "checkpointable job step.";
        default: return "";
    }
}

// Codes not listed, such as STATE_PREEMPTED, return current, so a preempted step keeps its local
// state.
int localStateFor(int code, int current) {
    switch (code) {
        case Status::STATE_SOME_RUNNING:
        case Status::STATE_RUNNING: return LS_RUNNING;
        case Status::STATE_COMPLETED: return LS_COMPLETED;
        case Status::STATE_REJECTED:
        case Status::STATE_REMOVED: return LS_TERMINATING;
        case Status::STATE_BACK_TO_IDLE: return LS_VACATING;
        default: return current;
    }
}

// Separates steps that had not started, which are rejected, from those that had, which go back to
// idle. Other codes pass unchanged, so a second call alters nothing.
int abnormalEndCode(int code) {
    switch (code) {
        case Status::STATE_PENDING:
        case Status::STATE_READY: return Status::STATE_REJECTED;
        case Status::STATE_SOME_RUNNING:
        case Status::STATE_RUNNING:
        case Status::STATE_PREEMPTED: return Status::STATE_BACK_TO_IDLE;
        default: return code;
    }
}

// Shutdown overrides the rest. A step in the table is retried whatever its code; one no longer
// there needs both its status file and a terminal code.
bool retryStatusReport(bool shuttingDown, bool stepInTable, bool statusFileExists, bool terminal) {
    if (shuttingDown) return false;
    if (stepInTable) return true;
    return statusFileExists && terminal;
}

// Step ids become part of file names, so slashes and double dots are refused: "node1.12.0" passes,
// "node1..0" does not.
bool validStepId(const std::string& id) {
    if (id.empty() || id.size() > 255 || id == "." || id == "..") return false;
    for (char c : id) {
        // isalnum is undefined for negative values other than EOF, which a plain char may hold.
        unsigned char u = (unsigned char)c;
        if (!(std::isalnum(u) || c == '.' || c == '-' || c == '_')) return false;
    }
    return id.find("..") == std::string::npos;
}

}  // namespace startd
