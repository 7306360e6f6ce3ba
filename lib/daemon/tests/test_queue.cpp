// Outbound machine queues: retries and giving up, batches closed by the end-of-batch
// marker, drained (blocked) and unblocked queues, re-targeted queues.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "TestServer.h"
#include "core/Printer.h"
#include "daemon/MachineQueue.h"
#include "daemon/BvNetProcess.h"
#include "thread/Thread.h"

using namespace nettest;
using namespace brevtest;

namespace {
// A port nobody listens on.
int deadPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr*)&sa, sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, (sockaddr*)&sa, &len);
    close(fd);
    return ntohs(sa.sin_port);
}

// "on connection N" of the test server's first end of batch: every line of the transactions
// that batch carried ends with it.
std::string endOfBatchConnection(const std::string& log) {
    std::string conn = log.substr(log.find("on connection ", log.find("end of batch from ")));
    return conn.substr(0, conn.find('\n'));
}
}  // namespace

TEST(MachineQueues, NamesFollowTheKind) {
    MachineQueue* h = new MachineQueue((const char*)nullptr, 0, BV_SOCK_STREAM);
    MachineQueue* p = new MachineQueue("/tmp/x.sock", BV_SOCK_STREAM);
    EXPECT_EQ(h->queueName(), "port 0");
    EXPECT_EQ(p->queueName(), "path /tmp/x.sock");
    EXPECT_EQ(h->eotCmd()->number, 0);
    EXPECT_EQ(h->refCount(), 1);
    h->rel_ref("test");
    p->rel_ref("test");
}

namespace {
// Takes the log lines while it is the default printer.
struct LogCapture : PrinterObj {
    std::mutex mu;
    std::string text;
    int open(char*) override { return 0; }
    int dprintfx(string* m) override {
        std::lock_guard<std::mutex> g(mu);
        int n = m->length();
        text += m->c_str();
        delete m;
        return n;
    }
    int dcopy(char*) override { return -1; }
    const char* getName() override { return "capture"; }
    std::string lines() {
        std::lock_guard<std::mutex> g(mu);
        return text;
    }
};
}  // namespace

// Each failed connection is logged as one that will be retried, and the last one as given
// up after the transaction's limit.
TEST(MachineQueues, DeadPortIsRetriedUpToTheLimitThenGivenUp) {
    auto* capture = new LogCapture;
    Printer printer(capture, 0x1);
    dprintf_set_printer(&printer);
    int port = deadPort();
    MachineQueue* q = new MachineQueue("127.0.0.1", port, BV_SOCK_STREAM);
    q->setRetryDelay(5);
    auto r = std::make_shared<EchoResult>();
    EXPECT_EQ(q->enQueue(new EchoOut(1, r, 3), nullptr), 1);
    ASSERT_TRUE(r->waitDestroyed());
    EXPECT_EQ(q->queueLength(), 0);
    q->rel_ref("test");
    dprintf_set_printer(nullptr);
    EXPECT_EQ(r->reinits, 3);
    EXPECT_EQ(r->ack, -1);
    std::string log = capture->lines();
    std::string refused = "Cannot connect to 127.0.0.1 port " + std::to_string(port) +
                          " (stream). errno = 111 [Connection refused].";
    EXPECT_EQ(countOf(log, refused + " Will retry.\n"), 2) << log;
    EXPECT_EQ(countOf(log, refused + " Transaction "), 1) << log;
    EXPECT_NE(log.find("to 127.0.0.1 port " + std::to_string(port) + " given up after 3 attempts.\n"),
              std::string::npos)
        << log;
}

TEST(MachineQueues, DrainedQueueHoldsItsWorkAndSendsOneBatchWhenUnblocked) {
    TempDir dir;
    std::unique_ptr<RoleProcess> guard;
    int port = startServer(guard, dir);
    ASSERT_GT(port, 0);
    MachineQueue* q = new MachineQueue("127.0.0.1", port, BV_SOCK_STREAM);
    q->drainQueue();
    std::vector<std::shared_ptr<EchoResult>> rs;
    for (int i = 0; i < 3; i++) {
        rs.push_back(std::make_shared<EchoResult>());
        q->enQueue(new EchoOut(10 * i, rs.back(), 3), nullptr);
    }
    EXPECT_EQ(q->blocked(), 1);
    EXPECT_EQ(q->queueLength(), 3);
    q->unBlockQueue(nullptr);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(rs[i]->waitDestroyed());
        EXPECT_EQ(rs[i]->ack, 10 * i + 1);
    }
    EXPECT_EQ(q->waitIdle(20000), 1);
    q->rel_ref("test");
    // One connection carried the three requests and was closed by the end-of-batch marker.
    ASSERT_TRUE(waitForText(dir.file("server.log"), "end of batch"));
    std::string log = readFile(dir.file("server.log"));
    EXPECT_EQ(countOf(log, "(Echo) from"), 3);
    EXPECT_EQ(countOf(log, endOfBatchConnection(log) + "\n"), 4) << log;
}

