// bvsubmit against a fake scheduler daemon: the job number, the job, its executable and the
// job command file, and what it prints when the daemon refuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "QueryRun.h"
#include "tests/support/FakePeer.h"
#include "commands/Submit.h"
#include "wire/Element.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/NetFile.h"
#include "wire/ManagerMessages.h"
#include "wire/RequestCredential.h"
#include "config/RemoteCmd.h"
#include "model/ClusterInfo.h"
#include "wire/Transactions.h"

using namespace brevtest;

namespace {

// Plays the scheduler daemon on a local port. A test sets the answers first, calls submitJob
// against peer.port(), and then reads what the handlers recorded. Message 30 is the request for a
// job number; message 34 carries the job, its executables and the job command file over one
// connection.
struct FakeSchedd {
    TestCluster dir;
    // 1 lets the command go on to send its files; with another value the handler ends right after
    // this answer and reads no file.
    int firstAnswer = 1;   // to the job
    int lastAnswer = 1;    // after the files
    // Goes out only behind the code Refused; with other codes the command gets no text from here.
    std::string reason;
    // Host and number together make the job id the tests expect: "cm" and 42 give cm.42.
    brev::wire::JobIdAnswer idAnswer{"cm", 42, ""};  // to GetJobid
    int hangUp = 0;        // 1: the connection breaks before the first answer, 2: before the last
    int closeIdRequests = 0;  // this many job-number requests find their connection closed unanswered
    std::string receivedJobId;
    struct Vars {
        std::string iwd, ckptDir, ckptFile;
    };
    // Plain strings, copied out while the job still exists, because the handler disposes of it
    // before it answers.
    std::vector<Vars> stepVars;  // of each step received
    int executables = 0;
    std::string jcf;
    // A job for another cluster: its cluster record as it came, and the reports sent to the
    // port it names once the job is taken (each type, rc and text).
    std::map<std::string, std::string> cluster;
    // In the accepted case below, the final report has the same type and rc as those before it and
    // differs only in its text, so type and rc alone do not mark the end.
    struct Report {
        int type, rc;
        std::string text;
    };
    std::vector<Report> reports;
    std::vector<int> reportAcks;
    // Last, so that it goes first: its threads, which fill the members above, end before them.
    FakePeer peer;

    // An answer in a record of its own; after a refusal the reason in the next one.
    void answer(BvStream& s, int code) {
        // The handler may have been reading from this stream just before, so it is turned to
        // writing before the code goes out.
        s.encode();
        brev::wire::JobArrivalAnswer{code}.encode(s);
        s.endofrecord(TRUE);
        // The reason is a second record, sent after the code's record is closed, so a client has
        // to look at the code before it knows whether to read on.
        if (code == brev::wire::JobArrivalAnswer::Refused) {
            brev::wire::JobArrivalReason{string(reason.c_str())}.encode(s);
            s.endofrecord(TRUE);
        }
    }

