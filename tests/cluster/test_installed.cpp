// The system as `cmake --install` lays it out, in a temporary root that the programs take as
// their root prefix (so "/opt/keltbv/Brev/..." and "/etc/Brev.cfg" are found inside it): the
// files and their modes, the master's version listing of every installed program, and one
// job run by the installed master's daemons, and an administrator's drain of the scheduler
// daemon through the master.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "config/CmdParms.h"
#include "daemon/TransAction.h"
#include "wire/BvStream.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Skip.h"
#include "tests/support/OneMachine.h"

using namespace brevtest;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs argv with `env` added, as `user` when given, its output (standard output and error)
// into `out`; the wait status.
int run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::string& out, const std::string& user = "") {
    return runProgram(argv, out, env, user);
}


bool waitFor(const std::function<bool()>& f, int seconds = 60) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (f()) return true;
        usleep(100000);
    }
    return false;
}

// The names in a directory (without "." and ".."), each with its lstat mode.
std::map<std::string, mode_t> entries(const std::string& dir) {
    std::map<std::string, mode_t> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st;
        if (lstat((dir + "/" + n).c_str(), &st) == 0) out[n] = st.st_mode;
    }
    closedir(d);
    return out;
}

std::set<std::string> names(const std::map<std::string, mode_t>& m) {
    std::set<std::string> s;
    for (auto& [n, mode] : m) s.insert(n);
    return s;
}

// Every path below `dir` with a set-user-id or set-group-id bit.
void privileged(const std::string& dir, std::vector<std::string>& found) {
    for (auto& [n, mode] : entries(dir)) {
        std::string p = dir + "/" + n;
        if (mode & (S_ISUID | S_ISGID)) found.push_back(p);
        if (S_ISDIR(mode)) privileged(p, found);
    }
}

// A temporary root with the build installed in its /opt/keltbv/Brev, a one-machine
// configuration whose programs are the installed ones, and its master configuration file at
// the root's /etc/Brev.cfg.
struct InstalledRoot {
    TestCluster c;
    std::string root = c.dir() + "/root";
    std::string prefix = root + "/opt/keltbv/Brev";
    std::map<std::string, std::string> env{{"BREV_ROOT_PREFIX", root}, {"BREV_HOSTNAME", "node1"}};
    std::string installOutput;

    bool install() {
        std::string out = c.dir() + "/install.out";
        int st = run({BREV_CMAKE_COMMAND, "--install", BREV_BUILD_TREE, "--prefix", prefix}, {}, out);
        installOutput = TestCluster::readFile(out);
        return ranOk(st);
    }

