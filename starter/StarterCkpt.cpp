/*
 * Carries a checkpoint of the job step from the order to the final report. An order goes to the
 * job manager, which checks the step's state, asks the execution daemon for leave, starts the
 * checkpoint program as a child and writes the start to the status file. The child reports through
 * a pipe, and its result is sent to the daemon, saved, and followed by what the order's type asks
 * for, such as ending the step. The marks step->checkpointing, step->ckptStartTime and
 * ckptProcessRunning are shared by all these stages: the first two are set when the daemon accepts
 * and cleared on failure or at the end.
 */
#include "starter/StarterCkpt.h"
#include "starter/StarterLog.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "config/CkptOrders.h"
#include "core/Log.h"
#include "daemon/CkptTransactions.h"
#include "daemon/SingleThread.h"
#include "daemon/StatusFile.h"
#include "model/BvLimit.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/TaskInstance.h"
#include "starter/JobMgr.h"
#include "starter/ParallelMgr.h"
#include "starter/SerialMgr.h"
#include "starter/StatusMgr.h"
#include "starter/StepAccess.h"

namespace {
const char* sid() { return StarterLog::step_id.c_str(); }
const char* pendingOrInProgress = "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in progress.\n";
}  // namespace

int ckptNow() {
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    return (int)tv.tv_sec;
}

// The text from ctime_r ends in a newline, and the fallback is a bare newline too, so log formats
// put the next field straight after it.
string ckptTimeText(int t) {
    char buf[64];
    time_t tt = t;
    return string(::ctime_r(&tt, buf) ? buf : "\n");
}

// ---- 94 and 93 from the execution daemon --------------------------------------------------------

void StarterCkptOrderInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ CkptOrder\n");
    StarterCkptParms* p = new StarterCkptParms();
    // This reference keeps the parameters alive while the order is handled; both branches meet at
    // the release at the end.
    p->get_ref("StarterCkptOrderInboundTransaction");
    if (receiveCkptData(stream, p) == 0) {
        // A status of 1 says that the order was read in full, not that a checkpoint started; a
        // refusal is reported by an update of its own.
        status = 1;
        // An order that comes before the step's job manager exists has nothing to act on.
        if (JobMgr* m = mgr())
            m->ckptOrder(p);
        else
            dprintfx(D_ALWAYS, "%s Checkpoint order received before the step was assigned; ignored.\n", sid());
    } else {
        status = 0;
    }
    p->rel_ref("StarterCkptOrderInboundTransaction");
}

void StarterCkptUpdateInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ CkptUpdate\n");
    JobMgr* m = mgr();
    StarterCkptUpdateData* u = new StarterCkptUpdateData(m);
    u->get_ref("StarterCkptUpdateInboundTransaction");
    // The data are read first even when there is no job manager, so the record is taken off the
    // stream in any case. The null test then keeps processData from running on an object whose
    // manager is null.
    if (receiveCkptData(stream, u) != 0 || !m) {
        status = 0;
        u->rel_ref("StarterCkptUpdateInboundTransaction");
        return;
    }
    u->processData(m->step);
    status = 1;
    // Of all the events only a request gets an answer: the stream is turned round and the response
    // goes back as one integer. The exchange counts as good only if that answer went out too.
    if (u->event == CkptUpdateData::EVENT_REQUEST) {
        stream.encode();
        int answer = u->response;
        status = stream.route(answer) && stream.endofrecord(TRUE);
    }
    u->rel_ref("StarterCkptUpdateInboundTransaction");
}

// Passes the request on to StatusMgr::requestCkpt, which gives 1 for accepted and 0 for refused.
// The text of a refusal is not returned to the caller; it is only logged there.
int StarterCkptUpdateData::requestCkpt(Step* step) {
    string reason;
    int rc = mgr_->statusMgr->requestCkpt(startTime, reason);
    if (rc == 0 && step) {
        step->checkpointing = 0;
        step->ckptStartTime = 0;
    }
    return rc;
}

int StarterCkptUpdateData::processCkptStart(Step* step) {
    int rc = CkptUpdateData::processCkptStart(step);
    // The save writes whatever the step holds at this moment, so it has to follow the base class's
    // handling of the start. A request is not forwarded from here, because StatusMgr::requestCkpt
    // sends that event itself.
    mgr_->statusMgr->saveCkptStartData();
    if (event != EVENT_REQUEST) mgr_->statusMgr->sendCkptUpdate(this);
    return rc;
}

