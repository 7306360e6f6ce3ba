// The resource manager's events to a registered process: each machine and manager event once,
// in the order raised, to the machine the process registered from; a process that stops
// reading is given up (225) while the daemon goes on answering.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ResMgrRig.h"
#include "tests/support/RegisteredListener.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/ResMgrMessages.h"

using namespace rmtest;
using E = brev::wire::RmApiEvent;
using Event = brevtest::RegisteredListener::Event;

namespace {

int registerFromS1(int rmPort, const char* id, const char* host, int port, int unregister = 0) {
    return registerFrom(kAddress[1], rmPort, id, host, port, unregister);
}

bool notice(int rmPort, int sender, int number) {
    return brevtest::sendServedFrom(kAddress[1], rmPort, sender, BV_RESOURCE_MGR, number,
                                    [](BvStream&) { return true; });
}

std::string describe(const Event& e) {
    std::string d = std::to_string(e.objectType) + "/" + std::to_string(e.eventType) + " to '" + e.addressee +
                    "' name '" + e.machineName + "' machines";
    for (const std::string& m : e.machines) d += " " + m;
    return d;
}

struct ResMgrEvents : ::testing::Test {
    // The listener is on s1's address; the resource manager's administrator is root.
    brevtest::RegisteredListener listener{kAddress[1]};
    ResMgrRig rig{300, {"BREV_ADMIN = root"}};
};

}  // namespace

TEST_F(ResMgrEvents, EachEventReachesTheRegisteredProcessOnceInOrder) {
    ASSERT_TRUE(rig.start());
    // The host the registration names is not where the events go: s1 registered.
    ASSERT_EQ(registerFromS1(rig.port, "ext1", "elsewhere.example", listener.port()), 0);
    EXPECT_TRUE(rig.waitLog("registered from s1 names host elsewhere.example; its events go to s1."));

    struct Step {
        const char* what;
        std::function<bool()> cause;
        int objectType, eventType;
        std::string addressee, machineName;
        std::vector<std::string> machines;  // empty: not compared (the all-machines list)
    };
    const Step steps[] = {
        {"the registration's machine list", [] { return true; }, E::ALL_MACHINES, 11, "ext1", "", {}},
        {"first execution daemon report", [&] { return startdReport(kAddress[1], rig.port, "s1", "Idle"); },
         E::MACHINE_CONFIG, 3, "", "", {"s1"}},
        {"later report", [&] { return startdReport(kAddress[1], rig.port, "s1", "Busy"); }, E::MACHINE_UPDATE, 4,
         "", "", {"s1"}},
        {"execution daemon stops", [&] { return notice(rig.port, BV_STARTD, 27); }, E::MACHINE_DOWN, 5, "", "s1",
         {}},
        {"scheduler daemon resets", [&] { return askRange(kAddress[1], rig.port) >= 0; }, E::JOB_MGR_UP, 8, "",
         "s1", {}},
        {"scheduler daemon stops", [&] { return notice(rig.port, BV_SCHEDD, 24); }, E::JOB_MGR_DOWN, 9, "", "s1",
         {}},
        {"resource manager stops", [&] { return rig.stop() == 0; }, E::RESOURCE_MGR_DOWN, 7, "", "", {}},
        {"resource manager starts again", [&] { return rig.start(); }, E::RESOURCE_MGR_UP, 6, "", "", {}},
    };
    int n = 0;
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        ASSERT_TRUE(st.cause());
        ++n;
        ASSERT_TRUE(listener.waitFor(0, n));
        Event e = listener.events()[n - 1];
        EXPECT_EQ(e.objectType, st.objectType) << describe(e);
        EXPECT_EQ(e.eventType, st.eventType) << describe(e);
        EXPECT_EQ(e.addressee, st.addressee) << describe(e);
        EXPECT_EQ(e.machineName, st.machineName) << describe(e);
        if (st.objectType == E::ALL_MACHINES)
            EXPECT_NE(std::find(e.machines.begin(), e.machines.end(), "s1"), e.machines.end()) << describe(e);
        else
            EXPECT_EQ(e.machines, st.machines) << describe(e);
    }
    // Nothing twice: a report once more gives one more event and no other.
    ASSERT_TRUE(startdReport(kAddress[1], rig.port, "s1", "Idle"));
    ASSERT_TRUE(listener.waitFor(0, n + 1));
    EXPECT_FALSE(listener.waitFor(0, n + 2, 1)) << describe(listener.events().back());
}

