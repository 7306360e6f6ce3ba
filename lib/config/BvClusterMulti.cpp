// The multicluster part of a configuration: the clusters of CLUSTER_NAME and the [cluster]
// stanzas, their gateway machines and addresses, and the look-ups the daemons make on them.
#include <arpa/inet.h>
#include <netdb.h>

#include <set>

#include "config/BvCluster.h"
#include "config/ConfigFile.h"
#include "config/KeywordTable.h"
#include "model/MachineName.h"

// Builds the cluster objects of a configuration (the friend of BvMCluster that fills them).
class BvMClusterBuilder {
public:
    // Makes the object for one cluster. stanza may be null only in effect for the local cluster:
    // every setting read from it is guarded, so a cluster without a stanza still gets an object.
    // The reference taken here is the one that mclusters_ holds on the object.
    static BvMCluster* make(const BvCluster& c, const BvConfig* stanza, const string& name, bool local) {
        BvMCluster* m = new BvMCluster(name);
        m->local_ = local;
        m->get_ref("BvCluster::mclusters");
        if (stanza) {
            m->cms_ = stanza->listValue("CENTRAL_MANAGER_LIST");
            m->inbound_ = stanza->listValue("INBOUND_HOSTS");
            m->outbound_ = stanza->listValue("OUTBOUND_HOSTS");
        }
        if (local) {
            // The local cluster may leave CENTRAL_MANAGER_LIST out of its stanza, since the
            // cluster configuration knows its own managers. A remote one gets no such fallback and
            // its list stays empty.
            if (m->cms_.empty()) m->cms_ = c.centralManagers();
            m->scheddSslPort_ = (int)c.intValue("SCHEDD_SSL_PORT", 9607);
            m->cmSslPort_ = (int)c.intValue("NEGOTIATOR_SSL_PORT", 9608);
        } else if (stanza) {
            m->scheddSslPort_ = (int)stanza->intValue("SCHEDD_SSL_PORT", 9607);
            m->cmSslPort_ = (int)stanza->intValue("NEGOTIATOR_SSL_PORT", 9608);
        }
        // Merges the three host lists into one gateway per machine. A host named in both
        // INBOUND_HOSTS and OUTBOUND_HOSTS becomes a single BvGateway whose roles hold both bits,
        // not two entries.
        auto add = [&](const std::vector<string>& names, unsigned role) {
            for (const string& n : names) {
                BvGateway* g = nullptr;
                for (BvGateway& x : m->gateways_)
                    if (brev::machineNameCompare(x.name.str(), n.str()) == 0) g = &x;
                if (!g) {
                    m->gateways_.push_back(BvGateway{n, 0, {}});
                    // g is taken again after push_back because the vector may have moved its
                    // elements.
                    g = &m->gateways_.back();
                }
                g->roles |= role;
            }
        };
        add(m->inbound_, BV_GATEWAY_INBOUND);
        add(m->outbound_, BV_GATEWAY_OUTBOUND);
        add(m->cms_, BV_GATEWAY_CM);
        // Addresses: the stanza's ADDRESSES entry ("name=a.b.c.d"), else the name resolved.
        std::vector<string> given = stanza ? stanza->listValue("ADDRESSES") : std::vector<string>();
        for (BvGateway& g : m->gateways_) {
            for (const string& e : given) {
                std::string s = e.str();
                size_t eq = s.find('=');
                if (eq == std::string::npos) continue;
                in_addr a{};
                if (brev::machineNameCompare(s.substr(0, eq), g.name.str()) == 0 &&
                    inet_pton(AF_INET, s.c_str() + eq + 1, &a) == 1)
                    g.addrs.push_back(a);
            }
            // Addresses given in the stanza win, so the resolver is not asked for such a host.
            // Names of the local cluster are never resolved here; its gateways may therefore have
            // an empty addrs.
            if (!g.addrs.empty() || local) continue;
            addrinfo hints{};
            // Asking for AF_INET alone is what makes the cast to sockaddr_in below valid. The
            // socket type keeps the resolver from returning an address once per type. A name that
            // fails to resolve just leaves the gateway without addresses.
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* res = nullptr;
            if (getaddrinfo(g.name.c_str(), nullptr, &hints, &res) == 0) {
                for (addrinfo* r = res; r; r = r->ai_next) g.addrs.push_back(((sockaddr_in*)r->ai_addr)->sin_addr);
                freeaddrinfo(res);
            }
        }
        return m;
    }
    // Records remote in the local cluster's list with a usage record made from its inbound hosts,
    // so remote must already have been filled by make. No further reference is taken.
    static void link(BvMCluster* local, BvMCluster* remote) {
        local->remotes_.push_back(BvMCluster::Remote{remote, BvMClusterUsage{remote->inbound_}});
    }
    static void setFlags(BvMCluster* m, int f) { m->flags_ = f; }
};

