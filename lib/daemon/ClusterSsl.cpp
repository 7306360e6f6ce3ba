// The process's side of the traffic between clusters: its TLS environment and the queues
// to other clusters' gateways (the listener is BvNetProcess::sslListener).
#include <arpa/inet.h>

#include <deque>
#include <fstream>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/Log.h"
#include "core/Printer.h"
#include "daemon/LocalMailer.h"
#include "daemon/BvNetProcess.h"
#include "daemon/ClusterContact.h"
#include "core/DebugFlags.h"
#include "daemon/MachineQueue.h"
#include "daemon/NetGlue.h"
#include "model/Machine.h"
#include "wire/SslFileDesc.h"

// Returns -1 when the first setup fails, otherwise 0, also where there is nothing to do:
// multicluster processing is off, or this machine is no gateway. A later call finds ssl_ set and
// just reads the authorized keys again; a failure there is logged and leaves rc at 0.
int BvNetProcess::initMulticlusterSsl(const char* who) {
    BvCluster* cfg = BvConfig::this_cluster;
    if (!cfg || !cfg->multiclusterOn()) return 0;
    BvMCluster* mc = cfg->getMCluster();
    if (!mc) return 0;
    int rc = 0;
    if (cfg->amIGatewayMachine()) {
        std::string error;
        if (!ssl_) {
            auto sec = std::make_unique<SslSecurity>();
            if (sec->initializeSsl(cfg->clusterKeyFile().str(), cfg->clusterCertFile().str(),
                                   cfg->clusterAuthorizedKeys().str(), error) != 0) {
                rc = -1;
            } else if (sec->clusterName() != mc->name().str()) {
                error = "the certificate " + cfg->clusterCertFile().str() + " is that of cluster " + sec->clusterName() +
                        ", not of " + mc->name().str();
                rc = -1;
            } else {
                // ssl_ takes the new environment once it is complete and its certificate names
                // this cluster, so a failed setup leaves ssl_ null and the next call starts
                // afresh.
                ssl_ = std::move(sec);
                dprintfx(D_ALWAYS, "%s: TLS between clusters is set up for cluster %s (%d authorized clusters).\n",
                         who, mc->name().c_str(), ssl_->authorizedCount());
            }
        } else if (ssl_->readKeys(error) < 0) {
            // The keys read before stay in force.
            dprintfx(D_ALWAYS, "%s: Cannot read the authorized keys again: %s.\n", who, error.c_str());
        }
        if (rc != 0) {
            dprintfx(D_ALWAYS, "%s: Unable to initialize the SSL security environment. Multi-cluster processing will "
                               "be disabled.\n", who);
            dprintfx(D_ALWAYS, "%s: %s.\n", who, error.c_str());
            // From here on queueToCluster turns transactions away, since it tests multiclusterOn
            // first.
            cfg->setMulticlusterOff();
            sslFailure(string(error.c_str()));
        }
    }
    mc->rel_ref("BvNetProcess::initMulticlusterSsl");
    return rc;
}

// Gives tx to the queue of one gateway and port, creating that queue on first use. Returns
// enQueue's answer, or 0 when tx was refused; a refused tx has been cancelled and released, so the
// caller must not use it again unless it holds a reference of its own.
int BvNetProcess::queueToCluster(const string& cluster, const string& gateway, int port, OutboundTransAction* tx) {
    if (!tx) return 0;
    auto drop = [&](const char* why) {
        dprintfx(D_ALWAYS, "%s: Transaction %d (%s) to %s of cluster %s not sent: %s.\n", dprintf_command(), tx->number,
                 transaction_name(tx->number), gateway.c_str(), cluster.c_str(), why);
        // A new transaction may have no other holder, so this reference keeps tx alive through
        // cancel; the matching rel_ref then lets it go.
        tx->get_ref(nullptr);
        tx->cancel();
        tx->rel_ref(nullptr);
        return 0;
    };
    BvCluster* cfg = BvConfig::this_cluster;
    if (!cfg || !cfg->multiclusterOn()) return drop("multicluster processing is off");
    if (!ssl_) return drop("TLS between clusters is not set up on this machine");
    BvMCluster* mc = cfg->getRemoteCluster(cluster);
    if (!mc) return drop("the cluster is not configured");
    // gw belongs to the cluster's record, so mc is released after the address has been copied into
    // host.
    const BvGateway* gw = mc->gateway(gateway);
    if (!gw || port <= 0) {
        mc->rel_ref(__PRETTY_FUNCTION__);
        return drop("no such gateway of that cluster");
    }
    // Towards the configured address, when the gateway has one.
    string host = gateway;
    if (!gw->addrs.empty()) {
        char t[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &gw->addrs[0], t, sizeof t);
        host = string(t);
    }
    mc->rel_ref(__PRETTY_FUNCTION__);
    MachineQueue* q = nullptr;
    {
        // The search and the insertion share one lock, otherwise two threads could each create a
        // queue for the same gateway.
        std::lock_guard<std::mutex> g(queueMu_);
        // The key holds the gateway's configured name, not the address: gateway gw1 on port 5000
        // gives "gw1:5000". host matters just when the queue is created.
        std::string key = (gateway + ":" + string::format("%d", port)).str();
        auto it = clusterQueues_.find(key);
        if (it == clusterQueues_.end()) {
            q = new MachineQueue(host.c_str(), port, BV_SOCK_STREAM);
            // The queue gets a plain pointer, so ssl_ has to outlive it; initMulticlusterSsl keeps
            // to this by never replacing an environment already set.
            q->setTls(ssl_.get(), cluster);
            // The other cluster's gateway may be waiting for this daemon before it answers:
            // no transaction to it waits for its answer holding this daemon's control. (The
            // connection's own waits give the control up, but a TLS read can also wait inside
            // the TLS library, after a record that carries no data.)
            q->runWithoutControl();
            // cluster and key are captured by value because the callback runs long after this
            // call's arguments are gone.
            q->watchAnswers([this, cluster, key](bool ok, bool gaveUp) { clusterAnswered(cluster, key, ok, gaveUp); });
            clusterQueues_[key] = q;  // the creator's reference, given up with the process
        } else {
            q = it->second;
        }
        // Taken under the lock, this reference keeps q alive during enQueue, which runs with
        // queueMu_ free so that other senders are not held up.
        q->get_ref(__PRETTY_FUNCTION__);
    }
    int rc = q->enQueue(tx, dynamic_cast<BvMachine*>(brev::machineByName(gateway)));
    q->rel_ref(__PRETTY_FUNCTION__);
    return rc;
}

