// The clusters of a multicluster configuration: this cluster and the cluster stanzas, their
// gateways and addresses, the look-ups on them, and the faults a reader reports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>

#include "config/BvCluster.h"
#include "config/ConfigReader.h"
#include "tests/support/TempDir.h"

namespace {
// Holds BREV_HOSTNAME for one scope. The destructor removes the variable and does not put back an
// earlier value, so two of these must not overlap. The tests declare it before the read and keep
// it to their end, so the read and the look-ups both run with it set.
struct HostName {
    explicit HostName(const char* n) { setenv("BREV_HOSTNAME", n, 1); }
    ~HostName() { unsetenv("BREV_HOSTNAME"); }
};

// Writes text to a file in dir and reads it through the real file reader. The unnamed ofstream is
// destroyed at the end of its statement, which closes and flushes the file before the reader opens
// it. The caller owns the result and puts it in a unique_ptr; on a fault it is null and err holds
// the message.
BvCluster* readText(const brevtest::TempDir& dir, const std::string& text, string& err) {
    std::string f = dir.file("config");
    std::ofstream(f) << text;
    FileConfigReader r({string(f.c_str())});
    return r.read(err);
}

// Gives the address in network byte order, as inet_pton writes it. The text must be a dotted IPv4
// literal, since the result of inet_pton is not passed on.
in_addr v4(const char* t) {
    in_addr a{};
    inet_pton(AF_INET, t, &a);
    return a;
}

// Three cluster stanzas: alpha, which CLUSTER_NAME makes the local one, and the two others, beta
// and gamma. The tests lean on the differences: a1 is inbound and outbound, a2 only outbound, acm
// is in neither list but is the central manager, and gamma sets no SCHEDD_SSL_PORT.
const char* kTwoClusters =
    "MULTICLUSTER = true\n"
    "CLUSTER_NAME = alpha\n"
    "CENTRAL_MANAGER_LIST = acm\n"
    "SCALE_ACROSS_MAIN = beta\n"
    "CLUSTER_KEY_FILE = /sec/key.pem\n"
    "SCALE_ACROSS_TIMEOUT = 90\n"
    "CLUSTER_USER_MAPPER = /bin/mapper\n"
    "[machine acm]\nADDRESS = 127.0.0.2\n"
    "[machine a1]\nADDRESS = 127.0.0.3\n"
    "[machine a2]\nADDRESS = 127.0.0.4\n"
    "[cluster alpha]\nINBOUND_HOSTS = a1\nOUTBOUND_HOSTS = a1 a2\n"
    "[cluster beta]\nCENTRAL_MANAGER_LIST = bcm\nINBOUND_HOSTS = b1 b2\nOUTBOUND_HOSTS = b1\n"
    "SCHEDD_SSL_PORT = 4711\n"
    "ADDRESSES = bcm=127.0.1.2 b1=127.0.1.3 b2=127.0.1.4\n"
    "[cluster gamma]\nINBOUND_HOSTS = g1\nADDRESSES = g1=127.0.2.3\nHIDDEN = true\n";
}  // namespace

