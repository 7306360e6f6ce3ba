// The query commands on a running one-machine cluster: bvrstatus lists the machine as its
// daemons report it, submitted jobs show in bvrq in their states and in bvrstatus's counts,
// and both are gone once the jobs completed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "wire/BvStream.h"
#include "daemon/TransAction.h"
#include "tests/support/OneMachine.h"
#include "tests/support/Wait.h"
#include "tests/support/Skip.h"
#include "tests/support/CpuTree.h"

#include <sys/stat.h>

#include <fstream>
#include <map>

using namespace brevtest;

namespace {
bool waitFor(const std::function<bool()>& f) { return brevtest::waitUntil(f, std::chrono::seconds(30)); }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The first five columns of the machine's line of the standard bvrstatus table (name,
// schedd state, jobs in queue, active jobs, startd state), blank-separated; the load
// average and idle time that follow move.
std::string machineLine(const std::string& status) {
    size_t at = status.find("\nnode1 ");
    if (at == std::string::npos) return "";
    std::istringstream line(status.substr(at + 1, status.find('\n', at + 1) - at - 1));
    std::string word, out;
    for (int i = 0; i < 5 && line >> word; i++) out += (i ? " " : "") + word;
    return out;
}

std::string tail(const std::string& path) {
    std::string t = TestCluster::readFile(path);
    return t.size() > 4000 ? t.substr(t.size() - 4000) : t;
}

void touch(const std::string& path) {
    if (FILE* f = fopen(path.c_str(), "w")) fclose(f);
}
}  // namespace

TEST(Queries, JobsShowInBvrqAndInTheMachineCountsUntilTheyComplete) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    // One starter: the second job waits while the first runs. The scheduler daemon reports its
    // counts every second.
    m.cluster().set("MAX_STARTERS", "1");
    m.cluster().set("SCHEDD_INTERVAL", "1");
    ASSERT_TRUE(m.start());

    // The machine as its scheduler and execution daemons report it, with the summary.
    std::string st;
    EXPECT_TRUE(waitFor([&] {
        st = m.command("bvrstatus", {});
        return machineLine(st) == "node1 Avail 0 0 Idle";
    })) << st << TestCluster::readFile(m.log("Brev_resource_mgr.out")) << tail(m.log("ResourceMgrLog"));
    EXPECT_TRUE(has(st, "Name                      Schedd InQ  Act Startd LdAvg Idle Arch      OpSys    \n")) << st;
    EXPECT_TRUE(has(st, "Total Machines              1 machines      0  jobs      0  running tasks\n\n"
                        "The Resource Manager is defined on node1\n\n"
                        "All machines on the machine_list are present.\n"))
        << st;

    std::string out;
    std::string goA = m.jobDir() + "/goA", goB = m.jobDir() + "/goB";
    std::string a = m.submit("while [ ! -e " + goA + " ]; do sleep 0.1; done\necho done\n", out);
    ASSERT_EQ(a, "node1.1") << out;
    std::string b = m.submit("while [ ! -e " + goB + " ]; do sleep 0.1; done\necho done\n", out);
    ASSERT_EQ(b, "node1.2") << out;

    // The running step is listed before the waiting one, with the summary of the queue.
    std::string q;
    EXPECT_TRUE(waitFor([&] {
        q = m.command("bvrq", {});
        return has(q, "node1.1.0") && has(q, " R ") && has(q, "node1.2.0") && has(q, " I ");
    })) << q;
    EXPECT_LT(q.find("node1.1.0"), q.find("node1.2.0")) << q;
    EXPECT_TRUE(has(q, "brevjob")) << q;
    EXPECT_TRUE(has(q, "\n\n2 job step(s) in queue, 1 waiting, 0 pending, 1 running, 0 held, 0 preempted\n")) << q;

    // The machine's counts: two steps in the queue, one of them active, one task running; the
    // execution daemon's one starter is in use.
    EXPECT_TRUE(waitFor([&] {
        st = m.command("bvrstatus", {});
        return machineLine(st) == "node1 Avail 2 1 Busy" &&
               has(st, "Total Machines              1 machines      2  jobs      1  running tasks\n");
    })) << st;

    // The first job ends; the second runs and is listed alone.
    touch(goA);
    EXPECT_TRUE(TestCluster::waitForText(m.jobDir() + "/job1.out", "done", 60));
    EXPECT_TRUE(waitFor([&] {
        q = m.command("bvrq", {});
        return !has(q, "node1.1.0") && has(q, "node1.2.0") && has(q, " R ");
    })) << q;
    EXPECT_TRUE(has(q, "\n\n1 job step(s) in queue, 0 waiting, 0 pending, 1 running, 0 held, 0 preempted\n")) << q;

    // Both ended: the queue is empty and so are the machine's counts.
    touch(goB);
    EXPECT_TRUE(TestCluster::waitForText(m.jobDir() + "/job2.out", "done", 60));
    EXPECT_TRUE(waitFor([&] {
        q = m.command("bvrq", {});
        return !has(q, "node1.2.0");
    })) << q;
    EXPECT_EQ(q, "bvrq: There is currently no job status to report.\n");
    EXPECT_TRUE(waitFor([&] {
        st = m.command("bvrstatus", {});
        return machineLine(st) == "node1 Avail 0 0 Idle";
    })) << st;
}

