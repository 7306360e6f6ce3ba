/*
 * Brings up the master daemon of Brevane and applies its configuration, at the start and again at
 * each reread. The arguments are parsed first, then config and init_params read and check the
 * settings, init_printer runs the start-up checks, detaches and opens the log, and startThreads
 * waits for the listeners before daemons are placed. A parent process waits on startupPipe
 * meanwhile, and releaseParent tells it the outcome once. Messages produced before the log is open
 * are held and written into it later. reconfigCount separates the two cases: a shortfall that ends
 * the master at the start only gets a reread refused, with the configuration in force kept.
 */
#include "master/Master.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/ShmConfigReader.h"
#include "config/BvMasterConfig.h"
#include "core/DebugFlags.h"
#include "core/KernelPath.h"
#include "core/Log.h"
#include "core/Printer.h"
#include "core/Version.h"
#include "master/DaemonProcess.h"
#include "master/MasterCommandTable.h"
#include "master/MasterCommands.h"
#include "master/Failover.h"
#include "daemon/PeerCheck.h"
#include "thread/Thread.h"

using brev::DaemonKind;

// Set by -q; detachFromTerminal then leaves out the banner.
int quietmode = 0;
Master* Master::theMaster = nullptr;
int Master::background = 1;
// Write end of the pipe to the waiting parent; -1 when there is no parent to tell or it has been
// told.
int Master::startupPipe = -1;
// Set by releaseParent for any result but '0', even when the pipe is already closed, so a failure
// after the parent's release is still recorded here.
std::atomic<int> Master::startupFailed{0};

