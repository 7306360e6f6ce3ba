// The scheduler daemon of cluster alpha, a gateway of its cluster, with keys made by
// bvr_cluster_auth: its multicluster answer (141) to machines of alpha and over TLS to
// beta's gateway, the ways in it refuses, and the start without its key (logged, mailed,
// multicluster off) and the reconfiguration once the key is back.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "daemon/SocketUtil.h"
#include "schedd/tests/SqRoadSupport.h"
#include "schedd/tests/SqTestSupport.h"
#include "tests/support/ClusterKeys.h"
#include "tests/support/FakePeer.h"
#include "tests/support/Munged.h"
#include "tests/support/Skip.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/MClusterMessages.h"
#include "wire/RequestCredential.h"
#include "wire/SslFileDesc.h"
#include "wire/Transactions.h"

using namespace sqtest;
using brev::wire::MClusterAnswer;

namespace {
// Beta's gateway and central manager, an address of beta's network that is no gateway, and
// gamma's gateway (gamma is left out of alpha's answer).
const char* kB1 = "127.0.4.3";
const char* kBcm = "127.0.4.2";
const char* kBother = "127.0.4.9";
const char* kG1 = "127.0.5.3";
constexpr int kQuery = transNumber(Trans::QueryMClusterCmd);

// The answer as the asking side reads it: the count's record, then the records and, when
// `version` is set, the version line; false when any part is missing. `rest` is set when
// something more than that stands in the second record.
bool readAnswer(BvStream& s, bool version, MClusterAnswer& a, bool& rest) {
    int count = -1;
    if (!MClusterAnswer::routeCount(s, count) || !s.skiprecord()) return false;
    a.withVersion = version;
    if (!a.decodeRecords(s, count)) return false;
    string more;
    rest = s.route(more) != 0;
    return true;
}

std::string names(const MClusterAnswer& a) {
    std::string n;
    for (const auto& r : a.clusters) n += std::string(r.name.c_str()) + " ";
    return n;
}

// A 141 over TLS from `source`: with `sec`'s certificate, or with none when `sec` is null.
// True when the answer was read.
bool queryOverTls(SslSecurity* sec, const char* source, int port, MClusterAnswer& a, bool& rest) {
    int fd = brev::connectInetFd("127.0.0.1", port, false, 5, source);
    if (fd < 0) return false;
    if (!sec) {
        SSL_CTX* bare = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(bare, TLS1_3_VERSION);
        SSL* ssl = SSL_new(bare);
        SSL_set_fd(ssl, fd);
        // TLS 1.3: the server's refusal of the missing certificate shows on the first read.
        unsigned char b[4];
        int got = SSL_connect(ssl) == 1 ? SSL_read(ssl, b, sizeof b) : -1;
        SSL_free(ssl);
        SSL_CTX_free(bare);
        ::close(fd);
        return got > 0;
    }
    auto* t = new SslFileDesc(fd);
    std::unique_ptr<FileDesc> conn(t);
    std::string error;
    if (sec->startClient(*t, std::string("test:") + source, "alpha", 5, error) != 0) return false;
    conn->setReadTimeout(10);
    BvStream s(conn.get(), false);
    s.encode();
    s.setRouteWord(routeWord(2, 2, kQuery));
    if (!s.routeHeader() || !s.endofrecord(TRUE)) return false;
    s.decode();
    return readAnswer(s, true, a, rest);
}

struct AlphaGateway : ::testing::Test {
    brevtest::TempDir dir;
    brevtest::Munged mb;  // beta's credential service
    brevtest::ClusterKeys alpha{dir.path(), "alpha"}, beta{dir.path(), "beta"};
    std::unique_ptr<CapturedMail> mail;
    std::unique_ptr<ScheddSetup> t;

    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        if (!mb.unavailable().empty() || brevtest::testMungeSocket().empty())
            BREV_SKIP_UNLESS_CI("no credential service");
        mail = std::make_unique<CapturedMail>(dir.path());
        std::vector<std::pair<std::string, std::string>> extra = alpha.settings();
        extra.insert(extra.end(), {{"MULTICLUSTER", "true"}, {"SCHEDD_SSL_PORT", "0"}, {"MAIL", mail->program},
                                   {"BREV_ADMIN", "root mcadmin"}});
        t = std::make_unique<ScheddSetup>(extra);
        t->cluster.appendText(std::string("\n[cluster alpha]\nINBOUND_HOSTS = localhost\nOUTBOUND_HOSTS = localhost\n") +
                              "[cluster beta]\nCENTRAL_MANAGER_LIST = bcm\nINBOUND_HOSTS = b1\nOUTBOUND_HOSTS = b1\n"
                              "ADDRESSES = b1=" + kB1 + " bcm=" + kBcm + "\n"
                              "[cluster gamma]\nINBOUND_HOSTS = g1\nADDRESSES = g1=" + kG1 + "\nHIDDEN = true\n");
        t->cluster.write();
        ASSERT_EQ(alpha.make(t->cluster.masterFile(), "localhost"), "");
        // Beta's own configuration, only for its keys.
        std::string bdir = dir.file("beta");
        mkdir(bdir.c_str(), 0755);
        std::ofstream(bdir + "/Brev.cfg") << "BrevConfig = " << bdir << "/config\n";
        std::ofstream(bdir + "/config") << "MULTICLUSTER = true\nCLUSTER_NAME = beta\nMUNGE_SOCKET = " << mb.socket()
                                        << "\nCLUSTER_KEY_FILE = " << beta.key << "\nCLUSTER_CERT_FILE = " << beta.cert
                                        << "\nCLUSTER_AUTHORIZED_KEYS = " << beta.authorized
                                        << "\n[machine b1]\nADDRESS = " << kB1
                                        << "\n[cluster beta]\nINBOUND_HOSTS = b1\n[cluster alpha]\nINBOUND_HOSTS = "
                                           "localhost\n";
        ASSERT_EQ(beta.make(bdir + "/Brev.cfg", "b1"), "");
        alpha.authorize(beta);
        beta.authorize(alpha);
        // This process asks as a daemon of alpha.
        brev::setCredentialSocket(brevtest::testMungeSocket());
    }
    // Starts alpha's daemon; the port of its TLS listener (0 when it has none).
    int start(bool withListener) {
        if (!t->start() || !t->started()) {
            ADD_FAILURE() << t->logText();
            return 0;
        }
        return withListener ? sslPort(1) : 0;
    }
    // The port of the n-th "listening for other clusters" line of the log.
    int sslPort(int n) {
        const std::string key = "listening for other clusters on port ";
        int port = 0;
        brevtest::waitUntil([&] {
            std::string l = t->logText();
            size_t p = std::string::npos;
            for (int i = 0; i < n; ++i) {
                p = l.find(key, p == std::string::npos ? 0 : p + 1);
                if (p == std::string::npos) return false;
            }
            port = atoi(l.c_str() + p + key.size());
            return port > 0;
        });
        return port;
    }
    // A 141 from a machine of alpha, as a daemon with alpha's credential.
    bool queryFromAlpha(bool version, MClusterAnswer& a, bool& rest) {
        return sendFrom(kExec1, t->port, 2, kQuery, [](BvStream&) { return true; },
                        [&](BvStream& s) { return readAnswer(s, version, a, rest); });
    }
};

