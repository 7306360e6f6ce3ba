// This machine's adapters from adapter stanzas, their states from the operstate files of a
// fixture tree, and the interfaces that are down.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "config/BvAdapterConfig.h"
#include "config/BvCluster.h"
#include "config/ConfigReader.h"
#include "model/BvAdapter.h"
#include "model/Machine.h"
#include "tests/support/TempDir.h"

// Writes a small sysfs tree and a two-machine configuration into a temporary directory, then
// checks what the adapter code makes of them. The stanzas are read once into a cluster; node1's
// adapters are built from it and examined with their states, its down interfaces are listed, and
// node2, which has no stanzas, falls back on the host's real interfaces. BREV_ROOT_PREFIX points
// the operstate lookups at the tree, so it is set before the adapter calls and removed at the end.
TEST(AdapterConfig, StanzasGiveTheAdaptersAndOperstateTheirStates) {
    brevtest::TempDir dir("adaptercfg");
    std::string root = dir.path() + "/root";
    // mkdir makes one level at a time, so parents come first; the empty entry makes the root
    // itself.
    for (const char* d : {"", "/sys", "/sys/class", "/sys/class/net", "/sys/class/net/eth0", "/sys/class/net/ib1"})
        mkdir((root + d).c_str(), 0755);
    std::ofstream(root + "/sys/class/net/eth0/operstate") << "up\n";
    std::ofstream(root + "/sys/class/net/ib1/operstate") << "down\n";
    setenv("BREV_ROOT_PREFIX", root.c_str(), 1);
    std::string cfg = dir.path() + "/Brev_config";
    std::ofstream(cfg) << "[machine node1]\nADDRESS = 127.0.0.1\nADAPTER_STANZAS = e0 agg missing\n"
                       << "[machine node2]\nADDRESS = 127.0.0.2\n"
                       << "[adapter e0]\nINTERFACE_NAME = eth0\nINTERFACE_ADDRESS = 10.0.0.1\n"
                       << "INTERFACE_NETMASK = 255.255.255.0\n"
                       << "[adapter agg]\nADAPTER_TYPE = aggregate\nMEMBERS = i0 i1\n"
                       << "[adapter i0]\nINTERFACE_NAME = ib0\nINTERFACE_ADDRESS = 10.1.0.1\nINTERFACE_NETMASK = 255.255.0.0\n"
                       << "[adapter i1]\nINTERFACE_NAME = ib1\nINTERFACE_ADDRESS = 10.2.0.1\nINTERFACE_NETMASK = 255.255.0.0\n";
    string err;
    FileConfigReader r({string(cfg.c_str())});
    std::unique_ptr<BvCluster> c(r.read(err));
    ASSERT_TRUE(c) << err.c_str();

    BvMachine* m = new BvMachine(string("node1"));
    m->get_ref("test");
    // The unresolved name turns the result to -1 but does not undo the rest: e0 and agg are still
    // added to the machine.
    EXPECT_EQ(BvAdapterConfig::buildLocalAdapters(c.get(), m), -1);  // "missing" is no stanza
    ASSERT_EQ(m->adapters().size(), 2u);
    EXPECT_EQ(m->adapters()[0]->adapterName(), string("e0"));
    EXPECT_EQ(m->adapters()[0]->interfaceNetmask(), string("255.255.255.0"));
    EXPECT_EQ(m->adapters()[0]->adapterConfigStateValue(), (int)AdapterStatus::READY);
    EXPECT_TRUE(m->adapters()[1]->isKindOf(BV_TYPE_AGGREGATE_ADAPTER));
    // An aggregate is replaced by its members here, so two adapters give three interfaces in the
    // order eth0, ib0, ib1.
    std::vector<BvAdapter*> ifs = m->interfaceAdapters();
    ASSERT_EQ(ifs.size(), 3u);
    EXPECT_EQ(ifs[1]->adapterConfigStateValue(), (int)AdapterStatus::READY);  // no operstate file
    EXPECT_EQ(ifs[2]->adapterConfigStateValue(), (int)AdapterStatus::ErrDown);
    m->rel_ref("test");

    std::vector<BvAdapterConfig::DownInterface> down;
    EXPECT_EQ(BvAdapterConfig::getListOfDownInterfaces(c.get(), string("node1"), down), 1);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].first, string("ib1"));
    EXPECT_EQ(down[0].second, std::make_pair(string("10.2.0.1"), string("255.255.0.0")));
    // A machine without stanzas has its own interfaces, loopback left out.
    std::vector<BvAdapter*> own;
    EXPECT_EQ(BvAdapterConfig::adaptersOf(c.get(), string("node2"), own), 0);
    // These belong to the host that runs the test, so their number is not checked. find gives 0
    // only for an address that begins with "127."; the references in the list are the caller's to
    // release.
    for (BvAdapter* a : own) {
        EXPECT_NE(a->interfaceAddress().find("127."), 0) << a->interfaceAddress().c_str();
        a->rel_ref("test");
    }
    unsetenv("BREV_ROOT_PREFIX");
}
