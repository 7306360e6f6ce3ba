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
#include "daemon/MachineQueue.h"
#include "daemon/NetGlue.h"
#include "model/Machine.h"
#include "wire/SslFileDesc.h"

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
            cfg->setMulticlusterOff();
            sslFailure(string(error.c_str()));
        }
    }
    mc->rel_ref("BvNetProcess::initMulticlusterSsl");
    return rc;
}

int BvNetProcess::queueToCluster(const string& cluster, const string& gateway, int port, OutboundTransAction* tx) {
    if (!tx) return 0;
    auto drop = [&](const char* why) {
        dprintfx(D_ALWAYS, "%s: Transaction %d (%s) to %s of cluster %s not sent: %s.\n", dprintf_command(), tx->number,
                 transaction_name(tx->number), gateway.c_str(), cluster.c_str(), why);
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
        std::lock_guard<std::mutex> g(queueMu_);
        std::string key = (gateway + ":" + string::format("%d", port)).str();
        auto it = clusterQueues_.find(key);
        if (it == clusterQueues_.end()) {
            q = new MachineQueue(host.c_str(), port, BV_SOCK_STREAM);
            q->setTls(ssl_.get(), cluster);
            clusterQueues_[key] = q;  // the creator's reference, given up with the process
        } else {
            q = it->second;
        }
        q->get_ref(__PRETTY_FUNCTION__);
    }
    int rc = q->enQueue(tx, dynamic_cast<BvMachine*>(brev::machineByName(gateway)));
    q->rel_ref(__PRETTY_FUNCTION__);
    return rc;
}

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
        if ((int)tail.size() > lines) tail.pop_front();
    }
    for (const std::string& l : tail) mail.append_line("%s\n", l.c_str());
}
