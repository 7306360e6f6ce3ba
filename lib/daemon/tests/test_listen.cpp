// Listeners and the inbound path, with the test daemon as a real program on a free
// loopback port and a Unix socket in a temporary directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "TestServer.h"
#include "wire/tests/WireBytes.h"
#include "wire/RequestCredential.h"
#include "wire/FileDesc.h"
#include "tests/support/Munged.h"
#include "tests/support/Wait.h"
#include "tests/support/ProcScan.h"
#include "daemon/MachineQueue.h"
#include "daemon/SocketUtil.h"

using namespace nettest;
using namespace brevtest;

namespace {

// One record: the fragment header then the payload.
std::string record(const wire::Xdr& body, uint32_t header = 0) {
    std::string out;
    uint32_t h = htonl(header ? header : (0x80000000u | (uint32_t)body.b.size()));
    out.append((const char*)&h, 4);
    out.append((const char*)body.b.data(), body.b.size());
    return out;
}
std::string record(std::vector<uint32_t> words, uint32_t header = 0) {
    wire::Xdr x;
    for (uint32_t w : words) x.i32((int32_t)w);
    return record(x, header);
}

// A record whose mark promises 100 bytes more than follow.
std::string truncated(const wire::Xdr& body) { return record(body, 0x80000000u | (uint32_t)(body.b.size() + 100)); }

// The receiving machine of the test server's connections: its address, 127.0.0.1.
const std::string kServerAddress("\x7f\0\0\x01", 4);

// A request's header as a sender between machines writes it: the route word, the version
// and a credential made for the route word and the server's machine; then the ints.
wire::Xdr credentialed(uint32_t word, int version, std::vector<int> ints = {}) {
    std::string cred, error;
    EXPECT_TRUE(brev::makeCredential(word, kServerAddress, cred, error)) << error;
    wire::Xdr x;
    x.i32((int32_t)word).i32(version).str(cred);
    for (int v : ints) x.i32(v);
    return x;
}

// Connects, writes the bytes, closes after reading whatever comes back.
void sendRaw(int port, const std::string& bytes) {
    int fd = brev::connectInetFd("127.0.0.1", port, false, 5);
    ASSERT_GE(fd, 0);
    ssize_t n = write(fd, bytes.data(), bytes.size());
    (void)n;
    shutdown(fd, SHUT_WR);
    char buf[256];
    brev::setSocketTimeouts(fd, 5);
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
}

int echoOnce(MachineQueue* q, int value, int limit = 3) {
    auto r = std::make_shared<EchoResult>();
    q->enQueue(new EchoOut(value, r, limit), nullptr);
    EXPECT_TRUE(r->waitDestroyed());
    return r->ack;
}

}  // namespace

TEST(Listeners, RequestAndAcknowledgementOverTcpAndUnix) {
    TempDir dir;
    std::unique_ptr<RoleProcess> guard;
    int port = startServer(guard, dir, {"BREV_HOSTNAME=localhost", "BREV_HELPER_MACHINES=localhost"});
    ASSERT_GT(port, 0) << readFile(dir.file("server.log"));

    MachineQueue* tcp = new MachineQueue("127.0.0.1", port, BV_SOCK_STREAM);
    EXPECT_EQ(echoOnce(tcp, 41), 42);
    tcp->rel_ref("test");

    MachineQueue* ux = new MachineQueue(dir.file("srv.sock").c_str(), BV_SOCK_STREAM);
    EXPECT_EQ(echoOnce(ux, 7), 8);
    ux->rel_ref("test");

    std::string log = readFile(dir.file("server.log"));
    EXPECT_NE(log.find("transaction 40 (Echo) from localhost"), std::string::npos) << log;
}

