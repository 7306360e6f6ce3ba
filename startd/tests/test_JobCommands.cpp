// The scheduler daemon's orders for a running step, through the real Brev_startd: a fake
// scheduler daemon sends the orders (directly and as hierarchical job commands in 103), the
// daemon passes them to a fake starter (this test program in starter mode), which answers a
// signal the way the starter does, and the step's end reaches the scheduler daemon.
#include "StartdRig.h"

using namespace startdrig;

// Verify answers what the machine knows; a kill from a stranger is refused, the scheduler
// daemon's kill ends the step through its starter (SIGINT) and the removed status reaches it.
TEST(JobCommands, VerifyAndKillDirect) {
    Rig r;
    ASSERT_TRUE(r.start());
    EXPECT_EQ(order(r.port, 55, kStep, kDispatch), 0);  // unknown step
    ASSERT_TRUE(r.runStep());
    EXPECT_EQ(order(r.port, 55, kStep, kDispatch), 1);  // running with this dispatch time
    EXPECT_EQ(order(r.port, 55, "../x", kDispatch), 0);

    // Orders from a machine that is not the step's scheduler daemon are refused by the filter:
    // no answer, the connection is closed, and the log names the daemon.
    for (int number : {53, 56, 89}) EXPECT_EQ(order(r.port, number, kStep, 0, "127.0.0.2"), -99) << number;
    EXPECT_EQ(order(r.port, 55, kStep, kDispatch), 1);  // still running
    EXPECT_NE(r.log().find("refused: it did not come from the step's scheduler daemon"), std::string::npos);
    EXPECT_EQ(brevtest::TestCluster::countOf(r.logPath(), "Brev_startd: Filter prevented transaction from executing."), 3)
        << r.log();
    EXPECT_EQ(order(r.port, 1000, kStep), -99);
    EXPECT_TRUE(r.logged("Brev_startd: Unknown transaction number 1000")) << r.log();

    // The scheduler daemon's spool moved: the starter is told the new host.
    EXPECT_EQ(order(r.port, 156, kStep, kDispatch), 1);
    ASSERT_TRUE(r.noted("spool.schedd1"));
    EXPECT_EQ(order(r.port, 156, "schedd1.9.0", kDispatch), 2);

    EXPECT_EQ(order(r.port, 53, kStep), 1);
    ASSERT_TRUE(r.noted("got.2"));  // SIGINT
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_REMOVED));
    ASSERT_TRUE(waitUntil([&] { return exists(r.term + "/job_status." + kStep); }));
    EXPECT_EQ(order(r.port, 55, kStep, kDispatch + 1), 0);  // ended, another dispatch
    EXPECT_EQ(order(r.port, 55, kStep, kDispatch), 2);      // ended here with this dispatch
    EXPECT_EQ(order(r.port, 56, "schedd1.9.0"), -1);        // known nowhere
    EXPECT_EQ(order(r.port, 53, "schedd1.9.0"), 0);
}

// A verify with another dispatch time ends the stray instance (SIGQUIT); a vacate gives the
// step back (SIGTSTP to the starter).
TEST(JobCommands, VacateAndStrayInstance) {
    Rig r;
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.runStep());
    EXPECT_EQ(order(r.port, 56, kStep), 1);
    ASSERT_TRUE(r.noted("got.20"));
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_VACATED));

    ASSERT_TRUE(waitUntil([&] { return !exists(r.exec + "/job_status." + kStep); }));
    ASSERT_TRUE(r.runStep(kDispatch + 50));
    EXPECT_EQ(order(r.port, 55, kStep, kDispatch + 49), 0);
    ASSERT_TRUE(r.noted("got.3"));
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_REMOVED));
}