// While this starter's own checkpoint program runs, the marks and the record of the end are left
// to ckptStarterCompleted, which settles them when the program exits. A completed event is still
// forwarded and acted on at once; any other end event during that time changes nothing.
int StarterCkptUpdateData::processCkptEnd(Step* step) {
    StatusMgr* sm = mgr_->statusMgr;
    if (!sm->ckptProcessRunning) {
        CkptUpdateData::processCkptEnd(step);
        sm->saveCkptEndData(endTime, returnCode);
    }
    if (event == EVENT_COMPLETED || !sm->ckptProcessRunning) {
        sm->sendCkptUpdate(this);
        mgr_->enforceActionAfterCkpt(returnCode, 0);
    }
    return 0;
}

int StarterCkptUpdateData::processCkptStartFail(Step* step) {
    if (step) {
        step->checkpointing = 0;
        step->ckptStartTime = 0;
    }
    mgr_->statusMgr->sendCkptUpdate(this);
    mgr_->enforceActionAfterCkpt(-1, 0);
    return 0;
}

// ---- 93 to the execution daemon -----------------------------------------------------------------

StarterCkptUpdateTransaction::StarterCkptUpdateTransaction(CkptUpdateData* u)
    : StarterOutboundTransaction(Trans::CkptUpdate, BV_STARTD), update(u) {
    // The transaction holds its own reference until it is destroyed, so the sender may release the
    // update as soon as it has queued it.
    update->get_ref("StarterCkptUpdateTransaction");
}

StarterCkptUpdateTransaction::~StarterCkptUpdateTransaction() { update->rel_ref("StarterCkptUpdateTransaction"); }

void StarterCkptUpdateTransaction::do_command() {
    status = routeCkptUpdate(*stream, routeWord(BV_STARTER, BV_STARTD, Trans::CkptUpdate), update);
}

// Returns true when the send failed for good, as enqueueToStartd gives 1 for that. Callers that
// need the daemon's answer read it from the update after this returns.
bool StatusMgr::sendCkptUpdate(CkptUpdateData* u) {
    return jobMgr->link.enqueueToStartd(new StarterCkptUpdateTransaction(u)) == 1;
}

// ---- the order ------------------------------------------------------------------------------------

void SerialMgr::setCkptVars() {
    StepVars* sv = step->stepVars();
    // Only an explicit CKPT_NOT_CHECKPOINTABLE gives "no"; a step without variables gets "yes",
    // and with it a checkpoint file in its environment.
    string state(sv && sv->checkpoint == StepVars::CKPT_NOT_CHECKPOINTABLE ? "no" : "yes");
    if (state == "yes") environment.setCkptFile(step);
    environment.setCkptState(state);
}

void ParallelMgr::setCkptVars() {
    StepVars* sv = step->stepVars();
    string state(sv && sv->checkpoint == StepVars::CKPT_NOT_CHECKPOINTABLE ? "no" : "yes");
    if (state == "yes") environment.changeCkptFile(step);
    environment.setCkptState(state);
}

void SerialMgr::ckptOrder(CkptParms* p) {
    dprintfx(D_ALWAYS, "%s Received checkpoint order (%s) for serial job.\n", sid(), p->typeName());
    if (p->ckptType == CkptParms::CKPT_ABORT) {
        signalCkptStarter(SIGINT);
        return;
    }
    // The type is the order's once it has passed the checks: a refused order leaves the
    // type of a checkpoint that runs alone.
    if (!statusMgr->okayToCkpt()) return;
    // This must be set before the run, because a failure inside it already goes through
    // enforceActionAfterCkpt, which reads the type and resets it to 0.
    step->ckptType = p->ckptType;
    requestAndRunCkpt(p->ckptType);
}

// True means that the daemon accepted the request, not that the program is running: runCkptProcess
// reports its own failures and returns nothing. A caller that needs to know looks at
// ckptProcessRunning, as ParallelMgr::ckptOrder does.
bool JobMgr::requestAndRunCkpt(int type) {
    int requestTime = ckptNow();
    string reason;
    if (statusMgr->requestCkpt(requestTime, reason) != 1) {
        statusMgr->reportCkptStartFailure(reason);
        return false;
    }
    runCkptProcess(type);
    // Saved after the start attempt on purpose: if the program could not be started, ckptFailed
    // has cleared the marks by now and the record shows no checkpoint in progress.
    statusMgr->saveCkptStartData();
    return true;
}

