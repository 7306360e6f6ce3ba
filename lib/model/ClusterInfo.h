#pragma once
// A job's record of the clusters it travels between: where it was submitted and by whom, where
// it is to run, the clusters it may run in, and the gateways it passed on the way. A job holds
// at most one; it travels inside the routed job.
#include <vector>

#include "core/String.h"
#include "model/FieldTable.h"
#include "wire/FieldIds.h"

class ClusterInfo : public Context {
public:
    ClusterInfo() = default;
    int sub_type() const override { return BV_TYPE_CLUSTER_INFO; }
    const char* type_name() const override { return "ClusterInfo"; }

    string schedulingCluster;     // the cluster chosen to run the job
    string submittingCluster;     // where the job was submitted; output and mail go back there
    string sendingCluster;        // the cluster whose outbound scheduler daemon sends the job
    string destinationCluster;    // the cluster a move sends the job to
    string origClusterName;       // the cluster where the command that moved the job was issued
    string origHostName;          // the host where that command was issued
    string sendingScheddHost;     // the outbound scheduler daemon that handed the job over
    string submittingScheddHost;  // the scheduler daemon that held the job where it was submitted
    string submittingUser;        // the owner's user name where the job was submitted
    int metricRequest = 0;        // nonzero: the site's cluster-metric exit chooses the cluster
    int movedJob = 0;             // 1: the job travels because the central manager moves it
    std::vector<string> clusterList;          // where the job may run; the first is its target
    std::vector<string> outboundScheddHosts;  // the outbound scheduler daemons it passed, in order
    std::vector<string> inboundScheddHosts;   // the inbound scheduler daemons that took it
    int reportPort = -1;          // the port on which the submitting command waits for reports

    // The command a report about the job answers: MoveJob (143) for a moved job, else
    // JobArrived (34).
    int originCommand() const;

    static const brev::FieldTable<ClusterInfo>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    int decode(BV_Specification id, BvStream& s) override { return fields().decode(*this, id, s); }
    int decodeSpecifications(BvStream& s) override { return fields().decodeAll(*this, s); }
    Element* fetch(BV_Specification id) override { return fields().fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }
};
