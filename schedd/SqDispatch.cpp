// Dispatch: the central manager's start orders and the start order to the execution daemons,
// the execution daemons' status and accounting reports, the machine failures the central
// manager reports, and the starters' requests for their step, executable and credentials.
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <unordered_set>

#include "wire/AttributedSet.h"
#include "daemon/JobQueue.h"
#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/Log.h"
#include "daemon/DaemonWorkers.h"
#include "daemon/HierarchicalCommunique.h"
#include "model/HierarchicalData.h"
#include "model/Task.h"
#include "model/TaskVars.h"
#include "daemon/BvNetProcess.h"
#include "wire/RequestCredential.h"
#include "wire/FileDesc.h"
#include "wire/NetFile.h"
#include "model/JobStepsReadLock.h"
#include "schedd/SqDaemon.h"
#include "schedd/SqFairShare.h"
#include "schedd/SqJobCommands.h"
#include "schedd/SqForce.h"
#include "schedd/SqTransactions.h"
#include "thread/Thread.h"
#include "wire/ScaleAcrossMessages.h"
#include "wire/StepMessages.h"
#include "schedd/SqClusterAttribute.h"

// ---------------------------------------------------------------- start order

// The start order of a step; comes back decoded as this class when its delivery failed.
class ScheddJobStartOrder : public JobStartOrder {
public:
    explicit ScheddJobStartOrder(int flag) : JobStartOrder(flag) {}
    ~ScheddJobStartOrder() override { setStep(nullptr); }
    static JobStartOrder* alloc(int flag) { return new ScheddJobStartOrder(flag); }

    // The order is sent by the machine queue's thread while reports may change the step.
    int encode(BvStream& s) override {
        JobStepsReadLock held(job());
        return JobStartOrder::encode(s);
    }

    // The step of the order, held while attached, with its job and its identifier.
    void setStep(SqStep* st) {
        static const char* label = "void ScheddJobStartOrder::setStep(SqStep*)";
        if (_step) {
            _step->rel_ref(label);
            _step = nullptr;
        }
        if (!st) return;
        _step = st;
        _step->get_ref(label);
        setJob(st->job());
        stepId = st->id();
    }
    void reportFailure() override;

private:
    SqStep* _step = nullptr;
};

namespace {
// The record of a machine named in a failure entry; none for a name this daemon does not
// know (a failure report creates no machine records).
BvMachine* failedMachine(const string& name) {
    auto* m = dynamic_cast<BvMachine*>(Machine::find_machine(name.c_str()));
    if (!m) dprintfx(D_ALWAYS, "The Machine object for machine(%s) is NOT found.\n", name.c_str());
    return m;
}
}  // namespace

// A machine whose failure code carries 0x20 only goes back to status 0; the first machine
// whose code does not makes the step rejected there, and the reject of the step deals with
// its other machines.
void ScheddJobStartOrder::reportFailure() {
    static const char* label = "HierarchicalJobStartFailed";
    SqDaemon* d = SqDaemon::of(owner());
    ScheddStep* s = d ? d->findStep(stepId, label) : nullptr;
    if (!s) {
        dprintfx(D_ALWAYS, "The schedd Step is not found for the step (%s).\n", stepId.c_str());
        return;
    }
    if (!s->step) {
        dprintfx(D_ALWAYS, "The Step object is not found for the step (%s).\n", stepId.c_str());
        s->rel_stepRef(label);
        return;
    }
    if (!SqJobCommands::failureReportTaken(s, *this, d->localNameCopy())) {
        s->rel_stepRef(label);
        return;
    }
    s->Lock(label);
    for (int i = 0; i < errorCount(); i++) {
        string name;
        int code = 0;
        if (!getErrorMachine(i, name, code)) continue;
        BvMachine* m = failedMachine(name);
        if (!m || !(code & 0x20)) continue;
        if (Status* x = s->step->findStatus(m)) s->requeueStep(m, x, Status::STATE_IDLE);
    }
    s->UnLock(label);
    for (int i = 0; i < errorCount(); i++) {
        string name;
        int code = 0;
        if (!getErrorMachine(i, name, code)) continue;
        BvMachine* m = failedMachine(name);
        if (!m || (code & 0x20)) continue;
        string text;
        hicErrorString(code, text);
        dprintfx(D_JOB, "The Step (%s) is being rejected due to error(%s) on node (%s).\n", stepId.c_str(),
                 text.c_str(), name.c_str());
        string reason = string::format("Hierarchical Job Start error (%s) for Job (%s) on (%s).\n", text.c_str(),
                                       stepId.c_str(), name.c_str());
        SqForce::forceReject(s, m, reason);
        break;
    }
    s->rel_stepRef(label);
}

static struct StartOrderHook {
    StartOrderHook() { JobStartOrder::_allocFcn = &ScheddJobStartOrder::alloc; }
} startOrderHook;

// The start orders' thread: the step's Pending state reaches the disk before any machine
// hears of the start, so that a daemon that restarts never finds a step running that it
// holds as not started.
static void sendStartOrdersAfterSync(void* communique) {
    SqDaemon* d = SqDaemon::of(static_cast<HierarchicalCommunique*>(communique)->data()->owner());
    if (d && d->jobQueue && d->jobQueue->syncWrites() != 0)
        dprintfx(D_ALWAYS, "H_JOB_START: the job queue could not be synced before the start orders: %s\n",
                 std::strerror(errno));
    HierarchicalCommunique::rootSend(communique);
}

