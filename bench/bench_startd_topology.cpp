// One machine evaluation of the execution daemon's processor topology (available CPUs, MCMs,
// cores and the SMT check) on a fixture of 1,024 CPUs on 512 two-thread cores and 16 nodes.
// Baseline, measured in the same run: reading each CPU's online file once (open, read, close),
// the least any evaluation of this tree must do.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/Log.h"
#include "core/Printer.h"
#include "startd/machine/StartdMachine.h"
#include "tests/support/CpuTree.h"
#include "tests/support/TempDir.h"

namespace {
constexpr int kCpus = 1024, kCores = 512, kNodes = 16, kRounds = 50;

double bestMs(const std::function<void()>& f) {
    double best = 1e18;
    for (int i = 0; i < kRounds; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (ms < best) best = ms;
    }
    return best;
}
}  // namespace

int main() {
    brevtest::TempDir tmp("bench-topology");
    brevtest::CpuTree tree(tmp.path() + "/root");
    tree.cpus(kCpus);
    tree.cores(kCores);
    for (int n = 0; n < kNodes; ++n) {
        std::vector<int> cpus;
        for (int c = n * (kCpus / kNodes); c < (n + 1) * (kCpus / kNodes); ++c) cpus.push_back(c);
        tree.node(n, cpus);
    }
    setenv("BREV_ROOT_PREFIX", tree.root().c_str(), 1);
    Printer quiet;
    quiet.openLog("/dev/null", 0, 0);
    dprintf_set_printer(&quiet);

    startd::StartdMachine m("bench");
    m.initSmtState();
    m.evaluateTopology();  // the first evaluation builds the cores and MCMs
    if (m.topology.cpuMgr->availCpusBArray().count() != kCpus || m.topology.pcoreMgr->cores.size() != (size_t)kCores ||
        m.topology.mcmMgr->mcms.size() != (size_t)kNodes || m.topology.currentSmt != SMT_ENABLED) {
        fprintf(stderr, "the fixture was not read as built\n");
        return 1;
    }
    double eval = bestMs([&] { m.evaluateTopology(); });

    std::vector<std::string> online;
    for (int c = 0; c < kCpus; ++c)
        online.push_back(tree.root() + "/sys/devices/system/cpu/cpu" + std::to_string(c) + "/online");
    double base = bestMs([&] {
        char ch;
        for (const std::string& p : online) {
            int fd = open(p.c_str(), O_RDONLY);
            if (fd >= 0) {
                if (read(fd, &ch, 1) < 0) ch = 0;
                close(fd);
            }
        }
    });
    dprintf_set_printer(nullptr);
    printf("machine evaluation, %d CPUs, %d cores, %d nodes: %.3f ms (goal: under 5 ms)\n", kCpus, kCores, kNodes, eval);
    printf("baseline, one read of each CPU's online file:       %.3f ms\n", base);
    printf("ratio: %.1f\n", base > 0 ? eval / base : 0.0);
    return 0;
}
