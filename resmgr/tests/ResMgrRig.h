#pragma once
// A resource manager started in a temporary directory, a fake master, and requests sent
// from chosen loopback addresses, so that each address is one machine of the configuration.
#include <functional>
#include <csignal>
#include <map>
#include <memory>
#include <utility>
#include <vector>
#include <string>

#include "tests/support/FakePeer.h"
#include "wire/ManagerMessages.h"

class BvStream;

namespace rmtest {

// Machines of the test configuration: "rm" (the resource manager's, 127.0.0.1), "s1",
// "s2", "s3" (127.0.0.2-4). 127.0.0.9 is no machine of it.
extern const char* const kAddress[4];

struct ResMgrRig {
    brevtest::TestCluster cluster;
    brevtest::FakePeer master;
    std::unique_ptr<brevtest::Daemon> daemon;
    int port = brevtest::freePort();

    explicit ResMgrRig(int interval = 300, const std::vector<std::string>& extra = {});
    // The configuration of the sender probes (tests/support/SenderProbe.h) instead: one
    // machine of each kind of peer, the resource manager on this machine.
    void useProbePeers();
    void writeConfig(int interval, bool withS3 = true);
    // Starts (or starts again) the resource manager and waits until it serves.
    bool start();
    int pid() const { return daemon ? daemon->pid() : -1; }
    bool running() const { return daemon && daemon->running(); }
    // SIGTERM; the wait status (-1 when it did not end).
    int stop() { return daemon ? daemon->stop(SIGTERM) : -1; }
    std::string log() const { return cluster.dir() + "/ResMgrLog"; }
    std::string keys() const { return cluster.dir() + "/spool/keys"; }
    // Occurrences of a text in the log.
    int logCount(const std::string& text) const;
    bool waitLog(const std::string& text, int times = 1, int seconds = 20) const;

    std::vector<std::string> extra_;
    int interval_ = 300;
    bool withS3_ = true;
    // Lines added to a machine's stanza, and stanzas written after the machines.
    std::map<std::string, std::vector<std::string>> stanzaLines;
    std::string trailer;
    // The machines (name, address), the resource manager's own and the manager lists.
    std::vector<std::pair<std::string, std::string>> machines;
    std::string self = "rm";
    std::string centralManagers = "rm", resourceManagers = "rm";
};

// Sends one request from `from` to the resource manager; `reply` reads the answer.
bool sendFrom(const char* from, int port, int sender, int number,
              const std::function<bool(BvStream&)>& body,
              const std::function<bool(BvStream&)>& reply = nullptr);
// 22 from a machine: the range start, or -1 when no answer came.
int askRange(const char* from, int port);
// 20 from a machine with its state (and the name it claims, its own by default).
bool startdReport(const char* from, int port, const std::string& name, const std::string& state);
// The same with the machine group instance the report starts with (instanceOf: an unnamed
// instance of a group for a machine with that many processors).
bool startdReport(const char* from, int port, const std::string& name, const std::string& state,
                  const brev::wire::MachineGroupInstanceRecord& group);
brev::wire::MachineGroupInstanceRecord instanceOf(const std::string& group, int cpus);
// 202 from a machine as root (the configuration's administrator): registers `id` naming
// `host` and `port` (`unregister`: the flag word); the answer, or -99 when none came.
int registerFrom(const char* from, int rmPort, const char* id, const char* host, int port, int unregister = 0);

}  // namespace rmtest
