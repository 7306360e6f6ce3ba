#include "schedd/SqCkpt.h"

#include <pwd.h>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "config/BvConfig.h"
#include "config/CkptOrders.h"
#include "core/Log.h"
#include "daemon/BvNetProcess.h"
#include "daemon/CkptTransactions.h"
#include "daemon/HierarchicalCommunique.h"
#include "daemon/JobQueue.h"
#include "daemon/MachineQueue.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/StepVars.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/SqDaemon.h"
#include "schedd/SqJobCommands.h"
#include "schedd/SqRemoteCkpt.h"
#include "thread/Thread.h"
#include "config/RemoteCmd.h"
#include "wire/RequestCredential.h"

namespace sqckpt {

Verdict decideCkptOrder(const OrderFacts& f) {
    Verdict v;
    const bool abort = f.type == CkptParms::CKPT_ABORT;
    auto refuse = [&](int set, int number) {
        // Refusals of an abort carry no text.
        if (!abort) {
            v.set = set;
            v.number = number;
        }
        return v;
    };
    if (!f.found) return refuse(6, 11);
    if (!abort) {
        if (f.replyPort != -1 || f.checkpointing == 1) {
            v.keepMarks = true;
            if (f.ckptOnVacate && f.cmdType == 3 && f.type == CkptParms::CKPT_AND_FLUSH && !f.flushMark) {
                v.setFlushMark = true;
                return v;
            }
            return refuse(6, 12);
        }
        v.markStep = true;
        if (f.ckptSetting == 2) {
            // Both checks are made; the coschedule one has the last word on the text.
            if (f.type == CkptParms::CKPT_AND_HOLD && f.coschedule) return refuse(6, 22);
            return refuse(6, 15);
        }
        if (f.type == CkptParms::CKPT_AND_HOLD && f.coschedule) return refuse(6, 22);
    } else if (f.checkpointing == 0) {
        return v;
    } else {
        // A refused abort leaves the running checkpoint's marks alone.
        v.keepMarks = true;
    }
    if (f.cmdType == 0) {
        if (!f.userValid) return refuse(1, 29);
        if (f.permission == 0) return refuse(6, 10);
        v.privileged = f.permission == 2;
    }
    if (!abort && f.state != 3) {
        if (f.ckptOnVacate && f.cmdType == 3 && f.type == CkptParms::CKPT_AND_FLUSH) {
            v.vacate = true;
            return v;
        }
        return refuse(6, 13);
    }
    if (!abort && f.ckptOnVacate) {
        if (f.cmdType == 3 && f.type == CkptParms::CKPT_AND_FLUSH)
            v.setFlushMark = true;
        else if (f.type == CkptParms::CKPT_AND_HOLD)
            v.setHoldMark = true;
    }
    v.accepted = true;
    v.keepMarks = true;
    return v;
}

}  // namespace sqckpt

namespace {

const char* kLabel = "virtual void ScheddCkptOrderInboundTransaction::do_command()";

bool trustedDaemon() {
    const brev::PeerIdentity& who = brev::requestIdentity();
    return who.known && BvNetProcess::isTrustedUid((long)who.uid);
}

// Whether the peer is one of the step's machines.
bool fromStepsMachine(ScheddStep* s, Machine* peer) {
    if (!peer || !s) return false;
    for (BvMachine* m : s->machines)
        if (m && peerIsMachine(peer, m->name())) return true;
    return false;
}

// Whether the update is the end of a checkpoint the step's vacate found under way, from a
// machine the step left then, while the step is on no machine.
bool lateEndFromLeftMachine(ScheddStep* s, Machine* peer, int event) {
    if (!peer || !s || !s->step || s->machineCount() != 0) return false;
    if (event != CkptUpdateData::EVENT_COMPLETED && event != CkptUpdateData::EVENT_FAILED &&
        event != CkptUpdateData::EVENT_START_FAILED)
        return false;
    for (const string& name : s->step->ckptLeftMachines)
        if (peerIsMachine(peer, name)) return true;
    return false;
}

}  // namespace

