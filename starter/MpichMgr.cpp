#include "starter/MpichMgr.h"
#include "starter/StarterLink.h"
#include "starter/StarterLog.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Log.h"
#include "core/UserCache.h"
#include "daemon/BvNetProcess.h"
#include "daemon/MachineQueue.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "wire/BvStream.h"
#include "wire/StepOrders.h"
#include "wire/FileDesc.h"
#include "starter/StarterProcess.h"
#include "starter/StatusMgr.h"
#include "starter/StepAccess.h"

MpichMgr::MpichMgr(Job* j, const StarterLink& l) : ParallelMgr(j, l) {}

MpichMgr::~MpichMgr() {
    if (keptSocket >= 0) ::close(keptSocket);
    if (masterListen) {
        masterListen->close();
        delete masterListen;
    }
}

// ---- set-up -------------------------------------------------------------------------------------

void MpichMgr::buildHostList() {
    JobMgr::buildHostList();
    hostFile = machineFilePath();
    machineFile = hostFile;
    if (writeMachineFile(hostFile) != 0) return;
    totalTasks = hostList.size();
    dprintfx(D_FULLDEBUG, "%s : TotalTaskCount: %d\n", "MpichMgr::buildHostList", totalTasks);
}

int MpichMgr::setupListenSocket() {
    if (!masterListen) masterListen = new InetListenInfo(0);
    return link.enableMasterListenSocket ? link.enableMasterListenSocket(masterListen) : -1;
}

namespace {
// Removes an output file of an earlier run of the step, as the owner.
void removeStale(const string& name, const string& iwd, const char* what) {
    if (name.empty()) return;
    string path = name[0] == '/' ? name : iwd + "/" + name;
    if (path == "/dev/null") return;
    dprintfx(D_ALWAYS, "%s: Remove the %s file (%s).\n", "virtual int MpichMgr::masterSetup(BvMachine*)", what,
             path.c_str());
    // The set-up runs with the owner's effective user id here: the owner's files are removed
    // as the owner.
    if (::unlink(path.c_str()) != 0 && errno == ENOENT)
        dprintfx(D_ALWAYS, "%s: The %s file (%s) does not exits.\n", "virtual int MpichMgr::masterSetup(BvMachine*)",
                 what, path.c_str());
}
}  // namespace

int MpichMgr::masterSetup(BvMachine* schedd) {
    StepVars* sv = step->stepVars();
    string iwd = sv->iwd, out = sv->output, err = sv->error;
    if (JobMgr::masterSetup(schedd) == 1) return 1;
    int port = setupListenSocket();
    string message;
    if (port < 0) {
        dprintfToBuf(message, D_ALWAYS, 19, 32, "%s: Cannot setup Master listen Port.\n", programName);
        stepError(message, Status::STATE_REJECTED);
        return 1;
    }
    masterPort = port;
    queueAsDaemon(new MpichReadyOutboundTransaction(stepaccess::stepId(step), port));
    if (link.transactionResult == StarterLink::TX_FAILED) {
        dprintfToBuf(message, D_ALWAYS, 19, 32, "%s: Cannot send Master listen Port to the schedd.\n", programName);
        stepError(message, Status::STATE_REJECTED);
        return 1;
    }
    dprintfx(D_ALWAYS, "%s: Mpich Master Port is %d.\n", "virtual int MpichMgr::masterSetup(BvMachine*)", port);
    removeStale(out, iwd, "output");
    removeStale(err, iwd, "error");
    return 0;
}

int MpichMgr::setupComplete() {
    if (ParallelMgr::setupComplete() == 1) return 0;
    setupUserEnvironment();
    return 0;
}

void MpichMgr::setupUserEnvironment() {
    environment.addUserVar(string("BREV_HOSTFILE=" + hostFile));
    environment.addUserVar(string("BREV_TOTAL_TASKS=" + string(totalTasks)));
    // The prolog list carries it already: the tasks get it once.
    environment.setTaskVar("BREV_COMM_DIR", stepaccess::configValue("COMM"));
}

void MpichMgr::initTask(StarterProcess* p) {
    JobMgr::initTask(p);
    answerFromChild(p);
    if (p->kind == StarterProcess::TASK && unforwardedTask) {
        StepVars* sv = step->stepVars();
        chdirToInitialDir();
        setStdio(*sv, APPEND);
    }
}

