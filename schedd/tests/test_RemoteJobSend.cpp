// A job for another cluster leaving its cluster: alpha's gateway a1 runs a real scheduler
// daemon that takes the job as JobArrived and hands it over as RemoteJob (137) over TLS; beta's
// inbound scheduler daemons are played by this process with beta's keys, and the submitting
// command's report port by a listener on a1's address.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "config/RemoteCmd.h"
#include "daemon/SocketUtil.h"
#include "model/ClusterInfo.h"
#include "model/Job.h"
#include "schedd/tests/SqTestSupport.h"
#include "tests/support/ClusterKeys.h"
#include "tests/support/FakePeer.h"
#include "tests/support/Munged.h"
#include "tests/support/Skip.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/NetFile.h"
#include "wire/RemoteJob.h"
#include "wire/RequestCredential.h"
#include "wire/SslFileDesc.h"
#include "wire/Transactions.h"

using namespace sqtest;

namespace {

const char* kA1 = "127.0.6.1";
const char* kB1 = "127.0.7.1";
const char* kB2 = "127.0.7.5";

// One of beta's inbound scheduler daemons. Without keys it hangs up at once (a dead host: each
// connection is one attempt); with them it takes the TLS handshake, reads the job and answers
// with the script's acknowledgements, taking the files between them.
struct FakeInbound {
    int fd = -1;
    int ack1, ack2, ack3;
    std::atomic<int> connections{0};
    std::atomic<bool> stop{false};
    std::thread th;
    std::mutex mu;
    std::vector<std::string> jobs;   // the ids of the jobs received
    std::vector<std::string> files;  // the files received, in order
    std::vector<int> flags;          // the distribute flags

