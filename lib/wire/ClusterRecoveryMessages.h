#pragma once
// The traffic that follows clusters losing and regaining contact, between a central manager
// and the scheduler daemons that hold scale-across jobs:
//   116 RefetchJobsTx, the local central manager: reset all other clusters that take part in
//       scale-across, or mark the listed ones up again and reset them; answered 1
//   187 ClusterFailure, the local central manager: a cluster stopped answering, and the
//       steps of it to vacate; answered 1 as soon as it is read
//   181 RemoteSendAllJobs, another cluster's central manager: its share of the scale-across
//       jobs, each with the job map and cred map of its step cluster
// The reset of another cluster's central manager (180) has no body.
#include <vector>

#include "core/String.h"
#include "wire/BodyFields.h"
#include "wire/BvStream.h"

class Element;

namespace brev {
namespace wire {

// At most this many cluster names or step ids in one request.
inline constexpr int kMaxRecoveryNames = 65536;

// RefetchJobsTx (116).
struct RefetchJobsRequest {
    enum { AllClusters = 0, Listed = 1 };
    int which = AllClusters;
    std::vector<string> clusters;  // with Listed
    auto fields() {
        return fieldList(which, when([this] { return which == Listed; },
                                     counted(clusters, kMaxRecoveryNames, "the clusters of a refetch")));
    }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) {
        clusters.clear();
        return decodeAllFields(*this, s);
    }
    bool operator==(const RefetchJobsRequest&) const = default;
};

// ClusterFailure (187).
struct ClusterFailureRequest {
    string cluster;
    std::vector<string> stepIds;
    auto fields() { return fieldList(cluster, counted(stepIds, kMaxRecoveryNames, "the steps of a cluster failure")); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) {
        stepIds.clear();
        return decodeAllFields(*this, s);
    }
    bool operator==(const ClusterFailureRequest&) const = default;
};

// The answer of 116 and 187: one int, 1.
struct RecoveryAck {
    int value = 1;
    auto fields() { return std::tie(value); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
    bool operator==(const RecoveryAck&) const = default;
};

// RemoteSendAllJobs (181): the requesting cluster's name.
struct RemoteSendAllJobsRequest {
    string cluster;
    auto fields() { return std::tie(cluster); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
    bool operator==(const RemoteSendAllJobsRequest&) const = default;
};

// The answer of 181, in one record: per job the job (one element, routed with the machines of
// the requester's cluster only), then 41503 and the job map as a datum (or 0 without one),
// then 41504 and the cred map (or 0); closed by int 29 and the number of jobs.
struct RemoteJobListAnswer {
    enum { JobMapTag = 41503, CredMapTag = 41504, EndTag = 29 };
    static constexpr int maxJobs = BvStream::maxVectorCount;
    // The maps are opaque here: at most this many bytes each.
    static constexpr int maxMapBytes = 16 << 20;
    struct Entry {
        Element* job = nullptr;  // decoding: the caller takes it (disposeElement)
        bool hasJobMap = false, hasCredMap = false;
        std::vector<char> jobMap, credMap;
    };
    std::vector<Entry> jobs;
    int count = 0;

    RemoteJobListAnswer() = default;
    ~RemoteJobListAnswer() { clear(); }
    RemoteJobListAnswer(const RemoteJobListAnswer&) = delete;
    RemoteJobListAnswer& operator=(const RemoteJobListAnswer&) = delete;

    // One job's two map fields, after its element (the sender routes the element itself).
    static int encodeMaps(BvStream& s, const string* jobMap, const string* credMap);
    // The closing 29 and count.
    static int encodeEnd(BvStream& s, int count);
    // The whole answer; a refused answer lets the jobs it read go. 1 when read whole.
    int decode(BvStream& s);
    // Lets the decoded jobs go.
    void clear();
};

}  // namespace wire
}  // namespace brev
