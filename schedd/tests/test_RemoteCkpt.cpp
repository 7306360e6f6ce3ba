// Checkpoint orders from another cluster at beta's inbound scheduler daemon (b1, real): the
// order goes on as CkptOrder to the scheduler daemon of the job (b2, a fake here), and the
// checkpoint's progress comes back from there as RemoteCkptUpdate and goes on to alpha's
// gateway (a1, played by the test) as return data.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <map>

#include <mutex>
#include <vector>

#include "config/BvConfig.h"
#include "config/CmdParms.h"
#include "config/RemoteCmd.h"
#include "daemon/SocketUtil.h"
#include "schedd/SqRemoteCkpt.h"
#include "schedd/tests/SqRemoteSupport.h"
#include "schedd/tests/SqTestSupport.h"
#include "tests/support/Munged.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/RequestCredential.h"
#include "wire/SslFileDesc.h"
#include "wire/Transactions.h"

using namespace sqtest;

namespace {

// A checkpoint order of alpha for a step of beta whose job's scheduler daemon is on `host`.
CkptParms* order(const std::string& step, int wait, const std::string& host = "b2") {
    // Builds an order as alpha's command would send it. Only `step`, `wait` and `host` vary;
    // `host` goes into ScheddHostName, from which the inbound daemon must find the job's scheduler
    // daemon.
    auto* c = new CkptParms(0);
    c->commandKind = REMOTE_CKPT;
    c->user = string(remoteUser().c_str());
    c->stepId() = string(step.c_str());
    c->wait(wait);
    // A command that does not wait gets -1 here, yet the routing record below carries kRemotePort
    // in both cases. That is why the immediate answer to an order with wait 0 still arrives with
    // socketport kRemotePort.
    c->replyPort = wait ? kRemotePort : -1;
    auto* r = new RemoteCmdParms;
    r->OrigClusterName = "alpha";
    r->remoteCluster = "beta";
    r->OrigHostName = "a2";
    r->LocalOutboundSchedd = "a1";
    r->SocketPort = kRemotePort;
    r->ScheddHostName = string(host.c_str());
    c->remoteParms(r);
    return c;
}

// A checkpoint update on its way back to alpha's command, with the routing record that the
// job's scheduler daemon copies from the order.
CkptUpdateData* update(const std::string& step, const std::string& origCluster = "alpha",
                       const std::string& outbound = "a1", bool withRoute = true) {
    // The times lie 42 seconds apart and the message is fixed, so a test can recognise these
    // values when they come out at the far end as return data.
    auto* u = new CkptUpdateData;
    u->stepId = string(step.c_str());
    u->event = CkptUpdateData::EVENT_COMPLETED;
    u->startTime = 1700000000;
    u->endTime = 1700000042;
    u->message = "checkpoint written";
    // Without a route the update's remoteParms() stays null. One test has such an update dropped;
    // the in-process test uses it to see that sending adds the route to a copy.
    if (withRoute) {
        auto* r = new RemoteCmdParms;
        r->OrigClusterName = string(origCluster.c_str());
        r->remoteCluster = "beta";
        r->OrigHostName = "a2";
        r->LocalOutboundSchedd = string(outbound.c_str());
        r->RemoteInboundSchedd = "b1";
        r->SocketPort = kRemotePort;
        u->remoteParms(r);
    }
    return u;
}

// Lets a missing answer show up as a failed text comparison instead of a null dereference.
std::string msg(ReturnData* r) { return r ? r->messages.c_str() : "(no answer)"; }

// State shared by both fixtures below. The fake's handler fills `orders` while the test body reads
// it, so both sides go through `mu`. `ack` and `silent` are read without the lock, so a test sets
// them before it sends the order they are meant for.
struct RemoteCkptClusters : RemoteClusters {
    // The job's scheduler daemon on b2: each order it reads is kept; it acknowledges with
    // `ack`, or, for a step named in `silent`, hangs up without a word.
    std::unique_ptr<brevtest::FakePeer> jobSchedd;
    std::mutex mu;
    std::vector<CkptParms*> orders;
    int ack = 1;
    std::string silent;

