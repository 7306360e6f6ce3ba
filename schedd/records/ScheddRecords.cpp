/*
 * Keeps the scheduler daemon's records of jobs, steps and machines. SqJob and SqStep carry the
 * data, with SqJob writing extra fields for the job queue and reading them back through insert;
 * ScheddJob and ScheddStep wrap them with counts and locks while the daemon works on them. A
 * ScheddStep lists its step's machines and enters itself in the queue of each ScheddMachine whose
 * status code calls for it, and every queue entry holds a stepRef. Lists and counts have small
 * mutexes of their own, and a release that may delete a record is made after the list's mutex is
 * let go.
 */
#include "schedd/records/ScheddRecords.h"

#include <cstdlib>
#include <ctime>

#include "config/RemoteCmd.h"
#include "schedd/SqClusterAttribute.h"
#include "core/Log.h"
#include "model/FieldTable.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/TaskVars.h"
#include "wire/BvStream.h"
#include "daemon/MachineQueue.h"
#include "daemon/TransAction.h"
#include "schedd/SqApi.h"
#include "schedd/SqApiHeartbeat.h"

// ---------------------------------------------------------------- SqStep

SqStep::SqStep() : _execLock(1, 0, "executable lock") {
    // The daemon's steps answer fetch as every step does: their values are written from
    // their members.
    static const bool keeps = (Step::fields().keepsFetchOf<SqStep>(), true);
    (void)keeps;
}
SqStep::~SqStep() {
    // Setting null gives back the reference that setCkptRemoteParms took on the current
    // parameters.
    setCkptRemoteParms(nullptr);
    removeAllStepClusters();
}

void SqStep::setCkptRemoteParms(RemoteCmdParms* r) {
    // Setting the same object again leaves its count alone. Otherwise the new reference is taken
    // before the old one is given up, and null just clears the member.
    if (r == ckptRemoteParms) return;
    if (r) r->get_ref("SqStep::ckptRemoteParms");
    if (ckptRemoteParms) ckptRemoteParms->rel_ref("SqStep::ckptRemoteParms");
    ckptRemoteParms = r;
}

Step* SqStep::createSqStep() { return new SqStep(); }

void SqStep::removeDispatchData() {
    Step::removeDispatchData();
    // A dispatch time of 0 means not dispatched: dispatchTimeText shows it as UNKNOWN, and the
    // reports to the central manager carry the 0.
    dispatchTime = 0;
}

void SqStep::removeClusterDispatchData() {
    if (_stepClusters)
        for (StepCluster& sc : *_stepClusters)
            if (sc.attribute) sc.attribute->removeDispatchData();
}

// Local time in a fixed layout: 86400 in a UTC zone gives "Fri Jan 02 00:00:00 1970". If the
// conversion or the formatting fails, the plain number is returned instead, so the text is not
// empty.
std::string brev::dispatchTimeText(int t) {
    if (t == 0) return "UNKNOWN";
    time_t tt = t;
    struct tm tmv;
    char buf[64];
    if (!localtime_r(&tt, &tmv) || strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tmv) == 0)
        return std::to_string(t);
    return buf;
}

// ---------------------------------------------------------------- SqJob

SqJob::SqJob() {
    // The daemon's jobs answer fetch and decode as every job does (their own fields are written
    // by their encode): their values are written from their members, their fields read by the
    // job's table.
    static const bool keeps = (Job::fields().keepsFetchOf<SqJob>(), Job::fields().keepsDecodeOf<SqJob>(), true);
    (void)keeps;
}
SqJob::~SqJob() {}

Job* SqJob::createSqJob() { return new SqJob(); }

// Spool indexes start at 0, so the count is the highest index found in any task plus one: indexes
// 0, 2 and 2 give 3, gaps included. Starting from -1 makes a job without indexed tasks give 0.
int SqJob::executableCount() const {
    int highest = -1;
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = const_cast<SqJob*>(this)->getFirstJobStep(c); js;
         js = const_cast<SqJob*>(this)->getNextJobStep(c)) {
        Step* st = dynamic_cast<Step*>(js);
        if (!st) continue;
        UiList<Node>::cursor_t nc = nullptr;
        for (Node* n = st->nodes().next(nc); n; n = st->nodes().next(nc)) {
            UiList<Task>::cursor_t tc = nullptr;
            for (Task* t = n->tasks().next(tc); t; t = n->tasks().next(tc))
                if (t->taskVars() && t->taskVars()->spoolIndex > highest)
                    highest = t->taskVars()->spoolIndex;
        }
    }
    return highest + 1;
}