// ---- task starts ---------------------------------------------------------------------------------

void MpichMgr::runSlaveTask(int fd, int command) {
    BvStream s(new FileDesc(fd), true);
    if (stepTerminated()) {
        reply(s, -9);
        return;
    }
    if (stepPreempted()) {
        dprintfx(D_JOB, "%s state is PREEMPTED, returning\n", "virtual void MpichMgr::runSlaveTask(int, int)");
        return;
    }
    if (command != transNumber(Trans::SpawnMpichParallelTaskCmd)) {
        dprintfx(D_ALWAYS, "%s invalid command code is received .\n", sid());
        return;
    }
    bool master = masterTask != nullptr;
    if (!reply(s, master ? 1 : 0)) return;
    s.decode();
    if (master) {
        int pid = -1;
        if (!s.route(pid)) {
            dprintfx(D_ALWAYS, "%s Cannot receive the Manager Pid .\n", sid());
            return;
        }
        managerPid = pid;
    }
    string cmd;
    if (!s.route(cmd)) {
        dprintfx(D_ALWAYS, "%s Cannot receive command to start parallel task.\n", sid());
        return;
    }
    int ioFlag = 1;
    if (!s.route(ioFlag)) {
        dprintfx(D_ALWAYS, "%s Cannot receive IO flag to start parallel task.\n", sid());
        return;
    }
    s.skiprecord();
    TaskInstance* ti = findTaskInstance(TaskInstance::TI_READY);
    if (ti && stepaccess::taskProcess(ti)) ti = nullptr;
    if (!ti) {
        dprintfx(D_ALWAYS, "%s Request to start all tasks failed, no tasks are in ready state.\n", sid());
        reply(s, -7);
        return;
    }
    TaskProcess* p = nullptr;
    if (ioFlag == 0) {
        unforwardedTask = 1;
        p = startTask(ti, cmd, -1, false);
        if (p) reply(s, 0);
        // The first such connection on the master's node stays open until the step completes.
        if (p && master && keptSocket < 0) keptSocket = ::dup(fd);
    } else {
        p = startTask(ti, cmd, fd, false);
    }
    if (!p) {
        int err = errno;
        reply(s, -7);
        taskForkFailed(err);
        return;
    }
    if (master) dprintfx(D_ALWAYS, "%s Mpich  parallel manager process Id = %d.\n", sid(), managerPid);
    dprintfx(D_ALWAYS, "%s Mpich  parallel task started, command = %s (pid=%d process count=%d).\n", sid(), cmd.c_str(),
             (int)p->pid(), processCount());
    statusMgr->taskStarted(ti);
}

// ---- task ends -----------------------------------------------------------------------------------

void MpichMgr::taskExit(StarterProcess* sp) {
    TaskProcess* p = static_cast<TaskProcess*>(sp);
    removeProcess(p);
    int taskId = p->taskInstance ? p->taskInstance->taskId : -1;
    dprintfx(D_FULLDEBUG, "%s: %s Task process (%d) exited, process_count=%d, task id=%d.\n", "MpichMgr::taskExit", sid(),
             (int)p->pid(), processCount(), taskId);
    if (processCount() == 0) cancelExitTimer();
    statusMgr->taskCompleted(p);
    int ws = p->exitStatus();
    if (!masterTask) {
        if (stepTerminated()) {
            dprintfx(D_FULLDEBUG, "%s: NOT sending completion status to master because step was terminated.\n", sid());
        } else {
            HeldStatus h{taskId, ws, statusMgr->softLimitFlag};
            std::unique_lock<std::mutex> g(heldLock);
            if (!masterMachine) {
                // A task can end before the master starter's port reaches this starter: its end
                // goes to the master once the port is here.
                dprintfx(D_ALWAYS, "%s: NOT sending completion status to master yet. The master machine is not set.\n",
                         sid());
                heldStatuses.push_back(h);
            } else {
                g.unlock();
                sendTaskStatus(h);
            }
        }
    } else if (!stepTerminated()) {
        dprintfx(D_FULLDEBUG, "%s: Calling processTaskStatus() for tasks exit on Master.\n", sid());
        processTaskStatus((unsigned)taskId, (unsigned)ws, host(), statusMgr->softLimitFlag);
    }
    delete p;
    taskCompletes();
}

