#include "daemon/BvNetProcess.h"

#include "wire/SslFileDesc.h"

#include "config/FailoverTimes.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/ShmConfigReader.h"
#include "daemon/LogControlCommands.h"
#include "daemon/MachineQueue.h"
#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/Log.h"
#include "core/Printer.h"
#include "core/UserCache.h"
#include "core/Version.h"
#include "model/Machine.h"
#include "wire/BvStream.h"
#include "wire/RequestCredential.h"
#include "wire/FileDesc.h"
#include "daemon/NetGlue.h"
#include "daemon/PeerCheck.h"
#include "daemon/SocketUtil.h"
#include "thread/Thread.h"
#include "thread/WorkerPool.h"
#include "daemon/DaemonWorkers.h"
#include "daemon/SenderRule.h"

const char MasterService[] = "MasterService";

namespace {
// Seconds an inbound connection may stay silent in the middle of a request, and leave an
// answer unread before its send fails: a peer that stops reading holds a handler (and what
// the handler holds) no longer than this.
constexpr int kInboundTimeoutSec = 60;
// The most of a request read before its handler runs (a larger one is read by its handler).
constexpr size_t kRequestReadAhead = 8u << 20;
constexpr int kDatagramMax = 65536;

std::mutex g_euidLock;
std::vector<uid_t> g_euidStack;
std::vector<std::pair<uid_t, gid_t>> g_euidEgidStack;

// The threads that serve inbound connections, one connection at a time each. A connection
// never waits for a busy one (the pool grows instead, up to its limit), so a silent peer holds
// only its own thread until the inbound timeout; idle threads are kept for the next
// connections. A connection that finds every thread of the limit busy is refused.
constexpr int kKeptConnectionThreads = 16;
constexpr int kIdleConnectionThreadSec = 30;
constexpr int kMaxConnectionThreads = 512;
// Connections of one peer (an address; a user on a Unix socket) that have not yet brought
// their first request: beyond this many, its further connections are refused, so that a peer
// that connects and stays silent cannot take the threads every other peer needs.
constexpr int kMaxWaitingPerPeer = 64;
// A refused connection is logged once per peer in this many seconds, with the number refused
// since the line before.
constexpr int kRefusalLogSec = 10;

WorkerPool& connectionPool() {
    // Never destroyed: its threads may serve until the process ends.
    static WorkerPool* pool =
        new WorkerPool("connection", kKeptConnectionThreads, kIdleConnectionThreadSec, kMaxConnectionThreads);
    return *pool;
}

// The connections of each peer that wait for their first request, and the refusals not
// logged yet.
class WaitingConnections {
public:
    // Takes a place for a new connection of `peer`; false when the peer has its most.
    bool enter(const std::string& peer) {
        std::lock_guard<std::mutex> g(lock_);
        int& n = waiting_[peer];
        if (n >= kMaxWaitingPerPeer) return false;
        ++n;
        return true;
    }
    void leave(const std::string& peer) {
        std::lock_guard<std::mutex> g(lock_);
        auto it = waiting_.find(peer);
        if (it == waiting_.end()) return;
        if (--it->second <= 0) waiting_.erase(it);
    }
    // Logs a refusal of `peer`'s connection on the listener unless one was logged for the peer
    // within kRefusalLogSec (it is then counted into the next line).
    void refused(const std::string& peer, const char* listener, const char* why) {
        int more = 0;
        {
            std::lock_guard<std::mutex> g(lock_);
            Refusals& r = refusals_[peer];
            time_t now = time(nullptr);
            if (r.logged != 0 && now - r.logged < kRefusalLogSec) {
                ++r.unlogged;
                return;
            }
            more = r.unlogged;
            r.logged = now;
            r.unlogged = 0;
            if (refusals_.size() > 4096) refusals_.clear();  // peers refused long ago
        }
        if (more > 0)
            dprintfx(D_ALWAYS, "%s: Connection from %s on %s refused: %s (%d more refused since the last line).\n",
                     dprintf_command(), peer.c_str(), listener, why, more);
        else
            dprintfx(D_ALWAYS, "%s: Connection from %s on %s refused: %s.\n", dprintf_command(), peer.c_str(),
                     listener, why);
    }

private:
    struct Refusals {
        time_t logged = 0;
        int unlogged = 0;
    };
    std::mutex lock_;
    std::map<std::string, int> waiting_;
    std::map<std::string, Refusals> refusals_;
};

WaitingConnections& waitingConnections() {
    static WaitingConnections* w = new WaitingConnections();
    return *w;
}

// The place of the connection this thread serves among its peer's waiting ones: given back
// once its first request is read, or when it ends without one.
thread_local std::string t_waitingPeer;
thread_local bool t_waiting = false;

void firstRequestRead() {
    if (!t_waiting) return;
    t_waiting = false;
    waitingConnections().leave(t_waitingPeer);
}

// Hands an accepted connection of `peer` to the pool, unless the peer has its most waiting
// or every thread is busy (the connection is then closed, and the refusal logged).
void serveAccepted(int cfd, const std::string& peer, ListenInfo* li, std::function<void()> serve) {
    WaitingConnections& w = waitingConnections();
    if (!w.enter(peer)) {
        ::close(cfd);
        w.refused(peer, li->identity().c_str(),
                  string::format("%d of its connections have sent no request yet", kMaxWaitingPerPeer).c_str());
        return;
    }
    int started = connectionPool().run([peer, serve = std::move(serve)] {
        t_waitingPeer = peer;
        t_waiting = true;
        serve();
        firstRequestRead();
    });
    if (started == 0) return;
    w.leave(peer);
    ::close(cfd);
    if (started == WorkerPool::kFull)
        w.refused(peer, li->identity().c_str(),
                  string::format("all %d connection threads are busy", kMaxConnectionThreads).c_str());
    // Otherwise no thread could be made, or the process is going down.
}

// The stream connections this process has accepted, over every listener.
std::atomic<unsigned long long>& acceptedConnections() {
    static std::atomic<unsigned long long> n{0};
    return n;
}

// What one connection left on its thread is not seen by the next one.
void clearRequestState() {
    brev::setRequestIdentity(brev::PeerIdentity());
    brev::setLastRequestRefused(0);
    brev::setLastRequestFailed(0);
    brev::setRequestThreads(Threads::Global);
    brev::setRequestCluster(std::string());
    brev::setRequestConnectionOrder(0);
}

// The workers of brev::runOnWorker: a few are kept for the next pieces, the others end
// after a while without work. No limit of the pool's own: a piece is refused only when the
// process cannot have another thread.
constexpr int kKeptWorkers = 8;
constexpr int kIdleWorkerSec = 30;

WorkerPool& workerPool() {
    // Never destroyed: a piece may still run while the process ends.
    static WorkerPool* pool = new WorkerPool("worker", kKeptWorkers, kIdleWorkerSec, 0);
    return *pool;
}

int g_sigPipe[2] = {-1, -1};
std::mutex g_sigLock;
bool g_sigThreadStarted = false;

void signalCatcher(int sig) {
    int saved = errno;
    unsigned char c = (unsigned char)sig;
    if (g_sigPipe[1] >= 0) {
        ssize_t n = write(g_sigPipe[1], &c, 1);
        (void)n;
    }
    errno = saved;
}

int ensureSignalPipe() {
    if (g_sigPipe[0] >= 0) return 0;
    if (pipe2(g_sigPipe, O_CLOEXEC) != 0) return -1;
    fcntl(g_sigPipe[1], F_SETFL, fcntl(g_sigPipe[1], F_GETFL) | O_NONBLOCK);
    return 0;
}

// Writes each `sig` into the signal pipe, read by the signal thread once it runs; called
// with g_sigLock held.
int catchIntoPipe(int sig) {
    if (ensureSignalPipe() != 0) return -1;
    struct sigaction sa {};
    sa.sa_handler = signalCatcher;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return sigaction(sig, &sa, nullptr);
}

// Switches the effective user id, through root when the current one is not root.
int switchEuid(uid_t uid) {
    if (geteuid() == uid) return 0;
    if (geteuid() != 0 && seteuid(0) != 0) return -1;
    if (uid == 0) return 0;
    return seteuid(uid);
}
}  // namespace

