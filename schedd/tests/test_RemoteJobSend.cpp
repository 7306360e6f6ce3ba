// A job for another cluster leaving its cluster: alpha's gateway a1 runs a real scheduler
// daemon that takes the job as JobArrived and hands it over as RemoteJob (137) over TLS; beta's
// inbound scheduler daemons are played by this process with beta's keys, and the submitting
// command's report port by a listener on a1's address (SqRemoteJobSupport.h).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "config/RemoteCmd.h"
#include "model/ClusterInfo.h"
#include "model/Job.h"
#include "schedd/tests/SqRemoteSupport.h"
#include "tests/support/TestUsers.h"
#include "wire/Element.h"
#include "wire/FileDesc.h"
#include "wire/ManagerMessages.h"
#include "wire/NetFile.h"

#include "schedd/tests/SqRemoteJobSupport.h"
#include "tests/support/Munged.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"
#include "wire/RemoteJob.h"
#include "wire/Transactions.h"

using namespace sqtest;

namespace {

// kA1 and kB1 (SqRemoteSupport.h) are kJobA1 and kJobB1.

struct RemoteJobSend : ::testing::Test {
    // Members are destroyed in reverse order, so the clusters in c are torn down before mb.
    brevtest::Munged mb;
    RemoteJobClusters c;
    // a and kb are borrowed from c, which keeps ownership. They stay null, and pb stays 0, until
    // start() has succeeded.
    ScheddSetup* a = nullptr;
    brevtest::ClusterKeys* kb = nullptr;
    int pb = 0;

    void SetUp() override {
        if (!mb.unavailable().empty() || brevtest::testMungeSocket().empty())
            BREV_SKIP_UNLESS_CI("no credential service");
    }
    // The inbound hosts are given as one space-separated list whose order counts, as in "b1 a1
    // b2". A failed ASSERT here only returns from this function, so tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE; otherwise they would go on with a null a.
    void start(const std::string& inbound = "b1") {
        ASSERT_EQ(c.start(inbound), "");
        a = c.a.get();
        kb = c.kb.get();
        pb = c.pb;
    }
    std::string submitFor(ReportPort& reports) { return c.submitFor(&reports); }
    bool spoolHolds(const std::string& id) { return c.spoolHolds(id); }
};

}  // namespace

TEST_F(RemoteJobSend, AnAcceptedJobReachesTheInboundHostWithItsFilesAndLeavesNothingHere) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The inbound host has to listen before the job is submitted, and its port is known only after
    // start().
    FakeInbound b1(kB1, pb, kb);
    ASSERT_GE(b1.fd, 0);
    ReportPort reports;
    ASSERT_GT(reports.peer.port(), 0);
    std::string id = submitFor(reports);
    ASSERT_NE(id, "") << a->logText();
    ASSERT_TRUE(reports.waitFor(2)) << a->logText();
    auto r = reports.reports();
    EXPECT_EQ(r[0].text, "Job " + id + " assigned to local outbound Schedd a1.\n");
    EXPECT_EQ(r[0].type, 0);
    EXPECT_EQ(r[0].rc, 0);
    EXPECT_EQ(r[0].jobId, id);
    EXPECT_EQ(r[1].text, "Job " + id + " assigned to remote inbound Schedd b1.\n");
    EXPECT_EQ(r[1].cmd, transNumber(Trans::RemoteJobCmd));
    // The spool is polled because the second report does not show that the job's files are gone
    // yet.
    ASSERT_TRUE(brevtest::waitUntil([&] { return !spoolHolds(id); }, std::chrono::seconds(30))) << a->logText();
    ASSERT_EQ(b1.received(), 1u);
    EXPECT_EQ(b1.jobs[0], id);
    EXPECT_EQ(b1.flags[0], 0);
    EXPECT_EQ(b1.routes[0], "alpha via a1");
    ASSERT_EQ(b1.files.size(), 2u);
    EXPECT_EQ(b1.files[0], "#!/bin/sh\necho remote\n");
    // Out of alpha's trees: the last reference on the job's record went with the transaction.
    EXPECT_TRUE(a->logHas("Job " + id + ", jobRef count decremented to 0. Job deleted.")) << a->logText();
    // Counted only after the spool is empty, so that a repeated hand-over or a surplus report up
    // to that point shows here.
    EXPECT_EQ(b1.connections, 1);
    EXPECT_EQ(reports.reports().size(), 2u);
}

