#include "daemon/MachineQueue.h"

#include "daemon/DaemonWorkers.h"

#include <algorithm>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <tuple>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/Log.h"
#include "model/Machine.h"
#include "wire/BvStream.h"
#include "daemon/CommandDriver.h"
#include "wire/FileDesc.h"
#include "wire/SslFileDesc.h"
#include "daemon/NetGlue.h"
#include "daemon/SocketUtil.h"
#include "thread/Thread.h"

namespace {
std::atomic<bool> g_defaultSynchronous{false};
constexpr int kConnectTimeoutSec = 30;
}  // namespace

void MachineQueue::setDefaultSynchronous(bool on) { g_defaultSynchronous = on; }

MachineQueue::MachineQueue(const char* host, int port, SocketType type)
    : kind_(HOST_QUEUE), host_(host ? host : ""), port_(port), type_(type),
      refLock_(1, 0, "machine queue ref lock") {
    initQueue();
}

MachineQueue::MachineQueue(const char* path, SocketType type)
    : kind_(PATH_QUEUE), path_(path ? path : ""), type_(type),
      refLock_(1, 0, "machine queue ref lock") {
    initQueue();
}

MachineQueue::~MachineQueue() {
    closeConnection();
    std::deque<OutboundTransAction*> left;
    {
        std::lock_guard<std::mutex> g(mu_);
        left.swap(list_);
        attempts_.clear();
    }
    for (OutboundTransAction* tx : left) {
        tx->dequeued();
        tx->rel_ref(nullptr);
    }
    if (eot_) {
        dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n",
                 __PRETTY_FUNCTION__, (void*)eot_, eot_->display_ref() - 1);
        eot_->rel_ref(nullptr);
        eot_ = nullptr;
    }
}

string MachineQueue::queueName() const {
    if (kind_ == HOST_QUEUE) return string("port ") + string(port_);
    return string("path ") + path_;
}

// What every kind of queue starts with: its end-of-batch marker and its first reference.
void MachineQueue::initQueue() {
    synchronous_ = g_defaultSynchronous.load();
    eot_ = new EOTCmd(type_);
    eot_->get_ref(nullptr);
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n",
             __PRETTY_FUNCTION__, (void*)eot_, eot_->display_ref());
    get_ref(__PRETTY_FUNCTION__);
}

int MachineQueue::get_ref(const char* label) {
    refLock_.p();
    int n = ++refCount_;
    refLock_.v();
    dprintfx(D_LOCKING, "%s: Machine Queue %s reference count incremented to %d\n",
             label ? label : __PRETTY_FUNCTION__, queueName().c_str(), n);
    return n;
}

int MachineQueue::rel_ref(const char* label) {
    refLock_.p();
    int n = --refCount_;
    refLock_.v();
    dprintfx(D_LOCKING, "%s: Machine Queue %s reference count decremented to %d\n",
             label ? label : __PRETTY_FUNCTION__, queueName().c_str(), n);
    if (n < 0) {
        dprintfx(D_ALWAYS, "%s: Machine Queue %s reference count below zero.\n", __PRETTY_FUNCTION__,
                 queueName().c_str());
        std::abort();
    }
    if (n == 0) terminateQueue();
    return n;
}

int MachineQueue::refCount() {
    refLock_.p();
    int n = refCount_;
    refLock_.v();
    return n;
}

int MachineQueue::queueLength() {
    std::lock_guard<std::mutex> g(mu_);
    return (int)list_.size();
}

int MachineQueue::blocked() {
    std::lock_guard<std::mutex> g(mu_);
    return blocked_ ? 1 : 0;
}

void MachineQueue::setRetryDelay(int ms) {
    std::lock_guard<std::mutex> g(mu_);
    retryDelayMs_ = ms < 0 ? 0 : ms;
}

void MachineQueue::setDrainLimit(int ms) {
    std::lock_guard<std::mutex> g(mu_);
    drainLimitMs_ = ms < 0 ? 0 : ms;
}

void MachineQueue::setSynchronous(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    synchronous_ = on;
}

