// bvrctl on a cluster of two machines, each a network namespace with its own master; the
// remote shell is a stand-in that runs its words, as a remote shell's login shell would parse
// them, in the named machine's namespaces.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "config/BvConfig.h"
#include "tests/support/NetnsCluster.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/RoutableContainer.h"
#include "wire/Transactions.h"

using namespace brevtest;

namespace {

// The stand-in remote shell: "<shell> <host> [-n] <words>" runs "sh -c '<words>'" in the
// host's network and IPC namespaces with the host's environment, in `cwd`.
void writeRemoteShell(NetnsCluster& c, const std::string& path, const std::string& cwd) {
    std::ofstream f(path);
    f << "#!/bin/sh\nhost=$1; shift\n[ \"$1\" = \"-n\" ] && shift\ncase \"$host\" in\n";
    for (auto& m : c.machines()) {
        f << m.name << ") pid=" << m.master;
        for (auto& [k, v] : c.envOf(m)) f << "; export " << k << "='" << v << "'";
        f << " ;;\n";
    }
    f << "*) echo \"rsh: $host: unknown host\" >&2; exit 1 ;;\nesac\ncd '" << cwd
      << "' || exit 1\nexec /usr/bin/nsenter -t $pid -n -i -- /bin/sh -c \"$*\"\n";
    f.close();
    chmod(path.c_str(), 0755);
}

// Whether the resource manager lists every machine (bvrstatus's raw names, one a line).
bool resourceManagerKnowsAll(NetnsCluster& c) {
    return waitUntil(
        [&] {
            std::string listing;
            c.runCommand(c.machines()[0], {"bvrstatus", "-r", "%n"}, listing);
            std::set<std::string> names;
            std::istringstream in(listing);
            for (std::string line; std::getline(in, line);) {
                while (!line.empty() && (line.back() == '!' || line.back() == ' ')) line.pop_back();
                names.insert(line);
            }
            for (auto& m : c.machines())
                if (!names.count(m.name)) return false;
            return true;
        },
        std::chrono::seconds(60));
}

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

}  // namespace

