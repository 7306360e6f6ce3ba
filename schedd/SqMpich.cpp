/*
 * Starts a parallel step on its first machine and passes that machine's master port on to the
 * step's machines. An exec order is queued to machine 0, whose answer either lets the step go on
 * or has it vacated. When the master reports its port, the port is stored in the step and, once
 * every machine is ready, sent out on a thread of its own through a hierarchical communique; a
 * failed delivery comes back as a rejection of the step. A terminate request from the same machine
 * removes the step. The step's lock guards this shared state, and a step reference keeps it alive
 * wherever a lookup or a thread uses it.
 */
#include "schedd/SqMpich.h"

#include <cerrno>

#include "core/Log.h"
#include "daemon/HierarchicalCommunique.h"
#include "daemon/MachineQueue.h"
#include "model/Machine.h"
#include "model/StepVars.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/SqDaemon.h"
#include "thread/Thread.h"
#include "wire/StepOrders.h"

// The constructor of this static object installs the allocator during static initialization, so no
// start-up code has to call it.
static struct MasterPortHook {
    MasterPortHook() { HierMasterPort::_allocFcn = &ScheddMasterPort::allocScheddMasterPort; }
} masterPortHook;

// ---------------------------------------------------------------- 64

void InitiateExecOutboundTransaction::do_command() {
    string id = _step->stepId;
    BvStream& s = *stream;
    dprintfx(D_ALWAYS, "EXEC_START: Step %s transmitting to Startd.\n", id.c_str());
    s.encode();
    string sid = id;
    if (!s.route(sid) || !s.endofrecord(TRUE)) {
        status = 0;
        return;
    }
    s.decode();
    int answer = -1;
    // The status is good only if both the answer and the rest of its record were read. A failed
    // read leaves the initial -1 in answer, but status is then 0, so the test below does not take
    // it for a refusal.
    status = s.route(answer) && s.skiprecord();
    if (status && answer < 0 && _daemon) {
        dprintfx(D_ALWAYS, "EXEC_START: Step %s Startd unable to process exec start on %s. Vacating job step.\n",
                 id.c_str(), machineName().c_str());
        _step->Lock("InitiateExecOutboundTransaction::do_command");
        _daemon->vacateStep(_step, nullptr);
        _step->UnLock("InitiateExecOutboundTransaction::do_command");
    }
}

// True means only that the order was queued; the daemon's answer is handled later in do_command.
// The order goes to machine 0 alone, and a port of 0 or less counts as no port.
bool sendInitiateExec(ScheddStep* s, SqDaemon* d) {
    BvMachine* m = s->machineCount() > 0 ? s->machines[0] : nullptr;
    int port = m ? HierarchicalCommunique::portOf(m->name(), BV_STARTD) : 0;
    auto* order = new InitiateExecOutboundTransaction(s, 0, d);
    if (!m || port <= 0) {
        dprintfx(D_ALWAYS, "START_EXEC: Step %s cannot queue InitiateExecOutbound to %s.\n", s->stepId.c_str(),
                 m ? m->name().c_str() : "(no machine)");
        // No queue has taken the order, so dequeued() is called here by hand.
        order->dequeued();
        return false;
    }
    queueTransaction(m, "startd", port, order, BV_SOCK_STREAM, 0);
    return true;
}

void InitiateExecOutboundTransaction::cancel() {
    dprintfx(D_ALWAYS, "EXEC_START: Rejecting job step %s.\n", _step->stepId.c_str());
    // The machine rejects the step, on a thread of its own (the queue that cancels may be
    // called under the step's lock).
    ScheddStep* s = _step;
    // The thread gets copies of the step pointer and the index, not this transaction, which may be
    // gone by the time it runs.
    int i = _index;
    // Taken before the start, so that the step cannot vanish before the thread first touches it.
    // The thread drops it as its last act; if it could not be started, the line after the call
    // does.
    s->get_stepRef("purgeRejectThread");
    int rc = Thread::startFn(
        [s, i] {
            s->Lock("purgeRejectThread");
            // The index is checked again under the lock, because the step may have changed between
            // the cancel and this thread's turn.
            if (s->services && i >= 0 && i < s->machineCount()) s->services->purgeReject(s, i);
            s->UnLock("purgeRejectThread");
            s->rel_stepRef("purgeRejectThread");
        },
        "purgeRejectThread");
    if (rc < 0) s->rel_stepRef("purgeRejectThread");
}