// Answers 1 at the first step that wants mail for more than errors. A step without step variables
// counts as NOTIFY_NEVER, so a job made only of such steps gives 0.
int SqJob::jobNotification() {
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = getFirstJobStep(c); js; js = getNextJobStep(c)) {
        StepVars* v = js->stepVars();
        int n = v ? v->notification : StepVars::NOTIFY_NEVER;
        if (n != StepVars::NOTIFY_ERROR && n != StepVars::NOTIFY_NEVER) return 1;
    }
    return 0;
}

int SqJob::encode(BvStream& s) {
    // The extra fields below go out only under the job queue's route word; for other receivers the
    // encoding ends with what Job::encode wrote.
    unsigned word = s.routeWord();
    if (!Job::encode(s)) return 0;
    if (word != BvStream::JobQueueRouteWord) return 1;
    // The job queue also keeps the daemon's own fields of the job: each its id and its
    // element, as the job's other fields are written.
    for (BV_Specification id : {BV_JOB_CLUSTER_FILE_FLAGS, BV_JOB_MOVESPOOL_STEP_COUNT, BV_JOB_QUEUE_KEY}) {
        // A job keyed by its own number has no key of its own to keep.
        if (id == BV_JOB_QUEUE_KEY && _cluster < 0) continue;
        // The flags travel as a 64-bit element because insert reads them back with to_int64; the
        // step count and the key are plain ints.
        Element* e = id == BV_JOB_CLUSTER_FILE_FLAGS     ? Element::allocate_int64(clusterFileFlags)
                     : id == BV_JOB_MOVESPOOL_STEP_COUNT ? Element::allocate_int(movespoolStepCount)
                                                         : Element::allocate_int(clusterNumber());
        // A failure here leaves the fields before it already in the stream, so a result of 0 means
        // the whole job record must be treated as not written.
        if (!routeElement(s, id, e)) {
            dprintfx(D_ALWAYS | D_PROCESS, "%s: Failed to route %s (%ld) in %s\n", dprintf_command(),
                     specification_name(id), (long)id, "virtual int SqJobStructure::encode(BvStream&)");
            return 0;
        }
    }
    return 1;
}

// Only a positive key is kept: 12 stays 12, while 0, -7 or a missing element become -1, the value
// for which encode leaves the key out. The element is disposed of here; other ids pass on, element
// included, to SqJobStructure::insert.
int SqJob::insert(BV_Specification id, Element* e) {
    if (id != BV_JOB_QUEUE_KEY) return SqJobStructure::insert(id, e);
    int v = -1;
    if (e) e->to_int(v);
    _cluster = v > 0 ? v : -1;
    disposeElement(e);
    return 1;
}

void SqJobStructure::incrementMoveSpoolStepCount() {
    movespoolStepCount++;
    dprintfx(D_FULLDEBUG, "%s: movespool_step_count = %d\n", "void SqJobStructure::incrementMoveSpoolStepCount()",
             movespoolStepCount);
}

// There is no floor: from 0 the count goes to -1, so each decrement must pair with an earlier
// increment.
void SqJobStructure::decrementMoveSpoolStepCount() {
    movespoolStepCount--;
    dprintfx(D_FULLDEBUG, "%s: movespool_step_count = %d\n", "void SqJobStructure::decrementMoveSpoolStepCount()",
             movespoolStepCount);
}

void SqStep::incrementMoveSpoolMachineCount() {
    movespoolMachineCount++;
    dprintfx(D_FULLDEBUG, "%s: movespool_machine_count = %d\n", "void SqStep::incrementMoveSpoolMachineCount()",
             movespoolMachineCount);
}