TEST_F(AlphaGateway, AnswersItsRecordFirstThenTheListedClustersAndTheVersionLineOnlyAbove131) {
    int sslPort = start(true);
    ASSERT_GT(sslPort, 0) << t->logText();
    struct Case {
        const char* what;
        int version;  // the asking machine's protocol version
        bool line;
    } cases[] = {{"a peer of this release", 203, true}, {"a peer of version 132", 132, true},
                 {"a peer of version 131", 131, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        brevtest::ClientVersion v(c.version);
        MClusterAnswer a;
        bool rest = true;
        ASSERT_TRUE(queryFromAlpha(c.line, a, rest)) << t->logText();
        // Gamma is left out, and the count says so.
        EXPECT_EQ(names(a), "alpha beta ");
        ASSERT_EQ(a.clusters.size(), 2u);
        EXPECT_EQ(a.clusters[0].inboundHosts.size(), 1u);
        EXPECT_EQ(std::string(a.clusters[1].centralManagers.at(0).c_str()), "bcm");
        EXPECT_EQ(std::string(a.version.c_str()), c.line ? "4.1.0.7  brev-0  2010/07/31  RHEL  5.0  203\n" : "");
        EXPECT_FALSE(rest) << "more than the answer in its record";
    }
    // Beta's gateway with beta's certificate is answered over TLS.
    SslSecurity betaSec;
    std::string error;
    ASSERT_EQ(betaSec.initializeSsl(beta.key, beta.cert, beta.authorized, error), 0) << error;
    MClusterAnswer a;
    bool rest = true;
    ASSERT_TRUE(queryOverTls(&betaSec, kB1, sslPort, a, rest)) << t->logText();
    EXPECT_EQ(names(a), "alpha beta ");
    EXPECT_FALSE(rest);
    EXPECT_EQ(t->logText().find("PRIVATE KEY"), std::string::npos);
}

TEST_F(AlphaGateway, RefusesBetaWithoutItsCertificateNoGatewayPlainConnectionsFromBetaAndUsers) {
    int sslPort = start(true);
    ASSERT_GT(sslPort, 0) << t->logText();
    SslSecurity betaSec;
    std::string error;
    ASSERT_EQ(betaSec.initializeSsl(beta.key, beta.cert, beta.authorized, error), 0) << error;
    struct Case {
        const char* what;
        SslSecurity* sec;
        const char* source;
        const char* logged;
    } cases[] = {
        {"beta's gateway without a certificate", nullptr, kB1, "refused: TLS handshake failed"},
        {"beta's certificate from no gateway", &betaSec, kBother, "refused: not a gateway of another cluster"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t before = t->logText().size();
        MClusterAnswer a;
        bool rest = false;
        EXPECT_FALSE(queryOverTls(c.sec, c.source, sslPort, a, rest));
        EXPECT_TRUE(brevtest::waitUntil([&] { return t->logText().find(c.logged, before) != std::string::npos; }))
            << t->logText().substr(before);
    }
    // A user of alpha's machines is no daemon: the whole configuration is not a user's to read.
    {
        size_t before = t->logText().size();
        MClusterAnswer a;
        bool rest = false, answered = true;
        ASSERT_TRUE(brevtest::runAsUser("nobody", [&] { answered = queryFromAlpha(true, a, rest); }));
        EXPECT_FALSE(answered);
        EXPECT_TRUE(brevtest::waitUntil([&] {
            return t->logText().find("Transaction 141 (QueryMClusterCmd) from 127.0.0.4 refused: only a daemon of this "
                                     "cluster or a gateway of another cluster over TLS may send it", before) !=
                   std::string::npos;
        })) << t->logText().substr(before);
    }
    // Beta's gateway on the plain port, with beta's or with alpha's credential.
    for (const std::string& munge : {mb.socket(), brevtest::testMungeSocket()}) {
        size_t before = t->logText().size();
        brev::setCredentialSocket(munge);
        MClusterAnswer a;
        bool rest = false;
        EXPECT_FALSE(sendFrom(kB1, t->port, 2, kQuery, [](BvStream&) { return true; },
                              [&](BvStream& s) { return readAnswer(s, true, a, rest); }, 10));
        brev::setCredentialSocket(brevtest::testMungeSocket());
        EXPECT_TRUE(brevtest::waitUntil([&] {
            return t->logText().find("a gateway of cluster beta, which must connect over TLS", before) != std::string::npos;
        })) << t->logText().substr(before);
    }
}

TEST_F(AlphaGateway, WithoutItsKeyLogsMailsAndAnswersNoClustersUntilTheKeyIsBack) {
    std::string away = alpha.key + ".away";
    ASSERT_EQ(rename(alpha.key.c_str(), away.c_str()), 0);
    start(false);
    ASSERT_TRUE(t->logHas("virtual void SqDaemon::init_params(): Unable to initialize the SSL security environment. "
                          "Multi-cluster processing will be disabled.\n"));
    ASSERT_TRUE(mail->waitFor("Multicluster processing will be disabled on the machine.")) << mail->text();
    std::string m = mail->text();
    EXPECT_NE(m.find("ARGS -oi -- root mcadmin\n"), std::string::npos) << m;
    // The subject's line break stays out of the header.
    EXPECT_NE(m.find("Subject: Brevane Problem\n"), std::string::npos) << m;
    EXPECT_NE(m.find("Brevane is unable to initialize the SSL security environment on machine localhost.\n"
                     "Multicluster processing will be disabled on the machine.\n\n"),
              std::string::npos)
        << m;
    // The log's tail follows, with the failure it reports.
    EXPECT_NE(m.find("Unable to initialize the SSL security environment. Multi-cluster processing will be disabled."),
              std::string::npos)
        << m;
    EXPECT_EQ(t->logText().find("listening for other clusters"), std::string::npos);
    MClusterAnswer a;
    bool rest = true;
    ASSERT_TRUE(queryFromAlpha(true, a, rest)) << t->logText();
    EXPECT_TRUE(a.clusters.empty());
    EXPECT_FALSE(rest) << "an answer of no clusters has an empty second record";

    // The key is back: a reconfiguration sets TLS up and opens the listener.
    ASSERT_EQ(rename(away.c_str(), alpha.key.c_str()), 0);
    kill(t->schedd().pid(), SIGHUP);
    ASSERT_GT(sslPort(1), 0) << t->logText();
    ASSERT_TRUE(queryFromAlpha(true, a, rest)) << t->logText();
    EXPECT_EQ(names(a), "alpha beta ");
    EXPECT_EQ(t->logText().find("PRIVATE KEY"), std::string::npos);
}
}  // namespace
