/*
 * Sends the starter's reports and requests to the other daemons, and a child's start-up failure to
 * its parent starter. Each do_command() runs one exchange on the stream and leaves `status` at
 * zero when a stream step breaks; reInit() counts failed attempts and chooses between another try
 * and giving up. Callers learn the outcome through pointers to a result code and a network count,
 * which bindResult() has to attach before the transaction is queued. The order of fields and
 * records is fixed by the receiving handler.
 */
#include "starter/StarterOutbound.h"
#include "starter/StarterLink.h"
#include "starter/StarterLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/Log.h"
#include "daemon/BvNetProcess.h"
#include "model/Machine.h"
#include "wire/Element.h"
#include "model/Job.h"
#include "model/Step.h"
#include "wire/FileDesc.h"
#include "daemon/MachineQueue.h"
#include "wire/NetFile.h"
#include "wire/Exchange.h"
#include "starter/JobMgrBase.h"
#include "starter/StepAccess.h"

namespace {
const char* sid() { return StarterLog::step_id.c_str(); }
string destination(OutboundTransAction* tx) { return tx->queue ? tx->queue->queueName() : string("(no queue)"); }
// A transaction without a queue counts as not being on a Unix socket, so reInit() reports it as
// failed for good.
bool overUnix(OutboundTransAction* tx) { return tx->queue && tx->queue->kind() == MachineQueue::PATH_QUEUE; }
}  // namespace

// Stores addresses, not values, so both targets must outlive the exchange. A transaction that has
// no StarterSinks part is left as it is.
void bindResult(OutboundTransAction* tx, int* result, int* networks) {
    if (auto* s = dynamic_cast<StarterSinks*>(tx)) {
        s->result = result;
        s->networks = networks;
    }
}

void queueToSchedd(const StarterLink& link, Job* job, OutboundTransAction* tx) {
    Machine* m = job ? Machine::get_machine(job->scheddHost) : nullptr;
    BvMachine* bm = dynamic_cast<BvMachine*>(m);
    // Null here covers three cases: no job, no machine under the job's scheduler host, and a
    // machine of another class.
    if (!bm) {
        dprintfx(D_ALWAYS, "%s Cannot find the scheduler daemon's machine %s.\n", StarterLog::step_id.c_str(),
                 job ? job->scheddHost.c_str() : "");
        link.transactionResult = StarterLink::TX_FAILED;
        // This transaction will not be queued, so a reference is taken and dropped at once to
        // release it if nobody else holds one.
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
        return;
    }
    // Has to precede queuing, since the exchange writes its outcome through these pointers.
    bindResult(tx, &link.transactionResult, &link.numberOfNetworks);
    // The scheduler daemon's port is that of its machine's stanza (or the cluster's).
    BvCluster* c = BvConfig::this_cluster;
    int port = c ? c->streamPort(brev::DaemonKind::Schedd, c->machine(job->scheddHost)) : 9605;
    // A configured port that is zero or negative falls back to the same default as a missing
    // cluster: 0 becomes 9605, while 9700 is kept.
    if (port <= 0) port = 9605;
    queueTransaction(bm, "schedd", port, tx, BV_SOCK_STREAM);
}

// ---- the shared retry rule ----------------------------------------------------------------------

StarterOutboundTransaction::StarterOutboundTransaction(Trans number, int receiver, int limit)
    : OutboundTransAction(number, BV_SOCK_STREAM), retryLimit(limit) {
    senderKind = BV_STARTER;
    receiverKind = receiver;
}

// The count is raised before it is compared, so the limit is the number of retries, not of
// attempts. Starting from 0 with a limit of 2, the first and second failures return REINIT_RETRY
// and the third, with a count of 3, gives up.
OutboundTransAction::_reinit_rc StarterOutboundTransaction::reInit(int) {
    ++retryCount;
    dprintfx(D_ALWAYS, "%s %s outbound transaction failed, retry_count=%d.\n", sid(), transaction_name(number), retryCount);
    if (retryCount <= retryLimit) return REINIT_RETRY;
    dprintfx(D_ALWAYS, "%s Failed to transmit %s outbound transaction to %s.\n", sid(), transaction_name(number),
             destination(this).c_str());
    // Giving up on a Unix socket is not final: the result asks the caller to try again on a fresh
    // queue, and the count goes back to 0 so that the same transaction has its full number of
    // retries there. On any other queue the failure stands.
    if (overUnix(this)) {
        setResult(StarterLink::TX_RETRY_FRESH_QUEUE);
        retryCount = 0;
    } else {
        setResult(StarterLink::TX_FAILED);
    }
    return REINIT_GIVE_UP;
}

