// The master started for real on free loopback ports, its daemons played by scripts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <fstream>
#include <pwd.h>
#include <sys/stat.h>

#include "MasterHarness.h"
#include "config/CmdParms.h"
#include "core/String.h"
#include "wire/BvStream.h"
#include "daemon/TransAction.h"
#include "tests/support/OneMachine.h"
#include "tests/support/Skip.h"
#include "tests/support/TestUsers.h"
#include "wire/ManagerMessages.h"

#include <algorithm>
#include <mutex>

using mastertest::MasterHarness;
using mastertest::contains;

namespace {


// Runs the master to its end and gives its exit status and what it wrote.
int runMaster(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              std::string& out) {
    char path[] = "/tmp/mastertest.outXXXXXX";
    int fd = mkstemp(path);
    pid_t p = fork();
    if (p == 0) {
        for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> av;
        std::string prog = std::string(BREV_BIN_DIR) + "/Brev_master";
        av.push_back(const_cast<char*>(prog.c_str()));
        for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    close(fd);
    int st = 0;
    waitpid(p, &st, 0);
    out = brevtest::TestCluster::readFile(path);
    unlink(path);
    return st;
}


// Under -n every daemon of the machine has its record, without a process: the notices and
// orders of a test go to all of them only once the last one is kept.
bool keptWithoutProcesses(MasterHarness& h) {
    std::string log = h.masterLog();
    for (const char* d : {"negotiator", "schedd", "startd", "resmgr"})
        if (!contains(log, "fake_" + std::string(d) + ".sh\" because the -n option")) return false;
    return true;
}

std::string argsOf(const std::string& line) {
    size_t sp = line.find(' ');
    return sp == std::string::npos ? "" : line.substr(sp + 1);
}

}  // namespace

TEST(MasterOptions, VersionUsageAndOptionLetters) {
    NEED_ROOT();
    std::string out;
    const std::string version = "Brev_master      4.1.0.7  brev-0  2010/07/31  RHEL  5.0  203\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text;
    } cases[] = {
        {{"-f", "-v"}, 0, version},
        {{"-f", "-vq"}, 0, version},  // only the second character counts
        {{"-f", "-n", "-t", "-d", "-q", "-x"}, 1, "Usage: Brev_master [-f] [-n] [-t] [-d] [-q] [-v] [-V]"},
        {{"-f", "-q", "-q", "-q", "-q", "-q"}, 1, "Usage:"},  // more than five arguments
        {{"-f", "fast"}, 1, "Usage:"},
        {{"-f", "-z"}, 1, "Usage:"},
    };
    for (const Case& c : cases) {
        int st = runMaster(c.args, {}, out);
        ASSERT_TRUE(WIFEXITED(st)) << c.args.back();
        EXPECT_EQ(WEXITSTATUS(st), c.status) << c.args.back();
        EXPECT_TRUE(contains(out, c.text)) << c.args.back() << ": " << out;
    }
    // Detached (no -f first), the parent tells the child's outcome.
    int st = runMaster({"-v"}, {}, out);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(out, version);
    st = runMaster({"-x"}, {}, out);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
}

