// The processor topology, read from fixture kernel trees: available CPUs, device-tree cores,
// NUMA nodes as MCMs, the MCM of a network device, the SMT state with its switch, the step
// wrappers that keep the machine's state, and the check that notices an outside change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Printer.h"
#include "startd/Startd.h"
#include "startd/machine/StartdLinuxCpu.h"
#include "startd/steps/StartdStep.h"
#include "tests/support/CpuTree.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

using namespace startd;

namespace {

struct Root {
    brevtest::TempDir tmp{"startd-topo"};
    brevtest::CpuTree tree{tmp.path() + "/root"};
    Root() { setenv("BREV_ROOT_PREFIX", tree.root().c_str(), 1); }
    ~Root() { unsetenv("BREV_ROOT_PREFIX"); }
};

std::vector<int> members(const BitArray& a) { return a.members(); }
std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
}

// A machine of 8 CPUs on 2 device-tree cores and nodes 0 and 2 (CPUs 0-3 and 4-7).
void eightOnTwo(brevtest::CpuTree& t) {
    t.cpus(8);
    t.cpuNoise();
    t.cores(2);
    t.node(0, range(0, 3));
    t.node(2, range(4, 7));
}


}  // namespace

TEST(StartdTopology, CoresAndMcmsOfEightCpusFollowAnOfflineCpu) {
    Root r;
    eightOnTwo(r.tree);
    StartdMachine m("node1");
    m.initSmtState();
    EXPECT_EQ(m.topology.currentSmt, SMT_ENABLED);
    m.evaluateTopology();
    EXPECT_EQ(members(m.topology.cpuMgr->availCpusBArray()), range(0, 7));
    EXPECT_EQ(m.cpus, 8);
    ASSERT_EQ(m.topology.pcoreMgr->cores.size(), 2u);
    EXPECT_EQ(m.topology.pcoreMgr->cores[0]->coreId, 0);
    EXPECT_EQ(members(m.topology.pcoreMgr->cores[0]->cpus), range(0, 3));
    EXPECT_EQ(members(m.topology.pcoreMgr->cores[1]->cpus), range(4, 7));
    ASSERT_EQ(m.topology.mcmMgr->mcms.size(), 2u);
    EXPECT_EQ(m.topology.mcmMgr->mcms[0]->mcmId(), 0);
    EXPECT_EQ(m.topology.mcmMgr->mcms[0]->getPhysicalId(), 0);
    EXPECT_EQ(m.topology.mcmMgr->mcms[1]->mcmId(), 1);
    EXPECT_EQ(m.topology.mcmMgr->mcms[1]->getPhysicalId(), 2);
    EXPECT_EQ(members(m.topology.mcmMgr->mcms[1]->cpus), range(4, 7));

    // Nothing changed: no evaluation reports a change.
    EXPECT_FALSE(m.evaluateCPU());
    EXPECT_FALSE(m.evaluateMCM());
    EXPECT_FALSE(m.evaluatePCore());

    // CPU 5 goes offline: it leaves the available set, its core and its MCM.
    r.tree.setOnline(5, false);
    EXPECT_TRUE(m.evaluateCPU());
    EXPECT_TRUE(m.evaluateMCM());
    EXPECT_TRUE(m.evaluatePCore());
    std::vector<int> without5 = {4, 6, 7};
    EXPECT_EQ(members(m.topology.pcoreMgr->cores[1]->cpus), without5);
    EXPECT_EQ(members(m.topology.mcmMgr->mcms[1]->cpus), without5);
    EXPECT_FALSE(m.topology.cpuMgr->availCpusBArray().contains(5));
    for (int id : {M_CPU_SET, M_PCORES, M_MCMS}) EXPECT_TRUE(m.isMarked(id)) << id;

    // The device tree goes away: the cores leave with a change.
    std::string dt = r.tree.root() + "/proc/device-tree/cpus";
    rmdir((dt + "/Halcyte@0").c_str());
    rmdir((dt + "/Halcyte@1").c_str());
    EXPECT_TRUE(m.evaluatePCore());
    EXPECT_TRUE(m.topology.pcoreMgr->cores.empty());
}