    void configure() {
        const std::string d = c.dir();
        for (const char* sub : {"log", "spool", "execute", "comm", "jobs"}) mkdir((d + "/" + sub).c_str(), 0755);
        // Every user's programs reach the daemons' sockets in the communication directory;
        // each step's directory is made in the execute directory as its owner.
        chmod((d + "/execute").c_str(), 01777);
        chmod((d + "/comm").c_str(), 01777);
        // The execution daemon reads the kernel's files through the same root.
        mkdir((root + "/var").c_str(), 0755);
        for (const char* k : {"proc", "sys", "dev", "var/run"}) symlink((std::string("/") + k).c_str(), (root + "/" + k).c_str());
        c.set("CENTRAL_MANAGER_LIST", "node1");
        c.set("RESOURCE_MGR_LIST", "node1");
        c.set("BREV_ADMIN", "root");
        c.set("RELEASEDIR", prefix);
        c.set("BIN", prefix + "/bin");
        for (auto [kw, program] : std::vector<std::pair<const char*, const char*>>{
                 {"MASTER", "Brev_master"}, {"SCHEDD", "Brev_schedd"}, {"STARTD", "Brev_startd"},
                 {"STARTER", "Brev_starter"}, {"NEGOTIATOR", "Brev_negotiator"},
                 {"RESOURCE_MGR", "Brev_resource_mgr"}, {"KBDD", "Brev_kbdd"}})
            c.set(kw, prefix + "/bin/" + program);
        c.set("LOG", d + "/log");
        c.set("SPOOL", d + "/spool");
        c.set("EXECUTE", d + "/execute");
        c.set("COMM", d + "/comm");
        for (auto [kw, file] : std::vector<std::pair<const char*, const char*>>{
                 {"MASTER_LOG", "MasterLog"}, {"NEGOTIATOR_LOG", "NegotiatorLog"}, {"SCHEDD_LOG", "SchedLog"},
                 {"STARTD_LOG", "StartLog"}, {"STARTER_LOG", "StarterLog"}, {"RESOURCE_MGR_LOG", "ResourceMgrLog"}})
            c.set(kw, d + "/log/" + file);
        c.set("MAIL", "/bin/true");
        c.set("NEGOTIATOR_INTERVAL", "1");
        c.set("POLLING_FREQUENCY", "1");
        c.set("POLLS_PER_UPDATE", "1");
        c.set("SCHEDD_INTERVAL", "1");
        c.set("KBDD_RUNS_HERE", "false");
        c.set("REGION_MGR_RUNS_HERE", "false");
        for (const char* kw : {"NEGOTIATOR_STREAM_PORT", "SCHEDD_STREAM_PORT", "SCHEDD_STATUS_PORT",
                               "STARTD_STREAM_PORT", "STARTD_DGRAM_PORT", "MASTER_STREAM_PORT",
                               "RESOURCE_MGR_STREAM_PORT", "MASTER_DGRAM_PORT", "MASTER_CONFIG_PORT"}) {
            int port = freePort();
            c.set(kw, std::to_string(port));
            if (std::string(kw) == "SCHEDD_STREAM_PORT") scheddPort = port;
        }
        c.machine("node1", "127.0.0.1");
        c.write();
        mkdir((root + "/etc").c_str(), 0755);
        std::ofstream(root + "/etc/Brev.cfg") << "BrevConfig = " << c.configFile() << "\nBrevDB = none\n"
                                              << "BrevUserid = root\nBrevGroupid = root\n";
    }

    std::string log(const std::string& name) const { return c.dir() + "/log/" + name; }
    int scheddPort = 0;

    // Starts the installed master in the foreground and waits until each log holds its text;
    // false when the master ended first or the time ran out.
    bool startMaster(Daemon& master, const std::vector<std::pair<std::string, std::string>>& logTexts) {
        if (!master.start(prefix + "/bin/Brev_master", {"-f"}, env, log("master.out"))) return false;
        bool seen = waitFor([&] {
            if (!master.running()) return true;
            for (auto& [name, text] : logTexts)
                if (!has(TestCluster::readFile(log(name)), text)) return false;
            return true;
        });
        return seen && master.running();
    }

    // Makes the job directory the job user's, so that its job files are written as that user.
    bool giveJobsTo(const std::string& user) {
        struct passwd* pw = getpwnam(user.c_str());
        return pw && chown((c.dir() + "/jobs").c_str(), pw->pw_uid, pw->pw_gid) == 0;
    }
};

// The version line of `program` as the programs print it for -v.
// bvrctl carries a release of its own in its version line.
bool versionLine(const std::string& out, const std::string& program) {
    const std::string want = program == "bvrctl" ? "4.1.0.6" : BREV_RELEASE;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name, release;
        words >> name >> release;
        if (name == program && release == want) return true;
    }
    return false;
}

}  // namespace

