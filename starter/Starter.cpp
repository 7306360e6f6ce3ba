#include "starter/Starter.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvMasterConfig.h"
#include "core/Log.h"
#include "core/Printer.h"
#include "core/UserCache.h"
#include "daemon/StatusFile.h"
#include "core/Version.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "daemon/SingleThread.h"
#include "starter/JobMgr.h"
#include "starter/MpichMgr.h"
#include "starter/ParallelMgr.h"
#include "starter/SerialMgr.h"
#include "starter/StarterCommandTable.h"
#include "starter/StarterOutbound.h"
#include "starter/StarterStep.h"
#include "starter/StatusMgr.h"
#include "starter/StepAccess.h"
#include "thread/Process.h"

string StarterLog::step_id = "<Uninitialized Job>";

namespace {

// Ends the process at once (the exits that do not go through Starter::exit).
[[noreturn]] void endNow(int code) {
    std::fflush(nullptr);
    ::_exit(code);
}

// Texts the core-dump handler writes with plain write calls.
int g_logFd = -1;
char g_coreDir[1024] = "";
uid_t g_adminUid = 0;
gid_t g_adminGid = 0;

void writeText(int fd, const char* s) {
    if (fd >= 0) (void)!::write(fd, s, std::strlen(s));
}

extern "C" void coredump_handler(int sig) {
    char num[8];
    int n = 0;
    int v = sig;
    char rev[8];
    do {
        rev[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v && n < 4);
    for (int i = 0; i < n; ++i) num[i] = rev[n - 1 - i];
    num[n] = 0;
    writeText(g_logFd, "SIGNAL ");
    writeText(g_logFd, num);
    writeText(g_logFd, " .. performing coredump to /tmp.\n");
    (void)!::setreuid(0, 0);
    (void)!::seteuid(g_adminUid);
    (void)!::setegid(g_adminGid);
    struct rlimit rl;
    rl.rlim_cur = rl.rlim_max = RLIM_INFINITY;
    ::setrlimit(RLIMIT_CORE, &rl);
    if (::chdir("/tmp") != 0) writeText(g_logFd, "Unable to chdir to /tmp.\n");
    ::signal(sig, SIG_DFL);
    if (g_coreDir[0] && ::chdir(g_coreDir) != 0)
        writeText(g_logFd, "Unable to chdir to coredir, defaulting to /tmp.\n");
    ::kill(::getpid(), sig);
}

}  // namespace

Starter::Starter() : BvSingleNetProcess(2) {
    // The execution daemon that starts a starter has found the credential service answering.
    credentialServiceAskedByParent();
}

Starter::~Starter() = default;

string Starter::hostName() { return BvConfig::localHostName(); }

// ---- options -----------------------------------------------------------------------

void Starter::usage() {
    dprintfx(D_ALWAYS, "Usage: %s [-p int] [-v] [-c <directory>]\n", programBase_.c_str());
    endNow(5);
}

int Starter::initialize(int argc, char** argv) {
    programName_ = argv[0] ? argv[0] : "Brev_starter";
    int slash = programName_.rfind('/');
    programBase_ = slash >= 0 ? programName_.substr(slash + 1) : programName_;
    dprintf_init(programBase_.c_str());
    ::setsid();
    ::umask(0);
    // The starter is one thread: its children are reaped on its loop.
    ProcessMgr::reapOnLoop(&Starter::watchChildren);
    // The execution daemon hands over the step owner's groups as it has just read them. The
    // variable goes no further (the step's programs never see it), and a malformed one is
    // ignored: the groups are then read here.
    if (const char* groups = ::getenv(brev::kOwnerGroupsVariable)) {
        std::string user;
        std::vector<gid_t> list;
        if (brev::decodeOwnerGroups(groups, &user, &list)) brev::presetGroups(user, std::move(list));
        ::unsetenv(brev::kOwnerGroupsVariable);
    }

    for (int i = 1; i < argc; ++i) {
        const char* w = argv[i];
        if (w[0] != '-') continue;
        if (std::strlen(w) > 2) usage();
        const char* next = (i + 1 < argc) ? argv[i + 1] : nullptr;
        switch (w[1]) {
        case 'C':
            if (next) coreDirectory = argv[++i];
            break;
        case 'c':
            if (next) commArg = argv[++i];
            break;
        case 'p':
            if (next) protocol = argv[++i];
            break;
        case 's':
            if (next) stepIdArg = argv[++i];
            break;
        case 'r':
            recovery = 1;
            break;
        case 'v': {
            Printer* out = new Printer(new PrinterToStdout(), 1);
            Printer::setDefPrinter(out);
            dprintf_set_printer(out);
            dprintfx(D_ALWAYS | D_PROCESS, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", programBase_.c_str(),
                     brev::kRelease, brev::kBuildLevel, brev::kBuildDate, brev::kPlatform,
                     brev::kProtocolVersion);
            endNow(1);
        }
        default:
            usage();
        }
    }
    if (!commArg.empty()) commDir_ = commArg;

    std::size_t count = 0;
    const CommandRow* rows = starterCommandRows(count);
    commands().add(rows, count);
    return 0;
}

// ---- configuration and checks -------------------------------------------------------

void Starter::config() {
    StarterStep::install();
    string error;
    if (BvConfig::readConfiguration(error) != 0)
        dprintfx(D_ALWAYS, "%s: Cannot read the configuration: %s\n", programBase_.c_str(), error.c_str());
    init_userid();
    setCoreDumpHandlers();

    if (protocol.empty()) {
        dprintfx(D_ALWAYS, "Startd protocol version was not passed. Exiting\n");
        endNow(2);
    }
    dprintfx(D_FULLDEBUG, "Startd protocol version \"%s\" passed.\n", protocol.c_str());
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(protocol.c_str(), &end, 10);
    if (errno != 0 || end == protocol.c_str() || *end != '\0') {
        dprintfx(D_ALWAYS, "Non-numeric startd protocol version\"%s\" was passed. Exiting\n", protocol.c_str());
        endNow(3);
    }
    if (v != BV_STARTER_PROTOCOL) {
        dprintfx(D_ALWAYS, "Startd protocol version \"%s\" does not match starter protocol version \"%d\". Exiting\n",
                 protocol.c_str(), BV_STARTER_PROTOCOL);
        endNow(4);
    }
    if (!BvConfig::this_cluster) {
        // Without a configuration there is no COMM directory to talk through.
        dprintfx(D_ALWAYS, "Starter exiting\n");
        endNow(9);
    }
    if (!commArg.empty()) {
        dprintfx(D_FULLDEBUG, "Startd communication directory \"%s\" passed.\n", commArg.c_str());
        string configured = BvConfig::this_cluster ? BvConfig::this_cluster->commDir() : string();
        if (commArg != configured) {
            reportCommDirError();
            dprintfx(D_ALWAYS, "Starter exiting\n");
            endNow(9);
        }
    }
    // Without -c the configured directory is the one in use.
    if (commArg.empty() && BvConfig::this_cluster) commDir_ = BvConfig::this_cluster->commDir();
    if (stepIdArg.empty()) enableOrphanTimer();
    dprintfx(D_ALWAYS, "%s ********** STARTER starting up ***********\n", step_id.c_str());
}

void Starter::reportCommDirError() {
    dprintfx(D_FULLDEBUG, "Reporting communication directory inconsistency to administrators.\n");
    string configured = BvConfig::this_cluster ? BvConfig::this_cluster->commDir() : string();
    string host = hostName();
    string l1 = string::format(
        "The communication directory, \"%s\",  in use by startd on \"%s\", is inconsistent with the "
        "communication directory, \"%s\", specified by the \"COMM\" keyword in the configuration file.\n",
        commArg.c_str(), host.c_str(), configured.c_str());
    string l2 = string::format("Starter processes cannot run on %s with this inconsistency.\n", host.c_str());
    string l3 = string::format(
        "Either the \"COMM\" keyword in the configuration file must be changed, or Brevane must be "
        "recycled on %s\n",
        host.c_str());
    dprintfx(D_ALWAYS, "%s", l1.c_str());
    dprintfx(D_ALWAYS, "%s", l2.c_str());
    dprintfx(D_ALWAYS, "%s", l3.c_str());
    stepaccess::mailAdministrators("Brevane Problem\n", {l1, l2, l3});
}

void Starter::init_userid() {
    BvCluster* c = BvConfig::this_cluster;
    adminName = (c && c->masterConfig()) ? c->masterConfig()->userid() : string("brev");
    adminGroup = (c && c->masterConfig()) ? c->masterConfig()->groupid() : string("brev");
    // The password database's entry alone (the configuration's reading looked it up already).
    brev::UserEntry pw;
    if (brev::accountByName(adminName.str(), pw)) {
        adminUid = pw.uid;
        adminGid = pw.gid;
        adminHome = pw.home.c_str();
    } else {
        adminUid = ::getuid();
        adminGid = ::getgid();
        adminHome = "/";
    }
    if (struct group* gr = ::getgrnam(adminGroup.c_str())) adminGid = gr->gr_gid;
    g_adminUid = adminUid;
    g_adminGid = adminGid;
    if (::setegid(adminGid) != 0)
        dprintfx(D_ALWAYS, 28, 72, "%1$s: 2539-442 Attention: Cannot set groupid to %2$d(%3$s). Attempting to continue...\n",
                 dprintf_command(), (int)adminGid, adminGroup.c_str());
    if (::seteuid(adminUid) != 0)
        dprintfx(D_ALWAYS, 28, 71, "%1$s: 2539-441 Attention: Cannot set userid to %2$d(%3$s). Attempting to continue...\n",
                 dprintf_command(), (int)adminUid, adminName.c_str());
}

int Starter::setBrevUid() {
    if (::geteuid() != 0) {
        int rc = ::seteuid(0);
        if (rc != 0) return rc;
    }
    // The ids init_userid looked up, which stay for the starter's short life (an
    // administrator unknown on this machine left the starter's own, as setting the ids to -1
    // would). Looked up again here, each forked child would read the databases anew.
    uid_t uid = adminUid;
    gid_t gid = adminGid;
    if (::setgroups(0, nullptr) != 0 || ::setregid(gid, gid) != 0 ||
        ::setreuid(uid, uid) != 0) {
        dprintfx(D_ALWAYS, 28, 122, "%1$s: 2539-493 Unable to set_user_ruid(%2$d)\n", dprintf_command(), (int)adminUid);
        return -1;
    }
    return 0;
}

int Starter::peerMayCommand(uid_t uid) const { return uid == 0 || uid == adminUid; }

void Starter::setCoreDumpHandlers() {
    std::snprintf(g_coreDir, sizeof g_coreDir, "%s", coreDirectory.c_str());
    ::signal(SIGSEGV, coredump_handler);
    ::signal(SIGABRT, coredump_handler);
    ::signal(SIGILL, coredump_handler);
}

// ---- log -----------------------------------------------------------------------------

void Starter::form_logfilename(string& name) {
    if (logFileName.empty() && BvConfig::this_cluster) {
        logFileName = BvConfig::this_cluster->value("STARTER_LOG");
        if (!logFileName.empty()) {
            logFileName += ".";
            logFileName += string((int)::getpid());
        }
    }
    name = logFileName;
}

void Starter::init_printer(int) {
    ::close(2);
    int fd = ::open("/dev/null", O_RDWR);
    if (fd >= 0 && fd != 2) {
        ::dup2(fd, 2);
        ::close(fd);
    }
    string name;
    form_logfilename(name);
    BvCluster* c = BvConfig::this_cluster;
    uint64_t mask = c ? dprintf_parse_flags(c->value("STARTER_DEBUG").c_str()) : 1;
    dprintf_set_mask(mask);
    if (name.empty()) return;
    Printer* p = new Printer(nullptr, mask);
    bool raised = NetProcess::setEuid(0) == 0;
    int rc = p->openLog(name.c_str(), c ? c->intValue("MAX_STARTER_LOG", 2000000) : 0,
                        c ? c->boolValue("TRUNC_STARTER_LOG_ON_OPEN", false) : 0);
    int logFd = (rc == 0 && p->sink() && p->sink()->get_fp()) ? ::fileno(p->sink()->get_fp()) : -1;
    // The file just opened is given to the administrator, never whatever the name points
    // to by now.
    if (logFd >= 0 && ::fchown(logFd, adminUid, adminGid) != 0)
        dprintfx(D_ALWAYS, "%s: Cannot give the log %s to user %d group %d. errno=%d [%s]\n", programBase_.c_str(),
                 name.c_str(), (int)adminUid, (int)adminGid, errno, std::strerror(errno));
    if (raised) NetProcess::unsetEuid();
    if (rc != 0) {
        delete p;
        return;
    }
    p->setTimestamps(true);
    Printer::setDefPrinter(p);
    dprintf_set_printer(p);
    g_logFd = logFd;
}

void Starter::removeLogFile() {
    if (logFileName.empty()) return;
    // Made as root in a directory that need not be the administrator's: removed as root.
    bool raised = NetProcess::setEuid(0) == 0;
    if (::unlink(logFileName.c_str()) != 0 && errno != ENOENT)
        dprintfx(D_ALWAYS, "%s: Cannot remove the log %s. errno=%d [%s]\n", programBase_.c_str(), logFileName.c_str(),
                 errno, std::strerror(errno));
    if (raised) NetProcess::unsetEuid();
}

// ---- signals -------------------------------------------------------------------------

void Starter::set_sigs() {
    const int sigs[] = {SIGCONT, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGUSR1, SIGUSR2};
    for (int s : sigs) registerSignal(s);
    ::signal(SIGPIPE, SIG_IGN);
}

void Starter::handleSigquit() {
    if (jobMgr) return jobMgr->killOrder();
    dprintfx(D_ALWAYS, "STARTER received SIGQUIT before Job Manager is created.Exiting\n");
    exit(0);
}

void Starter::handleSigint() {
    if (jobMgr) return jobMgr->removeOrder();
    dprintfx(D_ALWAYS, "STARTER received SIGINT before Job Manager is created.Exiting\n");
    exit(0);
}

void Starter::handleSigterm() {
    if (jobMgr) return jobMgr->vacateOrder();
    removeLogFile();
    exit(0);
}

void Starter::handleSigtstp() {
    if (jobMgr) return jobMgr->vacateOrder();
    endNow(10);
}

void Starter::handleSigusr1() {
    if (jobMgr) jobMgr->suspendOrder();
}
void Starter::handleSigusr2() {
    if (jobMgr) jobMgr->flushOrder();
}
void Starter::handleSigcont() {
    if (jobMgr) jobMgr->resumeOrder();
}

void Starter::handleSighup() {
    if (!stepIdArg.empty() || job) {
        if (jobMgr) {
            string reason = "Starter::handleSighup: Job is assigned to starter.";
            jobMgr->rejectOrder(reason);
        }
        return;
    }
    string error;
    if (BvConfig::readConfiguration(error) != 0) dprintfx(D_ALWAYS, "%s\n", error.c_str());
    enableOrphanTimer();
    dprintfx(D_ALWAYS, "%s ********** STARTER reconfig ***********\n", step_id.c_str());
}

// ---- orphan timer --------------------------------------------------------------------

void Starter::enableOrphanTimer() {
    if (orphanTimer >= 0) SingleThread::cancelTimer(orphanTimer);
    long long freq = BvConfig::this_cluster ? BvConfig::this_cluster->intValue("POLLING_FREQUENCY", 5) : 5;
    long long ms = freq * 1000;
    if (ms <= 0) {
        dprintfx(D_ALWAYS, "The \"%s\" value (%d) is not valid. Using default %d milliseconds.\n", "POLLING_FEQUENCY",
                 (int)freq, 5000);
        ms = 5000;
    }
    orphanTimer = SingleThread::setTimer(ms, [this] {
        orphanTimer = -1;
        check_orphan();
    });
}

int Starter::check_orphan() {
    if (job) {
        if (orphanTimer >= 0) SingleThread::cancelTimer(orphanTimer);
        orphanTimer = -1;
        return 0;
    }
    if (::getppid() == 1) {
        dprintfx(D_ALWAYS, 28, 82, "%1$s: 2539-452 %2$s is orphaned! Exiting...\n", dprintf_command(),
                 programBase_.c_str());
        removeLogFile();
        exit(0);
    }
    enableOrphanTimer();
    return 0;
}

// ---- start-up and the step ----------------------------------------------------------

void Starter::watchChildren(int fd) {
    SingleThread::register_fd(fd, [](void*) { ProcessQueuedInterrupt::process_manager->reapWoken(); }, nullptr);
    lookAtChildren();
}

// As the process manager's own reaper does, the children are also looked at now and then.
void Starter::lookAtChildren() {
    SingleThread::setTimer(250, [] {
        ProcessQueuedInterrupt::process_manager->reap();
        lookAtChildren();
    });
}

void Starter::startThreads() {
    startdSocketPath = commDirectory();
    startdSocketPath += "/.";
    startdSocketPath += string((int)::getpid());
    startdSocketPath += "_startd_sun";
    setLocalStartdPath(stepaccess::startdUnixPath(commDirectory()));
    mainUnix_.path = startdSocketPath;
    NetProcess::setEuid(0);
    int ok = enableUnixConnection(mainUnix_);
    NetProcess::unsetEuid();
    if (!ok)
        dprintfx(D_ALWAYS, 1, 21, "%s: Cannot establish unix domain listen socket for path, %s. errno=%d [%s]\n",
                 programBase_.c_str(), startdSocketPath.c_str(), errno, std::strerror(errno));

    if (stepIdArg.empty()) {
        AvailableStarterOutboundTransaction* tx = new AvailableStarterOutboundTransaction();
        if (enqueueToStartd(tx)) {
            dprintfx(D_ALWAYS, "Cannot send starter available to Startd. Exiting\n");
            exit(8);
        }
    } else {
        job = stepaccess::newJob();
        SendJobStepOutboundTransaction* tx = new SendJobStepOutboundTransaction(job, stepIdArg, BV_STARTD);
        if (enqueueToStartd(tx)) {
            dprintfx(D_ALWAYS, "Cannot receive job data from Startd. Exiting\n");
            exit(7);
        }
        processJob();
    }
    SingleThread::dispatcher();
}

const StarterLink& Starter::link() {
    if (!link_)
        link_.reset(new StarterLink{hostName(), step_id, programBase_.c_str(), childSocketPath, startdSocketPath,
                                    adminHome, adminUid, transactionResult, number_of_networks,
                                    [this](OutboundTransAction* tx) { return enqueueToStartd(tx); },
                                    [this](Step* step, string& error) { return childListenSocket(step, error); },
                                    [this] { return setBrevUid(); }, [this](int code) { exit(code); },
                                    [this](InetListenInfo* li) { return enableMasterListenSocket(li); },
                                    [this](string& error) { return enableBaseUnixSocket(error); }});
    return *link_;
}

Starter::return_code Starter::enqueueToStartd(OutboundTransAction* tx) {
    transactionResult = TX_OK;
    bindResult(tx, &transactionResult, &number_of_networks);
    tx->get_ref("Starter::return_code Starter::enqueueToStartd(OutboundTransAction*)");
    dprintfx(D_PROCESS, "%s: Transaction[%p] reference count incremented to %d\n",
             "Starter::return_code Starter::enqueueToStartd(OutboundTransAction*)", (void*)tx, tx->display_ref());
    NetProcess::setEuid(adminUid);
    queueLocalStartd(tx);
    NetProcess::unsetEuid();
    if (transactionResult == TX_RETRY_FRESH_QUEUE) {
        disableLocalStartdQueue();
        transactionResult = TX_OK;
        queueLocalStartd(tx);
        // A stream that failed on the fresh queue as well has failed for good.
        if (transactionResult != TX_OK) transactionResult = TX_FAILED;
    }
    int rc = transactionResult == TX_FAILED ? 1 : 0;
    dprintfx(D_PROCESS, "%s: Transaction[%p] reference count decremented to %d\n",
             "Starter::return_code Starter::enqueueToStartd(OutboundTransAction*)", (void*)tx, tx->display_ref() - 1);
    tx->rel_ref("Starter::return_code Starter::enqueueToStartd(OutboundTransAction*)");
    return rc;
}

int Starter::processJob() {
    step_id = stepaccess::composeStepId(job);
    Step* step = stepaccess::firstStep(job);
    // The step identifier names files and sockets: it must be one plain name.
    if (step && !StatusFile::validStepId(stepaccess::stepId(step).str())) {
        dprintfx(D_ALWAYS, "Step id of received Job is not valid. Exiting\n");
        exit(6);
    }
    if (recovery) {
        if (!step) {
            dprintfx(D_ALWAYS, "Incomplete job data received from Startd. Exiting\n");
            exit(7);
        }
        // A recovery clean-up is the MPICH manager's: it also removes a parallel step's
        // machine file.
        dprintfx(D_FULLDEBUG | D_JOB, "Launching MPICH job manager during recovery.\n");
        jobMgr = new MpichMgr(job, link());
        jobMgr->jobRecovery();
        return 0;
    }
    if (!step || stepaccess::nodeCount(step) < 1) {
        dprintfx(D_ALWAYS, "Incomplete job data received from Startd. Exiting\n");
        exit(7);
    }
    int type = stepaccess::stepType(step);
    if (type == 0 || type == 4) {
        jobMgr = new SerialMgr(job, link());
        jobMgr->runJob();
    } else if (type == 1) {
        StepVars* sv = step->stepVars();
        if (sv && (sv->flags & StepVars::SV_MPICH))
            jobMgr = new MpichMgr(job, link());
        else
            jobMgr = new ParallelMgr(job, link());
        jobMgr->runJob();
    } else {
        dprintfx(D_ALWAYS, "%s Step type %d is not run by the starter.\n", step_id.c_str(), type);
    }
    return 0;
}

void Starter::assignJob(Job* j) {
    if (!j) {
        dprintfx(D_ALWAYS, "The job is not valid. Exiting\n");
        exit(7);
    }
    job = j;
    Step* step = stepaccess::firstStep(job);
    if (step && stepaccess::checkpointSetting(step) == 2) ::putenv(const_cast<char*>("MP_CHECKPOINT="));
    stepIdArg = step ? stepaccess::stepId(step) : string();
    if (stepIdArg.empty()) {
        dprintfx(D_ALWAYS, "Step id of received Job is not valid. Exiting\n");
        exit(6);
    }
    if (orphanTimer >= 0) SingleThread::cancelTimer(orphanTimer);
    orphanTimer = -1;
    processJob();
}

void Starter::jobLimitExceeded(int type) {
    if (!jobMgr) return;
    if (type == 0 || type == 2 || type == 4)
        jobMgr->hardLimitExceeded(type);
    else if (type == 1 || type == 3 || type == 5)
        jobMgr->softLimitExceeded(type);
}

int Starter::childListenSocket(Step* step, string& error) {
    string path = commDirectory();
    path += "/.";
    path += stepaccess::stepId(step);
    path += "_child_sun";
    childListen.path = path;
    childListen.owner_uid = stepaccess::ownerUid(step);
    childListen.owner_gid = stepaccess::ownerGid(step);
    NetProcess::setEuid(0);
    int ok = enableUnixConnection(childListen);
    NetProcess::unsetEuid();
    if (ok) {
        childSocketPath = path;
        return 0;
    }
    int err = errno;
    dprintfToBuf(error, D_ALWAYS, 1, 21, "%s: Cannot establish unix domain listen socket for path, %s. errno=%d [%s]\n",
                 programBase_.c_str(), path.c_str(), err, std::strerror(err));
    return 1;
}

int Starter::enableBaseUnixSocket(string& error) {
    string path = commDirectory();
    path += "/.";
    path += string((int)::getpid());
    path += "_pos_sun";
    posListen.path = path;
    posListen.owner_uid = adminUid;
    posListen.owner_gid = adminGid;
    NetProcess::setEuid(0);
    int rc = openUnixSocket(posListen);
    int err = errno;
    NetProcess::unsetEuid();
    if (rc != 0 || posListen.fd() < 0) {
        dprintfToBuf(error, D_ALWAYS, 1, 21, "%s: Cannot establish unix domain listen socket for path, %s. errno=%d [%s]\n",
                     programBase_.c_str(), path.c_str(), err, std::strerror(err));
        return 1;
    }
    SingleThread::register_fd(posListen.fd(), &Starter::baseUnixSocketReady, this);
    return 0;
}

int Starter::enableMasterListenSocket(InetListenInfo* li) {
    int port = enableStreamConnection(li);
    if (port < 0)
        dprintfx(D_ALWAYS, "%s Cannot open the master listen socket. errno=%d [%s]\n", step_id.c_str(), errno,
                 std::strerror(errno));
    return port;
}

void Starter::baseUnixSocketReady(void* starter) {
    auto* self = static_cast<Starter*>(starter);
    self->startBaseUnixConnection(&self->posListen);
}

void Starter::startBaseUnixConnection(UnixListenInfo* socket) {
    const char* path = socket->path.c_str();
    int c = ::accept4(socket->fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
        int err = errno;
        dprintfx(D_ALWAYS, "%s Accept on unix domain socket for path, %s, failed. errno=%d [%s]\n", step_id.c_str(), path,
                 err, std::strerror(err));
        SingleThread::unregister_fd(socket->fd());
        ::close(socket->fd());
        socket->setFd(-1);
    } else {
        struct ucred cred {};
        socklen_t len = sizeof cred;
        // Open sockets come only from the execution daemon.
        if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !peerMayCommand(cred.uid)) {
            dprintfx(D_ALWAYS, "%s Connection on %s from uid %d refused: not the execution daemon.\n", step_id.c_str(), path,
                     (int)cred.uid);
        } else {
            struct timeval tv {30, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            int command = 0;
            // A child's end may interrupt the read (the time-out keeps it from restarting).
            ssize_t n;
            do {
                n = ::recv(c, &command, sizeof command, MSG_WAITALL);
            } while (n < 0 && errno == EINTR);
            if (n != (ssize_t)sizeof command)
                dprintfx(D_ALWAYS, "%s Unable to read command from unix domain socket for path, %s.\n", step_id.c_str(), path);
            else if (command == transNumber(Trans::SpawnParallelTaskManagerCmd) ||
                     command == transNumber(Trans::SpawnMpichParallelTaskCmd) || command == transNumber(Trans::PassOpenSocket))
                receiveOpenSocket(c, command);
            else
                dprintfx(D_ALWAYS, "%s Invalid command (%d) read from unix domain socket for path, %s.\n", step_id.c_str(),
                         command, path);
        }
        ::close(c);
    }
    if (socket->fd() < 0) {
        string error;
        if (enableBaseUnixSocket(error) == 1)
            dprintfx(D_ALWAYS, "%s Unable to reestablished a unix domain socket for path, %s.\n", step_id.c_str(), path);
    }
}

void Starter::receiveOpenSocket(int fd, int command) {
    dprintfx(D_ALWAYS, command == transNumber(Trans::SpawnParallelTaskManagerCmd) ? "%s Received SpawnParallelTaskManagerCmd command.\n" : "%s Received PassOpenSocket command.\n",
             step_id.c_str());
    char check[32];
    std::memset(check, 'a', sizeof check);
    union {
        struct cmsghdr h;
        char buf[CMSG_SPACE(sizeof(int))];
    } control;
    std::memset(&control, 0, sizeof control);
    struct iovec iov {check, sizeof check};
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;
    ssize_t got;
    do {
        got = ::recvmsg(fd, &msg, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        int err = errno;
        dprintfx(D_ALWAYS, "%s receiveOpenSocket: Can't receive open fd. errno = %d [%s]\n", step_id.c_str(), err,
                 std::strerror(err));
        return;
    }
    int received = -1;
    for (struct cmsghdr* h = CMSG_FIRSTHDR(&msg); h; h = CMSG_NXTHDR(&msg, h))
        if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS && h->cmsg_len >= CMSG_LEN(sizeof(int)))
            std::memcpy(&received, CMSG_DATA(h), sizeof(int));
    if (check[0] != 0 || check[1] != 0 || received < 0) {
        dprintfx(D_ALWAYS, "%s receiveOpenSocket: error receiveing fd. Check data is invalid.\n", step_id.c_str());
        if (received >= 0) ::close(received);
        return;
    }
    dprintfx(D_FULLDEBUG, "%s receiveOpenSocket: Received fd %d\n", step_id.c_str(), received);
    if (jobMgr)
        jobMgr->runSlaveTask(received, command);
    else
        ::close(received);
}

void Starter::exit(int code) {
    // The sockets were made as root in the COMM directory: they are removed as root.
    bool raised = NetProcess::setEuid(0) == 0;
    childListen.close();
    posListen.close();
    mainUnix_.close();
    if (raised) NetProcess::unsetEuid();
    closeLocalStartdConnection();
    shutdown();
    dprintfx(D_ALWAYS, "%s ********** STARTER exiting ***************\n", step_id.c_str());
    endNow(code);
}

extern "C" {
int mkcrid() { return 0; }
int setcrid() { return 0; }
int getcrid(int id) { return id; }
int restart() { return 0; }
int restart_wait() { return 0; }
}