void SqDaemon::sendStartOrders(ScheddStep* s, SqStep* st) {
    if (st->flags & 0x20000) {
        dprintfx(D_JOB, "JOB_START: Step %s starting remove for NO_ALLOCATE job.\n", s->stepId.c_str());
        return;
    }
    if (st->isScaleAcross() && st->stepClusterCount() > 0) {
        sendScaleAcrossStartOrders(s, st);
        return;
    }
    Vector<string> dest;
    for (int i = 0; i < s->machineCount(); i++)
        if (s->machines[i]) dest.insert(s->machines[i]->name());
    auto* hc = new HierarchicalCommunique(BV_SCHEDD, BV_STARTD, 1);
    st->hicFanout = hc->fanout();
    hc->destination(dest);
    auto* order = new ScheddJobStartOrder(1);
    order->get_ref("void SqDaemon::hierarchicalJobStart()");
    order->setStep(st);
    order->owner(this);
    hc->data(order);
    hc->originator(localName());
    dprintfx(D_HIERARCHICAL, "H_JOB_START: %s: HC originator is %s for step %s.\n",
             "void SqDaemon::hierarchicalJobStart()", localName().c_str(), s->stepId.c_str());
    int rc = dest.count() > 0 ? brev::runOnWorker([hc] { sendStartOrdersAfterSync(hc); }) : -1;
    order->rel_ref("void SqDaemon::hierarchicalJobStart()");
    if (rc < 0) {
        // No order left: the step does not wait for machines that never heard of it.
        dprintfx(D_ALWAYS, "H_JOB_START: Step %s start order could not be sent; the step goes back to Idle.\n",
                 s->stepId.c_str());
        delete hc;
        requeueStep(s, Step::IDLE);
        tellCMRejected(s, "");
        storeStep(s, __PRETTY_FUNCTION__);
    }
}

// A scale-across step: one tree of start orders per cluster, in the step's cluster order (the
// master machine's cluster first), each order carrying that cluster's job map and cred map.
void SqDaemon::sendScaleAcrossStartOrders(ScheddStep* s, SqStep* st) {
    static const char* label = "void SqDaemon::hierarchicalJobStart()";
    std::vector<HierarchicalCommunique*> trees;
    for (StepCluster& sc : st->getStepClusters()) {
        if (!sc.attribute || !sc.cluster) continue;
        Vector<string> dest;
        for (const StepMachine& m : sc.attribute->machines())
            if (m.machine) dest.insert(m.machine->name());
        if (dest.count() == 0) continue;
        auto* hc = new HierarchicalCommunique(BV_SCHEDD, BV_STARTD, 1);
        st->hicFanout = hc->fanout();
        hc->destination(dest);
        auto* order = new ScheddJobStartOrder(1);
        order->get_ref(label);
        order->setStep(st);
        order->owner(this);
        dprintfx(D_MUSTER, "%s: Routing buffers for scale across step %s.\n", label, s->stepId.c_str());
        if (sc.attribute->jobMap) {
            dprintfx(D_MUSTER, "%s: Routing %s for scale across step %s.\n", label, "job map", s->stepId.c_str());
            order->scaleAcrossJobMap = sc.attribute->jobMap;
        }
        if (sc.attribute->credMap) {
            dprintfx(D_MUSTER, "%s: Routing %s for scale across step %s.\n", label, "cred map", s->stepId.c_str());
            order->scaleAcrossCredMap = sc.attribute->credMap;
        }
        hc->data(order);
        hc->originator(localName());
        order->rel_ref(label);
        trees.push_back(hc);
    }
    int rc = trees.empty() ? -1 : brev::runOnWorker([this, trees] {
        // The step's Pending state reaches the disk once, before the first order leaves.
        if (jobQueue && jobQueue->syncWrites() != 0)
            dprintfx(D_ALWAYS, "H_JOB_START: the job queue could not be synced before the start orders: %s\n",
                     std::strerror(errno));
        for (HierarchicalCommunique* hc : trees) HierarchicalCommunique::rootSend(hc);
    });
    if (rc < 0) {
        dprintfx(D_ALWAYS, "H_JOB_START: Step %s start order could not be sent; the step goes back to Idle.\n",
                 s->stepId.c_str());
        for (HierarchicalCommunique* hc : trees) delete hc;
        requeueStep(s, Step::IDLE);
        tellCMRejected(s, "");
        storeStep(s, __PRETTY_FUNCTION__);
    }
}

// ---------------------------------------------------------------- JobStart

void JobStartInboundTransaction::do_command() {
    unsigned w = stream.routeWord();
    stream.setRouteWord(routeWord(BV_NEGOTIATOR, BV_SCHEDD, routeNumber(w)));
    SqDaemon::of(arg)->jobStartCommand(stream);
    status = 1;
}

void SqDaemon::jobStartCommand(BvStream& s) {
    static const char* label = "void SqDaemon::jobStartCommand(BvStream&)";
    brev::wire::JobStartRequest order;
    // The start order of a scale-across step names the clusters it starts on.
    const bool scaleAcross = routeNumber(s.routeWord()) == transNumber(Trans::ScaleAcrossDispatch);
    brev::wire::ScaleAcrossDispatchRequest saOrder;
    s.decode();
    if (scaleAcross ? !saOrder.decodeHead(s) : !order.decodeId(s)) {
        if (scaleAcross && saOrder.fieldsRouted == 1)
            dprintfx(D_ALWAYS, "JOB_START: Cannot receive cluster list for step %s from CM.\n", saOrder.stepId.c_str());
        else
            dprintfx(D_ALWAYS, "JOB_START: Cannot receive step id from CM.\n");
        return;
    }
    if (scaleAcross) order.stepId = saOrder.stepId;
    const string& id = order.stepId;
    dprintfx(D_TRANSACTION, "@@@ JOB_START: Step id %s received from CM.\n", id.c_str());
    ScheddStep* rec = findStep(id, "jobStartCommand->findStep");
    int result = -1;
    if (rec) rec->Lock(label);
    if (!rec || !rec->step) {
        dprintfx(D_ALWAYS, "JOB_START:  Step %s cannot be found in Schedd.\n", id.c_str());
        queueJobUpdateToNegotiator(new JobStatusOutboundTransaction(Trans::CMJobStatus, id, 0));
    } else if (rec->step->state() != Step::IDLE) {
        dprintfx(D_ALWAYS, "JOB_START:  CM sent start order for Step %s whose state is %s.\n", id.c_str(),
                 rec->step->stateName());
        dprintfx(D_ALWAYS, "JOB_START:  ScheddReset is being sent to CM.\n");
        resetCM();
    } else {
        order.step = rec->step;
        if (!order.decodeStep(s)) {
            // Nothing was started: the central manager is told so.
            dprintfx(D_ALWAYS, "JOB_START: Cannot receive step %s from CM.\n", id.c_str());
            rec->step->removeDispatchData();
            result = -1;
        } else if (rec->step->isScaleAcross() && scaleAcross) {
            result = dispatchScaleAcross(s, rec, rec->step, saOrder.clusters);
        } else {
            result = initiateStepStart(rec, rec->step);
        }
    }
    s.encode();
    if (brev::wire::StepAnswer{result}.encode(s)) s.endofrecord(TRUE);
    if (rec) {
        rec->UnLock(label);
        rec->rel_stepRef(label);
    }
}

