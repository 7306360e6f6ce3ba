// Brev_negotiator's answer to a scheduler daemon that takes over a lost daemon's job (156):
// from the jobs it holds and the configured fenced flags; a job it gives the asking daemon
// is started through that daemon from then on.
#include <gtest/gtest.h>

#include "daemon/TransAction.h"
#include "model/Job.h"
#include "tests/support/FakePeer.h"
#include "tests/support/MinimalJob.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/FileDesc.h"
#include "wire/ManagerMessages.h"
#include "wire/StepMessages.h"
#include "wire/MoveSpoolMessages.h"

using namespace brevtest;
namespace bw = brev::wire;

namespace {

// The central manager on "cm"; the lost daemons a1 (fenced) and a2 (not fenced), and f, a
// fenced daemon that asks for a job itself.
struct MoveRig {
    TestCluster cluster;
    FakePeer schedd{"127.0.0.1"};
    FakePeer master{"127.0.0.1"};
    Daemon negotiator;
    int port = freePort();

    MoveRig() {
        cluster.set("CENTRAL_MANAGER_LIST", "cm");
        cluster.set("RESOURCE_MGR_LIST", "cm");
        cluster.set("LOG", cluster.dir());
        cluster.set("SPOOL", cluster.dir());
        cluster.set("EXECUTE", cluster.dir());
        cluster.set("NEGOTIATOR_LOG", cluster.dir() + "/NegotiatorLog");
        cluster.set("NEGOTIATOR_STREAM_PORT", std::to_string(port));
        cluster.set("SCHEDD_STREAM_PORT", std::to_string(schedd.port()));
        cluster.set("MASTER_STREAM_PORT", std::to_string(master.port()));
        cluster.set("NEGOTIATOR_INTERVAL", "1");
        cluster.machine("cm", "127.0.0.1");
        cluster.machine("a1", "127.0.0.10", {"SCHEDD_FENCED = true"});
        cluster.machine("a2", "127.0.0.11");
        cluster.machine("f", "127.0.0.12", {"SCHEDD_FENCED = true"});
        cluster.write();
        schedd.on(3, [](int, BvStream& s) {
            s.skiprecord();
            s.encode();
            bw::StepAnswer{1}.encode(s);
            s.endofrecord(TRUE);
        });
        negotiator.start("Brev_negotiator", {"-f"}, cluster.env("cm"), cluster.dir() + "/negotiator.out");
        EXPECT_TRUE(TestCluster::waitForText(cluster.dir() + "/NegotiatorLog", "STARTING UP"));
        EXPECT_TRUE(waitUntil([&] {
            FileDesc* f = FileDesc::connectTcp("127.0.0.1", port, 2);
            delete f;
            return f != nullptr;
        }));
    }
    // A job of the lost daemon, sent by it before it was lost.
    bool jobFrom(const char* address, const char* host, int number) {
        Job* job = serialJob(number, host, "test");
        bool ok = announceJobFrom(address, port, job);
        job->rel_ref("test");
        return ok;
    }
    // 156 from `from`: the answer, -99 when none came.
    int move(const char* from, const std::string& job, const std::string& previous, const std::string& target) {
        bw::MoveSpoolCheck c{string(job.c_str()), string(previous.c_str()), string(target.c_str())};
        bw::MoveSpoolAnswer a{-99};
        sendTransactionFrom(from, port, BV_SCHEDD, BV_NEGOTIATOR, transNumber(Trans::MoveSpoolJobsCmd),
                            [&](BvStream& s) { return c.encode(s) != 0; },
                            [&](BvStream& s) { return a.decode(s) != 0; });
        return a.code;
    }
};

}  // namespace

TEST(NegotiatorMoveSpool, AnswersFromItsJobsAndTheFencedFlagsAndGivesTheJobToTheTarget) {
    MoveRig rig;
    ASSERT_TRUE(rig.negotiator.running());
    ASSERT_TRUE(rig.jobFrom("127.0.0.10", "a1", 1));
    ASSERT_TRUE(rig.jobFrom("127.0.0.11", "a2", 2));
    struct Case {
        const char* name;
        const char* from;
        const char* job;
        const char* previous;
        const char* target;
        int answer;
    };
    const Case cases[] = {
        {"the lost daemon is not fenced", "127.0.0.1", "a2.2", "a2", "cm", 4},
        {"the target is fenced", "127.0.0.12", "a1.1", "a1", "f", 5},
        {"the target is not the sender", "127.0.0.1", "a1.1", "a1", "a2", 3},
        {"no such job", "127.0.0.1", "a1.9", "a1", "cm", 2},
        {"an unknown lost host counts as fenced", "127.0.0.1", "a1.7", "gone", "cm", 2},
        {"moved", "127.0.0.1", "a1.1", "a1", "cm", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rig.move(c.from, c.job, c.previous, c.target), c.answer);
    }
    // The moved job starts through its new scheduler daemon on the first machine with room.
    brev::wire::MachineReport r{"cm",
                                {brev::wire::MachineValue::ofText(25091, string("Idle")),
                                 brev::wire::MachineValue::ofNumber(25087, 1)},
                                {}};
    ASSERT_TRUE(sendTransaction("127.0.0.1", rig.port, BV_STARTD, BV_NEGOTIATOR, transNumber(Trans::StartdInfo),
                                [&](BvStream& s) { return r.encode(s) != 0; }));
    EXPECT_TRUE(rig.schedd.waitFor(3)) << TestCluster::readFile(rig.cluster.dir() + "/NegotiatorLog");
}