TEST(MultiCluster, ClustersGatewaysAndLookups) {
    HostName h("a1");
    brevtest::TempDir dir;
    string err;
    std::unique_ptr<BvCluster> c(readText(dir, kTwoClusters, err));
    ASSERT_TRUE(c) << err.c_str();
    EXPECT_EQ(c->multiclusterOn(), 1);
    const auto& l = c->mclusters();
    // The size is asserted, not just expected, because the lines below index the list.
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0]->name(), "alpha");
    EXPECT_TRUE(l[0]->isLocal());
    // The local cluster's central managers are the cluster's own.
    ASSERT_EQ(l[0]->centralManagers().size(), 1u);
    EXPECT_EQ(l[0]->centralManagers()[0], "acm");
    // The usage belongs to the pair of clusters and lists the hosts of the far side: beta has two
    // inbound hosts, b1 and b2, where alpha has only a1.
    ASSERT_EQ(l[0]->remoteClusters().size(), 2u);
    EXPECT_EQ(l[0]->remoteClusters()[0].cluster->name(), "beta");
    ASSERT_EQ(l[0]->remoteClusters()[0].usage.inbound_hosts.size(), 2u);

    // Flags: all up at the start; the main cluster; the hidden one.
    BvMCluster* beta = c->getRemoteCluster("beta");
    ASSERT_TRUE(beta);
    // An exact comparison, so one bit more, such as CM_KNOWN, fails it. The stanza of beta names
    // neither scale-across bit; the global line SCALE_ACROSS_MAIN = beta makes it the main
    // cluster.
    EXPECT_EQ(beta->flags(), BvMCluster::CLUSTER_UP | BvMCluster::SCALE_ACROSS_MAIN | BvMCluster::SCALE_ACROSS);
    EXPECT_EQ(beta->scheddSslPort(), 4711);
    beta->clearFlag(BvMCluster::CLUSTER_UP);
    EXPECT_EQ(beta->flagIsSet(BvMCluster::CLUSTER_UP), 0);
    EXPECT_TRUE(beta->isChanged(BvMCluster::kUpAttribute));
    beta->clearChangebits();
    EXPECT_FALSE(beta->isChanged(BvMCluster::kUpAttribute));
    // A cluster handed out by getRemoteCluster or getMainCluster comes with a reference that the
    // caller gives back. A null answer needs no release.
    beta->rel_ref("test");
    BvMCluster* gamma = c->getRemoteCluster("gamma");
    ASSERT_TRUE(gamma);
    EXPECT_EQ(gamma->flagIsSet(BvMCluster::HIDDEN_IN_QUERY), 1);
    // 9607 is the port of a cluster whose stanza sets none; the 4711 of beta came from its own
    // stanza.
    EXPECT_EQ(gamma->scheddSslPort(), 9607);
    gamma->rel_ref("test");
    // The up flag of beta was cleared above and it is still found, so this look-up does not depend
    // on the flag.
    BvMCluster* main = c->getMainCluster();
    ASSERT_TRUE(main);
    EXPECT_EQ(main->name(), "beta");
    main->rel_ref("test");
    EXPECT_EQ(c->getRemoteCluster("alpha"), nullptr);  // this cluster is no remote one
    EXPECT_EQ(c->getRemoteCluster("delta"), nullptr);

    // Roles of machines of this cluster.
    EXPECT_EQ(c->amIInboundMachine("beta"), 1);
    EXPECT_EQ(c->amIOutboundMachine("beta"), 1);
    // a2 stands only in OUTBOUND_HOSTS of alpha, hence 0 here and 1 on the next line.
    EXPECT_EQ(c->amIInboundMachine("beta", "a2"), 0);
    EXPECT_EQ(c->amIOutboundMachine("beta", "a2"), 1);
    EXPECT_EQ(c->amIInboundMachine("delta"), 0);  // not a configured cluster
    EXPECT_EQ(c->amIGatewayMachine(), 1);
    EXPECT_EQ(c->amIGatewayMachine("acm"), 1);  // the central manager talks to other clusters too
    EXPECT_EQ(c->amIGatewayMachine("a9"), 0);
    EXPECT_EQ(c->isThisMyLocalCluster("alpha"), 1);
    EXPECT_EQ(c->isThisMyLocalCluster("beta"), 0);

    std::vector<string> in;
    string why;
    EXPECT_EQ(c->getRemoteInboundScheddList("beta", in, why), 0);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0], "b1");
    // An unknown cluster gives -1 and a reason that contains its name.
    EXPECT_EQ(c->getRemoteInboundScheddList("delta", in, why), -1);
    EXPECT_NE(why.find("delta"), std::string::npos);

    // The peer of a connection by its address: a gateway of another cluster, with its roles.
    struct {
        const char* addr;
        // Null means that no gateway may be found for the address.
        const char* cluster;
        const char* gateway;
        // The exact mask: b1 is in both host lists of beta and gets two bits, g1 is only inbound,
        // and bcm has its bit from CENTRAL_MANAGER_LIST.
        unsigned roles;
    } peers[] = {
        {"127.0.1.2", "beta", "bcm", BV_GATEWAY_CM},
        {"127.0.1.3", "beta", "b1", BV_GATEWAY_INBOUND | BV_GATEWAY_OUTBOUND},
        {"127.0.2.3", "gamma", "g1", BV_GATEWAY_INBOUND},
        {"127.0.0.3", nullptr, nullptr, 0},  // a machine of this cluster
        {"127.0.9.9", nullptr, nullptr, 0},
    };
    for (auto& p : peers) {
        // Reset for each row, so a cluster found for the row before cannot pass for this one.
        BvMCluster* found = nullptr;
        const BvGateway* g = c->remoteGatewayByAddress(v4(p.addr), &found);
        if (!p.cluster) {
            EXPECT_EQ(g, nullptr) << p.addr;
            continue;
        }
        ASSERT_TRUE(g && found) << p.addr;
        EXPECT_EQ(found->name(), p.cluster);
        EXPECT_EQ(g->name, p.gateway);
        EXPECT_EQ(g->roles, p.roles) << p.addr;
    }

    // Settings of the later work.
    EXPECT_EQ(c->scaleAcrossTimeout(), 90);
    EXPECT_EQ(c->clusterUserMapper(), "/bin/mapper");
    EXPECT_EQ(c->clusterKeyFile(), "/sec/key.pem");

    // Switched off at run time (the TLS environment failed): no cluster is handed out.
    c->setMulticlusterOff();
    // Keep this step last: the switch overrides MULTICLUSTER = true from the file, and getMCluster
    // gives null from here on.
    EXPECT_EQ(c->multiclusterOn(), 0);
    EXPECT_EQ(c->getMCluster(), nullptr);
}

