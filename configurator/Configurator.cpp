/*
 * Puts the configuration into shared memory, removes the configuration segments of this machine,
 * or tells the running master to stop, recycle or reconfigure. run() checks the rights of the
 * process and its caller, has initialize() turn the options into mode bits, builds the worker
 * object in config() and then carries out one mode. The worker does the work on segments and
 * signals, and a BvError it throws becomes exit status 8. In raw mode, standard input and output
 * carry protocol streams, so messages go to standard error.
 */
#include "configurator/Configurator.h"

#include "core/FileReplace.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config/BvConfig.h"
#include "config/BvMasterConfig.h"
#include "config/ShmConfigReader.h"
#include "core/BvError.h"
#include "core/Log.h"
#include "core/Printer.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "core/Version.h"

namespace {

constexpr uint64_t D_CONFIGURATOR = 0x80000;
const char* kName = "Brev_configurator";

// The environment a set-user-id program takes only from root.
void dropCallerEnvironment() {
    for (const char* v : {"BREV_CFG", "BREV_SHM_KEY", "BREV_CONFIG", "BREV_ROOT_PREFIX"}) unsetenv(v);
}

// The system's error log: one record with its identifier and where it was raised.
void errorLog(unsigned id, int line, const char* text) {
    // openlog keeps the pointer and does not copy the name, so it has to be a string that lives as
    // long as the program.
    openlog(kName, LOG_PID, LOG_DAEMON);
    syslog(LOG_ERR, "[0x%08X] configurator/Configurator:%d %s", id, line, text);
    closelog();
}

// The link's text names the namespace, such as net:[4026531840], so equal texts mean a shared
// namespace. If either link cannot be read the answer is no, and the process is not taken for this
// machine's.
bool sameNamespace(pid_t pid, const char* ns) {
    char mine[64] = {0}, theirs[64] = {0};
    std::string a = std::string("/proc/self/ns/") + ns, b = "/proc/" + std::to_string(pid) + "/ns/" + ns;
    ssize_t n = readlink(a.c_str(), mine, sizeof mine - 1);
    ssize_t m = readlink(b.c_str(), theirs, sizeof theirs - 1);
    return n > 0 && n == m && memcmp(mine, theirs, (size_t)n) == 0;
}

}  // namespace

// Set by the constructor and cleared by the destructor of the same object, so it does not outlive
// what it points to.
Configurator* Configurator::theConfigurator = nullptr;

// ---------------------------------------------------------------------------------------------
// The master and the segments

pid_t BvConfigToShm::findMaster() {
    // Looks at the program behind each process in /proc, not at the name a process gives itself.
    // The result 0 stands for no master, also when /proc cannot be opened.
    DIR* d = opendir("/proc");
    if (!d) return 0;
    pid_t found = 0;
    while (struct dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // Keeps only entries that are a number to the last character, which drops names like self,
        // and leaves out this process.
        if (!end || *end || pid <= 0 || pid == getpid()) continue;
        char exe[4096];
        std::string link = "/proc/" + std::to_string(pid) + "/exe";
        ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
        // A process may have ended since readdir named it, and kernel threads have no program
        // link; both are passed over.
        if (n <= 0) continue;
        exe[n] = '\0';
        const char* base = strrchr(exe, '/');
        base = base ? base + 1 : exe;
        // A master whose program was replaced while it runs (an update of the installation)
        // still runs the old one, which the kernel names with " (deleted)" after it.
        if (strcmp(base, "Brev_master") != 0 && strcmp(base, "Brev_master (deleted)") != 0) continue;
        // This machine's master: the one that shares this process's network and IPC.
        if (!sameNamespace((pid_t)pid, "net") || !sameNamespace((pid_t)pid, "ipc")) continue;
        // With more than one match the lowest process id wins, whatever the order of the entries:
        // 900 and then 850 gives 850.
        if (!found || pid < found) found = (pid_t)pid;
    }
    closedir(d);
    return found;
}

