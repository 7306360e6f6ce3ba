/*
 * Hands CPUs to job steps from a table of the CPUs this daemon may use, counting reservations
 * apart from the rows that pids hold. The first reserveCpu finds available_ negative and runs
 * initialize, which moves the calling thread over the permitted CPUs to identify them. setAffinity
 * then claims a free row for a pid and binds the process, and clearAffinity frees the row and
 * raises the count again. recoverCpu reattaches a running process to its row by its mask. lock_
 * guards rows and count; showAffinityTable and rows take it themselves, so their caller must not
 * hold it.
 */
#include "startd/machine/StartdLinuxCpuAffinity.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "startd/StartdLog.h"

namespace startd {

int AffinitySystem::onlineCpus() { return (int)sysconf(_SC_NPROCESSORS_ONLN); }
// Pid 0 names the calling thread, so the probing in initAffinityTable moves just the thread that
// runs it.
int AffinitySystem::getSelf(cpu_set_t* m) { return sched_getaffinity(0, sizeof(cpu_set_t), m); }
int AffinitySystem::setSelf(const cpu_set_t* m) { return sched_setaffinity(0, sizeof(cpu_set_t), m); }
int AffinitySystem::getProcess(pid_t pid, cpu_set_t* m) { return sched_getaffinity(pid, sizeof(cpu_set_t), m); }
int AffinitySystem::setProcess(pid_t pid, const cpu_set_t* m) { return sched_setaffinity(pid, sizeof(cpu_set_t), m); }

// On other architectures the registers stay zero, so getAPIC recognises no vendor and the physical
// id becomes -1. LOGICAL mode can live with that, PHYSICAL mode gets no table.
void AffinitySystem::cpuid(uint32_t leaf, uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d) {
    *a = *b = *c = *d = 0;
#if defined(__x86_64__) || defined(__i386__)
    __cpuid(leaf, *a, *b, *c, *d);
#else
    (void)leaf;
#endif
}

namespace {
constexpr uint64_t D_AFNT = D_FULLDEBUG | D_AFFINITY;
}

// sys_ is a plain pointer, so a system passed in must outlive this object.
StartdLinuxCpuAffinity::StartdLinuxCpuAffinity(std::string mode, AffinitySystem* system)
    : mode_(std::move(mode)), sys_(system ? system : &ownSystem_) {}

StartdLinuxCpuAffinity::~StartdLinuxCpuAffinity() = default;

string StartdLinuxCpuAffinity::printCpuMask(const cpu_set_t& mask) const {
    string s;
    // The highest CPU comes first and CPU 0 is the last character: with a width of 4, a mask of
    // CPU 1 prints as 00010. The larger of the two widths is used because a cpuset can hold CPU
    // numbers above the CPU count.
    for (int b = maskWidth_ > total_ ? maskWidth_ : total_; b >= 0; --b) s += (b < CPU_SETSIZE && CPU_ISSET(b, &mask)) ? '1' : '0';
    return s;
}

void StartdLinuxCpuAffinity::initialize() {
    static const char* fn = "void StartdLinuxCpuAffinity::initialize()";
    total_ = sys_->onlineCpus();
    // The online count is just a starting value, read by initAffinityTable as the first mask
    // width; the number of rows, or -1, replaces it.
    total_ = initAffinityTable();
    dprintfx(D_AFNT, "%s: Total Cpu Count is %d.\n", fn, total_);
    // With the mode off or the table not built this stays -1, which reserveCpu takes as a reason
    // to initialize again.
    available_ = on() && total_ >= 0 ? total_ : -1;
    dprintfx(D_AFFINITY, "%s: Available Cpu Count is %d.\n", fn, available_);
}

int StartdLinuxCpuAffinity::initAffinityTable() {
    static const char* fn = "int StartdLinuxCpuAffinity::initAffinityTable()";
    cpu_set_t saved;
    CPU_ZERO(&saved);
    // The saved mask serves twice: it lists the CPUs to probe and it is what the thread gets back
    // afterwards.
    if (sys_->getSelf(&saved) != 0) {
        dprintfx(D_ALWAYS, "%s: sched_getaffinity() failed with errno: %d\n", fn, errno);
        std::fflush(nullptr);
        exit(-1);
    }
    table_.clear();
    haveTable_ = true;
    // Only the CPUs this daemon may run on (its cpuset, or the mask it was started with) get a
    // row: a step bound to any other CPU would leave the set the administrator gave the node.
    maskWidth_ = total_;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &saved)) continue;
        // With 4 CPUs counted and CPU 9 permitted, the width grows to 10.
        if (cpu + 1 > maskWidth_) maskWidth_ = cpu + 1;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        // CPUID answers for the CPU it executes on, so the thread has to be bound to this one
        // before discoverPhysicalCpu runs.
        if (sys_->setSelf(&one) != 0) {
            dprintfx(D_ALWAYS, "%s: sched_setaffinity() failed with errno: %d\n", fn, errno);
            // Without this the thread would stay pinned to the CPU probed before.
            sys_->setSelf(&saved);
            return -1;
        }
        _cpu_map row;
        row.lcpu = cpu;
        row.pcpu = discoverPhysicalCpu();
        row.pid = 0;
        row.mask = one;
        dprintfx(D_AFNT, "%s: Inserting entry into Affinity Table with lcpu=%d, pcpu=%d, pid=%d, mask=%s\n", fn,
                 row.lcpu, row.pcpu, (int)row.pid, printCpuMask(row.mask).c_str());
        table_.push_back(row);
    }
    // Threads and processes created later inherit the mask, so the full set has to be back before
    // any starter is launched.
    if (sys_->setSelf(&saved) != 0) {
        dprintfx(D_ALWAYS, "%s: sched_setaffinity() failed with errno: %d\n", fn, errno);
        return -1;
    }
    total_ = (int)table_.size();
    // Rows with the same physical id merge into one whose mask covers them all. Logical CPUs 0 to
    // 3 with physical ids 0, 0, 1, 1 become two rows with masks {0,1} and {2,3}, and the total
    // drops from 4 to 2. The merged row keeps the lcpu of its first member.
    if (mode_ == "PHYSICAL") {
        std::vector<_cpu_map> folded;
        bool failed = false;
        for (const _cpu_map& r : table_) {
            if (r.pcpu < 0) {
                failed = true;
                break;
            }
            // Looked up anew for each row, since push_back may move the elements of folded.
            _cpu_map* same = nullptr;
            for (_cpu_map& f : folded)
                if (f.pcpu == r.pcpu) same = &f;
            if (same) {
                CPU_SET(r.lcpu, &same->mask);
            } else {
                _cpu_map c = r;
                c.pid = 0;
                folded.push_back(c);
            }
        }
        table_.clear();
        // One unknown physical id discards the whole table, because it can't be told which CPUs
        // share that processor.
        if (failed) {
            haveTable_ = false;
            total_ = available_ = -1;
            return -1;
        }
        table_ = folded;
        total_ = (int)table_.size();
    }
    return total_;
}

