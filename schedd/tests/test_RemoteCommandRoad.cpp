// Commands for another cluster end to end: alpha's gateway a1 and beta's gateway b1 run real
// scheduler daemons (each cluster its own keys and credential service, each daemon beside a
// fake central manager of its cluster); the command process (brev_remote_cmd) runs on alpha's
// machine a2 and waits there for its answers, which come back from beta through a1.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "config/RemoteCmd.h"
#include "core/BvError.h"
#include "daemon/JobQueue.h"
#include "daemon/SocketUtil.h"
#include "model/ClusterInfo.h"
#include "model/Job.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/tests/SqRemoteJobSupport.h"
#include "schedd/tests/SqRemoteSupport.h"
#include "schedd/tests/SqRoadSupport.h"
#include "schedd/tests/SqTestSupport.h"
#include "tests/support/ClusterKeys.h"
#include "tests/support/Munged.h"
#include "tests/support/OneMachine.h"
#include "tests/support/Skip.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/FileDesc.h"
#include "wire/ManagerMessages.h"
#include "wire/NetFile.h"
#include "wire/RequestCredential.h"
#include "wire/SslFileDesc.h"
#include "wire/Transactions.h"

using namespace sqtest;

namespace {

// The command process: its output and its answers.
struct StandIn {
    brevtest::Daemon d;
    std::string out;
    std::string text() { return brevtest::TestCluster::readFile(out); }
    // The fields of answer n (1 = first).
    std::map<std::string, std::string> answer(int n) { return standInAnswer(text(), n); }
};

struct RemoteCommandRoad : ::testing::Test, RemoteClusters {
    int n = 0;
    ScheddSetup* a = nullptr;  // alpha's gateway
    ScheddSetup* b = nullptr;  // beta's

    void SetUp() override {
        if (brevtest::testMungeSocket().empty()) BREV_SKIP_UNLESS_CI("no credential service");
        if (remoteUser().empty()) BREV_SKIP_UNLESS_CI("cannot make the test user");
        ASSERT_EQ(start("[class night]\nWALL_CLOCK_LIMIT = 3600\n", true), "");
        a = alpha.get();
        b = beta.get();
    }
    // Runs the command process of an ordinary user on a2 for beta to its end; `s` then holds
    // its answers.
    void run(StandIn& s, std::vector<std::string> args, int answers = 1) {
        s.out = a->cluster.dir() + "/standin" + std::to_string(n++);
        args.insert(args.begin(), {"--schedd", std::to_string(a->port), "--from", kA2, "--cluster", "beta",
                                   "--answers", std::to_string(answers), "--timeout", "150", "--as-user",
                                   remoteUser()});
        ASSERT_TRUE(s.d.start("brev_remote_cmd", args,
                              {{"BREV_CFG", a->cluster.masterFile()}, {"BREV_HOSTNAME", "a2"}}, s.out));
        int st = s.d.waitExit(180);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << s.text() << a->logText() << b->logText();
    }
    // Beta's fake central manager answers `number` with `reply` after reading the parameters.
    void cmAnswers(int number, const std::function<void(BvStream&)>& reply) {
        b->cm->on(number, [reply](int, BvStream& s) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e)) return;
            if (e) disposeElement(e);
            s.skiprecord();
            s.encode();
            reply(s);
            s.endofrecord(TRUE);
        });
    }
};

}  // namespace

TEST_F(RemoteCommandRoad, ACancelIsSentToBetasCentralManagerAndAClassQueryBringsItsVectorsAndClasses) {
    cmAnswers(transNumber(Trans::UserCancelCmd), [](BvStream& s) {
        int one = 1;
        s.route(one);
    });
    cmAnswers(transNumber(Trans::QueryClassesCmd), [](BvStream& s) {
        Vector<string> names;
        names[0] = "small";
        Vector<int> max, free, cons;
        max[0] = 4, free[0] = 3, cons[0] = 0;
        s.route(names) && s.route(max) && s.route(free) && s.route(cons);
    });
    StandIn cancel;
    ASSERT_NO_FATAL_FAILURE(run(cancel, {"--kind", "cancel", "--jobs", "b1.4", "--users", "root"}));
    auto m = cancel.answer(1);
    EXPECT_EQ(m["rc"], "1") << cancel.text();
    EXPECT_EQ(m["messages"], "The remote command has been sent to the central manager in cluster beta.\\n");
    EXPECT_EQ(b->cm->count(transNumber(Trans::UserCancelCmd)), 1);

    StandIn classes;
    ASSERT_NO_FATAL_FAILURE(run(classes, {"--kind", "query", "--orig-cmd", std::to_string(transNumber(Trans::QueryClassesCmd))}));
    m = classes.answer(1);
    EXPECT_EQ(m["kind"], "QclassReturnData") << classes.text();
    EXPECT_EQ(m["rc"], "0");
    EXPECT_EQ(m["classNames"], "small");
    EXPECT_EQ(m["maximumSlots"], "4");
    EXPECT_EQ(m["freeSlots"], "3");
    EXPECT_EQ(m["classConstraints"], "0");
    EXPECT_NE(m["localClassNames"].find("night"), std::string::npos) << classes.text();
}

TEST_F(RemoteCommandRoad, WithBetasCentralManagerDownAHoldAndAMachineQueryAreEachAnsweredOnceAtTheirLimit) {
    b->cm.reset();
    StandIn hold, machines;
    ASSERT_NO_FATAL_FAILURE(run(hold, {"--kind", "hold", "--jobs", "b1.4", "--users", "root", "--then-wait", "2"}));
    auto m = hold.answer(1);
    EXPECT_EQ(m["rc"], "-9") << hold.text();
    EXPECT_EQ(m["messages"],
              "RemoteCmd: 2539-849 The Schedd failed to send the remote command to the central manager in cluster beta.\\n");
    EXPECT_EQ(hold.text().find("ANSWER 2"), std::string::npos) << hold.text();
    EXPECT_TRUE(b->logHas("(MUSTER)UserCmdOutbound: Tried to send remote request to CM 4 times. Giving up."));

    ASSERT_NO_FATAL_FAILURE(run(machines, {"--kind", "query", "--orig-cmd", std::to_string(transNumber(Trans::QueryMachines))}));
    m = machines.answer(1);
    EXPECT_EQ(m["kind"], "QmachineReturnData") << machines.text();
    EXPECT_EQ(m["rc"], "-9");
    EXPECT_EQ(m["machines"], "");
    EXPECT_EQ(m["messages"], "[a2]->[alpha:a1]->[beta:b1]: 2539-858 The remote Schedd tried to send the remote request to "
                             "the central manager 6 times. Giving up.\\n");
}

TEST_F(RemoteCommandRoad, AMulticlusterQueryIsAnsweredByBetasInboundDaemonAndAnUnknownHostWithMinus3) {
    const std::string mc = std::to_string(transNumber(Trans::QueryMClusterCmd));
    StandIn view, unknown;
    ASSERT_NO_FATAL_FAILURE(run(view, {"--kind", "query", "--orig-cmd", mc}));
    auto m = view.answer(1);
    EXPECT_EQ(m["kind"], "QMclusterReturnData") << view.text();
    EXPECT_EQ(m["rc"], "0");
    EXPECT_NE(view.text().find("mcluster=beta;"), std::string::npos) << view.text();
    EXPECT_NE(view.text().find("mcluster=alpha;"), std::string::npos);
    EXPECT_TRUE(b->logHas("QueryMClusterCmd: Sending QueryMClusterCmdOutboundTransaction to Schedd for status request."));

    ASSERT_NO_FATAL_FAILURE(run(unknown, {"--kind", "query", "--orig-cmd", mc, "--target-host", "nowhere"}));
    m = unknown.answer(1);
    EXPECT_EQ(m["rc"], "-3") << unknown.text();
    EXPECT_EQ(m["flags"], "1");
    EXPECT_NE(m["messages"].find("Host nowhere could not be found in cluster beta."), std::string::npos);
}