using brev::dispatchTimeText;

int SqDaemon::initiateStepStart(ScheddStep* s, SqStep* st) {
    SqJob* job = s->job ? s->job->job : nullptr;
    if (st->stepType == 1 && job && job->schedulerId != kOwnSchedulerId) {
        if (!jobKeys.baseSet()) return -4;
        st->jobKey = (int)jobKeys.createJobKey();
    }
    // A dispatch must name its machines, each a machine the daemon knows by name.
    bool corrupt = !(st->flags & 0x20000) && st->machineCount() == 0;
    for (int i = 0; i < st->machineCount(); i++)
        if (!st->machineAt(i) || st->machineAt(i)->name().empty()) corrupt = true;
    if (corrupt && !(job && job->kind == 1)) {
        dprintfx(D_ALWAYS, "STEP(%s) MACHINELIST IS CORRUPTED! ABORTING.\n", s->stepId.c_str());
        st->removeDispatchData();
        scheddRejectStep(s);
        return -1;
    }
    dprintfx(D_ALWAYS, "JOB_START: Step %s on (%d) servers:\n", s->stepId.c_str(), st->machineCount());
    if (st->dispatchTime == 0) st->dispatchTime = (int)time(nullptr);
    dprintfx(D_ALWAYS, "JOB_START: Step %s was dispatched at %s.\n", s->stepId.c_str(),
             dispatchTimeText(st->dispatchTime).c_str());
    if (schedulerState.load() != 0) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s rejected. Schedd flushed or drained.\n", s->stepId.c_str());
        dprintfx(D_JOB, "JOB_START: Removing dispatch data for Step %s.\n", s->stepId.c_str());
        st->removeDispatchData();
        scheddRejectStep(s);
        return -1;
    }
    // A parallel step checkpointed through the checkpoint/restart product takes its virtual
    // addresses (or, restarted, gets them back) before it is marked Pending.
    if (startSnapwellStep(s, st) != 0) return -1;
    s->createMachineList();
    // The starter runs the owner's environment prolog (and epilog) only for a step that
    // carries this mark; it says what the configuration names at this start.
    BvCluster* c = BvConfig::this_cluster;
    if (c && (!c->value("JOB_USER_PROLOG").empty() || !c->value("JOB_USER_EPILOG").empty()))
        st->flags |= 0x1;
    else
        st->flags &= ~0x1;
    int result = markStepPending(s);
    if (result >= 0) sendStartOrders(s, st);
    if (result == 1) {
        auto* ev = new UpdateStepRmEvent();
        ev->schedulerId = job ? job->schedulerId : string("");
        ev->step(st);
        queueRmEvent(ev, "int SqDaemon::initiateStepStart(ScheddStep*, SqStep*)");
    }
    return result;
}

void SqDaemon::scheddRejectStep(ScheddStep* s) {
    SqStep* st = s->step;
    SqJob* job = s->job ? s->job->job : nullptr;
    if (job && job->kind == 1) {
        if (st->state() != Step::NOT_RUN) {
            st->prevState = st->state();
            st->state(Step::NOT_RUN);
            st->lastStateChange = (int)time(nullptr);
            st->state2 = Step::NOT_RUN;
        }
        tellAPI(s);
        tellCM(s, Step::REMOVED);
        return;
    }
    s->rejectCount++;
    if (rejectLimit(s)) return;
    requeueStep(s, Step::IDLE);
    tellCMRejected(s, "");
    storeStep(s, "void SqDaemon::scheddRejectStep(ScheddStep*)");
    notifyUser(s, SqMail::JOB_NOT_RUNNABLE, Step::NOT_RUN);
}

void SqDaemon::verifyJobStatus(ScheddStep* s) {
    dprintfx(D_ALWAYS, "verifyJobStatus: Verifying status of step %s with startd.\n", s->stepId.c_str());
    switch (s->step->state()) {
    case Step::COMPLETED: tellCMCompletion(s, Step::COMPLETED, s->step->completionCode); break;
    case Step::IDLE: tellCM(s, Step::VACATED); break;
    case Step::REMOVED: tellCM(s, Step::REMOVED); break;
    case Step::NOT_RUN: tellCM(s, Step::NOT_RUN); break;
    default: sendCommands(s, s->step, transNumber(Trans::VerifyJob), nullptr); break;
    }
}

// ---------------------------------------------------------------- status reports

