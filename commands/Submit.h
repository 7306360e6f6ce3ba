#pragma once
// What bvsubmit does, callable from tests: submit one job command file to a scheduler daemon.
#include <string>
#include <vector>

struct SubmitResult {
    int exitCode = 1;
    std::string message;  // what the command prints
    std::string jobId;    // "host.number" when accepted
};

// Submits the job command file `jcfPath` to the scheduler daemon at host:port.
SubmitResult submitJob(const std::string& jcfPath, const std::string& scheddHost, int port,
                       const std::string& submitHost);
