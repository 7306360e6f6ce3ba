// The real Brev_startd on fixture kernel trees reports its processors to a fake central
// manager: the CPU set, the device-tree cores and the NUMA nodes as MCMs, the SMT state, and
// the sets again after a CPU went offline; a tree as on x86 reports every cpuN entry.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <mutex>
#include <sys/stat.h>

#include "model/CpuManager.h"
#include "tests/support/CpuTree.h"
#include "tests/support/FakePeer.h"
#include "tests/support/FakeSchedd.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/ManagerMessages.h"

using namespace brevtest;

namespace {

struct CentralManager {
    FakeDaemon peer{"127.0.0.3"};
    std::mutex mu;
    std::vector<brev::wire::MachineReport> reports;
    CentralManager() {
        peer.on(20, [this](BvStream& s) {
            brev::wire::MachineReport r;
            if (!r.decode(s)) return;
            std::lock_guard<std::mutex> g(mu);
            reports.push_back(r);
        });
        peer.on(120, [](BvStream& s) { brev::wire::AdapterReport().decode(s); });
    }
    size_t count() {
        std::lock_guard<std::mutex> g(mu);
        return reports.size();
    }
    brev::wire::MachineReport last() {
        std::lock_guard<std::mutex> g(mu);
        return reports.back();
    }
};

template <class T>
bool decoded(const brev::wire::MachineReport& r, int id, T& into) {
    const brev::wire::MachineValue* v = r.find(id);
    return v && v->kind == brev::wire::MachineValue::Bytes && decodeTopologyBytes(into, v->text) == 1;
}

struct Machine {
    TestCluster tc;
    CpuTree tree{tc.dir() + "/root"};
    CentralManager cm;
    Daemon startd;
    Machine() {
        std::string root = tc.dir() + "/root";
        for (const char* d : {"/exec", "/comm", "/log", "/root/proc", "/root/var", "/root/var/run"})
            mkdir((tc.dir() + d).c_str(), 0755);
        std::ofstream(root + "/proc/meminfo") << "MemTotal: 2097152 kB\nMemFree: 1048576 kB\n";
        std::ofstream(root + "/proc/loadavg") << "0.10 0.20 0.30 1/1 1\n";
        std::ofstream(root + "/var/run/utmp");
        tc.set("CENTRAL_MANAGER_LIST", "cm");
        tc.set("RELEASEDIR", tc.dir());
        tc.set("EXECUTE", tc.dir() + "/exec");
        tc.set("COMM", tc.dir() + "/comm");
        tc.set("STARTD_LOG", tc.dir() + "/log/StartLog");
        tc.set("STARTD_DEBUG", "D_FULLDEBUG");
        tc.set("STARTER", "/bin/true");
        tc.set("POLLING_FREQUENCY", "1");
        tc.set("POLLS_PER_UPDATE", "100");
        tc.machine("node1", "127.0.0.1", {"STARTD_STREAM_PORT = " + std::to_string(freePort()),
                                          "STARTD_DGRAM_PORT = " + std::to_string(freePort())});
        tc.machine("cm", "127.0.0.3", {"NEGOTIATOR_STREAM_PORT = " + std::to_string(cm.peer.port())});
    }
    bool start() {
        tc.write();
        auto env = tc.env("node1");
        env["BREV_ROOT_PREFIX"] = tc.dir() + "/root";
        return startd.start("Brev_startd", {"-f", "-c", tc.dir() + "/comm"}, env, tc.dir() + "/log/out") &&
               waitUntil([&] { return cm.count() >= 1; });
    }
};

}  // namespace

TEST(TopologyReports, CoresAndMcmsReachTheCentralManagerAndFollowAnOfflineCpu) {
    Machine m;
    m.tree.cpus(8);
    m.tree.cpuNoise();
    m.tree.cores(2);
    m.tree.node(0, {0, 1, 2, 3});
    m.tree.node(2, {4, 5, 6, 7});
    ASSERT_TRUE(m.start());
    brev::wire::MachineReport r = m.cm.last();
    CpuManager cpus;
    PCoreManager cores;
    McmManager mcms;
    ASSERT_TRUE(decoded(r, 25155, cpus));
    ASSERT_TRUE(decoded(r, 25164, cores));
    ASSERT_TRUE(decoded(r, 25156, mcms));
    EXPECT_EQ(cpus.availCpusBArray().toString(), string("0-7"));
    ASSERT_EQ(cores.cores.size(), 2u);
    EXPECT_EQ(cores.cores[0]->cpus.toString(), string("0-3"));
    EXPECT_EQ(cores.cores[1]->cpus.toString(), string("4-7"));
    ASSERT_EQ(mcms.mcms.size(), 2u);
    EXPECT_EQ(mcms.mcms[0]->mcmId(), 0);
    EXPECT_EQ(mcms.mcms[0]->getPhysicalId(), 0);
    EXPECT_EQ(mcms.mcms[1]->mcmId(), 1);
    EXPECT_EQ(mcms.mcms[1]->getPhysicalId(), 2);
    ASSERT_NE(r.find(25163), nullptr);
    EXPECT_EQ(r.find(25163)->number, SMT_ENABLED);
    EXPECT_EQ(r.find(25010)->number, 8);

    // CPU 5 goes offline; the next report (SIGHUP asks for one) no longer has it anywhere.
    // Every update is reported twice here (to the central manager and to the resource
    // manager, which the configuration leaves on the same machine), so the second report of
    // the start may still arrive after the SIGHUP: the report awaited is the one without it.
    m.tree.setOnline(5, false);
    kill(m.startd.pid(), SIGHUP);
    ASSERT_TRUE(waitUntil([&] {
        CpuManager now;
        return decoded(m.cm.last(), 25155, now) && now.availCpusBArray().toString() == string("0-4,6-7");
    })) << "no report without CPU 5";
    r = m.cm.last();
    ASSERT_TRUE(decoded(r, 25155, cpus));
    ASSERT_TRUE(decoded(r, 25164, cores));
    ASSERT_TRUE(decoded(r, 25156, mcms));
    EXPECT_EQ(cpus.availCpusBArray().toString(), string("0-4,6-7"));
    EXPECT_EQ(cores.cores[1]->cpus.toString(), string("4,6-7"));
    EXPECT_EQ(mcms.mcms[1]->cpus.toString(), string("4,6-7"));
    // The machine now has a core with three of four threads online: an outside change.
    EXPECT_EQ(r.find(25163)->number, SMT_PARTIAL);
    EXPECT_TRUE(TestCluster::waitForText(m.tc.dir() + "/log/StartLog",
                                         "SMT state changed to SMT_PARTIAL from SMT_ENABLED outside of Brevane!"));
    m.startd.stop();
}

TEST(TopologyReports, WithoutPhysicalIdsEveryCpuEntryIsReported) {
    Machine m;
    m.tree.cpus(6, false);
    m.tree.cpuNoise();
    ASSERT_TRUE(m.start());
    brev::wire::MachineReport r = m.cm.last();
    CpuManager cpus;
    PCoreManager cores;
    ASSERT_TRUE(decoded(r, 25155, cpus));
    EXPECT_EQ(cpus.availCpusBArray().toString(), string("0-5"));
    EXPECT_EQ(r.find(25163)->number, SMT_NOT_SUPPORT);
    EXPECT_EQ(r.find(25010)->number, 6);
    m.startd.stop();
}