// ---- 63: status ------------------------------------------------------------------------------------

StarterStatusOutboundTransaction::StarterStatusOutboundTransaction(Step* s, JobMgrBase* mgr)
    : OutboundTransAction(Trans::JobStatus, BV_SOCK_STREAM), jobMgr(mgr), step(s) {
    senderKind = BV_STARTER;
    receiverKind = BV_STARTD;
    stepId = stepaccess::stepId(step);
    Status* st = stepaccess::localStatus(step);
    // The name serves the log lines only; a step without a local status can still be reported.
    statusName = st ? st->stateName() : "UNKNOWN";
    dprintfx(D_JOB, "%s Preparing step buffer to send %s status to Startd\n", stepId.c_str(), statusName.c_str());
    report.stepId = stepId;
    // The step is packed when the transaction is made, not when it is sent. The report therefore
    // shows the state at this moment, even if the step moves on while the transaction waits or is
    // retried.
    if (!report.packStep(step)) dprintfx(D_ALWAYS, "%s Failed to buffer step.\n", stepId.c_str());
}

void StarterStatusOutboundTransaction::do_command() {
    BvStream& s = *stream;
    dprintfx(D_JOB, "%s Sending %s status to Startd\n", stepId.c_str(), statusName.c_str());
    s.encode();
    if (!(status = report.encode(s))) {
        if (report.fieldsRouted == 0)
            dprintfx(D_ALWAYS, 28, 56, "%1$s: 2539-426 Cannot send step id %2$s.\n", dprintf_command(), stepId.c_str());
        else
            dprintfx(D_ALWAYS, 28, 54, "%1$s: 2539-424 Cannot send step %2$s.\n", dprintf_command(), stepId.c_str());
        return;
    }
    if (!(status = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, 28, 55, "%1$s: 2539-425 Cannot send end of record for step %2$s.\n", dprintf_command(),
                 stepId.c_str());
        return;
    }
    s.decode();
    brev::wire::StepAnswer answer{-1};
    if (!(status = answer.decode(s))) {
        dprintfx(D_ALWAYS, 28, 57, "%1$s: 2539-427 Error receiving acknowledgement for step %2$s.\n", dprintf_command(),
                 stepId.c_str());
        return;
    }
    // Set only once an answer has been read, so after a broken exchange `ack` keeps its earlier
    // value. The result of skiprecord() is not needed, as the answer is already in hand.
    ack = answer.value;
    s.skiprecord();
}

// Follows the same rule as StarterOutboundTransaction::reInit(), repeated because this class
// derives directly from OutboundTransAction. A change to the rule has to be made in both places.
OutboundTransAction::_reinit_rc StarterStatusOutboundTransaction::reInit(int) {
    ++retryCount;
    dprintfx(D_ALWAYS, "%s Status outbound transaction failed, retry_count=%d.\n", sid(), retryCount);
    if (retryCount <= retryLimit) return REINIT_RETRY;
    dprintfx(D_ALWAYS, "%s Failed to transmit status outbound transaction to %s.\n", sid(), destination(this).c_str());
    if (overUnix(this)) {
        setResult(StarterLink::TX_RETRY_FRESH_QUEUE);
        retryCount = 0;
    } else {
        setResult(StarterLink::TX_FAILED);
    }
    return REINIT_GIVE_UP;
}

// ---- 88: the job step ---------------------------------------------------------------------------------

SendJobStepOutboundTransaction::SendJobStepOutboundTransaction(Job* j, const string& id, int receiver)
    : StarterOutboundTransaction(Trans::SendJobStep, receiver), job(j), stepId(id) {}

