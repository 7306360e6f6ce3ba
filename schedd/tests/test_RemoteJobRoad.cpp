// Jobs for another cluster end to end: alpha's gateway a1 and beta's gateway b1 run real
// scheduler daemons (each cluster its own keys; each daemon beside a fake central manager of its
// cluster), beta re-parses each job with the real bvuserproxy as a test user. A job is
// submitted at a1 for beta; the submitting command's reports come to a port on a1's address.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "model/ClusterInfo.h"
#include "model/Job.h"
#include "schedd/tests/SqRemoteJobSupport.h"
#include "schedd/tests/SqTestSupport.h"
#include "tests/support/ClusterKeys.h"
#include "tests/support/Munged.h"
#include "tests/support/Skip.h"
#include "tests/support/TestUsers.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/FileDesc.h"
#include "wire/ManagerMessages.h"
#include "wire/NetFile.h"
#include "wire/RequestCredential.h"
#include "wire/Transactions.h"

using namespace sqtest;

namespace {

const char* kUser = "bvrjob_t2";
constexpr const char* kA1 = "127.0.6.1";
constexpr const char* kB1 = "127.0.7.1";
// b2: an inbound host of beta where nothing listens (while beta's daemon on b1 does not run: its
// listener takes the port on every loopback address).
constexpr const char* kB2 = "127.0.7.5";

struct RemoteJobRoad : ::testing::Test {
    std::unique_ptr<ScheddSetup> a, b;
    std::unique_ptr<brevtest::ClusterKeys> ka, kb;
    std::unique_ptr<ReportPort> reports;
    int pa = 0, pb = 0;
    std::mutex mu;
    std::vector<std::string> arrivedInBeta;  // ids and owners ("a1.3 owner") beta's manager was told of

    void SetUp() override {
        if (geteuid() != 0) BREV_SKIP_UNLESS_CI("needs root to start bvuserproxy's identity phase");
        if (brevtest::testMungeSocket().empty()) BREV_SKIP_UNLESS_CI("no credential service");
        if (!brevtest::ensureUser(kUser, "/tmp", "/bin/sh")) BREV_SKIP_UNLESS_CI("cannot create the test user");
    }

    static void common(ScheddSetup& s, const brevtest::ClusterKeys& k, int ownSsl) {
        s.cluster.set("MUNGE_SOCKET", brevtest::testMungeSocket());
        s.cluster.set("BREV_ADMIN", "root");
        s.cluster.set("SCHEDD_DEBUG", "D_ALWAYS D_MUSTER");
        s.cluster.set("MULTICLUSTER", "true");
        s.cluster.set("SCHEDD_SSL_PORT", std::to_string(ownSsl));
        for (auto& kv : k.settings()) s.cluster.set(kv.first, kv.second);
        // bvuserproxy of this build; its user phase reads the configuration as the owner.
        std::string bin = s.cluster.dir() + "/bin";
        mkdir(bin.c_str(), 0755);
        symlink((std::string(BREV_BIN_DIR) + "/bvuserproxy").c_str(), (bin + "/bvuserproxy").c_str());
        s.cluster.set("BIN", bin);
    }
    static void readable(ScheddSetup& s) {
        chmod(s.cluster.dir().c_str(), 0755);
        chmod(s.cluster.configFile().c_str(), 0644);
        chmod(s.cluster.masterFile().c_str(), 0644);
    }

