// The real master with its configuration in a SQLite database (loaded with bvrconfig -i): the
// third listener, the raw configuration for the cluster's machines and their registration,
// the deregistration of the sender only, and ConfigStats reading a changed configuration again
// before it answers. A master that reads files opens no third listener and answers 79 with -1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <string>
#include <vector>

#include "MasterHarness.h"
#include "config/BvCluster.h"
#include "config/BvConfigStats.h"
#include "config/ConfigDatabase.h"
#include "config/BvShmConfig.h"
#include "config/RawConfigBuffers.h"
#include "config/ShmConfigReader.h"
#include "dbapi/DBConnection.h"
#include "dbapi/DBLibrary.h"
#include "tests/support/Munged.h"
#include "tests/support/SenderProbe.h"
#include "tests/support/RunProgram.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/Transactions.h"

using mastertest::MasterHarness;
using mastertest::contains;

namespace {

// A master of node1 whose configuration bvrconfig loaded into the test's own data source.
struct DatabaseMaster {
    MasterHarness h;
    std::string dsn = "brevmastercfg";
    std::map<std::string, std::string> dbEnv;
    int configPort = brevtest::freePort();

    DatabaseMaster() {
        h.cluster().set("MASTER_CONFIG_PORT", std::to_string(configPort));
        h.cluster().machine("node2", "127.0.0.2");
        h.cluster().machine("node3", "127.0.0.3");
        h.cluster().appendText("[class big]\nNICE = 3\n[user alice]\nACCOUNT = a1\n");
    }
    bool load() {
        h.write();
        std::string d = h.dir();
        std::ofstream(d + "/odbc.ini") << "[" << dsn << "]\nDriver = SQLite3\nDatabase = " << d << "/cfg.db\n";
        std::ofstream(d + "/Brev.dsn") << "DSN = " << dsn << "\n";
        dbEnv = {{"ODBCINI", d + "/odbc.ini"}, {"BREV_DSN_FILE", d + "/Brev.dsn"}};
        h.extraEnv = dbEnv;
        return brevtest::ranOk(bvrconfig({"-i", "-q", "-f", h.cluster().configFile()}));
    }
    int bvrconfig(const std::vector<std::string>& args) {
        std::vector<std::string> argv{std::string(BREV_BIN_DIR) + "/bvrconfig"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::map<std::string, std::string> env = dbEnv;
        env["BREV_CFG"] = h.cluster().masterFile();
        return brevtest::runProgram(argv, h.dir() + "/bvrconfig.out", env);
    }
    std::vector<std::string> registered() {
        setenv("ODBCINI", dbEnv["ODBCINI"].c_str(), 1);
        if (DBLibrary::init("libodbc.so") != 0) return {"<no database library>"};
        DBConnection c(dsn, nullptr, nullptr);
        std::vector<std::string> hosts;
        brev::ConfigDatabase db(c);
        if (!c.ok() || db.registeredHosts(hosts) != 0) hosts.push_back("<no database: " + c.error() + ">");
        return hosts;
    }
};

// Runs a program whose configuration comes from a configuration server alone, so that nothing
// names the test's munged to it: in a mount namespace of its own, the test's munged socket
// stands at the service's default path. The wait status.
int runWithDefaultMungeSocket(const std::vector<std::string>& argv, const std::string& out,
                              const std::map<std::string, std::string>& env) {
    // Everything the child needs is made before the fork: it only calls the system.
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        size_t eq = kv.find('=');
        if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> envText;
    for (const auto& [k, v] : all) envText.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string socket = brevtest::testMungeSocket();
    const char* target = "/run/munge/munge.socket.2";
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || mkdir("/run/munge", 0755) != 0)
            _exit(120);
        int fd = ::open(target, O_CREAT | O_WRONLY, 0600);
        if (fd < 0) _exit(121);
        ::close(fd);
        if (mount(socket.c_str(), target, nullptr, MS_BIND, nullptr) != 0) _exit(122);
        int o = ::open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        if (o < 0) _exit(123);
        dup2(o, 1);
        dup2(o, 2);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    int status = -1;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

struct RawReply {
    int ack = -99, count = -1;
    brev::RawConfigBuffers bufs;
};

// RawCfgCmd from the given address; false when the master answered nothing.
bool rawConfig(const char* from, int port, RawReply& r) {
    return brevtest::sendTransactionFrom(from, port, BV_API_PROCESS, BV_MASTER, transNumber(Trans::RawCfgCmd),
                                         nullptr, [&](BvStream& s) {
                                             if (!s.route(r.ack)) return false;
                                             if (r.ack != 0) return true;
                                             if (!s.route(r.count) || r.count < 0 || r.count > 8) return false;
                                             for (int i = 0; i < r.count; ++i)
                                                 if (!s.route(r.bufs[i])) return false;
                                             return true;
                                         });
}

// The configuration a reply's buffers hold (the caller deletes it); null with a failure.
BvCluster* decoded(const RawReply& r) {
    brev::RawConfig raw;
    std::string error;
    EXPECT_TRUE(brev::readRawConfigBuffers(r.bufs, raw, error)) << error;
    string buildError;
    BvCluster* c = BvCluster::build(raw, buildError);
    EXPECT_NE(c, nullptr) << buildError.c_str();
    return c;
}

bool configStats(const char* from, int port, int& ack, ConfigStatsMessage& m) {
    ack = -99;
    return brevtest::sendTransactionFrom(from, port, BV_API_PROCESS, BV_MASTER, transNumber(Trans::ConfigStats),
                                         nullptr, [&](BvStream& s) {
                                             if (!s.route(ack)) return false;
                                             return ack != 0 || m.decode(s);
                                         });
}

}  // namespace

TEST(MasterConfigService, ClusterMachinesGetTheLoadedConfigurationAndAreRegisteredUntilTheyLeave) {
    NEED_ROOT();
    DatabaseMaster m;
    ASSERT_TRUE(m.load()) << brevtest::TestCluster::readFile(m.h.dir() + "/bvrconfig.out");
    ASSERT_TRUE(m.h.start({"-f", "-n"}));
    // The master opens its listeners one after another: both are waited for.
    ASSERT_TRUE(MasterHarness::waitUntil([&] {
        return MasterHarness::listening(m.configPort) && MasterHarness::listening(m.h.streamPort());
    })) << m.h.masterLog();

    RawReply r;
    ASSERT_TRUE(rawConfig("127.0.0.2", m.configPort, r)) << m.h.masterLog();
    ASSERT_EQ(r.ack, 0);
    ASSERT_EQ(r.count, 8);
    BvCluster* c = decoded(r);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->machines().size(), 3u);
    ASSERT_NE(c->machine(string("node3")), nullptr);
    EXPECT_EQ(c->machine(string("node3"))->address(), "127.0.0.3");
    ASSERT_NE(c->findClass(string("big")), nullptr);
    EXPECT_EQ(c->findClass(string("big"))->nice(), 3);
    EXPECT_NE(c->stanza(string("alice"), BV_STANZA_USER), nullptr);
    EXPECT_EQ(c->value("BREV_ADMIN"), "root");
    delete c;
    EXPECT_TRUE(MasterHarness::waitUntil([&] { return m.registered() == std::vector<std::string>{"node2"}; }))
        << m.registered()[0];