namespace {
// A port of the written configuration ("KEYWORD = N"), 0 when missing.
int configuredPort(OneMachine& m, const std::string& keyword) {
    std::istringstream in(TestCluster::readFile(m.cluster().configFile()));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(keyword + " = ", 0) == 0) return atoi(line.c_str() + keyword.size() + 3);
    return 0;
}
}  // namespace

// A drain from the local master shows in bvrstatus for as long as it holds, through the real
// execution daemon and resource manager; a resume brings the machine back to Idle.
TEST(Queries, ADrainedMachineShowsDrainedInBvrstatusUntilResumed) {
    OneMachine m;
    ASSERT_TRUE(m.start());
    std::string st;
    ASSERT_TRUE(waitFor([&] {
        st = m.command("bvrstatus", {});
        return machineLine(st) == "node1 Avail 0 0 Idle";
    })) << st;
    int port = configuredPort(m, "STARTD_STREAM_PORT");
    ASSERT_GT(port, 0);
    auto order = [&](int number) {
        return brevtest::sendTransactionFrom("127.0.0.1", port, BV_MASTER, BV_STARTD, number,
                                             [](BvStream&) { return true; });
    };
    ASSERT_TRUE(order(45));
    EXPECT_TRUE(waitFor([&] {
        st = m.command("bvrstatus", {});
        return machineLine(st) == "node1 Avail 0 0 Drain";
    })) << st << tail(m.log("ResourceMgrLog"));
    // Later reports keep it: still drained after the execution daemon reported again.
    int reports = TestCluster::countOf(m.log("ResourceMgrLog"), "STARTD update for");
    EXPECT_TRUE(TestCluster::waitForCount(m.log("ResourceMgrLog"), "STARTD update for", reports + 1));
    st = m.command("bvrstatus", {});
    EXPECT_EQ(machineLine(st), "node1 Avail 0 0 Drain") << st;

    ASSERT_TRUE(order(46));
    EXPECT_TRUE(waitFor([&] {
        st = m.command("bvrstatus", {});
        return machineLine(st) == "node1 Avail 0 0 Idle";
    })) << st;
}

TEST(Queries, WorkloadStatisticsOfARunningStepUnderEnforcement) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    m.cluster().set("ENFORCE_RESOURCES", "ConsumableCpus");
    ASSERT_TRUE(m.start());
    std::string out, go = m.jobDir() + "/go";
    std::string id = m.submit("while [ ! -e " + go + " ]; do sleep 0.1; done\n", out);
    ASSERT_EQ(id, "node1.1") << out;
    std::string q;
    EXPECT_TRUE(waitFor([&] {
        q = m.command("bvrq", {});
        return has(q, "node1.1.0") && has(q, " R ");
    })) << q;
    // The execution daemon of a Linux machine enforces nothing itself: a heading and no data.
    std::string w = m.command("bvrq", {"-w"});
    EXPECT_TRUE(has(w, "=============== Job Step node1.1.0 ===============\n"
                       "bvrq: There is currently no job status to report.\n"))
        << w;
    EXPECT_FALSE(has(w, "2512-301")) << w;
    std::string one = m.command("bvrq", {"-w", "-h", "node1", "-j", "node1.1.0"});
    EXPECT_EQ(one, "bvrq: There is currently no job status to report.\n");
    touch(go);
    EXPECT_TRUE(waitFor([&] { return !has(m.command("bvrq", {}), "node1.1.0"); }));
}

