#include "starter/JobMgr.h"

#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/Log.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "daemon/SingleThread.h"
#include "starter/StarterOutbound.h"
#include "starter/StarterProcess.h"
#include "starter/StatusMgr.h"
#include "starter/StepAccess.h"

bool JobMgr::onThisMachine(const TaskInstance* ti) const {
    // Names of one machine: equal, or equal up to the domain one of them leaves out.
    if (ti->machineName.empty()) return true;
    std::string x = ti->machineName.str(), y = link.hostName.str();
    if (x == y) return true;
    auto shortName = [](const std::string& n) { return n.substr(0, n.find('.')); };
    return (x.find('.') == std::string::npos || y.find('.') == std::string::npos) && shortName(x) == shortName(y);
}

JobMgr::JobMgr(Job* j, const StarterLink& l) : JobMgrBase(j, l), hostList(10, 10) {
    step = stepaccess::firstStep(job);
    statusFile = stepaccess::newStatusFile(step);
    statusMgr = new StatusMgr(step, statusFile, this);
    masterTask = step ? step->masterTask() : nullptr;
    // Every machine of a step on several machines gets the step's master task with the step:
    // it is this machine's only when its instance runs here.
    if (TaskInstance* ti = masterTask ? masterTask->firstInstance() : nullptr)
        if (!onThisMachine(ti)) masterTask = nullptr;
    programName = link.programBase && *link.programBase ? link.programBase : "Brev_starter";
    environment.bind(link.hostName, this);
    environment.initEnv(step);
}

JobMgr::~JobMgr() {
    cancelExitTimer();
    delete statusMgr;
    stepaccess::deleteStatusFile(statusFile);
    delete ueProlog;
    for (StarterProcess* p : processes) delete p;
}

void JobMgr::runSlaveTask(int fd, int) { ::close(fd); }

int JobMgr::getFullJob() {
    fullJob = job;
    return 0;
}

void JobMgr::buildHostList() {
    dprintfx(D_FULLDEBUG, "JobMgr::buildHostList: Enter\n");
    Step* s = stepaccess::firstStep(fullJob ? fullJob : job);
    hostList.clear();
    if (s) {
        int n = s->taskInstanceCount();
        for (TaskInstance* ti : statusMgr->taskInstances()) {
            if (ti->taskId >= 0)
                hostList[ti->taskId] = const_cast<char*>(ti->machineName.c_str());
            else if (n == 1)
                hostList[0] = const_cast<char*>(ti->machineName.c_str());
        }
    }
    dprintfx(D_FULLDEBUG, "JobMgr::buildHostList: Exiting\n");
}

// ---- the set-up sequence -------------------------------------------------------------------

int JobMgr::runJob() {
    statusMgr->stepInitialization();
    string message;
    if (stepaccess::ownerIsPrivileged(job)) {
        dprintfToBuf(message, D_ALWAYS, 19, 17, "%s: Cannot run a job for root, uid=%d, gid=%d.\n", programName,
                     stepaccess::ownerUid(step), stepaccess::ownerGid(step));
        stepError(message, Status::STATE_REJECTED);
        return 1;
    }
    if (restricted_login(message) != 0) {
        stepError(message, Status::STATE_REJECTED);
        return 1;
    }
    if (getFullJob() == 1) return 1;
    if (environment.initPrologEnv(step, statusFile, message) == 1) {
        stepError(message, Status::STATE_REJECTED);
        return 1;
    }
    environment.initTaskEnv(step);
    if (masterTask) {
        buildHostList();
        environment.initResourceList(step, hostList, statusFile);
    } else if (step->stepVars() && (step->stepVars()->flags & StepVars::SV_MPICH)) {
        // An MPICH task on any machine of the step is told of all the step's hosts and tasks.
        buildHostList();
    }
    if (runProlog() == 1) return 1;
    if (environment.initRSetEnv(step, statusFile, message) == 1) {
        stepError(message, Status::STATE_REJECTED);
        return 1;
    }
    return 0;
}

