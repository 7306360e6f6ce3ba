/*
 * Serves the orders that reach a running starter. The filter first decides from the connection's
 * credentials whether the sender may give the order. The handler then reads any arguments from the
 * stream, acts through the starter or its job manager, and in some cases writes an answer.
 * Handlers find both objects through the process object they were given, and `status` records how
 * the stream calls went. Until a step has been assigned there is no job manager, so an order that
 * depends on one is logged and dropped.
 */
#include "starter/StarterInbound.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "config/CmdParms.h"
#include "core/Log.h"
#include "model/BvLimit.h"
#include "wire/Element.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"
#include "starter/StatusMgr.h"
#include "starter/StepAccess.h"
#include "wire/StepMessages.h"
#include "wire/StepOrders.h"

namespace {
const char* sid() { return Starter::step_id.c_str(); }
// An order that needs the job manager: without one it is dropped with a line.
bool needManager(JobMgr* m, const char* what) {
    // Leaves `status` alone, so a dropped order keeps the value set by the last stream call.
    if (m) return true;
    dprintfx(D_ALWAYS, "%s %s received before the step was assigned; ignored.\n", sid(), what);
    return false;
}
}  // namespace

// The pointer must have been stored as a BvNetProcess pointer, because static_cast only undoes
// that exact conversion. The dynamic_cast then gives null for a process that is no starter, and
// also for a null argument.
Starter* starterOf(void* process) { return dynamic_cast<Starter*>(static_cast<BvNetProcess*>(process)); }

JobMgr* jobMgrOf(void* process) {
    Starter* st = starterOf(process);
    return st ? st->jobMgr : nullptr;
}

// Returns 0 to let the request through and 1 to refuse it. The identity is what the kernel
// recorded for the peer of the Unix socket, not something the message says about itself.
int StarterInboundTransaction::commandFilter() {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    int fd = stream.get_fd();
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        dprintfx(D_ALWAYS, "%s Cannot identify the sender of a transaction, errno=%d; refused.\n", sid(), errno);
        return 1;
    }
    Starter* st = starter();
    // The daemon's identity is tested first. The owner's uid counts only for a transaction that
    // opts in through ownerMaySend(), and only once the starter holds a job whose first step names
    // an owner. Without a starter both tests fail and the request is refused.
    if (st && st->peerMayCommand(cred.uid)) return 0;
    if (ownerMaySend() && st && st->job && (int)cred.uid == stepaccess::ownerUid(stepaccess::firstStep(st->job)))
        return 0;
    dprintfx(D_ALWAYS, "%s Transaction %d from process %d of uid %d refused: not the execution daemon.\n", sid(),
             routeNumber(routeFlag()), (int)cred.pid, (int)cred.uid);
    return 1;
}

void PingInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ Ping\n");
    // route() reads or writes according to the stream's direction, so encode() has to come before
    // the answer.
    stream.encode();
    int one = 1;
    status = stream.route(one);
    if (status) status = stream.endofrecord(TRUE);
}

void SendJobInboundTransaction::do_command() {
    dprintfx(D_JOB, "%s Received SEND JOB command.\n", sid());
    dprintfx(D_TRANSACTION, "@@@ SendJob stepid %s\n", sid());
    if (!needManager(mgr(), "SEND JOB")) return;
    stream.encode();
    brev::wire::SendJobReply reply;
    reply.job = mgr()->job;
    reply.starterPid = (int)::getpid();
    if (!(status = reply.encode(stream))) {
        // The job goes out before the pid, so a count of 0 means the job itself failed, and a
        // higher one means the pid did.
        if (reply.fieldsRouted == 0)
            dprintfx(D_ALWAYS, "%s Could not route job, errno=%d.\n", sid(), errno);
        else
            dprintfx(D_ALWAYS, "%s Could not route pid %d, errno=%d.\n", sid(), reply.starterPid, errno);
        return;
    }
    if (!(status = stream.endofrecord(TRUE))) dprintfx(D_ALWAYS, "%s Could not send job, errno=%d.\n", sid(), errno);
}

