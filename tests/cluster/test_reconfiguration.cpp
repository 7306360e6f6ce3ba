// Reconfiguration of a cluster started through Brev_master, whose configurator builds the
// machine's configuration segment that the other daemons read: a change of the configuration
// reaches the daemons at the master's reread, and a reread never stops the cluster.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <unistd.h>

#include "daemon/TransAction.h"
#include "wire/BvStream.h"
#include "tests/support/NetnsCluster.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace brevtest;

namespace {

// The execution daemon's maximum of starters as the central manager lists it ("" before).
// One machine that runs every daemon.
NetnsCluster::Layout allOnOne() { return {{"node1"}, {"node1"}, {"node1"}, {"node1"}, {}}; }

std::string maxStarters(NetnsCluster& c) {
    std::string out;
    c.runCommand(c.machines()[0], {"bvrstatus", "-l"}, out);
    size_t at = out.find("Max_Starters");
    if (at == std::string::npos) return "";
    at = out.find('=', at);
    size_t end = out.find('\n', at);
    std::string v = out.substr(at + 1, end - at - 1);
    v.erase(0, v.find_first_not_of(' '));
    return v;
}

}  // namespace

// The configuration kept in the database: bvrconfig -c changes it, and the configuration
// statistics request (13) makes the master read it again, which rebuilds the segment before the
// execution daemon rereads it.
TEST(Reconfiguration, AChangeInTheDatabaseReachesTheExecutionDaemonAtTheStatisticsRequest) {
    NetnsCluster c({"node1"}, allOnOne());
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    const std::string d = c.dir(), bin = BREV_BIN_DIR;
    chmod(d.c_str(), 0755);
    c.cluster().set("MAX_STARTERS", "2");
    std::ofstream(d + "/odbc.ini") << "[brevreconf]\nDriver = SQLite3\nDatabase = " << d << "/cfg.db\n";
    std::ofstream(d + "/odbcinst.ini") << std::ifstream("/etc/odbcinst.ini").rdbuf();
    std::ofstream(d + "/Brev.dsn") << "DSN = brevreconf\n";
    setenv("ODBCSYSINI", d.c_str(), 1);
    const std::map<std::string, std::string> dbEnv{{"BREV_CFG", c.cluster().masterFile()},
                                                   {"BREV_DSN_FILE", d + "/Brev.dsn"}};
    int loaded = -1;
    c.afterWrite = [&] {
        loaded = runProgram({bin + "/bvrconfig", "-i", "-q", "-f", c.cluster().configFile()}, d + "/init.out", dbEnv);
        chmod((d + "/cfg.db").c_str(), 0644);
    };
    bool up = c.start();
    ASSERT_TRUE(ranOk(loaded)) << readFile(d + "/init.out");
    ASSERT_TRUE(up) << c.logs();
    ASSERT_TRUE(waitUntil([&] { return maxStarters(c) == "2"; }, std::chrono::seconds(60))) << c.logs();

    ASSERT_TRUE(ranOk(runProgram({bin + "/bvrconfig", "-c", "max_starters=3"}, d + "/change.out", dbEnv)))
        << readFile(d + "/change.out");
    NetnsCluster::Machine& m = c.machines()[0];
    int ack = 99;
    ASSERT_TRUE(c.sendFrom(m, m.address, 9616, BV_API_PROCESS, BV_MASTER, transNumber(Trans::ConfigStats), nullptr,
                           [&](BvStream& s) { return s.route(ack) != 0; }))
        << c.logs();
    EXPECT_EQ(ack, 0);
    EXPECT_TRUE(waitForText(c.log("node1", "MasterLog"), "The configuration has changed; it is read again."))
        << c.logs();
    EXPECT_TRUE(waitUntil([&] { return maxStarters(c) == "3"; }, std::chrono::seconds(60)))
        << maxStarters(c) << "\n" << c.logs();
    unsetenv("ODBCSYSINI");
}

