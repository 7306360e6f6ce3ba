/*
 * Sends a small UDP datagram from each local address of a shared map to its paired remote address,
 * on one background thread, and takes new maps from the region manager. An accepted transaction
 * clears the pairs, decodes the new map under its lock, acknowledges it and then hands the
 * interval to the timer, which starts the thread or wakes it. The thread copies the pairs under
 * the map's lock and sends after releasing it. The timer's own state has a separate mutex.
 */
#include "startd/network/AdapterHeartbeat.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "daemon/BvNetProcess.h"
#include "model/Machine.h"
#include "startd/StartdServices.h"
#include "startd/StartdLog.h"

namespace startd {

namespace {
constexpr char kHeartbeat[] = "BV_HB\n";

// The socket is bound to the local address with port 0, so the datagram carries that source
// address and a port the system picks. Both addresses must be dotted IPv4 text, or nothing is
// sent.
bool sendFrom(const string& local, const string& remote, int port) {
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, local.c_str(), &from.sin_addr) != 1 || inet_pton(AF_INET, remote.c_str(), &to.sin_addr) != 1)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
              sendto(fd, kHeartbeat, sizeof kHeartbeat - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                  (ssize_t)(sizeof kHeartbeat - 1);
    if (!ok) dprintfx(D_FULLDEBUG, "HB: heartbeat from %s to %s:%d not sent.\n", local.c_str(), remote.c_str(), port);
    close(fd);
    return ok;
}
}  // namespace

AdapterHeartbeatTimer::~AdapterHeartbeatTimer() {
    {
        std::lock_guard<std::mutex> g(mu_);
        // Set under the mutex so that run() cannot test its condition, miss the change and then
        // sleep through the notification. The join must finish before the members the thread uses
        // are destroyed.
        ending_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void AdapterHeartbeatTimer::setInterval(int ms) {
    {
        std::lock_guard<std::mutex> g(mu_);
        intervalMs_ = ms < 0 ? 0 : ms;
        woken_ = true;
        // The thread is created by the first positive interval only; a 0 before that starts
        // nothing. A new thread waits at the mutex until this block ends.
        if (!thread_.joinable() && intervalMs_ > 0) thread_ = std::thread([this] { run(); });
    }
    cv_.notify_all();
}

int AdapterHeartbeatTimer::sendRound() {
    std::vector<std::pair<string, string>> pairs;
    int port;
    map_.lock.pr();
    pairs.assign(map_.pairs.begin(), map_.pairs.end());
    port = map_.port;
    map_.lock.v();
    int sent = 0;
    for (const auto& [local, remote] : pairs)
        if (sendFrom(local, remote, port)) ++sent;
    return sent;
}

void AdapterHeartbeatTimer::run() {
    std::unique_lock<std::mutex> g(mu_);
    while (!ending_) {
        if (intervalMs_ <= 0) {
            cv_.wait(g, [this] { return ending_ || woken_; });
            woken_ = false;
            continue;
        }
        // Cleared before the round, not after it: a setInterval() call made while the mutex is
        // released sets it again, and the wait below then returns at once with the new interval.
        woken_ = false;
        g.unlock();
        sendRound();
        g.lock();
        cv_.wait_for(g, std::chrono::milliseconds(intervalMs_), [this] { return ending_ || woken_; });
    }
}

}  // namespace startd

void AdapterHeartbeatInboundTransaction::do_command() {
    static const char* fn = "virtual void AdapterHeartbeatInboundTransaction::do_command()";
    const char* from = peer ? peer->name().c_str() : "unknown";
    dprintfx(D_TRANSACTION, "@@@ AdapterHeartbeatInboundTransaction from machine %s\n", from);
    startd::AdapterHeartbeats* heartbeats = daemonServices().heartbeats;
    if (!heartbeats) {
        dprintfx(D_ALWAYS, "HB: Startd has no BvAdapterHeartbeat object. Cannot receive AdapterHeartbeatInboundTransaction\n");
        return;
    }
    // Only this machine's current region manager sends the map.
    auto* process = static_cast<BvNetProcess*>(arg);
    if (!process || process->regmgrName().empty() || !peer || !peerIsMachine(peer, process->regmgrName())) {
        dprintfx(D_ALWAYS, "HB: adapter heartbeat map from %s, which is not the region manager of this machine, refused.\n",
                 from);
        return;
    }
    BvAdapterHeartbeat& map = heartbeats->map;
    map.lock.p();
    map.pairs.clear();
    map.lock.v();
    stream.setRouteWord(routeWord(BV_REGION_MGR, BV_STARTD, Trans::AdapterHeartbeat));
    stream.decode();
    map.lock.p();
    int ok = map.routeFastPath(stream);
    map.lock.v();
    if (!ok) {
        dprintfx(D_ALWAYS, "HB: Error while decoding AdapterHeartbeatInboundTransaction\n");
        return;
    }
    dprintfx(D_JOB, "HB: Decoded AdapterHeartbeatInboundTransaction\n");
    stream.encode();
    int zero = 0;
    if (!stream.route(zero) || !stream.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "HB: %s: Error sending ack(%d) to region manager.\n", fn, 0);
        return;
    }
    map.dump(D_ACCOUNT | D_FULLDEBUG);
    dprintfx(D_JOB, "HB: Starting AdapterheartbeatTimer\n");
    map.lock.pr();
    int interval = map.interval;
    map.lock.v();
    dprintfx(D_FULLDEBUG, "HB: adapter heartbeat interval is %d\n", interval);
    dprintfx(D_ACCOUNT | D_FULLDEBUG, "HB: Starting heartbeat timer with interval %d\n", interval);
    // The timer counts milliseconds, so an interval of 30 becomes 30000. A map that failed to
    // decode or to be acknowledged has returned earlier and leaves the timer as it was.
    heartbeats->timer.setInterval(interval * 1000);
}
