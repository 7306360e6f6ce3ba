#pragma once
// What the scheduler daemon's tests share: a test cluster with a real Brev_schedd, a fake
// central manager and resource manager, a client that talks from a chosen loopback address
// (so that the daemon sees the request come from that machine), and a small job.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "tests/peers/FakePeer.h"

class BvStream;
class Job;

namespace sqtest {

// Machines of the test cluster: the daemon's own, the central manager, the resource
// manager, two execution machines and a stranger.
constexpr const char* kOwn = "localhost";
constexpr const char* kCm = "127.0.0.2";
constexpr const char* kRm = "127.0.0.3";
constexpr const char* kExec1 = "127.0.0.4";
constexpr const char* kExec2 = "127.0.0.5";
constexpr const char* kStranger = "127.0.0.9";

// Sends one transaction from `from` (a loopback address) to the daemon's port.
bool sendFrom(const char* from, int port, int sender, int number,
              const std::function<bool(BvStream&)>& body,
              const std::function<bool(BvStream&)>& reply = nullptr, int timeout = 30);

// A listening fake daemon: like brevtest::FakePeer, reading the first request of each
// connection without skipping a record first.
class Peer {
public:
    using Handler = std::function<void(int number, BvStream& s)>;
    explicit Peer(const char* address, int port = 0);
    ~Peer();
    int port() const { return port_; }
    void on(int number, Handler h);
    std::vector<int> received();
    int count(int number);
    bool waitFor(int number, int times = 1, int seconds = 20);

private:
    void serve(int fd);
    int listenFd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptThread_;
    std::vector<std::thread> workers_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<int, Handler> handlers_;
    std::vector<int> received_;
};

struct ScheddSetup {
    brevtest::TestCluster cluster;
    std::unique_ptr<Peer> cm, rm, exec1, exec2;
    brevtest::Daemon schedd;
    int port = 0, statusPort = 0;
    std::string spool, log;

    // Writes the configuration (extra keywords given) and starts the fakes.
    explicit ScheddSetup(const std::vector<std::pair<std::string, std::string>>& extra = {});
    bool start();
    // Waits for the banner and the first resets.
    bool started();
    bool logHas(const std::string& text, int seconds = 20);
    std::string logText();
};

// A batch job of one serial step owned by `owner`, job number n, submitted from kOwn; its
// executable has spool index 0.
Job* makeJob(int number, const std::string& owner = "nobody");

// GetJobid: the host and number the daemon answers.
bool getJobid(int port, std::string& host, int& number);
// JobArrived: sends the job, an executable with `bytes` and a job command file; the two
// answers come back in a1 and a2 (a2 is -9 when it never came).
bool submit(int port, Job* job, const std::string& bytes, int& a1, int& a2);

}  // namespace sqtest