int brev::runOnWorker(std::function<void()> work) {
    return workerPool().run([work = std::move(work)] {
        clearRequestState();
        work();
        clearRequestState();
    });
}

int brev::idleWorkers() { return workerPool().idle(); }

int BvNetProcess::signalPipeFd() { return g_sigPipe[0]; }

static thread_local int t_signalThread = 0;
int BvNetProcess::onSignalThread() { return t_signalThread; }

static std::mutex g_trustLock;
static std::vector<long> g_trusted;

void BvNetProcess::addTrustedUid(uid_t uid) {
    std::lock_guard<std::mutex> g(g_trustLock);
    g_trusted.push_back((long)uid);
}

// The administrator of the system (BrevUserid of the master configuration file), -1 when
// unknown.
static long administratorUid() {
    BvCluster* c = BvConfig::this_cluster;
    if (!c || !c->masterConfig()) return -1;
    string user = c->masterConfig()->userid();
    if (user.empty()) return -1;
    brev::UserEntry e;
    if (!brev::userByName(user.c_str(), e)) return -1;
    return (long)e.uid;
}

int BvNetProcess::isTrustedUid(long uid) {
    if (!brev::isId(uid)) return 0;
    if (uid == 0 || uid == (long)geteuid() || uid == (long)getuid()) return 1;
    {
        std::lock_guard<std::mutex> g(g_trustLock);
        for (long u : g_trusted)
            if (u == uid) return 1;
    }
    return uid == administratorUid() ? 1 : 0;
}

// ---- NetProcess ----------------------------------------------------------------------

NetProcess::NetProcess(int arg) : arg_(arg) {}
NetProcess::~NetProcess() = default;

int NetProcess::setEuid(uid_t uid) {
    std::lock_guard<std::mutex> g(g_euidLock);
    uid_t prev = geteuid();
    if (switchEuid(uid) != 0) {
        int e = errno;
        switchEuid(prev);
        errno = e;
        return -1;
    }
    g_euidStack.push_back(prev);
    return 0;
}

int NetProcess::unsetEuid() {
    std::lock_guard<std::mutex> g(g_euidLock);
    if (g_euidStack.empty()) return 0;
    uid_t prev = g_euidStack.back();
    g_euidStack.pop_back();
    return switchEuid(prev);
}

int NetProcess::setEuidEgid(uid_t uid, gid_t gid) {
    std::lock_guard<std::mutex> g(g_euidLock);
    uid_t prevU = geteuid();
    gid_t prevG = getegid();
    if (switchEuid(0) != 0 || setegid(gid) != 0 || switchEuid(uid) != 0) {
        int e = errno;
        switchEuid(0);
        setegid(prevG);
        switchEuid(prevU);
        errno = e;
        return -1;
    }
    g_euidEgidStack.emplace_back(prevU, prevG);
    return 0;
}

int NetProcess::unsetEuidEgid() {
    std::lock_guard<std::mutex> g(g_euidLock);
    if (g_euidEgidStack.empty()) return 0;
    auto prev = g_euidEgidStack.back();
    g_euidEgidStack.pop_back();
    if (switchEuid(0) != 0) return -1;
    if (setegid(prev.second) != 0) return -1;
    return switchEuid(prev.first);
}