    FakeSchedd() {
        peer.on(30, [this](int, BvStream& s) {
            // Counts down one for each request it drops: with 3, requests one to three find their
            // connection closed and the fourth gets idAnswer.
            if (closeIdRequests > 0) {
                --closeIdRequests;
                // shutdown ends the connection for the client at once but leaves the descriptor
                // open, so the stream that holds it is not left with a closed number.
                shutdown(s.get_fd(), SHUT_RDWR);
                return;
            }
            s.encode();
            idAnswer.encode(s);
            s.endofrecord(TRUE);
        });
        peer.on(34, [this](int, BvStream& s) {
            Element* e = nullptr;
            // Without a decodable element nothing is recorded or answered, and receivedJobId stays
            // empty.
            if (!Element::route_decode(s, e)) return;
            // Null when the element is something other than a job. The code below copes with that:
            // no steps, no files to expect, no cluster record.
            Job* job = dynamic_cast<Job*>(e);
            if (job) receivedJobId = job->id().str();
            UiLink<JobStep>* cur = nullptr;
            for (JobStep* js = job ? job->getFirstJobStep(cur) : nullptr; js; js = job->getNextJobStep(cur))
                if (Step* st = dynamic_cast<Step*>(js))
                    stepVars.push_back({st->stepVars()->iwd.str(), st->stepVars()->ckptDir.str(),
                                        st->stepVars()->ckptFile.str()});
            // Read now, since the job is gone by the time the loop over the files needs the count.
            int count = job ? job->executableCount : 0;
            int reportPort = -1;
            // The map stays empty for a job without a cluster record, which is how a test tells a
            // local job from one for another cluster.
            if (ClusterInfo* ci = job ? job->clusterInfo() : nullptr) {
                cluster["submittingCluster"] = ci->submittingCluster.str();
                cluster["submittingUser"] = ci->submittingUser.str();
                cluster["submittingScheddHost"] = ci->submittingScheddHost.str();
                cluster["first"] = ci->clusterList.empty() ? "" : ci->clusterList[0].str();
                reportPort = ci->reportPort;
                cluster["reportPort"] = std::to_string(reportPort);
            }
            // From here on job and its steps must not be touched; count, reportPort and the
            // recorded strings are copies.
            if (e) disposeElement(e);
            // The job has arrived in full but no answer goes out, so the command cannot know
            // whether it was taken.
            if (hangUp == 1) {
                shutdown(s.get_fd(), SHUT_RDWR);
                return;
            }
            answer(s, firstAnswer);
            if (firstAnswer != 1) return;
            // The answer left the stream writing; the files now come from the client on the same
            // connection.
            s.decode();
            for (int i = 0; i < count; ++i) {
                // Each file starts in a record of its own, so the stream has to be moved on before
                // NetFile reads from it.
                s.skiprecord();
                // Numbered in order of arrival: the first executable becomes exe0 in the test's
                // directory, where a test can compare its content.
                std::string path = dir.dir() + "/exe" + std::to_string(i);
                FileDesc* f = FileDesc::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0700);
                NetFile nf(path.c_str(), f, s);
                // A transfer that fails is not counted, so a test that expects executables to be 1
                // also checks that the file came through.
                if (nf.receive() >= 0) ++executables;
                delete f;
            }
            // Behind the last executable comes a record with a flag that says whether the job
            // command file follows. With a count of 0 it is the first thing read here.
            s.skiprecord();
            brev::wire::CommandFileFlag flag;
            flag.decode(s);
            if (flag.follows) {
                s.skiprecord();
                std::string path = dir.dir() + "/jcf";
                FileDesc* f = FileDesc::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0700);
                NetFile nf(path.c_str(), f, s);
                nf.receive();
                delete f;
                jcf = TestCluster::readFile(path);
            }
            // All files are in but the last answer is missing: the second point at which the
            // outcome is open for the command.
            if (hangUp == 2) {
                shutdown(s.get_fd(), SHUT_RDWR);
                return;
            }
            answer(s, lastAnswer);
            // Only after the last answer, and only for a job whose cluster record named a port;
            // reportPort is still -1 for the others.
            if (reportPort > 0) sendReports(reportPort);
        });
    }

    // The reports, as the scheduler daemon of the machine hands them on: RemoteReturnData on
    // one connection, each acknowledged.
    void sendReports(int port) {
        // A test that sets no reports causes no connection to the command's port.
        if (reports.empty()) return;
        FileDesc* f = FileDesc::connectTcp("127.0.0.1", port, 5);
        if (!f) return;
        // Bounds the wait for an acknowledgement, so a command that stops answering cannot hold
        // this handler's thread for good.
        f->setReadTimeout(10);
        BvStream s(f, true);
        for (const Report& r : reports) {
            ReturnData d;
            d.type = r.type;
            d.rc = r.rc;
            // The report names the transaction it is about, the arrival of the job, while the
            // route word below names the transaction that carries it.
            d.cmd = transNumber(Trans::JobArrived);
            d.messages = string(r.text.c_str());
            s.encode();
            s.setRouteWord(routeWord(BV_SCHEDD, BV_API_PROCESS, Trans::RemoteReturnCmd));
            Element* e = &d;
            if (!s.routeHeader() || !s.route(e) || !s.endofrecord(TRUE)) return;
            s.decode();
            int ack = -1;
            // A command that has taken its final report may be gone; the loop then ends here and
            // the report without an acknowledgement leaves no entry in reportAcks.
            if (!s.route(ack)) return;
            // Finishes the acknowledgement's record before the stream turns back to writing for
            // the next report.
            s.skiprecord();
            reportAcks.push_back(ack);
        }
    }

    // Writes the smallest job these tests need and returns its path. The output line doubles as
    // the text by which the first test recognises the file on the daemon's side.
    std::string writeJcf(const std::string& executable) {
        std::string path = dir.dir() + "/job.cmd";
        std::ofstream(path) << "executable = " << executable << "\noutput = out\n";
        return path;
    }
};

}  // namespace

