// Two clusters, alpha and beta, each with its own configuration, credential service and
// keys made by bvr_cluster_auth: a daemon of alpha (a gateway, in a process of its own)
// serves requests of beta's gateway over TLS, and refuses every other way in from beta.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>

#include "EchoTransaction.h"
#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/BvError.h"
#include "daemon/BvNetProcess.h"
#include "daemon/ClusterAuth.h"
#include "daemon/ClusterContact.h"
#include "daemon/MachineQueue.h"
#include "daemon/SocketUtil.h"
#include "model/Machine.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Munged.h"
#include "tests/support/Skip.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRole.h"
#include "tests/support/Wait.h"
#include "thread/Thread.h"
#include "wire/BvStream.h"
#include "wire/RequestCredential.h"
#include "wire/SslFileDesc.h"
#include "wire/Transactions.h"

using namespace brevtest;
using namespace nettest;

namespace {
// The numbers the test daemon serves: one for this cluster's daemons, one for the gateways
// of other clusters.
constexpr int kClusterEcho = 40;
constexpr int kGatewayEcho = 47;

// The addresses: alpha's gateway a1, beta's gateway b1 and central manager bcm, gamma's
// gateway g1, and an address of beta's network that is no gateway.
const char* kA1 = "127.0.3.3";
const char* kAcm = "127.0.3.2";
const char* kB1 = "127.0.4.3";
const char* kBcm = "127.0.4.2";
const char* kBother = "127.0.4.9";
const char* kG1 = "127.0.5.3";

// Holds a gateway's answer while the file "<BREV_HELPER_DIR>/hold" is there (a gateway that
// answers late), logging "TEST: the <what> answer is held".
void holdAnswer(const char* what) {
    const std::string hold = std::string(getenv("BREV_HELPER_DIR")) + "/hold";
    if (access(hold.c_str(), F_OK) == 0) dprintfx(D_ALWAYS, "TEST: the %s answer is held\n", what);
    while (access(hold.c_str(), F_OK) == 0) usleep(10000);
}

// A gateway request: the answer is the number plus one; the handler logs the cluster the
// listener found.
class GatewayEchoIn : public InboundTransAction {
public:
    GatewayEchoIn(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        dprintfx(D_ALWAYS, "TEST: gateway request of cluster %s from %s\n", brev::requestCluster().c_str(),
                 peer ? peer->name().c_str() : "?");
        stream.decode();
        int v = 0;
        if (!stream.route(v)) {
            status = 0;
            return;
        }
        holdAnswer("echo's");
        int a = v + 1;
        stream.encode();
        status = stream.route(a) && stream.endofrecord(TRUE);
    }
};
class ClusterEchoIn : public InboundTransAction {
public:
    ClusterEchoIn(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override { status = echoAnswer(stream); }
};

// The contact request, answered late while the hold file is there.
class HeldContactIn : public RemoteCMContactIn {
public:
    HeldContactIn(BvStream& s, Machine* m) : RemoteCMContactIn(s, m) {}
    void do_command() override {
        holdAnswer("contact's");
        RemoteCMContactIn::do_command();
    }
};

// Alpha's gateway daemon: its configuration (BREV_CFG, BREV_HOSTNAME), its TLS environment,
// a plain and a TLS listener on its address (the TLS one on BREV_HELPER_SSL_PORT), and a TLS
// listener on alpha's central manager's address (BREV_HELPER_CM_PORT) that serves the same;
// it writes "<dir>/ports" once all are open. It answers the central manager's contact
// (226) with acm.
class GatewayServer : public BvNetProcess {
public:
    GatewayServer() : BvNetProcess(1) {}
    int initialize(int argc, char** argv) override {
        BvNetProcess::initialize(argc, argv);
        commands().add(kClusterEcho, "ClusterEcho", CommandDriver<ClusterEchoIn>::run);
        commands().add(kGatewayEcho, "GatewayEcho", CommandDriver<GatewayEchoIn>::run);
        commands()[kGatewayEcho].who = Sender::RemoteGateway;
        commands().add(transNumber(Trans::RemoteCMContact), "RemoteCMContact", CommandDriver<HeldContactIn>::run);
        commands()[transNumber(Trans::RemoteCMContact)].who = Sender::RemoteGateway;
        return 0;
    }
    void config() override {
        string err;
        if (BvConfig::readConfiguration(err) != 0) dprintfx(D_ALWAYS, "TEST: configuration: %s\n", err.c_str());
        initMulticlusterSsl("gatewayserver");
        cmChange(string("acm"));
    }
    void startThreads() override {
        dir_ = getenv("BREV_HELPER_DIR");
        tcp_.address = string(kA1);
        ssl_.address = string(kA1);
        cm_.address = string(kAcm);
        if (const char* p = getenv("BREV_HELPER_SSL_PORT")) ssl_.port = atoi(p);
        if (const char* p = getenv("BREV_HELPER_CM_PORT")) cm_.port = atoi(p);
        startStreamConnectionThread(&tcp_);
        for (InetListenInfo* li : {&ssl_, &cm_})
            if (startSslConnectionThread(li) != 0) {
                dprintfx(D_ALWAYS, "TEST: no TLS listener\n");
                ++opened_;
            }
    }
    void handleOpenReturn(int rc) override {
        if (rc != 0 || ++opened_ != 3) return;
        std::string tmp = dir_ + "/ports.tmp";
        std::ofstream(tmp) << tcp_.port << " " << ssl_.port << " " << cm_.port << "\n";
        rename(tmp.c_str(), (dir_ + "/ports").c_str());
    }

private:
    std::string dir_;
    InetListenInfo tcp_, ssl_, cm_;
    std::atomic<int> opened_{0};
};

// One cluster's files: configuration, keys and the authorized-keys directory.
struct ClusterFiles {
    std::string name, dir, config, key, cert, authorized;
    ClusterFiles(const TempDir& t, const std::string& n) : name(n) {
        dir = t.file(n);
        mkdir(dir.c_str(), 0755);
        config = dir + "/config";
        key = dir + "/cluster_key.pem";
        cert = dir + "/cluster_cert.pem";
        authorized = dir + "/authorized_keys";
    }
    void write(const std::string& body, const std::string& munge) const {
        std::ofstream(dir + "/Brev.cfg") << "BrevConfig = " << config << "\n";
        std::ofstream(config) << "MULTICLUSTER = true\nCLUSTER_NAME = " << name << "\n"
                              << "MUNGE_SOCKET = " << munge << "\n"
                              << "CLUSTER_KEY_FILE = " << key << "\nCLUSTER_CERT_FILE = " << cert << "\n"
                              << "CLUSTER_AUTHORIZED_KEYS = " << authorized << "\n"
                              << body;
    }
    // Reads the configuration as this process's and makes the keys with bvr_cluster_auth.
    void makeKeys(const char* host) const {
        setenv("BREV_CFG", (dir + "/Brev.cfg").c_str(), 1);
        setenv("BREV_HOSTNAME", host, 1);
        string err;
        ASSERT_EQ(BvConfig::readConfiguration(err), 0) << err.c_str();
        int op = BVR_CLUSTER_AUTH_CREATE;
        void* request[2] = {&op, nullptr};
        BvError* e = nullptr;
        int rc = bvr_cluster_auth(410, request, &e);
        std::string why = e ? e->explain().str() : "";
        delete e;
        ASSERT_EQ(rc, 0) << why;
    }
    // Another cluster's certificate becomes one this cluster accepts.
    void authorize(const ClusterFiles& other) const {
        std::ifstream in(other.cert);
        std::ofstream(authorized + "/" + other.name + ".pem") << in.rdbuf();
    }
};

// The configurations: alpha knows beta and gamma; beta knows alpha, its central manager and
// the ports of alpha's TLS listeners.
void writeClusters(const ClusterFiles& a, const ClusterFiles& b, const ClusterFiles& g, const Munged& mb, int sslPort,
                   int cmPort) {
    a.write(std::string("CENTRAL_MANAGER_LIST = acm\n[machine acm]\nADDRESS = ") + kAcm + "\n[machine a1]\nADDRESS = " +
                kA1 + "\n[cluster alpha]\nINBOUND_HOSTS = a1\nOUTBOUND_HOSTS = a1\n"
                "[cluster beta]\nCENTRAL_MANAGER_LIST = bcm\nINBOUND_HOSTS = b1\nOUTBOUND_HOSTS = b1\n"
                "ADDRESSES = b1=" + kB1 + " bcm=" + kBcm + "\n"
                "[cluster gamma]\nINBOUND_HOSTS = g1\nADDRESSES = g1=" + kG1 + "\n",
            testMungeSocket());
    b.write(std::string("[machine b1]\nADDRESS = ") + kB1 + "\n[cluster beta]\nINBOUND_HOSTS = b1\nOUTBOUND_HOSTS = b1\n"
                "[cluster alpha]\nCENTRAL_MANAGER_LIST = acm\nINBOUND_HOSTS = a1\nADDRESSES = a1=" + kA1 +
                " acm=" + kAcm + "\nSCHEDD_SSL_PORT = " + std::to_string(sslPort) +
                "\nNEGOTIATOR_SSL_PORT = " + std::to_string(cmPort) + "\n",
            mb.socket());
    g.write(std::string("[machine g1]\nADDRESS = ") + kG1 + "\n[cluster gamma]\nINBOUND_HOSTS = g1\n"
                "[cluster alpha]\nINBOUND_HOSTS = a1\nADDRESSES = a1=" + kA1 + "\n",
            mb.socket());
}

// How a test client reaches alpha's gateway.
enum class Way { Tls, TlsNoCertificate, Plain };

// One request of `number` from `source`; the answer, or -1 when the connection was refused.
int request(Way way, SslSecurity* sec, const char* source, int port, int number) {
    int fd = brev::connectInetFd(kA1, port, false, 5, source);
    if (fd < 0) return -2;
    std::unique_ptr<FileDesc> conn;
    SSL_CTX* bare = nullptr;
    if (way == Way::Tls) {
        auto* t = new SslFileDesc(fd);
        conn.reset(t);
        std::string error;
        if (sec->startClient(*t, std::string("test:") + source, "alpha", 5, error) != 0) return -1;
    } else if (way == Way::TlsNoCertificate) {
        // A TLS client without a certificate of its own.
        bare = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(bare, TLS1_3_VERSION);
        SSL* ssl = SSL_new(bare);
        SSL_set_fd(ssl, fd);
        int r = SSL_connect(ssl);
        // TLS 1.3: the server's refusal of the missing certificate shows on the first read.
        unsigned char hdr[4] = {0, 0, 0, 0};
        int got = r == 1 ? SSL_read(ssl, hdr, sizeof hdr) : -1;
        SSL_free(ssl);
        SSL_CTX_free(bare);
        ::close(fd);
        return got > 0 ? 0 : -1;
    } else {
        conn.reset(new FileDesc(fd));
    }
    conn->setReadTimeout(10);
    BvStream s(conn.get(), false);
    s.encode();
    s.setRouteWord(routeWord(2, 2, number));
    int v = 7;
    if (!s.routeHeader() || !s.route(v) || !s.endofrecord(TRUE)) return -1;
    s.decode();
    int ack = -1;
    if (!s.route(ack)) return -1;
    s.skiprecord();
    return ack;
}

struct TwoClusters : ::testing::Test {
    TempDir dir;
    Munged mb;  // beta's (and gamma's) credential service; alpha's is the test's own
    ClusterFiles a{dir, "alpha"}, b{dir, "beta"}, g{dir, "gamma"};
    std::unique_ptr<RoleProcess> server;
    int plainPort = 0, sslPort = 0, cmPort = 0;