namespace {

const char* kProgram = "Brev_schedd";

// The reply to a requester of this cluster: the update as CkptUpdate (93) to the API queue of
// its host and port. 0 queued, -1 no machine record for the host (logged with `missing`).
int localReply(CkptUpdateData* u, const string& host, int port, const char* missing) {
    BvMachine* m = host.empty() ? nullptr : dynamic_cast<BvMachine*>(Machine::get_machine(host.c_str()));
    if (!m) {
        dprintfx(D_ALWAYS, missing, u->stepId.c_str(), host.c_str());
        return -1;
    }
    queueTransaction(m, "API", port, new CkptUpdateOutboundTransaction(u, BV_SCHEDD, BV_API_PROCESS, 3),
                     BV_SOCK_STREAM, 0);
    return 0;
}

// The reply to a requester in another cluster: back through the inbound scheduler daemon of
// this cluster that took the order.
int remoteReply(SqDaemon* d, CkptUpdateData* u, const RemoteCmdParms& route) {
    return sqckpt::sendRemoteCkptUpdate(d, u, route);
}

}  // namespace

void ScheddCkptParms::sendStartError(string& text) {
    dprintfx(D_ALWAYS, "%s Checkpoint start error for %s (port %d): %s", stepId().c_str(), requestingHost().c_str(),
             replyPort, text.c_str());
    if (replyPort < 0) return;
    CkptUpdateData* u = new CkptUpdateData();
    u->get_ref(__PRETTY_FUNCTION__);
    u->stepId = stepId();
    u->event = CkptUpdateData::EVENT_START_FAILED;
    u->message = text;
    // userOrder is the order's wait flag: whether a requester of another cluster waits.
    if (remoteParms() && userOrder == 1) {
        dprintfx(D_MUSTER, "(MUSTER) ScheddCkptParms::sendStartError: for remote ckpt command. sname = %s.\n",
                 remoteParms()->RemoteInboundSchedd.c_str());
        remoteReply(daemon, u, *remoteParms());
    } else {
        localReply(u, requestingHost(), replyPort,
                   "%s Unable to send checkpoint startup failure transaction to host %s, machine object not found.\n");
    }
    u->rel_ref(__PRETTY_FUNCTION__);
}

void SqDaemon::tellCkptAPI(ScheddStep* s) {
    SqStep* st = s->step;
    ScheddCkptParms* p = new ScheddCkptParms(0, this);
    p->get_ref(__PRETTY_FUNCTION__);
    p->stepId() = s->stepId;
    p->replyPort = st->ckptPort;
    p->requestingHost() = st->ckptHost;
    if (st->ckptRemoteParms) p->remoteParms(sqckpt::copyReplyRoute(*st->ckptRemoteParms));
    string text;
    dprintfToBuf(text, D_ALWAYS, 6, 17, "%s: Step %s terminated before checkpoint status could be determined.\n",
                 kProgram, s->stepId.c_str());
    p->sendStartError(text);
    // The requester has its one answer. The step is no longer checkpointing either: left
    // marked, it would refuse every later order as one already in progress.
    st->setCkptRemoteParms(nullptr);
    st->ckptPort = -1;
    st->checkpointing = 0;
    p->rel_ref(__PRETTY_FUNCTION__);
}

void ScheddCkptParms::runCkptOrder(void* parms) {
    auto* p = static_cast<ScheddCkptParms*>(parms);
    SqDaemon* d = p->daemon;
    ScheddStep* s = d ? d->findStep(p->stepId(), "ScheddCkptOrder") : nullptr;
    if (s) {
        s->Lock("static void ScheddCkptParms::runCkptOrder(void*)");
        if (s->step) p->startCkpt(s);
        s->UnLock("static void ScheddCkptParms::runCkptOrder(void*)");
        s->rel_stepRef("static void ScheddCkptParms::runCkptOrder(void*)");
    }
    p->rel_ref("ScheddCkptParms::runCkptOrder");
}