TEST_F(RemoteCommandRoad, ATextJobQueryRunsBetasBvrqWithOneArgumentPerIdentifier) {
    // The administrator account runs it: the directories must let it.
    chmod(b->cluster.dir().c_str(), 0755);
    std::ofstream(bin + "/bvrq") << "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\necho oops >&2\nexit 1\n";
    chmod((bin + "/bvrq").c_str(), 0755);
    const std::string job = std::to_string(transNumber(Trans::Query));
    StandIn text, missing;
    ASSERT_NO_FATAL_FAILURE(run(text, {"--kind", "query", "--orig-cmd", job, "--flags", "0x1000", "--steps",
                                       "b1.3.0,b1.3.1", "--jobs", "b1.4", "--users", "root"}));
    auto m = text.answer(1);
    EXPECT_EQ(m["rc"], "0") << text.text();
    EXPECT_EQ(m["messages"], "[-s]\\n[b1.3.0]\\n[b1.3.1]\\n[b1.4]\\noops\\n");

    unlink((bin + "/bvrq").c_str());
    ASSERT_NO_FATAL_FAILURE(run(missing, {"--kind", "query", "--orig-cmd", job, "--flags", "0x1000", "--jobs", "b1.4",
                                          "--users", "root"}));
    m = missing.answer(1);
    EXPECT_EQ(m["rc"], "-1") << missing.text();
    EXPECT_EQ(m["messages"], "2539-834 The Schedd cannot access the Brevane bvrq binary " + bin +
                                 "/bvrq. The bvrq -s command failed for the remote node in cluster beta, errno=2 [No "
                                 "such file or directory].\\n");
}

// ---- a cancel of a job that runs in beta ------------------------------------------------------

namespace {
// Beta is a whole one-machine cluster (node1 on 127.0.0.1: its resource and central managers,
// its scheduler daemon, the inbound one for alpha, and its execution daemon); alpha's gateway
// a1 runs its scheduler daemon beside a fake central manager.
struct RemoteCancelRoad : ::testing::Test {
    std::unique_ptr<brevtest::OneMachine> beta;
    std::unique_ptr<ScheddSetup> alpha;
    std::unique_ptr<brevtest::ClusterKeys> ka, kb;
    std::unique_ptr<sqtest::CapturedMail> alphaMail, betaMail;  // each cluster's mailer
    int n = 0;
    int alphaSsl = 0;  // a1's TLS port
    // Alpha's inbound scheduler daemons as beta knows them, and their addresses.
    std::string alphaInbound = "a1", alphaAddresses = std::string("a1=") + kA1;
    // Beta's inbound scheduler daemons as alpha knows them.
    std::string betaInbound = "node1";
    // Settings of a derived fixture, before the two configurations are written.
    virtual void configure(brevtest::TestCluster& alphaCluster, brevtest::TestCluster& betaCluster) {
        (void)alphaCluster;
        (void)betaCluster;
    }

    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        if (brevtest::testMungeSocket().empty()) BREV_SKIP_UNLESS_CI("no credential service");
        if (brevtest::OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("no job user");
        int pa = brevtest::freePort(kA1), pb = brevtest::freePort("127.0.0.1");
        alphaSsl = pa;
        beta = std::make_unique<brevtest::OneMachine>();
        alpha = std::make_unique<ScheddSetup>(clusterLayout("a", "127.0.6", true));
        ka = std::make_unique<brevtest::ClusterKeys>(alpha->cluster.dir(), "alpha");
        kb = std::make_unique<brevtest::ClusterKeys>(beta->dir(), "beta");
        auto gateway = [](brevtest::TestCluster& c, const brevtest::ClusterKeys& k, int ownSsl) {
            c.set("MUNGE_SOCKET", brevtest::testMungeSocket());
            c.set("MULTICLUSTER", "true");
            c.set("BREV_ADMIN", "root");
            c.set("SCHEDD_SSL_PORT", std::to_string(ownSsl));
            for (const auto& [key, v] : k.settings()) c.set(key, v);
        };
        gateway(alpha->cluster, *ka, pa);
        alpha->cluster.set("SCHEDD_DEBUG", "D_ALWAYS D_MUSTER");
        brevtest::TestCluster& bc = beta->cluster();
        alphaMail = std::make_unique<sqtest::CapturedMail>(alpha->cluster.dir());
        betaMail = std::make_unique<sqtest::CapturedMail>(bc.dir());
        alpha->cluster.set("MAIL", alphaMail->program);
        bc.set("MAIL", betaMail->program);
        configure(alpha->cluster, bc);
        alpha->cluster.appendText("[cluster alpha]\nINBOUND_HOSTS = a1\nOUTBOUND_HOSTS = a1\n[cluster beta]\n"
                                  "INBOUND_HOSTS = " + betaInbound + "\nOUTBOUND_HOSTS = node1\nSCHEDD_SSL_PORT = " +
                                  std::to_string(pb) + "\nADDRESSES = node1=127.0.0.1\n");
        alpha->cluster.write();
        gateway(bc, *kb, pb);
        bc.set("SCHEDD_DEBUG", "D_ALWAYS D_FULLDEBUG D_TRANSACTION D_MUSTER");
        bc.appendText("[cluster beta]\nINBOUND_HOSTS = node1\nOUTBOUND_HOSTS = node1\n[cluster alpha]\n"
                      "INBOUND_HOSTS = " + alphaInbound + "\nOUTBOUND_HOSTS = a1\nSCHEDD_SSL_PORT = " +
                      std::to_string(pa) + "\nADDRESSES = " + alphaAddresses + "\n");
        bc.write();
        ASSERT_EQ(ka->make(alpha->cluster.masterFile(), "a1"), "");
        ASSERT_EQ(kb->make(bc.masterFile(), "node1"), "");
        brev::setCredentialSocket(brevtest::testMungeSocket());
        ka->authorize(*kb);
        kb->authorize(*ka);
        ASSERT_TRUE(alpha->start() && alpha->started()) << alpha->logText();
        ASSERT_TRUE(beta->start());
    }
};

// Whether beta's scheduler daemon logged a state change of the step to a state naming `state`
// (waited for).
bool betaStepChanged(brevtest::OneMachine& beta, const std::string& step, const std::string& state, int seconds = 120) {
    auto changed = [&] {
        std::string log = brevtest::TestCluster::readFile(beta.log("SchedLog"));
        for (size_t at = log.find("BV: Step " + step + ":"); at != std::string::npos;
             at = log.find("BV: Step " + step + ":", at + 1)) {
            std::string line = log.substr(at, log.find('\n', at) - at);
            if (line.find("state change") != std::string::npos && line.find(state) != std::string::npos) return true;
        }
        return false;
    };
    return brevtest::waitUntil(changed, std::chrono::seconds(seconds));
}

}  // namespace

TEST_F(RemoteCancelRoad, ACancelOfAJobRunningInBetaIsSentToItsCentralManagerAndTheJobEndsRemoved) {
    std::string out;
    std::string job = beta->submit("sleep 300\n", out);
    ASSERT_NE(job, "") << out;
    const std::string step = job + ".0";
    ASSERT_TRUE(brevtest::waitUntil([&] { return beta->command("bvrq", {step}).find(" R ") != std::string::npos; },
                                    std::chrono::seconds(120)))
        << beta->command("bvrq", {step});
    // The job's owner cancels it.
    StandIn s;
    s.out = alpha->cluster.dir() + "/standin";
    ASSERT_TRUE(s.d.start("brev_remote_cmd",
                          {"--schedd", std::to_string(alpha->port), "--from", kA2, "--cluster", "beta", "--kind",
                           "cancel", "--jobs", job, "--timeout", "120", "--as-user", brevtest::OneMachine::jobUser()},
                          {{"BREV_CFG", alpha->cluster.masterFile()}, {"BREV_HOSTNAME", "a2"}}, s.out));
    int st = s.d.waitExit(150);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << s.text() << alpha->logText();
    auto m = s.answer(1);
    EXPECT_EQ(m["rc"], "1") << s.text();
    EXPECT_EQ(m["messages"], "The remote command has been sent to the central manager in cluster beta.\\n");
    // The step's state changes to Removed in beta's scheduler daemon.
    EXPECT_TRUE(betaStepChanged(*beta, step, "Removed")) << brevtest::TestCluster::readFile(beta->log("SchedLog"));
}

// ---- a checkpoint order of alpha for a step running in beta -----------------------------------