// The whole exchange when the daemon agrees to everything, with the id seen from both ends: in the
// command's result and in the job that arrived.
TEST(Bvsubmit, SendsTheJobItsExecutableAndItsCommandFile) {
    FakeSchedd fs;
    std::string exe = fs.dir.dir() + "/prog";
    std::ofstream(exe) << "#!/bin/sh\necho hi\n";
    std::string jcf = fs.writeJcf(exe);
    SubmitResult r = submitJob(jcf, "127.0.0.1", fs.peer.port(), "cm");
    EXPECT_EQ(r.exitCode, 0) << r.message;
    EXPECT_EQ(r.jobId, "cm.42");
    // What the peer has recorded is looked at only after message 34 is known to have reached it.
    ASSERT_TRUE(fs.peer.waitFor(34));
    // Exactly one request for a number and then one job: neither is repeated when the first
    // attempt succeeds.
    EXPECT_EQ(fs.peer.received(), (std::vector<int>{30, 34}));
    EXPECT_EQ(fs.receivedJobId, "cm.42");
    EXPECT_EQ(fs.executables, 1);
    EXPECT_EQ(TestCluster::readFile(fs.dir.dir() + "/exe0"), "#!/bin/sh\necho hi\n");
    EXPECT_NE(fs.jcf.find("output = out"), std::string::npos);
}

// The rows walk through the exchange: refused at the first answer (0 or 2), refused after the
// files (first 1, last 0 or 2), and cut off before either answer. A cut connection must not be
// reported as a refusal, because the daemon may have taken the job.
TEST(Bvsubmit, RefusalsPrintTheDaemonsReasonAndABrokenConnectionLeavesTheOutcomeOpen) {
    struct Case {
        int first, last, hangUp;
        const char* reason;
        const char* expect;
    } cases[] = {
        {0, 1, 0, "", "refused job cm.42."},
        {2, 1, 0, "Job step cm.42.0 is a parallel step.", "refused job cm.42: Job step cm.42.0 is a parallel step."},
        {1, 0, 0, "", "could not take the files of job cm.42; the job was not submitted."},
        {1, 2, 0, "The input files could not be copied.", "refused job cm.42: The input files could not be copied."},
        {1, 1, 1, "", "job cm.42 was being submitted; the outcome is not known; check with bvrq."},
        {1, 1, 2, "", "job cm.42 was being submitted; the outcome is not known; check with bvrq."},
    };
    // Each case gets a fake of its own, with its own directory and port, so nothing recorded in
    // one case shows up in the next.
    for (const Case& c : cases) {
        FakeSchedd fs;
        fs.firstAnswer = c.first;
        fs.lastAnswer = c.last;
        fs.reason = c.reason;
        fs.hangUp = c.hangUp;
        std::string exe = fs.dir.dir() + "/prog";
        std::ofstream(exe) << "x";
        SubmitResult r = submitJob(fs.writeJcf(exe), "127.0.0.1", fs.peer.port(), "cm");
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.message.find(c.expect), std::string::npos) << r.message;
        // The number cm.42 had been given out by then, but the result names a job only when it was
        // submitted.
        EXPECT_TRUE(r.jobId.empty());
    }
}

TEST(Bvsubmit, AMissingExecutableIsReportedBeforeAnythingIsSent) {
    FakeSchedd fs;
    SubmitResult r = submitJob(fs.writeJcf(fs.dir.dir() + "/absent"), "127.0.0.1", fs.peer.port(), "cm");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.message.find("cannot be read"), std::string::npos) << r.message;
    // Not even a job number is asked for, so a mistyped path uses up no number in the daemon.
    EXPECT_TRUE(fs.peer.received().empty());
}

