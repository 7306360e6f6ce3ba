// Commands for another cluster in the cluster that issues them: alpha's gateway a1 runs a
// real scheduler daemon; the command process (brev_remote_cmd) runs on alpha's machine a2;
// beta's inbound scheduler daemons are played by this process over TLS with beta's keys
// (each cluster its own keys and credential service).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pwd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "config/RemoteCmd.h"
#include "daemon/SocketUtil.h"
#include "schedd/tests/SqTestSupport.h"
#include "tests/support/ClusterKeys.h"
#include "tests/support/Munged.h"
#include "tests/support/Skip.h"
#include "tests/support/TestUsers.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/RequestCredential.h"
#include "wire/SslFileDesc.h"
#include "wire/Transactions.h"

using namespace sqtest;

namespace {

// Each machine of both clusters has a loopback address of its own, so one host can play them all
// and the source address of a connection says which machine it comes from.
const char* kA1 = "127.0.6.1";
const char* kA2 = "127.0.6.4";
const char* kB1 = "127.0.7.1";
const char* kB2 = "127.0.7.5";
const char* kB3 = "127.0.7.6";

// One cluster's configuration, keys and TLS port. The constructor only writes the configuration;
// making the keys, authorizing the other cluster and starting a daemon are left to the fixture.
struct Cluster {
    std::unique_ptr<ScheddSetup> t;
    std::unique_ptr<brevtest::ClusterKeys> keys;
    int sslPort = 0;
    Cluster(const std::string& n, const Layout& l, const std::string& munge, int ownSsl, const std::string& others) {
        // The setup comes first because the keys are kept in its cluster directory.
        t = std::make_unique<ScheddSetup>(l);
        keys = std::make_unique<brevtest::ClusterKeys>(t->cluster.dir(), n);
        sslPort = ownSsl;
        ScheddSetup& s = *t;
        s.cluster.set("MUNGE_SOCKET", munge);
        s.cluster.set("SCHEDD_DEBUG", "D_ALWAYS D_MUSTER");
        s.cluster.set("MULTICLUSTER", "true");
        s.cluster.set("SCHEDD_SSL_PORT", std::to_string(ownSsl));
        for (const auto& [k, v] : keys->settings()) s.cluster.set(k, v);
        // The cluster's own stanza names only its hosts. The stanzas of the other clusters come
        // ready made in `others` and are appended unchanged, so each must bring its own header and
        // line ends.
        s.cluster.appendText("[cluster " + n + "]\nINBOUND_HOSTS = " + l.own + "\nOUTBOUND_HOSTS = " + l.own + "\n" +
                             others);
        s.cluster.write();
    }
};

// One of beta's inbound scheduler daemons: accepts on its address and either hangs up at
// once (a dead host: each connection is one attempt) or takes the TLS handshake with beta's
// keys, reads the command parameters and acknowledges them with `ack`.
struct FakeInbound {
    // Stays -1 when the address could not be bound. No thread runs then, so a test must check it
    // before relying on the counts.
    int fd = -1;
    // Counted at accept, before any handshake, so an attempt that fails in TLS counts too.
    std::atomic<int> connections{0};
    std::atomic<bool> stop{false};
    std::thread th;
    std::mutex mu;
    std::vector<std::map<std::string, std::string>> got;  // what each request carried