TEST_F(ResMgrEvents, AProcessThatStopsReadingIsDisabledWhileQueriesAreAnswered) {
    ASSERT_TRUE(rig.start());
    ASSERT_EQ(registerFromS1(rig.port, "ext1", "s1", listener.port()), 0);
    ASSERT_TRUE(listener.waitFor(E::ALL_MACHINES));
    listener.setReading(false);
    ASSERT_TRUE(startdReport(kAddress[1], rig.port, "s1", "Idle"));
    ASSERT_TRUE(rig.waitLog("Cannot send the event 190 to registered process ext1 on s1"));

    // While the delivery waits on the process, the daemon answers a query.
    std::string out = rig.cluster.dir() + "/bvrq.out";
    brevtest::Daemon q;
    ASSERT_TRUE(q.start("bvrq", {}, rig.cluster.env("rm"), out));
    int st = q.waitExit(30);
    ASSERT_TRUE(st >= 0 && WIFEXITED(st)) << st;
    EXPECT_EQ(brevtest::TestCluster::readFile(out), "bvrq: There is currently no job status to report.\n");

    // Three failed deliveries give the process up; the 225 that follows disables its queue.
    EXPECT_TRUE(rig.waitLog("The event queue of registered process ext1 on s1 port " +
                                std::to_string(listener.port()) + " is disabled: event 190 not delivered after 3 attempts.",
                            1, 90));
    EXPECT_TRUE(rig.waitLog("@@@ EventQueueDisabledInboundTransaction transaction received from rm"));
    EXPECT_TRUE(rig.waitLog("Event queue for scheduler ext1 on s1 has been disabled.", 1, 30));
    // One last resource-manager-up event, to that process alone, once it reads again.
    listener.setReading(true);
    ASSERT_TRUE(listener.waitFor(E::RESOURCE_MGR_UP, 1, 60));
    EXPECT_EQ(listener.events(E::RESOURCE_MGR_UP)[0].addressee, "ext1");
    // Then nothing until it registers again.
    ASSERT_TRUE(notice(rig.port, BV_STARTD, 27));
    EXPECT_TRUE(rig.waitLog("RM event BVR_MACHINE_DOWN_EVENT queued for 0 registered processes."));
    ASSERT_EQ(registerFromS1(rig.port, "ext1", "s1", listener.port()), 0);
    ASSERT_TRUE(listener.waitFor(E::ALL_MACHINES, 2));
    ASSERT_TRUE(notice(rig.port, BV_STARTD, 27));
    ASSERT_TRUE(listener.waitFor(E::MACHINE_DOWN, 1));
    EXPECT_EQ(listener.events(E::MACHINE_CONFIG).size(), 0u);
}

// A registration the daemon cannot store is answered as failed, and its process is sent
// nothing; once the file can be written again, the same registration is taken.
TEST_F(ResMgrEvents, ARegistrationThatCannotBeStoredIsRefusedAndGetsNoEvents) {
    ASSERT_TRUE(rig.start());
    // A directory where the registrations file stands: it can be neither opened nor written.
    const std::string file = rig.cluster.dir() + "/spool/scheduler_registrations";
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
    EXPECT_EQ(registerFromS1(rig.port, "ext1", "s1", listener.port()), 3);
    EXPECT_TRUE(rig.waitLog("addSchedulerRegistration() ERROR - Stream is not available."));
    EXPECT_TRUE(rig.waitLog("Request to register scheduler failed. Scheduler ID \"ext1\" could not be stored."));
    EXPECT_FALSE(listener.waitFor(0, 1, 2));

    ASSERT_EQ(rmdir(file.c_str()), 0);
    EXPECT_EQ(registerFromS1(rig.port, "ext1", "s1", listener.port()), 0);
    ASSERT_TRUE(listener.waitFor(0, 1));
    EXPECT_EQ(listener.events()[0].objectType, E::ALL_MACHINES) << describe(listener.events()[0]);
    EXPECT_EQ(registerFromS1(rig.port, "ext1", "s1", listener.port(), 1), 0);
    EXPECT_EQ(registerFromS1(rig.port, "ext1", "s1", listener.port(), 1), 3);
}