namespace {
const char* kTerminated = "Brevane will be terminated.\n";

// Runs a program with an argument vector and waits for it; its output goes where ours goes.
int runAndWait(const std::vector<string>& args, uid_t asUser = (uid_t)-1, gid_t asGroup = (gid_t)-1) {
    // Text still buffered here must reach the descriptor before the program writes to the same
    // one, or the lines of listVersionsAndExit would come out in the wrong order.
    fflush(nullptr);
    pid_t p = fork();
    if (p < 0) return -1;
    if (p == 0) {
        // The groups are changed before the user id, because a process that has given up root may
        // no longer change them. Any step that fails ends the child with 127, so the program never
        // runs under a half-changed identity. The default of -1 leaves the identity as it is.
        if (asUser != (uid_t)-1) {
            struct passwd* pw = getpwuid(asUser);
            if (setgid(asGroup) != 0 || (pw && initgroups(pw->pw_name, asGroup) != 0) ||
                setuid(asUser) != 0)
                _exit(127);
        }
        // The pointers borrow the strings of args, which live on in the child until execv replaces
        // it. args must hold at least the program, given as a path, since execv does not search
        // PATH.
        std::vector<char*> av;
        for (const string& a : args) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    int st = 0;
    // A signal may interrupt the wait, which is then taken up again. The result is the raw wait
    // status, not the exit code: a child that ends with 127 gives 127 * 256 = 32512.
    while (waitpid(p, &st, 0) < 0 && errno == EINTR) {
    }
    return st;
}

// True when something holds the TCP port on this machine.
bool daemon_running(int port) {
    // A port that is zero or negative cannot be held by anyone, so a daemon without a usable port
    // number never stops the start-up.
    if (port <= 0) return false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    // Old connections in TIME_WAIT from a system just stopped would otherwise make bind fail; with
    // this option a socket that is still listening is what gets reported.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // Only EADDRINUSE counts as taken. Another bind error, such as a missing right to the port,
    // gives false.
    bool inUse = bind(fd, (sockaddr*)&a, sizeof a) != 0 && errno == EADDRINUSE;
    close(fd);
    return inUse;
}

// Returns the first line without its newline, cut to 8191 characters, or an empty string when the
// file cannot be opened or has no line. installedVersionsAgree takes the empty result as version
// unknown.
string firstLine(const char* path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return string();
    if (line.size() > 8191) line.resize(8191);
    return string(line);
}

// An empty name matches nothing, not even another empty one, so an unknown local host name cannot
// pass for a listed machine.
bool sameMachine(const string& a, const string& b) {
    return !a.empty() && !b.empty() && brev::machineNameCompare(a.str(), b.str()) == 0;
}

// The printer of the start: messages reach standard error (the terminal of the administrator
// who started the master, while its parent waits) and are kept for the log, so that what the
// start said (the settings warnings among it) stands in the log as well.
class StartupSink : public PrinterToStderr {
public:
    explicit StartupSink(Master* m) : master_(m) {}
    // The text is copied for the log before the base printer gets the message, so the copy does
    // not depend on what the base does with the object.
    int dprintfx(string* message) override {
        if (message) master_->holdForLog(message->str());
        return PrinterToStderr::dprintfx(message);
    }

private:
    Master* master_;
};
}  // namespace

// Sends the parent its one result byte, '0' for a good start, and closes the pipe. Only the first
// call reaches the parent: after releaseParent('0') a later releaseParent('1') just sets
// startupFailed.
void Master::releaseParent(char result) {
    if (result != '0') startupFailed = 1;
    if (startupPipe < 0) return;
    ssize_t n;
    // Only an interrupted write is repeated. Any other error is passed over and the pipe is closed
    // all the same.
    do {
        n = write(startupPipe, &result, 1);
    } while (n < 0 && errno == EINTR);
    close(startupPipe);
    startupPipe = -1;
}

// A null slot in daemonTable means that no daemon is there, which the destructor relies on, so the
// table is cleared here.
Master::Master(int arg) : BvNetProcess(arg) {
    theMaster = this;
    failover.reset(new MasterFailover(*this));
    for (int i = 0; i < DAEMON_SLOTS; ++i) daemonTable[i] = nullptr;
}

Master::~Master() {
    // The failover timers are stopped before the table is emptied, so that they do not go off
    // against a master that is being taken apart.
    if (failover) failover->stopTimers();
    daemon_list_lock.pr();
    for (int i = 0; i < DAEMON_SLOTS; ++i) {
        if (daemonTable[i]) {
            // The table gives up its own reference instead of deleting the daemon, which other
            // holders may still be using.
            daemonTable[i]->rel_ref("Master::~Master");
            daemonTable[i] = nullptr;
        }
    }
    daemon_list_lock.v();
    delete listening_count;
    theMaster = nullptr;
}

int Master::main(int argc, char** argv) {
    // One of the two ids being root is enough: an ordinary user who starts the set-user-id binary
    // has a real id other than 0 but an effective id of 0.
    if (getuid() != 0 && geteuid() != 0) {
        dprintfx(D_ALWAYS | D_PROCESS, "The %s binary must be owned by root and have its set-user-id bit set.\n",
                 argc > 0 ? argv[0] : "Brev_master");
        ::exit(1);
    }
    for (int i = 0; i < argc; ++i) startArgs.push_back(string(argv[i]));
    return BvNetProcess::main(argc, argv);
}

void Master::usage() {
    dprintfx(D_ALWAYS | D_PROCESS, 21, 4, "Usage: %s [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n", programBase_.c_str());
    ::exit(1);
}

// Parses the flags and registers the command table. The letters f, n, t and r count their
// occurrences, while the others set a value or end the process.
int Master::initialize(int argc, char** argv) {
    dprintf_init("Brev_master");
    dprintfx(D_FULLDEBUG, "Entering Master::initialize\n");
    // At most five words may follow the program name, and -C with its directory uses two of them.
    if (argc > 6) usage();
    startdDebug = 0;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] != '-') usage();
        // Only the character after the dash is looked at, so flags cannot be joined: -fn counts as
        // -f alone.
        switch (a[1]) {
            case 'f': ++foreground; break;
            case 'n': ++noDaemons; break;
            case 't': ++terminalOutput; break;
            case 'd': startdDebug = 1; break;
            case 'q': quietmode = 1; break;
            case 'v':
                brev::printVersion(programBase_.c_str());
                fflush(stdout);
                ::exit(0);
            // Both modes end in listVersionsAndExit: 1 lists the scheduling side's commands, 2
            // those of the resource manager.
            case 'V': versionMode = 1; break;
            case 'E': versionMode = 2; break;
            case 'C':
                // A -C at the end of the line has no directory to take; it is ignored and the loop
                // ends.
                if (i + 1 >= argc) {
                    i = argc;
                    break;
                }
                coreDirectory = string(argv[++i]);
                break;
            case 'c': {
                // Check the configuration and stop.
                string error;
                // The exit status carries the result: 0 when the configuration could be read, 1
                // with the reason on standard error.
                set_dynamic_adapters();
                int rc = BvConfig::readConfiguration(error);
                clear_dynamic_adapters();
                if (rc != 0) {
                    fprintf(stderr, "%s: %s\n", programBase_.c_str(), error.c_str());
                    ::exit(1);
                }
                ::exit(0);
            }
            // A count above zero makes checkStartupAndDetach skip the checks of a first start.
            case 'r': ++reexecCount; break;
            default: usage();
        }
    }
    std::size_t rows = 0;
    const CommandRow* table = masterCommandRows(rows);
    commands().add(table, rows);
    dprintfx(D_FULLDEBUG, "Leaving Master::initialize\n");
    return 0;
}

// A trace line of the configuration read. At start-up the log is not open yet while the
// parameters are read, and standard error is the terminal of whoever started the master:
// the lines are held and written into the log as soon as it is open (init_printer).
void Master::trace(const char* fmt, ...) {
    if (!dprintf_flag_is_set(D_FULLDEBUG)) return;
    va_list ap;
    va_start(ap, fmt);
    // A line longer than 2047 characters is cut, not refused.
    char buf[2048];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    Printer* p = Printer::defPrinter();
    // The line goes straight out once the log is no longer pending, with -t, or when the printer
    // already has a log file; otherwise it is held.
    if (!logPending_ || terminalOutput || (p && !p->logPath().empty())) {
        dprintfx(D_FULLDEBUG, "%s", buf);
        return;
    }
    std::lock_guard<std::mutex> g(heldMu_);
    heldTraces_.push_back(buf);
}

