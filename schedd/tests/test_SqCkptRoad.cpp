// Checkpoint orders (94) and updates (93) through the real Brev_schedd: who may order and whose
// updates are taken.
#include <gtest/gtest.h>

#include "SqRoadSupport.h"
#include "SqTestSupport.h"
#include "config/CmdParms.h"
#include "wire/BvStream.h"
#include "wire/Element.h"

using namespace sqtest;

namespace {

bool ckptOrder(const char* from, int port, const std::string& step, int type, int cmdType) {
    CkptParms p(cmdType);
    p.stepId() = string(step.c_str());
    p.ckptType = type;
    p.adminFlag = 1;  // never taken from the wire
    return sendFrom(from, port, BV_STARTD, 94, [&](BvStream& s) {
        Element* e = &p;
        return s.route(e) != 0;
    });
}

bool ckptUpdate(const char* from, int port, const std::string& step, int event) {
    CkptUpdateData u;
    u.stepId = string(step.c_str());
    u.event = event;
    return sendFrom(from, port, BV_STARTD, 93, [&](BvStream& s) {
        Element* e = &u;
        return s.route(e) != 0;
    });
}

// A step of a running job whose start order did not enable checkpoints: who may order, what
// is refused and that nothing reaches an execution daemon; updates only from the step's machines.
TEST(SqCkptRoad, OrdersAndUpdatesAreTakenOnlyFromTheirSenders) {
    RoadSetup t;
    ASSERT_TRUE(t.run());
    std::string step = runningStep(t, 1700000100);
    ASSERT_FALSE(step.empty()) << t.logText();

    ASSERT_TRUE(ckptOrder(kStranger, t.port, step, CkptParms::CKPT_AND_FLUSH, 3));
    ASSERT_TRUE(t.logHas("refused: not an execution daemon of the step.")) << t.logText();
    ASSERT_TRUE(ckptOrder(kExec1, t.port, "localhost.999.0", CkptParms::CKPT_AND_CONTINUE, 3));
    ASSERT_TRUE(t.logHas("Checkpoint order (CKPT_AND_CONTINUE): Step localhost.999.0 not found.")) << t.logText();
    ASSERT_TRUE(ckptOrder("127.0.0.1", t.port, step, CkptParms::CKPT_AND_CONTINUE, 0));
    ASSERT_TRUE(t.logHas("Checkpoint start error for localhost (port -1): Brev_schedd: Request to checkpoint job step " +
                         step + " is ignored because checkpointing is not enabled for the job step."))
        << t.logText();

    ASSERT_TRUE(ckptUpdate(kStranger, t.port, step, CkptUpdateData::EVENT_COMPLETED));
    ASSERT_TRUE(t.logHas("Checkpoint update from " + std::string(kStranger))) << t.logText();
    ASSERT_TRUE(ckptUpdate(kExec1, t.port, step, CkptUpdateData::EVENT_COMPLETED));
    ASSERT_TRUE(t.waitStepState(step, "->Running(new)"));
    EXPECT_EQ(t.exec1->count(94), 0);
    EXPECT_EQ(t.exec2->count(94), 0);
}

}  // namespace
