// The scheduler daemon's share of the other clusters' state: its hooks of a cluster going down
// and coming up, and when it asks the other clusters for their central managers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "config/BvCluster.h"
#include "config/ConfigReader.h"
#include "schedd/SqDaemon.h"

namespace {
// One daemon object serves the whole process and is never deleted, so whatever one test leaves in
// it is still there for the next.
SqDaemon* daemonObject() {
    static SqDaemon* d = new SqDaemon(1);
    return d;
}

// Takes the contact requests down instead of sending them.
struct RecordingLink : BvClusterLink {
    // Names are kept in the order of the requests, and the test compares the whole vector, so the
    // order beta, gamma counts too.
    std::vector<std::string> asked;
    int queueToClusterCM(BvMCluster&, OutboundTransAction*) override { return 0; }
    int requestCMContact(BvMCluster& c) override {
        asked.push_back(c.name().str());
        return 1;
    }
};

// The text opens with the settings that belong to no section, so a row can put its
// SCALE_ACROSS_MAIN line in front. Appended, that line would follow the header of cluster gamma.
// In cluster alpha only a1 is an inbound host; a2 is a plain machine, which the rows use to tell
// the two cases apart.
const std::string kClusters =
    "MULTICLUSTER = true\nCLUSTER_NAME = alpha\nCENTRAL_MANAGER_LIST = acm\n"
    "[machine acm]\nADDRESS = 127.0.0.2\n[machine a1]\nADDRESS = 127.0.0.3\n[machine a2]\nADDRESS = 127.0.0.4\n"
    "[cluster alpha]\nINBOUND_HOSTS = a1\nOUTBOUND_HOSTS = a1\n"
    "[cluster beta]\nCENTRAL_MANAGER_LIST = bcm\nINBOUND_HOSTS = b1\nADDRESSES = bcm=127.0.1.2 b1=127.0.1.3\n"
    "[cluster gamma]\nCENTRAL_MANAGER_LIST = gcm\nINBOUND_HOSTS = g1\nADDRESSES = gcm=127.0.2.2 g1=127.0.2.3\n";

// Returns null when the text cannot be read, after recording the failure. EXPECT is used because a
// fatal ASSERT cannot stand in a function that returns a value, so callers assert on the result
// themselves.
BvCluster* install(const std::string& text, const char* host) {
    // The host name is set before the text is read and replaces that of the row before.
    setenv("BREV_HOSTNAME", host, 1);
    string error;
    BvCluster* c = FileConfigReader::readText(string(text.c_str()), "test", error);
    EXPECT_NE(c, nullptr) << error.c_str();
    if (c) BvConfig::install(c);
    return c;
}
}  // namespace

TEST(ClusterState, DownAndUpHooksClearAndSetTheUpFlagAndTheBaseHooksLeaveIt) {
    SqDaemon* d = daemonObject();
    ASSERT_TRUE(install(kClusters, "a1"));
    BvMCluster* beta = BvConfig::this_cluster->getRemoteCluster("beta");
    ASSERT_TRUE(beta);
    struct {
        const char* what;
        void (*hook)(SqDaemon*, BvMCluster*);
        bool upBefore, upAfter;
    } cases[] = {
        {"down on an up cluster", [](SqDaemon* s, BvMCluster* c) { s->startClusterDownThread(c); }, true, false},
        {"down on a down cluster", [](SqDaemon* s, BvMCluster* c) { s->startClusterDownThread(c); }, false, false},
        {"up on a down cluster", [](SqDaemon* s, BvMCluster* c) { s->startClusterUpThread(c); }, false, true},
        {"up on an up cluster", [](SqDaemon* s, BvMCluster* c) { s->startClusterUpThread(c); }, true, true},
        {"the base's down hook", [](SqDaemon* s, BvMCluster* c) { s->BvNetProcess::startClusterDownThread(c); }, true,
         true},
        {"the base's up hook", [](SqDaemon* s, BvMCluster* c) { s->BvNetProcess::startClusterUpThread(c); }, false,
         false},
    };
    // Each row sets the flag it starts from, so no row depends on what the one before left behind.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        if (k.upBefore)
            beta->setFlag(BvMCluster::CLUSTER_UP);
        else
            beta->clearFlag(BvMCluster::CLUSTER_UP);
        // Cleared after the flag is prepared and before the hook runs, so that a mark found below
        // can only come from the hook.
        beta->clearChangebits();
        k.hook(d, beta);
        EXPECT_EQ(beta->flagIsSet(BvMCluster::CLUSTER_UP), k.upAfter ? 1 : 0);
        // The scheduler daemon's hooks mark the attribute whether or not the flag changed.
        bool base = std::string(k.what).find("base") != std::string::npos;
        // Rows of the base hooks are recognised by the word "base" in their description; rewording
        // one changes what is expected here.
        EXPECT_EQ(beta->isChanged(BvMCluster::kUpAttribute), !base);
    }
    beta->rel_ref("test");
}

TEST(ClusterState, ContactsAreAskedOnTheMainClusterOrByAnInboundDaemonTowardsIt) {
    SqDaemon* d = daemonObject();
    struct {
        const char* what;
        std::string text;
        const char* host;
        bool off;
        std::vector<std::string> asked;
    } cases[] = {
        {"this cluster is the main one", "SCALE_ACROSS_MAIN = alpha\n" + kClusters, "a2", false, {"beta", "gamma"}},
        {"an inbound daemon towards the main cluster", "SCALE_ACROSS_MAIN = beta\n" + kClusters, "a1", false,
         {"beta", "gamma"}},
        {"no inbound daemon towards the main cluster", "SCALE_ACROSS_MAIN = beta\n" + kClusters, "a2", false, {}},
        {"no main cluster", kClusters, "a1", false, {}},
        {"multicluster processing switched off", "SCALE_ACROSS_MAIN = alpha\n" + kClusters, "a1", true, {}},
    };
    RecordingLink link;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        BvCluster* c = install(k.text, k.host);
        ASSERT_TRUE(c);
        // The host is a1 and the main cluster is alpha itself, so the empty list expected for this
        // row is down to this switch.
        if (k.off) c->setMulticlusterOff();
        link.asked.clear();
        BvMCluster::setClusterLink(&link);
        d->requestRemoteCMContacts();
        // The daemon is put back as the link before anything is checked, because the recording
        // link lives on this function's stack and must not stay installed after it.
        BvMCluster::setClusterLink(d);
        EXPECT_EQ(link.asked, k.asked);
    }
}