// key is the one segment to spare; both callers in this file pass 0, which spares none. Trouble
// with one segment is logged and the loop goes on, so the result is 0 in any case and the counts
// tell what was removed. Either counter may be null.
int BvConfigToShm::deleteShm(key_t key, int* sets, int* segments) {
    static const char* fn = __PRETTY_FUNCTION__;
    if (sets) *sets = 0;
    if (segments) *segments = 0;
    for (const BvShmConfig::Listed& l : BvShmConfig::listSegments()) {
        // 0 is IPC_PRIVATE, which cannot be used to look a segment up again, and -1 is no usable
        // key.
        if (l.key == 0 || l.key == (key_t)-1 || l.key == key) continue;
        // With a count and flags of 0 this only looks up an existing set and does not create one.
        int semId = semget(l.key, 0, 0);
        // A segment without a semaphore set is still handled, with semId at -1. Other errors leave
        // it unclear whether a set exists, so that segment is left alone.
        if (semId < 0 && errno != ENOENT && errno != EINVAL) {
            dprintfx(D_CONFIGURATOR, "%s: Error occurs while invoking semget! errno = %d [%s].\n", fn, errno,
                     strerror(errno));
            continue;
        }
        dprintfx(D_CONFIGURATOR, "key: 0x%08x, sem_id = %d, shm_id = %d\n", (unsigned)l.key, semId, l.shmId);
        try {
            BvShmConfig seg(l.key, BvShmConfig::ATTACH_EXISTING);
            // Checked before the lock, so that the semaphores of some other program are not
            // touched, and again after it, because the segment may have changed while this process
            // waited.
            if (!seg.verifyShm()) {
                dprintfx(D_CONFIGURATOR, "The shm %d/0x%08x is not belong to BV, ignor it.\n", l.shmId, (unsigned)l.key);
                continue;
            }
            if (semId >= 0) seg.lock();
            if (!seg.verifyShm()) {
                dprintfx(D_CONFIGURATOR, "The shm %d/0x%08x is not belong to BV, ignor it.\n", l.shmId, (unsigned)l.key);
                continue;
            }
            // The mark goes in before the wait, so it is already there while other processes are
            // given time to let go.
            seg.setShmMode(BvShmConfig::kModeUnfinished);
            struct shmid_ds ds;
            if (shmctl(seg.shmId(), IPC_STAT, &ds) == 0 && ds.shm_nattch > 0) {
                dprintfx(D_CONFIGURATOR, "Waiting for the shm %d(0x%08x)...\n", seg.shmId(), (unsigned)l.key);
                // One wait of five seconds for a segment, not a loop: if processes are still
                // attached afterwards, a warning is logged and the removal goes ahead.
                sleep(5);
                if (shmctl(seg.shmId(), IPC_STAT, &ds) == 0 && ds.shm_nattch > 0)
                    dprintfx(D_CONFIGURATOR, "WARNING: The shm %d(0x%08x) is still been attached with bad behave process.\n",
                             seg.shmId(), (unsigned)l.key);
            }
            BvShmConfig::removeIds(seg.shmId(), semId, sets, segments);
        } catch (BvError* e) {
            // Errors are thrown as pointers here, so the handler has to free them once they are
            // explained.
            e->explain(D_CONFIGURATOR);
            delete e;
        }
    }
    return 0;
}

// With a master running, the action picks the signal it is sent. Without one there is nobody to
// signal, and the segments are deleted instead, whichever action was asked for.
int BvConfigToShm::updateShm(int action) {
    pid_t master = findMaster();
    // Messages go to standard output during this call only. The former printer must be back in
    // place before this one is deleted, or later messages would use freed memory.
    Printer* p = new Printer(new PrinterToStdout(), 1);
    Printer* old = Printer::defPrinter();
    dprintf_set_printer(p);
    int rc = 0;
    if (master < 1) {
        dprintfx(D_ALWAYS, "Deleting shared memory\n");
        rc = deleteShm(0, nullptr, nullptr);
    } else {
        static const struct {
            int action, sig;
            const char *before, *failed;
        } kSignals[] = {
            {1, SIGTERM, "Sending SIGTERM(shutdown) to Brev_master(%d)\n", "SIGTERM to Brev_master pid %d failed. errno=%d\n"},
            {2, SIGINT, "Sending SIGINT(recycle) to Brev_master(%d) and other daemons\n",
             "SIGINT to Brev_master pid %d failed. errno=%d\n"},
            {3, SIGHUP, "Sending SIGHUP(reconfig) to Brev_master(%d)\n", "SIGHUP to Brev_master pid %d failed. errno=%d\n"},
        };
        for (const auto& s : kSignals) {
            if (s.action != action) continue;
            dprintfx(D_ALWAYS, s.before, (int)master);
            rc = kill(master, s.sig);
            if (rc != 0) dprintfx(D_ALWAYS, s.failed, (int)master, errno);
        }
    }
    dprintf_set_printer(old);
    delete p;
    return rc;
}