TEST_F(RemoteJobSend, ARefusalEndsTheJobHereAndOnlyAnUnexplainedOneIsReportedFromHere) {
    ASSERT_NO_FATAL_FAILURE(start());
    // With NOT_INBOUND no report is listed beyond the first. With 7 one more is expected, its %s
    // replaced by the job's id.
    struct Case {
        int ack;
        std::vector<std::string> after;  // reports after the first
    } cases[] = {
        {brev::remotejob::NOT_INBOUND, {}},
        {7, {"bvsubmit: 2512-374 Error occured processing remote job %s.\n"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ack);
        // Both the inbound host and the report port are new in each pass, so the counts and r[0]
        // belong to this pass's job alone.
        FakeInbound b1(kB1, pb, kb, k.ack);
        ASSERT_GE(b1.fd, 0);
        ReportPort reports;
        std::string id = submitFor(reports);
        ASSERT_NE(id, "") << a->logText();
        ASSERT_TRUE(brevtest::waitUntil([&] { return b1.received() == 1 && !spoolHolds(id); },
                                        std::chrono::seconds(30)))
            << a->logText();
        // The first report comes before the hand-over, so this waits for 1 + 0 = 1 report with
        // NOT_INBOUND and 1 + 1 = 2 with 7.
        ASSERT_TRUE(reports.waitFor(1 + k.after.size())) << a->logText();
        auto r = reports.reports();
        for (size_t i = 0; i < k.after.size(); i++) {
            char want[256];
            snprintf(want, sizeof want, k.after[i].c_str(), id.c_str());
            EXPECT_EQ(r[1 + i].text, want);
            EXPECT_EQ(r[1 + i].rc, -1);
            EXPECT_EQ(r[1 + i].type, 1);
            EXPECT_EQ(r[1 + i].cmd, transNumber(Trans::JobArrived));
        }
        // Not offered again.
        EXPECT_EQ(b1.connections, 1);
    }
    // This belongs to the NOT_INBOUND pass: the reason is looked for in alpha's log, since that
    // pass lists no report carrying it.
    EXPECT_TRUE(a->logHas("bvsubmit: 2512-258 Remote Schedd b1 is not configured as an inbound_hosts for this cluster."));
}

TEST_F(RemoteJobSend, ADeadInboundHostIsTriedSixTimesThenTheJobIsGivenUpAndRemoved) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Without keys this peer still counts connections, but no hand-over to it is expected to
    // succeed.
    FakeInbound b1(kB1, pb, nullptr);
    ASSERT_GE(b1.fd, 0);
    ReportPort reports;
    std::string id = submitFor(reports);
    ASSERT_NE(id, "") << a->logText();
    // The second report comes only after all six tries have failed, hence the longer limit.
    ASSERT_TRUE(reports.waitFor(2, 120)) << a->logText();
    auto r = reports.reports();
    EXPECT_EQ(r[1].text, "bvsubmit: 2539-837 The job " + id + " failed to connect to the remote Schedd.\n");
    // Giving up after failed connections is told with -2, whereas a refusal by the inbound host is
    // told with -1.
    EXPECT_EQ(r[1].rc, -2);
    EXPECT_EQ(r[1].type, 1);
    EXPECT_EQ(b1.connections, 6);
    EXPECT_TRUE(a->logHas("(MUSTER) RemoteJobOutboundTransaction: Failed to send remote job " + id +
                          " to Schedd on b1, 6 times."));
    ASSERT_TRUE(brevtest::waitUntil([&] { return !spoolHolds(id); }, std::chrono::seconds(30))) << a->logText();
}

TEST_F(RemoteJobSend, ThisMachineNextInTheInboundListTakesTheJobInWithoutAConnection) {
    // The order makes the case: b1 fails, a1 is the submitting machine itself, and b2 has keys and
    // could take the job if it were ever reached.
    ASSERT_NO_FATAL_FAILURE(start("b1 a1 b2"));
    FakeInbound b1(kB1, pb, nullptr), b2(kJobB2, pb, kb);
    ASSERT_GE(b1.fd, 0);
    ASSERT_GE(b2.fd, 0);
    ReportPort reports;
    std::string id = submitFor(reports);
    ASSERT_NE(id, "") << a->logText();
    ASSERT_TRUE(a->logHas("Job " + id + " is taken in by this Schedd, an inbound Schedd of cluster beta.", 120))
        << a->logText();
    // All six tries are spent on b1 before the list moves on to a1.
    EXPECT_EQ(b1.connections, 6);
    ASSERT_TRUE(reports.waitFor(2, 60)) << a->logText();
    // Zero connections here show that the list is not followed past a1 once the job is taken in.
    EXPECT_EQ(b2.connections, 0);
}