void ScheddCkptParms::startCkpt(ScheddStep* s) {
    SqStep* st = s->step;
    const char* sid = s->stepId.c_str();
    if (s->machineCount() == 0 || !s->machines[0]) {
        dprintfx(D_ALWAYS, "%s Unable to send checkpoint order transaction to start, step has no machines assigned.\n",
                 sid);
        // The requester would wait for an outcome that never comes: it is told.
        if (replyPort >= 0) {
            string text;
            dprintfToBuf(text, D_ALWAYS, "%s: Request to checkpoint job step %s failed because the job step has no machines assigned.\n",
                         kProgram, sid);
            sendStartError(text);
        }
        st->ckptPort = -1;
        st->checkpointing = 0;
        st->ckptType = 0;
        st->setCkptRemoteParms(nullptr);
        sqckpt::completePutOff(daemon, s);
        return;
    }
    nodeName = s->machines[0]->name();
    string machine = queueToFirstMachine(this, s);
    if (machine.empty()) {
        orderNotDelivered(s);
        return;
    }
    dprintfx(D_JOB, "%s Queuing checkpoint order to Startd on machine %s.\n", sid, machine.c_str());
    auto* hc = new HierarchicalCommunique(BV_SCHEDD, BV_STARTD, 0);
    const char* fn = "void ScheddCkptParms::startCkpt(Step*)";
    dprintfx(D_HIERARCHICAL, "H_ACCOUNTING: %s: Instantiated Hierachical Communique for step %s.\n", fn, sid);
    for (BvMachine* m : s->machines) {
        if (!m) continue;
        hc->destination(m->name());
        dprintfx(D_HIERARCHICAL, "H_ACCOUNTING: %s: Added destination machine %s for step %s.\n", fn,
                 m->name().c_str(), sid);
    }
    SqJobCommands::sendHierJobCmd(&daemon->services(), hc, s->stepId, transNumber(Trans::AcctCkptStart), nullptr, 0,
                                  1, nullptr);
    // The marks survive a restart of the daemon.
    if (st->checkpointing == 1 || st->ckptPort >= 0) daemon->storeStep(s, fn);
}

void ScheddCkptParms::orderNotDelivered(ScheddStep* s) {
    SqStep* st = s->step;
    // An abort that does not arrive leaves the running checkpoint to end on its own.
    if (ckptType == CKPT_ABORT) return;
    if (replyPort >= 0) {
        string text;
        dprintfToBuf(text, D_ALWAYS, 6, 14,
                     "%s: Request to checkpoint job step %s failed because the checkpoint order cannot be sent to the %s "
                     "on node %s.\n",
                     kProgram, stepId().c_str(), "Startd", nodeName.c_str());
        sendStartError(text);
        st->ckptPort = -1;
        st->holdAfterCkpt = 0;
        st->setCkptRemoteParms(nullptr);
    }
    // No checkpoint runs: a later order must not be refused as one in progress.
    st->checkpointing = 0;
    st->ckptType = 0;
    daemon->storeStep(s, "virtual void ScheddCkptParms::ckptOrderFailure()");
    sqckpt::completePutOff(daemon, s);
}

void ScheddCkptParms::ckptOrderFailure() {
    if (!daemon || ckptType == CKPT_ABORT) return;
    ScheddStep* s = daemon->findStep(stepId(), "ScheddCkptOrder");
    if (!s) return;
    const char* label = "virtual void ScheddCkptParms::ckptOrderFailure()";
    s->Lock(label);
    if (s->step) {
        if (cmdType == 3 && ckptType == CKPT_AND_FLUSH)
            daemon->vacateStep(s, nullptr);
        else
            orderNotDelivered(s);
    }
    s->UnLock(label);
    s->rel_stepRef(label);
}

void sqckpt::completePutOff(SqDaemon* d, ScheddStep* s) {
    SqStep* st = s->step;
    if (!d || !st || !st->completeAfterCkpt || st->ckptPort >= 0) return;
    st->completeAfterCkpt = 0;
    d->completeStep(s, st->completeAfterCkptState);
}

