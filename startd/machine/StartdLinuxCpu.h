#pragma once
// The machine's processor topology as the Linux kernel shows it: usable logical CPUs (sysfs
// cpu entries and their online files), physical cores (the firmware device tree's "Halcyte"
// entries under /proc/device-tree/cpus), multi-chip modules (one per NUMA node of sysfs), the
// MCM behind a network interface, and the SMT state with its switch (the hot-plug online files
// of every hardware thread but the first of each core). Every path goes through the kernel
// root prefix. The classes are the machine record's subclasses of the model's managers.
#include <memory>

#include "model/CpuManager.h"
#include "startd/machine/Topology.h"

namespace startd {

class StartdLinuxCpuManager : public CpuManager {
public:
    static CpuManager* allocCpuMgr() { return new StartdLinuxCpuManager(); }
    bool evaluate() override;
    Topology* topo = nullptr;
};

class StartdLinuxPCore : public BvPCore {
public:
    static BvPCore* allocPCore() { return new StartdLinuxPCore(); }
    StartdLinuxPCore() = default;
    StartdLinuxPCore(int id, int perCore, BvMachine* m) : cpusPerCore(perCore) {
        coreId = id;
        machine = m;
    }
    bool evaluate() override;
    int cpusPerCore = 0;
    Topology* topo = nullptr;
};

class StartdLinuxPCoreManager : public PCoreManager {
public:
    static PCoreManager* allocPCoreMgr() { return new StartdLinuxPCoreManager(); }
    bool evaluate() override;
    // Logical CPUs with a readable, non-negative id; 0 on failure.
    static int findNumCpus();
    // Physical cores of the device tree; 0 on failure.
    static int findNumCores();
    int addPCore(int coreId, int cpusPerCore);

    SmtStateType findSmtState();
    bool setSmtState(char value, SmtStateType type);
    bool enableSMT(SmtStateType type) { return setSmtState('1', type); }
    bool disableSMT() { return setSmtState('0', SMT_DISABLED); }
    Topology* topo = nullptr;
};

class StartdLinuxMcm : public BvMcm {
public:
    static BvMcm* allocMcm() { return new StartdLinuxMcm(); }
    StartdLinuxMcm() = default;
    StartdLinuxMcm(int id, BvMachine* m) {
        mcmId(id);
        machine = m;
    }
    bool evaluate() override;
    Topology* topo = nullptr;
};

class StartdLinuxMcmManager : public McmManager {
public:
    static McmManager* allocMcmMgr() { return new StartdLinuxMcmManager(); }
    bool evaluate() override;
    int addMCM(int physicalId, int mcmId);
    int getDeviceMcmId(const char* interfaceName) const override;
    Topology* topo = nullptr;
};

}  // namespace startd
