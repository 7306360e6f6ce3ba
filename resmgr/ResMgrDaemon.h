#pragma once
// Brev_resource_mgr: keeps the liveness of every machine's daemons from their reports,
// hands the scheduler daemons their job-key ranges and keeps those in its spool.
#include <map>
#include <mutex>

#include "daemon/BvNetProcess.h"
#include "resmgr/JobKeySetManager.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/RmSchedulerRegistrations.h"
#include "wire/ResMgrMessages.h"
#include "thread/IntervalTimer.h"
#include "thread/Semaphore.h"

class ResMgrDaemon;

// The liveness cycle, every machine update interval.
class MonitorMachines : public IntervalTimer {
public:
    ~MonitorMachines() override {
        update_interval(0);
        wait_till_inactive();
    }
    void IntervalAction() override;
    int lock_needed() override { return 0; }
};

class ResMgrDaemon : public BvNetProcess {
public:
    ResMgrDaemon();
    ~ResMgrDaemon() override;

    static ResMgrDaemon* theResMgr;

    int initialize(int argc, char** argv) override;
    void config() override;
    void init_params() override;
    void set_sigs() override;
    void startThreads() override;
    int netprocessStreamPort() override;
    int transactionOrigin() override { return BV_RESOURCE_MGR; }
    const char* netprocessUnixPath() override;
    const char* myDebugName() override { return "resd_debug"; }

    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;

    // Announces the stop and ends the process with status 0.
    void shutdown() override;
    void reconfig();

    // One liveness cycle; interval in seconds.
    void monitor_machines(int interval);
    // The events of the registered schedulers (the BVR_*_EVENT names of the log lines).
    enum Event {
        MACHINE_DOWN_EVENT = 5,
        RESOURCE_MGR_UP_EVENT = 6,
        RESOURCE_MGR_DOWN_EVENT = 7,
        JOB_MGR_UP_EVENT = 8,
        JOB_MGR_DOWN_EVENT = 9,
        MACHINE_CONFIG_EVENT = 190,
        MACHINE_UPDATE_EVENT = 191,
        MACHINE_UPDATE_ADAPTER_EVENT = 206,
    };
    // Hands an event to the processes registered with this daemon (every one whose queue is
    // enabled, or the addressee alone) and returns how many took it. Build it with the event
    // classes of wire/ResMgrMessages.h; a machine event carries the machine records
    // (`machines`), which are written as they are when the event goes out. Takes the lock
    // "scheduler_registrations" and only queues, so it may be called under a machine's lock.
    int raiseEvent(const brev::wire::RmApiEvent& ev);
    // The same for an event of the Event list above with the machine's name: a machine
    // event carries that machine's record, the others its name.
    void raiseEvent(int type, const string& machine);

    // The resource manager's own registration: empty id, its host and listening port.
    SchedulerRegistration getMySchedulerRegistration();
    // Queues a transaction to the scheduler daemon of a machine.
    int queueToSchedd(ResMgrMachine* m, OutboundTransAction* tx);
    // A job event of a scheduler daemon named a job the mirror lacks (the events that
    // brought it went with a lost machine whose spool this daemon took over, or never came):
    // that daemon is asked for its whole job list, as for a scheduler that registers anew, by
    // handing it this daemon's own registration again (210, add). One request per scheduler
    // daemon is out at a time: until its list came, the request was given up, or a minute
    // went by without a list.
    void askForJobList(ResMgrMachine* m);
    // The whole job list of a scheduler daemon is in place, or the request for it failed.
    void jobListCame(const string& machine);

    // Whether a machine belongs to the configuration in force.
    static bool isCurrent(const Machine* m);
    // The machine record of a connection's peer (null when there is none).
    static ResMgrMachine* machineOf(Machine* peer) { return dynamic_cast<ResMgrMachine*>(peer); }

    // Regions: the active region manager of each ("None" while it is lost, empty until one
    // announced itself) and the adapter heartbeat settings its region manager announced.
    // Kept across rereads of the configuration; the region query answers from it.
    struct RegionState {
        string active;
        int interval = 30;
        int retries = 2;
    };
    // The regions the machines of the configuration name.
    std::vector<string> regionNames();
    // The region of a machine of the configuration ("" when none).
    static string regionOf(const string& machine);
    // Whether the machine is listed as a region manager of `region` (of any region when
    // `region` is empty).
    static bool isRegionMgrCandidate(const string& machine, const string& region);
    // The region managers the sender rules know: every machine listed as a region manager
    // of a region of the configuration.
    std::vector<string> managerCandidates(ManagerRole role) override;
    void setActiveRegMgr(const string& region, const string& machine);
    // Interval and retries as announced (below 1: 30 and 2).
    void setRegionHeartbeat(const string& region, int interval, int retries);
    RegionState region(const string& name);

    JobKeySetManager jobKeys;
    RmSchedulerRegistrations registrations;
    MonitorMachines monitor;
    Semaphore updateQueues;
    std::vector<ResMgrMachine*> machine_down_list;

private:
    void readConfig(bool first);
    void sendNotifyToMaster();

    std::mutex regionLock_;
    std::map<std::string, RegionState> regions_;
    // The scheduler daemons asked for their job lists, with the time each was asked.
    std::mutex jobListLock_;
    std::map<std::string, time_t> jobListAsked_;
    string unixPath_;
    int port_ = 9618;
    int interval_ = 300;
    // Set once the parameters of the first configuration are in force: later runs are rereads.
    bool paramsSet_ = false;
};