    // Starts beta (and alpha's real daemon with `realAlpha`, else a1 is the test's listener).
    void startClusters(bool realAlpha) {
        // This function uses assertions that return only from itself, so the fixtures call it
        // inside ASSERT_NO_FATAL_FAILURE; otherwise a test would run on with clusters that never
        // started.
        if (remoteUser().empty()) BREV_SKIP_UNLESS_CI("cannot make the test user");
        jobSchedd = std::make_unique<brevtest::FakePeer>(kB2, 0);
        jobSchedd->on(transNumber(Trans::CkptOrder), [this](int, BvStream& s) {
            Element* e = nullptr;
            // An order that cannot be decoded gets no acknowledgement and is not kept, so it
            // appears in neither orderAt() nor ordersFor().
            if (!Element::route_decode(s, e)) return;
            // The rest of the input record is passed over before the stream is turned round to
            // encode the reply.
            s.skiprecord();
            auto* c = dynamic_cast<CkptParms*>(e);
            if (!c) {
                if (e) disposeElement(e);
                return;
            }
            // This reference keeps the order alive after the handler returns, so pointers handed
            // out by orderAt() stay good until the destructor drops it.
            c->get_ref("test");
            bool hangUp = c->stepId().str() == silent;
            {
                // The order is kept before the fake decides whether to hang up, so an attempt that
                // gets no reply is counted too. The lock ends with this block and is not held
                // during the network reply.
                std::lock_guard<std::mutex> g(mu);
                orders.push_back(c);
            }
            if (hangUp) {
                ::shutdown(s.fileDesc()->fd(), SHUT_RDWR);
                return;
            }
            s.encode();
            int a = ack;
            s.route(a);
            s.endofrecord(TRUE);
        });
        // The fake has to exist first, because its port is known only then and goes into beta's
        // configuration as b2's SCHEDD_STREAM_PORT. The hook must in turn be set before start(),
        // and it captures the port by value.
        int port = jobSchedd->port();
        configureBeta = [port](ScheddSetup& b) { b.cluster.addLines("b2", {"SCHEDD_STREAM_PORT = " + std::to_string(port)}); };
        // Gamma exists only as configuration. It gives the tests a machine, g1, that is known but
        // not beta's, and a known cluster for which a1 is no gateway.
        ASSERT_EQ(start("[cluster gamma]\nINBOUND_HOSTS = g1\nOUTBOUND_HOSTS = g1\nADDRESSES = g1=127.0.8.1\n", realAlpha),
                  "");
    }
    ~RemoteCkptClusters() {
        // Members are destroyed in reverse order of declaration, so `mu` and `orders` would go
        // before the fake whose handler uses them. Ending the fake here first avoids that, and
        // only then are the kept references dropped.
        jobSchedd.reset();
        for (CkptParms* c : orders) c->rel_ref("test");
    }
    // The index counts the orders of all steps in order of arrival, from 0. Null means that fewer
    // have arrived.
    CkptParms* orderAt(size_t i) {
        std::lock_guard<std::mutex> g(mu);
        return i < orders.size() ? orders[i] : nullptr;
    }
    int ordersFor(const std::string& step) {
        std::lock_guard<std::mutex> g(mu);
        int n = 0;
        // The comparison adds 1 for each match. A repeated attempt for the same step counts again,
        // which is how the retry test arrives at 4.
        for (CkptParms* c : orders) n += c->stepId().str() == step;
        return n;
    }
    // RemoteCkptUpdate from a machine of beta (b2's address), as its scheduler daemon sends it:
    // the acknowledgement, or -100 when none was read.
    int updateFrom(const char* from, CkptUpdateData* u) {
        // The updates made by update() carry no reference yet. This one covers the sending and is
        // dropped afterwards, so a caller gives the update up and does not touch it after the
        // call.
        u->get_ref("test");
        int got = -100;
        sendFrom(from, beta->port, BV_SCHEDD, transNumber(Trans::RemoteCkptUpdate),
                 [&](BvStream& s) { return s.route(static_cast<Element&>(*u)) != 0; },
                 [&](BvStream& s) { return s.route(got) != 0; });
        u->rel_ref("test");
        return got;
    }
};

struct RemoteCkpt : ::testing::Test, RemoteCkptClusters {
    void SetUp() override {
        // The credential service is checked before any daemon is started.
        if (brevtest::testMungeSocket().empty()) BREV_SKIP_UNLESS_CI("no credential service");
        ASSERT_NO_FATAL_FAILURE(startClusters(false));
    }
};

}  // namespace

