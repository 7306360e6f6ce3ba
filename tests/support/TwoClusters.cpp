/*
 * Brings up two single-machine clusters that accept each other's keys. The constructor creates
 * both and joins their networks, noting in unavailable_ what stood in the way. start() gives up at
 * once if something is noted there; otherwise it writes the configurations, makes and exchanges
 * the keys, launches both clusters and waits for their logs to confirm TLS.
 */
#include "TwoClusters.h"

#include <stdlib.h>

namespace brevtest {

namespace {
NetnsCluster::Layout oneMachine(const std::string& name, int firstAddress) {
    NetnsCluster::Layout l;
    l.centralManagers = l.resourceManagers = l.scheddOn = l.startdOn = {name};
    l.firstAddress = firstAddress;
    l.ownMungeKey = true;
    return l;
}
}  // namespace

TwoClusters::TwoClusters() {
    alpha_ = std::make_unique<NetnsCluster>(std::vector<std::string>{"a1"}, oneMachine("a1", 1));
    if (!alpha_->unavailable().empty()) {
        // Returning here leaves beta_, ka_ and kb_ null, so beta() and b1() must not be used
        // before unavailable() is known to be empty.
        unavailable_ = alpha_->unavailable();
        return;
    }
    beta_ = std::make_unique<NetnsCluster>(std::vector<std::string>{"b1"}, oneMachine("b1", 11));
    if (!beta_->unavailable().empty()) {
        unavailable_ = beta_->unavailable();
        return;
    }
    if (!alpha_->joinNetwork(*beta_)) unavailable_ = "the two clusters' networks could not be joined";
    ka_ = std::make_unique<ClusterKeys>(alpha_->dir(), "alpha");
    kb_ = std::make_unique<ClusterKeys>(beta_->dir(), "beta");
}

bool TwoClusters::start() {
    if (!unavailable_.empty()) return false;
    TestCluster& a = alpha_->cluster();
    TestCluster& b = beta_->cluster();
    for (auto [c, k] : {std::pair{&a, ka_.get()}, std::pair{&b, kb_.get()}}) {
        c->set("MULTICLUSTER", "true");
        for (const auto& [kw, v] : k->settings()) c->set(kw, v);
        c->set("SCHEDD_DEBUG", "D_ALWAYS D_FULLDEBUG D_TRANSACTION D_MUSTER");
    }
    // Runs after the common keywords are set and before write(), so what the test adds still
    // reaches the files.
    if (configure) configure(a, b);
    const std::string& aAddr = a1().address;
    const std::string& bAddr = b1().address;
    // The default line gives way as soon as the test's own lines contain ADDRESSES anywhere, by a
    // plain case-sensitive search. With "HIDDEN = true" the default stays; with an ADDRESSES line
    // only the test's own is written.
    auto addresses = [](const std::string& extra, const std::string& line) {
        return extra.find("ADDRESSES") == std::string::npos ? line + "\n" : std::string();
    };
    a.appendText("\n[cluster alpha]\nINBOUND_HOSTS = a1\nOUTBOUND_HOSTS = a1\n"
                 "[cluster beta]\nCENTRAL_MANAGER_LIST = b1\nINBOUND_HOSTS = b1\nOUTBOUND_HOSTS = b1\n" +
                 addresses(betaInAlpha, "ADDRESSES = b1=" + bAddr) + betaInAlpha + "\n");
    b.appendText("\n[cluster beta]\nINBOUND_HOSTS = b1\nOUTBOUND_HOSTS = b1\n"
                 "[cluster alpha]\nCENTRAL_MANAGER_LIST = a1\nINBOUND_HOSTS = a1\nOUTBOUND_HOSTS = a1\n" +
                 addresses(alphaInBeta, "ADDRESSES = a1=" + aAddr) + alphaInBeta + "\n");
    // Both files have to be written before the keys are made, since make() is given their paths.
    a.write();
    b.write();
    // The keys are made as `bvrclusterauth -k` makes them, each from its own cluster's
    // configuration (in this process, whose configuration is left as it was).
    const char* cfg = getenv("BREV_CFG");
    const char* host = getenv("BREV_HOSTNAME");
    // The values are copied because changing the environment may invalidate what getenv()
    // returned. Afterwards cfg and host serve only as null checks, which tell an unset variable
    // from an empty one.
    std::string oldCfg = cfg ? cfg : "", oldHost = host ? host : "";
    std::string why = ka_->make(a.masterFile(), "a1");
    if (why.empty()) why = kb_->make(b.masterFile(), "b1");
    // Restored before why is examined, so a failed key run leaves the environment as it was too.
    if (cfg) setenv("BREV_CFG", oldCfg.c_str(), 1); else unsetenv("BREV_CFG");
    if (host) setenv("BREV_HOSTNAME", oldHost.c_str(), 1); else unsetenv("BREV_HOSTNAME");
    if (!why.empty()) {
        unavailable_ = "the clusters' keys: " + why;
        return false;
    }
    // Done in both directions and before either cluster starts, as each end has to accept the
    // other's certificate.
    ka_->authorize(*kb_);
    kb_->authorize(*ka_);
    // A failure from here on leaves unavailable_ empty, which tells a cluster that did not come up
    // from a machine that cannot run the test; logs() has the details.
    if (!alpha_->start() || !beta_->start()) return false;
    // The clusters are checked one after the other, so the limit of 30 applies to each separately.
    for (auto [c, name] : {std::pair{alpha_.get(), "a1"}, std::pair{beta_.get(), "b1"}})
        if (!TestCluster::waitForText(c->log(name, "SchedLog"), "TLS between clusters is set up", 30)) return false;
    return true;
}

}  // namespace brevtest
