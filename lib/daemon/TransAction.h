#pragma once
// The transaction frame: every request between two programs is a TransAction.
// A receiver runs an InboundTransAction (created per request by its command-table
// driver, daemon/CommandDriver.h); a sender builds an OutboundTransAction and hands it to
// the MachineQueue of the destination (daemon/MachineQueue.h).
#include <cstdint>

#include "core/String.h"
#include "core/Version.h"
#include "daemon/SenderRule.h"
#include "wire/Transactions.h"
#include "thread/Semaphore.h"

class BvStream;
class Machine;
class BvMachine;
class Element;
class MachineQueue;

// Socket type of an outbound transaction and of a queue.
enum SocketType { BV_SOCK_STREAM = 1, BV_SOCK_DGRAM = 2 };

// A transaction number as the programs carry it; the names are Trans (wire/Transactions.h).
typedef int AllCommands;

// Protocol versions.
constexpr int BV_PROTOCOL_VERSION = brev::kProtocolVersion;        // 203
constexpr int BV_STARTER_PROTOCOL = brev::kStarterProtocolVersion; // 204
constexpr int BV_OLD_ENCODING_BELOW = 200;  // peers below this get the older list encoding

class TransAction {
public:
    TransAction();
    virtual ~TransAction();

    virtual int enableRoute(Element*) { return 1; }
    virtual int remoteVersion() { return BV_PROTOCOL_VERSION; }
    // Takes the process-wide thread control; classes that rely on named locks
    // override it with Thread::loseControl().
    virtual int set_thread_control();
    virtual void* specificationVector() { return nullptr; }
    // Labelled reference count: the label names the holder for traces (the callers
    // trace); a count below 0 stops the process, 0 destroys the object.
    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    virtual int display_ref();
    virtual unsigned routeFlag() { return 0; }
    virtual void do_command() = 0;
    virtual void log_trans_start() {}
    virtual void log_trans_end() {}

    // Runs do_command between log_trans_start and log_trans_end, taking the thread
    // control (set_thread_control) on the first run. Returns nonzero when done, 0 when
    // the handler asked to be run again (askReExecute()).
    int reExecute();
    // Called by a handler inside do_command to be run once more.
    void askReExecute() { again_ = 1; }

    // Result of the last stream operation: nonzero = done, 0 = the exchange failed.
    int status = 1;

protected:
    Semaphore refLock_;
    int refCount_ = 0;
    int libWord1_ = 1;
    int libWord2_ = 0;
    int again_ = 0;
    int controlTaken_ = 0;
};

class InboundTransAction : public TransAction {
public:
    InboundTransAction(BvStream& s, Machine* m);

    // The route word that arrived with the request.
    unsigned routeFlag() override;
    // The protocol version the peer sent with the request.
    int remoteVersion() override;
    // 0 = accept, nonzero = refuse (nothing runs).
    virtual int commandFilter() { return 0; }
    // The command table's thread column: Threads::Own runs the handler without the
    // process-wide thread control (it relies on named locks).
    int set_thread_control() override;
    virtual int validateFailure() {
        status = 1;
        return 1;
    }

    BvStream& stream;
    Machine* peer;
    void* arg = nullptr;  // the serving process (BvNetProcess*), stored by the driver
    Threads threads = Threads::Global;  // from the command table, stored by the driver
};

class OutboundTransAction : public TransAction {
public:
    // 1 send again on this queue, 0 give up, 2 reInit put it on another queue.
    enum _reinit_rc { REINIT_GIVE_UP = 0, REINIT_RETRY = 1, REINIT_QUEUED_ELSEWHERE = 2 };

    OutboundTransAction(int number, SocketType type);
    OutboundTransAction(Trans t, SocketType type) : OutboundTransAction(transNumber(t), type) {}

    // (sender << 28) | ((receiver << 24) & 0x0F000000) | (number & 0x00FFFFFF)
    unsigned routeFlag() override;
    // The peer's protocol version: the version last heard from the queue's machine,
    // 203 when nothing is known.
    int remoteVersion() override;

    // Runs the transaction on the stream the queue gives it (sets stream, calls
    // do_command, clears stream); returns status.
    virtual int executeCommand(BvStream* s);
    virtual void enqueued(MachineQueue* q) { queue = q; }
    virtual void dequeued() {}
    virtual void requeue() {}
    virtual void start() {}
    virtual void purge() {}
    virtual void cancel() {}
    // How long (milliseconds) the queue keeps its connection open once this transaction, sent
    // last, has left the queue empty: work queued meanwhile continues the batch on it instead
    // of a new connection. 0 (the default) ends the batch at once.
    virtual int lingerMs() const { return 0; }
    // What the transactions that come in quick succession on a busy cluster (reports, notices,
    // start orders) keep their connection open for.
    static constexpr int kBusyLingerMs = 1000;
    // Called by the queue after a failed attempt (attempt = failed attempts so far).
    virtual _reinit_rc reInit(int attempt) {
        (void)attempt;
        return REINIT_RETRY;
    }

    int number;
    SocketType socketType;
    BvStream* stream = nullptr;  // set while a queue runs it
    int senderKind = 0;
    int receiverKind = 0;
    MachineQueue* queue = nullptr;  // the queue that carries it
    BvMachine* machine = nullptr;   // its destination machine (from enQueue)
};

// What a sender writes to a port a user's process chose (an API process, a command that waits
// for its answer), held back while the thread control is held: constructed after the stream
// is set to encode, it keeps every byte the stream writes from then on (the same bytes, record
// marks included, up to NetRecordStream::kHeldAnswerMost; beyond it the rest is written as it
// comes), and send() writes them with the control given up meanwhile. A process that reads
// slowly, or not at all, then holds only its own queue, not every other handler of the daemon.
// Without the control (or when `wanted` is false) it changes nothing.
class HeldOutput {
public:
    explicit HeldOutput(BvStream& s, bool wanted = true);
    HeldOutput(const HeldOutput&) = delete;
    HeldOutput& operator=(const HeldOutput&) = delete;
    // Writes what was kept without the control; true when it all went (or nothing was kept).
    // errno tells why it failed.
    bool send();

private:
    BvStream& s_;
    bool held_;
};