// Gives 1 only when the multiclusterOff_ switch is clear, MULTICLUSTER is true and the cluster has
// a name. The switch is tested here and not in buildMClusters, so the list can exist while this
// gives 0.
int BvCluster::multiclusterOn() const {
    if (multiclusterOff_.load()) return 0;
    return boolValue("MULTICLUSTER", false) && !clusterName().empty() ? 1 : 0;
}

// Runs once, under the call_once of mclusters(), and must not call mclusters() itself or it would
// wait on its own call. The local cluster goes in first: getMCluster and the gateway look-ups rely
// on index 0 being it. With multicluster not configured the list stays empty.
void BvCluster::buildMClusters() const {
    if (!boolValue("MULTICLUSTER", false) || clusterName().empty()) return;
    string me = clusterName();
    BvConfig* ls = stanza(me, BV_STANZA_CLUSTER);
    BvMCluster* local = BvMClusterBuilder::make(*this, ls, me, true);
    mclusters_.push_back(local);
    string main = value("SCALE_ACROSS_MAIN");
    // The main cluster gets SCALE_ACROSS along with SCALE_ACROSS_MAIN even if its stanza does not
    // ask for it. With SCALE_ACROSS_MAIN set to "east", cluster east has both bits; another
    // cluster has SCALE_ACROSS only through its own stanza. A null stanza leaves just the flags
    // that come from the name.
    auto flagsOf = [&](const BvConfig* s, const string& name) {
        int f = BvMCluster::CLUSTER_UP;
        if (!main.empty() && name == main) f |= BvMCluster::SCALE_ACROSS_MAIN | BvMCluster::SCALE_ACROSS;
        if (s && s->boolValue("SCALE_ACROSS", false)) f |= BvMCluster::SCALE_ACROSS;
        if (s && s->boolValue("HIDDEN", false)) f |= BvMCluster::HIDDEN_IN_QUERY;
        return f;
    };
    BvMClusterBuilder::setFlags(local, flagsOf(ls, me));
    for (BvConfig* s : stanzas(BV_STANZA_CLUSTER)) {
        // The "default" stanza is no cluster, and this cluster is in the list already; without the
        // second test it would be linked as a remote of itself.
        if (s->name() == "default" || s->name() == me) continue;
        BvMCluster* r = BvMClusterBuilder::make(*this, s, s->name(), false);
        BvMClusterBuilder::setFlags(r, flagsOf(s, s->name()));
        mclusters_.push_back(r);
        BvMClusterBuilder::link(local, r);
    }
}

// Builds the list at the first call, and threads arriving meanwhile wait for it. mcBuilt_ is set
// after the build, so it never announces a half-filled list. The list is not rebuilt for this
// object later.
const std::vector<BvMCluster*>& BvCluster::mclusters() const {
    std::call_once(mcOnce_, [this] {
        buildMClusters();
        mcBuilt_ = true;
    });
    return mclusters_;
}

// Returns the local cluster with a reference added, which the caller must give back with rel_ref.
// Null means that multicluster is off or not configured.
BvMCluster* BvCluster::getMCluster() const {
    if (!multiclusterOn()) return nullptr;
    const auto& l = mclusters();
    if (l.empty()) return nullptr;
    l[0]->get_ref("BvCluster::getMCluster");
    return l[0];
}

// Adds no reference, so the result is for use within a look-up; getRemoteCluster is the form for
// callers that keep it. The local cluster's own name gives null.
BvMCluster* BvCluster::remoteCluster(const string& name) const {
    for (BvMCluster* m : mclusters())
        if (!m->isLocal() && m->name() == name) return m;
    return nullptr;
}

BvMCluster* BvCluster::getRemoteCluster(const string& name) const {
    BvMCluster* m = remoteCluster(name);
    if (m) m->get_ref("BvCluster::getRemoteCluster");
    return m;
}

// The main cluster may be the local one or a remote one. The caller owns a reference to the
// result; null means that no cluster carries the flag.
BvMCluster* BvCluster::getMainCluster() const {
    for (BvMCluster* m : mclusters())
        if (m->flagIsSet(BvMCluster::SCALE_ACROSS_MAIN)) {
            m->get_ref("BvCluster::getMainCluster");
            return m;
        }
    return nullptr;
}

