#pragma once
// A fixture of the kernel's processor files under a root directory, as the execution daemon
// reads them through BREV_ROOT_PREFIX: sysfs CPU entries with their online and physical_id
// files, the firmware device tree's cores, NUMA nodes (their CPU entries are links to the CPU
// entries, as in sysfs), network devices and their associativity property.
#include <string>
#include <vector>

namespace brevtest {

class CpuTree {
public:
    explicit CpuTree(std::string root);
    const std::string& root() const { return root_; }

    // cpu<n> with its online file; physical_id holds n unless withId is false (as on x86).
    void cpu(int n, bool online = true, bool withId = true);
    void cpus(int count, bool withId = true);
    // The other entries of the CPU directory whose names contain "cpu".
    void cpuNoise();
    void setOnline(int n, bool online);
    char online(int n) const;  // the first byte of cpu<n>/online, 0 when unreadable
    // `count` cores in the device tree.
    void cores(int count);
    // node<n> with the given CPUs; memTotalKb 0 writes a meminfo without MemTotal.
    void node(int n, const std::vector<int>& cpus, long long memTotalKb = 1048576);
    // A network interface whose device sits at `devPath` in the device tree, with the given
    // 32-bit cells (native byte order) as its associativity property.
    void netDevice(const std::string& ifname, const std::string& devPath, const std::vector<unsigned>& cells);

private:
    void write(const std::string& path, const std::string& text) const;
    std::string root_;
};

}  // namespace brevtest