TEST(Queries, LongAndAdapterListingsOfAMachineOnAFixtureKernel) {
    OneMachine m;
    std::string root = m.dir() + "/root";
    CpuTree tree(root);
    tree.cpus(2);
    mkdir((root + "/proc").c_str(), 0755);
    std::ofstream(root + "/proc/meminfo") << "MemTotal: 2097152 kB\nMemFree: 1048576 kB\nSwapTotal: 0 kB\n";
    std::ofstream(root + "/proc/loadavg") << "0.25 0.20 0.10 1/100 1234\n";
    std::ofstream(root + "/proc/stat") << "cpu 1 2 3\nswap 0 0\n";
    m.daemonEnv["BREV_ROOT_PREFIX"] = root;
    ASSERT_TRUE(m.start());
    std::string l;
    EXPECT_TRUE(waitFor([&] {
        l = m.command("bvrstatus", {"-l"});
        // The machine's line comes from the execution daemon, its scheduler daemon's state
        // from the scheduler daemon's own report: both must have reached the manager.
        return has(l, "State               = Idle\n") && has(l, "ScheddState         = Avail\n");
    })) << l << tail(m.log("ResourceMgrLog"));
    EXPECT_EQ(l.rfind(std::string(79, '=') + "\nName                = node1\n", 0), 0u) << l;
    for (const char* want : {"Machine             = node1\n", "Cpus                = 2\n",
                             "Memory              = 2048 mb\n", "FreeRealMemory      = 1024 mb\n", "LargePageSize       = undefined\n",
                             "RSetSupportType     = RSET_NONE\n", "ScheddState         = Avail\n"})
        EXPECT_TRUE(has(l, want)) << want << "\n" << l;
    EXPECT_FALSE(has(l, "Mcms ")) << l;
    EXPECT_FALSE(has(l, "AdapterHB")) << l;

    std::string a = m.command("bvrstatus", {"-a"});
    EXPECT_EQ(a.rfind(std::string(79, '=') + "\nnode1\n", 0), 0u) << a;
    // Each adapter once.
    std::istringstream lines(a);
    std::string line;
    std::map<std::string, int> seen;
    while (std::getline(lines, line))
        if (!line.empty()) {
            EXPECT_EQ(++seen[line], 1) << line << "\n" << a;
        }
}

// The long listing shows the run classes the execution daemon reports, each with its
// configured count bounded by the machine's starters (a class of count 0 left out), and the
// steps that hold the machine while they run.
TEST(Queries, LongListingShowsTheReportedClassesAndTheStepsThatRun) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    m.cluster().set("CLASS", "short(1) long(3) spare(0)");
    m.cluster().set("MAX_STARTERS", "2");
    ASSERT_TRUE(m.start());
    std::string l;
    auto listed = [&](const std::string& steps) {
        return waitFor([&] {
            l = m.command("bvrstatus", {"-l"});
            return has(l, "ConfiguredClasses   = short(1) long(2) \n") && has(l, "Running Steps       = " + steps + "\n");
        });
    };
    EXPECT_TRUE(listed("")) << l << tail(m.log("ResourceMgrLog"));

    std::string out, go = m.jobDir() + "/go";
    std::string id = m.submit("while [ ! -e " + go + " ]; do sleep 0.1; done\necho done\n", out, {"class = long"});
    ASSERT_EQ(id, "node1.1") << out;
    EXPECT_TRUE(listed("node1.1.0")) << l << tail(m.log("ResourceMgrLog"));
    touch(go);
    EXPECT_TRUE(TestCluster::waitForText(m.jobDir() + "/job1.out", "done", 60));
    EXPECT_TRUE(listed("")) << l;
}

