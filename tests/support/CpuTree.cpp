/*
 * Builds a small copy of the kernel's /sys and /proc entries for processors, NUMA nodes and
 * network devices below root_, as plain files, directories and links. Paths are given as the
 * kernel has them and root_ is put in front when they are made. The methods share no state but
 * that tree, so a later call changes what an earlier one wrote.
 */
#include "tests/support/CpuTree.h"

#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace brevtest {

namespace {
// Makes a directory at each slash and at the end: "/a/b" gives "/a", then "/a/b". Starting at 1
// skips the empty prefix before the leading slash. A directory that already exists only makes its
// mkdir fail, which is ignored.
void mkdirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}
}  // namespace

CpuTree::CpuTree(std::string root) : root_(std::move(root)) {
    mkdirs(root_ + "/sys/devices/system/cpu");
    mkdirs(root_ + "/sys/devices/system/node");
}

void CpuTree::write(const std::string& path, const std::string& text) const {
    std::ofstream(root_ + path, std::ios::trunc) << text;
}

void CpuTree::cpu(int n, bool on, bool withId) {
    std::string d = "/sys/devices/system/cpu/cpu" + std::to_string(n);
    mkdirs(root_ + d);
    write(d + "/online", on ? "1\n" : "0\n");
    if (withId) write(d + "/physical_id", std::to_string(n) + "\n");
}

void CpuTree::cpus(int count, bool withId) {
    for (int i = 0; i < count; ++i) cpu(i, true, withId);
}

void CpuTree::cpuNoise() {
    for (const char* e : {"cpufreq", "cpuidle"}) mkdirs(root_ + "/sys/devices/system/cpu/" + e);
    write("/sys/devices/system/cpu/online", "0-7\n");
}

// Rewrites the file alone, so cpu(n) must have made the directory first; otherwise the stream does
// not open and nothing is written.
void CpuTree::setOnline(int n, bool on) {
    write("/sys/devices/system/cpu/cpu" + std::to_string(n) + "/online", on ? "1\n" : "0\n");
}

char CpuTree::online(int n) const {
    std::ifstream f(root_ + "/sys/devices/system/cpu/cpu" + std::to_string(n) + "/online");
    char c = 0;
    f.get(c);
    return c;
}

void CpuTree::cores(int count) {
    mkdirs(root_ + "/proc/device-tree/cpus");
    for (int i = 0; i < count; ++i) mkdirs(root_ + "/proc/device-tree/cpus/Halcyte@" + std::to_string(i));
}

void CpuTree::node(int n, const std::vector<int>& cpus, long long memTotalKb) {
    std::string d = "/sys/devices/system/node/node" + std::to_string(n);
    mkdirs(root_ + d);
    if (memTotalKb > 0)
        write(d + "/meminfo", "Node " + std::to_string(n) + " MemTotal:       " + std::to_string(memTotalKb) +
                                  " kB\nNode " + std::to_string(n) + " MemFree:        1024 kB\n");
    else
        write(d + "/meminfo", "Node " + std::to_string(n) + " MemFree:        1024 kB\n");
    for (int c : cpus) {
        std::string link = root_ + d + "/cpu" + std::to_string(c);
        // symlink() fails on a name that exists, so an old link goes first and node() can be
        // repeated. The target is relative to the node's directory: from node0, ../../cpu/cpu3
        // leads to /sys/devices/system/cpu/cpu3 below the same root, not to the host's.
        unlink(link.c_str());
        if (symlink(("../../cpu/cpu" + std::to_string(c)).c_str(), link.c_str()) != 0) perror("symlink");
    }
}

void CpuTree::netDevice(const std::string& ifname, const std::string& devPath, const std::vector<unsigned>& cells) {
    std::string d = "/sys/class/net/" + ifname + "/device";
    mkdirs(root_ + d);
    write(d + "/devspec", devPath + "\n");
    // devPath is joined directly to the prefix, so it has to begin with a slash.
    mkdirs(root_ + "/proc/device-tree" + devPath);
    std::ofstream f(root_ + "/proc/device-tree" + devPath + "/kelt,associativity", std::ios::binary | std::ios::trunc);
    // The cells go out as raw memory with no count before them: three cells make 12 bytes.
    f.write(reinterpret_cast<const char*>(cells.data()), (std::streamsize)(cells.size() * sizeof(unsigned)));
}

}  // namespace brevtest