namespace {
struct RemoteCkptJobRoad : RemoteCancelRoad {
    // The command process of the job's owner on a2 for beta, run to its end.
    void run(StandIn& s, const std::vector<std::string>& args) {
        s.out = alpha->cluster.dir() + "/standin" + std::to_string(n++);
        std::vector<std::string> all{"--schedd", std::to_string(alpha->port), "--from", kA2, "--cluster", "beta",
                                     "--timeout", "150", "--as-user", brevtest::OneMachine::jobUser()};
        all.insert(all.end(), args.begin(), args.end());
        ASSERT_TRUE(s.d.start("brev_remote_cmd", all, {{"BREV_CFG", alpha->cluster.masterFile()}, {"BREV_HOSTNAME", "a2"}},
                              s.out));
        int st = s.d.waitExit(180);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
            << s.text() << alpha->logText() << brevtest::TestCluster::readFile(beta->log("SchedLog"));
    }
};
}  // namespace

TEST_F(RemoteCkptJobRoad, AnOrderThatDoesNotWaitIsAnsweredOnceTheJobsSchedulerDaemonTookIt) {
    std::string out;
    std::string job = beta->submit("sleep 300\n", out, {"checkpoint = yes"});
    ASSERT_NE(job, "") << out;
    const std::string step = job + ".0";
    ASSERT_TRUE(brevtest::waitUntil([&] { return beta->command("bvrq", {step}).find(" R ") != std::string::npos; },
                                    std::chrono::seconds(120)))
        << beta->command("bvrq", {step});
    StandIn s;
    ASSERT_NO_FATAL_FAILURE(run(s, {"--kind", "ckpt", "--step", step, "--wait", "0", "--job-schedd", "node1"}));
    auto m = s.answer(1);
    EXPECT_EQ(m["rc"], "0") << s.text();
    EXPECT_EQ(m["messages"], "The remote command has been sent to the Schedd in cluster beta.\\n");
    EXPECT_TRUE(brevtest::TestCluster::waitForText(beta->log("SchedLog"),
                                                   "(MUSTER) CkptCmdOutboundTransaction::do_command: Received ack = 1."))
        << brevtest::TestCluster::readFile(beta->log("SchedLog"));
}

TEST_F(RemoteCkptJobRoad, AnOrderThatWaitsHearsTheCheckpointsEndThroughBetasInboundDaemon) {
    std::string out;
    std::string job = beta->submit("sleep 300\n", out, {"checkpoint = yes"});
    ASSERT_NE(job, "") << out;
    const std::string step = job + ".0";
    ASSERT_TRUE(brevtest::waitUntil([&] { return beta->command("bvrq", {step}).find(" R ") != std::string::npos; },
                                    std::chrono::seconds(120)))
        << beta->command("bvrq", {step});
    StandIn s;
    ASSERT_NO_FATAL_FAILURE(run(s, {"--kind", "ckpt", "--step", step, "--job-schedd", "node1"}));
    auto m = s.answer(1);
    EXPECT_EQ(m["kind"], "CkptReturnData") << s.text();
    EXPECT_EQ(m["rc"], "0");
    EXPECT_EQ(m["messages"], "The remote Schedd a1 is returning a CkptUpdate to the local outbound Schedd.\\n");
    EXPECT_EQ(m["stepId"], step);
    EXPECT_EQ(m["eventName"], "CKPT_COMPLETED") << s.text();
    EXPECT_EQ(m["returnCode"], "0") << s.text();
}

// ---- a job submitted in alpha for beta runs to its end in beta -----------------------------

TEST_F(RemoteCancelRoad, AJobSubmittedInAlphaForBetaRunsToItsEndInBetaAsItsOwnerUnderItsIdFromAlpha) {
    if (geteuid() != 0) BREV_SKIP_UNLESS_CI("needs root to start bvuserproxy's identity phase");
    const std::string user = brevtest::OneMachine::jobUser();
    ReportPort reports;
    int n = 0;
    // From a2, a machine of alpha (beta's gateway has 127.0.0.1 in this layout).
    brev::wire::JobIdAnswer given{"", -2, ""};
    ASSERT_TRUE(sendFrom(kA2, alpha->port, 8, transNumber(Trans::GetJobid), nullptr,
                         [&](BvStream& s) { return given.decode(s) != 0; }));
    n = given.number;
    ASSERT_GT(n, 0) << alpha->logText();
    Job* j = makeJob(n, user, 1, "a1");
    auto* ci = new ClusterInfo;
    ci->clusterList = {string("beta")};
    ci->submittingCluster = "alpha";
    ci->submittingUser = string(user.c_str());
    ci->submittingScheddHost = "a1";
    ci->reportPort = reports.peer.port();
    j->clusterInfo(ci);
    // The job command file beta re-reads as the owner, and the executable alpha sends.
    const std::string exe = alpha->cluster.dir() + "/job.sh", jcf = alpha->cluster.dir() + "/job.cmd";
    std::ofstream(exe) << "#!/bin/sh\nexit 0\n";
    std::ofstream(jcf) << "executable = /bin/true\n";
    int a1 = 0, a2 = 0;
    bool ok = sqtest::arriveFrom(kA2, alpha->port, j, {exe}, jcf, &a1, &a2);
    j->rel_ref("test");
    ASSERT_TRUE(ok && a1 == 1 && a2 == 1) << alpha->logText();
    const std::string id = "a1." + std::to_string(n);
    auto told = [&](const std::string& text) { return reports.told(text); };
    EXPECT_TRUE(told("Job " + id + " assigned to local outbound Schedd a1.\n")) << alpha->logText();
    EXPECT_TRUE(told("Job " + id + " has been submitted to cluster \"beta\"\n"))
        << brevtest::TestCluster::readFile(beta->log("SchedLog"));
    // Beta runs the step to its end, as the owner, under the id it had in alpha.
    const std::string step = id + ".0";
    EXPECT_TRUE(brevtest::waitUntil(
        [&] { return brevtest::OneMachine::completions(brevtest::TestCluster::readFile(beta->log("SchedLog")))[step] == 1; },
        std::chrono::seconds(180)))
        << brevtest::TestCluster::readFile(beta->log("SchedLog"));
    // Nothing of it is left in alpha's spool.
    char prefix[32];
    snprintf(prefix, sizeof prefix, "job%06d.", n);
    auto alphaHolds = [&] {
        bool found = false;
        DIR* d = opendir(alpha->spool.c_str());
        while (dirent* e = d ? readdir(d) : nullptr)
            if (std::string(e->d_name).rfind(prefix, 0) == 0) found = true;
        if (d) closedir(d);
        return found;
    };
    EXPECT_TRUE(brevtest::waitUntil([&] { return !alphaHolds(); }, std::chrono::seconds(60)));
}

// ---- a job of alpha moved to beta --------------------------------------------------------------

namespace {
// A job of `steps` idle steps of `user`, submitted at alpha's a1 from a2; its id ("" when alpha
// did not take it).
std::string submitAtAlpha(ScheddSetup& alpha, const std::string& user, int steps, const std::string& script = "exit 0\n") {
    brev::wire::JobIdAnswer given{"", -2, ""};
    if (!sendFrom(kA2, alpha.port, 8, transNumber(Trans::GetJobid), nullptr,
                  [&](BvStream& s) { return given.decode(s) != 0; }) ||
        given.number <= 0)
        return "";
    const int n = given.number;
    Job* j = makeJob(n, user, steps, "a1");
    const std::string exe = alpha.cluster.dir() + "/job.sh", jcf = alpha.cluster.dir() + "/job.cmd";
    std::ofstream(exe) << "#!/bin/sh\n" << script;
    {
        std::ofstream f(jcf);
        f << "executable = /bin/true\n";
        for (int i = 1; i < steps; i++) f << "step\n";
    }
    int a1 = 0, a2 = 0;
    bool ok = sqtest::arriveFrom(kA2, alpha.port, j, {exe}, jcf, &a1, &a2);
    j->rel_ref("test");
    return ok && a1 == 1 && a2 == 1 ? "a1." + std::to_string(n) : "";
}

// MoveJob to beta from alpha's central manager (its fake's address), the command waiting at
// `port` on a1: the acknowledgement, -100 when none came.
int moveToBeta(ScheddSetup& alpha, const std::string& id, int port) {
    auto* q = new QueryParms;
    q->get_ref("test");
    q->jobIds().insert(string(id.c_str()));
    q->text = "beta";
    auto* r = new RemoteCmdParms;
    r->OrigClusterName = "alpha";
    r->remoteCluster = "beta";
    r->OrigHostName = "a1";
    r->SocketPort = port;
    q->remoteParms(r);
    int ack = -100;
    sendFrom("127.0.6.2", alpha.port, BV_NEGOTIATOR, transNumber(Trans::MoveJobCmd),
             [&](BvStream& s) { return s.route(static_cast<Element&>(*q)) != 0; },
             [&](BvStream& s) { return s.route(ack) != 0; });
    q->rel_ref("test");
    return ack;
}

// Beta is told, from a machine of beta, that the job is a duplicate: the answer, 0 when none came.
int duplicateAtBeta(brevtest::OneMachine& beta, const std::string& id) {
    string jid(id.c_str());
    int ack = 0;
    sendFrom("127.0.0.1", beta.port("SCHEDD_STREAM_PORT"), BV_SCHEDD, transNumber(Trans::RemoveDuplicateRemoteJobCmd),
             [&](BvStream& s) { return s.route(jid) != 0; }, [&](BvStream& s) { return s.route(ack) != 0; });
    return ack;
}

// Whether a report with the text, command and return code reached the port.
bool reported(ReportPort& reports, const std::string& text, int cmd, int rc) {
    return brevtest::waitUntil(
        [&] {
            for (auto& rep : reports.reports())
                if (rep.text == text && rep.cmd == cmd && rep.rc == rc) return true;
            return false;
        },
        std::chrono::seconds(120));
}
}  // namespace

