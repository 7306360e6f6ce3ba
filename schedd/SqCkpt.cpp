#include "schedd/SqCkpt.h"

#include <pwd.h>
#include <ctime>

#include "config/BvConfig.h"
#include "config/CkptOrders.h"
#include "core/Log.h"
#include "daemon/BvNetProcess.h"
#include "daemon/CkptTransactions.h"
#include "daemon/HierarchicalCommunique.h"
#include "daemon/MachineQueue.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/StepVars.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/SqDaemon.h"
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

}  // namespace

void ScheddCkptParms::sendStartError(string& text) {
    dprintfx(D_ALWAYS, "%s Checkpoint start error for %s (port %d): %s", stepId().c_str(), requestingHost().c_str(),
             replyPort, text.c_str());
    if (replyPort < 0) return;
    // The requester of this cluster waits on its port for a start failure (93, event 4).
    BvMachine* m = requestingHost().empty() ? nullptr
                                            : dynamic_cast<BvMachine*>(Machine::get_machine(requestingHost().c_str()));
    if (!m) {
        dprintfx(D_ALWAYS, "%s Unable to send checkpoint startup failure transaction to host %s, machine object not found.\n",
                 stepId().c_str(), requestingHost().c_str());
        return;
    }
    CkptUpdateData* u = new CkptUpdateData();
    u->stepId = stepId();
    u->event = CkptUpdateData::EVENT_START_FAILED;
    u->message = text;
    queueTransaction(m, "API", replyPort, new CkptUpdateOutboundTransaction(u, BV_SCHEDD, BV_API_PROCESS, 3),
                     BV_SOCK_STREAM, 0);
}

void SqDaemon::tellCkptAPI(ScheddStep* s) {
    SqStep* st = s->step;
    ScheddCkptParms* p = new ScheddCkptParms();
    p->get_ref(__PRETTY_FUNCTION__);
    p->stepId() = s->stepId;
    p->replyPort = st->ckptPort;
    p->requestingHost() = st->ckptHost;
    string text;
    dprintfToBuf(text, D_ALWAYS, 6, 17, "%s: Step %s terminated before checkpoint status could be determined.\n",
                 "Brev_schedd", s->stepId.c_str());
    p->sendStartError(text);
    // The requester has its one answer; the checkpoint's own marks stay.
    st->ckptPort = -1;
    p->rel_ref(__PRETTY_FUNCTION__);
}

void ScheddCkptParms::runCkptOrder(ScheddCkptParms* p, SqDaemon* d) {
    ScheddStep* s = d->findStep(p->stepId(), "ScheddCkptParms::runCkptOrder");
    if (s) {
        s->Lock("ScheddCkptParms::runCkptOrder");
        queueToFirstMachine(p, s);
        s->UnLock("ScheddCkptParms::runCkptOrder");
        s->rel_stepRef("ScheddCkptParms::runCkptOrder");
    }
    p->rel_ref("ScheddCkptParms::runCkptOrder");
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
    ScheddCkptParms* p = new ScheddCkptParms();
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
        f.flushMark = st->ckptOrderKind5 != 0;
        f.userValid = !user.empty() && ::getpwnam(user.c_str()) != nullptr;
        bool owner = st->job() && user == std::string(st->job()->owner.c_str());
        f.permission = brev::isAdministrator(user) ? 2 : (owner ? 1 : 0);
    }
    sqckpt::Verdict v = sqckpt::decideCkptOrder(f);
    if (v.markStep) {
        st->ckptHost = peer ? peer->name() : string("");
        st->ckptPort = p->replyPort;
        st->ckptOrderType = p->ckptType;
        st->checkpointing = 1;
    }
    if (v.setFlushMark) st->ckptOrderKind5 = 1;
    if (v.setHoldMark) st->ckptOrderKind3 = 1;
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
        // This handler holds the step's lock already: the order goes to the first machine's
        // queue from here (runCkptOrder, which takes the lock itself, would wait for it forever).
        ScheddCkptParms::queueToFirstMachine(p, s);
    }
    if (!text.empty()) p->sendStartError(text);
    if (st && !v.keepMarks) {
        st->checkpointing = 0;
        st->ckptPort = savedPort;
        st->ckptOrderType = 0;
    }
    if (s) {
        if (st) s->UnLock(kLabel);
        s->rel_stepRef(kLabel);
    }
    p->rel_ref(kLabel);
}

// ---- 93 ------------------------------------------------------------------------------------------

int ScheddCkptUpdateData::processCkptStart(Step* step) { return CkptUpdateData::processCkptStart(step); }

int ScheddCkptUpdateData::processCkptEnd(Step* step) {
    int rc = CkptUpdateData::processCkptEnd(step);
    step->ckptPort = -1;
    step->ckptOrderType = 0;
    return rc;
}

int ScheddCkptUpdateData::processCkptStartFail(Step* step) {
    int rc = CkptUpdateData::processCkptStartFail(step);
    step->ckptPort = -1;
    step->ckptOrderType = 0;
    return rc;
}

void ScheddCkptUpdateInboundTransaction::do_command() {
    SqDaemon* d = SqDaemon::of(arg);
    ScheddCkptUpdateData* u = new ScheddCkptUpdateData();
    u->get_ref("ScheddCkptUpdateInboundTransaction");
    if (receiveCkptData(stream, u) != 0) {
        status = 0;
        u->rel_ref("ScheddCkptUpdateInboundTransaction");
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ CkptUpdate\n");
    status = 1;
    ScheddStep* s = d->findStep(u->stepId, "ScheddCkptUpdateInboundTransaction");
    if (s && s->step) {
        // Only the step's own execution daemons report its checkpoints.
        if (!fromStepsMachine(s, peer)) {
            dprintfx(D_ALWAYS, "%s Checkpoint update from %s refused: not an execution daemon of the step.\n",
                     u->stepId.c_str(), peer ? peer->name().c_str() : "an unknown machine");
        } else {
            s->Lock("ScheddCkptUpdateInboundTransaction");
            u->processData(s->step);
            // A removal waited for this checkpoint to stop: it goes ahead now.
            if (s->step->removeAfterCkpt &&
                (u->event == CkptUpdateData::EVENT_COMPLETED || u->event == CkptUpdateData::EVENT_START_FAILED)) {
                s->step->removeAfterCkpt = 0;
                d->removeStep(s, nullptr);
            }
            s->UnLock("ScheddCkptUpdateInboundTransaction");
        }
    }
    if (s) s->rel_stepRef("ScheddCkptUpdateInboundTransaction");
    u->rel_ref("ScheddCkptUpdateInboundTransaction");
}
