#include "wire/MClusterMessages.h"

#include <cstdio>

#include "core/Version.h"
#include "wire/Wire.h"

namespace brev {
namespace wire {

namespace {
int routeHosts(BvStream& s, std::vector<string>& hosts, const char* what) {
    int n = (int)hosts.size();
    if (!brev::wire::routeCount(s, n, MClusterRecord::maxHosts, what)) return 0;
    if (s.isDecoding()) {
        hosts.clear();
        for (int i = 0; i < n; ++i) {
            string h;
            if (!s.route(h)) return 0;
            hosts.push_back(h);
        }
        return 1;
    }
    for (string& h : hosts)
        if (!s.route(h)) return 0;
    return 1;
}
}  // namespace

int MClusterRecord::encode(BvStream& s) const {
    MClusterRecord& r = const_cast<MClusterRecord&>(*this);
    return s.route(r.name) && s.route(r.flags) && routeHosts(s, r.centralManagers, "central managers") &&
           routeHosts(s, r.inboundHosts, "inbound hosts") && routeHosts(s, r.outboundHosts, "outbound hosts") &&
           s.route(r.scheddSslPort) && s.route(r.cmSslPort);
}

int MClusterRecord::decode(BvStream& s) {
    return s.route(name) && s.route(flags) && routeHosts(s, centralManagers, "central managers") &&
           routeHosts(s, inboundHosts, "inbound hosts") && routeHosts(s, outboundHosts, "outbound hosts") &&
           s.route(scheddSslPort) && s.route(cmSslPort);
}

string MClusterAnswer::versionLine() {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s  %s  %s  %s  %d\n", kRelease, kBuildLevel, kBuildDate, kPlatform,
                  kProtocolVersion);
    return string(buf);
}

int MClusterAnswer::routeCount(BvStream& s, int& count) {
    return brev::wire::routeCount(s, count, maxClusters, "the cluster records of a multicluster answer");
}

int MClusterAnswer::encodeRecords(BvStream& s) const {
    for (const MClusterRecord& r : clusters)
        if (!r.encode(s)) return 0;
    if (!withVersion) return 1;
    string v = version;
    return s.route(v);
}

int MClusterAnswer::decodeRecords(BvStream& s, int count) {
    clusters.clear();
    version = string();
    if (count < 0 || count > maxClusters) return 0;
    for (int i = 0; i < count; ++i) {
        MClusterRecord r;
        if (!r.decode(s)) return 0;
        clusters.push_back(r);
    }
    // Nothing follows an empty answer.
    if (!withVersion || count == 0) return 1;
    return s.route(version);
}

int MClusterAnswer::encode(BvStream& s) const {
    int n = (int)clusters.size();
    return routeCount(s, n) && (n == 0 || encodeRecords(s));
}

int MClusterAnswer::decode(BvStream& s) {
    int n = 0;
    return routeCount(s, n) && decodeRecords(s, n);
}

}  // namespace wire
}  // namespace brev
