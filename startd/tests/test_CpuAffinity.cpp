// The CPU affinity table: rows per logical CPU or per physical processor (from the APIC ids of
// a stand-in processor), reservations that never overbook, bindings that give back what they
// could not use, and, with the real kernel, a bound process found again by a new table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "startd/machine/StartdLinuxCpuAffinity.h"
#include "tests/support/Skip.h"

using startd::StartdLinuxCpuAffinity;

namespace {

// A machine of `apic.size()` CPUs whose processor answers CPUID with the APIC id of the CPU
// the calling thread is bound to.
struct FakeSystem : startd::AffinitySystem {
    std::vector<int> apic;
    int nlogical = 1;
    std::mutex mu;
    int current = 0;
    std::map<pid_t, cpu_set_t> masks;
    std::vector<pid_t> refuse;
    std::vector<int> allowed;  // the daemon's own set; empty: every CPU

    explicit FakeSystem(std::vector<int> ids) : apic(std::move(ids)) {}
    bool mayRun(size_t cpu) const {
        return cpu < apic.size() && (allowed.empty() || std::find(allowed.begin(), allowed.end(), (int)cpu) != allowed.end());
    }
    int onlineCpus() override { return (int)apic.size(); }
    int getSelf(cpu_set_t* m) override {
        CPU_ZERO(m);
        for (size_t i = 0; i < apic.size(); ++i)
            if (mayRun(i)) CPU_SET(i, m);
        return 0;
    }
    // Like a taskset mask, not a cgroup: a CPU outside the set is still accepted.
    int setSelf(const cpu_set_t* m) override {
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, m)) {
                current = i;
                return 0;
            }
        errno = EINVAL;
        return -1;
    }
    int getProcess(pid_t pid, cpu_set_t* m) override {
        std::lock_guard<std::mutex> g(mu);
        auto it = masks.find(pid);
        if (it == masks.end()) {
            errno = ESRCH;
            return -1;
        }
        *m = it->second;
        return 0;
    }
    int setProcess(pid_t pid, const cpu_set_t* m) override {
        std::lock_guard<std::mutex> g(mu);
        if (CPU_COUNT(m) == 0 || std::find(refuse.begin(), refuse.end(), pid) != refuse.end()) {
            errno = EINVAL;
            return -1;
        }
        masks[pid] = *m;
        return 0;
    }
    void cpuid(uint32_t leaf, uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d) override {
        *a = *c = *d = 0;
        *b = leaf == 0 ? 0x756e6547u : ((uint32_t)apic[(size_t)current] << 24) | ((uint32_t)nlogical << 16);
    }
};

}  // namespace

TEST(CpuAffinity, LogicalRowsReservationsAndMaskText) {
    FakeSystem sys({0, 1, 2, 3});
    StartdLinuxCpuAffinity t("LOGICAL", &sys);
    std::vector<int> counts;
    for (int i = 0; i < 5; ++i) counts.push_back(t.reserveCpu("s"));
    EXPECT_EQ(counts, (std::vector<int>{3, 2, 1, 0, -1}));
    auto rows = t.rows();
    ASSERT_EQ(rows.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(rows[(size_t)i].lcpu, i);
    EXPECT_EQ(t.printCpuMask(rows[1].mask), string("00010"));
    EXPECT_EQ(t.releaseCpu("s"), 1);
}

TEST(CpuAffinity, PhysicalRowsFoldTheCpusOfAProcessor) {
    FakeSystem sys({0, 0, 1, 1});
    StartdLinuxCpuAffinity t("PHYSICAL", &sys);
    EXPECT_EQ(t.reserveCpu("s"), 1);
    auto rows = t.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].lcpu, 0);
    EXPECT_EQ(rows[1].lcpu, 2);
    EXPECT_EQ(CPU_COUNT(&rows[0].mask), 2);
    EXPECT_TRUE(CPU_ISSET(0, &rows[0].mask) && CPU_ISSET(1, &rows[0].mask));
    EXPECT_EQ(CPU_COUNT(&rows[1].mask), 2);
    EXPECT_TRUE(CPU_ISSET(2, &rows[1].mask) && CPU_ISSET(3, &rows[1].mask));
    EXPECT_EQ(t.totalCount(), 2);

    // Two logical CPUs per package: the package id is the APIC id without its low bit.
    FakeSystem pairs({0, 1, 2, 3});
    pairs.nlogical = 2;
    StartdLinuxCpuAffinity p("PHYSICAL", &pairs);
    p.reserveCpu("s");
    EXPECT_EQ(p.rows().size(), 2u);

    // A processor the table does not know gives no table; reservations fail.
    struct Unknown : FakeSystem {
        using FakeSystem::FakeSystem;
        void cpuid(uint32_t, uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d) override { *a = *b = *c = *d = 0; }
    } unknown({0, 1});
    StartdLinuxCpuAffinity u("PHYSICAL", &unknown);
    EXPECT_EQ(u.reserveCpu("s"), -1);
    EXPECT_EQ(u.reserveCpu("s"), -1);
    EXPECT_TRUE(u.rows().empty());
}