    FakeInbound(const char* address, int port, const brevtest::ClusterKeys* keys, int a1 = 1, int a2 = 1, int a3 = 0)
        : ack1(a1), ack2(a2), ack3(a3) {
        fd = brevtest::listenOn(address, port, nullptr, 16);
        if (fd < 0) return;
        th = std::thread([this, keys] {
            std::unique_ptr<SslSecurity> sec;
            std::string error;
            if (keys) {
                sec = std::make_unique<SslSecurity>();
                if (sec->initializeSsl(keys->key, keys->cert, keys->authorized, error) != 0) return;
            }
            while (!stop) {
                int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                connections++;
                if (!sec) {
                    close(c);
                    continue;
                }
                auto conn = std::make_unique<SslFileDesc>(c);
                if (sec->startServer(*conn, 10, error) != 0) continue;
                conn->setReadTimeout(20);
                serve(*conn);
            }
        });
    }
    void serve(SslFileDesc& conn) {
        BvStream s(&conn, false);
        s.decode();
        if (!s.routeHeader() || routeNumber(s.routeWord()) != transNumber(Trans::RemoteJobCmd)) return;
        int flag = -1;
        if (!s.route(flag)) return;
        Element* e = nullptr;
        std::string id;
        if (Element::route_decode(s, e) && e)
            if (auto* j = dynamic_cast<Job*>(e)) id = j->id().str();
        if (e) disposeElement(e);
        s.skiprecord();
        {
            std::lock_guard<std::mutex> g(mu);
            jobs.push_back(id);
            flags.push_back(flag);
        }
        auto answer = [&](int v) {
            s.encode();
            return s.route(v) && s.endofrecord(TRUE);
        };
        if (!answer(ack1) || ack1 != brev::remotejob::ACCEPTED) return;
        s.decode();
        for (int i = 0; i < 2; i++) {
            if (i > 0) s.skiprecord();
            brevtest::TempDir d("inbound");
            std::string path = d.path() + "/f";
            FileDesc* f = FileDesc::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
            NetFile nf(path.c_str(), f, s);
            bool ok = nf.receive() >= 0;
            delete f;
            std::lock_guard<std::mutex> g(mu);
            files.push_back(brevtest::readFile(path));
            if (!ok) return;
        }
        if (!answer(ack2) || ack2 == 0) return;
        answer(ack3);
    }
    ~FakeInbound() {
        stop = true;
        if (fd >= 0) {
            shutdown(fd, SHUT_RDWR);
            close(fd);
        }
        if (th.joinable()) th.join();
    }
    size_t received() {
        std::lock_guard<std::mutex> g(mu);
        return jobs.size();
    }
};

// The submitting command's port: every report (RemoteReturnData 136), acknowledged with 1.
struct ReportPort {
    brevtest::FakePeer peer{kA1, 0};
    std::mutex mu;
    struct Report {
        int type, rc, cmd;
        std::string text, jobId;
    };
    std::vector<Report> got;
    ReportPort() {
        peer.on(transNumber(Trans::RemoteReturnCmd), [this](int, BvStream& s) {
            Element* e = nullptr;
            bool ok = Element::route_decode(s, e) && e;
            auto* d = ok ? dynamic_cast<ReturnData*>(e) : nullptr;
            s.skiprecord();
            if (d) {
                std::lock_guard<std::mutex> g(mu);
                got.push_back({d->type, d->rc, d->cmd, d->messages.str(), d->jobId.str()});
            }
            if (e) disposeElement(e);
            s.encode();
            int one = 1;
            s.route(one);
            s.endofrecord(TRUE);
        });
    }
    bool waitFor(size_t n, int seconds = 90) {
        return brevtest::waitUntil(
            [&] {
                std::lock_guard<std::mutex> g(mu);
                return got.size() >= n;
            },
            std::chrono::seconds(seconds));
    }
    std::vector<Report> reports() {
        std::lock_guard<std::mutex> g(mu);
        return got;
    }
};

struct RemoteJobSend : ::testing::Test {
    brevtest::Munged mb;
    std::unique_ptr<ScheddSetup> a, b;  // beta's setup only holds its configuration and keys
    std::unique_ptr<brevtest::ClusterKeys> ka, kb;
    int pa = 0, pb = 0;

    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        if (!mb.unavailable().empty() || brevtest::testMungeSocket().empty())
            BREV_SKIP_UNLESS_CI("no credential service");
        pa = brevtest::freePort(kA1);
        pb = brevtest::freePort(kB1);
    }
    // Alpha's stanza of beta names these inbound hosts (b1 at kB1, b2 at kB2, a1 itself).
    void start(const std::string& inbound = "b1") {
        a = std::make_unique<ScheddSetup>(clusterLayout("a", "127.0.6", true));
        ka = std::make_unique<brevtest::ClusterKeys>(a->cluster.dir(), "alpha");
        b = std::make_unique<ScheddSetup>(clusterLayout("b", "127.0.7", false));
        kb = std::make_unique<brevtest::ClusterKeys>(b->cluster.dir(), "beta");
        ScheddSetup& s = *a;
        s.cluster.set("MUNGE_SOCKET", brevtest::testMungeSocket());
        s.cluster.set("SCHEDD_DEBUG", "D_ALWAYS D_MUSTER");
        s.cluster.set("MULTICLUSTER", "true");
        s.cluster.set("SCHEDD_SSL_PORT", std::to_string(pa));
        for (const auto& [k, v] : ka->settings()) s.cluster.set(k, v);
        s.cluster.appendText("[cluster alpha]\nINBOUND_HOSTS = a1\nOUTBOUND_HOSTS = a1\n[cluster beta]\nINBOUND_HOSTS = " +
                             inbound + "\nOUTBOUND_HOSTS = b1\nSCHEDD_SSL_PORT = " + std::to_string(pb) +
                             "\nADDRESSES = b1=" + kB1 +
                             (inbound.find("b2") != std::string::npos ? std::string(" b2=") + kB2 : "") + "\n");
        s.cluster.write();
        // Beta's keys are made from a configuration of its own.
        ScheddSetup& beta = *b;
        for (const auto& [k, v] : kb->settings()) beta.cluster.set(k, v);
        beta.cluster.set("MULTICLUSTER", "true");
        beta.cluster.appendText("[cluster beta]\nINBOUND_HOSTS = b1\nOUTBOUND_HOSTS = b1\n[cluster alpha]\n"
                                "INBOUND_HOSTS = a1\nOUTBOUND_HOSTS = a1\nADDRESSES = a1=" +
                                std::string(kA1) + "\n");
        beta.cluster.write();
        ASSERT_EQ(kb->make(beta.cluster.masterFile(), "b1"), "");
        ASSERT_EQ(ka->make(a->cluster.masterFile(), "a1"), "");
        brev::setCredentialSocket(brevtest::testMungeSocket());
        ka->authorize(*kb);
        kb->authorize(*ka);
        ASSERT_TRUE(a->start());
        ASSERT_TRUE(a->started()) << a->logText();
        ASSERT_TRUE(a->logHas("TLS between clusters is set up for cluster alpha")) << a->logText();
    }
    // A job for beta submitted at a1 whose command waits at `reports`; its id ("" when alpha did
    // not take it).
    std::string submitFor(ReportPort& reports) {
        std::string host;
        int n = 0;
        if (!getJobid(a->port, host, n) || n <= 0) return "";
        Job* j = makeJob(n, "nobody");
        j->submitHost = "a1";
        j->scheddHost = "a1";
        auto* ci = new ClusterInfo;
        ci->clusterList = {string("beta")};
        ci->submittingCluster = "alpha";
        ci->submittingUser = "nobody";
        ci->submittingScheddHost = "a1";
        ci->reportPort = reports.peer.port();
        j->clusterInfo(ci);
        int a1 = 0, a2 = 0;
        bool ok = submit(a->port, j, "#!/bin/sh\necho remote\n", a1, a2) && a1 == 1 && a2 == 1;
        j->rel_ref("test");
        return ok ? "a1." + std::to_string(n) : "";
    }
    // Whether the spool still holds files of job number n.
    bool spoolHolds(const std::string& id) {
        std::string n = id.substr(id.rfind('.') + 1);
        char prefix[32];
        snprintf(prefix, sizeof prefix, "job%06d.", atoi(n.c_str()));
        DIR* d = opendir(a->spool.c_str());
        bool found = false;
        while (dirent* e = d ? readdir(d) : nullptr)
            if (std::string(e->d_name).rfind(prefix, 0) == 0) found = true;
        if (d) closedir(d);
        return found;
    }
};

}  // namespace