TEST(Installed, TheTreeHoldsEveryProgramInItsPlaceWithTheVersionFilesAndNoSetUserIdBits) {
    InstalledRoot r;
    ASSERT_TRUE(r.install()) << r.installOutput;

    std::map<std::string, mode_t> bin = entries(r.prefix + "/bin");
    EXPECT_EQ(names(bin), (std::set<std::string>{"Brev_configurator", "Brev_kbdd", "Brev_master", "Brev_negotiator", "Brev_region_mgr", "Brev_resource_mgr",
                                                 "Brev_schedd", "Brev_startd", "Brev_starter", "bvcheckpriv",
                                                 "bvsubmit", "bvuserproxy"}));
    std::map<std::string, mode_t> rbin = entries(r.prefix + "/resmgr/full/bin");
    EXPECT_EQ(names(rbin), (std::set<std::string>{"bvracctmrg", "bvrclusterauth", "bvrconfig", "bvrctl", "bvrmovespool", "bvrq",
                                                  "bvrstatus"}));
    for (auto* m : {&bin, &rbin})
        for (auto& [n, mode] : *m) EXPECT_EQ(mode & 07777, 0755u) << n;
    for (const char* d : {"", "/bin", "/resmgr", "/resmgr/full", "/resmgr/full/bin", "/scheduler", "/etc", "/doc"}) {
        struct stat st;
        ASSERT_EQ(stat((r.prefix + d).c_str(), &st), 0) << d;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
    }
    std::vector<std::string> suid;
    privileged(r.prefix, suid);
    EXPECT_TRUE(suid.empty()) << suid.front();

    // Both sides carry the release, so the master's version check passes.
    EXPECT_EQ(TestCluster::readFile(r.prefix + "/scheduler/vrmfFile"), std::string(BREV_RELEASE) + "\n");
    EXPECT_EQ(TestCluster::readFile(r.prefix + "/resmgr/vrmfFile"), std::string(BREV_RELEASE) + "\n");
    // The example configuration names the installation it came with.
    EXPECT_TRUE(has(TestCluster::readFile(r.prefix + "/etc/Brev_config"), "\nRELEASEDIR = " + r.prefix + "\n"));
    EXPECT_TRUE(has(TestCluster::readFile(r.prefix + "/etc/Brev.cfg"), "\nBrevConfig = " + r.prefix + "/etc/Brev_config\n"));
    for (const char* doc : {"README.md", "configuration.md", "protocol.md"})
        EXPECT_EQ(entries(r.prefix + "/doc").count(doc), 1u) << doc;
}

TEST(Installed, MasterVersionOptionsListEveryInstalledProgram) {
    if (geteuid() != 0) BREV_SKIP_UNLESS_CI("the master runs as root");
    InstalledRoot r;
    ASSERT_TRUE(r.install()) << r.installOutput;
    r.configure();
    const std::string master = r.prefix + "/bin/Brev_master";

    // -V: the daemons and every program in BIN.
    std::string out = r.c.dir() + "/V.out";
    int st = run({master, "-V"}, r.env, out);
    std::string v = TestCluster::readFile(out);
    EXPECT_TRUE(ranOk(st)) << st << v;
    for (auto& [n, mode] : entries(r.prefix + "/bin")) EXPECT_TRUE(versionLine(v, n)) << n << "\n" << v;

    // -E: the daemons and every resource manager command in resmgr/full/bin.
    out = r.c.dir() + "/E.out";
    st = run({master, "-E"}, r.env, out);
    std::string e = TestCluster::readFile(out);
    EXPECT_TRUE(ranOk(st)) << st << e;
    for (auto& [n, mode] : entries(r.prefix + "/resmgr/full/bin")) EXPECT_TRUE(versionLine(e, n)) << n << "\n" << e;
    for (const char* d : {"Brev_master", "Brev_resource_mgr", "Brev_schedd", "Brev_startd", "Brev_starter"})
        EXPECT_TRUE(versionLine(e, d)) << d << "\n" << e;

    // The listings name only what is installed: a program of a name this system does not ship,
    // put beside the installed ones, is not run.
    struct Stranger {
        const char* dir;
        const char* name;
    } strangers[] = {{"/bin", "bvacctmrg"}, {"/bin", "bvcancel"}, {"/bin", "bvq"},
                     {"/bin", "bvstatus"},  {"/bin", "bvspawn.stdio"}, {"/resmgr/full/bin", "bvrpurge"}};
    for (const Stranger& s : strangers) {
        std::string p = r.prefix + s.dir + "/" + s.name;
        std::ofstream(p) << "#!/bin/sh\necho \"" << s.name << " was run\"\n";
        ASSERT_EQ(chmod(p.c_str(), 0755), 0) << p;
    }
    for (const char* opt : {"-V", "-E"}) {
        st = run({master, opt}, r.env, out);
        std::string listed = TestCluster::readFile(out);
        EXPECT_TRUE(ranOk(st)) << opt << "\n" << listed;
        EXPECT_FALSE(has(listed, " was run")) << opt << "\n" << listed;
    }
    for (const Stranger& s : strangers) unlink((r.prefix + s.dir + "/" + s.name).c_str());

    // The version files are read inside the root: when the two sides differ the master
    // refuses to start.
    std::ofstream(r.prefix + "/resmgr/vrmfFile") << "4.1.0.6\n";
    Daemon m;
    ASSERT_TRUE(m.start(master, {"-f"}, r.env, r.c.dir() + "/mismatch.out"));
    m.waitExit(60);
    EXPECT_FALSE(m.running());
    EXPECT_TRUE(has(TestCluster::readFile(r.c.dir() + "/mismatch.out"),
                    "different versions of the scheduler and resource manager are installed on this machine:\n"
                    "\tScheduler version = " BREV_RELEASE "\tResource manager version = 4.1.0.6"))
        << TestCluster::readFile(r.c.dir() + "/mismatch.out");

    // Without the resource manager's command directory -E says so and fails.
    ASSERT_EQ(rename((r.prefix + "/resmgr/full/bin").c_str(), (r.prefix + "/resmgr/full/bin.away").c_str()), 0);
    st = run({master, "-E"}, r.env, out);
    EXPECT_FALSE(ranOk(st));
    EXPECT_TRUE(has(TestCluster::readFile(out), r.prefix + "/resmgr/full/bin does not exist; version option cannot complete."))
        << TestCluster::readFile(out);
}

