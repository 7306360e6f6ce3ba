#pragma once
// Who may send a transaction: the last column of every program's command table. The
// listener decides it from the connection (its address, or the Unix socket it came on)
// before a handler object exists, and refuses the request otherwise. Checks that need the
// message itself (the step's own machines, the job's owner, the administrator named in a
// control request, the parent in a tree) stay in the handlers.
#include <string>

#include "config/ManagerRoles.h"
#include "core/String.h"
#include "wire/Transactions.h"

class Machine;
class ListenInfo;

// Daemon rules (all but AnyUser and Administrator) take root or the system's administrator
// user only, as the request's credential names it; a local user is no daemon of its machine.
enum class Sender : unsigned char {
    Cluster,          // a daemon of any machine of the cluster's configuration
    AnyUser,          // any user on a machine of the cluster (the handler acts as that user)
    ThisMachine,      // a daemon of this machine
    LocalMaster,      // this machine's master
    CentralManager,   // the central manager this daemon knows now
    ResourceManager,  // the resource manager this daemon knows now
    CmCandidate,      // a daemon of a machine configured as a central manager candidate
    RmCandidate,      // a daemon of a machine configured as a resource manager candidate
    RegionCandidate,  // a daemon of a machine configured as a region manager
    Administrator,    // a user of BREV_ADMIN on a machine of the cluster
    LocalSocket,      // a process of this machine over the daemon's Unix socket
    DaemonSocket,     // a daemon of this machine over the daemon's Unix socket
    RemoteGateway,    // a gateway of another configured cluster (its inbound or outbound
                      // scheduler daemon, or its central manager), over TLS: the connection's
                      // address and certificate name the same cluster (brev::requestCluster)
    ClusterOrGateway, // a daemon of any machine of the cluster, or a gateway of another
                      // configured cluster over TLS (as RemoteGateway)
    RemoteCentralManager,  // a central manager of another configured cluster over TLS (as
                           // RemoteGateway, the gateway configured as one of its central managers)
};

// How a handler runs: under the process-wide thread control, or on its own named locks.
enum class Threads : unsigned char { Global, Own };

// The text of a rule in refusal lines ("the central manager").
const char* senderRuleText(Sender rule);

// The manager role a notice names (67, 193, 189; the shared role table's), and the rule for
// who may send it.
using ManagerRole = brev::ManagerRole;
Sender noticeRule(ManagerRole role);

// The check of the administrator rule that needs the request: whether the user a request is
// made in the name of is an administrator of the configuration in force (BREV_ADMIN). Every
// handler of a row whose rule is Sender::Administrator asks it. An empty name is nobody.
// The name is the one the request carries until requests carry the sender's credential.
bool senderIsAdministrator(const string& user);

namespace brev {
// The other cluster the request the calling thread serves came from, as the TLS listener
// found it from the peer's certificate and address; "" for a request of this cluster. A
// handler that reads a cluster name from a message compares it with this one.
const std::string& requestCluster();
void setRequestCluster(const std::string& cluster);

// Whether a user (a credential's user name) is one of the cluster's administrators
// (BREV_ADMIN).
int isAdministrator(const std::string& user);
}  // namespace brev
