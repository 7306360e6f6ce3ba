// The polling cycle against a fixture tree with a recording stand-in for the managers: the
// first report carries the always-sent attributes with values from the fixture, a drain shows
// in every report until a resume, and a START flip forces the next report.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "startd/steps/ExecuteDir.h"
#include "startd/Startd.h"
#include "tests/support/TempDir.h"

namespace {
struct Recorder : StartdPeers {
    std::vector<MachineReport> reports;
    std::vector<int> adapters;
    std::vector<int> shutdowns;
    void sendMachineReport(const MachineReport& r) override { reports.push_back(r); }
    void sendAllAdapters(int k) override { adapters.push_back(k); }
    bool sendShutdown(int t) override {
        shutdowns.push_back(t);
        return true;
    }
};

// Keeps each report on its way (its in-flight token held) until the test lets the reports go.
struct HoldingRecorder : StartdPeers {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<MachineReport> reports;
    std::vector<std::chrono::steady_clock::time_point> sentAt;
    void sendMachineReport(const MachineReport& r) override {
        std::lock_guard<std::mutex> g(lock);
        reports.push_back(r);
        sentAt.push_back(std::chrono::steady_clock::now());
        cv.notify_all();
    }
    void sendAllAdapters(int) override {}
    bool sendShutdown(int) override { return true; }
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return reports.size();
    }
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> g(lock);
        return cv.wait_for(g, std::chrono::seconds(60), [&] { return reports.size() >= n; });
    }
    // The report `i` was sent (or given up).
    void done(size_t i) {
        std::shared_ptr<void> token;
        {
            std::lock_guard<std::mutex> g(lock);
            token.swap(reports[i].inFlight);
        }
    }
};

struct Fixture {
    brevtest::TempDir tmp{"startd-rep"};
    std::string dir = tmp.path();
    Fixture() {
        for (const char* d : {"/exec", "/comm", "/root", "/root/proc", "/root/var", "/root/var/run"})
            mkdir((dir + d).c_str(), 0755);
        std::ofstream(dir + "/root/proc/meminfo") << "MemTotal: 2097152 kB\nMemFree: 1048576 kB\n"
                                                     "SwapTotal: 4096 kB\nSwapFree: 2048 kB\n";
        std::ofstream(dir + "/root/proc/stat") << "swap 0 0\n";
        std::ofstream(dir + "/root/proc/loadavg") << "0.75 0.20 0.30 1/1 1\n";
        std::ofstream(dir + "/root/var/run/utmp");
        std::ofstream(dir + "/Brev.cfg") << "BrevConfig = " << dir << "/brev.conf\n";
        std::ofstream(dir + "/brev.conf") << "RELEASEDIR = " << dir << "\nEXECUTE = " << dir
                                          << "/exec\nCOMM = " << dir << "/comm\nSTARTER = /bin/true\n"
                                          << "START = LoadAvg < 0.5\n";
        setenv("BREV_CFG", (dir + "/Brev.cfg").c_str(), 1);
        setenv("BREV_ROOT_PREFIX", (dir + "/root").c_str(), 1);
    }
    ~Fixture() {
        unsetenv("BREV_ROOT_PREFIX");
    }
};

const brev::wire::MachineValue* item(const MachineReport& r, int id) { return r.body.find(id); }
}  // namespace

TEST(StartdReports, PollingCycleDrainAndStartFlip) {
    Fixture fx;
    Startd d(1);
    auto* rec = new Recorder;
    d.peers.reset(rec);
    ASSERT_EQ(d.config(), 0);

    // First poll: a report to the central manager, then to the resource manager.
    d.updateContext();
    ASSERT_EQ(rec->reports.size(), 2u);
    EXPECT_EQ(rec->reports[0].target, 0);
    EXPECT_EQ(rec->reports[1].target, 1);
    const MachineReport& first = rec->reports[0];
    std::vector<int> ids;
    for (const auto& i : first.body.values) ids.push_back(i.id);
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
    ASSERT_NE(item(first, startd::M_LOAD_AVG), nullptr);
    EXPECT_DOUBLE_EQ(item(first, startd::M_LOAD_AVG)->real, 0.75);
    EXPECT_EQ(item(first, startd::M_FREE_REAL_MEMORY)->number, 1024);
    ASSERT_NE(item(first, startd::M_REAL_MEMORY), nullptr);
    EXPECT_EQ(item(first, startd::M_REAL_MEMORY)->number, 2048);
    EXPECT_EQ(item(first, startd::M_STATE)->text, "Idle");
    // Each report starts with the machine's group instance: this machine is named by no
    // group, so it is of the default one; its memory is the fixture's.
    EXPECT_EQ(first.body.group.group, "default");
    EXPECT_EQ(first.body.group.name.str().rfind("default.", 0), 0u) << first.body.group.name.c_str();
    EXPECT_EQ(first.body.group.level, "4.1.0.7");
    EXPECT_EQ(first.body.group.memory, 2048);
    EXPECT_GT(first.body.group.cpus, 0);
    EXPECT_EQ(rec->reports[1].body.group, first.body.group);

    // The second poll evaluates START (0.75 < 0.5 is false): the flip forces a report in
    // that same poll.
    d.updateContext();
    ASSERT_EQ(rec->reports.size(), 4u);
    // The same value at the next poll forces nothing.
    d.updateContext();
    EXPECT_EQ(rec->reports.size(), 4u);

    // A drain shows in the next report and stays until a resume.
    d.drain(0);
    d.updateContext();
    ASSERT_EQ(rec->reports.size(), 6u);
    EXPECT_EQ(item(rec->reports[4], startd::M_STATE)->text, "Drain");
    d.forceUpdate();
    d.updateContext();
    EXPECT_EQ(item(rec->reports.back(), startd::M_STATE)->text, "Drain");
    d.drain(0);  // already drained: ignored, nothing forced
    EXPECT_NE(d.pollCounter.load(), 0);
    d.resume();
    d.updateContext();
    EXPECT_EQ(item(rec->reports.back(), startd::M_STATE)->text, "Idle");
}

