#pragma once
// A one-machine cluster in a temporary directory: the configuration, the daemons started
// directly by the test (the test process is their parent), a job owner and job submission.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FakePeer.h"

namespace brevtest {

class OneMachine {
public:
    OneMachine();
    ~OneMachine();
    TestCluster& cluster() { return cluster_; }
    const std::string& dir() const { return cluster_.dir(); }
    // Starts the resource manager, the central manager, the scheduler daemon and the execution
    // daemon.
    bool start();
    // Ends one of the daemons with `sig` (SIGKILL: as a crash) and starts it again, running
    // `whileDown` (when given) in between.
    bool restart(const std::string& program, int sig, const std::function<void()>& whileDown = {});
    // A user the jobs run as (created when missing); empty when that is not possible.
    static std::string jobUser();
    // Writes a job command file for a shell script and submits it as the job user; returns
    // the job id ("node1.N") or "" with the command's output in `output`.
    std::string submit(const std::string& script, std::string& output,
                       const std::vector<std::string>& extra = {});
    // The same as another user, the job's files in that user's directory `userJobDir(user)`.
    std::string submitAs(const std::string& user, const std::string& script, std::string& output,
                         const std::vector<std::string>& extra = {});
    std::string userJobDir(const std::string& user) const { return dir() + "/jobs." + user; }
    // Writes job `n`'s script and job command file (with `extra` lines) into `jobDir`, owned by
    // `owner` (the job user when empty); their common path without the suffix.
    static std::string writeJob(const std::string& jobDir, int n, const std::string& script,
                                const std::vector<std::string>& extra = {}, const std::string& owner = "");
    // The job id bvsubmit announced, or "" when it failed (its wait status and output).
    static std::string submitted(int waitStatus, const std::string& output);
    // Starts bvsubmit of a job command file as the job user, its output into `out`, in the
    // directory `cwd` when one is given; the caller reaps it.
    pid_t startSubmit(const std::string& cmdFile, const std::string& out, const std::string& cwd = "");
    // How often each step ("node1.7.0") completed, from the scheduler daemon's log text. A
    // completion is the step's "->Completed(new)" line; but the daemon stores the completed
    // step in its queue before it logs that line, so a step killed in between is completed
    // without it: the restarted daemon then finds it marked Completed in the queue, and that
    // recovery line stands for the missing one. A step that completes again after its
    // recovery counts twice.
    static std::map<std::string, int> completions(const std::string& schedLog);
    // Runs a command of the build (bvrq, bvrstatus, ...) with the cluster's environment; its
    // output.
    std::string command(const std::string& program, const std::vector<std::string>& args = {});
    // A checkpoint order of type `type` (CkptParms) for `step`, sent to the scheduler daemon
    // as the job user's application sends one; true when it was sent.
    bool ckptOrder(const std::string& step, int type);
    // The directory the job user owns for job files.
    std::string jobDir() const { return dir() + "/jobs"; }
    std::string log(const std::string& name) const { return dir() + "/log/" + name; }
    // The daemons started, each with its stream port and its log file.
    struct Started {
        std::string program;
        int port;
        std::string log;
    };
    std::vector<Started> started() const;
    // The stream port of a started daemon, 0 when it is not one of them.
    int portOf(const std::string& program) const {
        for (const Started& s : started())
            if (s.program == program) return s.port;
        return 0;
    }
    // The process id of a started daemon, -1 when it is not one of them.
    pid_t pid(const std::string& program) const;
    // The port chosen for a port keyword ("SCHEDD_STREAM_PORT"), 0 when none was.
    int port(const std::string& keyword) const {
        auto it = ports_.find(keyword);
        return it == ports_.end() ? 0 : it->second;
    }
    // True once a loopback port takes a connection (tries 50 ms apart).
    static bool listens(int port, int tries = 600);
    // Run by start() once the configuration is written, before any daemon starts (a test
    // that moves the configuration into the database).
    std::function<void()> afterWrite;
    // Added to the environment of every daemon (BREV_ROOT_PREFIX of a fixture tree).
    std::map<std::string, std::string> daemonEnv;

private:
    TestCluster cluster_;
    std::vector<std::unique_ptr<Daemon>> daemons_;
    std::vector<std::string> programs_;  // the program of each daemon, in order
    std::map<std::string, int> ports_;   // the daemons' ports by keyword
    std::map<std::string, std::string> daemonEnvironment() const;
    void choosePorts();
    int jobs_ = 0;
};

}  // namespace brevtest
