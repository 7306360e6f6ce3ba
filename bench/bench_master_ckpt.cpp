// Checkpoint orders (94) of the checkpoint/restart product at the real master: 64 execution
// daemon orders sent at once from this machine, each answered with its start (93, event 1)
// before the master runs the product's checkpoint program (the platform stand-in) for it. The
// figure is the time from an order's send to its start's arrival at the fake execution daemon,
// median and worst of the 64, over several rounds. Baseline of the same run: 64 plain loopback
// TCP requests at once, each answered by a server with one reply on a new connection (the
// shape of an order and its update). Goal: every start within 10 ms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/CkptOrders.h"
#include "config/CmdParms.h"
#include "master/tests/MasterHarness.h"
#include "tests/support/FakePeer.h"
#include "wire/BvStream.h"
#include "wire/Element.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kOrders = 64;
constexpr int kRounds = 5;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
    double median = 0, worst = 0;
};

Figures summarize(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.empty() ? 0 : v[v.size() / 2], v.empty() ? 0 : v.back()};
}

// Starts `kOrders` threads that call send(i) together; latency(i) once all arrived.
template <class Send, class Arrived>
std::vector<double> burst(Send send, Arrived arrived) {
    std::vector<Clock::time_point> sent(kOrders);
    std::atomic<int> ready{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < kOrders; ++i)
        ts.emplace_back([&, i] {
            ready++;
            while (ready.load() < kOrders) std::this_thread::yield();
            sent[i] = Clock::now();
            send(i);
        });
    for (auto& t : ts) t.join();
    std::vector<double> out;
    for (int i = 0; i < kOrders; ++i) {
        Clock::time_point at;
        if (arrived(i, at)) out.push_back(ms(at - sent[i]));
    }
    return out;
}

