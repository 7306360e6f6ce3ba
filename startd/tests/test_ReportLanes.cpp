// The execution daemon's reports to the scheduler daemon, through its real report queues, to a
// recording scheduler daemon: reports of different steps travel side by side, those of one
// step one after the other in the order they were made, and a report whose connection broke
// before its answer is sent again before anything that followed it for its step.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>

#include "config/BvConfig.h"
#include "model/Machine.h"
#include "model/Status.h"
#include "startd/Startd.h"
#include "startd/steps/StepStatusFile.h"
#include "startd/steps/StepTransactions.h"
#include "tests/support/FakePeer.h"
#include "tests/support/FakeSchedd.h"
#include "tests/support/Wait.h"

namespace {

using brevtest::FakeSchedd;

struct Lanes {
    brevtest::TestCluster tc;
    FakeSchedd schedd{"127.0.0.6", true};
    Startd d{1};
    std::string exec;
    Lanes() {
        exec = tc.dir() + "/exec";
        mkdir(exec.c_str(), 0755);
        mkdir((exec + "/terminated").c_str(), 0755);
        tc.machine("node1", "127.0.0.1");
        tc.machine("schedd1", "127.0.0.6", {"SCHEDD_STREAM_PORT = " + std::to_string(schedd.peer.port())});
        tc.write();
        setenv("BREV_CFG", tc.masterFile().c_str(), 1);
        setenv("BREV_HOSTNAME", "node1", 1);
        string err;
        BvConfig::readConfiguration(err);
        d.params.executeDir = exec;
        d.terminatedDir = exec + "/terminated";
    }
    Machine* scheddMachine() { return Machine::get_machine("schedd1"); }
    void status(const std::string& step, int code) {
        Status st((Status::state_code)code);
        queueToSchedd(d.services, scheddMachine(), new SendStatusOutboundTransaction(step, 1700000000, &st, false));
    }
    void usage(const std::string& step, int code) {
        Status st((Status::state_code)code);
        queueToSchedd(d.services, scheddMachine(), new AcctUpdateCommand(step, &st));
    }
    size_t received() {
        std::lock_guard<std::mutex> g(schedd.mu);
        return schedd.reports.size();
    }
};

std::string entry(int number, int code) { return std::to_string(number) + ":" + std::to_string(code); }

}  // namespace

TEST(StartdReportLanes, ReportsOfOneStepKeepTheirOrderWhileStepsTravelSideBySide) {
    Lanes t;
    t.schedd.answerDelayMs = 20;
    const int steps = 12;
    const std::vector<int> codes = {Status::STATE_PENDING, Status::STATE_READY, Status::STATE_RUNNING,
                                    Status::STATE_COMPLETED};
    std::vector<std::string> ids;
    std::set<int> lanes;
    for (int i = 0; i < steps; ++i) {
        ids.push_back("schedd1." + std::to_string(i + 1) + ".0");
        lanes.insert(reportLane(ids.back()));
    }
    ASSERT_GT(lanes.size(), 1u);
    // Made round by round, as steps running side by side make them.
    for (int c : codes)
        for (const std::string& id : ids) {
            if (c == Status::STATE_COMPLETED) t.usage(id, c);
            t.status(id, c);
        }
    const size_t all = steps * (codes.size() + 1);
    ASSERT_TRUE(brevtest::waitUntil([&] { return t.received() == all; }, std::chrono::seconds(60)))
        << t.received() << " " << testing::PrintToString(t.schedd.reportsOf(ids[0]));
    for (const std::string& id : ids) {
        std::vector<std::string> want;
        for (int c : codes) {
            if (c == Status::STATE_COMPLETED) want.push_back(entry(60, c));
            want.push_back(entry(63, c));
        }
        EXPECT_EQ(t.schedd.reportsOf(id), want) << id;
    }
    std::lock_guard<std::mutex> g(t.schedd.mu);
    // The first report was answered 99 and the number of networks followed it.
    EXPECT_EQ(t.schedd.networks, 0);
    EXPECT_EQ(t.schedd.sameStepInFlight, 0);
    EXPECT_GT(t.schedd.mostInFlight, 1);
}

// Final reports (accounting, then the final status) of steps that have left the starter table
// and whose status files are still there: one connection breaks after a report was read and
// before it was answered. That report is sent again, once, and the reports behind it for its
// step still follow it; no other report is repeated.
TEST(StartdReportLanes, AReportLeftUnansweredByABrokenConnectionIsSentAgainInItsPlace) {
    Lanes t;
    const int steps = 6;
    std::vector<std::string> ids;
    for (int i = 0; i < steps; ++i) {
        ids.push_back("schedd1." + std::to_string(i + 1) + ".0");
        std::ofstream(startd::statusFileName(t.exec, ids.back())) << "x";
    }
    t.schedd.dropReport = 5;
    for (const std::string& id : ids) {
        t.usage(id, Status::STATE_COMPLETED);
        t.status(id, Status::STATE_COMPLETED);
    }
    const size_t all = 2 * steps + 1;
    ASSERT_TRUE(brevtest::waitUntil([&] { return t.received() == all; }, std::chrono::seconds(60)));
    std::string dropped;
    {
        std::lock_guard<std::mutex> g(t.schedd.mu);
        dropped = t.schedd.reports[4];
    }
    std::string droppedStep = dropped.substr(0, dropped.find(':'));
    for (const std::string& id : ids) {
        std::vector<std::string> want = {entry(60, Status::STATE_COMPLETED), entry(63, Status::STATE_COMPLETED)};
        if (id == droppedStep) {
            std::string again = dropped.substr(id.size() + 1);
            want.insert(want.begin() + (again == want[0] ? 0 : 1), again);
        }
        EXPECT_EQ(t.schedd.reportsOf(id), want) << id << " (dropped: " << dropped << ")";
    }
}
