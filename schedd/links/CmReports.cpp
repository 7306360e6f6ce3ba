// The daemon's reports of step states to the central manager.
#include "schedd/links/CmReports.h"

#include <utility>

#include "core/Log.h"
#include "schedd/SqTransactions.h"
#include "schedd/records/ScheddRecords.h"

// ---------------------------------------------------------------- tellCM

static bool ownScheduler(ScheddStep* s) {
    // A step with no job record behind it, or whose job has no scheduler id, counts as the own
    // scheduler's and is therefore still reported.
    SqJob* j = s->job ? s->job->job : nullptr;
    return !j || j->schedulerId.empty() || j->schedulerId == kOwnSchedulerId;
}

// Report numbers of this cluster's central manager by step state; -1 when a state has none.
static int ownReportNumber(int state) {
    // RUNNING gives JobStarted here; JobResumed depends on the previous state and is chosen in
    // tellCMRunning.
    switch (state) {
    case Step::PENDING: return transNumber(Trans::JobPending);
    case Step::RUNNING: return transNumber(Trans::JobStarted);
    case Step::COMPLETED: return transNumber(Trans::CMCompletion);
    case Step::REJECTED: return transNumber(Trans::CMReject);
    case Step::REMOVED: return transNumber(Trans::CMJobStatus);
    case Step::VACATED: return transNumber(Trans::JobVacated);
    case Step::PREEMPTED: return transNumber(Trans::JobPreempted);
    default: return -1;
    }
}

CmReports::CmReports(std::function<int(OutboundTransAction*)> queueToCm,
                     std::function<void(ScheddStep*, int)> toStepClusters)
    : _queueToCm(std::move(queueToCm)), _toStepClusters(std::move(toStepClusters)) {}

// The tell methods that send a report end here. The step clusters hear the number before the
// transaction is handed on, and callers set the fields of tx beforehand, since nothing touches it
// after _queueToCm.
int CmReports::queue(ScheddStep* s, OutboundTransAction* tx, int number) {
    if (_toStepClusters) _toStepClusters(s, number);
    return _queueToCm(tx);
}

int CmReports::reportNumber(int state) {
    int n = ownReportNumber(state);
    // A state the central manager has no report for (13 Not Run among them) is reported as
    // Removed, so that the central manager forgets the step rather than being sent -1.
    if (n < 0 || state == Step::REJECTED)
        n = transNumber(state == Step::REJECTED ? Trans::CMReject : Trans::CMJobStatus);
    // For example, PENDING keeps the number of JobPending, while Not Run gets -1 from
    // ownReportNumber and leaves with the number of CMJobStatus, the same one REMOVED has.
    return n;
}

void CmReports::tellCM(ScheddStep* s, int state) {
    if (!ownScheduler(s)) {
        dprintfx(D_FULLDEBUG, "%s: The step %s is not from Brev scheduler.\n",
                 "void SqDaemon::tellCM(ScheddStep*, int)", s->stepId.c_str());
        return;
    }
    int n = reportNumber(state);
    // The dispatch time is 0 when the record has no step. Apart from a rejection the kind is
    // STATUS, even for COMPLETED; the COMPLETION kind with its code comes from tellCMCompletion.
    auto* tx = new JobStatusOutboundTransaction(static_cast<Trans>(n), s->stepId, s->step ? s->step->dispatchTime : 0,
                                                state == Step::REJECTED ? JobStatusOutboundTransaction::REJECT
                                                           : JobStatusOutboundTransaction::STATUS);
    if (state == Step::VACATED && s->step) tx->vacateHold = s->step->vacateAndHold;
    queue(s, tx, n);
}

void CmReports::tellCMRejected(ScheddStep* s, const string& machine) {
    if (!ownScheduler(s)) return;
    auto* tx = new JobStatusOutboundTransaction(Trans::CMReject, s->stepId, s->step ? s->step->dispatchTime : 0,
                                                JobStatusOutboundTransaction::REJECT);
    tx->rejectMachine = machine;
    queue(s, tx, transNumber(Trans::CMReject));
}

void CmReports::tellCMCompletion(ScheddStep* s, int state, int code) {
    if (!ownScheduler(s)) return;
    // The scheduler test comes first, so a step of another scheduler returns silently even with a
    // wrong state; for an own step the mismatch is logged and no transaction is made.
    if (state != Step::COMPLETED) {
        dprintfx(D_ALWAYS, "tellCM: ERROR JobCompleteCmd not sent. State parameter for step %s was not STATE_COMPLETED.\n",
                 s->stepId.c_str());
        return;
    }
    auto* tx = new JobStatusOutboundTransaction(Trans::CMCompletion, s->stepId, s->step ? s->step->dispatchTime : 0,
                                                JobStatusOutboundTransaction::COMPLETION);
    tx->completionCode = code;
    queue(s, tx, transNumber(Trans::CMCompletion));
}

void CmReports::tellCMRunning(ScheddStep* s, int state, int previous) {
    if (!ownScheduler(s)) return;
    if (state != Step::RUNNING) {
        dprintfx(D_ALWAYS, "tellCM: ERROR JobResumedCmd/JobStartedCmd not sent. State parameter for step %s was not STATE_RUNNING.\n",
                 s->stepId.c_str());
        return;
    }
    // Only the previous state tells a resume from a start: RESUME_PENDING to RUNNING sends
    // JobResumed, any other previous state, such as PENDING, sends JobStarted.
    Trans n = previous == Step::RESUME_PENDING ? Trans::JobResumed : Trans::JobStarted;
    auto* tx = new JobStatusOutboundTransaction(n, s->stepId, s->step ? s->step->dispatchTime : 0);
    queue(s, tx, transNumber(n));
}