    // A machine outside the configuration (a network namespace of the test) is refused before
    // anything is read, and is not registered.
    brevtest::OutsideNamespace outside;
    if (outside.unavailable().empty()) {
        outside.probe(m.configPort, BV_API_PROCESS, BV_MASTER, transNumber(Trans::RawCfgCmd));
        EXPECT_TRUE(MasterHarness::waitUntil(
            [&] { return contains(m.h.masterLog(), "Connection from " + outside.outsideAddress()); }))
            << m.h.masterLog();
    }

    // The service is served on the master's own port too.
    RawReply again;
    ASSERT_TRUE(rawConfig("127.0.0.3", m.h.streamPort(), again));
    EXPECT_EQ(again.count, 8);
    EXPECT_TRUE(MasterHarness::waitUntil(
        [&] { return m.registered() == std::vector<std::string>{"node2", "node3"}; }));

    // node3 leaves: only its own registration goes.
    ASSERT_TRUE(brevtest::sendTransactionFrom("127.0.0.3", m.configPort, BV_API_PROCESS, BV_MASTER,
                                              transNumber(Trans::DeregisterHostCmd), nullptr));
    EXPECT_TRUE(MasterHarness::waitUntil([&] { return m.registered() == std::vector<std::string>{"node2"}; }))
        << m.h.masterLog();
    EXPECT_EQ(m.registered(), std::vector<std::string>{"node2"});
}

