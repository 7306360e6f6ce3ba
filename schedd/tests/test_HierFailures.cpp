// Hierarchical orders that came back failed (HierarchicalFailureCmd from an execution daemon),
// at the real Brev_schedd: a start order resets the machines that were only not reached and
// rejects the step at the first machine that failed; a job command takes an unreachable
// machine as done (complete, vacate) or forces its removal (kill), for the step's own dispatch
// only; and a status report of a step the daemon does not know removes it from the report's
// machines. A report counts only when it comes from a machine of the step or from the daemon's
// own machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/HierarchicalData.h"
#include "model/Machine.h"
#include "model/Status.h"
#include "schedd/tests/SqRoadSupport.h"
#include "wire/AttributedSet.h"
#include "wire/BvStream.h"
#include "wire/StepMessages.h"

using namespace sqtest;

namespace {

constexpr const char* kUnknown = "no-such-host.invalid";

// The daemon's log with a D_JOB trace of its rejects.
std::vector<std::pair<std::string, std::string>> traced() {
    return {{"SCHEDD_DEBUG", "D_ALWAYS D_JOB D_HIERARCHICAL"}};
}

// Sends `payload` with its failed machines back to the daemon as an execution daemon of the
// tree does (102, from kExec1 unless named); true when the daemon read it.
bool sendFailure(int port, HierarchicalData* payload, const char* from = kExec1) {
    int ack = -99;
    Element* e = payload;
    bool sent = sendFrom(
        from, port, 4, 102, [&](BvStream& s) { return s.route(static_cast<Element* const&>(e)) != 0; },
        [&](BvStream& s) { return s.route(ack) != 0; });
    return sent && ack == 1;
}

bool failedStart(int port, const std::string& step, const std::vector<std::pair<const char*, int>>& entries,
                 const char* from = kExec1) {
    JobStartOrder order(1);
    order.stepId = step;
    for (const auto& [m, code] : entries) order.addErrorMachine(m, code);
    return sendFailure(port, &order, from);
}

bool failedCommand(int port, const std::string& step, int command, int dispatchTime,
                   const std::vector<std::pair<const char*, int>>& entries, const char* from = kExec1) {
    HierJobCmd cmd;
    cmd.stepId = step;
    cmd.command = command;
    cmd.dispatchTime = dispatchTime;
    for (const auto& [m, code] : entries) cmd.addErrorMachine(m, code);
    return sendFailure(port, &cmd, from);
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace

TEST(HierarchicalFailures, AFailedStartOrderResetsTheUnreachedAndRejectsAtTheFirstFailedMachine) {
    RoadSetup t(traced());
    ASSERT_TRUE(t.run()) << t.logText();
    int n = submitJob(t);
    ASSERT_GT(n, 0) << t.logText();
    std::string step = "localhost." + std::to_string(n) + ".0";
    ASSERT_EQ(1, jobStart(t.port, step, 4000, StepVars::NOTIFY_NEVER, {kExec1, kExec2, kStranger}));
    ASSERT_TRUE(t.orders.waitForStarts(1)) << t.logText();

    // kExec1 was not reached (bit 0x20), kExec2 could not be sent to and neither could
    // kStranger; an unknown machine is named first.
    ASSERT_TRUE(failedStart(t.port, step, {{kUnknown, HIC_SEND_FAILED}, {kExec1, HIC_NOT_REACHED},
                                           {kExec2, HIC_SEND_FAILED}, {kStranger, HIC_SEND_FAILED}}));
    string text;
    HierarchicalData::hicErrorString(HIC_SEND_FAILED, text);
    ASSERT_TRUE(t.logHas("The Step (" + step + ") is being rejected due to error(" + std::string(text.c_str()) +
                         ") on node (" + kExec2 + ")."))
        << t.logText();
    // The step goes back to Idle through its reject; the machine that was only not reached
    // had nothing of the step any more, so the vacate of the reject goes to kStranger alone.
    ASSERT_TRUE(t.waitStepState(step, "->Idle(new)")) << t.logText();
    std::string log = t.logText();
    EXPECT_EQ(2u, occurrences(log, std::string("The Machine object for machine(") + kUnknown + ") is NOT found."));
    EXPECT_EQ(1u, occurrences(log, "is being rejected due to error"));
    EXPECT_EQ(std::string::npos, log.find(std::string("on node (") + kStranger + ")"));
    EXPECT_EQ(std::string::npos, log.find(std::string("on node (") + kExec1 + ")"));
    for (const std::string& d : t.orders.firstDestinations(transNumber(Trans::VacateJob)))
        EXPECT_NE(kExec1, d);

    // A report of a step that is gone, and one whose entries were all only not reached.
    ASSERT_TRUE(failedStart(t.port, "localhost.9999.0", {{kExec1, HIC_SEND_FAILED}}));
    EXPECT_TRUE(t.logHas("The schedd Step is not found for the step (localhost.9999.0).")) << t.logText();
    int other = submitJob(t);
    ASSERT_GT(other, 0);
    std::string second = "localhost." + std::to_string(other) + ".0";
    ASSERT_EQ(1, jobStart(t.port, second, 4100));
    ASSERT_TRUE(failedStart(t.port, second, {{kExec1, HIC_NOT_REACHED}, {kExec2, HIC_NOT_REACHED}}));
    ASSERT_TRUE(failedStart(t.port, "localhost.9998.0", {{kExec1, HIC_SEND_FAILED}}));
    ASSERT_TRUE(t.logHas("The schedd Step is not found for the step (localhost.9998.0).")) << t.logText();
    EXPECT_EQ(0, t.stepStateChanges(second, "->Idle(new)")) << t.logText();
    EXPECT_EQ(1u, occurrences(t.logText(), "is being rejected due to error"));
}

TEST(HierarchicalFailures, AFailedJobCommandActsOnlyForTheStepsOwnDispatchAndItsUndeliveredMachines) {
    RoadSetup t(traced());
    ASSERT_TRUE(t.run()) << t.logText();
    const int dt = 5000;
    std::string step = runningStep(t, dt);
    ASSERT_FALSE(step.empty()) << t.logText();
    const int vacate = transNumber(Trans::VacateJob), complete = transNumber(Trans::CompleteJob);

    // Of an earlier dispatch: nothing changes.
    ASSERT_TRUE(failedCommand(t.port, step, vacate, dt - 1, {{kExec1, 0x8}}));
    ASSERT_TRUE(t.logHas("does not match the step dispatch time(")) << t.logText();
    // Codes without 0x4 and 0x8, and an unknown machine: logged only.
    ASSERT_TRUE(failedCommand(t.port, step, complete, dt, {{kUnknown, 0x8}, {kExec1, 0x100}}));
    ASSERT_TRUE(t.logHas(std::string("H_FAILURE:The Machine object for machine(") + kUnknown + ") is NOT found."));
    ASSERT_TRUE(t.logHas(std::string("H_FAILURE: Complete failed for step ") + step + " at machine (" + kExec1 + ")."));
    // Commands without an action of their own.
    ASSERT_TRUE(failedCommand(t.port, step, transNumber(Trans::SignalJobCmd), dt, {{kExec1, 0x8}}));
    ASSERT_TRUE(failedCommand(t.port, step, 4242, dt, {{kExec1, 0x8}}));
    ASSERT_TRUE(t.logHas(std::string("H_FAILURE: SignalJobCmd for for step ") + step + " at machine (" + kExec1 + ")."));
    ASSERT_TRUE(t.logHas(std::string("H_FAILURE: received unknown command code for step ") + step +
                         " from machine (" + kExec1 + ")."));
    EXPECT_EQ(3, t.stepStateChanges(step, "(new)")) << t.logText();  // Pending, Starting, Running

    // The step's own vacate on both machines, which cannot be reached: the step goes back to
    // Idle as if both had said so.
    ASSERT_TRUE(failedCommand(t.port, step, vacate, 0, {{kExec1, 0x4}, {kExec2, 0x8}}));
    EXPECT_TRUE(t.logHas("H_FAILURE:The Hierarchical communication failed on node " + std::string(kExec2) +
                         " for step " + step))
        << t.logText();
    EXPECT_TRUE(t.logHas("H_FAILURE: Vacate (dispatched at UNKNOWN) failed for step " + step));
    EXPECT_TRUE(t.waitStepState(step, "->Idle(new)")) << t.logText();

    // A complete that does not reach the machines of a running step completes it there.
    std::string done = runningStep(t, dt + 10);
    ASSERT_FALSE(done.empty()) << t.logText();
    ASSERT_TRUE(failedCommand(t.port, done, complete, dt + 10, {{kExec1, 0x8}, {kExec2, 0x4}}));
    EXPECT_TRUE(t.waitStepState(done, "->Completed(new)")) << t.logText();
    // A kill that reaches neither machine forces the removal there.
    std::string killed = runningStep(t, dt + 20);
    ASSERT_FALSE(killed.empty()) << t.logText();
    ASSERT_TRUE(failedCommand(t.port, killed, transNumber(Trans::KillJob), dt + 20, {{kExec1, 0x44}, {kExec2, 0x64}}));
    EXPECT_TRUE(t.logHas("H_FAILURE: Remove failed for step " + killed + " at machine (" + kExec2 + ")."));
    EXPECT_TRUE(t.waitStepState(killed, "->Removed(new)")) << t.logText();
    ASSERT_TRUE(failedCommand(t.port, "localhost.9999.0", complete, 0, {{kExec1, 0x8}}));
    EXPECT_TRUE(t.logHas("H_FAILURE: The schedd Step is not found for the step (localhost.9999.0).")) << t.logText();
}

TEST(HierarchicalFailures, AStatusReportOfAnUnknownStepRemovesItFromTheReportsMachines) {
    RoadSetup t(traced());
    ASSERT_TRUE(t.run()) << t.logText();
    brev::wire::StepAnswer ack{-99};
    ASSERT_TRUE(sendFrom(
        kExec1, t.port, 4, transNumber(Trans::HierarchicalStatusCmd),
        [&](BvStream& s) {
            AttributedSet<BvMachine, Status> set;
            AttributedSet<BvMachine, Status>::cursor_t c = nullptr;
            for (const char* m : {kExec1, kExec2})
                set.insert_last(*dynamic_cast<BvMachine*>(Machine::get_machine(m)), new Status(Status::STATE_RUNNING), c);
            brev::wire::StatusReport r;
            r.stepId = "localhost.777.0";
            r.dispatchTime = 1234;
            r.status = &set;
            return r.encode(s) != 0;
        },
        [&](BvStream& s) { return ack.decode(s) != 0; }));
    EXPECT_EQ(-1, ack.value);
    ASSERT_TRUE(t.orders.waitFor(transNumber(Trans::RemoveStep))) << t.logText();
    EXPECT_EQ(std::vector<std::string>{kExec1}, t.orders.firstDestinations(transNumber(Trans::RemoveStep)));
    EXPECT_TRUE(t.logHas(std::string("Added destination machine ") + kExec2 +
                         " for step localhost.777.0. Total destinations 2"))
        << t.logText();
}

// A cluster machine that does not run the step can neither reject nor complete it with a
// report; the daemon's own machine and the step's machines can.
TEST(HierarchicalFailures, AReportCountsOnlyFromTheStepsMachinesOrThisMachine) {
    RoadSetup t(traced());
    ASSERT_TRUE(t.run()) << t.logText();
    const int dt = 6000, complete = transNumber(Trans::CompleteJob);
    std::string step = runningStep(t, dt);
    ASSERT_FALSE(step.empty()) << t.logText();
    const std::string ignored = std::string(" for step ") + step + " from " + kStranger +
                                ", which is not a machine of the step, is ignored.";

    ASSERT_TRUE(failedStart(t.port, step, {{kExec2, HIC_SEND_FAILED}}, kStranger));
    ASSERT_TRUE(failedCommand(t.port, step, complete, dt, {{kExec1, 0x8}, {kExec2, 0x8}}, kStranger));
    ASSERT_TRUE(t.logHas("H_FAILURE: The failure report of JobStartOrder" + ignored)) << t.logText();
    ASSERT_TRUE(t.logHas("H_FAILURE: The failure report of HierJobCmd" + ignored)) << t.logText();
    // The complete from this machine is taken: the step completes, and it never was rejected.
    ASSERT_TRUE(failedCommand(t.port, step, complete, dt, {{kExec1, 0x8}, {kExec2, 0x8}}, "127.0.0.1"));
    EXPECT_TRUE(t.waitStepState(step, "->Completed(new)")) << t.logText();
    EXPECT_EQ(0, t.stepStateChanges(step, "->Idle(new)")) << t.logText();
    EXPECT_EQ(0u, occurrences(t.logText(), "is being rejected due to error"));

    // The step's second machine, which sends the failures of its part of the tree, is taken.
    std::string other = runningStep(t, dt + 10);
    ASSERT_FALSE(other.empty()) << t.logText();
    ASSERT_TRUE(failedStart(t.port, other, {{kExec1, HIC_SEND_FAILED}}, kExec2));
    EXPECT_TRUE(t.logHas("The Step (" + other + ") is being rejected due to error(")) << t.logText();
    EXPECT_TRUE(t.waitStepState(other, "->Reject Pending(new)")) << t.logText();
}