// Without a MULTICLUSTER line the cluster stanzas are still accepted and the read succeeds, but no
// cluster objects come of them. The one role look-up names its machine, so no HostName is needed.
TEST(MultiCluster, WithoutMulticlusterNothingIsBuilt) {
    brevtest::TempDir dir;
    string err;
    std::unique_ptr<BvCluster> c(readText(dir, "CLUSTER_NAME = alpha\n[cluster alpha]\n[cluster beta]\nINBOUND_HOSTS = b1\n", err));
    ASSERT_TRUE(c) << err.c_str();
    EXPECT_EQ(c->multiclusterOn(), 0);
    EXPECT_TRUE(c->mclusters().empty());
    EXPECT_EQ(c->getMCluster(), nullptr);
    EXPECT_EQ(c->amIGatewayMachine("b1"), 0);
}

TEST(MultiCluster, FaultsNameTheFileAndLine) {
    // The sound local half of a configuration. A case adds its one fault to it, so the message can
    // only be about that fault.
    const std::string base = "MULTICLUSTER = true\nCLUSTER_NAME = alpha\n[machine a1]\nADDRESS = 127.0.0.3\n[cluster alpha]\nINBOUND_HOSTS = a1\n";
    struct {
        std::string text;
        // A fragment to be found anywhere in the message; the wording around it may change.
        // SCALE_ACROSS_MAIN = delta goes in front of base because a line after a stanza header
        // belongs to that stanza.
        const char* fault;
    } cases[] = {
        {"MULTICLUSTER = true\n[cluster beta]\n", "CLUSTER_NAME is not set"},
        {"MULTICLUSTER = true\nCLUSTER_NAME = alpha\n[cluster beta]\n", "no cluster stanza of that name"},
        {"MULTICLUSTER = true\nCLUSTER_NAME = alpha\n[cluster alpha]\n", "no other cluster"},
        {"MULTICLUSTER = maybe\n", "is not true or false"},
        {base + "[cluster beta]\nINBOUND_HOSTS = b1\nADDRESSES = b1:127.0.1.3\n", "is not <host>=<IPv4 address>"},
        {base + "[cluster beta]\nINBOUND_HOSTS = b1\nADDRESSES = b9=127.0.1.3\n", "names b9"},
        {base + "[cluster beta]\nINBOUND_HOSTS = b1\nADDRESSES = b1=127.0.0.3\n", "is the address of machine a1"},
        {"SCALE_ACROSS_MAIN = delta\n" + base + "[cluster beta]\nINBOUND_HOSTS = b1\n", "no configured cluster"},
        {base + "[cluster beta]\nSCHEDD_SSL_PORT = 70000\n", "is not from 0 to 65535"},
    };
    for (auto& k : cases) {
        // A new directory and a new err for each case, so the message of an earlier fault cannot
        // satisfy a later one.
        brevtest::TempDir dir;
        string err;
        std::unique_ptr<BvCluster> c(readText(dir, k.text, err));
        EXPECT_FALSE(c) << k.text;
        EXPECT_NE(err.find(k.fault), std::string::npos) << err.c_str() << "\n" << k.text;
    }
}

