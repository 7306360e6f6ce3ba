#include "startd/steps/StepTransactions.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <thread>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "daemon/HierarchicalCommunique.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "daemon/BvNetProcess.h"
#include "wire/BvStream.h"
#include "startd/StartdParams.h"
#include "startd/StartdLog.h"
#include "startd/steps/StartdJobCmd.h"
#include "startd/steps/StartdParallel.h"
#include "startd/StartdServices.h"
#include "startd/steps/StartdJobControl.h"
#include "startd/steps/StartdStep.h"
#include "startd/steps/StarterTable.h"
#include "startd/steps/StepRules.h"
#include "startd/steps/StarterProcess.h"
#include "startd/steps/StepStatusFile.h"
#include "wire/StepMessages.h"
#include "daemon/MachineQueue.h"
#include "thread/Thread.h"

using namespace startd;

int queueToSchedd(const StartdServices& svc, Machine* schedd, OutboundTransAction* tx) {
    if (auto* r = dynamic_cast<StepReportTransaction*>(tx)) r->useServices(&svc);
    tx->senderKind = BV_STARTD;
    tx->receiverKind = BV_SCHEDD;
    BvMachine* m = dynamic_cast<BvMachine*>(schedd);
    if (!m) {
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
        return 0;
    }
    int port = svc.params.scheddPort;
    if (BvCluster* c = BvConfig::this_cluster) port = c->streamPort(brev::DaemonKind::Schedd, c->machine(m->name()));
    // Each report waits for its answer before the next one on its connection goes (the
    // answer 99 asks for a record that must follow the report at once), so one connection
    // carries one report a round trip; the lanes keep several in flight.
    std::string label = "schedd";
    if (auto* r = dynamic_cast<StepReportTransaction*>(tx))
        if (int lane = reportLane(r->reportedStep())) label += " " + std::to_string(lane);
    return queueTransaction(m, label.c_str(), port, tx, BV_SOCK_STREAM);
}

int reportLane(const std::string& stepId) { return (int)(std::hash<std::string>{}(stepId) % kReportLanes); }

// ---------------------------------------------------------------------------------------------
// 63 to the scheduler daemon

SendStatusOutboundTransaction::SendStatusOutboundTransaction(const std::string& id, int dt, Status* s,
                                                             bool localRunning)
    : StepReportTransaction(Trans::JobStatus, id), dispatchTime_(dt) {
    senderKind = BV_STARTD;
    receiverKind = BV_SCHEDD;
    if (s) {
        status_ = new Status(*s);
        status_->get_ref("SendStatusOutboundTransaction");
        if (s->state() == Status::STATE_READY && localRunning) status_->state(Status::STATE_RUNNING);
    }
}

SendStatusOutboundTransaction::~SendStatusOutboundTransaction() {
    if (shutdownWaitMark && services_) services_->table.decrShutdownActiveCount();
    if (status_) status_->rel_ref("SendStatusOutboundTransaction");
}

