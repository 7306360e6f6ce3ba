/*
 * Carries checkpoints of a step through the execution daemon. Orders come from the scheduler
 * daemon or the interval queue and go to the step's starter or, for some steps, to the master on
 * its launcher host; updates coming back change the step and are forwarded to the scheduler
 * daemon. The checkpointing flag marks an accepted order until its end or failure, and the
 * handlers hold statusLock around it. An accepted order takes the step out of the interval queue,
 * a started checkpoint arms the time limits, and the end disarms them and queues the next
 * interval.
 */
#include "startd/steps/StartdCkpt.h"

#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvStanza.h"
#include "config/CkptOrders.h"
#include "core/Log.h"
#include "daemon/BvNetProcess.h"
#include "daemon/CkptTransactions.h"
#include "daemon/MachineQueue.h"
#include "model/BvLimit.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/StepVars.h"
#include "startd/steps/LimitTimers.h"
#include "startd/StartdParams.h"
#include "startd/StartdServices.h"
#include "startd/steps/StartdJobControl.h"
#include "startd/StartdServices.h"
#include "startd/steps/StartdStep.h"
#include "startd/steps/StarterTable.h"
#include "startd/steps/StepLimitState.h"
#include "startd/steps/StepTransactions.h"

namespace startd {

// Doubles the interval from min up to max. With 900 and 7200 the calls give 900, 1800, 3600, 7200
// and then 7200 again. The sum is made in 64 bits, so doubling cannot overflow. A result below
// min, such as 200 from a current 100 after min was raised to 900, goes to max and not to min.
int nextCkptInterval(int current, int min, int max) {
    long long next = current == 0 ? (long long)min : 2LL * current;
    if (next > max || next < min) next = max;
    return (int)next;
}

// Adds in 64 bits and caps at INT_MAX, the time also given to a job without a step, so a far
// deadline sorts last instead of wrapping into the past. A negative length counts as no deadline:
// now 1000 with length -1 gives INT_MAX.
int ckptTimestamp(long now, int length) {
    long long t = (long long)now + length;
    if (length < 0 || t < now || t > INT_MAX) return INT_MAX;
    return (int)t;
}

// Time that ran out during a suspension makes the checkpoint due at once: left -5 gives now.
// Passed on to ckptTimestamp, the same -5 would put it off to INT_MAX.
int resumedCkptTime(long now, int left) { return left <= 0 ? (int)now : ckptTimestamp(now, left); }

void applyOrderLimit(BvLimit& lim, long long hard, long long soft, bool admin, long long classHard,
                     long long classSoft) {
    // The low 32 bits count, read as signed numbers: 0x100000005 becomes 5, and a class limit of
    // -1 stays -1.
    int h = (int)(hard & 0xffffffffLL), s = (int)(soft & 0xffffffffLL);
    int ch = (int)(classHard & 0xffffffffLL), cs = (int)(classSoft & 0xffffffffLL);
    // An administrator's order replaces a limit with any non-zero value, past the class limits
    // too; 0 keeps what the step has.
    if (admin) {
        if (h != 0) lim.hard = h;
        if (s != 0) lim.soft = s;
        return;
    }
    // Other orders can set a limit no higher than the class allows, hard and soft judged apart.
    // With a class hard limit of 600, an order of 300 is taken, while 900 is ignored and not cut
    // to 600. A class value of -1 lets nothing through.
    if (h > 0 && h <= ch) lim.hard = h;
    if (s > 0 && s <= cs) lim.soft = s;
}

void sendCkptUpdateToSchedd(const StartdServices& svc, const string& host, CkptUpdateData* u) {
    auto* tx = new CkptUpdateOutboundTransaction(u, BV_STARTD, BV_SCHEDD);
    Machine* m = Machine::get_machine(host);
    BvMachine* bm = dynamic_cast<BvMachine*>(m);
    if (!bm) {
        dprintfx(D_ALWAYS, "%s Cannot send checkpoint update (%s): no scheduler daemon machine \"%s\".\n",
                 u->stepId.c_str(), CkptUpdateData::eventName(u->event), host.c_str());
        // This transaction reaches no queue that would hold it, so one reference is taken and
        // dropped to let it go.
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
        return;
    }
    if (m->getLastKnownVersion() < 3) {
        queueToSchedd(svc, m, tx);
        return;
    }
    // The configured port is the fallback; when a cluster is loaded, its port for this very
    // machine takes precedence.
    int port = svc.params.scheddPort;
    if (BvCluster* c = BvConfig::this_cluster) port = c->streamPort(brev::DaemonKind::Schedd, c->machine(bm->name()));
    queueTransaction(bm, "schedd ckpt", port, tx, BV_SOCK_STREAM);
}

}  // namespace startd

