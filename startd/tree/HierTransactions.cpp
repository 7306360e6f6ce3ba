/*
 * Carries a step's status list (158) and accounting list (160) up the tree and to the scheduler
 * daemon. A sender holds its own copy of the entries, writes them and reads one signed answer. On
 * a negative answer or a failed connection, the normal transaction copies its list into a Fail
 * transaction for the scheduler daemon, which is retried until shutdown. The receiving side finds
 * the step, accepts a list only from a direct child and merges it under childrenStatusLock, which
 * may in turn queue this machine's own list.
 */
#include "startd/tree/HierTransactions.h"

#include <mutex>
#include <shared_mutex>

#include "daemon/BvNetProcess.h"
#include "startd/tree/HierLinks.h"
#include "startd/StartdParams.h"
#include "startd/StartdServices.h"
#include "startd/StartdLog.h"
#include "startd/steps/StartdStep.h"
#include "startd/steps/StarterTable.h"
#include "thread/Thread.h"
#include "wire/BvStream.h"
#include "wire/StepMessages.h"

using namespace startd;

// One value for the whole process, read by sendNetworks for the normal and the Fail transaction
// alike.
int HierarchicalStatusOutboundTransaction::numberOfNetworks = 0;

namespace {

const char* kProgram = "Brev_startd";

// A time of 0 stands for an unknown dispatch time; the receiving side also skips its comparison
// for 0.
std::string when(int t) { return t ? timeText(t) : std::string("UNKNOWN"); }

const char* destName(OutboundTransAction& tx) { return tx.machine ? tx.machine->name().c_str() : "unknown"; }

// Copies every entry that has a status into another list.
template <class Tx>
void copyEntries(HierList& from, Tx& to, void (Tx::*append)(BvMachine&, Status&)) {
    // The append method comes in as a member pointer, so one loop serves the status and the
    // accounting Fail transactions. What it copies belongs to the new transaction, and the source
    // may end first.
    HierList::cursor_t c = nullptr;
    while (HierList::AttributedAssociation* a = from.next(c))
        if (a->object && a->attribute) (to.*append)(*a->object, *a->attribute);
}

// Sends a 158 body (id, dispatch time, list, two ends of record) and reads the answer; false
// (logged) when any of it failed.
bool sendStatusList(BvStream& s, const std::string& id, int dispatchTime, HierList& list, int& ack) {
    // The report only points at the list, which stays the transaction's and can be copied again if
    // the answer is a refusal. `ack` is written on success alone.
    brev::wire::StatusReport report;
    report.stepId = string(id.c_str());
    report.dispatchTime = dispatchTime;
    report.status = &list;
    bool ok = false;
    if (!report.encode(s)) {
        // fieldsRouted tells how far the encoding got: 0 means the step id failed, 1 the dispatch
        // time, anything higher the list.
        if (report.fieldsRouted == 0) dprintfx(D_ALWAYS, "%s: 2539-426 Cannot send step id %s.\n", kProgram, id.c_str());
        else if (report.fieldsRouted == 1) dprintfx(D_ALWAYS, "%s: Cannot send step %s dispatch time.\n", kProgram, id.c_str());
        else dprintfx(D_ALWAYS, "%s: Cannot send step %s status List.\n", kProgram, id.c_str());
    } else if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Cannot send end of record for step %s status.\n", kProgram, id.c_str());
    } else if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Cannot send second end of record for step %s status.\n", kProgram, id.c_str());
    } else {
        // The stream has one direction at a time, so it has to be turned to reading before the
        // answer is taken.
        s.decode();
        brev::wire::StepAnswer answer;
        if (!answer.decode(s) || !s.skiprecord()) {
            dprintfx(D_ALWAYS, "%s: 2539-427 Error receiving acknowledgement for step %s.\n", kProgram, id.c_str());
        } else {
            ack = answer.value;
            ok = true;
        }
    }
    // The entries are logged whether or not the sending worked.
    HierList::cursor_t c = nullptr;
    while (HierList::AttributedAssociation* a = list.next(c))
        dprintfx(D_HIERARCHICAL, "H_STATUS_SEND:The Status recieved from the machine (%s) is (%s).\n",
                 a->object ? a->object->name().c_str() : "", a->attribute ? a->attribute->stateName() : "NULL");
    return ok;
}