// Down the tree: the signal order reaches the starter, complete ends the step, a kill of a step
// that is no longer here answers 8, remove-files takes the ended step's files, and orders that
// come from a stranger's connection are refused.
TEST(JobCommands, HierarchicalCommands) {
    Rig r;
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.runStep());
    ASSERT_TRUE(hierOrder(r.port, 219, kStep, kDispatch, 10));
    ASSERT_TRUE(r.noted("signal.10.219.2.1"));
    ASSERT_TRUE(hierOrder(r.port, 89, kStep, kDispatch, -1, "127.0.0.2"));
    ASSERT_TRUE(hierOrder(r.port, 89, kStep, kDispatch));
    ASSERT_TRUE(r.noted("complete"));
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_COMPLETED));
    // The stranger's complete was refused: its word goes back to the originator.
    EXPECT_TRUE(waitUntil([&] {
        auto w = r.schedd.results();
        return std::find(w.begin(), w.end(), 0x80) != w.end();
    }));
    ASSERT_TRUE(waitUntil([&] { return exists(r.term + "/job_status." + kStep); }));

    ASSERT_TRUE(hierOrder(r.port, 53, kStep, kDispatch));
    ASSERT_TRUE(waitUntil([&] {
        auto w = r.schedd.results();
        return std::find(w.begin(), w.end(), 8) != w.end();
    }));

    // A stranger's remove-files is refused and leaves the files; the scheduler daemon's takes them.
    auto refusals = [&] {
        std::string log = r.log();
        int n = 0;
        for (size_t at = 0; (at = log.find("did not come from the step's scheduler daemon", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    int refusedBefore = refusals();
    ASSERT_TRUE(hierOrder(r.port, 17, kStep, kDispatch, -1, "127.0.0.2"));
    ASSERT_TRUE(waitUntil([&] { return refusals() > refusedBefore; }));
    EXPECT_TRUE(exists(r.term + "/job_status." + kStep));
    ASSERT_TRUE(hierOrder(r.port, 17, kStep, kDispatch));
    EXPECT_TRUE(waitUntil([&] { return !exists(r.term + "/job_status." + kStep); }));
    EXPECT_NE(r.log().find("H_RM_STARTD_FILES: Received RmStartdFiles order for step"), std::string::npos);
}

// A drain refuses new steps until Resume.
TEST(JobCommands, DrainBlocksStartsUntilResume) {
    Rig r;
    ASSERT_TRUE(r.start());
    machineCommand(r.port, 45);
    ASSERT_TRUE(waitUntil([&] { return r.log().find("Got DRAIN command.") != std::string::npos; }));
    EXPECT_EQ(jobStart(r.port, kDispatch), 1);  // answered before the decision
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_REJECTED));
    ASSERT_TRUE(waitUntil([&] { return exists(r.term + "/job_status." + kStep); }));
    // The ended step's files are removed (17) only at the word of its scheduler daemon.
    auto rmFiles = [&](const char* source) {
        string sid(kStep);
        request(r.port, source, 17, [&](BvStream& s) { return s.route(sid) != 0; }, nullptr);
    };
    rmFiles("127.0.0.2");
    ASSERT_TRUE(waitUntil([&] { return r.log().find("refused: it did not come from the step's scheduler daemon") != std::string::npos; }));
    EXPECT_TRUE(exists(r.term + "/job_status." + kStep));
    rmFiles("127.0.0.6");
    EXPECT_TRUE(waitUntil([&] { return !exists(r.term + "/job_status." + kStep); }));
    machineCommand(r.port, 46);
    ASSERT_TRUE(waitUntil([&] { return r.log().find("Got RESUME command.") != std::string::npos; }));
    ASSERT_TRUE(r.runStep(kDispatch + 100));
    EXPECT_EQ(order(r.port, 89, kStep), 1);
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_COMPLETED));
}

// Suspend stops every step's starter (SIGUSR1), Resume lets it go on (SIGCONT), Flush vacates
// it (SIGUSR2) and refuses new steps until Resume.
TEST(JobCommands, SuspendResumeAndFlushReachTheStarters) {
    Rig r;
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.runStep());
    machineCommand(r.port, 48);
    ASSERT_TRUE(r.noted("got." + std::to_string(SIGUSR1)));
    machineCommand(r.port, 46);
    ASSERT_TRUE(r.noted("got." + std::to_string(SIGCONT)));
    machineCommand(r.port, 47);
    ASSERT_TRUE(r.noted("got." + std::to_string(SIGUSR2)));
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_VACATED));
    ASSERT_TRUE(waitUntil([&] { return !exists(r.exec + "/job_status." + kStep); }));
    EXPECT_EQ(jobStart(r.port, kDispatch + 7), 1);
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_REJECTED));
}

// SIGTERM with a running step: the starter is told to end, the daemon waits for the step's end
// and exits; the final report that did not get through is made again after the next start.
TEST(JobCommands, ShutdownWaitsForTheStepAndTheEndIsReportedAfterRestart) {
    Rig r;
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.runStep());
    r.schedd.garbleFinal = true;
    int status = r.startd.stop(SIGTERM, 60);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(r.noted("got." + std::to_string(SIGTERM)));
    EXPECT_NE(r.log().find("Queued work completed."), std::string::npos);
    ASSERT_TRUE(exists(r.term + "/job_status." + kStep));

    r.schedd.garbleFinal = false;
    size_t before = r.schedd.codes().size();
    brevtest::Daemon again;
    ASSERT_TRUE(again.start("Brev_startd", {"-f", "-c", r.comm}, r.env, r.tc.dir() + "/log/out2"));
    ASSERT_TRUE(waitUntil([&] { return r.schedd.codes().size() > before; }));
    EXPECT_EQ(r.schedd.codes().back(), Status::STATE_VACATED);
    EXPECT_TRUE(waitUntil([&] { return !exists(r.term + "/job_status." + kStep); }));
}