namespace {

const char* prog() { return "Startd"; }

// Null without services or for an unknown id. A step found here is held for the caller, who gives
// it back with release() on each way out.
StartdStep* findStep(const startd::StartdServices* d, const string& id) {
    return d ? d->table.getEntry(std::string(id.c_str())) : nullptr;
}

void release(StartdStep* s, const char* label) {
    if (s) StarterTable::release(s, label);
}

BvMachine* localMachine() { return dynamic_cast<BvMachine*>(Machine::get_machine(BvConfig::localHostName())); }

// An order to the step's starter (94 from kind 4 to kind 5), sealed, on its Unix socket.
void orderStarter(StartdStep* step, CkptParms* p) {
    // Sealing comes last, as a later change to a field would break the match. The order handler
    // changes requestingHost after checking the incoming seal, so an order passed on needs a new
    // one.
    sealCkptParms(p);
    step->unixStreamQueue()->enQueue(new CkptOrderOutboundTransaction(p, BV_STARTD, BV_STARTER, 3), localMachine());
}

void forwardToSchedd(StartdStep* step, CkptUpdateData* u) {
    startd::sendCkptUpdateToSchedd(step->svc(), step->job() ? step->job()->scheddHost : string(""), u);
}

// Gives the order the job's owner, seals it and queues it to the master of the step's
// launcher host; the machine, or null when that host is unknown.
BvMachine* orderMaster(StartdStep* step, SnapwellCkptParms* sp) {
    // The credential is preferred, and the bare owner is set when the job has none. Both belong to
    // the order's contents, so they come before the seal.
    if (Job* job = step->job()) {
        if (job->credential())
            sp->setCredential(job->credential());
        else
            sp->owner = job->owner;
    }
    sealCkptParms(sp);
    // With an unknown launcher host nothing is queued and null is returned; the caller keeps its
    // own reference to sp in both cases.
    BvMachine* master = dynamic_cast<BvMachine*>(Machine::get_machine(step->pexaHost));
    if (master) queueStreamMaster(master, new CkptOrderOutboundTransaction(sp, BV_STARTD, BV_MASTER, 3));
    return master;
}

}  // namespace

// An absolute file name stands by itself; another is put under the checkpoint directory, so
// "/data" and "x" give "/data/x". Without step variables the path is empty.
string startd::stepCkptPath(StartdStep* step) {
    StepVars* sv = step->stepVars();
    if (!sv) return string();
    if (sv->ckptFile.length() && sv->ckptFile[0] == '/') return sv->ckptFile;
    return sv->ckptDir + "/" + sv->ckptFile;
}

// True when each condition holds; a step without a job or step variables gives false before either
// is dereferenced.
bool startd::masterAbortsCkpt(StartdStep* step, int kind) {
    StepVars* sv = step->stepVars();
    return kind == 5 && step->job() && step->job()->kind == Job::JOB_API && sv && (sv->flags & StepVars::SV_SNAPWELL) &&
           step->stepType == Step::STEP_PARALLEL;
}

// Fills in the order completely before orderMaster seals it. The step's checkpointing flag is left
// alone here, so the step counts as checkpointing until an update or a failure clears it.
void startd::sendCkptAbortToMaster(StartdStep* step) {
    SnapwellCkptParms* sp = new SnapwellCkptParms();
    sp->get_ref("startd::sendCkptAbortToMaster");
    sp->cmdType = 3;
    sp->stepId() = step->stepId();
    sp->requestingHost() = BvConfig::localHostName();
    sp->ckptType = CkptParms::CKPT_ABORT;
    sp->jobId = step->snapwellJobId;
    sp->replyPort = -1;
    sp->flag = 1;
    BvMachine* master = orderMaster(step, sp);
    dprintfx(D_ALWAYS, "Sending CKPT_ABORT order for step %s to master on %s.\n", step->stepId().c_str(),
             master ? master->name().c_str() : step->pexaHost.c_str());
    sp->rel_ref("startd::sendCkptAbortToMaster");
}