TEST(Bvrctl, AnAdministratorControlsOneMachineOrAllAndOutsideTextRunsNothing) {
    // The machines the resource manager reports are those of its machine groups: each runs an
    // execution daemon.
    NetnsCluster::Layout layout;
    layout.startdOn = {"A", "B"};
    NetnsCluster c({"A", "B"}, layout);
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    const std::string rsh = c.dir() + "/rsh";
    const std::string cwd = c.dir() + "/remote";
    mkdir(cwd.c_str(), 0777);
    c.cluster().set("BV_RSH_COMMAND", rsh);
    ASSERT_TRUE(c.start()) << c.logs();
    writeRemoteShell(c, rsh, cwd);
    NetnsCluster::Machine& a = c.machine("A");
    NetnsCluster::Machine& b = c.machine("B");
    std::string out;

    // Every machine the resource manager knows gets the reconfiguration, once it knows both.
    ASSERT_TRUE(resourceManagerKnowsAll(c)) << c.logs();
    int st = c.runCommandAs(a, {"bvrctl", "-g", "reconfig"}, out, false, {});
    EXPECT_TRUE(exitedWith(st, 0)) << out;
    EXPECT_NE(out.find("bvrctl: Sent reconfig command to host A"), std::string::npos) << out;
    EXPECT_NE(out.find("bvrctl: Sent reconfig command to host B"), std::string::npos) << out;
    for (const char* m : {"A", "B"})
        EXPECT_TRUE(TestCluster::waitForText(c.log(m, "MasterLog"), "Got RECONFIG command")) << m << c.logs();

    // Only an administrator may stop a machine.
    st = c.runCommand(a, {"bvrctl", "-h", "B", "stop"}, out);
    EXPECT_TRUE(exitedWith(st, 1)) << out;
    EXPECT_NE(out.find("bvrctl: 2512-025 Only the Brevane administrator is permitted to issue this command."),
              std::string::npos)
        << out;

    // The remote shell parses its words again: a LANG that is no plain name is not sent.
    st = c.runCommandAs(a, {"bvrctl", "-h", "B", "version"}, out, false, {{"LANG", "C;touch pwned"}});
    EXPECT_TRUE(exitedWith(st, 1)) << out;
    EXPECT_NE(access((cwd + "/pwned").c_str(), F_OK), 0) << "the LANG value was run";
    st = c.runCommandAs(a, {"bvrctl", "-h", "B", "version"}, out, false, {{"LANG", "C"}});
    EXPECT_TRUE(exitedWith(st, 0)) << out;
    EXPECT_NE(out.find("Brev_master"), std::string::npos) << out;

    // -q: a success says nothing, a failure still does.
    st = c.runCommandAs(a, {"bvrctl", "-q", "-h", "B", "dumplogs"}, out, false, {});
    EXPECT_TRUE(exitedWith(st, 0)) << out;
    EXPECT_EQ(out, "");
    EXPECT_TRUE(TestCluster::waitForText(c.log("B", "MasterLog"), "Got DUMPLOGS command")) << c.logs();
    st = c.runCommandAs(a, {"bvrctl", "-q", "-h", "nosuchhost", "dumplogs"}, out, false, {});
    EXPECT_TRUE(exitedWith(st, 1)) << out;
    EXPECT_NE(out.find("bvrctl: 2512-183 Error occurred sending dumplogs command to nosuchhost"), std::string::npos)
        << out;

    st = c.runCommandAs(a, {"bvrctl", "-h", "B", "stop"}, out, false, {});
    EXPECT_TRUE(exitedWith(st, 0)) << out;
    EXPECT_NE(out.find("bvrctl: Sent stop command to host B"), std::string::npos) << out;
    EXPECT_TRUE(waitUntil([&] { return waitpid(b.master, nullptr, WNOHANG) == b.master; }, std::chrono::seconds(60)))
        << c.logs();
    b.master = -1;

    // A remote shell that is not there stops the command before any host is asked.
    ASSERT_EQ(rename(rsh.c_str(), (rsh + ".gone").c_str()), 0);
    st = c.runCommandAs(a, {"bvrctl", "-h", "A", "dumplogs"}, out, false, {});
    EXPECT_TRUE(exitedWith(st, 1)) << out;
    EXPECT_NE(out.find("bvrctl: 2512-629 The configuration keyword BV_RSH_COMMAND is set to \"" + rsh + "\"."),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Sent dumplogs"), std::string::npos) << out;
}

TEST(Bvrctl, WithTheConfigurationInTheDatabaseTheConfiguratorStopsEachRegisteredHost) {
    NetnsCluster::Layout layout;
    layout.startdOn = {"A", "B"};
    NetnsCluster c({"A", "B"}, layout);
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    const std::string d = c.dir();
    chmod(d.c_str(), 0755);
    std::ofstream(d + "/odbc.ini") << "[brevctl]\nDriver = SQLite3\nDatabase = " << d << "/cfg.db\n";
    std::ofstream(d + "/odbcinst.ini") << std::ifstream("/etc/odbcinst.ini").rdbuf();
    std::ofstream(d + "/Brev.dsn") << "DSN = brevctl\n";
    setenv("ODBCSYSINI", d.c_str(), 1);
    // The configurator's fixed path under the installation's root prefix: the real program,
    // with its words noted.
    const std::string prefix = d + "/prefix";
    for (const char* sub : {"", "/usr", "/usr/bin"}) mkdir((prefix + sub).c_str(), 0755);
    {
        std::ofstream w(prefix + "/usr/bin/Brev_configurator");
        w << "#!/bin/sh\necho \"$*\" >> " << d << "/configurator.words\nexec " << BREV_BIN_DIR
          << "/Brev_configurator \"$@\"\n";
    }
    chmod((prefix + "/usr/bin/Brev_configurator").c_str(), 0755);
    const std::string rsh = d + "/rsh";
    c.cluster().set("BV_RSH_COMMAND", rsh);
    int loaded = -1;
    c.afterWrite = [&] {
        loaded = runProgram({std::string(BREV_BIN_DIR) + "/bvrconfig", "-i", "-q", "-f", c.cluster().configFile()},
                            d + "/bvrconfig.out",
                            {{"BREV_CFG", c.cluster().masterFile()}, {"BREV_DSN_FILE", d + "/Brev.dsn"}});
        chmod((d + "/cfg.db").c_str(), 0644);
    };
    bool up = c.start();
    ASSERT_TRUE(ranOk(loaded)) << TestCluster::readFile(d + "/bvrconfig.out");
    ASSERT_TRUE(up) << c.logs();
    writeRemoteShell(c, rsh, d);

    // A host only the database knows, registered after the configured ones that are there.
    setenv("BREV_CFG", c.cluster().masterFile().c_str(), 1);
    setenv("BREV_HOSTNAME", "A", 1);
    string why;
    ASSERT_EQ(BvConfig::readConfiguration(why), 0) << why.c_str();
    ASSERT_EQ(BvConfig::registerHost("ghost1", "A"), 0);
    std::vector<string> registered;
    ASSERT_EQ(BvConfig::getRegisteredHostList(registered), 0);

    ASSERT_TRUE(resourceManagerKnowsAll(c)) << c.logs();
    // 223 from A: the database's hosts in its order, then the configured machines it lacks.
    HostNameList hosts;
    ASSERT_TRUE(c.sendFrom(c.machine("A"), c.machine("A").address, 9618, BV_API_PROCESS, BV_RESOURCE_MGR, 223,
                           nullptr, [&](BvStream& s) { return hosts.route(s) != 0; }))
        << c.logs();
    ASSERT_GE(hosts.size(), registered.size());
    EXPECT_EQ(std::vector<string>(hosts.begin(), hosts.begin() + (long)registered.size()), registered);
    std::set<std::string> rest, expected;
    for (size_t i = registered.size(); i < hosts.size(); ++i) rest.insert(hosts[i].str());
    for (const char* m : {"A", "B"})
        if (std::find(registered.begin(), registered.end(), string(m)) == registered.end()) expected.insert(m);
    EXPECT_EQ(rest, expected);

    const std::map<std::string, std::string> env = {{"BREV_ROOT_PREFIX", prefix}};
    std::string out;
    NetnsCluster::Machine& a = c.machine("A");
    NetnsCluster::Machine& b = c.machine("B");
    int st = c.runCommandAs(a, {"bvrctl", "-h", "B", "stop"}, out, false, env);
    EXPECT_TRUE(exitedWith(st, 0)) << out;
    EXPECT_NE(out.find("bvrctl: Sent stop command to host B"), std::string::npos) << out;
    EXPECT_TRUE(waitUntil([&] { return waitpid(b.master, nullptr, WNOHANG) == b.master; }, std::chrono::seconds(60)))
        << c.logs();
    b.master = -1;
    EXPECT_EQ(TestCluster::readFile(d + "/configurator.words"), "-u stop\n");

    // Every registered host: A's configurator runs here, ghost1 cannot be reached, and the
    // outcome says so.
    st = c.runCommandAs(a, {"bvrctl", "-g", "stop"}, out, false, env);
    EXPECT_TRUE(exitedWith(st, 1)) << out;
    EXPECT_NE(out.find("bvrctl: Sent stop command to host A"), std::string::npos) << out;
    EXPECT_NE(out.find("bvrctl: Unable to reach host ghost1."), std::string::npos) << out;
    EXPECT_TRUE(waitUntil([&] { return waitpid(a.master, nullptr, WNOHANG) == a.master; }, std::chrono::seconds(60)))
        << c.logs();
    a.master = -1;
    unsetenv("ODBCSYSINI");
}

// A drained scheduler daemon takes no new jobs and starts none of its queued steps; a step
// that was waiting meanwhile is neither refused nor lost, and starts once the daemon resumes.
TEST(Bvrctl, ADrainedSchedulerDaemonKeepsItsQueuedStepsAndStartsThemOnResume) {
    NetnsCluster c({"A", "B"});
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    // One starter: the second job waits behind the first.
    c.cluster().set("MAX_STARTERS", "1");
    c.cluster().set("NEGOTIATOR_DEBUG", "D_ALWAYS D_JOB");
    ASSERT_TRUE(c.start()) << c.logs();
    NetnsCluster::Machine& a = c.machine("A");
    auto job = [&](const std::string& name) {
        return "echo run >> " + c.jobDir() + "/" + name + ".runs\n"
               "while [ ! -f " + c.jobDir() + "/go." + name + " ]; do sleep 0.1; done\n"
               "echo \"" + name + " finished\"\n";
    };
    auto release = [&](const std::string& name) { std::ofstream(c.jobDir() + "/go." + name) << "go\n"; };
    std::string out;
    ASSERT_EQ(c.submit(job("job1"), out), "A.1") << out << c.logs();
    ASSERT_TRUE(TestCluster::waitForText(c.jobDir() + "/job1.runs", "run", 60)) << c.logs();
    ASSERT_EQ(c.submit(job("job2"), out), "A.2") << out << c.logs();

    int st = c.runCommandAs(a, {"bvrctl", "drain", "jobmgr"}, out, false, {});
    EXPECT_TRUE(exitedWith(st, 0)) << out;
    ASSERT_TRUE(TestCluster::waitForText(c.log("A", "SchedLog"), "DRAIN_COMMAND: Schedd is draining.")) << c.logs();
    // A user who submits now is told the daemon takes no jobs.
    EXPECT_EQ(c.submit(job("job3"), out), "") << out;
    EXPECT_NE(out.find("does not accept jobs now"), std::string::npos) << out;

    // The starter comes free while the daemon is drained.
    release("job1");
    ASSERT_TRUE(TestCluster::waitForText(c.log("A", "NegotiatorLog"), "STEP_REPORT: CMCompletion for step A.1.0.", 60))
        << c.logs();
    st = c.runCommandAs(a, {"bvrctl", "resume", "jobmgr"}, out, false, {});
    EXPECT_TRUE(exitedWith(st, 0)) << out;
    ASSERT_TRUE(TestCluster::waitForText(c.log("A", "SchedLog"), "RESUME_COMMAND: Schedd is resuming..")) << c.logs();
    release("job2");
    ASSERT_TRUE(TestCluster::waitForText(c.jobDir() + "/job2.out", "job2 finished", 60))
        << TestCluster::readFile(c.log("A", "NegotiatorLog")) << TestCluster::readFile(c.log("A", "SchedLog"));
    EXPECT_EQ(TestCluster::countOf(c.jobDir() + "/job2.runs", "run"), 1);
}

// A drained machine stays drained when the central manager dies and its master starts it
// again: a job waits, the machine reporting all the while, until the machine is resumed.
TEST(Bvrctl, ADrainedMachineStaysDrainedOverARestartOfTheCentralManager) {
    NetnsCluster c({"A", "B"});
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    c.cluster().set("NEGOTIATOR_DEBUG", "D_ALWAYS D_JOB");
    ASSERT_TRUE(c.start()) << c.logs();
    NetnsCluster::Machine& a = c.machine("A");
    NetnsCluster::Machine& b = c.machine("B");
    const std::string cmLog = c.log("A", "NegotiatorLog");
    std::string out;

    int st = c.runCommandAs(b, {"bvrctl", "drain"}, out, false, {});
    EXPECT_TRUE(exitedWith(st, 0)) << out;
    ASSERT_TRUE(TestCluster::waitForText(cmLog, "DRAIN: Machine B is drained")) << c.logs();

    const pid_t old = c.daemonOf(a, "Brev_negotiator");
    ASSERT_GT(old, 1);
    ASSERT_EQ(kill(old, SIGKILL), 0);
    ASSERT_TRUE(waitUntil(
        [&] {
            pid_t now = c.daemonOf(a, "Brev_negotiator");
            return now > 1 && now != old;
        },
        std::chrono::seconds(60)))
        << c.logs();
    ASSERT_TRUE(TestCluster::waitForCount(cmLog, "BREV_NEGOTIATOR STARTING UP", 2)) << c.logs();

    ASSERT_EQ(c.submit("echo ran >> " + c.jobDir() + "/job.runs\n", out), "A.1") << out << c.logs();
    ASSERT_TRUE(TestCluster::waitForText(cmLog, "JOB_ARRIVED: Job A.1 from", 60)) << c.logs();
    // Two reports of the machine after the job came: each would have matched it.
    const int reports = TestCluster::countOf(cmLog, "STARTD_INFO: B state");
    ASSERT_TRUE(TestCluster::waitForCount(cmLog, "STARTD_INFO: B state", reports + 2)) << c.logs();
    EXPECT_EQ(TestCluster::countOf(cmLog, "MATCH: Step A.1.0"), 0) << TestCluster::readFile(cmLog);
    EXPECT_EQ(TestCluster::countOf(c.jobDir() + "/job.runs", "ran"), 0);

    st = c.runCommandAs(b, {"bvrctl", "resume"}, out, false, {});
    EXPECT_TRUE(exitedWith(st, 0)) << out;
    ASSERT_TRUE(TestCluster::waitForText(c.jobDir() + "/job.runs", "ran", 60)) << TestCluster::readFile(cmLog);
    EXPECT_NE(TestCluster::readFile(cmLog).find("RESUME: Machine B is resumed"), std::string::npos);
}
