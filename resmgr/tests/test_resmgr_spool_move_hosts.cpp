// The resource manager's spool-move check (156) and registered hosts query (223), served by
// the real daemon to requests sent from the machines of its configuration.
#include <gtest/gtest.h>

#include "model/Job.h"
#include "model/Step.h"
#include "resmgr/tests/ResMgrRig.h"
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
