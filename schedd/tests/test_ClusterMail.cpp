// Mail between clusters: two clusters, alpha and beta, each with its own configuration,
// credential service and keys made by bvr_cluster_auth, and a real scheduler daemon on its
// gateway (a1, b1); each daemon's mail program writes what it is given into its cluster's
// mail file. The daemon's own mail operations are also driven in this process.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/BvError.h"
#include "daemon/ClusterAuth.h"
#include "daemon/MailQueue.h"
#include "daemon/SocketUtil.h"
#include "model/ClusterInfo.h"
#include "schedd/SqCopyOutput.h"
#include "schedd/SqDaemon.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/tests/SqTestSupport.h"
#include "tests/support/ClusterKeys.h"
#include "tests/support/Munged.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"
#include "tests/support/MailProgram.h"
#include "wire/BvStream.h"
#include "wire/ClusterMailMessages.h"
#include "wire/RequestCredential.h"
#include "wire/SslFileDesc.h"
#include "wire/Transactions.h"

using namespace sqtest;
using brev::wire::MailAck;
using brev::wire::MailItem;

namespace {

// Alpha: its gateway a1, a machine a2 that is no gateway; beta: its gateway b1.
const char* kA1 = "127.0.6.1";
const char* kA2 = "127.0.6.4";
const char* kB1 = "127.0.7.1";

// One cluster: its daemon's setup, keys, authorized keys and mail file.
struct Cluster {
    std::string name;
    std::unique_ptr<ScheddSetup> t;
    std::unique_ptr<brevtest::ClusterKeys> keys;
    std::string key, cert, authorized, mail;
    int sslPort = 0;

