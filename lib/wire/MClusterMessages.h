#pragma once
// The multicluster answer (QueryMClusterCmd, 141). The request is the remote command's
// parameters, which the answering scheduler daemon does not read. The reply is two records:
//   1. the count of cluster records that follow (0 when multicluster processing is off);
//   2. that many cluster records, the answering cluster's own first, then the clusters it
//      lists; then, for an asking machine above protocol version 131 only, the answering
//      daemon's version line; an empty record when the count is 0.
// A cluster record (the fast-path form of a multicluster configuration entry): name, flags
// word, central managers, inbound hosts, outbound hosts, then the scheduler daemons' and the
// central manager's TLS ports.
#include <vector>

#include "core/String.h"
#include "wire/BodyFields.h"
#include "wire/BvStream.h"

namespace brev {
namespace wire {

struct MClusterRecord {
    string name;
    int flags = 0;
    std::vector<string> centralManagers, inboundHosts, outboundHosts;
    int scheddSslPort = 0;
    int cmSslPort = 0;
    // More hosts than this in one list, and the record is refused.
    static constexpr int maxHosts = 4096;
    // The fields in wire order, for both directions.
    auto fields() {
        return fieldList(name, flags, counted(centralManagers, maxHosts, "the central managers of a cluster record"),
                         counted(inboundHosts, maxHosts, "the inbound hosts of a cluster record"),
                         counted(outboundHosts, maxHosts, "the outbound hosts of a cluster record"), scheddSslPort,
                         cmSslPort);
    }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
};

struct MClusterAnswer {
    // Above this protocol version the version line follows the records.
    static constexpr int kVersionLineAbove = 131;
    // More cluster records than this, and the answer is refused.
    static constexpr int maxClusters = 4096;

    std::vector<MClusterRecord> clusters;
    string version;     // the version line, "" when none was sent
    bool withVersion = false;

    // The version line of this release ("%1$s  %2$s  %3$s  %4$s  %5$d\n").
    static string versionLine();
    // Whether a machine of that protocol version (0: unknown) gets the version line.
    static bool versionLineFor(int protocolVersion) { return protocolVersion > kVersionLineAbove; }

    // Record 1, the count, in the stream's direction (a negative or too great count is
    // refused when decoding). Each side ends its record itself.
    static int routeCount(BvStream& s, int& count);
    // Record 2: the records (the count given by record 1), then the version line when
    // withVersion is set.
    int encodeRecords(BvStream& s) const;
    int decodeRecords(BvStream& s, int count);
    // The two bodies one after the other, without the record marks (for the tests' peers and
    // the fuzz target): the count and the records, then the version line when withVersion is
    // set and there are records.
    auto fields() {
        return fieldList(counted(clusters, maxClusters, "the cluster records of a multicluster answer"),
                         when([this] { return withVersion && !clusters.empty(); }, version));
    }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) {
        version = string();
        return decodeAllFields(*this, s);
    }
};

}  // namespace wire
}  // namespace brev