// The peer that drained the queue may die before it enables it again: the queue then sends
// its work once the drain limit has passed, and not before.
TEST(MachineQueues, DrainedQueueThatIsNeverEnabledResumesAfterTheDrainLimit) {
    TempDir dir;
    std::unique_ptr<RoleProcess> guard;
    int port = startServer(guard, dir);
    ASSERT_GT(port, 0);
    MachineQueue* q = new MachineQueue("127.0.0.1", port, BV_SOCK_STREAM);
    q->setDrainLimit(1500);
    q->drainQueue();
    auto r = std::make_shared<EchoResult>();
    auto queued = std::chrono::steady_clock::now();
    q->enQueue(new EchoOut(5, r, 3), nullptr);
    ASSERT_TRUE(r->waitDestroyed());
    EXPECT_GE(std::chrono::steady_clock::now() - queued, std::chrono::milliseconds(1400));
    EXPECT_EQ(r->ack, 6);
    EXPECT_EQ(q->blocked(), 0);
    EXPECT_EQ(q->waitIdle(20000), 1);
    q->rel_ref("test");
}

// A queue's sender runs on one of the process's workers while the queue has work, and gives
// it back when the queue is empty: queues that each sent once and wait hold no thread of
// their own, and each sends again what is queued later.
TEST(MachineQueues, IdleQueuesHoldNoThreadAndSendWhatComesLater) {
    TempDir dir;
    std::unique_ptr<RoleProcess> guard;
    int port = startServer(guard, dir);
    ASSERT_GT(port, 0);
    auto threads = [] {
        int n = 0;
        if (DIR* d = opendir("/proc/self/task")) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') ++n;
            closedir(d);
        }
        return n;
    };
    constexpr int kQueues = 24;
    const int before = threads();
    std::vector<MachineQueue*> qs;
    for (int i = 0; i < kQueues; i++) {
        qs.push_back(new MachineQueue("127.0.0.1", port, BV_SOCK_STREAM));
        auto r = std::make_shared<EchoResult>();
        qs.back()->enQueue(new EchoOut(i, r, 3), nullptr);
        ASSERT_TRUE(r->waitDestroyed());
        EXPECT_EQ(r->ack, i + 1);
        EXPECT_EQ(qs.back()->waitIdle(20000), 1);
    }
    EXPECT_LT(threads() - before, kQueues / 2) << "idle queues keep threads";
    for (int i = 0; i < kQueues; i++) {
        auto r = std::make_shared<EchoResult>();
        qs[i]->enQueue(new EchoOut(100 + i, r, 3), nullptr);
        ASSERT_TRUE(r->waitDestroyed());
        EXPECT_EQ(r->ack, 101 + i);
    }
    for (MachineQueue* q : qs) {
        EXPECT_EQ(q->waitIdle(20000), 1);
        q->rel_ref("test");
    }
}

TEST(MachineQueues, ResetQueueSendsToTheNewMachine) {
    TempDir dir;
    std::unique_ptr<RoleProcess> guard;
    int port = startServer(guard, dir);
    ASSERT_GT(port, 0);
    MachineQueue* q = new MachineQueue("test-old-cm.invalid", port, BV_SOCK_STREAM);
    q->setRetryDelay(20);
    auto r = std::make_shared<EchoResult>();
    q->enQueue(new EchoOut(20, r, 1000), nullptr);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> g(r->mu);
        return r->reinits > 0;
    }));
    BvMachine* m = dynamic_cast<BvMachine*>(Machine::get_machine("localhost"));
    ASSERT_NE(m, nullptr);
    q->resetQueue(m);
    ASSERT_TRUE(r->waitDestroyed());
    EXPECT_EQ(r->ack, 21);
    EXPECT_EQ(q->host(), "localhost");
    q->rel_ref("test");
}