// Started in a set of CPUs narrower than the machine, the daemon makes rows for those CPUs
// only, in either mode.
TEST(CpuAffinity, OnlyTheCpusOfTheDaemonsOwnSetGetRows) {
    struct Case {
        const char* mode;
        std::vector<int> apic, allowed;
        std::vector<int> lcpus;
        std::vector<int> bits;  // CPUs per row
        const char* firstMask;
    } cases[] = {
        {"LOGICAL", {0, 1, 2, 3, 4, 5, 6, 7}, {1, 3, 5, 6}, {1, 3, 5, 6}, {1, 1, 1, 1}, "000000010"},
        {"LOGICAL", {0, 1, 2, 3}, {}, {0, 1, 2, 3}, {1, 1, 1, 1}, "00001"},
        // Processors 0..3 of two CPUs each; the set holds half of processor 1 and all of 2.
        {"PHYSICAL", {0, 0, 1, 1, 2, 2, 3, 3}, {3, 4, 5}, {3, 4}, {1, 2}, "000001000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " with " + std::to_string(c.allowed.size()) + " allowed");
        FakeSystem sys(c.apic);
        sys.allowed = c.allowed;
        StartdLinuxCpuAffinity t(c.mode, &sys);
        EXPECT_EQ(t.reserveCpu("s"), (int)c.lcpus.size() - 1);
        EXPECT_EQ(t.totalCount(), (int)c.lcpus.size());
        auto rows = t.rows();
        ASSERT_EQ(rows.size(), c.lcpus.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].lcpu, c.lcpus[i]);
            EXPECT_EQ(CPU_COUNT(&rows[i].mask), c.bits[i]);
            for (int b = 0; b < CPU_SETSIZE; ++b)
                if (CPU_ISSET(b, &rows[i].mask)) {
                    EXPECT_TRUE(sys.mayRun((size_t)b)) << "CPU " << b;
                }
        }
        EXPECT_EQ(t.printCpuMask(rows[0].mask), string(c.firstMask));
    }
}

TEST(CpuAffinity, AffinityOffReservesNothing) {
    FakeSystem sys({0, 1});
    StartdLinuxCpuAffinity t("NONE", &sys);
    EXPECT_EQ(t.reserveCpu("s"), -1);
    EXPECT_EQ(t.reserveCpu("s"), -1);
    EXPECT_EQ(t.setAffinity("s", 100), -2);
}

TEST(CpuAffinity, BindingsClaimRowsAndGiveBackWhatFailed) {
    FakeSystem sys({0, 1});
    StartdLinuxCpuAffinity t("LOGICAL", &sys);
    EXPECT_EQ(t.reserveCpu("a"), 1);
    EXPECT_EQ(t.setAffinity("a", 100), 0);
    EXPECT_EQ(t.printCpuMask(sys.masks[100]), string("001"));

    // The kernel refuses the binding: the reservation and the row come back, and a later
    // clear of that process changes nothing.
    EXPECT_EQ(t.reserveCpu("b"), 0);
    sys.refuse.push_back(200);
    EXPECT_EQ(t.setAffinity("b", 200), -1);
    EXPECT_EQ(t.availableCount(), 1);
    EXPECT_EQ(t.rows()[1].pid, 0);
    EXPECT_EQ(t.clearAffinity("b", 200), -1);
    EXPECT_EQ(t.availableCount(), 1);

    // Every row claimed: the all-zero mask is refused and the count rises by one.
    EXPECT_EQ(t.setAffinity("c", 300), 0);
    EXPECT_EQ(t.setAffinity("d", 400), -1);
    EXPECT_EQ(t.availableCount(), 2);

    // Clearing: an unknown pid and pid 0 change nothing, a bound one frees its row.
    EXPECT_EQ(t.clearAffinity("x", 999), -1);
    EXPECT_EQ(t.clearAffinity("x", 0), -1);
    EXPECT_EQ(t.clearAffinity("a", 100), 3);
    EXPECT_EQ(t.rows()[0].pid, 0);
}