// Alpha's central manager (its fake, from its address) moves an idle two-step job of a1 to
// beta: beta takes it in as a moved job and runs both steps (the move's mark, a hold bit, is
// gone from them), its report of the outcome comes back through a1 to the moving command,
// and a1 removes its own copy on the RemoveMovedJob that this outcome sends it.
TEST_F(RemoteCancelRoad, AnIdleJobMovedFromAlphaRunsInBetaAndAlphasCopyIsRemoved) {
    if (geteuid() != 0) BREV_SKIP_UNLESS_CI("needs root to start bvuserproxy's identity phase");
    ReportPort reports;
    // The second step runs until the test lets it go, so that beta still has the job when it
    // is told of the duplicate.
    const std::string gate = alpha->cluster.dir() + "/second.go";
    const std::string id = submitAtAlpha(*alpha, brevtest::OneMachine::jobUser(), 2,
                                         "case \"$BREV_STEP_ID\" in *.0) exit 0;; esac\nwhile [ ! -e " + gate +
                                             " ]; do sleep 0.2; done\n");
    ASSERT_NE(id, "") << alpha->logText();
    EXPECT_EQ(moveToBeta(*alpha, id, reports.peer.port()), -1);
    const std::string betaLog = beta->log("SchedLog");
    EXPECT_TRUE(reported(reports, "Job " + id + " has been submitted to cluster \"beta\"\n",
                         transNumber(Trans::MoveJobCmd), 0))
        << alpha->logText() << brevtest::TestCluster::readFile(betaLog);
    // Alpha's copy goes, its removals reported; the owner is told.
    EXPECT_TRUE(alpha->waitStepState(id + ".0", "Removed", 1, 120)) << alpha->logText();
    EXPECT_TRUE(alpha->waitStepState(id + ".1", "Removed", 1, 120)) << alpha->logText();
    EXPECT_TRUE(alpha->logHas("Job " + id + " moved to beta. The job will be cancelled on this cluster.")) << alpha->logText();
    EXPECT_TRUE(alpha->logHas("Your job has been moved to cluster beta.")) << alpha->logText();
    EXPECT_TRUE(alpha->logHas("The job will be cancelled on cluster alpha.")) << alpha->logText();
    // Beta's central manager starts both steps (neither arrived held) under the id they had in
    // alpha, and the first runs to its end on beta's one execution machine.
    EXPECT_TRUE(brevtest::waitUntil(
        [&] { return brevtest::OneMachine::completions(brevtest::TestCluster::readFile(betaLog))[id + ".0"] == 1; },
        std::chrono::seconds(180)))
        << brevtest::TestCluster::readFile(betaLog);
    EXPECT_TRUE(brevtest::TestCluster::waitForText(betaLog, "JOB_START: Step id " + id + ".1 received from CM.", 120))
        << brevtest::TestCluster::readFile(betaLog);

    // Beta is told the job is a duplicate (from a machine of beta): the owner's mail goes
    // through alpha, and beta removes the job without telling its central manager.
    EXPECT_EQ(duplicateAtBeta(*beta, id), 1);
    EXPECT_TRUE(brevtest::TestCluster::waitForText(
        betaLog, "This job has been submitted to cluster beta, but there is already a job with the same name on that cluster.",
        60))
        << brevtest::TestCluster::readFile(betaLog);
    EXPECT_TRUE(alpha->logHas("(MUSTER) RemoteMailInboundTransaction: Receiving RemoteMailCmd.", 60)) << alpha->logText();
    EXPECT_TRUE(brevtest::TestCluster::waitForText(betaLog, "BV: Step " + id + ".1: state change", 60));
    std::ofstream(gate) << "";
}

// Beta's inbound daemon is drained: it refuses the moved job, the refusal comes back as the
// move's outcome, and alpha releases its copy from the move's hold and keeps it, unmailed.
TEST_F(RemoteCancelRoad, AMovedJobThatBetaRefusesIsReleasedAndKeptInAlpha) {
    if (geteuid() != 0) BREV_SKIP_UNLESS_CI("needs root to start bvuserproxy's identity phase");
    ASSERT_TRUE(sendFrom("127.0.0.1", beta->port("SCHEDD_STREAM_PORT"), BV_MASTER, transNumber(Trans::DrainSchedd),
                         nullptr));
    const std::string betaLog = beta->log("SchedLog");
    ASSERT_TRUE(brevtest::TestCluster::waitForText(betaLog, "DRAIN_COMMAND: Schedd is draining.", 60));
    ReportPort reports;
    const std::string id = submitAtAlpha(*alpha, brevtest::OneMachine::jobUser(), 1);
    ASSERT_NE(id, "") << alpha->logText();
    const int holdsBefore = alpha->cm->count(transNumber(Trans::ScheddHold));
    EXPECT_EQ(moveToBeta(*alpha, id, reports.peer.port()), -1);
    EXPECT_TRUE(reported(reports, "bvmovejob: 2539-844 The selected inbound Schedd node1 is in the drained state.\n",
                         transNumber(Trans::MoveJobCmd), -1))
        << alpha->logText() << brevtest::TestCluster::readFile(betaLog);
    EXPECT_TRUE(alpha->logHas("Remove job failed for job " + id + ". The job will be released from hold.", 120))
        << alpha->logText();
    EXPECT_TRUE(alpha->cm->waitFor(transNumber(Trans::ScheddHold), holdsBefore + 1, 60)) << alpha->logText();
    const std::string log = alpha->logText();
    EXPECT_EQ(log.find("Your job has been moved to cluster"), std::string::npos) << log;
    EXPECT_EQ(alpha->stepStateChanges(id + ".0", "Removed"), 0) << log;
}

namespace {
// The move command of beta run on node1 through beta's central manager, to move `job` to
// alpha; false when it did not end well (its output in `s`).
bool moveThroughBetasManager(brevtest::OneMachine& beta, StandIn& s, const std::string& out, const std::string& job,
                             int answers = 1) {
    s.out = out;
    if (!s.d.start("brev_move_job",
                   {"--negotiator", std::to_string(beta.port("NEGOTIATOR_STREAM_PORT")), "--from", "127.0.0.1", "--job",
                    job, "--cluster", "alpha", "--answers", std::to_string(answers), "--timeout", "120"},
                   {{"BREV_CFG", beta.cluster().masterFile()}, {"BREV_HOSTNAME", "node1"}}, s.out))
        return false;
    int st = s.d.waitExit(150);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}
bool runs(brevtest::OneMachine& beta, const std::string& step) {
    return brevtest::waitUntil([&] { return beta.command("bvrq", {step}).find(" R ") != std::string::npos; },
                               std::chrono::seconds(120));
}
// Whether one of the first `n` answers of the command has these fields.
bool answered(StandIn& s, int n, const std::string& rc, const std::string& messages) {
    for (int i = 1; i <= n; i++) {
        auto m = s.answer(i);
        if (m["rc"] == rc && m["messages"] == messages && m["cmd"] == std::to_string(transNumber(Trans::MoveJobCmd)))
            return true;
    }
    return false;
}

// Beta's execution machine runs one job at a time; a job the test lets end keeps it busy, so
// that the jobs submitted next stay idle until then.
struct OneSlotBeta : RemoteCancelRoad {
    std::string gate, filler;
    void configure(brevtest::TestCluster& a, brevtest::TestCluster& b) override {
        a.set("BIN", BREV_BIN_DIR);
        b.set("MAX_STARTERS", "1");
    }
    void SetUp() override {
        if (geteuid() != 0) BREV_SKIP_UNLESS_CI("needs root to start bvuserproxy's identity phase");
        RemoteCancelRoad::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        gate = beta->jobDir() + "/go";
        std::string out;
        filler = beta->submit("while [ ! -e " + gate + " ]; do sleep 0.2; done\n", out, {"notification = never"});
        ASSERT_NE(filler, "") << out;
        ASSERT_TRUE(runs(*beta, filler + ".0")) << beta->command("bvrq", {filler});
    }
    void freeTheMachine() { std::ofstream(gate) << "go\n"; }
};
}  // namespace