TEST(Listeners, PeerFilterAcceptsOnlyTheNamedMachineAndRefusalKeepsServing) {
    TempDir dir;
    std::unique_ptr<RoleProcess> guard;
    int port = startServer(guard, dir,
                           {"BREV_HOSTNAME=localhost", "BREV_HELPER_MACHINES=localhost",
                            "BREV_HELPER_CM=test-cm.invalid"});
    ASSERT_GT(port, 0);
    MachineQueue* q = new MachineQueue("127.0.0.1", port, BV_SOCK_STREAM);
    q->setRetryDelay(10);

    // Refused by their filters: nothing runs, the sender gets no answer and gives up.
    for (int number : {42, 43}) {
        auto r = std::make_shared<EchoResult>();
        q->enQueue(new EchoOut(5, r, 1, number), nullptr);
        ASSERT_TRUE(r->waitDestroyed());
        EXPECT_EQ(r->ack, -1);
        EXPECT_EQ(r->reinits, 1);
    }
    EXPECT_EQ(echoOnce(q, 1), 2);  // the listener goes on serving
    q->rel_ref("test");
    std::string log = readFile(dir.file("server.log"));
    EXPECT_EQ(countOf(log, "testserver: Filter prevented transaction from executing."), 2) << log;
}

TEST(Listeners, PeerOutsideTheMachineListIsRefused) {
    TempDir dir;
    std::unique_ptr<RoleProcess> guard;
    int port = startServer(guard, dir, {"BREV_HELPER_MACHINES=test-nohost.invalid"});
    ASSERT_GT(port, 0);
    MachineQueue* q = new MachineQueue("127.0.0.1", port, BV_SOCK_STREAM);
    q->setRetryDelay(10);
    auto r = std::make_shared<EchoResult>();
    q->enQueue(new EchoOut(3, r, 2), nullptr);
    ASSERT_TRUE(r->waitDestroyed());
    EXPECT_EQ(r->ack, -1);
    EXPECT_EQ(r->reinits, 2);
    q->rel_ref("test");
    EXPECT_TRUE(waitForText(dir.file("server.log"), "refused: not a machine of this cluster"));
    // The Unix socket is this machine's own and stays open to its processes.
    MachineQueue* ux = new MachineQueue(dir.file("srv.sock").c_str(), BV_SOCK_STREAM);
    EXPECT_EQ(echoOnce(ux, 10), 11);
    ux->rel_ref("test");
}

// Connections are served side by side: peers that connect and say nothing hold no one up,
// and many senders at once, over TCP and the Unix socket, each get their answer.
TEST(Listeners, ManyConcurrentSendersAreServedWhileSilentPeersHoldTheirConnections) {
    TempDir dir;
    std::unique_ptr<RoleProcess> guard;
    int port = startServer(guard, dir, {"BREV_HOSTNAME=localhost", "BREV_HELPER_MACHINES=localhost"});
    ASSERT_GT(port, 0) << readFile(dir.file("server.log"));
    std::vector<int> silent;
    for (int i = 0; i < 24; i++) {
        int fd = brev::connectInetFd("127.0.0.1", port, false, 5);
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
        int ux = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string path = dir.file("srv.sock");
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ASSERT_EQ(connect(ux, (sockaddr*)&a, sizeof a), 0);
        silent.push_back(ux);
    }
    std::atomic<int> right{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 32; t++)
        senders.emplace_back([&, t] {
            MachineQueue* q = t % 2 ? new MachineQueue("127.0.0.1", port, BV_SOCK_STREAM)
                                    : new MachineQueue(dir.file("srv.sock").c_str(), BV_SOCK_STREAM);
            for (int i = 0; i < 5; i++) right += echoOnce(q, 100 * t + i) == 100 * t + i + 1;
            q->rel_ref("test");
        });
    for (auto& th : senders) th.join();
    EXPECT_EQ(right.load(), 32 * 5) << readFile(dir.file("server.log"));
    for (int fd : silent) close(fd);
}

