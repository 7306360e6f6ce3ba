// The scheduler daemon's side of MPICH and coscheduled steps on two fake execution daemons:
// the master port reported by the step's first machine (164) goes to every machine once all
// of them are set up; the first machine's request to end the step (166) removes it; the same
// requests from another machine change nothing; a coscheduled step removed by its machines
// removes its sibling.
#include <gtest/gtest.h>

#include <mutex>

#include "daemon/HierarchicalCommunique.h"
#include "model/HierarchicalData.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "schedd/tests/SqRoadSupport.h"
#include "tests/support/Wait.h"

using namespace sqtest;

namespace {

// What the fake execution daemons get: master-port messages ("port host: destinations"; the
// first destination forwards the message down the step's tree) and InitiateExec.
struct PortRecorder {
    std::mutex mu;
    std::vector<std::string> ports;

    void attach(brevtest::FakePeer& p) {
        sqtest::onHierarchical(p, [this](HierarchicalCommunique& hc) {
            if (auto* mp = dynamic_cast<HierMasterPort*>(hc.data())) {
                std::lock_guard<std::mutex> g(mu);
                std::string line = std::to_string(mp->port) + " " + mp->host.str() + ":";
                for (const string& d : hc.destinations()) line += " " + d.str();
                ports.push_back(line);
            }
        });
        // The start of the executable on the first machine is answered as taken.
        p.on(64, [](int, BvStream& s) {
            string id;
            s.route(id);
            s.encode();
            int one = 1;
            s.route(one);
            s.endofrecord(TRUE);
        });
    }
    std::vector<std::string> got() {
        std::lock_guard<std::mutex> g(mu);
        return ports;
    }
};

// The steps of an MPICH job, or of a coscheduled one.
std::function<void(Job*)> shaped(bool coscheduled) {
    return [coscheduled](Job* j) {
        UiLink<JobStep>* c = nullptr;
        for (JobStep* js = j->getFirstJobStep(c); js; js = j->getNextJobStep(c)) {
            Step* st = dynamic_cast<Step*>(js);
            if (coscheduled) {
                st->stepVars()->flags |= StepVars::SV_COSCHEDULE;
                continue;
            }
            st->stepType = Step::STEP_PARALLEL;
            st->stepVars()->flags |= StepVars::SV_MPICH;
        }
    };
}

// Submits the job and starts its first step on both machines; that step's id.
std::string mpichStep(ScheddSetup& t, int dt, int steps = 1, bool coscheduled = false) {
    int arrivals = t.cm->count(7);
    int n = submitJob(t, steps, StepVars::NOTIFY_NEVER, shaped(coscheduled));
    if (n < 0 || !t.cm->waitFor(7, arrivals + 1)) return "";
    std::string step = "localhost." + std::to_string(n) + ".0";
    if (jobStart(t.port, step, dt, StepVars::NOTIFY_NEVER, {kExec1, kExec2}, shaped(coscheduled)) != 1) return "";
    return step;
}

bool mpichReady(const char* from, int port, const std::string& step, int masterPort) {
    return sendFrom(from, port, BV_STARTER, 164, [&](BvStream& s) {
        string id = step.c_str();
        return s.route(id) && s.route(masterPort);
    });
}

}  // namespace

