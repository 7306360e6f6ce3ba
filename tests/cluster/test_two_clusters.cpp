// Jobs sent to another cluster, with the real programs of two whole clusters: alpha (machine
// a1) and beta (machine b1), each in network namespaces of its own, linked over TLS.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "config/CmdParms.h"
#include "tests/support/OneMachine.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Skip.h"
#include "tests/support/TwoClusters.h"
#include "tests/support/Wait.h"

using namespace brevtest;

// The road of a job for beta submitted at a1: bvsubmit prints the reports of its way and ends
// with 0 once beta has taken it; it runs once on b1 as its owner; its output file comes back to
// its path in alpha and the owner is told so by mail.
TEST(TwoClusters, AJobForBetaRunsThereAndItsOutputAndMailComeBack) {
    TwoClusters c;
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    // Far below the default, so that a command that misses its final report fails soon.
    c.configure = [](TestCluster& alpha, TestCluster&) { alpha.set("REMOTE_SUBMIT_WAIT", "60"); };
    ASSERT_TRUE(c.start()) << c.unavailable() << c.logs();

    const std::string remote = c.beta().jobDir() + "/result";
    const std::string local = c.alpha().jobDir() + "/result";
    std::string out;
    std::string id = c.alpha().submit("id -un > " + remote + "\necho run >> " + c.beta().jobDir() + "/runs\n", out,
                                      {"cluster_list = beta", "cluster_output_file = " + local + ", " + remote});
    ASSERT_EQ(id, "a1.1") << out << c.logs();
    EXPECT_NE(out.find("Job a1.1 assigned to local outbound Schedd a1."), std::string::npos) << out;
    EXPECT_NE(out.find("Job a1.1 has been submitted to cluster \"beta\""), std::string::npos) << out;

    ASSERT_TRUE(TestCluster::waitForText(local, "\n", 60)) << c.logs();
    EXPECT_EQ(TestCluster::readFile(local), OneMachine::jobUser() + "\n");
    EXPECT_EQ(TestCluster::readFile(c.beta().jobDir() + "/runs"), "run\n");
    EXPECT_TRUE(TestCluster::waitForText(
        c.alpha().dir() + "/mail.txt",
        "The output files for job a1.1 have been successfully copied from cluster beta to cluster alpha Schedd a1.", 60))
        << TestCluster::readFile(c.alpha().dir() + "/mail.txt");
    // The job has left beta.
    std::string q;
    EXPECT_TRUE(waitUntil([&] { return ranOk(c.beta().runCommand(c.b1(), {"bvrq"}, q)) &&
                                       q.find("a1.1") == std::string::npos; },
                          std::chrono::seconds(60)))
        << q;
}

// Beta's user mapping gives the owner another name there: the job runs as that user, and the
// mail of its start (from the starter) and of its end (from the scheduler daemon) goes to the
// owner by the name the job was submitted with at its submitting host, not to the mapped name
// at that host (a user of alpha who may be someone else).
TEST(TwoClusters, TheMailOfAMappedJobGoesToItsOwnerAtTheSubmittingHost) {
    TwoClusters c;
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    c.configure = [](TestCluster&, TestCluster& beta) {
        std::ofstream(beta.dir() + "/mapper") << "#!/bin/sh\necho nobody\n";
        chmod((beta.dir() + "/mapper").c_str(), 0755);
        beta.set("CLUSTER_USER_MAPPER", beta.dir() + "/mapper");
    };
    ASSERT_TRUE(c.start()) << c.unavailable() << c.logs();
    // The mapped user writes the job's standard files and its output.
    chmod(c.alpha().jobDir().c_str(), 0777);
    chmod(c.beta().jobDir().c_str(), 0777);

    std::string out;
    std::string id = c.alpha().submit("id -un > " + c.beta().jobDir() + "/who\n", out,
                                      {"cluster_list = beta", "notification = always"});
    ASSERT_EQ(id, "a1.1") << out << c.logs();
    const std::string mail = c.beta().dir() + "/mail.txt";
    ASSERT_TRUE(TestCluster::waitForText(mail, "has started.", 60)) << c.logs();
    ASSERT_TRUE(TestCluster::waitForText(mail, "Brevane Job Step: a1.1.0", 60)) << TestCluster::readFile(mail) << c.logs();
    EXPECT_EQ(TestCluster::readFile(c.beta().jobDir() + "/who"), "nobody\n");
    std::string text = TestCluster::readFile(mail);
    EXPECT_EQ(countOf(text, "To: " + OneMachine::jobUser() + "@a1\n"), 2) << text;
    EXPECT_EQ(text.find("nobody@"), std::string::npos) << text;
}

