// The single-threaded frame: a program whose listener, timer and signals all run on its
// one loop, and whose queued transaction is sent before the queuing call returns.
#include <gtest/gtest.h>

#include <thread>

#include "TestServer.h"
#include "daemon/BvSingleNetProcess.h"
#include "daemon/MachineQueue.h"
#include "thread/Timer.h"

using namespace nettest;
using namespace brevtest;

namespace {
// Set once by startThreads in the server's process and compared by onLoop in each handler, so a
// log line with loop=1 shows that its handler ran on the thread that set up the listeners.
std::thread::id g_loopThread;
int onLoop() { return std::this_thread::get_id() == g_loopThread ? 1 : 0; }

// 40 Relay: reads a number, sends it on to the multi-threaded server (port in
// BREV_HELPER_PEER_PORT) and answers what that server answered.
class RelayIn : public InboundTransAction {
public:
    RelayIn(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        int v = 0;
        stream.decode();
        // A number that cannot be read ends the command here with a false status, before any queue
        // exists.
        if (!(status = stream.route(v))) return;
        auto r = std::make_shared<EchoResult>();
        MachineQueue* q =
            new MachineQueue("127.0.0.1", atoi(getenv("BREV_HELPER_PEER_PORT")), BV_SOCK_STREAM);
        // The result is read straight after this call with no waitDestroyed, so the log line shows
        // returned=1 only if the whole exchange ended inside enQueue. With 30 as input, the peer
        // answers 31 and the line says ack=31.
        q->enQueue(new EchoOut(v, r, 3), nullptr);
        dprintfx(D_ALWAYS, "TEST: relay finished before enQueue returned=%d ack=%d loop=%d\n",
                 r->destroyed, r->ack, onLoop());
        q->rel_ref("relay");
        int ack = r->ack;
        // The stream is turned round from reading to writing before the answer goes out; status
        // stays true only if both the value and the end of the record succeed.
        stream.encode();
        status = stream.route(ack) && stream.endofrecord(TRUE);
    }
};

class TimerLine : public SynchronizationEvent {
public:
    void post_ready() override { dprintfx(D_ALWAYS, "TEST: timer fired loop=%d\n", onLoop()); }
};

class SingleServer : public BvSingleNetProcess {
public:
    SingleServer() : BvSingleNetProcess(2) {}
    int initialize(int argc, char** argv) override {
        BvSingleNetProcess::initialize(argc, argv);
        // EchoOut's requests arrive under number 40, so the test can use the same client class for
        // this relay as the relay uses for the real server.
        commands().add(40, "Relay", CommandDriver<RelayIn>::run);
        return 0;
    }
    void startThreads() override {
        // Taken before the listeners and the timer are enabled, so no handler compares itself with
        // an unset id.
        g_loopThread = std::this_thread::get_id();
        std::string dir = getenv("BREV_HELPER_DIR");
        ux_.path = string((dir + "/single.sock").c_str());
        if (!enableUnixConnection(ux_)) dprintfx(D_ALWAYS, "TEST: cannot listen\n");
        // Port 0 lets the system pick a free port; the number that enableStreamConnection returns
        // is what the ready file passes to the test.
        tcp_.port = 0;
        tcp_.loopbackOnly = 1;
        int port = enableStreamConnection(&tcp_);
        timer_.enable(10, event_);
        // Written under another name and then renamed, because the test polls for "ready" and
        // reads a port from it: it must not find the file empty or half written.
        std::string tmp = dir + "/ready.tmp";
        FILE* f = fopen(tmp.c_str(), "w");
        fprintf(f, "%d\n", port);
        fclose(f);
        rename(tmp.c_str(), (dir + "/ready").c_str());
    }
    void handleSighup() override { dprintfx(D_ALWAYS, "TEST: HUP loop=%d\n", onLoop()); }
    void handleSigterm() override {
        dprintfx(D_ALWAYS, "TEST: TERM loop=%d\n", onLoop());
        // The 5 comes back as the result of main and becomes the exit status that the test checks.
        stop(5);
    }

private:
    UnixListenInfo ux_;
    InetListenInfo tcp_;
    Timer timer_;
    TimerLine event_;
};
}  // namespace

// The single-threaded server runs in the role "single" (the test server is "server").
BREV_TEST_ROLE_MAIN(single) {
    dprintf_init("singleserver");
    SingleServer* s = new SingleServer;
    char arg0[] = "singleserver";
    char* args[] = {arg0, nullptr};
    int rc = s->main(1, args);
    delete s;
    return rc;
}

TEST(SingleThreadedProcess, LoopServesARequestAndSendsOneSynchronously) {
    TempDir dir;
    std::unique_ptr<RoleProcess> server;
    // The peer has to start first, since its port goes into the environment of the single-threaded
    // server.
    int port = startServer(server, dir);
    ASSERT_GT(port, 0);
    RoleProcess single("single", dir.file("single.log"),
                       {"BREV_HELPER_DIR=" + dir.path(), "BREV_HELPER_PEER_PORT=" + std::to_string(port)});
    ASSERT_TRUE(waitUntil([&] { return access(dir.file("ready").c_str(), F_OK) == 0; }))
        << readFile(dir.file("single.log"));

    MachineQueue* q = new MachineQueue(dir.file("single.sock").c_str(), BV_SOCK_STREAM);
    auto r = std::make_shared<EchoResult>();
    q->enQueue(new EchoOut(30, r, 3), nullptr);
    // This process's own queue may still be sending when enQueue returns, so here the test has to
    // wait, unlike the relay.
    ASSERT_TRUE(r->waitDestroyed());
    EXPECT_EQ(r->ack, 31);
    q->rel_ref("test");
    // The same over its TCP port.
    int singlePort = atoi(readFile(dir.file("ready")).c_str());
    ASSERT_GT(singlePort, 0);
    MachineQueue* t = new MachineQueue("127.0.0.1", singlePort, BV_SOCK_STREAM);
    auto r2 = std::make_shared<EchoResult>();
    t->enQueue(new EchoOut(50, r2, 3), nullptr);
    ASSERT_TRUE(r2->waitDestroyed());
    EXPECT_EQ(r2->ack, 51);
    t->rel_ref("test");
    // No wait is needed for the relay's line: it is logged before the answer is sent, and that
    // answer has already arrived.
    std::string log = readFile(dir.file("single.log"));
    EXPECT_NE(log.find("TEST: relay finished before enQueue returned=1 ack=31 loop=1"),
              std::string::npos)
        << log;
    EXPECT_TRUE(waitForText(dir.file("single.log"), "TEST: timer fired loop=1"));

    // SIGHUP is sent and its line awaited before SIGTERM, which ends the process.
    kill(single.pid(), SIGHUP);
    EXPECT_TRUE(waitForText(dir.file("single.log"), "TEST: HUP loop=1"));
    kill(single.pid(), SIGTERM);
    int st = single.waitExit();
    ASSERT_NE(st, -1);
    EXPECT_EQ(WEXITSTATUS(st), 5);
    EXPECT_NE(readFile(dir.file("single.log")).find("TEST: TERM loop=1"), std::string::npos);
}