// ---- the order's start errors and failure ----------------------------------------------------------

void StartdCkptParms::sendStartError(string& text) {
    CkptUpdateData* u = new CkptUpdateData();
    u->get_ref("StartdCkptParms::sendStartError");
    u->stepId = stepId();
    u->event = CkptUpdateData::EVENT_START_FAILED;
    u->message = text;
    // Without services, or when the requesting host is no known machine, the error is dropped here
    // and the caller is not told.
    if (services && Machine::get_machine(requestingHost()))
        startd::sendCkptUpdateToSchedd(*services, requestingHost(), u);
    u->rel_ref("StartdCkptParms::sendStartError");
}

// Winds up an order that could not be delivered. Either branch uses the step found at the top,
// which the last line gives back.
void StartdCkptParms::ckptOrderFailure() {
    StartdStep* step = findStep(services, stepId());
    if (!step) return;
    // A flush order still has to get the step off the machine, so it goes on as a vacate without a
    // checkpoint error. statusLock is not held for that call, just as the order handler unlocks
    // before it.
    if (cmdType == 3 && ckptType == CKPT_AND_FLUSH) {
        StartdJobControl::vacate_order(step, SIGTSTP, nullptr);
    } else {
        std::lock_guard<std::mutex> g(step->statusLock);
        bool master = step->stepVars() && (step->stepVars()->flags & StepVars::SV_SNAPWELL) && step->job() &&
                      step->job()->kind == 1;
        string text;
        dprintfToBuf(text, D_ALWAYS, 6, 14,
                     "%1$s: 2512-839 Request to checkpoint job step %2$s failed because the checkpoint order cannot be "
                     "sent to the %3$s on node %4$s.\n",
                     prog(), stepId().c_str(), master ? "Brev_master daemon" : "Starter",
                     master ? step->pexaHost.c_str() : BvConfig::localHostName().c_str());
        sendStartError(text);
        // Takes back what accepting the order did. With the flag left at 1, later orders would be
        // refused as already in progress, and without a restart the step would stay out of the
        // interval queue.
        step->checkpointing = 0;
        step->ckptStartTime = 0;
        step->startCkptInterval();
    }
    release(step, "StartdCkptParms::ckptOrderFailure");
}

// ---- 94 ------------------------------------------------------------------------------------------

void StartdCkptOrderInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ CkptOrder\n");
    StartdCkptParms* p = new StartdCkptParms();
    p->services = startdServicesOf(arg);
    p->get_ref("StartdCkptOrderInboundTransaction");
    if (receiveCkptData(stream, p) != 0) {
        status = 0;
        p->rel_ref("StartdCkptOrderInboundTransaction");
        return;
    }
    // The message has arrived whole, so the transaction counts as done even if the order is
    // refused below.
    status = 1;
    // Checked before the order's contents are acted on; up to here the step id serves the log line
    // alone.
    if (checkCkptSeal(p) < 0) {
        dprintfx(D_ALWAYS, "%s Checkpoint order from %s refused: its seal does not match.\n", p->stepId().c_str(),
                 peer ? peer->name().c_str() : "an unknown machine");
        p->rel_ref("StartdCkptOrderInboundTransaction");
        return;
    }
    // Start errors go back to the machine the order came from, whatever host it names.
    p->requestingHost() = peer ? peer->name() : string("");
    StartdStep* step = findStep(p->services, p->stepId());
    // A known step takes orders from its own scheduler daemon, and one without a job takes none.
    // An unknown step is let through, so that the state test below can send the "not running"
    // error back.
    if (step && !(peer && step->job() && peerIsMachine(peer, step->job()->scheddHost))) {
        dprintfx(D_ALWAYS, "%s Checkpoint order from %s refused: not the step's scheduler daemon.\n",
                 p->stepId().c_str(), peer ? peer->name().c_str() : "an unknown machine");
        release(step, "StartdCkptOrderInboundTransaction");
        p->rel_ref("StartdCkptOrderInboundTransaction");
        return;
    }
    // Left empty when there is no step. A unique_lock is used because the flush branch must unlock
    // before its vacate call.
    std::unique_lock<std::mutex> lock;
    if (step) lock = std::unique_lock<std::mutex>(step->statusLock);
    Status* st = step ? step->machineStatus() : nullptr;
    int code = st ? (int)st->state() : Status::STATE_NONE;
    const char* stateName = st ? st->stateName() : "<unknown>";
    const char* sid = p->stepId().c_str();
    bool handOver = false;
    // An abort is judged by the checkpointing flag and not by the machine state, so it still gets
    // through when the step has left the running states.
    if (p->ckptType == CkptParms::CKPT_ABORT) {
        if (!step || !step->checkpointing)
            dprintfx(D_ALWAYS,
                     "%s Request to abort checkpoint operation is ignored, job step is not currently checkpointing.\n",
                     sid);
        else
            handOver = true;
    } else if (code != Status::STATE_SOME_RUNNING && code != Status::STATE_RUNNING) {
        dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, current state = %s.\n", sid, stateName);
        string text;
        dprintfToBuf(text, D_ALWAYS, 6, 13,
                     "%s: Request to checkpoint job step %s is ignored because the job step is not running, current "
                     "state = %s.\n",
                     prog(), sid, stateName);
        // step is not null from here on: without one the code is STATE_NONE, which the branch
        // before has taken.
        p->sendStartError(text);
    } else if (step->checkpointing) {
        // A flush order during a checkpoint is not refused: the step is vacated instead of being
        // checkpointed a second time.
        if (p->cmdType == 3 && p->ckptType == CkptParms::CKPT_AND_FLUSH) {
            lock.unlock();
            StartdJobControl::vacate_order(step, SIGTSTP, nullptr);
        } else {
            dprintfx(D_ALWAYS,
                     "%s Checkpoint request is ignored, checkpoint already in progess (port = %d, checkpointing = %d).\n",
                     sid, step->ckptPort, 1);
            string text;
            dprintfToBuf(text, D_ALWAYS, 6, 12,
                         "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in "
                         "progress.\n",
                         prog(), sid);
            p->sendStartError(text);
        }
    } else {
        // The order goes ahead whatever preemption the step is in (the answer is always 2).
        step->can_checkpoint_with_preemption(p->cmdType == 3 ? 1 : 0);
        // Set under the same lock as the test above, so two orders arriving together cannot both
        // be accepted.
        step->checkpointing = 1;
        // Starts again from the step's own limits, so values set by an earlier order do not carry
        // over into this one.
        step->resetCkptLimit();
        // With no class found these stay -1, and an ordinary order then cannot change the limits:
        // 300 <= -1 is false.
        long long classHard = -1, classSoft = -1;
        if (step->stepVars())
            if (auto* cls = dynamic_cast<BvClass*>(BvConfig::get_stanza(step->stepVars()->className, BV_STANZA_CLASS)))
                cls->ckptTimeLimit(classHard, classSoft);
        startd::applyOrderLimit(step->limitState->ckptLimit, p->limit.hard, p->limit.soft, p->adminFlag == 1,
                                classHard, classSoft);
        handOver = true;
    }
    if (handOver) {
        StepVars* sv = step->stepVars();
        if (sv && (sv->flags & StepVars::SV_SNAPWELL)) {
            // The master gets an order of its own, copied from p and extended with the job id,
            // file path and limits, while p stays as received.
            SnapwellCkptParms* sp = new SnapwellCkptParms();
            sp->get_ref("StartdCkptOrderInboundTransaction");
            sp->copyOrder(*p);
            sp->jobId = step->snapwellJobId;
            sp->ckptFile = startd::stepCkptPath(step);
            sp->stepLimit = step->limitState->ckptLimit;
            // The master reports to the execution daemon that ordered: this one.
            sp->requestingHost() = BvConfig::localHostName();
            if (BvMachine* master = orderMaster(step, sp))
                dprintfx(D_ALWAYS, "Send CkptOrder to Brev_master on %s for job step %s.\n", master->name().c_str(), sid);
            sp->rel_ref("StartdCkptOrderInboundTransaction");
        } else {
            // The step's own starter takes the checkpoint.
            orderStarter(step, p);
        }
        // The interval must not come due in the middle of this checkpoint; its end or a failed
        // start queues the step again.
        step->stopCkptInterval();
    }
    // Unlocked before the release, which may drop the last hold on the step that contains the
    // mutex.
    if (lock.owns_lock()) lock.unlock();
    release(step, "StartdCkptOrderInboundTransaction");
    p->rel_ref("StartdCkptOrderInboundTransaction");
}