// Splits the APIC id into a processor part and a low part that numbers the logical CPUs within it.
// With 4 logical CPUs and APIC id 6 the shift is 2, giving physical id 1 and logical id 2. For an
// unsupported processor the count is 0 and the id -1, so the shift is 0 and the result stays -1.
int StartdLinuxCpuAffinity::discoverPhysicalCpu() {
    static const char* fn = "int StartdLinuxCpuAffinity::discoverPhysicalCpu()";
    int32_t n = 0;
    int apic = getAPIC(&n);
    dprintfx(D_AFNT, "%s: No. of logical Cpus is 0x%x; APIC is: 0x%x; PHY_ID_MASK is: 0x%x; PHY_ID_SHIFT is 0x%x\n",
             fn, n, apic, 0xff, 0);
    // Finds the smallest shift with 2^shift >= n, so 6 logical CPUs need 3 bits. The limit of 8 is
    // the width of the APIC id field.
    int shift = 0;
    if (n >= 2)
        while (shift < 8 && (1 << shift) < n) ++shift;
    unsigned mask = (0xffu << shift) & 0xffu;
    dprintfx(D_AFNT, "%s: No. of logical Cpus is 0x%x; APIC is: 0x%x; PHY_ID_MASK is: 0x%x; PHY_ID_SHIFT is 0x%x\n",
             fn, n, apic, mask, shift);
    int phys = apic >> shift;
    dprintfx(D_AFNT, "%s: Logical Cpu ID is: 0x%x; Physical Cpu ID is: 0x%x\n", fn, apic & ((1 << shift) - 1), phys);
    return phys;
}