void MpichMgr::masterTaskExit(StarterProcess* sp) {
    TaskProcess* p = static_cast<TaskProcess*>(sp);
    removeProcess(p);
    dprintfx(D_FULLDEBUG, "%s Task process (%d) exited, process_count=%d.\n", sid(), (int)p->pid(), processCount());
    if (processCount() == 0) cancelExitTimer();
    statusMgr->masterTaskCompleted(p);
    int ws = p->exitStatus();
    environment.setMasterExitStatus(((ws & 0x7f) != 0 && completed == 1) ? 0 : ws, statusFile);
    delete p;
    taskCompletes();
}

void MpichMgr::processTaskStatus(unsigned taskId, unsigned status, const string& onHost, int limitFlag) {
    const char* fn = "virtual void MpichMgr::processTaskStatus(unsigned int, unsigned int, String, int)";
    dprintfx(D_ALWAYS, "%s: %s Task (%d) exited on (%s), termsig = %d, coredump = %d, retcode = %d\n", fn, sid(),
             (int)taskId, onHost.c_str(), status & 0x7f, status & 0x80, (status >> 8) & 0xff);
    int sig = status & 0x7f;
    string message;
    if (sig == SIGXCPU) {
        dprintfx(D_ALWAYS, "%s: The Task, %d, Limit exceeded.\n", programName, (int)taskId);
        if (limitFlag) {
            dprintfToBuf(message, D_ALWAYS, 19, 62, "%s: The Task, %d, on node (%s) is terminated due to Limits exceeded.\n",
                         programName, (int)taskId, onHost.c_str());
            removeStep(message);
            return;
        }
    } else if (sig == SIGXFSZ) {
        dprintfx(D_ALWAYS, "%s: The Task, %d, Size Limit exceeded.\n", programName, (int)taskId);
    } else if (sig == 0) {
        dprintfx(D_ALWAYS, "%s: The Task, %d, completed normally.\n", programName, (int)taskId);
    } else {
        if (status & 0x80)
            dprintfToBuf(message, D_ALWAYS, 19, 64, "%s: The Task, %d,  on node (%s) core dumped.\n", programName,
                         (int)taskId, onHost.c_str());
        else
            dprintfToBuf(message, D_ALWAYS, 19, 63, "%s: The Task, %d,  on node (%s) is terminated with a signal %d.\n",
                         programName, (int)taskId, onHost.c_str(), sig);
        removeStep(message);
        return;
    }
    if (++finishedTasks == totalTasks) completeMpichStep();
}

void MpichMgr::queueAsDaemon(OutboundTransAction* tx) {
    bool raised = NetProcess::setEuid(0) == 0;
    queueToSchedd(link, job, tx);
    if (raised) NetProcess::unsetEuid();
}

void MpichMgr::removeStep(const string& message) {
    if (removed) return;
    queueAsDaemon(new MpichTerminateStepOutboundTransaction(stepaccess::stepId(step), message));
    removed = 1;
}

void MpichMgr::completeMpichStep() {
    if (keptSocket > 0) {
        ::close(keptSocket);
        keptSocket = -1;
    }
    if (unforwardedTask == 1 && managerPid > 0) {
        // The process manager's pid came from the peer: it is signalled with the owner's
        // identity only, so that no other process can be reached through it.
        int uid = stepaccess::ownerUid(step);
        if (brev::isId(uid) && uid != 0 && NetProcess::setEuid((uid_t)uid) == 0) {
            pid_t target = ::getpgid(managerPid) == managerPid ? -managerPid : managerPid;
            ::kill(target, SIGCONT);
            ::kill(target, SIGTERM);
            NetProcess::unsetEuid();
        }
    }
    unforwardedTask = 0;
    finishedTasks = 0;
    completed = 1;
}

// The machine file goes once, under this operation's name; the rest is the job manager's.
void MpichMgr::cleanupJob() {
    removeMachineFile("virtual void MpichMgr::cleanupJob()");
    JobMgr::cleanupJob();
}

// ---- the master's host and port -----------------------------------------------------------