// ---- 93 ------------------------------------------------------------------------------------------

void StartdCkptUpdateInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ CkptUpdate\n");
    StartdCkptUpdateData* u = new StartdCkptUpdateData();
    u->get_ref("StartdCkptUpdateInboundTransaction");
    if (receiveCkptData(stream, u) != 0) {
        status = 0;
        u->rel_ref("StartdCkptUpdateInboundTransaction");
        return;
    }
    status = 1;
    StartdStep* step = findStep(startdServicesOf(arg), u->stepId);
    // Nothing is sent back for an unknown step, even if the update was a request that expects a
    // response.
    if (!step) {
        u->rel_ref("StartdCkptUpdateInboundTransaction");
        return;
    }
    // From the step's starter (this machine) or the master of its launcher host.
    bool allowed = peer && (peerIsMachine(peer, BvConfig::localHostName()) ||
                            (!step->pexaHost.empty() && peerIsMachine(peer, step->pexaHost)));
    if (!allowed) {
        dprintfx(D_ALWAYS, "%s Checkpoint update from %s refused: not the step's starter or launcher host.\n",
                 u->stepId.c_str(), peer ? peer->name().c_str() : "an unknown machine");
    } else {
        {
            // The update changes step state, so it is applied under the lock. The answer is
            // written after the block, so a slow peer does not keep the step locked.
            std::lock_guard<std::mutex> g(step->statusLock);
            u->processData(step);
        }
        if (u->event == CkptUpdateData::EVENT_REQUEST) {
            dprintfx(D_ALWAYS, "%s Sending response (%d) for checkpoint request.\n", u->stepId.c_str(), u->response);
            stream.encode();
            int answer = u->response;
            status = stream.route(answer) && stream.endofrecord(TRUE);
        }
    }
    release(step, "StartdCkptUpdateInboundTransaction");
    u->rel_ref("StartdCkptUpdateInboundTransaction");
}

int StartdCkptUpdateData::requestCkpt(Step* s) { return static_cast<StartdStep*>(s)->can_checkpoint_with_preemption(4) ? 1 : 0; }

// The base class applies the start first; its result 1 ends the work here, with no timers touched
// and nothing forwarded.
int StartdCkptUpdateData::processCkptStart(Step* s) {
    auto* step = static_cast<StartdStep*>(s);
    int rc = CkptUpdateData::processCkptStart(step);
    if (rc == 1) return 1;
    // While the step is stopped, the checkpoint time limits are not started.
    if (step->stopped == 0) step->startCkptTimers();
    step->stopCkptInterval();
    // Just the primary node forwards the start, so a step on several nodes does not report it
    // several times.
    if (step->isPrimaryNode()) {
        CkptUpdateData* out = new CkptUpdateData();
        out->get_ref("StartdCkptUpdateData::processCkptStart");
        out->event = EVENT_STARTED;
        out->stepId = stepId;
        out->startTime = startTime;
        out->wallClockUsed = step->ignoreWallClock();
        forwardToSchedd(step, out);
        out->rel_ref("StartdCkptUpdateData::processCkptStart");
    }
    return rc;
}

int StartdCkptUpdateData::processCkptEnd(Step* s) {
    auto* step = static_cast<StartdStep*>(s);
    // This end is meant for the starter. The mark is cleared so that the relayed update does not
    // ask for a relay again, and the return comes before the step's state is touched: the
    // checkpoint still counts as running here.
    if (returnCode == RELAY_TO_STARTER) {
        returnCode = -1;
        step->unixStreamQueue()->enQueue(new CkptUpdateOutboundTransaction(this, BV_STARTD, BV_STARTER),
                                         localMachine());
        return 0;
    }
    int rc = CkptUpdateData::processCkptEnd(step);
    // Disarms the limits and puts the step's own values back before the next interval is queued;
    // that interval is twice the last one, up to the maximum.
    step->stopCkptTimers();
    step->checkpoint_done_with_preemption();
    step->startCkptInterval();
    if (step->isPrimaryNode()) step->monitorWallClock();
    if (event == EVENT_FAILED) ::sleep(1);
    forwardToSchedd(step, this);
    return rc;
}