TEST(MasterSpawn, ArgumentsSigtermAndSighup) {
    NEED_ROOT();
    MasterHarness h;
    h.cluster().set("SCHEDD_ARGS", "/cores");
    h.cluster().set("NEGOTIATOR_ARGS", "");
    h.write();
    ASSERT_TRUE(h.start({"-f", "-d"}));
    ASSERT_TRUE(MasterHarness::waitUntil([&] {
        return h.lastPid("negotiator") && h.lastPid("schedd") && h.lastPid("startd") && h.lastPid("resmgr");
    })) << h.masterLog() << brevtest::TestCluster::readFile(h.dir() + "/master.out");
    std::string comm = h.dir() + "/comm";
    EXPECT_EQ(argsOf(h.starts("negotiator")[0]), "-f -c " + comm);          // empty core directory: no -C
    EXPECT_EQ(argsOf(h.starts("schedd")[0]), "-f -c " + comm + " -C /cores");
    EXPECT_EQ(argsOf(h.starts("startd")[0]), "-f -d -C /tmp -c " + comm);    // -C before -c, -d from the master
    EXPECT_EQ(argsOf(h.starts("resmgr")[0]), "-f -c " + comm + " -C /tmp");
    EXPECT_TRUE(h.starts("starter").empty());  // validated only
    // The parameter lines of the start go into the log, not to standard error.
    EXPECT_FALSE(contains(brevtest::TestCluster::readFile(h.dir() + "/master.out"), "CONFIG - Master::init_params"));
    EXPECT_EQ(brevtest::TestCluster::countOf(h.dir() + "/log/MASTER_Log", "CONFIG - Master::init_params - Master_log = "), 1)
        << h.masterLog();

    // SIGHUP: the configuration is read again and every daemon is told so; the execution
    // daemon turned off for this machine is stopped instead.
    h.cluster().machine("node1", "127.0.0.1", {"STARTD_RUNS_HERE = false"});
    h.write();
    pid_t startd = h.lastPid("startd");
    kill(h.master().pid(), SIGHUP);
    ASSERT_TRUE(MasterHarness::waitUntil([&] {
        return h.hups("negotiator") == 1 && h.hups("schedd") == 1 && h.hups("resmgr") == 1 &&
               !MasterHarness::alive(startd);
    })) << h.masterLog();
    EXPECT_EQ(h.hups("startd"), 0);
    EXPECT_EQ(h.starts("startd").size(), 1u);  // stopped, not restarted
    EXPECT_EQ(h.starts("schedd").size(), 1u);  // kept running
    EXPECT_TRUE(contains(h.masterLog(), "Received SIGHUP. Rereading configuration files..."));
    EXPECT_EQ(brevtest::TestCluster::countOf(h.dir() + "/log/MASTER_Log", "CONFIG - Master::init_params - Master_log = "), 2);

    // SIGTERM stops every daemon and the master exits 0.
    std::vector<pid_t> pids{h.lastPid("negotiator"), h.lastPid("schedd"), h.lastPid("resmgr")};
    int st = h.master().stop(SIGTERM, 30);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    for (pid_t p : pids) EXPECT_FALSE(MasterHarness::alive(p)) << p;
    EXPECT_TRUE(h.mails().empty());  // daemons stopped on request get no obituary
}

TEST(MasterSpawn, RestartBudgetObituaryAndExceededMail) {
    NEED_ROOT();
    MasterHarness h;
    h.cluster().set("RESTARTS_PER_HOUR", "2");
    h.cluster().set("BREV_ADMIN", "root admin2");
    h.cluster().set("OBITUARY_LOG_LENGTH", "2");
    h.write();
    ASSERT_TRUE(h.start({"-f"}));
    ASSERT_TRUE(MasterHarness::waitUntil([&] { return h.lastPid("schedd") != 0; })) << h.masterLog();
    {
        std::ofstream log(h.dir() + "/log/fake_schedd_Log", std::ios::app);
        log << "first old line\nsecond to last line\nthe very last line\n";
    }
    // First death: restarted, obituary with the last two log lines.
    pid_t first = h.lastPid("schedd");
    kill(first, SIGTERM);
    ASSERT_TRUE(MasterHarness::waitUntil([&] { return h.starts("schedd").size() == 2 && h.mails().size() == 1; }))
        << h.masterLog();
    std::string obit = h.mails()[0];
    EXPECT_TRUE(contains(obit, "ARGS: -oi -- root admin2")) << obit;
    EXPECT_TRUE(contains(obit, "Subject: Brevane Problem")) << obit;
    EXPECT_TRUE(contains(obit, "\"Brev_schedd\" on \"node1\" died due to signal 15")) << obit;
    EXPECT_TRUE(contains(obit, "***** The last 2 lines of the \"Brev_schedd\" logfile follow: *****")) << obit;
    EXPECT_TRUE(contains(obit, "second to last line\nthe very last line\n")) << obit;
    EXPECT_FALSE(contains(obit, "first old line")) << obit;
    EXPECT_TRUE(contains(obit, "***** End of the last 2 lines of the \"Brev_schedd\" logfile *****")) << obit;
    // A log tail is read by the master itself: no temporary file is left beside the log.
    EXPECT_TRUE(brevtest::TestCluster::readFile(h.dir() + "/log/fake_schedd_Log.temp").empty());

    // Second death: restarted, no second obituary within the budget window.
    kill(h.lastPid("schedd"), SIGTERM);
    ASSERT_TRUE(MasterHarness::waitUntil([&] { return h.starts("schedd").size() == 3; })) << h.masterLog();
    // Third death: the budget is spent, the administrators are told and the master stops,
    // with a failure status that an init system sees.
    kill(h.lastPid("schedd"), SIGTERM);
    int st = h.master().waitExit(30);
    ASSERT_TRUE(WIFEXITED(st)) << st << h.masterLog();
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_TRUE(contains(h.masterLog(), "Brev_master: exiting with code 1.")) << h.masterLog();
    EXPECT_EQ(h.starts("schedd").size(), 3u);
    std::vector<std::string> mails = h.mails();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_TRUE(contains(mails[1], "HELP!\n\nThe Brev_master Daemon on [node1] has exceeded 2 restarts/hour for "
                                   "[Brev_schedd]\nBrevane will be terminated.\n"))
        << mails[1];
    EXPECT_FALSE(MasterHarness::alive(h.lastPid("negotiator")));
    EXPECT_TRUE(contains(h.masterLog(), "Brev_schedd daemon exceeded Restarts_Per_Hour"));
}