// The fields of a status report (JobStatus or HierarchicalStatusCmd, the same body around a
// Status or a set of them): the step id, the dispatch time, the status object and the end of
// the record; false, logged, when one is missing.
static bool readStatusReport(BvStream& stream, const char* tag, const char* from, string& id, int& dispatchTime,
                             Element* target) {
    stream.decode();
    brev::wire::StatusReport report;
    report.status = target;
    bool read = report.decode(stream);
    id = report.stepId;
    dispatchTime = report.dispatchTime;
    if (!read && report.fieldsRouted == 0) {
        dprintfx(D_ALWAYS, "%s: Error receiving step id from Startd on %s.\n", tag, from);
        return false;
    }
    if (!read && report.fieldsRouted == 1) {
        dprintfx(D_ALWAYS, "%s: Error receiving dispatch_time from Startd on %s, for step %s.\n", tag, from, id.c_str());
        return false;
    }
    if (!read) {
        dprintfx(D_ALWAYS, "%s: Error receiving step %s (dispatched at %d) status from Startd on %s.\n", tag, id.c_str(),
                 dispatchTime, from);
        return false;
    }
    if (!stream.skiprecord()) {
        dprintfx(D_ALWAYS, "%s: Error receiving endofrecord for step %s (dispatched at %d) status from Startd on %s.\n",
                 tag, id.c_str(), dispatchTime, from);
        return false;
    }
    return true;
}

// The step a status report names, with a reference taken (null when unknown); `ack` becomes
// -1 when the step is unknown or the report is of another dispatch of it.
static ScheddStep* reportedStep(SqDaemon* d, const char* tag, const string& id, int dispatchTime, int& ack) {
    ScheddStep* rec = d->findStep(id, "StatusUpdateInboundTx");
    ack = 1;
    if (!rec) {
        dprintfx(D_ALWAYS, "%s: Could not find corresponding ScheddStep for %s (dispatched at %d).\n", tag, id.c_str(),
                 dispatchTime);
        ack = -1;
    } else if (!rec->step) {
        dprintfx(D_ALWAYS, "%s: Could not find corresponding Step for %s (dispatched at %d).\n", tag, id.c_str(),
                 dispatchTime);
        ack = -1;
    } else if (dispatchTime != 0 && dispatchTime != rec->step->dispatchTime) {
        dprintfx(D_ALWAYS, "%s: The transaction dispatch time (%d) does not match the step dispatch time (%d), for step %s.\n",
                 tag, dispatchTime, rec->step->dispatchTime, id.c_str());
        ack = -1;
    }
    return rec;
}

// The answer to a status report (JobStatus or HierarchicalStatusCmd): the acknowledgement, and after 99 the number of
// networks the execution daemon sends back. False when that number was not to be had.
static bool answerStatusReport(SqDaemon* d, BvStream& stream, int ack, const char* tag, const char* fn,
                               const string& id, const char* from) {
    if (ack > 0)
        dprintfx(D_SNAPWELL, "PEXA: %s: Step %s: send ack=%d to Startd %s%s\n", fn, id.c_str(), ack,
                 from, ack == 99 ? " asking for number_of_networks." : "");
    stream.encode();
    if (!brev::wire::StepAnswer{ack}.encode(stream) || !stream.endofrecord(TRUE))
        dprintfx(D_ALWAYS, "%s: Error sending acknowledgement for step %s.\n", tag, id.c_str());
    if (ack != brev::wire::StatusReport::askNetworks) return true;
    stream.decode();
    bool skipped = stream.skiprecord();
    brev::wire::NetworkCount count;
    bool read = count.decode(stream);
    if (!skipped && !read) {
        dprintfx(D_ALWAYS, "PEXA: %s: Error receiving num_network for step %s.\n", tag, id.c_str());
        return false;
    }
    int nets = read ? count.networks : -1;
    dprintfx(D_SNAPWELL, "PEXA: %s: Step %s: received number_of_networks=%d from Startd %s\n", fn,
             id.c_str(), nets, from);
    if (nets > 0) d->number_of_networks = nets;
    return true;
}

// One machine's reported status, applied under the step's lock: a machine whose part of the
// step has ended takes no further report, and a report the state machine refuses is ignored.
static void applyMachineStatus(SqDaemon* d, ScheddStep* rec, BvMachine* machine, Status* stored, const Status& reported,
                               const char* tag) {
    const char* m = machine ? machine->name().c_str() : "unknown";
    if (stored->isTerminated() && stored->state() != Status::STATE_IDLE) {
        dprintfx(D_ALWAYS, "%s: %s Status for machine %s is already terminated.\n", tag, rec->stepId.c_str(), m);
        return;
    }
    if (!SqDaemon::fsmCheck(rec->step->state(), stored->state(), reported.state())) {
        dprintfx(D_ALWAYS, "%s: Cannot update step status. Current step status is %s, the step machine status is %s, received step machine status is %s.\n",
                 tag, rec->step->stateName(), stored->stateName(), reported.stateName());
        dprintfx(D_ALWAYS, "%s: The received step status will be ignored.\n", tag);
        return;
    }
    // The status's dispatch usage is also the one in the step's usage list of the machine: the
    // report's figures go into that record, which stays the status's.
    DispatchUsage* kept = stored->dispatchUsage();
    if (kept) kept->get_ref("applyMachineStatus");
    *stored = reported;
    if (kept) {
        if (DispatchUsage* got = stored->dispatchUsage()) got->dup(kept);
        stored->dispatchUsage(kept);
        kept->rel_ref("applyMachineStatus");
    }
    // The machine's SMT state comes with every plain report, and with an entry of a
    // hierarchical report once the starter's set-up is complete.
    if (std::strcmp(tag, "STATUS_UPDATE") == 0 || reported.state() == Status::STATE_READY)
        rec->step->updateSmtStatus(string(m), stored->smtState);
    d->jobStatusCommand(machine, rec);
}

// ---------------------------------------------------------------- JobStatus