    // A null `keys` chooses the dead host, and `ack` is then unused. The thread keeps the pointer
    // and reads the keys after the constructor has returned, so they must outlive this object; the
    // fixture's clusters do, being destroyed after a test's locals.
    FakeInbound(const char* address, int port, const brevtest::ClusterKeys* keys, int ack) {
        fd = brevtest::listenOn(address, port, nullptr, 16);
        if (fd < 0) return;
        th = std::thread([this, keys, ack] {
            std::unique_ptr<SslSecurity> sec;
            std::string error;
            if (keys) {
                sec = std::make_unique<SslSecurity>();
                if (sec->initializeSsl(keys->key, keys->cert, keys->authorized, error) != 0) return;
            }
            while (!stop) {
                // Blocks until a connection comes, so setting `stop` alone does not end the loop;
                // the destructor's shutdown makes this call fail and the thread return.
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
                BvStream s(conn.get(), false);
                // One connection may carry several requests. The loop leaves it when no further
                // header can be read or another transaction arrives, and only then is the next
                // connection accepted.
                for (;;) {
                    s.decode();
                    if (!s.routeHeader() || routeNumber(s.routeWord()) != transNumber(Trans::ScheddRemoteCmd)) break;
                    Element* e = nullptr;
                    std::map<std::string, std::string> m;
                    // When decoding fails or the element is of another type, `m` stays empty but
                    // is still recorded, so requests() counts the request and its fields read as
                    // empty strings.
                    if (Element::route_decode(s, e) && e)
                        if (auto* p = dynamic_cast<CmdParms*>(e)) {
                            m["user"] = p->user.str();
                            m["uid"] = std::to_string(p->uid);
                            m["code"] = std::to_string(p->commandCode);
                            m["sealed"] = std::to_string(p->words.count());
                            // The routing fields are entered only when the parameters carry a
                            // routing record.
                            if (RemoteCmdParms* r = p->remoteParms()) {
                                m["OrigClusterName"] = r->OrigClusterName.str();
                                m["OrigHostName"] = r->OrigHostName.str();
                                m["LocalOutboundSchedd"] = r->LocalOutboundSchedd.str();
                                m["SocketPort"] = std::to_string(r->SocketPort);
                                m["remoteCluster"] = r->remoteCluster.str();
                            }
                        }
                    if (e) disposeElement(e);
                    s.skiprecord();
                    {
                        // Recorded before the acknowledgement is sent: once the sender has acted
                        // on the acknowledgement, the request is already visible to the test,
                        // which may read it without waiting.
                        std::lock_guard<std::mutex> g(mu);
                        got.push_back(m);
                    }
                    s.encode();
                    // The captured `ack` is const inside the lambda, and route() takes a variable
                    // it could also read into, hence the copy.
                    int a = ack;
                    s.route(a);
                    s.endofrecord(TRUE);
                }
            }
        });
    }
    // The order matters: raise the flag, wake the blocked accept by shutting the socket down, then
    // join. Joining first would wait forever, and leaving out the join would destroy a running
    // std::thread, which terminates the program.
    ~FakeInbound() {
        stop = true;
        if (fd >= 0) {
            shutdown(fd, SHUT_RDWR);
            close(fd);
        }
        if (th.joinable()) th.join();
    }
    // Gives a copy made under the lock, as the thread may be appending. An index past the end
    // gives an empty map, so a missing request shows as failed comparisons and not as a crash.
    std::map<std::string, std::string> request(size_t i) {
        std::lock_guard<std::mutex> g(mu);
        return i < got.size() ? got[i] : std::map<std::string, std::string>{};
    }
    size_t requests() {
        std::lock_guard<std::mutex> g(mu);
        return got.size();
    }
};

// The command process: its output file and its answers.
struct StandIn {
    brevtest::Daemon d;
    std::string out;
    // The scheduler's port and the source address go before the caller's arguments. Together with
    // BREV_HOSTNAME they make the process act as a2, although it runs on the same host as
    // everything else.
    bool start(const ScheddSetup& a, const std::string& file, std::vector<std::string> args) {
        out = file;
        args.insert(args.begin(), {"--schedd", std::to_string(a.port), "--from", kA2});
        return d.start("brev_remote_cmd", args, {{"BREV_CFG", a.cluster.masterFile()}, {"BREV_HOSTNAME", "a2"}}, out);
    }
    std::string text() { return brevtest::readFile(out); }
    // Waits for the program's end; its exit code.
    int finish(int seconds = 120) {
        int st = d.waitExit(seconds);
        // An exit status is 0 to 255, so -1 cannot be mistaken for one; it stands for a process
        // that did not exit by itself, such as one ended by a signal.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    // The fields of answer n (1 = first).
    std::map<std::string, std::string> answer(int n) { return standInAnswer(text(), n); }
};

// Alpha uses the credential service of the test environment and beta the one started in `mb`,
// which is declared before the clusters so that it is destroyed after them.
struct RemoteCmd : ::testing::Test {
    brevtest::Munged mb;
    std::unique_ptr<Cluster> a, b;
    int pa = 0, pb = 0;
    int a2Port = 0;  // the scheduler daemon port of a2 (a fake holder of moved jobs)

