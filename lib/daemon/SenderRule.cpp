/*
 * Names each sender rule for refusal lines, maps a manager role to the rule for its notices, and
 * tells whether a user name is an administrator. The cluster a request came from is kept per
 * thread: requestCluster returns what setRequestCluster last stored on the calling thread.
 */
#include "daemon/SenderRule.h"

#include "wire/RequestCredential.h"

#include "config/BvCluster.h"
#include "config/BvConfig.h"

// A value outside the enumeration matches no case and gets "nobody".
const char* senderRuleText(Sender rule) {
    switch (rule) {
        case Sender::Cluster: return "a daemon of this cluster";
        case Sender::AnyUser: return "a user of this cluster";
        case Sender::ThisMachine: return "a daemon of this machine";
        case Sender::LocalMaster: return "the local master";
        case Sender::CentralManager: return "the central manager";
        case Sender::ResourceManager: return "the resource manager";
        case Sender::CmCandidate: return "a central manager candidate";
        case Sender::RmCandidate: return "a resource manager candidate";
        case Sender::RegionCandidate: return "a region manager";
        case Sender::Administrator: return "an administrator";
        case Sender::LocalSocket: return "a local process on the Unix socket";
        case Sender::DaemonSocket: return "a daemon of this machine on the Unix socket";
        case Sender::RemoteGateway: return "a gateway of another cluster over TLS";
        case Sender::ClusterOrGateway: return "a daemon of this cluster or a gateway of another cluster over TLS";
        case Sender::RemoteCentralManager: return "a central manager of another cluster over TLS";
    }
    return "nobody";
}

// A role other than the three handled here falls back to the local master.
Sender noticeRule(ManagerRole role) {
    switch (role) {
        case ManagerRole::Central: return Sender::CmCandidate;
        case ManagerRole::Resource: return Sender::RmCandidate;
        case ManagerRole::Region: return Sender::RegionCandidate;
    }
    return Sender::LocalMaster;
}

namespace brev {
namespace {
// The value stays until it is set again, so a thread that serves one request after another must
// set it for each.
thread_local std::string t_requestCluster;
}
const std::string& requestCluster() { return t_requestCluster; }
void setRequestCluster(const std::string& cluster) { t_requestCluster = cluster; }

// An empty name, or a process with no configuration loaded, gives 0.
int isAdministrator(const std::string& user) {
    BvCluster* c = BvConfig::this_cluster;
    return (!user.empty() && c && c->isAdmin(string(user.c_str()))) ? 1 : 0;
}
}  // namespace brev

bool senderIsAdministrator(const string& user) { return brev::isAdministrator(user.c_str()) != 0; }