int NetProcess::openStreamSocket(InetListenInfo& li) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)li.port);
    sa.sin_addr.s_addr = htonl(li.loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    if (!li.address.empty() && inet_pton(AF_INET, li.address.c_str(), &sa.sin_addr) != 1) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    if (li.port < 0 || li.port > 65535 || bind(fd, (sockaddr*)&sa, sizeof sa) != 0 ||
        ::listen(fd, 128) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    socklen_t len = sizeof sa;
    if (getsockname(fd, (sockaddr*)&sa, &len) == 0) li.port = ntohs(sa.sin_port);
    li.identityText = string();
    li.setFd(fd);
    return 0;
}

int NetProcess::openDgramSocket(InetListenInfo& li) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)li.port);
    sa.sin_addr.s_addr = htonl(li.loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    if (!li.address.empty() && inet_pton(AF_INET, li.address.c_str(), &sa.sin_addr) != 1) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    // Each datagram comes with the address it was sent to: the machine its credential must
    // name (dgramListener).
    if (li.port < 0 || li.port > 65535 || bind(fd, (sockaddr*)&sa, sizeof sa) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    socklen_t len = sizeof sa;
    if (getsockname(fd, (sockaddr*)&sa, &len) == 0) li.port = ntohs(sa.sin_port);
    li.dgram = 1;
    li.identityText = string();
    li.setFd(fd);
    return 0;
}

int NetProcess::openUnixSocket(UnixListenInfo& li) {
    static std::mutex umaskLock;
    sockaddr_un sa{};
    socklen_t salen = 0;
    if (li.path.empty() || FileDesc::unixAddress(li.path.c_str(), &sa, &salen) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // A stale socket of an earlier run is removed; any other kind of file is left alone.
    struct stat st;
    if (lstat(li.path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST;
            return -1;
        }
        unlink(li.path.c_str());
    }
    int fd = socket(AF_UNIX, (li.dgram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int mode = li.mode >= 0 ? li.mode : (li.dgram ? 0600 : 0666);
    int rc;
    {
        std::lock_guard<std::mutex> g(umaskLock);
        mode_t old = umask((mode_t)(~mode & 0777));
        rc = bind(fd, (sockaddr*)&sa, salen);
        umask(old);
    }
    // Each datagram comes with its sender's credentials (receiveLocalDatagram).
    if (rc == 0 && li.dgram) {
        int on = 1;
        rc = setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    }
    if (rc != 0 || (!li.dgram && ::listen(fd, 128) != 0)) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    li.created = 1;
    if (li.owner_uid != (uid_t)-1 || li.owner_gid != (gid_t)-1) {
        if (lchown(li.path.c_str(), li.owner_uid, li.owner_gid) != 0) {
            int e = errno;
            dprintfx(D_ALWAYS, "%s: Cannot give %s to user %d group %d. errno = %d [%s]\n",
                     dprintf_command(), li.path.c_str(), (int)li.owner_uid, (int)li.owner_gid, e,
                     strerror(e));
        }
    }
    li.identityText = string();
    li.setFd(fd);
    return 0;
}

// ---- BvNetProcess --------------------------------------------------------------------

BvNetProcess* BvNetProcess::theBvNetProcess = nullptr;

BvNetProcess::BvNetProcess(int arg) : NetProcess(arg) {
    theBvNetProcess = this;
    BvMCluster::setClusterLink(this);
}

BvNetProcess::~BvNetProcess() {
    stopMasterWatch();
    if (theBvNetProcess == this) theBvNetProcess = nullptr;
    if (BvMCluster::clusterLink() == this) BvMCluster::setClusterLink(nullptr);
    // The queues end their own lives once their holders let go.
    if (cmQueue_) cmQueue_->rel_ref(__PRETTY_FUNCTION__);
    if (resdQueue_) resdQueue_->rel_ref(__PRETTY_FUNCTION__);
    if (regmgrQueue_) regmgrQueue_->rel_ref(__PRETTY_FUNCTION__);
    for (auto& [k, q] : clusterQueues_) {
        q->watchAnswers(nullptr);  // the process is going: no more reports to it
        q->rel_ref(__PRETTY_FUNCTION__);
    }
    clusterQueues_.clear();
}

int BvNetProcess::main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    // A full log that cannot be saved is reported to the master of this machine, from a
    // thread of its own (the printer calls back under its lock).
    Printer::setSaveFailureHook([this] {
        std::thread([this] {
            dprintfx(D_ALWAYS, "%s: A full log cannot be saved; saving of log files is off.\n", dprintf_command());
            int origin = transactionOrigin();
            auto* m = origin ? dynamic_cast<BvMachine*>(localMachine()) : nullptr;
            if (m) queueStreamMaster(m, new DisableSavelogOut(origin));
        }).detach();
    });
    if (const char* mp = getenv(kMasterPidVariable)) {
        char* end = nullptr;
        long pid = strtol(mp, &end, 10);
        if (end && *end == '\0' && pid > 1) masterPid_ = (pid_t)pid;
        unsetenv(kMasterPidVariable);
    }
    if (argc > 0 && argv && argv[0]) {
        programName_ = string(argv[0]);
        int slash = programName_.rfind('/');
        programBase_ = slash >= 0 ? programName_.substr(slash + 1) : programName_;
    }
    initialize(argc, argv);
    if (stopped()) return exitCode_;
    // A SIGTERM that comes while the configuration is read and the directories are made
    // waits in the signal pipe and stops the daemon on its own path once set_sigs has run,
    // instead of killing it half set up.
    {
        std::lock_guard<std::mutex> g(g_sigLock);
        catchIntoPipe(SIGTERM);
    }
    config();
    init_printer(0);
    // The signals are taken before anything else is waited for: a stop asked for while the
    // credential service is checked ends the daemon on its own path.
    set_sigs();
    startMasterWatch();
    if (!credentialServiceAnswers()) {
        stopMasterWatch();
        return 1;
    }
    startThreads();
    listen();
    stopMasterWatch();
    return exitCode_;
}

void BvNetProcess::masterGone() {
    dprintfx(D_ALWAYS, "%s has been orphaned: its master (process %d) is gone. It shuts down.\n", myName(),
             (int)masterPid_);
    kill(getpid(), SIGTERM);
}

// The parent is looked at from the start: a master that died while this daemon was still
// starting is noticed at the first look.
void BvNetProcess::startMasterWatch() {
    if (masterPid_ <= 1 || masterWatch_.joinable()) return;
    masterWatch_ = std::thread([this] {
        std::unique_lock<std::mutex> lk(mu_);
        while (!masterWatchStop_) {
            if (getppid() != masterPid_) {
                lk.unlock();
                masterGone();
                return;
            }
            cv_.wait_for(lk, std::chrono::seconds(1), [this] { return masterWatchStop_; });
        }
    });
}

void BvNetProcess::stopMasterWatch() {
    if (!masterWatch_.joinable()) return;
    {
        std::lock_guard<std::mutex> g(mu_);
        masterWatchStop_ = true;
    }
    cv_.notify_all();
    if (masterWatch_.get_id() == std::this_thread::get_id())
        masterWatch_.detach();
    else
        masterWatch_.join();
}

int BvNetProcess::credentialServiceAnswers() {
    if (credentialServiceChecked_) return 1;
    // Every request this daemon sends proves its sender: without the credential service it
    // can serve nobody.
    std::string error;
    if (!brev::credentialServiceReady(error)) {
        std::string sock = brev::credentialSocket();
        dprintfx(D_ALWAYS, "%s: Cannot reach the credential service at %s: %s. Exiting.\n", myName(),
                 sock.empty() ? "its default socket" : sock.c_str(), error.c_str());
        fprintf(stderr, "%s: Cannot reach the credential service at %s: %s.\n",
                programBase_.empty() ? myName() : programBase_.c_str(), sock.empty() ? "its default socket" : sock.c_str(),
                error.c_str());
        return 0;
    }
    credentialServiceChecked_ = true;
    return 1;
}

int BvNetProcess::initialize(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (strcmp(a, "-f") == 0) {
            foreground = 1;
        } else if (strcmp(a, "-c") == 0 && i + 1 < argc) {
            commDir_ = string(argv[++i]);
        } else if (strcmp(a, "-C") == 0 && i + 1 < argc) {
            coreDirectory = string(argv[++i]);
        } else if (strcmp(a, "-v") == 0) {
            brev::printVersion(programBase_.empty() ? myName() : programBase_.c_str());
            ::exit(0);
        } else {
            usage();
            return -1;
        }
    }
    return 0;
}

void BvNetProcess::usage() {
    fprintf(stderr, "Usage: %s [-f] [-c <directory>] [-C <value>] [-v]\n",
            programBase_.empty() ? "daemon" : programBase_.c_str());
    ::exit(1);
}

void BvNetProcess::config() { init_params(); }

void BvNetProcess::init_printer(int) {
    string name;
    form_logfilename(name);
    if (name.empty()) return;
    Printer* p = Printer::defPrinter();
    if (!p) {
        p = new Printer(nullptr, dprintf_get_mask());
        dprintf_set_printer(p);
    }
    if (p->openLog(name.c_str(), get_max_log_size(), get_trunc_on_open()) != 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "%s: Cannot open the log file %s. errno = %d [%s]\n", dprintf_command(),
                 name.c_str(), e, strerror(e));
    }
    if (BvCluster* c = BvConfig::this_cluster) p->setSaveDirectory(c->savelogsDir(c->localMachine()).c_str());
    brev::ShmConfigReader::noteSource();
}

void BvNetProcess::set_sigs() {
    registerSignal(SIGHUP);
    registerSignal(SIGINT);
    registerSignal(SIGQUIT);
    registerSignal(SIGTERM);
    signal(SIGPIPE, SIG_IGN);
}

void BvNetProcess::listen() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return stopped_.load() != 0; });
}

void BvNetProcess::stop(int code) {
    std::lock_guard<std::mutex> g(mu_);
    exitCode_ = code;
    stopped_ = 1;
    cv_.notify_all();
}

// The process ends here, on the calling thread: the main thread is not woken first, or it
// would return from main and run the static destructors while this thread still flushes
// and other threads still run (the process then died of a signal after its last log line).
void BvNetProcess::exit(int code) {
    dprintfx(D_ALWAYS, "%s: exiting with code %d.\n", dprintf_command(), code);
    shutdown();
    if (Printer* p = Printer::defPrinter()) p->writeHeldNow();
    fflush(nullptr);
    _exit(code);
}