// Replaces the key's line in the configuration file and keeps the rest. A file that does not exist
// yet starts out empty and is created with mode 0644; an existing one keeps its permission bits.
int BvConfigToShm::saveShmKey(int key, const std::string& path) {
    std::string text;
    struct stat st;
    bool exists = stat(path.c_str(), &st) == 0;
    if (exists) {
        std::ifstream in(path);
        if (!in) {
            // Rewriting a file that cannot be read would lose its lines.
            dprintfx(D_ALWAYS, "%s: Cannot read %s; the configuration segment key %d is not saved.\n", kName, path.c_str(),
                     key);
            return -1;
        }
        std::stringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    // Every line whose keyword is the key's goes; comments and other lines stay as they are.
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find_first_not_of(" \t");
        bool keyLine = false;
        // The keyword is matched in either case, and the next non-blank after its 16 characters
        // must be an equals sign. So "brevconfigshmkey = 5" goes, while "BrevConfigShmKeyOld = 5"
        // stays, because an O follows, and so does a line that starts with #.
        if (at != std::string::npos && strncasecmp(line.c_str() + at, "BrevConfigShmKey", 16) == 0) {
            size_t after = line.find_first_not_of(" \t", at + 16);
            keyLine = after != std::string::npos && line[after] == '=';
        }
        if (!keyLine) out += line + "\n";
    }
    char keyLine[64];
    snprintf(keyLine, sizeof keyLine, "BrevConfigShmKey = %d\n", key);
    // The new line goes to the end, wherever the old one stood; as the old ones were dropped, the
    // file holds the key once.
    out += keyLine;
    if (!brev::replaceFile(path, out, exists ? (st.st_mode & 07777) : 0644)) {
        dprintfx(D_ALWAYS, "%s: Cannot write %s: errno = %d [%s]; the configuration segment key %d is not saved.\n",
                 kName, path.c_str(), errno, strerror(errno), key);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The program

Configurator::Configurator() : BvSingleNetProcess(2) { theConfigurator = this; }

// shm_ goes first because it holds a pointer to out_, and each stream goes before the descriptor
// it was built on.
Configurator::~Configurator() {
    delete shm_;
    delete in_;
    delete inFd_;
    delete out_;
    delete outFd_;
    if (theConfigurator == this) theConfigurator = nullptr;
}

// Returns 0 in each case; the caller has to look at done_ and status_ to learn whether the program
// should end here.
int Configurator::initialize(int argc, char** argv) {
    optind = 1;
    // Silences getopt's own message, since the default branch prints the command line and the
    // usage itself.
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "crdpsvu:")) != -1) {
        switch (c) {
            case 'c': modes |= MODE_C; break;
            case 'r': modes |= MODE_RAW; break;
            case 'd': modes |= MODE_DELETE; break;
            case 's': modes |= MODE_REGISTER; break;
            case 'p': modes |= MODE_PARSE; break;
            case 'u':
                // Assigns where the other options add, so flags given before it are dropped: -c -u
                // stop leaves only the update mode.
                modes = MODE_UPDATE;
                action = strcmp(optarg, "stop") == 0 ? 1 : strcmp(optarg, "recycle") == 0 ? 2
                       : strcmp(optarg, "reconfig") == 0                                 ? 3
                                                                                         : -1;
                break;
            case 'v':
                brev::printVersion(kName);
                status_ = 0;
                done_ = true;
                return 0;
            default: {
                std::string line;
                for (int i = 0; i < argc; ++i) line += std::string(argv[i]) + " ";
                fprintf(stderr, "%s\n", line.c_str());
                usage();
                return 0;
            }
        }
    }
    return 0;
}

void Configurator::usage() {
    fprintf(stderr, "Usage: %s [-v] [-c] [-r] [-p] [-s] [-u <keyword>]\n", kName);
    fprintf(stderr, "This binary should only ever be invoked from a Brevane process. \n");
    status_ = 2;
    done_ = true;
}