// With -t nothing is kept, as no log file gets opened. logPending_ is tested under the lock that
// writeHeldTraces takes to clear it, so no line can be added after the held ones were collected.
void Master::holdForLog(const std::string& text) {
    if (terminalOutput) return;
    std::lock_guard<std::mutex> g(heldMu_);
    if (logPending_) heldTraces_.push_back(text);
}

void Master::writeHeldTraces() {
    // The lines are swapped out under the lock and written after it is released. dprintfx may come
    // back through StartupSink into holdForLog, which takes heldMu_ too and would block for good
    // if it were still held here.
    std::vector<std::string> held;
    {
        std::lock_guard<std::mutex> g(heldMu_);
        logPending_ = false;
        held.swap(heldTraces_);
    }
    // Each line was wanted when it was kept (a trace only under D_FULLDEBUG).
    for (const std::string& line : held) dprintfx(D_ALWAYS, "%s", line.c_str());
}

void Master::config() {
    // The printer is put in place before the first trace, so that nothing said while the settings
    // are read misses the log. A printer that already exists is kept.
    if (reconfigCount == 0 && !Printer::defPrinter())
        Printer::setDefPrinter(new Printer(new StartupSink(this), dprintf_get_mask()));
    trace("Entering Master::config\n");
    init_environ();
    // The configuration comes through the configurator installed beside the master, which
    // also builds the machine's shared-memory segment for the daemons.
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink does not end the text with a null, so its length is passed on. Cutting after the
    // last slash turns /a/bin/Brev_master into /a/bin/. Without an executable configurator there,
    // the reader already set stays in use.
    if (n > 0) {
        std::string dir(self, (size_t)n);
        dir.resize(dir.rfind('/') + 1);
        std::string configurator = dir + "Brev_configurator";
        if (access(configurator.c_str(), X_OK) == 0) BvConfig::setReader(new brev::ConfiguratorStartupReader(configurator));
    }
    init_params();
    trace("Leaving Master::config\n");
}

void Master::init_environ() {
    const char* path = getenv("PATH");
    bool hasPath = false;
    extern char** environ;
    for (char** e = environ; e && *e; ++e)
        if (strncmp(*e, "PATH", 4) == 0) hasPath = true;
    // An inherited PATH is kept as it stands; the default goes in only when no entry of the
    // environment begins with PATH.
    if (!hasPath || !path) {
        if (!hasPath) setenv("PATH", "/bin:/usr/bin:/usr/ucb:/etc:/usr/etc", 1);
    }
}