// After the answer 99: the number of networks in a record of its own.
bool sendNetworks(BvStream& s, const char* fn, const char* to) {
    int n = HierarchicalStatusOutboundTransaction::numberOfNetworks;
    dprintfx(D_SNAPWELL, "PEXA: %s: Send number_of_network=%d to Schedd on %s\n", fn, n, to);
    brev::wire::NetworkCount count;
    count.networks = n;
    // sendStatusList left the stream reading, so it is turned back to writing first.
    s.encode();
    if (count.encode(s) && s.endofrecord(TRUE)) return true;
    dprintfx(D_ALWAYS, "PEXA: %s: Failed to send number_of_network=%d to Schedd on %s, errorCode=%d\n", fn, n, to, 0);
    return false;
}

// Sends a 160 body (id, list, end of record) and reads the answer.
bool sendAcctList(BvStream& s, const std::string& id, HierList& list, int& ack, const char* listFail,
                  const char* eorFail) {
    // Unlike the status body, this one has no dispatch time and a single end of record. listFail
    // and eorFail are used as format strings and must take exactly two strings, the program name
    // and the step id.
    brev::wire::AcctUpdate update;
    update.stepId = string(id.c_str());
    update.status = &list;
    if (!update.encode(s)) {
        if (update.fieldsRouted == 0) dprintfx(D_ALWAYS, "%s: 2539-426 Cannot send step id %s.\n", kProgram, id.c_str());
        else dprintfx(D_ALWAYS, listFail, kProgram, id.c_str());
        return false;
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, eorFail, kProgram, id.c_str());
        return false;
    }
    s.decode();
    brev::wire::StepAnswer answer;
    if (!answer.decode(s) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "%s: 2539-427 Error receiving acknowledgement for step %s.\n", kProgram, id.c_str());
        return false;
    }
    ack = answer.value;
    return true;
}

// The route word, a 158 body and its answer on the transaction's stream; the transaction
// counts as failed unless all of it went.
bool runStatusSend(OutboundTransAction& tx, const std::string& id, int dispatchTime, HierList& list, int& ack) {
    // The status stays 0 until the answer has been read, so leaving early at any point counts as a
    // failure. A negative answer still gives 1: the exchange itself worked, and the caller deals
    // with the refusal.
    BvStream& s = *tx.stream;
    s.setRouteWord(tx.routeFlag());
    dprintfx(D_JOB, "H_STATUS_SEND: Routing status to parent at %s for job step %s, dispatched at (%s).\n", destName(tx),
             id.c_str(), when(dispatchTime).c_str());
    tx.status = 0;
    if (!sendStatusList(s, id, dispatchTime, list, ack)) return false;
    tx.status = 1;
    return true;
}

// The route word, a 160 body and its answer on the transaction's stream; the transaction
// counts as failed unless all of it went.
bool runAcctSend(OutboundTransAction& tx, const std::string& id, HierList& list, int& ack, const char* listFail,
                 const char* eorFail) {
    // As in runStatusSend, a refusal counts as a completed exchange and is left to the caller to
    // judge from `ack`.
    BvStream& s = *tx.stream;
    s.setRouteWord(tx.routeFlag());
    tx.status = 0;
    if (!sendAcctList(s, id, list, ack, listFail, eorFail)) return false;
    tx.status = 1;
    dprintfx(D_JOB, "%s: Acknowledgement, %d, received from %s for job step %s.\n", kProgram, ack, destName(tx), id.c_str());
    return true;
}

void appendStatusEntry(HierList& list, BvMachine& m, Status& s) {
    dprintfx(D_HIERARCHICAL, "H_STATUS_SEND:The Status appended to StatusList for the machine (%s) is (%s).\n",
             m.name().c_str(), s.stateName());
    // False: a status list gets no separate copy of the dispatch usage.
    appendHierEntry(list, m, s, false);
}

void appendAcctEntry(HierList& list, BvMachine& m, Status& s) {
    dprintfx(D_HIERARCHICAL, "H_ACCT_SEND:The Acct appended to StatusList for the machine (%s).\n", m.name().c_str());
    // True: the entry gets its own copy of the dispatch usage, because the step's list is
    // destroyed right after queueing, while this transaction may still be waiting to be sent.
    appendHierEntry(list, m, s, true);
}

