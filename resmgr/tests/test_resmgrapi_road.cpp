// The road of the queries with the real resource manager: reports of machine s1's daemons
// and its scheduler daemon's job events go in, bvrstatus and bvrq show them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ResMgrRig.h"
#include "config/CmdParms.h"
#include "model/Job.h"
#include "model/Step.h"
#include "wire/BvStream.h"
#include "daemon/TransAction.h"
#include "tests/support/OneMachine.h"
#include "tests/support/Wait.h"
#include "wire/ResMgrMessages.h"
#include <sys/wait.h>
#include <unistd.h>

using namespace rmtest;

namespace {

// exitCode stays -1 when the command did not start, did not end in time or was ended by a signal,
// so a check for 0 also proves a normal exit.
struct Out {
    int exitCode = -1;
    std::string text;
};

// Runs a command of the build as machine rm; its standard output and error together.
Out run(ResMgrRig& rig, const std::string& program, const std::vector<std::string>& args) {
    std::string file = rig.cluster.dir() + "/" + program + ".out";
    // runUntil starts the same program again and again with the same output file; removing it
    // first keeps an earlier run's text from being read as this run's.
    unlink(file.c_str());
    brevtest::Daemon d;
    auto env = rig.cluster.env("rm");
    // bvrq prints submit times as local time, so a fixed zone makes the expected text the same on
    // every machine.
    env["TZ"] = "UTC";
    Out o;
    if (!d.start(program, args, env, file)) return o;
    int st = d.waitExit(60);
    // The status is decoded only after WIFEXITED holds, because WEXITSTATUS means nothing for a
    // process that a signal ended.
    o.exitCode = (st >= 0 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
    o.text = brevtest::TestCluster::readFile(file);
    return o;
}

// Runs the command until its output holds `text` (the daemon applies reports off the
// connection threads).
Out runUntil(ResMgrRig& rig, const std::string& program, const std::string& text) {
    // The result of the wait is not looked at: when the text never shows, the last run is returned
    // as it is, so callers must check the text themselves.
    Out o;
    brevtest::waitUntil([&] {
        o = run(rig, program, {});
        return o.text.find(text) != std::string::npos;
    });
    return o;
}

// Sends one job event (203) as the scheduler daemon of s1. The reply value starts at -1, so true
// means that an answer was decoded and that it held 0.
bool event(int port, const brev::wire::RmApiEvent& e) {
    brev::wire::RmReply ack;
    ack.value = -1;
    bool ok = sendFrom(kAddress[1], port, BV_SCHEDD, 203, [&](BvStream& s) { return e.encode(s) != 0; },
                       [&](BvStream& s) { return ack.decode(s) != 0; });
    return ok && ack.value == 0;
}

}  // namespace

TEST(ResMgrQueryRoad, MachinesAndJobsShowInTheCommands) {
    ResMgrRig rig;
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(startdReport(kAddress[1], rig.port, "s1", "Idle"));
    ASSERT_GE(askRange(kAddress[1], rig.port), 0);

    // The report is applied on s1's own queue after its connection ends: wait for it.
    Out st = runUntil(rig, "bvrstatus", "s1                        Avail     0   0 Idle");
    EXPECT_EQ(st.exitCode, 0) << st.text;
    EXPECT_NE(st.text.find("s1                        Avail     0   0 Idle"), std::string::npos) << st.text;
    EXPECT_NE(st.text.find("Total Machines"), std::string::npos) << st.text;
    EXPECT_NE(st.text.find("The Resource Manager is defined on rm\n"), std::string::npos) << st.text;

    // A job of s1's scheduler daemon: added, running, then completed and deleted.
    Job* job = Job::createNew();
    // The test's own reference, given up on the last line, keeps the job valid while the add event
    // also refers to it.
    job->get_ref("test");
    // These fields make the identifiers used below: host s1, job 3 and step 0 give the step id
    // s1.3.0, and the delete event names the job s1.3@s1.
    job->number = 3;
    job->submitHost = "s1";
    job->scheddHost = "s1";
    job->owner = "alice";
    // 10:05 UTC on December 21, which the listing must show as 12/21 10:05 under the zone set in
    // run.
    job->submitTime = 1797847500;
    Step* step = Step::createNew();
    job->addStep(step);
    step->number(0);
    step->stepVars()->className = "short";
    brev::wire::RmApiEvent add = brev::wire::RmApiEvent::of(brev::wire::RmApiEvent::ADD_JOB);
    add.jobs.emplace_back(job);
    ASSERT_TRUE(event(rig.port, add));
    auto state = [&](int st) {
        brev::wire::RmApiEvent e = brev::wire::RmApiEvent::of(brev::wire::RmApiEvent::STATE_CHANGE);
        e.change.stepId = "s1.3.0";
        e.change.state = st;
        return event(rig.port, e);
    };
    ASSERT_TRUE(state(Step::RUNNING));
    // Each event is answered before it is applied: the listing shows it a moment later.
    Out q;
    EXPECT_TRUE(brevtest::waitUntil([&] {
        q = run(rig, "bvrq", {});
        return q.text.find(" R  short") != std::string::npos;
    })) << q.text;
    EXPECT_EQ(q.exitCode, 0) << q.text;
    EXPECT_NE(q.text.find("s1.3.0@s1                alice      12/21 10:05 R  short"), std::string::npos) << q.text;
    EXPECT_NE(q.text.find("1 job step(s) in queue, 0 waiting, 0 pending, 1 running, 0 held, 0 preempted"),
              std::string::npos)
        << q.text;

    ASSERT_TRUE(state(Step::COMPLETED));
    brev::wire::RmApiEvent del = brev::wire::RmApiEvent::of(brev::wire::RmApiEvent::DELETE_JOB);
    // A delete event carries no job object, only the job's global name: its identifier, "@" and
    // the owning host.
    del.jobId = "s1.3@s1";
    ASSERT_TRUE(event(rig.port, del));
    EXPECT_TRUE(brevtest::waitUntil([&] {
        q = run(rig, "bvrq", {});
        return q.text.find("There is currently no job status to report.") != std::string::npos;
    })) << q.text;
    EXPECT_EQ(q.exitCode, 0) << q.text;
    // The whole text is compared, so a leftover step line or summary would fail here.
    EXPECT_EQ(q.text, "bvrq: There is currently no job status to report.\n");
    job->rel_ref("test");
}

namespace {

// 202 from s1 as `user` (uid given); the answer, or -99 when none came.
int registerAs(int port, const char* user, int uid, const char* id, int unregister) {
    brev::wire::RmReply answer;
    // No answer code expected in these tests is -99, so a request refused without an answer can be
    // told from one answered with 0, 1, 2 or 3.
    answer.value = -99;
    CmdParms* p = new CmdParms(0);
    p->user = user;
    p->uid = uid;
    // 0 adds the registration and 1 removes the one with this id.
    p->flags = unregister;
    brev::wire::RegisterSchedulerRequest request;
    request.parms = brev::wire::Held(p);
    request.registration = {id, "s1", 7000, 5, 1};
    sendFrom(kAddress[1], port, BV_API_PROCESS, 202, [&](BvStream& s) { return request.encode(s) != 0; },
             [&](BvStream& s) { return answer.decode(s) != 0; });
    return answer.value;
}

}  // namespace

TEST(ResMgrQueryRoad, RegistrationsNeedAKnownAdministratorAndReachTheSchedulerDaemons) {
    // Plays the scheduler daemon of s1. It must exist before the configuration is written, because
    // its port goes into s1's stanza, and the resource manager must start after that.
    brevtest::FakePeer schedd("127.0.0.2");
    ResMgrRig rig(300, {"BREV_ADMIN = root"});
    rig.stanzaLines["s1"] = {"SCHEDD_STREAM_PORT = " + std::to_string(schedd.port())};
    rig.writeConfig(300);
    ASSERT_TRUE(rig.start());
    ASSERT_GE(askRange(kAddress[1], rig.port), 0);
    // The expected counts of 210 add up over the test: 1 after the reset, 2 after the registration
    // is added, 3 after it is removed.
    ASSERT_TRUE(schedd.waitFor(210, 1));  // the reset's whole list

    // Answer 1 means that the user cannot be confirmed: an unknown name, an empty name with uid
    // -1, or a name that does not belong to the uid.
    EXPECT_EQ(registerAs(rig.port, "nosuchuser_q1", 4242, "ext1", 0), 1);
    EXPECT_EQ(registerAs(rig.port, "", -1, "ext1", 0), 1);
    EXPECT_EQ(registerAs(rig.port, "root", 4242, "ext1", 0), 1);  // the name and uid disagree
    // Here name and uid agree, but the user is not in BREV_ADMIN, which gives 2 instead of 1.
    EXPECT_EQ(registerAs(rig.port, "daemon", 1, "ext1", 0), 2);
    // A user who is no administrator, naming one, is refused unanswered.
    int asUser = 0;
    // The name root and uid 0 fit each other, so only the identity of the sending process can give
    // this request away. asUser starts at 0, the success code, so the -99 has to come from the
    // call.
    ASSERT_TRUE(brevtest::runAsUser(brevtest::OneMachine::jobUser(),
                                    [&] { asUser = registerAs(rig.port, "root", 0, "ext1", 0); }));
    EXPECT_EQ(asUser, -99);
    EXPECT_TRUE(rig.waitLog("Transaction 202 (RegisterScheduler) from s1 refused: only an administrator may send it."));
    std::string file = rig.cluster.dir() + "/spool/scheduler_registrations";
    // None of the refused requests may leave a trace in the spool file.
    EXPECT_EQ(brevtest::TestCluster::readFile(file).find("ext1"), std::string::npos);

    EXPECT_EQ(registerAs(rig.port, "root", 0, "ext1", 0), 0);
    // Read without waiting: the file must already hold the registration when the answer arrives.
    EXPECT_NE(brevtest::TestCluster::readFile(file).find("ext1"), std::string::npos);
    EXPECT_TRUE(schedd.waitFor(210, 2)) << "the added registration goes to the scheduler daemon";
    // Removing an id that is not registered gives 3.
    EXPECT_EQ(registerAs(rig.port, "root", 0, "nosuch", 1), 3);
    EXPECT_EQ(registerAs(rig.port, "root", 0, "ext1", 1), 0);
    EXPECT_EQ(brevtest::TestCluster::readFile(file).find("ext1"), std::string::npos);
    EXPECT_TRUE(schedd.waitFor(210, 3));
}

TEST(ResMgrQueryRoad, RegionsAndAHostList) {
    ResMgrRig rig;
    // The region is part of the configuration, so the trailer has to be set before writeConfig and
    // the start.
    rig.trailer = "\n[region r1]\nREGION_MGR_LIST = s2\n";
    rig.writeConfig(300);
    ASSERT_TRUE(rig.start());
    Out d = run(rig, "bvrstatus", {"-d"});
    EXPECT_EQ(d.exitCode, 0) << d.text;
    EXPECT_EQ(d.text, "r1: \n");
    ASSERT_TRUE(startdReport(kAddress[1], rig.port, "s1", "Idle"));
    ASSERT_TRUE(startdReport(kAddress[2], rig.port, "s2", "Busy"));
    // The output is dropped; this only waits until s2's report has been applied, because the
    // host-list command below runs just once.
    runUntil(rig, "bvrstatus", "s2                        Down      0   0 Busy");
    Out h = run(rig, "bvrstatus", {"s2"});
    EXPECT_EQ(h.exitCode, 0) << h.text;
    EXPECT_EQ(h.text.find("s1 "), std::string::npos) << h.text;
    EXPECT_NE(h.text.find("s2                        Down      0   0 Busy"), std::string::npos) << h.text;
    EXPECT_EQ(h.text.find("Total Machines"), std::string::npos) << "a host list has no summary";
}