void ParallelMgr::ckptOrder(CkptParms* p) {
    if (p->ckptType == CkptParms::CKPT_ABORT) {
        abortSwcrCheckpoint();
        return;
    }
    dprintfx(D_ALWAYS, "%s Received checkpoint order (%s) for parallel batch job.\n", sid(), p->typeName());
    // The order's type is not the step's pending one: a terminating checkpoint of a parallel
    // step ends it through its program ("-k") and the terminate-pending flag.
    if (!statusMgr->okayToCkpt()) return;
    if (!requestAndRunCkpt(p->ckptType)) return;
    int t = p->ckptType;
    // The accepted request alone is not enough, since the program may have failed to start. The
    // range test relies on the terminating types being consecutive in the enumeration, from
    // CKPT_AND_TERMINATE to CKPT_AND_FLUSH.
    if (statusMgr->ckptProcessRunning == 1 && job->kind != Job::JOB_API && t >= CkptParms::CKPT_AND_TERMINATE &&
        t <= CkptParms::CKPT_AND_FLUSH)
        statusMgr->terminatePending = 1;
}

// Gives 1 when a checkpoint may be requested, else 0. The two refusals differ: a step that is not
// running gets a start-failure report, which clears the marks and runs the follow-up action, while
// a checkpoint already under way only causes log lines. A missing status record gives code -1 and
// is treated as not running.
int StatusMgr::okayToCkpt() {
    Status* st = statusRec();
    string msg;
    int code = st ? (int)st->state() : -1;
    const char* prog = jobMgr->programName;
    string id = stepaccess::stepId(step);
    if (code != Status::STATE_SOME_RUNNING && code != Status::STATE_RUNNING) {
        dprintfToBuf(msg, D_ALWAYS, 6, 13,
                     "%s: Request to checkpoint job step %s is ignored because the job step is not running, current "
                     "state = %s.\n",
                     prog, id.c_str(), st ? st->stateName() : "<unknown>");
        reportCkptStartFailure(msg);
    } else if (step->checkpointing == 1 || ckptProcessRunning == 1) {
        // The running checkpoint keeps its marks and its report; this order only is refused.
        dprintfToBuf(msg, D_ALWAYS, 6, 12, pendingOrInProgress, prog, id.c_str());
        dprintfx(D_ALWAYS, "%s Checkpoint order refused, one is running: %s", sid(), msg.c_str());
    } else {
        return 1;
    }
    dprintfx(D_FULLDEBUG, "%s Checkpoint can not be started for the following reason: %s\n", sid(), msg.c_str());
    return 0;
}

// Gives 1 with the marks set on the step, or 0 with the cause in reason. The step's own settings
// and marks are checked before the daemon is asked, so a hopeless request costs no exchange.
int StatusMgr::requestCkpt(int requestTime, string& reason) {
    const char* prog = jobMgr->programName;
    string id = stepaccess::stepId(step);
    StepVars* sv = step->stepVars();
    if (!sv || sv->checkpoint == StepVars::CKPT_NOT_CHECKPOINTABLE) {
        dprintfToBuf(reason, D_ALWAYS, 6, 15,
                     "%s: Request to checkpoint job step %s is ignored because checkpointing is not enabled for the "
                     "job step.\n",
                     prog, id.c_str());
    } else if (step->checkpointing == 1) {
        dprintfToBuf(reason, D_ALWAYS, 6, 12, pendingOrInProgress, prog, id.c_str());
    } else {
        CkptUpdateData* u = new CkptUpdateData();
        u->get_ref("StatusMgr::requestCkpt");
        u->stepId = id;
        u->event = CkptUpdateData::EVENT_REQUEST;
        u->startTime = requestTime;
        bool failed = sendCkptUpdate(u);
        // Read before the release, as the update may be gone afterwards. It means something only
        // if the send succeeded, which is why failed is tested first below.
        int answer = u->response;
        u->rel_ref("StatusMgr::requestCkpt");
        if (failed) {
            dprintfToBuf(reason, D_ALWAYS, 6, 14,
                         "%s: Request to checkpoint job step %s failed because the checkpoint order cannot be sent to "
                         "the %s on node %s.\n",
                         prog, id.c_str(), "Startd", jobMgr->link.hostName.c_str());
        } else if (answer == 0) {
            dprintfx(D_FULLDEBUG, "%s Request to checkpoint was denied by Startd.\n", sid());
            dprintfToBuf(reason, D_ALWAYS, 6, 12, pendingOrInProgress, prog, id.c_str());
        } else {
            dprintfx(D_FULLDEBUG, "%s Request to checkpoint was accepted by Startd.\n", sid());
            step->checkpointing = 1;
            step->ckptStartTime = requestTime;
            // The limit flags belong to one checkpoint; left set, they would put limit messages
            // from an earlier one into this one's final report.
            softCkptLimit = 0;
            hardCkptLimit = 0;
            return 1;
        }
    }
    dprintfx(D_FULLDEBUG, "%s Request to checkpoint failed for the following reason: %s\n", sid(), reason.c_str());
    return 0;
}