// As with the job's step count, nothing stops this at 0, so it must follow a matching increment.
void SqStep::decrementMoveSpoolMachineCount() {
    movespoolMachineCount--;
    dprintfx(D_FULLDEBUG, "%s: movespool_machine_count = %d\n", "void SqStep::decrementMoveSpoolMachineCount()",
             movespoolMachineCount);
}

// A missing element sets the field to 0 instead of keeping the old value. The two cases handled
// here dispose of the element themselves; in the default case that is left to Job::insert.
int SqJobStructure::insert(BV_Specification id, Element* e) {
    switch ((int)id) {
    case BV_JOB_CLUSTER_FILE_FLAGS: {
        long long v = 0;
        if (e) e->to_int64(v);
        clusterFileFlags = v;
        disposeElement(e);
        return 1;
    }
    case BV_JOB_MOVESPOOL_STEP_COUNT: {
        int v = 0;
        if (e) e->to_int(v);
        movespoolStepCount = v;
        disposeElement(e);
        return 1;
    }
    default: return Job::insert(id, e);
    }
}

// ---------------------------------------------------------------- ScheddMachine

ScheddMachine::ScheddMachine() {}
ScheddMachine::~ScheddMachine() {
    // Entries of the queue hold a stepRef each; the record gives them back.
    std::deque<ScheddStep*> q;
    {
        // The queue is swapped out under the lock and the references are given back afterwards,
        // because a release can be the last one and delete its step.
        std::lock_guard<std::mutex> g(_qLock);
        q.swap(_queue);
    }
    for (ScheddStep* s : q) s->rel_stepRef(__PRETTY_FUNCTION__);
}

Machine* ScheddMachine::allocateMachine() { return new ScheddMachine(); }

ScheddMachine* ScheddMachine::locate(Element* key) {
    if (!key) return nullptr;
    string name;
    key->to_string(name);
    Machine* found = Machine::find_machine(name.c_str(), 1);
    auto* m = dynamic_cast<ScheddMachine*>(found);
    // The lookup took a reference. A record of another machine type is not handed out, so its
    // reference is given back here; on success the reference goes to the caller, who must release
    // it.
    if (found && !m) found->rel_ref("find_machine");
    if (!m) dprintfx(D_ALWAYS, "ScheddMachine::locate: no machine record %s (%s).\n", name.c_str(), key->type_name());
    return m;
}

// Null comes back for a null key and also when the record is not a ScheddMachine; unlike locate,
// neither case is logged.
ScheddMachine* ScheddMachine::allocate(Element* key) {
    if (!key) return nullptr;
    string name;
    key->to_string(name);
    return dynamic_cast<ScheddMachine*>(Machine::get_machine(name));
}

void ScheddMachine::enqueueStep(ScheddStep* s) {
    // The reference is taken before the entry can be seen, so a dequeue in another thread cannot
    // release one that does not exist yet. Duplicates are not checked: queueing a step twice makes
    // two entries with two references.
    s->get_stepRef(__PRETTY_FUNCTION__);
    std::lock_guard<std::mutex> g(_qLock);
    _queue.push_back(s);
}

// Removes the first matching entry only, and does nothing when the step is not queued. The release
// may delete the step, so a caller that goes on using it needs a reference of its own.
void ScheddMachine::dequeueStep(ScheddStep* s) {
    bool found = false;
    {
        std::lock_guard<std::mutex> g(_qLock);
        for (auto it = _queue.begin(); it != _queue.end(); ++it)
            if (*it == s) {
                _queue.erase(it);
                found = true;
                break;
            }
    }
    if (found) s->rel_stepRef(__PRETTY_FUNCTION__);
}

int ScheddMachine::queuedSteps() {
    std::lock_guard<std::mutex> g(_qLock);
    return (int)_queue.size();
}

// Works on a copy whose entries hold their own references, so fn runs without the queue lock and
// may itself enqueue or dequeue steps. A step taken off the queue during the scan is still
// visited, and stays alive until its turn is over.
void ScheddMachine::scanQueuedSteps(void (*fn)(ScheddStep*)) {
    std::vector<ScheddStep*> copy;
    {
        std::lock_guard<std::mutex> g(_qLock);
        for (ScheddStep* s : _queue) {
            s->get_stepRef("ScheddMachine::scanQueuedSteps");
            copy.push_back(s);
        }
    }
    for (ScheddStep* s : copy) {
        fn(s);
        s->rel_stepRef("ScheddMachine::scanQueuedSteps");
    }
}