string& BvNetProcess::commDirectory() {
    if (commDir_.empty() && BvConfig::this_cluster) commDir_ = BvConfig::this_cluster->commDir();
    return commDir_;
}

// ---- listeners -----------------------------------------------------------------------

int BvNetProcess::startStreamConnectionThread() {
    if (mainStream_.fd() < 0) {
        mainStream_.port = netprocessStreamPort();
        mainStream_.service = string(netprocessService());
    }
    return startStreamConnectionThread(&mainStream_);
}

int BvNetProcess::startStreamConnectionThread(InetListenInfo* li) {
    if (!li) return -1;
    // The socket is opened here, before its thread runs, so that the port takes connections
    // as soon as this returns: an answer to what the daemon sends next (a restarted execution
    // daemon asks a rebuilt step's children for their statuses at once) finds it open. A
    // failure is left to the thread, which tries again and reports it as it always did.
    if (li->fd() < 0) openStreamSocket(*li);
    return Thread::startFn([this, li] { streamListener(li); }, "stream listener") < 0 ? -1 : 0;
}

int BvNetProcess::startDgramConnectionThread() {
    mainDgram_.port = netprocessDgramPort();
    mainDgram_.dgram = 1;
    return startDgramConnectionThread(&mainDgram_);
}

int BvNetProcess::startDgramConnectionThread(InetListenInfo* li) {
    if (!li) return -1;
    return Thread::startFn([this, li] { dgramListener(li); }, "datagram listener") < 0 ? -1 : 0;
}

int BvNetProcess::startUnixConnectionThread() {
    const char* p = netprocessUnixPath();
    if (!p || !*p) return -1;
    mainUnix_.path = string(p);
    return startUnixConnectionThread(&mainUnix_);
}

int BvNetProcess::startUnixConnectionThread(UnixListenInfo* li) {
    if (!li) return -1;
    return Thread::startFn([this, li] { unixListener(li); }, "unix listener") < 0 ? -1 : 0;
}

int BvNetProcess::startUnixDgramConnectThread() {
    const char* p = netprocessUnixDgramPath();
    if (!p || !*p) return -1;
    mainUnixDgram_.path = string(p);
    mainUnixDgram_.dgram = 1;
    return startUnixDgramConnectThread(&mainUnixDgram_);
}

int BvNetProcess::startUnixDgramConnectThread(UnixListenInfo* li) {
    if (!li) return -1;
    li->dgram = 1;
    return Thread::startFn([this, li] { unixDgramListener(li); }, "unix datagram listener") < 0
               ? -1
               : 0;
}

int BvNetProcess::enableUnixConnection(UnixListenInfo& li) {
    if (li.fd() < 0 && openUnixSocket(li) != 0) return 0;
    if (li.dgram)
        startUnixDgramConnectThread(&li);
    else
        startUnixConnectionThread(&li);
    return 1;
}

int BvNetProcess::enableUnixConnection() {
    const char* p = netprocessUnixPath();
    if (!p || !*p) return 0;
    mainUnix_.path = string(p);
    return enableUnixConnection(mainUnix_);
}

int BvNetProcess::enableStreamConnection(InetListenInfo* li) {
    if (!li) return -1;
    if (li->fd() < 0 && openStreamSocket(*li) != 0) return -1;
    startStreamConnectionThread(li);
    return li->port;
}

static void logOpenFailure(ListenInfo* li, int e) {
    dprintfx(D_ALWAYS, "%s: Cannot open listen socket on %s. errno = %d [%s]\n", dprintf_command(),
             li->identity().c_str(), e, strerror(e));
}

namespace {
constexpr int kListenRetrySeconds = 5;
constexpr int kListenRetriesPerLogLine = 12;  // a line a minute while the endpoint stays taken
}  // namespace

bool BvNetProcess::openListener(ListenInfo* li, const std::function<int()>& open) {
    if (li->fd() >= 0) {
        handleOpenReturn(0);
        return true;
    }
    int rc = open();
    if (rc != 0) logOpenFailure(li, errno);
    handleOpenReturn(rc);
    for (int tries = 1; rc != 0; ++tries) {
        {
            std::unique_lock<std::mutex> lk(mu_);
            if (cv_.wait_for(lk, std::chrono::seconds(kListenRetrySeconds), [this] { return stopped_.load() != 0; }))
                return false;
        }
        rc = open();
        if (rc == 0)
            dprintfx(D_ALWAYS, "%s: The listen socket on %s is open after %d attempts.\n", dprintf_command(),
                     li->identity().c_str(), tries + 1);
        else if (tries % kListenRetriesPerLogLine == 0)
            logOpenFailure(li, errno);
    }
    return true;
}

int BvNetProcess::claimStreamPort() {
    if (mainStream_.fd() >= 0) return 0;
    mainStream_.port = netprocessStreamPort();
    mainStream_.service = string(netprocessService());
    if (openStreamSocket(mainStream_) == 0) return 0;
    int e = errno ? errno : EINVAL;
    logOpenFailure(&mainStream_, e);
    return e;
}

int BvNetProcess::claimStreamPortOrEnd(const char* program, const char* daemon) {
    int e = claimStreamPort();
    if (e != EADDRINUSE) return e;
    const std::string text = "The stream port " + std::to_string(mainStream_.port) +
                             " is in use by another process. The " + daemon + " does not start.";
    dprintfx(D_ALWAYS, "%s: %s\n", program, text.c_str());
    std::fprintf(stderr, "%s: %s\n", program, text.c_str());
    exit(1);
    return e;
}

void BvNetProcess::acceptLoop(InetListenInfo* li, const char* what, const ConnectionService& serve) {
    if (!openListener(li, [this, li] { return openStreamSocket(*li); })) return;
    dprintfx(li->kindFlag == 4 ? D_ALWAYS : D_THREAD, "%s: listening %son %s\n", dprintf_command(), what,
             li->identity().c_str());
    for (;;) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        int cfd = accept4(li->fd(), (sockaddr*)&addr, &len, SOCK_CLOEXEC);
        if (cfd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                usleep(100000);
                continue;
            }
            break;  // the socket was closed
        }
        if (stopped()) {
            ::close(cfd);
            break;
        }
        brev::setNoDelay(cfd);
        // Numbered here, in the order the connections were accepted, not when a thread
        // takes them up.
        const unsigned long long order = ++acceptedConnections();
        serveAccepted(cfd, PeerCheck::addressText((const sockaddr*)&addr, len).str(), li,
                      [this, cfd, addr, len, li, serve, order] {
                          brev::setRequestConnectionOrder(order);
                          serve(cfd, addr, len, li);
                          clearRequestState();
                      });
    }
}