// The move command of beta asks beta's central manager to move a job whose step runs: the
// manager holds it and sends MoveJob to beta's scheduler daemon, which acknowledges -1 and
// refuses the move (2512-383, rc -32) to the command; the hold of type 3 that follows ends the
// manager's hold of the move.
TEST_F(RemoteCancelRoad, AMoveOfARunningJobIsRefusedToTheMoveCommandAndItsHoldEnds) {
    std::string out;
    std::string job = beta->submit("sleep 300\n", out);
    ASSERT_NE(job, "") << out;
    const std::string step = job + ".0";
    ASSERT_TRUE(runs(*beta, step)) << beta->command("bvrq", {step});
    StandIn s;
    const std::string negotiatorLog = beta->log("NegotiatorLog");
    ASSERT_TRUE(moveThroughBetasManager(*beta, s, alpha->cluster.dir() + "/move", job))
        << s.text() << brevtest::TestCluster::readFile(negotiatorLog) << brevtest::TestCluster::readFile(beta->log("SchedLog"));
    EXPECT_EQ(s.text().substr(0, s.text().find('\n')), "ACK 0");
    auto m = s.answer(1);
    EXPECT_EQ(m["rc"], "-32") << s.text();
    EXPECT_EQ(m["cmd"], std::to_string(transNumber(Trans::MoveJobCmd)));
    EXPECT_EQ(m["messages"], "node1: 2512-383 Cannot move job " + job + " because step " + step +
                                 " is not in an idle state. Current state is Running\\n")
        << s.text();
    EXPECT_TRUE(brevtest::TestCluster::waitForText(negotiatorLog, "The move of job " + job + " was acknowledged with -1.", 60))
        << brevtest::TestCluster::readFile(negotiatorLog);
    EXPECT_TRUE(brevtest::TestCluster::waitForText(negotiatorLog, "The move hold of step " + step + " of node1 ends", 60))
        << brevtest::TestCluster::readFile(negotiatorLog);
}

// A two-step job whose first step waits (on hold) while its second runs: the move marks the
// first, finds the second Running and is refused (2512-383, rc -32); the first step's mark goes
// with the refusal, so that the next request is refused for the running step again and not as
// a move already under way (2512-388).
TEST_F(RemoteCancelRoad, AMoveRefusedAtALaterRunningStepClearsTheMarkOfTheStepBeforeIt) {
    const std::string gate = beta->jobDir() + "/second.go";
    std::string out;
    std::string job = beta->submit("while [ ! -e " + gate + " ]; do sleep 0.2; done\n", out,
                                   {"notification = never", "hold = user", "step", "hold = no"});
    ASSERT_NE(job, "") << out;
    ASSERT_TRUE(runs(*beta, job + ".1")) << beta->command("bvrq", {job});
    const std::string negotiatorLog = beta->log("NegotiatorLog"), schedLog = beta->log("SchedLog");
    const std::string refusal = "node1: 2512-383 Cannot move job " + job + " because step " + job +
                                ".1 is not in an idle state. Current state is Running\\n";
    for (int attempt = 1; attempt <= 2; attempt++) {
        SCOPED_TRACE(attempt);
        StandIn s;
        ASSERT_TRUE(moveThroughBetasManager(*beta, s, alpha->cluster.dir() + "/move" + std::to_string(attempt), job))
            << s.text() << brevtest::TestCluster::readFile(negotiatorLog) << brevtest::TestCluster::readFile(schedLog);
        EXPECT_TRUE(answered(s, 1, "-32", refusal)) << s.text();
        EXPECT_EQ(s.text().find("2512-388"), std::string::npos) << s.text();
        EXPECT_TRUE(brevtest::waitUntil(
            [&] {
                return brevtest::TestCluster::countOf(negotiatorLog, "The move of job " + job + " was acknowledged with -1.") ==
                       attempt;
            },
            std::chrono::seconds(60)))
            << brevtest::TestCluster::readFile(negotiatorLog);
    }
    EXPECT_TRUE(brevtest::TestCluster::waitForText(negotiatorLog, "The move hold of step " + job + ".", 60))
        << brevtest::TestCluster::readFile(negotiatorLog);
    std::ofstream(gate) << "";
}

// Beta's central manager, asked by the move command, moves an idle two-step job of beta to
// alpha: alpha takes it, beta's scheduler daemon hears the outcome, mails the owner, removes
// both steps and reports the removals to its central manager, which read -1 on the move.
TEST_F(OneSlotBeta, AnIdleTwoStepJobMovedByTheCentralManagerLeavesBetaForAlpha) {
    std::string out;
    const std::string job = beta->submit("exit 0\n", out, {"notification = never", "step"});
    ASSERT_NE(job, "") << out;
    ASSERT_NE(beta->command("bvrq", {job + ".1"}).find(" I "), std::string::npos) << beta->command("bvrq", {job});
    StandIn s;
    const std::string negotiatorLog = beta->log("NegotiatorLog"), schedLog = beta->log("SchedLog");
    ASSERT_TRUE(moveThroughBetasManager(*beta, s, alpha->cluster.dir() + "/move", job, 3))
        << s.text() << brevtest::TestCluster::readFile(schedLog) << alpha->logText();
    EXPECT_TRUE(answered(s, 3, "0", "Job " + job + " has been submitted to cluster \"alpha\"\\n")) << s.text();
    EXPECT_TRUE(brevtest::TestCluster::waitForText(negotiatorLog, "The move of job " + job + " was acknowledged with -1.", 60))
        << brevtest::TestCluster::readFile(negotiatorLog);
    EXPECT_TRUE(betaMail->waitFor("\nBrevane Job step: " + job + "\nYour job has been moved to cluster alpha.\n"
                                  "The job will be cancelled on cluster beta.\n"))
        << betaMail->text() << brevtest::TestCluster::readFile(schedLog);
    EXPECT_TRUE(betaStepChanged(*beta, job + ".0", "Removed")) << brevtest::TestCluster::readFile(schedLog);
    EXPECT_TRUE(betaStepChanged(*beta, job + ".1", "Removed")) << brevtest::TestCluster::readFile(schedLog);
    for (const char* step : {".0.", ".1."})
        EXPECT_TRUE(brevtest::TestCluster::waitForText(negotiatorLog, "STEP_REPORT: CMJobStatus for step " + job + step, 60))
            << brevtest::TestCluster::readFile(negotiatorLog);
    EXPECT_TRUE(alpha->logHas("(MUSTER) processRemoteJob: Checking job " + job + " for submission.", 60)) << alpha->logText();
}

