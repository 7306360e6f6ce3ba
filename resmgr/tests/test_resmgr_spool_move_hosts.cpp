// The resource manager's spool-move check (156) and registered hosts query (223), served by
// the real daemon to requests sent from the machines of its configuration.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "model/Job.h"
#include "model/Step.h"
#include "resmgr/tests/ResMgrRig.h"
#include "tests/support/FakePeer.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/MoveSpoolMessages.h"
#include "wire/ResMgrMessages.h"
#include "wire/RoutableContainer.h"

using namespace rmtest;

namespace {

// The answer of one check sent from s2, -1 when none came.
int check(int port, const std::string& job, const std::string& previous, const std::string& target) {
    brev::wire::MoveSpoolCheck req{string(job.c_str()), string(previous.c_str()), string(target.c_str())};
    brev::wire::MoveSpoolAnswer ack{-1};
    bool ok = sendFrom(kAddress[2], port, BV_SCHEDD, 156, [&](BvStream& s) { return req.encode(s) != 0; },
                       [&](BvStream& s) { return ack.decode(s) != 0; });
    return ok ? ack.code : -1;
}

bool mirrorJob(int port, int number) {
    Job* job = Job::createNew();
    job->get_ref("test");
    job->number = number;
    job->submitHost = "s1";
    job->scheddHost = "s1";
    job->owner = "someone";
    Step* st = Step::createNew();
    job->addStep(st);
    st->number(0);
    brev::wire::RmApiEvent e = brev::wire::RmApiEvent::of(brev::wire::RmApiEvent::ADD_JOB);
    e.jobs.emplace_back(job);
    brev::wire::RmReply ack;
    ack.value = -1;
    bool ok = sendFrom(kAddress[1], port, BV_SCHEDD, 203, [&](BvStream& s) { return e.encode(s) != 0; },
                       [&](BvStream& s) { return ack.decode(s) != 0; });
    job->rel_ref("test");
    return ok && ack.value == 0;
}

// One job event from s2, answered.
bool eventFromS2(const brev::wire::RmApiEvent& e, int port) {
    brev::wire::RmReply ack;
    ack.value = -1;
    bool ok = sendFrom(kAddress[2], port, BV_SCHEDD, 203, [&](BvStream& s) { return e.encode(s) != 0; },
                       [&](BvStream& s) { return ack.decode(s) != 0; });
    return ok && ack.value == 0;
}

// s2's scheduler daemon tells of a job of s9's that it took over.
bool movedToS2(int port, const char* job) {
    brev::wire::RmApiEvent e = brev::wire::RmApiEvent::of(brev::wire::RmApiEvent::JOB_ID_CHANGED);
    e.jobId = string(job) + "@s9";
    e.newJobId = string(job) + "@s2";
    e.newJobMgr = "s2";
    return eventFromS2(e, port);
}

}  // namespace

TEST(ResMgrSpoolMove, TheCheckAnswersInItsOrderOfChecks) {
    ResMgrRig rig;
    // s1 and s3 have fenced scheduler daemons; s2's is not fenced.
    rig.stanzaLines["s1"] = {"SCHEDD_FENCED = true"};
    rig.stanzaLines["s3"] = {"SCHEDD_FENCED = true"};
    rig.writeConfig(300);
    ASSERT_TRUE(rig.start());
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(startdReport(kAddress[i], rig.port, i == 1 ? "s1" : i == 2 ? "s2" : "s3", "Idle"));
    ASSERT_TRUE(mirrorJob(rig.port, 7));
    // The event is answered before it is applied: the job is in the mirror a moment later.
    ASSERT_TRUE(brevtest::waitUntil([&] { return check(rig.port, "s1.7", "s1", "s2") != 2; }));
    const struct {
        const char *job, *previous, *target;
        int ack;
    } cases[] = {
        {"s1.7", "s1", "s2", 1},       // fenced previous host, known unfenced target
        {"s1.7", "lost", "s2", 1},     // an unknown previous host counts as fenced
        {"s1.8", "s1", "s2", 2},       // not in the mirror
        {"s1.7@s1", "s1", "s2", 2},    // matched exactly: the suffix does not match
        {"s1.7", "s1", "ghost", 3},    // unknown target
        {"s1.7", "s2", "ghost", 4},    // an unfenced previous host is checked first
        {"s1.8", "s1", "s3", 5},       // a fenced target, even for a job not mirrored
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(rig.port, c.job, c.previous, c.target), c.ack) << c.job << " " << c.previous << " -> " << c.target;
}