void JobLimitInboundTransaction::do_command() {
    BvLimit limit(BV_LIMIT_WALL_CLOCK);
    limit.setLabels();
    dprintfx(D_JOB, "%s Received JOB LIMIT command.\n", sid());
    dprintfx(D_TRANSACTION, "@@@ JobLimit stepid %s\n", sid());
    int type = 0;
    if (!(status = stream.route(type))) {
        dprintfx(D_ALWAYS, "%s Could not receive limit type, errno=%d.\n", sid(), errno);
        return;
    }
    if (!(status = stream.route(limit))) {
        dprintfx(D_ALWAYS, "%s Could not receive limit, errno=%d.\n", sid(), errno);
        return;
    }
    if (!needManager(mgr(), "JOB LIMIT")) return;
    StepVars* sv = mgr()->step->stepVars();
    // The received resource picks the limit to replace: a BV_LIMIT_CKPT_TIME limit with soft 50
    // and hard 60 overwrites ckptTimeLimit and leaves the other two as they were. A resource
    // outside these three changes no limit, yet the starter is still told of the limit type below.
    BvLimit* rec = nullptr;
    if (limit.resource == BV_LIMIT_WALL_CLOCK)
        rec = &sv->wallClockLimit;
    else if (limit.resource == BV_LIMIT_CKPT_TIME)
        rec = &sv->ckptTimeLimit;
    else if (limit.resource == BV_LIMIT_JOB_CPU)
        rec = &sv->jobCpuLimit;
    if (rec) {
        rec->hard = limit.hard;
        rec->soft = limit.soft;
        rec->resource = limit.resource;
    }
    if (Starter* st = starter()) st->jobLimitExceeded(type);
}

// The job created here has one owner at a time: each way out either deletes it or hands it to
// assignJob(). A new return path has to keep to that.
void JobStepInboundTransaction::do_command() {
    dprintfx(D_JOB, "%s Received JOB STEP command.\n", sid());
    stream.setRouteWord(routeWord(BV_STARTD, BV_STARTER, Trans::JobStepCmd));
    stream.decode();
    Job* job = stepaccess::newJob();
    Element* e = job;
    int ok = stream.route(*e);
    if (!ok) {
        dprintfx(D_ALWAYS, "%s Could not receive job step from Startd.\n", sid());
        if (Starter* st = starter()) st->transactionResult = Starter::TX_FAILED;
        stepaccess::deleteJob(job);
        status = 0;
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ JobStepCmd jobid %s\n", job->id().c_str());
    Step* step = stepaccess::firstStep(job);
    JobMgr* m = mgr();
    // A different step is dropped without an acknowledgement. The same step sent again passes this
    // test: it is acknowledged, the network count is refreshed, and the duplicate job is deleted
    // at the end.
    if (m && step && stepaccess::stepId(m->step) != stepaccess::stepId(step)) {
        dprintfx(D_ALWAYS, "%s Received job step %s from Startd while processing another job step %s.\n", sid(),
                 stepaccess::stepId(step).c_str(), stepaccess::stepId(m->step).c_str());
        stepaccess::deleteJob(job);
        return;
    }
    stream.encode();
    int one = 1;
    // The acknowledgement goes out before the job is assigned, so the sender does not wait for
    // assignJob(), and a job that could not be acknowledged is not taken on.
    if (!(status = stream.route(one)) || !(status = stream.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "Job -.-.- could not send ack to Startd.\n");
        stepaccess::deleteJob(job);
        return;
    }
    Starter* st = starter();
    if (step && st) st->number_of_networks = stepaccess::networkCount(step);
    if (!m && st)
        st->assignJob(job);
    else
        stepaccess::deleteJob(job);
}

// Mirrors StartupFailureOutboundTransaction in the child: pid, then message, then an integer back.
// Changing the order on one side breaks the other.
void StartupFailureInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "%s Receiving startup failure message from child starter.\n", sid());
    dprintfx(D_TRANSACTION, "@@@ StarterFailure %s\n", sid());
    int pid = 0;
    string message;
    if (!(status = stream.route(pid))) {
        dprintfx(D_ALWAYS, "%s Could not receive process id from child Starter, errno=%d.\n", sid(), errno);
        return;
    }
    if (!(status = stream.route(message))) {
        dprintfx(D_ALWAYS, "%s Could not receive startup error message from child Starter, errno=%d.\n", sid(), errno);
        return;
    }
    stream.encode();
    int one = 1;
    if (!(status = stream.route(one)) || !(status = stream.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "%s Could not send acknowledgement child Starter, errno=%d.\n", sid(), errno);
        return;
    }
    dprintfx(D_FULLDEBUG, "%s Received startup failure message from child starter, pid=%d.\n", sid(), pid);
    // Reached only after the acknowledgement was sent. Without a job manager the report ends here,
    // having been read, logged and acknowledged.
    if (mgr()) mgr()->childStartupFailure(pid, message);
}

