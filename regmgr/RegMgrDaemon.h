#pragma once
// Brev_region_mgr: watches the network adapters of the machines of one region. Execution
// daemons report their machine with its adapters (120); the daemon enters the interfaces in
// its adapter status tree and answers each machine with its heartbeat map (190). UDP
// heartbeats ("BV_HB\n" from an interface's own address) keep the interfaces up; the status
// management timer counts missed heartbeats and takes interfaces, machines and whole subnets
// down; changes go to the central manager and the resource manager (206); a subnet that goes
// down is mailed to the administrators. The daemon announces itself to its master and the
// resource manager (189, 208) and follows the master's notice of a new resource manager (193).
//
// Threads: the listeners, the heartbeat listen thread, the adapter status update thread, the
// send adapter status thread, the two timers. The lock order is AdapterStatusPath's.
#include <atomic>
#include <ctime>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "config/BvAdapterConfig.h"
#include "core/String.h"
#include "daemon/BvNetProcess.h"
#include "regmgr/AdapterStatusPath.h"
#include "thread/Event.h"
#include "thread/IntervalTimer.h"
#include "thread/Semaphore.h"

class BvAdapterHeartbeat;

class RegMgrDaemon : public BvNetProcess {
public:
    RegMgrDaemon();
    ~RegMgrDaemon() override;
    static RegMgrDaemon* theRegMgr;
    static Machine* allocRegMgrMachine();

    // --- the main sequence's hooks -----------------------------------------------------------
    int initialize(int argc, char** argv) override;
    void config() override;
    void init_params() override;
    void set_sigs() override;
    void startThreads() override;
    void handleSigterm() override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSighup() override;
    void handleSigusr2() override;
    void reconfig();
    void printConfig();
    void shutdown() override;

    const char* myName() override { return "Brev_region_mgr"; }
    const char* myDebugName() override { return "regm_debug"; }
    const char* netprocessService() override { return "RegionalManagerService"; }
    int transactionOrigin() override { return BV_REGION_MGR; }
    int netprocessStreamPort() override;
    const char* netprocessUnixPath() override;
    int negotiatorPort() override;
    int resourceManagerPort() override;

    // 193 from the local master or a resource-manager candidate; 120, 191 and 201 from a
    // machine of this region only.
    int senderMatches(Sender rule, Machine* peer, ListenInfo* li) override;
    std::vector<string> managerCandidates(ManagerRole role) override;
    void managerNamed(ManagerRole role, const string& name, Machine* peer) override;
    // Whether a machine is one of this region (its REGION is this machine's region).
    bool inThisRegion(const Machine* peer) const;

    // --- settings, read where used ------------------------------------------------------------
    string region() const;
    int heartbeatInterval() const;
    int heartbeatPort() const;
    int heartbeatRetries() const;
    int machineUpdateInterval() const;

    // --- machines of the region (Part of 120 and 201) -------------------------------------
    // A machine's new adapter list: its interfaces replace its earlier ones in the tree, it
    // gets its heartbeat map, and it joins the region machine list. `reported` carries the
    // adapters (taken over by the record).
    void machineAdapters(RegMgrMachine* m, BvMachine& reported);
    void removeMachine(RegMgrMachine* m);
    // The map of one machine: its valid interfaces paired with this machine's interfaces on
    // the same subnet (the machine's address first). -1 when a subnet could not be worked out.
    int generateHeartbeatMap(RegMgrMachine* m, BvAdapterHeartbeat* map);
    int insertMatchedHeartbeatPairs(BvAdapterHeartbeat* map, const string& address, const in_addr& subnet);
    void addRegionMachine(const string& name);
    int removeRegionMachine(const string& name);
    std::vector<string> regionMachines();
    void dumpRegionMachineNames();

    // --- announcements ----------------------------------------------------------------------
    void announce(bool toMaster);
    void updateRegionInfo();

    // --- heartbeats -------------------------------------------------------------------------
    // Queues a received heartbeat (the listener's step) and wakes the update thread.
    void heartbeatArrived(const string& address, time_t when);
    void statusManagementRun();
    // The check of this machine's own interfaces, at most once an interval.
    void checkDownInterfaces(time_t now);
    void sendStatusChanges(const queueStrStrPairs_t& changes);
    void mailToAdminSubnetDown(const string& subnet);
    void mailToAdminAdapterDown(const string& interfaceName, const string& address, const string& subnet);

    AdapterStatusPath status;
    RegMgrMachine* ownMachine() const { return own_; }

    class StatusManagementTimer : public IntervalTimer {
    public:
        void IntervalAction() override;
    };
    class RegionUpdateTimer : public IntervalTimer {
    public:
        void IntervalAction() override;
    };

private:
    void adapterHeartbeatListen();
    void adapterStatusUpdate();
    void sendAdapterStatus();

    RegMgrMachine* own_ = nullptr;  // this machine's record (one reference)

    Semaphore hbQueueLock_{1, 0, "Heartbeat Status Queue"};
    std::vector<std::pair<string, time_t>> hbQueue_;
    Event hbEvent_;

    Semaphore regionLock_{1, 0, "Region Machine List"};
    std::vector<string> regionMachines_;

    Semaphore downLock_{1, 0, "Check Down Region Manager"};
    time_t downCheckTime_ = 0;
    std::vector<string> downInterfaces_;

    string unixPath_;
    std::atomic<int> hbSocket_{-1};
    std::atomic<bool> shuttingDown_{false};
    StatusManagementTimer statusTimer_;
    RegionUpdateTimer regionTimer_;
};
