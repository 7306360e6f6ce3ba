/*
 * Computes and compares IPv4 subnets and keeps the address pairs of a heartbeat map, which
 * routeFastPath() moves in either direction with the interval and port.
 */
#include "model/BvAdapterHeartbeat.h"

#include <arpa/inet.h>

#include "core/Log.h"

// Both values are in network byte order, so the AND works octet by octet: 5 under a mask octet of
// 252 gives 4. On -1, subnet is left unwritten.
int BvAdapterHeartbeat::getSubnet(const string& address, const string& netmask, in_addr& subnet) {
    in_addr a{}, m{};
    if (address.empty() || netmask.empty() || inet_pton(AF_INET, address.c_str(), &a) != 1 ||
        inet_pton(AF_INET, netmask.c_str(), &m) != 1)
        return -1;
    subnet.s_addr = a.s_addr & m.s_addr;
    return 1;
}

int BvAdapterHeartbeat::matchSubnet(const in_addr& a, const in_addr& b) { return a.s_addr == b.s_addr ? 1 : 0; }

string BvAdapterHeartbeat::subnetText(const in_addr& subnet) {
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &subnet, buf, sizeof buf);
    return string(buf);
}

// Takes no lock itself; a caller sharing the map must hold lock.
void BvAdapterHeartbeat::insertHeartbeatPair(const string& machineAddress, const string& regionMgrAddress) {
    pairs.push_back({machineAddress, regionMgrAddress});
}

void BvAdapterHeartbeat::dump(uint64_t mask) {
    // Tested first, so a disabled mask costs no locking.
    if (!dprintf_flag_is_set(mask)) return;
    lock.pr();
    dprintfx(mask, "HB: BvAdapterHeartbeat: interval %d, port %d, %d pair(s)\n", interval, port, (int)pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i)
        dprintfx(mask, "HB: BvAdapterHeartbeat: pair[%d] %s -> %s\n", (int)i, pairs[i].first.c_str(),
                 pairs[i].second.c_str());
    lock.v();
}

int BvAdapterHeartbeat::routeFastPath(BvStream& s) { return s.route(interval) && s.route(port) && pairs.route(s); }