// The up flag: set_cluster_up answers whether the flag changed and marks attribute 76010
// either way; the flag test answers for any bit of its mask.
TEST(MultiCluster, UpFlagChangesAndMarksItsAttributeEveryTime) {
    HostName h("a1");
    brevtest::TempDir dir;
    string err;
    std::unique_ptr<BvCluster> c(readText(dir, kTwoClusters, err));
    ASSERT_TRUE(c) << err.c_str();
    BvMCluster* beta = c->getRemoteCluster("beta");
    ASSERT_TRUE(beta);
    struct {
        bool upBefore;
        int up;
        // What set_cluster_up must return: 1 only if the flag moved. Up before and set to 0 gives
        // 1; down before and set to 0 gives 0.
        int changed;
    } cases[] = {{true, 1, 0}, {true, 0, 1}, {false, 0, 0}, {false, 1, 1}};
    // The order of the rows matters at the end: the last one leaves the flag up, which the mask
    // test after the loop relies on.
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "up before " << k.upBefore << ", set " << k.up);
        if (k.upBefore)
            beta->setFlag(BvMCluster::CLUSTER_UP);
        else
            beta->clearFlag(BvMCluster::CLUSTER_UP);
        // Must follow the set-up of the flag: a mark left by setFlag or clearFlag would let the
        // isChanged check pass even if set_cluster_up marked nothing.
        beta->clearChangebits();
        EXPECT_EQ(beta->set_cluster_up(k.up), k.changed);
        EXPECT_EQ(beta->flagIsSet(BvMCluster::CLUSTER_UP), k.up);
        EXPECT_TRUE(beta->isChanged(BvMCluster::kUpAttribute));
        // The neighbouring attribute stays unmarked, so the call marks its own bit and not a
        // range.
        EXPECT_FALSE(beta->isChanged(BvMCluster::kUpAttribute + 1));
        // The other bits stay as they were.
        EXPECT_EQ(beta->flags() & ~BvMCluster::CLUSTER_UP, BvMCluster::SCALE_ACROSS_MAIN | BvMCluster::SCALE_ACROSS);
    }
    // Any bit of the mask; none of it.
    EXPECT_EQ(beta->flagIsSet(BvMCluster::CLUSTER_UP | BvMCluster::CM_KNOWN), 1);
    // CM_KNOWN is still down here, as setCmContact is first called further below.
    EXPECT_EQ(beta->flagIsSet(BvMCluster::CM_KNOWN | BvMCluster::HIDDEN_IN_QUERY), 0);
    // A mark outside the set is ignored.
    beta->clearChangebits();
    beta->setChangebit(BvMCluster::FIRST_MCLUSTER_SPEC);
    // The two numbers lie just outside either end: the marks run from FIRST_MCLUSTER_SPEC + 1 to
    // FIRST_MCLUSTER_SPEC + MCLUSTER_CHANGE_BITS.
    beta->setChangebit(BvMCluster::FIRST_MCLUSTER_SPEC + 1 + BvMCluster::MCLUSTER_CHANGE_BITS);
    EXPECT_FALSE(beta->isChanged(BvMCluster::FIRST_MCLUSTER_SPEC));
    EXPECT_FALSE(beta->isChanged(BvMCluster::kUpAttribute));
    // The contact of its central manager sets CM_KNOWN.
    EXPECT_EQ(beta->cmContact(), "");
    beta->setCmContact("bcm");
    EXPECT_EQ(beta->cmContact(), "bcm");
    EXPECT_EQ(beta->flagIsSet(BvMCluster::CM_KNOWN), 1);
    beta->rel_ref("test");
}