void MachineQueue::keepConnection(int ms) {
    std::lock_guard<std::mutex> g(mu_);
    keepMs_ = ms > 0 ? ms : 0;
}

bool MachineQueue::keepsConnection() {
    std::lock_guard<std::mutex> g(mu_);
    return stream_ != nullptr && !busy_ && keptBy_ == getpid();
}

bool MachineQueue::endKeptConnection() {
    std::unique_lock<std::mutex> lk(mu_);
    if (busy_ || !stream_) return false;
    busy_ = true;
    lk.unlock();
    endKept(Thread::haveControl());
    lk.lock();
    busy_ = false;
    cv_.notify_all();
    return terminated_ && !threadRunning_;
}

void MachineQueue::abandonInFlight() {
    std::lock_guard<std::mutex> g(mu_);
    if (inFlightFd_ >= 0) ::shutdown(inFlightFd_, SHUT_RDWR);
}

void MachineQueue::setQueueParameters(const char* host, int port, SocketType type) {
    std::lock_guard<std::mutex> g(mu_);
    kind_ = HOST_QUEUE;
    host_ = string(host ? host : "");
    port_ = port;
    type_ = type;
    retargeted_ = true;
    cv_.notify_all();
}

int MachineQueue::enQueue(OutboundTransAction* tx, BvMachine* machine) {
    if (!tx) return 0;
    tx->get_ref(nullptr);
    std::unique_lock<std::mutex> lk(mu_);
    if (terminated_) {
        lk.unlock();
        dprintfx(D_ALWAYS, "%s: queue %s is closed; transaction %d (%s) not sent.\n",
                 dprintf_command(), queueName().c_str(), tx->number,
                 transaction_name(tx->number));
        tx->cancel();
        tx->rel_ref(nullptr);
        return 0;
    }
    if (machine) {
        tx->machine = machine;
        if (!machine_) machine_ = machine;
    }
    list_.push_back(tx);
    attempts_.push_back(0);
    // The sender may take, send and release the transaction as soon as the lock is given up:
    // hold it while its hook runs.
    tx->get_ref(nullptr);
    lk.unlock();
    tx->enqueued(this);
    tx->rel_ref(nullptr);
    lk.lock();
    if (synchronous_) {
        // A transaction queued from inside a running one is picked up by the running loop.
        if (!busy_ && runBatches(lk)) {
            lk.unlock();
            delete this;
        }
        return 1;
    }
    startThreadLocked();
    cv_.notify_all();
    return 1;
}

void MachineQueue::startThreadLocked() {
    if (threadRunning_) return;
    threadRunning_ = true;
    // The sender runs on one of the daemon's workers while the queue has work; a process
    // that takes no new workers (it is going down, or at its thread limit) still sends what
    // it queues, on a thread of the queue's own.
    if (brev::runOnWorker([this] { senderLoop(); }) == 0) return;
    std::thread t([this] { senderLoop(); });
    t.detach();
}

void MachineQueue::resetQueue(BvMachine* machine) {
    string name = brev::machineHostName(machine);
    std::lock_guard<std::mutex> g(mu_);
    machine_ = machine;
    if (!name.empty()) {
        kind_ = HOST_QUEUE;
        host_ = name;
    }
    retargeted_ = true;
    for (OutboundTransAction* tx : list_) tx->machine = machine;
    cv_.notify_all();
}

void MachineQueue::drainQueue() {
    std::lock_guard<std::mutex> g(mu_);
    blocked_ = true;
    blockedUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(drainLimitMs_);
}

void MachineQueue::unBlockQueue(BvMachine* machine) {
    std::unique_lock<std::mutex> lk(mu_);
    if (machine && machine_ && machine != machine_ &&
        brev::machineHostName(machine) != brev::machineHostName(machine_))
        return;
    blocked_ = false;
    if (list_.empty()) return;
    if (synchronous_) {
        if (!busy_ && runBatches(lk)) {
            lk.unlock();
            delete this;
        }
        return;
    }
    startThreadLocked();
    cv_.notify_all();
}

