/*
 * Binds the tree's collection code to the running daemon through one process-wide table of
 * functions, filled once by installHierLinks. Besides the clock, machine lookup, queues and
 * starter table, it controls when messages go down the tree: forward holds them until
 * hierListening is called, then sends each in a thread of its own.
 */
#include "startd/tree/HierLinks.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "config/BvConfig.h"
#include "daemon/BvNetProcess.h"
#include "daemon/HierarchicalCommunique.h"
#include "daemon/MachineQueue.h"
#include "model/Machine.h"
#include "startd/StartdLog.h"
#include "startd/StartdServices.h"
#include "startd/steps/StartdJobControl.h"
#include "startd/steps/StarterTable.h"
#include "startd/steps/StepTransactions.h"
#include "thread/Thread.h"

namespace startd {

// Built on first use and shared by reference. Until installHierLinks fills them its members are
// empty, and calling an empty std::function throws.
HierLinks& hierLinks() {
    static HierLinks links;
    return links;
}

namespace {

// Re-collections of the steps rebuilt at start-up wait until the daemon listens: the
// children's answers come back to it at once.
std::mutex heldLock;
std::vector<void*> held;
bool listening = false;

// The caller gives the message up either way: it is handed to the thread, or deleted here when
// none starts.
bool startForward(void* hc) {
    if (Thread::start(Thread::default_attrs, HierarchicalCommunique::forward, hc, 0, "Send Hierarchical Message") >= 0)
        return true;
    delete static_cast<HierarchicalCommunique*>(hc);
    return false;
}

}  // namespace

// The flag is set and the list taken under one lock, so a message that arrives meanwhile is either
// in the list or sees the flag; none is left behind. The threads start after the lock is released.
void hierListening() {
    std::vector<void*> go;
    {
        std::lock_guard<std::mutex> g(heldLock);
        listening = true;
        go.swap(held);
    }
    for (void* hc : go)
        if (!startForward(hc)) dprintfx(D_ALWAYS, "A re-collection could not be sent: no thread to send it.\n");
}

// The links keep a reference to the services, which must therefore outlive them.
void installHierLinks(const StartdServices& d) {
    HierLinks& l = hierLinks();
    l.now = [] { return (int)time(nullptr); };
    l.localMachine = [] { return dynamic_cast<BvMachine*>(Machine::get_machine(BvConfig::localHostName())); };
    l.shuttingDown = [&d] { return d.shuttingDown != 0; };
    l.queue = [&d](const string& host, bool toSchedd, OutboundTransAction* tx) -> int {
        BvMachine* m = dynamic_cast<BvMachine*>(Machine::get_machine(host));
        // The transaction has not been touched yet, so the caller's own reference decides its end.
        if (!m) return 0;
        if (toSchedd) return queueToSchedd(d, m, tx);
        tx->senderKind = BV_STARTD;
        tx->receiverKind = BV_STARTD;
        return queueTransaction(m, "startd", HierarchicalCommunique::portOf(host, BV_STARTD), tx, BV_SOCK_STREAM);
    };
    l.removeEntry = [&d](StartdStep* s) { d.table.removeEntry(s); };
    l.removeHicEntry = [&d](StartdStep* s) { d.table.removeHicEntry(s); };
    l.decrShutdownActiveCount = [&d] { d.table.decrShutdownActiveCount(); };
    l.removeJob = [&d](const std::string& id) {
        // The id is captured by value because the detached thread can outlive the caller's string.
        auto removal = [&d, id] { StartdJobControl::terminate_job(d, StartdJobControl::NOT_OK, id, nullptr); };
        try {
            std::thread(removal).detach();
        } catch (const std::system_error& e) {
            // No thread to spare: the removal runs here, in the queue's thread.
            dprintfx(D_ALWAYS, "Cannot start new removeJob thread. rc = %d\n", e.code().value());
            removal();
        }
    };
    l.forward = [](void* hc) {
        {
            std::lock_guard<std::mutex> g(heldLock);
            if (!listening) {
                held.push_back(hc);
                // True here means accepted, not yet sent.
                return true;
            }
        }
        return startForward(hc);
    };
}

}  // namespace startd
