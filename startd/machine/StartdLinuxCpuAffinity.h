#pragma once
// The CPU affinity table of the execution daemon: when AFFINITY is "LOGICAL" every step gets
// one logical CPU of its own, when it is "PHYSICAL" one physical processor (every logical CPU
// with the same physical id); any other value leaves affinity off. Only the CPUs the daemon
// itself may run on (its cpuset) are in the table. A CPU is reserved when
// the step enters the starter table, the starter is bound to it when it starts, and the row
// is freed when the starter ends. After a restart a surviving starter's mask finds its row.
//
// The kernel's scheduler calls and the processor's CPUID instruction are reached through
// AffinitySystem, so that tests can stand in for a machine of any shape.
#include <cstdint>
#include <sched.h>
#include <shared_mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/String.h"

namespace startd {

class AffinitySystem {
public:
    virtual ~AffinitySystem() = default;
    virtual int onlineCpus();
    // The calling thread's mask, and binding it (0, or -1 with errno).
    virtual int getSelf(cpu_set_t* mask);
    virtual int setSelf(const cpu_set_t* mask);
    // Another process's mask.
    virtual int getProcess(pid_t pid, cpu_set_t* mask);
    virtual int setProcess(pid_t pid, const cpu_set_t* mask);
    // CPUID of a leaf on the CPU the calling thread runs on.
    virtual void cpuid(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);
};

class StartdLinuxCpuAffinity {
public:
    struct _cpu_map {
        int lcpu = 0;
        int pcpu = 0;
        pid_t pid = 0;
        cpu_set_t mask;
    };

    // The mode is the AFFINITY setting; the system is not owned (null: the real one).
    explicit StartdLinuxCpuAffinity(std::string mode = "", AffinitySystem* system = nullptr);
    ~StartdLinuxCpuAffinity();

    static bool modeOn(const std::string& mode) { return mode == "PHYSICAL" || mode == "LOGICAL"; }
    bool on() const { return modeOn(mode_); }
    // Takes effect only while the table is not built.
    void setMode(const std::string& mode) { mode_ = mode; }

    void initialize();
    int initAffinityTable();
    int discoverPhysicalCpu();
    int getAPIC(int32_t* nlogical);
    void GETCPUID(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);

    int reserveCpu(const char* stepId);
    int releaseCpu(const char* stepId);
    int setAffinity(const char* stepId, pid_t pid);
    int clearAffinity(const char* stepId, pid_t pid);
    int recoverCpu(const char* stepId, pid_t pid);
    cpu_set_t getAffinity(const char* stepId, pid_t pid);
    void showAffinityTable(const char* caller);
    string printCpuMask(const cpu_set_t& mask) const;

    int totalCount() const { return total_; }
    int availableCount() const { return available_; }
    // A copy of the rows (empty when there is no table).
    std::vector<_cpu_map> rows();

private:
    // Claims the first free row for pid; an all-zero mask when none is free. Write lock held.
    cpu_set_t findNextAvailableCpu(pid_t pid);

    std::string mode_;
    AffinitySystem ownSystem_;
    AffinitySystem* sys_;
    std::shared_mutex lock_;  // "cpu affinity table"
    int total_ = -1;
    int maskWidth_ = 0;  // the highest CPU number of the daemon's own set, plus one
    int available_ = -1;
    bool haveTable_ = true;
    std::vector<_cpu_map> table_;
};

}  // namespace startd
