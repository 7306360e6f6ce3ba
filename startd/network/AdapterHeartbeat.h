#pragma once
// The adapter heartbeats of this machine: the map its region manager sends (190) says which
// local interface address sends to which address of the region manager's machine, at what
// port and interval; the timer sends "BV_HB\n" from each local address to its partner at
// every interval. An interval of 0 stops the heartbeats.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "model/BvAdapterHeartbeat.h"
#include "startd/InboundStartd.h"

namespace startd {

class AdapterHeartbeatTimer {
public:
    explicit AdapterHeartbeatTimer(BvAdapterHeartbeat& map) : map_(map) {}
    ~AdapterHeartbeatTimer();
    AdapterHeartbeatTimer(const AdapterHeartbeatTimer&) = delete;
    AdapterHeartbeatTimer& operator=(const AdapterHeartbeatTimer&) = delete;
    // Milliseconds between rounds (0 stops them); the next round goes at once.
    void setInterval(int ms);
    // One round: a datagram from each paired local address; the number sent.
    int sendRound();

private:
    void run();
    BvAdapterHeartbeat& map_;
    std::mutex mu_;
    std::condition_variable cv_;
    int intervalMs_ = 0;
    bool woken_ = false;
    bool ending_ = false;
    std::thread thread_;
};

// The daemon's heartbeat map and its timer.
struct AdapterHeartbeats {
    AdapterHeartbeats() : timer(map) { map.get_ref("AdapterHeartbeats"); }
    BvAdapterHeartbeat map;
    AdapterHeartbeatTimer timer;
};

}  // namespace startd

// The map from the region manager (taken from the machine that is this machine's current
// region manager only).
class AdapterHeartbeatInboundTransaction : public InboundStartd {
public:
    AdapterHeartbeatInboundTransaction(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};
