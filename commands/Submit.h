#pragma once
// What bvsubmit does, callable from tests: submit one job command file to a scheduler daemon.
#include <functional>
#include <string>
#include <vector>

struct SubmitResult {
    int exitCode = 1;
    std::string message;  // what the command prints
    std::string jobId;    // "host.number" when accepted
};

// For a job with a cluster list (a job for another cluster): this cluster, how long to wait for
// the final report, and where each report line goes (error: a failure report).
struct RemoteReports {
    std::string thisCluster;
    int waitSeconds = 300;
    std::function<void(bool error, const std::string& line)> print;
};

// Submits the job command file `jcfPath` to the scheduler daemon at host:port. A job for
// another cluster listens for its reports on a port of its own (at scheddHost, where the
// daemon of this machine reaches it) and returns once a final one came or the wait ran out;
// without `remote` such a job is refused.
SubmitResult submitJob(const std::string& jcfPath, const std::string& scheddHost, int port,
                       const std::string& submitHost, const RemoteReports* remote = nullptr);
