#include "model/ClusterInfo.h"

#include "wire/Transactions.h"

namespace {
enum : int {
    BV_CI_SCHEDULING_CLUSTER = 103001,
    BV_CI_SUBMITTING_CLUSTER = 103002,
    BV_CI_SENDING_CLUSTER = 103003,
    BV_CI_DESTINATION_CLUSTER = 103004,
    BV_CI_ORIG_CLUSTER = 103005,
    BV_CI_ORIG_HOST = 103006,
    BV_CI_SENDING_SCHEDD_HOST = 103007,
    BV_CI_SUBMITTING_SCHEDD_HOST = 103008,
    BV_CI_SUBMITTING_USER = 103009,
    BV_CI_METRIC_REQUEST = 103010,
    BV_CI_MOVED_JOB = 103011,
    BV_CI_CLUSTER_LIST = 103012,
    BV_CI_OUTBOUND_HOSTS = 103013,
    BV_CI_INBOUND_HOSTS = 103014,
    BV_CI_REPORT_PORT = 103015,
};
}  // namespace

int ClusterInfo::originCommand() const {
    return movedJob == 1 ? transNumber(Trans::MoveJobCmd) : transNumber(Trans::JobArrived);
}

const brev::FieldTable<ClusterInfo>& ClusterInfo::fields() {
    using C = ClusterInfo;
    static const brev::FieldTable<C> table{
        {BV_CI_SCHEDULING_CLUSTER, &C::schedulingCluster},
        {BV_CI_SUBMITTING_CLUSTER, &C::submittingCluster},
        {BV_CI_SENDING_CLUSTER, &C::sendingCluster},
        {BV_CI_DESTINATION_CLUSTER, &C::destinationCluster},
        {BV_CI_ORIG_CLUSTER, &C::origClusterName},
        {BV_CI_ORIG_HOST, &C::origHostName},
        {BV_CI_SENDING_SCHEDD_HOST, &C::sendingScheddHost},
        {BV_CI_SUBMITTING_SCHEDD_HOST, &C::submittingScheddHost},
        {BV_CI_SUBMITTING_USER, &C::submittingUser},
        {BV_CI_METRIC_REQUEST, &C::metricRequest},
        {BV_CI_MOVED_JOB, &C::movedJob},
        {BV_CI_CLUSTER_LIST, &C::clusterList},
        {BV_CI_OUTBOUND_HOSTS, &C::outboundScheddHosts},
        {BV_CI_INBOUND_HOSTS, &C::inboundScheddHosts},
        {BV_CI_REPORT_PORT, &C::reportPort},
    };
    return table;
}