TEST(CpuAffinity, RecoverFindsTheRowOfASurvivingProcess) {
    FakeSystem sys({0, 1, 2});
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(2, &two);
    sys.masks[500] = two;
    cpu_set_t all;
    sys.getSelf(&all);
    sys.masks[600] = all;
    StartdLinuxCpuAffinity t("LOGICAL", &sys);
    EXPECT_EQ(t.reserveCpu("s"), 2);
    EXPECT_EQ(t.recoverCpu("s", 500), 2);
    EXPECT_EQ(t.rows()[2].pid, 500);
    EXPECT_EQ(t.recoverCpu("s", 600), 2);  // bound to no single row
    for (const auto& r : t.rows()) EXPECT_NE(r.pid, 600);
}

TEST(CpuAffinity, ConcurrentReservationsNeverTakeMoreCpusThanThereAre) {
    for (int round = 0; round < 20; ++round) {
        FakeSystem sys({0, 1, 2, 3});
        StartdLinuxCpuAffinity t("LOGICAL", &sys);
        t.reserveCpu("first");
        std::atomic<int> won{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 16; ++i)
            threads.emplace_back([&] {
                if (t.reserveCpu("s") >= 0) ++won;
            });
        for (auto& th : threads) th.join();
        EXPECT_EQ(won.load(), 3);
        EXPECT_EQ(t.availableCount(), 0);
    }
}

TEST(CpuAffinity, RealKernelBindsAProcessAndANewTableFindsIt) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    if (CPU_COUNT(&mine) < 2) BREV_SKIP_UNLESS_CI("this test's cpuset has one CPU");
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &mine)) cpus.push_back(c);
    pid_t child = fork();
    if (child == 0) {
        for (;;) pause();
    }
    ASSERT_GT(child, 0);
    auto allowedOf = [](pid_t pid) {
        std::ifstream st("/proc/" + std::to_string(pid) + "/status");
        std::string line, allowed;
        while (std::getline(st, line))
            if (line.rfind("Cpus_allowed_list:", 0) == 0) allowed = line.substr(line.find(':') + 1);
        while (!allowed.empty() && (allowed[0] == ' ' || allowed[0] == '\t')) allowed.erase(0, 1);
        return allowed;
    };
    {
        StartdLinuxCpuAffinity t("LOGICAL");
        ASSERT_GE(t.reserveCpu("s"), 0);
        EXPECT_EQ(t.totalCount(), (int)cpus.size());
        ASSERT_EQ(t.setAffinity("s", child), 0);
        EXPECT_EQ(allowedOf(child), std::to_string(cpus[0]));
    }
    // As after a restart of the daemon: a new table finds the process's row.
    StartdLinuxCpuAffinity again("LOGICAL");
    int count = again.reserveCpu("s");
    EXPECT_EQ(again.recoverCpu("s", child), count);
    bool found = false;
    for (const auto& r : again.rows())
        if (r.pid == child) found = r.lcpu == cpus[0];
    EXPECT_TRUE(found);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    // A daemon started in a narrower set (two of this test's CPUs) counts those two only.
    std::thread narrow([&] {
        cpu_set_t two;
        CPU_ZERO(&two);
        CPU_SET(cpus[0], &two);
        CPU_SET(cpus.back(), &two);
        ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
        StartdLinuxCpuAffinity t("LOGICAL");
        EXPECT_EQ(t.reserveCpu("s"), 1);
        auto rows = t.rows();
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].lcpu, cpus[0]);
        EXPECT_EQ(rows[1].lcpu, cpus.back());
    });
    narrow.join();
}