// ---- the checkpoint program ---------------------------------------------------------------------

void JobMgr::signalCkptStarter(int sig) {
    for (StarterProcess* p : processes) {
        if (p->kind != StarterProcess::CKPT_STARTER) continue;
        dprintfx(D_ALWAYS, "%s Sending %d to checkpoint starter process (%d), to interrupt checkpoint.\n", sid(), sig,
                 (int)p->pid());
        if (Velmora::SnapwellProcessingNeeded(step))
            p->signalProcessGroup(sig);
        else
            p->signalProcess(sig);
        return;
    }
    dprintfx(D_ALWAYS, "%s Request to abort checkpoint operation is ignored, job step is not currently checkpointing.\n",
             sid());
}

string JobMgr::ckptBasePath() { return Environment::ckptBasePath(step->stepVars()); }

// Two files are used in turn so that the newest good checkpoint is not the one being overwritten.
// If the tag says 0 is newest, the new file is ckpt_1 and the old one ckpt_0; with any other
// answer the new file is ckpt_0 and the old one ckpt_1.
void JobMgr::setCkptFileNames(string& newFile, string& errFile, string& oldFile) {
    string base = ckptBasePath();
    bool zeroNewest = getSnapwellCkptTag(base.str()) == 0;
    newFile = base + (zeroNewest ? "/ckpt_1" : "/ckpt_0");
    oldFile = base + (zeroNewest ? "/ckpt_0" : "/ckpt_1");
    errFile = base + "/ckpt_err";
}

// A process group of its own keeps signals sent to that group away from the starter. Exit code 3
// marks a child that could not take on the owner's groups.
void JobMgr::initCkptProcess() {
    ::setpgid(0, ::getpid());
    // A child must not run the starter's exit: that would close the parent's sockets.
    if (stepaccess::setOwnerGroups(job) != 0) ::_exit(3);
}

void JobMgr::runCkptProcess(int type) {
    string id = stepaccess::stepId(step);
    string msg;
    int crid = -1;
    bool running = false;
    for (StarterProcess* p : processes) {
        if (p->startupFailed || p->kind != StarterProcess::MASTER_TASK) continue;
        auto* tp = dynamic_cast<TaskProcess*>(p);
        running = tp && tp->taskInstance && tp->taskInstance->state == TaskInstance::TI_STARTED;
    }
    // The step can count as running while its master task has not reached TI_STARTED. The daemon
    // has accepted the request by now, so this is reported through ckptFailed, which also clears
    // the marks.
    if (!running) {
        dprintfToBuf(msg, D_ALWAYS, 6, 13,
                     "%s: Request to checkpoint job step %s is ignored because the job step is not running, current "
                     "state = %s.\n",
                     programName, id.c_str(), "READY");
        statusMgr->ckptFailed(msg);
        return;
    }
    string newFile, errFile, oldFile;
    setCkptFileNames(newFile, errFile, oldFile);
    if (swcrParallelStep()) {
        runSwcrCkptProcess(type, newFile);
        return;
    }
    // Types 0 and 1 let the step go on, and 2 and above end it. The cast turns a negative type
    // into a large number, so it would count as "terminate". finishCkptEnd draws its line at the
    // same place with ckptType > 1.
    const char* flag = (unsigned)type < 2 ? "continue" : "terminate";
    CkptStarterProcess* p = new CkptStarterProcess(this);
    p->execPath = Velmora::ckptStarterPath();
    string cridText = string::format("%d", crid);
    // The entries point into the local strings above, which therefore have to live until
    // startCkptProgram returns.
    char* argv[] = {const_cast<char*>("bvckptstarter"), const_cast<char*>(newFile.c_str()),
                    const_cast<char*>(errFile.c_str()), const_cast<char*>(oldFile.c_str()), const_cast<char*>(flag),
                    const_cast<char*>(cridText.c_str()), nullptr};
    dprintfx(D_FULLDEBUG,
             "%s Using execv to start checkpoint process, ckpt file=%s, err file=%s, old file=%s, flag=%s, crid=%s\n",
             sid(), argv[1], argv[2], argv[3], argv[4], argv[5]);
    // On false the failure has already been reported and the process object deleted, so there is
    // nothing left to do with p here.
    if (startCkptProgram(p, argv, nullptr)) statusMgr->ckptStarted();
}

