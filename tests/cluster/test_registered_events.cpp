// A process registered with the resource manager of a running one-machine cluster learns what
// happens: a job's arrival, its state changes and its deletion from the scheduler daemon, the
// execution daemon leaving and coming back and the resource manager's restart from the
// resource manager, each event once and in order.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include "config/CmdParms.h"
#include "model/Step.h"
#include "tests/support/OneMachine.h"
#include "tests/support/RegisteredListener.h"
#include "tests/support/Skip.h"
#include "wire/BvStream.h"
#include "wire/ResMgrMessages.h"
#include "wire/Transactions.h"

using namespace brevtest;
using E = brev::wire::RmApiEvent;

namespace {

int registerListener(int rmPort, int port) {
    brev::wire::RmReply answer;
    answer.value = -99;
    CmdParms* p = new CmdParms(0);
    p->user = "root";
    p->uid = 0;
    brev::wire::RegisterSchedulerRequest request;
    request.parms = brev::wire::Held(p);
    request.registration = {"ext1", "node1", port, 0, 1};
    sendTransactionFrom("127.0.0.1", rmPort, BV_API_PROCESS, BV_RESOURCE_MGR, transNumber(Trans::RegisterScheduler),
                        [&](BvStream& s) { return request.encode(s) != 0; },
                        [&](BvStream& s) { return answer.decode(s) != 0; });
    return answer.value;
}

// The events of one job (its add, its steps' state changes, its delete), in arrival order.
std::vector<RegisteredListener::Event> ofJob(const std::vector<RegisteredListener::Event>& all,
                                             const std::string& job) {
    std::vector<RegisteredListener::Event> out;
    for (const auto& e : all) {
        bool mine = std::find(e.jobs.begin(), e.jobs.end(), job) != e.jobs.end() || e.jobId == job + "@node1" ||
                    e.stepId.rfind(job + ".", 0) == 0;
        if (mine) out.push_back(e);
    }
    return out;
}

}  // namespace

TEST(RegisteredEvents, AListenerGetsEachJobMachineAndManagerEventOnceInOrder) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    ASSERT_TRUE(m.start());
    RegisteredListener listener("127.0.0.1");
    int rmPort = m.port("RESOURCE_MGR_STREAM_PORT");
    ASSERT_EQ(registerListener(rmPort, listener.port()), 0);
    ASSERT_TRUE(listener.waitFor(E::ALL_MACHINES));
    EXPECT_EQ(listener.events(E::ALL_MACHINES)[0].addressee, "ext1");
    // The scheduler daemon sends its job events to the registrations the resource manager gave
    // it, which it learns once the two have met: a daemon that reached the resource manager
    // only after a retry learns of this one seconds after it was made.
    ASSERT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "SchedulerRegistration = <ext1,", 60));

    // A job runs through: added, its state changes up to Completed, deleted.
    std::string out;
    std::string job = m.submit("exit 0\n", out);
    ASSERT_NE(job, "") << out;
    ASSERT_TRUE(listener.waitFor(E::DELETE_JOB, 1, 120));
    std::vector<RegisteredListener::Event> mine = ofJob(listener.events(), job);
    ASSERT_GE(mine.size(), 3u);
    EXPECT_EQ(mine.front().objectType, (int)E::ADD_JOB);
    EXPECT_EQ(mine.front().eventType, 0);
    EXPECT_EQ(mine.back().objectType, (int)E::DELETE_JOB);
    EXPECT_EQ(mine.back().eventType, 1);
    std::vector<int> states;
    for (size_t i = 1; i + 1 < mine.size(); i++) {
        EXPECT_EQ(mine[i].objectType, (int)E::STATE_CHANGE) << i;
        EXPECT_EQ(mine[i].eventType, 2);
        EXPECT_EQ(mine[i].stepId, job + ".0");
        states.push_back(mine[i].state);
    }
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), (int)Step::COMPLETED);
    EXPECT_NE(std::find(states.begin(), states.end(), (int)Step::RUNNING), states.end());
    EXPECT_EQ(std::count(states.begin(), states.end(), (int)Step::COMPLETED), 1);
    EXPECT_EQ(listener.events(E::ADD_JOB).size(), 1u);
    EXPECT_EQ(listener.events(E::DELETE_JOB).size(), 1u);

    // The execution daemon stops and comes back: its machine goes down, then its first
    // report describes it again.
    size_t configs = listener.events(E::MACHINE_CONFIG).size();
    ASSERT_TRUE(m.restart("Brev_startd", SIGTERM, [&] { ASSERT_TRUE(listener.waitFor(E::MACHINE_DOWN, 1, 60)); }));
    ASSERT_TRUE(listener.waitFor(E::MACHINE_CONFIG, (int)configs + 1, 60));
    auto down = listener.events(E::MACHINE_DOWN);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].machineName, "node1");
    EXPECT_EQ(down[0].eventType, 5);
    auto config = listener.events(E::MACHINE_CONFIG).back();
    EXPECT_EQ(config.machines, std::vector<std::string>{"node1"});

    // The resource manager restarts: down, then up, to every registration (it was kept).
    ASSERT_TRUE(m.restart("Brev_resource_mgr", SIGTERM));
    ASSERT_TRUE(listener.waitFor(E::RESOURCE_MGR_UP, 1, 60));
    auto all = listener.events();
    auto at = [&](int type) {
        return std::find_if(all.begin(), all.end(), [&](const RegisteredListener::Event& e) {
                   return e.objectType == type;
               }) - all.begin();
    };
    EXPECT_EQ(listener.events(E::RESOURCE_MGR_DOWN).size(), 1u);
    EXPECT_LT(at(E::RESOURCE_MGR_DOWN), at(E::RESOURCE_MGR_UP));
    EXPECT_LT(at(E::MACHINE_DOWN), at(E::RESOURCE_MGR_DOWN));
    EXPECT_EQ(listener.events(E::RESOURCE_MGR_UP)[0].addressee, "");
}