TEST_F(RemoteCkpt, AnOrderGoesOnToTheJobsSchedulerDaemonWithItsRouteAndIsAnsweredOnceDeliveredUnlessItWaits) {
    // Waiting for the outcome: delivered without an answer now.
    ASSERT_EQ(send(order("b2.7.0", 1)), 0);
    ASSERT_TRUE(jobSchedd->waitFor(transNumber(Trans::CkptOrder), 1, 30)) << beta->logText();
    CkptParms* got = orderAt(0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->stepId(), "b2.7.0");
    EXPECT_EQ(got->commandCode, transNumber(Trans::CkptOrder));
    EXPECT_EQ(got->wait(), 1);
    EXPECT_EQ(got->replyPort, kRemotePort);
    ASSERT_TRUE(got->remoteParms());
    // The inbound daemon wrote itself in: the progress comes back through it.
    EXPECT_EQ(got->remoteParms()->RemoteInboundSchedd, "b1");
    EXPECT_EQ(got->remoteParms()->ScheddHostName, "b2");
    EXPECT_EQ(got->remoteParms()->LocalOutboundSchedd, "a1");
    EXPECT_EQ(got->remoteParms()->SocketPort, kRemotePort);

    // Not waiting: answered once delivered, whatever the acknowledgement said.
    for (int a : {0, -3}) {
        // 0 and -3 are both acknowledgements other than the fake's usual 1, and both must lead to
        // rc 0: delivery is what is reported, not the verdict on the order.
        SCOPED_TRACE(a);
        ack = a;
        // Answers are numbered from 1 over the whole test, so the count is taken before sending.
        // In the first round n is 0 and answer 1 is awaited, in the second n is 1 and answer 2.
        size_t n = a1->count();
        ASSERT_EQ(send(order("b2.8.0", 0)), 0);
        ReturnData* r = a1->answer(n + 1);
        ASSERT_TRUE(r) << beta->logText();
        EXPECT_EQ(r->rc, 0);
        EXPECT_EQ(msg(r), "The remote command has been sent to the Schedd in cluster beta.\n");
        EXPECT_EQ(r->cmd, transNumber(Trans::RemoteCmd));
        EXPECT_EQ(r->desthostname, "a2");
        EXPECT_EQ(r->socketport, kRemotePort);
    }
    // The waiting order was answered by nobody: the two answers are the other orders'.
    EXPECT_EQ(a1->count(), 2u);
    EXPECT_EQ(ordersFor("b2.8.0"), 2);
}

TEST_F(RemoteCkpt, AnOrderWithoutAJobSchedulerDaemonOfThisClusterIsAnswered2539_846) {
    // No name at all, a name no cluster has, and a machine that belongs to gamma: all three get
    // the same answer. The orders ask to wait, but a failure is reported at once since no outcome
    // can follow.
    for (const char* host : {"", "elsewhere", "g1"}) {
        SCOPED_TRACE(host);
        size_t n = a1->count();
        ASSERT_EQ(send(order("b2.7.0", 1, host)), 0);
        ReturnData* r = a1->answer(n + 1, 30);
        ASSERT_TRUE(r) << beta->logText();
        EXPECT_EQ(r->rc, -9);
        EXPECT_EQ(msg(r), "RemoteCmd: 2539-846 A host name is missing from the remote checkpoint request in cluster beta.\n");
        EXPECT_EQ(r->desthostname, "a2");
    }
    EXPECT_EQ(jobSchedd->count(transNumber(Trans::CkptOrder)), 0);
    EXPECT_TRUE(beta->logHas("(MUSTER)ScheddRemoteCmdInbound: Cannot get job Schedd name."));
}

TEST_F(RemoteCkpt, AJobSchedulerDaemonThatNeverAnswersIsTriedFourTimesThenTheCommandIsAnsweredMinus9) {
    // The fake keeps each order for this step but hangs up, so the sender sees a connection that
    // works and an acknowledgement that never comes.
    silent = "b2.9.0";
    ASSERT_EQ(send(order("b2.9.0", 1)), 0);
    ReturnData* r = a1->answer(1, 120);
    ASSERT_TRUE(r) << beta->logText();
    EXPECT_EQ(r->rc, -9);
    EXPECT_EQ(msg(r), "CkptCmd: 2512-839 Request to checkpoint job step b2.9.0 failed because the checkpoint order "
                      "cannot be sent to the Schedd on node b1.\n");
    EXPECT_EQ(ordersFor("b2.9.0"), 4);
    EXPECT_TRUE(beta->logHas("(MUSTER)CkptCmdOutboundTransaction::reInit: b2.9.0 Tried to send remote request to "
                             "Schedd 4 times. Giving up."));
    // Four attempts still make one answer: the command hears only of the final failure.
    EXPECT_EQ(a1->count(), 1u);
}

