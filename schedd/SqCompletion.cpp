// The step actions that end a step on its machines (remove, reject, vacate), and the
// daemon's side of the completion part (completion/): what it is handed and the members
// that forward to it.
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/BvCluster.h"
#include "config/CmdParms.h"
#include "daemon/JobQueue.h"
#include "core/Log.h"
#include "daemon/HierarchicalCommunique.h"
#include "daemon/MachineQueue.h"
#include "model/HierarchicalData.h"
#include "schedd/RmEvents.h"
#include "schedd/SqCopyOutput.h"
#include "schedd/SqDaemon.h"
#include "schedd/reservations/ScheddReservations.h"
#include "schedd/SqFairShare.h"
#include "schedd/SqHistory.h"
#include "schedd/SqHold.h"
#include "schedd/SqJobCommands.h"
#include "schedd/SqStepOrders.h"
#include "schedd/completion/ScheddCompletion.h"
#include "thread/Thread.h"

// ---------------------------------------------------------------- orders to the machines

void SqDaemon::sendHierJobCmd(const string& stepId, int command, const std::vector<string>& dest,
                              int dispatchTime) {
    SqJobCommands::sendHierJobCmd(&services(), stepId, command, dest, nullptr, dispatchTime, nullptr);
}

int SqDaemon::sendCommands(ScheddStep* s, SqStep* st, int command, int* arg) {
    return SqJobCommands::sendCommands(s, st, command, arg);
}

// ---------------------------------------------------------------- step actions

void SqDaemon::removeStep(ScheddStep* s, int* sig) {
    SqStep* st = s->step;
    int state = st->state();
    switch (state) {
    case Step::COMPLETED:
    case Step::REMOVED: return;
    case Step::NOT_RUN: requeueStep(s, Step::REMOVED); return;
    case Step::REJECT_PENDING:
    case Step::VACATE_PENDING: requeueStep(s, Step::REMOVE_PENDING); break;
    case Step::REMOVE_PENDING: break;
    default:
        requeueStep(s, Step::REMOVE_PENDING);
        if (!(s->flags & ScheddStep::PURGING)) {
            s->flags |= ScheddStep::PURGING;
            int n = s->activeTransactionCount();
            if (n) dprintfx(D_JOB, "REMOVE_STEP: Step %s purging %d transactions before terminating.\n",
                            s->stepId.c_str(), n);
            else dprintfx(D_JOB, "REMOVE_STEP: Step %s no transactions to be purged.\n", s->stepId.c_str());
            s->purgeTransActions();
            s->flags &= ~ScheddStep::PURGING;
        }
        break;
    }
    if (sendCommands(s, st, transNumber(Trans::KillJob), sig)) completeStep(s, Step::REMOVED);
}

void SqDaemon::doJobRemoveCommand(ScheddStep* s, int* r) {
    dprintfx(D_JOB, "REMOVE_STEP: Step %s starting remove.\n", s->stepId.c_str());
    int state = s->step->state();
    if (state == Step::COMPLETED || state == Step::REMOVED || state == Step::REMOVE_PENDING || state == Step::NOT_RUN) {
        dprintfx(D_JOB, "REMOVE_STEP: Cannot remove step %s, remove already in progress.\n",
                 s->stepId.c_str());
        return;
    }
    if (s->job && s->job->job && s->job->job->kind == 1 && (s->step->flags & 0x20000)) SqApi::tellISS(s);
    if (state != Step::RUNNING) s->flags |= ScheddStep::NO_MAIL;
    removeStep(s, r);
}

void SqDaemon::holdStep(ScheddStep* s, int type) { SqHold::holdStep(this, s, type); }

bool SqDaemon::rejectLimit(ScheddStep* s) {
    if (maxRejects < 0 || s->rejectCount < maxRejects) return false;
    if (actionAtMaxRejects == 0) {
        dprintfx(D_ALWAYS, "REJECT_STEP: Step %s canceled because it has been rejected %d times.\n", s->stepId.c_str(),
                 s->rejectCount);
        completeNonRestartableJob(s, SqMail::JOB_MAX_REJECTS);
        return true;
    }
    holdStep(s, SqMail::holdKind == 1 ? 1 : 0);
    dprintfx(D_ALWAYS, "REJECT_STEP: Step %s put on hold because it has been rejected %d times.\n", s->stepId.c_str(),
             s->rejectCount);
    notifyUser(s, SqMail::JOB_MAX_REJECTS, Step::REJECTED);
    s->rejectCount = 0;
    return false;
}

