/*
 * Ends, vacates, suspends and completes the steps of this machine by signals or queued orders to a
 * step's starter, and answers the direct requests of the scheduler daemon. Kill, vacate and
 * complete requests first pass commandFilter, which reads the step identifier and checks the
 * sender through orderAllowed; do_command then looks the step up again, answers and acts. A verify
 * request is answered first, and its sender is checked only before a step is ended or reported
 * again. Steps found with getEntry are given back with release on every way out.
 */
#include "startd/steps/StartdJobControl.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/stat.h>

#include "config/BvConfig.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "daemon/BvNetProcess.h"
#include "wire/BvStream.h"
#include "wire/StepOrders.h"
#include "daemon/MachineQueue.h"
#include "startd/StartdParams.h"
#include "startd/StartdServices.h"
#include "startd/StartdLog.h"
#include "startd/steps/StartdOutbound.h"
#include "startd/steps/StartdStep.h"
#include "startd/steps/StarterTable.h"
#include "startd/steps/StepRules.h"
#include "startd/steps/StepStatusFile.h"

using namespace startd;

// The bit that tells a step was told to end or to leave the machine.
static constexpr int kTerminationSent = SF_USAGE_FROZEN;

// ---------------------------------------------------------------------------------------------
// Orders to the starter

namespace {

// 89: the step is to complete; no answer. Not sent again: a step whose starter cannot be told
// is ended.
class CompleteJobOutboundTransaction : public StartdOutboundTransaction {
public:
    explicit CompleteJobOutboundTransaction(StartdStep* step) : StartdOutboundTransaction(Trans::CompleteJob, step) {}
    void do_command() override {
        status = stream->endofrecord(TRUE);
        if (status) dprintfx(D_JOB, "COMPLETE_JOB: complete order sent to the starter of step %s.\n", stepId_.c_str());
    }
    _reinit_rc reInit(int) override {
        dprintfx(D_ALWAYS, "COMPLETE_JOB: Cannot send the complete order to the starter of step %s; the step is ended.\n",
                 stepId_.c_str());
        // The step is looked up again by its identifier, so one that has left the table meanwhile
        // is only logged. NOT_OK without a job signal means SIGQUIT to a starter that exists.
        StartdJobControl::terminate_job(step_->svc(), StartdJobControl::NOT_OK, stepId_, nullptr);
        return REINIT_GIVE_UP;
    }
};

}  // namespace

// The order holds only the identifier and a pointer to the shutdown flag, not the step, so it may
// outlast the step but not the flag.
void StartdJobControl::queuePreempt(StartdStep* step, int preemptable) {
    step->unixStreamQueue()->enQueue(new PreemptOutboundTransaction(step->stepId(), preemptable, &step->svc().shuttingDown), nullptr);
}

void StartdJobControl::queueUnpreempt(StartdStep* step) {
    step->unixStreamQueue()->enQueue(new UnpreemptOutboundTransaction(step->stepId(), &step->svc().shuttingDown), nullptr);
}

void StartdJobControl::queueSignalJob(StartdStep* step, int sig, int command, int mode, int first,
                                      const std::string& text) {
    step->unixStreamQueue()->enQueue(new SignalJobOutboundTransaction(step->stepId(), sig, command, mode, first, text, &step->svc().shuttingDown), nullptr);
}