void SendStatusOutboundTransaction::do_command() {
    static const char* fn = "virtual void SendStatusOutboundTransaction::do_command()";
    if (!status_) return;
    BvStream& s = *stream;
    s.setRouteWord(routeFlag());
    dprintfx(D_JOB, "JOB_STATUS: Routing status %s, to schedd for job step %s.\n", status_->stateName(),
             stepId_.c_str());
    brev::wire::StatusReport report;
    report.stepId = string(stepId_.c_str());
    report.dispatchTime = dispatchTime_;
    report.status = status_;
    status = 0;
    if (!report.encode(s)) {
        if (report.fieldsRouted == 0)
            dprintfx(D_ALWAYS, "%s: 2539-426 Cannot send step id %s.\n", "Brev_startd", stepId_.c_str());
        else if (report.fieldsRouted == 1)
            dprintfx(D_ALWAYS, "%s: Cannot send step %s dispatch time.\n", fn, stepId_.c_str());
        else
            dprintfx(D_ALWAYS, "%s: Cannot send step %s status.\n", fn, stepId_.c_str());
        return;
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Cannot send end of record for step %s status.\n", fn, stepId_.c_str());
        return;
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Cannot send second end of record for step %s status.\n", fn, stepId_.c_str());
        return;
    }
    s.decode();
    brev::wire::StepAnswer answer;
    if (!answer.decode(s) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "%s: 2539-427 Error receiving acknowledgement for step %s.\n", "Brev_startd", stepId_.c_str());
        return;
    }
    int ack = answer.value;
    dprintfx(D_JOB, "JOB_STATUS: Acknowledgement, %d, received from Schedd for job step %s.\n", ack, stepId_.c_str());
    status = 1;
    if (removeFilesWhenAnswered) deleteStatusFiles(services_->terminatedDir, stepId_);
    if (ack == brev::wire::StatusReport::askNetworks) {
        brev::wire::NetworkCount count;
        count.networks = 0;  // no switch networks on this machine
        s.encode();
        dprintfx(D_SNAPWELL, "PEXA: %s: Send number_of_network=%d to Schedd\n", fn, count.networks);
        if (!count.encode(s) || !s.endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "PEXA: %s: Failed to send number_of_network=%d to Schedd, errorCode=%d\n", fn,
                     count.networks, 0);
            status = 0;
        }
        return;
    }
    if (ack < 0) {
        if (!status_->isTerminated()) {
            dprintfx(D_JOB,
                     "JOB_STATUS: The Schedd does not recognize job step %s. The job step will be removed from this node.\n",
                     stepId_.c_str());
            std::string id2 = stepId_;
            StarterTable* table = &services_->table;
            std::thread([id2, table] {
                StartdStep* st = table->getEntry(id2);
                if (!st) return;
                if (st->starterPid > 0) st->kill_starter(SIGQUIT);
                else st->doRejectJob(7, "");
                StarterTable::release(st, "Startd::removeJob");
            }).detach();
        } else {
            dprintfx(D_JOB,
                     "JOB_STATUS: The Schedd does not recognize terminated job step %s.  Files for this job step will "
                     "be removed from the Brevane execute directory.\n",
                     stepId_.c_str());
            deleteStatusFiles(services_->terminatedDir, stepId_);
        }
    }
}

OutboundTransAction::_reinit_rc SendStatusOutboundTransaction::reInit(int) {
    dprintfx(D_ALWAYS, "JOB_STATUS: SendStatusOutboundTransaction failed.\n");
    const StartdServices* d = services_;
    StartdStep* st = d->table.getEntry(stepId_);
    bool inTable = st != nullptr;
    if (st) StarterTable::release(st, "SendStatusOutboundTransaction::reInit");
    struct stat sb;
    // A final report still counts while the step's status file is in the execute directory
    // or, once the step ended, in the terminated directory.
    bool file = lstat(statusFileName(d->params.executeDir, stepId_).c_str(), &sb) == 0 ||
                lstat(statusFileName(d->terminatedDir, stepId_).c_str(), &sb) == 0;
    bool terminal = status_ && status_->isTerminated();
    if (retryStatusReport(d->shuttingDown != 0, inTable, file, terminal)) return REINIT_RETRY;
    if (!inTable && file)
        dprintfx(D_JOB, "JOB_STATUS: Step %s has already terminated. Will not retry sending of non-terminating status %s.\n",
                 stepId_.c_str(), status_ ? status_->stateName() : "");
    else if (!d->shuttingDown)
        dprintfx(D_ALWAYS, "JOB_STATUS: Unable to locate job data for step %s. Will not retry.\n", stepId_.c_str());
    return REINIT_GIVE_UP;
}

// ---------------------------------------------------------------------------------------------
// 60 to the scheduler daemon

AcctUpdateCommand::AcctUpdateCommand(const std::string& id, Status* s) : StepReportTransaction(Trans::AcctUpdate, id) {
    senderKind = BV_STARTD;
    receiverKind = BV_SCHEDD;
    if (s) {
        status_ = new Status(*s);
        status_->get_ref("AcctUpdateCommand");
    }
}

AcctUpdateCommand::~AcctUpdateCommand() {
    if (status_) status_->rel_ref("AcctUpdateCommand");
}