void SqDaemon::rejectStep(ScheddStep* s, int index) {
    SqStep* st = s->step;
    Status* why = index >= 0 && index < st->machineCount() ? st->statusAt(index) : nullptr;
    string because;
    if (why && !why->messages().empty()) {
        string reasons;
        for (const string& m : why->messages()) {
            reasons += string("\t") + m;
            string line = m;
            while (!line.empty() && (line[line.length() - 1] == '\n' || line[line.length() - 1] == ' '))
                line = line.substr(0, line.length() - 1);
            if (line.empty()) continue;
            if (!because.empty()) because += " ";
            because += line;
        }
        dprintfx(D_ALWAYS, "REJECT_STEP: Step %s reject_count=%d rejected for this reason: %s\n", s->stepId.c_str(),
                 s->rejectCount, reasons.c_str());
    }
    if (s->rejectMachineIndex < 0) {
        s->rejectMachineIndex = index;
        if (index >= 0 && index < st->machineCount() && st->machineAt(index))
            s->rejectMachineName = st->machineAt(index)->name();
    }
    if (!sendCommands(s, st, transNumber(Trans::VacateJob), nullptr)) return;
    releaseStepVirtualAddresses(s);
    // The reject limit acts on the steps of this cluster's own scheduling only.
    SqJob* job = s->job ? s->job->job : nullptr;
    bool own = !job || job->schedulerId.empty() || job->schedulerId == kOwnSchedulerId;
    int rejects = s->rejectCount;
    if (own && rejectLimit(s)) return;
    std::vector<string> hosts;
    for (int i = 0; i < st->machineCount(); i++)
        if (st->machineAt(i)) hosts.push_back(st->machineAt(i)->name());
    string machine;
    if (s->rejectMachineIndex >= 0 && s->rejectMachineIndex < st->machineCount() &&
        st->machineAt(s->rejectMachineIndex))
        machine = st->machineAt(s->rejectMachineIndex)->name();
    else
        machine = s->rejectMachineName;
    int dt = st->dispatchTime;
    // The step's listing says why it waits: a step that every machine rejects goes round
    // again and again.
    if (index >= 0 || !because.empty())
        st->rejectReason = string::format("Rejected %d time(s), last on %s: %s", rejects,
                                          machine.empty() ? "an unknown machine" : machine.c_str(),
                                          because.empty() ? "no reason given" : because.c_str());
    requeueStep(s, Step::IDLE);
    tellCMRejected(s, machine);
    if (st->ckptPort >= 0) tellCkptAPI(s);
    storeStep(s, __PRETTY_FUNCTION__);
    if (!st->rejectReason.empty()) {
        // The resource manager's copy of the step, which the queries read, learns why too.
        auto* ev = new UpdateStepRmEvent();
        ev->schedulerId = job ? job->schedulerId : string("");
        ev->step(st);
        queueRmEvent(ev, __PRETTY_FUNCTION__);
    }
    if (!hosts.empty()) sendHierJobCmd(s->stepId, transNumber(Trans::RmStartdFilesTx), hosts, dt);
}

void SqDaemon::vacateStep(ScheddStep* s, int* sig) {
    SqStep* st = s->step;
    requeueStep(s, Step::VACATE_PENDING);
    if (!sendCommands(s, st, transNumber(Trans::VacateJob), sig)) return;
    releaseStepVirtualAddresses(s);
    StepVars* v = st->stepVars();
    if (!(v && (v->flags & 0x1))) {
        completeNonRestartableJob(s, SqMail::COMPLETE_NONRESTARTABLE);
        return;
    }
    // Usage of a vacated run is counted here only for steps of type 4; the completion counts
    // every dispatch of the others.
    if (FairShare::isOn.load() && st->startTime != 0 && st->stepType == 4)
        _fairShare->addStep(s, "vacateStep", 1);
    // Whether a checkpoint was under way, seen before the requester's answer clears the mark.
    const bool ckptRunning = st->checkpointing == 1;
    // A requester waiting for the step's checkpoint will get no outcome now.
    if (st->ckptPort >= 0) tellCkptAPI(s);
    st->vacateAfterCkpt = st->holdAfterCkpt = 0;
    // No machine runs the step: its checkpoint has ended, though the end's update, which comes
    // on a queue of its own, may not be here yet; it is taken from the machines the step has
    // left until the step runs again. A checkpoint-and-hold step leaves its machine only once
    // its checkpoint is taken: it is held as that update would hold it.
    if (ckptRunning && st->ckptType == CkptParms::CKPT_AND_HOLD && !(st->flags & 0x10)) {
        st->flags |= 0x10;
        st->userHoldTime = (int)time(nullptr);
    }
    st->checkpointing = 0;
    st->ckptType = 0;
    std::vector<string> hosts;
    for (int i = 0; i < st->machineCount(); i++)
        if (st->machineAt(i)) hosts.push_back(st->machineAt(i)->name());
    st->ckptLeftMachines = ckptRunning ? hosts : std::vector<string>();
    int dt = st->dispatchTime;
    requeueStep(s, Step::IDLE);
    st->vacateAndHold = (st->flags & 0x10) ? 1 : 0;
    if (st->vacateAndHold) dprintfx(D_ALWAYS, "Setting step %s to vacate and hold\n", s->stepId.c_str());
    tellCM(s, Step::VACATED);
    storeStep(s, __PRETTY_FUNCTION__);
    if (!hosts.empty()) sendHierJobCmd(s->stepId, transNumber(Trans::RmStartdFilesTx), hosts, dt);
}

