// Moves of a waiting job to another cluster at the scheduler daemon that holds it: alpha's
// gateway a1 runs the real daemon beside a fake central manager (which records the holds it is
// asked for); beta's inbound daemon b1 is a fake that takes the moved job over TLS; the moving
// command's port is a ReportPort on a1. The outcome of a move comes back as RemoveMovedJob
// (144), and a duplicate is removed with RemoveDuplicateRemoteJob (148).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "config/HoldParms.h"
#include "config/RemoteCmd.h"
#include "daemon/SocketUtil.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "schedd/tests/SqRemoteJobSupport.h"
#include "schedd/tests/SqTestSupport.h"
#include "tests/support/Munged.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"
#include "tests/support/MailProgram.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/RemoteJob.h"
#include "wire/SslFileDesc.h"
#include "wire/Transactions.h"

using namespace sqtest;

namespace {

constexpr const char* kACm = "127.0.6.2";  // alpha's central manager
constexpr const char* kA2 = "127.0.6.4";   // a machine of alpha that is no gateway

struct MoveJob : ::testing::Test, RemoteJobClusters {
    std::unique_ptr<FakeInbound> b1;
    std::unique_ptr<ReportPort> reports;
    std::string mail;
    std::mutex mu;
    std::vector<std::string> holds;  // "<type> <job ids>" of each ScheddHold

    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        if (brevtest::testMungeSocket().empty()) BREV_SKIP_UNLESS_CI("no credential service");
        configureAlpha = [this](ScheddSetup& s) {
            const std::string d = s.cluster.dir();
            mail = d + "/mail.txt";
            std::ofstream(d + "/mail.sh") << "#!/bin/sh\n" << brevtest::oneMailAtATime(mail)
                                          << "{ echo \"ARGS: $*\"; cat; echo \"--END--\"; } >> " << mail
                                          << "\n";
            chmod((d + "/mail.sh").c_str(), 0755);
            s.cluster.set("MAIL", d + "/mail.sh");
            s.cluster.set("SCHEDD_DEBUG", "D_ALWAYS D_MUSTER D_TRANSACTION D_JOB");
        };
        ASSERT_EQ(start(), "");
        a->cm->on(transNumber(Trans::ScheddHold), [this](int, BvStream& s) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e) || !e) return;
            if (auto* p = dynamic_cast<BvHoldParms*>(e)) {
                std::string line = std::to_string(p->holdType);
                for (int i = 0; i < p->jobIds().count(); i++) line += " " + std::string(p->jobIds()[i].c_str());
                std::lock_guard<std::mutex> g(mu);
                holds.push_back(line);
            }
            disposeElement(e);
            s.skiprecord();
            s.encode();
            int one = 1;
            s.route(one);
            s.endofrecord(TRUE);
        });
        b1 = std::make_unique<FakeInbound>(kJobB1, pb, kb.get(), 1, 1, 0);
        reports = std::make_unique<ReportPort>();
    }
    void TearDown() override {
        b1.reset();
        reports.reset();
    }

    // A job of two idle steps, submitted at a1; its id.
    std::string submitTwoSteps(const std::string& notifyUser = "") {
        std::string host;
        int n = 0;
        if (!getJobid(a->port, host, n) || n <= 0) return "";
        Job* j = makeJob(n, "nobody", 2, "a1");
        if (Step* first = j->firstStep(); first && first->stepVars())
            first->stepVars()->notifyUser = string(notifyUser.c_str());
        int a1 = 0, a2 = 0;
        bool ok = submit(a->port, j, "#!/bin/sh\necho moved\n", a1, a2) && a1 == 1 && a2 == 1;
        j->rel_ref("test");
        return ok ? "a1." + std::to_string(n) : "";
    }
    // MoveJob from `from` (alpha's central manager): the acknowledgement, -100 when none came.
    int move(const std::string& id, const std::string& cluster, bool routing = true, const char* from = kACm) {
        auto* q = new QueryParms;
        q->get_ref("test");
        q->jobIds().insert(string(id.c_str()));
        q->text = string(cluster.c_str());
        if (routing) {
            auto* r = new RemoteCmdParms;
            r->OrigClusterName = "alpha";
            r->remoteCluster = string(cluster.c_str());
            r->OrigHostName = "a1";
            r->SocketPort = reports->peer.port();
            q->remoteParms(r);
        }
        int ack = -100;
        sendFrom(from, a->port, BV_NEGOTIATOR, transNumber(Trans::MoveJobCmd),
                 [&](BvStream& s) { return s.route(static_cast<Element&>(*q)) != 0; },
                 [&](BvStream& s) { return s.route(ack) != 0; });
        q->rel_ref("test");
        return ack;
    }
    // 144 (with rc) or 148 (rc < -100) from `from`: the answer, -100 when none came.
    int removal(const std::string& id, int rc, const char* from = kA2) {
        bool duplicate = rc < -100;
        int ack = -100;
        string jid(id.c_str());
        sendFrom(from, a->port, BV_SCHEDD,
                 transNumber(duplicate ? Trans::RemoveDuplicateRemoteJobCmd : Trans::RemoveMovedJobCmd),
                 [&](BvStream& s) { return s.route(jid) && (duplicate || s.route(rc)); },
                 [&](BvStream& s) { return s.route(ack) != 0; });
        return ack;
    }
    // The report whose text is `text`, waited for; null when none came.
    bool told(const std::string& text, int rc, int seconds = 60) {
        return brevtest::waitUntil(
            [&] {
                for (auto& r : reports->reports())
                    if (r.text == text && r.rc == rc && r.cmd == transNumber(Trans::MoveJobCmd)) return true;
                return false;
            },
            std::chrono::seconds(seconds));
    }
    bool heldCount(size_t n, int seconds = 60) {
        return brevtest::waitUntil(
            [&] {
                std::lock_guard<std::mutex> g(mu);
                return holds.size() >= n;
            },
            std::chrono::seconds(seconds));
    }
    std::vector<std::string> holdList() {
        std::lock_guard<std::mutex> g(mu);
        return holds;
    }
    std::string moveOf(size_t n) {
        std::lock_guard<std::mutex> g(b1->mu);
        return n < b1->moves.size() ? b1->moves[n] : "";
    }
    bool movedOut(size_t n) {
        return brevtest::waitUntil([&] { return b1->received() >= n; }, std::chrono::seconds(60));
    }
    std::string log() { return a->logText(); }
};