void AcctUpdateCommand::do_command() {
    static const char* fn = "virtual void AcctUpdateCommand::do_command()";
    if (!status_) return;
    BvStream& s = *stream;
    s.setRouteWord(routeFlag());
    brev::wire::AcctUpdate update;
    update.stepId = string(stepId_.c_str());
    update.status = status_;
    status = 0;
    if (!update.encode(s)) {
        if (update.fieldsRouted == 0) {
            dprintfx(D_ALWAYS, "%s: Cannot send step id %s.\n", fn, stepId_.c_str());
            return;
        }
        dprintfx(D_ALWAYS, "%s: Cannot send step %s.\n", fn, stepId_.c_str());
    } else if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Cannot send end of record for step %s.\n", fn, stepId_.c_str());
    }
    s.decode();
    brev::wire::StepAnswer answer;
    if (!answer.decode(s) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "%s: Error receiving acknowledgement for step %s.\n", fn, stepId_.c_str());
        return;
    }
    int ack = answer.value;
    if (ack == -1) dprintfx(D_ALWAYS, "%s: Negative acknowledgement received for step %s.\n", fn, stepId_.c_str());
    else dprintfx(D_JOB, "%s: ACCT_UPDATE: %s acknowledgement received.\n", fn, stepId_.c_str());
    status = 1;
}

OutboundTransAction::_reinit_rc AcctUpdateCommand::reInit(int) {
    if (services_->shuttingDown) return REINIT_GIVE_UP;
    return status_ && status_->isTerminated() ? REINIT_RETRY : REINIT_GIVE_UP;
}

// ---------------------------------------------------------------------------------------------
// 128 to a prestarted starter

JobStepOutboundTransaction::JobStepOutboundTransaction(StartdStep* step)
    : StartdOutboundTransaction(Trans::JobStepCmd, step) {}

JobStepOutboundTransaction::~JobStepOutboundTransaction() = default;

void JobStepOutboundTransaction::do_command() {
    static const char* fn = "virtual void JobStepOutboundTransaction::do_command()";
    BvStream& s = *stream;
    s.setRouteWord(routeWord(BV_STARTD, BV_STARTER, Trans::JobStepCmd));
    Element* e = step_->job();
    status = 0;
    // Encoded under the thread control and written without it: a starter that reads slowly or
    // not at all (stopped) holds only its own queue while a step larger than the connection's
    // buffers goes to it. The bytes are the same.
    HeldOutput held(s);
    if (!s.route(e) || !s.endofrecord(TRUE) || !held.send()) {
        dprintfx(D_ALWAYS, "%s: Cannot send job to Starter for step %s, errno = %d\n", fn, step_->stepId().c_str(), errno);
        return;
    }
    s.decode();
    int ack = -1;
    if (!s.route(ack)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive ack from Starter for step %s, errno = %d\n", fn, step_->stepId().c_str(), errno);
        return;
    }
    s.skiprecord();
    step_->stepFlags |= SF_STARTER_HAS_JOB;
    status = 1;
}

OutboundTransAction::_reinit_rc JobStepOutboundTransaction::reInit(int) {
    if (step_->svc().shuttingDown) return REINIT_GIVE_UP;
    ++retryCount_;
    dprintfx(D_ALWAYS, "JobStep outbound transaction failed, retry_count=%d.\n", retryCount_);
    return retryCount_ <= retryLimit_ ? REINIT_RETRY : REINIT_GIVE_UP;
}

// ---------------------------------------------------------------------------------------------
// Inbound handlers

namespace {

// Host names compared in short form, ignoring case.
bool peerNameIs(const string& a, const string& b) {
    auto shortName = [](const string& n) {
        std::string s(n.c_str());
        size_t dot = s.find('.');
        if (dot != std::string::npos) s.resize(dot);
        for (char& c : s) c = (char)tolower((unsigned char)c);
        return s;
    };
    return !a.empty() && shortName(a) == shortName(b);
}

bool fromStepsSchedd(Machine* peer, Job* job) {
    if (!peer || !job) return false;
    return peerIsMachine(peer, job->scheddHost) != 0;
}

// Decide, admit and start one step of a start order.  Answers the accept result.
int admitStep(const StartdServices& d, StartdStep* step, bool replyFirst, const std::function<bool(int)>& reply) {
    step->bindServices(d);
    int rc = step->initialize() ? step->accept_start_job_request() : 0;
    if (replyFirst && !reply(rc)) {
        if (rc == 1) step->delete_files();
        dprintfx(D_ALWAYS, "JOB_START: Step %s Can't send ack. errno = %d. Step will not be started.\n",
                 step->stepId().c_str(), errno);
        return rc;
    }
    if (rc == 1 && d.table.addEntry(step) == 1) d.table.start_job_request(step);
    return rc;
}

}  // namespace

void JobStartInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "JOB_START: Received start order from %s.\n", peer ? peer->name().c_str() : "");
    stream.setRouteWord(routeWord(BV_SCHEDD, BV_STARTD, Trans::JobStart));
    stream.decode();
    Job* job = Job::createNew();
    job->get_ref("JobStartInboundTransaction");
    brev::wire::DirectJobStart order;
    order.job = job;
    if (!order.decode(stream)) {
        job->rel_ref("JobStartInboundTransaction");
        status = 0;
        return;
    }
    stream.skiprecord();
    StartdStep* step = dynamic_cast<StartdStep*>(job->firstStep());
    if (!step || !fromStepsSchedd(peer, job)) {
        if (step) dprintfx(D_ALWAYS, "JOB_START: order for %s refused: not from the step's scheduler daemon.\n",
                           step->stepId().c_str());
        stream.encode();
        if (brev::wire::StepAnswer{0}.encode(stream)) stream.endofrecord(TRUE);
        job->rel_ref("JobStartInboundTransaction");
        return;
    }
    admitStep(daemonServices(), step, true, [this](int rc) {
        stream.encode();
        return brev::wire::StepAnswer{rc}.encode(stream) && stream.endofrecord(TRUE);
    });
    job->rel_ref("JobStartInboundTransaction");
}

void SendJobStepInboundTransaction::do_command() {
    static const char* fn = "virtual void SendJobStepInboundTransaction::do_command()";
    brev::wire::SendJobStepRequest request;
    if (!request.decode(stream)) {
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Cannot receive step id from Starter. errno = %d\n", errno);
        return;
    }
    const string& id = request.stepId;
    dprintfx(D_TRANSACTION, "@@@ SendJobStepCmd stepid %s\n", id.c_str());
    StartdStep* step = daemonServices().table.getEntry(std::string(id.c_str()));
    int ans = step && !step->isTerminated() ? 1 : 0;
    if (!ans) dprintfx(D_ALWAYS, "SEND_JOB_STEP: Unable to locate job data for step %s.\n", id.c_str());
    stream.encode();
    // The answer and the step are encoded under the thread control, and written, and the
    // starter's acknowledgement awaited, without it: a starter that stops answering once it
    // has asked (stopped, hung) holds only this connection, not every other handler of the
    // daemon until the time-out. The step stays referenced meanwhile and is marked as handed
    // over once the control is back. The bytes are the same.
    HeldOutput held(stream);
    const bool answered = brev::wire::StepAnswer{ans}.encode(stream) && stream.endofrecord(TRUE);
    bool jobEncoded = false;
    if (answered && ans == 1) {
        brev::wire::SendJobStepJob reply;
        reply.sender = BV_STARTD;
        reply.job = step->job();
        jobEncoded = reply.encode(stream) && stream.endofrecord(TRUE);
    }
    int err = errno;
    const bool sent = held.send();
    if (!sent) err = errno;
    if (!answered || (ans != 1 && !sent)) {
        dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing step %s.\n", fn, id.c_str());
    } else if (ans == 1 && (!jobEncoded || !sent)) {
        dprintfx(D_ALWAYS, "%s: Cannot send job to Starter for step %s, errno = %d\n", fn, id.c_str(), err);
    } else if (ans == 1) {
        bool acked;
        {
            WithoutControl free;
            stream.decode();
            brev::wire::StepAnswer ack;
            acked = stream.skiprecord() && ack.decode(stream);
            err = errno;
        }
        if (acked) step->stepFlags |= SF_STARTER_HAS_JOB;
        else dprintfx(D_ALWAYS, "%s: Cannot receive ack from Starter for step %s, errno = %d\n", fn, id.c_str(), err);
    }
    if (step) StarterTable::release(step, fn);
}