// The daemon answers the number request here, but with -1 in place of a number. The text it adds,
// if it adds one, takes the place of the general explanation in the message.
TEST(Bvsubmit, NoJobNumberPrintsWhyWhenTheDaemonSays) {
    struct Case {
        const char* host;
        const char* reason;
        const char* expect;
    } cases[] = {
        {"Drained", "", "does not accept jobs now (it is drained or has no job queue)."},
        {"cm", "its job queue cannot store a new job number: No space left on device",
         "does not accept jobs now: its job queue cannot store a new job number: No space left on device."},
    };
    for (const Case& c : cases) {
        FakeSchedd fs;
        fs.idAnswer = brev::wire::JobIdAnswer{c.host, -1, c.reason};
        std::string exe = fs.dir.dir() + "/prog";
        std::ofstream(exe) << "x";
        SubmitResult r = submitJob(fs.writeJcf(exe), "127.0.0.1", fs.peer.port(), "cm");
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.message.find(c.expect), std::string::npos) << r.message;
        // Without a number there is no job id, so the job itself must not be sent.
        EXPECT_EQ(fs.peer.count(34), 0);
    }
}

// Without the credential service the request cannot be sent: bvsubmit says so, and not that the
// daemon could not be reached; nothing reaches the daemon.
TEST(Bvsubmit, WithoutACredentialTheRequestIsNotSentAndNoConnectFailureIsClaimed) {
    FakeSchedd fs;
    std::string exe = fs.dir.dir() + "/prog";
    std::ofstream(exe) << "x";
    // The socket path is a setting of the whole process. It is kept here and put back right after
    // the call, before the checks, so that later tests get their credentials again.
    const std::string socket = brev::credentialSocket();
    // A path in the test's own new directory where nothing was created, so asking for a credential
    // fails while the fake daemon is up and reachable.
    brev::setCredentialSocket(fs.dir.dir() + "/no-munge.socket");
    SubmitResult r = submitJob(fs.writeJcf(exe), "127.0.0.1", fs.peer.port(), "cm");
    brev::setCredentialSocket(socket);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.message.find("Cannot send the request to the scheduler daemon on 127.0.0.1 port " +
                             std::to_string(fs.peer.port()) + "; the job was not submitted."),
              std::string::npos)
        << r.message;
    EXPECT_EQ(r.message.find("Cannot connect"), std::string::npos) << r.message;
    EXPECT_TRUE(fs.peer.received().empty());
}

// A daemon that closes the connection of a job-number request unanswered (as the scheduler
// daemon does with the connections of one machine beyond those it takes at once) is asked
// again after a pause, up to ten times.
TEST(Bvsubmit, AJobNumberRequestClosedUnansweredIsMadeAgain) {
    struct Case {
        int closed;
        int exitCode;
        int requests;
        const char* expect;
    } cases[] = {
        {3, 0, 4, ""},
        {1000, 1, 10, "did not give a job number."},
    };
    for (const Case& c : cases) {
        FakeSchedd fs;
        fs.closeIdRequests = c.closed;
        std::string exe = fs.dir.dir() + "/prog";
        std::ofstream(exe) << "x";
        SubmitResult r = submitJob(fs.writeJcf(exe), "127.0.0.1", fs.peer.port(), "cm");
        EXPECT_EQ(r.exitCode, c.exitCode) << r.message;
        EXPECT_NE(r.message.find(c.expect), std::string::npos) << r.message;
        EXPECT_EQ(fs.peer.count(30), c.requests);
        EXPECT_EQ(fs.peer.count(34), c.exitCode == 0 ? 1 : 0);
        if (c.exitCode == 0) {
            EXPECT_EQ(r.jobId, "cm.42");
        }
    }
}