    void SetUp() override {
        // A refused request's peer has closed: the write fails instead of ending the test.
        signal(SIGPIPE, SIG_IGN);
        if (!mb.unavailable().empty() || testMungeSocket().empty()) BREV_SKIP_UNLESS_CI("no credential service");
        writeClusters(a, b, g, mb, 0, 0);
        ASSERT_NO_FATAL_FAILURE(g.makeKeys("g1"));
        ASSERT_NO_FATAL_FAILURE(a.makeKeys("a1"));
        ASSERT_NO_FATAL_FAILURE(b.makeKeys("b1"));
        a.authorize(b);  // gamma's certificate is not alpha's to accept
        b.authorize(a);
        g.authorize(a);
        ASSERT_NO_FATAL_FAILURE(startServer());
        // Beta knows the ports of alpha's TLS listeners.
        writeClusters(a, b, g, mb, sslPort, cmPort);
    }
    // Alpha's gateway; started again, on the ports it had.
    void startServer() {
        unlink(dir.file("ports").c_str());
        server = std::make_unique<RoleProcess>(
            "gatewayserver", dir.file("server.log"),
            std::vector<std::string>{"BREV_HELPER_DIR=" + dir.path(), "BREV_CFG=" + a.dir + "/Brev.cfg",
                                     "BREV_HOSTNAME=a1", "BREV_HELPER_SSL_PORT=" + std::to_string(sslPort),
                                     "BREV_HELPER_CM_PORT=" + std::to_string(cmPort)});
        ASSERT_TRUE(waitUntil([&] { return !readFile(dir.file("ports")).empty(); })) << readFile(dir.file("server.log"));
        sscanf(readFile(dir.file("ports")).c_str(), "%d %d %d", &plainPort, &sslPort, &cmPort);
    }
    std::string log() { return readFile(dir.file("server.log")); }
    // This process as a machine of a cluster (its configuration and credential service).
    void become(const ClusterFiles& c, const char* host, const std::string& munge) {
        setenv("BREV_CFG", (c.dir + "/Brev.cfg").c_str(), 1);
        setenv("BREV_HOSTNAME", host, 1);
        string err;
        ASSERT_EQ(BvConfig::readConfiguration(err), 0) << err.c_str();
        brev::setCredentialSocket(munge);
    }
    void TearDown() override { brev::setCredentialSocket(testMungeSocket()); }
};

TEST_F(TwoClusters, KeysAreMadeOnceWithAPrivateKeyOfMode0600) {
    struct stat st;
    ASSERT_EQ(stat(a.key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(a.authorized.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // A second run keeps the keys the other clusters know.
    std::string before = readFile(a.cert);
    std::string error;
    EXPECT_NE(brev::makeClusterKeys("alpha", a.key, a.cert, a.authorized, error), 0);
    EXPECT_NE(error.find("exists already"), std::string::npos) << error;
    EXPECT_EQ(readFile(a.cert), before);
    // The server logs no key material.
    EXPECT_EQ(log().find("PRIVATE KEY"), std::string::npos);
}

TEST_F(TwoClusters, OnlyBetasGatewayWithBetasCertificateOverTlsIsServed) {
    SslSecurity betaSec, gammaSec;
    std::string error;
    ASSERT_EQ(betaSec.initializeSsl(b.key, b.cert, b.authorized, error), 0) << error;
    ASSERT_EQ(gammaSec.initializeSsl(g.key, g.cert, g.authorized, error), 0) << error;
    struct Case {
        const char* what;
        Way way;
        SslSecurity* sec;
        const char* source;
        int number;
        std::string munge;  // the credential of a plain request
        int answer;         // -1: refused
        const char* logged;
    } cases[] = {
        {"beta's gateway with beta's certificate", Way::Tls, &betaSec, kB1, kGatewayEcho, "", 8,
         "TEST: gateway request of cluster beta from b1"},
        {"beta's central manager with beta's certificate", Way::Tls, &betaSec, kBcm, kGatewayEcho, "", 8,
         "TEST: gateway request of cluster beta from bcm"},
        {"beta's gateway without a certificate", Way::TlsNoCertificate, nullptr, kB1, kGatewayEcho, "", -1,
         "refused: TLS handshake failed"},
        {"a certificate not among the authorized keys", Way::Tls, &gammaSec, kG1, kGatewayEcho, "", -1,
         "(g1 of cluster gamma) on port"},
        {"beta's certificate from gamma's gateway", Way::Tls, &betaSec, kG1, kGatewayEcho, "", -1,
         "its certificate is that of cluster beta, but the address is g1 of cluster gamma"},
        {"beta's certificate from no gateway of beta", Way::Tls, &betaSec, kBother, kGatewayEcho, "", -1,
         "refused: not a gateway of another cluster"},
        {"a gateway rule asked over TLS for a cluster's row", Way::Tls, &betaSec, kB1, kClusterEcho, "", -1,
         "only a daemon of this cluster may send it"},
        {"plain from beta's gateway with alpha's credential", Way::Plain, nullptr, kB1, kGatewayEcho,
         testMungeSocket(), -1, "a gateway of cluster beta, which must connect over TLS"},
        // A machine of beta that holds alpha's credential key is still no machine of alpha.
        {"plain from beta's gateway with alpha's credential for a cluster's row", Way::Plain, nullptr, kB1,
         kClusterEcho, testMungeSocket(), -1, "a gateway of cluster beta, which must connect over TLS"},
        {"plain from beta's gateway with beta's credential", Way::Plain, nullptr, kB1, kClusterEcho, mb.socket(), -1,
         "a gateway of cluster beta, which must connect over TLS"},
        {"plain from alpha's machine for the gateway row", Way::Plain, nullptr, kA1, kGatewayEcho, testMungeSocket(),
         -1, "only a gateway of another cluster over TLS may send it"},
        {"plain from alpha's machine with beta's credential", Way::Plain, nullptr, kA1, kClusterEcho, mb.socket(), -1,
         "refused:"},
        {"plain from alpha's machine with alpha's credential", Way::Plain, nullptr, kA1, kClusterEcho,
         testMungeSocket(), 8, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.munge.empty()) brev::setCredentialSocket(c.munge);
        size_t before = log().size();
        int got = request(c.way, c.sec, c.source, c.way == Way::Plain ? plainPort : sslPort, c.number);
        EXPECT_EQ(got < 0 ? -1 : got, c.answer);
        if (c.logged) {
            EXPECT_TRUE(waitUntil([&] { return log().find(c.logged, before) != std::string::npos; })) << log().substr(before);
        }
    }
}

// Beta's daemon as the queues send: one connection per batch, closed by the end-of-batch
// marker, whose TLS shutdown keeps the session for the next connection.
struct BetaProcess : BvNetProcess {
    BetaProcess() : BvNetProcess(1) {}
};

TEST_F(TwoClusters, QueueBatchesToAnotherClusterResumeTheirTlsSession) {
    ASSERT_NO_FATAL_FAILURE(become(b, "b1", mb.socket()));
    auto beta = std::make_unique<BetaProcess>();
    ASSERT_EQ(beta->initMulticlusterSsl("beta"), 0);
    ASSERT_TRUE(beta->sslSecurity());
    for (int i = 0; i < 3; ++i) {
        auto r = std::make_shared<EchoResult>();
        ASSERT_EQ(beta->queueToCluster("alpha", "a1", sslPort, new EchoOut(10 + i, r, 1, kGatewayEcho)), 1);
        ASSERT_TRUE(r->waitDestroyed()) << log();
        EXPECT_EQ(r->ack, 11 + i) << log();
        // The batch is over (and its connection closed) before the next one is queued.
        MachineQueue* q = beta->clusterQueue("a1", sslPort);
        ASSERT_TRUE(q);
        ASSERT_EQ(q->waitIdle(20000), 1);
    }
    std::string l = log();
    EXPECT_NE(l.find("TEST: gateway request of cluster beta from b1"), std::string::npos) << l;
    // The first connection made the session; the next ones resumed it.
    size_t resumed = 0;
    for (size_t p = 0; (p = l.find(", session resumed", p)) != std::string::npos; ++p) ++resumed;
    EXPECT_EQ(resumed, 2u) << l;
    // A destination of a cluster that is not configured is refused at once.
    auto r = std::make_shared<EchoResult>();
    EXPECT_EQ(beta->queueToCluster("delta", "d1", sslPort, new EchoOut(1, r)), 0);
    EXPECT_TRUE(r->waitDestroyed());
}

// Beta's scheduler daemon as far as the other clusters go: its hooks mark a cluster down and
// up, as the scheduler daemon's do.
struct BetaSchedd : BvNetProcess {
    BetaSchedd() : BvNetProcess(1) {}
    int transactionOrigin() override { return BV_SCHEDD; }
    void startClusterDownThread(BvMCluster* c) override { c->set_cluster_up(0); }
    void startClusterUpThread(BvMCluster* c) override { c->set_cluster_up(1); }
};

// While the other cluster's gateway has not answered, this daemon's other work goes on: no
// transaction to another cluster waits for its answer holding the daemon's thread control (the
// gateway may be waiting for this daemon, to take a job from it, before it answers), also one
// whose own rule takes the control.
TEST_F(TwoClusters, ATransactionToAnotherClusterAwaitsItsAnswerWithoutTheThreadControl) {
    ASSERT_NO_FATAL_FAILURE(become(b, "b1", mb.socket()));
    auto beta = std::make_unique<BetaSchedd>();
    ASSERT_EQ(beta->initMulticlusterSsl("beta"), 0);
    BvCluster* cfg = BvConfig::this_cluster;
    BvMCluster* alpha = cfg->getRemoteCluster("alpha");
    ASSERT_TRUE(alpha);
    auto controlIsFree = [] {
        bool gained = false;
        std::thread other([&] {
            gained = Thread::tryGainControl(3000) == 1;
            if (gained) Thread::loseControl();
        });
        other.join();
        return gained;
    };

    // The request for alpha's central manager.
    std::ofstream(dir.file("hold")) << "hold\n";
    EXPECT_EQ(cfg->requestRemoteCMContact(alpha), 1);
    ASSERT_TRUE(waitUntil([&] { return log().find("TEST: the contact's answer is held") != std::string::npos; }))
        << log();
    EXPECT_TRUE(controlIsFree());
    unlink(dir.file("hold").c_str());
    ASSERT_TRUE(waitUntil([&] { return alpha->flagIsSet(BvMCluster::CM_KNOWN) == 1; })) << log();
    EXPECT_EQ(alpha->cmContact(), "acm");

    // A transaction that takes the control by its own rule, to alpha's central manager.
    std::ofstream(dir.file("hold")) << "hold\n";
    auto r = std::make_shared<EchoResult>();
    ASSERT_EQ(alpha->queueCM(new EchoOut(50, r, 2, kGatewayEcho)), 1);
    ASSERT_TRUE(waitUntil([&] { return log().find("TEST: the echo's answer is held") != std::string::npos; }))
        << log();
    EXPECT_TRUE(controlIsFree());
    unlink(dir.file("hold").c_str());
    ASSERT_TRUE(r->waitDestroyed()) << log();
    EXPECT_EQ(r->ack, 51);
    alpha->rel_ref("test");
}

TEST_F(TwoClusters, ContactRequestLearnsTheCentralManagerAndSilentGatewaysMarkTheClusterDownThenUp) {
    ASSERT_NO_FATAL_FAILURE(become(b, "b1", mb.socket()));
    auto beta = std::make_unique<BetaSchedd>();
    ASSERT_EQ(beta->initMulticlusterSsl("beta"), 0);
    BvCluster* cfg = BvConfig::this_cluster;
    BvMCluster* local = cfg->getMCluster();
    BvMCluster* alpha = cfg->getRemoteCluster("alpha");
    ASSERT_TRUE(local && alpha);
    EXPECT_EQ(alpha->flags(), BvMCluster::CLUSTER_UP);

    // Asked of alpha's inbound scheduler daemon over TLS, answered with alpha's central manager.
    EXPECT_EQ(cfg->requestRemoteCMContact(alpha), 1);
    ASSERT_TRUE(waitUntil([&] { return alpha->flagIsSet(BvMCluster::CM_KNOWN) == 1; })) << log();
    EXPECT_EQ(alpha->cmContact(), "acm");
    EXPECT_TRUE(waitUntil([&] {
        return log().find("Cluster beta asks for this cluster's central manager: acm.") != std::string::npos;
    })) << log();
    // The central manager's queue goes to that contact over TLS.
    auto r = std::make_shared<EchoResult>();
    ASSERT_EQ(alpha->queueCM(new EchoOut(20, r, 2, kGatewayEcho)), 1);
    ASSERT_TRUE(r->waitDestroyed()) << log();
    EXPECT_EQ(r->ack, 21);
    ASSERT_TRUE(beta->clusterQueue("acm", cmPort));

    // Alpha's gateways stop. A transaction given up on one gateway while another answered last
    // leaves the cluster up; once the other gives up as well, alpha is down.
    server.reset();
    alpha->clearChangebits();
    auto lost = std::make_shared<EchoResult>();
    ASSERT_EQ(alpha->queueCM(new EchoOut(30, lost, 2, kGatewayEcho)), 1);
    ASSERT_TRUE(lost->waitDestroyed(30000));
    EXPECT_EQ(lost->ack, -1);
    EXPECT_EQ(alpha->flagIsSet(BvMCluster::CLUSTER_UP), 1);
    EXPECT_FALSE(alpha->isChanged(BvMCluster::kUpAttribute));
    EXPECT_EQ(local->requestRemoteCMContact(alpha), 1);
    ASSERT_TRUE(waitUntil([&] { return alpha->flagIsSet(BvMCluster::CLUSTER_UP) == 0; }, std::chrono::seconds(30)));
    EXPECT_TRUE(alpha->isChanged(BvMCluster::kUpAttribute));
    EXPECT_EQ(alpha->flagIsSet(BvMCluster::CM_KNOWN), 1);  // the contact known stays

    // Alpha answers again: up.
    ASSERT_NO_FATAL_FAILURE(startServer());
    alpha->clearChangebits();
    EXPECT_EQ(local->requestRemoteCMContact(alpha), 1);
    ASSERT_TRUE(waitUntil([&] { return alpha->flagIsSet(BvMCluster::CLUSTER_UP) == 1; })) << log();
    EXPECT_TRUE(alpha->isChanged(BvMCluster::kUpAttribute));

    // An answer is taken only when it names a central manager configured for that cluster.
    struct {
        const char* cluster;
        const char* cm;
        int taken;
    } answers[] = {{"alpha", "acm", 1}, {"alpha", "a1", 0}, {"alpha", "", 0}, {"alpha", "evil", 0}, {"delta", "acm", 0}};
    for (const auto& k : answers) {
        SCOPED_TRACE(std::string(k.cluster) + " " + k.cm);
        EXPECT_EQ(brev::takeCMContact(string(k.cluster), string(k.cm)), k.taken);
    }
    EXPECT_EQ(alpha->cmContact(), "acm");
    // Neither this cluster itself nor a cluster without inbound daemons is asked.
    EXPECT_EQ(local->requestRemoteCMContact(local), 0);
    alpha->rel_ref("test");
    local->rel_ref("test");
}

TEST_F(TwoClusters, MissingOrMismatchedKeysTurnMulticlusterOff) {
    // Alpha's key with beta's certificate, then a missing key: both fail to set up, and
    // multicluster processing goes off.
    struct {
        const char* what;
        std::function<void()> spoil;
        const char* reason;
    } cases[] = {
        {"mismatched", [&] { rename(b.cert.c_str(), (b.cert + ".beta").c_str()), link(a.cert.c_str(), b.cert.c_str()); },
         "does not match the certificate"},
        {"missing", [&] { unlink(b.key.c_str()); }, "cannot read"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        ASSERT_NO_FATAL_FAILURE(become(b, "b1", mb.socket()));
        auto beta = std::make_unique<BetaProcess>();
        LogCapture cap(D_ALWAYS);
        EXPECT_EQ(beta->initMulticlusterSsl("beta"), -1);
        EXPECT_TRUE(cap.has("beta: Unable to initialize the SSL security environment. Multi-cluster processing will be disabled.\n"));
        EXPECT_TRUE(cap.has(c.reason)) << cap.text();
        EXPECT_FALSE(cap.has("PRIVATE KEY"));
        EXPECT_EQ(beta->sslSecurity(), nullptr);
        EXPECT_EQ(BvConfig::this_cluster->multiclusterOn(), 0);
        auto r = std::make_shared<EchoResult>();
        EXPECT_EQ(beta->queueToCluster("alpha", "a1", sslPort, new EchoOut(1, r)), 0);
        EXPECT_TRUE(r->waitDestroyed());
    }
}
}  // namespace

BREV_TEST_ROLE_MAIN(gatewayserver) {
    dprintf_init("gatewayserver");
    dprintf_set_mask(D_ALWAYS | D_SECURITY | D_MUSTER);
    GatewayServer* s = new GatewayServer;
    char arg0[] = "gatewayserver";
    char* args[] = {arg0, nullptr};
    int rc = s->main(1, args);
    delete s;
    return rc;
}