// Reads the settings, checks them and puts them into effect. A refused reread makes the function
// call itself once, with keepConfigInForce set, to apply the former configuration again.
void Master::init_params() {
    const char* fn = "Master::init_params";
    if (!versionMode) {
        const char* mt = getenv("MALLOCTYPE");
        const char* bmt = getenv("BV_MALLOCTYPE");
        // The variable is accepted when BV_MALLOCTYPE holds the same value, which shows that the
        // setting is meant for these daemons: MALLOCTYPE=debug passes only together with
        // BV_MALLOCTYPE=debug.
        if (mt && *mt && !(bmt && strcmp(mt, bmt) == 0)) {
            dprintfx(D_ALWAYS, "MALLOCTYPE = %s\n", mt);
            dprintfx(D_ALWAYS,
                     "Brevane daemons cannot be run with environment variable MALLOCTYPE set. Brevane "
                     "has NOT been started.\n");
            releaseParent('1');
            sigShutdown();
        }
        const char* ldr = getenv("LDR_CNTRL");
        if (ldr && *ldr && (strcasecmp(ldr, "large_page_data=y") == 0 || strcasecmp(ldr, "large_page_data=m") == 0)) {
            dprintfx(D_ALWAYS, "LDR_CNTRL = %s\n", ldr);
            dprintfx(D_ALWAYS,
                     "Brevane daemons cannot be run with large pages enabled.\n You must disable large "
                     "pages in your environment before starting Brevane.  Brevane has NOT been started.\n");
            releaseParent('1');
            sigShutdown();
        }
    }

    string error;
    // A reread that this function refuses puts the configuration in force back and applies it
    // again, without reading (keepConfigInForce).
    BvCluster* before = BvConfig::this_cluster;
    // The pointer is taken before the read below can replace this_cluster, because reinstate needs
    // the former configuration if the new one is refused.
    const bool reread = before && reconfigCount > 0;
    if (keepConfigInForce) {
        // the configuration in force, applied again
    } else if (BvConfig::readConfiguration(error) != 0) {
        dprintfx(D_ALWAYS, "%s\n", error.c_str());
        if (reread) rereadFailed = true;
        // A failed read ends the master only when there is no configuration at all. Otherwise the
        // work goes on with the one in force, and rereadFailed records the failure.
        if (!BvConfig::this_cluster) {
            dprintfx(D_ALWAYS, "%s", kTerminated);
            releaseParent('1');
            sigShutdown();
            return;
        }
    }
    BvCluster* c = BvConfig::this_cluster;
    // Peers are the configuration's machines, known by their ADDRESS (else the addresses
    // their names resolve to): the check asks the configuration in force.
    PeerCheck::instance().setLocalName(BvConfig::localHostName());
    PeerCheck::instance().clear();
    // Bit 0x1 stays set whatever the configured flags say. The printer gets the same mask, so that
    // both filter alike.
    uint64_t mask = dprintf_parse_flags(c->debugFlags(DaemonKind::Master).c_str()) | 0x1;
    dprintf_set_mask(mask);
    if (Printer* pr = Printer::defPrinter()) pr->setMask(mask);
    BvConfig::print_MASTER_btree_info();

    // At the start the master ends with the line; a reread that lacks what the master needs
    // is refused, and the configuration in force stays (a reread never ends the system).
    bool refused = false;
    // On a reread this only marks the refusal and the checks below go on, so the log names every
    // shortfall found and not just the first. An empty argument leaves out the closing line.
    auto fatal = [&](const char* terminated) {
        if (reread) {
            refused = true;
            return;
        }
        if (*terminated) dprintfx(D_ALWAYS, "%s", terminated);
        releaseParent('1');
        sigShutdown();
    };

    // Security mechanisms this release does not support.
    string mech = c->value("SECURITY_MECHANISM");
    if (c->boolValue("DCE_ENABLEMENT", false) || strcasecmp(mech.c_str(), "DCE") == 0) {
        dprintfx(D_ALWAYS | D_PROCESS, 1, 77, "%1$s: 2512-047 Version %2$s of Brevane for Linux does not support %3$s security.\n",
                 myName(), brev::kRelease, "DCE");
        fatal(kTerminated);
    }
    if (strcasecmp(mech.c_str(), "WARDEX") == 0) {
        dprintfx(D_ALWAYS | D_PROCESS, 1, 77, "%1$s: 2512-047 Version %2$s of Brevane for Linux does not support %3$s security.\n",
                 myName(), brev::kRelease, "WARDEX");
        fatal(kTerminated);
    }

    // Without a master configuration the user is taken to be brev; run_brevrc falls back to the
    // same name.
    string user = c->masterConfig() ? c->masterConfig()->userid() : string("brev");
    if (!getpwnam(user.c_str())) {
        dprintfx(D_ALWAYS | D_PROCESS, 1, 151,
                 "%1$s: 2512-712 Brevane daemons cannot be run while BrevUserid \"%2$s\" is not in /etc/passwd file.\n",
                 myName(), user.c_str());
        fatal(kTerminated);
    }

    masterProgram = c->program(DaemonKind::Master);
    if (masterProgram.empty()) {
        dprintfx(D_ALWAYS, "MASTER not specified in config file.\n");
        fatal("Brevane will be terminated\n");
    } else {
        trace("CONFIG - %s - Master_executable = %s\n", fn,
                 masterProgram.c_str());
        if (access(masterProgram.c_str(), X_OK) != 0) {
            dprintfx(D_ALWAYS, "MASTER=%s: cannot execute, accessx rc = %d, errno = %d\n", masterProgram.c_str(), -1,
                     errno);
            fatal("Brevane will be terminated\n");
        }
    }

    masterLog = c->logFile(DaemonKind::Master);
    if (masterLog.empty()) {
        dprintfx(D_ALWAYS, "MASTER_LOG not specified in config file.\n");
        fatal("Brevane will be terminated\n");
    } else {
        trace("CONFIG - %s - Master_log = %s\n", fn, masterLog.c_str());
    }

    machineAuthentication = c->machineAuthenticate() ? 1 : 0;
    trace("CONFIG - %s - Machine_Authenticate = %d\n", fn,
             machineAuthentication);
    string here = BvConfig::localHostName();
    bool listed = false;
    for (BvMachineStanza* m : c->machines()) {
        if (sameMachine(m->name(), here)) {
            trace("%s is on the cluster machine list\n", here.c_str());
            listed = true;
            break;
        }
    }
    // A host missing from the machine list is a reason to stop only when machine authentication is
    // on.
    if (!listed && machineAuthentication) {
        dprintfx(D_ALWAYS, "Brevane cannot continue; this host not in machine list\n");
        fatal("");
    }

    std::vector<string> admins = c->admins();
    // An empty first entry counts as no administrator at all, and the listing below likewise ends
    // at the first empty name.
    if (admins.empty() || admins[0].empty()) {
        dprintfx(D_ALWAYS, "BREV_ADMIN not specified in config file\n");
        fatal("Brevane will be terminated\n");
    } else {
        for (const string& a : admins) {
            if (a.empty()) break;
            trace("%s is a Brevane administrator \n", a.c_str());
        }
    }

    // A reread that leaves a daemon due here without a program or a log is refused as well:
    // the daemons running keep the settings they were started with.
    if (reread && !refused && !keepConfigInForce) {
        SimpleVector<int> runnable(0, 5);
        if (validateRunnableDaemons(runnable) < 0) refused = true;
    }

    // The inner call skips both the read and this block, so the recursion goes one level deep. It
    // has applied everything that follows, hence the return. rereadFailed stays set to show that
    // the new settings were not taken.
    if (refused && !keepConfigInForce) {
        dprintfx(D_ALWAYS, "The configuration read again is not used; the configuration in force is kept.\n");
        rereadFailed = true;
        BvConfig::reinstate(before);
        keepConfigInForce = true;
        init_params();
        keepConfigInForce = false;
        return;
    }

    binDirectory = c->binDir();
    if (binDirectory.empty())
        dprintfx(D_ALWAYS, "BIN not specified in config file; function may be lost.\n");
    else
        trace("CONFIG - %s - BrevBin = %s\n", fn, binDirectory.c_str());

    // The managers' candidates, failover states and timers of the three roles.
    if (!versionMode) failover->configure(c);

    publishObituaries = c->boolValue("PUBLISHOBITUARIES", true) ? 1 : 0;
    obituaryLines = (int)c->intValue("OBITUARY_LOG_LENGTH", 25);
    trace("CONFIG - %s - PublishObituaries = %d\n", fn,
             publishObituaries);
    trace("CONFIG - %s - Lines = %d\n", fn, obituaryLines);

    // The value is brought into 0 to 1000000 while still a long long, so that a huge number cannot
    // wrap when it becomes an int. The cap of 120 comes after: 500 becomes 120, which gives a
    // period of 30000 milliseconds.
    long long rph = c->intValue("RESTARTS_PER_HOUR", 12);
    if (rph < 0) rph = 0;
    restartsPerHour = (int)std::min(rph, 1000000LL);
    trace("CONFIG - %s - RestartsPerHour = %d\n", fn,
             restartsPerHour);
    if (restartsPerHour > 120) {
        restartsPerHour = 120;
        trace("Reduced RESTARTS_PER_HOUR to %d\n", restartsPerHour);
    }
    restartTimerPeriod = restartTimerPeriodFor(restartsPerHour);
    restartTimer.update_interval(restartTimerPeriod);

    // These two checks only warn and change no setting here. The fallback passed for
    // JOB_LIMIT_POLICY is 0, so leaving it out brings the warning too, while JOB_ACCT_Q_POLICY
    // falls back to 300 and stays silent.
    if (c->intValue("JOB_LIMIT_POLICY", 0) < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_LIMIT_POLICY (%d) is invalid\n",
                 (int)c->intValue("JOB_LIMIT_POLICY", 0));
        dprintfx(D_ALWAYS, "%8s Default value (POLLING_FREQUENCY*POLLS_PER_UPDATE)\n", " ");
        dprintfx(D_ALWAYS, "%8s will be used\n\n", " ");
    }
    if (c->intValue("JOB_ACCT_Q_POLICY", 300) < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_ACCT_Q_POLICY (%d) is invalid\n",
                 (int)c->intValue("JOB_ACCT_Q_POLICY", 300));
        dprintfx(D_ALWAYS, "%8s Default value (%d) will be used\n\n", " ", 300);
    }

    run_brevrc();

    BvMachineStanza* self = c->localMachine();
    if (self && !self->startdRunsHere() && !self->scheddRunsHere()) {
        dprintfx(D_FULLDEBUG,
                 "Startd and Schedd are both configured to FALSE, updating Central Manager. \n");
        queueNegotiator(new SendCMDaemonsRunsHereOutboundTransaction(0, 0));
    }
    if (Printer* pr = Printer::defPrinter()) pr->setBufferSize(c->logBufferSize(DaemonKind::Master));
    if (!versionMode) openConfigDatabase(reread);
    // At start-up the monitors start once the log is open and the master has detached
    // (init_printer); at a reconfiguration they are rebuilt here.
    if (reconfigCount > 0 && !versionMode) start_fs_monitor();
    trace("Leaving Master::init_params\n");
}