    // Both clusters with their daemons; `inbound` is beta's inbound hosts as alpha knows them
    // (a1, b1, b2 in any order); beta's own daemon runs on b1 unless `betaRuns` is false.
    // `betaOwnInbound` is beta's inbound hosts as beta itself has them.
    std::string start(const std::string& inbound = "b1", bool betaRuns = true, const std::string& betaOwnInbound = "b1") {
        signal(SIGPIPE, SIG_IGN);
        pa = brevtest::freePort(kA1);
        pb = brevtest::freePort(kB1);
        a = std::make_unique<ScheddSetup>(clusterLayout("a", "127.0.6", true));
        b = std::make_unique<ScheddSetup>(clusterLayout("b", "127.0.7", true));
        ka = std::make_unique<brevtest::ClusterKeys>(a->cluster.dir(), "alpha");
        kb = std::make_unique<brevtest::ClusterKeys>(b->cluster.dir(), "beta");
        common(*a, *ka, pa);
        common(*b, *kb, pb);
        a->cluster.appendText("[cluster alpha]\nINBOUND_HOSTS = a1\nOUTBOUND_HOSTS = a1\n[cluster beta]\nINBOUND_HOSTS = " +
                              inbound + "\nOUTBOUND_HOSTS = b1\nSCHEDD_SSL_PORT = " + std::to_string(pb) +
                              "\nADDRESSES = b1=" + kB1 +
                              (inbound.find("b2") != std::string::npos ? std::string(" b2=") + kB2 : "") + "\n");
        b->cluster.appendText("[cluster beta]\nINBOUND_HOSTS = " + betaOwnInbound + "\nOUTBOUND_HOSTS = b1\n[cluster alpha]\n"
                              "INBOUND_HOSTS = a1\nOUTBOUND_HOSTS = a1\nSCHEDD_SSL_PORT = " +
                              std::to_string(pa) + "\nADDRESSES = a1=" + kA1 + "\n");
        a->cluster.write();
        b->cluster.write();
        std::string why = ka->make(a->cluster.masterFile(), "a1");
        if (why.empty()) why = kb->make(b->cluster.masterFile(), "b1");
        if (!why.empty()) return why;
        readable(*a);
        readable(*b);
        brev::setCredentialSocket(brevtest::testMungeSocket());
        ka->authorize(*kb);
        kb->authorize(*ka);
        for (ScheddSetup* s : {a.get(), b.get()}) {
            s->cm->on(transNumber(Trans::CMJobArrived), [this](int, BvStream& st) {
                Element* e = nullptr;
                if (!Element::route_decode(st, e)) return;
                st.skiprecord();
                st.encode();
                int one = 1;
                st.route(one);
                st.endofrecord(TRUE);
                if (auto* j = dynamic_cast<Job*>(e)) {
                    std::lock_guard<std::mutex> g(mu);
                    arrivedInBeta.push_back(std::string(j->id().c_str()) + " " + j->owner.c_str() + " " +
                                            j->scheddHost.c_str());
                }
                if (e) disposeElement(e);
            });
        }
        if (!a->start() || !a->started()) return "alpha's scheduler daemon did not start:\n" + a->logText();
        if (betaRuns && (!b->start() || !b->started())) return "beta's scheduler daemon did not start:\n" + b->logText();
        for (ScheddSetup* s : {a.get(), b.get()})
            if ((s == a.get() || betaRuns) && !s->logHas("TLS between clusters is set up"))
                return "no TLS:\n" + s->logText();
        reports = std::make_unique<ReportPort>();
        return "";
    }

    // A job of one step for beta, owned by the test user, submitted at a1 with its executable
    // and its job command file; its id, or "" when alpha did not take it.
    std::string submitForBeta() {
        std::string host;
        int n = 0;
        if (!getJobid(a->port, host, n) || n <= 0) return "";
        Job* j = makeJob(n, kUser);
        j->submitHost = "a1";
        j->scheddHost = "a1";
        auto* ci = new ClusterInfo;
        ci->clusterList = {string("beta")};
        ci->submittingCluster = "alpha";
        ci->submittingUser = kUser;
        ci->submittingScheddHost = "a1";
        ci->reportPort = reports->peer.port();
        j->clusterInfo(ci);
        std::string exe = a->cluster.dir() + "/job.sh", jcf = a->cluster.dir() + "/job.cmd";
        std::ofstream(exe) << "#!/bin/sh\nexit 0\n";
        std::ofstream(jcf) << "executable = /bin/true\n";
        int a1 = 0, a2 = 0;
        bool ok = sendJobArrival(a->port, j, [&](BvStream& s) {
            brev::wire::JobArrivalAnswer answer;
            if (!answer.decode(s) || (a1 = answer.code) != 1) return false;
            s.encode();
            for (const std::string& f : {exe}) {
                FileDesc* fd = FileDesc::open(f.c_str(), O_RDONLY, 0);
                long long m = NetFile(f.c_str(), fd, s).send();
                delete fd;
                if (m < 0) return false;
            }
            if (!brev::wire::CommandFileFlag{1}.encode(s) || !s.endofrecord(TRUE)) return false;
            FileDesc* fd = FileDesc::open(jcf.c_str(), O_RDONLY, 0);
            long long m = NetFile(jcf.c_str(), fd, s).send();
            delete fd;
            if (m < 0) return false;
            s.decode();
            s.skiprecord();
            if (!answer.decode(s)) return false;
            a2 = answer.code;
            return true;
        });
        j->rel_ref("test");
        return ok && a1 == 1 && a2 == 1 ? "a1." + std::to_string(n) : "";
    }

    // Waits until the submitting command was told `text`.
    bool told(const std::string& text, int seconds = 90) { return reports->told(text, seconds); }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (auto& r : reports->reports()) out.push_back(r.text);
        return out;
    }
    // Whether alpha's spool still holds files of the job (its number in the names).
    bool alphaSpoolHolds(const std::string& id) {
        char prefix[32];
        snprintf(prefix, sizeof prefix, "job%06d.", atoi(id.substr(id.rfind('.') + 1).c_str()));
        DIR* d = opendir(a->spool.c_str());
        bool found = false;
        while (dirent* e = d ? readdir(d) : nullptr)
            if (std::string(e->d_name).rfind(prefix, 0) == 0) found = true;
        if (d) closedir(d);
        return found;
    }
    std::vector<std::string> arrived() {
        std::lock_guard<std::mutex> g(mu);
        return arrivedInBeta;
    }
};

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (auto& s : v) out += s + "|";
    return out;
}

