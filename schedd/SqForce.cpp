// Forced state changes.
#include "schedd/SqForce.h"

#include <cstring>

#include "core/Log.h"
#include "model/Status.h"
#include "schedd/SqDaemon.h"
#include "thread/Thread.h"

namespace {
string forcedText(const char* state, BvMachine* m) {
    return string::format(
        "The Schedd daemon forced this job into %s state due to an internal communication error, "
        "attempting to communicate with startd on %s.\n",
        state, m ? m->name().c_str() : "");
}

struct RejectArgs {
    ScheddStep* step;
    BvMachine* machine;
    string* reason;
};

void started(const char* entry, int rc, const char* what) {
    if (rc >= 0)
        dprintfx(D_JOB, "%s: Thread TI-%d successfully started to %s step.\n", entry, rc, what);
    else if (rc != -99)
        dprintfx(D_ALWAYS, "%s: Cannot start thread to %s step, rc = %d.\n", entry, what, rc);
}
}  // namespace

void SqForce::forceStatus(ScheddStep* s, BvMachine* m, int code, const string& message) {
    s->Lock("forceStatus");
    int index = -1;
    for (int i = 0; i < (int)s->machines.size(); i++)
        if (s->machines[i] == m) index = i;
    Status* x = index >= 0 ? s->step->findStatus(m) : nullptr;
    if (x) {
        x->setMessage(message, Status::MSG_ERROR);
        if (index < (int)s->statuses.size()) s->statuses[index] = x;
        if (s->services) s->services->updateJobStatus(s, code, index);
    }
    s->UnLock("forceStatus");
}

void SqForce::forceIdleThread(void* step, void* machine) {
    auto* s = static_cast<ScheddStep*>(step);
    auto* m = static_cast<BvMachine*>(machine);
    forceStatus(s, m, Status::STATE_BACK_TO_IDLE, forcedText("idle", m));
    s->rel_stepRef("forceIdleThread");
}

void SqForce::forceRemoveThread(void* step, void* machine) {
    auto* s = static_cast<ScheddStep*>(step);
    auto* m = static_cast<BvMachine*>(machine);
    forceStatus(s, m, Status::STATE_REMOVED, forcedText("removed", m));
    s->rel_stepRef("forceRemoveThread");
}

void SqForce::forceRejectThread(int, char** argv) {
    auto* a = reinterpret_cast<RejectArgs*>(argv);
    ScheddStep* s = a->step;
    BvMachine* m = a->machine;
    string reason = *a->reason;
    delete a->reason;
    delete a;
    forceStatus(s, m, Status::STATE_REJECTED, "The Schedd daemon forced this step into reject state. " + reason);
    s->rel_stepRef("forceRejectThread");
}

void SqForce::forceIdle(ScheddStep* s, int index) {
    BvMachine* m = index >= 0 && index < (int)s->machines.size() ? s->machines[index] : nullptr;
    s->get_stepRef("forceIdle");
    int rc = Thread::start(Thread::default_attrs, forceIdleThread, s, m, 1, "forceIdleThread");
    started("forceIdle", rc, "vacate");
    if (rc < 0) s->rel_stepRef("forceIdle");
}

void SqForce::forceReject(ScheddStep* s, BvMachine* m, const string& reason) {
    auto* a = new RejectArgs{s, m, new string(reason)};
    s->get_stepRef("forceReject");
    int rc = Thread::start(Thread::default_attrs, forceRejectThread, 3, reinterpret_cast<char**>(a), 1,
                           "forceRejectThread");
    started("forceReject", rc, "reject");
    if (rc < 0) {
        delete a->reason;
        delete a;
        s->rel_stepRef("forceReject");
    }
}

void SqForce::forceRemove(ScheddStep* s, int index) {
    if (index < 0 || index >= (int)s->machines.size()) return;
    forceRemoveByMachine(s, s->machines[index]);
}

void SqForce::forceByState(ScheddStep* s, int index, BvMachine* m, const string& rejectReason) {
    switch (s->step->state()) {
    case Step::PENDING:
    case Step::STARTING: forceReject(s, m, rejectReason); break;
    case Step::RUNNING:
    case Step::COMPLETE_PENDING:
    case Step::REJECT_PENDING:
    case Step::VACATE_PENDING:
    case Step::PREEMPTED:
    case Step::PREEMPT_PENDING:
    case Step::RESUME_PENDING: forceIdle(s, index); break;
    case Step::REMOVE_PENDING: forceRemove(s, index); break;
    default: break;
    }
}

void SqForce::forceRemoveByMachine(ScheddStep* s, BvMachine* m) {
    Status* x = m ? s->step->findStatus(m) : nullptr;
    if (!x) {
        dprintfx(D_ALWAYS, "%s: Status requested for machine %s not allocated to step %s.\n",
                 "void SqDaemon::forceRemoveByMachine(ScheddStep*, BvMachine*)", m ? m->name().c_str() : "",
                 s->stepId.c_str());
        return;
    }
    if (x->state() == Status::STATE_REMOVED || x->state() == Status::STATE_COMPLETED) return;
    s->get_stepRef("forceRemove");
    int rc = Thread::start(Thread::default_attrs, forceRemoveThread, s, m, 1, "forceRemoveThread");
    started("forceRemove", rc, "remove");
    if (rc < 0) s->rel_stepRef("forceRemove");
}
