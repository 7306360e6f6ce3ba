#pragma once
// Preemption of a step: the scheduler daemon's JobPreempt (95) and JobResume (96), directly
// and down the tree, stop a step in place and later give it back its processors; the starters
// a preempted step held are free for other steps meanwhile. Also the accounting events of one
// step (preempt and checkpoint marks).
#include "wire/Transactions.h"
#include "startd/InboundStartd.h"

class StartdStep;

namespace startd {

// Down the tree (103): preempt and resume of a step held here, as the job command does them
// (the command's adapter-preemptable flag for preempt).
void hierPreempt(StartdStep* step, int adapterPreemptable);
void hierResume(StartdStep* step);

// Records a named accounting event in the step's usage of this dispatch; it travels with the
// step's next status and accounting reports.
void recordAcctingEvent(StartdStep* step, const char* name);


}  // namespace startd

// 95 and 96 from the scheduler daemon: a step id, no answer; only the step's scheduler
// daemon has them carried out.
template <Trans N>
class PreemptCommand : public InboundStartd {
public:
    PreemptCommand(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};
