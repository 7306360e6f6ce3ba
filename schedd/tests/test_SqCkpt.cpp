// Whether the scheduler daemon lets a checkpoint order go ahead: its refusals, the marks it
// sets and the execution daemon's checkpoint-and-flush exception, as one table.
#include <gtest/gtest.h>

#include "config/CmdParms.h"
#include "schedd/SqCkpt.h"

using sqckpt::OrderFacts;
using sqckpt::Verdict;

namespace {

// One row of the decision table: the facts given to decideCkptOrder and the verdict expected from
// it. Rows are filled in by position, so a field added or moved here shifts the values of the rows
// below.
struct Case {
    const char* what;
    OrderFacts f;
    // Both are 0 where no message is expected. That does not mean the order goes ahead: an abort
    // of an unknown step expects 0, 0 and is still not accepted.
    int set, number;
    bool accepted, keepMarks, vacate, flushMark, holdMark;
};

// Starts from a default OrderFacts and lets the row change only what it is about. The "accepted"
// row changes nothing, so the defaults must describe an order that goes through; a different
// default could alter the outcome of many rows.
OrderFacts facts(std::function<void(OrderFacts&)> edit) {
    OrderFacts f;
    edit(f);
    return f;
}

TEST(SqCkpt, OrderDecisionTable) {
    const int FLUSH = CkptParms::CKPT_AND_FLUSH, HOLD = CkptParms::CKPT_AND_HOLD, ABORT = CkptParms::CKPT_ABORT;
    // Rows with two obstacles fix which check comes first: a coscheduled hold with ckptSetting 2
    // expects number 22, not the 15 that ckptSetting 2 gives alone.
    const Case cases[] = {
        {"accepted", facts([](OrderFacts&) {}), 0, 0, true, true, false, false, false},
        {"step not found", facts([](OrderFacts& f) { f.found = false; }), 6, 11, false, false, false, false, false},
        {"abort of an unknown step: no text", facts([=](OrderFacts& f) { f.found = false; f.type = ABORT; }), 0, 0,
         false, false, false, false, false},
        {"in progress", facts([](OrderFacts& f) { f.checkpointing = 1; }), 6, 12, false, true, false, false, false},
        {"reply port waiting", facts([](OrderFacts& f) { f.replyPort = 4000; }), 6, 12, false, true, false, false, false},
        {"daemon's flush during a checkpoint: once",
         facts([=](OrderFacts& f) { f.checkpointing = 1; f.ckptOnVacate = true; f.cmdType = 3; f.type = FLUSH; }), 0, 0,
         false, true, false, true, false},
        {"daemon's second flush during a checkpoint",
         facts([=](OrderFacts& f) {
             // Differs from the row before only in flushMark, already set here. The exception is
             // therefore used up, and the order gets the same 6, 12 as any order during a
             // checkpoint.
             f.checkpointing = 1; f.ckptOnVacate = true; f.cmdType = 3; f.type = FLUSH; f.flushMark = true;
         }),
         6, 12, false, true, false, false, false},
        {"not enabled", facts([](OrderFacts& f) { f.ckptSetting = 2; }), 6, 15, false, false, false, false, false},
        {"hold of a coscheduled step", facts([=](OrderFacts& f) { f.type = HOLD; f.coschedule = true; }), 6, 22, false,
         false, false, false, false},
        {"hold of a coscheduled step not enabled",
         facts([=](OrderFacts& f) { f.type = HOLD; f.coschedule = true; f.ckptSetting = 2; }), 6, 22, false, false,
         false, false, false},
        {"user not valid", facts([](OrderFacts& f) { f.userValid = false; }), 1, 29, false, false, false, false, false},
        {"not permitted", facts([](OrderFacts& f) { f.permission = 0; }), 6, 10, false, false, false, false, false},
        {"daemon's order skips the user checks",
         facts([](OrderFacts& f) { f.cmdType = 3; f.userValid = false; f.permission = 0; }), 0, 0, true, true, false,
         false, false},
        {"not running", facts([](OrderFacts& f) { f.state = 1; }), 6, 13, false, false, false, false, false},
        {"daemon's flush of a step no longer running vacates it",
         facts([=](OrderFacts& f) { f.state = 7; f.ckptOnVacate = true; f.cmdType = 3; f.type = FLUSH; }), 0, 0, false,
         false, true, false, false},
        {"daemon's flush of a running step marks it",
         facts([=](OrderFacts& f) { f.ckptOnVacate = true; f.cmdType = 3; f.type = FLUSH; }), 0, 0, true, true, false,
         true, false},
        {"hold marks the step", facts([=](OrderFacts& f) { f.ckptOnVacate = true; f.type = HOLD; }), 0, 0, true, true,
         false, false, true},
        {"abort of a step not checkpointing", facts([=](OrderFacts& f) { f.type = ABORT; }), 0, 0, false, false, false,
         false, false},
        {"abort refused by the user checks keeps the running marks",
         facts([=](OrderFacts& f) { f.type = ABORT; f.checkpointing = 1; f.permission = 0; }), 0, 0, false, true, false,
         false, false},
        {"abort of a running checkpoint", facts([=](OrderFacts& f) { f.type = ABORT; f.checkpointing = 1; }), 0, 0,
         true, true, false, false, false},
    };
    for (const Case& c : cases) {
        // The verdict is computed from the row's facts alone, with no daemon or job queue running.
        Verdict v = sqckpt::decideCkptOrder(c.f);
        // EXPECT and not ASSERT, so one wrong field hides neither the other fields nor the later
        // rows.
        EXPECT_EQ(v.set, c.set) << c.what;
        EXPECT_EQ(v.number, c.number) << c.what;
        EXPECT_EQ(v.accepted, c.accepted) << c.what;
        // Checked apart from accepted because the two can differ: an order refused during a
        // running checkpoint must leave that checkpoint's marks in place.
        EXPECT_EQ(v.keepMarks, c.keepMarks) << c.what;
        EXPECT_EQ(v.vacate, c.vacate) << c.what;
        EXPECT_EQ(v.setFlushMark, c.flushMark) << c.what;
        EXPECT_EQ(v.setHoldMark, c.holdMark) << c.what;
    }
    // The table has no column for privileged, so permission 2 is tried here with the other facts
    // at their defaults.
    OrderFacts priv;
    priv.permission = 2;
    EXPECT_TRUE(sqckpt::decideCkptOrder(priv).privileged);
}

}  // namespace