TEST(MasterControl, StopAndReconfigureFromAdministratorOnly) {
    NEED_ROOT();
    MasterHarness h;
    h.write();
    ASSERT_TRUE(h.start({"-f"}));
    ASSERT_TRUE(MasterHarness::waitUntil([&] { return h.lastPid("schedd") && h.lastPid("startd"); }))
        << h.masterLog();
    int reply = 0;
    // Refused with the answer -1: a user who is no administrator, whatever user the request
    // names (the administrator, a name differing from it only in case, none, its own).
    std::string user = brevtest::OneMachine::jobUser();
    ASSERT_FALSE(user.empty());
    for (const std::string& claimed : {std::string("root"), std::string("ROOT"), std::string(), user}) {
        for (int code : {1, 3}) {
            bool answered = false;
            reply = 0;
            ASSERT_TRUE(brevtest::runAsUser(
                user, [&] { answered = mastertest::sendControl(h.streamPort(), code, claimed, reply); }));
            EXPECT_TRUE(answered) << claimed;
            EXPECT_EQ(reply, -1) << claimed;
        }
    }
    EXPECT_TRUE(brevtest::TestCluster::waitForCount(
        h.dir() + "/log/MASTER_Log", "Only the Brevane administrator is permitted to issue control commands.", 8))
        << h.masterLog();
    EXPECT_EQ(h.hups("schedd"), 0);
    EXPECT_TRUE(h.master().running());

    ASSERT_TRUE(mastertest::sendControl(h.streamPort(), 3, "root", reply));
    EXPECT_EQ(reply, 0);
    ASSERT_TRUE(MasterHarness::waitUntil([&] { return h.hups("schedd") == 1 && h.hups("startd") == 1; }))
        << h.masterLog();
    EXPECT_TRUE(contains(h.masterLog(), "Got RECONFIG command from \"root\""));

    // An unknown code is answered and logged, nothing else.
    ASSERT_TRUE(mastertest::sendControl(h.streamPort(), 9, "root", reply));
    EXPECT_EQ(reply, 0);
    EXPECT_TRUE(MasterHarness::waitUntil([&] { return contains(h.masterLog(), "Got unknown command from \"root\""); }));

    ASSERT_TRUE(mastertest::sendControl(h.streamPort(), 1, "root", reply));
    EXPECT_EQ(reply, 0);
    int st = h.master().waitExit(30);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_FALSE(MasterHarness::alive(h.lastPid("schedd")));
}