// Brev_configurator of a machine whose configuration comes from this master: its segment holds
// what the database holds, the machine is registered, and -d deregisters it there.
TEST(MasterConfigService, TheConfiguratorBuildsItsSegmentFromTheMasterAndDeregistersThere) {
    NEED_ROOT();
    DatabaseMaster m;
    ASSERT_TRUE(m.load()) << brevtest::TestCluster::readFile(m.h.dir() + "/bvrconfig.out");
    ASSERT_TRUE(m.h.start({"-f", "-n"}));
    ASSERT_TRUE(MasterHarness::waitUntil([&] { return MasterHarness::listening(m.configPort); })) << m.h.masterLog();

    const key_t key = brev::generateShmKey(9);
    const std::string client = m.h.dir() + "/client.cfg", out = m.h.dir() + "/configurator.out";
    std::ofstream(client) << "BrevConfigServer = 127.0.0.1:" << m.configPort << "\nBrevUserid = root\n"
                          << "BrevConfigShmKey = " << key << "\n";
    std::map<std::string, std::string> env = m.h.env();
    env["BREV_CFG"] = client;
    const std::string program = std::string(BREV_BIN_DIR) + "/Brev_configurator";
    ASSERT_TRUE(brevtest::ranOk(runWithDefaultMungeSocket({program}, out, env)))
        << brevtest::TestCluster::readFile(out) << m.h.masterLog();

    string err, why;
    std::unique_ptr<BvMasterConfig> master = BvMasterConfig::read(string(client), err);
    ASSERT_TRUE(master) << err.c_str();
    BvCluster* c = brev::ShmConfigReader::fromSegment(*master, why);
    ASSERT_NE(c, nullptr) << why.c_str();
    EXPECT_EQ(c->machines().size(), 3u);
    ASSERT_NE(c->machine(string("node3")), nullptr);
    EXPECT_EQ(c->machine(string("node3"))->address(), "127.0.0.3");
    ASSERT_NE(c->findClass(string("big")), nullptr);
    EXPECT_EQ(c->findClass(string("big"))->nice(), 3);
    delete c;
    EXPECT_TRUE(MasterHarness::waitUntil([&] { return m.registered() == std::vector<std::string>{"node1"}; }))
        << m.registered()[0];

    ASSERT_TRUE(brevtest::ranOk(runWithDefaultMungeSocket({program, "-d"}, out, env)))
        << brevtest::TestCluster::readFile(out);
    EXPECT_TRUE(MasterHarness::waitUntil([&] { return m.registered().empty(); })) << m.h.masterLog();
    for (const BvShmConfig::Listed& l : BvShmConfig::listSegments()) EXPECT_NE(l.key, key);
}

TEST(MasterConfigService, ConfigStatsReadsAChangedDatabaseAgainBeforeItAnswers) {
    NEED_ROOT();
    DatabaseMaster m;
    ASSERT_TRUE(m.load()) << brevtest::TestCluster::readFile(m.h.dir() + "/bvrconfig.out");
    ASSERT_TRUE(m.h.start({"-f", "-n"}));
    // ConfigStats comes to the stream listener, which may open after the configuration service's.
    ASSERT_TRUE(MasterHarness::waitUntil([&] {
        return MasterHarness::listening(m.configPort) && MasterHarness::listening(m.h.streamPort());
    })) << m.h.masterLog();

    int ack = -99;
    ConfigStatsMessage first, second;
    ASSERT_TRUE(configStats("127.0.0.2", m.h.streamPort(), ack, first)) << m.h.masterLog();
    ASSERT_EQ(ack, 0);
    EXPECT_EQ(first.masterFile, m.h.cluster().masterFile());
    EXPECT_GT(first.stanzas, 3);
    EXPECT_EQ(first.masterFileChanged, 0);
    EXPECT_FALSE(contains(m.h.masterLog(), "it is read again"));

    // A change through bvrconfig: the next request finds it and reads the configuration again.
    ASSERT_TRUE(brevtest::ranOk(m.bvrconfig({"-c", "MAX_STARTERS=7", "-h", "node3"})))
        << brevtest::TestCluster::readFile(m.h.dir() + "/bvrconfig.out");
    ASSERT_TRUE(configStats("127.0.0.2", m.h.streamPort(), ack, second)) << m.h.masterLog();
    ASSERT_EQ(ack, 0);
    EXPECT_TRUE(contains(m.h.masterLog(), "The configuration has changed; it is read again.")) << m.h.masterLog();
    EXPECT_GT(second.generation, first.generation);
    EXPECT_EQ(second.keywords, first.keywords + 1);

    // The raw configuration served afterwards is the changed one.
    RawReply r;
    ASSERT_TRUE(rawConfig("127.0.0.3", m.configPort, r));
    BvCluster* c = decoded(r);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->machine(string("node3"))->intValue("MAX_STARTERS"), 7);
    delete c;
}

TEST(MasterConfigService, AMasterReadingFilesOpensNoServiceAndAnswersMinusOne) {
    NEED_ROOT();
    MasterHarness h;
    int configPort = brevtest::freePort();
    h.cluster().set("MASTER_CONFIG_PORT", std::to_string(configPort));
    h.cluster().machine("node2", "127.0.0.2");
    h.write();
    ASSERT_TRUE(h.start({"-f", "-n"}));
    ASSERT_TRUE(MasterHarness::waitUntil([&] { return MasterHarness::listening(h.streamPort()); })) << h.masterLog();
    EXPECT_FALSE(MasterHarness::listening(configPort));
    RawReply r;
    ASSERT_TRUE(rawConfig("127.0.0.2", h.streamPort(), r)) << h.masterLog();
    EXPECT_EQ(r.ack, -1);
    int ack = 0;
    ConfigStatsMessage s;
    ASSERT_TRUE(configStats("127.0.0.2", h.streamPort(), ack, s));
    EXPECT_EQ(ack, -1);
    EXPECT_TRUE(contains(h.masterLog(),
                         "virtual void InboundRawConfiguratorTransAction::do_command(): Brevane is not configured to "
                         "use a database."))
        << h.masterLog();
}
