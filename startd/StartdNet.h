#pragma once
// The execution daemon on the wire: its net-process object (listeners, manager queues,
// signals, the manager notices), the machine-report, adapter-list and shutdown transactions,
// and the handlers of the machine commands and of the central manager's and the job query's
// requests.
#include "daemon/BvNetProcess.h"
#include "startd/InboundStartd.h"
#include "startd/Startd.h"

class StartdProcess : public BvNetProcess, public StartdPeers {
public:
    explicit StartdProcess(Startd* d);
    // How long a shutdown notice to a manager is waited for.
    static constexpr int kShutdownNoticeWaitSec = 15;

    int initialize(int argc, char** argv) override;
    void config() override;
    void set_sigs() override;
    void startThreads() override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    void handleSigusr2() override;
    void masterGone() override;
    int netprocessStreamPort() override { return d_->params.streamPort; }
    int transactionOrigin() override { return BV_STARTD; }
    int netprocessDgramPort() override { return d_->params.dgramPort; }
    const char* netprocessUnixPath() override;
    const char* netprocessUnixDgramPath() override;
    const char* myName() override { return "Brev_startd"; }
    const char* myDebugName() override { return "startd_debug"; }
    int negotiatorPort() override;
    int resourceManagerPort() override;
    // Manager queues lead to the configured address of the manager's machine.
    int queueCollector(OutboundTransAction* tx) override;
    int queueResourceManager(OutboundTransAction* tx) override;
    void cmChange(const string& name) override;
    void resdChange(const string& name) override;
    int regionManagerPort() override;
    int queueRegionalManager(OutboundTransAction* tx) override;
    // A new region manager: the old one is told to stop watching this machine (201).
    void regmgrChange(const string& name) override;
    // The region manager of this machine's region: the first of its list.
    void init_regional_manager();

    // StartdPeers
    void sendMachineReport(const MachineReport& r) override;
    void sendAllAdapters(int destinationKind) override;
    bool sendShutdown(int target) override;

    // A notice (67, 193, 189) named a new manager: the daemon's queue leads to it, it gets
    // this machine's adapters, and the central and resource managers a fresh report.
    void managerNamed(ManagerRole role, const string& name, Machine* peer) override;
    // The central manager or the region manager stayed unreachable: the local master is told
    // (66, 197), and decides about failover.
    void cmRecovery(const string& name, int seconds) override;
    void regmgrRecovery(const string& name, int seconds) override;
    // The candidates of the sender rules: the manager lists of the daemon's configuration.
    std::vector<string> managerCandidates(ManagerRole role) override;

    Startd* daemon() { return d_; }

    void set_reconfig_adapters() override { d_->reconfigAdaptersFlag = 1; }
    int get_reconfig_adapters() override { return d_->reconfigAdaptersFlag; }
    void clear_reconfig_adapters() override { d_->reconfigAdaptersFlag = 0; }
    void set_dynamic_adapters() override { d_->dynamicAdaptersFlag = 1; }
    // This daemon always follows its dynamic adapters, whatever the flag holds.
    int get_dynamic_adapters() override { return 1; }
    void clear_dynamic_adapters() override { d_->dynamicAdaptersFlag = 0; }

private:
    Startd* d_;
    string unixPath_, unixDgramPath_;
};

// 45-48: whole-machine commands of the local master; no fields, no answer.
template <Trans N>
class MachineCommand : public InboundStartd {
public:
    MachineCommand(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

// 80: the central manager asks for a fresh report.
class RequestUpdateInboundTransaction : public InboundStartd {
public:
    RequestUpdateInboundTransaction(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

// 28: input seen by the keyboard daemon (datagram, no fields, no answer).
class XEventCommand : public InboundStartd {
public:
    XEventCommand(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

// 97: the workload-manager status query of the job query command.
class ZorgStatCommand : public InboundStartd {
public:
    ZorgStatCommand(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};