// Many short jobs ending side by side: each leaves bvrq once it completed, none is left
// listed after its termination (a deletion that overtook the last state change of its step
// left the job shown as completed there for good).
TEST(Queries, ManyShortJobsEndingTogetherAllLeaveBvrq) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    m.cluster().set("MAX_STARTERS", "8");
    ASSERT_TRUE(m.start());
    const int jobs = 40;
    for (int i = 0; i < jobs; i++) {
        std::string out;
        ASSERT_FALSE(m.submit("exit 0\n", out).empty()) << out;
    }
    EXPECT_TRUE(TestCluster::waitForCount(m.log("SchedLog"), "->Completed(new)", jobs, 120))
        << tail(m.log("SchedLog"));
    std::string q;
    EXPECT_TRUE(brevtest::waitUntil(
        [&] {
            q = m.command("bvrq", {});
            return q == "bvrq: There is currently no job status to report.\n";
        },
        std::chrono::seconds(30)))
        << q << tail(m.log("ResourceMgrLog"));
}

// A listing that cannot be written (standard output on a full file system, or closed) is a
// failure of the query command, with a message, not a success with a short file; the same
// listings written to a file succeed. A submission's result stays that of the submission: the
// job was accepted, whether or not its announcement could be written.
TEST(Queries, CommandsWhoseOutputCannotBeWrittenEndWithAnError) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    ASSERT_TRUE(m.start());
    std::string out;
    ASSERT_FALSE(m.submit("exit 0\n", out, {"hold = user"}).empty()) << out;
    const std::string cmd = OneMachine::writeJob(m.jobDir(), 50, "exit 0\n", {"hold = user"}) + ".cmd";
    struct passwd* pw = getpwnam(OneMachine::jobUser().c_str());
    ASSERT_TRUE(pw);
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    // The command as the job user, its output to `to` ("" for closed), its errors to a file;
    // the wait status and the errors.
    auto runTo = [&](const std::vector<std::string>& argv, const std::string& to, std::string& errors) {
        const std::string errFile = m.dir() + "/cmd.err";
        pid_t p = fork();
        if (p == 0) {
            for (auto& [k, v] : m.cluster().env("node1")) setenv(k.c_str(), v.c_str(), 1);
            int e = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (e < 0 || dup2(e, 2) < 0) _exit(126);
            int o = to.empty() ? -1 : open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o >= 0) dup2(o, 1);
            else close(1);
            if (setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
            std::string path = std::string(BREV_BIN_DIR) + "/" + argv[0];
            std::vector<char*> av{const_cast<char*>(path.c_str())};
            for (size_t i = 1; i < argv.size(); ++i) av.push_back(const_cast<char*>(argv[i].c_str()));
            av.push_back(nullptr);
            execv(av[0], av.data());
            _exit(127);
        }
        int st = -1;
        waitpid(p, &st, 0);
        errors = TestCluster::readFile(errFile);
        return st;
    };
    const std::vector<std::vector<std::string>> commands = {
        {"bvrq"}, {"bvrq", "-l"}, {"bvrq", "-v"}, {"bvrstatus"}, {"bvrstatus", "-l"}};
    const std::string listing = m.jobDir() + "/listing.txt";
    for (const auto& argv : commands) {
        const std::string name = argv[0] + (argv.size() > 1 && argv[1][0] == '-' ? " " + argv[1] : "");
        for (const std::string& to : {std::string("/dev/full"), std::string()}) {
            SCOPED_TRACE(name + (to.empty() ? " to a closed output" : " to " + to));
            std::string errors;
            int st = runTo(argv, to, errors);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st << "\n" << errors;
            EXPECT_TRUE(has(errors, argv[0] + ": Cannot write to standard output")) << errors;
        }
        SCOPED_TRACE(name + " to a file");
        std::string errors;
        int st = runTo(argv, listing, errors);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << errors;
        EXPECT_FALSE(TestCluster::readFile(listing).empty());
    }
    std::string errors;
    int st = runTo({"bvsubmit", cmd}, "/dev/full", errors);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << errors;
    EXPECT_TRUE(brevtest::waitUntil([&] { return has(m.command("bvrq"), "2 job step(s) in queue"); },
                                    std::chrono::seconds(30)))
        << m.command("bvrq");
}
