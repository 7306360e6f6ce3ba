#pragma once
// The real Brev_region_mgr on loopback among fake peers: a master (127.0.0.1), a central
// manager (127.0.0.4), two resource manager candidates (127.0.0.5, 127.0.0.6) and the
// execution daemons of node2 (127.0.0.2) and node3 (127.0.0.3), which answer heartbeat maps
// and keep them. The region manager's machine rg1 (127.0.0.1) has the interfaces 127.0.0.1
// and 127.0.0.50 of subnet 127.0.0.0; "other" (127.0.0.7) is a machine of no region.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/FakePeer.h"
#include "tests/support/FakeSchedd.h"

namespace rgtest {

// An adapter of a fake execution daemon's report: an interface, or an aggregate of members.
struct Iface {
    std::string name, address, netmask;
    std::vector<Iface> members;  // an aggregate when not empty
};

struct FakeStartd {
    brevtest::FakeDaemon peer;
    std::mutex mu;
    std::vector<std::vector<std::pair<std::string, std::string>>> maps;  // pairs of each 190
    std::vector<std::pair<int, int>> settings;                            // (port, interval) of each
    explicit FakeStartd(const char* address);
    std::vector<std::pair<std::string, std::string>> lastMap();
};

// A manager that keeps the machine count of each 206 it is sent.
struct FakeManager {
    brevtest::FakeDaemon peer;
    std::mutex mu;
    std::vector<int> counts;            // machines of each 206
    std::vector<unsigned> words;        // the route word of each 206
    std::vector<std::string> regions;   // region of each 189
    std::vector<int> order;             // 189 and 208 in arrival order
    explicit FakeManager(const char* address);
    std::vector<int> arrivals();
};

class RegMgrRig {
public:
    explicit RegMgrRig(int interval = 30, int retries = 2, int updateInterval = 0);
    bool start();
    int pid() const { return daemon_.pid(); }
    int stop(int sig = 15) { return daemon_.stop(sig, 30); }
    std::string log() const { return tc.dir() + "/RegionLog"; }
    int logCount(const std::string& text) const;
    bool waitLog(const std::string& text, int times = 1, int seconds = 30) const;
    // The mails the daemon sent (their texts).
    std::vector<std::string> mails() const;

    // 120 from a node with its interfaces (`from` is its address).
    bool sendAdapters(const char* from, const std::string& machine, const std::vector<Iface>& ifs);
    bool send201(const char* from);
    // One datagram to the heartbeat port from `from`.
    bool datagram(const char* from, const std::string& bytes);
    bool heartbeat(const char* from) { return datagram(from, "BV_HB\n"); }
    // SIGUSR2, and the log text written from this dump on (waits for its closing banner).
    std::string dump();

    brevtest::TestCluster tc;
    brevtest::FakeDaemon master{"127.0.0.1"};
    FakeManager cm{"127.0.0.4"}, rm1{"127.0.0.5"}, rm2{"127.0.0.6"};
    FakeStartd node2{"127.0.0.2"}, node3{"127.0.0.3"};
    int port = 0;
    int hbPort = 0;

private:
    void write(int interval, int retries, int updateInterval);
    brevtest::Daemon daemon_;
};

}  // namespace rgtest