// The period in milliseconds between restarts: the default of 12 an hour gives 3600000 / 12 =
// 300000, five minutes. A rate of zero cannot be divided by and gets the fixed 32767.
int Master::restartTimerPeriodFor(int perHour) { return perHour > 0 ? 3600000 / perHour : 32767; }

// The administrator's start-up script ".bvrc" in the administrator's home directory. It is
// the administrator's own file, so it runs as the administrator, never as root, and without
// any text of the configuration spliced into a command line.
void Master::run_brevrc() {
    BvCluster* c = BvConfig::this_cluster;
    string user = c && c->masterConfig() ? c->masterConfig()->userid() : string("brev");
    struct passwd* pw = getpwnam(user.c_str());
    if (!pw || !pw->pw_dir) return;
    string path = string::format("%s/%s", pw->pw_dir, ".bvrc");
    struct stat st;
    // No script, or something other than a regular file at that path, is no error: the step is
    // simply left out.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // pw points to storage that the library reuses at the next lookup, so the ids are copied out.
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    // The shell is given the script as an argument, so the file needs no execute permission. The
    // caller waits until the script ends and does not look at its status. It runs again at a
    // reread, since init_params calls this each time.
    runAndWait({string("/bin/sh"), path}, uid, gid);
}

void Master::form_logfilename(string& name) {
    name = BvConfig::this_cluster ? BvConfig::this_cluster->logFile(DaemonKind::Master) : string();
}

long long Master::get_max_log_size() {
    return BvConfig::this_cluster ? BvConfig::this_cluster->maxLogSize(DaemonKind::Master) : 0;
}

