#pragma once
// The execution daemon's record of its own machine: measured and derived values with the set of
// attributes changed since start-up, which the machine report carries.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/BvRunpolicy.h"
#include "startd/machine/ProcFs.h"
#include "startd/machine/Topology.h"

class BvAdapter;

namespace startd {

// Attribute identifiers of the machine record.
enum MachineAttr : int {
    M_FIRST = 25000,
    M_ADAPTERS = 25003,
    M_ARCH = 25006,
    M_CPUS = 25010,
    M_CUSTOM_METRIC = 25012,
    M_DISK = 25014,
    M_FEATURES = 25016,
    M_KEYBOARD_IDLE = 25029,
    M_LOAD_AVG = 25031,
    M_RUN_CLASSES = 25034,
    M_SPEED = 25035,
    M_TMP = 25037,
    M_MASTER_EXCLUSIVE = 25041,
    M_OPSYS = 25054,
    M_REAL_MEMORY = 25059,
    M_CORE_25074 = 25074,
    M_CONFIG_TIME = 25083,
    M_STARTERS_RUNNING = 25086,
    M_CORE_25087 = 25087,
    M_ENTERED_STATE = 25090,
    M_STATE = 25091,
    M_SUBNET = 25098,
    M_SWAP = 25099,
    M_PAGES_IN = 25116,
    M_PAGES_OUT = 25117,
    M_PAGES_FREED = 25118,
    M_PAGES_SCANNED = 25119,
    M_FREE_REAL_MEMORY = 25120,
    M_HIER_DELAY = 25132,
    M_LP_SIZE = 25134,
    M_LP_COUNT = 25135,
    M_LP_FREE = 25136,
    M_LP_REAL_MEMORY = 25137,
    M_TOTAL_REAL_MEMORY = 25138,
    M_CONFIG_MICROSEC = 25149,
    M_RDMA = 25150,
    M_CORE_25157 = 25157,
    // Processor topology (StartdLinuxCpu.cpp)
    M_CPU_SET = 25155,
    M_MCMS = 25156,
    M_SMT_STATE = 25163,
    M_PCORES = 25164,
    M_LAST = 25200,
};

// The attributes every machine report carries, in the order they are marked.
extern const int kAlwaysSent[28];

class StartdMachine {
public:
    explicit StartdMachine(const std::string& name = "");

    std::mutex lock;  // "Machine": guards every field below

    void setChangebit(int id);
    void setChangebits();
    bool isMarked(int id) const;
    std::vector<int> markedIds() const;  // ascending

    // Setters that store and mark only a changed value.
    void set_cpus(int v) { setIf(cpus, v, M_CPUS); }
    void set_real_memory(long long mb) { setIf(realMemory, mb, M_REAL_MEMORY); }
    void set_total_real_memory(long long mb) { setIf(totalRealMemory, mb, M_TOTAL_REAL_MEMORY); }
    void set_swap_space(long long kb) { setIf(swapSpace, kb, M_SWAP); }
    void set_free_real_memory(long long kb);
    void set_hierarchical_level_delay(double d);
    void set_disk(long long v) { setIf(disk, v, M_DISK); }
    void set_tmp(long long v) { setIf(tmp, v, M_TMP); }
    void set_keyboard_idle(int v) { setIf(keyboardIdle, v, M_KEYBOARD_IDLE); }
    void set_load_average(double v) { setIf(loadAverage, v, M_LOAD_AVG); }
    void set_custom_metric(int v) { setIf(customMetric, v, M_CUSTOM_METRIC); }
    void set_pages_paged_in(long long v) { setIf(pagesIn, v, M_PAGES_IN); }
    void set_pages_paged_out(long long v) { setIf(pagesOut, v, M_PAGES_OUT); }
    void set_startd_state(const std::string& s) { setIf(state, s, M_STATE); }
    void set_startd_enteredstate(int t) { setIf(enteredState, t, M_ENTERED_STATE); }
    void set_startd_running(int n) { setIf(startersRunning, n, M_STARTERS_RUNNING); }
    void set_startd_configtime(int t) { setIf(configTime, t, M_CONFIG_TIME); }
    void set_subnet(const std::string& s) { setIf(subnet, s, M_SUBNET); }
    void set_rdma(int n) { setIf(rdma, n, M_RDMA); }
    // The RDMA resources the steps of `jobKeys` use: one for each step, on a machine with an
    // InfiniBand adapter; a machine without one has none to report.
    static int getRDMA(const std::vector<int>& jobKeys, const std::vector<BvAdapter*>& adapters);

    // Run-policy part of the state string: "None", "Idle", "Busy" or "Running".
    std::string getStateInfo() const;

    // Start-up measurement (memory, subnet, idle reference); caller holds the lock.
    void reset(long now);
    std::string address;  // configured address; the name is resolved when it is empty
    // Per-report refresh of memory and paging; caller holds the lock.
    void memoryRealVirtual();
    // Seconds since the user last touched the machine (utmp terminals, idle devices, X input).
    int userIdleTime(long now);

    std::string name;
    std::string arch = "i386";
    std::string opsys = "Linux";
    int cpus = 0;
    long long realMemory = 0;
    long long totalRealMemory = 0;
    long long nonPinnedRealMemory = 0;
    long long freeRealMemory = 0;  // megabytes
    long long swapSpace = 0;
    long long disk = 0;
    long long tmp = 0;
    long long pagesIn = 0, pagesOut = 0, pagesFreed = 0, pagesScanned = 0;
    int keyboardIdle = 0;
    double loadAverage = 0;
    double speed = 1.0;
    int customMetric = 0;
    std::string state;
    int enteredState = 0;
    int startersRunning = 0;
    int rdma = 0;
    int configTime = 0;
    int configMicrosec = 0;
    double hierDelay = 0;
    std::string subnet;

    // The run policy in force (never null). Installing a new one logs its counts.
    BvRunpolicy& runpolicy() { return *runpolicy_; }
    const BvRunpolicy& runpolicy() const { return *runpolicy_; }
    void setCurrentRunpolicy(BvRunpolicy* policy);
    // A newly read policy takes over from the one in force (BvRunpolicy::merge_previous);
    // caller holds the lock.
    void replaceRunpolicy(std::unique_ptr<BvRunpolicy> fresh);
    // The configured classes as the machine report carries them: blank-separated names, a
    // drained class with "-" before its name.
    std::string runClassesText() const;

    std::string idleDevice1, idleDevice2;
    int firstEvaluation = 1;
    int lastInputTime = 0;  // written by the input notice without the lock
    int idleSeconds = 86400;
    int idleReference = 0;
    int lastStartResult = 1;

    ProcFs proc;

    // Processor topology and SMT (StartdLinuxCpu.cpp); caller holds the lock.
    Topology topology;
    bool evaluateCPU();
    bool evaluatePCore();
    bool evaluateMCM();
    void evaluateSMT();
    int buildSmtOrigState(SmtStateType* state);
    // The CPU, MCM, core and SMT evaluations of a machine report, in that order, and the
    // CPU count from the available set.
    void evaluateTopology();
    // When the last evaluation was made (by a report; ProcFs::renew).
    int topologySec = 0, topologyUsec = 0;
    // The start-up SMT state becomes both the original and the current state.
    void initSmtState();

private:
    template <class T>
    void setIf(T& field, const T& v, int id) {
        if (field == v) return;
        field = v;
        setChangebit(id);
    }
    std::vector<bool> changes_;
    std::unique_ptr<BvRunpolicy> runpolicy_ = std::make_unique<BvRunpolicy>();
};

}  // namespace startd
