#include "starter/ParallelMgr.h"
#include "starter/StarterLink.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Log.h"
#include "core/UserCache.h"
#include "daemon/LocalMailer.h"
#include "daemon/BvNetProcess.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/TaskVars.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "starter/CkptCntlFile.h"
#include "starter/StarterOutbound.h"
#include "starter/StarterProcess.h"
#include "starter/StatusMgr.h"
#include "starter/StepAccess.h"

// ---- small helpers -----------------------------------------------------------------------------

bool ParallelMgr::stepTerminated() {
    Status* st = statusMgr->statusRec();
    return st && st->isTerminated();
}

bool ParallelMgr::stepPreempted() {
    Status* st = statusMgr->statusRec();
    return st && st->state() == Status::STATE_PREEMPTED;
}

void ParallelMgr::discardRecord(BvStream& s) {
    s.decode();
    int first = 0;
    if (s.route(first)) s.skiprecord();
}

bool ParallelMgr::reply(BvStream& s, int value) {
    s.encode();
    return s.route(value) && s.endofrecord(TRUE);
}

string ParallelMgr::machineFilePath() {
    return stepaccess::configValue("EXECUTE") + "/" + stepaccess::stepId(step) + ".machinefile";
}

// ---- host list and machine file -------------------------------------------------------------

int ParallelMgr::writeMachineFile(const string& path) {
    // Root writes the file for the owner's tasks: a fresh file beside it, renamed over it.
    string temp = path + ".new";
    bool raised = NetProcess::setEuid(0) == 0;
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    int err = errno;
    bool ok = fd >= 0;
    if (ok) {
        string text;
        for (int i = 0; i < hostList.size(); ++i) {
            text += hostList[i] ? hostList[i] : "";
            text += "\n";
        }
        ok = ::write(fd, text.c_str(), (size_t)text.length()) == (ssize_t)text.length();
        err = errno;
        ::fchmod(fd, 0644);
        if (::close(fd) != 0 && ok) ok = false, err = errno;
        if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false, err = errno;
        if (!ok) ::unlink(temp.c_str());
    }
    if (raised) NetProcess::unsetEuid();
    if (ok) return 0;
    string message;
    dprintfToBuf(message, D_ALWAYS, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", programName,
                 path.c_str(), 0, err, std::strerror(err));
    stepError(message, Status::STATE_REJECTED);
    return 1;
}

void ParallelMgr::buildHostList() {
    dprintfx(D_FULLDEBUG, "ParallelMgr::buildHostList: Enter\n");
    JobMgr::buildHostList();
    machineFile = machineFilePath();
    if (writeMachineFile(machineFile) != 0) return;
    dprintfx(D_FULLDEBUG, "%s : TotalTaskCount: %d\n", "ParallelMgr::buildHostList", hostList.size());
    environment.addUserVar(string("BREV_HOSTFILE=" + machineFile));
    dprintfx(D_FULLDEBUG, "ParallelMgr::buildHostList: Exiting\n");
}

void ParallelMgr::removeMachineFile(const char* who) {
    string path = machineFilePath();
    dprintfx(D_ALWAYS, "%s: Removing machine file file: %s\n", who, path.c_str());
    bool raised = NetProcess::setEuid(0) == 0;
    ::unlink(path.c_str());
    if (raised) NetProcess::unsetEuid();
}

// ---- the set-up sequence ------------------------------------------------------------------------

int ParallelMgr::getFullJob() {
    if (!masterTask) return JobMgr::getFullJob();
    link.transactionResult = StarterLink::TX_OK;
    fullJob = stepaccess::newJob();
    queueToSchedd(link, job, new SendJobStepOutboundTransaction(fullJob, stepaccess::stepId(step), BV_SCHEDD));
    if (link.transactionResult != StarterLink::TX_FAILED && stepaccess::firstStep(fullJob)) return 0;
    string message;
    dprintfToBuf(message, D_ALWAYS, 19, 31, "%s: Cannot receive job data from schedd on %s.\n", programName,
                 job->scheddHost.c_str());
    stepError(message, Status::STATE_REJECTED);
    return 1;
}