int Master::get_trunc_on_open() {
    return BvConfig::this_cluster && BvConfig::this_cluster->truncLogOnOpen(DaemonKind::Master) ? 1 : 0;
}

// The configured port, or 9616 when it is unset or not positive. exitWhenDaemonPortsInUse asks
// here as well, so the fallback port is tested too.
int Master::netprocessStreamPort() {
    BvCluster* c = BvConfig::this_cluster;
    int p = c ? c->streamPort(DaemonKind::Master) : 0;
    return p > 0 ? p : 9616;
}

int Master::netprocessDgramPort() {
    BvCluster* c = BvConfig::this_cluster;
    int p = c ? c->dgramPort(DaemonKind::Master) : 0;
    return p > 0 ? p : 9617;
}

string& Master::commDirectory() {
    // The first good result is kept, so later calls neither look at the directory again nor follow
    // a changed COMM setting.
    if (!commDir_.empty()) return commDir_;
    BvCluster* c = BvConfig::this_cluster;
    string dir = c ? c->commDir() : string();
    struct stat st;
    int err = 0;
    // Users outside the owner and group need read, write and search permission: mode 1777 passes,
    // while 0755 lacks their write bit and gives EACCES.
    if (dir.empty() || stat(dir.c_str(), &st) != 0)
        err = errno ? errno : ENOENT;
    else if (!S_ISDIR(st.st_mode) || (st.st_mode & (S_IROTH | S_IWOTH | S_IXOTH)) != (S_IROTH | S_IWOTH | S_IXOTH))
        err = EACCES;
    // A failure does not return to the caller: it is logged, mailed to the administrators and
    // reported to the parent before the process ends with 1.
    if (err) {
        string here = BvConfig::localHostName();
        string text = string::format(
            "Access is not permitted for all users to the communication directory %s specified by the COMM "
            "configuration keyword. errno=%d [%s]\n\n"
            "Brevane daemons cannot run on %s with this communication directory access problem.\n\n"
            "The \"COMM\" keyword in the configuration file must be changed on %s\n",
            dir.c_str(), err, strerror(err), here.c_str(), here.c_str());
        dprintfx(D_ALWAYS, "%s", text.c_str());
        dprintfx(D_ALWAYS, "Reporting communication directory access problem to administrators.\n");
        mail_to_admin("Brevane Problem\n", text.c_str(), 0);
        releaseParent('1');
        ::exit(1);
    }
    commDir_ = dir;
    return commDir_;
}

// The checks come before the log is opened, so what they say still reaches the administrator's
// terminal through the start-up printer.
void Master::init_printer(int) {
    checkStartupAndDetach();
    // With -t the messages stay on the terminal: no log is opened and standard error is left
    // alone.
    if (terminalOutput) {
        if (reconfigCount == 0 && !versionMode) start_fs_monitor();
        return;
    }
    string name;
    form_logfilename(name);
    if (!name.empty()) {
        Printer* pr = Printer::defPrinter();
        if (!pr) {
            pr = new Printer(nullptr, dprintf_get_mask());
            Printer::setDefPrinter(pr);
        }
        // The log is opened only when its path differs from the one in use, so a reread with the
        // same MASTER_LOG goes on writing to the open file.
        if (pr->logPath() != name && pr->openLog(name.c_str(), get_max_log_size(), get_trunc_on_open()) == 0)
            pr->setTimestamps(true);
        if (BvCluster* c = BvConfig::this_cluster) pr->setSaveDirectory(c->savelogsDir(c->localMachine()).c_str());
    }
    // Must follow openLog, because the held lines go to wherever the printer writes at this
    // moment.
    writeHeldTraces();
    if (Printer* pr = Printer::defPrinter())
        if (BvConfig::this_cluster) pr->setBufferSize(BvConfig::this_cluster->logBufferSize(DaemonKind::Master));
    if (reconfigCount == 0 && !versionMode) start_fs_monitor();
    // Standard error leaves the terminal last, once the messages of the start are out. If open
    // itself returned 2, the descriptor is already in place and closing it would undo that.
    if (reconfigCount == 0) {
        int fd = ::open("/dev/null", O_RDWR);
        if (fd >= 0 && fd != 2) {
            dup2(fd, 2);
            close(fd);
        }
    }
}

// Prints the heading at the first call and then one line per daemon. The name "final" closes the
// list and ends the process: two busy ports give the heading, two lines and the closing message.
void Master::give_startup_errors(const char* name, int port) {
    static bool first = true;
    if (first) {
        first = false;
        dprintfx(D_ALWAYS | D_PROCESS, 21, 5,
                 "Brevane daemons are already running on this machine or the ports they require are already in use.\n");
        dprintfx(D_ALWAYS | D_PROCESS, 21, 6,
                 "The following daemons must be killed, or the corresponding ports made available, before startup "
                 "can continue:\n");
    }
    if (strcmp(name, "final") == 0) {
        dprintfx(D_ALWAYS | D_PROCESS, 21, 7, "Brevane not started.\n");
        releaseParent('1');
        ::exit(1);
    }
    dprintfx(D_ALWAYS, "\t%s, port %d\n", name, port);
}