// Alpha's inbound daemon is drained and refuses a job beta's central manager moves: beta's
// copy is released from the move's hold, runs on beta's machine once that is free, and no mail
// goes out in either cluster.
TEST_F(OneSlotBeta, AJobAlphaRefusesIsReleasedAndRunsInBetaUnmailed) {
    ASSERT_TRUE(sendFrom(kA1, alpha->port, BV_MASTER, transNumber(Trans::DrainSchedd), nullptr));
    ASSERT_TRUE(alpha->logHas("DRAIN_COMMAND: Schedd is draining.", 60)) << alpha->logText();
    std::string out;
    const std::string job = beta->submit("exit 0\n", out, {"notification = never"});
    ASSERT_NE(job, "") << out;
    StandIn s;
    const std::string negotiatorLog = beta->log("NegotiatorLog"), schedLog = beta->log("SchedLog");
    ASSERT_TRUE(moveThroughBetasManager(*beta, s, alpha->cluster.dir() + "/move", job, 2))
        << s.text() << brevtest::TestCluster::readFile(schedLog) << alpha->logText();
    EXPECT_TRUE(answered(s, 2, "-1", "bvmovejob: 2539-844 The selected inbound Schedd a1 is in the drained state.\\n"))
        << s.text();
    EXPECT_TRUE(brevtest::TestCluster::waitForText(
        schedLog, "Remove job failed for job " + job + ". The job will be released from hold.", 60))
        << brevtest::TestCluster::readFile(schedLog);
    EXPECT_TRUE(brevtest::TestCluster::waitForText(negotiatorLog, "The move hold of step " + job + ".0 of node1 ends", 60))
        << brevtest::TestCluster::readFile(negotiatorLog);
    freeTheMachine();
    EXPECT_TRUE(brevtest::waitUntil(
        [&] { return brevtest::OneMachine::completions(brevtest::TestCluster::readFile(schedLog))[job + ".0"] == 1; },
        std::chrono::seconds(180)))
        << brevtest::TestCluster::readFile(schedLog);
    EXPECT_EQ(betaMail->text(), "");
    EXPECT_EQ(alphaMail->text(), "");
}

// A job moved from alpha waits in beta (its machine is busy) and is a duplicate there: told so
// from a machine of beta, beta removes both steps without telling its central manager, and the
// owner gets one mail, through alpha's mailer.
TEST_F(OneSlotBeta, ADuplicateOfAJobMovedFromAlphaIsRemovedInBetaUnreportedAndMailedOnceThroughAlpha) {
    ReportPort reports;
    const std::string id = submitAtAlpha(*alpha, brevtest::OneMachine::jobUser(), 2);
    ASSERT_NE(id, "") << alpha->logText();
    EXPECT_EQ(moveToBeta(*alpha, id, reports.peer.port()), -1);
    const std::string betaLog = beta->log("SchedLog"), negotiatorLog = beta->log("NegotiatorLog");
    ASSERT_TRUE(reported(reports, "Job " + id + " has been submitted to cluster \"beta\"\n",
                         transNumber(Trans::MoveJobCmd), 0))
        << alpha->logText() << brevtest::TestCluster::readFile(betaLog);
    ASSERT_TRUE(alphaMail->waitFor("Your job has been moved to cluster beta.\n")) << alphaMail->text();
    const std::string moved = alphaMail->text();

    EXPECT_EQ(duplicateAtBeta(*beta, id), 1);
    EXPECT_TRUE(betaStepChanged(*beta, id + ".0", "Removed")) << brevtest::TestCluster::readFile(betaLog);
    EXPECT_TRUE(betaStepChanged(*beta, id + ".1", "Removed")) << brevtest::TestCluster::readFile(betaLog);
    const std::string duplicate =
        "\nBrevane Job step: " + id +
        "\nThis job has been submitted to cluster beta, but there is already a job with the same name on that "
        "cluster.\nThe job will be cancelled on cluster beta.\n";
    ASSERT_TRUE(alphaMail->waitFor(duplicate)) << alphaMail->text() << brevtest::TestCluster::readFile(betaLog);

    // The machine's job ends: its completion, sent after the removals, reaches the central
    // manager, and no report of the removals came before it.
    freeTheMachine();
    const std::string completion = "STEP_REPORT: CMCompletion for step " + filler + ".0.";
    ASSERT_TRUE(brevtest::TestCluster::waitForText(negotiatorLog, completion, 120))
        << brevtest::TestCluster::readFile(negotiatorLog);
    const std::string cm = brevtest::TestCluster::readFile(negotiatorLog);
    EXPECT_EQ(cm.substr(0, cm.find(completion)).find("STEP_REPORT: CMJobStatus for step " + id + "."), std::string::npos)
        << cm;
    // One mail more than the move's, and none of beta's own.
    const std::string mails = alphaMail->text();
    EXPECT_EQ(brevtest::countOf(mails, "ARGS "), brevtest::countOf(moved, "ARGS ") + 1) << mails;
    EXPECT_EQ(brevtest::countOf(mails, duplicate), 1) << mails;
    EXPECT_EQ(betaMail->text(), "");
}

// ---- cluster files: inputs to beta with the job, outputs home to alpha -------------------------

namespace {
struct ClusterFilesRoad : RemoteCancelRoad {
    std::string user;
    struct passwd pw {};
    std::string alphaFiles, betaFiles;  // each cluster's own tree, the owner's

    void configure(brevtest::TestCluster& a, brevtest::TestCluster& b) override {
        (void)b;
        a.set("BIN", BREV_BIN_DIR);
        // A second inbound host of alpha, after a1, where nothing listens.
        alphaInbound = "a1 a9";
        alphaAddresses = std::string("a1=") + kA1 + " a9=" + kA9;
    }
    static constexpr const char* kA9 = "127.0.6.9";
    void SetUp() override {
        if (geteuid() != 0) BREV_SKIP_UNLESS_CI("needs root to start bvuserproxy's identity phase");
        RemoteCancelRoad::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        user = brevtest::OneMachine::jobUser();
        pw = *getpwnam(user.c_str());
        alphaFiles = alpha->cluster.dir() + "/home";
        betaFiles = beta->jobDir() + "/scratch";
        for (const std::string& d : {alphaFiles, betaFiles}) {
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
            ASSERT_EQ(chown(d.c_str(), pw.pw_uid, pw.pw_gid), 0);
        }
        chmod(alpha->cluster.dir().c_str(), 0755);
    }
    std::string ownersFile(const std::string& path, const std::string& text) {
        std::ofstream(path) << text;
        EXPECT_EQ(chown(path.c_str(), pw.pw_uid, pw.pw_gid), 0);
        return path;
    }
    // Submits in alpha (from a2) a job for beta that runs `script`; its id, or "".
    // `ranIn`: the scheduling cluster the job's record names (none when empty).
    std::string submit(const std::string& script, const std::vector<ClusterFile>& in,
                       const std::vector<ClusterFile>& out, const std::string& ranIn = "") {
        brev::wire::JobIdAnswer given{"", -2, ""};
        if (!sendFrom(kA2, alpha->port, 8, transNumber(Trans::GetJobid), nullptr,
                      [&](BvStream& s) { return given.decode(s) != 0; }) ||
            given.number <= 0)
            return "";
        int number = given.number;
        Job* j = makeJob(number, user, 1, "a1");
        auto* ci = new ClusterInfo;
        ci->clusterList = {string("beta")};
        ci->schedulingCluster = string(ranIn.c_str());
        ci->submittingCluster = "alpha";
        ci->submittingUser = string(user.c_str());
        ci->submittingScheddHost = "a1";
        ci->reportPort = reports.peer.port();
        j->clusterInfo(ci);
        j->clusterInputFiles = in;
        j->clusterOutputFiles = out;
        const std::string exe = alpha->cluster.dir() + "/job" + std::to_string(number) + ".sh";
        const std::string jcf = alpha->cluster.dir() + "/job" + std::to_string(number) + ".cmd";
        std::ofstream(exe) << "#!/bin/sh\n" << script;
        std::ofstream(jcf) << "executable = /bin/true\n";
        int a1 = 0, a2 = 0;
        bool ok = sqtest::arriveFrom(kA2, alpha->port, j, {exe}, jcf, &a1, &a2);
        j->rel_ref("test");
        return ok && a1 == 1 && a2 == 1 ? "a1." + std::to_string(number) : "";
    }
    std::string betaLog() { return brevtest::TestCluster::readFile(beta->log("SchedLog")); }
    // CopyOutputFilesCmd for `job` straight from beta's gateway address with beta's keys; alpha's
    // first answer, -100 when none came.
    int copyOutputsAsBeta(Job* job) {
        SslSecurity tls;
        std::string error;
        if (tls.initializeSsl(kb->key, kb->cert, kb->authorized, error) != 0) return -100;
        int fd = brev::connectInetFd(kA1, alphaSsl, false, 5, "127.0.0.1");
        if (fd < 0) return -100;
        auto conn = std::make_unique<SslFileDesc>(fd);
        if (tls.startClient(*conn, "test:a1:127.0.0.1", "alpha", 5, error) != 0) return -100;
        conn->setReadTimeout(30);
        BvStream s(conn.get(), false);
        s.encode();
        s.setRouteWord(routeWord(BV_SCHEDD, BV_SCHEDD, transNumber(Trans::CopyOutputFilesCmd)));
        Element* e = job;
        if (!s.routeHeader() || !s.route(e) || !s.endofrecord(TRUE)) return -100;
        s.decode();
        int ack = -100;
        return s.route(ack) ? ack : -100;
    }
    // Beta's spool files whose names start with "job".
    std::set<std::string> betaSpoolJobFiles() {
        std::set<std::string> out;
        DIR* d = opendir((beta->dir() + "/spool").c_str());
        while (dirent* e = d ? readdir(d) : nullptr)
            if (std::string(e->d_name).rfind("job", 0) == 0 && std::string(e->d_name).rfind("job_queue", 0) != 0)
                out.insert(e->d_name);
        if (d) closedir(d);
        return out;
    }
    bool betaEnded(const std::string& id) {
        return brevtest::waitUntil(
            [&] { return betaLog().find("Send BVR_JOB_DELETE_EVENT for job " + id + ".") != std::string::npos; },
            std::chrono::seconds(240));
    }
    ReportPort reports;
};

using brevtest::exists;
using brevtest::ownerOf;
}  // namespace

