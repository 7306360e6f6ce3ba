#pragma once
// The execution daemon on the wire: its net-process object (listeners, manager queues,
// signals), the machine-report, adapter-list and shutdown transactions, and the handlers of
// the machine commands and manager notices.
#include "net/BvNetProcess.h"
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
    int netprocessStreamPort() override { return d_->params.streamPort; }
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

    // Trust rules: a manager notice or a machine command comes from the local master (a
    // connection of this machine), or, for a notice, from a configured candidate of the role.
    static bool fromLocalMachine(Machine* peer);
    static bool fromRoleCandidate(Machine* peer, const std::vector<std::string>& candidates);

    Startd* daemon() { return d_; }

private:
    Startd* d_;
    string unixPath_, unixDgramPath_;
};

// Inbound base of the daemon: refused while the daemon shuts down.
class InboundStartd : public InboundTransAction {
public:
    InboundStartd(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    int commandFilter() override;
};
// Base of the transactions of starters and the parallel environment.
class InboundUserCmd : public InboundStartd {
public:
    InboundUserCmd(BvStream& s, Machine* m) : InboundStartd(s, m) {}
};
