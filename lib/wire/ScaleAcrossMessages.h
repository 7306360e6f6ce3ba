#pragma once
// The exchange of a scale-across step: one job step that runs on machines of several clusters
// at once. The central manager of the main cluster names the clusters that take part
// (DistributeJob 173) and hands the owning scheduler daemon two opaque buffers per cluster
// (SendJobMap 108); the central manager of each taking part cluster sends the machines it
// assigned (LocalResources 109); the main central manager's start order (ScaleAcrossDispatch
// 110) names the clusters the step starts on. Each body is used by both ends (the negotiator,
// the scheduler daemon and the tests' fake central managers); every request is one record and
// is answered with one XDR int in a record of its own. The clusters' failures go the other
// way as DistributeFail (183, DistributeFailReport of ManagerMessages.h).
//
// Record boundaries stay with the caller: a type writes or reads the fields of one record,
// the caller closes the record (endofrecord) or moves to the next one (skiprecord).
#include <vector>

#include "core/String.h"
#include "wire/BodyFields.h"
#include "wire/BvStream.h"
#include "wire/Transactions.h"

class Element;

namespace brev {
namespace wire {

// More cluster names than this in one request, and it is refused.
inline constexpr int kMaxScaleAcrossClusters = 4096;

// A list of cluster names travelling as one element: an array of strings (tag, item type,
// count, the strings). Decoding refuses an element that is no array of strings or holds more
// than kMaxScaleAcrossClusters names.
struct ClusterNamesElement {
    std::vector<string>& names;
    int width() const { return 1; }
    Routed routeAsField(BvStream& s);
};
inline ClusterNamesElement clusterNamesElement(std::vector<string>& v) { return {v}; }

// ---------------------------------------------------------------- DistributeJob (173)

// The main cluster's central manager to the scheduler daemon that owns a scale-across job:
// the job id and the clusters to distribute it to, in the central manager's order.
struct DistributeJobRequest {
    string jobId;
    std::vector<string> clusters;
    // After decode: the fields read (0 the job id could not be read, 1 the cluster list).
    int fieldsRouted = 0;
    // The fields in wire order, for both directions.
    auto fields() { return fieldList(jobId, clusterNamesElement(clusters)); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return (fieldsRouted = routeFields(*this, s)) == 2; }
    bool operator==(const DistributeJobRequest& o) const { return jobId == o.jobId && clusters == o.clusters; }
};

// The answer to 173.
struct DistributeJobAnswer {
    enum {
        Distributed = 0,     // the copies went (also when some or every cluster was reported with 183)
        NoSuchJob = 1,       // the daemon holds no job of that id
        NoClusterRecord = 2, // the job has no cluster record
        NoMultiCluster = 3,  // this cluster has no multicluster configuration
    };
    int result = Distributed;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(result); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
    bool operator==(const DistributeJobAnswer&) const = default;
};

// ---------------------------------------------------------------- SendJobMap (108)

// The local central manager to the scheduler daemon that owns a scale-across job: the two
// buffers of one cluster's part of the job's first step. The buffers are opaque to the
// scheduler daemon: it keeps them with the step cluster (and in the job queue) and passes
// them to that cluster's execution daemons in the step's start orders (111004, 111005). A
// request without a job map takes the cluster's job map away (the cluster no longer counts
// as taking part); one without a cred map keeps the cred map stored before.
struct SendJobMapRequest {
    string cluster;
    string jobId;
    int hasJobMap = 0;  // non-zero: the job map follows
    string jobMap;
    int hasCredMap = 0; // non-zero: the cred map follows
    string credMap;
    // After decode: the fields read (a failure names the first it could not read: 0 the
    // cluster, 1 the job id, 2 the job map flag, 3 the job map, 4 the cred map flag, 5 the
    // cred map).
    int fieldsRouted = 0;
    // The fields in wire order, for both directions.
    auto fields() {
        return fieldList(cluster, jobId, hasJobMap, when([this] { return hasJobMap != 0; }, bytes(jobMap)), hasCredMap,
                         when([this] { return hasCredMap != 0; }, bytes(credMap)));
    }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) {
        jobMap = string();
        credMap = string();
        return (fieldsRouted = routeFields(*this, s)) == 6;
    }
    bool operator==(const SendJobMapRequest& o) const {
        return cluster == o.cluster && jobId == o.jobId && (hasJobMap != 0) == (o.hasJobMap != 0) &&
               jobMap == o.jobMap && (hasCredMap != 0) == (o.hasCredMap != 0) && credMap == o.credMap;
    }
};

// The answer to 108: 1 the buffers were stored, 0 the job, its step cluster for that cluster
// or the cluster's attribute was not found.
struct SendJobMapAnswer {
    int stored = 0;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(stored); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
    bool operator==(const SendJobMapAnswer&) const = default;
};

// ---------------------------------------------------------------- LocalResources (109)

// The central manager of a taking part cluster to the scheduler daemon that owns the step:
// the step id, the sending cluster's name, the dispatch time as that central manager
// dispatched the step (seconds since the epoch; 0 unknown, which the owner refuses unless the
// step's own is 0 too) and the step (a Step element) with the machines that cluster assigned
// to it as its machine list. The step is written and read with the stream's route word set to
// routeWord(cm, schedd, 109) (kLocalResourcesRoute). The receiver reads the three fields
// (decodeHead) before it knows where the step goes, then the step into an object of its
// choosing (decodeStep). The answer is a LocalResourcesAnswer.
struct LocalResourcesRequest {
    string stepId;
    string cluster;
    int dispatchTime = 0;
    Element* step = nullptr;  // the sender's step; the receiver sets the object to read into