TEST(MpichSchedd, TheMasterPortGoesToEveryMachineOnceAllAreSetUp) {
    ScheddSetup t;
    PortRecorder rec;
    rec.attach(*t.exec1);
    rec.attach(*t.exec2);
    ASSERT_TRUE(t.start() && t.started()) << t.logText();

    // 164 before the last machine is set up: kept, nothing sent; the last status 2 sends it.
    std::string step = mpichStep(t, 1700002000);
    ASSERT_FALSE(step.empty()) << t.logText();
    report(kExec1, t.port, step, 1700002000, 2);
    ASSERT_TRUE(mpichReady(kExec1, t.port, step, 4711));
    ASSERT_TRUE(t.logHas("MPICH_READY: Received port 4711 for step " + step));
    // A machine that is not the step's first may not redirect the port.
    ASSERT_TRUE(mpichReady(kExec2, t.port, step, 666));
    ASSERT_TRUE(t.logHas("MPICH_READY: Request for step " + step + " from 127.0.0.5 refused"));
    EXPECT_TRUE(rec.got().empty());
    report(kExec2, t.port, step, 1700002000, 2);
    ASSERT_TRUE(brevtest::waitUntil([&] { return rec.got().size() == 1; })) << t.logText();
    EXPECT_EQ(rec.got(), (std::vector<std::string>{"4711 127.0.0.4: 127.0.0.4 127.0.0.5"}));

    // Both set up before 164: the port goes out as -1, then again with the real one.
    std::string second = mpichStep(t, 1700002001);
    ASSERT_FALSE(second.empty());
    size_t before = rec.got().size();
    report(kExec1, t.port, second, 1700002001, 2);
    report(kExec2, t.port, second, 1700002001, 2);
    ASSERT_TRUE(brevtest::waitUntil([&] { return rec.got().size() == before + 1; }));
    EXPECT_EQ(rec.got()[before], "-1 127.0.0.4: 127.0.0.4 127.0.0.5");
    ASSERT_TRUE(mpichReady(kExec1, t.port, second, 4712));
    ASSERT_TRUE(brevtest::waitUntil([&] { return rec.got().size() == before + 2; }));
    EXPECT_EQ(rec.got()[before + 1], "4712 127.0.0.4: 127.0.0.4 127.0.0.5");

    // 164 for a step the daemon does not have.
    ASSERT_TRUE(mpichReady(kExec1, t.port, "localhost.999.0", 1));
    EXPECT_TRUE(t.logHas("MPICH_READY: Invalid step localhost.999.0."));
}

TEST(MpichSchedd, TheFirstMachinesTerminateRequestRemovesTheStepWithItsMessage) {
    ScheddSetup t;
    PortRecorder rec;
    rec.attach(*t.exec1);
    rec.attach(*t.exec2);
    ASSERT_TRUE(t.start() && t.started()) << t.logText();
    std::string step = mpichStep(t, 1700002100);
    ASSERT_FALSE(step.empty()) << t.logText();
    report(kExec1, t.port, step, 1700002100, 2);
    report(kExec2, t.port, step, 1700002100, 2);
    report(kExec1, t.port, step, 1700002100, 4);
    ASSERT_TRUE(t.waitStepState(step, "->Running(new)")) << t.logText();
    auto terminate = [&](const char* from, const char* text) {
        return sendFrom(from, t.port, BV_STARTER, 166, [&](BvStream& s) {
            string id = step.c_str(), message = text;
            return s.route(id) && s.route(message);
        });
    };
    ASSERT_TRUE(terminate(kExec2, "not from the master"));
    ASSERT_TRUE(t.logHas("MPICH_TERMINATE: Request for step " + step + " from 127.0.0.5 refused"));
    EXPECT_EQ(t.stepStateChanges(step, "->Remove Pending"), 0);
    ASSERT_TRUE(terminate(kExec1, "The Task, 2, on node (x) core dumped."));
    EXPECT_TRUE(t.logHas(step + ": Received MPICH terminate message The Task, 2, on node (x) core dumped."));
    EXPECT_TRUE(t.waitStepState(step, "->Remove Pending")) << t.logText();
}

TEST(CoscheduledSteps, AStepRemovedByItsMachinesRemovesItsSibling) {
    ScheddSetup t;
    PortRecorder rec;
    rec.attach(*t.exec1);
    rec.attach(*t.exec2);
    ASSERT_TRUE(t.start() && t.started()) << t.logText();
    std::string step = mpichStep(t, 1700002200, 2, true);
    ASSERT_FALSE(step.empty()) << t.logText();
    std::string sibling = step.substr(0, step.rfind('.')) + ".1";
    for (const char* m : {kExec1, kExec2}) report(m, t.port, step, 1700002200, 2);
    for (const char* m : {kExec1, kExec2}) report(m, t.port, step, 1700002200, 4);
    ASSERT_TRUE(t.waitStepState(step, "->Running(new)")) << t.logText();
    report(kExec1, t.port, step, 1700002200, 13);
    EXPECT_TRUE(t.logHas("Step " + sibling + " is being removed because a coschedule step was removed")) << t.logText();
    EXPECT_TRUE(t.waitStepState(sibling, "->Removed")) << t.logText();
}