string ScheddCkptParms::queueToFirstMachine(ScheddCkptParms* p, ScheddStep* s) {
    BvMachine* m = s->machineCount() > 0 ? s->machines[0] : nullptr;
    int port = m ? HierarchicalCommunique::portOf(m->name(), BV_STARTD) : 0;
    if (!m || port <= 0) {
        dprintfx(D_ALWAYS, "%s No machine record or execution daemon port for the checkpoint order (%s); not sent.\n",
                 s->stepId.c_str(), p->typeName());
        return string("");
    }
    sealCkptParms(p);
    queueTransaction(m, "startd", port, new CkptOrderOutboundTransaction(p, BV_SCHEDD, BV_STARTD, 3), BV_SOCK_STREAM,
                     0);
    return m->name();
}

void ScheddCkptParms::abortForRemoval(ScheddStep* s) {
    ScheddCkptParms* p = new ScheddCkptParms();
    p->get_ref(__PRETTY_FUNCTION__);
    p->cmdType = 2;
    p->stepId() = s->stepId;
    p->ckptType = CKPT_ABORT;
    string machine = queueToFirstMachine(p, s);
    if (!machine.empty())
        dprintfx(D_JOB, "%s Queuing checkpoint abort order to Startd on machine %s.\n", s->stepId.c_str(),
                 machine.c_str());
    // Without a machine the order stays unsent and the step waits with its mark.
    s->step->removeAfterCkpt = 1;
    p->rel_ref(__PRETTY_FUNCTION__);
}

