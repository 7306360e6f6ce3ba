#pragma once
// Probing a daemon's command table from each kind of peer: a request of one number (its
// route header only, then the end of the batch) from a source address, and whether the
// daemon's listener refused it for its sender.
//
// The kinds are machines of the test's configuration on loopback aliases; a peer outside
// every configuration comes from a network namespace the test makes (OutsideNamespace).
#include <cstddef>
#include <functional>
#include <string>

#include "daemon/CommandDriver.h"
#include "daemon/SenderRule.h"

namespace brevtest {

enum class PeerKind { ThisMachine, ClusterMachine, CentralManager, CmCandidate, ResourceManager, RmCandidate };

// A configuration that gives each kind its own machine: this machine at 127.0.0.1; another
// machine; the central manager (first of CENTRAL_MANAGER_LIST) and a further candidate; the
// resource manager (first of RESOURCE_MGR_LIST) and a further candidate.
struct ProbePeer {
    PeerKind kind;
    const char* machine;  // its name in the configuration
    const char* address;  // its loopback alias
};
const ProbePeer* probePeers(int& count);
// The CENTRAL_MANAGER_LIST and RESOURCE_MGR_LIST values of that configuration.
std::string probeCentralManagers();
std::string probeResourceManagers();
const char* peerKindText(PeerKind kind);
// Writes that configuration's machines (all but this machine) and manager lists.
void useProbePeers(class TestCluster& cluster);

// Whether a sender rule admits a kind of peer of that configuration (over TCP).
bool ruleAdmits(Sender rule, PeerKind kind);

// The refusal lines of the listener for a number in a log's text.
int refusalsOf(const std::string& logText, int number);

// Connects from `fromAddress` (a loopback alias) to 127.0.0.1:port, sends the header of
// `number`, an empty record and the end of the batch, and reads until the daemon closes the
// connection (30 s at most). False when no connection could be made.
bool probeFrom(const std::string& fromAddress, int port, int sender, int receiver, int number);
// The same on a connection already made (taken over; a Unix-domain one, say).
bool probeOn(class FileDesc* connection, int sender, int receiver, int number);

// A sender kind the list names for a number (the route word carries it).
int senderKindOf(int number);

// Probes every row of a table from every probe peer (probeFrom to the daemon's port) and
// compares the listener's refusals with the row's rule; `logText` reads the daemon's log.
// "" when every probe went as its rule says, else one line per probe that did not.
std::string probeTable(const CommandRow* rows, std::size_t count, int port, int receiver,
                       const std::function<std::string()>& logText);

// A network namespace outside every configuration, joined to this host by a veth pair whose
// host end has an address of a private range: a peer there is no machine of any cluster.
// Needs root and `ip`; unavailable() says why not otherwise. Removed with the object.
class OutsideNamespace {
public:
    OutsideNamespace();
    ~OutsideNamespace();
    const std::string& unavailable() const { return unavailable_; }
    // The host end's address (the daemon listens on every address) and the namespace's.
    const std::string& hostAddress() const { return host_; }
    const std::string& outsideAddress() const { return outside_; }
    // probeFrom, from inside the namespace to hostAddress():port.
    bool probe(int port, int sender, int receiver, int number);

private:
    std::string name_, host_, outside_, unavailable_;
    int lockFd_ = -1;
};

}  // namespace brevtest