// Vacate and kill down the tree with a signal for the tasks go to the starter as signal orders
// (the starter signals the tasks first); verify down the tree answers 3, 8 or 17.
TEST(JobCommands, HierarchicalSignalsAndVerify) {
    Rig r;
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.runStep());
    ASSERT_TRUE(hierOrder(r.port, 55, kStep, kDispatch));      // running here: 3, nothing reported
    ASSERT_TRUE(hierOrder(r.port, 55, "schedd1.9.0", 0));      // unknown: 8
    ASSERT_TRUE(hierOrder(r.port, 56, kStep, kDispatch, 15));
    ASSERT_TRUE(r.noted("signal.15.56.2.1"));
    ASSERT_TRUE(hierOrder(r.port, 53, kStep, kDispatch, 9));
    ASSERT_TRUE(r.noted("signal.9.53.2.1"));
    ASSERT_TRUE(hierOrder(r.port, 53, kStep, kDispatch));      // already being removed: nothing more
    // The message is answered before it is delivered: the direct kill waits for its delivery,
    // which would otherwise find the step already gone (and report it unknown).
    auto kills = [&] {
        std::string log = r.log(), line = std::string("H_KILL: received transaction from schedd for step ") + kStep;
        int n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) n++;
        return n;
    };
    ASSERT_TRUE(waitUntil([&] { return kills() >= 2; })) << r.log();
    EXPECT_EQ(order(r.port, 53, kStep), 1);                    // the direct kill ends it
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_REMOVED));
    ASSERT_TRUE(waitUntil([&] { return exists(r.term + "/job_status." + kStep); }));
    size_t before = r.schedd.codes().size();
    ASSERT_TRUE(hierOrder(r.port, 55, kStep, kDispatch));      // ended here: 17, reported again
    ASSERT_TRUE(waitUntil([&] { return r.schedd.codes().size() > before; }));
    EXPECT_EQ(r.schedd.codes().back(), Status::STATE_REMOVED);
    ASSERT_TRUE(waitUntil([&] { return r.schedd.results().size() >= 2; }));
    EXPECT_EQ(r.schedd.results(), (std::vector<int>{8, 17}));
}


// JobPreempt stops the step's processes and tells the starter, whose preempted status frees the
// machine's starter; JobResume lets the processes go on. A stranger's preempt is refused. The
// preempt and resume marks travel with the step's statuses to the scheduler daemon.
TEST(JobCommands, PreemptStopsTheStepAndResumeGivesItBack) {
    Rig r;
    r.flag("child");
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.runStep());
    ASSERT_TRUE(waitUntil([&] { return r.childState() == 'S'; }));

    noAnswerOrder(r.port, 95, "127.0.0.2");
    ASSERT_TRUE(r.logged("refused: it did not come from the step's scheduler daemon"));
    EXPECT_EQ(r.childState(), 'S');

    noAnswerOrder(r.port, 95, "127.0.0.6");
    ASSERT_TRUE(r.noted("preempt.0"));
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_PREEMPTED));
    EXPECT_EQ(r.childState(), 'T');
    EXPECT_TRUE(has(r.schedd.lastEvents(), "preempt_start,"));
    EXPECT_TRUE(r.logged("The max_starters  are (1) and the starters in use are (0)."));

    noAnswerOrder(r.port, 96, "127.0.0.6");
    ASSERT_TRUE(r.noted("unpreempt"));
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_RUNNING));
    EXPECT_TRUE(waitUntil([&] { return r.childState() == 'S'; }));
    EXPECT_TRUE(r.logged("The max_starters are (1) and the starters in use are (1)."));

    // Removed while preempted: the stopped processes go on, so that they can end.
    unlink((r.tc.dir() + "/preempt.0").c_str());
    noAnswerOrder(r.port, 95, "127.0.0.6");
    ASSERT_TRUE(r.noted("preempt.0"));
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_PREEMPTED));
    EXPECT_EQ(order(r.port, 53, kStep), 1);
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_REMOVED));
    EXPECT_TRUE(has(r.log(), "its stopped processes are continued so that they can end."));
    EXPECT_TRUE(has(r.schedd.lastEvents(), "preempt_start,preempt_end,preempt_start,")) << r.schedd.lastEvents();
    EXPECT_FALSE(has(r.log(), "can't write status file"));
}