// Takes over p. On failure it deletes p, reports through ckptFailed and returns false; on success
// p joins the process list and is deleted by ckptStarterExit. Each failure path copies errno
// first, since the clean-up calls could change it.
bool JobMgr::startCkptProgram(StarterProcess* p, char** argv, const char* extraEnv) {
    string msg;
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) {
        int err = errno;
        delete p;
        dprintfToBuf(msg, D_ALWAYS, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", programName,
                     "/dev/null", 0, err, std::strerror(err));
        statusMgr->ckptFailed(msg);
        return false;
    }
    if (p->initPipe() < 0) {
        int err = errno;
        delete p;
        ::close(devnull);
        dprintfToBuf(msg, D_ALWAYS, 1, 5, "%s: Cannot create pipe for %s. errno=%d [%s]\n", programName, argv[0], err,
                     std::strerror(err));
        statusMgr->ckptFailed(msg);
        return false;
    }
    char** taskEnv = environment.getTaskEnv();
    std::vector<char*> env;
    for (char** e = taskEnv; e && *e; ++e) env.push_back(*e);
    if (extraEnv) env.push_back(const_cast<char*>(extraEnv));
    env.push_back(nullptr);
    // Standard input is /dev/null, and output and error both go to the write end of the pipe, so
    // whatever the program prints reaches readPipe as one stream.
    int fds[3] = {devnull, p->processPipe(1), p->processPipe(1)};
    string user = stepaccess::ownerName(job);
    int rc = p->setpenv(3, fds, user.c_str(), 0, env.data(), argv, true);
    int err = errno;
    // Frees only the array of pointers. The vector still refers to the strings, but is not used
    // again once the process has been started.
    delete[] taskEnv;
    ::close(devnull);
    if (rc != 0) {
        delete p;
        dprintfToBuf(msg, D_ALWAYS, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", programName, argv[0],
                     err, std::strerror(err));
        statusMgr->ckptFailed(msg);
        return false;
    }
    statusMgr->ckptProcessRunning = 1;
    processes.insert(processes.begin(), p);
    // The parent's copy of the write end has to go: while it is open the read end never sees end
    // of file, pipeEnded stays unset and the program's exit is never settled.
    p->closePipe(1);
    dprintfx(D_ALWAYS, "%s Checkpoint program, %s, started (pid=%d process count=%d).\n", sid(), p->execPath.c_str(),
             (int)p->pid(), processCount());
    return true;
}

// Does one read per call, repeated only when a signal interrupts it. The stream starts with a
// 16-byte header that may come in pieces: if the first read brings 10 bytes, the next asks for at
// most 6, and everything after that is message text. End of file and any other error both finish
// the pipe.
void CkptStarterProcess::readPipe() {
    int fd = processPipe(0);
    ssize_t n;
    do {
        if (!headerComplete)
            n = ::read(fd, reinterpret_cast<char*>(header) + headerBytes, (size_t)(16 - headerBytes));
        else
            n = ::read(fd, text, sizeof text - 1);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        if (!headerComplete) {
            headerBytes += (int)n;
            if (headerBytes >= 16) headerComplete = 1;
        } else {
            // The read asks for one byte less than the buffer holds, which leaves room for this
            // terminator.
            text[n] = 0;
            message += text;
        }
        return;  // the read end stays registered
    }
    endOfPipe(n < 0 ? errno : 0);
}