    Cluster(const std::string& n, const Layout& l, const std::string& munge, int ownSsl, const std::string& otherName,
            const std::string& otherHost, const std::string& otherAddress, int otherSsl, const std::string& admins)
        : name(n) {
        t = std::make_unique<ScheddSetup>(l);
        const std::string d = t->cluster.dir();
        keys = std::make_unique<brevtest::ClusterKeys>(d, n);
        key = keys->key;
        cert = keys->cert;
        authorized = keys->authorized;
        mail = d + "/mail.txt";
        sslPort = ownSsl;
        std::ofstream(d + "/mail.sh") << "#!/bin/sh\n" << brevtest::oneMailAtATime(mail)
                                      << "{ echo \"ARGS: $*\"; cat; echo \"--END--\"; } >> " << mail << "\n";
        chmod((d + "/mail.sh").c_str(), 0755);
        ScheddSetup& s = *t;
        s.cluster.set("MUNGE_SOCKET", munge);
        s.cluster.set("MAIL", d + "/mail.sh");
        s.cluster.set("BREV_ADMIN", admins);
        s.cluster.set("SCHEDD_DEBUG", "D_ALWAYS D_JOB D_SECURITY D_MUSTER");
        s.cluster.set("MULTICLUSTER", "true");
        s.cluster.set("CLUSTER_NAME", n);
        s.cluster.set("SCHEDD_SSL_PORT", std::to_string(ownSsl));
        s.cluster.set("CLUSTER_KEY_FILE", key);
        s.cluster.set("CLUSTER_CERT_FILE", cert);
        s.cluster.set("CLUSTER_AUTHORIZED_KEYS", authorized);
        s.cluster.appendText("[cluster " + n + "]\nINBOUND_HOSTS = " + l.own + "\nOUTBOUND_HOSTS = " + l.own + "\n" +
                             "[cluster " + otherName + "]\nINBOUND_HOSTS = " + otherHost + "\nOUTBOUND_HOSTS = " +
                             otherHost + "\nSCHEDD_SSL_PORT = " + std::to_string(otherSsl) +
                             "\nADDRESSES = " + otherHost + "=" + otherAddress + "\n");
        s.cluster.write();
    }
    // This process reads the cluster's configuration as its gateway and makes its keys.
    void makeKeys(const std::string& host) { ASSERT_EQ(keys->make(t->cluster.masterFile(), host), ""); }
    void authorize(const Cluster& other) const { keys->authorize(*other.keys); }
    std::string mails() const { return brevtest::TestCluster::readFile(mail); }
    bool mailHas(const std::string& text, int seconds = 60) const {
        return brevtest::TestCluster::waitForText(mail, text, seconds);
    }
};

MailItem item(const std::string& cluster, const std::string& user, const std::string& host,
              const std::string& subject, const std::string& text) {
    return MailItem{string(cluster.c_str()), string(user.c_str()), string(host.c_str()), string(subject.c_str()),
                    string(text.c_str())};
}

struct ClusterMail : ::testing::Test {
    brevtest::Munged mb;  // beta's credential service; alpha's is the test's own
    std::unique_ptr<Cluster> a, b;

    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        if (!mb.unavailable().empty() || brevtest::testMungeSocket().empty())
            BREV_SKIP_UNLESS_CI("no credential service");
        int pa = brevtest::freePort(kA1), pb = brevtest::freePort(kB1);
        a = std::make_unique<Cluster>("alpha", clusterLayout("a", "127.0.6", true), brevtest::testMungeSocket(), pa, "beta",
                                      "b1", kB1, pb, "root adm2 adm3");
        b = std::make_unique<Cluster>("beta", clusterLayout("b", "127.0.7", false), mb.socket(), pb, "alpha", "a1", kA1, pa,
                                      "root");
        ASSERT_NO_FATAL_FAILURE(a->makeKeys("a1"));
        ASSERT_NO_FATAL_FAILURE(b->makeKeys("b1"));
        brev::setCredentialSocket(brevtest::testMungeSocket());
        a->authorize(*b);
        b->authorize(*a);
        ASSERT_TRUE(a->t->start());
        ASSERT_TRUE(a->t->started()) << a->t->logText();
        ASSERT_TRUE(a->t->logHas("TLS between clusters is set up for cluster alpha")) << a->t->logText();
    }
    void startBeta() {
        ASSERT_TRUE(b->t->start());
        ASSERT_TRUE(b->t->started()) << b->t->logText();
        ASSERT_TRUE(b->t->logHas("TLS between clusters is set up for cluster beta")) << b->t->logText();
    }
    // ForwardMail to alpha's gateway from a machine of alpha; true when acknowledged with 1.
    bool forward(const MailItem& m, const char* from = kA2) {
        return sendFrom(from, a->t->port, BV_SCHEDD, transNumber(Trans::ForwardMailCmd),
                        [&](BvStream& s) { return m.encode(s) != 0; },
                        [&](BvStream& s) {
                            MailAck ack{0};
                            return ack.decode(s) && ack.value == 1;
                        });
    }
};

// A request to alpha's gateway over TLS from beta's gateway address with beta's keys: the
// acknowledgement, or -1 when refused.
int overTls(const Cluster& beta, const Cluster& alpha, const char* source, Trans t,
            const std::function<bool(BvStream&)>& body) {
    SslSecurity sec;
    std::string error;
    if (sec.initializeSsl(beta.key, beta.cert, beta.authorized, error) != 0) return -2;
    int fd = brev::connectInetFd(kA1, alpha.sslPort, false, 5, source);
    if (fd < 0) return -2;
    auto conn = std::make_unique<SslFileDesc>(fd);
    if (sec.startClient(*conn, std::string("test:") + source, "alpha", 5, error) != 0) return -1;
    conn->setReadTimeout(20);
    BvStream s(conn.get(), false);
    s.encode();
    s.setRouteWord(routeWord(BV_SCHEDD, BV_SCHEDD, transNumber(t)));
    if (!s.routeHeader() || !body(s) || !s.endofrecord(TRUE)) return -1;
    s.decode();
    MailAck ack{0};
    if (!ack.decode(s)) return -1;
    return ack.value;
}
int overTls(const Cluster& beta, const Cluster& alpha, const char* source, Trans t, const MailItem& m) {
    return overTls(beta, alpha, source, t, [&](BvStream& s) { return m.encode(s) != 0; });
}

}  // namespace