int ScheddMachine::encode(BvStream& s) {
    if (!BvMachine::encode(s)) return 0;
    // The daemon's own machine report (ScheddInfo) also carries its scheduler state and job counts,
    // which the resource manager keeps with the machine and the status command shows.
    if (routeTrans(s.routeWord()) != Trans::ScheddInfo) return 1;
    // The position in this array decides the id on the wire: scheddState goes out as 25170,
    // scheddRunning as 25171 and totalJobs, the eleventh, as 25180. Inserting or reordering a
    // figure shifts the ids of those after it.
    const int figures[] = {scheddState, scheddRunning, pending, starting, idle, unexpanded,
                           held, removed, removedPending, completed, totalJobs};
    int id = 25170;  // the scheduler figures' ids of the query answer (wire/QueryRecords.h)
    for (int v : figures) {
        Element* e = Element::allocate_int(v);
        int spec = id++;
        int ok = s.route(spec) && s.route(e);
        // The element is released before the result is tested, so a failed route does not leak it.
        e->deallocate();
        if (!ok) return 0;
    }
    return 1;
}

// ---------------------------------------------------------------- ScheddStep

std::atomic<int> ScheddStep::live{0};
// Records alive at this moment: the constructors raise the counts and the destructors lower them,
// atomically because no shared lock covers them.
std::atomic<int> ScheddJob::live{0};

ScheddStep::ScheddStep(SqStep* st) : step(st) {
    live++;
    if (step) stepId = step->id();
    // A step without machines keeps empty lists and enters no queue; createMachineList has to be
    // called once machines are assigned.
    if (!step || step->machineCount() == 0) return;
    createMachineList();
    // Rebuilds the queues from the states the step already has. With three machines at RUNNING,
    // IDLE and COMPLETED, only the first gets a queue entry and with it a stepRef; the other two
    // just keep their status.
    for (int i = 0; i < (int)machines.size(); i++) {
        Status* s = step->statusAt(i);
        if (s) enqueueStep(i, s->state());
    }
}

// Normally reached from rel_stepRef at 0, when no machine queue can still hold the step, since
// each entry has a reference. The saved task variables are owned here; of the job only a reference
// is given back, and the step itself is not deleted.
ScheddStep::~ScheddStep() {
    live--;
    for (TaskVars* v : savedTaskVars) delete v;
    if (job) job->rel_ref(__PRETTY_FUNCTION__);
}

int ScheddStep::get_stepRef(const char* label) {
    int n;
    {
        std::lock_guard<std::mutex> g(_refLock);
        n = ++_refs;
    }
    dprintfx(D_LOCKING, "%s: Step %s stepRef count incremented to %d.\n", label ? label : "",
             stepId.c_str(), n);
    return n;
}

int ScheddStep::rel_stepRef(const char* label) {
    int n;
    {
        // Logged while the reference is still held: once it is given up, another thread may
        // release the last one and delete the record.
        std::lock_guard<std::mutex> g(_refLock);
        n = --_refs;
        dprintfx(D_LOCKING, "%s: Step %s stepRef count decremented to %d.\n", label ? label : "",
                 stepId.c_str(), n);
    }
    // A negative count means a release without a matching get, after which the record may already
    // have been deleted; the daemon stops rather than go on with it.
    if (n < 0) {
        dprintfx(D_ALWAYS, "%s: Step %s stepRef count below zero.\n", label ? label : "", stepId.c_str());
        std::abort();
    }
    if (n == 0) {
        dprintfx(D_ALWAYS, "%s: Step %s stepRef count decremented to 0. ScheddStep deleted.\n",
                 label ? label : "", stepId.c_str());
        // Deleting comes after the guard's block has ended, because _refLock is a member and must
        // not be destroyed while held. From here on only the local n may be used.
        delete this;
    }
    return n;
}

int ScheddStep::refCount() const {
    std::lock_guard<std::mutex> g(_refLock);
    return _refs;
}

