#pragma once
// A fake daemon for the execution daemon's tests: listens on a loopback address and runs a
// handler per transaction number; every request is recorded.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/Status.h"

class BvStream;
class Step;

namespace startdtest {

// What a fake starter sends the execution daemon on its Unix socket: one transaction (the
// batch closed by the end-of-batch marker), and a step's status (63) with `code` for node1.
bool sendUnix(const std::string& path, int number, const std::function<bool(BvStream&)>& body,
              const std::function<bool(BvStream&)>& reply);
bool sendStatus(const std::string& comm, Step* step, Status::state_code code);

class FakeDaemon {
public:
    using Handler = std::function<void(BvStream& s)>;
    explicit FakeDaemon(const char* address = "127.0.0.1");
    ~FakeDaemon();
    int port() const { return port_; }
    void on(int number, Handler h);
    int count(int number);
    bool waitFor(int number, int times = 1, int seconds = 20);
    std::vector<int> received();

private:
    void serve(int fd);
    int listenFd_ = -1;
    int port_ = 0;
    bool stop_ = false;
    std::thread accept_;
    std::vector<std::thread> workers_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<int, Handler> handlers_;
    std::vector<int> received_;
};

}  // namespace startdtest
