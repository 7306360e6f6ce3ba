/*
 * Routes the two records of a multicluster answer and formats the version line that can end the
 * second. The decoding side passes the count from routeCount to decodeRecords, and must set
 * withVersion beforehand, since the flag itself is not sent.
 */
#include "wire/MClusterMessages.h"

#include <cstdio>

#include "core/Version.h"
#include "wire/Wire.h"

namespace brev {
namespace wire {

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
    // The old contents are already gone here, so a refused count leaves an empty answer.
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

}  // namespace wire
}  // namespace brev