// The baseline: a loopback server that, for each request, connects back to a collector and
// sends one reply, as the master answers an order with an update on a connection of its own.
class PlainPair {
public:
    PlainPair() {
        in_ = listenOn(inPort_);
        out_ = listenOn(outPort_);
        server_ = std::thread([this] {
            for (;;) {
                int c = accept(in_, nullptr, nullptr);
                if (c < 0) return;
                int id = -1;
                if (read(c, &id, sizeof id) == (ssize_t)sizeof id) {
                    int back = connectTo(outPort_);
                    if (back >= 0) {
                        ssize_t w = write(back, &id, sizeof id);
                        (void)w;
                        close(back);
                    }
                }
                close(c);
            }
        });
        collector_ = std::thread([this] {
            for (;;) {
                int c = accept(out_, nullptr, nullptr);
                if (c < 0) return;
                int id = -1;
                if (read(c, &id, sizeof id) == (ssize_t)sizeof id) {
                    std::lock_guard<std::mutex> g(mu);
                    at[id] = Clock::now();
                }
                close(c);
            }
        });
    }
    ~PlainPair() {
        shutdown(in_, SHUT_RDWR);
        shutdown(out_, SHUT_RDWR);
        close(in_);
        close(out_);
        server_.join();
        collector_.join();
    }
    void send(int id) {
        int c = connectTo(inPort_);
        if (c < 0) return;
        ssize_t w = write(c, &id, sizeof id);
        (void)w;
        close(c);
    }
    std::mutex mu;
    std::map<int, Clock::time_point> at;

private:
    static int listenOn(int& port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr*)&a, sizeof a);
        listen(fd, 256);
        socklen_t n = sizeof a;
        getsockname(fd, (sockaddr*)&a, &n);
        port = ntohs(a.sin_port);
        return fd;
    }
    static int connectTo(int port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        if (connect(fd, (sockaddr*)&a, sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    int in_ = -1, out_ = -1, inPort_ = 0, outPort_ = 0;
    std::thread server_, collector_;
};

}  // namespace

int main() {
    if (geteuid() != 0) {
        std::printf("bench_master_ckpt: the master runs as root; skipped\n");
        return 0;
    }
    mastertest::MasterHarness h;
    int startdPort = brevtest::freePort();
    brevtest::FakePeer startd("127.0.0.1", startdPort);
    std::mutex mu;
    std::map<std::string, Clock::time_point> started;
    std::atomic<int> ended{0};
    startd.on(93, [&](int, BvStream& s) {
        CkptUpdateData u;
        Element* e = &u;
        if (!Element::route_decode(s, e)) return;
        if (u.event == CkptUpdateData::EVENT_STARTED) {
            std::lock_guard<std::mutex> g(mu);
            started.emplace(u.stepId.str(), Clock::now());
        } else {
            ended++;
        }
    });
    std::string ckpt = h.dir() + "/ckpt";
    chmod(h.dir().c_str(), 0755);
    std::filesystem::create_directories(ckpt);
    chmod(ckpt.c_str(), 0777);
    std::filesystem::create_symlink(std::string(BREV_BIN_DIR) + "/bv_swcr-checkpoint", h.dir() + "/bv_swcr-checkpoint");
    h.cluster().set("STARTD_STREAM_PORT", std::to_string(startdPort));
    h.write();
    if (!h.start({"-f", "-n"}) ||
        !mastertest::MasterHarness::waitUntil([&] { return mastertest::MasterHarness::listening(h.streamPort()); })) {
        std::printf("bench_master_ckpt: the master did not start\n%s\n", h.masterLog().c_str());
        return 1;
    }

    std::vector<double> orders, plain;
    for (int round = 0; round < kRounds; ++round) {
        int base = ended.load();
        std::vector<double> got = burst(
            [&](int i) {
                SnapwellCkptParms p;
                p.cmdType = 3;
                p.stepId() = string(("b" + std::to_string(round) + "." + std::to_string(i) + ".0").c_str());
                p.requestingHost() = string("node1");
                p.jobId = string("swjob.b");
                p.ckptFile = string(ckpt.c_str());
                p.owner = string("nobody");
                sealCkptParms(&p);
                brevtest::sendTransactionFrom("127.0.0.1", h.streamPort(), BV_STARTD, BV_MASTER, 94,
                                              [&](BvStream& s) {
                                                  Element* e = &p;
                                                  return s.route(e) != 0;
                                              });
            },
            [&](int i, Clock::time_point& at) {
                std::string id = "b" + std::to_string(round) + "." + std::to_string(i) + ".0";
                bool ok = mastertest::MasterHarness::waitUntil([&] {
                    std::lock_guard<std::mutex> g(mu);
                    auto f = started.find(id);
                    if (f == started.end()) return false;
                    at = f->second;
                    return true;
                });
                return ok;
            });
        orders.insert(orders.end(), got.begin(), got.end());
        // The round's programs end before the next round starts.
        mastertest::MasterHarness::waitUntil([&] { return ended.load() >= base + kOrders; });

        PlainPair pair;
        std::vector<double> b = burst([&](int i) { pair.send(i); },
                                      [&](int i, Clock::time_point& at) {
                                          return mastertest::MasterHarness::waitUntil([&] {
                                              std::lock_guard<std::mutex> g(pair.mu);
                                              auto f = pair.at.find(i);
                                              if (f == pair.at.end()) return false;
                                              at = f->second;
                                              return true;
                                          });
                                      });
        plain.insert(plain.end(), b.begin(), b.end());
    }
    Figures o = summarize(orders), p = summarize(plain);
    std::printf("bench_master_ckpt: %d rounds of %d concurrent orders, %zu starts received\n", kRounds, kOrders,
                orders.size());
    std::printf("  order -> start update:    median %.2f ms, worst %.2f ms (goal: worst within 10 ms)\n", o.median,
                o.worst);
    std::printf("  baseline request -> reply: median %.2f ms, worst %.2f ms (plain loopback TCP, same shape)\n",
                p.median, p.worst);
    std::printf("  ratio (worst): %.1f\n", p.worst > 0 ? o.worst / p.worst : 0.0);
    return orders.size() == (size_t)kOrders * kRounds ? 0 : 1;
}