void MachineQueue::terminateQueue() {
    std::deque<OutboundTransAction*> left;
    bool senderDeletes;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (terminated_) return;
        terminated_ = true;
        left.swap(list_);
        attempts_.clear();
        // A running sender deletes the queue when it ends; from here on this function
        // touches nothing of the queue in that case.
        senderDeletes = threadRunning_ || busy_;
        cv_.notify_all();
    }
    for (OutboundTransAction* tx : left) {
        tx->cancel();
        tx->dequeued();
        tx->rel_ref(nullptr);
    }
    if (!senderDeletes) delete this;
}


void MachineQueue::watchFailures(std::function<void(int)> failing) {
    std::lock_guard<std::mutex> g(mu_);
    failing_ = std::move(failing);
}

void MachineQueue::noteAttempt(bool ok, std::unique_lock<std::mutex>& lk) {
    if (ok || !failing_) {
        failingNow_ = false;
        return;
    }
    auto now = std::chrono::steady_clock::now();
    if (!failingNow_) {
        failingNow_ = true;
        failingSince_ = now;
        return;
    }
    int seconds = (int)std::chrono::duration_cast<std::chrono::seconds>(now - failingSince_).count();
    if (seconds <= failLimitSec_.load()) return;
    failingSince_ = now;
    std::function<void(int)> failing = failing_;
    lk.unlock();
    failing(seconds);
    lk.lock();
}

void MachineQueue::watchAnswers(std::function<void(bool, bool)> answered) {
    std::lock_guard<std::mutex> g(mu_);
    answered_ = std::move(answered);
}

void MachineQueue::noteAnswer(bool ok, bool gaveUp, std::unique_lock<std::mutex>& lk) {
    if (!answered_) return;
    std::function<void(bool, bool)> answered = answered_;
    lk.unlock();
    answered(ok, gaveUp);
    lk.lock();
}

int MachineQueue::waitIdle(int timeoutMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lk(mu_);
    while (!(list_.empty() && !busy_) && !(blocked_ && !busy_)) {
        if (cv_.wait_until(lk, until) == std::cv_status::timeout)
            return (list_.empty() && !busy_) ? 1 : 0;
    }
    return 1;
}

// Several machines of one test host are told apart by their loopback addresses
// (127.0.0.2, ...): a connection then leaves from this machine's own address, so that the
// receiver's peer check finds this machine.
static string localLoopbackAddress() {
    BvCluster* c = BvConfig::this_cluster;
    if (!c) return string();
    BvMachineStanza* m = c->localMachine();
    if (!m) return string();
    string a = m->address();
    return a.startsWith("127.") ? a : string();
}

// A configured machine is reached at its ADDRESS when it has one (machines that are not
// in the name service, several test machines on one host); anything else by its name.
static string configuredAddress(const string& host) {
    BvCluster* c = BvConfig::this_cluster;
    if (c && !host.empty()) {
        BvMachineStanza* m = c->machine(host);
        if (m) {
            string a = m->address();
            if (!a.empty()) return a;
        }
    }
    return host;
}

namespace {
// The descriptor of a queue's connection. A sender that waits for its peer's answer lets
// the process's thread control go meanwhile, so that this daemon's handlers still run:
// two daemons that send to each other at the same moment, each holding its control while
// it waits, would otherwise stall each other until the time-out.
class QueueFileDesc : public FileDesc {
public:
    QueueFileDesc(int fd, int timeoutSec) : FileDesc(fd), timeoutSec_(timeoutSec) {}
    ssize_t read(void* buf, size_t n) override {
        if (fd_ >= 0 && Thread::haveControl()) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 0) == 0) {
                Thread::loseControl();
                int r;
                do {
                    r = poll(&p, 1, timeoutSec_ * 1000);
                } while (r < 0 && errno == EINTR);
                Thread::gainControl();
                // The time-out is spent here: the read below would wait it out once more.
                if (r == 0) {
                    errno = ETIMEDOUT;
                    return -1;
                }
            }
        }
        return FileDesc::read(buf, n);
    }

