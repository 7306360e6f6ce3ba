#include "schedd/fsm/StepStateTable.h"

#include "model/Status.h"
#include "model/Step.h"

namespace sqfsm {
namespace {

struct Pair {
    Cell batch;
    Cell api;
};

constexpr Pair P(Cell both) { return {both, both}; }
constexpr Pair P(Cell b, Cell a) { return {b, a}; }

// The four columns that every active state shares: 12, 13, 14 and 15.
#define STD_12 P(REJECT, API_REMOVE)
#define STD_13 P(REMOVE, API_REMOVE)
#define STD_14 P(VACATE, API_REMOVE_KEEP)
#define STD_15 P(VACATE_RESET, API_REMOVE)

enum Row { R_IDLE, R_PENDING, R_STARTING, R_RUNNING, R_COMPLETE_PENDING, R_REJECT_PENDING,
           R_REMOVE_PENDING, R_VACATE_PENDING, R_PREEMPTED, R_PREEMPT_PENDING, R_RESUME_PENDING,
           ROWS };

//                 s=1                      s=2                        s=3,4                         s=11                       s=12                              s=13                 s=14                               s=15                              s=16                s=18
const Pair kTable[ROWS][COLUMNS] = {
    /* Idle, 15 */ {P(NONE), P(NONE), P(NONE), P(NONE), P(NONE, REMOVE_STEP), P(REMOVE_STEP), P(NONE), P(NONE, REMOVE_STEP), P(NONE), P(NONE)},
    /* Pending  */ {P(NONE), P(PENDING_READY), P(SWITCH_TO_STARTING), P(COMPLETE), STD_12, STD_13, STD_14, STD_15, P(REMOVE), P(NONE)},
    /* Starting */ {P(NONE), P(NONE), P(STARTING_RUNNING), P(COMPLETE), STD_12, STD_13, STD_14, STD_15, P(REMOVE), P(NONE)},
    /* Running  */ {P(NONE), P(NONE), P(NONE), P(COMPLETE), STD_12, STD_13, STD_14, STD_15, P(MESSAGES_REMOVE), P(NONE)},
    /* Compl.P. */ {P(HANDLE_COMPLETION), P(HANDLE_COMPLETION), P(HANDLE_COMPLETION), P(COMPLETE), STD_12, STD_13, STD_14, STD_15, P(REMOVE), P(HANDLE_COMPLETION)},
    /* Reject P */ {P(REJECT_STEP), P(REJECT_STEP), P(REJECT_STEP), P(RESET_REJECT_STEP), P(RESET_REJECT_STEP, API_REMOVE), P(REMOVE), P(REJECT_STEP, API_REMOVE_KEEP), P(RESET_REJECT_STEP, API_REMOVE), P(REMOVE), P(REJECT_STEP)},
    /* Remove P */ {P(REMOVE_STEP), P(REMOVE_STEP), P(REMOVE_STEP), P(REMOVE), P(REMOVE), P(REMOVE), P(REMOVE_STEP), P(REMOVE), P(REMOVE), P(REMOVE_STEP)},
    /* Vacate P */ {P(VACATE), P(VACATE), P(VACATE), P(VACATE_RESET, API_REMOVE), P(VACATE_RESET, API_REMOVE), P(REMOVE), P(VACATE, API_REMOVE_KEEP), P(VACATE_RESET, API_REMOVE), P(REMOVE), P(VACATE)},
    /* Preempted*/ {P(PREEMPTED_TO_RESUME_1), P(PREEMPTED_TO_RESUME_2), P(PREEMPTED_TO_RESUME_4), P(COMPLETE), STD_12, STD_13, STD_14, STD_15, P(REMOVE), P(NONE)},
    /* Preempt P*/ {P(NONE), P(PREEMPT_PENDING_READY), P(NONE), P(COMPLETE), STD_12, STD_13, STD_14, STD_15, P(REMOVE), P(SWITCH_TO_PREEMPTED)},
    /* Resume P */ {P(RESUME_1), P(RESUME_2), P(RESUME_4), P(COMPLETE), STD_12, STD_13, STD_14, STD_15, P(REMOVE), P(NONE)},
};

const char* const kNames[CELL_COUNT] = {
    "none", "complete", "reject", "remove", "api-remove", "api-remove-keep", "vacate",
    "vacate-reset", "removeStep", "pending-ready", "switchToStarting", "starting-running",
    "messages-remove", "handleCompletion", "rejectStep", "reset-rejectStep",
    "preempted-resume-1", "preempted-resume-2", "preempted-resume-4", "preempt-pending-ready",
    "switchToPreempted", "resume-1", "resume-2", "resume-4"};

}  // namespace

int columnOf(int s) {
    switch (s) {
    case Status::STATE_PENDING: return COL_1;
    case Status::STATE_READY: return COL_2;
    case Status::STATE_SOME_RUNNING:
    case Status::STATE_RUNNING: return COL_3_4;
    case Status::STATE_COMPLETED: return COL_11;
    case Status::STATE_REJECTED: return COL_12;
    case Status::STATE_REMOVED: return COL_13;
    case Status::STATE_VACATED: return COL_14;
    case Status::STATE_BACK_TO_IDLE: return COL_15;
    case Status::STATE_TERMINATED: return COL_16;
    case Status::STATE_PREEMPTED: return COL_18;
    default: return -1;
    }
}

int rowOf(int st) {
    switch (st) {
    case Step::IDLE:
    case Step::IDLE_AGAIN: return R_IDLE;
    case Step::PENDING: return R_PENDING;
    case Step::STARTING: return R_STARTING;
    case Step::RUNNING: return R_RUNNING;
    case Step::COMPLETE_PENDING: return R_COMPLETE_PENDING;
    case Step::REJECT_PENDING: return R_REJECT_PENDING;
    case Step::REMOVE_PENDING: return R_REMOVE_PENDING;
    case Step::VACATE_PENDING: return R_VACATE_PENDING;
    case Step::PREEMPTED: return R_PREEMPTED;
    case Step::PREEMPT_PENDING: return R_PREEMPT_PENDING;
    case Step::RESUME_PENDING: return R_RESUME_PENDING;
    default: return -1;
    }
}

Cell cellFor(int stepState, int status, int jobKind) {
    int r = rowOf(stepState), c = columnOf(status);
    if (r < 0 || c < 0) return NONE;
    const Pair& p = kTable[r][c];
    Cell cell = jobKind == 1 ? p.api : p.batch;
    // In Preempt Pending the Starting report is taken only for a job of kind 0 exactly.
    if (cell == PREEMPT_PENDING_READY && jobKind != 0) return NONE;
    return cell;
}

const char* cellName(Cell c) { return (c >= 0 && c < CELL_COUNT) ? kNames[c] : "?"; }

}  // namespace sqfsm