TEST_F(ClusterMail, RemoteMailFromAnotherClustersGatewayIsDeliveredHereAsItCame) {
    // The item names a cluster that is not this one: it is still mail for a user here. The
    // text's percent signs are text; the line breaks of user and subject stay out of the
    // headers.
    MailItem m = item("gamma", "alice\r\n", "a2", "Job a2.4\r\nBcc: eve", "Step a2.4.0: 100%s done, %d%n left.\n");
    EXPECT_EQ(overTls(*b, *a, kB1, Trans::RemoteMailCmd, m), 1) << a->t->logText();
    ASSERT_TRUE(a->mailHas("--END--")) << a->t->logText();
    EXPECT_EQ(a->mails(),
              "ARGS: -oi -- alice@a2\nTo: alice@a2\nSubject: Job a2.4  Bcc: eve\n\n"
              "Step a2.4.0: 100%s done, %d%n left.\n--END--\n");
    EXPECT_TRUE(a->t->logHas("(MUSTER) RemoteMailInboundTransaction: Received cluster gamma."));

    // The user field names one recipient: a header or a second recipient behind a line break
    // is not taken.
    EXPECT_EQ(overTls(*b, *a, kB1, Trans::RemoteMailCmd, item("alpha", "bob\r\nCc: mallory", "a2", "s", "t")), 1);
    EXPECT_TRUE(a->t->logHas("its recipient \"bobCc: mallory@a2\" is not a user name or address"));
    EXPECT_EQ(brevtest::TestCluster::countOf(a->mail, "--END--"), 1);

    // An item cut short is acknowledged, its missing fields named, and delivered with what
    // came.
    EXPECT_EQ(overTls(*b, *a, kB1, Trans::RemoteMailCmd,
                      [](BvStream& s) {
                          string c("alpha"), u("erin"), h("a2");
                          return s.route(c) && s.route(u) && s.route(h);
                      }),
              1);
    EXPECT_TRUE(a->t->logHas("(MUSTER) RemoteMailInboundTransaction: Error routing subject."));
    EXPECT_TRUE(a->t->logHas("(MUSTER) RemoteMailInboundTransaction: Error routing message."));
    EXPECT_TRUE(brevtest::TestCluster::waitForCount(a->mail, "--END--", 2));
    EXPECT_NE(a->mails().find("ARGS: -oi -- erin@a2\nTo: erin@a2\nSubject: \n\n"), std::string::npos) << a->mails();
}

