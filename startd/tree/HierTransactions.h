#pragma once
// The status (158) and accounting (160) lists of a step up the tree of execution daemons: the
// normal send to the parent (or, at the top, to the scheduler daemon), the send of the same
// list to the scheduler daemon after the normal one failed or was refused, and the handlers
// of a child's list. All of them run without the global thread control.
#include <string>

#include "model/Machine.h"
#include "model/Status.h"
#include "startd/InboundStartd.h"
#include "thread/Thread.h"
#include "wire/AttributedSet.h"

class StartdStep;

// A (machine, status) list as the transactions hold it.
using HierList = AttributedSet<BvMachine, Status>;

// Merges `s` into the list's entry of `m` (appended when new). With `ownUsage` the entry gets
// its own copy of the dispatch usage.
void appendHierEntry(HierList& list, BvMachine& m, Status& s, bool ownUsage);
// The entry of `m` in a list, made with an empty status when new (at the front or the end).
Status* hierEntry(HierList& list, BvMachine& m, bool front);

class HierarchicalStatusOutboundTransaction : public OutboundTransAction {
public:
    HierarchicalStatusOutboundTransaction(const std::string& stepId, const string& scheddHost, int dispatchTime);
    ~HierarchicalStatusOutboundTransaction() override;
    int set_thread_control() override { Thread::loseControl(); return 0; }
    void do_command() override;
    _reinit_rc reInit(int) override;
    void appendStatus(BvMachine& m, Status& s);

    HierList statusList;
    std::string stepId;
    string scheddHost;
    int ack = 0;
    int dispatchTime = 0;
    int stepRemoved = 0;
    // The number of networks sent after the answer 99.
    static int numberOfNetworks;

private:
    void sendToSchedd(const char* why);
};

class HierarchicalStatusFailOutboundTransaction : public OutboundTransAction {
public:
    HierarchicalStatusFailOutboundTransaction(const std::string& stepId, int dispatchTime);
    int set_thread_control() override { Thread::loseControl(); return 0; }
    void do_command() override;
    _reinit_rc reInit(int) override;
    void appendStatus(BvMachine& m, Status& s);

    HierList statusList;
    std::string stepId;
    int ack = 0;
    int dispatchTime = 0;
};

class HierarchicalStatusUpdateInboundTransaction : public InboundStartd {
public:
    HierarchicalStatusUpdateInboundTransaction(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

class HierarchicalAcctOutboundTransaction : public OutboundTransAction {
public:
    HierarchicalAcctOutboundTransaction(const std::string& stepId, const string& scheddHost);
    int set_thread_control() override { Thread::loseControl(); return 0; }
    void do_command() override;
    _reinit_rc reInit(int) override;
    void appendAcct(BvMachine& m, Status& s);

    HierList acctList;
    std::string stepId;
    string scheddHost;
    int ack = 0;

private:
    void sendToSchedd();
};

class HierarchicalAcctFailOutboundTransaction : public OutboundTransAction {
public:
    explicit HierarchicalAcctFailOutboundTransaction(const std::string& stepId);
    int set_thread_control() override { Thread::loseControl(); return 0; }
    void do_command() override;
    _reinit_rc reInit(int) override;
    void appendAcct(BvMachine& m, Status& s);

    HierList acctList;
    std::string stepId;
    int ack = 0;
};

class HierarchicalAcctUpdateInboundTransaction : public InboundStartd {
public:
    HierarchicalAcctUpdateInboundTransaction(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};