TEST_F(ClusterFilesRoad, InputsReachBetaBeforeTheJobAndOutputsComeHomeAsTheOwnerThenBetaForgetsThem) {
    std::vector<ClusterFile> in, out;
    for (const char* n : {"a", "b"}) {
        ownersFile(alphaFiles + "/in." + n, std::string("input ") + n + "\n");
        in.push_back({string((alphaFiles + "/in." + n).c_str()), string((betaFiles + "/in." + n).c_str())});
        out.push_back({string((alphaFiles + "/out." + n).c_str()), string((betaFiles + "/out." + n).c_str())});
    }
    // The job finds its inputs in beta, owned by the user, and writes its outputs there once
    // told to go.
    const std::string go = betaFiles + "/go";
    std::string script = "while [ ! -e " + go + " ]; do sleep 0.2; done\n" + "cat " + betaFiles + "/in.a " + betaFiles +
                         "/in.b > " + betaFiles + "/out.a || exit 3\n" + "stat -c %U " + betaFiles + "/in.a " +
                         betaFiles + "/in.b > " + betaFiles + "/out.b\n";
    const std::set<std::string> spoolBefore = betaSpoolJobFiles();
    std::string id = submit(script, in, out);
    ASSERT_NE(id, "") << alpha->logText();
    ASSERT_TRUE(brevtest::waitUntil([&] { return beta->command("bvrq", {id + ".0"}).find(" R ") != std::string::npos; },
                                    std::chrono::seconds(120)))
        << betaLog();
    // While it runs, beta's spool holds its files.
    EXPECT_GT(betaSpoolJobFiles().size(), spoolBefore.size());
    std::ofstream(go) << "go\n";
    ASSERT_TRUE(betaEnded(id)) << betaLog();
    EXPECT_TRUE(alphaMail->waitFor("The output files for job " + id +
                                   " have been successfully copied from cluster beta to cluster alpha Schedd a1."))
        << alphaMail->text() << betaLog() << alpha->logText();
    EXPECT_EQ(brevtest::TestCluster::readFile(alphaFiles + "/out.a"), "input a\ninput b\n");
    EXPECT_EQ(brevtest::TestCluster::readFile(alphaFiles + "/out.b"), user + "\n" + user + "\n");
    EXPECT_EQ(ownerOf(alphaFiles + "/out.a"), pw.pw_uid);
    EXPECT_EQ(ownerOf(alphaFiles + "/out.b"), pw.pw_uid);
    // Beta's copies went with the job's spool, and so did its spool files.
    for (const char* f : {"in.a", "in.b", "out.a", "out.b"}) EXPECT_FALSE(exists(betaFiles + "/" + f)) << f;
    EXPECT_TRUE(exists(alphaFiles + "/in.a"));
    EXPECT_EQ(betaSpoolJobFiles(), spoolBefore);
    // Beta's job queue keeps no record of the job, so no mark of copies that once existed
    // outlives it: read with its scheduler daemon stopped.
    std::map<std::string, long long> stored;
    std::string opened;
    ASSERT_TRUE(beta->restart("Brev_schedd", SIGTERM, [&] {
        try {
            JobQueue q((beta->dir() + "/spool/job_queue").c_str(), O_RDWR, 0660);
            q.scan([&](Job* j) {
                j->get_ref(nullptr);
                auto* sj = dynamic_cast<SqJob*>(j);
                stored[j->id().str()] = sj ? sj->clusterFileFlags : -1;
                j->rel_ref(nullptr);
                return 1;
            });
            opened = "yes";
        } catch (BvError* e) {
            opened = e->message().str();
            delete e;
        }
    }));
    EXPECT_EQ(opened, "yes");
    EXPECT_EQ(stored.count(id), 0u) << std::hex << stored[id];
}

TEST_F(ClusterFilesRoad, AnOutputTheOwnerCannotReadInBetaIsMailedOnceByBetaAndAlphaOnlyLogsIt) {
    std::vector<ClusterFile> out{{string((alphaFiles + "/out.x").c_str()), string((betaFiles + "/out.x").c_str())}};
    std::string id = submit("echo x > " + betaFiles + "/out.x && chmod 000 " + betaFiles + "/out.x\n", {}, out);
    ASSERT_NE(id, "") << alpha->logText();
    ASSERT_TRUE(betaEnded(id)) << betaLog();
    const std::string text =
        "All output files for job " + id + " have not been copied from cluster beta to cluster alpha Schedd a1.";
    ASSERT_TRUE(alphaMail->waitFor(text)) << alphaMail->text() << betaLog();
    std::string mail = alphaMail->text();
    // The child's reason follows.
    EXPECT_NE(mail.find(betaFiles + "/out.x", mail.find(text)), std::string::npos) << mail;
    EXPECT_EQ(mail.find(text), mail.rfind(text)) << mail;
    EXPECT_FALSE(exists(alphaFiles + "/out.x"));
}

TEST_F(ClusterFilesRoad, AlphaTakesOutputsOnlyFromTheClusterThatRanTheJobAndBetaStopsAtTheRefusal) {
    // The record says gamma ran the job: alpha refuses beta's copy at the first answer, and beta
    // starts no child for a transfer that cannot happen, mails the owner and ends the job.
    std::vector<ClusterFile> out{{string((alphaFiles + "/out.g").c_str()), string((betaFiles + "/out.g").c_str())}};
    std::string id = submit("echo g > " + betaFiles + "/out.g\n", {}, out, "gamma");
    ASSERT_NE(id, "") << alpha->logText();
    ASSERT_TRUE(betaEnded(id)) << betaLog();
    const std::string text =
        "All output files for job " + id + " have not been copied from cluster beta to cluster alpha Schedd a1.";
    EXPECT_TRUE(alphaMail->waitFor(text)) << alphaMail->text() << betaLog();
    EXPECT_FALSE(exists(alphaFiles + "/out.g"));
    EXPECT_NE(alpha->logText().find("An invalid remote job, " + id + ", was received by inbound Schedd"), std::string::npos)
        << alpha->logText();
    std::string log = betaLog();
    size_t sent = log.find("CopyOutputFilesOutboundTx::do_command(): Sending job " + id);
    ASSERT_NE(sent, std::string::npos) << log;
    EXPECT_EQ(log.find("credential to bvuserproxy child process", sent), std::string::npos) << log.substr(sent);

    // From beta's gateway with its keys, alpha refuses at the first answer any job that is not
    // its own to take back: one that ran elsewhere, one submitted in another cluster, and one
    // whose submitter is no user here or is root (ALLOW_ROOT_JOBS is not set).
    struct Row {
        const char* ranIn;
        const char* submittedIn;
        std::string submitter;
        std::string why;
    } rows[] = {
        {"gamma", "alpha", user, "ran in cluster gamma but comes from a gateway of cluster beta"},
        {"beta", "gamma", user, "was submitted in cluster gamma, not in this cluster"},
        {"beta", "alpha", "nosuchuser", "is no user of this cluster"},
        {"beta", "alpha", "root", "is root and ALLOW_ROOT_JOBS is not set"},
    };
    int number = 7001;
    for (const Row& r : rows) {
        const std::string jobId = "a1." + std::to_string(number);
        const std::string path = alphaFiles + "/out." + std::to_string(number);
        Job* j = makeJob(number++, r.submitter);
        j->submitHost = "a1";
        auto* ci = new ClusterInfo;
        ci->clusterList = {string("beta")};
        ci->schedulingCluster = r.ranIn;
        ci->submittingCluster = r.submittedIn;
        ci->submittingUser = string(r.submitter.c_str());
        j->clusterInfo(ci);
        j->clusterOutputFiles = {{string(path.c_str()), string((betaFiles + "/out.r").c_str())}};
        EXPECT_EQ(copyOutputsAsBeta(j), 2) << r.why << alpha->logText();
        j->rel_ref("test");
        EXPECT_TRUE(brevtest::waitUntil(
            [&] {
                std::string a = alpha->logText();
                size_t at = a.find("An invalid remote job, " + jobId + ", was received by inbound Schedd");
                return at != std::string::npos && a.find(r.why, at) != std::string::npos;
            },
            std::chrono::seconds(30)))
            << r.why << alpha->logText();
        EXPECT_FALSE(exists(path)) << r.why;
    }
}