// The start-up checks and the hand-over of the terminal, run while the parent that started
// the master still waits, so that a failure reaches the administrator's terminal at once.
void Master::checkStartupAndDetach() {
    if (reexecCount && background) releaseParent('0');
    // At a reconfiguration the daemons' ports are held by the running system itself, so the port
    // check would stop the master because of its own daemons.
    if (reconfigCount || reexecCount || noDaemons) {
        takeMachine();
        return;
    }
    BvCluster* c = BvConfig::this_cluster;
    if (!c) return;
    std::vector<string> rms = c->resourceManagers();
    string primaryRm = rms.empty() ? string() : rms[0];
    if (primaryRm.empty()) {
        dprintfx(D_ALWAYS, "Cannot get name of Primary Resource Manager. Cannot continue.\n");
        releaseParent('1');
        sigShutdown();
    }

    // Does not return, so a version listing never reaches the port check or the detaching below.
    if (versionMode) listVersionsAndExit(c);
    if (!installedVersionsAgree()) return;

    SimpleVector<int> runnable(0, 5);
    if (validateRunnableDaemons(runnable) < 0) {
        dprintfx(D_ALWAYS, "%s", kTerminated);
        releaseParent('1');
        sigShutdown();
        return;
    }

    // The order matters: takeMachine removes deferred records, which must not happen while another
    // master may still be running here. The port check ends the process in that case.
    exitWhenDaemonPortsInUse(c);
    takeMachine();

    // Without the credential service the master can serve nobody: its start-up fails.
    if (!credentialServiceAnswers()) {
        releaseParent('1');
        ::exit(1);
    }

    // A master told not to start daemons has failed its start-up: say so before the
    // parent is released.
    if (!c->boolValue("START_DAEMONS", true)) {
        dprintfx(D_ALWAYS, "START_DAEMONS flag was set to False.  Exiting.\n");
        releaseParent('1');
        ::exit(1);
    }

    // Comes last, because it reports success to the parent; a failure found after it could no
    // longer reach the terminal.
    detachFromTerminal(primaryRm);
}

// -V and -E: the version lines of this machine's programs and commands, then the end.
void Master::listVersionsAndExit(BvCluster* c) {
    printf("***********************************************\n");
    printf("%s\n", BvConfig::localHostName().c_str());
    brev::printVersion(programBase_.c_str());
    // An empty path, for a program the configuration does not name, is skipped. Each program is
    // waited for, so the version lines appear in the order of the calls.
    auto v = [](const string& prog) {
        if (!prog.empty()) runAndWait({prog, string("-v")});
    };
    NetProcess::setEuid(0);
    v(string::format("%s/Brev_region_mgr", c->binDir().c_str()));
    v(string::format("%s/Brev_configurator", c->binDir().c_str()));
    for (DaemonKind k : {DaemonKind::ResourceMgr, DaemonKind::Schedd, DaemonKind::Startd, DaemonKind::Starter,
                         DaemonKind::Kbdd})
        v(c->program(k));
    if (versionMode == 1) v(c->program(DaemonKind::Negotiator));
    NetProcess::unsetEuid();
    if (versionMode == 1) {
        binDirectory = c->binDir();
        if (binDirectory.empty()) {
            // The lines printed so far are flushed first, so that the error message comes after
            // them.
            fflush(stdout);
            dprintfx(D_ALWAYS, "BIN not specified in config file; version option cannot complete.\n");
            ::exit(1);
        }
        // The scheduling side's commands this system installs in BIN; the others of that side
        // are not shipped, so there is nothing of theirs to list.
        static const char* const cmds[] = {"bvcheckpriv", "bvsubmit", "bvuserproxy"};
        for (const char* cmd : cmds) v(string::format("%s/%s", binDirectory.c_str(), cmd));
        fflush(stdout);
        ::exit(0);
    }
    // The installed tree's fixed places are under the root prefix (empty: "/").
    resmgrCmdDirectory = brev::kernelPath("/opt/keltbv/Brev/resmgr/full/bin");
    const char* dir = resmgrCmdDirectory.c_str();
    struct stat st;
    if (stat(dir, &st) != 0) {
        fflush(stdout);
        dprintfx(D_ALWAYS, "%s does not exist; version option cannot complete.\n", dir);
        ::exit(1);
    }
    // The resource manager's commands this system installs there.
    for (const char* cmd : {"bvracctmrg", "bvrclusterauth", "bvrconfig", "bvrctl", "bvrmovespool", "bvrq", "bvrstatus"})
        v(string::format("%s/%s", dir, cmd));
    fflush(stdout);
    ::exit(0);
}

// The scheduler and the resource manager installed on this machine must be of one version;
// false (and the shutdown started) when they are not.
bool Master::installedVersionsAgree() {
    // The versions are compared as plain text, and only when both files yield a line. A machine
    // with just one of the two products installed therefore passes.
    string rmVersion = firstLine(brev::kernelPath("/opt/keltbv/Brev/resmgr/vrmfFile").c_str());
    string sVersion = firstLine(brev::kernelPath("/opt/keltbv/Brev/scheduler/vrmfFile").c_str());
    if (!rmVersion.empty() && !sVersion.empty() && rmVersion != sVersion) {
        dprintfx(D_ALWAYS | D_PROCESS, 1, 8,
                 "Brevane cannot start because different versions of the scheduler and resource manager are "
                 "installed on this machine:\n\tScheduler version = %1$s\tResource manager version = %2$s",
                 sVersion.c_str(), rmVersion.c_str());
        releaseParent('1');
        sigShutdown();
        return false;
    }
    return true;
}