// The configuration in files: the master's reread rebuilds the segment before it tells the
// daemons, so the execution daemon and the keyboard daemon take the changed values from it.
TEST(Reconfiguration, AChangedFileReachesTheDaemonsThroughTheRebuiltSegment) {
    NetnsCluster c({"node1"}, allOnOne());
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    c.cluster().set("MAX_STARTERS", "2");
    c.cluster().set("POLLING_FREQUENCY", "1");
    c.cluster().set("KBDD_RUNS_HERE", "true");
    c.cluster().set("KBDD", std::string(BREV_BIN_DIR) + "/Brev_kbdd");
    c.cluster().set("KBDD_LOG", "$(LOG)/KbdLog");
    ASSERT_TRUE(c.start()) << c.logs();
    const std::string kbdd = c.log("node1", "KbdLog");
    ASSERT_TRUE(waitForText(kbdd, "Set POLLING_FREQENCY to 1\n")) << readFile(kbdd) << c.logs();
    ASSERT_TRUE(waitUntil([&] { return maxStarters(c) == "2"; }, std::chrono::seconds(60))) << c.logs();
    c.cluster().set("MAX_STARTERS", "3");
    c.cluster().set("POLLING_FREQUENCY", "3");
    c.cluster().write();
    std::ofstream(c.cluster().masterFile(), std::ios::app) << "BrevUserid = root\nBrevGroupid = root\n";
    kill(c.machines()[0].master, SIGHUP);
    EXPECT_TRUE(waitUntil([&] { return maxStarters(c) == "3"; }, std::chrono::seconds(60))) << c.logs();
    EXPECT_TRUE(waitForText(kbdd, "Set POLLING_FREQENCY to 3\n")) << readFile(kbdd);
    EXPECT_EQ(countOf(readFile(kbdd), "The configuration was read from the shared-memory segment"), 2)
        << readFile(kbdd);
    EXPECT_EQ(countOf(readFile(c.log("node1", "MasterLog")), "Brevane will be terminated"), 0) << c.logs();
}

// A reread of a configuration that the master cannot read or refuses is not passed on: the
// daemons would read the same configuration (the execution daemon ends at one it cannot read
// or that names no starter, and its restarts against it would end every daemon of the machine).
// They keep running with theirs, and once the files are whole again a job runs through them.
TEST(Reconfiguration, AConfigurationThatCannotBeReadOrIsRefusedLeavesTheDaemonsRunning) {
    NetnsCluster c({"node1"}, allOnOne());
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    ASSERT_TRUE(c.start()) << c.logs();
    NetnsCluster::Machine& m = c.machines()[0];
    const std::string file = c.cluster().configFile(), good = readFile(file);
    const std::string master = c.log("node1", "MasterLog");
    const char* daemons[] = {"Brev_negotiator", "Brev_resource_mgr", "Brev_schedd", "Brev_startd"};
    std::map<std::string, pid_t> before;
    for (const char* d : daemons) before[d] = c.daemonOf(m, d);
    struct Case {
        const char* name;
        bool remove;
        std::string text;
    } cases[] = {{"the file removed", true, ""},
                 {"a stanza header left open", false, good + "\n[machine node1\n"},
                 {"an empty file (refused: it names no administrator)", false, ""}};
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.remove)
            ASSERT_EQ(unlink(file.c_str()), 0);
        else
            std::ofstream(file, std::ios::trunc) << k.text;
        kill(m.master, SIGHUP);
        ASSERT_TRUE(waitForCount(master, "The daemons are not told to reread the configuration", ++n, std::chrono::seconds(30))) << c.logs();
        std::ofstream(file, std::ios::trunc) << good;
    }
    kill(m.master, SIGHUP);
    ASSERT_TRUE(waitForCount(master, "Received SIGHUP", n + 1, std::chrono::seconds(30))) << c.logs();
    std::string out;
    const std::string id = c.submit("echo done\n", out);
    ASSERT_FALSE(id.empty()) << out << c.logs();
    EXPECT_TRUE(waitForText(c.log("node1", "SchedLog"),
                            "Step " + id + ".0: state change Starting(old)->Running(cur)->Completed(new)", std::chrono::seconds(90)))
        << c.logs();
    for (const char* d : daemons) EXPECT_EQ(c.daemonOf(m, d), before[d]) << d;
    EXPECT_EQ(countOf(readFile(master), "Brevane will be terminated"), 0) << c.logs();
    // The execution daemon rereads at the last reread alone.
    EXPECT_TRUE(waitForCount(c.log("node1", "StartLog"), "Rereading configuration files.", 1, std::chrono::seconds(30)))
        << c.logs();
    EXPECT_EQ(countOf(readFile(c.log("node1", "StartLog")), "Rereading configuration files."), 1) << c.logs();
}