TEST(StartdTopology, WithoutPhysicalIdsEveryCpuEntryCountsByItsName) {
    Root r;
    r.tree.cpus(4, false);  // as on x86: no physical_id, no device tree
    r.tree.setOnline(2, false);
    r.tree.cpuNoise();
    StartdMachine m("node1");
    m.initSmtState();
    EXPECT_EQ(m.topology.currentSmt, SMT_NOT_SUPPORT);
    m.evaluateTopology();
    // The online file is not read on this path: CPU 2 counts as well; cpufreq does not.
    EXPECT_EQ(members(m.topology.cpuMgr->availCpusBArray()), range(0, 3));
    EXPECT_TRUE(m.topology.pcoreMgr->cores.empty());
    // With SMT managed the same tree gives no CPU at all.
    m.topology.currentSmt = SMT_ENABLED;
    EXPECT_TRUE(m.evaluateCPU());
    EXPECT_TRUE(m.topology.cpuMgr->availCpusBArray().members().empty());
}

TEST(StartdTopology, ConfiguredCountAndNodeWithoutMemory) {
    Root r;
    for (int c : {1, 3, 4}) r.tree.cpu(c);
    StartdMachine m("node1");
    m.topology.cpuMgr->configuredCount = 2;
    for (int c : {0, 1, 2}) m.topology.cpuMgr->configuredSet.add(c);  // 3 members, not 2
    m.evaluateCPU();
    EXPECT_EQ(members(m.topology.cpuMgr->availCpusBArray()), (std::vector<int>{1, 3}));
    // A node that reports no memory takes its online CPUs out of the available set and
    // reports no change of its own.
    m.topology.cpuMgr->configuredCount = 0;
    m.evaluateCPU();
    r.tree.node(0, {1, 3}, 0);
    r.tree.node(1, {4});
    m.evaluateMCM();
    EXPECT_EQ(members(m.topology.cpuMgr->availCpusBArray()), (std::vector<int>{4}));
    EXPECT_TRUE(m.topology.mcmMgr->mcms[0]->cpus.members().empty());
    EXPECT_EQ(members(m.topology.mcmMgr->mcms[1]->cpus), (std::vector<int>{4}));
}

TEST(StartdTopology, McmOfANetworkDevice) {
    Root r;
    StartdLinuxMcmManager mgr;
    struct Case {
        const char* name;
        std::vector<unsigned> cells;
        int expect;
    } cases[] = {
        {"four", {4, 0, 0, 3, 1}, 3},     // the fourth cell read
        {"two", {2, 0, 5}, -1},           // not enough levels announced
        {"short", {4, 0, 0}, -1},         // announced, but cell 3 was never read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        r.tree.netDevice(std::string("eth_") + c.name, std::string("/pci@") + c.name, c.cells);
        EXPECT_EQ(mgr.getDeviceMcmId((std::string("eth_") + c.name).c_str()), c.expect);
    }
    EXPECT_EQ(mgr.getDeviceMcmId("missing"), -1);
    EXPECT_EQ(mgr.getDeviceMcmId("../four"), -1);
}