int StartdLinuxCpuAffinity::getAPIC(int32_t* nlogical) {
    static const char* fn = "int StartdLinuxCpuAffinity::getAPIC(int32_t*)";
    uint32_t a, b, c, d;
    // Leaf 0 returns the vendor name in pieces; EBX holds its first four letters, low byte first.
    GETCPUID(0, &a, &b, &c, &d);
    if (b == 0x68747541) {
        dprintfx(D_AFNT, "%s: This is an AuthenticAMD Processor. Registers EBX=0x%x:EAX=0x%x\n", fn, b, a);
    } else if (b == 0x756e6547) {
        dprintfx(D_AFNT, "%s: This is an GenuineIntel Processor. Registers EBX=0x%x:EAX=0x%x\n", fn, b, a);
    } else {
        dprintfx(D_ALWAYS, "%s: This is not a currently supported processor. Registers EBX=0x%x:EAX=0x%x\n", fn, b, a);
        *nlogical = 0;
        return -1;
    }
    // Leaf 1 packs both values into EBX: 0x06040800 gives 4 logical CPUs and APIC id 6.
    GETCPUID(1, &a, &b, &c, &d);
    *nlogical = (int32_t)((b >> 16) & 0xff);
    int apic = (int)((b >> 24) & 0xff);
    dprintfx(D_AFNT, "%s: nlogical_cpus: 0x%x; apic_id is 0x%x\n", fn, *nlogical, apic);
    return apic;
}

void StartdLinuxCpuAffinity::GETCPUID(uint32_t leaf, uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d) {
    sys_->cpuid(leaf, a, b, c, d);
}

// The test of the count and its change are one step under the write lock: two reservations
// never both take the last CPU.
int StartdLinuxCpuAffinity::reserveCpu(const char* stepId) {
    static const char* fn = "int StartdLinuxCpuAffinity::reserveCpu(const char*)";
    bool init = false;
    {
        // This lock ends with the block because showAffinityTable locks the same non-recursive
        // mutex.
        std::unique_lock<std::shared_mutex> g(lock_);
        if (available_ < 0) {
            initialize();
            init = true;
        }
    }
    if (init) showAffinityTable(fn);
    std::unique_lock<std::shared_mutex> g(lock_);
    // Tested only after relocking, as another thread may have reserved in between. The result is
    // the count left, so 0 means success with the last CPU and -1 means none was reserved.
    if (available_ < 1) return -1;
    --available_;
    dprintfx(D_AFFINITY, "%s: CPU reserved for step %s. Available cpu count after reservation is %d\n", fn, stepId,
             available_);
    return available_;
}

// Changes the count and no row. clearAffinity and a failed bind in setAffinity raise the count
// themselves, so calling this after either would count one CPU twice.
int StartdLinuxCpuAffinity::releaseCpu(const char* stepId) {
    static const char* fn = "int StartdLinuxCpuAffinity::releaseCpu(const char*)";
    std::unique_lock<std::shared_mutex> g(lock_);
    ++available_;
    dprintfx(D_AFFINITY, "%s: CPU reserved for step %s has been released. Available CPU count is %d after release.\n",
             fn, stepId, available_);
    return available_;
}

cpu_set_t StartdLinuxCpuAffinity::findNextAvailableCpu(pid_t pid) {
    cpu_set_t none;
    CPU_ZERO(&none);
    for (_cpu_map& r : table_) {
        // Rows stand in ascending CPU order, so the lowest free one goes first.
        if (r.pid == 0) {
            r.pid = pid;
            return r.mask;
        }
    }
    return none;
}