void ScheddCkptOrderInboundTransaction::do_command() {
    SqDaemon* d = SqDaemon::of(arg);
    ScheddCkptParms* p = new ScheddCkptParms(0, d);
    p->get_ref(kLabel);
    int unread = receiveCkptData(stream, p);
    dprintfx(D_TRANSACTION, "@@@ CkptOrder\n");
    if (unread) {
        status = 0;
        p->rel_ref(kLabel);
        return;
    }
    status = 1;
    // Privilege is this daemon's decision, never the order's; the requester is the machine
    // the order came from.
    p->adminFlag = 0;
    p->requestingHost() = peer ? peer->name() : string("");
    const char* sid = p->stepId().c_str();
    const char* prog = "Brev_schedd";
    sqckpt::OrderFacts f;
    f.cmdType = p->cmdType;
    f.type = p->ckptType;
    // An execution daemon's order only from a daemon of one of the step's machines.
    ScheddStep* s = d->findStep(p->stepId(), "ScheddCkptOrder");
    if (s && p->cmdType == 3 && !(trustedDaemon() && fromStepsMachine(s, peer))) {
        dprintfx(D_ALWAYS, "%s Checkpoint order of command type 3 from %s refused: not an execution daemon of the step.\n",
                 sid, peer ? peer->name().c_str() : "an unknown machine");
        s->rel_stepRef(kLabel);
        p->rel_ref(kLabel);
        return;
    }
    SqStep* st = s ? s->step : nullptr;
    f.found = st != nullptr;
    int savedPort = -1;
    std::string user = brev::requestIdentity().user;
    // An order of another cluster is carried here by this cluster's inbound scheduler daemon,
    // which mapped its owner to a user of this cluster: it acts for that user, not for the
    // daemon that carried it.
    if (p->remoteParms() && trustedDaemon()) user = std::string(p->user.c_str());
    if (st) {
        s->Lock(kLabel);
        savedPort = st->ckptPort;
        StepVars* sv = st->stepVars();
        f.state = st->state();
        f.checkpointing = st->checkpointing;
        f.replyPort = st->ckptPort;
        f.ckptSetting = sv ? sv->checkpoint : 2;
        f.coschedule = sv && (sv->flags & StepVars::SV_COSCHEDULE);
        // Bit 0x100 of the step variables: the step is checkpointed when it is vacated.
        f.ckptOnVacate = sv && (sv->flags & StepVars::SV_SNAPWELL);
        f.flushMark = st->vacateAfterCkpt != 0;
        f.userValid = !user.empty() && ::getpwnam(user.c_str()) != nullptr;
        bool owner = st->job() && user == std::string(st->job()->owner.c_str());
        f.permission = brev::isAdministrator(user) ? 2 : (owner ? 1 : 0);
    }
    sqckpt::Verdict v = sqckpt::decideCkptOrder(f);
    if (v.markStep) {
        st->ckptHost = peer ? peer->name() : string("");
        st->ckptPort = p->replyPort;
        st->ckptType = p->ckptType;
        st->checkpointing = 1;
        // An order from another cluster keeps its way back; one of this cluster drops the
        // record an earlier order may have left.
        st->setCkptRemoteParms(p->remoteParms() ? sqckpt::copyReplyRoute(*p->remoteParms()) : nullptr);
    }
    if (v.setFlushMark) st->vacateAfterCkpt = 1;
    if (v.setHoldMark) st->holdAfterCkpt = 1;
    if (v.privileged) p->adminFlag = 1;
    string text;
    switch (v.set * 100 + v.number) {
    case 611:
        dprintfx(D_ALWAYS, "Checkpoint order (%s): Step %s not found.\n", p->typeName(), sid);
        dprintfToBuf(text, D_ALWAYS, 6, 11, "%s: Request to checkpoint job step %s is ignored, job step not found.\n",
                     prog, sid);
        break;
    case 612:
        dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, checkpoint already in progess (port = %d, checkpointing = %d).\n",
                 sid, f.replyPort, f.checkpointing);
        dprintfToBuf(text, D_ALWAYS, 6, 12,
                     "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in progress.\n",
                     prog, sid);
        break;
    case 615:
        dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, step is not enabled for checkpointing.\n", sid);
        dprintfToBuf(text, D_ALWAYS, 6, 15,
                     "%s: Request to checkpoint job step %s is ignored because checkpointing is not enabled for the job "
                     "step.\n",
                     prog, sid);
        break;
    case 622:
        dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, checkpoint and hold is not supportted for a coschedule step.\n",
                 sid);
        dprintfToBuf(text, D_ALWAYS, 6, 22,
                     "%1$s: Request to checkpoint job step %2$s is ignored because the checkpoint and hold option is not "
                     "allowed for a coschedule step.\n",
                     prog, sid);
        break;
    case 129:
        dprintfx(D_ALWAYS, "%s User %s is not valid on this host.\n", sid, user.c_str());
        dprintfToBuf(text, D_ALWAYS, 1, 29, "%s: User %s is not valid on host %s.\n", prog, user.c_str(),
                     BvConfig::localHostName().c_str());
        break;
    case 610:
        dprintfx(D_ALWAYS, "%s User %s is not authorized to request checkpoint operation for this job.\n", sid,
                 user.c_str());
        dprintfToBuf(text, D_ALWAYS, 6, 10, "%s: User %s is not authorized to checkpoint the job.\n", prog,
                     user.c_str());
        break;
    case 613:
        dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, current state = %s.\n", sid, st->stateName());
        dprintfToBuf(text, D_ALWAYS, 6, 13,
                     "%s: Request to checkpoint job step %s is ignored because the job step is not running, current "
                     "state = %s.\n",
                     prog, sid, st->stateName());
        break;
    default:
        if (!f.found) dprintfx(D_ALWAYS, "Checkpoint order (%s): Step %s not found.\n", p->typeName(), sid);
        else if (p->ckptType == CkptParms::CKPT_ABORT && !f.checkpointing)
            dprintfx(D_ALWAYS, "%s Request to abort checkpoint is ignored, job step is not checkpointing.\n", sid);
        break;
    }
    if (v.vacate) d->vacateStep(s, nullptr);
    if (v.accepted) {
        if (p->ckptType == CkptParms::CKPT_AND_TERMINATE && f.state == 3) {
            char when[64];
            time_t now = time(nullptr);
            ctime_r(&now, when);
            string line;
            if (st->job() && st->job()->kind == 1)
                dprintfToBuf(line, D_ALWAYS, 20, 47, "The job step was cancelled by %s at: %s\n", user.c_str(), when);
            else
                line = string(user.c_str());
            st->messages(line);
        }
        dprintfx(D_FULLDEBUG, "%s Checkpoint order (%s) invoked by user = %s.\n", sid, p->typeName(), user.c_str());
        // The order thread waits for the step's lock, which this handler holds until it ends.
        p->get_ref("ScheddCkptParms::runCkptOrder");
        if (Thread::start(Thread::default_attrs, ScheddCkptParms::runCkptOrder, p, 1, "ScheddCkptParms::runCkptOrder") <
            0) {
            dprintfx(D_ALWAYS, "Cannot start new thread to process checkpoint order.\n");
            p->rel_ref("ScheddCkptParms::runCkptOrder");
            if (v.markStep) {
                st->checkpointing = 0;
                st->ckptPort = savedPort;
                st->ckptType = 0;
                st->setCkptRemoteParms(nullptr);
            }
        }
    }
    if (!text.empty()) p->sendStartError(text);
    if (st && !v.keepMarks) {
        st->checkpointing = 0;
        st->ckptPort = savedPort;
        st->ckptType = 0;
    }
    if (s) {
        if (st) s->UnLock(kLabel);
        s->rel_stepRef(kLabel);
    }
    p->rel_ref(kLabel);
}

