#pragma once
// Transactions the starter serves on its execution daemon socket and on its child socket
// (starter/StarterCommandTable.cpp).
#include "wire/BvStream.h"
#include "daemon/TransAction.h"

class JobMgr;
class Starter;

// The starter of the process that serves a request (a handler's `arg`), and its job manager;
// null when none.
Starter* starterOf(void* process);
JobMgr* jobMgrOf(void* process);

// Every handler of the starter. The table lets in only the starter's Unix sockets; the
// filter takes the connection's credentials: only the execution daemon's identity (root or
// the administrator) may order the starter about; a start-up failure report may also come
// from the step owner's own children, on the child socket the owner may use.
class StarterInboundTransaction : public InboundTransAction {
public:
    StarterInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    int commandFilter() override;
    // Whether the step owner may send this transaction too.
    virtual bool ownerMaySend() const { return false; }

protected:
    // The starter this request was given to, and its job manager (none before the step is
    // assigned).
    Starter* starter() const { return starterOf(arg); }
    JobMgr* mgr() const { return jobMgrOf(arg); }
};

#define STARTER_INBOUND(Name)                                                         \
    class Name : public StarterInboundTransaction {                                   \
    public:                                                                           \
        Name(BvStream& s, Machine* m) : StarterInboundTransaction(s, m) {}             \
        void do_command() override;                                                   \
    }

STARTER_INBOUND(PingInboundTransaction);
STARTER_INBOUND(SendJobInboundTransaction);
STARTER_INBOUND(JobLimitInboundTransaction);
STARTER_INBOUND(JobStepInboundTransaction);
STARTER_INBOUND(InitiateExecInboundTransaction);
STARTER_INBOUND(QueryJobInboundTransaction);
STARTER_INBOUND(CompleteJobInboundTransaction);
STARTER_INBOUND(PreemptInboundTransaction);
STARTER_INBOUND(UnpreemptInboundTransaction);
STARTER_INBOUND(TaskInstancePidsUpdateInboundTransAction);
STARTER_INBOUND(MoveSpoolJobsInboundTransaction);
STARTER_INBOUND(SignalJobInboundTransaction);

class StartupFailureInboundTransaction : public StarterInboundTransaction {
public:
    StartupFailureInboundTransaction(BvStream& s, Machine* m) : StarterInboundTransaction(s, m) {}
    void do_command() override;
    bool ownerMaySend() const override { return true; }
};

#undef STARTER_INBOUND