void StatusUpdateInboundTransaction::do_command() {
    static const char* fn = "virtual void StatusUpdateInboundTransaction::do_command()";
    SqDaemon* d = SqDaemon::of(arg);
    const char* from = peer ? peer->name().c_str() : "unknown";
    string id;
    int dispatchTime = 0;
    Status report;
    if (!readStatusReport(stream, "STATUS_UPDATE", from, id, dispatchTime, &report)) {
        status = 0;
        return;
    }
    status = 1;
    int ack = 1;
    ScheddStep* rec = reportedStep(d, "STATUS_UPDATE", id, dispatchTime, ack);
    if (ack == 1) {
        // The machine is the connection's, never a name from the report: an execution daemon
        // reports only for its own machine.
        Status* stored = peer ? rec->step->findStatus(peer->name()) : nullptr;
        if (!stored) {
            dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Cannot find status object for machine %s.\n", id.c_str(), from);
            ack = -1;
        } else if (stored->isTerminated() && stored->state() != Status::STATE_IDLE) {
            dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Status for machine %s is already terminated.\n", id.c_str(), from);
            ack = -1;
        }
    }
    if (ack == 1 && d->number_of_networks.load() < 0) ack = brev::wire::StatusReport::askNetworks;
    // The step is locked before the answer goes: the execution daemon's next report, which it
    // sends only once it has the answer (maybe on a new connection), is applied after this one.
    if (ack > 0) rec->Lock("StatusUpdateInboundTx");
    if (!answerStatusReport(d, stream, ack, "STATUS_UPDATE", fn, id, from)) {
        rec->UnLock("StatusUpdateInboundTx");
        rec->rel_stepRef("StatusUpdateInboundTx");
        return;
    }
    dprintfx(D_JOB, "STATUS_UPDATE: Step %s receiving status %s from Startd on machine %s.\n",
             id.c_str(), report.stateName(), from);
    dprintfx(D_TRANSACTION, "@@@ JobStatus %s stepid %s from %s\n", report.stateName(), id.c_str(), from);
    // Why a step ended (a limit, a refusal) is kept in the log beside its state.
    if (report.isTerminated() && !report.messageText().empty())
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Step %s ended on %s: %s\n", id.c_str(), from, report.messageText().c_str());
    if (ack < 0) {
        if (rec) rec->rel_stepRef("StatusUpdateInboundTx");
        return;
    }
    Status* stored = rec->step->findStatus(peer->name());
    if (!stored) dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Status for machine %s is already terminated.\n", id.c_str(), from);
    else applyMachineStatus(d, rec, static_cast<BvMachine*>(peer), stored, report, "STATUS_UPDATE");
    rec->UnLock("StatusUpdateInboundTx");
    rec->rel_stepRef("StatusUpdateInboundTx");
}

// ---------------------------------------------------------------- HierarchicalStatusCmd

static bool peerRunsStep(ScheddStep* s, Machine* peer);

void HierarchicalStatusUpdateInboundTransaction::do_command() {
    static const char* fn = "virtual void HierarchicalStatusUpdateInboundTransaction::do_command()";
    SqDaemon* d = SqDaemon::of(arg);
    const char* from = peer ? peer->name().c_str() : "unknown";
    AttributedSet<ScheddMachine, Status> reported;
    if (!readStatusReport(stream, "H_STATUS_UPDATE", from, stepId, dispatchTime, &reported)) {
        status = 0;
        return;
    }
    const string& id = stepId;
    dprintfx(D_TRANSACTION, "@@@ HierarchicalStatusCmd stepid %s\n", id.c_str());
    status = 1;
    {
        AttributedSet<ScheddMachine, Status>::cursor_t c = nullptr;
        while (auto* a = reported.next(c)) {
            if (!a->object) break;
            reportedMachines.push_back(a->object->name());
        }
    }
    int ack = 1;
    ScheddStep* rec = reportedStep(d, "H_STATUS_UPDATE", id, dispatchTime, ack);
    bool stranger = false;
    if (ack == 1 && !peerRunsStep(rec, peer)) {
        // Statuses of a step come from the subtree of its own machines only.
        dprintfx(D_ALWAYS, "H_STATUS_UPDATE: Report for step %s from %s, which does not run it, refused.\n",
                 id.c_str(), from);
        ack = -1;
        stranger = true;
    }
    // A step unknown here is removed from every machine of the report.
    if (ack < 0 && !stranger && !reportedMachines.empty()) stepNotFound();
    if (ack == 1 && d->number_of_networks.load() < 0) ack = 99;
    // Locked before the answer, as for JobStatus: reports of one step are applied in the order sent.
    if (ack > 0) rec->Lock("StatusUpdateInboundTx");
    if (!answerStatusReport(d, stream, ack, "H_STATUS_UPDATE", fn, id, from)) {
        rec->UnLock("StatusUpdateInboundTx");
        rec->rel_stepRef("StatusUpdateInboundTx");
        return;
    }
    if (ack < 0) {
        if (rec) rec->rel_stepRef("StatusUpdateInboundTx");
        return;
    }
    std::vector<string> unknown;
    AttributedSet<ScheddMachine, Status>::cursor_t c = nullptr;
    while (auto* a = reported.next(c)) {
        if (!a->object) break;
        const string& m = a->object->name();
        Status* stored = rec->step->findStatus(m);
        if (!stored) {
            dprintfx(D_ALWAYS, "H_STATUS_UPDATE: %s Cannot find status object for machine %s.\n", id.c_str(), m.c_str());
            unknown.push_back(m);
            continue;
        }
        Status* r = a->attribute;
        if (!r) {
            dprintfx(D_ALWAYS, "H_STATUS_UPDATE:%s Null Status is received for machine %s .\n", id.c_str(), m.c_str());
            continue;
        }
        dprintfx(D_JOB, "H_STATUS_UPDATE: Step %s receiving status %s from Startd on machine %s.\n",
                 id.c_str(), r->stateName(), m.c_str());
        applyMachineStatus(d, rec, rec->step->machineAt(rec->step->machineIndex(m)), stored, *r, "H_STATUS_UPDATE");
    }
    rec->UnLock("StatusUpdateInboundTx");
    if (!unknown.empty()) d->sendHierJobCmd(id, transNumber(Trans::RemoveStep), unknown, dispatchTime);
    rec->rel_stepRef("StatusUpdateInboundTx");
}