// Unlike the orders above, this one takes a reference in its constructor, so the caller may
// release the step as soon as the order is queued.
void StartdJobControl::queueCompleteJob(StartdStep* step) {
    step->unixStreamQueue()->enQueue(new CompleteJobOutboundTransaction(step), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Step operations

void StartdJobControl::terminate_job(const StartdServices& svc, int kind, const std::string& id, int* signal) {
    dprintfx(D_JOB, "terminate_job: termination ordered for step %s.\n", id.c_str());
    StartdStep* step = svc.table.getEntry(id);
    if (!step) {
        dprintfx(D_ALWAYS, "TERMINATE_JOB: Job %s can not be found in the Starters table or startd step list.\n", id.c_str());
        return;
    }
    // kill_job neither checks for null nor releases the step; the reference from the lookup has to
    // last until it returns.
    kill_job(step, kind, signal);
    StarterTable::release(step, "StarterTable::terminate_job");
}

void StartdJobControl::kill_job(StartdStep* step, int kind, int* signal) {
    dprintfx(D_ALWAYS, kind == OK ? "Called kill_job(OK)\n" : "Called kill_job(NOT_OK)\n");
    if (step->starterPid <= 0) {
        dprintfx(D_ALWAYS, "Deleting pending job %s.\n", step->stepId().c_str());
        step->doRejectJob(7, "");
        return;
    }
    dprintfx(D_ALWAYS, "Deleting active job %s.\n", step->stepId().c_str());
    // The flag and the state are set before the starter is told, so that a quick reaction of the
    // starter already finds the step marked as ending. vacate_order keeps the same order.
    step->stepFlags |= kTerminationSent;
    step->change_state(LS_TERMINATING);
    // The signal number is copied into the order, so the pointer need not outlive the call. For
    // example, kind OK with *signal at 15 queues signal 15 with mode 2 and first 1; NOT_OK would
    // make the mode 3.
    if (signal) queueSignalJob(step, *signal, transNumber(Trans::KillJob), kind == OK ? 2 : 3, 1);
    else step->kill_starter(kind == OK ? SIGINT : SIGQUIT);
    continueStopped(step);
}

void StartdJobControl::continueStopped(StartdStep* step) {
    // A preempted step's processes are stopped: they would not act on the starter's end
    // signals until they ran again.
    if (!step->stopped || step->stopDeferred) return;
    dprintfx(D_ALWAYS, "Step %s: its stopped processes are continued so that they can end.\n", step->stepId().c_str());
    signalStepProcesses(*step, SIGCONT);
    // With the flag cleared, a repeated end order sends no second SIGCONT.
    step->stopped = 0;
}

void StartdJobControl::vacate_order(StartdStep* step, int sig, int* jobSignal) {
    dprintfx(D_ALWAYS, "Called vacate_order() for step %s.\n", step->stepId().c_str());
    if (step->starterPid > 0) {
        step->stepFlags |= kTerminationSent;
        step->change_state(LS_VACATING);
        // With a job signal, sig is ignored and the queued order carries mode 2, as for an OK
        // kill.
        if (jobSignal) queueSignalJob(step, *jobSignal, transNumber(Trans::VacateJob), 2, 1);
        else step->kill_starter(sig);
        continueStopped(step);
        return;
    }
    dprintfx(D_ALWAYS, "VACATE_JOB: no starter process active for step %s.\n", step->stepId().c_str());
    {
        // The lock covers both the change of state and its processing, so that no other holder of
        // it comes between them. A status that is already terminated keeps its state but is
        // processed all the same.
        std::lock_guard<std::mutex> g(step->statusLock);
        Status* st = step->machineStatus();
        if (st && !st->isTerminated()) st->state(Status::STATE_BACK_TO_IDLE);
        step->processStatus();
    }
    // The update is forced only after statusLock has been released, and is left out while the
    // daemon shuts down.
    if (!step->svc().shuttingDown) step->svc().forceUpdate();
}

void StartdJobControl::tableVacate(StartdStep* step, int* jobSignal) { vacate_order(step, SIGTSTP, jobSignal); }

void StartdJobControl::ckpt_and_vacate_order(StartdStep* step) {
    dprintfx(D_ALWAYS, "Called ckpt_and_vacate_order() for step %s.\n", step->stepId().c_str());
    vacate_order(step, SIGUSR2, nullptr);
}

void StartdJobControl::suspend_order(StartdStep* step) {
    dprintfx(D_ALWAYS, "Called suspend_order()\n");
    // Without a starter neither the state nor the checkpoint interval is touched, so a suspension
    // is never recorded for a step that has no process to suspend.
    if (step->starterPid < 1) {
        dprintfx(D_ALWAYS, "Called suspend_order, but no starter process active\n");
        return;
    }
    step->kill_starter(SIGUSR1);
    step->change_state(LS_SUSPENDED);
    step->suspendCkptInterval();
}

void StartdJobControl::resume_order(StartdStep* step) {
    dprintfx(D_ALWAYS, "Called resume_order()\n");
    if (step->starterPid < 1) {
        dprintfx(D_ALWAYS, "Called resume_order, but no starter process active\n");
        return;
    }
    step->kill_starter(SIGCONT);
    step->change_state(LS_RUNNING);
    step->resumeCkptInterval();
}

std::string StartdJobControl::terminatedStatusPath(const StartdServices& svc, const std::string& id) {
    return statusFileName(svc.terminatedDir, id);
}

bool StartdJobControl::terminatedFileExists(const StartdServices& svc, const std::string& id) {
    struct stat sb;
    // lstat does not follow a symbolic link, so a link counts as a file even if its target is
    // gone. Any lstat error, not just a missing file, reads as false.
    return lstat(terminatedStatusPath(svc, id).c_str(), &sb) == 0;
}

void StartdJobControl::reconstruct_terminated_step(const StartdServices& svc, const std::string& id) {
    svc.recoverStep(id, true);
}

static bool sameMachine(Machine* peer, const std::string& name) {
    // An empty name matches nobody, so at level 0 a step without a known scheduler host is refused
    // to every peer.
    return peer && !name.empty() && peerIsMachine(peer, string(name.c_str()));
}

// Whether the peer is another machine of the step, as its start order named them. An order
// after the start goes only to the machines that still need it, so its tree may differ from
// the start's: a machine whose parent there has ended gets it from another of the step's.
static bool runsStep(Machine* peer, StartdStep* step) {
    if (!peer || !step) return false;
    UiLink<Node>* cur = nullptr;
    for (Node* n = step->nodes().next(cur); n; n = step->nodes().next(cur))
        for (const NodeMachineUsage& u : n->machines())
            if (sameMachine(peer, u.machineName.c_str())) return true;
    return false;
}

// Level 0 accepts only the scheduler daemon's machine; deeper levels accept the recorded parent or
// a machine among the step's nodes. For example, an order at level 2 from a machine of the step
// that is not its parent passes while the step is listed. Once only a status file is left,
// runsStep gets a null step and just the recorded parent passes.
bool StartdJobControl::orderAllowed(const StartdServices& svc, Machine* peer, StartdStep* step, const std::string& id, int level) {
    std::string schedd, parent;
    bool known = false;
    if (step) {
        known = true;
        schedd = step->job() ? step->job()->scheddHost.c_str() : "";
        parent = step->parentName.c_str();
    } else {
        // The execute directory is tried first and the first file that can be restored decides;
        // one that cannot be restored is skipped as if absent.
        for (const std::string& dir : {svc.params.executeDir, svc.terminatedDir}) {
            StepStatusFile f(dir, id);
            if (f.restore() != 0) continue;
            known = true;
            schedd = f.text(StepStatusFile::SCHEDD_HOST);
            parent = f.text(StatusFile::PARENT_NODE);
            break;
        }
    }
    if (!known) return true;  // nothing of the step here: the order finds nothing to act on
    bool ok = level <= 0 ? sameMachine(peer, schedd) : sameMachine(peer, parent) || runsStep(peer, step);
    if (!ok)
        dprintfx(D_ALWAYS, "Order for step %s from %s refused: it did not come from the step's %s.\n", id.c_str(),
                 peer ? peer->name().c_str() : "an unknown machine", level <= 0 ? "scheduler daemon" : "parent in the tree");
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Direct handlers

namespace {

// Reads the step identifier of a request; an identifier that cannot name a file is refused.
bool readStepId(BvStream& s, std::string& id, const char* cantRead) {
    brev::wire::StepOrder order;
    if (!order.decode(s)) {
        dprintfx(D_ALWAYS, "%s", cantRead);
        return false;
    }
    id = order.stepId.c_str();
    return true;
}

// Switches the stream to sending, so the request has to be read before this is called. The result
// is true only if both the value and the end of the record went out.
bool answer(BvStream& s, int value) {
    s.encode();
    return brev::wire::StepAnswer{value}.encode(s) && s.endofrecord(TRUE);
}

}  // namespace

// Returns 1 to refuse the order and 0 to let do_command run. An identifier that was not read or is
// not valid passes, so the handlers have to test for both again before they touch a step.
int StepOrderCommand::commandFilter() {
    if (InboundStartd::commandFilter()) return 1;
    idRead_ = readStepId(stream, id_, cantRead_);
    if (!idRead_ || !validStepId(id_)) return 0;  // the handler reports it
    StartdStep* step = daemonServices().table.getEntry(id_);
    bool allowed = StartdJobControl::orderAllowed(daemonServices(), peer, step, id_, 0);
    // The reference serves the check alone; the handler must allow for the step having left the
    // table in between.
    if (step) StarterTable::release(step, "StepOrderCommand");
    return allowed ? 0 : 1;
}

void KillJobCommand::do_command() {
    if (!idRead_) return;
    const std::string& id = id_;
    dprintfx(D_TRANSACTION, "@@@ KillJob stepid %s\n", id.c_str());
    if (!validStepId(id)) {
        dprintfx(D_ALWAYS, "TERMINATE_JOB: step identifier \"%s\" refused.\n", id.c_str());
        answer(stream, 0);
        return;
    }
    struct stat sb;
    // The answer tells whether a status file lies in the execute directory, tested before the
    // termination can change that. It does not reflect the starter table: a listed step without
    // such a file is answered with 0 and still terminated below.
    int exists = lstat(statusFileName(daemonServices().params.executeDir, id).c_str(), &sb) == 0 ? 1 : 0;
    if (!answer(stream, exists)) dprintfx(D_ALWAYS, "TERMINATE_JOB: Job %s Cannot send ack. errno = %d\n", id.c_str(), errno);
    StartdJobControl::terminate_job(daemonServices(), StartdJobControl::OK, id, nullptr);
}

void VacateJobCommand::do_command() {
    if (!idRead_) return;
    const std::string& id = id_;
    dprintfx(D_TRANSACTION, "@@@ VacateJob stepid %s\n", id.c_str());
    bool valid = validStepId(id);
    StartdStep* step = valid ? daemonServices().table.getEntry(id) : nullptr;
    bool terminated = valid && !step && StartdJobControl::terminatedFileExists(daemonServices(), id);
    int ans = step || terminated ? 1 : -1;
    stream.encode();
    bool sent = true;
    if (!stream.route(ans)) {
        dprintfx(D_ALWAYS, "VACATE_JOB: Job %s Can't send ack. errno = %d\n", id.c_str(), errno);
        sent = false;
    } else if (!stream.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "VACATE_JOB: Job %s Cannot send ack. errno = %d\n", id.c_str(), errno);
        sent = false;
    }
    // A lost answer leaves the step as it was, whereas KillJobCommand and
    // CompleteJobInboundCommand act regardless.
    if (sent && valid) {
        dprintfx(D_JOB, "VACATE_JOB: Received vacate order for step %s.\n", id.c_str());
        if (!step) {
            dprintfx(D_ALWAYS, "VACATE_JOB: Step %s can not be found in the Starter table.\n", id.c_str());
            if (terminated) StartdJobControl::reconstruct_terminated_step(daemonServices(), id);
        } else {
            StartdJobControl::tableVacate(step, nullptr);
        }
    }
    if (step) StarterTable::release(step, "VacateJobCommand");
}

void VerifyJobCommand::do_command() {
    brev::wire::VerifyOrder order;
    bool read = order.decode(stream);
    std::string id = order.stepId.c_str();
    // The count tells how far a failed decode got: at 0 not even the identifier arrived, otherwise
    // the dispatch time is what is missing and the step can be named in the log.
    if (order.fieldsRouted == 0) {
        dprintfx(D_ALWAYS, "VERIFY_JOB: Cannot read step id\n");
        status = 0;
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ VerifyJob stepid %s\n", id.c_str());
    if (!read) {
        dprintfx(D_ALWAYS, "VERIFY_JOB: Cannot read dispatch time for step %s\n", id.c_str());
        status = 0;
        return;
    }
    int dispatch = order.dispatchTime;
    bool valid = validStepId(id);
    StartdStep* step = valid ? daemonServices().table.getEntry(id) : nullptr;
    int ans = 0;
    if (step) {
        // The dispatch time tells two instances of one step apart: if the listed step was
        // dispatched at 1000 and the order says 2000, the answer is 0 and the listed instance
        // counts as stray.
        ans = step->dispatchTime == dispatch ? 1 : 0;
    } else if (valid && StartdJobControl::terminatedFileExists(daemonServices(), id)) {
        StepStatusFile f(daemonServices().terminatedDir, id);
        // The has() test is needed besides the default value: an order with dispatch time -1 would
        // otherwise match a file that lacks the field.
        if (f.restore() == 0 && f.has(StepStatusFile::DISPATCH_TIME) &&
            f.number(StepStatusFile::DISPATCH_TIME, -1) == dispatch)
            ans = 2;
    }
    // Nothing is acted on unless the answer got through, and the reference has to be given back on
    // this way out too.
    if (!answer(stream, ans)) {
        dprintfx(D_ALWAYS, "VERIFY_JOB: Job %s Cannot send ack. errno = %d\n", id.c_str(), errno);
        status = 0;
        if (step) StarterTable::release(step, "VerifyJobCommand");
        return;
    }
    if (ans == 1) {
        std::lock_guard<std::mutex> g(step->statusLock);
        step->processStatus();
    } else if (ans == 2) {
        // No listed step exists in this case, so the sender is judged by the scheduler host in the
        // status file.
        if (StartdJobControl::orderAllowed(daemonServices(), peer, nullptr, id, 0)) StartdJobControl::reconstruct_terminated_step(daemonServices(), id);
    } else {
        dprintfx(D_ALWAYS, "VERIFY_JOB: Step %s (dispatched at %s) not found.\n", id.c_str(), timeText(dispatch).c_str());
        // A null step leaves nothing to end. terminate_job takes and releases a reference of its
        // own, so the one held here is still due below.
        if (step && StartdJobControl::orderAllowed(daemonServices(), peer, step, id, 0))
            StartdJobControl::terminate_job(daemonServices(), StartdJobControl::NOT_OK, id, nullptr);
    }
    if (step) StarterTable::release(step, "VerifyJobCommand");
}

void CompleteJobInboundCommand::do_command() {
    if (!idRead_) {
        status = 0;
        return;
    }
    const std::string& id = id_;
    dprintfx(D_TRANSACTION, "@@@ CompleteJob stepid %s\n", id.c_str());
    dprintfx(D_JOB, "COMPLETE_JOB: received transaction from schedd for step %s.\n", id.c_str());
    bool valid = validStepId(id);
    StartdStep* step = valid ? daemonServices().table.getEntry(id) : nullptr;
    int ans = 0;
    if (!valid) {
        ans = 0;
    } else if (step) {
        ans = 1;
    } else if (StartdJobControl::terminatedFileExists(daemonServices(), id)) {
        ans = 2;
        dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s has already terminated.\n", id.c_str());
    } else {
        dprintfx(D_ALWAYS, "COMPLETE_JOB: Unable to locate job data for step %s.\n", id.c_str());
    }
    if (!answer(stream, ans)) {
        dprintfx(D_ALWAYS, "COMPLETE_JOB: Job %s Cannot send ack. errno = %d\n", id.c_str(), errno);
        status = 0;
    }
    // The order holds whether or not its answer got through.
    if (ans == 1) StartdJobControl::queueCompleteJob(step);
    else if (ans == 2) StartdJobControl::reconstruct_terminated_step(daemonServices(), id);
    if (step) StarterTable::release(step, "CompleteJobInboundCommand");
}

// The table's end of every starter: a preempted step's stopped processes go on, so that
// the end reaches them.
void StarterTable::kill_starters(int sig) {
    // The loop works on a snapshot whose entries each carry a reference, given back at the end of
    // the turn, so a step may leave the table meanwhile.
    for (StartdStep* s : snapshot()) {
        {
            // What the step's tree collected goes out before its starters are told to end.
            std::lock_guard<std::mutex> c(s->childrenStatusLock);
            s->sendHierarchicalStatus(true);
        }
        s->kill_starter(sig);
        StartdJobControl::continueStopped(s);
        release(s, "StarterTable::kill_starters");
    }
}
