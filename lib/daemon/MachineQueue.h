#pragma once
// The queue of outbound transactions towards one destination: a TCP peer (host and
// port), a Unix-domain stream socket (path) or a datagram socket (MachineDgramQueue).
//
// Senders build an OutboundTransAction and call enQueue(tx, machine); the queue takes
// its own reference and the caller drops none. The queue's sender (on one of the daemon's
// workers while the queue has work, daemon/DaemonWorkers.h) connects,
// writes each transaction's route word and header, runs it, and closes the batch with
// the end-of-batch marker (transaction 0) before it closes the connection. After a
// failed attempt it asks the transaction's reInit: 1 try again (after the retry delay),
// 0 give up (the queue releases it), 2 reInit queued it elsewhere (the queue lets go).
//
// In a single-threaded program (setSynchronous(true), which BvSingleNetProcess sets for
// every queue it creates) enQueue runs the queue to its end before it returns.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <sys/types.h>

#include "core/String.h"
#include "daemon/EOTCmd.h"
#include "daemon/TransAction.h"
#include "thread/Semaphore.h"

class BvStream;
class FileDesc;
class SslSecurity;

class MachineQueue {
public:
    enum { PATH_QUEUE = 1, HOST_QUEUE = 2 };

    MachineQueue(const char* host, int port, SocketType type);  // kind 2
    MachineQueue(const char* path, SocketType type);            // kind 1
    virtual ~MachineQueue();

    // Queues a transaction for a machine and takes it over. Returns 1 when queued (or,
    // in synchronous mode, run), 0 when the queue no longer accepts work (the
    // transaction is then cancelled and released).
    virtual int enQueue(OutboundTransAction* tx, BvMachine* machine);
    // Re-targets the queue at a machine (a new central manager): its name becomes the
    // host; an open connection is closed; queued transactions go to the new target.
    virtual void resetQueue(BvMachine* machine);
    // Blocks the queue: transactions stay queued and nothing is sent until
    // unBlockQueue, or until the drain limit has passed (the peer that drained it may
    // have died before it let the queue go); sending then resumes with a log line.
    virtual void drainQueue();
    // Ends the queue's life: its thread stops, queued transactions are cancelled and
    // released, and the queue deletes itself once the thread is gone. Called by the
    // holder that drops the last reference (rel_ref does it).
    virtual void terminateQueue();

    void initQueue();
    void setQueueParameters(const char* host, int port, SocketType type);
    // Shuts down the connection of the transaction awaiting an answer, when there is one: its
    // read fails at once and it is retried as a failed one is, on the queue's host as it now
    // is. For a queue whose peer was replaced by another (a manager switch), so that an
    // answer awaited from a peer that hangs does not hold it for the read time-out.
    void abandonInFlight();
    // Lets a blocked queue send again (machine may be null: any).
    void unBlockQueue(BvMachine* machine);

    // Holders' reference count (the creator holds 1); at 0 terminateQueue runs.
    int get_ref(const char* label);
    int rel_ref(const char* label);
    int refCount();

    // "port N" for a host queue, "path P" for a path queue.
    string queueName() const;
    int kind() const { return kind_; }
    const string& host() const { return host_; }
    int port() const { return port_; }
    const string& path() const { return path_; }
    SocketType socketType() const { return type_; }
    int queueLength();
    int blocked();
    EOTCmd* eotCmd() { return eot_; }

    // Delay between a failed attempt and the next one (milliseconds; default 3000).
    void setRetryDelay(int ms);
    // The most a connection attempt and each read or write of a transaction may wait
    // (seconds; default 300, connections 30 at most).
    void setIoTimeout(int seconds) { ioTimeoutSec_ = seconds > 0 ? seconds : 300; }
    // How long a drained queue waits to be unblocked (milliseconds; default 60000).
    void setDrainLimit(int ms);
    static constexpr int kDefaultDrainLimitMs = 60000;
    // Run queued work inside enQueue (single-threaded programs).
    void setSynchronous(bool on);
    // For a synchronous queue: the connection of a run stays open for ms milliseconds, so
    // that the next run within that time continues the batch on it. The owner ends it
    // sooner with endKeptConnection; a run after that time, or in another process (a
    // forked child), takes a connection of its own.
    void keepConnection(int ms);
    // Whether a connection is kept open for the next run.
    bool keepsConnection();
    // Closes a kept connection with the end-of-batch marker. Returns true when the queue
    // was terminated meanwhile and the caller must delete it (as a synchronous enQueue).
    bool endKeptConnection();
    static void setDefaultSynchronous(bool on);
    // Waits until nothing is queued or being sent (tests, orderly shutdown); returns 1
    // when idle, 0 when the time ran out.
    int waitIdle(int timeoutMs);
    // Watches the queue's failures (a daemon's queues to its managers): once failed attempts
    // have gone on for more than the limit's seconds without a good send between them,
    // failing(seconds) is called on the sender's thread, and a new stretch begins; a good
    // send ends the stretch. The limit is set by whoever queues (setFailLimit), so that the
    // sender's thread reads no configuration.
    void watchFailures(std::function<void(int seconds)> failing);
    // Makes the queue's connections TLS (a queue to a gateway of another cluster): the
    // server's certificate must be authorized and name `cluster`; each connection offers the
    // session of the one before. The security object outlives the queue.
    void setTls(SslSecurity* security, const string& cluster);
    bool tls() const { return tls_ != nullptr; }
    void setFailLimit(int seconds) { failLimitSec_ = seconds; }
    // The queue's transactions run on its thread without the global control, whatever their
    // set_thread_control says; each takes the control itself where it touches the daemon's
    // shared state (a queue to another cluster, whose gateway may itself be waiting for this
    // daemon before it answers). A run inside a handler that holds the control (a synchronous
    // queue) still runs under the caller's control.
    void runWithoutControl() { withoutControl_ = true; }
    // Watches what each attempt came to (a queue to a gateway of another cluster):
    // answered(true, false) after a good send, answered(false, gaveUp) after a failed attempt,
    // gaveUp when its transaction was given up. Called on the sender's thread with the queue
    // unlocked.
    void watchAnswers(std::function<void(bool ok, bool gaveUp)> answered);

protected:
    // One connection attempt; returns the descriptor object or null.
    virtual FileDesc* openConnection();
    // Sends the route word and header of a transaction on the stream.
    int writeHeader(BvStream& s, unsigned word, int version);

private:
    // What went wrong with the last connection attempt (empty after a good one).
    string connectFailure_;
    // The host and port (or the path) that the log lines name.
    string destination() const;
    void startThreadLocked();
    void senderLoop();
    // Runs the queue until it is empty, blocked or terminated; lk is held on entry and
    // exit and released while sending. True when the queue was terminated meanwhile and
    // the (synchronous) caller must delete it.
    bool runBatches(std::unique_lock<std::mutex>& lk);
    void closeConnection();
    // Ends the open batch: the end-of-batch marker on a stream, then the connection closes.
    void endBatch(int nested);
    // Lets go of a kept connection (the queue busy): its batch ended in the process that
    // kept it, this process's copy of the descriptor closed in any other.
    void endKept(int nested);