// The stream was reading the child's list and is turned to writing for the one-number answer. A
// failure is logged and returned; the receivers below carry on without it.
bool answer(BvStream& s, int ack, const char* tag, const std::string& id) {
    s.encode();
    if (brev::wire::StepAnswer{ack}.encode(s) && s.endofrecord(TRUE)) return true;
    dprintfx(D_ALWAYS, "%s: Error sending acknowledgement for step %s.\n", tag, id.c_str());
    return false;
}

// The step of a child's list, with a reference on its job: the starter table first, then the
// steps rebuilt for the tree.
StartdStep* findStep(StarterTable& t, const std::string& id, const char* tag) {
    // Both lookups return the step with a reference, so a caller must release a non-null result
    // exactly once, even when it then refuses the list.
    StartdStep* step = t.getEntry(id);
    if (step) {
        dprintfx(D_FULLDEBUG, "%s: Found corresponding StartdStep for %s.\n", tag, id.c_str());
        return step;
    }
    dprintfx(D_ALWAYS, "%s: Could not find corresponding StartdStep for %s.\n", tag, id.c_str());
    step = t.getHicEntry(id);
    if (step) dprintfx(D_FULLDEBUG, "%s: Found StartdStep for %s in reconstructed  Table.\n", tag, id.c_str());
    else dprintfx(D_ALWAYS, "%s: Could not find StartdStep for %s in reconstructed  Table.\n", tag, id.c_str());
    return step;
}

// A list comes only from a direct child of this machine in the step's tree.
bool fromChild(StartdStep* step, Machine* peer, const char* tag, const std::string& id) {
    // A false here makes the receiver answer -1, on which the sender turns to the scheduler daemon
    // with its list. A null peer is refused too.
    if (step->isDirectChild(peer)) return true;
    dprintfx(D_ALWAYS, "%s: List for step %s from %s, which is no child of this machine in the step's tree, refused.\n",
             tag, id.c_str(), peer ? peer->name().c_str() : "an unknown machine");
    return false;
}

}  // namespace

void appendHierEntry(HierList& list, BvMachine& m, Status& s, bool ownUsage) {
    // Adding at the end keeps the order of the source list, so the entry that heads a step's list
    // also heads the one on the wire, where the parent checks it.
    Status* entry = hierEntry(list, m, false);
    Status::update(entry, &s);
    if (ownUsage && s.dispatchUsage()) {
        // The usage is duplicated rather than shared, so that either list can be destroyed without
        // affecting the other.
        auto* d = new DispatchUsage();
        s.dispatchUsage()->dup(d);
        entry->dispatchUsage(d);
    }
}

// ---------------------------------------------------------------------------------------------
// 158, the normal send

HierarchicalStatusOutboundTransaction::HierarchicalStatusOutboundTransaction(const std::string& id, const string& host,
                                                                             int dt)
    : OutboundTransAction(Trans::HierarchicalStatusCmd, BV_SOCK_STREAM), stepId(id), scheddHost(host), dispatchTime(dt) {
    // The receiver kind is not set here, as the target may be a parent or the scheduler daemon;
    // the queue link fills it in for a parent.
    senderKind = BV_STARTD;
}

HierarchicalStatusOutboundTransaction::~HierarchicalStatusOutboundTransaction() {
    // This pairs with the removal from the starter table in sendHierarchicalStatus. Doing it in
    // the destructor lowers the count however the transaction ended. The link is tested first,
    // because calling an empty std::function would throw.
    if (stepRemoved && hierLinks().decrShutdownActiveCount) hierLinks().decrShutdownActiveCount();
}

void HierarchicalStatusOutboundTransaction::appendStatus(BvMachine& m, Status& s) { appendStatusEntry(statusList, m, s); }