// The exchange takes several turns on one stream: the step id goes out, a found-or-not answer
// comes back, then the job arrives and is acknowledged with 1. The job is decoded into the object
// the caller supplied.
void SendJobStepOutboundTransaction::do_command() {
    BvStream& s = *stream;
    dprintfx(D_ALWAYS, "%s Sending request for job step, %s.\n", sid(), stepId.c_str());
    s.encode();
    brev::wire::SendJobStepRequest request;
    request.stepId = stepId;
    if (!(status = request.encode(s)) || !(status = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "%s GetStep failed, could not send job step id, errno=%d.\n", sid(), errno);
        return;
    }
    s.decode();
    brev::wire::StepAnswer found;
    // Here skiprecord() counts towards success, because the job is read from the record after this
    // answer.
    if (!(status = found.decode(s)) || !(status = s.skiprecord())) {
        dprintfx(D_ALWAYS, "%s Could not receive ack of step id from the Startd, errno=%d.\n", sid(), errno);
        return;
    }
    // The exchange itself worked, so `status` stays nonzero and the refusal reaches the caller
    // through the result alone.
    if (found.value == 0) {
        dprintfx(D_ALWAYS, "%s Request for job step from Startd failed.\n", sid());
        setResult(StarterLink::TX_FAILED);
        return;  // refused: no retry
    }
    brev::wire::SendJobStepJob reply;
    // The job comes from whichever daemon the request was addressed to, so this transaction's
    // receiver is the sender for decoding.
    reply.sender = receiverKind;
    reply.job = job;
    if (!(status = reply.decode(s))) {
        dprintfx(D_ALWAYS, "%s Could not receive job step from Startd.\n", sid());
        return;
    }
    s.skiprecord();
    Step* first = stepaccess::firstStep(job);
    int nets = first ? stepaccess::networkCount(first) : 0;
    // A step with no networks, or a job with no step, leaves the caller's number as it was instead
    // of setting it to 0.
    if (nets > 0) {
        dprintfx(D_FULLDEBUG, "PEXA: %s: step=%x(%s) step->number_of_networks=%d assigned to Starter\n",
                 "virtual void SendJobStepOutboundTransaction::do_command()", (unsigned)(uintptr_t)first,
                 stepaccess::stepId(first).c_str(), nets);
        if (networks) *networks = nets;
    }
    s.encode();
    if (!(status = brev::wire::StepAnswer{1}.encode(s)) || !(status = s.endofrecord(TRUE)))
        dprintfx(D_ALWAYS, "Job -.-.- could not send ack to Startd.\n");
}

// ---- 129: available ----------------------------------------------------------------------------------

void AvailableStarterOutboundTransaction::do_command() {
    // No answer is awaited, so `status` tells only whether the pid could be sent.
    BvStream& s = *stream;
    int pid = (int)::getpid();
    dprintfx(D_ALWAYS, "Sending starter pid %d.\n", pid);
    s.encode();
    if (!(status = s.route(pid)) || !(status = s.endofrecord(TRUE)))
        dprintfx(D_ALWAYS, " could not send Starter Pid %d, errno=%d.\n", pid, errno);
}

// ---- 117: the user's tasks have ended -----------------------------------------------------------------

void UserTasksTerminatedOutboundTransaction::do_command() {
    BvStream& s = *stream;
    dprintfx(D_FULLDEBUG, "%s Sending UserTasksTerminatedTx to startd.\n", sid());
    brev::wire::StepIdBody request;
    request.stepId = stepId;
    brev::wire::StepAnswer ack{-1};
    // exchange() sends the request and reads the one answer. Getting an answer is what counts as
    // success; its value is not examined.
    brev::wire::Exchanged got = brev::wire::exchange(s, request, ack);
    status = got == brev::wire::Exchanged::Answered;
    if (got == brev::wire::Exchanged::RequestNotSent)
        dprintfx(D_ALWAYS, "%s Could not send step id to Startd, errno=%d.\n", sid(), errno);
    else if (got == brev::wire::Exchanged::NoAnswer)
        dprintfx(D_ALWAYS, "%s Could not receive ack of step id from the Startd, errno=%d.\n", sid(), errno);
}

// ---- 81: credentials ---------------------------------------------------------------------------------

void GetCredentialsOutboundTransaction::do_command() {
    BvStream& s = *stream;
    dprintfx(D_ALWAYS, "%s Sending request for credentials to Schedd\n", sid());
    s.encode();
    if (!(status = s.route(stepId)) || !(status = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "%s GetCredentials failed, could not send step id to Schedd, errno=%d.\n", sid(), errno);
        return;
    }
    s.decode();
    // No found-or-not answer comes first, unlike the executable request: receiveCredential() reads
    // what follows directly, with the job at hand.
    if (!(status = stepaccess::receiveCredential(s, job))) {
        dprintfx(D_ALWAYS, "%s Error receiving credentials, errno =%d.\n", sid(), errno);
        return;
    }
    dprintfx(D_FULLDEBUG, "%s Received credentials.\n", sid());
}

// ---- 59: the executable --------------------------------------------------------------------------------