int JobMgr::jobRecovery() {
    dprintfx(D_ALWAYS, "%s Starter is running in recovery mode.\n", sid());
    statusMgr->stepInitialization();
    environment.initTaskEnv(step);
    Status* st = statusMgr->statusRec();
    if (st && !st->isTerminated()) {
        string message;
        if (st->state() == Status::STATE_PENDING) {
            dprintfToBuf(message, D_ALWAYS, 19, 53,
                         "%s: The Brev_starter process terminated before the job step completed. The job step is "
                         "rejected.\n",
                         programName);
            statusMgr->stepTerminated(message, Status::STATE_REJECTED);
        } else {
            dprintfToBuf(message, D_ALWAYS, 19, 34,
                         "%s: The Brev_starter process terminated before the job step completed. The job step is "
                         "vacated.\n",
                         programName);
            statusMgr->stepTerminated(message, Status::STATE_BACK_TO_IDLE);
        }
    }
    statusMgr->restore();
    string none;
    if (stepaccess::configValue("JOB_EPILOG").empty()) statusMgr->epilogComplete(none);
    if (stepaccess::configValue("JOB_USER_EPILOG").empty()) statusMgr->ueEpilogComplete(none);
    if (statusMgr->epilogOwed || statusMgr->ueEpilogOwed) {
        if (environment.restore(statusFile) != 0)
            dprintfx(D_ALWAYS, "Environement restore failed, attempting epilogs anyway\n.");
        if (statusMgr->ueEpilogOwed) {
            link.transactionResult = StarterLink::TX_OK;
            queueToSchedd(link, job, new GetCredentialsOutboundTransaction(job, stepaccess::stepId(step)));
            if (link.transactionResult == StarterLink::TX_FAILED) statusMgr->ueEpilogComplete(none);
        }
    }
    cleanupJob();
    return 0;
}