// ---- 93 ------------------------------------------------------------------------------------------

namespace {

// The step variables' checkpointable bit: the after-checkpoint actions are taken only for such
// steps.
bool checkpointable(Step* step) {
    StepVars* sv = step->stepVars();
    return sv && (sv->flags & StepVars::SV_SNAPWELL);
}

}  // namespace

void ScheddCkptUpdateData::runProcessData() {
    if (!daemon) return;
    scheddStep = daemon->findStep(stepId, "ScheddCkptUpDate");
    if (!scheddStep) return;
    const char* label = "void ScheddCkptUpdateData::runProcessData()";
    scheddStep->Lock(label);
    if (Step* step = scheddStep->step) {
        if (event == EVENT_REQUEST) {
            // A request's answer is kept, and a granted one starts the checkpoint here.
            response = requestCkpt(step);
            processCkptStart(step);
        } else {
            processData(step);
        }
    }
    scheddStep->UnLock(label);
    scheddStep->rel_stepRef(label);
}

int ScheddCkptUpdateData::requestCkpt(Step* step) {
    const char* sid = stepId.c_str();
    string reason;
    StepVars* sv = step->stepVars();
    if (!sv || sv->checkpoint == 2) {
        string line;
        dprintfToBuf(line, D_ALWAYS,
                     "Request to checkpoint job step %s is ignored because checkpointing is not enabled for the job "
                     "step.\n",
                     sid);
        dprintfx(D_ALWAYS, "%s", line.c_str());
        reason += line;
    }
    if (step->checkpointing == 1) {
        string line;
        dprintfToBuf(line, D_ALWAYS, "Request to checkpoint job step %s is ignored because the job is checkpointing.\n",
                     sid);
        dprintfx(D_ALWAYS, "%s", line.c_str());
        reason += line;
    }
    if (reason.empty()) return 1;
    dprintfx(D_CKPT, "%s Request to checkpoint failed for the following reason: %s\n", sid, reason.c_str());
    return 0;
}

void ScheddCkptUpdateData::tellNegotiator() {
    if (daemon && daemon->services().queueToCm)
        daemon->services().queueToCm(new CkptUpdateOutboundTransaction(this, BV_SCHEDD, BV_NEGOTIATOR, 3));
}