// ---------------------------------------------------------------- against beta's real daemon

namespace {

const char* kOwner = "bvrjob_s1";

// Alpha's and beta's real daemons: a job submitted at a1 for beta is handed over to b1, which
// re-parses it as its owner with bvuserproxy and reports back through a1.
struct RemoteJobRoad : ::testing::Test, RemoteClusters {
    std::string exe, jcf;
    void SetUp() override {
        if (geteuid() != 0) BREV_SKIP_UNLESS_CI("needs root to start bvuserproxy's identity phase");
        if (brevtest::testMungeSocket().empty()) BREV_SKIP_UNLESS_CI("no credential service");
        if (!brevtest::ensureUser(kOwner, "/tmp", "/bin/sh")) BREV_SKIP_UNLESS_CI("cannot create the test user");
        ASSERT_EQ(start("", true), "");
        ASSERT_EQ(symlink((std::string(BREV_BIN_DIR) + "/bvuserproxy").c_str(), (bin + "/bvuserproxy").c_str()), 0);
        // bvuserproxy reads beta's configuration as the job's owner, so the directory and both
        // files must be open to other users.
        chmod(beta->cluster.dir().c_str(), 0755);
        chmod(beta->cluster.configFile().c_str(), 0644);
        chmod(beta->cluster.masterFile().c_str(), 0644);
        exe = alpha->cluster.dir() + "/program";
        // The temporary stream closes at the end of the statement, so the file is complete before
        // anything is submitted.
        std::ofstream(exe) << "#!/bin/sh\nexit 0\n";
        jcf = alpha->cluster.dir() + "/job.cmd";
        std::ofstream(jcf) << "executable = /bin/echo\narguments = from alpha\ncluster_list = beta\n";
    }
    std::string submitAtAlpha(int reportPort) { return submitWithFiles(*alpha, kOwner, exe, jcf, reportPort); }
};

}  // namespace

TEST_F(RemoteJobRoad, AJobSubmittedInAlphaIsTakenInByBetaAndTheSubmitterHearsEachStep) {
    brevtest::FakePeer reports(kA1, 0);
    std::mutex mu;
    std::vector<std::string> told;
    // The handler is set before the job is submitted so that the first report is not missed. It
    // shares told with the waiting test, so both take mu.
    reports.on(transNumber(Trans::RemoteReturnCmd), [&](int, BvStream& s) {
        Element* e = nullptr;
        bool ok = Element::route_decode(s, e) && e;
        // The rest of the record is skipped even when decoding failed, and the sender still gets
        // its answer of 1. Only a ReturnData adds to told.
        s.skiprecord();
        if (auto* d = ok ? dynamic_cast<ReturnData*>(e) : nullptr) {
            std::lock_guard<std::mutex> g(mu);
            told.push_back(d->messages.str());
        }
        // The text was copied into told above, so the decoded element can go now.
        if (e) disposeElement(e);
        s.encode();
        int one = 1;
        s.route(one);
        s.endofrecord(TRUE);
    });
    ASSERT_GT(reports.port(), 0);
    std::string id = submitAtAlpha(reports.port());
    ASSERT_NE(id, "") << alpha->logText();
    const std::string accepted = "Job " + id + " has been submitted to cluster \"beta\"\n";
    ASSERT_TRUE(brevtest::waitUntil(
        [&] {
            // The lock is held for one look at a time, so the handler can add reports between
            // polls.
            std::lock_guard<std::mutex> g(mu);
            return std::find(told.begin(), told.end(), accepted) != told.end();
        },
        std::chrono::seconds(90)))
        << alpha->logText() << beta->logText();
    // Taken only after the wait: the polling lambda locks the same non-recursive mutex, so holding
    // it earlier would deadlock.
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(told.front(), "Job " + id + " assigned to local outbound Schedd a1.\n");
    // Only the first report has a fixed place; this one may stand anywhere in told.
    EXPECT_NE(std::find(told.begin(), told.end(), "Job " + id + " assigned to remote inbound Schedd b1.\n"), told.end());
    // Alpha keeps nothing of it.
    EXPECT_TRUE(alpha->logHas("Job " + id + ", jobRef count decremented to 0. Job deleted.")) << alpha->logText();
}