// Sends the list and acts on the answer. askNetworks calls for one more record with the number of
// networks, a negative value means the step is not recognized, and any other value ends the
// exchange.
void HierarchicalStatusOutboundTransaction::do_command() {
    static const char* fn = "virtual void HierarchicalStatusOutboundTransaction::do_command()";
    if (!runStatusSend(*this, stepId, dispatchTime, statusList, ack)) return;
    BvStream& s = *stream;
    const char* to = destName(*this);
    dprintfx(D_JOB, "H_STATUS_SEND: Status List routed to %s for step %s, dispatched at (%s).\n", to, stepId.c_str(),
             when(dispatchTime).c_str());
    dprintfx(D_SNAPWELL | D_JOB, "PEXA: H_STATUS_SEND: Acknowledgement, %d, received from %s for job step %s.\n", ack, to,
             stepId.c_str());
    if (ack == brev::wire::StatusReport::askNetworks) {
        // A list whose network count did not get through is marked as failed, although the list
        // itself was answered.
        if (!sendNetworks(s, fn, to)) status = 0;
        return;
    }
    // This applies at the top of the tree as well: a refusal by the scheduler daemon sends the
    // list to it once more as a Fail transaction, and a second refusal there removes the step.
    if (ack < 0) sendToSchedd("does not recognize");
}

// The same list is not tried again at this destination. It moves to a Fail transaction, and the
// return value reports that it is queued elsewhere.
OutboundTransAction::_reinit_rc HierarchicalStatusOutboundTransaction::reInit(int) {
    dprintfx(D_ALWAYS, "H_STATUS_SEND: HierarchicalStatusOutboundTransaction failed.\n");
    sendToSchedd("can not connect");
    return REINIT_QUEUED_ELSEWHERE;
}

// The list goes to the scheduler daemon in a Fail transaction: the destination refused it
// (`why` "does not recognize") or could not be reached.
void HierarchicalStatusOutboundTransaction::sendToSchedd(const char* why) {
    // The reason is told apart by its first letter: "does not recognize" against "can not
    // connect". A new reason beginning with d would be logged as a refusal.
    bool refused = why[0] == 'd';
    const char* to = destName(*this);
    auto* fail = new HierarchicalStatusFailOutboundTransaction(stepId, dispatchTime);
    // Held across the queueing, so that the transaction stays valid even if queue finds no machine
    // for the host.
    fail->get_ref("HierarchicalStatusOutboundTransaction::sendToSchedd");
    copyEntries(statusList, *fail, &HierarchicalStatusFailOutboundTransaction::appendStatus);
    if (hierLinks().queue(scheddHost, true, fail)) {
        if (refused)
            dprintfx(D_ALWAYS, "H_STATUS_SEND: The Startd on %s, does not recognize job step %s. The status will be sent to Schedd on %s.\n",
                     to, stepId.c_str(), scheddHost.c_str());
        else
            dprintfx(D_ALWAYS, "H_STATUS_SEND: Can not connect to the Startd on %s. The status will be sent to Schedd on %s.\n",
                     to, scheddHost.c_str());
    } else if (refused) {
        dprintfx(D_ALWAYS, "H_STATUS_SEND: The Startd on %s, does not recognize job step %s. The status updation to Schedd failed.\n",
                 to, stepId.c_str());
    } else {
        dprintfx(D_ALWAYS, "H_STATUS_SEND: Can not connect to Startd on %s. The status updation to Schedd failed.\n", to);
    }
    fail->rel_ref("HierarchicalStatusOutboundTransaction::sendToSchedd");
}

// ---------------------------------------------------------------------------------------------
// 158 to the scheduler daemon after the normal send failed

HierarchicalStatusFailOutboundTransaction::HierarchicalStatusFailOutboundTransaction(const std::string& id, int dt)
    : OutboundTransAction(Trans::HierarchicalStatusCmd, BV_SOCK_STREAM), stepId(id), dispatchTime(dt) {
    senderKind = BV_STARTD;
    // Both ends are fixed here, since this transaction goes to the scheduler daemon and nowhere
    // else. It keeps no host to fall back on for the same reason.
    receiverKind = BV_SCHEDD;
}

void HierarchicalStatusFailOutboundTransaction::appendStatus(BvMachine& m, Status& s) { appendStatusEntry(statusList, m, s); }