void StatusUpdateInboundTransaction::do_command() {
    static const char* fn = "virtual void StatusUpdateInboundTransaction::do_command()";
    brev::wire::StarterStatusReport report;
    int read = report.decode(stream);
    const string& id = report.stepId;
    if (!read && report.fieldsRouted == 0) {
        dprintfx(D_ALWAYS, "%s: Error routing step id from starter.\n", fn);
        return;
    }
    const StartdServices* d = &daemonServices();
    StartdStep* step = d->table.getEntry(std::string(id.c_str()));
    int ans = step ? 1 : -1;
    if (!step) dprintfx(D_ALWAYS, "%s: Cannot locate step with id=%s for status update.\n", fn, id.c_str());
    if (!read) {
        dprintfx(D_ALWAYS, "%s: Cannot receive step %s status buffer from starter.\n", fn, id.c_str());
        if (step) StarterTable::release(step, fn);
        return;
    }
    stream.skiprecord();
    if (step) {
        std::lock_guard<std::mutex> g(step->statusLock);
        if (!report.unpackStep(step)) {
            dprintfx(D_ALWAYS, "%s: Error routing step %s.\n", fn, id.c_str());
        } else {
            Status* st = step->machineStatus();
            dprintfx(D_JOB, "JOB_STATUS: Status %s, received from Step id %s.\n", st ? st->stateName() : "", id.c_str());
            dprintfx(D_TRANSACTION, "@@@ JobStatus %s stepid %s\n", st ? st->stateName() : "", id.c_str());
            d->table.receive_status(step);
        }
    }
    stream.encode();
    if (!brev::wire::StepAnswer{ans}.encode(stream) || !stream.endofrecord(TRUE))
        dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing step %s.\n", fn, id.c_str());
    if (step) StarterTable::release(step, fn);
}

void UserTasksTerminatedInboundTransaction::do_command() {
    brev::wire::StepIdBody request;
    if (!request.decode(stream)) {
        dprintfx(D_ALWAYS, "%s: Error routing step id from starter.\n",
                 "virtual void UserTasksTerminatedInboundTransaction::do_command()");
        return;
    }
    const string& id = request.stepId;
    dprintfx(D_TRANSACTION, "@@@ UserTasksTerminatedTx stepid %s\n", id.c_str());
    stream.skiprecord();
    stream.encode();
    brev::wire::StepAnswer{1}.encode(stream);
    stream.endofrecord(TRUE);
    StartdStep* step = daemonServices().table.getEntry(std::string(id.c_str()));
    if (step) {
        dprintfx(D_ALWAYS, "Notification of user tasks termination received from Starter for job step %s\n", id.c_str());
        step->change_state(LS_TASKS_TERMINATED);
        StarterTable::release(step, "UserTasksTerminatedInboundTransaction");
    }
}

void AvailableStarterInboundTransaction::do_command() {
    int pid = 0;
    if (!stream.route(pid)) return;
    dprintfx(D_TRANSACTION, "@@@ AvailableStarterCmd pid %d\n", pid);
    if (!daemonServices().table.makeAvailable(pid))
        dprintfx(D_ALWAYS, "AvailableStarter: pid %d is not a prestarted starter of this daemon.\n", pid);
}

void RmStartdFilesInboundTransaction::do_command() {
    string id;
    if (!stream.route(id)) {
        dprintfx(D_ALWAYS, "REMOVE_FILES: Cannot read step id\n");
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ RmStartdFilesTx stepid %s\n", id.c_str());
    std::string sid(id.c_str());
    if (!validStepId(sid)) {
        dprintfx(D_ALWAYS, "REMOVE_FILES: step identifier \"%s\" refused.\n", id.c_str());
        return;
    }
    if (!StartdJobControl::orderAllowed(daemonServices(), peer, nullptr, sid, 0)) return;
    deleteStatusFiles(daemonServices().terminatedDir, sid);
}

// What of a job a machine's start order carries: its own machine and the nodes that use it.
class LocalPartFilter : public RouteFilter {
public:
    explicit LocalPartFilter(const string& stepId) : stepId_(stepId) {}
    int enableRoute(Element* e) override {
        // The order carries the step's whole job: this machine keeps the ordered step alone.
        if (auto* st = dynamic_cast<Step*>(e)) return st->id() == stepId_ ? 1 : 0;
        if (auto* m = dynamic_cast<BvMachine*>(e)) return m->nameCompare(BvConfig::localHostName()) == 0;
        if (auto* n = dynamic_cast<Node*>(e)) {
            if (n->machines().empty()) return 1;
            for (const NodeMachineUsage& u : n->machines())
                if (peerNameIs(u.machineName, BvConfig::localHostName())) return 1;
            return 0;
        }
        return 1;
    }

private:
    const string& stepId_;
};

// The job of a start order trimmed to the ordered step and this machine's part of it
// (re-encoded and decoded again); null when that fails.
static Job* trimToThisMachine(Job* full, const string& stepId) {
    datum buf{nullptr, 0};
    BvStream enc(&buf, XDR_ENCODE);
    enc.setRouteWord(routeWord(BV_SCHEDD, BV_STARTD, Trans::JobStart));
    enc.setPeerVersion(203);
    LocalPartFilter filter(stepId);
    enc.setRouteFilter(&filter);
    Element* e = full;
    if (!enc.route(e) || !enc.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "JOB_START: Job cannot be send to buffer.\n");
        return nullptr;
    }
    dprintfx(D_HIERARCHICAL, "Buffering the Job Object is completed successfully.\n");
    BvStream dec(&buf, XDR_DECODE);
    dec.setRouteWord(routeWord(BV_SCHEDD, BV_STARTD, Trans::JobStart));
    dec.setPeerVersion(203);
    Job* trimmed = Job::createNew();
    trimmed->get_ref("LocalJobStartTransaction");
    Element* t = trimmed;
    if (!Element::route_decode(dec, t)) {
        dprintfx(D_ALWAYS, "Rebuilding the Job from buffer is failed.\n");
        trimmed->rel_ref("LocalJobStartTransaction");
        return nullptr;
    }
    dprintfx(D_HIERARCHICAL, "Rebuild the trimmed Job Object  from buffer Stream.\n");
    return trimmed;
}