void CkptStarterProcess::endOfPipe(int readErrno) {
    // Stands unless a whole first word arrived, so a program that dies without reporting counts as
    // failed.
    returnCode = -1;
    primaryError = secondaryHigh = secondaryLow = 0;
    pipeEnded = 1;
    if (readErrno)
        dprintfx(D_ALWAYS, "%s Error from pipe read: errno=%d [%s]\n", sid(), readErrno, std::strerror(readErrno));
    if (headerBytes >= 4) {
        returnCode = header[0];
        // The error words count only with a nonzero return code, and each only if it arrived
        // whole. With 10 bytes and a nonzero first word, primaryError is taken and both secondary
        // words stay 0.
        if (returnCode != 0) {
            if (headerBytes >= 8) primaryError = header[1];
            if (headerBytes >= 12) secondaryHigh = header[2];
            if (headerBytes >= 16) secondaryLow = header[3];
        }
    }
    closePipe(0);
    // The exit and the end of the pipe can come in either order, and whichever is second calls the
    // base class. That way the result is complete before the exit is handled. The other half of
    // this pairing is in terminated().
    if (exited) StarterProcess::terminated();
}

void CkptStarterProcess::terminated() {
    // The exit may be seen off the dispatcher; the flags are the dispatcher's.
    SingleThread::post([this] {
        exited = 1;
        if (pipeEnded) StarterProcess::terminated();
    });
}

// The process leaves the list first, so the counts below no longer include it. It is deleted only
// after ckptStarterCompleted has read its exit status and pipe results.
void JobMgr::ckptStarterExit(StarterProcess* p) {
    removeProcess(p);
    // Taken before the follow-up action, which may itself clean up the step; comparing it
    // afterwards prevents a second cleanup.
    int cleanupsBefore = cleanups;
    dprintfx(D_PROCESS, "%s Checkpoint start process (%d) exited, process_count=%d.\n", sid(), (int)p->pid(),
             processCount());
    statusMgr->ckptProcessRunning = 0;
    statusMgr->ckptStarterCompleted(p);
    delete p;
    // The tasks ended while the checkpoint ran: the step is cleaned up now, unless the
    // action after the checkpoint found nothing left and has done it already.
    if (processCount() == 0 && cleanups == cleanupsBefore) cleanupJob();
}

// ---- reports ---------------------------------------------------------------------------------------

void StatusMgr::ckptStarted() {
    CkptUpdateData* u = new CkptUpdateData();
    u->get_ref("StatusMgr::ckptStarted");
    u->stepId = stepaccess::stepId(step);
    u->event = CkptUpdateData::EVENT_STARTED;
    // Without a start time on the step, the current time is reported instead of 0.
    u->startTime = step->ckptStartTime > 0 ? step->ckptStartTime : ckptNow();
    sendCkptUpdate(u);
    u->rel_ref("StatusMgr::ckptStarted");
}

// For checkpoints that never got under way: refused locally, denied by the daemon, or not
// deliverable to it. A failure after acceptance goes through ckptFailed, which sends EVENT_FAILED
// with a return code and start time.
void StatusMgr::reportCkptStartFailure(string& reason) {
    dprintfx(D_ALWAYS, "%s Checkpoint request failed for the following reason:\n %s.\n", sid(), reason.c_str());
    CkptUpdateData* u = new CkptUpdateData();
    u->get_ref("StatusMgr::reportCkptStartFailure");
    u->stepId = stepaccess::stepId(step);
    u->event = CkptUpdateData::EVENT_START_FAILED;
    u->message = reason;
    sendCkptUpdate(u);
    u->rel_ref("StatusMgr::reportCkptStartFailure");
    step->checkpointing = 0;
    step->ckptStartTime = 0;
    jobMgr->enforceActionAfterCkpt(-1, 0);
}