// Of a moved job as b1 saw it: every step carries the move mark in its flag word and its
// flag word from before the mark, without it.
void expectMarkedSteps(const std::string& move, size_t steps) {
    std::istringstream in(move);
    std::string w;
    size_t seen = 0;
    while (in >> w) {
        size_t slash = w.find('/');
        if (slash == std::string::npos || w.find('=') != std::string::npos) continue;
        int flags = std::stoi(w.substr(0, slash)), saved = std::stoi(w.substr(slash + 1));
        EXPECT_TRUE(flags & 0x2) << move;
        EXPECT_FALSE(saved & 0x2) << move;
        EXPECT_EQ(flags & ~0x2, saved) << move;
        ++seen;
    }
    EXPECT_EQ(seen, steps) << move;
}

// A request over TLS to alpha's gateway from beta's gateway address with beta's keys, as a
// gateway of another cluster would send it: true when an answer came.
bool fromBetaOverTls(RemoteJobClusters& c, Trans t, const std::function<bool(BvStream&)>& body) {
    SslSecurity sec;
    std::string error;
    if (sec.initializeSsl(c.kb->key, c.kb->cert, c.kb->authorized, error) != 0) return false;
    int fd = brev::connectInetFd(kJobA1, c.pa, false, 5, kJobB1);
    if (fd < 0) return false;
    auto conn = std::make_unique<SslFileDesc>(fd);
    if (sec.startClient(*conn, std::string("test:") + kJobB1, "alpha", 5, error) != 0) return false;
    conn->setReadTimeout(20);
    BvStream s(conn.get(), false);
    s.encode();
    s.setRouteWord(routeWord(BV_SCHEDD, BV_SCHEDD, transNumber(t)));
    if (!s.routeHeader() || !body(s) || !s.endofrecord(TRUE)) return false;
    s.decode();
    int ack = 0;
    return s.route(ack) != 0;
}

}  // namespace