// The hierarchical start: this machine's part of the order.
void StartdJobStartOrder::deliver(Semaphore* done, int& result, HierarchicalCommunique& hc) {
    dprintfx(D_ALWAYS, "JOB_START: Received start order using Hierarchical Communication.\n");
    Job* full = job();
    Step* ordered = full ? full->findStep(stepId) : nullptr;
    Job* trimmed = nullptr;
    StartdStep* step = nullptr;
    if (!ordered) {
        dprintfx(D_ALWAYS, "JOB_START: The Job received has no step %s.\n", stepId.c_str());
        result = 4;
    } else if (full->scheddHost.empty() || !peerNameIs(hc.originator(), full->scheddHost)) {
        dprintfx(D_ALWAYS, "JOB_START: start order for %s refused: it did not come from the step's scheduler daemon.\n",
                 ordered->id().c_str());
        result = 0x80;
    } else if (!(trimmed = trimToThisMachine(full, stepId)) ||
               !(step = dynamic_cast<StartdStep*>(trimmed->firstStep()))) {
        result = 4;
    } else {
        step->parentName = hc.senderNode();
        step->childCount = hc.childCount();
        step->treeLevel = hc.level();
        step->childSwitchTables.clear();
        step->childSwitchTables.resize((size_t)std::max(0, step->childCount));
        dprintfx(D_HIERARCHICAL, "The Step is received from node (%s) Hierarchically.\n", step->parentName.c_str());
        dprintfx(D_HIERARCHICAL, "The Job is sent to  (%d) children  Hierarchically.\n", step->childCount);
        dprintfx(D_HIERARCHICAL, "My current level in Hierarchical Tree is (%d).\n", step->treeLevel);
        for (int i = 1; i < hc.destinationCount(); ++i) {
            step->allChildrenList.push_back(hc.destination(i));
            dprintfx(D_HIERARCHICAL, "The children (%s) is added to children list.\n", hc.destination(i).c_str());
        }
        const StartdServices* d = startdServicesOf(hc.receiver());
        step->bindServices(*d);
        int rc = step->initialize() ? step->accept_start_job_request() : 0;
        if (rc == 1) {
            // The step's network tables are built before it is started.
            if (d->table.addEntry(step) == 1) step->buildLocalNetworks();
        } else if (rc == 0) {
            result = 0x80;
        } else if (rc == -1) {
            result = 0x100;
        }
    }
    if (trimmed) trimmed->rel_ref("LocalJobStartTransaction");
    if (done) done->v();
}

void installStepHooks() {
    Step::_allocFcn = StartdStep::createStartdStep;
    JobStartOrder::_allocFcn = StartdJobStartOrder::allocStartdJobStartOrder;
    HierJobCmd::_allocFcn = StartdJobCmd::allocStartdJobCmd;
    HierMasterPort::_allocFcn = StartdMasterPort::allocStartdMasterPort;
}

// ---------------------------------------------------------------------------------------------
// The step record's starts and reports: a start gives the step a starter and hands a
// prestarted one its step (128); a status goes to the step's scheduler daemon (63, with the
// accounting report 60 of a final one).