void StatusMgr::ckptFailed(string& reason) {
    dprintfx(D_ALWAYS, "%s Checkpoint failed for the following reason:\n %s.\n", sid(), reason.c_str());
    CkptUpdateData* u = new CkptUpdateData();
    u->get_ref("StatusMgr::ckptFailed");
    u->stepId = stepaccess::stepId(step);
    u->event = CkptUpdateData::EVENT_FAILED;
    u->returnCode = -1;
    u->message = reason;
    // Has to be copied before the mark is cleared below, or the report would carry 0.
    u->startTime = step->ckptStartTime;
    sendCkptUpdate(u);
    u->rel_ref("StatusMgr::ckptFailed");
    step->checkpointing = 0;
    step->ckptStartTime = 0;
    jobMgr->enforceActionAfterCkpt(-1, 0);
}

void StatusMgr::ckptStarterCompleted(StarterProcess* sp) {
    auto* p = static_cast<CkptStarterProcess*>(sp);
    int ws = p->exitStatus();
    // Splits the wait status: the low 7 bits are the signal, the next bit the core flag, the byte
    // above the exit code. Status 0x0300 gives code 3 and no signal; 0x0089 gives signal 9 and a
    // core value of 128, which is logged as it is.
    int sig = ws & 0x7f, core = ws & 0x80, code = (ws >> 8) & 0xff;
    dprintfx(D_ALWAYS, "%s Checkpoint starter process exited, termsig = %d, coredump = %d, retcode = %d\n", sid(), sig,
             core, code);
    int end = ckptNow();
    int start = step->ckptStartTime > 0 ? step->ckptStartTime : end;
    dprintfx(D_FULLDEBUG,
             "%s Checkpoint starter process completed:\n\t\tstart time=%s\t\tend=%s\t\trc=%d\n\t\tprimary "
             "error=%d\n\t\tsecondary error=%08x/%08x\n\t\tmsg=%s.\n",
             sid(), ckptTimeText(start).c_str(), ckptTimeText(end).c_str(), p->returnCode, p->primaryError,
             (unsigned)p->secondaryHigh, (unsigned)p->secondaryLow, p->message.c_str());
    CkptUpdateData* u = newCkptEnd(start, end);
    string text;
    // The pipe's result is believed only after a normal exit with code 0. After any other end the
    // return code is forced to -1, even if the program had already reported success.
    if (sig == 0 && code == 0) {
        u->returnCode = p->returnCode;
        u->primaryError = p->primaryError;
        u->secondaryError[0] = p->secondaryHigh;
        u->secondaryError[1] = p->secondaryLow;
        u->message = p->message;
        if (u->primaryError == 4) {
            if (softCkptLimit == 1) {
                text = ckptLimitText(false);
                u->message += text;
            }
            if (hardCkptLimit == 1) {
                text = ckptLimitText(true);
                u->message += text;
            }
        }
    } else {
        u->returnCode = -1;
        u->message += ckptAbnormalEndText(code, sig, false);
        // The program did not finish properly, so the step must no longer be treated as about to
        // end through it.
        terminatePending = 0;
    }
    finishCkptEnd(u);
}

string StatusMgr::ckptAbnormalEndText(int code, int sig, bool product) {
    // A SIGKILL with the hard limit flagged is put down to the limit, and that message replaces
    // the general one.
    if (sig == SIGKILL && hardCkptLimit == 1) return ckptLimitText(true);
    string text;
    dprintfToBuf(text, D_ALWAYS, 6, 16,
                 "%1$s: %2$sCheckpoint operation failed because the process initiating the checkpoint terminated "
                 "abnormally (exit code = %3$d signal = %4$d).\n",
                 jobMgr->programName, product ? "2512-841 " : "", code, sig);
    return text;
}

// The update comes back with a reference held; finishCkptEnd gives it up, so each update made here
// has to end there.
CkptUpdateData* StatusMgr::newCkptEnd(int start, int end) {
    CkptUpdateData* u = new CkptUpdateData();
    u->get_ref("StatusMgr::newCkptEnd");
    u->stepId = stepaccess::stepId(step);
    u->event = CkptUpdateData::EVENT_COMPLETED;
    u->startTime = start;
    u->endTime = end;
    return u;
}

