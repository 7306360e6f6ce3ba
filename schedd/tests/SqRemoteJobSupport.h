#pragma once
// A job for another cluster leaving a real scheduler daemon, for the tests and the benchmark:
// alpha's gateway a1 runs the daemon, which takes jobs as JobArrived and hands them over as
// RemoteJob (137) over TLS; beta's inbound scheduler daemons are played by FakeInbound with
// beta's keys, and the submitting command's report port by ReportPort on a1's address.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "schedd/tests/SqTestSupport.h"
#include "tests/support/ClusterKeys.h"
#include "tests/support/FakePeer.h"

class ClusterInfo;
class SslFileDesc;

namespace sqtest {

constexpr const char* kJobA1 = "127.0.6.1";
constexpr const char* kJobB1 = "127.0.7.1";
constexpr const char* kJobB2 = "127.0.7.5";

// One of beta's inbound scheduler daemons. Without keys it hangs up at once (a dead host: each
// connection is one attempt); with them it takes the TLS handshake, reads each job and answers
// with the script's acknowledgements, taking the files between them.
struct FakeInbound {
    int fd = -1;
    int ack1, ack2, ack3;
    bool keepFiles = true;  // false: the files are read and dropped (the benchmark)
    std::atomic<int> connections{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> th;
    std::mutex mu;
    std::vector<int> live;  // the connections being served, shut down at the end
    std::vector<std::string> jobs;   // the ids of the jobs received
    std::vector<std::string> files;  // the files received, in order
    std::vector<int> flags;          // the distribute flags
    std::vector<std::string> routes; // "<sendingCluster> via <outbound hosts>" of each job
    // Of each job: "moved=<movedJob> from=<origClusterName>@<origHostName> port=<reportPort>"
    // and, for each step, " <flags>/<saved flags>".
    std::vector<std::string> moves;
    std::atomic<int> taken{0};       // jobs answered to the end
    // When set (before the daemon asks), RemoteCMContact (226) is answered with this name.
    std::string centralManager;
    // When set (before the daemon sends), called with the job's id before its last answer.
    std::function<void(const std::string&)> beforeLastAnswer;

    FakeInbound(const char* address, int port, const brevtest::ClusterKeys* keys, int a1 = 1, int a2 = 1, int a3 = 0,
                int servers = 1);
    ~FakeInbound();
    size_t received();

private:
    void serve(SslFileDesc& conn);
};

// The submitting command's port: every report (RemoteReturnData 136), acknowledged with 1.
struct ReportPort {
    std::mutex mu;
    struct Report {
        int type, rc, cmd;
        std::string text, jobId;
    };
    std::vector<Report> got;
    // Last, so that it is the first to go: its threads, which file the reports, end before
    // the reports do.
    brevtest::FakePeer peer{kJobA1, 0};
    ReportPort();
    bool waitFor(size_t n, int seconds = 90);
    // Waits until a report with exactly this text has come.
    bool told(const std::string& text, int seconds = 120);
    std::vector<Report> reports();
};

// Alpha's scheduler daemon on a1, whose configuration names beta's inbound hosts.
struct RemoteJobClusters {
    std::unique_ptr<ScheddSetup> a, b;  // beta's setup only holds its configuration and keys
    std::unique_ptr<brevtest::ClusterKeys> ka, kb;
    int pa = 0, pb = 0;
    // Alpha's outbound scheduler daemons (its OUTBOUND_HOSTS), and more of alpha's
    // configuration, called before it is written.
    std::string alphaOutbound = "a1";
    std::function<void(ScheddSetup& alpha)> configureAlpha;
    // "" when alpha's daemon runs with TLS, else why not. `inbound` names b1, b2 and a1.
    std::string start(const std::string& inbound = "b1");
    // A job for beta (with a cluster list) or, with `local`, an ordinary job, submitted at a1,
    // whose command waits at `reports`; its id ("" when alpha did not take it). `shape` may
    // change the job's cluster record before it is sent.
    std::string submitFor(ReportPort* reports, bool local = false,
                          const std::function<void(ClusterInfo*)>& shape = nullptr);
    // Whether the spool still holds files of the job.
    bool spoolHolds(const std::string& id);
};

// A job for beta of `owner` (with no cluster list: an ordinary job) submitted at the daemon of
// `at` as JobArrived from a1: the executable `exe`, the flag, the job command file `jcf`; its
// reports go to a1:reportPort; `shape` may change the job before it is sent. Its id, "" when
// the daemon did not take it.
std::string submitWithFiles(ScheddSetup& at, const std::string& owner, const std::string& exe, const std::string& jcf,
                            int reportPort, bool local = false, const std::function<void(Job*)>& shape = nullptr);

}  // namespace sqtest
