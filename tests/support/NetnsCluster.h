#pragma once
// A cluster of several machines on one host: each machine is a network namespace of its own
// (made by the test, joined to the others through a bridge in a further namespace, with an
// address of a private range), with its own directories and its own System V IPC namespace,
// and its own Brev_master started inside it. Nothing of it reaches the host's network.
//
// Needs root and a working `ip netns`; `unavailable()` says why not otherwise. Everything
// made (namespaces, processes in them) is removed when the object goes, also after a failed
// assertion; namespaces left behind by a test process that died are removed at the next start.
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FakePeer.h"
#include "Munged.h"

namespace brevtest {

class NetnsCluster {
public:
    struct Machine {
        std::string name;     // machine name of the configuration (BREV_HOSTNAME)
        std::string address;  // its address on the bridge
        std::string netns;    // its network namespace
        pid_t master = -1;    // its Brev_master
        std::string base;     // its own directories are below this one
    };

    // Who runs what. Empty lists take the defaults: `names[0]` holds every manager and the
    // scheduler daemon, the others run execution daemons.
    struct Region {
        std::string name;
        std::vector<std::string> machines;  // its members
        std::vector<std::string> managers;  // its region manager list, primary first
    };
    struct Layout {
        std::vector<std::string> centralManagers;   // CENTRAL_MANAGER_LIST
        std::vector<std::string> resourceManagers;  // RESOURCE_MGR_LIST
        std::vector<std::string> scheddOn;
        std::vector<std::string> startdOn;
        std::vector<Region> regions;
        // The last byte of the first machine's address on the bridge (the others follow), so
        // that the machines of two clusters joined by joinNetwork() differ.
        int firstAddress = 1;
        // The machines share a credential key of this cluster's own instead of the test run's
        // (another cluster's daemons do not take this cluster's credentials).
        bool ownMungeKey = false;
    };

    // `names[0]` is the central manager, the scheduler daemon and the resource manager; the
    // others are execution machines.
    explicit NetnsCluster(const std::vector<std::string>& names);
    NetnsCluster(const std::vector<std::string>& names, const Layout& layout);
    ~NetnsCluster();
    // Empty when the cluster can be made, else the reason it cannot.
    const std::string& unavailable() const { return unavailable_; }

    TestCluster& cluster() { return cluster_; }
    const std::string& dir() const { return cluster_.dir(); }
    std::vector<Machine>& machines() { return machines_; }
    Machine& machine(const std::string& name);
    std::string log(const std::string& machine, const std::string& file) const;
    // A directory every machine reads and writes (as a shared home would be), owned by the job user.
    std::string jobDir() const { return dir() + "/jobs"; }

    // Called by start() once the configuration files are written, before any master starts.
    std::function<void()> afterWrite;
    // Writes the configuration and starts every machine's master; true when the scheduler
    // daemon and every execution daemon are up.
    bool start();
    // Stops the masters (SIGTERM, then SIGKILL for whatever is left in the namespaces).
    void stop();

    // Jobs and commands run as `name` from now on instead of OneMachine::jobUser(); the job
    // directory becomes that user's. False when there is no such user.
    bool setJobUser(const std::string& name);
    // Runs bvsubmit as the job user on the first machine for a shell script; the job id or "".
    // `extra` are further lines of the job command file.
    std::string submit(const std::string& script, std::string& output, const std::vector<std::string>& extra = {});
    // The same on a machine of its own choice.
    std::string submitOn(const std::string& machine, const std::string& script, std::string& output,
                         const std::vector<std::string>& extra = {});
    // The machine dies whole: every process of its network namespace is killed at once.
    void killMachine(const std::string& name);
    // The machine comes back: its master is started again (in a fresh IPC namespace).
    bool startMaster(const std::string& name);
    // The machine is cut off from the others, its processes running on (its port of the
    // bridge goes down), or joined to them again; false when `ip` failed.
    bool setConnected(const std::string& name, bool connected);
    // Joins the bridge of this cluster's machines to another cluster's, so that the machines of
    // both reach each other; false when `ip` failed. Removed with either cluster.
    bool joinNetwork(NetnsCluster& other);
    // Runs a program of the build (bvrq, bvrstatus, ...) as the job user on a machine; its
    // wait status, with what it printed in `output`.
    int runCommand(const Machine& m, const std::vector<std::string>& argv, std::string& output);
    // The same as root (an administrator: BREV_ADMIN is root) or as the job user, with
    // variables added to the machine's environment.
    int runCommandAs(const Machine& m, const std::vector<std::string>& argv, std::string& output, bool asUser,
                     const std::map<std::string, std::string>& env);
    // The execution daemon's state of `machine` ("Idle", "Run", "Down", ...) in the bvrstatus
    // listing run on `from`, or "" when the machine is not listed.
    std::string startdState(const std::string& from, const std::string& machine);
    // The environment of a machine's programs (its configuration, its name, its credential service).
    std::map<std::string, std::string> envOf(const Machine& m) { return cluster_.env(m.name); }
    // The inode text ("net:[...]", "ipc:[...]") of a namespace of a process.
    static std::string nsOf(pid_t pid, const char* kind);
    // The processes in a machine's network namespace.
    std::vector<pid_t> processesOf(const Machine& m) const;
    // The process of `program` (e.g. "Brev_schedd") on a machine, or -1.
    pid_t daemonOf(const Machine& m, const std::string& program) const;
    // Sends one transaction from inside a machine's network namespace (as a peer on that
    // machine would), as sendTransaction does.
    bool sendFrom(const Machine& m, const std::string& host, int port, int sender, int receiver, int number,
                  const std::function<bool(BvStream&)>& body, const std::function<bool(BvStream&)>& reply);
    // The ends of every machine's logs, for a failed assertion's message.
    std::string logs();

private:
    bool run(const std::vector<std::string>& argv, std::string* err = nullptr) const;
    bool makeNetwork();
    void removeNetwork();
    void killIn(const std::string& netns, int sig) const;
    static void removeStale(const std::string& prefix);
    pid_t startIn(const Machine& m, const std::vector<std::string>& argv, const std::string& out, bool asUser,
                  const std::map<std::string, std::string>& extra = {});

    Layout layout_;
    TestCluster cluster_;
    // One credential service per machine, all with the test run's key.
    std::vector<std::unique_ptr<Munged>> munged_;
    std::string unavailable_;
    std::string tag_;  // prefix of the namespace names of this run
    std::string hub_;  // namespace of the bridge
    std::vector<Machine> machines_;
    bool made_ = false;
    int jobs_ = 0;
    int commands_ = 0;
    std::string jobUser_;  // empty: OneMachine::jobUser()
};

}  // namespace brevtest