// Clears the flag and queues the next interval, as after an undelivered order. The limit queues
// need no cleaning, because they are armed by a successful start.
int StartdCkptUpdateData::processCkptStartFail(Step* s) {
    auto* step = static_cast<StartdStep*>(s);
    step->checkpointing = 0;
    step->ckptStartTime = 0;
    step->startCkptInterval();
    forwardToSchedd(step, this);
    return 0;
}

// ---- the step's timers -----------------------------------------------------------------------------

void StartdStep::resetCkptLimit() {
    if (!stepVars() || !limitState) return;
    BvLimit& own = stepVars()->ckptTimeLimit;
    limitState->ckptLimit.resource = own.resource;
    limitState->ckptLimit.hard = own.hard;
    limitState->ckptLimit.soft = own.soft;
}

int StartdStep::startCkptTimers() {
    if (!services_ || !isPrimaryNode() || !limitState) return 0;
    svc().table.ckptQueues.startCkptTimers(this, (long)time(nullptr));
    const BvLimit& lim = limitState->ckptLimit;
    dprintfx(D_ALWAYS, "%s Timer for hard checkpoint time limit started, hard limit = %d.\n", stepId().c_str(),
             (int)lim.hard);
    // A soft deadline of 0 means that the soft limit was not below the hard one and was not
    // queued.
    if (limitState->ckptSoftDeadline > 0)
        dprintfx(D_ALWAYS, "%s Timer for soft checkpoint time limit started, soft limit = %d.\n", stepId().c_str(),
                 (int)lim.soft);
    return 0;
}

// The queues are emptied while the hard deadline still stands, since it gives the job its place
// there; only then are the deadline and the limits reset.
int StartdStep::stopCkptTimers() {
    if (!services_ || !isPrimaryNode() || !limitState) return 0;
    svc().table.ckptQueues.stopCkptTimers(this);
    dprintfx(D_FULLDEBUG, "Step %s removed from ckpt hard limit queue.\n", stepId().c_str());
    limitState->ckptHardDeadline = 0;
    resetCkptLimit();
    return 0;
}

namespace {
bool intervalStep(StartdStep* s) {
    return s->stepVars() && s->stepVars()->checkpoint == StepVars::CKPT_INTERVAL && s->isPrimaryNode() && s->job();
}
}  // namespace

// Each call moves on to the next longer interval, so it belongs after a checkpoint has ended or
// failed. To carry on with the current interval, use resumeCkptInterval.
int StartdStep::startCkptInterval() {
    if (!services_ || !intervalStep(this)) return 0;
    BvCluster* c = BvConfig::this_cluster;
    int min = c ? (int)c->intValue("MIN_CKPT_INTERVAL", 900) : 900;
    int max = c ? (int)c->intValue("MAX_CKPT_INTERVAL", 7200) : 7200;
    ckptInterval = startd::nextCkptInterval(ckptInterval, min, max);
    startd::CkptIntervalQueue& q = svc().table.ckptQueues.interval;
    // Taken out first: a step is queued once, in the place of its new time.
    q.dequeue(job());
    nextCkptTime = startd::ckptTimestamp((long)time(nullptr), ckptInterval);
    ckptIntervalLeft = ckptInterval;
    q.enqueue(job());
    dprintfx(D_ALWAYS, "Step %s added to ckpt interval queue, interval = %d.\n", stepId().c_str(), ckptInterval);
    return 0;
}

// ckptInterval is kept, so the next start doubles it and does not begin again at the minimum.
int StartdStep::stopCkptInterval() {
    if (!services_ || !intervalStep(this)) return 0;
    svc().table.ckptQueues.interval.dequeue(job());
    dprintfx(D_ALWAYS, "Step %s removed from ckpt interval queue.\n", stepId().c_str());
    return 0;
}