void InitiateExecInboundTransaction::do_command() {
    dprintfx(D_JOB, "%s Received INITIATE EXECUTABLE command.\n", sid());
    dprintfx(D_TRANSACTION, "@@@ InitiateExecutable stepid %s\n", sid());
    if (needManager(mgr(), "INITIATE EXECUTABLE")) mgr()->initiateExecOrder();
}

void QueryJobInboundTransaction::do_command() {
    dprintfx(D_JOB, "%s Received QUERY JOB command.\n", sid());
    dprintfx(D_TRANSACTION, "@@@ QueryJob %s\n", sid());
    QueryParms parms(0);
    if (!(status = stream.route(parms))) {
        dprintfx(D_ALWAYS, "%s Cannot receive query parms, errno=%d.\n", sid(), errno);
        return;
    }
    if (!needManager(mgr(), "QUERY JOB")) return;
    stream.encode();
    // The full job is preferred where there is one; otherwise the client gets the job the manager
    // works on.
    Job* j = mgr()->fullJob ? mgr()->fullJob : mgr()->job;
    // The starter's own count is copied into the first step before the job is routed, so the
    // client sees the current number. starter() cannot be null here, since the manager was found
    // through it.
    stepaccess::setNetworkCount(stepaccess::firstStep(j), starter()->number_of_networks);
    stream.setRouteWord(routeWord(BV_STARTER, BV_QUERY_CLIENT, Trans::Query));
    Element* e = j;
    if (!(status = stream.route(*e))) {
        dprintfx(D_ALWAYS, "%s Cannot send job to client, errno=%d.\n", sid(), errno);
        return;
    }
    // An integer element follows the job as the ending indicator named in the log line below. It
    // is allocated here and freed whether or not it could be sent.
    Element* nine = Element::allocate_int(9);
    status = stream.route(nine);
    if (status) status = stream.endofrecord(TRUE);
    delete nine;
    if (!status) dprintfx(D_ALWAYS, "%s Cannot send ending integer indicator, errno=%d.\n", sid(), errno);
}

void CompleteJobInboundTransaction::do_command() {
    dprintfx(D_JOB, "%s Received COMPLETE JOB command.\n", sid());
    dprintfx(D_TRANSACTION, "@@@ CompleteJob %s\n", sid());
    if (needManager(mgr(), "COMPLETE JOB")) mgr()->completeOrder();
}

void PreemptInboundTransaction::do_command() {
    dprintfx(D_JOB, "%s Received PREEMPT JOB command.\n", sid());
    int preemptable = 0;
    if (!(status = stream.route(preemptable))) {
        dprintfx(D_ALWAYS, "PREEMPT: Step %s cannot receive adapter_preemptable from Schedd.\n", sid());
        return;
    }
    if (!needManager(mgr(), "PREEMPT JOB")) return;
    // Any nonzero value counts as true. The flag is stored first so that it is in place when the
    // status manager starts the preemption.
    mgr()->step->adapter_preemptable = preemptable != 0;
    dprintfx(D_TRANSACTION, "@@@ JobPreempt stepid %s\n", sid());
    mgr()->statusMgr->stepPreempt();
}

void UnpreemptInboundTransaction::do_command() {
    dprintfx(D_JOB, "%s Received UNPREEMPT JOB command.\n", sid());
    dprintfx(D_TRANSACTION, "@@@ JobResume stepid %s\n", sid());
    if (needManager(mgr(), "UNPREEMPT JOB")) mgr()->statusMgr->stepUnpreempt();
}