// The lock lives in the SqStep, not in this record. Without a step nothing is locked and the call
// still returns, and UnLock likewise does nothing, so pairs stay balanced as long as step does not
// change between them.
void ScheddStep::Lock(const char*) {
    if (!step) {
        dprintfx(D_LOCKING, "%s: Attempt to lock null Step exclusive at line %d\n",
                 "void ScheddStep::Lock(const char*)", __LINE__);
        return;
    }
    dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for write, value = %d\n",
             "void ScheddStep::Lock(const char*)", __LINE__, step->id().c_str(),
             step->stepLock().value());
    step->stepLock().p();
    dprintfx(D_LOCKING, "%s: Got Step write lock, value = %d\n", "void ScheddStep::Lock(const char*)",
             step->stepLock().value());
}

void ScheddStep::ShareLock(const char*) {
    if (!step) {
        dprintfx(D_LOCKING, "%s: Attempt to lock null Step shared at line %d\n",
                 __PRETTY_FUNCTION__, __LINE__);
        return;
    }
    step->stepLock().pr();
    dprintfx(D_LOCKING, "%s: Got Step read lock, value = %d\n", __PRETTY_FUNCTION__,
             step->stepLock().value());
}

void ScheddStep::UnLock(const char*) {
    if (!step) return;
    dprintfx(D_LOCKING, "%s: Releasing lock on Step %s , value = %d\n",
             __PRETTY_FUNCTION__, step->id().c_str(), step->stepLock().value());
    step->stepLock().v();
}

// Starts all per-machine lists afresh at one size, so that index i means the same machine in
// machines, statuses and machineFlags. Earlier flags and the rejecting machine's index are lost,
// and a slot may stay null if the step has no machine there.
void ScheddStep::createMachineList() {
    rejectMachineIndex = -1;
    int n = step ? step->machineCount() : 0;
    machineFlags.assign(n, 0);
    statuses.assign(n, nullptr);
    machines.assign(n, nullptr);
    for (int i = 0; i < n; i++) {
        machines[i] = step->machineAt(i);
        if (machines[i])
            dprintfx(D_ADAPTER | D_MACHINE, "createMachineList: Step %s on %s.\n", stepId.c_str(),
                     machines[i]->name().c_str());
    }
}

// Codes that put the step in a machine's step queue, and codes that only set the status.
static bool queuedCode(int x) {
    // A code found neither here nor in plainCode is ignored by enqueueStep, so a new state must be
    // added to one of the two to take effect.
    switch (x) {
    case Status::STATE_PENDING:
    case Status::STATE_READY:
    case Status::STATE_RUNNING:
    case Status::STATE_COMPLETE_PENDING:
    case Status::STATE_REJECT_PENDING:
    case Status::STATE_REMOVE_PENDING:
    case Status::STATE_CANCELED:
    case Status::STATE_VACATED:
    case Status::STATE_PREEMPTED:
    case Status::STATE_PREEMPT_PENDING:
    case Status::STATE_RESUME_PENDING:
        return true;
    default: return false;
    }
}
static bool plainCode(int x) {
    return x == Status::STATE_IDLE || x == Status::STATE_COMPLETED || x == Status::STATE_REMOVED;
}

// Returns the state the status ends up with, which is how a caller sees a refusal: an unlisted
// code on a RUNNING status returns RUNNING. For a machine that is not a ScheddMachine the status
// is set but no queue entry is made.
int ScheddStep::enqueueStep(BvMachine* m, Status* s, int x) {
    if (!s) return Status::STATE_NONE;
    if (plainCode(x)) {
        s->state((Status::state_code)x);
    } else if (queuedCode(x)) {
        s->state((Status::state_code)x);
        if (ScheddMachine* sm = dynamic_cast<ScheddMachine*>(m)) sm->enqueueStep(this);
    }
    return s->state();
}

void ScheddStep::dequeueStep(BvMachine* m, Status* s) {
    if (!m) return;
    if (ScheddMachine* sm = dynamic_cast<ScheddMachine*>(m)) sm->dequeueStep(this);
    if (s) s->state(Status::STATE_IDLE);
}