// The configuration kept in the database, which cannot be reached at a reread (its file is
// gone and a directory stands in its place: the open connections still read the old one, a
// new connection fails). The master and the resource manager keep their connection pools and
// the daemons their configuration; a job that was running completes, and the next reread,
// with the database back, is passed on.
TEST(Reconfiguration, ADatabaseThatCannotBeReachedAtARereadLeavesTheDaemonsRunning) {
    NetnsCluster c({"node1"}, allOnOne());
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    const std::string d = c.dir(), bin = BREV_BIN_DIR, db = d + "/cfg.db";
    chmod(d.c_str(), 0755);
    std::ofstream(d + "/odbc.ini") << "[brevreread]\nDriver = SQLite3\nDatabase = " << db << "\n";
    std::ofstream(d + "/odbcinst.ini") << std::ifstream("/etc/odbcinst.ini").rdbuf();
    std::ofstream(d + "/Brev.dsn") << "DSN = brevreread\n";
    setenv("ODBCSYSINI", d.c_str(), 1);
    int loaded = -1;
    c.afterWrite = [&] {
        loaded = runProgram({bin + "/bvrconfig", "-i", "-q", "-f", c.cluster().configFile()}, d + "/init.out",
                            {{"BREV_CFG", c.cluster().masterFile()}, {"BREV_DSN_FILE", d + "/Brev.dsn"}});
        chmod(db.c_str(), 0644);
    };
    bool up = c.start();
    ASSERT_TRUE(ranOk(loaded)) << readFile(d + "/init.out");
    ASSERT_TRUE(up) << c.logs();
    NetnsCluster::Machine& m = c.machines()[0];
    const std::string master = c.log("node1", "MasterLog");
    const char* daemons[] = {"Brev_negotiator", "Brev_resource_mgr", "Brev_schedd", "Brev_startd"};
    std::map<std::string, pid_t> before;
    for (const char* dm : daemons) before[dm] = c.daemonOf(m, dm);
    std::string out;
    const std::string id = c.submit("while [ ! -f " + c.jobDir() + "/go ]; do sleep 0.1; done\necho done\n", out);
    ASSERT_FALSE(id.empty()) << out << c.logs();
    ASSERT_TRUE(waitForText(c.log("node1", "SchedLog"), "Step " + id + ".0: state change", std::chrono::seconds(60)))
        << c.logs();

    ASSERT_EQ(rename(db.c_str(), (db + ".away").c_str()), 0);
    ASSERT_EQ(mkdir(db.c_str(), 0755), 0);
    kill(m.master, SIGHUP);
    EXPECT_TRUE(waitForText(master, "The daemons are not told to reread the configuration", std::chrono::seconds(30)))
        << c.logs();
    // The resource manager told to reread on its own.
    const pid_t resd = before["Brev_resource_mgr"];
    ASSERT_GT(resd, 1);
    kill(resd, SIGHUP);
    EXPECT_TRUE(waitForText(c.log("node1", "ResourceMgrLog"), "the pool in use is kept", std::chrono::seconds(30)))
        << c.logs();
    // So the scheduler daemon, which says that it keeps its pool.
    const pid_t schedd = before["Brev_schedd"];
    ASSERT_GT(schedd, 1);
    kill(schedd, SIGHUP);
    EXPECT_TRUE(waitForText(c.log("node1", "SchedLog"), "Cannot re-initialize DBConnectionPool (",
                            std::chrono::seconds(30)))
        << c.logs();
    EXPECT_EQ(countOf(readFile(c.log("node1", "SchedLog")), "Re-initialized DBConnectionPool."), 0) << c.logs();
    ASSERT_EQ(rmdir(db.c_str()), 0);
    ASSERT_EQ(rename((db + ".away").c_str(), db.c_str()), 0);
    kill(m.master, SIGHUP);
    EXPECT_TRUE(waitForCount(master, "Leaving Master::init_params", 3, std::chrono::seconds(30))) << c.logs();
    EXPECT_EQ(countOf(readFile(master), "The daemons are not told to reread the configuration"), 1) << c.logs();

    std::ofstream(c.jobDir() + "/go") << "go\n";
    EXPECT_TRUE(waitForText(c.log("node1", "SchedLog"),
                            "Step " + id + ".0: state change Starting(old)->Running(cur)->Completed(new)",
                            std::chrono::seconds(90)))
        << c.logs();
    EXPECT_EQ(kill(m.master, 0), 0);
    for (const char* dm : daemons) EXPECT_EQ(c.daemonOf(m, dm), before[dm]) << dm;
    EXPECT_EQ(countOf(readFile(master), "Brevane will be terminated"), 0) << c.logs();
    unsetenv("ODBCSYSINI");
}
