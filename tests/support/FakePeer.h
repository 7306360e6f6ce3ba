#pragma once
// Test doubles that speak the transaction protocol: a peer that listens on a loopback port
// and records what it is sent, answering as the test tells it; a client call that sends one
// transaction and reads its answer; and a harness that writes a configuration into a
// temporary directory and starts real daemons there.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class BvStream;
class FileDesc;
class Element;

namespace brevtest {

// A port the kernel gives for `address` that was free a moment ago.
int freePort(const char* address = "127.0.0.1");
// A listening stream socket on address:port (port 0: one the kernel chooses, told in
// *chosen when given), or -1.
int listenOn(const char* address, int port, int* chosen = nullptr, int backlog = 64);

// A listening fake daemon. Each accepted connection is served on its own thread: requests
// one after another (route word and header, then the handler of that number) until the
// end-of-batch marker or the peer's end.
class FakePeer {
public:
    // handler(number, stream): reads the request's fields and writes any answer. Without a
    // handler for a number the request is only recorded.
    using Handler = std::function<void(int number, BvStream& s)>;

    explicit FakePeer(const char* address = "127.0.0.1", int port = 0);
    ~FakePeer();
    int port() const { return port_; }

    void on(int number, Handler h);
    // Every number received, in order. A request counts as soon as its header has been read,
    // before its handler runs: a sender that has read the answer finds it counted.
    std::vector<int> received();
    int count(int number);
    // Waits until `number` has been served `times` times (its handler returned, so what the
    // handler recorded is there); false when the time ran out.
    bool waitFor(int number, int times = 1, int seconds = 20);
    // Within a handler: the place of the handler's connection in the order the connections
    // were accepted (1 for the first). A sender's requests on connections made one after
    // another run on threads of their own here, so their handlers may run in another order;
    // this tells which came first.
    static int connectionOrder();

private:
    void acceptLoop();
    void serve(int fd, int order);

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptThread_;
    std::vector<std::thread> workers_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<int, Handler> handlers_;
    std::vector<int> received_;
    std::map<int, int> served_;
    int accepted_ = 0;
};

// Sends one transaction to host:port with the given route kinds and number. `body` writes the
// request's fields (the record is closed after it); `reply`, when given, reads the answer.
// Returns true when every step succeeded. The batch is closed with the end-of-batch marker.
// One transaction on an open connection (taken over), then the end of the batch; `reply`
// reads the answer (and skips what it leaves of its record). The answer is awaited `timeout`
// seconds at most.
// A reader of an answer that skips what it leaves of the answer's record (null stays null).
std::function<bool(BvStream&)> skippingRest(const std::function<bool(BvStream&)>& reply);
bool exchangeOn(FileDesc* f, int sender, int receiver, int number, const std::function<bool(BvStream&)>& body,
                const std::function<bool(BvStream&)>& reply, int timeout = 30);
bool sendTransaction(const char* host, int port, int sender, int receiver, int number,
                     const std::function<bool(BvStream&)>& body,
                     const std::function<bool(BvStream&)>& reply = nullptr);
// Runs `fn` on a thread of its own whose effective user and group are those of `user` (the
// rest of the process stays root), so that the credentials it sends name that user. False
// when there is no such user or the switch failed.
bool runAsUser(const std::string& user, const std::function<void()>& fn);
// A connected socket from a loopback source address (`from`) to 127.0.0.1:port, or -1.
int connectFrom(const char* from, int port);
// What `write` writes on a loopback connection from 127.0.0.1 (the descriptor is its, to close),
// read at the other end; empty when the connection could not be made or `write` failed.
std::string bytesWritten(const std::function<bool(FileDesc*)>& write);
// The bytes of one transaction without an answer, with its end-of-batch marker, as
// sendTransaction writes them (its credential made now); empty when they could not be made.
// A test writes them itself to hold a request back halfway.
std::string requestBytes(int sender, int receiver, int number, const std::function<bool(BvStream&)>& body);
// The same from a loopback source address (`from`, a machine of the test's configuration) to
// 127.0.0.1:port, with the answer awaited at most `timeout` seconds.
bool sendTransactionFrom(const char* from, int port, int sender, int receiver, int number,
                         const std::function<bool(BvStream&)>& body,
                         const std::function<bool(BvStream&)>& reply = nullptr, int timeout = 30);
// A job announced to a central manager at 127.0.0.1:port from `from`, as a scheduler daemon
// announces one (CMJobArrived: the job, then the end of the list); true when it answered 1.
bool announceJobFrom(const char* from, int port, Element* job);
// One transaction that has no answer, sent as sendTransactionFrom sends it; true once the
// receiver has served the whole batch and closed its end (within `timeout` seconds), so that
// what the transaction changes is in place when it returns.
bool sendServedFrom(const char* from, int port, int sender, int receiver, int number,
                    const std::function<bool(BvStream&)>& body, int timeout = 30);

// The protocol version the client calls of this thread announce in their transaction
// headers while the object lives (203 otherwise): a peer of an older release.
class ClientVersion {
public:
    explicit ClientVersion(int version);
    ~ClientVersion();

private:
    int old_;
};

// A started program, killed (SIGTERM, then SIGKILL) when the object goes.
class Daemon {
public:
    Daemon() = default;
    Daemon(const Daemon&) = delete;
    ~Daemon();
    // Starts `program` (a name under BREV_BIN_DIR or a path) with args and extra environment.
    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::string& stdoutFile = "");
    pid_t pid() const { return pid_; }
    bool running();
    // Sends sig and waits up to `seconds` for the exit; returns the wait status, or -1.
    int stop(int sig = 15, int seconds = 20);
    int waitExit(int seconds);

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// A temporary directory with a configuration for the daemons of one test.
class TestCluster {
public:
    TestCluster();
    ~TestCluster();
    const std::string& dir() const { return dir_; }
    // Keywords of the cluster-wide part and the machine stanzas (name -> address, extra lines).
    void set(const std::string& keyword, const std::string& value);
    // The program keywords given (MASTER, NEGOTIATOR, SCHEDD, STARTD, STARTER, RESOURCE_MGR,
    // REGION_MGR, KBDD) name the build's programs.
    void usePrograms(std::initializer_list<const char*> keywords);
    void machine(const std::string& name, const std::string& address,
                 const std::vector<std::string>& lines = {});
    // More lines for a machine given before; text written after the machine stanzas (other
    // stanzas).
    void addLines(const std::string& name, const std::vector<std::string>& lines);
    void appendText(const std::string& text) { trailer_ += text; }
    // Writes the configuration file and the master configuration file; the environment
    // for a program running as `host`.
    void write();
    std::map<std::string, std::string> env(const std::string& host) const;
    std::string configFile() const { return dir_ + "/Brev_config"; }
    std::string masterFile() const { return dir_ + "/Brev.cfg"; }
    // The text of a file ("" when missing).
    static std::string readFile(const std::string& path);
    // Waits until `path` exists and holds `text`; false when the time ran out.
    static bool waitForText(const std::string& path, const std::string& text, int seconds = 20);
    // How often `text` stands in the file; waits until it stands there `n` times.
    static int countOf(const std::string& path, const std::string& text);
    static bool waitForCount(const std::string& path, const std::string& text, int n, int seconds = 60);

private:
    std::string dir_;
    std::vector<std::pair<std::string, std::string>> globals_;
    std::vector<std::pair<std::string, std::vector<std::string>>> machines_;
    std::string trailer_;
};

}  // namespace brevtest
