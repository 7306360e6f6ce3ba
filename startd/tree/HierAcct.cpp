// The accounting collection of a step up the tree of execution daemons: as the status
// collection, without an opening code, a job reference or a status-file record. A collection
// whose children stay silent is sent by the status timer once it has waited as long as a
// stalled status collection does.
#include <algorithm>

#include "model/Job.h"
#include "startd/tree/HierStatus.h"
#include "startd/tree/HierTransactions.h"
#include "startd/StartdLog.h"
#include "startd/steps/StartdStep.h"

using namespace startd;

namespace {

// Counts a first report of `name`; false when it was counted before.
bool countAcct(StartdStep& s, const string& name) {
    if (std::find(s.acctReportedChildren.begin(), s.acctReportedChildren.end(), name) != s.acctReportedChildren.end())
        return false;
    // The count rests at -1, so this machine's own report has its place beside those of the
    // childCount children. With three children, one of them failed, the first report sets 1 - 1 =
    // 0 and raises it to 1; two more reports bring it to 3, which equals childCount and completes
    // the collection.
    if (s.acctReportCount == -1) s.acctReportCount = (int)s.failedChildren.size() - 1;
    ++s.acctReportCount;
    s.acctReportedChildren.push_back(name);
    // Reached for counted reports only, so a child that repeats itself does not put off the stall
    // timer.
    s.lastAcctUpdate = hierLinks().now();
    return true;
}

}  // namespace

// Takes no lock itself; sendUpTree calls it with childrenStatusLock held. A repeated local report
// still overwrites the entry but is not counted, so it cannot complete the collection in place of
// a silent child.
void StartdStep::updateHierarchicalAcct(Status& s) {
    BvMachine* me = hierLinks().localMachine();
    if (!me) return;
    // The assignment gives the entry its own copy of the dispatch usage.
    *hierEntry(hierAcctList, *me, true) = s;
    if (!countAcct(*this, me->name())) {
        dprintfx(D_JOB, "H_ACCT_UPDATE: Accounting update from local node is received, again. \n");
        return;
    }
    if (acctReportCount == childCount) {
        dprintfx(D_HIERARCHICAL,
                 "H_ACCT_UPDATE: Accounting update from local node is received and from all children is received.\n");
        sendHierarchicalAcct();
    } else {
        dprintfx(D_HIERARCHICAL, "H_ACCT_UPDATE: Accounting update form local node is received. But not yet from all children.\n");
    }
}

// A child's list may hold its whole subtree, yet it counts as one report, under the name of the
// child that sent it. The entries are merged before the count, because the last counted report
// sends the list at once. The caller holds childrenStatusLock.
void StartdStep::mergeChildAcct(HierList& list, const string& reporter) {
    HierList::cursor_t c = nullptr;
    while (HierList::AttributedAssociation* a = list.next(c)) {
        if (!a->object) continue;
        dprintfx(D_HIERARCHICAL, "H_ACCT_RECEIVE:The accounting recieved from the machine (%s).\n", a->object->name().c_str());
        Status* entry = hierEntry(hierAcctList, *a->object, true);
        if (!a->attribute) continue;
        Status::update(entry, a->attribute);
        if (a->attribute->dispatchUsage()) entry->dispatchUsage(a->attribute->dispatchUsage());
    }
    if (!countAcct(*this, reporter)) {
        dprintfx(D_ALWAYS, "H_ACCT_RECEIVE: Accounting update is received for a child (%s) again\n", reporter.c_str());
        return;
    }
    if (acctReportCount == childCount) {
        dprintfx(D_HIERARCHICAL, "H_ACCT_RECEIVE: Accounting update is received from all children.\n");
        sendHierarchicalAcct();
    } else {
        dprintfx(D_HIERARCHICAL, "H_ACCT_RECEIVE: Accounting update is not received from all children yet.\n");
    }
}

// Reached from the last counted report, from anyChildrenFailed and from the stall timer. The
// transaction gets copies of the entries, so the step's own list can be cleared as soon as the
// queueing is over.
void StartdStep::sendHierarchicalAcct() {
    HierLinks& L = hierLinks();
    std::string id = stepId();
    string schedd = job() ? job()->scheddHost : string("");
    auto* tx = new HierarchicalAcctOutboundTransaction(id, schedd);
    tx->get_ref("void StartdStep::sendHierarchicalAcct()");
    HierList::cursor_t c = nullptr;
    while (HierList::AttributedAssociation* a = hierAcctList.next(c))
        if (a->attribute) tx->appendAcct(*a->object, *a->attribute);
    if (treeLevel == 0) {
        dprintfx(D_JOB, "H_ACCT_SEND: Accounting update to schedd (%s) .\n", schedd.c_str());
        if (!L.queue(schedd, true, tx))
            dprintfx(D_ALWAYS, "H_ACCT_SEND: Step %s unable to queue Hierarchical Accounting to %s.\n", id.c_str(),
                     schedd.c_str());
    } else if (parentName.empty()) {
        dprintfx(D_ALWAYS, "H_ACCT_SEND: The parent node is NOT assigned.\n");
    } else {
        dprintfx(D_JOB, "H_ACCT_SEND: Accounting update to parent Startd at (%s).\n", parentName.c_str());
        if (!L.queue(parentName, false, tx))
            dprintfx(D_ALWAYS, "H_ACCT_SEND: Step %s unable to queue Hierarchical accounting to %s.\n", id.c_str(),
                     parentName.c_str());
    }
    // This reference kept the transaction alive through queue, which may release it when the host
    // names no machine.
    tx->rel_ref("void StartdStep::sendHierarchicalAcct()");
    clearHierarchicalAcct();
}

// The -1 marks that no collection is open, which checkHierTimers and anyChildrenFailed test. The
// failed children are kept, and countAcct counts them in again when the next collection opens.
void StartdStep::clearHierarchicalAcct() {
    acctReportCount = -1;
    hierAcctList.destroyAll();
    acctReportedChildren.clear();
    lastAcctUpdate = 0;
}