// Looks up without creating: null until queueToCluster has made the queue. No reference is taken
// for the caller.
MachineQueue* BvNetProcess::clusterQueue(const string& gateway, int port) {
    std::lock_guard<std::mutex> g(queueMu_);
    auto it = clusterQueues_.find((gateway + ":" + string::format("%d", port)).str());
    return it == clusterQueues_.end() ? nullptr : it->second;
}

void BvNetProcess::tailLogIntoMail(Mailer& mail, int lines) {
    Printer* p = Printer::defPrinter();
    if (!p || p->logPath().empty() || lines <= 0) return;
    // What the log holds back is written first, so that the tail ends with the latest line.
    p->writeHeldNow();
    std::ifstream in(p->logPath().c_str());
    if (!in) return;
    std::deque<std::string> tail;
    std::string line;
    while (std::getline(in, line)) {
        tail.push_back(line);
        // Holds at most the wanted number of lines in memory however long the log is: with lines =
        // 2, reading a, b, c leaves b, c.
        if ((int)tail.size() > lines) tail.pop_front();
    }
    // The text is passed as an argument, so a percent sign in the log is not read as a format.
    for (const std::string& l : tail) mail.append_line("%s\n", l.c_str());
}

int BvNetProcess::queueToClusterCM(BvMCluster& cluster, OutboundTransAction* tx) {
    string cm = cluster.cmContact();
    // The contact learned from the cluster comes first; the first configured central manager
    // stands in until one is known.
    if (cm.empty() && !cluster.centralManagers().empty()) cm = cluster.centralManagers()[0];
    // queueToCluster refuses (and releases) what has no gateway to go to.
    return queueToCluster(cluster.name(), cm, cluster.cmSslPort(), tx);
}

// Starts with the first inbound host; the transaction carries a copy of the full list and goes
// through the others itself. A nonzero result means queued, not answered.
int BvNetProcess::requestCMContact(BvMCluster& cluster) {
    const std::vector<string>& inbound = cluster.inboundHosts();
    if (inbound.empty()) {
        dprintfx(D_ALWAYS, "%s: Cluster %s lists no inbound scheduler daemon to ask for its central manager.\n",
                 dprintf_command(), cluster.name().c_str());
        return 0;
    }
    dprintfx(D_MUSTER, "%s: Asking %s of cluster %s for its central manager's contact.\n", dprintf_command(),
             inbound[0].c_str(), cluster.name().c_str());
    return queueToCluster(cluster.name(), inbound[0], cluster.scheddSslPort(),
                          new RemoteCMContactOut(*this, cluster.name(), inbound));
}

// Keeps the last result of each queue and acts when the cluster's state changes. If gw1 answered
// last and gw2 gives up, the cluster stays up; when gw1 then gives up too, no true entry is left
// and it goes down. Gateways that never reported are not counted.
void BvNetProcess::clusterAnswered(const string& cluster, const std::string& queueKey, bool ok, bool gaveUp) {
    bool down = false;
    {
        std::lock_guard<std::mutex> g(clusterStateMu_);
        auto& answers = clusterAnswers_[cluster.str()];
        answers[queueKey] = ok;
        if (!ok && gaveUp) {
            down = true;
            for (const auto& a : answers)
                if (a.second) down = false;
        }
    }
    // A failure that will be retried, or one outweighed by another gateway's answer, changes
    // nothing. The threads below are started after clusterStateMu_ is released.
    if (!ok && !down) return;
    BvCluster* cfg = BvConfig::this_cluster;
    BvMCluster* mc = cfg ? cfg->getRemoteCluster(cluster) : nullptr;
    if (!mc) return;
    // Comparing with the present flag keeps repeated answers from an up cluster, or repeated
    // failures of a down one, from starting a thread.
    bool up = mc->flagIsSet(BvMCluster::CLUSTER_UP) != 0;
    if (ok && !up) {
        dprintfx(D_ALWAYS, "%s: Cluster %s answers again.\n", dprintf_command(), cluster.c_str());
        startClusterUpThread(mc);
    } else if (down && up) {
        dprintfx(D_ALWAYS, "%s: No gateway of cluster %s answers.\n", dprintf_command(), cluster.c_str());
        startClusterDownThread(mc);
    }
    mc->rel_ref(__PRETTY_FUNCTION__);
}