void TaskInstancePidsUpdateInboundTransAction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ TaskInstancePidsUpdateCmd stepid %s\n", sid());
    int count = 0;
    // The count sizes the vector, so it is bounded before anything is allocated: 0 and 65536 pass,
    // -1 and 65537 do not. A count out of range arrives over a working stream, which is why
    // `status` is cleared by hand.
    if (!(status = stream.route(count)) || count < 0 || count > 65536) {
        dprintfx(D_ALWAYS, "%s Could not receive process id from tovra, errno=%d.\n", sid(), errno);
        status = 0;
        return;
    }
    std::vector<int> pids(count);
    for (int i = 0; i < count; ++i)
        if (!(status = stream.route(pids[i]))) {
            dprintfx(D_ALWAYS, "%s Could not receive process id from tovra, errno=%d.\n", sid(), errno);
            return;
        }
    // The manager gets the list only when every id has been read; a stream that breaks half-way
    // returns above and changes nothing.
    if (mgr()) mgr()->updateTaskPids(pids.data(), count);
    stream.encode();
    int one = 1;
    if (!(status = stream.route(one)) || !(status = stream.endofrecord(TRUE)))
        dprintfx(D_ALWAYS, "%s Could not send acknowledgement tp tovra, errno=%d.\n", sid(), errno);
}

void MoveSpoolJobsInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ MoveSpoolJobsCmd stepid %s\n", sid());
    string host;
    if (!(status = stream.route(host))) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s Could not receive the schedd host.\n", sid());
        return;
    }
    dprintfx(D_JOB, "(MOVE_SPOOL_JOBS) Step %s receiving request for move spool schedd host %s update.\n", sid(),
             host.c_str());
    // The new host goes to two places, each handled without regard to the other: the job in
    // memory, from which queueToSchedd() picks the machine for later transactions, and the status
    // file. Trouble with either is logged and the acknowledgement still follows, so the answer
    // means that the host name was received.
    JobMgr* m = mgr();
    if (m && m->job)
        m->job->scheddHost = host;
    else
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s Could not obtain job object for step %s.\n", sid(), sid());
    if (m && m->statusMgr) {
        if (m->statusMgr->saveScheddHost(&host) != 0)
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s Error updating status file with new schedd host.\n", sid());
    } else {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s Could not obtain status manager for step %s.\n", sid(), sid());
    }
    stream.encode();
    int one = 1;
    if (!(status = stream.route(one)) || !(status = stream.endofrecord(TRUE)))
        dprintfx(D_ALWAYS, "%s: %s could not send acknowledgement.\n", "virtual void MoveSpoolJobsInboundTransaction::do_command()",
                 sid());
}

void SignalJobInboundTransaction::do_command() {
    brev::wire::SignalOrder order;
    bool ok = order.decode(stream);
    int sig = order.signal, command = order.command, mode = order.mode, wait = order.first;
    if (!ok) {
        dprintfx(D_ALWAYS, "Could not get command data, errno=%d.\n", errno);
        return;
    }
    if (!needManager(mgr(), "SIGNAL JOB")) return;
    // Not null from here on, because needManager() succeeded and the manager is reached through
    // the starter.
    Starter* st = starter();
    // The command inside the order picks the action, not the number of the transaction that
    // carried it.
    switch (static_cast<Trans>(command)) {
    case Trans::VacateJob:
        // With a wait of 1 the step gets the signal first and two minutes to act on it before the
        // starter's own handling begins. Any other value goes straight to that handling, and the
        // signal number is then unused.
        if (wait == 1) {
            mgr()->signalStep(sig);
            ::sleep(120);
        }
        st->handleSigtstp();
        break;
    case Trans::SignalJobCmd:
        mgr()->signalStep(sig);
        break;
    case Trans::KillJob:
        if (wait == 1) {
            mgr()->signalStep(sig);
            ::sleep(120);
        }
        // Only modes 2 and 3 end the step here; with another mode a kill order does no more than
        // the optional signal and pause above.
        if (mode == 2)
            st->handleSigint();
        else if (mode == 3)
            st->handleSigquit();
        break;
    default:
        dprintfx(D_JOB, "Unknown command type\n");
    }
}
