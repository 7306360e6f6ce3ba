#pragma once
// The processor topology of the machine record: the SMT states and the model's managers of
// CPUs, MCMs and physical cores. The managers are the Linux ones of StartdLinuxCpu.h, which
// makes them (its source holds this struct's members).
#include "model/CpuManager.h"

namespace startd {

// What the managers of one machine share: the current SMT state the CPU and MCM evaluations
// consult, and the managers themselves (the cores and MCMs read the available CPU set).
struct Topology {
    Topology();
    ~Topology();
    Topology(const Topology&) = delete;
    Topology& operator=(const Topology&) = delete;

    SmtStateType origSmt = SMT_NOT_SUPPORT;
    SmtStateType currentSmt = SMT_NOT_SUPPORT;
    CpuManager* cpuMgr = nullptr;
    McmManager* mcmMgr = nullptr;
    PCoreManager* pcoreMgr = nullptr;

    // Installs the allocation hooks of the five classes below (once per process).
    static void registerHooks();
};

}  // namespace startd