int StartdLinuxCpuAffinity::setAffinity(const char* stepId, pid_t pid) {
    static const char* fn = "int StartdLinuxCpuAffinity::setAffinity(const char*, pid_t)";
    {
        std::unique_lock<std::shared_mutex> g(lock_);
        // Zero is let through, since the step's own reservation may have taken the last CPU.
        if (available_ < 0) {
            dprintfx(D_AFFINITY, "%s: No available cpu to set affinity for %s, pid %d. Current available Cpu count is %d\n",
                     fn, stepId, (int)pid, available_);
            ++available_;
            return -2;
        }
    }
    if (!on()) return -1;
    // pid 0 would bind this daemon itself and later match a free row.
    if (pid <= 0) return -1;
    cpu_set_t mask;
    {
        std::unique_lock<std::shared_mutex> g(lock_);
        mask = findNextAvailableCpu(pid);
    }
    dprintfx(D_AFNT, "%s: Setting affinity using the mask %s\n", fn, printCpuMask(mask).c_str());
    // Called without the lock. If no row was free the mask is empty, which the kernel rejects, so
    // that case takes the failure path too.
    if (sys_->setProcess(pid, &mask) != 0) {
        dprintfx(D_ALWAYS, "%s: errno: %d for %s, pid %d\n", fn, errno, stepId, (int)pid);
        // The reservation is given back, and so is the row the process did not get.
        std::unique_lock<std::shared_mutex> g(lock_);
        for (_cpu_map& r : table_)
            if (r.pid == pid) {
                r.pid = 0;
                break;
            }
        ++available_;
        return -1;
    }
    // Read back from the kernel, so the log shows the mask in effect and not the one requested.
    cpu_set_t now = getAffinity(stepId, pid);
    dprintfx(D_AFFINITY, "%s: CPU affinity set for %s, pid %d; Current mask is %s\n", fn, stepId, (int)pid,
             printCpuMask(now).c_str());
    showAffinityTable(fn);
    return 0;
}

int StartdLinuxCpuAffinity::clearAffinity(const char* stepId, pid_t pid) {
    static const char* fn = "int StartdLinuxCpuAffinity::clearAffinity(const char*, pid_t)";
    if (pid <= 0) return -1;  // a free row holds pid 0
    int count;
    {
        std::unique_lock<std::shared_mutex> g(lock_);
        _cpu_map* row = nullptr;
        for (_cpu_map& r : table_)
            if (r.pid == pid) {
                row = &r;
                break;
            }
        // A pid without a row leaves the count alone, so clearing the same pid twice raises it
        // once.
        if (!row) return -1;
        row->pid = 0;
        count = ++available_;
        dprintfx(D_AFFINITY, "%s: CPU affinity cleared for %s, pid %d\n", fn, stepId, (int)pid);
    }
    showAffinityTable(fn);
    return count;
}

// Needs a built table, as it searches existing rows. available_ is reported but not lowered, so
// claiming a row here does not reserve a CPU.
int StartdLinuxCpuAffinity::recoverCpu(const char* stepId, pid_t pid) {
    static const char* fn = "int StartdLinuxCpuAffinity::recoverCpu(const char*, pid_t)";
    cpu_set_t mask = getAffinity(stepId, pid);
    int count;
    {
        std::unique_lock<std::shared_mutex> g(lock_);
        for (_cpu_map& r : table_) {
            // The whole mask must match: for a PHYSICAL row {0,1} a process bound to {0} finds
            // nothing. An unreadable process yields an empty mask, which equals no row.
            if (memcmp(&r.mask, &mask, sizeof mask) == 0) {
                r.pid = pid;
                break;
            }
        }
        count = available_;
    }
    showAffinityTable(fn);
    return count;
}

cpu_set_t StartdLinuxCpuAffinity::getAffinity(const char* stepId, pid_t pid) {
    static const char* fn = "cpu_set_t StartdLinuxCpuAffinity::getAffinity(const char*, pid_t)";
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sys_->getProcess(pid, &mask) != 0) {
        dprintfx(D_ALWAYS, "%s: sched_getaffinity() failed with errno: %d for %s, pid %d\n", fn, errno, stepId, (int)pid);
        // Callers get no error code; an empty mask is the sign of failure.
        CPU_ZERO(&mask);
    }
    return mask;
}

void StartdLinuxCpuAffinity::showAffinityTable(const char* caller) {
    dprintfx(D_AFFINITY, "%s: Current Linux Cpu Affinity Table:\n", caller);
    dprintfx(D_PROCESS | D_AFFINITY, " LCPU      PCPU      PID       MASK\n");
    dprintfx(D_PROCESS | D_AFFINITY, "======    ======    ======    ======\n");
    std::shared_lock<std::shared_mutex> g(lock_);
    for (const _cpu_map& r : table_)
        dprintfx(D_PROCESS | D_AFFINITY, "%6d    %6d    %6d    %s\n", r.lcpu, r.pcpu, (int)r.pid, printCpuMask(r.mask).c_str());
}

std::vector<StartdLinuxCpuAffinity::_cpu_map> StartdLinuxCpuAffinity::rows() {
    std::shared_lock<std::shared_mutex> g(lock_);
    // Copied under the lock, so the caller can walk the rows while others change the table.
    return table_;
}

}  // namespace startd
