// bvrctl on a cluster of two machines, each a network namespace with its own master; the
// remote shell is a stand-in that runs its words, as a remote shell's login shell would parse
// them, in the named machine's namespaces.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "tests/support/NetnsCluster.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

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

    // Every machine the resource manager knows gets the reconfiguration.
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