void HierarchicalStatusUpdateInboundTransaction::stepNotFound() {
    static const char* fn = "void HierarchicalStatusUpdateInboundTransaction::stepNotFound()";
    auto* hc = new HierarchicalCommunique(BV_SCHEDD, BV_STARTD, 0);
    dprintfx(D_HIERARCHICAL, "%s: Instantiated Hierachical Communique for step %s.\n", fn, stepId.c_str());
    dprintfx(D_HIERARCHICAL, "@@@ HierarchicalStatusCmd stepid %s\n", stepId.c_str());
    for (const string& m : reportedMachines) {
        hc->destination(m);
        dprintfx(D_HIERARCHICAL, " %s: Added destination machine %s for step %s. Total destinations %d\n", fn,
                 m.c_str(), stepId.c_str(), hc->destinationCount());
    }
    SqJobCommands::sendHierJobCmd(&SqDaemon::of(arg)->services(), hc, stepId, transNumber(Trans::RemoveStep), nullptr,
                                  dispatchTime, 1, nullptr);
}

// ---------------------------------------------------------------- AcctUpdate

void AcctUpdateInboundTransaction::do_command() {
    SqDaemon* d = SqDaemon::of(arg);
    Status usage;
    brev::wire::AcctUpdate update;
    update.status = &usage;
    stream.decode();
    int read = update.decode(stream);
    const string& id = update.stepId;
    if (!read && update.fieldsRouted == 0) {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: Cannot receive step id.\n");
        status = 0;
        return;
    }
    if (!read) {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: Cannot receive usage of step %s.\n", id.c_str());
        status = 0;
        return;
    }
    // The rest of the request record is skipped by the serve loop: skipping here as well would
    // swallow the next transaction of the connection.
    status = 1;
    dprintfx(D_TRANSACTION, "@@@ AcctUpdate stepid %s\n", id.c_str());
    ScheddStep* rec = d->findStep(id, "AcctUpdateInboundTransaction");
    int ack = -1;
    if (rec && rec->step && peer) {
        rec->Lock("AcctUpdateInboundTransaction");
        // Usage is taken only from a machine of the step, for its own part.
        if (Status* stored = rec->step->findStatus(peer->name())) {
            stored->jobUsage.usage = usage.jobUsage.usage;
            stored->jobUsage.ckptTime = usage.jobUsage.ckptTime;
            stored->starterUsage.usage = usage.starterUsage.usage;
            stored->starterUsage.ckptTime = usage.starterUsage.ckptTime;
            // The dispatch's totals go into the status's record, which the step's usage list
            // of the machine holds as well.
            if (DispatchUsage* got = usage.dispatchUsage()) {
                if (!stored->dispatchUsage()) {
                    auto* fresh = new DispatchUsage();
                    stored->dispatchUsage(fresh);
                    rec->step->findMachineUsage(peer->name())->addDispatchUsage(fresh);
                }
                got->dup(stored->dispatchUsage());
            }
            ack = 1;
        }
        rec->UnLock("AcctUpdateInboundTransaction");
    }
    if (rec) rec->rel_stepRef("AcctUpdateInboundTransaction");
    stream.encode();
    if (brev::wire::StepAnswer{ack}.encode(stream)) stream.endofrecord(TRUE);
}

// ---------------------------------------------------------------- MachineFailure

void MachineFailureInboundTransaction::do_command() {
    SqDaemon* d = SqDaemon::of(arg);
    const char* from = peer ? peer->name().c_str() : "unknown";
    stream.decode();
    Element* e = nullptr;
    if (!Element::route_decode(stream, e) || !e) {
        dprintfx(D_ALWAYS, "MACH_FAILURE: Error receiving step id from Central Manager on %s.\n", from);
        status = 0;
        return;
    }
    string id;
    e->to_string(id);
    disposeElement(e);
    dprintfx(D_TRANSACTION, "@@@ MACHINE_FAILURE received from CM stepid %s\n", id.c_str());
    e = nullptr;
    if (!Element::route_decode(stream, e) || !e) {
        dprintfx(D_ALWAYS, "MACH_FAILURE: Error receiving machine list from Central Manager on %s.\n", from);
        status = 0;
        return;
    }
    std::vector<string> names;
    if (auto* a = dynamic_cast<ArrayElement*>(e))
        for (Element* x : a->items) {
            string n;
            if (x) names.push_back(x->to_string(n));
        }
    disposeElement(e);
    status = 1;
    int answer = -1;
    ScheddStep* rec = d->findStep(id, "MachineFailureInboundTx");
    std::vector<std::pair<Status*, int>> changed;
    BvMachine* last = nullptr;
    if (!rec) {
        dprintfx(D_ALWAYS, "MACH_FAILURE: Could not find corresponding ScheddStep for %s.\n", id.c_str());
    } else {
        rec->Lock("MachineFailureInboundTx");
        if (rec->step) {
            for (const string& n : names) {
                Status* x = rec->step->findStatus(n);
                if (!x) {
                    dprintfx(D_ALWAYS, "MACH_FAILURE: Machine %s, is not allocated to job step %s.\n", n.c_str(), id.c_str());
                    continue;
                }
                if (x->isTerminated() || x->state() == Status::STATE_IDLE || x->state() == Status::STATE_NONE) continue;
                changed.push_back({x, x->state()});
                last = rec->step->machineAt(rec->step->machineIndex(n));
                x->state(Status::STATE_VACATED);
            }
            if (changed.empty()) {
                answer = -2;
            } else {
                string msg("The following machines failed while attempting to run the job step:\n");
                for (const string& n : names) msg += string("\t") + n + "\n";
                changed.back().first->setMessage(msg, Status::MSG_ERROR);
                answer = (d->jobQueue && d->jobQueue->update(*rec->step) < 0) ? 0 : 1;
                if (answer == 0)
                    for (auto& c : changed) c.first->state((Status::state_code)c.second);
            }
        }
    }
    stream.encode();
    bool sent = stream.route(answer) && stream.endofrecord(TRUE);
    if (!sent) dprintfx(D_ALWAYS, "MACH_FAILURE: Error sending acknowledgement for step %s.\n", id.c_str());
    if (answer == 1) {
        if (!sent) {
            for (auto& c : changed) {
                c.first->state((Status::state_code)c.second);
                c.first->clearMessages();
            }
            if (d->jobQueue) d->jobQueue->update(*rec->step);
        } else {
            d->jobStatusCommand(last, rec);
        }
    }
    if (rec) {
        rec->UnLock("MachineFailureInboundTx");
        rec->rel_stepRef("MachineFailureInboundTx");
    }
}