namespace {
// A remote command of the job user at a1 for beta (tests/cluster/standin/brev_remote_cmd), sent
// to a1's scheduler daemon; what it printed, after its wait status.
std::string remoteCommand(TwoClusters& c, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"brev_remote_cmd", "--schedd", "9605", "--from", c.a1().address, "--cluster", "beta"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    int st = c.alpha().runCommand(c.a1(), argv, out);
    return "status " + std::to_string(st) + "\n" + out;
}
}  // namespace

// The owner holds a job of alpha that runs in beta and releases it again while it runs: beta's
// central manager takes both, and does not match and start the released step a second time
// (it is still on its machine); the job runs once to its end and its output comes back.
TEST(TwoClusters, AJobHeldAndReleasedInBetaWhileItRunsIsNotStartedAgain) {
    TwoClusters c;
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    c.configure = [](TestCluster& alpha, TestCluster&) { alpha.set("REMOTE_SUBMIT_WAIT", "60"); };
    ASSERT_TRUE(c.start()) << c.unavailable() << c.logs();
    const std::string jd = c.beta().jobDir(), local = c.alpha().jobDir() + "/result";
    std::string out;
    std::string id = c.alpha().submit("echo run >> " + jd + "/runs\nwhile [ ! -e " + jd + "/go ]; do sleep 0.2; done\n" +
                                          "echo done > " + jd + "/result\n",
                                      out, {"cluster_list = beta", "cluster_output_file = " + local + ", " + jd + "/result"});
    ASSERT_EQ(id, "a1.1") << out << c.logs();
    ASSERT_TRUE(TestCluster::waitForText(jd + "/runs", "run\n", 60)) << c.logs();
    const std::string cm = c.beta().log("b1", "NegotiatorLog"), sched = c.beta().log("b1", "SchedLog");
    std::string r = remoteCommand(c, {"--kind", "hold", "--steps", "a1.1.0", "--word2", "0"});
    ASSERT_NE(r.find("ANSWER 1"), std::string::npos) << r;
    ASSERT_TRUE(TestCluster::waitForText(cm, "SCHEDD_HOLD: Step a1.1.0 of b1 is held", 60)) << TestCluster::readFile(cm);
    r = remoteCommand(c, {"--kind", "hold", "--steps", "a1.1.0", "--word2", "3"});
    ASSERT_NE(r.find("ANSWER 1"), std::string::npos) << r;
    ASSERT_TRUE(TestCluster::waitForText(cm, "RELEASE: Step a1.1.0 of b1 is released", 60)) << TestCluster::readFile(cm);
    ASSERT_TRUE(TestCluster::waitForCount(sched, "@@@ JobFlags stepid a1.1.0", 2, 60)) << TestCluster::readFile(sched);

    std::ofstream(jd + "/go") << "go\n";
    ASSERT_TRUE(TestCluster::waitForText(local, "done\n", 60)) << c.logs();
    EXPECT_EQ(TestCluster::readFile(jd + "/runs"), "run\n");
    EXPECT_EQ(TestCluster::countOf(cm, "MATCH: Step a1.1.0 goes to"), 1) << TestCluster::readFile(cm);
    EXPECT_EQ(TestCluster::countOf(sched, "CM sent start order for Step a1.1.0 whose state is Running"), 0)
        << TestCluster::readFile(sched);
}