TEST_F(MoveJob, AnIdleJobLeavesMarkedAsAMovedJobAndASecondMoveIsRefusedWithoutAHold) {
    const std::string id = submitTwoSteps();
    ASSERT_NE(id, "") << log();
    EXPECT_EQ(move(id, "beta"), -1);
    ASSERT_TRUE(movedOut(1)) << log();
    std::string m = moveOf(0);
    EXPECT_EQ(m.rfind("moved=1 from=alpha@a1 port=" + std::to_string(reports->peer.port()) + " ", 0), 0u) << m;
    expectMarkedSteps(m, 2);
    EXPECT_TRUE(brevtest::waitUntil(
        [&] {
            for (auto& r : reports->reports())
                if (r.text == "Job " + id + " assigned to local outbound Schedd a1.\n") return true;
            return false;
        },
        std::chrono::seconds(60)))
        << log();

    // The job is still being moved: refused, and the move's hold stays.
    EXPECT_EQ(move(id, "beta"), -1);
    EXPECT_TRUE(told("a1: 2512-388 Cannot move job " + id + " because the job is already in the process of being moved.\n",
                     -32))
        << log();
    // An unknown job: -33, and the hold of the identifier is asked for. It is the only hold.
    EXPECT_EQ(move("a1.999", "beta"), -1);
    EXPECT_TRUE(told("a1: Cannot move job a1.999 because the job was not found.\n", -33)) << log();
    ASSERT_TRUE(heldCount(1)) << log();
    EXPECT_EQ(holdList(), std::vector<std::string>{"3 a1.999"});
    // Only the central manager moves jobs.
    EXPECT_EQ(move(id, "beta", true, kA2), -100);
    EXPECT_EQ(b1->received(), 1u);
}

TEST_F(MoveJob, AMoveThatFailsClearsItsMarksAndReleasesTheJobSoThatALaterMoveGoesThrough) {
    const std::string id = submitTwoSteps();
    ASSERT_NE(id, "") << log();
    // No cluster gamma is configured: the hand-off fails after both steps were marked.
    EXPECT_EQ(move(id, "gamma"), -1);
    ASSERT_TRUE(heldCount(1)) << log();
    EXPECT_EQ(holdList()[0], "3 " + id);
    // Without a routing record nothing is sent back and nothing is marked; the move hold ends.
    EXPECT_EQ(move(id, "beta", false), -1);
    ASSERT_TRUE(heldCount(2)) << log();
    EXPECT_EQ(holdList()[1], "3 " + id);
    EXPECT_TRUE(a->logHas("The move of job " + id + " carries no routing record")) << log();
    EXPECT_EQ(b1->received(), 0u);
    // Beta refuses the job (drained): the copy here is released, its marks cleared.
    // (b1 reads its answer only once the job has come.)
    b1->ack1 = brev::remotejob::DRAINED;
    EXPECT_EQ(move(id, "beta"), -1);
    ASSERT_TRUE(movedOut(1)) << log();
    ASSERT_TRUE(heldCount(3)) << log();
    EXPECT_EQ(holdList()[2], "3 " + id);
    // The marks are gone: the job moves.
    b1->ack1 = brev::remotejob::ACCEPTED;
    EXPECT_EQ(move(id, "beta"), -1);
    ASSERT_TRUE(movedOut(2)) << log();
    expectMarkedSteps(moveOf(1), 2);
}