TEST_F(ClusterMail, MailIsTakenOnlyFromItsSenders) {
    MailItem m = item("beta", "alice", "b1", "s", "t");
    const std::string before = a->t->logText();
    struct Case {
        const char* what;
        std::function<bool()> send;
        const char* logged;
    } cases[] = {
        {"RemoteMail over a plain connection from a machine of this cluster",
         [&] {
             return sendFrom(kA2, a->t->port, BV_SCHEDD, transNumber(Trans::RemoteMailCmd),
                             [&](BvStream& s) { return m.encode(s) != 0; },
                             [&](BvStream& s) {
                                 MailAck ack{0};
                                 return ack.decode(s) != 0;
                             });
         },
         "(RemoteMailCmd) from a2 refused: only a gateway of another cluster over TLS may send it."},
        {"ForwardMail from the other cluster's gateway, plain", [&] { return forward(m, kB1); },
         "a gateway of cluster beta, which must connect over TLS"},
        {"ForwardMail from the other cluster's gateway over TLS",
         [&] { return overTls(*b, *a, kB1, Trans::ForwardMailCmd, m) == 1; },
         "(ForwardMailCmd) from b1 refused: only a daemon of this cluster may send it."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t at = a->t->logText().size();
        EXPECT_FALSE(c.send());
        EXPECT_TRUE(brevtest::waitUntil([&] { return a->t->logText().find(c.logged, at) != std::string::npos; }))
            << a->t->logText().substr(at);
    }
    std::string log = a->t->logText();
    EXPECT_EQ(log.find("Receiving RemoteMailCmd"), std::string::npos);
    EXPECT_EQ(log.find("Receiving ForwardMailCmd"), std::string::npos);
    EXPECT_EQ(a->mails(), "");
}

TEST_F(ClusterMail, ForwardedMailIsDeliveredInTheOtherClusterOrReportedToTheAdministrators) {
    ASSERT_NO_FATAL_FAILURE(startBeta());
    // A daemon of alpha hands mail for beta's user to alpha's outbound scheduler daemon, which
    // sends it on to beta's inbound one; beta delivers it.
    ASSERT_TRUE(forward(item("beta", "carol", "b1", "Job b1.7", "Output of b1.7.0 is 50%s ready.\n")))
        << a->t->logText();
    ASSERT_TRUE(b->mailHas("--END--")) << a->t->logText() << b->t->logText();
    EXPECT_EQ(b->mails(),
              "ARGS: -oi -- carol@b1\nTo: carol@b1\nSubject: Job b1.7\n\nOutput of b1.7.0 is 50%s ready.\n--END--\n");
    EXPECT_TRUE(b->t->logHas("(MUSTER) RemoteMailInboundTransaction: Receiving RemoteMailCmd."));
    EXPECT_EQ(a->mails(), "");

    // With beta's gateway killed (kill -9), alpha's administrators get the undelivered text, cut.
    b->t->schedd().stop(SIGKILL, 30);
    std::string text = std::string(4095, 'a') + std::string(905, 'Z');
    ASSERT_TRUE(forward(item("beta", "carol", "b1", "Job b1.8", text)));
    ASSERT_TRUE(a->mailHas("--END--", 120)) << a->t->logText();
    std::string got = a->mails();
    EXPECT_EQ(got.rfind("ARGS: -oi -- root adm2 adm3\nTo: root, adm2, adm3\n"
                        "Subject: An error occurred while trying to contact cluster beta.\n\n",
                        0),
              0u)
        << got;
    EXPECT_NE(got.find("The mail for user carol could not be sent to cluster beta: none of its inbound scheduler "
                       "daemons (b1) took it.\n\nOriginal message:\n" +
                       std::string(4095, 'a') + "\n--END--\n"),
              std::string::npos)
        << got;
    EXPECT_EQ(got.find('Z'), std::string::npos);
    // The mail's give-up was the last word from beta's gateways: alpha marks beta down.
    EXPECT_NE(a->t->logText().find("No gateway of cluster beta answers."), std::string::npos) << a->t->logText();
}

// ---- the daemon's mail operations in this process -----------------------------------------

namespace {
SqDaemon* daemonObject() {
    static SqDaemon* d = new SqDaemon(1);
    return d;
}

struct ClusterMailInProcess : ::testing::Test {
    brevtest::TestCluster cluster;
    std::string mail = cluster.dir() + "/mail.txt";
    void SetUp() override {
        std::ofstream(cluster.dir() + "/mail.sh")
            << "#!/bin/sh\n" << brevtest::oneMailAtATime(mail) << "{ echo \"ARGS: $*\"; cat; echo \"--END--\"; } >> "
            << mail << "\n";
        chmod((cluster.dir() + "/mail.sh").c_str(), 0755);
        cluster.set("MAIL", cluster.dir() + "/mail.sh");
        cluster.set("BREV_ADMIN", "root adm2 adm3");
        cluster.set("MULTICLUSTER", "true");
        cluster.set("CLUSTER_NAME", "alpha");
        cluster.machine("a2", "127.0.6.4");
        cluster.appendText("[cluster alpha]\nINBOUND_HOSTS = a1\n[cluster beta]\nINBOUND_HOSTS = b1\n"
                           "ADDRESSES = b1=127.0.7.1\n");
        cluster.write();
        setenv("BREV_CFG", cluster.masterFile().c_str(), 1);
        setenv("BREV_HOSTNAME", "a2", 1);
        string err;
        ASSERT_EQ(BvConfig::readConfiguration(err), 0) << err.c_str();
    }
    std::string mails() {
        EXPECT_TRUE(MailQueue::flush(60));
        return brevtest::TestCluster::readFile(mail);
    }
};
}  // namespace

TEST_F(ClusterMailInProcess, MailForThisClusterIsLocalAndAnUnreachableClusterIsReported) {
    SqDaemon* d = daemonObject();
    string alpha("alpha"), beta("beta");
    d->sendRemoteMail("dave", "a2", "Job a2.9", "99%s\n", &alpha);
    EXPECT_EQ(mails(), "ARGS: -oi -- dave@a2\nTo: dave@a2\nSubject: Job a2.9\n\n99%s\n--END--\n");

    // Beta from a machine that is no gateway, and alpha has no outbound scheduler daemon:
    // the mail goes nowhere, and the administrators are told at once.
    unlink(mail.c_str());
    d->sendRemoteMail("dave", "b1", "Job b1.2", "1%s", &beta);
    std::string got = mails();
    EXPECT_EQ(got.rfind("ARGS: -oi -- root adm2 adm3\n", 0), 0u) << got;
    EXPECT_NE(got.find("Subject: An error occurred while trying to contact cluster beta.\n\n"), std::string::npos);
    EXPECT_NE(got.find(": The mail for user dave could not be sent to cluster beta: this cluster has no outbound "
                       "scheduler daemon for it.\n\nOriginal message:\n1%s\n--END--\n"),
              std::string::npos)
        << got;
}

TEST_F(ClusterMailInProcess, AdministratorsMailHoldsTheTextTheHeadingAndTheFirst4095Characters) {
    SqDaemon* d = daemonObject();
    struct Case {
        std::string undelivered, kept;
    } cases[] = {
        {std::string(4095, 'x') + "yz", std::string(4095, 'x')},
        {std::string(4000, 'x') + std::string(1000, 'y'), std::string(4000, 'x') + std::string(95, 'y')},
        {"short %s %n", "short %s %n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        unlink(mail.c_str());
        d->sendLocalMailAdmin("beta", "u", "h", "Why: 5%s.\n", c.undelivered);
        EXPECT_EQ(mails(), "ARGS: -oi -- root adm2 adm3\nTo: root, adm2, adm3\n"
                           "Subject: An error occurred while trying to contact cluster beta.\n\n"
                           "Why: 5%s.\n\nOriginal message:\n" +
                               (c.kept.empty() ? "" : c.kept + "\n") + "--END--\n")
            << c.undelivered.size();
    }
}

// A job of another cluster whose output files cannot go home, no scheduler daemon of its
// cluster being known here: its user is told at the submitting host, by the name the user
// has there, not by the name the user mapping gave them here.
TEST_F(ClusterMailInProcess, OutputsThatCannotGoHomeAreReportedToTheUserByTheirNameAtTheSubmittingHost) {
    SqDaemon* d = daemonObject();
    auto* job = dynamic_cast<SqJob*>(makeJob(7, "mapped", 1, "g1"));
    ASSERT_NE(job, nullptr);
    auto* ci = new ClusterInfo;
    ci->submittingCluster = "gamma";
    ci->submittingUser = "erin";
    job->clusterInfo(ci);
    job->clusterOutputFiles = {{string("/home/erin/out"), string("/scratch/out")}};
    auto* sj = new ScheddJob(job);
    sj->get_ref("test");
    unlink(mail.c_str());
    EXPECT_EQ(sq::clusterOutputFilesAtEnd(*d, sj), sqcompletion::OutputsAtEnd::EndNow);
    std::string got = mails();
    EXPECT_EQ(got.rfind("ARGS: -oi -- erin@g1\nTo: erin@g1\nSubject: g1.7\n\n", 0), 0u) << got;
    EXPECT_NE(got.find("because a machine could not be found to send the CopyOutput transaction to in cluster gamma."),
              std::string::npos)
        << got;
    sj->rel_ref("test");
    job->rel_ref("test");
}
