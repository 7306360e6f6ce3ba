#pragma once
// What the job manager and the job environment use of the starter that runs them: the
// machine's name, the step's log prefix, the starter's sockets and identities, and its
// channel to the execution daemon. The starter makes it once; the references stay valid
// for the starter's life.
#include <functional>
#include <sys/types.h>

#include "core/String.h"

class InetListenInfo;
class OutboundTransAction;
class Step;

struct StarterLink {
    // Results of an exchange run through a queue (read right after the queuing call).
    enum { TX_OK = 0, TX_FAILED = 1, TX_RETRY_FRESH_QUEUE = 2 };

    string hostName;
    const string& stepId;  // "<Uninitialized Job>" until the step is known
    const char* programBase;
    // The socket on which the starter's own children report start-up failures.
    const string& childSocketPath;
    // The execution daemon's socket (where a prolog's start-up failure is reported).
    const string& startdSocketPath;
    const string& adminHome;
    const uid_t& adminUid;
    // Set by each exchange's answer; the caller resets it before queuing.
    int& transactionResult;
    // The networks of the step's parallel environment, as the scheduler daemon or the
    // execution daemon last gave them.
    int& numberOfNetworks;

    // Every transaction to the execution daemon; 1 when it failed for good, else 0.
    std::function<int(OutboundTransAction*)> enqueueToStartd;
    std::function<int(Step*, string&)> childListenSocket;
    // Takes the administrator's identity for good (prolog and epilog children).
    std::function<int()> setBrevUid;
    std::function<void(int)> exit;
    // The master port of an MPICH step; the port, or -1.
    std::function<int(InetListenInfo*)> enableMasterListenSocket;
    // The socket on which the execution daemon hands over open sockets of the parallel
    // environment; 0, or the error in `error`.
    std::function<int(string& error)> enableBaseUnixSocket;
};
