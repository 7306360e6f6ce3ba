#pragma once
// The resource manager's record of one machine: what its scheduler and execution daemons
// last reported, and whether each of them is taken to be alive.
#include <ctime>
#include <utility>
#include <vector>

#include "model/Machine.h"
#include "model/QueryMachine.h"
#include "wire/ManagerMessages.h"
#include "wire/Transactions.h"
#include "thread/Semaphore.h"
#include "model/BvAdapter.h"
#include "model/BvAdapterManager.h"
#include "resmgr/LocalQueue.h"

class JobMirror;

class ResMgrMachine : public BvMachine {
public:
    // Bits of resd_flags.
    enum {
        CONNECTED = 0x1,
        SCHEDD_UP = 0x2,
        STARTD_AVAILABLE = 0x4,
        REGMGR_PRESENT = 0x10,
        SEND_ALL = 0x20,
        HAS_TALKED = 0x200,
    };
    // Scheduler daemon states.
    enum { SCHEDD_AVAIL = 0, SCHEDD_DRAINED = 1, SCHEDD_DRAINING = 2, SCHEDD_FLUSHED = 3,
           SCHEDD_FLUSHING = 4, SCHEDD_DOWN = 7 };

    ResMgrMachine();
    ~ResMgrMachine() override;

    // The machine's own lock (write = exclusive).
    Semaphore lock;

    unsigned resd_flags = 0;
    int time_stamp = 0;
    int regmgr_time_stamp = 0;
    // The order of the connection of the execution daemon's last report or shutdown notice
    // taken (brev::requestConnectionOrder); touched on the machine's local queue alone.
    unsigned long long startd_order = 0;
    int schedd_state = SCHEDD_DOWN;
    int fenced = 0;
    unsigned consumable_cpus = 0;
    int startd_reported_cpus = 0;  // an execution daemon's report named the processors
    // The job counts of the machine's scheduler daemon as it last reported them (ids 25171
    // to 25181: running, pending, starting, idle, unexpanded, held, removed, removed
    // pending, completed, total jobs, running tasks).
    enum { SCHEDD_FIGURES_FIRST = 25171, SCHEDD_FIGURES = 11 };
    int schedd_figures[SCHEDD_FIGURES] = {};
    // The machine's adapters are the record's own (BvMachine::adapters): the execution
    // daemon's list as the resource manager last received it, with the heartbeat states the
    // region manager reports and the connection states these give. Every reader (the
    // machine answers, the events) sees that one list.
    enum { HB_UNKNOWN = ::HB_UNKNOWN, HB_UP = ::HB_UP, HB_DOWN = ::HB_DOWN, HB_REGION_DOWN = ::HB_REGION_DOWN };
    // Takes a new adapter list over (the caller has marked every adapter not current): an
    // adapter it lists is current again with what the list says, keeping the heartbeat
    // state the region manager gave it; a new one is added; adapters and members the list
    // does not bring back stay, not current, until the next report scrubs them. The caller
    // holds the machine's lock.
    void receiveAdapters(const std::vector<BvAdapter*>& reported);
    // Sets the heartbeat state of every interface (the members of aggregates) for which
    // `which` is true and whose state differs, and evaluates its connection state from it
    // (and each aggregate's from its members); the number changed. The caller holds the
    // machine's lock.
    template <class Which>
    int setInterfaceHeartbeat(int status, Which which);
    // The reports of this machine's daemons and region manager, applied in arrival order.
    LocalQueue local_queue;

    bool flag(unsigned bit) const { return (resd_flags & bit) != 0; }
    void setFlag(unsigned bit, bool on) { resd_flags = on ? (resd_flags | bit) : (resd_flags & ~bit); }
    void set_connected(int on) { setFlag(CONNECTED, on != 0); }

    // State changes; the caller holds the machine's lock for writing (and the daemon's
    // Update Queues lock where the scheduler daemon's state moves).
    void schedd_down();
    void machine_down();
    void schedd_reset(Trans cause);
    // Takes the machine's settings from the configuration: its consumable resources
    // (MACHINE_RESOURCES), its resource-set support type, region and execution daemon
    // settings for the listings.
    void resdInit(const string& name);
    // What the execution daemon's report changes of the consumable resources: ALL becomes
    // the reported processors; under enforcement, processors are kept at most what was
    // reported and memories are lowered to what was reported. The caller holds the lock.
    void adjustConsumables();
    // What the long listings add to the machine answer (32), written after the figures; the
    // caller holds the machine's lock.
    static int encodeListing(BvStream& s, Context* machine);
    // The listing values of the record: resources, settings and reported topology.
    MachineListing listing;
    // The run classes of the machine's configuration (CLASS) with their starter counts (1
    // for a class named without one), taken by resdInit.
    std::vector<std::pair<string, int>> configuredClasses;
    // The run classes the execution daemon reported (blank-separated names, a drained one
    // after "-"), in its order, into the listing with their configured counts; the caller
    // holds the lock.
    void takeRunClasses(const string& reported);
    // The steps of the job mirror that hold each of these machines (in step id order) become
    // the machines' step lists. Called without the machines' locks.
    static void listRunningSteps(JobMirror& mirror, const std::vector<ResMgrMachine*>& machines);

    // Applies one reported attribute (the execution daemon's report) and takes the
    // element over; unknown ids are ignored. Returns 1 when the id was applied.
    int applyAttribute(int id, Element* e);

    static Machine* allocate();
    // Naming a record takes the machine's settings from the configuration (resdInit).
    int init(const string& name) override;

    // Files the machine under the instance of its group that its execution daemon's report
    // describes: the current one when alike, another alike one, or a new named instance; an
    // instance left without machines leaves the group. Called without the machine's lock.
    // Returns 0, changing nothing, for an instance of another group than the machine's.
    int receive_machine_group_instance(const brev::wire::MachineGroupInstanceRecord& reported);
    Semaphore* machineLock() override { return &lock; }
};

template <class Which>
int ResMgrMachine::setInterfaceHeartbeat(int status, Which which) {
    int changed = 0;
    for (BvAdapter* a : interfaceAdapters()) {
        if (!which(*a) || a->adapterHeartbeatStatusValue() == status) continue;
        a->setAdapterHeartbeatStatusValue(status);
        a->evaluateAdapterConnectionStatus();
        ++changed;
    }
    // An aggregate's own state follows its members.
    if (changed)
        for (BvAdapter* a : adapters())
            if (BvAdapterManager::isManager(*a)) BvAdapterManager(*a).refresh();
    return changed;
}