private:
    int timeoutSec_;
};

// The same for a TLS connection to another cluster: its waits give the control up too.
class QueueSslFileDesc : public SslFileDesc {
public:
    explicit QueueSslFileDesc(int fd) : SslFileDesc(fd) {}

protected:
    int waitFor(short events, int timeoutMs) override {
        bool had = Thread::haveControl();
        if (had) Thread::loseControl();
        int r = SslFileDesc::waitFor(events, timeoutMs);
        if (had) Thread::gainControl();
        return r;
    }
};
}  // namespace

string MachineQueue::destination() const {
    return kind_ == HOST_QUEUE ? host_ + " " + queueName() : queueName();
}

int attemptConnection(BvMachine* m, const char* label, int port, SocketType type) {
    if (!m || port <= 0) return 0;
    int fd = brev::connectInetFd(configuredAddress(m->name()).c_str(), port, type == BV_SOCK_DGRAM,
                                 kConnectTimeoutSec, localLoopbackAddress().c_str());
    if (fd < 0) {
        int e = errno;
        dprintfx(D_FULLDEBUG, "%s: Cannot connect to %s port %d on %s. errno = %d [%s].\n", dprintf_command(),
                 label ? label : "", port, m->name().c_str(), e, strerror(e));
        return 0;
    }
    ::close(fd);
    return 1;
}

FileDesc* MachineQueue::openConnection() {
    int fd;
    bool dgram = type_ == BV_SOCK_DGRAM;
    string target = destination();
    int ioTimeout = ioTimeoutSec_.load();
    if (kind_ == HOST_QUEUE)
        fd = brev::connectInetFd(configuredAddress(host_).c_str(), port_, dgram,
                                 std::min(kConnectTimeoutSec, ioTimeout), localLoopbackAddress().c_str());
    else
        fd = brev::connectUnixFd(path_.c_str(), dgram);
    if (fd < 0) {
        int e = errno;
        // Logged by the sender once the transaction has said whether it is tried again.
        connectFailure_ = string::format("Cannot connect to %s (%s). errno = %d [%s].", target.c_str(),
                                         dgram ? "datagram" : "stream", e, strerror(e));
        return nullptr;
    }
    brev::setSocketTimeouts(fd, ioTimeout);
    if (tls_ && !dgram && kind_ == HOST_QUEUE) {
        auto* t = new QueueSslFileDesc(fd);
        std::string error;
        if (tls_->startClient(*t, (host_ + ":" + string::format("%d", port_)).str(), tlsCluster_.str(), ioTimeout,
                              error) != 0) {
            connectFailure_ = string::format("Cannot set up TLS with %s of cluster %s: %s.", target.c_str(),
                                             tlsCluster_.c_str(), error.c_str());
            delete t;
            return nullptr;
        }
        t->setReadTimeout(ioTimeout);
        return t;
    }
    FileDesc* f = new QueueFileDesc(fd, ioTimeout);
    f->setReadTimeout(ioTimeout);
    return f;
}

void MachineQueue::setTls(SslSecurity* security, const string& cluster) {
    std::lock_guard<std::mutex> g(mu_);
    tls_ = security;
    tlsCluster_ = cluster;
}

int MachineQueue::writeHeader(BvStream& s, unsigned word, int version) {
    (void)version;  // the header always carries this release's version
    s.encode();
    s.setRouteWord(word);
    return s.routeHeader();
}

void MachineQueue::closeConnection() {
    if (stream_) {
        delete stream_;  // the stream closes and deletes its descriptor object
        stream_ = nullptr;
        conn_ = nullptr;
    } else if (conn_) {
        delete conn_;
        conn_ = nullptr;
    }
}

void MachineQueue::endBatch(int nested) {
    if (!stream_) return;
    if (type_ != BV_SOCK_DGRAM && eot_) {
        if (writeHeader(*stream_, eot_->routeFlag(), BV_PROTOCOL_VERSION)) {
            if (!nested) eot_->set_thread_control();
            eot_->executeCommand(stream_);
        }
    }
    closeConnection();
}