// Must run after initialize(), whose mode bits it hands on, and before any mode, since each of
// them works through shm_.
void Configurator::config() {
    // Has to be in place before the configuration is read, so that the machines created on the way
    // are of the configurator's own kind.
    Machine::_allocFcn = &BvCfgMachine::allocateBvCfgMachine;
    shm_ = new BvConfigToShm(modes);
    Printer* p = new Printer(new PrinterToStderr(), D_ALWAYS);
    dprintf_set_printer(p);
    if (modes & MODE_RAW) initStdIO();
    // Set after initStdIO(), which creates out_; the stream exists only in raw mode.
    shm_->toParent = out_;
}

void Configurator::initStdIO() {
    inFd_ = new FileDesc(0);
    in_ = new BvStream(inFd_, false, 4096, 4096);
    in_->decode();
    // The version is set on both streams by hand: the other end is taken to speak this program's
    // own protocol version.
    in_->setPeerVersion(brev::kProtocolVersion);
    outFd_ = new FileDesc(1);
    out_ = new BvStream(outFd_, false, 4096, 4096);
    out_->encode();
    out_->setPeerVersion(brev::kProtocolVersion);
}

// A reader that closes its end then shows up as a failed write, and does not kill the process
// halfway through its work.
void Configurator::set_sigs() { signal(SIGPIPE, SIG_IGN); }

// Runs one mode: 0, or 8 once a BvError reached it (explained in the log).
template <class F>
static int modeStatus(F mode) {
    // Takes the error thrown as a pointer, which is freed here, or as an object. Exceptions of
    // other types pass through to the caller.
    try {
        mode();
        return 0;
    } catch (BvError* e) {
        e->explain(D_ALWAYS);
        delete e;
    } catch (BvError& e) {
        e.explain(D_ALWAYS);
    }
    return 8;
}

int Configurator::refreshShm() {
    return modeStatus([&] { shm_->read(); });
}

int Configurator::deleteShm() {
    int sets = 0, segments = 0;
    deregisterLocalHost(modes);
    int status = modeStatus([&] { shm_->deleteShm(0, &sets, &segments); });
    // One byte more than gethostname may fill, so the name ends in a zero even if it was cut
    // short.
    char host[257] = {0};
    gethostname(host, sizeof host - 1);
    // Printed after a failed run as well, with the counts reached up to then; the status tells the
    // two apart.
    printf("%s: %d Brevane configuration semaphores and %d Brevane shared memory segments have been removed from %s.\n",
           "bvctl", sets, segments, host);
    return status;
}

int Configurator::updateShm() {
    return modeStatus([&] { shm_->updateShm(action); });
}

int Configurator::run(int argc, char** argv) {
    // The program runs as root: an unprivileged copy ends here.
    if (geteuid() != 0 && seteuid(0) != 0) {
        fprintf(stderr, "The %s binary must be owned by root and have its set-user-id bit set.\n", kName);
        char text[512];
        snprintf(text, sizeof text, "%s owner must be root, and set-user-id bit set. Exiting.", argc > 0 ? argv[0] : kName);
        errorLog(0x7E329831u, __LINE__, text);
        return 1;
    }
    // Only root and the configured administrator may have it act; what they set in the
    // environment counts only for root.
    uid_t real = getuid();
    if (real != 0) {
        // Before the configuration is read, because that is where the administrator's name comes
        // from: a caller's own variables must not choose the file that decides about the caller.
        dropCallerEnvironment();
        string err;
        std::unique_ptr<BvMasterConfig> master = BvMasterConfig::read(err);
        struct passwd* pw = master ? getpwnam(master->userid().c_str()) : nullptr;
        // The real user id is compared, as the effective one is root by now. A configuration that
        // cannot be read or a name the system does not know gives a null pw and so a refusal.
        if (!pw || pw->pw_uid != real) {
            fprintf(stderr, "%s: Only root and the Brevane administrator may run this program.\n", kName);
            return 1;
        }
    }
    initialize(argc, argv);
    // After -v or a usage fault the program ends before config() sets anything up.
    if (done_) return status_;
    config();
    set_sigs();
    // Delete is tested first, so it wins if both bits are set; with neither, the configuration is
    // read into shared memory.
    if (modes & MODE_DELETE) return deleteShm();
    if (modes & MODE_UPDATE) return updateShm();
    return refreshShm();
}