// ---------------------------------------------------------------- starter requests

// The starter of a step runs on one of the step's machines: only such a peer is served.
static bool peerRunsStep(ScheddStep* s, Machine* peer) {
    if (!s || !s->step || !peer) return false;
    return s->step->findStatus(peer->name()) != nullptr;
}

namespace {
class OneStepFilter : public RouteFilter {
public:
    explicit OneStepFilter(const string& id) : _id(id) {}
    int enableRoute(Element* e) override {
        if (e->sub_type() != BV_TYPE_STEP) return 1;
        Step* st = dynamic_cast<Step*>(e);
        return st && st->id() == _id;
    }

private:
    string _id;
};
}  // namespace

void SendJobStepInboundTransaction::do_command() {
    SqDaemon* d = SqDaemon::of(arg);
    brev::wire::SendJobStepRequest request;
    stream.decode();
    if (!request.decode(stream)) {
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error receiving step id from Starter. errno = %d.\n", errno);
        status = 0;
        return;
    }
    const string& id = request.stepId;
    dprintfx(D_TRANSACTION, "@@@ SEND_JOB_STEP to startd stepid %s\n", id.c_str());
    ScheddStep* rec = d->findStep(id, "SendJobStepInboundTransaction");
    if (rec && !peerRunsStep(rec, peer)) {
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Step %s requested by %s, which does not run it.\n", id.c_str(),
                 peer ? peer->name().c_str() : "unknown");
        rec->rel_stepRef("SendJobStepInboundTransaction");
        rec = nullptr;
    }
    int found = rec ? 1 : 0;
    stream.encode();
    if (!brev::wire::StepAnswer{found}.encode(stream) || !stream.endofrecord(TRUE))
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error sending ack to Starter for step %s.\n", id.c_str());
    if (!rec) {
        if (!found) dprintfx(D_ALWAYS, "SEND_JOB_STEP: Cannot find the data for step %s.\n", id.c_str());
        status = 1;
        return;
    }
    ScheddJob* sj = rec->job;
    if (sj) sj->ShareLock("SendJobStepInboundTransaction");
    std::optional<JobStepsReadLock> held(std::in_place, rec->step->job());
    OneStepFilter filter(id);
    stream.setRouteFilter(&filter);
    brev::wire::SendJobStepJob reply;
    reply.sender = BV_SCHEDD;
    reply.job = rec->step->job();
    if (!reply.encode(stream) || !stream.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error sending job to Starter for step %s.\n", id.c_str());
    } else {
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Sending step %s to Starter on %s.\n", id.c_str(),
                 peer ? peer->name().c_str() : "");
        stream.decode();
        brev::wire::StepAnswer ack;
        stream.skiprecord();
        if (!ack.decode(stream))
            dprintfx(D_ALWAYS, "SEND_JOB_STEP: cannot receive ack from Starter for step %s.\n", id.c_str());
    }
    stream.setRouteFilter(nullptr);
    held.reset();
    if (sj) sj->UnLock("SendJobStepInboundTransaction");
    rec->rel_stepRef("SendJobStepInboundTransaction");
    status = 1;
}

void SendExecutableInboundTransaction::do_command() {
    SqDaemon* d = SqDaemon::of(arg);
    brev::wire::SendExecutableRequest request;
    stream.decode();
    if (!request.decode(stream)) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Cannot receive step id.\n");
        status = 0;
        return;
    }
    const string& id = request.stepId;
    ScheddStep* rec = d->findStep(id, "SendExCmd::do_command->findStep");
    if (!rec || !peerRunsStep(rec, peer)) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Invalid step %s.\n", id.c_str());
        if (rec) rec->rel_stepRef("SendExCmd::do_command");
        status = 1;
        return;
    }
    SqStep* st = rec->step;
    SqJob* job = dynamic_cast<SqJob*>(st->job());
    // The starter asks as the step's owner: nobody else gets the owner's executable, and
    // another user is told that there is none.
    if (!job || !requestMayActFor(job->owner)) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s of %s asked for by the user %s refused.\n", id.c_str(),
                 job ? job->owner.c_str() : "", brev::requestIdentity().user.c_str());
        rec->rel_stepRef("SendExCmd::do_command");
        int none = 0;
        stream.skiprecord();
        stream.encode();
        if (!stream.route(none) || !stream.endofrecord(TRUE))
            dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot send status code to Starter.\n", id.c_str());
        status = 1;
        return;
    }
    dprintfx(D_TRANSACTION, "@@@  SEND_EXECUTABLE to starter stepid %s\n", id.c_str());
    Task* master = st->masterTask();
    int index = (master && master->taskVars()) ? master->taskVars()->spoolIndex : 0;
    if (index < 0) index = 0;
    string path = d->executablePath(job ? job->clusterNumber() : 0, index);
    // Both paths are taken while the control is held (a reconfiguration changes the spool).
    string checkpoint = d->checkpointPath(job ? job->clusterNumber() : 0, 0);
    {
        // The file goes out without the thread control: the step is held by its reference. The
        // step's executable lock is held only while the file is opened: the end of the job takes
        // it, under the control, to clear the spool, so a client that reads the file slowly, or
        // not at all, must not hold it. The open descriptor keeps the file's bytes even when
        // the file is removed meanwhile.
        WithoutControl free;
        FileDesc* fd = nullptr;
        int found = 0;
        {
            st->executableLock().pr();
            struct stat sb;
            if (lstat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
                dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot find executable.\n", id.c_str());
            } else {
                fd = FileDesc::open(path.c_str(), O_RDONLY | O_NOFOLLOW, 0);
                found = fd ? 1 : 0;
            }
            st->executableLock().v();
        }
        stream.skiprecord();
        stream.encode();
        if (!brev::wire::StepAnswer{found}.encode(stream)) {
            dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot send status code to Starter.\n", id.c_str());
        } else {
            dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s sent status code to Starter ok.\n", id.c_str());
            stream.endofrecord(TRUE);
        }
        if (!found) {
            dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot find exec %s nor ckpt file %s.\n", id.c_str(),
                     path.c_str(), checkpoint.c_str());
        } else {
            NetFile nf(path.c_str(), fd, stream);
            if (nf.send() < 0)
                dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s error sending file %s. errno = %d\n", id.c_str(),
                         path.c_str(), errno);
            else
                dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s sent exectuable file (%llu bytes).\n", id.c_str(),
                         (unsigned long long)nf.bytes());
            delete fd;
        }
    }
    rec->rel_stepRef("SendExCmd::do_command");
    status = 1;
}

