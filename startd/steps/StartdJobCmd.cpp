#include "startd/steps/StartdJobCmd.h"

#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unistd.h>

#include "daemon/HierarchicalCommunique.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "thread/Semaphore.h"
#include "startd/InboundStartd.h"
#include "startd/StartdParams.h"
#include "startd/StartdServices.h"
#include "startd/steps/StartdJobControl.h"
#include "startd/StartdLog.h"
#include "startd/steps/StartdStep.h"
#include "startd/steps/StarterTable.h"
#include "startd/steps/StepPreempt.h"
#include "startd/steps/StepRules.h"
#include "startd/steps/StepStatusFile.h"

using namespace startd;

// The word of an order that did not come from the step's scheduler daemon or its parent.
static constexpr int kRefused = 0x80;

StartdJobCmd::~StartdJobCmd() {
    if (step_) StarterTable::release(step_, "StartdJobCmd");
}

void StartdJobCmd::deliver(Semaphore* done, int& result, HierarchicalCommunique& hc) {
    std::string sid = id();
    dprintfx(D_HIERARCHICAL, "H_JOBCMD: received transaction from schedd for step %s.\n", sid.c_str());
    result = DELIVERED;
    d_ = startdServicesOf(hc.receiver());
    if (!validStepId(sid)) {
        dprintfx(D_ALWAYS, "H_JOBCMD: step identifier \"%s\" refused.\n", sid.c_str());
        result = NOT_HERE;
        if (done) done->v();
        return;
    }
    {
        // The steps rebuilt for the tree answer its commands as well.
        std::unique_lock<std::shared_mutex> hic(d_->table.hicLock);
        step_ = d_->table.getEntry(sid);
        if (!step_) step_ = d_->table.getHicEntry(sid);
    }
    if (step_) step_->pendingStateTimer = (int)time(nullptr);

    Machine* peer = hc.connectionPeer().empty() ? nullptr : Machine::get_machine(hc.connectionPeer());
    if (!StartdJobControl::orderAllowed(*d_, peer, step_, sid, hc.level())) {
        result = kRefused;
        if (done) done->v();
        return;
    }
    int signal = value;
    int* sigp = valueGiven ? &signal : nullptr;
    bool terminated = step_ && step_->isTerminated();
    // A command ends the step's collection up the tree (its entries stay for the next one)
    // and names the status it expects back.
    auto prepare = [this](int expected, int verify) {
        if (!step_) return;
        std::lock_guard<std::mutex> g(step_->childrenStatusLock);
        step_->cleanHierarchicalStatus();
        step_->verifyPending = verify;
        step_->awaitedState = expected;
    };
    switch (static_cast<Trans>(command)) {
        case Trans::CompleteJob:
            dprintfx(D_HIERARCHICAL, "H_COMPLETE: received transaction from schedd for step %s.\n", sid.c_str());
            if (step_ && step_->awaitedState == Status::STATE_COMPLETED) break;
            prepare(Status::STATE_COMPLETED, 0);
            completeJob(result);
            break;
        case Trans::KillJob:
            dprintfx(D_HIERARCHICAL, "H_KILL: received transaction from schedd for step %s.\n", sid.c_str());
            if (step_ && (step_->awaitedState == Status::STATE_REMOVED || terminated)) break;
            prepare(Status::STATE_REMOVED, 0);
            killJob(result, sigp);
            break;
        case Trans::VacateJob:
            dprintfx(D_HIERARCHICAL, "H_VACATE: received transaction from schedd for step %s.\n", sid.c_str());
            if (terminated) break;
            prepare(Status::STATE_BACK_TO_IDLE, 0);
            vacateJob(result, sigp);
            break;
        case Trans::VerifyJob:
            dprintfx(D_HIERARCHICAL, "H_VERIFY: received transaction from schedd for step %s.\n", sid.c_str());
            if (step_ && step_->verifyPending) break;
            prepare(Status::STATE_NONE, 1);
            verifyJob(result);
            break;
        case Trans::JobPreempt:
            dprintfx(D_HIERARCHICAL, "H_PREEMPT: received transaction from schedd for step %s.\n", sid.c_str());
            if (!step_) dprintfx(D_ALWAYS, "H_PREEMPT_JOB: Unable to locate job data for step %s.\n", sid.c_str());
            else {
                prepare(Status::STATE_NONE, 0);
                hierPreempt(step_, adapterPreemptable);
            }
            break;
        case Trans::JobResume:
            dprintfx(D_HIERARCHICAL, "H_RESUME: received transaction from schedd for step %s.\n", sid.c_str());
            if (!step_) dprintfx(D_ALWAYS, "H_RESUME_JOB: Unable to locate job data for step %s.\n", sid.c_str());
            else {
                prepare(Status::STATE_NONE, 0);
                hierResume(step_);
            }
            break;
        case Trans::RmStartdFilesTx:
            dprintfx(D_HIERARCHICAL, "H_RMFILES: received transaction from schedd for step %s.\n", sid.c_str());
            if (step_) {
                dprintfx(D_HIERARCHICAL, "H_RMFILES: Remove Status file transaction  is received but step object is found %s.\n",
                         sid.c_str());
                prepare(Status::STATE_NONE, 0);
            }
            rmStartdFiles();
            break;
        case Trans::RemoveStep:
            dprintfx(D_HIERARCHICAL, "H_REMOVE: received transaction from schedd for step %s.\n", sid.c_str());
            prepare(Status::STATE_NONE, 0);
            removeStep();
            break;
        case Trans::AcctCkptStart:
        case Trans::AcctCkptEnd:
            dprintfx(D_HIERARCHICAL, "%s received transaction from schedd for step %s.\n",
                     command == transNumber(Trans::AcctCkptStart) ? "H_ACCOUNTING_CKPT_START:" : "H_ACCOUNTING_CKPT_END:", sid.c_str());
            if (step_) recordAcctingEvent(step_, command == transNumber(Trans::AcctCkptStart) ? "checkpoint_start" : "checkpoint_end");
            break;
        case Trans::SignalJobCmd:
            dprintfx(D_HIERARCHICAL, "H_SIGNAL: received transaction from schedd for step %s.\n", sid.c_str());
            if (!step_ || step_->awaitedState == Status::STATE_REMOVED || terminated) break;
            StartdJobControl::queueSignalJob(step_, value, transNumber(Trans::SignalJobCmd), 2, 1,
                                             std::to_string(number()));
            break;
        default:
            dprintfx(D_HIERARCHICAL, "H_JOBCMD: received unknown command code from schedd for step %s.\n", sid.c_str());
            break;
    }
    if (step_ && !failedHosts.empty()) {
        std::lock_guard<std::mutex> g(step_->childrenStatusLock);
        step_->anyChildrenFailed(&failedHosts);
    }
    if (step_) {
        StarterTable::release(step_, "StartdJobCmd::deliver");
        step_ = nullptr;
    }
    if (done) done->v();
}