// ---------------------------------------------------------------- the master port

void ScheddMasterPort::reportFailure() {
    SqDaemon* d = SqDaemon::of(owner());
    ScheddStep* s = d ? d->findStep(stepId, "ScheddMasterPort::reportFailure") : nullptr;
    if (!s) return;
    s->Lock("ScheddMasterPort::reportFailure");
    for (int i = 0; i < errorCount(); i++) {
        string m;
        int code = 0;
        // Codes with bit 0x20 set are passed over: 0x21 is skipped, 0x01 goes on to the rejection.
        if (!getErrorMachine(i, m, code) || (code & 0x20)) continue;
        dprintfx(D_ALWAYS, "H_SENDPORT: Master port of step %s could not be delivered to %s (%d).\n", stepId.c_str(),
                 m.c_str(), code);
        // rejectStep takes an index, so the machine's name is looked up in the step's own list,
        // with the lock held throughout.
        for (int k = 0; k < s->machineCount(); k++)
            if (s->machines[k] && s->machines[k]->nameCompare(m) == 0) {
                d->rejectStep(s, k);
                break;
            }
        break;
    }
    s->UnLock("ScheddMasterPort::reportFailure");
    s->rel_stepRef("ScheddMasterPort::reportFailure");
}

// May be called again and again: it returns without sending until every machine of the step has a
// status in the ready state. A machine without a status counts as not ready. The caller holds the
// step's lock, as the ready handler below does.
void SqDaemon::tryToSendMasterPort(ScheddStep* s) {
    const char* fn = "void SqDaemon::tryToSendMasterPort(ScheddStep*)";
    SqStep* st = s->step;
    dprintfx(D_JOB, "%s: Trying to send Master Port for step %s.\n", fn, s->stepId.c_str());
    if (!st) return;
    for (int i = 0; i < s->machineCount(); i++) {
        Status* x = st->findStatus(s->machines[i]);
        if (!x || x->state() != Status::STATE_READY) return;
    }
    // A step without machines passes the loop above untested, so the count is checked here, before
    // machines[0] is used for the host.
    if (st->stepType != Step::STEP_PARALLEL || s->machineCount() == 0) return;
    auto* hc = new HierarchicalCommunique(BV_SCHEDD, BV_STARTD, 1);
    dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: Instantiated Hierachical Communique for step %s.\n", fn, s->stepId.c_str());
    Vector<string> dest;
    for (int i = 0; i < s->machineCount(); i++) {
        dest.insert(s->machines[i]->name());
        dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: Added destination machine %s for step %s.\n", fn,
                 s->machines[i]->name().c_str(), s->stepId.c_str());
    }
    hc->destination(dest);
    dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: Instantiating Job Start Order for step %s.\n", fn, s->stepId.c_str());
    auto* mp = new ScheddMasterPort();
    // This function's own reference keeps the port object alive until the release after the thread
    // start, whatever the communique does with it meanwhile.
    mp->get_ref(fn);
    mp->stepId = s->stepId;
    mp->owner(this);
    mp->port = s->masterPort;
    // Host and port belong together: masterStep accepts a port only from machine 0.
    mp->host = s->machines[0]->name();
    dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: The step task instance count is %d.\n", s->stepId.c_str(),
             st->taskInstanceCount());
    hc->data(mp);
    hc->originator(localName());
    dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: HC originator is %s for step %s.\n", fn, localName().c_str(),
             s->stepId.c_str());
    int rc = Thread::start(Thread::default_attrs, HierarchicalCommunique::rootSend, hc, 0,
                           "HierarchicalCommunique::rootSend");
    mp->rel_ref(fn);
    // A started thread has taken over the communique, which must not be touched here any more;
    // only a failed start leaves it to be deleted.
    if (rc < 0) delete hc;
}