// Down the tree: a preempt that arrives before the starter reported the step ready waits for
// that report; the accounting checkpoint marks (215, 216) are recorded with the step; resume
// lets it go on. The final status carries every mark in order.
TEST(JobCommands, HierarchicalPreemptResumeAndAccountingMarks) {
    Rig r;
    r.flag("child");
    r.flag("hold");
    ASSERT_TRUE(r.start());
    ASSERT_EQ(jobStart(r.port, kDispatch), 1);
    ASSERT_TRUE(waitUntil([&] { return exists(r.tc.dir() + "/childpid"); }));

    ASSERT_TRUE(hierOrder(r.port, 95, kStep, kDispatch, -1, "127.0.0.6", 1));
    ASSERT_TRUE(r.logged("setting a pending preempt request"));
    EXPECT_FALSE(exists(r.tc.dir() + "/preempt.1"));
    r.flag("release");
    ASSERT_TRUE(r.noted("preempt.1")) << r.log();
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_PREEMPTED));
    EXPECT_EQ(r.childState(), 'T');

    ASSERT_TRUE(hierOrder(r.port, 215, kStep, kDispatch));
    ASSERT_TRUE(r.logged("Accounting event checkpoint_start recorded"));
    ASSERT_TRUE(hierOrder(r.port, 216, kStep, kDispatch));
    ASSERT_TRUE(r.logged("Accounting event checkpoint_end recorded"));
    ASSERT_TRUE(hierOrder(r.port, 96, kStep, kDispatch));
    ASSERT_TRUE(r.noted("unpreempt"));
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_RUNNING));
    EXPECT_TRUE(waitUntil([&] { return r.childState() == 'S'; }));
    ASSERT_TRUE(r.logged("Accounting event preempt_end recorded"));

    EXPECT_EQ(order(r.port, 53, kStep), 1);
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_REMOVED));
    EXPECT_TRUE(has(r.schedd.lastEvents(), "preempt_start,checkpoint_start,checkpoint_end,preempt_end,"))
        << r.schedd.lastEvents();
}

// The run policy on every poll: SUSPEND suspends a running step (SIGUSR1), CONTINUE lets it go
// on (SIGCONT), VACATE vacates a suspended one (SIGUSR2), and KILL ends one that does not leave
// the machine while it is being vacated (SIGQUIT).
TEST(JobCommands, RunPolicySuspendsContinuesVacatesAndKills) {
    Rig r({{"SUSPEND", "LoadAvg > 2.0"}, {"CONTINUE", "LoadAvg < 1.0"}, {"VACATE", "LoadAvg > 8.0"},
           {"KILL", "LoadAvg > 9.0"}});
    r.flag("stubborn");
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.runStep());
    const std::string usr1 = "got." + std::to_string(SIGUSR1);
    r.load("3.00");
    ASSERT_TRUE(r.noted(usr1));
    r.load("0.50");
    ASSERT_TRUE(r.noted("got." + std::to_string(SIGCONT)));
    unlink((r.tc.dir() + "/" + usr1).c_str());
    r.load("3.00");
    ASSERT_TRUE(r.noted(usr1));
    r.load("8.50");
    ASSERT_TRUE(r.noted("got." + std::to_string(SIGUSR2)));
    EXPECT_FALSE(exists(r.tc.dir() + "/got." + std::to_string(SIGQUIT)));
    r.load("9.50");
    ASSERT_TRUE(r.noted("got." + std::to_string(SIGQUIT)));
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_REMOVED));
    EXPECT_TRUE(has(r.log(), "Called kill_job(NOT_OK)"));
}

// A run-policy expression that cannot be evaluated ends the daemon at the poll that meets it.
TEST(JobCommands, UnreadableRunPolicyEndsTheDaemon) {
    Rig r(std::map<std::string, std::string>{{"SUSPEND", "LoadAvg >"}});
    ASSERT_TRUE(r.start());
    ASSERT_EQ(jobStart(r.port, kDispatch), 1);
    int status = r.startd.waitExit(30);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(has(r.log(), "Can't evaluate machine boolean \"SUSPEND\""));
}

// A step that stays starting for more than 300 s is verified with its scheduler daemon (its
// status is reported again); one that needs network tables, which this machine does not
// build, is refused with reason 29. The policy's clock runs 400 s ahead.
TEST(JobCommands, AStepStartingTooLongIsVerified) {
    Rig r({}, {{"BREV_STARTD_CLOCK_OFFSET", "400"}});
    r.flag("hold");
    ASSERT_TRUE(r.start());
    ASSERT_EQ(jobStart(r.port, kDispatch), 1);
    ASSERT_TRUE(r.logged("found in pending state, verifying status with schedd."));
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_PENDING));
}

TEST(JobCommands, AStepStartedDirectlyHasNoTablesToWaitForWhenItStartsTooLong) {
    // A step started outside a tree builds no network tables, so a long stay in the starting
    // state is verified with the scheduler daemon rather than refused (reason 29).
    Rig r({}, {{"BREV_STARTD_CLOCK_OFFSET", "400"}});
    r.flag("hold");
    ASSERT_TRUE(r.start());
    ASSERT_EQ(jobStart(r.port, kDispatch, 1), 1);
    ASSERT_TRUE(r.logged("Step schedd1.1.0 found in pending state, verifying status with schedd."));
    EXPECT_FALSE(has(r.log(), "Network tables are not built yet"));
}