TEST(Installed, TheInstalledMasterRunsAJobFromSubmissionToCompletion) {
    if (geteuid() != 0 || OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("the master runs as root, the job as its user");
    InstalledRoot r;
    ASSERT_TRUE(r.install()) << r.installOutput;
    r.c.set("RESD_DEBUG", "D_ALWAYS D_FULLDEBUG D_MACHINE");
    r.configure();
    // The machine is the one member of a machine group of its own.
    std::ofstream(r.c.configFile(), std::ios::app) << "\n[machine_group lab]\nMACHINE_LIST = node1\n";
    const std::string user = OneMachine::jobUser();
    const std::string jobs = r.c.dir() + "/jobs";
    ASSERT_TRUE(r.giveJobsTo(user));

    // In the foreground the master is this test's child, and the daemons it starts share its
    // process group, which the Daemon stops as a whole however the test ends.
    Daemon master;
    ASSERT_TRUE(r.startMaster(master, {{"SchedLog", "STARTING UP"}, {"StartLog", "STARTING UP"}}))
        << TestCluster::readFile(r.log("master.out")) << TestCluster::readFile(r.log("MasterLog"));

    // The execution daemon's first report files the machine under an instance of its group,
    // and the machine query, which walks the machine groups, lists it. (The scheduler daemon's
    // report may make the machine known first.)
    EXPECT_TRUE(waitFor([&] {
        return has(TestCluster::readFile(r.log("ResourceMgrLog")), "adding machine node1 to new_mgi lab.1.");
    })) << TestCluster::readFile(r.log("ResourceMgrLog"));
    std::string status;
    EXPECT_TRUE(waitFor([&] {
        run({r.prefix + "/resmgr/full/bin/bvrstatus"}, r.env, r.c.dir() + "/status.out", user);
        status = TestCluster::readFile(r.c.dir() + "/status.out");
        return has(status, "node1");
    })) << status << TestCluster::readFile(r.log("ResourceMgrLog"));

    // The scheduler daemon logs its start before its listener is open: a submission waits for it.
    ASSERT_TRUE(OneMachine::listens(r.scheddPort)) << TestCluster::readFile(r.log("SchedLog"));
    const std::string go = jobs + "/go";
    std::string base = OneMachine::writeJob(jobs, 1, "while [ ! -e " + go + " ]; do sleep 0.1; done\necho \"ran as $(id -un)\"\n");
    std::map<std::string, std::string> env = r.env;
    std::string out = r.c.dir() + "/cmd.out";
    int st = run({r.prefix + "/bin/bvsubmit", base + ".cmd"}, env, out, user);
    std::string id = OneMachine::submitted(st, TestCluster::readFile(out));
    ASSERT_FALSE(id.empty()) << TestCluster::readFile(out);

    // The installed query command shows the step running on node1, owned by the job user.
    std::string q;
    EXPECT_TRUE(waitFor([&] {
        run({r.prefix + "/resmgr/full/bin/bvrq"}, env, out, user);
        q = TestCluster::readFile(out);
        return has(q, id + ".0") && has(q, user) && has(q, " R ") && has(q, "node1");
    })) << q << TestCluster::readFile(r.log("SchedLog"));

    if (FILE* f = fopen(go.c_str(), "w")) fclose(f);
    EXPECT_TRUE(TestCluster::waitForText(base + ".out", "ran as " + user, 60)) << TestCluster::readFile(r.log("StarterLog"));
    EXPECT_TRUE(TestCluster::waitForText(r.log("SchedLog"), "->Completed", 60)) << TestCluster::readFile(r.log("SchedLog"));
    // The master's daemons are the installed programs.
    std::string mlog = TestCluster::readFile(r.log("MasterLog"));
    for (const char* d : {"Brev_negotiator", "Brev_schedd", "Brev_startd", "Brev_resource_mgr"}) {
        size_t at = mlog.find(std::string(d) + " started, pid = ");
        ASSERT_NE(at, std::string::npos) << d << "\n" << mlog;
        std::string pid = std::to_string(atoi(mlog.c_str() + at + strlen(d) + 16));
        char exe[4096] = {};
        ssize_t n = readlink(("/proc/" + pid + "/exe").c_str(), exe, sizeof exe - 1);
        EXPECT_EQ(std::string(exe, n > 0 ? (size_t)n : 0), r.prefix + "/bin/" + d) << mlog;
    }

    int mst = master.stop(SIGTERM, 60);
    EXPECT_TRUE(ranOk(mst)) << mst << TestCluster::readFile(r.log("MasterLog"));
}

TEST(Installed, AnAdministratorsDrainThroughTheMasterStopsSubmissionsUntilResume) {
    if (geteuid() != 0 || OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("the master runs as root, the job as its user");
    InstalledRoot r;
    ASSERT_TRUE(r.install()) << r.installOutput;
    r.configure();
    const int masterPort = freePort();
    r.c.set("MASTER_STREAM_PORT", std::to_string(masterPort));
    r.c.write();
    const std::string user = OneMachine::jobUser();
    const std::string jobs = r.c.dir() + "/jobs";
    ASSERT_TRUE(r.giveJobsTo(user));

    Daemon master;
    ASSERT_TRUE(r.startMaster(master, {{"SchedLog", "Setting job key range"}}))
        << TestCluster::readFile(r.log("SchedLog")) << TestCluster::readFile(r.log("MasterLog"));

    // The control command (71) of an administrator (BREV_ADMIN is root) to the master.
    auto control = [&](int code) {
        int reply = -99;
        sendTransaction("127.0.0.1", masterPort, BV_QUERY_CLIENT, BV_MASTER, transNumber(Trans::Purge),
                        [&](BvStream& s) {
                            CtlParms p(code);
                            p.user = string("root");
                            p.uid = 0;
                            Element* e = &p;
                            return s.route(e) != 0;
                        },
                        [&](BvStream& s) { return s.route(reply) != 0; });
        return reply;
    };
    auto submit = [&](int n, std::string& output) {
        std::string base = OneMachine::writeJob(jobs, n, "echo done\n");
        std::string out = r.c.dir() + "/cmd" + std::to_string(n) + ".out";
        int st = run({r.prefix + "/bin/bvsubmit", base + ".cmd"}, r.env, out, user);
        output = TestCluster::readFile(out);
        return st;
    };

    const int kDrainSchedd = 6, kResumeSchedd = 13;
    ASSERT_EQ(0, control(kDrainSchedd));
    EXPECT_TRUE(TestCluster::waitForText(r.log("SchedLog"), "DRAIN_COMMAND: Schedd is draining.", 60))
        << TestCluster::readFile(r.log("MasterLog"));
    std::string out;
    int st = submit(1, out);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st << out;
    EXPECT_TRUE(has(out, "does not accept jobs now")) << out;

    ASSERT_EQ(0, control(kResumeSchedd));
    EXPECT_TRUE(TestCluster::waitForText(r.log("SchedLog"), "RESUME_COMMAND: Schedd is resuming..", 60));
    st = submit(2, out);
    EXPECT_FALSE(OneMachine::submitted(st, out).empty()) << out << TestCluster::readFile(r.log("SchedLog"));

    int mst = master.stop(SIGTERM, 60);
    EXPECT_TRUE(ranOk(mst)) << mst << TestCluster::readFile(r.log("MasterLog"));
}