// Dequeuing first keeps the step from standing twice in the queue. It also passes through IDLE, so
// an unlisted code leaves the step idle and unqueued. The caller must hold a stepRef: the queue's
// may otherwise be the last, and the record would be gone before the enqueue.
void ScheddStep::requeueStep(BvMachine* m, Status* s, int x) {
    dequeueStep(m, s);
    enqueueStep(m, s, x);
}

int ScheddStep::enqueueStep(int index, int x) {
    BvMachine* m = (index >= 0 && index < (int)machines.size()) ? machines[index] : nullptr;
    if (!m) {
        dprintfx(D_ALWAYS, "enqueueStep: Unable to find machine object, index(%d) for non-idle step %s.\n",
                 index, stepId.c_str());
        return Status::STATE_NONE;
    }
    // The status is looked up by machine, not by index, so a machine that has since left the step
    // is noticed and refused with STATE_NONE.
    Status* s = step->findStatus(m);
    if (!s) {
        dprintfx(D_ALWAYS, "enqueueStep: Status requested for machine %s (index(%d) not allocated to step %s.\n",
                 m->name().c_str(), index, stepId.c_str());
        return Status::STATE_NONE;
    }
    return enqueueStep(m, s, x);
}

void ScheddStep::dequeueStep(int index) {
    BvMachine* m = (index >= 0 && index < (int)machines.size()) ? machines[index] : nullptr;
    if (!m) {
        dprintfx(D_ALWAYS, "dequeueStep: Unable to find machine object, index(%d) for step %s.\n", index,
                 stepId.c_str());
        return;
    }
    Status* s = step->findStatus(m);
    if (!s) {
        dprintfx(D_ALWAYS, "dequeueStep: Status requested for machine %s (index(%d) not allocated to step %s.\n",
                 m->name().c_str(), index, stepId.c_str());
        return;
    }
    dequeueStep(m, s);
}

// A bad index is logged by both halves and changes nothing. The need for a stepRef of the caller's
// own holds here as well.
void ScheddStep::requeueStep(int index, int x) {
    dequeueStep(index);
    enqueueStep(index, x);
}

void ScheddStep::enqueued(OutboundTransAction* t) {
    // The entry and its reference are made under one lock, so neither dequeued nor
    // purgeTransActions can release the transaction before the reference is counted.
    std::lock_guard<std::mutex> g(_txLock);
    _active.push_back(t);
    t->get_ref(nullptr);
}

void ScheddStep::dequeued(OutboundTransAction* t) {
    bool found = false;
    {
        std::lock_guard<std::mutex> g(_txLock);
        for (auto it = _active.begin(); it != _active.end(); ++it)
            if (*it == t) {
                _active.erase(it);
                found = true;
                break;
            }
    }
    // Only the call that removed the entry releases it. After purgeTransActions has taken the list
    // away nothing is found here, and the reference is not given back twice.
    if (found) t->rel_ref(nullptr);
}

void ScheddStep::purgeTransActions() {
    std::vector<OutboundTransAction*> local;
    {
        std::lock_guard<std::mutex> g(_txLock);
        // Emptying the list first lets purge run without _txLock, so a purge that calls back into
        // dequeued neither blocks on the lock nor finds its entry.
        local.swap(_active);
    }
    for (OutboundTransAction* t : local) {
        t->purge();
        t->rel_ref(nullptr);
    }
}

int ScheddStep::activeTransactionCount() {
    std::lock_guard<std::mutex> g(_txLock);
    return (int)_active.size();
}

// The first machine of the list is the primary one; null until createMachineList has filled the
// list.
BvMachine* ScheddStep::getPrimaryMachine() {
    return machines.empty() ? nullptr : machines[0];
}

void ScheddStep::initDispatchUsage(BvMachine* m, Status* s) {
    if (!s) return;
    DispatchUsage* d = new DispatchUsage();
    // The status and the machine's usage list share this one object, so figures written through
    // the status show up in the list. Without a step only the status has it.
    s->dispatchUsage(d);
    // The machine's usage list keeps the record: the mail, the history record and the fair
    // share read the step's usage there.
    if (step) step->findMachineUsage(m)->addDispatchUsage(d);
}