void StartdJobCmd::completeJob(int& result) {
    std::string sid = id();
    if (!step_) {
        if (StartdJobControl::terminatedFileExists(*d_, sid)) {
            result = ALREADY_TERMINATED;
            dprintfx(D_ALWAYS, "H_COMPLETE_JOB: Step %s has already terminated.\n", sid.c_str());
        } else {
            result = NOT_HERE;
            dprintfx(D_ALWAYS, "H_COMPLETE_JOB: Unable to locate job data for step %s.\n", sid.c_str());
        }
    }
    if (step_ && (result & 2)) StartdJobControl::queueCompleteJob(step_);
    else if (result & 16) StartdJobControl::reconstruct_terminated_step(*d_, sid);
}

void StartdJobCmd::killJob(int& result, int* signal) {
    std::string sid = id();
    dprintfx(D_HIERARCHICAL, "H_KILL_JOB: Received remove order for step %s.\n", sid.c_str());
    StepStatusFile f(d_->params.executeDir, sid);
    if (!f.fileExists()) {
        result = NOT_HERE;
        dprintfx(D_HIERARCHICAL, "H_KILL_JOB: Startd has no info on step %s.\n", sid.c_str());
    }
    StartdJobControl::terminate_job(*d_, StartdJobControl::OK, sid, signal);
}

