// The accounting of a step's tree of execution daemons (160) at the scheduler daemon: taken
// from a machine of the step (the top of the tree, or one whose parent no longer knows the
// step) and applied to each machine of the step it names.
#include <gtest/gtest.h>

#include "model/Machine.h"
#include "model/Status.h"
#include "schedd/tests/SqRoadSupport.h"
#include "wire/AttributedSet.h"
#include "wire/StepMessages.h"

using namespace sqtest;

namespace {

// A 160 from `from` naming `machines`, each with its job's user time in seconds; the answer
// (-99 when none came).
int acct(const char* from, int port, const std::string& step, const std::vector<std::pair<const char*, int>>& machines) {
    brev::wire::StepAnswer ack{-99};
    sendFrom(
        from, port, 4, 160,
        [&](BvStream& s) {
            AttributedSet<BvMachine, Status> list;
            AttributedSet<BvMachine, Status>::cursor_t c = nullptr;
            for (auto [m, sec] : machines) {
                auto* st = new Status(Status::STATE_RUNNING);
                st->jobUsage.usage.ru_utime_sec = sec;
                list.insert_last(*dynamic_cast<BvMachine*>(Machine::get_machine(m)), st, c);
            }
            brev::wire::AcctUpdate update;
            update.stepId = string(step);
            update.status = &list;
            return update.encode(s) != 0;
        },
        [&](BvStream& s) { return ack.decode(s) != 0; });
    return ack.value;
}

}  // namespace

TEST(HierarchicalAcct, TakenFromTheStepsMachinesAndAppliedToEachMachine) {
    RoadSetup t(std::vector<std::pair<std::string, std::string>>{{"SCHEDD_DEBUG", "D_ALWAYS D_JOB D_TRANSACTION"}});
    ASSERT_TRUE(t.run());
    std::string step = runningStep(t, 1700003000);
    ASSERT_FALSE(step.empty()) << t.logText();
    // A machine that does not run the step is refused, however it names the machines.
    EXPECT_EQ(acct(kStranger, t.port, step, {{kExec1, 5}, {kExec2, 6}}), -1);
    EXPECT_EQ(acct(kExec1, t.port, "localhost.99.0", {{kExec1, 5}}), -1);
    // A leaf sends its own part when its parent has dropped the step.
    EXPECT_EQ(acct(kExec2, t.port, step, {{kExec2, 4}}), 1);
    EXPECT_EQ(acct(kExec1, t.port, step, {{kExec1, 5}, {kStranger, 8}, {kExec2, 6}}), 1);
    // The daemon answers before it applies the usage: the lines of the last report are waited
    // for, not read at once.
    ASSERT_TRUE(t.logHas("@@@ HierarchicalAcctCmd stepid " + step + " from " + kExec1)) << t.logText();
    EXPECT_TRUE(t.logHas("H_ACCT_UPDATE: Step " + step + " received usage from Startd for " + std::string(kExec2)));
    EXPECT_TRUE(t.logHas("H_ACCT_UPDATE: Step " + step + " received usage from Startd for " + std::string(kExec1)));
    EXPECT_TRUE(t.logHas(step + " Cannot find status object for machine " + std::string(kStranger)));
    EXPECT_TRUE(t.logHas("Accounting of step " + step + " from " + std::string(kStranger) + ", which does not run it, refused"));
}