TEST_F(RemoteJobRoad, AJobForBetaIsHandedOverReparsedAsItsOwnerAndTakenInUnderItsIdFromAlpha) {
    ASSERT_EQ(start(), "");
    std::string id = submitForBeta();
    ASSERT_NE(id, "") << a->logText();
    EXPECT_TRUE(told("Job " + id + " has been submitted to cluster \"beta\"\n")) << joined(texts()) << b->logText();
    std::vector<std::string> t = texts();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t[0], "Job " + id + " assigned to local outbound Schedd a1.\n");
    EXPECT_TRUE(told("Job " + id + " assigned to remote inbound Schedd b1.\n", 1)) << joined(t);
    // Beta's central manager has the job under alpha's id, owned by the user, held by b1.
    ASSERT_TRUE(brevtest::waitUntil([&] { return !arrived().empty(); })) << b->logText();
    EXPECT_EQ(arrived()[0], id + " " + kUser + " b1");
    // Nothing of it stays in alpha.
    EXPECT_TRUE(brevtest::waitUntil([&] { return !alphaSpoolHolds(id); })) << a->logText();
}

TEST_F(RemoteJobRoad, ADrainedBetaRefusesTheJobAndAlphasCopyGoes) {
    ASSERT_EQ(start(), "");
    ASSERT_TRUE(sendFrom(kB1, b->port, BV_MASTER, transNumber(Trans::DrainSchedd), nullptr));
    ASSERT_TRUE(b->logHas("DRAIN_COMMAND: Schedd is draining."));
    std::string id = submitForBeta();
    ASSERT_NE(id, "") << a->logText();
    EXPECT_TRUE(told("bvsubmit: 2539-844 The selected inbound Schedd b1 is in the drained state.\n"))
        << joined(texts()) << a->logText() << b->logText();
    EXPECT_TRUE(brevtest::waitUntil([&] { return !alphaSpoolHolds(id); })) << a->logText();
    EXPECT_TRUE(arrived().empty());
}

// Alpha takes b1 for an inbound host of beta; beta has it as an outbound host only.
TEST_F(RemoteJobRoad, ABetaDaemonThatIsNoInboundHostTellsTheSubmitterAndRefusesWithFive) {
    ASSERT_EQ(start("b1", true, "b2"), "");
    std::string id = submitForBeta();
    ASSERT_NE(id, "") << a->logText();
    EXPECT_TRUE(told("bvsubmit: 2539-845 The selected inbound Schedd b1 is not configured to receive remote jobs from "
                     "cluster alpha.\n"))
        << joined(texts()) << b->logText();
    EXPECT_TRUE(a->logHas("2512-258 Remote Schedd b1 is not configured as an inbound_hosts for this cluster."))
        << a->logText();
    EXPECT_TRUE(brevtest::waitUntil([&] { return !alphaSpoolHolds(id); })) << a->logText();
    EXPECT_TRUE(arrived().empty());
}

TEST_F(RemoteJobRoad, WithEveryInboundHostDeadTheJobIsGivenUpWithMinus2AndLeavesAlpha) {
    ASSERT_EQ(start("b2", false), "");
    std::string id = submitForBeta();
    ASSERT_NE(id, "") << a->logText();
    std::string gaveUp = "bvsubmit: 2539-837 The job " + id + " failed to connect to the remote Schedd.\n";
    ASSERT_TRUE(told(gaveUp, 180)) << joined(texts()) << a->logText();
    for (auto& r : reports->reports()) {
        if (r.text == gaveUp) {
            EXPECT_EQ(r.rc, -2);
        }
    }
    EXPECT_TRUE(brevtest::waitUntil([&] { return !alphaSpoolHolds(id); })) << a->logText();
}

TEST_F(RemoteJobRoad, AlphasOwnMachineFirstInBetasInboundListTakesTheJobInWithoutAConnection) {
    ASSERT_EQ(start("a1 b1"), "");
    std::string id = submitForBeta();
    ASSERT_NE(id, "") << a->logText();
    ASSERT_TRUE(told("Job " + id + " assigned to remote inbound Schedd a1.\n")) << joined(texts()) << a->logText();
    std::vector<std::string> t = texts();
    ASSERT_EQ(t.size(), 3u) << joined(t);
    EXPECT_EQ(t[0], "Job " + id + " assigned to local outbound Schedd a1.\n");
    EXPECT_EQ(t[1], "Job " + id + " has been submitted to cluster \"alpha\"\n") << joined(t);
    // Alpha's own central manager has it; beta's daemon never heard of it.
    ASSERT_TRUE(brevtest::waitUntil([&] { return !arrived().empty(); })) << a->logText();
    EXPECT_EQ(arrived()[0], id + " " + kUser + " a1");
    EXPECT_FALSE(b->logHas("Receiving remote job", 1));
}

}  // namespace