int ScheddCkptUpdateData::processCkptStart(Step* step) {
    int rc = CkptUpdateData::processCkptStart(step);
    if (event == EVENT_REQUEST) {
        // A refused request has its answer (0) written back and goes no further.
        replyFlag = 1;
        if (response == 0) return 1;
        event = EVENT_STARTED;
    }
    // The central manager hears of a checkpoint once: from its start, or from the request
    // that was granted (the execution daemon then reports no separate start).
    tellNegotiator();
    if (step->ckptStartTime > 0 && daemon && scheddStep) daemon->storeStep(scheddStep, "ScheddCkptUpdateData::processCkptStart");
    return rc;
}

void ScheddCkptUpdateData::answerRequester(SqStep* st, const char* label) {
    if (st->ckptPort < 0) return;
    if (st->ckptRemoteParms) {
        dprintfx(D_MUSTER, "(MUSTER) %s: for remote ckpt command. sname = %s.\n", label,
                 st->ckptRemoteParms->RemoteInboundSchedd.c_str());
        remoteReply(daemon, this, *st->ckptRemoteParms);
        st->setCkptRemoteParms(nullptr);
    } else {
        localReply(this, st->ckptHost, st->ckptPort,
                   "%s Unable to send CkptUpdate transaction to host %s, machine object not found.\n");
    }
}

int ScheddCkptUpdateData::processCkptStartFail(Step* step) {
    auto* st = static_cast<SqStep*>(step);
    step->messages(message);
    answerRequester(st, "ScheddCkptUpdateData::processCkptStartFail");
    st->ckptPort = -1;
    st->checkpointing = 0;
    st->ckptType = 0;
    if (st->ckptStartTime != 0) {
        tellNegotiator();
        st->ckptStartTime = 0;
    }
    if (daemon && scheddStep) daemon->storeStep(scheddStep, "virtual int ScheddCkptUpdateData::processCkptStartFail(Step*)");
    if (!daemon || !scheddStep) return 0;
    if (checkpointable(step)) {
        st->holdAfterCkpt = 0;
        if (st->removeAfterCkpt) {
            st->removeAfterCkpt = 0;
            daemon->removeStep(scheddStep, nullptr);
            return 0;
        }
        if (st->vacateAfterCkpt) {
            daemon->vacateStep(scheddStep, nullptr);
            return 0;
        }
    }
    // Nobody waits any more: a completion put off for the requester is carried out.
    sqckpt::completePutOff(daemon, scheddStep);
    return 0;
}