void BvNetProcess::streamListener(InetListenInfo* li) {
    acceptLoop(li, "", [this](int cfd, const sockaddr_storage& addr, socklen_t len, InetListenInfo* li) {
        int refused = 0;
        Machine* peer = peerMachine((const sockaddr*)&addr, len, &refused);
        if (refused) {
            string other = PeerCheck::remoteClusterOf((const sockaddr*)&addr, len);
            if (!other.empty())
                dprintfx(D_ALWAYS,
                         "%s: Connection from %s on %s refused: a gateway of cluster %s, which must connect "
                         "over TLS.\n",
                         dprintf_command(), PeerCheck::addressText((const sockaddr*)&addr, len).c_str(),
                         li->identity().c_str(), other.c_str());
            else
                dprintfx(D_ALWAYS, "%s: Connection from %s on %s refused: not a machine of this cluster.\n",
                         dprintf_command(), PeerCheck::addressText((const sockaddr*)&addr, len).c_str(),
                         li->identity().c_str());
            ::close(cfd);
            return;
        }
        FileDesc* f = new FileDesc(cfd);
        f->setReadTimeout(kInboundTimeoutSec);
        f->setWriteTimeout(kInboundTimeoutSec);
        serveStreamConnection(f, peer, li);
    });
}

int BvNetProcess::startSslConnectionThread(InetListenInfo* li) {
    if (!li || !ssl_) return -1;
    li->kindFlag = 4;
    return Thread::startFn([this, li] { sslListener(li); }, "ssl listener") < 0 ? -1 : 0;
}

void BvNetProcess::sslListener(InetListenInfo* li) {
    acceptLoop(li, "for other clusters ",
               [this](int cfd, const sockaddr_storage& addr, socklen_t len, InetListenInfo* li) {
                   serveSslConnection(cfd, addr, len, li);
               });
}

void BvNetProcess::serveSslConnection(int cfd, const sockaddr_storage& addr, socklen_t len, InetListenInfo* li) {
    string from = PeerCheck::addressText((const sockaddr*)&addr, len);
    auto refuse = [&](const std::string& why) {
        dprintfx(D_ALWAYS, "%s: Connection from %s on %s refused: %s.\n", dprintf_command(), from.c_str(),
                 li->identity().c_str(), why.c_str());
        ::close(cfd);
    };
    BvCluster* cfg = BvConfig::this_cluster;
    if (!ssl_ || !cfg || !cfg->multiclusterOn()) return refuse("multicluster processing is off");
    // The address tells which cluster's gateway the peer is; the certificate must agree.
    in_addr a4{};
    if (!PeerCheck::ipv4Of((const sockaddr*)&addr, len, a4)) return refuse("not a gateway of another cluster");
    BvMCluster* cluster = nullptr;
    const BvGateway* gw = cfg->remoteGatewayByAddress(a4, &cluster);
    if (!gw || !cluster) return refuse("not a gateway of another cluster");
    auto* f = new SslFileDesc(cfd);
    std::string error;
    if (ssl_->startServer(*f, kInboundTimeoutSec, error) != 0) {
        dprintfx(D_ALWAYS, "%s: Connection from %s (%s of cluster %s) on %s refused: %s.\n", dprintf_command(),
                 from.c_str(), gw->name.c_str(), cluster->name().c_str(), li->identity().c_str(), error.c_str());
        delete f;
        return;
    }
    if (f->peerCluster() != cluster->name().str()) {
        dprintfx(D_ALWAYS,
                 "%s: Connection from %s on %s refused: its certificate is that of cluster %s, but the address is "
                 "%s of cluster %s.\n",
                 dprintf_command(), from.c_str(), li->identity().c_str(), f->peerCluster().c_str(), gw->name.c_str(),
                 cluster->name().c_str());
        delete f;
        return;
    }
    dprintfx(D_SECURITY, "%s: TLS connection from %s (%s of cluster %s)%s.\n", dprintf_command(), from.c_str(),
             gw->name.c_str(), cluster->name().c_str(), f->resumed() ? ", session resumed" : "");
    f->setReadTimeout(kInboundTimeoutSec);
    brev::setRequestCluster(cluster->name().str());
    serveStreamConnection(f, brev::machineByName(gw->name), li);
}

void BvNetProcess::unixListener(UnixListenInfo* li) {
    if (!openListener(li, [this, li] { return openUnixSocket(*li); })) return;
    for (;;) {
        int cfd = accept4(li->fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                usleep(100000);
                continue;
            }
            break;
        }
        if (stopped()) {
            ::close(cfd);
            break;
        }
        long uid = brev::peerUid(cfd);
        serveAccepted(cfd, string::format("user %ld", uid).str(), li, [this, cfd, li, uid] {
            if (!isTrustedUid(uid) &&
                (li->owner_uid == (uid_t)-1 || uid != (long)li->owner_uid)) {
                dprintfx(D_ALWAYS, "%s: Connection from user %ld on %s refused.\n", dprintf_command(),
                         uid, li->identity().c_str());
                ::close(cfd);
                return;
            }
            FileDesc* f = new FileDesc(cfd);
            f->setReadTimeout(kInboundTimeoutSec);
            f->setWriteTimeout(kInboundTimeoutSec);
            serveStreamConnection(f, localMachine(), li);
            clearRequestState();
        });
    }
}

void BvNetProcess::dgramListener(InetListenInfo* li) {
    if (!openListener(li, [this, li] { return openDgramSocket(*li); })) return;
    std::vector<char> buf(kDatagramMax);
    for (;;) {
        sockaddr_storage addr{};
        iovec iov{buf.data(), buf.size()};
        union {
            cmsghdr align;
            char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
        } control{};
        msghdr msg{};
        msg.msg_name = &addr;
        msg.msg_namelen = sizeof addr;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.bytes;
        msg.msg_controllen = sizeof control.bytes;
        ssize_t n = recvmsg(li->fd(), &msg, MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (stopped()) break;
        socklen_t len = msg.msg_namelen;
        // The address the datagram was sent to.
        std::string receiver;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
                in_pktinfo pi;
                memcpy(&pi, CMSG_DATA(c), sizeof pi);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_addr = pi.ipi_addr;
                receiver = brev::receiverBinding((const sockaddr*)&to, sizeof to);
            }
        }
        int refused = 0;
        Machine* peer = peerMachine((const sockaddr*)&addr, len, &refused);
        if (refused) {
            dprintfx(D_ALWAYS, "%s: Datagram from %s on %s refused: not a machine of this cluster.\n",
                     dprintf_command(), PeerCheck::addressText((const sockaddr*)&addr, len).c_str(),
                     li->identity().c_str());
            continue;
        }
        serveDatagram(buf.data(), (int)n, peer, li, nullptr, receiver);
    }
}

void BvNetProcess::unixDgramListener(UnixListenInfo* li) {
    if (!openListener(li, [this, li] { return openUnixSocket(*li); })) return;
    std::vector<char> buf(kDatagramMax);
    for (;;) {
        brev::PeerIdentity sender;
        ssize_t n = receiveLocalDatagram(li->fd(), buf.data(), buf.size(), 0, sender);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (stopped()) break;
        serveDatagram(buf.data(), (int)n, localMachine(), li, &sender);
    }
}

ssize_t BvNetProcess::receiveLocalDatagram(int fd, char* buf, size_t len, int flags, brev::PeerIdentity& sender) {
    sender = brev::PeerIdentity();
    iovec iov{buf, len};
    union {
        cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(ucred))];
    } control{};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof control.bytes;
    ssize_t n = recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
    if (n < 0) return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            ucred uc;
            memcpy(&uc, CMSG_DATA(c), sizeof uc);
            sender = brev::identityOfUid(uc.uid, uc.gid);
        }
    }
    return n;
}

// ---- serving requests ----------------------------------------------------------------