int ParallelMgr::prologsComplete() {
    if (!masterTask) return setupComplete();
    Step* full = stepaccess::firstStep(fullJob ? fullJob : job);
    StepVars* sv = full ? full->stepVars() : nullptr;
    if (sv && !(sv->flags & StepVars::SV_RESTART) && sv->checkpoint != StepVars::CKPT_NOT_CHECKPOINTABLE &&
        sv->blocking != 0 && writeCkptCntlFile(full) != 0)
        return 1;
    return runCheckPriv();
}

int ParallelMgr::writeCkptCntlFile(Step* full) {
    StepVars* sv = full->stepVars();
    CkptCntlFile cntl(sv->ckptDir, sv->ckptFile);
    string message;
    // Made by the owner, with the owner's group.
    bool owner = NetProcess::setEuidEgid((uid_t)stepaccess::ownerUid(step), (gid_t)stepaccess::ownerGid(step)) == 0;
    int rc = owner ? cntl.create(programName, message) : CkptCntlFile::FAILED;
    if (!owner) message = cntl.openFailure(programName, errno);
    if (rc == CkptCntlFile::CREATED) {
        if (cntl.writeTaskGeometry(full) != 0)
            dprintfx(D_ALWAYS, "%s Cannot write the checkpoint control file %s, errno=%d.\n", sid(), cntl.path.c_str(),
                     errno);
        cntl.close();
    }
    if (owner) NetProcess::unsetEuidEgid();
    if (rc != CkptCntlFile::FAILED) return 0;
    stepError(message, Status::STATE_REJECTED);
    return 1;
}

int ParallelMgr::setupComplete() {
    string message;
    if (!link.enableBaseUnixSocket || link.enableBaseUnixSocket(message) != 0) {
        stepError(message, Status::STATE_REJECTED);
        return 1;
    }
    if (statusMgr->setupComplete()) {
        dprintfToBuf(message, D_ALWAYS, 19, 32,
                     "%s: Cannot send READY status to the startd, the job step will be rejected.\n", programName);
        stepError(message, Status::STATE_REJECTED);
        return 1;
    }
    return 0;
}

void ParallelMgr::initiateExecOrder() {
    Status* st = statusMgr->statusRec();
    if (st && st->state() == Status::STATE_READY && processCount() == 0) {
        runMaster();
    } else if (st && st->state() == Status::STATE_READY) {
        dprintfx(D_ALWAYS,
                 "%s Ignoring request to start executable because active process count is not zero (process count = "
                 "%d).\n",
                 sid(), processCount());
    } else {
        dprintfx(D_ALWAYS, "%s Ignoring request to start executable because step is not in a READY state (state = %s).\n",
                 sid(), st ? st->stateName() : "");
    }
}

void ParallelMgr::cleanupJob() {
    removeMachineFile("virtual void ParallelMgr::cleanupJob()");
    JobMgr::cleanupJob();
}

// ---- task starts on passed connections ------------------------------------------------------

TaskProcess* ParallelMgr::startTask(TaskInstance* ti, const string& command, int fd, bool setPwd) {
    TaskProcess* p = new TaskProcess(this, StarterProcess::TASK, ti);
    p->command = command;
    if (setPwd) {
        string iwd = step->stepVars()->iwd;
        environment.setPwdVar(iwd);
    }
    char** env = environment.getTaskEnv();
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(command.c_str()), nullptr};
    int fds[3] = {fd, fd, fd};
    string user = stepaccess::ownerName(job);
    // The owner is looked up once here, through the user cache (and the groups the execution
    // daemon handed over): every task's child then finds the entry, or at least the name
    // service's modules loaded, instead of reading it all again.
    if (!ownerLookedUp) {
        ownerLookedUp = true;
        brev::UserEntry owner;
        brev::userByName(user.c_str(), owner);
    }
    // A task on the connection answers 0 itself, from the child, once it is set up to run:
    // so the acknowledgement precedes all that the task writes there.
    ackInChild = fd >= 0;
    int rc = p->setpenv(fd >= 0 ? 3 : -1, fd >= 0 ? fds : nullptr, user.c_str(), 41, env, argv, true);
    int err = errno;
    ackInChild = false;
    delete[] env;
    if (rc != 0) {
        delete p;
        errno = err;
        return nullptr;
    }
    processes.insert(processes.begin(), p);
    stepaccess::setTaskProcess(ti, p, (int)p->pid());
    return p;
}