void HierarchicalStatusFailOutboundTransaction::do_command() {
    static const char* fn = "virtual void HierarchicalStatusFailOutboundTransaction::do_command()";
    if (!runStatusSend(*this, stepId, dispatchTime, statusList, ack)) return;
    BvStream& s = *stream;
    const char* to = destName(*this);
    dprintfx(D_JOB, "H_STATUS_SEND: Status List routed successfully to %s for step %s, dispatched at (%s).\n", to,
             stepId.c_str(), when(dispatchTime).c_str());
    dprintfx(D_JOB, "H_STATUS_SEND: Acknowledgement, %d, received from %s for job step %s.\n", ack, to, stepId.c_str());
    // The scheduler daemon applies a list it answered 99 only once it has the number of
    // networks, this list as much as a normal one.
    if (ack == brev::wire::StatusReport::askNetworks) {
        if (!sendNetworks(s, fn, to)) status = 0;
        return;
    }
    if (ack < 0) {
        dprintfx(D_ALWAYS, "H_STATUS_SEND: The Schedd on %s, does not recognize job step %s. The job step will be removed from this node.\n",
                 to, stepId.c_str());
        // Both the normal destination and the scheduler daemon have now turned the step down, so
        // it is ended on this machine. The link normally does that in a thread of its own, and
        // this send does not wait for it.
        hierLinks().removeJob(stepId);
    }
}

OutboundTransAction::_reinit_rc HierarchicalStatusFailOutboundTransaction::reInit(int) {
    dprintfx(D_ALWAYS, "HIERARCHICAL_JOB_STATUS: HierarchicalStatusFailOutboundTransaction failed.\n");
    // There is no further destination to turn to, so the send is repeated until the daemon shuts
    // down; then it is given up, so as not to hold up the shutdown.
    return hierLinks().shuttingDown() ? REINIT_GIVE_UP : REINIT_RETRY;
}

// ---------------------------------------------------------------------------------------------
// 158 from a child