    void SetUp() override {
        // Peers here hang up on purpose; writing to such a connection would otherwise kill the
        // whole test process.
        signal(SIGPIPE, SIG_IGN);
        if (!mb.unavailable().empty() || brevtest::testMungeSocket().empty())
            BREV_SKIP_UNLESS_CI("no credential service");
        pa = brevtest::freePort(kA1);
        // One port serves all of beta's inbound hosts, because alpha's stanza of beta has a single
        // SCHEDD_SSL_PORT. The fakes for b2 and b3 bind the same number on their own addresses.
        pb = brevtest::freePort(kB1);
        a2Port = brevtest::freePort(kA2);
    }
    // Alpha's stanza of beta names these inbound hosts (b1, b2, b3 at kB1, kB2, kB3).
    void start(const std::string& betaInbound = "b1") {
        std::string betaStanza = "[cluster beta]\nINBOUND_HOSTS = " + betaInbound +
                                 "\nOUTBOUND_HOSTS = b1\nSCHEDD_SSL_PORT = " + std::to_string(pb) +
                                 "\nADDRESSES = b1=" + kB1 +
                                 (betaInbound.find("b2") != std::string::npos ? std::string(" b2=") + kB2 : "") +
                                 (betaInbound.find("b3") != std::string::npos ? std::string(" b3=") + kB3 : "") + "\n";
        // Gamma is given outbound hosts only, which is what makes a command for it fail for want
        // of inbound hosts.
        a = std::make_unique<Cluster>("alpha", clusterLayout("a", "127.0.6", true), brevtest::testMungeSocket(), pa,
                                      betaStanza + "[cluster gamma]\nOUTBOUND_HOSTS = g1\nADDRESSES = g1=127.0.8.1\n");
        // No daemon of beta is started from this configuration; it is there so that beta's keys
        // can be made from its master file.
        b = std::make_unique<Cluster>("beta", clusterLayout("b", "127.0.7", false), mb.socket(), pb,
                                      "[cluster alpha]\nINBOUND_HOSTS = a1\nOUTBOUND_HOSTS = a1\nSCHEDD_SSL_PORT = " +
                                          std::to_string(pa) + "\nADDRESSES = a1=" + kA1 + "\n");
        // Added after the Cluster constructor has already written the files, so they are written
        // again, and before the daemon starts, so that it reads a2's port.
        a->t->cluster.addLines("a2", {"SCHEDD_STREAM_PORT = " + std::to_string(a2Port)});
        a->t->cluster.write();
        ASSERT_EQ(a->keys->make(a->t->cluster.masterFile(), "a1"), "");
        ASSERT_EQ(b->keys->make(b->t->cluster.masterFile(), "b1"), "");
        brev::setCredentialSocket(brevtest::testMungeSocket());
        // Both directions are needed: a1 is the TLS client when it passes a command on and the TLS
        // server when an answer comes back. This must precede the daemon's start and any fake that
        // loads beta's authorized keys.
        a->keys->authorize(*b->keys);
        b->keys->authorize(*a->keys);
        // A fatal assertion leaves only this function, not the test, which is why the tests call
        // start() inside ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(a->t->start());
        ASSERT_TRUE(a->t->started()) << a->t->logText();
        ASSERT_TRUE(a->t->logHas("TLS between clusters is set up for cluster alpha")) << a->t->logText();
    }
    // Runs the stand-in to its end; its output.
    std::string run(StandIn& s, const std::string& name, const std::vector<std::string>& args, int exitCode = 0) {
        // EXPECT and not ASSERT, since gtest's fatal assertions need a function returning void.
        // `name` becomes a file in alpha's directory, so each run within a test takes a different
        // one.
        EXPECT_TRUE(s.start(*a->t, a->t->cluster.dir() + "/" + name, args));
        EXPECT_EQ(s.finish(), exitCode) << s.text() << a->t->logText();
        return s.text();
    }
};

// Sends one element as RemoteReturn to alpha's gateway over TLS from beta's gateway: the
// acknowledgement, or -1 when refused.
int returnOverTls(const brevtest::ClusterKeys& beta, int port, Element& data) {
    SslSecurity sec;
    std::string error;
    // -2 means that this side could not set itself up or connect, which keeps it apart from -1. A
    // failed handshake, a failed send and a missing acknowledgement all give -1.
    if (sec.initializeSsl(beta.key, beta.cert, beta.authorized, error) != 0) return -2;
    // The connection leaves from b1's address, the one alpha's configuration gives for beta's
    // gateway.
    int fd = brev::connectInetFd(kA1, port, false, 5, kB1);
    if (fd < 0) return -2;
    auto conn = std::make_unique<SslFileDesc>(fd);
    if (sec.startClient(*conn, std::string("test:") + kB1, "alpha", 5, error) != 0) return -1;
    conn->setReadTimeout(20);
    BvStream s(conn.get(), false);
    s.encode();
    s.setRouteWord(routeWord(BV_SCHEDD, BV_SCHEDD, transNumber(Trans::RemoteReturnCmd)));
    if (!s.routeHeader() || !s.route(data) || !s.endofrecord(TRUE)) return -1;
    s.decode();
    int ack = -1;
    if (!s.route(ack)) return -1;
    return ack;
}

}  // namespace

TEST_F(RemoteCmd, CommandsForClustersWithoutInboundHostsAreAnsweredHere) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        const char* cluster;
        // The process prints a newline inside a message as a backslash and an n, hence the doubled
        // backslash here. The text for delta ends without a newline.
        const char* text;
    } cases[] = {
        {"gamma", "RemoteCmd: 2512-259 No inbound_hosts are configured for the remote cluster \"gamma\".\\n"},
        {"delta", "Cluster \"delta\" is not a cluster of this multicluster configuration."},
        {"alpha", "RemoteCmd: The command names this cluster (\"alpha\"), not another one.\\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cluster);
        StandIn s;
        std::string out = run(s, "out" + std::to_string(n++), {"--cluster", c.cluster, "--kind", "cancel", "--jobs", "b1.4"});
        // The command is acknowledged with 0 although it cannot be carried out; the failure
        // arrives separately as an answer with rc -2, and the process still exits with 0.
        EXPECT_NE(out.find("ACK 0\n"), std::string::npos) << out;
        auto m = s.answer(1);
        EXPECT_EQ(m["rc"], "-2") << out;
        EXPECT_EQ(m["cmd"], "-9");
        EXPECT_EQ(m["type"], "1");
        EXPECT_EQ(m["messages"], c.text);
        EXPECT_EQ(m["desthostname"], "a2");
    }
    // Parameters without a routing record have nowhere to be answered: refused in the
    // acknowledgement.
    StandIn s;
    std::string out = run(s, "norouting", {"--cluster", "beta", "--kind", "hold", "--no-routing"});
    EXPECT_NE(out.find("ACK -1\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("ANSWER"), std::string::npos) << out;
}

TEST_F(RemoteCmd, DeadInboundHostsAreTriedFourTimesEachInTurnThenAnsweredOnce) {
    ASSERT_NO_FATAL_FAILURE(start("b1 b2 b3"));
    // Without keys each host hangs up after accept, so its counter equals the attempts made on it:
    // 4 on each of 3 hosts, 12 in all.
    FakeInbound h1(kB1, pb, nullptr, 0), h2(kB2, pb, nullptr, 0), h3(kB3, pb, nullptr, 0);
    ASSERT_TRUE(h1.fd >= 0 && h2.fd >= 0 && h3.fd >= 0);
    StandIn s;
    // A second answer would be a fault: the stand-in listens a while after the first.
    std::string out = run(s, "dead", {"--cluster", "beta", "--kind", "hold", "--jobs", "b1.4", "--then-wait", "3"});
    EXPECT_EQ(h1.connections, 4);
    EXPECT_EQ(h2.connections, 4);
    EXPECT_EQ(h3.connections, 4);
    // The giving-up line is written once per host, while the command itself gets a single answer
    // after the last host.
    EXPECT_EQ(brevtest::countOf(a->t->logText(), "(MUSTER)RemoteCmdOutbound: Tried to send remote command to the "
                                                "remote inbound Schedd 4 times. Giving up."),
              3);
    EXPECT_EQ(s.answer(1)["messages"],
              "RemoteCmd: 2539-852 The local Schedd failed to connect to the remote inbound schedd in cluster beta.\\n")
        << out;
    EXPECT_EQ(s.answer(1)["rc"], "-2");
    EXPECT_EQ(brevtest::countOf(out, "ANSWER "), 1) << out;
}

TEST_F(RemoteCmd, RefusalByTheInboundHostIsAnsweredAtOnceAndTheRequestActsForTheCredentialsUser) {
    const std::string user = "brevrcu1";
    if (!brevtest::ensureUser(user)) BREV_SKIP_UNLESS_CI("cannot make a user");
    ASSERT_NO_FATAL_FAILURE(start("b1 b2"));
    // b1 refuses with 2 and b2 would accept with 0. That b2 sees no connection shows that a
    // refusal, unlike a failed connection, does not move on to the next host.
    FakeInbound h1(kB1, pb, b->keys.get(), 2), h2(kB2, pb, b->keys.get(), 0);
    ASSERT_TRUE(h1.fd >= 0 && h2.fd >= 0);
    StandIn s;
    // The process writes another user, another answer host and another origin cluster.
    std::string out = run(s, "ack2", {"--cluster", "beta", "--kind", "cancel", "--jobs", "b1.4", "--as-user", user,
                                      "--user", "root", "--orig-host", "b1", "--orig-cluster", "beta"});
    EXPECT_EQ(s.answer(1)["messages"],
              "RemoteCmd: 2512-258 Remote Schedd Brev_schedd is not configured as an inbound_hosts for this cluster.\\n")
        << out << a->t->logText();
    EXPECT_EQ(s.answer(1)["desthostname"], "a2");
    EXPECT_TRUE(a->t->logHas("(MUSTER) RemoteCmdOutbound: Received ack 2 indicating an error from the remote inbound Schedd."));
    ASSERT_EQ(h1.requests(), 1u);
    EXPECT_EQ(h2.connections, 0);
    auto r = h1.request(0);
    // The forged arguments must have no effect: the user is the credential's and not root, the
    // origin cluster is alpha and not beta, and the answer host is a2 and not b1.
    EXPECT_EQ(r["user"], user);
    EXPECT_EQ(r["uid"], std::to_string(getpwnam(user.c_str())->pw_uid));
    EXPECT_EQ(r["OrigClusterName"], "alpha");
    EXPECT_EQ(r["OrigHostName"], "a2");
    EXPECT_EQ(r["LocalOutboundSchedd"], "a1");
    EXPECT_EQ(r["remoteCluster"], "beta");
    EXPECT_EQ(r["code"], std::to_string(transNumber(Trans::ScheddRemoteCmd)));
}

TEST_F(RemoteCmd, AnswersComeOnlyFromOtherClustersGatewaysAndReachTheWaitingProcessWhole) {
    ASSERT_NO_FATAL_FAILURE(start());
    FakeInbound h1(kB1, pb, b->keys.get(), 0);
    ASSERT_TRUE(h1.fd >= 0);
    StandIn s;
    // Started without waiting for its end, since it has to be listening while this test sends the
    // answers. With one answer expected it ends after the first that reaches it.
    ASSERT_TRUE(s.start(*a->t, a->t->cluster.dir() + "/answer",
                        {"--cluster", "beta", "--kind", "query", "--orig-cmd", "141", "--answers", "1"}));
    ASSERT_TRUE(brevtest::waitUntil([&] { return h1.requests() == 1; }, std::chrono::seconds(60))) << a->t->logText();
    auto r = h1.request(0);
    // The port on which the process waits, as passed on to beta. An answer finds its way back by
    // carrying this port together with the host name a2.
    int port = atoi(r["SocketPort"].c_str());
    ASSERT_GT(port, 0);
    EXPECT_NE(s.text().find("ACK 0\n"), std::string::npos);

    QMclusterReturnData data;
    data.rc = 0;
    data.cmd = transNumber(Trans::QueryMClusterCmd);
    data.type = 3;
    data.desthostname = "a2";
    data.socketport = port;
    data.messages = "two\nlines";
    brev::wire::MClusterRecord rec;
    rec.name = "beta";
    rec.inboundHosts = {string("b1")};
    rec.scheddSslPort = pb;
    data.clusters.push_back(rec);
    data.version = "v1";

    // Refused by the sender rule: plainly from a machine of alpha, by a daemon or a user.
    size_t at = a->t->logText().size();
    // False because no acknowledgement comes back: the daemon drops the answer instead of replying
    // with an error code.
    EXPECT_FALSE(sendFrom(kA2, a->t->port, BV_SCHEDD, transNumber(Trans::RemoteReturnCmd),
                          [&](BvStream& st) { return st.route(static_cast<Element&>(data)) != 0; },
                          [&](BvStream& st) {
                              int ack = -1;
                              return st.route(ack) != 0;
                          }));
    EXPECT_TRUE(brevtest::waitUntil([&] {
        return a->t->logText().find("(RemoteReturnCmd) from a2 refused", at) != std::string::npos;
    })) << a->t->logText().substr(at);
    EXPECT_EQ(s.text().find("ANSWER"), std::string::npos);

    // From beta's gateway over TLS: acknowledged with 1 and handed to the process whole.
    EXPECT_EQ(returnOverTls(*b->keys, pa, data), 1) << a->t->logText();
    EXPECT_EQ(s.finish(), 0) << s.text() << a->t->logText();
    auto m = s.answer(1);
    EXPECT_EQ(m["kind"], "QMclusterReturnData");
    EXPECT_EQ(m["rc"], "0");
    EXPECT_EQ(m["cmd"], "141");
    EXPECT_EQ(m["type"], "3");
    EXPECT_EQ(m["messages"], "two\\nlines");
    // Fields that were not set print as 0 or as nothing between the semicolons; the name, the
    // inbound host and the TLS port are the ones put into `rec`.
    EXPECT_EQ(m["mcluster"], "beta;0;;b1;;" + std::to_string(pb) + ";0");
    EXPECT_EQ(m["version"], "v1");

    // A forged answer to a move naming a host outside alpha orders no removal.
    ReturnData move;
    move.rc = 0;
    move.cmd = transNumber(Trans::MoveJobCmd);
    move.flags = 1;
    move.jobId = "a2.7";
    move.jobHost = "b1";
    move.desthostname = "a2";
    move.socketport = port;
    // The waiting process has already ended, yet the daemon acknowledges with 1: this says that
    // the answer was taken in, not that it was delivered or acted upon.
    EXPECT_EQ(returnOverTls(*b->keys, pa, move), 1);
    EXPECT_TRUE(a->t->logHas("(MUSTER) RemoteReturnInboundTransaction::do_command: Could not obtain machine object for host b1."))
        << a->t->logText();
    // Has to be checked before the next answer, which does cause such an order.
    EXPECT_EQ(a->t->logText().find("RemoveMovedJobCmd"), std::string::npos) << a->t->logText();
    // One naming a machine of alpha does: the job id and the result code go to the scheduler
    // daemon there, and an acknowledgement other than 1 is a failure: six attempts, then given up.
    brevtest::FakePeer holder(kA2, a2Port);
    ASSERT_GT(holder.port(), 0);
    std::vector<std::pair<std::string, int>> orders;
    std::mutex mu;
    // Reads the job id and then the result code, in the order they are sent, and always replies 0
    // so that every attempt counts as failed. It runs outside the test's thread, so `orders` is
    // guarded by `mu`.
    holder.on(transNumber(Trans::RemoveMovedJobCmd), [&](int, BvStream& st) {
        string id;
        int rc = -5, zero = 0;
        bool ok = st.route(id) && st.route(rc);
        st.skiprecord();
        st.encode();
        st.route(zero);
        st.endofrecord(TRUE);
        std::lock_guard<std::mutex> g(mu);
        if (ok) orders.push_back({id.str(), rc});
    });
    move.jobHost = "a2";
    // A result code different from the earlier 0, so that the order is seen to carry the code of
    // this answer.
    move.rc = 3;
    EXPECT_EQ(returnOverTls(*b->keys, pa, move), 1);
    // Waiting for the giving-up line first means that all attempts are over when the orders are
    // counted.
    EXPECT_TRUE(a->t->logHas("Could not send cancel order for job a2.7 to schedd on a2.", 90)) << a->t->logText();
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(orders.size(), 6u);
    EXPECT_EQ(orders[0], std::make_pair(std::string("a2.7"), 3));
}