TEST(MasterNotices, LocalManagerNoticesReachTheLocalDaemons) {
    NEED_ROOT();
    MasterHarness h;
    brevtest::FakePeer schedd, startd;
    h.cluster().set("SCHEDD_STREAM_PORT", std::to_string(schedd.port()));
    h.cluster().set("STARTD_STREAM_PORT", std::to_string(startd.port()));
    std::vector<std::string> names;
    std::mutex mu;
    auto record = [&](int n, BvStream& s) {
        brev::wire::ManagerNotice notice;
        notice.decode(s);
        std::lock_guard<std::mutex> g(mu);
        names.push_back(std::to_string(n) + " " + notice.manager.c_str());
    };
    for (brevtest::FakePeer* p : {&schedd, &startd}) {
        p->on(193, record);
        p->on(67, record);
    }
    h.write();
    // The fake daemons hold the daemons' ports, so the port check is left out (-n): the
    // master then keeps the daemons' records without starting them.
    ASSERT_TRUE(h.start({"-f", "-n"}));
    ASSERT_TRUE(MasterHarness::waitUntil([&] { return keptWithoutProcesses(h); })) << h.masterLog();
    // The resource manager's empty announcement from this machine.
    ASSERT_TRUE(brevtest::sendTransaction("127.0.0.1", h.streamPort(), BV_RESOURCE_MGR, BV_MASTER, 193,
                                          [](BvStream& s) { return brev::wire::ManagerAnnouncement().encode(s) != 0; }));
    EXPECT_TRUE(schedd.waitFor(193));
    EXPECT_TRUE(startd.waitFor(193));
    // A timeout report naming another central manager than ours: the daemons are told ours.
    ASSERT_TRUE(brevtest::sendTransaction("127.0.0.1", h.streamPort(), BV_SCHEDD, BV_MASTER, 66, [](BvStream& s) {
        string other("elsewhere");
        return s.route(other) != 0;
    }));
    EXPECT_TRUE(schedd.waitFor(67));
    EXPECT_TRUE(startd.waitFor(67));
    {
        std::lock_guard<std::mutex> g(mu);
        EXPECT_EQ(std::count(names.begin(), names.end(), "193 node1"), 2);
        EXPECT_EQ(std::count(names.begin(), names.end(), "67 node1"), 2);
    }

    // DisableSavelog: the administrators hear of it once until the next reconfiguration.
    auto disable = [&] {
        return brevtest::sendTransaction("127.0.0.1", h.streamPort(), BV_SCHEDD, BV_MASTER, 121,
                                         [](BvStream&) { return true; });
    };
    ASSERT_TRUE(disable());
    ASSERT_TRUE(disable());
    ASSERT_TRUE(MasterHarness::waitUntil([&] { return h.mails().size() == 1; }));
    EXPECT_TRUE(contains(h.mails()[0], "Brev_master: 2512-434 There is an error attempting to write to the SAVELOG "
                                       "directory. Saving log files is disabled."))
        << h.mails()[0];
    // After a reconfiguration the next notice is mailed again.
    kill(h.master().pid(), SIGHUP);
    bool again = false;
    for (int i = 0; i < 40 && !again; ++i) {
        ASSERT_TRUE(disable());
        again = MasterHarness::waitUntil([&] { return h.mails().size() == 2; }, 1);
    }
    EXPECT_TRUE(again);
    EXPECT_EQ(h.mails().size(), 2u);
}

TEST(MasterStartup, DetachedParentTellsTheStartupResult) {
    NEED_ROOT();
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Passed: the parent exits 0 and the detached master runs on.
    {
        MasterHarness h;
        h.write();
        ASSERT_TRUE(h.start({}));
        int st = h.master().waitExit(30);
        ASSERT_TRUE(WIFEXITED(st)) << st;
        EXPECT_EQ(WEXITSTATUS(st), 0);
        ASSERT_TRUE(MasterHarness::waitUntil([&] { return h.lastPid("schedd") != 0; })) << h.masterLog();
        std::string log = h.masterLog();
        size_t at = log.find("Brev_master: pid ");
        ASSERT_NE(at, std::string::npos);
        pid_t pid = atoi(log.c_str() + at + 17);
        ASSERT_TRUE(MasterHarness::alive(pid));
        kill(pid, SIGTERM);
        int mst = 0;
        waitpid(pid, &mst, 0);  // we are its subreaper now
        EXPECT_TRUE(WIFEXITED(mst) && WEXITSTATUS(mst) == 0) << mst;
        EXPECT_TRUE(contains(brevtest::TestCluster::readFile(h.dir() + "/master.out"), "ResourceManager = node1"));
    }
    // Failed: the resource manager's program is missing, the master's port is taken, the
    // communication directory is closed, or the credential service cannot be reached.
    struct Case {
        const char* what;
        std::string expect;
    } cases[] = {{"missing program", "Brev_resource_mgr=/nonexistent/Brev_resource_mgr: cannot execute."},
                 {"port in use", "Brevane not started."},
                 {"comm closed", "Access is not permitted for all users to the communication directory"},
                 {"no credential service", "Brev_master: Cannot reach the credential service at "}};
    for (const Case& c : cases) {
        MasterHarness h;
        int fd = -1;
        if (std::string(c.what) == "no credential service") {
            h.cluster().set("MUNGE_SOCKET", h.dir() + "/no.socket");
        } else if (std::string(c.what) == "missing program") {
            h.cluster().set("RESOURCE_MGR", "/nonexistent/Brev_resource_mgr");
        } else if (std::string(c.what) == "comm closed") {
            chmod((h.dir() + "/comm").c_str(), 0755);
        } else {
            fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons((uint16_t)h.streamPort());
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(fd, (sockaddr*)&a, sizeof a), 0);
            listen(fd, 1);
        }
        h.write();
        std::string out;
        int st = runMaster({}, h.env(), out);
        ASSERT_TRUE(WIFEXITED(st)) << c.what;
        EXPECT_EQ(WEXITSTATUS(st), 1) << c.what;
        EXPECT_TRUE(contains(out, c.expect)) << c.what << ": " << out;
        // In the foreground the master's own exit status says the same.
        st = runMaster({"-f"}, h.env(), out);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << c.what << ": " << st;
        EXPECT_TRUE(h.starts("schedd").empty()) << c.what;
        if (std::string(c.what) == "comm closed") {
            ASSERT_TRUE(MasterHarness::waitUntil([&] { return h.mails().size() == 2; }));  // one per run
            EXPECT_TRUE(contains(h.mails()[0], "The \"COMM\" keyword in the configuration file must be changed on node1"))
                << h.mails()[0];
        }
        // The failed child ends on its own; reap it.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (fd >= 0) close(fd);
    }
}