static int readHeaderLogged(BvStream& s, bool first, const char* from) {
    if (s.routeHeader()) return 1;
    if (!first) {
        // The peer hung up between requests without an end-of-batch marker.
        dprintfx(D_XDR, "%s: connection from %s ended.\n", dprintf_command(), from);
        return 0;
    }
    dprintfx(D_ALWAYS, "%s: Cannot read a transaction header from %s; connection closed.\n",
             dprintf_command(), from);
    return 0;
}

void BvNetProcess::serveStreamConnection(FileDesc* fd, Machine* peer, ListenInfo* li) {
    // The handlers reach the daemon through the process that serves them.
    void* arg = this;
    static std::atomic<int> connections{0};
    if (!fd) return;
    int conn = ++connections;
    string from = peer ? peer->name() : string("(unknown)");
    const bool tls = dynamic_cast<SslFileDesc*>(fd) != nullptr;
    // A peer that connects and leaves without a byte (or stays silent) is no fault. (A TLS
    // peer has spoken already: its handshake.)
    if (!tls) {
        pollfd p{fd->fd(), POLLIN, 0};
        int r;
        do {
            r = poll(&p, 1, kInboundTimeoutSec * 1000);
        } while (r < 0 && errno == EINTR);
        char c;
        ssize_t n = -1;
        if (r > 0) {
            do {
                n = recv(fd->fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
            } while (n < 0 && errno == EINTR);
        }
        if (n <= 0) {
            delete fd;
            return;
        }
    }
    BvStream s(fd, true, kAnswerBufferSize, kRequestBufferSize);
    // Who is on the other end: the credential of the first request between machines, the
    // peer credentials of a Unix-domain connection.
    brev::PeerIdentity who;
    bool unixPeer = dynamic_cast<UnixListenInfo*>(li) != nullptr;
    if (unixPeer) {
        ucred uc{};
        socklen_t ul = sizeof uc;
        if (getsockopt(fd->fd(), SOL_SOCKET, SO_PEERCRED, &uc, &ul) == 0) who = brev::identityOfUid(uc.uid, uc.gid);
    }
    s.setCredentialed(!unixPeer);
    bool first = true;
    for (;;) {
        // A handler that has moved past its request's record itself leaves the input at the
        // next request: skipping once more would pass over that request unread.
        bool atNext = s.atRecordStart();
        s.decode();
        if (!first && !atNext && !s.skiprecord()) break;
        if (!readHeaderLogged(s, first, from.c_str())) break;
        // The peer is no longer one that connects and stays silent.
        if (first) firstRequestRead();
        if (first && tls) {
            // The certificate the TLS listener checked stands for the sender; a header
            // credential has no place here.
            if (!s.credential().empty()) {
                dprintfx(D_ALWAYS, "%s: Request from %s refused: a credential over a connection between clusters.\n",
                         dprintf_command(), from.c_str());
                break;
            }
            who.known = true;
        } else if (first && !unixPeer) {
            std::string reason;
            if (!brev::checkCredential(s.credential(), s.routeWord(), brev::receiverOfAcceptedConnection(fd->fd()),
                                       who, reason)) {
                sockaddr_storage a{};
                socklen_t al = sizeof a;
                getpeername(fd->fd(), (sockaddr*)&a, &al);
                dprintfx(D_ALWAYS, "%s: Request from %s (%s) refused: %s.\n", dprintf_command(),
                         PeerCheck::addressText((const sockaddr*)&a, al).c_str(), from.c_str(), reason.c_str());
                break;
            }
        }
        brev::setRequestIdentity(who);
        first = false;
        unsigned word = s.routeWord();
        int number = routeNumber(word);
        if (number == transNumber(Trans::EndOfTransmission)) {
            dprintfx(D_TRANSACTION, "%s: end of batch from %s on connection %d\n",
                     dprintf_command(), from.c_str(), conn);
            break;
        }
        brev::setMachineVersion(peer, s.peerVersion());
        const CommandEntry* e = commands_.lookup(number);
        if (!e) {
            dprintfx(D_ALWAYS, "%s: Unknown transaction number %d (route word 0x%08x) from %s refused.\n",
                     dprintf_command(), number, word, from.c_str());
            break;
        }
        dprintfx(D_TRANSACTION, "%s: transaction %d (%s) from %s on connection %d\n",
                 dprintf_command(), number, e->name.c_str(), from.c_str(), conn);
        if (!admit(*e, number, peer, li, from)) break;
        // A handler that takes the process's thread control reads a request that has come
        // whole: a peer that sends part of its request and stops holds only this connection,
        // not every handler of the process until the read times out.
        if (e->threads != Threads::Own && !s.readRecordAhead(kRequestReadAhead)) {
            dprintfx(D_ALWAYS, "%s: The request of transaction %d (%s) from %s did not come whole; connection closed.\n",
                     dprintf_command(), number, e->name.c_str(), from.c_str());
            break;
        }
        // Nor does one whose connection still holds the earlier answers that its peer has not
        // read: its answer would find no room, and wait for it holding the control.
        if (e->threads != Threads::Own && !fd->waitForRoom(kInboundTimeoutSec)) {
            dprintfx(D_ALWAYS,
                     "%s: The answers to earlier requests from %s on connection %d are not read; transaction %d "
                     "(%s) is not served and the connection is closed.\n",
                     dprintf_command(), from.c_str(), conn, number, e->name.c_str());
            break;
        }
        int rc = 0;
        try {
            brev::setRequestThreads(e->threads);
            // A driver of its own that returns 0 has failed unless it says otherwise.
            brev::setLastRequestFailed(1);
            rc = e->driver(s, peer, arg);
        } catch (...) {
            // A handler must not take the daemon down with it.
            Thread::loseControl();
            dprintfx(D_ALWAYS, "%s: Transaction %d (%s) from %s raised an exception; connection closed.\n",
                     dprintf_command(), number, e->name.c_str(), from.c_str());
            break;
        }
        if (rc == 0) {
            if (!brev::lastRequestFailed())
                // The handler did its work and the connection went with it (handed on to
                // another process, or ended by the peer).
                dprintfx(D_TRANSACTION, "%s: Transaction %d (%s) from %s done; the connection is no longer ours.\n",
                         dprintf_command(), number, e->name.c_str(), from.c_str());
            else
                dprintfx(D_ALWAYS, "%s: Transaction %d (%s) from %s failed; connection closed.\n",
                         dprintf_command(), number, e->name.c_str(), from.c_str());
            break;
        }
        if (brev::lastRequestRefused()) break;
    }
}

void BvNetProcess::serveDatagram(const char* buf, int len, Machine* peer, ListenInfo* li,
                                 const brev::PeerIdentity* local, const std::string& receiver) {
    // The handlers reach the daemon through the process that serves them.
    void* arg = this;
    string from = peer ? peer->name() : string("(unknown)");
    datum d;
    d.dptr = const_cast<char*>(buf);
    d.dsize = len;
    BvStream s(&d, XDR_DECODE);
    bool unixPeer = dynamic_cast<UnixListenInfo*>(li) != nullptr;
    s.setCredentialed(!unixPeer, true);
    if (len < 8 || !s.routeHeader()) {
        dprintfx(D_ALWAYS, "%s: Malformed datagram (%d bytes) from %s refused.\n", dprintf_command(), len,
                 from.c_str());
        return;
    }
    unsigned word = s.routeWord();
    int number = routeNumber(word);
    if (number == transNumber(Trans::EndOfTransmission)) return;
    // Each datagram proves its sender: by its credential, or on a Unix socket by the
    // credentials the kernel passed with it.
    brev::PeerIdentity who;
    if (unixPeer) {
        if (local) who = *local;
    } else {
        std::string reason;
        if (!brev::checkCredential(s.credential(), word, receiver, who, reason)) {
            dprintfx(D_ALWAYS, "%s: Datagram from %s refused: %s.\n", dprintf_command(), from.c_str(), reason.c_str());
            return;
        }
    }
    brev::setRequestIdentity(who);
    const CommandEntry* e = commands_.lookup(number);
    if (!e) {
        dprintfx(D_ALWAYS, "%s: Unknown transaction number %d (route word 0x%08x) from %s refused.\n",
                 dprintf_command(), number, word, from.c_str());
        return;
    }
    brev::setMachineVersion(peer, s.peerVersion());
    if (!admit(*e, number, peer, li, from)) return;
    try {
        brev::setRequestThreads(e->threads);
        e->driver(s, peer, arg);
    } catch (...) {
        Thread::loseControl();
        dprintfx(D_ALWAYS, "%s: Transaction %d (%s) from %s raised an exception.\n", dprintf_command(),
                 number, e->name.c_str(), from.c_str());
        return;
    }
    if (brev::lastRequestFailed())
        dprintfx(D_ALWAYS, "%s: Transaction %d (%s) from %s failed (datagram of %d bytes).\n",
                 dprintf_command(), number, e->name.c_str(), from.c_str(), len);
}

int BvNetProcess::admit(const CommandEntry& e, int number, Machine* peer, ListenInfo* li, const string& from) {
    if (senderMatches(e.who, peer, li)) return 1;
    dprintfx(D_ALWAYS, "%s: Transaction %d (%s) from %s refused: only %s may send it.\n", dprintf_command(), number,
             e.name.c_str(), from.c_str(), senderRuleText(e.who));
    return 0;
}

string BvNetProcess::thisMachineName() { return PeerCheck::instance().localName(); }

std::vector<string> BvNetProcess::managerCandidates(ManagerRole role) {
    BvCluster* c = BvConfig::this_cluster;
    if (!c) return {};
    if (role == ManagerRole::Central) return c->centralManagers();
    if (role == ManagerRole::Resource) return c->resourceManagers();
    return {};
}

int BvNetProcess::senderMatches(Sender rule, Machine* peer, ListenInfo* li) {
    if (!peer) return 0;
    // A gateway of another cluster is told by the TLS listener (address and certificate);
    // such a peer has no other rule, and no other peer has this one.
    const bool fromCluster = !brev::requestCluster().empty();
    if (rule == Sender::RemoteGateway) return fromCluster ? 1 : 0;
    if (rule == Sender::RemoteCentralManager) return fromCluster ? peerIsClusterCM(peer) : 0;
    if (rule == Sender::ClusterOrGateway) {
        if (fromCluster) return 1;
        rule = Sender::Cluster;
    }
    if (fromCluster) return 0;
    const brev::PeerIdentity& who = brev::requestIdentity();
    if (!who.known) return 0;
    const bool unixPeer = dynamic_cast<UnixListenInfo*>(li) != nullptr;
    if (rule == Sender::LocalSocket) return unixPeer;
    if (rule == Sender::AnyUser) return 1;
    if (rule == Sender::Administrator) return brev::isAdministrator(who.user) ? 1 : 0;
    // Every other rule names a daemon: root or the system's administrator user.
    if (!isTrustedUid((long)who.uid)) return 0;
    auto fromHere = [&] { return peerIsMachine(peer, thisMachineName()); };
    auto candidate = [&](ManagerRole role) {
        for (const string& n : managerCandidates(role))
            if (peerIsMachine(peer, n)) return 1;
        return 0;
    };
    switch (rule) {
        case Sender::Cluster:
            return 1;  // the listener took only machines of the cluster
        case Sender::AnyUser:
        case Sender::Administrator:
            return 1;
        case Sender::ThisMachine:
        case Sender::LocalMaster:
            return fromHere();
        case Sender::CentralManager:
        case Sender::ResourceManager: {
            string manager;
            {
                std::lock_guard<std::mutex> g(queueMu_);
                manager = rule == Sender::CentralManager ? cmName_ : resdName_;
            }
            return peerIsMachine(peer, manager);
        }
        case Sender::CmCandidate:
            return candidate(ManagerRole::Central);
        case Sender::RmCandidate:
            return candidate(ManagerRole::Resource);
        case Sender::RegionCandidate:
            return candidate(ManagerRole::Region);
        case Sender::DaemonSocket:
            return unixPeer && fromHere();
        case Sender::LocalSocket:
        case Sender::RemoteGateway:
        case Sender::ClusterOrGateway:
        case Sender::RemoteCentralManager:
            return 0;
    }
    return 0;
}

int BvNetProcess::peerIsClusterCM(Machine* peer) {
    BvCluster* cfg = BvConfig::this_cluster;
    BvMCluster* mc = cfg ? cfg->getRemoteCluster(string(brev::requestCluster().c_str())) : nullptr;
    if (!mc) return 0;
    const BvGateway* g = mc->gateway(peer->name());
    int rc = g && (g->roles & BV_GATEWAY_CM) ? 1 : 0;
    mc->rel_ref(__PRETTY_FUNCTION__);
    return rc;
}

Machine* BvNetProcess::peerMachine(const sockaddr* addr, socklen_t len, int* refused) {
    string name;
    if (!PeerCheck::instance().lookup(addr, len, name)) {
        if (refused) *refused = 1;
        return nullptr;
    }
    if (refused) *refused = 0;
    return brev::machineByName(name);
}

Machine* BvNetProcess::localMachine() {
    return brev::machineByName(PeerCheck::instance().localName());
}

int BvNetProcess::acceptStreamConnection(InetListenInfo*) { return 0; }
int BvNetProcess::acceptUnixConnection(UnixListenInfo*) { return 0; }

// ---- signals -------------------------------------------------------------------------

int BvNetProcess::registerSignal(int sig) {
    std::lock_guard<std::mutex> g(g_sigLock);
    if (catchIntoPipe(sig) != 0) return -1;
    if (!g_sigThreadStarted) {
        g_sigThreadStarted = true;
        startSignalThread();
    }
    return 0;
}

void BvNetProcess::startSignalThread() {
    std::thread([this] {
        // This thread takes no signal itself: the catcher runs on whichever thread the
        // kernel picks and only writes the number down.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        t_signalThread = 1;
        for (;;) {
            unsigned char c;
            ssize_t n = read(g_sigPipe[0], &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            dispatchSignal((int)c);
        }
    }).detach();
}

void BvNetProcess::dispatchSignal(int sig) {
    dprintfx(D_THREAD, "%s: signal %d received.\n", dprintf_command(), sig);
    switch (sig) {
        case SIGQUIT: handleSigquit(); break;
        case SIGINT: handleSigint(); break;
        case SIGTERM: handleSigterm(); break;
        case SIGHUP: handleSighup(); break;
        case SIGTSTP: handleSigtstp(); break;
        case SIGUSR1: handleSigusr1(); break;
        case SIGUSR2: handleSigusr2(); break;
        case SIGCONT: handleSigcont(); break;
        case SIGPIPE: handleSigpipe(); break;
        default: break;
    }
}

// ---- manager queues ------------------------------------------------------------------

// The manager of a role that nothing named yet: the current one this machine's master
// recorded, else the first of the role's list.
static string currentOf(const char* record, const char* keyword) {
    BvCluster* c = BvConfig::this_cluster;
    return c ? c->currentManager(record, c->listValue(keyword)) : string();
}

int BvNetProcess::negotiatorPort() {
    return BvConfig::this_cluster ? BvConfig::this_cluster->streamPort(brev::DaemonKind::Negotiator)
                                  : 0;
}

int BvNetProcess::resourceManagerPort() {
    return BvConfig::this_cluster ? BvConfig::this_cluster->streamPort(brev::DaemonKind::ResourceMgr)
                                  : 9618;
}

int BvNetProcess::regionManagerPort() {
    return BvConfig::this_cluster ? BvConfig::this_cluster->streamPort(brev::DaemonKind::RegionMgr)
                                  : 9680;
}

int BvNetProcess::queueTo(MachineQueue*& q, const string& host, int port, OutboundTransAction* tx,
                          const char* what) {
    if (!tx) return 0;
    if (host.empty() || port <= 0) {
        dprintfx(D_ALWAYS, "%s: Cannot find the %s. Unable to queue command (%d).\n", dprintf_command(),
                 what, tx->number);
        tx->get_ref(nullptr);
        tx->cancel();
        tx->rel_ref(nullptr);
        return 0;
    }
    MachineQueue* queue;
    {
        std::lock_guard<std::mutex> g(queueMu_);
        if (!q) {
            q = new MachineQueue(host.c_str(), port, BV_SOCK_STREAM);
            watchManagerQueue(q);
        }
        if (q == cmQueue_ || q == resdQueue_ || q == regmgrQueue_)
            q->setFailLimit(managerTimeoutLimit(q == cmQueue_    ? ManagerRole::Central
                                                : q == resdQueue_ ? ManagerRole::Resource
                                                                  : ManagerRole::Region));
        queue = q;
        queue->get_ref(__PRETTY_FUNCTION__);
    }
    int rc = queue->enQueue(tx, dynamic_cast<BvMachine*>(brev::machineByName(host)));
    queue->rel_ref(__PRETTY_FUNCTION__);
    return rc;
}

int BvNetProcess::managerTimeoutLimit(ManagerRole role) {
    return brev::failoverTimes(BvConfig::this_cluster, role).timeout;
}

// A manager's queue tells the daemon's recovery hook when the manager stays unreachable.
void BvNetProcess::watchManagerQueue(MachineQueue* q) {
    ManagerRole role;
    if (q == cmQueue_)
        role = ManagerRole::Central;
    else if (q == resdQueue_)
        role = ManagerRole::Resource;
    else if (q == regmgrQueue_)
        role = ManagerRole::Region;
    else
        return;
    q->watchFailures([this, role](int seconds) {
                         string name;
                         {
                             std::lock_guard<std::mutex> g(queueMu_);
                             name = role == ManagerRole::Central    ? cmName_
                                    : role == ManagerRole::Resource ? resdName_
                                                                    : regmgrName_;
                         }
                         if (role == ManagerRole::Central)
                             cmRecovery(name, seconds);
                         else if (role == ManagerRole::Resource)
                             resdRecovery(name, seconds);
                         else
                             regmgrRecovery(name, seconds);
                     });
}

int BvNetProcess::queueNegotiator(OutboundTransAction* tx) {
    string host = cmName_.empty() ? currentOf(BvCluster::kCentralManagerRecord, "CENTRAL_MANAGER_LIST") : cmName_;
    return queueTo(cmQueue_, host, negotiatorPort(), tx, "central manager");
}

int BvNetProcess::queueCollector(OutboundTransAction* tx) { return queueNegotiator(tx); }

int BvNetProcess::queueResourceManager(OutboundTransAction* tx) {
    string host = resdName_.empty() ? currentOf(BvCluster::kResourceManagerRecord, "RESOURCE_MGR_LIST") : resdName_;
    return queueTo(resdQueue_, host, resourceManagerPort(), tx, "resource manager");
}

int BvNetProcess::queueRegionalManager(OutboundTransAction* tx) {
    return queueTo(regmgrQueue_, regmgrName_, regionManagerPort(), tx, "region manager");
}

void BvNetProcess::drainNegotiator() {
    std::lock_guard<std::mutex> g(queueMu_);
    if (cmQueue_) cmQueue_->drainQueue();
}

void BvNetProcess::unblockNegotiator() {
    std::lock_guard<std::mutex> g(queueMu_);
    if (cmQueue_) cmQueue_->unBlockQueue(nullptr);
}

// A manager's name set to `name`; true when it replaces another manager. The transaction its
// queue awaits from the old one is then abandoned: a manager that hangs would hold it, and
// what follows it, for the read time-out.
static bool renamed(string& current, const string& name) {
    const bool moved = !current.empty() && current != name;
    current = name;
    return moved;
}

void BvNetProcess::cmChange(const string& name) {
    BvMachine* m = dynamic_cast<BvMachine*>(brev::machineByName(name));
    {
        std::lock_guard<std::mutex> g(queueMu_);
        bool moved = renamed(cmName_, name);
        if (cmQueue_) cmQueue_->setQueueParameters(name.c_str(), negotiatorPort(), BV_SOCK_STREAM);
        if (cmQueue_ && moved) cmQueue_->abandonInFlight();
    }
    reset_cm_queues(m);
}

void BvNetProcess::resdChange(const string& name) {
    BvMachine* m = dynamic_cast<BvMachine*>(brev::machineByName(name));
    {
        std::lock_guard<std::mutex> g(queueMu_);
        bool moved = renamed(resdName_, name);
        if (resdQueue_)
            resdQueue_->setQueueParameters(name.c_str(), resourceManagerPort(), BV_SOCK_STREAM);
        if (resdQueue_ && moved) resdQueue_->abandonInFlight();
    }
    reset_resd_queues(m);
}

void BvNetProcess::regmgrChange(const string& name) {
    std::lock_guard<std::mutex> g(queueMu_);
    bool moved = renamed(regmgrName_, name);
    if (regmgrQueue_)
        regmgrQueue_->setQueueParameters(name.c_str(), regionManagerPort(), BV_SOCK_STREAM);
    if (regmgrQueue_ && moved) regmgrQueue_->abandonInFlight();
}

int requestFromDaemon() {
    const brev::PeerIdentity& who = brev::requestIdentity();
    return (who.known && BvNetProcess::isTrustedUid((long)who.uid)) ? 1 : 0;
}

int requestMayActFor(const string& user) {
    const brev::PeerIdentity& who = brev::requestIdentity();
    if (!who.known || user.empty()) return 0;
    if (requestFromDaemon()) return 1;
    return (who.user == user.c_str() || brev::isAdministrator(who.user)) ? 1 : 0;
}

int peerIsMachine(Machine* peer, const string& name) {
    if (!peer || name.empty()) return 0;
    return peer->nameCompare(name) == 0 ? 1 : 0;
}