bool BvCluster::isScaleAcrossMain() const {
    if (!multiclusterOn()) return false;
    BvMCluster* m = getMCluster();
    if (!m) return false;
    // The flag is copied out before the reference is released, so the object is not touched
    // afterwards.
    bool main = m->flagIsSet(BvMCluster::SCALE_ACROSS_MAIN) != 0;
    m->rel_ref("Boolean BvCluster::isScaleAcrossMain()");
    return main;
}

bool BvCluster::isScaleAcrossLocal() const {
    if (!multiclusterOn()) return false;
    BvMCluster* m = getMCluster();
    if (!m) return false;
    int f = m->flags();
    m->rel_ref("Boolean BvCluster::isScaleAcrossLocal()");
    // The main cluster carries both bits, so SCALE_ACROSS alone would not tell the two roles
    // apart: flags with both give false here, SCALE_ACROSS without the main bit gives true.
    return (f & BvMCluster::SCALE_ACROSS) && !(f & BvMCluster::SCALE_ACROSS_MAIN);
}

// Passes the request to the local cluster object while holding the configuration semaphore for
// reading. The result is 0 when there is no local cluster object, so 0 alone does not show that a
// request was made.
int BvCluster::requestRemoteCMContact(BvMCluster* cluster) const {
    static const char* who = "void BvCluster::requestRemoteCMContact(BvMCluster*)";
    ReadLock g(SemaphoreConfig::semaphore(), who);
    int rc = 0;
    if (BvMCluster* local = getMCluster()) {
        rc = local->requestRemoteCMContact(cluster);
        local->rel_ref(who);
    }
    return rc;
}

int BvCluster::isThisMyLocalCluster(const string& name) const {
    // The test for an empty name keeps an unnamed cluster from matching an empty argument.
    return !name.empty() && name == clusterName() ? 1 : 0;
}

namespace {
// Names are compared with machineNameCompare, as the builder does when it merges gateways, so both
// agree on what counts as the same machine.
bool listed(const std::vector<string>& l, const string& machine) {
    for (const string& n : l)
        if (brev::machineNameCompare(n.str(), machine.str()) == 0) return true;
    return false;
}
}  // namespace

// The cluster argument only has to name a known remote cluster; the list searched is the local
// cluster's own. An empty machine means this host. Index 0 exists because a remote was found, and
// the local cluster precedes every remote in the list.
int BvCluster::amIInboundMachine(const string& cluster, const string& machine) const {
    if (!remoteCluster(cluster)) return 0;
    return listed(mclusters()[0]->inboundHosts(), machine.empty() ? localHostName() : machine) ? 1 : 0;
}

int BvCluster::amIOutboundMachine(const string& cluster, const string& machine) const {
    if (!remoteCluster(cluster)) return 0;
    return listed(mclusters()[0]->outboundHosts(), machine.empty() ? localHostName() : machine) ? 1 : 0;
}

// No remote cluster has to be named here. The builder enters central managers as gateways too, so
// the question is wider than inbound or outbound alone.
int BvCluster::amIGatewayMachine(const string& machine) const {
    const auto& l = mclusters();
    if (l.empty()) return 0;
    return l[0]->gateway(machine.empty() ? localHostName() : machine) ? 1 : 0;
}

// An empty list with result 0 means a known cluster without inbound hosts; -1 means an unknown
// cluster. error is written only in the second case.
int BvCluster::getRemoteInboundScheddList(const string& cluster, std::vector<string>& list, string& error) const {
    list.clear();
    if (BvMCluster* m = remoteCluster(cluster)) {
        list = m->inboundHosts();
        return 0;
    }
    error = string::format("Cluster \"%s\" is not a cluster of this multicluster configuration.", cluster.c_str());
    return -1;
}

// Here an empty list is a failure as well: without an outbound host there is no local machine to
// send through. The caller gets -1 both for that and for an unknown cluster.
int BvCluster::getLocalOutboundScheddList(const string& cluster, std::vector<string>& machines) const {
    machines.clear();
    if (!remoteCluster(cluster)) return -1;
    machines = mclusters()[0]->outboundHosts();
    return machines.empty() ? -1 : 0;
}

// Tells which remote cluster an address belongs to, the first match in list order winning.
// *cluster is written only on a match, and neither result carries a reference.
const BvGateway* BvCluster::remoteGatewayByAddress(const in_addr& a, BvMCluster** cluster) const {
    for (BvMCluster* m : mclusters()) {
        if (m->isLocal()) continue;
        if (const BvGateway* g = m->gatewayByAddress(a)) {
            if (cluster) *cluster = m;
            return g;
        }
    }
    return nullptr;
}

