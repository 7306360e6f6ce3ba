#pragma once
// What the collection of a step's statuses and accounting up the tree of execution daemons
// uses of the daemon: the clock, this machine, the shutdown flag, the queues and the starter
// table. The daemon installs the real links at start (installHierLinks); the tests of the
// collection replace them (a scripted clock, a recorder of what is queued).
#include <functional>

#include "core/String.h"

class BvMachine;
class OutboundTransAction;
class StartdStep;

namespace startd {

struct StartdServices;

struct HierLinks {
    std::function<int()> now;
    // This machine's record (the name used in the lists).
    std::function<BvMachine*()> localMachine;
    std::function<bool()> shuttingDown;
    // Queues a transaction to the execution daemon (toSchedd false) or the scheduler daemon of
    // `host`; 0 when the host names no machine (the transaction is then released).
    std::function<int(const string& host, bool toSchedd, OutboundTransAction* tx)> queue;
    // Removes a terminated step from the starter table; removes a step from the HIC table.
    std::function<void(StartdStep*)> removeEntry;
    std::function<void(StartdStep*)> removeHicEntry;
    // The shutdown waits for the final reports of removed steps.
    std::function<void()> decrShutdownActiveCount;
    // Ends a step the scheduler daemon does not know (the removal runs in a thread).
    std::function<void(const std::string& stepId)> removeJob;
    // Sends a hierarchical message down the tree in a thread of its own; false when the thread
    // could not be started (the message is then deleted).
    std::function<bool(void* communique)> forward;
};

HierLinks& hierLinks();
void installHierLinks(const StartdServices& services);
// The daemon listens: the re-collections held back until then are sent.
void hierListening();

// A stalled collection is sent after this many seconds without a counted report.
}  // namespace startd