// A checkpointable job whose program lies in its initial directory, sent to beta: it starts
// there in that directory, and a checkpoint its owner orders from alpha is written to the
// checkpoint file named after its step (not to one that every job sent there would share).
TEST(TwoClusters, ACheckpointableJobRunsInBetaAndIsCheckpointedToItsOwnFile) {
    TwoClusters c;
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    c.configure = [](TestCluster& alpha, TestCluster&) { alpha.set("REMOTE_SUBMIT_WAIT", "60"); };
    ASSERT_TRUE(c.start()) << c.unavailable() << c.logs();
    const std::string ckptDir = c.beta().jobDir() + "/ckpt", runs = c.beta().jobDir() + "/runs";
    ASSERT_EQ(mkdir(ckptDir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(ckptDir.c_str(), 0777), 0);
    std::string out;
    std::string id = c.alpha().submit("echo run >> " + runs + "\nsleep 300\n", out,
                                      {"cluster_list = beta", "checkpoint = yes", "ckpt_dir = " + ckptDir});
    ASSERT_EQ(id, "a1.1") << out << c.logs();
    ASSERT_TRUE(TestCluster::waitForText(runs, "run\n", 60)) << c.logs();
    std::string r = remoteCommand(c, {"--kind", "ckpt", "--step", "a1.1.0", "--job-schedd", "b1", "--ckpt-type",
                                      std::to_string(CkptParms::CKPT_AND_CONTINUE), "--timeout", "60"});
    EXPECT_NE(r.find("eventName=CKPT_COMPLETED"), std::string::npos) << r;
    struct stat st;
    EXPECT_EQ(lstat((ckptDir + "/a1.1.0.ckpt/ckpt_1").c_str(), &st), 0) << r;
    EXPECT_NE(lstat((ckptDir + "/.0.0.ckpt").c_str(), &st), 0);
    EXPECT_EQ(TestCluster::readFile(runs), "run\n");
}

// A job of alpha made a scale-across job by a modify of its cluster option (the job command
// file has no keyword for it), with beta as member: the central manager follows the modify
// and distributes the job, the owner has the job's cluster record for it, beta takes the copy
// although the job names no class (its default class is checked), beta's central manager
// fetches its share from the owner and sends b1 as the step's resources, and the start is
// ordered. A start that fails (today the start order cannot reach a machine of another
// cluster) is not ordered again at once: the step rests as a rejected step rests.
TEST(TwoClusters, AJobMadeScaleAcrossIsDistributedToTheMemberAndAFailedStartRests) {
    TwoClusters c;
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    c.configure = [](TestCluster& alpha, TestCluster& beta) {
        for (TestCluster* t : {&alpha, &beta}) t->set("SCALE_ACROSS_MAIN", "alpha");
        // Alpha's own machine takes no work: the job can only run across the clusters.
        alpha.set("MAX_STARTERS", "0");
        alpha.set("NEGOTIATOR_REJECT_DEFER", "3600");
        alpha.set("NEGOTIATOR_DEBUG", "D_ALWAYS D_MUSTER D_JOB");
        beta.appendText("\n[class default]\nALLOW_SCALE_ACROSS_JOBS = true\n");
    };
    c.betaInAlpha = "SCALE_ACROSS = true\n";
    c.alphaInBeta = "\n[cluster beta]\nSCALE_ACROSS = true\n";
    ASSERT_TRUE(c.start()) << c.unavailable() << c.logs();

    std::string out;
    std::string id = c.alpha().submit("echo run >> " + c.beta().jobDir() + "/runs\n", out);
    ASSERT_EQ(id, "a1.1") << out << c.logs();
    // The change, as alpha's scheduler daemon hands an administrator's modify on to its
    // central manager; accepted (0) once the central manager has the step.
    std::string answer;
    ASSERT_TRUE(waitUntil(
        [&] {
            c.alpha().runCommandAs(c.a1(),
                                   {"brev_remote_cmd", "--cm", "9614", "--from", c.a1().address, "--steps", "a1.1.0",
                                    "--user", "root", "--cluster-option", "scale_across"},
                                   answer, false, {});
            return answer.find("ACK 0") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << answer << c.logs();
    const std::string cm = c.alpha().log("a1", "NegotiatorLog"), sched = c.alpha().log("a1", "SchedLog");
    EXPECT_TRUE(TestCluster::waitForText(sched, "MODIFY: Create a clusterInfo object for job a1.1", 60))
        << TestCluster::readFile(sched);
    ASSERT_TRUE(TestCluster::waitForText(cm, "SA: DistributeJob of job a1.1 answered 0.", 60))
        << TestCluster::readFile(cm);
    const std::string bcm = c.beta().log("b1", "NegotiatorLog");
    ASSERT_TRUE(TestCluster::waitForText(bcm, "SA: Sending 1 machines of cluster beta for step a1.1.0 to a1", 60))
        << c.logs();
    ASSERT_TRUE(TestCluster::waitForText(cm, "ScaleAcrossDispatch of step a1.1.0 answered", 60)) << c.logs();
    ASSERT_TRUE(
        TestCluster::waitForText(cm, "SA: Step a1.1.0 was rejected; its start is ordered again in 3600 seconds.", 60))
        << c.logs();
    EXPECT_EQ(TestCluster::countOf(cm, "ScaleAcrossDispatch of step a1.1.0 answered"), 1) << TestCluster::readFile(cm);
}
