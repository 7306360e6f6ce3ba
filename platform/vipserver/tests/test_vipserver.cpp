// The vipserver stand-in behind the system's client: the pool per network, the journal, the
// refusals on request, and what the cluster configuration's VIPSERVER_LIST gives.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>

#include "config/BvCluster.h"
#include "config/ConfigReader.h"
#include "config/VelmoraVipClient.h"
#include "core/BvError.h"
#include "tests/support/FakePeer.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace {

using brevtest::readFile;

struct VipServer {
    brevtest::TempDir dir{"vipserver"};
    brevtest::Daemon d;
    int port = 0;
    bool start(const std::vector<std::string>& extra) {
        std::vector<std::string> args{"--listen", "127.0.0.1", "--port-file", dir.file("port"), "--journal",
                                      dir.file("journal"), "--pool",   "net1=10.9.0.10-10.9.0.15",
                                      "--netmask", "net1=255.255.0.0"};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!d.start("bvvipserver", args, {})) return false;
        if (!brevtest::waitUntil([&] { return !readFile(dir.file("port")).empty(); })) return false;
        port = std::stoi(readFile(dir.file("port")));
        return true;
    }
    std::string journal() { return readFile(dir.file("journal")); }
    ~VipServer() { d.stop(SIGTERM, 10); }
};

// The text of the error a request throws, or "" when it went through.
template <class F>
std::string thrown(F f) {
    try {
        f();
    } catch (BvError* e) {
        std::string t = e->explain().str();
        delete e;
        return t.empty() ? "error" : t;
    }
    return "";
}

}  // namespace

// Addresses come from the pool in order and are held until given back; "use" claims listed
// ones again; every request served is in the journal.
TEST(VipServer, GetUseAndReleaseKeepThePoolAndTheJournal) {
    VipServer s;
    ASSERT_TRUE(s.start({}));
    VelmoraVipClient c(string("net1"), string("127.0.0.1"), s.port);
    c.beginUse("test");
    std::vector<string> a, b;
    int count = -1;
    EXPECT_EQ(thrown([&] { c.status(&count, nullptr); }), "");
    EXPECT_EQ(count, 6);
    string mask;
    EXPECT_EQ(thrown([&] { c.getVipserverNetmask(mask); }), "");
    EXPECT_EQ(mask, "255.255.0.0");
    EXPECT_EQ(thrown([&] { c.get(4, a, "host.1.0"); }), "");
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0], "10.9.0.10");
    EXPECT_EQ(a[3], "10.9.0.13");
    // Two are left: a third is refused and nothing is given.
    EXPECT_NE(thrown([&] { c.get(3, b, "host.2.0"); }), "");
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(thrown([&] { c.release({a[1], a[2]}); }), "");
    EXPECT_EQ(thrown([&] { c.get(2, b, "host.2.0"); }), "");
    EXPECT_EQ(b, (std::vector<string>{string("10.9.0.11"), string("10.9.0.12")}));
    EXPECT_EQ(thrown([&] { c.use({a[1]}, "host.1.0"); }), "") << "a listed address is taken back";
    EXPECT_NE(thrown([&] { c.use({string("10.1.1.1")}, "host.1.0"); }), "") << "not an address of the pool";
    c.endUse("test");
    EXPECT_EQ(s.journal(),
              "status net1\nnetmask net1\nget net1 host.1.0 10.9.0.10 10.9.0.11 10.9.0.12 10.9.0.13\n"
              "release net1 10.9.0.11 10.9.0.12\nget net1 host.2.0 10.9.0.11 10.9.0.12\nuse net1 host.1.0 10.9.0.11\n");
}

// Failures on request, a network the server does not serve, a server that is not there and a
// word that would split the request line: each request throws, and nothing is changed.
TEST(VipServer, RefusedAndUnreachableRequestsThrowAndChangeNothing) {
    VipServer s;
    ASSERT_TRUE(s.start({"--fail", "get:1"}));
    VelmoraVipClient c(string("net1"), string("127.0.0.1"), s.port);
    std::vector<string> a;
    EXPECT_NE(thrown([&] { c.get(1, a, "host.1.0"); }), "") << "the first get fails on request";
    EXPECT_EQ(thrown([&] { c.get(1, a, "host.1.0"); }), "") << "the second goes through";
    EXPECT_EQ(thrown([&] { c.request({"FAIL", "release", "1"}); }), "");
    EXPECT_NE(thrown([&] { c.release(a); }), "");
    EXPECT_EQ(thrown([&] { c.release(a); }), "");
    VelmoraVipClient other(string("net9"), string("127.0.0.1"), s.port);
    EXPECT_NE(thrown([&] { other.status(nullptr, nullptr); }), "");
    EXPECT_NE(thrown([&] { c.get(1, a, "two words"); }), "");
    EXPECT_EQ(brevtest::countOf(s.journal(), "refused get net1 1 host.1.0\n"), 1);
    EXPECT_EQ(brevtest::countOf(s.journal(), "get net1 host.1.0"), 1) << "the request of two words never went";
    EXPECT_EQ(brevtest::countOf(s.journal(), "\nrelease net1 10.9.0.10\n"), 1);
    s.d.stop(SIGTERM, 10);
    VelmoraVipClient gone(string("net1"), string("127.0.0.1"), s.port);
    gone.timeout(5);
    EXPECT_NE(thrown([&] { gone.status(nullptr, nullptr); }), "");
}

// VIPSERVER_LIST: a network's entry by name, the first entry for a step that names none, none
// for an unknown network or an entry that names no IPv4 address and port.
TEST(VipServer, TheClusterConfigurationFindsANetworksVipserver) {
    string error;
    std::unique_ptr<BvCluster> c(FileConfigReader::readText(
        string("VIPSERVER_LIST = net1=10.0.0.1:7000 net2=10.0.0.2:7001 broken=host:x\n"), "test", error));
    ASSERT_TRUE(c) << error.c_str();
    struct {
        const char* network;
        const char* address;  // null: none
        int port;
        const char* servedName;
    } cases[] = {
        {"net2", "10.0.0.2", 7001, "net2"},
        {"", "10.0.0.1", 7000, "net1"},
        {"net3", nullptr, 0, nullptr},
        {"broken", nullptr, 0, nullptr},
    };
    for (auto& k : cases) {
        VelmoraVipClient* v = c->findVipserver(string(k.network));
        if (!k.address) {
            EXPECT_EQ(v, nullptr) << k.network;
            continue;
        }
        ASSERT_NE(v, nullptr) << k.network;
        EXPECT_EQ(v->address(), k.address);
        EXPECT_EQ(v->port(), k.port);
        EXPECT_EQ(v->network(), k.servedName);
        EXPECT_EQ(c->findVipserver(string(k.network)), v) << "one client a network";
    }
}