void MachineQueue::endKept(int nested) {
    if (keptBy_ == getpid())
        endBatch(nested);
    else
        closeConnection();  // the parent's batch: this process only lets go of its copy
}

void MachineQueue::senderLoop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
        while (!terminated_ && !list_.empty() && blocked_) {
            // Work waits behind a drain: at most until the drain limit.
            if (cv_.wait_until(lk, blockedUntil_) == std::cv_status::timeout && blocked_ && !terminated_ &&
                std::chrono::steady_clock::now() >= blockedUntil_) {
                blocked_ = false;
                dprintfx(D_ALWAYS,
                         "%s: The queue to %s %s was drained and not enabled again within %d seconds; "
                         "sending resumes.\n",
                         dprintf_command(), host_.c_str(), queueName().c_str(), (drainLimitMs_ + 999) / 1000);
            }
        }
        if (terminated_) break;
        if (list_.empty() || blocked_) {
            // Nothing left to send: the worker goes back; the next enQueue or unBlockQueue
            // starts the sender again.
            threadRunning_ = false;
            return;
        }
        runBatches(lk);
    }
    threadRunning_ = false;
    lk.unlock();
    delete this;
}

// Whether a connection kept open between transactions is still usable: an idle connection
// that has something to read was closed or reset by its peer.
static bool idleConnectionUsable(FileDesc* conn) {
    if (!conn || conn->fd() < 0) return false;
    pollfd p{conn->fd(), POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

bool MachineQueue::runBatches(std::unique_lock<std::mutex>& lk) {
    busy_ = true;
    bool streamKind = type_ != BV_SOCK_DGRAM;
    // A synchronous queue may run inside a handler that holds the thread control: the
    // transactions then run under the caller's control and leave it as it was.
    const int nested = Thread::haveControl();
    int linger = 0;     // what the transaction sent last asks for
    bool kept = false;  // the connection was kept open for the next transaction
    if (stream_) {
        // A synchronous run kept it open: this run continues the batch on it while its
        // time lasts, in the process that kept it.
        if (keptBy_ == getpid() && std::chrono::steady_clock::now() < keptUntil_ && !retargeted_) {
            kept = true;
        } else {
            lk.unlock();
            endKept(nested);
            lk.lock();
        }
    }
    for (;;) {
        while (!list_.empty() && !blocked_ && !terminated_) {
            if (retargeted_) {
                retargeted_ = false;
                lk.unlock();
                closeConnection();
                lk.lock();
                continue;
            }
            // The transaction being sent is off the list, so that terminateQueue cannot
            // release it under the sender's feet.
            OutboundTransAction* tx = list_.front();
            int attempt = attempts_.front();
            list_.pop_front();
            attempts_.pop_front();
            lk.unlock();

            bool ok = false;
            // A connection kept open after a transaction that asked for it: the peer may have
            // closed it since (its idle limit, a restart). When that shows, the transaction
            // takes a new connection; when it does not show yet, a failure is not the
            // transaction's own.
            bool onKeptConnection = kept && stream_;
            kept = false;
            if (onKeptConnection && !idleConnectionUsable(conn_)) {
                closeConnection();
                onKeptConnection = false;
            }
            connectFailure_ = string();
            if (!stream_) {
                conn_ = openConnection();
                if (conn_) stream_ = new BvStream(conn_, true, type_ == BV_SOCK_DGRAM ? 65000 : 4096);
                // A transaction's record (a job, a machine) is often larger than the buffer.
                if (stream_) stream_->coalesceFragments();
            }
            if (stream_) {
                unsigned word = tx->routeFlag();
                stream_->setPeerVersion(brev::machineVersion(tx->machine));
                {
                    std::lock_guard<std::mutex> g(mu_);
                    inFlightFd_ = type_ != BV_SOCK_DGRAM && conn_ ? conn_->fd() : -1;
                }
                if (writeHeader(*stream_, word, BV_PROTOCOL_VERSION)) {
                    tx->status = 1;
                    tx->start();
                    brev::TransRouteFilter filter(tx);
                    stream_->setRouteFilter(&filter);
                    Machine* prevPeer = Thread::setPeer(tx->machine);
                    if (!nested && !withoutControl_) tx->set_thread_control();
                    try {
                        tx->executeCommand(stream_);
                    } catch (...) {
                        dprintfx(D_ALWAYS, "%s: Transaction %d (%s) to %s raised an exception.\n",
                                 dprintf_command(), tx->number, transaction_name(tx->number),
                                 queueName().c_str());
                        tx->stream = nullptr;
                        tx->status = 0;
                    }
                    if (!nested) Thread::loseControl();
                    Thread::setPeer(prevPeer);
                    if (stream_) stream_->setRouteFilter(nullptr);
                    ok = tx->status != 0;
                }
                {
                    std::lock_guard<std::mutex> g(mu_);
                    inFlightFd_ = -1;
                }
                if (!ok) closeConnection();
            }

            lk.lock();
            if (!ok && onKeptConnection && stream_ == nullptr && !terminated_) {
                // Sent again at once on a new connection: not a failed attempt of its own.
                list_.push_front(tx);
                attempts_.push_front(attempt);
                tx->requeue();
                continue;
            }
            noteAttempt(ok, lk);
            if (ok) noteAnswer(true, false, lk);
            if (ok) {
                linger = streamKind && !synchronous_ ? tx->lingerMs() : 0;
                kept = linger > 0 || (synchronous_ && keepMs_ > 0);
                lk.unlock();
                tx->dequeued();
                tx->rel_ref(nullptr);
                lk.lock();
                continue;
            }
            lk.unlock();
            int rc = tx->reInit(attempt + 1);
            lk.lock();
            string failure = !connectFailure_.empty()
                                 ? connectFailure_
                                 : string::format("Transaction %d (%s) to %s failed.", tx->number,
                                                  transaction_name(tx->number), destination().c_str());
            if (rc == OutboundTransAction::REINIT_RETRY && !terminated_)
                dprintfx(D_ALWAYS, "%s: %s Will retry.\n", dprintf_command(), failure.c_str());
            else if (rc == OutboundTransAction::REINIT_GIVE_UP)
                dprintfx(D_ALWAYS, "%s: %s Transaction %d (%s) to %s given up after %d attempts.\n", dprintf_command(),
                         failure.c_str(), tx->number, transaction_name(tx->number), destination().c_str(),
                         attempt + 1);
            else
                dprintfx(D_ALWAYS, "%s: %s\n", dprintf_command(), failure.c_str());
            noteAnswer(false, rc == OutboundTransAction::REINIT_GIVE_UP, lk);
            if (rc == OutboundTransAction::REINIT_RETRY && !terminated_) {
                list_.push_front(tx);
                attempts_.push_front(attempt + 1);
                tx->requeue();
                int delay = retryDelayMs_;
                if (delay > 0) {
                    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
                    cv_.wait_until(lk, until, [this] { return terminated_ || retargeted_; });
                }
                continue;
            }
            lk.unlock();
            if (rc == OutboundTransAction::REINIT_RETRY) tx->cancel();  // queue closed meanwhile
            tx->dequeued();
            tx->rel_ref(nullptr);
            lk.lock();
        }
        // The queue is empty: a batch whose last transaction asks for it stays open a while for
        // more work. Meanwhile the queue counts as idle.
        if (!stream_ || linger <= 0 || terminated_ || blocked_ || retargeted_ || !list_.empty()) break;
        busy_ = false;
        cv_.notify_all();
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(linger);
        cv_.wait_until(lk, until, [this] { return terminated_ || blocked_ || retargeted_ || !list_.empty(); });
        busy_ = true;
        linger = 0;
        if (terminated_ || list_.empty()) break;
    }
    // The batch is over: close it with the end-of-batch marker and hang up, unless the
    // synchronous caller keeps it for its next run.
    if (stream_) {
        if (synchronous_ && keepMs_ > 0 && streamKind && !terminated_ && !blocked_ && !retargeted_) {
            keptUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(keepMs_);
            keptBy_ = getpid();
        } else {
            lk.unlock();
            endBatch(nested);
            lk.lock();
        }
    }
    busy_ = false;
    cv_.notify_all();
    // terminateQueue ran while a synchronous run was going on: the caller deletes.
    return terminated_ && !threadRunning_;
}

// ---- the queues of a machine record ----

namespace {
const char* kQueueRef = "int queueTransaction(BvMachine*, const char*, int, OutboundTransAction*, SocketType, int)";

using QueueKey = std::tuple<std::string, int, int>;

// The holder a machine record keeps: it drops its reference on every queue when the record
// ends or cancels what it has queued.
class MachineQueueSet : public MachineOutbound {
public:
    ~MachineQueueSet() override {
        for (auto& kv : queues) kv.second->rel_ref("virtual void BvMachine::cancelTransactions()");
    }
    std::map<QueueKey, MachineQueue*> queues;
};

QueueKey queueKey(const char* label, int port, SocketType type) {
    return std::make_tuple(std::string(label ? label : ""), port, (int)type);
}

// Caller holds m's outbound lock.
MachineQueueSet* queueSetLocked(BvMachine* m, bool make) {
    std::unique_ptr<MachineOutbound>& slot = m->outbound();
    if (!slot && make) slot = std::make_unique<MachineQueueSet>();
    return static_cast<MachineQueueSet*>(slot.get());
}

BvMachineStanza* stanzaOf(const string& name) {
    BvCluster* c = BvConfig::this_cluster;
    return c ? c->machine(name) : nullptr;
}
}  // namespace

int queueTransaction(BvMachine* m, const char* label, int port, OutboundTransAction* t, SocketType type,
                     int flag) {
    (void)flag;
    if (!m || !t) return 0;
    MachineQueue* q = nullptr;
    {
        std::lock_guard<std::mutex> g(m->outboundLock());
        MachineQueueSet* set = queueSetLocked(m, true);
        QueueKey key = queueKey(label, port, type);
        auto it = set->queues.find(key);
        if (it != set->queues.end()) {
            q = it->second;
        } else {
            // The configured address when the machine has one (several test machines on one
            // host), else the name.
            string host = m->name();
            if (BvMachineStanza* st = stanzaOf(m->name())) {
                string a = st->address();
                if (!a.empty()) host = a;
            }
            q = new MachineQueue(host.c_str(), port, type);
            set->queues[key] = q;
        }
        q->get_ref(kQueueRef);
    }
    int rc = q->enQueue(t, m);
    q->rel_ref(kQueueRef);
    return rc;
}

int queueStreamMaster(BvMachine* m, OutboundTransAction* t) {
    if (!m) return 0;
    int port = 0;
    if (BvCluster* c = BvConfig::this_cluster) port = c->streamPort(brev::DaemonKind::Master, stanzaOf(m->name()));
    if (port <= 0) port = 9616;
    return queueTransaction(m, "master", port, t, BV_SOCK_STREAM, 0);
}

MachineQueue* findQueue(BvMachine* m, const char* label, int port, SocketType type) {
    std::lock_guard<std::mutex> g(m->outboundLock());
    MachineQueueSet* set = queueSetLocked(m, false);
    if (!set) return nullptr;
    auto it = set->queues.find(queueKey(label, port, type));
    return it == set->queues.end() ? nullptr : it->second;
}

void deleteQueue(BvMachine* m, const char* label, int port, SocketType type) {
    MachineQueue* q = nullptr;
    {
        std::lock_guard<std::mutex> g(m->outboundLock());
        MachineQueueSet* set = queueSetLocked(m, false);
        if (!set) return;
        auto it = set->queues.find(queueKey(label, port, type));
        if (it == set->queues.end()) return;
        q = it->second;
        set->queues.erase(it);
    }
    q->rel_ref("void deleteQueue(BvMachine*, const char*, int, SocketType)");
}