TEST_F(RemoteJobSend, AnAcceptedJobReachesTheInboundHostWithItsFilesAndLeavesNothingHere) {
    ASSERT_NO_FATAL_FAILURE(start());
    FakeInbound b1(kB1, pb, kb.get());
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
    ASSERT_TRUE(brevtest::waitUntil([&] { return !spoolHolds(id); }, std::chrono::seconds(30))) << a->logText();
    ASSERT_EQ(b1.received(), 1u);
    EXPECT_EQ(b1.jobs[0], id);
    EXPECT_EQ(b1.flags[0], 0);
    ASSERT_EQ(b1.files.size(), 2u);
    EXPECT_EQ(b1.files[0], "#!/bin/sh\necho remote\n");
    // Out of alpha's trees: the last reference on the job's record went with the transaction.
    EXPECT_TRUE(a->logHas("Job " + id + ", jobRef count decremented to 0. Job deleted.")) << a->logText();
    EXPECT_EQ(b1.connections, 1);
    EXPECT_EQ(reports.reports().size(), 2u);
}

TEST_F(RemoteJobSend, ARefusalEndsTheJobHereAndOnlyAnUnexplainedOneIsReportedFromHere) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        int ack;
        std::vector<std::string> after;  // reports after the first
    } cases[] = {
        {brev::remotejob::NOT_INBOUND, {}},
        {7, {"bvsubmit: 2512-374 Error occured processing remote job %s.\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ack);
        FakeInbound b1(kB1, pb, kb.get(), c.ack);
        ASSERT_GE(b1.fd, 0);
        ReportPort reports;
        std::string id = submitFor(reports);
        ASSERT_NE(id, "") << a->logText();
        ASSERT_TRUE(brevtest::waitUntil([&] { return b1.received() == 1 && !spoolHolds(id); },
                                        std::chrono::seconds(30)))
            << a->logText();
        ASSERT_TRUE(reports.waitFor(1 + c.after.size())) << a->logText();
        auto r = reports.reports();
        for (size_t i = 0; i < c.after.size(); i++) {
            char want[256];
            snprintf(want, sizeof want, c.after[i].c_str(), id.c_str());
            EXPECT_EQ(r[1 + i].text, want);
            EXPECT_EQ(r[1 + i].rc, -1);
            EXPECT_EQ(r[1 + i].type, 1);
            EXPECT_EQ(r[1 + i].cmd, transNumber(Trans::JobArrived));
        }
        // Not offered again.
        EXPECT_EQ(b1.connections, 1);
    }
    EXPECT_TRUE(a->logHas("bvsubmit: 2512-258 Remote Schedd b1 is not configured as an inbound_hosts for this cluster."));
}

TEST_F(RemoteJobSend, ADeadInboundHostIsTriedSixTimesThenTheJobIsGivenUpAndRemoved) {
    ASSERT_NO_FATAL_FAILURE(start());
    FakeInbound b1(kB1, pb, nullptr);
    ASSERT_GE(b1.fd, 0);
    ReportPort reports;
    std::string id = submitFor(reports);
    ASSERT_NE(id, "") << a->logText();
    ASSERT_TRUE(reports.waitFor(2, 120)) << a->logText();
    auto r = reports.reports();
    EXPECT_EQ(r[1].text, "bvsubmit: 2539-837 The job " + id + " failed to connect to the remote Schedd.\n");
    EXPECT_EQ(r[1].rc, -2);
    EXPECT_EQ(r[1].type, 1);
    EXPECT_EQ(b1.connections, 6);
    EXPECT_TRUE(a->logHas("(MUSTER) RemoteJobOutboundTransaction: Failed to send remote job " + id +
                          " to Schedd on b1, 6 times."));
    ASSERT_TRUE(brevtest::waitUntil([&] { return !spoolHolds(id); }, std::chrono::seconds(30))) << a->logText();
}

TEST_F(RemoteJobSend, ThisMachineNextInTheInboundListTakesTheJobInWithoutAConnection) {
    ASSERT_NO_FATAL_FAILURE(start("b1 a1 b2"));
    FakeInbound b1(kB1, pb, nullptr), b2(kB2, pb, kb.get());
    ASSERT_GE(b1.fd, 0);
    ASSERT_GE(b2.fd, 0);
    ReportPort reports;
    std::string id = submitFor(reports);
    ASSERT_NE(id, "") << a->logText();
    ASSERT_TRUE(a->logHas("Job " + id + " is taken in by this Schedd, an inbound Schedd of cluster beta.", 120))
        << a->logText();
    EXPECT_EQ(b1.connections, 6);
    ASSERT_TRUE(reports.waitFor(2, 60)) << a->logText();
    EXPECT_EQ(b2.connections, 0);
}