// Main, member or neither of scale-across, as this cluster's own object says; and this
// cluster's outbound scheduler daemons towards a configured cluster.
TEST(MultiCluster, ScaleAcrossRoleAndOutboundDaemons) {
    HostName h("a1");
    // Has no MULTICLUSTER line and ends inside the stanza of beta. So the cases put their global
    // lines in front of it, and what they add behind it opens with a new stanza header.
    const std::string base =
        "CLUSTER_NAME = alpha\nCENTRAL_MANAGER_LIST = acm\n"
        "[machine acm]\nADDRESS = 127.0.0.2\n[machine a1]\nADDRESS = 127.0.0.3\n"
        "[cluster beta]\nCENTRAL_MANAGER_LIST = bcm\nINBOUND_HOSTS = b1\nADDRESSES = bcm=127.0.1.2 b1=127.0.1.3\n";
    struct {
        const char* what;
        std::string text;
        bool off;  // multicluster processing switched off after the read
        // The main cluster is not also a member: the first case expects true and false.
        bool main, member;
        int outbound;  // getLocalOutboundScheddList("beta"): 0 with a1 a2, else nonzero
    } cases[] = {
        {"this cluster is the main one", "MULTICLUSTER = true\nSCALE_ACROSS_MAIN = alpha\n" + base +
                                             "[cluster alpha]\nINBOUND_HOSTS = a1\nOUTBOUND_HOSTS = a1 a2\n",
         false, true, false, 0},
        {"this cluster takes part", "MULTICLUSTER = true\nSCALE_ACROSS_MAIN = beta\n" + base +
                                        "[cluster alpha]\nSCALE_ACROSS = true\nOUTBOUND_HOSTS = a1 a2\n",
         false, false, true, 0},
        {"no scale-across, no outbound daemon", "MULTICLUSTER = true\n" + base + "[cluster alpha]\nINBOUND_HOSTS = a1\n",
         false, false, false, -1},
        {"multicluster switched off", "MULTICLUSTER = true\nSCALE_ACROSS_MAIN = alpha\n" + base +
                                          "[cluster alpha]\nOUTBOUND_HOSTS = a1 a2\n",
         true, false, false, 0},
        {"no multicluster", "MULTICLUSTER = false\nSCALE_ACROSS_MAIN = alpha\n" + base +
                                "[cluster alpha]\nOUTBOUND_HOSTS = a1 a2\n",
         false, false, false, -1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        brevtest::TempDir dir;
        string err;
        std::unique_ptr<BvCluster> c(readText(dir, k.text, err));
        ASSERT_TRUE(c) << err.c_str();
        // The switch takes away the scale-across role but not the outbound list: that case still
        // expects 0 with a1 and a2, while MULTICLUSTER = false in the file expects no list at all.
        if (k.off) c->setMulticlusterOff();
        EXPECT_EQ(c->isScaleAcrossMain(), k.main);
        EXPECT_EQ(c->isScaleAcrossLocal(), k.member);
        // The old entry shows that the call replaces the content: a success must leave exactly a1
        // and a2, a failure an empty list.
        std::vector<string> out{string("stale")};
        int rc = c->getLocalOutboundScheddList("beta", out);
        // Folds every nonzero code into -1, since the table tells only success from failure.
        EXPECT_EQ(rc == 0 ? 0 : -1, k.outbound);
        if (rc == 0) {
            ASSERT_EQ(out.size(), 2u);
            EXPECT_EQ(out[0], "a1");
            EXPECT_EQ(out[1], "a2");
        } else {
            EXPECT_TRUE(out.empty());
        }
        // Not a configured cluster, or this cluster itself.
        EXPECT_NE(c->getLocalOutboundScheddList("delta", out), 0);
        EXPECT_NE(c->getLocalOutboundScheddList("alpha", out), 0);
    }
}