    int kind_;
    string path_;
    string host_;
    int port_ = 0;
    SocketType type_;
    EOTCmd* eot_ = nullptr;
    BvMachine* machine_ = nullptr;

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<OutboundTransAction*> list_;
    std::deque<int> attempts_;
    bool blocked_ = false;
    std::chrono::steady_clock::time_point blockedUntil_{};
    int drainLimitMs_ = kDefaultDrainLimitMs;
    bool terminated_ = false;
    bool busy_ = false;
    bool threadRunning_ = false;
    bool synchronous_ = false;
    bool withoutControl_ = false;
    bool retargeted_ = false;
    // The descriptor of the transaction being sent, -1 between transactions.
    int inFlightFd_ = -1;
    int keepMs_ = 0;
    std::chrono::steady_clock::time_point keptUntil_{};
    pid_t keptBy_ = 0;  // the process whose run kept the connection
    int retryDelayMs_ = 3000;
    std::atomic<int> ioTimeoutSec_{300};
    std::thread thread_;

    std::atomic<int> failLimitSec_{0};
    std::function<void(int)> failing_;
    std::function<void(bool, bool)> answered_;
    // Tells the answer watch (lk held on entry and exit, released around the call).
    void noteAnswer(bool ok, bool gaveUp, std::unique_lock<std::mutex>& lk);
    bool failingNow_ = false;
    std::chrono::steady_clock::time_point failingSince_{};
    // A failed attempt (or, with ok, a good one) for the failure watch; lk is held.
    void noteAttempt(bool ok, std::unique_lock<std::mutex>& lk);

    SslSecurity* tls_ = nullptr;
    string tlsCluster_;
    FileDesc* conn_ = nullptr;
    BvStream* stream_ = nullptr;

    Semaphore refLock_;
    int refCount_ = 0;
};

// A queue whose transactions go out one per datagram (no connection, no batch marker,
// no answer): a Unix datagram path or a UDP host and port.
class MachineDgramQueue : public MachineQueue {
public:
    explicit MachineDgramQueue(const char* path) : MachineQueue(path, BV_SOCK_DGRAM) {}
    MachineDgramQueue(const char* host, int port) : MachineQueue(host, port, BV_SOCK_DGRAM) {}
};

// A queue to a Unix-domain stream socket.
class MachineStreamQueue : public MachineQueue {
public:
    explicit MachineStreamQueue(const char* path) : MachineQueue(path, BV_SOCK_STREAM) {}
    MachineStreamQueue(const char* host, int port) : MachineQueue(host, port, BV_SOCK_STREAM) {}
};

// The outbound queues of a machine record, one per service label, port and socket type,
// kept in the record's holder (BvMachine::outbound) and ended with it.
//
// Queues a transaction on m's queue of that service label and port (created on first use,
// towards the machine's configured address when it has one, else its name) and hands it
// over. `flag` is kept for the callers' symmetry; 0 is the usual value. Returns the queue's
// answer (1 queued, 0 refused).
int queueTransaction(BvMachine* m, const char* label, int port, OutboundTransAction* t, SocketType type,
                     int flag = 0);
// Queues a transaction to the master daemon of the machine over its stream port (the
// configured master stream port, 9616 when none is configured).
int queueStreamMaster(BvMachine* m, OutboundTransAction* t);
// Removes (and terminates) m's queue of that label, port and socket type.
void deleteQueue(BvMachine* m, const char* label, int port, SocketType type);
// Whether a process listens on m's port (the service label names it in the log): a stream
// connection towards the machine's configured address (else its name) is made and closed
// at once. 1 when it was made, 0 otherwise.
int attemptConnection(BvMachine* m, const char* label, int port, SocketType type);
// m's queue of that label, port and type, or null.
MachineQueue* findQueue(BvMachine* m, const char* label, int port, SocketType type);