TEST(StartdTopology, SmtStateFromTheOnlineFiles) {
    struct Case {
        const char* name;
        int cpus, cores;
        std::vector<int> offline;
        SmtStateType expect;
    } cases[] = {
        {"two threads of four", 8, 2, {2, 3, 6, 7}, SMT_PARTIAL},
        {"thread 0 only", 8, 2, {1, 2, 3, 5, 6, 7}, SMT_DISABLED},
        {"all", 8, 2, {}, SMT_ENABLED},
        {"a core per cpu", 4, 4, {}, SMT_NOT_SUPPORT},
        {"no device tree", 4, 0, {}, SMT_NOT_SUPPORT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Root r;
        r.tree.cpus(c.cpus);
        if (c.cores) r.tree.cores(c.cores);
        for (int o : c.offline) r.tree.setOnline(o, false);
        StartdLinuxPCoreManager mgr;
        EXPECT_EQ(mgr.findSmtState(), c.expect);
    }
}

TEST(StartdTopology, SmtSwitchWritesEveryThreadButTheFirst) {
    {
        Root r;
        r.tree.cpus(8);
        r.tree.cores(2);
        StartdLinuxPCoreManager mgr;
        EXPECT_TRUE(mgr.enableSMT(SMT_PARTIAL));
        std::string got;
        for (int c = 0; c < 8; ++c) got += r.tree.online(c);
        EXPECT_EQ(got, "11001100");
        EXPECT_TRUE(mgr.disableSMT());
        got.clear();
        for (int c = 0; c < 8; ++c) got += r.tree.online(c);
        EXPECT_EQ(got, "10001000");
    }
    {
        Root r;  // one core per CPU: nothing to write, and the switch succeeds
        r.tree.cpus(4);
        r.tree.cores(4);
        StartdLinuxPCoreManager mgr;
        EXPECT_TRUE(mgr.disableSMT());
        for (int c = 0; c < 4; ++c) EXPECT_EQ(r.tree.online(c), '1');
    }
}

TEST(StartdTopology, NotSharedStepSwitchesSmtOffAndItsEndRestoresTheBootState) {
    Root r;
    eightOnTwo(r.tree);
    Startd d(1);
    d.machine.initSmtState();
    ASSERT_EQ(d.machine.topology.origSmt, SMT_ENABLED);
    StartdStep step(&d.services);
    step.stepType = Step::STEP_PARALLEL;
    step.stepVars(new StepVars());
    step.stepVars()->nodeUsage = 2;
    step.stepVars()->smt = 0;
    step.prepareSmt();
    EXPECT_EQ(d.machine.topology.currentSmt, SMT_DISABLED);
    for (int c : {1, 2, 3, 5, 6, 7}) EXPECT_EQ(r.tree.online(c), '0') << c;
    for (int c : {0, 4}) EXPECT_EQ(r.tree.online(c), '1') << c;
    // The poll finds the state it set: no outside change.
    d.machine.evaluateSMT();
    EXPECT_EQ(d.machine.topology.currentSmt, SMT_DISABLED);
    step.restoreSmt("test");
    EXPECT_EQ(d.machine.topology.currentSmt, SMT_ENABLED);
    for (int c = 0; c < 8; ++c) EXPECT_EQ(r.tree.online(c), '1') << c;

    // A shared step leaves SMT alone.
    step.stepVars()->nodeUsage = 0;
    step.prepareSmt();
    EXPECT_EQ(d.machine.topology.currentSmt, SMT_ENABLED);
}

TEST(StartdTopology, FailedSwitchKeepsTheStateAndSwitchesBack) {
    Root r;
    eightOnTwo(r.tree);
    Startd d(1);
    d.machine.initSmtState();
    StartdStep step(&d.services);
    // Thread 2's hot-plug file cannot be opened for writing.
    std::string f = r.tree.root() + "/sys/devices/system/cpu/cpu2/online";
    unlink(f.c_str());
    mkdir(f.c_str(), 0755);
    EXPECT_EQ(step.disableSMT(), -1);
    EXPECT_EQ(d.machine.topology.currentSmt, SMT_ENABLED);
    // The others were switched back on.
    for (int c : {1, 3, 5, 6, 7}) EXPECT_EQ(r.tree.online(c), '1') << c;
}

TEST(StartdTopology, OutsideSmtChangeIsLoggedAndMarked) {
    Root r;
    eightOnTwo(r.tree);
    StartdMachine m("node1");
    m.initSmtState();
    brevtest::LogCapture log(D_ALWAYS | D_FULLDEBUG);
    for (int c : {1, 2, 3, 5, 6, 7}) r.tree.setOnline(c, false);
    EXPECT_TRUE(m.isMarked(M_SMT_STATE));  // every report carries it
    m.evaluateSMT();
    EXPECT_EQ(m.topology.currentSmt, SMT_DISABLED);
    EXPECT_TRUE(m.isMarked(M_SMT_STATE));
    EXPECT_NE(log.text().find("SMT state changed to SMT_DISABLED from SMT_ENABLED outside of Brevane!"),
              std::string::npos);
}
