#pragma once
// Transactions of the step side: reports to the scheduler daemon (63 with the 99 handshake,
// 60), and the handlers of start orders (3, and the hierarchical start 103) and of the
// starter's requests (88, 63, 117) and the scheduler daemon's file removal (17).
#include <string>

#include "model/HierarchicalData.h"
#include "model/Status.h"
#include "startd/InboundStartd.h"
#include "startd/steps/StartdOutbound.h"

class Machine;
class StartdStep;
namespace startd {
struct StartdServices;
}

// Queues on one of the scheduler daemon's queues of its machine (stream port of the
// configuration). A step's reports (StepReportTransaction) always take the queue of their
// step, one of kReportLanes: reports of different steps travel side by side on their own
// connections, those of one step one after the other, each sent once the one before it has
// been answered.
// A step's report is bound to `svc`, the daemon's services it reaches when it is answered or
// sent again.
int queueToSchedd(const startd::StartdServices& svc, Machine* schedd, OutboundTransAction* tx);
constexpr int kReportLanes = 4;
// The lane of a step's reports (0 .. kReportLanes-1).
int reportLane(const std::string& stepId);

// A report to the scheduler daemon about one step.
class StepReportTransaction : public OutboundTransAction {
public:
    StepReportTransaction(Trans t, const std::string& stepId) : OutboundTransAction(t, BV_SOCK_STREAM), stepId_(stepId) {}
    const std::string& reportedStep() const { return stepId_; }
    // The reports of a busy machine follow each other closely: a lane's connection stays open
    // a while after its last report, so the next ones need no new connection, credential
    // check and serving thread at the scheduler daemon.
    int lingerMs() const override { return kBusyLingerMs; }
    void useServices(const startd::StartdServices* svc) { services_ = svc; }

protected:
    std::string stepId_;
    const startd::StartdServices* services_ = nullptr;
};

class SendStatusOutboundTransaction : public StepReportTransaction {
public:
    SendStatusOutboundTransaction(const std::string& stepId, int dispatchTime, Status* s, bool localRunning);
    ~SendStatusOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override;
    int shutdownWaitMark = 0;
    // A final report of a step rebuilt from the terminated directory: its files go once the
    // scheduler daemon has answered.
    int removeFilesWhenAnswered = 0;

private:
    int dispatchTime_;
    Status* status_ = nullptr;
};

class AcctUpdateCommand : public StepReportTransaction {
public:
    AcctUpdateCommand(const std::string& stepId, Status* s);
    ~AcctUpdateCommand() override;
    void do_command() override;
    _reinit_rc reInit(int) override;

private:
    Status* status_ = nullptr;
};

// 128: a prestarted starter is handed its step.
class JobStepOutboundTransaction : public StartdOutboundTransaction {
public:
    explicit JobStepOutboundTransaction(StartdStep* step);
    ~JobStepOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override;

private:
    int retryCount_ = 0;
    int retryLimit_ = 3;
};

// The start order of a hierarchical message, delivered on this machine.
class StartdJobStartOrder : public JobStartOrder {
public:
    explicit StartdJobStartOrder(int flag) : JobStartOrder(flag) {}
    static JobStartOrder* allocStartdJobStartOrder(int flag) { return new StartdJobStartOrder(flag); }
    void deliver(Semaphore* done, int& status, HierarchicalCommunique& hc) override;
};

// 3: a start order straight from the scheduler daemon; only the step's scheduler daemon
// has it carried out.
class JobStartInboundTransaction : public InboundStartd {
public:
    JobStartInboundTransaction(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

// 88: the starter asks for its step.
class SendJobStepInboundTransaction : public InboundStartd {
public:
    SendJobStepInboundTransaction(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

// 63: a status report of the starter; taken also while the daemon shuts down.
class StatusUpdateInboundTransaction : public InboundUserCmd {
public:
    StatusUpdateInboundTransaction(BvStream& s, Machine* m) : InboundUserCmd(s, m) {}
    int commandFilter() override { return 0; }
    void do_command() override;
};

// 117: the user's tasks of a step ended; taken also while the daemon shuts down.
class UserTasksTerminatedInboundTransaction : public InboundStartd {
public:
    UserTasksTerminatedInboundTransaction(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    int commandFilter() override { return 0; }
    void do_command() override;
};

// 129: a prestarted starter announces itself.
class AvailableStarterInboundTransaction : public InboundStartd {
public:
    AvailableStarterInboundTransaction(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

// 17: the scheduler daemon removes a terminated step's files; only the step's scheduler
// daemon has them removed.
class RmStartdFilesInboundTransaction : public InboundStartd {
public:
    RmStartdFilesInboundTransaction(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

// Installs the allocation hooks of steps and start orders.
void installStepHooks();