void ParallelMgr::initTask(StarterProcess* p) {
    JobMgr::initTask(p);
    // A task starts in the step's initial directory, which its PWD names (a shell drops a PWD
    // that is not its working directory).
    if (p->kind == StarterProcess::TASK) chdirToInitialDir();
    answerFromChild(p);
}

void ParallelMgr::answerFromChild(StarterProcess* p) {
    if (p->kind != StarterProcess::TASK || !ackInChild) return;
    BvStream s(new FileDesc(::dup(1)), true);
    if (!reply(s, 0)) ::_exit(255);
}

void ParallelMgr::chdirToInitialDir() {
    StepVars* sv = step->stepVars();
    if (::chdir(sv->iwd.c_str()) == 0) return;
    int err = errno;
    string msg;
    dprintfToBuf(msg, D_ALWAYS, 1, 2, "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n", programName,
                 "initial working", sv->iwd.c_str(), host().c_str(), (int)geteuid(), err, std::strerror(err));
    startupFailure(msg, link.childSocketPath.c_str());
}

void ParallelMgr::taskForkFailed(int err) {
    string message;
    dprintfToBuf(message, D_ALWAYS, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", programName,
                 "parallel task", err, std::strerror(err));
    stepError(message, Status::STATE_REJECTED);
}

void ParallelMgr::runSlaveTask(int fd, int command) {
    BvStream s(new FileDesc(fd), true);
    if (stepTerminated()) {
        if (command != transNumber(Trans::SpawnParallelTaskManagerCmd)) discardRecord(s);
        reply(s, -8);
        return;
    }
    if (stepPreempted()) {
        dprintfx(D_JOB, "ParallelMgr::runSlaveTask() state is PREEMPTED, returning ready_ack (-13).\n");
        reply(s, -13);
        return;
    }
    int taskId = -1;
    if (command == transNumber(Trans::SpawnParallelTaskManagerCmd)) {
        dprintfx(D_FULLDEBUG, "%s The SpawnParallelTaskManagerCmd is received, No Need to receive task Id.\n", sid());
        if (!reply(s, 0)) return;
    } else {
        s.decode();
        if (!s.route(taskId)) {
            dprintfx(D_ALWAYS, "%s Cannot receive task id to start parallel task.\n", sid());
            return;
        }
    }
    s.decode();
    string cmd;
    if (!s.route(cmd)) {
        dprintfx(D_ALWAYS, "%s Cannot receive command to start parallel task.\n", sid());
        return;
    }
    s.skiprecord();
    int ack = 0;
    TaskInstance* ti = nullptr;
    if (taskId == -1) {
        ti = findTaskInstance(TaskInstance::TI_READY);
        if (!ti) {
            dprintfx(D_ALWAYS, "%s Request to start all tasks failed, no tasks are in ready state.\n", sid());
            ack = -2;
        }
    } else {
        ti = findTaskInstance(taskId);
        if (!ti || (masterTask && ti->task == masterTask) || !onThisMachine(ti)) {
            dprintfx(D_ALWAYS, "%s Request to start task %d failed, task id not found.\n", sid(), taskId);
            ack = -1;
            ti = nullptr;
        } else if (stepaccess::taskProcess(ti) || ti->state != TaskInstance::TI_READY) {
            dprintfx(D_ALWAYS, "%s Request to start task %d failed, process is already running for this task.\n", sid(),
                     taskId);
            ack = -2;
        }
    }
    if (ack != 0) {
        reply(s, ack);
        return;
    }
    // The task is started first: the requester is told 0 only when it runs.
    TaskProcess* p = startTask(ti, cmd, fd, true);
    if (!p) {
        int err = errno;
        reply(s, -2);
        taskForkFailed(err);
        return;
    }
    if (taskId == -1) {
        dprintfx(D_ALWAYS, "%s All parallel task started, command = %s (pid=%d process count=%d).\n", sid(), cmd.c_str(),
                 (int)p->pid(), processCount());
    } else {
        dprintfx(D_ALWAYS, "%s Parallel task started, task id = %d, command = %s (pid=%d process count=%d).\n", sid(),
                 taskId, cmd.c_str(), (int)p->pid(), processCount());
    }
    statusMgr->taskStarted(ti);
}