// ---------------------------------------------------------------- completion

namespace {

// The daemon's actions for the completion part.
class DaemonCompletionActions : public sqcompletion::CompletionActions {
public:
    explicit DaemonCompletionActions(SqDaemon& d) : _d(d) {}
    void requeueStep(ScheddStep* s, int newState) override { _d.requeueStep(s, newState); }
    void removeStep(ScheddStep* s) override { _d.removeStep(s, nullptr); }
    void doJobRemoveCommand(ScheddStep* s) override { _d.doJobRemoveCommand(s, nullptr); }
    void notifyUser(ScheddStep* s, int id, int state) override { _d.notifyUser(s, id, state); }
    void tellAPI(ScheddStep* s) override { _d.tellAPI(s); }
    void recordHistory(ScheddStep* s) override { SqHistory::recordStep(&_d, s); }
    void sendHierJobCmd(const string& stepId, int command, const std::vector<string>& dest,
                        int dispatchTime) override {
        _d.sendHierJobCmd(stepId, command, dest, dispatchTime);
    }
    bool runAgainForReservation(ScheddJob* j) override { return _d.reservations().runAgainForReservation(j); }
    bool queueCompleteJob(ScheddStep* s, int index) override {
        BvMachine* m = s->machines[index];
        int port = m ? HierarchicalCommunique::portOf(m->name(), BV_STARTD) : 0;
        if (!m || port <= 0) return false;
        ::queueTransaction(m, "startd", port, new CompleteJobOutboundTransaction(s, index), BV_SOCK_STREAM);
        return true;
    }

    sqcompletion::OutputsAtEnd clusterOutputFilesAtEnd(ScheddJob* j) override {
        return sq::clusterOutputFilesAtEnd(_d, j);
    }
    void deleteClusterFiles(Job* j) override {
        auto* job = dynamic_cast<SqJob*>(j);
        if (!job) return;
        string error;
        if (job->deleteClusterFiles(_d, error) != 0)
            dprintfx(D_ALWAYS, "CLEAR_SPOOL: Job %s: %s", job->id().c_str(), error.c_str());
    }

private:
    SqDaemon& _d;
};

}  // namespace

void SqDaemon::makeCompletion() {
    _completionActions = std::make_unique<DaemonCompletionActions>(*this);
    _completion = std::make_unique<sqcompletion::ScheddCompletion>(*_completionActions, *_trees, *_reports,
                                                                   *_fairShare, jobQueue, _spool);
}

void SqDaemon::completeStep(ScheddStep* s, int state) {
    // A completion put off for a checkpoint comes back here when it is carried out: until then
    // the step's checkpoint files may still be restarted from, and are not listed for cleanup.
    if (!_completion->completeStep(s, state)) return;
    if (!s || !s->step) return;
    recordCkptFileName(s->step);
    releaseStepVirtualAddresses(s);
}
void SqDaemon::completeNonRestartableJob(ScheddStep* s, int mail) { _completion->completeNonRestartableJob(s, mail); }
int SqDaemon::terminateJob(Job* j, int history, int ownOnly) { return _completion->terminateJob(j, history, ownOnly); }
void SqDaemon::clearSpoolDirectory(Job* j, int terminate) { _completion->clearSpoolDirectory(j, terminate); }
int SqDaemon::completeJobCommand(const string& jobId, time_t submitted) {
    return _completion->completeJob(jobId, submitted);
}