void MpichMgr::setMasterHostPort(const string& host, int port) {
    std::vector<HeldStatus> held;
    {
        std::lock_guard<std::mutex> g(heldLock);
        masterPort = port;
        masterMachine = dynamic_cast<BvMachine*>(Machine::get_machine(host));
        if (masterMachine) held.swap(heldStatuses);
    }
    dprintfx(D_JOB, "%s: Mpich Master Host Name is %s , master_port number %d.\n",
             "void MpichMgr::setMasterHostPort(String, int)", host.c_str(), port);
    for (const HeldStatus& h : held) {
        if (stepTerminated()) break;
        dprintfx(D_ALWAYS, "%s: Sending the held completion status of task %d to master.\n", sid(), h.taskId);
        sendTaskStatus(h);
    }
}

void MpichMgr::sendTaskStatus(const HeldStatus& h) {
    queueTransaction(masterMachine, "Master_Starter", masterPort,
                     new SendTaskStatusOutboundTransaction(this, h.taskId, h.status, h.limitFlag), BV_SOCK_STREAM);
}

bool MpichMgr::stepMachine(const string& machine) {
    Machine* peer = Machine::get_machine(machine);
    for (Job* j : {job, fullJob}) {
        Step* s = j ? stepaccess::firstStep(j) : nullptr;
        if (!s) continue;
        UiLink<Node>* nc = nullptr;
        for (Node* n = s->nodes().next(nc); n; n = s->nodes().next(nc)) {
            if (peer && n->usesMachine(peer)) return true;
            UiLink<Task>* tc = nullptr;
            for (Task* t = n->tasks().next(tc); t; t = n->tasks().next(tc)) {
                UiLink<TaskInstance>* ic = nullptr;
                for (TaskInstance* ti = t->instances().next(ic); ti; ti = t->instances().next(ic))
                    if (peer && peer->nameCompare(ti->machineName) == 0) return true;
            }
        }
    }
    return false;
}

void MpichMgr::sendStartupMail() { parallelStartupMail("MPICH Parallel"); }

// ---- transactions ----------------------------------------------------------------------------------

void MpichReadyOutboundTransaction::do_command() {
    BvStream& s = *stream;
    const char* id = StarterLog::step_id.c_str();
    dprintfx(D_ALWAYS, "%s Sending MpichReadyCmd to schedd.\n", id);
    s.encode();
    if (!(status = brev::wire::MpichReady{stepId, port}.encode(s))) {
        dprintfx(D_ALWAYS, "%s Could not send step id and master_port to schedd, errno=%d.\n", id, errno);
        return;
    }
    status = s.endofrecord(TRUE);
}

void MpichTerminateStepOutboundTransaction::do_command() {
    BvStream& s = *stream;
    const char* id = StarterLog::step_id.c_str();
    dprintfx(D_ALWAYS, "%s Sending MpichTerminateStepCmd to schedd.\n", id);
    s.encode();
    if (!(status = brev::wire::MpichTerminate{stepId, message}.encode(s))) {
        dprintfx(D_ALWAYS, "%s Could not send step id and error_msg to schedd, errno=%d.\n", id, errno);
        return;
    }
    status = s.endofrecord(TRUE);
}

void SendTaskStatusOutboundTransaction::do_command() {
    BvStream& s = *stream;
    const char* id = StarterLog::step_id.c_str();
    dprintfx(D_ALWAYS, "%s Sending SendTaskStatusCmd to master Starter.\n", id);
    s.encode();
    if (!(status = s.route(taskId))) {
        dprintfx(D_ALWAYS, "%s Could not send Task id to Starter, errno=%d.\n", id, errno);
        return;
    }
    if (!(status = s.route(waitStatus))) {
        dprintfx(D_ALWAYS, "%s Could not send task Exit Status  to Master Starter, errno=%d.\n", id, errno);
        return;
    }
    s.route(limitFlag);
    status = s.endofrecord(TRUE);
}

OutboundTransAction::_reinit_rc SendTaskStatusOutboundTransaction::reInit(int) {
    ++retryCount;
    const char* id = StarterLog::step_id.c_str();
    dprintfx(D_ALWAYS, "%s Task Status Outbound transaction failed, retry_count=%d.\n", id, retryCount);
    if (retryCount <= retryLimit) return REINIT_RETRY;
    dprintfx(D_ALWAYS, "%s Failed to transmit Task Status outbound transaction to %s.\n", id,
             queue ? queue->queueName().c_str() : "(no queue)");
    if (mgr) mgr->removeOrder();
    return REINIT_GIVE_UP;
}