TEST(ResMgrRegisteredHosts, AFileConfigurationGetsNoAnswer) {
    ResMgrRig rig;
    ASSERT_TRUE(rig.start());
    HostNameList hosts;
    // Nothing comes: the answer is awaited a few seconds only.
    bool answered = brevtest::sendTransactionFrom(kAddress[2], rig.port, BV_API_PROCESS, BV_RESOURCE_MGR, 223, nullptr,
                                                  [&](BvStream& s) { return hosts.route(s) != 0; }, 3);
    EXPECT_FALSE(answered);
    EXPECT_TRUE(rig.waitLog("Configuration host s2 queried registered machine list but config database is not in use"));
}

// A job the mirror does not hold moves to s2's scheduler daemon (its own events went with the
// machine it came from): s2's daemon is asked for all its jobs by being given the resource
// manager's registration again, once while that list is awaited, and again for a job unknown
// after the list came.
TEST(ResMgrSpoolMove, AMovedJobTheMirrorLacksAsksItsNewSchedulerDaemonForItsJobsOnceAtATime) {
    std::vector<brev::wire::SchedulerRegistrationCmd> asked;
    std::mutex lock;
    brevtest::FakePeer schedd(kAddress[2]);
    schedd.on(210, [&](int, BvStream& s) {
        brev::wire::SchedulerRegistrationCmd body;
        s.decode();
        if (!body.decode(s)) return;
        std::lock_guard<std::mutex> g(lock);
        asked.push_back(body);
    });
    ResMgrRig rig(300, {"SCHEDD_STREAM_PORT = " + std::to_string(schedd.port())});
    ASSERT_TRUE(rig.start());
    const std::string askedLine = "The scheduler daemon on s2 is asked for the list of all its jobs.";
    const std::string listLine = "the job list of 0 jobs was read";
    auto emptyList = [&] {
        return eventFromS2(brev::wire::RmApiEvent::of(brev::wire::RmApiEvent::ALL_JOBS), rig.port);
    };

    ASSERT_TRUE(movedToS2(rig.port, "s9.1"));
    ASSERT_TRUE(movedToS2(rig.port, "s9.2"));
    ASSERT_TRUE(schedd.waitFor(210));
    {
        std::lock_guard<std::mutex> g(lock);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].action, brev::wire::SchedulerRegistrationCmd::ADD);
        ASSERT_EQ(asked[0].list.registrations.size(), 1u);
        EXPECT_EQ(asked[0].list.registrations[0].id, "");
        EXPECT_EQ(asked[0].list.registrations[0].port, rig.port);
    }
    // s2's list comes; the events are applied in their order, so once it is read the second
    // move has been seen too.
    ASSERT_TRUE(emptyList());
    ASSERT_TRUE(rig.waitLog(listLine));
    EXPECT_EQ(rig.logCount(askedLine), 1);
    EXPECT_EQ(rig.logCount("Job s9.2 not in jobpath Btree"), 1);

    ASSERT_TRUE(movedToS2(rig.port, "s9.3"));
    ASSERT_TRUE(schedd.waitFor(210, 2));
    ASSERT_TRUE(emptyList());
    ASSERT_TRUE(rig.waitLog(listLine, 2));
    EXPECT_EQ(rig.logCount(askedLine), 2);
    EXPECT_EQ(schedd.count(210), 2);
}
