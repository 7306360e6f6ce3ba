// The road of one job when the configuration is kept in the configuration database: bvrconfig
// loads the test's files and points the master configuration file at the database, every
// program reads its configuration from there, and a reconfiguration of the scheduler daemon
// makes its connection pool again.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/OneMachine.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace brevtest;

TEST(RoadDatabase, AJobRunsWithTheConfigurationReadFromTheDatabase) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    std::string d = m.dir();
    chmod(d.c_str(), 0755);
    // A system data source of this test, so that the job user's commands reach it as well.
    std::ofstream(d + "/odbc.ini") << "[brevroad]\nDriver = SQLite3\nDatabase = " << d << "/cfg.db\n";
    std::ofstream(d + "/odbcinst.ini") << std::ifstream("/etc/odbcinst.ini").rdbuf();
    std::ofstream(d + "/Brev.dsn") << "DSN = brevroad\n";
    setenv("ODBCSYSINI", d.c_str(), 1);
    std::string loadOut = d + "/bvrconfig.out";
    int loaded = -1;
    m.afterWrite = [&] {
        loaded = runProgram({std::string(BREV_BIN_DIR) + "/bvrconfig", "-i", "-q", "-f", m.cluster().configFile()},
                            loadOut, {{"BREV_CFG", m.cluster().masterFile()}, {"BREV_DSN_FILE", d + "/Brev.dsn"}});
        chmod((d + "/cfg.db").c_str(), 0644);
        // The files are gone: what the programs read can only come from the database.
        rename(m.cluster().configFile().c_str(), (d + "/Brev_config.loaded").c_str());
    };
    bool up = m.start();
    unsetenv("ODBCSYSINI");
    ASSERT_TRUE(ranOk(loaded)) << TestCluster::readFile(loadOut);
    ASSERT_TRUE(up) << TestCluster::readFile(m.log("SchedLog")) << TestCluster::readFile(m.log("Brev_schedd.out"));
    EXPECT_NE(TestCluster::readFile(m.cluster().masterFile()).find("BrevDB = brevroad"), std::string::npos);

    setenv("ODBCSYSINI", d.c_str(), 1);
    std::string out;
    std::string id = m.submit("echo \"hello from $(id -un)\"\n", out);
    ASSERT_FALSE(id.empty()) << out;
    ASSERT_TRUE(TestCluster::waitForText(m.jobDir() + "/job1.out", "hello from brevjob", 60))
        << TestCluster::readFile(m.log("SchedLog")) << TestCluster::readFile(m.log("StartLog"));
    EXPECT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "->Completed", 60));

    // The first configuration left the pool alone; a reread makes it.
    EXPECT_EQ(TestCluster::countOf(m.log("SchedLog"), "Re-initialized DBConnectionPool."), 0);
    ASSERT_EQ(kill(m.pid("Brev_schedd"), SIGHUP), 0);
    EXPECT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "Re-initialized DBConnectionPool.", 30))
        << TestCluster::readFile(m.log("SchedLog"));
    unsetenv("ODBCSYSINI");
}
