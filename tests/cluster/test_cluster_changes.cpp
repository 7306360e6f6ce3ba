// A cluster of three machines, each a network namespace with its own master, as its
// administrator changes it: the control command reaches every machine it can and says which
// it cannot.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/support/NetnsCluster.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace brevtest;

namespace {

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// The execution daemon's state of `machine` in bvrstatus as seen from `from`, or "".
std::string startdState(NetnsCluster& c, const std::string& from, const std::string& machine) {
    std::string out;
    c.runCommand(c.machine(from), {"bvrstatus"}, out);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string name, schedd, inQueue, active, startd;
        if (f >> name >> schedd >> inQueue >> active >> startd && name == machine) return startd;
    }
    return "";
}

// The stand-in remote shell: "<shell> <host> [-n] <words>" runs "sh -c '<words>'" in the
// host's network namespace, with a fresh IPC namespace (a machine of its own) and the host's
// environment; a host with a file "cut.<host>" in `dir` cannot be reached, as a machine cut
// off from the network cannot.
void writeRemoteShell(NetnsCluster& c, const std::string& path) {
    std::ofstream f(path);
    f << "#!/bin/sh\nhost=$1; shift\n[ \"$1\" = \"-n\" ] && shift\n"
      << "[ -f '" << c.dir() << "/cut.'\"$host\" ] && { echo \"rsh: $host: No route to host\" >&2; exit 1; }\n"
      << "case \"$host\" in\n";
    for (auto& m : c.machines()) {
        f << m.name << ") ns=" << m.netns;
        for (auto& [k, v] : c.envOf(m)) f << "; export " << k << "='" << v << "'";
        f << " ;;\n";
    }
    f << "*) echo \"rsh: $host: unknown host\" >&2; exit 1 ;;\nesac\ncd / || exit 1\n"
      << "exec /usr/bin/nsenter --net=/run/netns/$ns -- /usr/bin/unshare --ipc -- /bin/sh -c \"$*\"\n";
    f.close();
    chmod(path.c_str(), 0755);
}

}  // namespace

// The whole cluster stopped while one machine is cut off, then started again: the stop says
// which machine it did not reach, and the start, which finds no resource manager to list the
// machines, starts every configured machine it can reach and says which it could not.
TEST(ClusterChanges, AStoppedClusterStartsAgainFromTheConfigurationWithOneMachineCutOff) {
    NetnsCluster c({"node1", "node2", "node3"});
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    const std::string rsh = c.dir() + "/rsh";
    c.cluster().set("BV_RSH_COMMAND", rsh);
    ASSERT_TRUE(c.start()) << c.logs();
    writeRemoteShell(c, rsh);
    NetnsCluster::Machine& cm = c.machine("node1");
    ASSERT_TRUE(c.setConnected("node3", false));
    std::ofstream(c.dir() + "/cut.node3") << "\n";

    std::string out;
    int st = c.runCommandAs(cm, {"bvrctl", "-g", "stop"}, out, false, {});
    EXPECT_TRUE(exitedWith(st, 1)) << out;
    for (const char* m : {"node1", "node2"})
        EXPECT_NE(out.find(std::string("Sent stop command to host ") + m), std::string::npos) << out;
    EXPECT_NE(out.find("2512-183 Error occurred sending stop command to node3"), std::string::npos) << out;
    for (const char* m : {"node1", "node2"}) {
        NetnsCluster::Machine& mm = c.machine(m);
        ASSERT_TRUE(
            waitUntil([&] { return waitpid(mm.master, nullptr, WNOHANG) == mm.master; }, std::chrono::seconds(60)))
            << m << c.logs();
        mm.master = -1;
        ASSERT_TRUE(waitUntil([&] { return c.processesOf(mm).empty(); }, std::chrono::seconds(60))) << m;
    }

    st = c.runCommandAs(cm, {"bvrctl", "-g", "start"}, out, false, {});
    EXPECT_TRUE(exitedWith(st, 1)) << out;
    EXPECT_EQ(out.find("2512-024"), std::string::npos) << out;
    EXPECT_NE(out.find("Attempting to start Brevane on host node1"), std::string::npos) << out;
    EXPECT_NE(out.find("Not starting Brevane on node3"), std::string::npos) << out;
    ASSERT_TRUE(TestCluster::waitForCount(c.log("node1", "SchedLog"), "STARTING UP", 2, 60)) << out << c.logs();
    ASSERT_TRUE(TestCluster::waitForCount(c.log("node2", "StartLog"), "STARTING UP", 2, 60)) << out << c.logs();
    // The cluster works: a job runs on the machine that came back.
    ASSERT_TRUE(waitUntil([&] { return startdState(c, "node1", "node2") == "Idle"; }, std::chrono::seconds(60)))
        << c.logs();
    ASSERT_FALSE(c.submit("echo back\n", out).empty()) << out << c.logs();
    EXPECT_TRUE(TestCluster::waitForText(c.log("node1", "SchedLog"), "->Completed", 90)) << c.logs();
}