string StatusMgr::ckptLimitText(bool hard) {
    StepVars* sv = step->stepVars();
    // A local copy, so filling in the labels leaves the step's own limit alone; without step
    // variables a default checkpoint time limit is used.
    BvLimit lim = sv ? sv->ckptTimeLimit : BvLimit(BV_LIMIT_CKPT_TIME);
    if (lim.label.empty()) lim.setLabels();
    string text;
    if (hard)
        dprintfToBuf(text, D_ALWAYS, 19, 49, "%s: Hard %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                     jobMgr->programName, lim.label.c_str(), lim.soft, lim.hard);
    else
        dprintfToBuf(text, D_ALWAYS, 19, 50, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                     jobMgr->programName, lim.label.c_str(), lim.soft, lim.hard);
    return text;
}

void StatusMgr::finishCkptEnd(CkptUpdateData* u) {
    sendCkptUpdate(u);
    step->checkpointing = 0;
    step->ckptStartTime = 0;
    // The start time is kept, not the end: a checkpoint from 1000 to 1060 is recorded as 1000. A
    // failed one leaves the earlier value.
    if (u->returnCode == 0) step->lastCkptTime = u->startTime;
    // The record keeps what was reported, not the pipe's word.
    saveCkptEndData(u->endTime, u->returnCode);
    // Copied out because the release below may free the update.
    int rc = u->returnCode;
    u->rel_ref("StatusMgr::newCkptEnd");
    // Types above 1 had the program started with "terminate", so the step is expected to end by
    // itself and the action only arms a timer. The type is read here as an argument, before the
    // call resets it.
    jobMgr->enforceActionAfterCkpt(rc, step->ckptType > 1 ? 1 : 0);
}

void StatusMgr::saveCkptStartData() {
    stepaccess::saveInt(statusFile, StatusFile::CKPT_IN_PROGRESS, step->checkpointing);
    stepaccess::saveInt(statusFile, StatusFile::CKPT_START_TIME, step->ckptStartTime);
    // Zeroed so that the end time and return code of an earlier checkpoint are not taken for this
    // one's.
    stepaccess::saveInt(statusFile, StatusFile::CKPT_END_TIME, 0);
    stepaccess::saveInt(statusFile, StatusFile::CKPT_RETURN_CODE, 0);
}

void StatusMgr::saveCkptEndData(int endTime, int rc) {
    // Writes the mark as it stands, so the caller must have cleared it for the record to show that
    // the checkpoint is over.
    stepaccess::saveInt(statusFile, StatusFile::CKPT_IN_PROGRESS, step->checkpointing);
    stepaccess::saveInt(statusFile, StatusFile::CKPT_END_TIME, endTime);
    stepaccess::saveInt(statusFile, StatusFile::CKPT_RETURN_CODE, rc);
}

// ---- after a checkpoint ------------------------------------------------------------------------------

void JobMgr::enforceActionAfterCkpt(int rc, int terminating) {
    int type = step->ckptType;
    // The type is taken off the step at once, so the action of one order cannot be carried out
    // again by a later call.
    step->ckptType = 0;
    // A vacate that waited for the checkpoint comes before the order's own action and is carried
    // out whether or not the checkpoint succeeded.
    if (statusMgr->vacateAfterCkpt) {
        statusMgr->vacateAfterCkpt = 0;
        vacateOrder();
        return;
    }
    switch (type) {
    case CkptParms::CKPT_AND_TERMINATE:
        // Without a good checkpoint the step is left running, as ending it would lose its work.
        // The same holds for hold and vacate.
        if (rc != 0) return;
        statusMgr->stepTerminated(Status::STATE_REMOVED);
        if (terminating) armExitTimer();
        else terminateStep(SIGTERM);
        return;
    case CkptParms::CKPT_AND_HOLD:
    case CkptParms::CKPT_AND_VACATE:
        if (rc != 0) return;
        statusMgr->stepTerminated(Status::STATE_BACK_TO_IDLE);
        if (terminating) armExitTimer();
        else terminateStep(SIGUSR1);
        return;
    case CkptParms::CKPT_AND_FLUSH:
        statusMgr->stepTerminated(Status::STATE_BACK_TO_IDLE);
        // A flush ends the step even if the checkpoint failed. With rc 0 and terminating 1 the
        // timer is enough; with rc -1 the program cannot be relied on to have ended the step, so
        // it is signalled in any case.
        if (!terminating || rc != 0) terminateStep(SIGUSR1);
        else armExitTimer();
        return;
    default: return;
    }
}
