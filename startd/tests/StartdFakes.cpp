/*
 * Plays both ends of the daemon's connections for tests. The fake daemon accepts on one thread and
 * serves each connection on a thread of its own, which looks up a handler by transaction number,
 * runs it and then records the number for the waiting test. The handlers, the record and the stop
 * flag share one mutex. The sending half opens a Unix socket, sends a single transaction and
 * closes the batch.
 */
#include "StartdFakes.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/BvStream.h"
#include "net/FileDesc.h"
#include "model/Element.h"
#include "model/Step.h"
#include "net/TransAction.h"

namespace startdtest {

FakeDaemon::FakeDaemon(const char* address) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    bind(listenFd_, (sockaddr*)&a, sizeof a);
    listen(listenFd_, 16);
    socklen_t len = sizeof a;
    getsockname(listenFd_, (sockaddr*)&a, &len);
    // The port was bound as 0, so the system chose a free one; it is read back here.
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
        for (;;) {
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            std::lock_guard<std::mutex> g(mu_);
            if (stop_) {
                if (fd >= 0) close(fd);
                return;
            }
            if (fd < 0) continue;
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    });
}

FakeDaemon::~FakeDaemon() {
    {
        // The flag must be set before the shutdown wakes the accept thread, which would otherwise
        // take the failed accept for a passing error and loop.
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
    }
    shutdown(listenFd_, SHUT_RDWR);
    close(listenFd_);
    accept_.join();
    // The accept thread has ended, so the list no longer grows; mu_ is not held, because the
    // workers still need it to finish.
    for (auto& w : workers_) w.join();
}

void FakeDaemon::on(int number, Handler h) {
    std::lock_guard<std::mutex> g(mu_);
    handlers_[number] = std::move(h);
}

void FakeDaemon::serve(int fd) {
    struct timeval tv {20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    BvStream s(new FileDesc(fd), true);
    for (;;) {
        s.decode();
        if (!s.routeHeader()) break;
        int number = routeNumber(s.routeWord());
        if (number == 0) break;
        // The handler is copied out and run without the lock, so it may itself use the methods
        // that take mu_.
        Handler h;
        {
            std::lock_guard<std::mutex> g(mu_);
            auto it = handlers_.find(number);
            if (it != handlers_.end()) h = it->second;
        }
        if (h) h(s);
        {
            std::lock_guard<std::mutex> g(mu_);
            // Recorded only after the handler returned, so a test woken by waitFor finds its
            // effects in place.
            received_.push_back(number);
        }
        cv_.notify_all();
        s.decode();
        s.skiprecord();
    }
}

int FakeDaemon::count(int number) {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (int r : received_) n += r == number;
    return n;
}

std::vector<int> FakeDaemon::received() {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
}

bool FakeDaemon::waitFor(int number, int times, int seconds) {
    std::unique_lock<std::mutex> g(mu_);
    // Arrivals from before the call count too: with one 63 already received, waiting for two needs
    // just one more.
    return cv_.wait_for(g, std::chrono::seconds(seconds), [&] {
        int n = 0;
        for (int r : received_) n += r == number;
        return n >= times;
    });
}

}  // namespace startdtest

namespace startdtest {

bool sendUnix(const std::string& path, int number, const std::function<bool(BvStream&)>& body,
              const std::function<bool(BvStream&)>& reply) {
    FileDesc* f = FileDesc::connectUnix(path.c_str());
    if (!f) return false;
    BvStream s(f, true);
    s.encode();
    s.setRouteWord(routeWord(BV_STARTER, BV_STARTD, number));
    bool ok = s.routeHeader() && body(s) && s.endofrecord(TRUE);
    if (ok && reply) {
        s.decode();
        ok = reply(s);
        s.skiprecord();
    }
    // Number 0 ends the batch; it is sent even after a failure and does not change the result.
    s.encode();
    s.setRouteWord(routeWord(BV_STARTER, BV_STARTD, 0));
    s.routeHeader();
    s.endofrecord(TRUE);
    return ok;
}

bool sendStatus(const std::string& comm, Step* step, Status::state_code code) {
    Status* st = step->findStatus(string("node1"));
    if (!st) return false;
    st->state(code);
    // The step is first encoded into memory, then sent as one datum behind its id.
    datum d{nullptr, 0};
    BvStream mem(&d, XDR_ENCODE);
    mem.setRouteWord(0x5400003F);
    Element* e = step;
    if (!mem.route(e) || !mem.endofrecord(TRUE)) return false;
    string id = step->id();
    // Starts at 0, so only a received answer of 1 counts as success.
    int ans = 0;
    return sendUnix(
               comm + "/startd_sun", 63, [&](BvStream& s) { return s.route(id) && s.route(d); },
               [&](BvStream& s) { return s.route(ans) != 0; }) &&
           ans == 1;
}

}  // namespace startdtest