TEST_F(RemoteCkpt, AnUpdateFromASchedulerDaemonOfThisClusterGoesBackToAlphaAsCkptReturnData) {
    EXPECT_EQ(updateFrom(kB2, update("b2.7.0")), 1);
    // The cast gives null both when no answer came and when it is plain ReturnData, so the
    // assertion below covers the two cases.
    auto* r = dynamic_cast<CkptReturnData*>(a1->answer(1));
    ASSERT_TRUE(r) << beta->logText();
    EXPECT_EQ(r->rc, 0);
    EXPECT_EQ(r->flags, 1);
    EXPECT_EQ(msg(r), "The remote Schedd a1 is returning a CkptUpdate to the local outbound Schedd.\n");
    // The address of the answer comes from the update's route: OrigHostName becomes desthostname
    // and SocketPort becomes socketport. The step, event, end time and message are taken from the
    // update itself.
    EXPECT_EQ(r->desthostname, "a2");
    EXPECT_EQ(r->socketport, kRemotePort);
    EXPECT_EQ(r->stepId, "b2.7.0");
    EXPECT_EQ(r->event, CkptUpdateData::EVENT_COMPLETED);
    EXPECT_EQ(r->endTime, 1700000042);
    EXPECT_EQ(r->message, "checkpoint written");
}

TEST_F(RemoteCkpt, UpdatesWithoutARouteOrForAMachineThatIsNoGatewayOfTheIssuingClusterAreDropped) {
    struct Case {
        const char* what;
        CkptUpdateData* u;
        const char* log;
    } cases[] = {
        {"no routing record", update("b2.1.0", "alpha", "a1", false),
         "b2.1.0 The checkpoint update has no routing record; it is dropped."},
        {"not a gateway of alpha", update("b2.2.0", "alpha", "a2"),
         "b2.2.0 The Schedd a2 is no gateway of cluster alpha; the checkpoint update is dropped."},
        {"alpha's gateway named for gamma", update("b2.3.0", "gamma", "a1"),
         "b2.3.0 The Schedd a1 is no gateway of cluster gamma; the checkpoint update is dropped."},
        {"this cluster, for a port of one of its machines", update("b2.4.0", "beta", "b1"),
         "b2.4.0 The Schedd b1 is no gateway of cluster beta; the checkpoint update is dropped."},
    };
    // The last one names b2's port where a fake listens: nothing may be delivered there.
    cases[3].u->remoteParms()->OrigHostName = "b2";
    cases[3].u->remoteParms()->SocketPort = jobSchedd->port();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Received all the same: the sender is not asked to try again.
        EXPECT_EQ(updateFrom(kB2, c.u), 1);
        EXPECT_TRUE(beta->logHas(c.log)) << beta->logText();
    }
    // The next good one is the first answer alpha sees.
    EXPECT_EQ(updateFrom(kB2, update("b2.5.0")), 1);
    // Sending a good update last spares waiting for something that must not happen. Had one of the
    // four before it gone through, answer 1 would name another step or the count below would
    // exceed 1.
    auto* r = dynamic_cast<CkptReturnData*>(a1->answer(1));
    ASSERT_TRUE(r) << beta->logText();
    EXPECT_EQ(r->stepId, "b2.5.0");
    EXPECT_EQ(a1->count(), 1u);
    // Silence at a1 proves nothing for the fourth case, whose route points at the fake on b2, so
    // the fake is asked as well.
    EXPECT_EQ(jobSchedd->count(transNumber(Trans::RemoteReturnCmd)), 0);
}