// ---- task ends -----------------------------------------------------------------------------------

void ParallelMgr::readyTasks() {
    for (TaskInstance* ti : statusMgr->taskInstances()) {
        if (masterTask && ti->task == masterTask) continue;
        if (stepaccess::taskProcess(ti) || ti->isTerminated() || ti->state == TaskInstance::TI_READY) continue;
        statusMgr->changeTaskState(ti, TaskInstance::TI_READY);
    }
}

void ParallelMgr::taskCompletes() {
    if (masterTask) {
        TaskInstance* master = masterTask->firstInstance();
        if (master && stepaccess::taskProcess(master)) {
            dprintfx(D_FULLDEBUG,
                     "%s taskCompletes: master task has not completed, resetting task state (process count = %d).\n",
                     sid(), processCount());
            readyTasks();
            return;
        }
        if (processCount() > 0) {
            // A terminating checkpoint ends the other tasks itself: they are given its time.
            if (statusMgr->terminatePending) {
                armExitTimer();
                dprintfx(D_FULLDEBUG,
                         "%s taskCompletes: master task completed, waiting for checkpoint and other tasks to complete "
                         "(process count = %d).\n",
                         sid(), processCount());
            } else {
                if (exitTimer < 0) terminateProcesses(SIGTERM);
                dprintfx(D_FULLDEBUG,
                         "%s taskCompletes: master task completed, waiting for all other tasks to terminate (process "
                         "count = %d).\n",
                         sid(), processCount());
            }
            return;
        }
        dprintfx(D_FULLDEBUG, "%s taskCompletes: master task and all other tasks have completed.\n", sid());
        if (!statusMgr->ckptProcessRunning) cleanupJob();
        return;
    }
    if (stepTerminated()) {
        if (processCount() == 0) cleanupJob();
        return;
    }
    dprintfx(D_FULLDEBUG,
             "%s taskCompletes: master task not running on this node, resetting task state (process count = %d).\n",
             sid(), processCount());
    readyTasks();
}

// ---- start-up mail ------------------------------------------------------------------------------

void ParallelMgr::parallelStartupMail(const char* type) {
    Mailer* m = startupMailHeader();
    if (!m) return;
    TaskVars* tv = masterTask ? masterTask->taskVars() : nullptr;
    string exe = tv ? tv->executableName() : string();
    m->append_line("%18s %s\n", "Executable:", exe.c_str());
    m->append_line("%18s %s\n", "Job Step Type:", type);
    m->append_line("%18s %d\n", "Number of Tasks:", hostList.size());
    m->append_line("%-30.30s\n", "Host Name:");
    m->append_line("%-30.30s\n", "------------------------------");
    for (int i = 0; i < hostList.size(); ++i) m->append_line("%-30s\n", hostList[i] ? hostList[i] : "");
    m->send();
    delete m;
}

void ParallelMgr::sendStartupMail() { parallelStartupMail("Parallel"); }