void StartdJobCmd::vacateJob(int& result, int* signal) {
    std::string sid = id();
    dprintfx(D_HIERARCHICAL, "H_VACATE_JOB: Received vacate order for step %s.\n", sid.c_str());
    if (step_) {
        StartdJobControl::tableVacate(step_, signal);
        return;
    }
    dprintfx(D_ALWAYS, "H_VACATE_JOB: Step %s can not be found in the Starter table.\n", sid.c_str());
    if (StartdJobControl::terminatedFileExists(*d_, sid)) StartdJobControl::reconstruct_terminated_step(*d_, sid);
    else result = NOT_HERE;
}

void StartdJobCmd::verifyJob(int& result) {
    std::string sid = id();
    result = NOT_HERE;
    bool otherDispatch = false;
    if (step_) {
        if (step_->dispatchTime == dispatchTime) {
            result = DELIVERED;
            std::lock_guard<std::mutex> g(step_->statusLock);
            step_->processStatus();
            return;
        }
        otherDispatch = true;
    } else if (StartdJobControl::terminatedFileExists(*d_, sid)) {
        StepStatusFile f(d_->terminatedDir, sid);
        if (f.restore() == 0 && f.number(StepStatusFile::DISPATCH_TIME, 0) == dispatchTime) result = TERMINATED_MATCH;
    }
    if (result & 16) {
        // Rebuilt for the tree, the step's end goes up the tree again.
        d_->reconstructTerminated(sid, 1, nullptr);
        return;
    }
    dprintfx(D_ALWAYS, "VERIFY_JOB: Step %s (dispatched at %s) not found.\n", sid.c_str(),
             step_ ? timeText(dispatchTime).c_str() : "UNKNOWN");
    if (otherDispatch) StartdJobControl::terminate_job(*d_, StartdJobControl::NOT_OK, sid, nullptr);
}

static void deleteStatusFiles(const StartdServices& d, const std::string& sid) {
    unlink(statusFileName(d.terminatedDir, sid).c_str());
    unlink(usageFileName(d.terminatedDir, sid).c_str());
}

void StartdJobCmd::rmStartdFiles() {
    std::string sid = id();
    dprintfx(D_HIERARCHICAL, "H_RM_STARTD_FILES: Received RmStartdFiles order for step %s.\n", sid.c_str());
    if (step_ && step_->dispatchTime == dispatchTime) {
        dprintfx(D_HIERARCHICAL,
                 "H_RM_STARTD_FILES: The Schedd has terminated job step %s (dispatched at %s). The job step will be "
                 "removed from this node.\n",
                 sid.c_str(), timeText(dispatchTime).c_str());
        StartdJobControl::tableVacate(step_, nullptr);
    }
    deleteStatusFiles(*d_, sid);
}

void StartdJobCmd::removeStep() {
    std::string sid = id();
    dprintfx(D_HIERARCHICAL, "H_REMOVE_STEP: Received Hierarchical Remove Step order for step %s.\n", sid.c_str());
    if (!step_ || step_->dispatchTime != dispatchTime) {
        dprintfx(D_ALWAYS, "H_REMOVE_STEP: Unable to locate job data for step %s dispatched at %s.\n", sid.c_str(),
                 timeText(dispatchTime).c_str());
        return;
    }
    Status* st = step_->machineStatus();
    if (!st) return;
    if (st->isTerminated()) {
        dprintfx(D_HIERARCHICAL,
                 "H_REMOVE_STEP: The Schedd does not recognize terminated job step %s.  Files for this job step will be "
                 "removed from the Brevane execute directory.\n",
                 sid.c_str());
        deleteStatusFiles(*d_, sid);
        return;
    }
    dprintfx(D_HIERARCHICAL, "H_REMOVE_STEP: The Schedd does not recognize job step %s. The job step will be removed from this node.\n",
             sid.c_str());
    const StartdServices* svc = &*d_;
    std::thread([svc, sid] { StartdJobControl::terminate_job(*svc, StartdJobControl::NOT_OK, sid, nullptr); }).detach();
}