// ---------------------------------------------------------------- 164 and 166

namespace {
// The step of a request of its master starter, written-locked; null (logged) when the step is
// unknown or the request did not come from the step's first machine.
ScheddStep* masterStep(SqDaemon* d, const string& id, Machine* peer, const char* tag, const char* label) {
    // On success the caller gets the step both locked and referenced, and must undo both with the
    // same label. A null daemon is treated like an unknown step.
    ScheddStep* s = d ? d->findStep(id, label) : nullptr;
    if (!s) {
        dprintfx(D_ALWAYS, "%s: Invalid step %s.\n", tag, id.c_str());
        return nullptr;
    }
    s->Lock(label);
    BvMachine* first = s->machineCount() > 0 ? s->machines[0] : nullptr;
    if (!first || !peer || first->nameCompare(peer->name()) != 0) {
        dprintfx(D_ALWAYS, "%s: Request for step %s from %s refused: not the step's first machine.\n", tag, id.c_str(),
                 peer ? peer->name().c_str() : "an unknown machine");
        // Unlock comes before the release, since the step might not outlive its last reference.
        s->UnLock(label);
        s->rel_stepRef(label);
        return nullptr;
    }
    return s;
}
}  // namespace

void MpichReadyInboundTransaction::do_command() {
    stream.decode();
    brev::wire::MpichReady ready;
    if (!ready.decode(stream)) {
        // The number of fields read tells which one failed: 0 means the step id, anything more
        // means the port.
        dprintfx(D_ALWAYS, ready.fieldsRouted == 0 ? "MPICH_READY: Cannot receive step id.\n"
                                                   : "MPICH_READY: Cannot receive master port.\n");
        return;
    }
    const string& id = ready.stepId;
    int port = ready.port;
    dprintfx(D_JOB, "MPICH_READY: Received port %d for step %s.\n", port, id.c_str());
    const char* label = "virtual void MpichReadyInboundTransaction::do_command()";
    SqDaemon* d = SqDaemon::of(arg);
    ScheddStep* s = masterStep(d, id, peer, "MPICH_READY", label);
    if (!s) return;
    // Stored under the lock taken by masterStep and before the attempt to send. If some machine is
    // not ready yet, the port stays in the step for a later attempt.
    s->masterPort = port;
    d->tryToSendMasterPort(s);
    s->UnLock(label);
    s->rel_stepRef(label);
}

void MpichTerminateStepInboundTransaction::do_command() {
    stream.decode();
    brev::wire::MpichTerminate end;
    if (!end.decode(stream)) {
        dprintfx(D_ALWAYS, end.fieldsRouted == 0 ? "MPICH_TERMINATE: Cannot receive step id.\n"
                                                 : "MPICH_TERMINATE: Cannot receive Error Msg.\n");
        return;
    }
    const string& id = end.stepId;
    string message = end.message;
    dprintfx(D_JOB, "%s: Received MPICH terminate message %s\n", id.c_str(), message.c_str());
    const char* label = "virtual void MpichTerminateStepInboundTransaction::do_command()";
    SqDaemon* d = SqDaemon::of(arg);
    // A null daemon also gives a null step, so d needs no test of its own before removeStep.
    ScheddStep* s = masterStep(d, id, peer, "MPICH_TERMINATE", label);
    if (!s) return;
    // The message is attached before the removal starts, while the step is still locked and
    // referenced.
    if (s->step) s->step->messages(message);
    d->removeStep(s, nullptr);
    s->UnLock(label);
    s->rel_stepRef(label);
}