TEST_F(MoveJob, TheOutcomeOfAMoveRemovesTheJobOrReleasesItAndADuplicateGoesUnreported) {
    const std::string id = submitTwoSteps();
    ASSERT_NE(id, "") << log();
    ASSERT_EQ(move(id, "beta"), -1);
    ASSERT_TRUE(movedOut(1)) << log();

    // A failed move: released from the move hold, its marks cleared, no mail, nothing removed.
    EXPECT_EQ(removal(id, -1), 1);
    ASSERT_TRUE(heldCount(1)) << log();
    EXPECT_EQ(holdList()[0], "3 " + id);
    EXPECT_TRUE(a->logHas("Remove job failed for job " + id + ". The job will be released from hold.")) << log();
    ASSERT_EQ(move(id, "beta"), -1);
    ASSERT_TRUE(movedOut(2)) << log();

    // The move went through: one mail to the owner, both steps removed and reported.
    const int reportsBefore = a->cm->count(transNumber(Trans::CMJobStatus));
    EXPECT_EQ(removal(id, 0), 1);
    EXPECT_TRUE(brevtest::TestCluster::waitForText(mail, "The job will be cancelled on cluster alpha.\n", 60)) << log();
    std::string mails = brevtest::TestCluster::readFile(mail);
    EXPECT_NE(mails.find("ARGS: "), std::string::npos) << mails;
    EXPECT_NE(mails.find("nobody@a1"), std::string::npos) << mails;
    EXPECT_NE(mails.find("\nBrevane Job step: " + id + "\nYour job has been moved to cluster beta.\n"
                         "The job will be cancelled on cluster alpha.\n"),
              std::string::npos)
        << mails;
    EXPECT_TRUE(a->waitStepState(id + ".0", "Removed")) << log();
    EXPECT_TRUE(a->waitStepState(id + ".1", "Removed")) << log();
    EXPECT_TRUE(a->cm->waitFor(transNumber(Trans::CMJobStatus), reportsBefore + 2, 60)) << log();

    // A duplicate: mailed, removed, the central manager not told.
    const std::string dup = submitTwoSteps();
    ASSERT_NE(dup, "") << log();
    ASSERT_EQ(move(dup, "beta"), -1);
    ASSERT_TRUE(movedOut(3)) << log();
    const int reportsThen = a->cm->count(transNumber(Trans::CMJobStatus));
    EXPECT_EQ(removal(dup, -1000), 1);
    EXPECT_TRUE(brevtest::TestCluster::waitForText(
        mail,
        "\nBrevane Job step: " + dup +
            "\nThis job has been submitted to cluster beta, but there is already a job with the same name on that "
            "cluster.\nThe job will be cancelled on cluster beta.\n",
        60))
        << log();
    EXPECT_TRUE(a->waitStepState(dup + ".0", "Removed")) << log();
    EXPECT_TRUE(a->waitStepState(dup + ".1", "Removed")) << log();
    EXPECT_EQ(a->cm->count(transNumber(Trans::CMJobStatus)), reportsThen) << log();

    // The first step's notify user gets the mail, with no host.
    const std::string notified = submitTwoSteps("root");
    ASSERT_NE(notified, "") << log();
    EXPECT_EQ(removal(notified, 0), 1);
    EXPECT_TRUE(a->waitStepState(notified + ".1", "Removed")) << log();
    EXPECT_TRUE(brevtest::TestCluster::waitForText(mail, "ARGS: -oi -- root\n", 60)) << brevtest::TestCluster::readFile(mail);

    // An unknown job is answered and only logged.
    EXPECT_EQ(removal("a1.999", 0), 1);
    EXPECT_TRUE(a->logHas("Job a1.999 not found.")) << log();
}

// The failed move's outcome comes before the moving transaction has read beta's last answer:
// the job is released and stays here, and moves again.
TEST_F(MoveJob, AFailedMoveReportedBeforeItsLastAnswerKeepsTheJob) {
    const std::string id = submitTwoSteps();
    ASSERT_NE(id, "") << log();
    // Shared with the fake's thread, which holds the hook until the fake goes.
    auto early = std::make_shared<std::atomic<int>>(-100);
    b1->beforeLastAnswer = [this, id, early](const std::string& moving) {
        if (moving != id || *early != -100) return;
        *early = removal(id, -1);
        // The release's hold order goes out once the job's move marks are cleared.
        heldCount(1);
    };
    ASSERT_EQ(move(id, "beta"), -1);
    ASSERT_TRUE(movedOut(1)) << log();
    ASSERT_TRUE(brevtest::waitUntil([&] { return b1->taken >= 1; }, std::chrono::seconds(60))) << log();
    EXPECT_EQ(*early, 1);
    EXPECT_TRUE(a->logHas("Remove job failed for job " + id + ". The job will be released from hold.")) << log();
    ASSERT_EQ(move(id, "beta"), -1) << log();
    // The second move follows the first on b1's connection: the first is over, what it left
    // here included, once b1 has answered the second.
    ASSERT_TRUE(brevtest::waitUntil([&] { return b1->taken >= 2; }, std::chrono::seconds(60))) << log();
    EXPECT_EQ(log().find("TERMINATE_JOB: Job " + id + " is terminating."), std::string::npos) << log();
}

TEST_F(MoveJob, RemovalsAreTakenOnlyFromDaemonsOfThisCluster) {
    const std::string id = submitTwoSteps();
    ASSERT_NE(id, "") << log();
    // Beta's gateway, a machine outside this cluster, plainly and over TLS: never answered.
    EXPECT_EQ(removal(id, 0, kJobB1), -100);
    EXPECT_EQ(removal(id, -1000, kJobB1), -100);
    string jid(id.c_str());
    int zero = 0;
    EXPECT_FALSE(fromBetaOverTls(*this, Trans::RemoveMovedJobCmd,
                                 [&](BvStream& s) { return s.route(jid) && s.route(zero); }));
    EXPECT_FALSE(fromBetaOverTls(*this, Trans::RemoveDuplicateRemoteJobCmd, [&](BvStream& s) { return s.route(jid) != 0; }));
    // The job is untouched: it still moves.
    EXPECT_EQ(move(id, "beta"), -1);
    EXPECT_TRUE(movedOut(1)) << log();
    EXPECT_EQ(brevtest::TestCluster::readFile(mail), "");
}