void SendCredentialsInboundTransaction::do_command() {
    SqDaemon* d = SqDaemon::of(arg);
    string id;
    stream.decode();
    if (!stream.route(id)) {
        dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Cannot receive step id from %s. errno = %d.\n",
                 peer ? peer->name().c_str() : "", errno);
        status = 0;
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ SendCredentials stepid %s\n", id.c_str());
    ScheddStep* rec = d->findStep(id, "SendCredCmd::do_command->findStep");
    // An owner's credentials go only to the starters of the step's machines.
    if (!rec || !peerRunsStep(rec, peer)) {
        dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Unable to find step %s requested by %s.\n", id.c_str(),
                 peer ? peer->name().c_str() : "unknown");
        if (rec) rec->rel_stepRef("SendCredCmd::do_command");
        status = 1;
        return;
    }
    Job* job = rec->step->job();
    stream.encode();
    stream.setRouteWord(routeWord(BV_SCHEDD, BV_STARTER, Trans::SendCredentials));
    StringElement owner(job ? job->owner : string(""));
    Element* e = &owner;
    if (!stream.route(e) || !stream.endofrecord(TRUE))
        dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Unable to send credentials to %s for job %s.\n",
                 peer ? peer->name().c_str() : "", id.c_str());
    rec->rel_stepRef("SendCredCmd::do_command");
    status = 1;
}

// ---------------------------------------------------------------- SendAllJobs

namespace {
// A memory stream's records made into their XDR bytes alone: the record marks are taken out,
// in place. False when the records are not whole.
bool dropRecordMarks(std::vector<char>& bytes) {
    size_t at = 0, to = 0, n = bytes.size();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    while (at + 4 <= n) {
        uint32_t mark = (uint32_t)p[at] << 24 | (uint32_t)p[at + 1] << 16 | (uint32_t)p[at + 2] << 8 | p[at + 3];
        size_t len = mark & 0x7fffffffu;
        at += 4;
        if (len > n - at) return false;
        std::memmove(bytes.data() + to, bytes.data() + at, len);
        to += len;
        at += len;
    }
    bytes.resize(to);
    return at == n && to % 4 == 0;
}
}  // namespace

int SqDaemon::sendAllJobs(BvStream& s) {
    std::vector<ScheddStep*> steps = allSteps(__PRETTY_FUNCTION__);
    // Each job once, in the order of its first step; the jobs already taken are looked up in
    // a set (this runs under the thread control, and a search of the list for every step
    // held every other handler for seconds at 100,000 jobs).
    std::vector<ScheddJob*> jobs;
    std::unordered_set<ScheddJob*> taken;
    jobs.reserve(steps.size());
    taken.reserve(steps.size());
    for (ScheddStep* st : steps) {
        ScheddJob* j = st->job;
        if (j && j->job && j->job->schedulerId == kOwnSchedulerId && taken.insert(j).second) {
            j->get_ref(__PRETTY_FUNCTION__);
            jobs.push_back(j);
        }
        st->rel_stepRef(__PRETTY_FUNCTION__);
    }
    // The jobs are written into memory and the bytes sent without the thread control, each job
    // read under its own locks (as the events to the registered processes are): the other
    // handlers run meanwhile, and no job stays locked while the central manager reads.
    int count = (int)jobs.size();
    int sent = 0;
    {
        WithoutControl free;
        std::vector<char> bytes;
        int written = 1;
        {
            datum d{nullptr, 0};
            BvStream mem(&d, XDR_ENCODE);
            mem.setPeerVersion(s.peerVersion());
            for (ScheddJob* j : jobs) {
                if (!written) break;
                j->ShareLock(__PRETTY_FUNCTION__);
                {
                    JobStepsReadLock held(j->job);
                    mem.setRouteWord(routeWord(BV_SCHEDD, BV_NEGOTIATOR, Trans::SendAllJobs));
                    Element* e = j->job;
                    written = mem.route(e);
                }
                j->UnLock(__PRETTY_FUNCTION__);
            }
            if (written && mem.endofrecord(TRUE)) bytes = mem.memoryBytes();
            else written = 0;
        }
        written = written && dropRecordMarks(bytes);
        if (!written) {
            dprintfx(D_ALWAYS, "%s: the job list could not be written.\n", __PRETTY_FUNCTION__);
        } else {
            s.encode();
            s.setRouteWord(routeWord(BV_SCHEDD, BV_NEGOTIATOR, Trans::SendAllJobs));
            sent = bytes.empty() || xdr_opaque(s.xdr(), bytes.data(), (u_int)bytes.size());
        }
    }
    for (ScheddJob* j : jobs) j->rel_ref(__PRETTY_FUNCTION__);
    if (!sent) return -1;
    _fairShare->sendAfterJobs();
    return count;
}
