#pragma once
// The cluster_metric installation exit (SqClusterMetric.cpp): what one run of the exit
// chose, read from what it wrote and how it ended.
#include <string>

#include "core/String.h"

class ClusterInfo;
class ScheddJob;

namespace sqmetric {

// At most this much of the exit's standard output is read; its first line names the cluster.
constexpr size_t kAnswerRead = 8192;

// One run of the exit: its standard output, the errno of a failed read of it (0: none), its
// wait status, and whether it ended within the time limit.
struct ExitRun {
    std::string out;
    int readError = 0;
    int status = 0;
    bool inTime = true;
};

// What the run chose. `failed`: the exit did not end well (an exit code other than 0, an end
// by a signal or at the time limit, or its output could not be read); `code` is its exit code
// (129-255 counted as negative). Otherwise `cluster` is the first line of its output, empty
// when that line is empty.
struct Choice {
    bool failed = false;
    int code = 0;
    int signal = 0;
    std::string cluster;
};
Choice choiceOf(const ExitRun& run);

// The choice recorded in the job's cluster record, under the job's write lock (the exchanges
// read the record under it): no further metric request, the chosen cluster as the scheduling
// cluster and the only one of the list, this cluster as the submitting and sending one.
void recordChoice(ScheddJob* job, ClusterInfo* info, const string& cluster, const string& localCluster);

}  // namespace sqmetric