int StartdStep::suspendCkptInterval() {
    if (!services_ || !intervalStep(this) || nextCkptTime <= 0) return 0;
    svc().table.ckptQueues.interval.dequeue(job());
    // Keeps the time still to run: next time 5000 suspended at 4700 leaves 300, and a resume at
    // 6000 sets 6300. An overdue checkpoint leaves a negative rest, which the resume turns into
    // one due at once.
    ckptIntervalLeft = (int)((long long)nextCkptTime - (long long)time(nullptr));
    dprintfx(D_ALWAYS, "Ckpt interval timer suspended for step %s, interval left = %d.\n", stepId().c_str(),
             ckptIntervalLeft);
    return 0;
}

int StartdStep::resumeCkptInterval() {
    if (!services_ || !intervalStep(this) || nextCkptTime <= 0) return 0;
    startd::CkptIntervalQueue& q = svc().table.ckptQueues.interval;
    // Dequeued first, since the job may still be queued and its place depends on nextCkptTime,
    // which changes next.
    q.dequeue(job());
    nextCkptTime = startd::resumedCkptTime((long)time(nullptr), ckptIntervalLeft);
    q.enqueue(job());
    dprintfx(D_ALWAYS, "Ckpt interval timer resumed for step %s, interval left = %d.\n", stepId().c_str(),
             ckptIntervalLeft);
    return 0;
}

// ---- the interval queue ------------------------------------------------------------------------------

namespace startd {

static StartdStep* firstStepOf(void* job) {
    Job* j = static_cast<Job*>(job);
    return j ? dynamic_cast<StartdStep*>(j->firstStep()) : nullptr;
}

// Jobs due in the same second are told apart by step id, and a job without a step goes last.
int ckptIntervalCompare(void* a, void* b) {
    StartdStep* sa = firstStepOf(a);
    StartdStep* sb = firstStepOf(b);
    int ta = sa ? sa->nextCkptTime : INT_MAX, tb = sb ? sb->nextCkptTime : INT_MAX;
    if (ta != tb) return ta < tb ? -1 : 1;
    int c = std::strcmp(sa ? sa->stepId().c_str() : "", sb ? sb->stepId().c_str() : "");
    return c == 0 ? 0 : (c < 0 ? -1 : 1);
}

// The kind is read by the base class's process alone, which this queue overrides, so 0 has no
// effect.
CkptIntervalQueue::CkptIntervalQueue() : CkptLimitQueue(ckptIntervalCompare, 0) {}

int CkptIntervalQueue::get_timestamp(void* job) {
    StartdStep* s = firstStepOf(job);
    return s ? s->nextCkptTime : INT_MAX;
}

int CkptIntervalQueue::process(void* job) {
    StartdStep* step = firstStepOf(job);
    if (!step) {
        dequeue(job);
        return 0;
    }
    Job* j = static_cast<Job*>(job);
    j->get_ref("CkptIntervalQueue::process");
    {
        std::lock_guard<std::mutex> g(step->statusLock);
        // The entry is used up whether or not an order follows; the step comes back into the queue
        // through startCkptInterval.
        dequeue(job);
        dprintfx(D_ALWAYS, "Checkpoint interval occured for step %s.\n", step->stepId().c_str());
        if (step->checkpointing == 1) {
            dprintfx(D_ALWAYS, "Checkpoint interval for step %s is ignored, checkpoint is already in progress.\n",
                     step->stepId().c_str());
        } else {
            // The same marking as for an order from outside, but with no order limits to apply:
            // the step's own stand.
            step->checkpointing = 1;
            step->resetCkptLimit();
            StartdCkptParms* p = new StartdCkptParms();
            p->services = &step->svc();
            p->get_ref("CkptIntervalQueue::process");
            p->stepId() = string(step->stepId().c_str());
            p->ckptType = CkptParms::CKPT_AND_CONTINUE;
            orderStarter(step, p);
            p->rel_ref("CkptIntervalQueue::process");
        }
    }
    // Dropped outside the block, so the guard has unlocked the step's mutex before the job, and
    // the step with it, may go.
    j->rel_ref("CkptIntervalQueue::process");
    return 0;
}

}  // namespace startd
