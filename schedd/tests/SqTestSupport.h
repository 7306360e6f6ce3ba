#pragma once
// What the scheduler daemon's tests share: a test cluster with a real Brev_schedd, a fake
// central manager and resource manager, a client that talks from a chosen loopback address
// (so that the daemon sees the request come from that machine), and a small job.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/FakePeer.h"

class BvStream;
class Job;

namespace sqtest {

// Machines of the test cluster: the daemon's own, the central manager, the resource
// manager, two execution machines and a stranger.
constexpr const char* kOwn = "localhost";
constexpr const char* kCm = "127.0.0.2";
constexpr const char* kRm = "127.0.0.3";
constexpr const char* kExec1 = "127.0.0.4";
constexpr const char* kExec2 = "127.0.0.5";
constexpr const char* kStranger = "127.0.0.9";

// Sends one transaction from `from` (a loopback address) to the daemon's port.
bool sendFrom(const char* from, int port, int sender, int number,
              const std::function<bool(BvStream&)>& body,
              const std::function<bool(BvStream&)>& reply = nullptr, int timeout = 30);

// JobArrived (34) of `job` from `from` to the daemon's port, as a submitting command sends it:
// the job, then each executable in its own record and the job command file after its flag.
// The two answers go to `first` and `second`; true when the exchange ran and both were 1.
bool arriveFrom(const char* from, int port, Job* job, const std::vector<std::string>& executables,
                const std::string& jcf, int* first = nullptr, int* second = nullptr);

// Asks for a step's executable (59) from `from` as its starter does; true when the daemon
// answered 1 and sent a file, whose bytes are then in `bytes` (received through `scratch`).
bool fetchExecutable(const char* from, int port, const std::string& step, const std::string& scratch,
                     std::string& bytes);

// Where the machines of a test cluster are: the daemon's own machine and the managers the
// fakes play (name, loopback address), the further configured machines, the two manager
// lists and the addresses of the two fake execution daemons. The default is the cluster
// above; probeLayout() gives each kind of peer of tests/support/SenderProbe.h its machine.
struct Layout {
    std::string own = kOwn, ownAddress = "127.0.0.1";
    std::string cm = kCm, cmAddress = kCm;
    std::string rm = kRm, rmAddress = kRm;
    std::vector<std::pair<std::string, std::string>> others = {
        {kExec1, kExec1}, {kExec2, kExec2}, {kStranger, kStranger}};
    std::string cmList = kCm, rmList = kRm;
    std::string exec1Address = kExec1, exec2Address = kExec2;
};
Layout probeLayout();
// The machines of one cluster of a test with several: "<p>1" (the daemon's own) at <net>.1,
// its central manager "<p>cm" at <net>.2 and resource manager "<p>rm" at <net>.3, with
// withSecond a further machine "<p>2" at <net>.4, and the fake execution daemons at <net>.7
// and <net>.8.
Layout clusterLayout(const std::string& p, const std::string& net, bool withSecond);
// The fields of answer n (1 = first) in the output of the command process for another
// cluster (brev_remote_cmd: "ANSWER n", key=value lines, "END").
std::map<std::string, std::string> standInAnswer(const std::string& output, int n);

struct ScheddSetup {
    brevtest::TestCluster cluster;
    std::unique_ptr<brevtest::FakePeer> cm, rm, exec1, exec2;
    // The running daemon; each start() makes a new one, so that a daemon started again after
    // a kill is stopped with the test as well.
    brevtest::Daemon& schedd() { return *schedd_; }
    int port = 0, statusPort = 0;
    std::string spool, log;
    // More environment for the daemon (set before start()).
    std::map<std::string, std::string> env;

    // Writes the configuration (extra keywords given) and starts the fakes.
    explicit ScheddSetup(const std::vector<std::pair<std::string, std::string>>& extra = {});
    explicit ScheddSetup(const Layout& layout, const std::vector<std::pair<std::string, std::string>>& extra = {});
    bool start();
    // Starts one more scheduler daemon with this one's configuration and environment, as
    // `other` (its output into `out`).
    bool startAnother(brevtest::Daemon& other, const std::string& out);
    // Waits for the banner, the first resets and the listener.
    bool started();
    // Waits until the daemon's port takes connections.
    bool listening(int seconds = 30);
    bool logHas(const std::string& text, int seconds = 20);
    std::string logText();
    // State changes of one step in the log ("BV: Step <id>: state change ..."): how many
    // contain `text`, and a wait until `times` of them do.
    int stepStateChanges(const std::string& step, const std::string& text);
    bool waitStepState(const std::string& step, const std::string& text, int times = 1, int seconds = 20);

private:
    std::unique_ptr<brevtest::Daemon> schedd_ = std::make_unique<brevtest::Daemon>();
    std::string own_;
};

// A batch job of `steps` serial steps owned by `owner`, job number n, submitted from `host`
// (whose name its steps' ids carry); their executable has spool index 0.
Job* makeJob(int number, const std::string& owner = "nobody", int steps = 1, const char* host = kOwn);

// GetJobid: the host and number the daemon answers (and the reason it gave with no number).
bool getJobid(int port, std::string& host, int& number, std::string* reason = nullptr);
// JobArrived from a submitter on loopback: sends the job, then `then` goes on on the
// connection (it reads the daemon's first answer); true when both went through.
bool sendJobArrival(int port, Job* job, const std::function<bool(BvStream&)>& then);
// JobArrived: sends the job, an executable with `bytes` and a job command file; the two
// answers come back in a1 and a2 (a2 is -9 when it never came), and after an answer of 2 the
// daemon's text in `reason` when given.
bool submit(int port, Job* job, const std::string& bytes, int& a1, int& a2, std::string* reason = nullptr);

// Submits a job of `steps` steps (their owner mailed as `notification` says; 3 never) from
// kOwn, the number asked first; its number, or -1. Its step ids are "localhost.<n>.<i>".
// `shape` may change the job before it is sent.
int submitJob(ScheddSetup& t, int steps = 1, int notification = 3, const std::function<void(Job*)>& shape = nullptr);

}  // namespace sqtest
