// Which machines of a step a job command goes to, what their statuses become, and whether
// the step still waits for an answer.
#include <gtest/gtest.h>

#include "model/Job.h"
#include "model/Status.h"
#include "model/Step.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/SqJobCommands.h"
#include "schedd/tests/SqStepFixture.h"

namespace {
// One status code per machine, in order: statusAt(i) starts at codes[i].
struct Fixture : sqtest::StepOnMachines {
    explicit Fixture(const std::vector<int>& codes) : StepOnMachines(codes, 11, "127.0.2.") {}
};
}  // namespace

// Each row runs on a fresh one-machine step, so a state changed by one command cannot leak into
// the next row. Row {53, 1, 'D', 8, 0}: a machine in state 1 is put in dest, moves to state 8, and
// the call returns 0.
TEST(JobCommandRouting, DestinationTableByCommandAndStatus) {
    // D: the machine gets the command; S: it is silent; -: neither.
    struct Case {
        int command, status;
        char where;
        // The result does not follow from where: 55 on state 3 is sent yet returns 1, while 53 on
        // state 8 adds no machine to either list and returns 0.
        int after, result;
    } cases[] = {
        {53, 0, 'S', 13, 1},  {53, 14, 'S', 13, 1}, {53, 11, 'S', 11, 1}, {53, 13, 'S', 13, 1},
        {53, 1, 'D', 8, 0},   {53, 3, 'D', 8, 0},   {53, 4, 'D', 8, 0},   {53, 18, 'D', 8, 0},
        {53, 20, 'D', 8, 0},
        // Rejected or back to idle: nothing left there to kill; a vacate on its way: killed too.
        {53, 12, 'S', 12, 1}, {53, 15, 'S', 15, 1}, {53, 10, 'D', 8, 0},  {53, 8, '-', 8, 0},
        {55, 0, 'S', 0, 1},   {55, 11, 'S', 11, 1}, {55, 13, 'S', 13, 1}, {55, 3, 'D', 3, 1},
        {55, 8, 'D', 8, 1},
        {56, 0, 'S', 0, 1},   {56, 11, 'S', 0, 1},  {56, 14, 'S', 0, 1},  {56, 2, 'D', 10, 0},
        {56, 19, 'D', 10, 0}, {56, 12, 'S', 12, 1}, {56, 15, 'S', 15, 1}, {56, 8, '-', 8, 0},
        {89, 0, '-', 11, 1},  {89, 13, '-', 11, 1}, {89, 11, '-', 11, 1}, {89, 4, 'D', 4, 0},
        {219, 3, 'D', 3, 1},  {219, 13, 'D', 13, 1},
        {17, 3, '-', 3, 1},
    };
    for (const Case& c : cases) {
        Fixture f({c.status});
        std::vector<string> dest, silent;
        int r = SqJobCommands::getDestinationNodes(c.command, f.rec, f.machines[0], f.st->statusAt(0), dest,
                                                   silent);
        std::string why = "command " + std::to_string(c.command) + " status " + std::to_string(c.status);
        EXPECT_EQ(c.result, r) << why;
        EXPECT_EQ(c.after, f.st->statusAt(0)->state()) << why;
        // Both lists are checked in every row, so a machine put in both fails, and '-' requires
        // both to be empty.
        EXPECT_EQ(c.where == 'D' ? 1u : 0u, dest.size()) << why;
        EXPECT_EQ(c.where == 'S' ? 1u : 0u, silent.size()) << why;
    }
}

// Without the flag, the table above sends 53 to a machine in state 3 and moves it to 8; here the
// state must stay 3 and the result be 1.
TEST(JobCommandRouting, KillOfANoAllocateStepSendsNothing) {
    Fixture f({3, 4});
    f.st->flags |= 0x20000;
    EXPECT_EQ(1, SqJobCommands::sendCommands(f.rec, f.st, 53, nullptr));
    EXPECT_EQ(3, f.st->statusAt(0)->state());
}

TEST(JobCommandRouting, WholeStepResults) {
    // No status here is one the table above marks 'D' for its command, so each step as a whole
    // returns 1.
    struct Case {
        int command;
        std::vector<int> statuses, after;
        int result;
    } cases[] = {
        {53, {0, 11, 13, 14}, {13, 11, 13, 13}, 1},
        {89, {0, 13}, {11, 11}, 1},
        {56, {12}, {12}, 1},
        {55, {0, 11, 13}, {0, 11, 13}, 1},
    };
    for (const Case& c : cases) {
        Fixture f(c.statuses);
        EXPECT_EQ(c.result, SqJobCommands::sendCommands(f.rec, f.st, c.command, nullptr)) << c.command;
        // The loop is bounded by after, so it needs one entry per status; a shorter list would
        // leave machines unchecked.
        for (size_t i = 0; i < c.after.size(); i++) EXPECT_EQ(c.after[i], f.st->statusAt(i)->state());
    }
}