void ScheddStep::reattachDispatchUsage() {
    if (!step) return;
    for (int i = 0; i < step->machineCount(); i++) {
        Status* x = step->statusAt(i);
        BvMachine* m = step->machineAt(i);
        // Slots without a machine, a status or a usage record have nothing to join and are left as
        // they are.
        if (!x || !m || !x->dispatchUsage()) continue;
        // Both were written with the same figures; the list's record of the current dispatch
        // (its last) becomes the status's again.
        MachineUsage* mu = step->findMachineUsage(m);
        // With three dispatches in the list, the status gets the third. If the list is empty, the
        // status's own record is added to it; either way both point to one object again.
        if (DispatchUsage* last = mu->lastDispatch()) x->dispatchUsage(last);
        else mu->addDispatchUsage(x->dispatchUsage());
    }
}

// ---------------------------------------------------------------- ScheddJob

ScheddJob::ScheddJob(SqJob* j, ScheddServices* sv) : job(j), services(sv), _jobLock(1, 0, "Job lock") {
    live++;
    if (job) {
        jobId = job->id();
        stepCount = job->stepCount();
        // Held for the life of this record and given back at the end of the destructor.
        job->get_ref("ScheddJob::ScheddJob(SqJob*)");
        // Only a job of kind JOB_API gets a heartbeat; for the others the pointer is not set here,
        // and stopHeartbeat returns at once when it is null.
        if (job->kind == Job::JOB_API) {
            heartbeat = new HeartbeatTimer(this);
            heartbeat->update_interval(HeartbeatTimer::kFirstInterval);
        }
    }
}

void ScheddJob::stopHeartbeat() {
    if (!heartbeat) return;
    // The interval is set to 0 before the wait, so that the timer is told to stop first and the
    // wait then covers a round still in progress.
    heartbeat->update_interval(0);
    heartbeat->wait_till_inactive();
}

// The order matters: the timer has a pointer to this record and uses the API queue, so it is
// stopped and deleted before the queue goes. The job's reference is released last, because the
// host and port are read from the job.
ScheddJob::~ScheddJob() {
    live--;
    if (heartbeat) {
        stopHeartbeat();
        delete heartbeat;
        heartbeat = nullptr;
    }
    // The queue on which the heartbeat and the notifications reached the API process.
    if (job && job->kind == Job::JOB_API) {
        string host = SqApi::apiHost(job);
        if (auto* m = host.empty() ? nullptr : dynamic_cast<BvMachine*>(Machine::get_machine(host.c_str())))
            deleteQueue(m, "API", job->apiPort, BV_SOCK_STREAM);
    }
    if (job) job->rel_ref("ScheddJob::~ScheddJob()");
}

int ScheddJob::get_ref(const char*) {
    std::lock_guard<std::mutex> g(_refLock);
    return ++_refs;
}

int ScheddJob::rel_ref(const char* label) {
    int n;
    {
        std::lock_guard<std::mutex> g(_refLock);
        n = --_refs;
    }
    if (n < 0) {
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count below zero.\n", label ? label : "", jobId.c_str());
        std::abort();
    }
    // Tested on the local copy after the guard is gone, since deleting the record destroys
    // _refLock too.
    if (n == 0) delete this;
    return n;
}

int ScheddJob::display_ref() {
    std::lock_guard<std::mutex> g(_refLock);
    return _refs;
}

void ScheddJob::Lock(const char*) { _jobLock.p(); }
void ScheddJob::ShareLock(const char*) { _jobLock.pr(); }
void ScheddJob::UnLock(const char*) { _jobLock.v(); }

// Returns the steps still to complete: with a stepCount of 3, successive calls give 2, 1 and 0.
// Counting and subtracting under one lock means that only one of several threads finishing
// together sees the 0.
int ScheddJob::incrementCompletedCount() {
    std::lock_guard<std::mutex> g(_completedLock);
    return stepCount - ++_completed;
}

int ScheddJob::completedCount() {
    std::lock_guard<std::mutex> g(_completedLock);
    return _completed;
}

// Resets the count so that incrementCompletedCount starts over from all steps, and makes the
// present moment the job's submit time. The steps' own states are not touched.
void ScheddJob::restoreJobToIdle() {
    std::lock_guard<std::mutex> g(_completedLock);
    _completed = 0;
    if (job) job->submitTime = (int)time(nullptr);
}