// A report forced while a report to each manager is still on its way waits: the requests of
// that time become one evaluation and one report to each manager, sent as soon as one of them
// is done. A manager that does not answer holds back no report to the other one.
TEST(StartdReports, RequestsWhileReportsAreOnTheirWayBecomeOneReportAfterThem) {
    Fixture fx;
    // Only the first poll and the wake-ups report within the test's time.
    std::ofstream(fx.dir + "/brev.conf", std::ios::app) << "POLLING_FREQUENCY = 3600\n";
    Startd d(1);
    auto* rec = new HoldingRecorder;
    d.peers.reset(rec);
    ASSERT_EQ(d.config(), 0);
    d.init_wakeup_timers();
    ASSERT_TRUE(rec->waitFor(2));
    for (int i = 0; i < 3; ++i) d.forceUpdate();
    EXPECT_TRUE(d.updateRequested.load());
    EXPECT_EQ(rec->count(), 2u);
    // The central manager's report is done; the resource manager's stays on its way.
    rec->done(0);
    ASSERT_TRUE(rec->waitFor(4));
    EXPECT_FALSE(d.updateRequested.load());
    EXPECT_EQ(rec->reports[2].target, 0);
    EXPECT_EQ(rec->reports[3].target, 1);
    // The central manager's second report is done while the resource manager still holds both
    // of its own: a new request goes out at once.
    rec->done(2);
    d.forceUpdate();
    ASSERT_TRUE(rec->waitFor(6));
    rec->done(1);
    rec->done(3);
    d.cancelAllTimers();
    EXPECT_EQ(rec->count(), 6u);
}

// Nor does a forced report come sooner than the spacing after the last one began: the
// requests made meanwhile become one evaluation and one report to each manager at its end.
TEST(StartdReports, RequestsSoonAfterAReportBecomeOneReportWhenTheSpacingIsOver) {
    Fixture fx;
    std::ofstream(fx.dir + "/brev.conf", std::ios::app) << "POLLING_FREQUENCY = 3600\n";
    Startd d(1);
    d.forcedReportSpacingMs = 1500;
    auto* rec = new HoldingRecorder;
    d.peers.reset(rec);
    ASSERT_EQ(d.config(), 0);
    auto before = std::chrono::steady_clock::now();
    d.init_wakeup_timers();
    ASSERT_TRUE(rec->waitFor(2));
    rec->done(0);
    rec->done(1);
    // Nothing is on its way: the requests wait for the spacing only.
    for (int i = 0; i < 3; ++i) d.forceUpdate();
    ASSERT_TRUE(rec->waitFor(4));
    auto second = rec->sentAt[2];
    EXPECT_GE(second - before, std::chrono::milliseconds(1500));
    EXPECT_EQ(rec->reports[2].target, 0);
    EXPECT_EQ(rec->reports[3].target, 1);
    rec->done(2);
    rec->done(3);
    // A request once the spacing is over goes out; the three before made only the one report.
    std::this_thread::sleep_for(std::chrono::milliseconds(1700));
    EXPECT_EQ(rec->count(), 4u);
    d.forceUpdate();
    ASSERT_TRUE(rec->waitFor(6));
    rec->done(4);
    rec->done(5);
    d.cancelAllTimers();
    EXPECT_EQ(rec->count(), 6u);
}

TEST(StartdReports, CustomMetricProgramIsBoundedAndNotRoot) {
    brevtest::TempDir tmp("startd-cm");
    std::string dir = tmp.path();
    chmod(dir.c_str(), 0777);
    auto script = [&](const std::string& name, const std::string& body) {
        std::string p = dir + "/" + name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        chmod(p.c_str(), 0755);
        return p;
    };
    Startd d(1);
    d.params.customMetricTimeout = 1;
    // The exit status is the metric; the arguments are passed as they are, without a shell.
    EXPECT_EQ(d.forkCustomMetric(script("seven", "exit 7") + " a;b"), 7);
    // A program that does not end in time is killed and gives 1.
    EXPECT_EQ(d.forkCustomMetric(script("hang", "sleep 30")), 1);
    // A program killed by a signal gives 1; a missing one gives 1.
    EXPECT_EQ(d.forkCustomMetric(script("killed", "kill -9 $$")), 1);
    EXPECT_EQ(d.forkCustomMetric(dir + "/missing"), 1);
    if (getuid() == 0) {
        d.forkCustomMetric(script("who", "id -u > " + dir + "/uid"));
        std::ifstream in(dir + "/uid");
        int uid = -1;
        in >> uid;
        EXPECT_NE(uid, 0);
        d.params.customMetricAsRoot = true;
        d.forkCustomMetric(script("who2", "id -u > " + dir + "/uid2"));
        std::ifstream in2(dir + "/uid2");
        int uid2 = -1;
        in2 >> uid2;
        EXPECT_EQ(uid2, 0);
    }
}