TEST_F(RemoteCkpt, AnUpdateFromAUserOrFromAnotherClustersGatewayIsRefusedByTheListener) {
    int asUser = -100;
    ASSERT_TRUE(brevtest::runAsUser("nobody", [&] { asUser = updateFrom(kB2, update("b2.6.0")); }));
    EXPECT_EQ(asUser, -100);
    EXPECT_TRUE(beta->logHas("(RemoteCkptUpdate) from b2 refused")) << beta->logText();

    // Alpha's gateway over TLS, at beta's port for other clusters.
    int overTls = -100;
    // The connection leaves from a1's address and goes to beta's TLS port, so the sender is a
    // genuine gateway of alpha. It is refused for the kind of transaction, not for who it is.
    int fd = brev::connectInetFd(kB1, betaSsl, false, 5, kA1);
    ASSERT_GE(fd, 0);
    {
        auto conn = std::make_unique<SslFileDesc>(fd);
        std::string error;
        ASSERT_EQ(alphaTls->startClient(*conn, "test:b1", "beta", 5, error), 0) << error;
        // A listener that neither answered nor closed the connection would otherwise hold the test
        // here.
        conn->setReadTimeout(20);
        BvStream s(conn.get(), false);
        s.encode();
        s.setRouteWord(routeWord(BV_SCHEDD, BV_SCHEDD, transNumber(Trans::RemoteCkptUpdate)));
        CkptUpdateData* u = update("b2.6.1");
        u->get_ref("test");
        // A refusal may show as a failed write or as a failed read. Either way overTls keeps -100,
        // because it is set only once a whole acknowledgement has been read.
        if (s.routeHeader() && s.route(static_cast<Element&>(*u)) && s.endofrecord(TRUE)) {
            s.decode();
            int got = 0;
            if (s.route(got)) overTls = got;
        }
        u->rel_ref("test");
    }
    EXPECT_EQ(overTls, -100);
    EXPECT_TRUE(beta->logHas("(RemoteCkptUpdate) from", 5)) << beta->logText();
    // Neither went on to alpha; a good one still does.
    EXPECT_EQ(updateFrom(kB2, update("b2.6.2")), 1);
    auto* r = dynamic_cast<CkptReturnData*>(a1->answer(1));
    ASSERT_TRUE(r) << beta->logText();
    EXPECT_EQ(r->stepId, "b2.6.2");
    EXPECT_EQ(a1->count(), 1u);
}

TEST_F(RemoteCkpt, AnOrderForAJobOfTheInboundDaemonItselfIsAcknowledgedByItsOwnOrderHandler) {
    // No such step: refused there, but delivered, and so answered.
    ASSERT_EQ(send(order("b1.3.0", 0, "b1")), 0);
    ReturnData* r = a1->answer(1, 120);
    ASSERT_TRUE(r) << beta->logText();
    EXPECT_EQ(r->rc, 0);
    EXPECT_EQ(msg(r), "The remote command has been sent to the Schedd in cluster beta.\n");
    // The job's daemon is b1 itself, yet the order takes the same outbound transaction as one for
    // b2, and the acknowledgement 1 is logged there.
    EXPECT_TRUE(beta->logHas("(MUSTER) CkptCmdOutboundTransaction::do_command: Received ack = 1."));
}

// ---- the command process of alpha, through alpha's real gateway --------------------------------

namespace {
// The output file is read afresh on each call, so text() can also show what a command that is
// still running has written so far.
struct StandIn {
    brevtest::Daemon d;
    std::string out;
    std::string text() { return brevtest::TestCluster::readFile(out); }
    std::map<std::string, std::string> answer(int n) { return standInAnswer(text(), n); }
};

// Unlike RemoteCkpt, a1 is alpha's real daemon here, so answers are read from the output of the
// command process and not from a listener in the test.
struct RemoteCkptRoad : ::testing::Test, RemoteCkptClusters {
    int n = 0;
    void SetUp() override {
        if (brevtest::testMungeSocket().empty()) BREV_SKIP_UNLESS_CI("no credential service");
        ASSERT_NO_FATAL_FAILURE(startClusters(true));
    }
    // Starts the command process on a2 for beta.
    void launch(StandIn& s, std::vector<std::string> args) {
        // The running number gives each command its own file, standin0, then standin1, so the
        // answers of two commands in one test do not mix.
        s.out = alpha->cluster.dir() + "/standin" + std::to_string(n++);
        // The options common to all commands go in front of those the test passes.
        args.insert(args.begin(), {"--schedd", std::to_string(alpha->port), "--from", kA2, "--cluster", "beta",
                                   "--timeout", "150", "--as-user", remoteUser()});
        ASSERT_TRUE(s.d.start("brev_remote_cmd", args,
                              {{"BREV_CFG", alpha->cluster.masterFile()}, {"BREV_HOSTNAME", "a2"}}, s.out));
    }
    void finish(StandIn& s) {
        // The limit of 180 lies above the command's own --timeout of 150, which leaves it room to
        // give up by itself and say so in its output.
        int st = s.d.waitExit(180);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << s.text() << alpha->logText() << beta->logText();
    }
};
}  // namespace