// No other master runs here: what the configuration's first reading left for later is done.
void Master::takeMachine() {
    // The exchange lets exactly one caller through, so the deferred records are removed once
    // although rereads call this again.
    if (ownsMachine.exchange(true)) return;
    if (failover) failover->removeDeferredRecords();
}

// Something already listening on a daemon's port ends the start-up with the list of them.
void Master::exitWhenDaemonPortsInUse(BvCluster* c) {
    daemonsRunning = 0;
    struct {
        const char* name;
        int port;
    } ports[] = {{"Brev_startd", c->streamPort(DaemonKind::Startd)},
                 {"Brev_negotiator", c->streamPort(DaemonKind::Negotiator)},
                 {"Brev_schedd", c->streamPort(DaemonKind::Schedd)},
                 {"Brev_master", netprocessStreamPort()}};
    // Every port is tried before the process ends, so the administrator sees the whole list at
    // once.
    for (auto& p : ports) {
        if (daemon_running(p.port)) {
            daemonsRunning = 1;
            give_startup_errors(p.name, p.port);
        }
    }
    if (daemonsRunning) give_startup_errors("final", 0);
}

// The banner, then standard input and output go to /dev/null and the waiting parent is released.
void Master::detachFromTerminal(const string& primaryRm) {
    if (!quietmode) {
        brev::printVersion(programBase_.c_str());
        printf("ResourceManager = %s\n", primaryRm.c_str());
    }
    // The banner must leave the buffer while descriptor 1 still leads to the terminal.
    fflush(stdout);
    // open returns the lowest free number, so with 0 and 1 closed the first open below becomes
    // standard input and the second standard output. Nothing in between may open a descriptor;
    // releaseParent only writes to one and closes it.
    close(0);
    close(1);
    if (background) releaseParent('0');
    int fd = ::open("/dev/null", O_RDONLY);
    if (fd < 0) fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdin. Continuing.\n", errno);
    fd = ::open("/dev/null", O_RDWR);
    if (fd < 0) fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdout. Continuing.\n", errno);
}

void Master::set_sigs() {
    registerSignal(SIGHUP);
    registerSignal(SIGINT);
    registerSignal(SIGQUIT);
    registerSignal(SIGTERM);
    // Writing to a connection whose other end has gone then returns EPIPE instead of killing the
    // master.
    signal(SIGPIPE, SIG_IGN);
}

// Called with the outcome of opening a listener. Failures are counted too, so that the wait in
// startThreads ends either way; a nonzero rc then starts the shutdown.
void Master::handleOpenReturn(int rc) {
    {
        // The count is atomic, but it must change under the mutex: otherwise the notification
        // could fall between the waiter's test and its sleep and be lost.
        std::lock_guard<std::mutex> g(mu_);
        openReports++;
    }
    cv_.notify_all();
    if (rc != 0) sigShutdown();
}

void Master::startThreads() {
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "**          BREV_MASTER STARTING UP           **\n");
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "%s: pid %d\n", myName(), (int)getpid());
    // Only threads that did start are counted, since one that failed to start sends no report and
    // the wait would never end. With the stream and datagram threads alone, two reports are
    // awaited.
    int listeners = 0;
    if (startStreamConnectionThread() == 0) ++listeners;
    if (startDgramConnectionThread() == 0) ++listeners;
    if (configFromDatabase() && startConfigConnectionThread() == 0) ++listeners;
    {
        std::unique_lock<std::mutex> lk(mu_);
        // Reports may arrive before the wait begins; the condition is tested first, so they are
        // not missed.
        cv_.wait(lk, [&] { return openReports.load() >= listeners; });
    }
    if (cmFailoverState == 2) scheddHostTimer.update_interval(5000);
    moveDaemons();
    if (cmFailoverState == 2) scheddHostTimer.wakeup();
}

// Within the class the plain name exit means this method, which is why other methods write ::exit
// to end the process at once. The first call records the code and runs the shutdown.
void Master::exit(int code) {
    // The flag is read and set in one locked step, so two threads cannot both be first. The lock
    // is released before shutdown, so a further call made during it gets through instead of
    // blocking.
    shutting_down_lock.p();
    int was = shuttingDownFlag;
    if (!was) {
        shuttingDownFlag = 1;
        exitCode = code;
    }
    shutting_down_lock.v();
    // A second call does not wait for the shutdown: it ends the process with 1 and ignores its own
    // code. _exit skips the library's cleanup, so the buffers are flushed by hand.
    if (was) {
        dprintfx(D_ALWAYS, "Master::exit() called during shutdown, exiting immediately.\n");
        fflush(nullptr);
        _exit(1);
    }
    shutdown();
}