int StartdStep::start_job(const std::string& ownerGroups) {
    std::string id = stepId();
    // Whatever the start came to, this machine's own network tables then go into the
    // tree's exchange (after the status lock below is released).
    struct LocalTables {
        StartdStep* s;
        ~LocalTables() { s->processLocalNetworkTables(); }
    } localTablesAtEnd{this};
    // The new starter can fetch its step and report on it, its end included, before this
    // thread has recorded the start: its reports wait on the status lock until the step's
    // starter, state and status file are set (an end handled first would have removed the
    // status file under this thread's hands).
    std::unique_lock<std::mutex> reports(statusLock);
    // An idle prestarted starter when one waits, else a new one.
    int pid = table().getAvailableStarterProcess();
    bool prestarted = pid > 0;
    if (prestarted) {
        dprintfx(D_JOB, "Step %s: Got the Brev_starter\n", id.c_str());
    } else {
        bool checkpointable = stepVars() && stepVars()->checkpoint != StepVars::CKPT_NOT_CHECKPOINTABLE;
        StarterProcess sp(svc().params.starterPath, svc().params.commDir, svc().params.starterArgs,
                          [t = &table()](int p, int status) { t->reaper(p, status); });
        dprintfx(D_JOB, "Step %s: Got the Brev_starter\n", id.c_str());
        pid = sp.spawn(StarterForm::Step, id, checkpointable, ownerGroups);
        if (pid <= 0) {
            dprintfx(D_ALWAYS, "Can't spawn new Starter Process, Step %s errno %d.\n", id.c_str(), errno);
            return -1;
        }
    }
    bindStarter(pid);
    table().noteStarterStep(pid, id);
    table().incrShutdownActiveCount();
    starterPid = pid;
    dprintfx(D_ALWAYS, "JOB_START: Step %s: Starting. Starter process id = %d\n", id.c_str(), pid);
    stepFlags = SF_STARTER_RUNNING;
    change_state(LS_STARTING);
    startTime = (int)time(nullptr);
    setupWallClock();
    if (statusFile->save(StepStatusFile::STARTER_PID, pid) != 0) {
        dprintfx(D_ALWAYS, "JOB_START: %s can't to write status file, errno = %d\n", id.c_str(), errno);
        return -1;
    }
    if (masterTask()) {
        Status* st = machineStatus();
        if (st && st->startTime(startTime) == 2) {
            dprintfx(D_ALWAYS, "JOB_START: %s can't to write status file, errno = %d\n", id.c_str(), errno);
            kill_starter(SIGKILL);
            reports.unlock();
            svc().ioError();
            return 0;
        }
    }
    reports.unlock();
    // A prestarted starter is handed its step.
    if (prestarted) unixStreamQueue()->enQueue(new JobStepOutboundTransaction(this), nullptr);
    return pid;
}

void StartdStep::processStatusAlways() {
    Status* st = machineStatus();
    std::string id = stepId();
    if (st) dprintfx(D_ALWAYS, "JOB_STATUS: Job %s Status = %s\n", id.c_str(), st->stateName());
    string host = job() ? job()->scheddHost : string("");
    Machine* schedd = Machine::get_machine(host);
    if (!schedd) {
        dprintfx(D_ALWAYS, "QUEUED_STATUS: Job %s unable locate schedd on %s.\n", id.c_str(), host.c_str());
        return;
    }
    bool terminal = st && st->isTerminated();
    if (terminal && (!(stepFlags & SF_TERMINATED_STEP) || (stepFlags & SF_TERMINATED_WITH_SCHEDD)))
        queueToSchedd(svc(), schedd, new AcctUpdateCommand(id, st));
    dprintfx(D_ALWAYS, "QUEUED_STATUS: Step %s queueing status to schedd at %s\n", id.c_str(), host.c_str());
    auto* tx = new SendStatusOutboundTransaction(id, dispatchTime, st, localState == LS_RUNNING);
    if (terminal && !(stepFlags & SF_TERMINATED_STEP)) {
        tx->shutdownWaitMark = 1;
        if (removeFilesWhenReported) tx->removeFilesWhenAnswered = 1;
        get_ref("processStatusAlways");
        table().removeEntry(this);
        queueToSchedd(svc(), schedd, tx);
        processStatusFinal();
        rel_ref("processStatusAlways");
        return;
    }
    queueToSchedd(svc(), schedd, tx);
    processStatusFinal();
}