TEST_F(RemoteCkptRoad, AnOrderFromAlphasCommandReachesTheJobsDaemonAndItsOutcomeComesBackToTheWaitingCommand) {
    StandIn delivered;
    ASSERT_NO_FATAL_FAILURE(launch(delivered, {"--kind", "ckpt", "--step", "b2.7.0", "--wait", "0", "--job-schedd", "b2"}));
    ASSERT_NO_FATAL_FAILURE(finish(delivered));
    auto m = delivered.answer(1);
    EXPECT_EQ(m["rc"], "0") << delivered.text();
    // The command's output shows the line end as a backslash and an n, hence the doubled
    // backslash.
    EXPECT_EQ(m["messages"], "The remote command has been sent to the Schedd in cluster beta.\\n");

    // Waiting: the job's daemon (the fake) reports the end with the order's route.
    StandIn waiting;
    ASSERT_NO_FATAL_FAILURE(launch(waiting, {"--kind", "ckpt", "--step", "b2.8.0", "--job-schedd", "b2"}));
    // The condition looks at the kept orders themselves, so once it holds the order can be
    // fetched. It is at index 1 because the delivered order for b2.7.0 took index 0.
    ASSERT_TRUE(brevtest::waitUntil([&] { return ordersFor("b2.8.0") == 1; }, std::chrono::seconds(60)))
        << waiting.text() << beta->logText();
    CkptParms* got = orderAt(1);
    ASSERT_TRUE(got && got->remoteParms());
    // No --wait was given this time, so waiting is what the command does by default.
    EXPECT_EQ(got->wait(), 1);
    EXPECT_EQ(got->remoteParms()->LocalOutboundSchedd, "a1");
    EXPECT_EQ(got->remoteParms()->OrigHostName, "a2");
    CkptUpdateData* u = update("b2.8.0");
    RemoteCmdParms* from = got->remoteParms();
    RemoteCmdParms* to = u->remoteParms();
    // update() fills in a route of its own with kRemotePort. The route that travelled with the
    // order replaces it, since the answer has to reach the command at the host and port its own
    // order named.
    to->OrigClusterName = from->OrigClusterName;
    to->remoteCluster = from->remoteCluster;
    to->OrigHostName = from->OrigHostName;
    to->LocalOutboundSchedd = from->LocalOutboundSchedd;
    to->RemoteInboundSchedd = from->RemoteInboundSchedd;
    to->SocketPort = from->SocketPort;
    EXPECT_EQ(updateFrom(kB2, u), 1);
    // The command ends only after the update has come back, so waiting for its exit before sending
    // the update would run into its timeout.
    ASSERT_NO_FATAL_FAILURE(finish(waiting));
    m = waiting.answer(1);
    EXPECT_EQ(m["kind"], "CkptReturnData") << waiting.text();
    EXPECT_EQ(m["rc"], "0");
    EXPECT_EQ(m["messages"], "The remote Schedd a1 is returning a CkptUpdate to the local outbound Schedd.\\n");
    EXPECT_EQ(m["stepId"], "b2.8.0");
    EXPECT_EQ(m["eventName"], "CKPT_COMPLETED");
    EXPECT_EQ(m["message"], "checkpoint written");
    EXPECT_EQ(m["endTime"], "1700000042");
}

// ---- the way back from the job's scheduler daemon, in this process ------------------------------