// Returns true if nothing is wrong, else false with error set. The stanzas are checked even when
// MULTICLUSTER is off; the checks between the clusters follow only when it is on.
bool BvCluster::checkMulticluster(string& error) const {
    // Runs while the configuration is being read (under the readers' lock): only this
    // object's own lines and the stanzas are read here, never a lookup that starts at this
    // machine's stanza.
    auto global = [&](const char* kw) -> const Entry* {
        // Reads the entry as it was written, with no $(...) expansion and no default from the
        // keyword table.
        auto it = entries().find(kw);
        return it == entries().end() ? nullptr : &it->second;
    };
    // Always returns false, so a check can report and leave in one statement. With an entry at
    // hand the message also names its file and line.
    auto fault = [&](const Entry* e, const std::string& text) {
        error = string(e ? brev::configFault(e->file, e->line, text) : text);
        return false;
    };
    std::set<std::string> names;
    std::vector<std::pair<const BvConfig*, std::string>> gatewayAddrs;  // (stanza, "host=a.b.c.d")
    for (BvConfig* s : stanzas(BV_STANZA_CLUSTER)) {
        if (s->name() == "default") continue;
        names.insert(s->name().str());
        // The hosts that ADDRESSES may speak of. An address for any other name would never reach a
        // gateway object, since the builder makes gateways from these same three lists.
        std::set<std::string> hosts;
        for (const char* kw : {"CENTRAL_MANAGER_LIST", "INBOUND_HOSTS", "OUTBOUND_HOSTS"})
            for (const string& h : s->listValue(kw)) hosts.insert(h.str());
        for (const string& e : s->listValue("ADDRESSES")) {
            std::string v = e.str();
            size_t eq = v.find('=');
            in_addr a{};
            if (eq == std::string::npos || inet_pton(AF_INET, v.c_str() + eq + 1, &a) != 1)
                return fault(s->lookup("ADDRESSES"), "\"" + v + "\" in ADDRESSES of cluster " + s->name().str() +
                                                         " is not <host>=<IPv4 address>");
            bool known = false;
            for (const std::string& h : hosts)
                if (brev::machineNameCompare(h, v.substr(0, eq)) == 0) known = true;
            if (!known)
                return fault(s->lookup("ADDRESSES"), "ADDRESSES of cluster " + s->name().str() + " names " +
                                                         v.substr(0, eq) +
                                                         ", which is none of its central managers or gateway hosts");
            gatewayAddrs.emplace_back(s, v);
        }
    }
    bool on = false;
    const Entry* mc = global("MULTICLUSTER");
    // A MULTICLUSTER that is missing, false or not readable as a boolean ends the check with
    // success.
    if (!mc || !brev::parseBool(mc->value, on) || !on) return true;
    const Entry* ne = global("CLUSTER_NAME");
    std::string me = ne ? ne->value : std::string();
    if (me.empty()) return fault(mc, "MULTICLUSTER is true but CLUSTER_NAME is not set");
    if (!names.count(me))
        return fault(ne, "CLUSTER_NAME is " + me + " but no cluster stanza of that name lists this cluster's gateways");
    // names includes this cluster, which was just required to be there, so one other cluster makes
    // the size 2.
    if (names.size() < 2) return fault(mc, "MULTICLUSTER is true but no other cluster is configured");
    if (const Entry* main = global("SCALE_ACROSS_MAIN"))
        if (!main->value.empty() && !names.count(main->value))
            return fault(main, "SCALE_ACROSS_MAIN names " + main->value + ", which is no configured cluster");
    // A connection's cluster is told by its address: no address given for another cluster's
    // host may be the ADDRESS of a machine of this cluster.
    for (const auto& [s, v] : gatewayAddrs) {
        // This cluster's own gateways are machines of this cluster, so a shared address is
        // expected for them.
        if (s->name().str() == me) continue;
        std::string addr = v.substr(v.find('=') + 1);
        for (const BvMachineStanza* m : machineList_) {
            const Entry* e = m->lookup("ADDRESS");
            // A machine without an ADDRESS entry is passed over; its name is not resolved for this
            // check.
            if (!e) continue;
            for (const string& a : m->listValue("ADDRESS"))
                if (a.str() == addr)
                    return fault(s->lookup("ADDRESSES"), "address " + addr + " of " + v.substr(0, v.find('=')) +
                                                             " of cluster " + s->name().str() +
                                                             " is the address of machine " + m->name().str() +
                                                             " of this cluster");
        }
    }
    return true;
}
