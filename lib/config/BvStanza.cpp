/*
 * Answers questions about configuration stanzas from keyword lookups inherited from BvConfig. A
 * machine works out its IPv4 addresses on the first request and keeps them, and address and
 * hasAddress both go through that list. Class limits fall back to unlimited, and a region guards
 * its active manager's name with a mutex.
 */
#include "config/BvStanza.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

std::vector<in_addr> BvMachineStanza::addresses() const {
    // A failed lookup also counts as done: the list then stays empty for the life of this object.
    std::call_once(resolved_, [this] {
        std::vector<string> listed = listValue("ADDRESS");
        for (const string& a : listed) {
            in_addr ia{};
            if (inet_pton(AF_INET, a.c_str(), &ia) == 1) addrs_.push_back(ia);
        }
        // Once ADDRESS lists anything, the name is not looked up, even when no entry parsed.
        if (!listed.empty()) return;
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(name_.c_str(), nullptr, &hints, &res) != 0) return;
        for (addrinfo* p = res; p; p = p->ai_next) {
            in_addr ia = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr;
            bool dup = false;
            // A resolver may return one address several times; it is kept once, in resolver order.
            for (const in_addr& x : addrs_) dup = dup || x.s_addr == ia.s_addr;
            if (!dup) addrs_.push_back(ia);
        }
        freeaddrinfo(res);
    });
    return addrs_;
}

string BvMachineStanza::address() const {
    std::vector<in_addr> a = addresses();
    if (a.empty()) return string();
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a[0], buf, sizeof buf);
    return string(buf);
}

bool BvMachineStanza::hasAddress(const in_addr& a) const {
    for (const in_addr& x : addresses())
        if (x.s_addr == a.s_addr) return true;
    return false;
}

std::string BvMachineStanza::hostForExpansion() const {
    if (name_ == "default") return BvConfig::hostForExpansion();
    return name_.str();
}

void BvClass::wallClockLimit(long long& hard, long long& soft) const {
    if (!limitValue("WALL_CLOCK_LIMIT", hard, soft)) hard = soft = -1;
}

void BvClass::ckptTimeLimit(long long& hard, long long& soft) const {
    if (!limitValue("CKPT_TIME_LIMIT", hard, soft)) hard = soft = -1;
}

void BvRegion::get_region_mgr_list(std::vector<string>& out) const {
    std::vector<string> l = listValue("REGION_MGR_LIST");
    // The keyword lookup is finished before the lock is taken.
    std::lock_guard<std::mutex> g(lock_);
    out = std::move(l);
}

void BvRegion::set_activeRegMgr(const string& name) {
    std::lock_guard<std::mutex> g(lock_);
    active_ = name;
}

string BvRegion::activeRegMgr() const {
    std::lock_guard<std::mutex> g(lock_);
    return active_;
}
