// The peer check: the machine of a connection from its address, among the machines of the
// configuration (or the list a program gives), never from a name in a message.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "EchoTransaction.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "daemon/MachineQueue.h"
#include "daemon/BvNetProcess.h"
#include "daemon/PeerCheck.h"
#include "tests/support/Skip.h"

using namespace nettest;
using namespace brevtest;

namespace {
sockaddr_storage v4(const char* dotted) {
    sockaddr_storage s{};
    sockaddr_in* a = (sockaddr_in*)&s;
    a->sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &a->sin_addr);
    return s;
}
sockaddr_storage v6(const char* text) {
    sockaddr_storage s{};
    sockaddr_in6* a = (sockaddr_in6*)&s;
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a->sin6_addr);
    return s;
}
// "" when refused.
std::string who(const sockaddr_storage& s) {
    string name;
    socklen_t len = s.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (!PeerCheck::instance().lookup((const sockaddr*)&s, len, name)) return "";
    return name.str();
}
// This machine is pnode1 (127.0.0.5); pnode2 is elsewhere; pcm is known only by its
// address.
void readTestConfig(const TempDir& dir, const char* comm = "/cfg/comm") {
    std::ofstream(dir.file("Brev.cfg")) << "BrevConfig = " << dir.file("config") << "\n";
    std::ofstream(dir.file("config")) << "COMM = " << comm << "\n"
                                      << "[machine pnode1]\nADDRESS = 127.0.0.5\n"
                                      << "[machine pnode2]\nADDRESS = 10.77.0.2\n"
                                      << "[machine pcm]\nADDRESS = 127.0.0.1\n";
    setenv("BREV_CFG", dir.file("Brev.cfg").c_str(), 1);
    setenv("BREV_HOSTNAME", "pnode1", 1);
    string err;
    ASSERT_EQ(BvConfig::readConfiguration(err), 0) << err.c_str();
}
}  // namespace

TEST(PeerMachines, MachinesOfTheConfigurationByAddress) {
    TempDir dir;
    readTestConfig(dir);
    PeerCheck::instance().clear();
    struct {
        sockaddr_storage addr;
        const char* machine;
    } cases[] = {
        {v4("127.0.0.5"), "pnode1"},
        {v4("10.77.0.2"), "pnode2"},
        {v6("::ffff:10.77.0.2"), "pnode2"},  // an IPv4 peer on an IPv6 socket
        {v4("127.0.0.1"), "pcm"},            // a configured address wins
        {v4("127.0.0.9"), "pnode1"},         // other loopback addresses: this machine
        {v4("10.77.0.3"), ""},                // not a machine of the cluster
        {v6("2001:db8::1"), ""},
    };
    for (auto& c : cases) EXPECT_EQ(who(c.addr), c.machine) << PeerCheck::addressText((const sockaddr*)&c.addr, sizeof c.addr).c_str();

    // A list given by the program takes the place of the configuration.
    PeerCheck::instance().setMachines({string("localhost")});
    sockaddr_storage extra = v4("10.77.0.9");
    PeerCheck::instance().addAddress(string("pgateway"), (const sockaddr*)&extra, sizeof(sockaddr_in));
    EXPECT_EQ(who(v4("127.0.0.1")), "localhost");
    EXPECT_EQ(who(v4("10.77.0.9")), "pgateway");
    EXPECT_EQ(who(v4("10.77.0.2")), "");
    PeerCheck::instance().clear();
}

TEST(PeerMachines, QueuesReachConfiguredAddressesFromThisMachinesOwn) {
    TempDir dir;
    readTestConfig(dir);
    InetListenInfo li;  // every local address, so that 127.0.0.1 and 127.0.0.5 both arrive
    ASSERT_EQ(NetProcess::openStreamSocket(li), 0);
    MachineQueue* q = new MachineQueue("pcm", li.port, BV_SOCK_STREAM);
    auto r = std::make_shared<EchoResult>();
    q->enQueue(new EchoOut(1, r, 1), nullptr);
    int c = accept(li.fd(), nullptr, nullptr);
    ASSERT_GE(c, 0);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ASSERT_EQ(getpeername(c, (sockaddr*)&from, &len), 0);
    char text[32];
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.5");  // the receiver's peer check finds pnode1
    close(c);
    EXPECT_TRUE(r->waitDestroyed());
    q->rel_ref("test");
}

TEST(PeerMachines, CommDirectoryComesFromTheCommandLineOrOnceFromTheCluster) {
    TempDir dir;
    readTestConfig(dir, "/cfg/comm");
    BvNetProcess fromCluster(1);
    EXPECT_EQ(fromCluster.commDirectory(), "/cfg/comm");
    readTestConfig(dir, "/cfg/other");
    EXPECT_EQ(fromCluster.commDirectory(), "/cfg/comm");  // kept once filled

    BvNetProcess fromOption(1);
    char a0[] = "prog", a1[] = "-f", a2[] = "-c", a3[] = "/cfg/given", a4[] = "-C", a5[] = "/cfg/core";
    char* argv[] = {a0, a1, a2, a3, a4, a5, nullptr};
    EXPECT_EQ(fromOption.initialize(6, argv), 0);
    EXPECT_EQ(fromOption.commDirectory(), "/cfg/given");
    EXPECT_EQ(fromOption.coreDirectory, "/cfg/core");
    EXPECT_EQ(fromOption.foreground, 1);
}

TEST(PeerMachines, EffectiveUserIsSetForASectionAndRestored) {
    if (geteuid() != 0) BREV_SKIP_UNLESS_CI("needs root");
    uid_t nobody = 65534;
    ASSERT_EQ(NetProcess::setEuid(nobody), 0);
    EXPECT_EQ(geteuid(), nobody);
    ASSERT_EQ(NetProcess::setEuid(1), 0);  // from one user to another goes through root
    EXPECT_EQ(geteuid(), (uid_t)1);
    EXPECT_EQ(NetProcess::unsetEuid(), 0);
    EXPECT_EQ(geteuid(), nobody);
    EXPECT_EQ(NetProcess::unsetEuid(), 0);
    EXPECT_EQ(geteuid(), (uid_t)0);
}