void HierarchicalStatusUpdateInboundTransaction::do_command() {
    // Reads a child's list, decides on an answer, merges an accepted list and only then answers.
    // If the list or its end of record cannot be read, it returns without an answer and with
    // status 0.
    const char* from = peer ? peer->name().c_str() : "unknown";
    brev::wire::StatusReport report;
    HierList list;
    // The decoder fills this local list through the pointer; mergeChildStatus later copies from it
    // into the step's own list.
    report.status = &list;
    stream.decode();
    int read = report.decode(stream);
    std::string id(report.stepId.c_str());
    std::string dt = when(report.dispatchTime);
    status = 0;
    if (!read) {
        if (report.fieldsRouted == 0)
            dprintfx(D_ALWAYS, "H_STATUS_RECEIVE: Error receiving step id from Startd on %s.\n", from);
        else if (report.fieldsRouted == 1)
            dprintfx(D_ALWAYS, "H_STATUS_RECEIVE: Error receiving dispatch_time from Startd on %s, for step %s.\n", from,
                     id.c_str());
        else
            dprintfx(D_ALWAYS, "H_STATUS_RECEIVE: Error receiving step %s (dispatched at %s) status from Startd on %s.\n",
                     id.c_str(), dt.c_str(), from);
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ HierarchicalStatusCmd stepid %s\n", id.c_str());
    dprintfx(D_JOB, "H_STATUS_RECEIVE: Received step id %s (dispatched at %s) from Startd on %s.\n", id.c_str(), dt.c_str(),
             from);
    if (!stream.skiprecord()) {
        dprintfx(D_ALWAYS, "H_STATUS_RECEIVE: Error receiving endofrecord for step %s (dispatched at %s) status from Startd on %s.\n",
                 id.c_str(), dt.c_str(), from);
        return;
    }
    status = 1;
    StarterTable& table = daemonServices().table;
    StartdStep* step = nullptr;
    {
        // The lock covers the lookup only. After that the reference that came with the step keeps
        // it in existence.
        std::unique_lock<std::shared_mutex> hic(table.hicLock);
        step = findStep(table, id, "H_STATUS_RECEIVE");
    }
    // Refusal is the default. It stands for an unknown step, a sender that is no direct child,
    // another dispatch time, an empty list or a first entry that is not valid.
    int ack = -1;
    if (step && fromChild(step, peer, "H_STATUS_RECEIVE", id)) {
        // A list from an earlier dispatch of the same step id carries another time and is refused;
        // 0 means the sender did not know the time and is let through.
        if (report.dispatchTime != 0 && report.dispatchTime != step->dispatchTime) {
            dprintfx(D_ALWAYS, "H_STATUS_UPDATE: The transaction dispatch time (%s) does not match the step dispatch time (%s), for step %s.\n",
                     dt.c_str(), when(step->dispatchTime).c_str(), id.c_str());
        } else {
            std::lock_guard<std::mutex> g(step->childrenStatusLock);
            // Only the first entry is checked.
            HierList::cursor_t c = nullptr;
            HierList::AttributedAssociation* first = list.next(c);
            Status* st = first ? first->attribute : nullptr;
            if (first) {
                int expected = step->expectedStatus();
                // If running is expected, a child reporting running or a terminated state is
                // accepted, while one still pending is refused. A pending verify, or no expected
                // state, lets any status through. An entry without a status is never valid.
                bool valid = st && (step->verifyPending == 1 || expected == Status::STATE_NONE || st->isTerminated() ||
                                    st->state() == expected);
                dprintfx(D_FULLDEBUG, "H_STATUS_RECEIVE: Received %s status for step %s .\n", valid ? "valid" : "invalid",
                         id.c_str());
                if (valid) ack = 1;
            }
        }
    }
    if (ack == 1) {
        dprintfx(D_JOB, "H_STATUS_RECEIVE: Status update from node (%s) is received for step  %s.\n", from, id.c_str());
        // The checks above released the lock, so it is taken again for the merge, which can
        // complete the collection and send it. The peer cannot be null here, because fromChild
        // refuses a null one.
        std::lock_guard<std::mutex> g(step->childrenStatusLock);
        // The report is merged and counted even when record 27 could not be written: the
        // answer stays 1, or the child would send the same list again to the scheduler daemon.
        step->mergeChildStatus(list, peer->name());
    }
    answer(stream, ack, "H_STATUS_RECEIVE", id);
    // Released last: the merge may have taken the step out of its table, and this reference kept
    // it until now. It is given back after a refusal too.
    if (step) StarterTable::release(step, "HierarchicalStatusUpdateInboundTransaction");
}

// ---------------------------------------------------------------------------------------------
// 160, the normal send

HierarchicalAcctOutboundTransaction::HierarchicalAcctOutboundTransaction(const std::string& id, const string& host)
    : OutboundTransAction(Trans::HierarchicalAcctCmd, BV_SOCK_STREAM), stepId(id), scheddHost(host) {
    senderKind = BV_STARTD;
}

void HierarchicalAcctOutboundTransaction::appendAcct(BvMachine& m, Status& s) { appendAcctEntry(acctList, m, s); }

void HierarchicalAcctOutboundTransaction::do_command() {
    if (!runAcctSend(*this, stepId, acctList, ack, "%s: Cannot send step %s accounting List.\n",
                     "%s: Cannot send end of record for step %s status.\n"))
        return;
    // A parent that does not know the step cannot pass its accounting on, so the list goes to the
    // scheduler daemon directly.
    if (ack < 0) sendToSchedd();
}

// A failed connection takes the same way out as a refusal: the list moves to a Fail transaction
// instead of being tried again here.
OutboundTransAction::_reinit_rc HierarchicalAcctOutboundTransaction::reInit(int) {
    dprintfx(D_ALWAYS, "%s: HierarchicalAcctOutboundTransaction failed.\n",
             "virtual OutboundTransAction::_reinit_rc HierarchicalAcctOutboundTransaction::reInit(int)");
    sendToSchedd();
    return REINIT_QUEUED_ELSEWHERE;
}

void HierarchicalAcctOutboundTransaction::sendToSchedd() {
    const char* to = destName(*this);
    auto* fail = new HierarchicalAcctFailOutboundTransaction(stepId);
    fail->get_ref("HierarchicalAcctOutboundTransaction::sendToSchedd");
    // appendAcct duplicates each dispatch usage again, so the Fail transaction does not depend on
    // this one, which may end before the other is sent.
    copyEntries(acctList, *fail, &HierarchicalAcctFailOutboundTransaction::appendAcct);
    if (hierLinks().queue(scheddHost, true, fail))
        dprintfx(D_JOB, "%s: The Startd on %s, does not recognize job step %s. The accounting will be sent to Schedd on %s.\n",
                 kProgram, to, stepId.c_str(), scheddHost.c_str());
    else
        dprintfx(D_JOB, "%s: The Startd on %s, does not recognize job step %s. The accounting updation to Schedd failed.\n",
                 kProgram, to, stepId.c_str());
    // Gives back the reference taken before queueing; from here on the queue alone holds the
    // transaction, if it accepted it.
    fail->rel_ref("HierarchicalAcctOutboundTransaction::sendToSchedd");
}

// ---------------------------------------------------------------------------------------------
// 160 to the scheduler daemon after the normal send failed

HierarchicalAcctFailOutboundTransaction::HierarchicalAcctFailOutboundTransaction(const std::string& id)
    : OutboundTransAction(Trans::HierarchicalAcctCmd, BV_SOCK_STREAM), stepId(id) {
    senderKind = BV_STARTD;
    receiverKind = BV_SCHEDD;
}

void HierarchicalAcctFailOutboundTransaction::appendAcct(BvMachine& m, Status& s) { appendAcctEntry(acctList, m, s); }

void HierarchicalAcctFailOutboundTransaction::do_command() {
    if (!runAcctSend(*this, stepId, acctList, ack, "%s: Cannot send step %s Acct List.\n",
                     "%s: Cannot send end of record for step %s Acct.\n"))
        return;
    // A refused accounting list is only logged. Removing an unknown step is left to the answer to
    // its status list.
    if (ack < 0)
        dprintfx(D_JOB, "%s: The Schedd on %s, does not recognize job step %s.\n", kProgram, destName(*this), stepId.c_str());
}

OutboundTransAction::_reinit_rc HierarchicalAcctFailOutboundTransaction::reInit(int) {
    dprintfx(D_ALWAYS, "%s: HierarchicalAcctFailOutboundTransaction failed.\n",
             "virtual OutboundTransAction::_reinit_rc HierarchicalAcctFailOutboundTransaction::reInit(int)");
    // As for a status list, the send is repeated until shutdown, because no other destination is
    // left.
    return hierLinks().shuttingDown() ? REINIT_GIVE_UP : REINIT_RETRY;
}

// ---------------------------------------------------------------------------------------------
// 160 from a child

void HierarchicalAcctUpdateInboundTransaction::do_command() {
    // Reads a child's accounting list and merges it. An unreadable list gets no answer and leaves
    // the status at 0.
    const char* from = peer ? peer->name().c_str() : "unknown";
    brev::wire::AcctUpdate update;
    HierList list;
    update.status = &list;
    stream.decode();
    int read = update.decode(stream);
    std::string id(update.stepId.c_str());
    status = 0;
    if (!read) {
        if (update.fieldsRouted == 0) dprintfx(D_ALWAYS, "H_ACCT_RECEIVE: Error receiving step id from Startd on %s.\n", from);
        else dprintfx(D_ALWAYS, "H_ACCT_RECEIVE: Error receiving step %s accounting from Startd on %s.\n", id.c_str(), from);
        return;
    }
    status = 1;
    dprintfx(D_TRANSACTION, "@@@ HierarchicalAcctCmd stepid %s machine %s\n", id.c_str(), from);
    StartdStep* step = findStep(daemonServices().table, id, "H_ACCT_RECEIVE");
    // The body carries no dispatch time and the states are not checked, so the step id and the
    // sender decide alone.
    int ack = step && fromChild(step, peer, "H_ACCT_RECEIVE", id) ? 1 : -1;
    // The answer goes out before the lock is taken, so the child does not wait for the merge,
    // which may itself build and queue this machine's list. In the status exchange the merge comes
    // first.
    answer(stream, ack, "H_ACCT_RECEIVE", id);
    if (ack == 1) {
        dprintfx(D_JOB, "H_ACCT_RECEIVE: Accounting update from node (%s) is received for step %s.\n", from, id.c_str());
        std::lock_guard<std::mutex> g(step->childrenStatusLock);
        step->mergeChildAcct(list, peer->name());
    }
    // Needed after a refusal as well, since findStep took the reference before the sender was
    // checked.
    if (step) StarterTable::release(step, "HierarchicalAcctUpdateInboundTransaction");
}