TEST(RemoteCkptUpdate, ACopyOfTheUpdateWithACopyOfTheRouteGoesToTheInboundDaemonTheRouteNames) {
    if (brevtest::testMungeSocket().empty()) BREV_SKIP_UNLESS_CI("no credential service");
    // b1's scheduler daemon: what it is sent, answered 1.
    brevtest::FakePeer inbound("127.0.0.1", 0);
    std::mutex mu;
    std::vector<CkptUpdateData*> got;
    inbound.on(transNumber(Trans::RemoteCkptUpdate), [&](int, BvStream& s) {
        auto* u = new CkptUpdateData;
        u->get_ref("test");
        Element* e = u;
        // Decoding is handed an existing update and must fill that very object; a failure or a
        // different object counts as nothing received, and no acknowledgement is sent.
        if (!Element::route_decode(s, e) || e != u) {
            u->rel_ref("test");
            return;
        }
        s.skiprecord();
        s.encode();
        int one = 1;
        s.route(one);
        s.endofrecord(TRUE);
        std::lock_guard<std::mutex> g(mu);
        got.push_back(u);
    });
    brevtest::TestCluster cluster;
    cluster.set("MUNGE_SOCKET", brevtest::testMungeSocket());
    // The fake's port becomes the scheduler port of the cluster and b1 gets the address it listens
    // on, so looking up b1 leads to the fake. This process itself takes the part of b2.
    cluster.set("SCHEDD_STREAM_PORT", std::to_string(inbound.port()));
    cluster.machine("b1", "127.0.0.1");
    cluster.machine("b2", "127.0.7.4");
    cluster.write();
    // The file must be written and both variables set before the configuration is read, since that
    // is where it takes them from.
    setenv("BREV_CFG", cluster.masterFile().c_str(), 1);
    setenv("BREV_HOSTNAME", "b2", 1);
    string err;
    ASSERT_EQ(BvConfig::readConfiguration(err), 0) << err.c_str();
    brev::setCredentialSocket(brevtest::testMungeSocket());

    CkptUpdateData* u = update("b2.7.0", "alpha", "a1", false);
    // The test's own reference keeps the update alive through both sends below.
    u->get_ref("test");
    // Differs from the event update() sets, so the check on the received copy shows that the event
    // is carried over.
    u->event = CkptUpdateData::EVENT_START_FAILED;
    // Each field gets a recognisable value, including those that must not travel. OrigCmd, for
    // example, goes in as 31 and has to arrive as -1, and `fifth` goes in as 5 and arrives empty.
    RemoteCmdParms route;
    route.OrigClusterName = "alpha";
    route.remoteCluster = "beta";
    route.third = "3";
    route.OrigHostName = "a2";
    route.fifth = "5";
    route.LocalOutboundSchedd = "a1";
    route.RemoteInboundSchedd = "b1";
    route.eighth = "8";
    route.SocketPort = kRemotePort;
    route.OrigCmd = 31;
    route.ScheddHostName = "b2";
    EXPECT_EQ(sqckpt::sendRemoteCkptUpdate(nullptr, u, route), 0);
    // The caller's update stays as it was.
    EXPECT_EQ(u->remoteParms(), nullptr);
    ASSERT_TRUE(inbound.waitFor(transNumber(Trans::RemoteCkptUpdate), 1, 30));
    CkptUpdateData* sent = nullptr;
    {
        std::lock_guard<std::mutex> g(mu);
        ASSERT_EQ(got.size(), 1u);
        sent = got[0];
    }
    EXPECT_EQ(sent->stepId, "b2.7.0");
    EXPECT_EQ(sent->event, CkptUpdateData::EVENT_START_FAILED);
    EXPECT_EQ(sent->message, "checkpoint written");
    RemoteCmdParms* r = sent->remoteParms();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->OrigClusterName, "alpha");
    EXPECT_EQ(r->remoteCluster, "beta");
    EXPECT_EQ(r->third, "3");
    EXPECT_EQ(r->OrigHostName, "a2");
    EXPECT_EQ(r->LocalOutboundSchedd, "a1");
    EXPECT_EQ(r->RemoteInboundSchedd, "b1");
    EXPECT_EQ(r->SocketPort, kRemotePort);
    // What the answer does not need keeps its first value.
    EXPECT_EQ(r->fifth, "");
    EXPECT_EQ(r->eighth, "");
    EXPECT_EQ(r->OrigCmd, -1);
    EXPECT_EQ(r->ScheddHostName, "");

    // An inbound daemon that is no machine here: nothing is sent.
    route.RemoteInboundSchedd = "elsewhere";
    EXPECT_EQ(sqckpt::sendRemoteCkptUpdate(nullptr, u, route), -1);
    u->rel_ref("test");
    std::lock_guard<std::mutex> g(mu);
    // Drops the references the handler took for the received updates.
    for (CkptUpdateData* c : got) c->rel_ref("test");
}
