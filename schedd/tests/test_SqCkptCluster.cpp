// A checkpoint order on a one-machine cluster of the real programs: the scheduler daemon, the
// central manager, the execution daemon and its starter, which runs the checkpoint starter
// program as the job's owner. The requester is answered with the checkpoint's end; the central
// manager hears of its start and end, the execution daemon of the accounting start and end.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "config/CmdParms.h"
#include "daemon/CkptTransactions.h"
#include "tests/support/OneMachine.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/Transactions.h"

using namespace brevtest;

// Submits a job that can be checkpointed, waits until it runs, then sends the order straight to
// the scheduler daemon with a fake peer's port as the reply port. The peer's one answer is checked
// first, then the logs of the other two daemons.
TEST(SqCkptCluster, AnOrderIsCarriedOutByTheRealExecutionDaemonAndStarter) {
    std::string user = OneMachine::jobUser();
    struct passwd* pw = user.empty() ? nullptr : getpwnam(user.c_str());
    if (!pw) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    // Set before start(), so that the daemons come up with these log levels; both logs are
    // searched at the end.
    m.cluster().set("NEGOTIATOR_DEBUG", "D_ALWAYS D_JOB 0x100000");
    m.cluster().set("STARTD_DEBUG", "D_ALWAYS D_FULLDEBUG D_JOB D_TRANSACTION D_HIERARCHICAL");
    ASSERT_TRUE(m.start());
    std::string ck = m.jobDir() + "/ck";
    ::mkdir(m.jobDir().c_str(), 0755);
    ::mkdir(ck.c_str(), 0755);
    // The checkpoint starter runs as the job's owner, and mode 0755 lets only the directory's
    // owner write. The mkdir results are not looked at, but a missing directory makes this chown
    // fail.
    ASSERT_EQ(0, ::chown(ck.c_str(), pw->pw_uid, pw->pw_gid));
    std::string out;
    // The job only sleeps, to be still running when the order arrives; an order for a step that is
    // not running is refused.
    std::string job = m.submit("exec sleep 120\n", out, {"checkpoint = yes", "ckpt_dir = " + ck});
    ASSERT_FALSE(job.empty()) << out;
    std::string step = job + ".0";
    std::string sched = m.log("SchedLog");
    ASSERT_TRUE(TestCluster::waitForText(sched, "BV: Step " + step + ": state change", 60));
    // This text names no step, which is enough because the cluster has been given just one job.
    ASSERT_TRUE(TestCluster::waitForText(sched, "->Running(new)", 60)) << TestCluster::readFile(sched);

    std::mutex mu;
    std::vector<std::pair<int, int>> answers;  // event, return code
    FakePeer requester("127.0.0.1");
    // Registered before the order is sent, so that no answer can come ahead of its handler.
    requester.on(transNumber(Trans::CkptUpdate), [&](int, BvStream& s) {
        CkptUpdateData u;
        // An update that cannot be decoded is not recorded, and the size check below then fails.
        if (receiveCkptData(s, &u) != 0) return;
        std::lock_guard<std::mutex> g(mu);
        answers.push_back({u.event, u.returnCode});
    });
    CkptParms p(0);
    p.stepId() = string(step.c_str());
    p.replyPort = requester.port();
    ASSERT_TRUE(sendTransaction("127.0.0.1", m.port("SCHEDD_STREAM_PORT"), 8, BV_SCHEDD,
                                transNumber(Trans::CkptOrder), [&](BvStream& s) {
                                    Element* e = &p;
                                    return s.route(e) != 0;
                                }));
    ASSERT_TRUE(requester.waitFor(transNumber(Trans::CkptUpdate), 1, 90))
        << TestCluster::readFile(sched) << TestCluster::readFile(m.log("StarterLog"));
    {
        std::lock_guard<std::mutex> g(mu);
        // Stops the test on an empty list, before answers[0] is read.
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].first, CkptUpdateData::EVENT_COMPLETED);
        // A completed event can also carry a failing return code, so the event alone does not show
        // success.
        EXPECT_EQ(answers[0].second, 0);
    }
    std::string cm = m.log("NegotiatorLog"), startd = m.log("StartLog");
    EXPECT_TRUE(TestCluster::waitForText(cm, "CKPT_UPDATE: CKPT_STARTED for step " + step, 30))
        << TestCluster::readFile(cm);
    EXPECT_TRUE(TestCluster::waitForText(cm, "CKPT_UPDATE: CKPT_COMPLETED for step " + step, 30));
    // Counted only after the wait for the end, so a repeated start logged before it is caught.
    EXPECT_EQ(1, TestCluster::countOf(cm, "CKPT_UPDATE: CKPT_STARTED for step " + step));
    // The daemons write their logs independently of the answer to the requester, so these lines
    // are waited for and not read at once.
    EXPECT_TRUE(TestCluster::waitForText(startd, "H_ACCOUNTING_CKPT_START: received transaction from schedd for step " + step, 30))
        << TestCluster::readFile(startd);
    EXPECT_TRUE(TestCluster::waitForText(startd, "H_ACCOUNTING_CKPT_END: received transaction from schedd for step " + step, 30));
}