int ScheddCkptUpdateData::processCkptEnd(Step* step) {
    auto* st = static_cast<SqStep*>(step);
    int rc = CkptUpdateData::processCkptEnd(step);
    int type = st->ckptType;
    StepVars* sv = step->stepVars();
    const bool restartMarkNew = returnCode == 0 && sv && !(sv->flags & StepVars::SV_RESTART);
    if (returnCode == 0 && sv) sv->flags |= StepVars::SV_RESTART;
    step->messages(message);
    if (type == CkptParms::CKPT_AND_HOLD && returnCode == 0) {
        // The user hold of a checkpoint-and-hold order: the hold bit of the flag word and
        // the hold time.
        st->flags |= 0x10;
        st->userHoldTime = (int)time(nullptr);
    }
    const char* fn = "virtual int ScheddCkptUpdateData::processCkptEnd(Step*)";
    if (st->ckptPort >= 0) {
        answerRequester(st, "ScheddCkptUpdateData::processCkptEnd");
        // The accounting checkpoint end down the tree of execution daemons.
        auto* hc = new HierarchicalCommunique(BV_SCHEDD, BV_STARTD, 0);
        dprintfx(D_HIERARCHICAL, "H_ACCOUNTING: %s: Instantiated Hierachical Communique for step %s.\n", fn,
                 stepId.c_str());
        if (scheddStep)
            for (BvMachine* m : scheddStep->machines) {
                if (!m) continue;
                hc->destination(m->name());
                dprintfx(D_HIERARCHICAL, "H_ACCOUNTING: %s: Added destination machine %s for step %s.\n", fn,
                         m->name().c_str(), stepId.c_str());
            }
        if (daemon)
            SqJobCommands::sendHierJobCmd(&daemon->services(), hc, stepId, transNumber(Trans::AcctCkptEnd), nullptr, 0,
                                          1, nullptr);
        else
            delete hc;
    }
    st->ckptPort = -1;
    st->ckptType = 0;
    if (!daemon || !scheddStep) {
        tellNegotiator();
        return rc;
    }
    daemon->storeStep(scheddStep, fn);
    // The step's variables are stored with its job, not with its state: the restart mark, new
    // here, is stored with them, or a restart of the daemon would start the step afresh.
    if (restartMarkNew && daemon->jobQueue && daemon->jobQueue->updateWhole(*st) < 0)
        dprintfx(D_ALWAYS, "%s: Cannot store the restart mark of step %s, errno = %d (%s)\n", fn, stepId.c_str(),
                 errno, std::strerror(errno));
    // The central manager hears of the end once it is stored: a daemon ended right after the
    // manager heard of it still has the step's hold and restart mark.
    tellNegotiator();
    if (checkpointable(step)) {
        // A terminate that came during the checkpoint removes the step now, whatever the job.
        if (st->removeAfterCkpt) {
            st->removeAfterCkpt = 0;
            daemon->removeStep(scheddStep, nullptr);
            return rc;
        }
        Job* job = step->job();
        if (st->vacateAfterCkpt && job && job->kind == Job::JOB_API &&
            (returnCode != 0 || type == CkptParms::CKPT_AND_CONTINUE)) {
            daemon->vacateStep(scheddStep, nullptr);
            return rc;
        }
    }
    sqckpt::completePutOff(daemon, scheddStep);
    return rc;
}

void ScheddCkptUpdateInboundTransaction::do_command() {
    SqDaemon* d = SqDaemon::of(arg);
    ScheddCkptUpdateData* u = new ScheddCkptUpdateData(d);
    u->get_ref("ScheddCkptUpdateInboundTransaction");
    if (receiveCkptData(stream, u) != 0) {
        status = 0;
        u->rel_ref("ScheddCkptUpdateInboundTransaction");
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ CkptUpdate\n");
    status = 1;
    ScheddStep* s = d->findStep(u->stepId, "ScheddCkptUpdateInboundTransaction");
    // Only the step's own execution daemons report its checkpoints.
    bool fromStep = s && s->step && fromStepsMachine(s, peer);
    if (s && s->step && !fromStep) {
        s->Lock("ScheddCkptUpdateInboundTransaction");
        if (lateEndFromLeftMachine(s, peer, u->event)) {
            // The one update that ends the checkpoint: later ones are refused again.
            fromStep = true;
            s->step->ckptLeftMachines.clear();
            dprintfx(D_CKPT, "%s Checkpoint end from %s taken after the step left it.\n", u->stepId.c_str(),
                     peer->name().c_str());
        }
        s->UnLock("ScheddCkptUpdateInboundTransaction");
    }
    if (s && s->step && !fromStep)
        dprintfx(D_ALWAYS, "%s Checkpoint update from %s refused: not an execution daemon of the step.\n",
                 u->stepId.c_str(), peer ? peer->name().c_str() : "an unknown machine");
    if (s) s->rel_stepRef("ScheddCkptUpdateInboundTransaction");
    if (fromStep) {
        dprintfx(D_MUSTER, "(MUSTER) ScheddCkptUpdateInbound::do_command: Returned from receive Data, call runProcessData.\n");
        u->runProcessData();
    }
    // A request is answered on the connection: granted (1), refused or not taken (0); its
    // sender waits for it.
    if (u->event == CkptUpdateData::EVENT_REQUEST || u->replyFlag) {
        stream.encode();
        int answer = fromStep ? u->response : 0;
        status = stream.route(answer) && stream.endofrecord(TRUE);
    }
    u->rel_ref("ScheddCkptUpdateInboundTransaction");
}
