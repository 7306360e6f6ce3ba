// The status collection of a step up the tree of execution daemons: this machine's status and
// its children's lists are merged into one list, which goes to the parent (or, at the top, to
// the scheduler daemon) once this machine and every child have been counted.
#include "startd/tree/HierStatus.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "config/BvConfig.h"
#include "daemon/BvNetProcess.h"
#include "daemon/HierarchicalCommunique.h"
#include "daemon/MachineQueue.h"
#include "model/Job.h"
#include "startd/tree/HierTransactions.h"
#include "startd/StartdServices.h"
#include "startd/steps/StartdJobControl.h"
#include "startd/StartdLog.h"
#include "startd/steps/StartdStep.h"
#include "startd/steps/StarterTable.h"
#include "startd/steps/StepRules.h"
#include "startd/steps/StepTransactions.h"
#include "thread/Thread.h"

using namespace startd;

namespace {

// An open status collection holds one such reference, taken by openCollection and given back by
// sendHierarchicalStatus or cleanHierarchicalStatus. sendUpTree takes another for the length of
// its call.
void takeJobRef(StartdStep& s) {
    if (Job* j = s.job()) {
        int n = j->get_ref("StartdStep hierarchical collection");
        dprintfx(D_REFCOUNT, "%s: Step %s reference count incremented to %d\n", "StartdStep::collection", s.stepId().c_str(), n);
    } else {
        dprintfx(D_REFCOUNT, "%s: Attempt to get a reference on a NULL step or a step with a NULL job at line %d\n",
                 "StartdStep::collection", __LINE__);
    }
}

// Last use of the step in the caller's hands: the reference may have been the step's last
// but the caller's own.
void releaseJobRef(StartdStep& s) {
    if (Job* j = s.job()) {
        // The count is worked out before the release, since the job may not be there to ask
        // afterwards.
        dprintfx(D_REFCOUNT, "%s: Step %s reference count decremented to %d\n", "StartdStep::collection",
                 s.stepId().c_str(), j->display_ref() - 1);
        j->rel_ref("StartdStep hierarchical collection");
    } else {
        dprintfx(D_REFCOUNT, "%s: Attempt to release a reference on a NULL step or a step with a NULL job at line %d\n",
                 "StartdStep::collection", __LINE__);
    }
}

// Record 27 of the step's status file; false when it could not be written.
bool saveHierStatus(StartdStep& s, int code) {
    // A step without a status file has nothing to record, which counts as success.
    if (!s.statusFile) return true;
    if (s.statusFile->save(StatusFile::HIER_STATUS, code) == 0) return true;
    dprintfx(D_ALWAYS, "%s: Failed to write Hierarchcial Status to Status file for step (%s).\n",
             "StartdStep::hierStatus", s.stepId().c_str());
    return false;
}

// Opens a collection with the code of its first status; false when record 27 failed.
bool openCollection(StartdStep& s, int code) {
    s.hierStatus = code;
    takeJobRef(s);
    bool saved = saveHierStatus(s, code);
    // Failed children are counted in advance, as they will not report. From the resting -1, two
    // failed children give 1; with childCount 3, this machine and the remaining child then bring
    // it to 3.
    s.statusReportCount += (int)s.failedChildren.size();
    return saved;
}

bool listed(const std::vector<string>& names, const string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// The entry of `m` in a step's list (made with an empty status when new; at the front or end).
Status* hierEntry(HierList& list, BvMachine& m, bool front) {
    // The machine is looked up by its address, so the same record has to be passed for an entry to
    // be found again. The result is never null and stays with the list: callers write into it and
    // do not free it.
    HierList::cursor_t c = nullptr;
    HierList::AttributedAssociation* a = list.find(&m, c) ? c->elem : nullptr;
    if (!a) a = front ? list.insert_first(m, nullptr, c) : list.insert_last(m, c);
    if (!a->attribute) {
        a->attribute = new Status();
        a->attribute->get_ref("StartdStep hierarchical entry");
    }
    return a->attribute;
}


bool StartdStep::newStatusUpdate(const string& name) const { return !listed(statusReportedChildren, name); }

// Only the first childCount names are direct children; those after them belong further down. With
// childCount 2 and the list A, B, C, a message from C gives false, and so does a null peer.
bool StartdStep::isDirectChild(Machine* peer) const {
    int n = std::min(childCount, (int)allChildrenList.size());
    for (int i = 0; i < n; ++i)
        if (peer && peerIsMachine(peer, allChildrenList[i])) return true;
    return false;
}

// The caller holds childrenStatusLock. The local entry goes to the front of the list because a
// receiving parent checks just the first entry of what it is sent. A repeated report refreshes the
// entry without being counted twice.
void StartdStep::updateHierarchicalStatus(Status& s) {
    HierLinks& L = hierLinks();
    BvMachine* me = L.localMachine();
    if (!me) return;
    *hierEntry(hierStatusList, *me, true) = s;
    if (hierStatus == Status::STATE_NONE) openCollection(*this, s.state());
    // Set before the check for a repeat, so a repeated status report also restarts the stall
    // timer, unlike a repeated accounting report.
    lastStatusUpdate = L.now();
    if (!newStatusUpdate(me->name())) {
        dprintfx(D_JOB,
                 "H_STATUS_UPDATE: Status update from local node is received. But status is already updated from local node .\n");
    } else {
        ++statusReportCount;
        addReportedChild(me->name());
    }
    std::string id = stepId();
    if (L.shuttingDown()) {
        dprintfx(D_HIERARCHICAL, "H_STATUS_UPDATE: Status update received from local node for step %s during shutdown.\n",
                 id.c_str());
        // At shutdown the children are not waited for: what has been collected goes straight to
        // the scheduler daemon, past the parent.
        sendHierarchicalStatus(true);
    } else if (statusReportCount == childCount) {
        dprintfx(D_HIERARCHICAL,
                 "H_STATUS_UPDATE: Status update received from local node  and from all children for step %s.\n", id.c_str());
        sendHierarchicalStatus(false);
    } else {
        dprintfx(D_HIERARCHICAL,
                 "H_STATUS_UPDATE: Status update received from local node for step %s. But not yet from all children.\n",
                 id.c_str());
    }
}

// Merges a child's list and counts it as one report under the reporter's name. The result is 0
// when record 27 could not be written on opening the collection, but the merge and the count go on
// regardless. The caller holds childrenStatusLock.
int StartdStep::mergeChildStatus(HierList& list, const string& reporter) {
    int saved = 1;
    HierList::cursor_t c = nullptr;
    while (HierList::AttributedAssociation* a = list.next(c)) {
        if (!a->object) continue;
        dprintfx(D_HIERARCHICAL, "H_STATUS_RECEIVE:The Status recieved from the machine (%s) is (%s).\n",
                 a->object->name().c_str(), a->attribute ? a->attribute->stateName() : "NULL");
        // New entries go to the end, which leaves this machine's own status at the head.
        Status* entry = hierEntry(hierStatusList, *a->object, false);
        if (!a->attribute) continue;
        Status::update(entry, a->attribute);
        // The first entry that carries a status opens the collection with its state; the ones
        // after it find it open.
        if (hierStatus == Status::STATE_NONE && !openCollection(*this, a->attribute->state())) saved = 0;
    }
    lastStatusUpdate = hierLinks().now();
    if (!newStatusUpdate(reporter)) {
        dprintfx(D_ALWAYS, "H_STATUS_RECEIVE: Status update is received form a child (%s) again.\n", reporter.c_str());
        return saved;
    }
    ++statusReportCount;
    addReportedChild(reporter);
    if (statusReportCount == childCount) {
        dprintfx(D_HIERARCHICAL, "H_STATUS_RECEIVE: Status updates from all children are received.\n");
        sendHierarchicalStatus(false);
    } else {
        dprintfx(D_HIERARCHICAL, "H_STATUS_RECEIVE: Status update from all children is not received yet.\n");
    }
    return saved;
}

// Sends the list to the parent, or to the scheduler daemon when this is the top of the tree or
// `forced` is set, and then closes the collection. With no collection open it does nothing, so no
// job reference is released that was not taken.
void StartdStep::sendHierarchicalStatus(bool forced) {
    HierLinks& L = hierLinks();
    std::string id = stepId();
    if (hierStatus == Status::STATE_NONE) {
        dprintfx(D_JOB, "H_STATUS_SEND: Step %s NO Status is collected.\n", id.c_str());
        return;
    }
    string schedd = job() ? job()->scheddHost : string("");
    auto* tx = new HierarchicalStatusOutboundTransaction(id, schedd, dispatchTime);
    tx->get_ref("void StartdStep::sendHierarchicalStatus(Boolean)");
    BvMachine* me = L.localMachine();
    // The step leaves the starter table only once its own end has been counted here, not when just
    // the children have reported. The test reads the reported names, so it must come before they
    // are cleared. stepRemoved makes the transaction's destructor lower the shutdown count, which
    // keeps the shutdown waiting for this report.
    if (!(stepFlags & SF_TERMINATED_STEP) && isTerminated() && me && !newStatusUpdate(me->name())) {
        L.removeEntry(this);
        tx->stepRemoved = 1;
    }
    if (stepFlags & SF_TERMINATED_LISTED) L.removeHicEntry(this);
    HierList::cursor_t c = nullptr;
    while (HierList::AttributedAssociation* a = hierStatusList.next(c))
        if (a->attribute) tx->appendStatus(*a->object, *a->attribute);
    if (treeLevel != 0 && !forced) {
        if (parentName.empty()) {
            dprintfx(D_ALWAYS, "H_STATUS_SEND: The parent node is NOT assigned.\n");
        } else {
            dprintfx(D_JOB, "H_STATUS_SEND: Status update to parent Startd at (%s).\n", parentName.c_str());
            if (!L.queue(parentName, false, tx))
                dprintfx(D_ALWAYS, "H_STATUS_SEND: Step %s unable to queue Hierarchical Status to %s.\n", id.c_str(),
                         parentName.c_str());
        }
    } else {
        dprintfx(D_JOB, "H_STATUS_SEND: Status update to schedd (%s) .\n", schedd.c_str());
        if (!L.queue(schedd, true, tx))
            dprintfx(D_ALWAYS, "H_STATUS_SEND: Step %s unable to queue Hierarchical Status to %s.\n", id.c_str(),
                     schedd.c_str());
    }
    tx->rel_ref("void StartdStep::sendHierarchicalStatus(Boolean)");
    resetHierarchicalStatus();
    // resetHierarchicalStatus leaves the entries alone, since cleanHierarchicalStatus needs them
    // kept, so they are destroyed here.
    hierStatusList.destroyAll();
    clearReportedChildren();
    // Must stay the last step: the tables may have dropped their references above, and this one
    // kept the step for the lines between.
    releaseJobRef(*this);
}

// Puts the counters and record 27 back to "no collection". The entries, the reported names and the
// job reference are left for the caller to deal with.
void StartdStep::resetHierarchicalStatus() {
    statusReportCount = -1;
    hierStatus = Status::STATE_NONE;
    awaitedState = Status::STATE_NONE;
    lastStatusUpdate = 0;
    verifyPending = 0;
    saveHierStatus(*this, Status::STATE_NONE);
}

void StartdStep::cleanHierarchicalStatus() {
    failedChildren.clear();
    // Without an open collection there is no job reference to give back.
    if (hierStatus == Status::STATE_NONE) return;
    // The entries collected so far stay: the next collection merges into them and sends them.
    resetHierarchicalStatus();
    clearReportedChildren();
    releaseJobRef(*this);
}

void StartdStep::anyChildrenFailed(const std::vector<string>* failed) {
    if (!failed || failed->empty()) {
        dprintfx(D_JOB, "%s: Failure node list is empty.\n", "void StartdStep::anyChildrenFailed(const Vector<string>*)");
        return;
    }
    // The direct children are the first childCount names of the list (never past its end).
    int n = std::min(childCount, (int)allChildrenList.size());
    for (int i = 0; i < n; ++i) {
        const string name = allChildrenList[i];
        // Skipping names already known to have failed keeps a child from being counted twice when
        // it is named in several calls.
        if (!listed(*failed, name) || listed(failedChildren, name)) continue;
        failedChildren.push_back(name);
        dprintfx(D_HIERARCHICAL, "H_Failed_Child: The child node (%s) would not update status.\n", name.c_str());
        // The order of the tests matters: the count rises only for a child that has not reported
        // and only while a collection is open. With childCount 3 and a count of 2, this failure
        // makes 3 and sends. The send puts the count back to -1, so further names in this loop are
        // only recorded, and the next collection counts them when it opens.
        if (!listed(acctReportedChildren, name) && acctReportCount != -1 && ++acctReportCount == childCount)
            sendHierarchicalAcct();
        if (newStatusUpdate(name) && hierStatus != Status::STATE_NONE && ++statusReportCount == childCount)
            sendHierarchicalStatus(false);
    }
}

// Asks the children again for their status when a collection was open. Returns 1 when the message
// was accepted, which includes being held until the daemon listens, and 0 when there was nothing
// to ask or it could not be sent.
int StartdStep::reCollectHierStatus() {
    std::string id = stepId();
    const char* fn = "int StartdStep::reCollectHierStatus()";
    if (hierStatus == Status::STATE_NONE) {
        dprintfx(D_JOB, "%s: No need to recollect status from children.\n", fn);
        return 0;
    }
    // Cleared so that the first answer opens the collection anew through openCollection.
    hierStatus = Status::STATE_NONE;
    auto* hc = new HierarchicalCommunique(BV_SCHEDD, BV_STARTD, 0);
    dprintfx(D_HIERARCHICAL, "%s:HierarchicalCommunique object is created.\n", fn);
    // This machine heads the list, as on the way down, so that its children are the first
    // childCount names after it and each child gets its own subtree.
    BvMachine* me = hierLinks().localMachine();
    hc->destination(me ? me->name() : string(BvConfig::localHostName()));
    for (const string& c : allChildrenList) {
        hc->destination(c);
        dprintfx(D_HIERARCHICAL, "%s: The child (%s) is added to destination list.\n", fn, c.c_str());
    }
    // A machine without children has childCount 0; the fanout is kept at 1 or more.
    hc->fanout(std::max(childCount, 1));
    HierJobCmd* cmd = HierJobCmd::createNew();
    cmd->stepId = string(id.c_str());
    cmd->command = transNumber(Trans::VerifyJob);
    cmd->dispatchTime = dispatchTime;
    hc->data(cmd);
    hc->originator(job() ? job()->scheddHost : string(""));
    // After a false the message has already been deleted and must not be used again.
    if (!hierLinks().forward(hc)) {
        // Nothing went down: the caller reports the status itself.
        dprintfx(D_ALWAYS, "%s: The verify for step %s could not be sent to its children.\n", fn, id.c_str());
        return 0;
    }
    return 1;
}

// Decides whether a status goes up the tree and returns that decision. For example, a terminated
// status is not sent when no state is expected, no collection or verify is open, the previous
// state was not pending and the step is not listed as terminated.
bool StartdStep::sendUpTree(Status& st) {
    bool terminal = st.isTerminated();
    // A terminated step may leave the starter table on the way: the caller's locks are the
    // step's, so a reference keeps it for them.
    takeJobRef(*this);
    bool sent = false;
    {
        // A std::mutex cannot be taken twice by one thread, so the update and send methods called
        // below must not lock it themselves.
        std::lock_guard<std::mutex> g(childrenStatusLock);
        int expected = expectedStatus();
        sent = verifyPending == 1 || (st.prevState() == Status::STATE_PENDING && !(stepFlags & SF_TERMINATED_STEP)) ||
               st.state() == Status::STATE_RUNNING || (stepFlags & SF_TERMINATED_LISTED) || st.state() == expected ||
               (expected != Status::STATE_NONE && terminal) || (hierStatus != Status::STATE_NONE && terminal);
        if (sent) {
            dprintfx(D_JOB, "The Status::STATE_%s is sent using Hierarchical Communication.\n", st.stateName());
            // Accounting comes before the status, because sending the status can take the step out
            // of the starter table.
            if ((terminal && !(stepFlags & SF_TERMINATED_STEP)) || (stepFlags & SF_TERMINATED_LISTED))
                updateHierarchicalAcct(st);
            updateHierarchicalStatus(st);
        }
    }
    if (sent) processStatusFinal();
    // From here on the step may be gone; the return uses a local only.
    releaseJobRef(*this);
    return sent;
}