// A queue pointed at another host, its transaction abandoned, while that waits for an answer
// from a peer that hangs (it took the connection and the request, and says nothing): the wait
// ends at once and the transaction goes to the new host, not after the read time-out.
TEST(MachineQueues, ATransactionAwaitingAHungPeerGoesToTheNewHostAtOnce) {
    TempDir dir;
    std::unique_ptr<RoleProcess> guard;
    int port = startServer(guard, dir);
    ASSERT_GT(port, 0);
    InetListenInfo li;
    li.loopbackOnly = 1;
    ASSERT_EQ(NetProcess::openStreamSocket(li), 0);
    MachineQueue* q = new MachineQueue("127.0.0.1", li.port, BV_SOCK_STREAM);
    q->setRetryDelay(20);
    auto r = std::make_shared<EchoResult>();
    q->enQueue(new EchoOut(20, r, 1000), nullptr);
    int c = accept(li.fd(), nullptr, nullptr);
    ASSERT_GE(c, 0);
    char req[64];
    ASSERT_GT(read(c, req, sizeof req), 0);  // the request has arrived; its sender now waits
    const auto moved = std::chrono::steady_clock::now();
    q->setQueueParameters("localhost", port, BV_SOCK_STREAM);
    q->abandonInFlight();
    ASSERT_TRUE(r->waitDestroyed(30000));
    EXPECT_EQ(r->ack, 21);
    EXPECT_LT(std::chrono::steady_clock::now() - moved, std::chrono::seconds(30));
    timeval wait{10, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ssize_t n;
    while ((n = read(c, req, sizeof req)) > 0) {
    }
    EXPECT_EQ(n, 0) << "the hung peer's connection is closed";
    close(c);
    q->rel_ref("test");
}

TEST(MachineQueues, TerminatedQueueReleasesWhatItHolds) {
    MachineQueue* q = new MachineQueue("127.0.0.1", deadPort(), BV_SOCK_STREAM);
    q->drainQueue();
    auto held = std::make_shared<EchoResult>();
    q->enQueue(new EchoOut(1, held, 1000), nullptr);
    q->get_ref("second holder");
    q->rel_ref("test");
    EXPECT_EQ(held->destroyed, 0);
    q->rel_ref("second holder");  // the last reference ends the queue
    ASSERT_TRUE(held->waitDestroyed());
    EXPECT_EQ(held->reinits, 0);
}

TEST(MachineQueues, ASenderWaitingForItsAnswerLetsTheThreadControlGo) {
    InetListenInfo li;
    li.loopbackOnly = 1;
    ASSERT_EQ(NetProcess::openStreamSocket(li), 0);
    MachineQueue* q = new MachineQueue("127.0.0.1", li.port, BV_SOCK_STREAM);
    auto r = std::make_shared<EchoResult>();
    q->enQueue(new EchoOut(6, r, 1), nullptr);
    int c = accept(li.fd(), nullptr, nullptr);
    ASSERT_GE(c, 0);
    char req[64];
    ASSERT_GT(read(c, req, sizeof req), 0);  // the request has arrived; its sender now waits
    // Another of this process's threads can take the control meanwhile (a handler).
    auto took = std::async(std::launch::async, [] {
        Thread::gainControl();
        Thread::loseControl();
        return true;
    });
    EXPECT_EQ(took.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    uint32_t answer[2] = {htonl(0x80000004u), htonl(7)};  // (also frees a blocked taker)
    ASSERT_EQ(write(c, answer, sizeof answer), (ssize_t)sizeof answer);
    ASSERT_TRUE(r->waitDestroyed());
    EXPECT_EQ(r->ack, 7);
    close(c);
    q->rel_ref("test");
}

namespace {
// An echo after which the queue keeps its connection open for a while.
class LingeringEcho : public EchoOut {
public:
    using EchoOut::EchoOut;
    int lingerMs() const override { return 5000; }
};
}  // namespace

// Work queued while the connection lingers after a transaction that asks for it continues the
// batch on that connection; the queue counts as idle meanwhile, and its end closes the batch.
TEST(MachineQueues, WorkQueuedWhileTheConnectionLingersContinuesTheBatch) {
    TempDir dir;
    std::unique_ptr<RoleProcess> guard;
    int port = startServer(guard, dir);
    ASSERT_GT(port, 0);
    MachineQueue* q = new MachineQueue("127.0.0.1", port, BV_SOCK_STREAM);
    for (int i = 0; i < 2; i++) {
        auto r = std::make_shared<EchoResult>();
        q->enQueue(new LingeringEcho(10 * i, r, 3), nullptr);
        ASSERT_TRUE(r->waitDestroyed());
        EXPECT_EQ(r->ack, 10 * i + 1);
        EXPECT_EQ(q->waitIdle(1000), 1);
    }
    EXPECT_EQ(countOf(readFile(dir.file("server.log")), "end of batch"), 0);
    q->rel_ref("test");
    ASSERT_TRUE(waitForText(dir.file("server.log"), "end of batch"));
    std::string log = readFile(dir.file("server.log"));
    EXPECT_EQ(countOf(log, "(Echo) from"), 2);
    EXPECT_EQ(countOf(log, endOfBatchConnection(log) + "\n"), 3) << log;
}

// A peer that hangs up while the connection lingers costs the next transaction no failed
// attempt: it goes out on a new connection.
TEST(MachineQueues, ALingeringConnectionThePeerClosedIsReplaced) {
    InetListenInfo li;
    li.loopbackOnly = 1;
    ASSERT_EQ(NetProcess::openStreamSocket(li), 0);
    timeval bound{20, 0};  // accept gives up rather than waiting for ever
    setsockopt(li.fd(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    MachineQueue* q = new MachineQueue("127.0.0.1", li.port, BV_SOCK_STREAM);
    q->setRetryDelay(60000);  // a failed attempt would show as a stalled echo
    for (int i = 0; i < 2; i++) {
        auto r = std::make_shared<EchoResult>();
        q->enQueue(new LingeringEcho(i, r, 3), nullptr);
        int c;
        do {
            c = accept(li.fd(), nullptr, nullptr);
        } while (c < 0 && errno == EINTR);
        ASSERT_GE(c, 0) << "echo " << i << ": " << strerror(errno);
        char req[256];
        ASSERT_GT(read(c, req, sizeof req), 0);
        uint32_t answer[2] = {htonl(0x80000004u), htonl(100 + i)};
        ASSERT_EQ(write(c, answer, sizeof answer), (ssize_t)sizeof answer);
        ASSERT_TRUE(r->waitDestroyed());
        EXPECT_EQ(r->ack, 100 + i);
        EXPECT_EQ(r->reinits, 0);
        close(c);  // while the queue lingers on it
    }
    q->rel_ref("test");
}

// A synchronous queue that keeps its connection: each run continues the batch on the
// connection of the run before while the time lasts, until its owner ends it; a run after
// the time takes a new connection, and so does a run in a forked child, which leaves the
// parent's connection as it was.
TEST(MachineQueues, ASynchronousQueueKeepsItsConnectionForTheNextRun) {
    TempDir dir;
    std::unique_ptr<RoleProcess> guard;
    int port = startServer(guard, dir);
    ASSERT_GT(port, 0);
    const std::string serverLog = dir.file("server.log");
    MachineQueue* q = new MachineQueue("127.0.0.1", port, BV_SOCK_STREAM);
    q->setSynchronous(true);
    q->keepConnection(60000);
    auto echo = [&](int n) {
        auto r = std::make_shared<EchoResult>();
        q->enQueue(new EchoOut(n, r, 3), nullptr);  // runs to its end before it returns
        return r->ack;
    };
    EXPECT_EQ(echo(1), 2);
    EXPECT_TRUE(q->keepsConnection());
    pid_t child = fork();
    if (child == 0) _exit(echo(10) == 11 ? 0 : 1);
    int ws = 0;
    ASSERT_EQ(waitpid(child, &ws, 0), child);
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(WEXITSTATUS(ws), 0);
    EXPECT_EQ(echo(2), 3);
    EXPECT_EQ(countOf(readFile(serverLog), "end of batch"), 0);
    EXPECT_FALSE(q->endKeptConnection());
    EXPECT_FALSE(q->keepsConnection());
    ASSERT_TRUE(waitForText(serverLog, "end of batch"));
    std::string log = readFile(serverLog);
    EXPECT_EQ(countOf(log, "(Echo) from"), 3);
    // The parent's two echoes and its end of batch, on one connection; the child's apart.
    EXPECT_EQ(countOf(log, endOfBatchConnection(log) + "\n"), 3) << log;

    // Past its time the kept connection is ended and the run takes a new one.
    q->keepConnection(1);
    EXPECT_EQ(echo(3), 4);
    usleep(20000);
    EXPECT_EQ(echo(4), 5);
    ASSERT_TRUE(waitUntil([&] { return countOf(readFile(serverLog), "end of batch") == 2; }));
    q->rel_ref("test");
    log = readFile(serverLog);
    EXPECT_EQ(countOf(log, "(Echo) from"), 5);
    std::string second = log.substr(log.find("end of batch from ", log.find("end of batch from ") + 1));
    EXPECT_EQ(countOf(log, endOfBatchConnection(second) + "\n"), 2) << log;
}
