#pragma once
// The step state machine as data: for each step state (Step::state_code) and each machine
// status a cell names what the daemon does, once for a batch job and once for a job driven
// by an API process (job kind 1). SqDaemon::updateJobStatus looks the cell up and runs it
// (SqStateMachine.cpp); the table itself has no behaviour, so it can be checked cell by cell.

namespace sqfsm {

enum Cell {
    NONE = 0,              // nothing at all
    COMPLETE,              // stored := 11; handleCompletion
    REJECT,                // stored := 0; step to Reject Pending; rejectStep
    REMOVE,                // stored := 13; removeStep
    API_REMOVE,            // setStepMessages; stored := 13; removeStep
    API_REMOVE_KEEP,       // setStepMessages; removeStep (stored status kept)
    VACATE,                // vacateStep
    VACATE_RESET,          // stored := 0; vacateStep
    REMOVE_STEP,           // removeStep only
    PENDING_READY,         // stored := 2; tryToEnqueue (batch) / markStepRunning (API)
    SWITCH_TO_STARTING,    // switchToStarting
    STARTING_RUNNING,      // stored := 4; markStepRunning
    MESSAGES_REMOVE,       // "Brevane" added to the messages; stored := 13; removeStep
    HANDLE_COMPLETION,     // handleCompletion
    REJECT_STEP,           // rejectStep
    RESET_REJECT_STEP,     // stored := 0; rejectStep
    PREEMPTED_TO_RESUME_1, // stored := 1; step to Resume Pending
    PREEMPTED_TO_RESUME_2, // stored := 2; step to Resume Pending
    PREEMPTED_TO_RESUME_4, // stored := 4; step to Resume Pending; resumeStep
    PREEMPT_PENDING_READY, // job kind 0 only: stored := 2; tryToEnqueue
    SWITCH_TO_PREEMPTED,   // stored := 18; switchToPreempted
    RESUME_1,              // stored := 1; resumeStep
    RESUME_2,              // stored := 2; resumeStep
    RESUME_4,              // stored := 4; resumeStep
    CELL_COUNT
};

// Columns of the table, by reported machine status.
enum Column { COL_1, COL_2, COL_3_4, COL_11, COL_12, COL_13, COL_14, COL_15, COL_16, COL_18, COLUMNS };

// The column of a reported status, or -1 when the status selects no cell (0, 5-10, 17, 19+).
int columnOf(int status);
// The row of a step state, or -1 when the state has no handler (8-14, 16-19, 23+).
// States 0 and 15 share the Idle row.
int rowOf(int stepState);
// The cell for a state, a reported status and the job's kind (NONE when undefined).
Cell cellFor(int stepState, int status, int jobKind);
const char* cellName(Cell c);

}  // namespace sqfsm