    // After decodeHead: the fields read (0 the step id could not be read, 1 the cluster, 2
    // the dispatch time, 3 all).
    int fieldsRouted = 0;
    // The fields in wire order, for both directions.
    auto fields() { return fieldList(stepId, cluster, dispatchTime, into(step, "the step of local resources")); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
    int decodeHead(BvStream& s) {
        auto head = fieldList(stepId, cluster, dispatchTime);
        return (fieldsRouted = routeFieldList(s, head).n) == 3;
    }
    int decodeStep(BvStream& s) { return std::get<3>(fields()).route(s); }
};

// The answer to 109: Accepted (the machines were recorded), Refused, or, when these machines
// completed a step that waited for them, the result of the step's start (1 started, -1 the
// dispatch times disagree and the step was vacated, another value a refused start).
struct LocalResourcesAnswer {
    enum { Accepted = 1, Refused = -1 };
    int result = Refused;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(result); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
    bool operator==(const LocalResourcesAnswer&) const = default;
};

// ---------------------------------------------------------------- ScaleAcrossDispatch (110)

// The main cluster's central manager to the scheduler daemon that owns a scale-across step:
// the start order. The step id, the names of the clusters the step starts on (a count and the
// strings; the step's other clusters leave it and are told Removed), then the step as in a
// JobStart (3) order. The receiver reads the id and the names (decodeHead), then the step into
// its own record when it holds that step Idle (decodeStep). Answered with one XDR int
// (StepAnswer of StepMessages.h): 1 the step waits for the clusters' resources or started,
// -1 refused (the step is not Idle, unknown, or its dispatch times disagree), another value a
// refused start.
struct ScaleAcrossDispatchRequest {
    string stepId;
    std::vector<string> clusters;
    Element* step = nullptr;

    // After decodeHead: the fields read (0 the step id could not be read, 1 the names, 2 both).
    int fieldsRouted = 0;
    // The fields in wire order, for both directions.
    auto fields() {
        return fieldList(stepId, counted(clusters, kMaxScaleAcrossClusters, "the clusters of a scale-across start order"),
                         into(step, "the step of a scale-across start order"));
    }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
    int decodeHead(BvStream& s) {
        auto head = fieldList(stepId, counted(clusters, kMaxScaleAcrossClusters,
                                              "the clusters of a scale-across start order"));
        return (fieldsRouted = routeFieldList(s, head).n) == 2;
    }
    int decodeStep(BvStream& s) { return std::get<2>(fields()).route(s); }
};

// The route word a LocalResources step is written and read with (from the central manager
// to the scheduler daemon, 109).
inline constexpr unsigned kLocalResourcesRoute = ::routeWord(BV_NEGOTIATOR, BV_SCHEDD, Trans::LocalResourcesTx);

}  // namespace wire
}  // namespace brev