TEST_F(ClusterFilesRoad, AnOutputWhosePathsAreOneOnASharedFileSystemIsNotDeletedWhereTheJobRan) {
    // Both trees are on this machine's file system: the job writes the output at its local path,
    // it comes back to the same path, and beta's clean-up leaves the owner's file.
    std::string shared = alphaFiles + "/shared.out";
    std::vector<ClusterFile> out{{string(shared.c_str()), string(shared.c_str())}};
    std::string id = submit("echo shared > " + shared + "\n", {}, out);
    ASSERT_NE(id, "") << alpha->logText();
    ASSERT_TRUE(betaEnded(id)) << betaLog();
    EXPECT_TRUE(alphaMail->waitFor("The output files for job " + id + " have been successfully copied"))
        << alphaMail->text() << betaLog();
    EXPECT_EQ(brevtest::TestCluster::readFile(shared), "shared\n");
}

// Alpha's inbound hosts are a1 and a9 (where nothing listens): each gets six attempts, a9 with
// a fresh count, before the owner's mail, which cannot reach alpha either.
TEST_F(ClusterFilesRoad, WithAlphasInboundDaemonsDownBetaTriesEachSixTimesMailsThroughItsAdministratorsAndEndsTheJob) {
    const std::string go = betaFiles + "/go";
    std::vector<ClusterFile> out{{string((alphaFiles + "/out.d").c_str()), string((betaFiles + "/out.d").c_str())}};
    std::string id = submit("while [ ! -e " + go + " ]; do sleep 0.2; done\necho d > " + betaFiles + "/out.d\n", {}, out);
    ASSERT_NE(id, "") << alpha->logText();
    ASSERT_TRUE(brevtest::waitUntil([&] { return beta->command("bvrq", {id + ".0"}).find(" R ") != std::string::npos; },
                                    std::chrono::seconds(120)))
        << betaLog();
    alpha->schedd().stop(SIGTERM, 20);
    std::ofstream(go) << "go\n";
    const std::string text = "The transaction to copy output files for job " + id +
                             " failed to connect to a remote Schedd for cluster alpha.";
    // Alpha cannot be reached for the owner's mail either: beta's administrators get it.
    ASSERT_TRUE(brevtest::waitUntil(
        [&] { return betaMail->text().find("An error occurred while trying to contact cluster alpha.") != std::string::npos; },
        std::chrono::seconds(120)))
        << betaMail->text() << betaLog();
    EXPECT_NE(betaMail->text().find(text), std::string::npos) << betaMail->text();
    EXPECT_NE(betaMail->text().find("ARGS -oi -- root\nTo: root\nSubject: An error occurred while trying to contact cluster alpha.\n"),
              std::string::npos)
        << betaMail->text();
    std::string log = betaLog();
    auto failed = [&](const char* host, int times) {
        return log.find("Failed to send transction for job " + id + " to Schedd on " + host + ", " +
                        std::to_string(times) + " times.");
    };
    ASSERT_NE(failed("a1", 6), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to send transction for job " + id + " to Schedd on a9, 6 times.", failed("a1", 6)),
              std::string::npos)
        << log;
    for (const char* host : {"a1", "a9"}) EXPECT_EQ(failed(host, 7), std::string::npos) << host;
    // The owner's mail was meant for alpha under the job's id as its subject.
    size_t mailed = log.find("RemoteMailOutboundTransaction: user = " + user + ", submitHost = a1 , message = " + text);
    ASSERT_NE(mailed, std::string::npos) << log;
    EXPECT_NE(log.find("and subject = " + id + "\n", mailed), std::string::npos) << log.substr(mailed, 600);
    EXPECT_TRUE(betaEnded(id)) << log;
    EXPECT_FALSE(exists(alphaFiles + "/out.d"));
}

TEST_F(ClusterFilesRoad, AnInputTheOwnerCannotReadInAlphaKeepsTheJobFromBetaAndTellsTheSubmitterWhy) {
    const std::string secret = alphaFiles + "/secret";
    std::ofstream(secret) << "s\n";
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);  // root's
    std::vector<ClusterFile> in{{string(secret.c_str()), string((betaFiles + "/secret").c_str())}};
    std::string id = submit("exit 0\n", in, {});
    ASSERT_NE(id, "") << alpha->logText();
    auto refused = [&] {
        for (auto& r : reports.reports())
            if (r.rc == -1 && r.text.find("2539-890") != std::string::npos && r.text.find(secret) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(brevtest::waitUntil(refused, std::chrono::seconds(120))) << alpha->logText();
    // Beta took nothing in: the job ended there before it was queued, and no copy was left.
    EXPECT_TRUE(betaEnded(id)) << betaLog();
    EXPECT_EQ(betaLog().find("Job " + id + " has been submitted to cluster"), std::string::npos);
    EXPECT_FALSE(exists(betaFiles + "/secret"));
}

namespace {
// Alpha's own a1 comes first among beta's inbound hosts: a1 takes a job for beta in itself.
struct LocalHandOffRoad : ClusterFilesRoad {
    void configure(brevtest::TestCluster& a, brevtest::TestCluster& b) override {
        ClusterFilesRoad::configure(a, b);
        betaInbound = "a1 node1";
    }
};
}  // namespace

// The job taken in where it was submitted gets its inputs copied at their remote paths, as the
// owner, by the child that re-reads its job command file; the owner's file stays.
TEST_F(LocalHandOffRoad, AJobTakenInByItsOwnSchedulerDaemonHasItsInputsCopiedAsTheOwner) {
    const std::string from = ownersFile(alphaFiles + "/in.h", "hand-off\n"), to = betaFiles + "/in.h";
    std::vector<ClusterFile> in{{string(from.c_str()), string(to.c_str())}};
    std::string id = submit("exit 0\n", in, {});
    ASSERT_NE(id, "") << alpha->logText();
    ASSERT_TRUE(brevtest::waitUntil([&] { return exists(to); }, std::chrono::seconds(60))) << alpha->logText();
    EXPECT_TRUE(brevtest::waitUntil([&] { return brevtest::TestCluster::readFile(to) == "hand-off\n"; },
                                    std::chrono::seconds(30)));
    EXPECT_EQ(ownerOf(to), pw.pw_uid);
    EXPECT_EQ(brevtest::TestCluster::readFile(from), "hand-off\n");
    std::string log = alpha->logText();
    size_t reparse = log.find("RemoteOnLocalOutboundTransaction::do_command(): Executing bvuserproxy to reparse user's JCF.");
    ASSERT_NE(reparse, std::string::npos) << log;
    EXPECT_NE(log.find("Copying local cluster input files.", reparse), std::string::npos) << log;
    // One child did both: the one that re-read the job command file.
    const std::string child = "Writing user " + user + " credential to bvuserproxy child process.";
    size_t first = log.find(child);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(first, log.rfind(child)) << log;
    // Beta never saw it.
    EXPECT_EQ(betaLog().find(id), std::string::npos);
}