// What the start says about its settings reaches the terminal and stands in the log too.
TEST(MasterStartup, SettingsWarningsOfTheStartStandInTheLog) {
    NEED_ROOT();
    MasterHarness h;
    const struct {
        const char* keyword;
        const char* value;
        const char* line;
    } cases[] = {
        {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL", "0", "WARNING: Value specified for CENTRAL_MANAGER_HEARTBEAT_INTERVAL"},
        {"CENTRAL_MANAGER_TIMEOUT", "-1", "WARNING: Value specified for CENTRAL_MANAGER_TIMEOUT (-1)"},
        {"RESOURCE_MANAGER_HEARTBEAT_INTERVAL", "-5", "WARNING: Value specified for RESOURCE_MANAGER_HEARTBEAT_INTERVAL"},
        {"RESOURCE_MANAGER_TIMEOUT", "0", "WARNING: Value specified for RESOURCE_MANAGER_TIMEOUT (0)"},
        {"FAILOVER_HEARTBEAT_INTERVAL", "0", "WARNING: Value specified for FAILOVER_HEARTBEAT_INTERVAL"},
        {"FAILOVER_HEARTBEAT_RETRIES", "-3", "WARNING: Value specified for FAILOVER_HEARTBEAT_RETRIES (-3)"},
        {"JOB_ACCT_Q_POLICY", "0", "WARNING: Value specified for JOB_ACCT_Q_POLICY (0) is invalid"},
    };
    for (const auto& c : cases) h.cluster().set(c.keyword, c.value);
    h.cluster().set("MASTER_DEBUG", "D_ALWAYS");
    h.write();
    ASSERT_TRUE(h.start({"-f"}));
    ASSERT_TRUE(MasterHarness::waitUntil([&] { return h.lastPid("schedd") != 0; })) << h.masterLog();
    std::string log = h.masterLog();
    std::string out = brevtest::TestCluster::readFile(h.dir() + "/master.out");
    for (const auto& c : cases) {
        EXPECT_EQ(brevtest::TestCluster::countOf(h.dir() + "/log/MASTER_Log", c.line), 1) << c.keyword << "\n" << log;
        EXPECT_TRUE(contains(out, c.line)) << c.keyword << "\n" << out;
    }
    // In the log the start's lines keep their order, before the master's first line of its own.
    EXPECT_LT(log.find(cases[0].line), log.find("BREV_MASTER STARTING UP")) << log;
    EXPECT_LT(log.find("CentralManager = node1"), log.find(cases[0].line)) << log;
}

TEST(MasterRestart, SigintRestartsDaemonsAndRecycleStartsTheMasterAgain) {
    NEED_ROOT();
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    MasterHarness h;
    h.write();
    ASSERT_TRUE(h.start({"-f"}));
    // Each daemon has its own starting thread: the first round is complete only once all of
    // them recorded their start. A daemon stopped before it got that far (or before its thread
    // spawned it) is not counted twice below.
    ASSERT_TRUE(MasterHarness::waitUntil([&] {
        return h.lastPid("schedd") && h.lastPid("startd") && h.lastPid("negotiator") && h.lastPid("resmgr");
    })) << h.masterLog();
    pid_t firstSchedd = h.lastPid("schedd");

    // SIGINT: every daemon is stopped and started again; the master goes on.
    kill(h.master().pid(), SIGINT);
    ASSERT_TRUE(MasterHarness::waitUntil([&] {
        return h.starts("schedd").size() == 2 && h.starts("startd").size() == 2 && h.starts("negotiator").size() == 2 &&
               h.starts("resmgr").size() == 2;
    })) << h.masterLog();
    EXPECT_FALSE(MasterHarness::alive(firstSchedd));
    EXPECT_TRUE(h.master().running());
    EXPECT_TRUE(h.mails().empty());

    // RECYCLE: the daemons are stopped and the master's program runs again with -r; it
    // detaches, releases its parent at once and starts the daemons again.
    int reply = -1;
    ASSERT_TRUE(mastertest::sendControl(h.streamPort(), 2, "root", reply));
    EXPECT_EQ(reply, 0);
    int st = h.master().waitExit(30);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << h.masterLog();
    ASSERT_TRUE(MasterHarness::waitUntil([&] { return h.starts("schedd").size() == 3; })) << h.masterLog();
    std::string log = h.masterLog();
    size_t at = log.rfind("Brev_master: pid ");
    ASSERT_NE(at, std::string::npos);
    pid_t again = atoi(log.c_str() + at + 17);
    ASSERT_TRUE(MasterHarness::alive(again));
    EXPECT_TRUE(contains(log, "Got RECYCLE command from \"root\""));
    kill(again, SIGTERM);
    int mst = 0;
    waitpid(again, &mst, 0);
    EXPECT_TRUE(WIFEXITED(mst) && WEXITSTATUS(mst) == 0) << mst;
    EXPECT_FALSE(MasterHarness::alive(h.lastPid("schedd")));
}

TEST(MasterStartup, AdministratorsStartupScriptRunsAsTheAdministrator) {
    NEED_ROOT();
    MasterHarness h;
    const std::string user = "brevmadm" + std::to_string(getpid() % 100000);
    const std::string home = h.dir() + "/home";
    mkdir(home.c_str(), 0755);
    brevtest::ensureUser(user, home);
    struct UserGone {
        std::string name;
        ~UserGone() { brevtest::removeUser(name); }
    } gone{user};
    struct passwd* pw = getpwnam(user.c_str());
    if (!pw) BREV_SKIP_UNLESS_CI("cannot create a user");
    uid_t uid = pw->pw_uid;
    chown(home.c_str(), uid, pw->pw_gid);
    {
        std::ofstream rc(home + "/.bvrc");
        rc << "id -u >> " << home << "/ran\n";
    }
    h.adminUser = user;
    h.write();
    ASSERT_TRUE(h.start({"-f"}));
    ASSERT_TRUE(MasterHarness::waitUntil([&] { return !brevtest::TestCluster::readFile(home + "/ran").empty(); }))
        << h.masterLog();
    // The script runs while the configuration is read, before the master takes signals: the
    // banner comes once it does.
    ASSERT_TRUE(MasterHarness::waitUntil([&] { return contains(h.masterLog(), "BREV_MASTER STARTING UP"); }))
        << h.masterLog();
    kill(h.master().pid(), SIGHUP);  // runs again at every reconfiguration
    ASSERT_TRUE(MasterHarness::waitUntil([&] {
        return brevtest::TestCluster::readFile(home + "/ran") == std::to_string(uid) + "\n" + std::to_string(uid) + "\n";
    })) << brevtest::TestCluster::readFile(home + "/ran");
    h.master().stop(SIGTERM, 30);
}

TEST(MasterControl, OrdersPassedOnUnderNoDaemons) {
    NEED_ROOT();
    MasterHarness h;
    brevtest::FakePeer cm, schedd, startd;
    h.cluster().set("NEGOTIATOR_STREAM_PORT", std::to_string(cm.port()));
    h.cluster().set("SCHEDD_STREAM_PORT", std::to_string(schedd.port()));
    h.cluster().set("STARTD_STREAM_PORT", std::to_string(startd.port()));
    // The central manager is active here: its master also asks it for the active schedulers.
    cm.on(transNumber(Trans::GetActiveSchedds), [](int, BvStream& s) {
        s.encode();
        brev::wire::ActiveScheddList{}.encode(s);
        s.endofrecord(TRUE);
    });
    // What the parameter orders carry: their number, the control code and the names.
    std::vector<std::string> carried;
    std::mutex carriedLock;
    auto carry = [&](int n, BvStream& s) {
        CtlParms p;
        if (!s.route(static_cast<Element&>(p))) return;
        std::string text = std::to_string(n) + " " + std::to_string(p.controlCode());
        for (int i = 0; i < p.classNames.count(); i++) text += std::string(" ") + p.classNames[i].c_str();
        std::lock_guard<std::mutex> g(carriedLock);
        carried.push_back(text);
    };
    cm.on(transNumber(Trans::DrainClass), carry);
    cm.on(transNumber(Trans::ResumeClass), carry);
    startd.on(transNumber(Trans::AcctEventStartd), carry);
    h.write();
    // Under -n the records are kept without processes; drain, resume and dump-logs orders
    // are not sent then, the others are.
    ASSERT_TRUE(h.start({"-f", "-n"}));
    ASSERT_TRUE(MasterHarness::waitUntil([&] { return keptWithoutProcesses(h); })) << h.masterLog();
    int reply = -1;
    for (int code : {4, 5, 6, 11, 13, 19, 7, 14, 8, 10}) {
        ASSERT_TRUE(mastertest::sendControl(h.streamPort(), code, "root", reply)) << code;
        EXPECT_EQ(reply, 0) << code;
    }
    EXPECT_TRUE(cm.waitFor(47));      // FLUSH
    EXPECT_TRUE(startd.waitFor(48));  // SUSPEND
    // The orders are carried out after their answers: their log lines may come a little later.
    for (const char* line : {"Class list for DrainClassCommand is empty, not sending DrainClassCommand to CM",
                             "Class list for ResumeClassCommand is empty, not sending ResumeClassCommand to StartD"})
        EXPECT_TRUE(MasterHarness::waitUntil([&] { return contains(h.masterLog(), line); })) << line;
    std::vector<int> orders = cm.received();
    orders.erase(std::remove(orders.begin(), orders.end(), transNumber(Trans::GetActiveSchedds)), orders.end());
    EXPECT_EQ(orders, std::vector<int>{47});
    EXPECT_EQ(startd.received(), std::vector<int>{48});
    EXPECT_TRUE(schedd.received().empty());

    // With classes named, the class orders reach the central manager and the capture the
    // execution daemon, each carrying the command's parameters.
    ASSERT_TRUE(mastertest::sendControl(h.streamPort(), 7, "root", reply, {"short", "long"}));
    ASSERT_TRUE(mastertest::sendControl(h.streamPort(), 14, "root", reply, {"long"}));
    ASSERT_TRUE(mastertest::sendControl(h.streamPort(), 15, "root", reply, {"ev1"}));
    EXPECT_TRUE(cm.waitFor(transNumber(Trans::DrainClass)));
    EXPECT_TRUE(cm.waitFor(transNumber(Trans::ResumeClass)));
    EXPECT_TRUE(startd.waitFor(transNumber(Trans::AcctEventStartd)));
    // Each command is carried out on its own after its answer: the orders may arrive in any order.
    std::lock_guard<std::mutex> g(carriedLock);
    std::sort(carried.begin(), carried.end());
    EXPECT_EQ(carried, (std::vector<std::string>{"61 15 ev1", "85 7 short long", "86 14 long"}));
}

// A reread whose configuration lacks what the master or a daemon due here needs is refused:
// the configuration in force stays, every daemon keeps running and is not told of the reread
// (it would read what was refused), and the master goes on. So does a reread of a
// configuration that cannot be read.
TEST(MasterSpawn, ARereadLackingWhatTheMasterNeedsKeepsTheConfigurationInForce) {
    NEED_ROOT();
    MasterHarness h;
    h.write();
    ASSERT_TRUE(h.start({"-f"}));
    ASSERT_TRUE(MasterHarness::waitUntil([&] { return h.lastPid("schedd") && h.lastPid("startd"); }))
        << h.masterLog();
    const pid_t schedd = h.lastPid("schedd");
    const std::string log = h.dir() + "/log/MASTER_Log";
    const std::string master = std::string(BREV_BIN_DIR) + "/Brev_master";
    struct Case {
        const char* keyword;
        std::string value;
        std::string said;
    } cases[] = {{"MASTER", "", "MASTER not specified in config file."},
                 {"MASTER", h.dir() + "/no_such_master", "MASTER=" + h.dir() + "/no_such_master: cannot execute"},
                 {"MASTER_LOG", "", "MASTER_LOG not specified in config file."},
                 {"BREV_ADMIN", "", "BREV_ADMIN not specified in config file"},
                 {"SCHEDD", "", "Brev_schedd not specified in config file."}};
    int n = 0;
    for (const Case& k : cases) {
        std::string restore = k.keyword == std::string("MASTER")       ? master
                              : k.keyword == std::string("MASTER_LOG") ? log
                              : k.keyword == std::string("SCHEDD")     ? h.dir() + "/fake_schedd.sh"
                                                                       : "root";
        h.cluster().set(k.keyword, k.value);
        h.write();
        ++n;
        kill(h.master().pid(), SIGHUP);
        ASSERT_TRUE(brevtest::TestCluster::waitForCount(
            log, "The configuration read again is not used; the configuration in force is kept.", n, 30))
            << k.keyword << "\n" << h.masterLog();
        EXPECT_TRUE(contains(h.masterLog(), k.said)) << k.keyword;
        ASSERT_TRUE(brevtest::TestCluster::waitForCount(
            log, "The daemons are not told to reread the configuration; they keep the one they run with.", n, 30))
            << k.keyword << "\n" << h.masterLog();
        EXPECT_EQ(h.hups("schedd"), 0) << k.keyword;
        EXPECT_TRUE(MasterHarness::alive(h.master().pid())) << k.keyword;
        EXPECT_EQ(h.lastPid("schedd"), schedd) << k.keyword;
        h.cluster().set(k.keyword, restore);
    }
    // A configuration that cannot be read at all (its file gone, a line the reader refuses) is
    // not passed on either.
    h.write();
    const std::string file = h.cluster().configFile(), good = brevtest::TestCluster::readFile(file);
    struct Unreadable {
        const char* name;
        bool remove;
        std::string text;
        std::string said;
    } unreadable[] = {{"the file removed", true, "", "cannot be read: No such file or directory"},
                      {"a line without a value", false, good + "\nNO_EQUALS_HERE\n", "expected \"KEYWORD = value\""}};
    for (const Unreadable& k : unreadable) {
        if (k.remove)
            ASSERT_EQ(unlink(file.c_str()), 0);
        else
            std::ofstream(file, std::ios::trunc) << k.text;
        ++n;
        kill(h.master().pid(), SIGHUP);
        ASSERT_TRUE(brevtest::TestCluster::waitForCount(
            log, "The daemons are not told to reread the configuration; they keep the one they run with.", n, 30))
            << k.name << "\n" << h.masterLog();
        EXPECT_TRUE(contains(h.masterLog(), k.said)) << k.name;
        EXPECT_EQ(h.hups("schedd") + h.hups("startd"), 0) << k.name;
        EXPECT_TRUE(MasterHarness::alive(h.master().pid())) << k.name;
        EXPECT_EQ(h.lastPid("schedd"), schedd) << k.name;
        std::ofstream(file, std::ios::trunc) << good;
    }
    EXPECT_FALSE(contains(h.masterLog(), "Brevane will be terminated"));
    EXPECT_FALSE(contains(h.masterLog(), "exiting with code"));
    // The configuration whole again: a reread takes it, and SIGTERM still ends the master with 0.
    kill(h.master().pid(), SIGHUP);
    ASSERT_TRUE(MasterHarness::waitUntil([&] { return h.hups("schedd") == 1 && h.hups("startd") == 1; }))
        << h.masterLog();
    EXPECT_EQ(brevtest::TestCluster::countOf(log, "the configuration in force is kept"), (int)std::size(cases));
    int st = h.master().stop(SIGTERM, 30);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