namespace {
// One Echo from a loopback source address of its own (another machine): the answer, -1 when
// none came.
int echoFrom(const char* from, int port, int value) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    dst.sin_port = htons((uint16_t)port);
    if (bind(fd, (sockaddr*)&src, sizeof src) != 0 || connect(fd, (sockaddr*)&dst, sizeof dst) != 0) {
        close(fd);
        return -1;
    }
    FileDesc* f = new FileDesc(fd);
    f->setReadTimeout(10);
    BvStream s(f, true);
    s.encode();
    s.setRouteWord(routeWord(2, 4, 40));
    int v = value, ack = -1;
    if (!s.routeHeader() || !s.route(v) || !s.endofrecord(TRUE)) return -1;
    s.decode();
    return s.route(ack) ? ack : -1;
}

int connectUnix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(fd, (sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

// A peer that opens connections and sends nothing holds at most 64 of them (and as many
// threads) at once: its further connections are closed at once and logged, while other peers
// are served, and the peer itself is served again once its silent connections are gone.
TEST(Listeners, APeerHoldsABoundedNumberOfSilentConnections) {
    TempDir dir;
    std::unique_ptr<RoleProcess> guard;
    int port = startServer(guard, dir);
    ASSERT_GT(port, 0) << readFile(dir.file("server.log"));
    const int threadsBefore = brevtest::threadsOf(guard->pid());
    struct Case {
        const char* what;
        std::function<int()> connect;
        std::string refusal;
    } cases[] = {
        {"tcp", [&] { return brev::connectInetFd("127.0.0.1", port, false, 5); },
         "Connection from 127.0.0.1 on port " + std::to_string(port)},
        {"unix", [&] { return connectUnix(dir.file("srv.sock")); },
         "Connection from user " + std::to_string(getuid()) + " on path " + dir.file("srv.sock")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> held, extra;
        for (int i = 0; i < 64; i++) {
            held.push_back(c.connect());
            ASSERT_GE(held.back(), 0);
        }
        // Accepted in the order they came, these come after the 64 that are held.
        for (int i = 0; i < 136; i++) {
            extra.push_back(c.connect());
            ASSERT_GE(extra.back(), 0);
        }
        // One deadline for them all.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        int closed = 0;
        for (int fd : extra) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                           .count();
            closed += closedByPeer(fd, left > 0 ? left : 0);
        }
        EXPECT_EQ(closed, 136);
        EXPECT_TRUE(waitForText(dir.file("server.log"),
                                c.refusal + " refused: 64 of its connections have sent no request yet"))
            << readFile(dir.file("server.log"));
        EXPECT_LT(brevtest::threadsOf(guard->pid()), threadsBefore + 64 + 16);
        // Another machine is served meanwhile.
        if (std::string(c.what) == "tcp") {
            EXPECT_EQ(echoFrom("127.0.0.2", port, 1), 2);
        }
        for (int fd : held) close(fd);
        for (int fd : extra) close(fd);
        // The peer's place comes back as its silent connections end.
        MachineQueue* q = std::string(c.what) == "tcp" ? new MachineQueue("127.0.0.1", port, BV_SOCK_STREAM)
                                                       : new MachineQueue(dir.file("srv.sock").c_str(), BV_SOCK_STREAM);
        EXPECT_EQ(echoOnce(q, 7, 10), 8) << readFile(dir.file("server.log"));
        q->rel_ref("test");
    }
    EXPECT_TRUE(guard->alive());
}

TEST(Listeners, BadInputIsLoggedAndRefusedAndTheListenerGoesOn) {
    TempDir dir;
    std::unique_ptr<RoleProcess> guard;
    int port = startServer(guard, dir);
    ASSERT_GT(port, 0);
    const uint32_t echo = routeWord(2, 4, 40);
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"garbage", "GET / HTTP/1.0\r\nHost: x\r\n\r\n"},
        {"unknown number", record(credentialed(routeWord(2, 4, 999), 203))},
        {"bad version", record(credentialed(echo, 0))},
        {"truncated record", truncated(credentialed(echo, 203))},
        {"huge length", record(credentialed(echo, 203, {5}), 0xFFFFFFF0u)},
        {"empty record", record(std::vector<uint32_t>{})},
        {"handler that throws", record(credentialed(routeWord(2, 4, 45), 203, {1}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sendRaw(port, c.bytes);
    }
    MachineQueue* q = new MachineQueue("127.0.0.1", port, BV_SOCK_STREAM);
    EXPECT_EQ(echoOnce(q, 99), 100);
    q->rel_ref("test");
    EXPECT_TRUE(guard->alive());
    std::string log = readFile(dir.file("server.log"));
    if (getenv("BREV_SHOW_LOG")) printf("%s", log.c_str());
    EXPECT_NE(log.find("Unknown transaction number 999"), std::string::npos) << log;
    EXPECT_NE(log.find("protocol version 0"), std::string::npos) << log;
    // The truncated record and the one whose length runs past its bytes never reach the
    // handler.
    EXPECT_NE(log.find("The request of transaction 40 (Echo) from vm did not come whole; connection closed."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Transaction 40 (Echo) from"), std::string::npos) << log;
    EXPECT_NE(log.find("Transaction 45 (Throw) from"), std::string::npos) << log;
}

namespace {
// One Echo of `value` on a connection of its own whose first header carries `cred` as it
// stands (the stream makes none of its own): the answer, -1 when the daemon closed the
// connection unanswered, -2 when the request could not be sent.
int echoCarrying(int port, const std::string& cred, int value, const char* host = "127.0.0.1") {
    FileDesc* f = FileDesc::connectTcp(host, port, 5);
    if (!f) return -2;
    f->setReadTimeout(10);
    BvStream s(f, true);
    s.setCredentialed(false);
    s.encode();
    s.setRouteWord(routeWord(2, 4, 40));
    string c(cred.c_str());
    int v = value;
    if (!s.routeHeader() || !s.route(c) || !s.route(v) || !s.endofrecord(TRUE)) return -2;
    s.decode();
    int ack = -1;
    if (!s.route(ack)) return -1;
    // The end of the batch; a later header carries an empty credential.
    s.encode();
    s.setRouteWord(routeWord(2, 4, 0));
    string none;
    s.routeHeader() && s.route(none) && s.endofrecord(TRUE);
    return ack;
}
}  // namespace

// Requests follow each other on one connection (a batch, or a connection kept open): each is
// answered, whether its handler left the rest of its record to the listener or moved past
// the record itself.
TEST(Listeners, EveryRequestOfAConnectionIsAnsweredWhereverItsHandlerLeftTheInput) {
    TempDir dir;
    std::unique_ptr<RoleProcess> guard;
    int port = startServer(guard, dir);
    ASSERT_GT(port, 0);
    FileDesc* f = FileDesc::connectTcp("127.0.0.1", port, 5);
    ASSERT_NE(f, nullptr);
    f->setReadTimeout(10);
    BvStream s(f, true);
    const struct {
        int number, value;
    } requests[] = {{46, 1}, {40, 10}, {46, 20}, {46, 30}, {40, 40}, {40, 50}};
    for (const auto& r : requests) {
        SCOPED_TRACE(r.number);
        s.encode();
        s.setRouteWord(routeWord(2, 4, r.number));
        int v = r.value;
        ASSERT_TRUE(s.routeHeader() && s.route(v) && s.endofrecord(TRUE));
        s.decode();
        int ack = -1;
        ASSERT_TRUE(s.route(ack)) << "request " << r.value << " was not answered";
        EXPECT_EQ(ack, r.value + 1);
        s.skiprecord();
    }
    s.encode();
    s.setRouteWord(routeWord(2, 4, 0));
    EXPECT_TRUE(s.routeHeader() && s.endofrecord(TRUE));
}

// A request between machines is served only with a credential of this machine's service,
// made for it and not used before; the listener goes on serving.
TEST(Listeners, ARequestWithoutAFreshCredentialOfTheServiceIsRefused) {
    TempDir dir;
    std::unique_ptr<RoleProcess> guard;
    int port = startServer(guard, dir);
    ASSERT_GT(port, 0);
    const unsigned echo = routeWord(2, 4, 40);
    std::string fresh, replayed, foreign, other, error;
    ASSERT_TRUE(brev::makeCredential(echo, kServerAddress, replayed, error)) << error;
    ASSERT_TRUE(brev::makeCredential(routeWord(2, 4, 42), kServerAddress, other, error)) << error;
    std::string elsewhereMachine;
    ASSERT_TRUE(brev::makeCredential(echo, std::string("\x7f\0\0\x02", 4), elsewhereMachine, error)) << error;
    {
        // A credential service with a key of its own.
        Munged elsewhere;
        ASSERT_EQ(elsewhere.unavailable(), "");
        brev::setCredentialSocket(elsewhere.socket());
        int made = brev::makeCredential(echo, kServerAddress, foreign, error);
        brev::setCredentialSocket(testMungeSocket());
        ASSERT_TRUE(made) << error;
    }
    EXPECT_EQ(echoCarrying(port, replayed, 1), 2);  // its first use is served
    struct Case {
        const char* what;
        std::string cred;
        const char* reason;
    } cases[] = {
        {"none", "", "the request carries no credential"},
        {"another key", foreign, "credential refused: Invalid credential"},
        {"used before", replayed, "credential refused: Replayed credential"},
        {"made for another request", other, "the credential was made for another request"},
        {"made for another machine", elsewhereMachine, "the credential was made for another machine"},
        {"not one", "MUNGE:garbage:", "credential refused: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(echoCarrying(port, c.cred, 5), -1);
        EXPECT_TRUE(waitForText(dir.file("server.log"), std::string("refused: ") + c.reason));
    }
    std::string log = readFile(dir.file("server.log"));
    EXPECT_EQ(countOf(log, "testserver: Request from 127.0.0.1 "), 6) << log;
    EXPECT_EQ(countOf(log, "transaction 40 (Echo) from"), 1) << log;
    ASSERT_TRUE(brev::makeCredential(echo, kServerAddress, fresh, error)) << error;
    EXPECT_EQ(echoCarrying(port, fresh, 7), 8);
    EXPECT_TRUE(guard->alive());
}

// Each machine's credential service keeps its own record of the credentials it has seen: a
// credential seen on its way to one machine is refused by another, whose service has not
// seen it, because it names the machine it was made for.
TEST(Listeners, ACredentialMadeForOneMachineIsRefusedByAnother) {
    TempDir dirA, dirB;
    std::unique_ptr<RoleProcess> a, b;
    int portA = startServer(a, dirA);
    ASSERT_GT(portA, 0) << readFile(dirA.file("server.log"));
    // The second machine: its own address and a credential service of its own, with the
    // cluster's key.
    Munged serviceB(testMungeKey());
    ASSERT_EQ(serviceB.unavailable(), "");
    int portB = startServer(b, dirB, {"BREV_HELPER_ADDRESS=127.0.0.2", "BREV_TEST_MUNGE_SOCKET=" + serviceB.socket()});
    ASSERT_GT(portB, 0) << readFile(dirB.file("server.log"));
    const unsigned echo = routeWord(2, 4, 40);
    std::string seen, error;
    ASSERT_TRUE(brev::makeCredential(echo, kServerAddress, seen, error)) << error;
    EXPECT_EQ(echoCarrying(portA, seen, 1), 2);
    EXPECT_EQ(echoCarrying(portB, seen, 3, "127.0.0.2"), -1);
    EXPECT_TRUE(waitForText(dirB.file("server.log"), "refused: the credential was made for another machine"))
        << readFile(dirB.file("server.log"));
    EXPECT_EQ(countOf(readFile(dirB.file("server.log")), "transaction 40 (Echo) from"), 0);
    // A sender that reaches the second machine makes its credential for it.
    MachineQueue* q = new MachineQueue("127.0.0.2", portB, BV_SOCK_STREAM);
    EXPECT_EQ(echoOnce(q, 5), 6) << readFile(dirB.file("server.log"));
    q->rel_ref("test");
}

TEST(Listeners, SignalsReachTheHooksOnTheSignalThread) {
    TempDir dir;
    std::unique_ptr<RoleProcess> guard;
    int port = startServer(guard, dir);
    ASSERT_GT(port, 0);
    kill(guard->pid(), SIGHUP);
    EXPECT_TRUE(waitForText(dir.file("server.log"), "TEST: HUP signal-thread=1"));
    kill(guard->pid(), SIGTERM);
    int st = guard->waitExit();
    ASSERT_NE(st, -1);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 7);
    EXPECT_NE(readFile(dir.file("server.log")).find("TEST: TERM signal-thread=1"), std::string::npos);
}

namespace {
class NoteOut : public OutboundTransAction {
public:
    explicit NoteOut(int v) : OutboundTransAction(44, BV_SOCK_DGRAM), v_(v) {}
    void do_command() override {
        int v = v_;
        status = stream->route(v) && stream->endofrecord(TRUE);
    }

private:
    int v_;
};
}  // namespace

TEST(Listeners, DatagramsArriveOneTransactionEachAndBadOnesAreDropped) {
    TempDir dir;
    std::unique_ptr<RoleProcess> guard;
    int port = startServer(guard, dir);
    ASSERT_GT(port, 0);
    std::string path = dir.file("srv.dgram");
    int raw = brev::connectUnixFd(path.c_str(), true);
    ASSERT_GE(raw, 0);
    for (std::string bad : {std::string("xyz"), record({routeWord(2, 4, 998), 203}),
                            record({routeWord(2, 4, 44), 203}, 0x80000000u | 64)}) {
        ASSERT_GT(send(raw, bad.data(), bad.size(), 0), 0);
    }
    close(raw);
    MachineDgramQueue* q = new MachineDgramQueue(path.c_str());
    q->enQueue(new NoteOut(77), nullptr);
    q->enQueue(new NoteOut(78), nullptr);
    EXPECT_TRUE(waitForText(dir.file("server.log"), "TEST: note 78"));
    q->rel_ref("test");
    MachineDgramQueue* udp = new MachineDgramQueue("127.0.0.1", atoi(readFile(dir.file("udpport")).c_str()));
    udp->enQueue(new NoteOut(79), nullptr);
    EXPECT_TRUE(waitForText(dir.file("server.log"), "TEST: note 79"));
    udp->rel_ref("test");
    std::string log = readFile(dir.file("server.log"));
    EXPECT_NE(log.find("TEST: note 77"), std::string::npos);
    EXPECT_NE(log.find("Malformed datagram (3 bytes)"), std::string::npos) << log;
    EXPECT_NE(log.find("Unknown transaction number 998"), std::string::npos) << log;
    EXPECT_NE(log.find("Transaction 44 (Note)"), std::string::npos) << log;
}

TEST(Listeners, DescriptorPassesOverAUnixSocket) {
    TempDir dir;
    std::string data = dir.file("data");
    {
        std::ofstream(data) << "hello through the socket";
    }
    UnixListenInfo li(dir.file("pass.sock").c_str());
    ASSERT_EQ(NetProcess::openUnixSocket(li), 0);
    pid_t child = fork();
    if (child == 0) {
        int s = brev::connectUnixFd(li.path.c_str(), false);
        int fd = open(data.c_str(), O_RDONLY);
        char check[32];
        memset(check, 'a', sizeof check);
        check[0] = check[1] = 0;
        _exit(s >= 0 && fd >= 0 && brev::sendDescriptor(s, fd, check, sizeof check) == 32 ? 0 : 1);
    }
    int c = accept(li.fd(), nullptr, nullptr);
    ASSERT_GE(c, 0);
    char check[32] = {1, 1};
    int fd = -1;
    EXPECT_EQ(brev::receiveDescriptor(c, check, sizeof check, &fd), 32);
    EXPECT_EQ(check[0], 0);
    EXPECT_EQ(check[1], 0);
    ASSERT_GE(fd, 0);
    char buf[64] = {};
    EXPECT_GT(read(fd, buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "hello through the socket");
    close(fd);
    close(c);
    int st = 0;
    waitpid(child, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // The socket file goes with the listening record.
    li.close();
    struct stat sb;
    EXPECT_NE(lstat(li.path.c_str(), &sb), 0);
}