// A checkpointable step's checkpoints go where the owner said, and without a word from the
// owner into the initial directory (the home directory when none is given), named after the
// step: never into "/".
TEST(Bvsubmit, EveryStepHasACheckpointDirectoryAndFile) {
    // The home directory is looked up for the user who runs the test, so the expected value holds
    // on any machine.
    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    const std::string home = pw->pw_dir;
    struct Case {
        const char* lines;
        std::string iwd, dir, file;
    } cases[] = {
        {"initialdir = /w\n", "/w", "/w", "cm.42.0.ckpt"},
        {"", home, home, "cm.42.0.ckpt"},
        {"initialdir = /w\nckpt_dir = /c\nckpt_file = run.ck\n", "/w", "/c", "run.ck"},
        {"initialdir = /w\nckpt_dir = ck\n", "/w", "/w/ck", "cm.42.0.ckpt"},
        {"initialdir = /w\nckpt_file = /abs/run\n", "/w", "/w", "/abs/run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        FakeSchedd fs;
        std::string exe = fs.dir.dir() + "/prog";
        std::ofstream(exe) << "x";
        std::string jcf = fs.dir.dir() + "/job.cmd";
        std::ofstream(jcf) << "executable = " << exe << "\ncheckpoint = yes\n" << c.lines;
        SubmitResult r = submitJob(jcf, "127.0.0.1", fs.peer.port(), "cm");
        ASSERT_EQ(r.exitCode, 0) << r.message;
        // Stops the test before the index 0 below could reach past the end. The fake stores the
        // step before its first answer, so after a successful submitJob the entry is already
        // there.
        ASSERT_EQ(fs.stepVars.size(), 1u);
        EXPECT_EQ(fs.stepVars[0].iwd, c.iwd);
        EXPECT_EQ(fs.stepVars[0].ckptDir, c.dir);
        EXPECT_EQ(fs.stepVars[0].ckptFile, c.file);
    }
}

// Each row gives the arguments, the exit status, the standard output and the standard error.
// Options count on either side of the file name, and the first bad one decides: -x before -v gives
// the usage, not the version. Options joined as -qv, a lone dash and two file names are refused.
TEST(Bvsubmit, CommandLinesAndTheirAnswersToTheByte) {
    const std::string usage = "Usage: bvsubmit [-v] [-q] job_command_file\n";
    const std::string version = "bvsubmit         4.1.0.7  brev-0  2010/07/31  RHEL  5.0  203\n";
    // A command line that names one file goes on to the configuration, absent here.
    const std::string noConfig = "bvsubmit: /nonexistent/Brev.cfg: cannot be read: No such file or directory\n";
    const std::vector<querytest::Line> lines = {
        {{"job.cmd"}, 1, "", noConfig},
        {{"-q", "job.cmd", "-q"}, 1, "", noConfig},
        {{"-v"}, 0, version, ""},
        {{"job.cmd", "-v"}, 0, version, ""},
        {{"-x", "-v"}, 1, "", usage},
        {{}, 1, "", usage},
        {{"-q"}, 1, "", usage},
        {{"a", "b"}, 1, "", usage},
        {{"-"}, 1, "", usage},
        {{"-qv", "a"}, 1, "", usage},
    };
    // The variable points to a configuration that does not exist, so a command line that is
    // accepted ends at that fault and needs no daemon.
    querytest::expectLines("bvsubmit", {{"BREV_CFG", "/nonexistent/Brev.cfg"}}, lines);
}

namespace {
// A job for cluster beta from this cluster, alpha, with the lines it prints.
struct RemoteRun {
    std::vector<std::pair<bool, std::string>> printed;  // (error, line)
    RemoteReports remote;
    explicit RemoteRun(int wait = 30) {
        remote.thisCluster = "alpha";
        remote.waitSeconds = wait;
        remote.print = [this](bool error, const std::string& line) { printed.emplace_back(error, line); };
    }
};
}  // namespace

// The second report of the first case holds two lines and is printed as two, each without its
// newline. The fourth report comes after the final one and must not be printed. In the second case
// the last report goes to the error side and turns the exit status to 1.
TEST(Bvsubmit, AJobForAnotherClusterPrintsEveryReportUntilTheFinalOne) {
    const std::string submitted = "bvsubmit: The job \"cm.42\" has been submitted.";
    struct Case {
        const char* what;
        std::vector<FakeSchedd::Report> reports;
        int exitCode;
        std::vector<std::pair<bool, std::string>> printed;
    } cases[] = {
        {"accepted in the other cluster",
         {{0, 0, "Job cm.42 assigned to local outbound Schedd cm.\n"},
          {0, 0, "Job cm.42 assigned to remote inbound Schedd b1.\nsecond line\n"},
          {0, 0, "Job cm.42 has been submitted to cluster \"beta\"\n"},
          {0, 0, "after the end\n"}},
         0,
         {{false, submitted},
          {false, "Job cm.42 assigned to local outbound Schedd cm."},
          {false, "Job cm.42 assigned to remote inbound Schedd b1."},
          {false, "second line"},
          {false, "Job cm.42 has been submitted to cluster \"beta\""}}},
        {"given up",
         {{0, 0, "Job cm.42 assigned to local outbound Schedd cm.\n"},
          {1, -2, "bvsubmit: 2539-837 The job cm.42 failed to connect to the remote Schedd.\n"}},
         1,
         {{false, submitted},
          {false, "Job cm.42 assigned to local outbound Schedd cm."},
          {true, "bvsubmit: 2539-837 The job cm.42 failed to connect to the remote Schedd."}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSchedd fs;
        fs.reports = c.reports;
        std::string exe = fs.dir.dir() + "/prog";
        std::ofstream(exe) << "#!/bin/sh\necho hi\n";
        std::string jcf = fs.dir.dir() + "/job.cmd";
        std::ofstream(jcf) << "executable = " << exe << "\ncluster_list = beta gamma\n";
        RemoteRun run;
        SubmitResult r = submitJob(jcf, "127.0.0.1", fs.peer.port(), "cm", &run.remote);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.message;
        // Compares order as well as text: the line about the submission comes first, before any
        // report.
        EXPECT_EQ(run.printed, c.printed);
        // The list was "beta gamma"; the order of the job command file is kept, so beta comes
        // first.
        EXPECT_EQ(fs.cluster["first"], "beta");
        EXPECT_EQ(fs.cluster["submittingCluster"], "alpha");
        EXPECT_EQ(fs.cluster["submittingUser"], getpwuid(getuid())->pw_name);
        EXPECT_EQ(fs.cluster["submittingScheddHost"], "cm");
        // The port is chosen at run time, so the test can only ask that one was named.
        EXPECT_GT(atoi(fs.cluster["reportPort"].c_str()), 0);
        // Every report the command took was acknowledged with 1 (the fake may still be sending
        // the reports after the final one when the command returns).
        ASSERT_TRUE(fs.peer.waitFor(34));
        for (int a : fs.reportAcks) EXPECT_EQ(a, 1);
    }
}

// The single report here is not a final one, so the wait of one second runs out. The status is 1
// although the daemon took the job, and the message therefore leaves the outcome open.
TEST(Bvsubmit, AJobForAnotherClusterGivesUpWaitingAfterItsTimeLimit) {
    FakeSchedd fs;
    fs.reports = {{0, 0, "Job cm.42 assigned to local outbound Schedd cm.\n"}};
    std::string exe = fs.dir.dir() + "/prog";
    std::ofstream(exe) << "#!/bin/sh\n";
    std::string jcf = fs.dir.dir() + "/job.cmd";
    std::ofstream(jcf) << "executable = " << exe << "\ncluster_list = beta\n";
    RemoteRun run(1);
    SubmitResult r = submitJob(jcf, "127.0.0.1", fs.peer.port(), "cm", &run.remote);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.message,
              "bvsubmit: No final report on job cm.42 came within 1 seconds; the job may still be on its way to its "
              "cluster: check with bvrq.");
    // Two lines, the submission and the one report; the check also guards the index 1 below.
    ASSERT_EQ(run.printed.size(), 2u);
    EXPECT_EQ(run.printed[1].second, "Job cm.42 assigned to local outbound Schedd cm.");
}

// First the job names beta while no RemoteReports is passed, which stands for a cluster without
// multicluster configuration. Then the list holds alpha, this cluster's own name, next to beta:
// that is enough to make it a local job.
TEST(Bvsubmit, AClusterListNeedsAMulticlusterConfigurationAndItsOwnClusterIsALocalJob) {
    FakeSchedd fs;
    std::string exe = fs.dir.dir() + "/prog";
    std::ofstream(exe) << "#!/bin/sh\n";
    std::string jcf = fs.dir.dir() + "/job.cmd";
    std::ofstream(jcf) << "executable = " << exe << "\ncluster_list = beta\n";
    SubmitResult r = submitJob(jcf, "127.0.0.1", fs.peer.port(), "cm");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.message, "bvsubmit: The job names the clusters it may run in (cluster_list), but this cluster has no "
                         "multicluster configuration; it was not submitted.");
    // Has to be checked before the second submission, which uses the same fake and fills the same
    // record.
    EXPECT_TRUE(fs.peer.received().empty());

    // Opening the file again empties it, so the second submission sees only the new list.
    std::ofstream(jcf) << "executable = " << exe << "\ncluster_list = alpha beta\n";
    RemoteRun run;
    r = submitJob(jcf, "127.0.0.1", fs.peer.port(), "cm", &run.remote);
    EXPECT_EQ(r.exitCode, 0) << r.message;
    EXPECT_EQ(r.message, "bvsubmit: The job \"cm.42\" has been submitted.");
    // A local job has no reports to wait for: the success line comes back in the result and not
    // through the print function.
    EXPECT_TRUE(run.printed.empty());
    EXPECT_TRUE(fs.cluster.empty());
}