int JobMgr::continueSetup() {
    setCkptVars();
    string message;
    string exec = stepaccess::configValue("EXECUTE");
    if (::chdir(exec.c_str()) != 0) {
        int err = errno;
        dprintfToBuf(message, D_ALWAYS, 1, 2, "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                     programName, "execute", exec.c_str(), host().c_str(), (int)geteuid(), err, std::strerror(err));
        stepError(message, Status::STATE_REJECTED);
        return 1;
    }
    string detail;
    if (stepaccess::verifyUid(job, detail) != 0) {
        dprintfToBuf(message, D_ALWAYS, 19, 20, "%s: Uid cannot be verified on %s.\n", programName, host().c_str());
        message += detail;
        stepError(message, Status::STATE_REJECTED);
        return 1;
    }
    if (stepaccess::verifyGid(job, detail) != 0) {
        dprintfToBuf(message, D_ALWAYS, 19, 21, "%s: Gid cannot be verified on %s.\n", programName, host().c_str());
        message += detail;
        stepError(message, Status::STATE_REJECTED);
        return 1;
    }
    if (stepaccess::credentialsFromSchedd(job)) {
        link.transactionResult = StarterLink::TX_OK;
        queueToSchedd(link, job, new GetCredentialsOutboundTransaction(job, stepaccess::stepId(step)));
        if (link.transactionResult == StarterLink::TX_FAILED) {
            dprintfToBuf(message, D_ALWAYS, 19, 22, "%s: Cannot get user credentials from Schedd.\n", programName);
            stepError(message, Status::STATE_REJECTED);
            return 1;
        }
    }
    if (masterTask && masterSetup(nullptr) == 1) return 1;
    if (link.childListenSocket(step, message) != 0) {
        stepError(message, Status::STATE_REJECTED);
        return 1;
    }
    setupTaskProcessAttrs();
    return runUeProlog();
}

int JobMgr::masterSetup(BvMachine*) {
    string message, detail;
    if (stepaccess::setUserEuid(job, detail) != 0) {
        dprintfToBuf(message, D_ALWAYS, 19, 46, "%s: Unable to set uid for user on %s.\n", programName, host().c_str());
        message += detail;
        stepError(message, Status::STATE_REJECTED);
        return 1;
    }
    StepVars* sv = step->stepVars();
    // The checkpoint product writes its checkpoints into a directory of their own, made here,
    // as the owner, before the step first runs.
    if (swcrStep() && !(sv->flags & StepVars::SV_RESTART)) {
        string sub = ckptBasePath();
        if (::mkdir(sub.c_str(), 0755) != 0) {
            int err = errno;
            struct stat st;
            bool exists = err == EEXIST;
            bool statOk = exists && ::stat(sub.c_str(), &st) == 0;
            if (!exists || !statOk || !S_ISDIR(st.st_mode)) {
                if (exists && !statOk)
                    dprintfToBuf(message, D_ALWAYS, 1, 22, "%1$s: 2512-030 Cannot stat file %2$s.\n", programName,
                                 sub.c_str());
                else
                    dprintfToBuf(message, D_ALWAYS, 1, 4,
                                 "%s: Cannot create the %s directory, %s, on %s. uid=%d errno=%d [%s]\n", programName,
                                 "ckpt_subdir", sub.c_str(), host().c_str(), (int)geteuid(), err,
                                 std::strerror(err));
                stepError(message, Status::STATE_REJECTED);
                return 1;
            }
        }
    }
    bool create = true;
    if (sv->checkpoint == StepVars::CKPT_NOT_CHECKPOINTABLE) {
        runDir = stepaccess::configValue("EXECUTE") + "/" + stepaccess::stepId(step);
    } else if (sv->execStaging == 1) {
        runDir = sv->ckptExecDir + "/" + stepaccess::stepId(step);
    } else if (sv->execStaging == 2) {
        runDir = sv->ckptExecDir;
        create = false;
    } else if (sv->execStaging == 0) {
        return 0;
    } else {
        runDir = "";
        create = false;
    }
    if (create) dprintfx(D_ALWAYS, "%s run_dir = %s\n", sid(), runDir.c_str());
    TaskVars* tv = masterTask ? masterTask->taskVars() : nullptr;
    string exeName = tv ? tv->executableName() : string();
    if (exeName.empty() || exeName == "." || exeName == ".." || exeName.find('/') >= 0) {
        message = string::format("%s: The executable name \"%s\" of step %s is not a file name.\n", programName,
                                 exeName.c_str(), sid());
        stepError(message, Status::STATE_REJECTED);
        return 1;
    }
    executablePath = runDir + "/" + exeName;
    if (::access(executablePath.c_str(), F_OK) == 0) {
        dprintfToBuf(message, D_ALWAYS, 19, 54,
                     "%1$s: 2512-939 The staged executable %2$s already exists on %3$s for the checkpointable job "
                     "step %4$s.\n",
                     programName, executablePath.c_str(), host().c_str(), sid());
        stepError(message, Status::STATE_REJECTED);
        return 1;
    }
    struct stat st;
    if (::stat(runDir.c_str(), &st) != 0) {
        if (create && ::mkdir(runDir.c_str(), 0700) != 0) {
            int err = errno;
            dprintfToBuf(message, D_ALWAYS, 1, 4, "%s: Cannot create the %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                         programName, "run", runDir.c_str(), host().c_str(), (int)geteuid(), err, std::strerror(err));
            stepError(message, Status::STATE_REJECTED);
            return 1;
        }
    } else {
        dprintfx(D_ALWAYS, "%s The execute directory %s\n\talready exists from a previous run.\n", sid(), runDir.c_str());
        dprintfx(D_ALWAYS, "\tReusing the directory\n");
    }
    if (::chdir(runDir.c_str()) != 0) {
        int err = errno;
        dprintfToBuf(message, D_ALWAYS, 1, 2, "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                     programName, "run", runDir.c_str(), host().c_str(), (int)geteuid(), err, std::strerror(err));
        stepError(message, Status::STATE_REJECTED);
        return 1;
    }
    link.transactionResult = StarterLink::TX_OK;
    string error;
    GetExecutableOutboundTransaction* tx = new GetExecutableOutboundTransaction(step, executablePath, &error);
    queueToSchedd(link, job, tx);
    if (link.transactionResult == StarterLink::TX_FAILED) {
        if (error.empty())
            dprintfToBuf(message, D_ALWAYS, 19, 23, "%s: Cannot receive executable from Schedd\n", programName);
        else
            message = error;
        stepError(message, Status::STATE_REJECTED);
        return 1;
    }
    return 0;
}

int JobMgr::runUeProlog() {
    string message, detail;
    if (stepaccess::setUserEuid(job, detail) != 0) {
        dprintfToBuf(message, D_ALWAYS, 19, 46, "%s: Unable to set uid for user on %s.\n", programName, host().c_str());
        message += detail;
        stepError(message, Status::STATE_REJECTED);
        return 1;
    }
    if (!(step->flags & 0x1)) {
        dprintfx(D_ALWAYS, "%s User environment prolog not run as not configured on schedd\n", sid());
        return prologsComplete() == 1 ? 1 : 0;
    }
    statusMgr->uePrologProcessingStarted();
    string path = stepaccess::configValue("JOB_USER_PROLOG");
    if (path.empty()) {
        dprintfx(D_ALWAYS, "%s User environment prolog not run, no program was specified.\n", sid());
        return prologsComplete() == 1 ? 1 : 0;
    }
    ueProlog = new PrologProcess(this, &environment, statusFile);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull < 0) {
        int err = errno;
        delete ueProlog;
        ueProlog = nullptr;
        dprintfToBuf(message, D_ALWAYS, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", programName,
                     "/dev/null", 0, err, std::strerror(err));
        stepError(message, Status::STATE_REJECTED);
        return 1;
    }
    if (ueProlog->initPipe() < 0) {
        int err = errno;
        ::close(devnull);
        delete ueProlog;
        ueProlog = nullptr;
        dprintfToBuf(message, D_ALWAYS, 1, 5, "%s: Cannot create pipe for %s. errno=%d [%s]\n", programName,
                     "user environment prolog", err, std::strerror(err));
        stepError(message, Status::STATE_REJECTED);
        return 1;
    }
    int fds[3] = {devnull, ueProlog->processPipe(1), ueProlog->processPipe(1)};
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    char** env = environment.getTaskEnv();
    string user = stepaccess::ownerName(job);
    dprintfx(D_FULLDEBUG, "%s Using setpenv to start user environment prolog, \"%s\", for user %s.\n", sid(),
             path.c_str(), user.c_str());
    if (ueProlog->setpenv(3, fds, user.c_str(), 9, env, argv, true) != 0) {
        int err = errno;
        ::close(devnull);
        delete ueProlog;
        ueProlog = nullptr;
        delete[] env;
        dprintfToBuf(message, D_ALWAYS, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", programName,
                     "user environment prolog", err, std::strerror(err));
        stepError(message, Status::STATE_REJECTED);
        return 1;
    }
    processes.insert(processes.begin(), ueProlog);
    ueProlog->closePipe(1);
    dprintfx(D_ALWAYS, "%s User environment prolog program, %s, started (pid=%d process count=%d).\n", sid(), path.c_str(),
             (int)ueProlog->pid(), processCount());
    delete[] env;
    ::close(devnull);
    return 0;
}

int JobMgr::prologsComplete() { return runCheckPriv(); }

int JobMgr::setupComplete() {
    statusMgr->setupComplete();
    return runMaster();
}

void JobMgr::stepComplete() {
    statusMgr->stepComplete();
    link.exit(0);
}

void JobMgr::cleanupJob() {
    ++cleanups;
    UserTasksTerminatedOutboundTransaction* tx = new UserTasksTerminatedOutboundTransaction(stepaccess::stepId(step));
    link.enqueueToStartd(tx);
    cleanupTaskProcessAttrs();
    runUeEpilog();
}

// ---- prolog, epilogs and the privilege check --------------------------------------------------

int JobMgr::runProlog() {
    string path = stepaccess::configValue("JOB_PROLOG");
    statusMgr->prologProcessingStarted();
    if (path.empty()) {
        dprintfx(D_ALWAYS, "%s Prolog not run, no program was specified.\n", sid());
        return continueSetup() == 1 ? 1 : 0;
    }
    StarterProcess* p = new StarterProcess(this, StarterProcess::PROLOG);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    char** env = environment.getPrologEnv();
    dprintfx(D_FULLDEBUG, "%s Using execle to start prolog, \"%s\".\n", sid(), path.c_str());
    if (p->spawnDirect(path.c_str(), argv, env, nullptr) != 0) {
        int err = errno;
        delete p;
        delete[] env;
        string message;
        dprintfToBuf(message, D_ALWAYS, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", programName, "prolog",
                     err, std::strerror(err));
        stepError(message, Status::STATE_REJECTED);
        return 1;
    }
    processes.insert(processes.begin(), p);
    dprintfx(D_ALWAYS, "%s Prolog program, %s, started (pid=%d process count=%d).\n", sid(), path.c_str(), (int)p->pid(),
             processCount());
    delete[] env;
    return 0;
}

void JobMgr::initProlog() {
    if (link.setBrevUid() < 0) ::_exit(255);
    ::setpgid(0, ::getpid());
    if (::chdir(link.adminHome.c_str()) != 0) {
    }
    // Descriptors 0 to 255 in one call (one by one where the kernel lacks it).
    if (::close_range(0, 255, 0) != 0)
        for (int fd = 0; fd < 256; ++fd) ::close(fd);
    ::open("/dev/null", O_RDONLY);
    ::open("/dev/null", O_WRONLY);
    ::open("/dev/null", O_WRONLY);
}

void JobMgr::initEpilog() { initProlog(); }

int JobMgr::prologExit() {
    cancelExitTimer();
    if (processes.empty()) return 0;
    StarterProcess* p = processes.front();
    processes.erase(processes.begin());
    dprintfx(D_FULLDEBUG, "%s Prolog process (%d) exited, process_count=%d.\n", sid(), (int)p->pid(), processCount());
    int ok = statusMgr->prologComplete(p, &environment);
    delete p;
    if (ok) return continueSetup() == 1 ? 1 : 0;
    runEpilog();
    return 0;
}

void JobMgr::initUeProlog() {
    ::setpgid(0, ::getpid());
    if (stepaccess::setOwnerGroups(job) != 0) {
        dprintfx(D_ALWAYS, "%s: setUserRgidEgid failed - exiting\n", __PRETTY_FUNCTION__);
        ::_exit(1);
    }
}

void JobMgr::initUeEpilog() { initUeProlog(); }

int JobMgr::uePrologExit() {
    cancelExitTimer();
    removeProcess(ueProlog);
    dprintfx(D_FULLDEBUG, "%s User environment prolog process (%d) exited, process_count=%d.\n", sid(),
             (int)ueProlog->pid(), processCount());
    int ok = statusMgr->uePrologComplete(ueProlog, &environment);
    if (ok) return prologsComplete() == 1 ? 1 : 0;
    cleanupJob();
    return 0;
}

int JobMgr::runCheckPriv() {
    StepVars* sv = step->stepVars();
    string iwd = sv->iwd, in = sv->input, out = sv->output, err = sv->error;
    if (sv->flags & StepVars::SV_RESTART) return setupComplete();
    // bvcheckpriv lives beside the configured starter program (or beside this one).
    std::string program = stepaccess::configValue("STARTER").str();
    if (program.empty()) {
        char self[4096];
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        program = n > 0 ? std::string(self, (size_t)n) : std::string("./Brev_starter");
    }
    string path = string(::dirname(program.data()));
    path += "/bvcheckpriv";
    StarterProcess* p = new StarterProcess(this, StarterProcess::CHECK_PRIV);
    char* argv[] = {const_cast<char*>("bvcheckpriv"), const_cast<char*>(iwd.c_str()), const_cast<char*>(in.c_str()),
                    const_cast<char*>(out.c_str()), const_cast<char*>(err.c_str()), nullptr};
    dprintfx(D_FULLDEBUG, "%s Using execv to start bvcheckpriv program, \"%s\".\n", sid(), path.c_str());
    int pipefd[2];
    if (::pipe(pipefd) != 0) {
        int e = errno;
        delete p;
        string message;
        dprintfToBuf(message, D_ALWAYS, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", programName,
                     "check privilege program", e, std::strerror(e));
        stepError(message, Status::STATE_REJECTED);
        return 1;
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    int fds[3] = {devnull, pipefd[1], pipefd[1]};
    char* noenv[] = {nullptr};
    if (p->spawnAsOwner(path.c_str(), argv, noenv, fds, stepUmask()) != 0) {
        int e = errno;
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        if (devnull >= 0) ::close(devnull);
        delete p;
        string message;
        dprintfToBuf(message, D_ALWAYS, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", programName,
                     "check privilege program", e, std::strerror(e));
        stepError(message, Status::STATE_REJECTED);
        return 1;
    }
    processes.insert(processes.begin(), p);
    ::close(pipefd[1]);
    if (devnull >= 0) ::close(devnull);
    checkPrivOutput = "";
    char buf[132];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) checkPrivOutput += string(buf, (int)n);
    ::close(pipefd[0]);
    return 0;
}

void JobMgr::initCheckPriv() {
    if (stepaccess::setOwnerIdentity(job) != 0) ::_exit(1);
    setUmask();
}

int JobMgr::checkPrivExit() {
    Status* st = statusMgr->statusRec();
    cancelExitTimer();
    if (processes.empty()) return 0;
    StarterProcess* p = processes.front();
    processes.erase(processes.begin());
    dprintfx(D_FULLDEBUG, "%s bvcheckpriv program process (%d) exited, process_count=%d.\n", sid(), (int)p->pid(),
             processCount());
    int ws = p->exitStatus();
    int sig = ws & 0x7f;
    int rc = (ws >> 8) & 0xff;
    if (rc > 128) rc -= 256;
    dprintfx(D_ALWAYS, "%s bvcheckpriv program exited, termsig = %d, coredump = %d, retcode = %d\n", sid(), sig,
             (ws & 0x80) ? 1 : 0, rc);
    if (st && st->isTerminated()) {
        delete p;
        cleanupJob();
        return 1;
    }
    string message;
    if (sig) {
        dprintfx(D_ALWAYS, "%s The bvcheckpriv program exited with signal %d.\n", sid(), sig);
        dprintfToBuf(message, D_ALWAYS, 19, 25, "%s: Unable to validate privileges for stdio.\n", programName);
    } else {
        string supplement = stepaccess::supplementalMsg(job);
        switch (rc) {
        case 0:
            delete p;
            return setupComplete();
        case 1:
            dprintfToBuf(message, D_ALWAYS, 19, 19, "%s: Cannot set user credentials.\n", programName);
            break;
        case 2:
            dprintfToBuf(message, D_ALWAYS, 19, 25, "%s: Unable to validate privileges for stdio.\n", programName);
            break;
        case -1:
        case -2:
        case -3:
            dprintfToBuf(message, D_ALWAYS, 19, 24, "%s: Cannot open %s file. %s\n", programName,
                         rc == -1 ? "stdin" : rc == -2 ? "stdout" : "stderr", checkPrivOutput.c_str());
            message += supplement;
            break;
        default:
            dprintfToBuf(message, D_ALWAYS, 19, 25, "%s: Unable to validate privileges for stdio.\n", programName);
            message += supplement;
            break;
        }
    }
    stepError(message, Status::STATE_REJECTED);
    delete p;
    return 1;
}

void JobMgr::runEpilog() {
    cleanupStdErr();
    string path = stepaccess::configValue("JOB_EPILOG");
    stepaccess::removeCredentials(job);
    if (statusMgr->epilogOwed) {
        if (path.empty()) {
            dprintfx(D_ALWAYS, "%s Epilog not run, no program was specified.\n", sid());
            string none;
            statusMgr->epilogComplete(none);
        } else {
            StarterProcess* p = new StarterProcess(this, StarterProcess::EPILOG);
            char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
            // The administrator's epilog gets no user variables: they are the owner's.
            char** env = environment.getEpilogEnv(false);
            if (p->spawnDirect(path.c_str(), argv, env, nullptr) == 0) {
                processes.insert(processes.begin(), p);
                dprintfx(D_ALWAYS, "%s Epilog program, %s, started (pid=%d process count=%d).\n", sid(), path.c_str(),
                         (int)p->pid(), processCount());
                delete[] env;
                return;
            }
            int err = errno;
            delete p;
            delete[] env;
            string message;
            dprintfToBuf(message, D_ALWAYS, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", programName,
                         "epilog", err, std::strerror(err));
            statusMgr->epilogComplete(message);
        }
    }
    stepComplete();
}

void JobMgr::epilogExit() {
    if (processes.empty()) return;
    StarterProcess* p = processes.front();
    processes.erase(processes.begin());
    dprintfx(D_FULLDEBUG, "%s Epilog process (%d) exited, process_count=%d.\n", sid(), (int)p->pid(), processCount());
    statusMgr->epilogComplete(p);
    delete p;
    stepComplete();
}

void JobMgr::runUeEpilog() {
    if (!statusMgr->ueEpilogOwed) return runEpilog();
    string path = stepaccess::configValue("JOB_USER_EPILOG");
    if (path.empty()) {
        dprintfx(D_ALWAYS, "%s User environment epilog not run, no program was specified.\n", sid());
        string none;
        statusMgr->ueEpilogComplete(none);
        return runEpilog();
    }
    StarterProcess* p = new StarterProcess(this, StarterProcess::UE_EPILOG);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    char** env = environment.getEpilogEnv(true);
    string user = stepaccess::ownerName(job);
    dprintfx(D_FULLDEBUG, "%s Using setpenv to start user environment epilog, \"%s\", for user %s.\n", sid(),
             path.c_str(), user.c_str());
    if (p->setpenv(-1, nullptr, user.c_str(), 9, env, argv, true) == 0) {
        processes.insert(processes.begin(), p);
        delete[] env;
        return;
    }
    int err = errno;
    delete p;
    delete[] env;
    string message;
    dprintfToBuf(message, D_ALWAYS, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", programName,
                 "user environment epilog", err, std::strerror(err));
    statusMgr->ueEpilogComplete(message);
    runEpilog();
}

void JobMgr::ueEpilogExit() {
    if (processes.empty()) return;
    StarterProcess* p = processes.front();
    processes.erase(processes.begin());
    dprintfx(D_FULLDEBUG, "%s User environment epilog process (%d) exited, process_count=%d.\n", sid(), (int)p->pid(),
             processCount());
    statusMgr->ueEpilogComplete(p);
    delete p;
    runEpilog();
}

void JobMgr::setUmask() { ::umask(stepUmask()); }

mode_t JobMgr::stepUmask() {
    const string& text = stepaccess::umaskText(step);
    // A step that carries no umask gets the usual one: the files its programs create (its
    // output and error files among them) are then not writable by everyone.
    if (text.length() == 0) return 022;
    static const int bits[9] = {0400, 0200, 0100, 040, 020, 010, 04, 02, 01};
    static const char letters[9] = {'R', 'W', 'X', 'R', 'W', 'X', 'R', 'W', 'X'};
    mode_t m = 0;
    for (int i = 0; i < 9 && i < text.length(); ++i)
        if (text[i] == letters[i]) m |= bits[i];
    return m;
}

bool JobMgr::removeProcess(StarterProcess* p) {
    for (auto it = processes.begin(); it != processes.end(); ++it)
        if (*it == p) {
            processes.erase(it);
            return true;
        }
    return false;
}

// ---- the kinds of child processes --------------------------------------------------------

void JobMgr::initChild(StarterProcess* p) {
    switch (p->kind) {
    case StarterProcess::PROLOG: initProlog(); break;
    case StarterProcess::UE_PROLOG: initUeProlog(); break;
    case StarterProcess::CHECK_PRIV: initCheckPriv(); break;
    case StarterProcess::MASTER_TASK: initMasterTask(p); break;
    case StarterProcess::TASK: initTask(p); break;
    case StarterProcess::EPILOG: initEpilog(); break;
    case StarterProcess::UE_EPILOG: initUeEpilog(); break;
    case StarterProcess::CKPT_STARTER:
    case StarterProcess::SWCR_CHECKPOINT: initCkptProcess(); break;
    default: break;
    }
}

void JobMgr::childExited(StarterProcess* p) {
    switch (p->kind) {
    case StarterProcess::PROLOG: prologExit(); break;
    case StarterProcess::UE_PROLOG: uePrologExit(); break;
    case StarterProcess::CHECK_PRIV: checkPrivExit(); break;
    case StarterProcess::MASTER_TASK: masterTaskExit(p); break;
    case StarterProcess::TASK: taskExit(p); break;
    case StarterProcess::EPILOG: epilogExit(); break;
    case StarterProcess::UE_EPILOG: ueEpilogExit(); break;
    case StarterProcess::CKPT_STARTER: ckptStarterExit(p); break;
    case StarterProcess::SWCR_CHECKPOINT: swcrCheckpointExit(p); break;
    default: break;
    }
}