void GetExecutableOutboundTransaction::do_command() {
    BvStream& s = *stream;
    dprintfx(D_ALWAYS, "%s Sending request for executable to Schedd\n", sid());
    brev::wire::SendExecutableRequest request;
    request.stepId = stepaccess::stepId(step);
    const string& id = request.stepId;
    s.encode();
    if (!(status = request.encode(s)) || !(status = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "%s GetExecutable failed, could not send job step id to Schedd, errno=%d.\n", sid(), errno);
        return;
    }
    s.decode();
    brev::wire::StepAnswer found;
    if (!(status = found.decode(s)) || !(status = s.skiprecord())) {
        dprintfx(D_ALWAYS, "%s Could not receive ack of step id from the Schedd, errno=%d.\n", sid(), errno);
        return;
    }
    if (found.value == 0) {
        dprintfx(D_ALWAYS, "%s Schedd could not locate executable for step, %s.\n", sid(), id.c_str());
        // The answer arrived over a working stream, so `status` is cleared by hand to make a
        // missing executable count as a failure.
        status = 0;
        setResult(StarterLink::TX_FAILED);
        return;
    }
    int flags = O_WRONLY | O_CREAT;
    // O_CREAT with O_EXCL makes the open fail if anything already has this name, a symbolic link
    // included, so an existing file is not overwritten. The umask may take bits away from 0775.
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_EXCL, 0775);
    if (fd < 0) {
        // Saved at once, because later calls may change errno before the message is built.
        int err = errno;
        if (error)
            dprintfToBuf(*error, D_ALWAYS, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n",
                         dprintf_command(), path.c_str(), flags, err, std::strerror(err));
        // Lets the caller tell a local open error from a refusal by the scheduler daemon, since
        // both give TX_FAILED.
        openFailed = 1;
        status = 0;
        setResult(StarterLink::TX_FAILED);
        return;
    }
    dprintfx(D_FULLDEBUG, "%s Opened executable file, %s\n", sid(), path.c_str());
    FileDesc* file = new FileDesc(fd);
    NetFile nf(path.c_str(), file, s);
    long long n = nf.receive();
    delete file;
    // The partial file is removed because another attempt opens the same path with O_EXCL and
    // would fail on what was left behind. A count of 0 is not an error: an empty executable is
    // accepted.
    if (n < 0) {
        dprintfx(D_ALWAYS, "%s Error receiving executable file, errno =%d.\n", sid(), errno);
        ::unlink(path.c_str());
        status = 0;
        return;
    }
    dprintfx(D_FULLDEBUG, "%s Received executable file, received %s bytes.\n", sid(), string(n).c_str());
    s.skiprecord();
}

// ---- 87: a child's start-up failure ------------------------------------------------------------------

StartupFailureOutboundTransaction::StartupFailureOutboundTransaction(const string& m, JobMgrBase* mgr)
    : OutboundTransAction(Trans::StarterFailure, BV_SOCK_STREAM), message(m), jobMgr(mgr) {
    senderKind = BV_STARTER;
    // Both ends are starters: the child sends and the parent's StartupFailureInboundTransaction
    // receives.
    receiverKind = BV_STARTER;
}

void StartupFailureOutboundTransaction::do_command() {
    BvStream& s = *stream;
    dprintfx(D_ALWAYS, "%s Sending startup failure message to parent Starter.\n", sid());
    // Taken in the sending process, so the pid tells the parent which child failed.
    int pid = (int)::getpid();
    s.encode();
    if (!(status = s.route(pid))) {
        dprintfx(D_ALWAYS, "%s Could not send process id to parent Starter, errno=%d.\n", sid(), errno);
        return;
    }
    if (!(status = s.route(message)) || !(status = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "%s Could not send startup error message to parent Starter, errno=%d.\n", sid(), errno);
        return;
    }
    s.decode();
    int ack = 0;
    // Only the arrival of the acknowledgement matters; its value is not looked at.
    if (!(status = s.route(ack))) {
        dprintfx(D_ALWAYS, "%s Could not receive acknowledgement from parent Starter, errno=%d.\n", sid(), errno);
        return;
    }
    s.skiprecord();
}

// Counts down before testing, so the number includes the first attempt: from 3, two failures lead
// to a retry and the third gives up. No result is set and no fresh queue is asked for.
OutboundTransAction::_reinit_rc StartupFailureOutboundTransaction::reInit(int) {
    --triesLeft;
    return triesLeft > 0 ? REINIT_RETRY : REINIT_GIVE_UP;
}
