// Brev_configurator run as root in an IPC namespace of each test's own: the segment it builds,
// keys taken by other programs, the removal, the master signals, the raw buffers for its parent
// and the programs that read the segment.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <pwd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvMasterConfig.h"
#include "config/BvShmConfig.h"
#include "config/ConfigDatabase.h"
#include "core/DebugFlags.h"
#include "config/RawConfigBuffers.h"
#include "config/ShmConfigReader.h"
#include "configurator/Configurator.h"
#include "core/BvError.h"
#include "daemon/MachineQueue.h"
#include "dbapi/DBConnection.h"
#include "dbapi/DBLibrary.h"
#include "tests/support/FakePeer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TestUsers.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"

using brevtest::runProgram;
using namespace brevtest;

namespace {

const std::string kProgram = std::string(BREV_BIN_DIR) + "/Brev_configurator";

struct ConfiguratorRun : ::testing::Test {
    TestCluster tc;
    std::string out;
    void SetUp() override {
        ASSERT_EQ(unshare(CLONE_NEWIPC), 0) << strerror(errno);
        tc.set("SCHEDD_INTERVAL", "30");
        tc.machine("node1", "127.0.0.1", {"MAX_STARTERS = 3"});
        tc.appendText("\n[class short]\nNICE = 2\n");
        tc.write();
        out = tc.dir() + "/out";
        setenv("BREV_CFG", tc.masterFile().c_str(), 1);
        setenv("BREV_HOSTNAME", "node1", 1);
    }
    int run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
        std::vector<std::string> argv{kProgram};
        argv.insert(argv.end(), args.begin(), args.end());
        std::map<std::string, std::string> e = tc.env("node1");
        for (const auto& [k, v] : env) e[k] = v;
        int st = runProgram(argv, out, e);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::string output() { return TestCluster::readFile(out); }
    static std::vector<BvShmConfig::Listed> segments() { return BvShmConfig::listSegments(); }
    static int modeOf(key_t key) {
        for (const auto& l : segments())
            if (l.key == key) return l.mode & 0777;
        return -1;
    }
    // Runs `work` in a child that has become the unprivileged test user; its result (-1 when
    // the child could not become the user).
    static int asUser(const struct passwd& pw, const std::function<int()>& work) {
        pid_t p = fork();
        if (p == 0) {
            if (setgid(pw.pw_gid) != 0 || setuid(pw.pw_uid) != 0) _exit(255);
            _exit(work());
        }
        int st = 0;
        waitpid(p, &st, 0);
        return WIFEXITED(st) && WEXITSTATUS(st) != 255 ? WEXITSTATUS(st) : -1;
    }
    static struct passwd planter() {
        struct passwd none {};
        if (!brevtest::ensureUser("brevjob", "/tmp")) return none;
        struct passwd* pw = getpwnam("brevjob");
        return pw ? *pw : none;
    }
    static struct ipc_perm shmPerm(key_t key) {
        struct shmid_ds ds {};
        shmctl(shmget(key, 0, 0), IPC_STAT, &ds);
        return ds.shm_perm;
    }
    // Another program's segment at the key, holding bytes that are not a configuration.
    static int foreign(key_t key) {
        int id = shmget(key, 4096, IPC_CREAT | 0600);
        void* p = shmat(id, nullptr, 0);
        memset(p, 'x', 4096);
        shmdt(p);
        return id;
    }
};

}  // namespace

TEST_F(ConfiguratorRun, VersionUsageAndTheRootRule) {
    EXPECT_EQ(run({"-v"}), 0);
    EXPECT_EQ(output(), "Brev_configurator 4.1.0.7  brev-0  2010/07/31  RHEL  5.0  203\n");
    EXPECT_EQ(run({"-r", "-x", "word"}), 2);
    EXPECT_EQ(output(), kProgram + " -r -x word \nUsage: Brev_configurator [-v] [-c] [-r] [-p] [-s] [-u <keyword>]\n"
                                   "This binary should only ever be invoked from a Brevane process. \n");
    // -u drops what came before it: -d then -u runs the update mode (no master: removal).
    EXPECT_EQ(run({"-d", "-u", "stop"}), 0);
    EXPECT_EQ(output(), "Deleting shared memory\n");

    // A set-user-id copy run by an ordinary user who is not the administrator.
    std::string copy = tc.dir() + "/Brev_configurator";
    ASSERT_EQ(runProgram({"/bin/cp", kProgram, copy}), 0);
    ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
    int st = runProgram({copy, "-d"}, out, {}, "nobody");
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_NE(output().find("Only root and the Brevane administrator may run this program."), std::string::npos);
    // Without the set-user-id bit it cannot become root at all.
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    st = runProgram({copy}, out, {}, "nobody");
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_NE(output().find("The Brev_configurator binary must be owned by root and have its set-user-id bit set."),
              std::string::npos);
}

TEST_F(ConfiguratorRun, RefreshBuildsACompleteSegmentOnceAndAgainWhenAFileChanges) {
    key_t key = brev::generateShmKey(1);
    ASSERT_EQ(run({}), 0) << output();
    EXPECT_EQ(modeOf(key), 0744);
    EXPECT_GE(semget(key, 0, 0), 0);  // the semaphore set of the same key

    // The programs read it: the same values as the files give.
    BvConfig::setReader(new brev::ShmConfigReader());
    string err;
    {
        brevtest::LogCapture log(D_ALWAYS);
        ASSERT_EQ(BvConfig::readConfiguration(err), 0) << err.c_str();
        brev::ShmConfigReader::noteSource();
        EXPECT_TRUE(log.has("The configuration was read from the shared-memory segment"));
    }
    BvCluster* c = BvConfig::this_cluster;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(c->on(nullptr, "SCHEDD_INTERVAL").c_str()), "30");
    EXPECT_NE(c->machine("node1"), nullptr);

    // Unchanged sources: nothing is rewritten (the segment's change time stands).
    struct shmid_ds before, after;
    int id = shmget(key, 0, 0);
    ASSERT_EQ(shmctl(id, IPC_STAT, &before), 0);
    sleep(1);
    ASSERT_EQ(run({}), 0);
    ASSERT_EQ(shmctl(id, IPC_STAT, &after), 0);
    EXPECT_EQ(before.shm_ctime, after.shm_ctime);

    // A changed file is built again, and the readers see the change.
    tc.set("SCHEDD_INTERVAL", "45");
    tc.write();
    ASSERT_EQ(run({}), 0);
    EXPECT_EQ(modeOf(key), 0744);
    ASSERT_EQ(BvConfig::readConfiguration(err), 0);
    EXPECT_EQ(std::string(BvConfig::this_cluster->on(nullptr, "SCHEDD_INTERVAL").c_str()), "45");

    // A file changed after the build is read from the files, not from the segment; so is an
    // unfinished segment.
    tc.set("SCHEDD_INTERVAL", "50");
    tc.write();
    {
        brevtest::LogCapture log(D_ALWAYS);
        ASSERT_EQ(BvConfig::readConfiguration(err), 0);
        brev::ShmConfigReader::noteSource();
        EXPECT_FALSE(log.has("shared-memory segment"));
    }
    ASSERT_EQ(run({}), 0);
    BvShmConfig seg(key, BvShmConfig::ATTACH_EXISTING);
    ASSERT_EQ(seg.setShmMode(0700), 0);
    {
        brevtest::LogCapture log(D_ALWAYS);
        ASSERT_EQ(BvConfig::readConfiguration(err), 0);
        brev::ShmConfigReader::noteSource();
        EXPECT_FALSE(log.has("shared-memory segment"));
    }
    EXPECT_EQ(std::string(BvConfig::this_cluster->on(nullptr, "SCHEDD_INTERVAL").c_str()), "50");
    BvConfig::setReader(nullptr);
}

// The readers' check of a segment against its files: times, size and inode first, the bytes
// hashed again only while a file's last change is too close to when its hash was taken; a
// file rewritten in place with as many bytes is never taken for the one recorded.
TEST_F(ConfiguratorRun, ASegmentIsCurrentOnlyWhileItsFilesAreAsRecorded) {
    ASSERT_EQ(run({}), 0) << output();
    BvShmConfig seg(brev::generateShmKey(1), BvShmConfig::ATTACH_EXISTING);
    std::string recorded;
    ASSERT_TRUE(seg.readSource(recorded));
    string err;
    std::unique_ptr<BvMasterConfig> master = BvMasterConfig::read(err);
    ASSERT_TRUE(master) << err.c_str();
    EXPECT_TRUE(brev::ShmConfigReader::sourcesUnchanged(recorded, *master, false));

    // The master file's line: file path mtime size inode hash ctime taken.
    size_t end = recorded.find('\n');
    std::istringstream in(recorded.substr(0, end));
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    ASSERT_EQ(f.size(), 8u) << recorded;
    long long ctime = std::stoll(f[6]);
    auto with = [&](size_t field, const std::string& value, long long taken) {
        std::vector<std::string> g = f;
        g[field] = value;
        g[7] = std::to_string(taken);
        std::string line;
        for (const std::string& w : g) line += (line.empty() ? "" : " ") + w;
        return line + recorded.substr(end);
    };
    struct Case {
        const char* what;
        size_t field;
        std::string value;
        long long taken;
        bool current;
    } cases[] = {
        {"a hash taken long after the last change is not needed", 5, "0", ctime + 10000000000LL, true},
        {"a hash taken right at the last change is checked", 5, "0", ctime, false},
        {"another size", 3, "1", ctime + 10000000000LL, false},
        {"another inode", 4, "1", ctime + 10000000000LL, false},
        {"another status-change time", 6, std::to_string(ctime - 1), ctime + 10000000000LL, false},
        {"another modification time", 2, "1.5", ctime + 10000000000LL, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(brev::ShmConfigReader::sourcesUnchanged(with(c.field, c.value, c.taken), *master, false), c.current)
            << c.what;
    // A line of another form (an older segment's) is not current.
    EXPECT_FALSE(brev::ShmConfigReader::sourcesUnchanged(
        "file " + f[1] + " " + f[2] + " " + f[3] + " " + f[4] + " " + f[5] + recorded.substr(end), *master, false));

    // Rewritten in place, as many bytes: not current, however soon after the build.
    std::string text = TestCluster::readFile(f[1]);
    ASSERT_FALSE(text.empty());
    text[text.size() - 1] = text[text.size() - 1] == '\n' ? ' ' : '\n';
    int fd = open(f[1].c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), (ssize_t)text.size());
    close(fd);
    EXPECT_FALSE(brev::ShmConfigReader::sourcesUnchanged(recorded, *master, false));
}

TEST_F(ConfiguratorRun, AKeyHeldByAnotherProgramMovesOnAndIsSavedAsTheLastLine) {
    {
        std::ofstream m(tc.masterFile(), std::ios::app);
        m << "# BrevConfigShmKey = 7 is only a comment\nBrevUserid = brev\n";
    }
    std::string before = TestCluster::readFile(tc.masterFile());
    foreign(brev::generateShmKey(1));
    ASSERT_EQ(run({}), 0) << output();
    key_t second = brev::generateShmKey(2);
    EXPECT_EQ(modeOf(second), 0744);
    EXPECT_EQ(TestCluster::readFile(tc.masterFile()), before + "BrevConfigShmKey = " + std::to_string(second) + "\n");
    // The foreign segment is left as it was.
    EXPECT_EQ(modeOf(brev::generateShmKey(1)), 0600);

    // Every key taken: 254 attempts, then the message and status 8.
    for (int attempt = 1; attempt <= 254; ++attempt)
        if (attempt != 2) foreign(brev::generateShmKey(attempt));
    shmctl(shmget(second, 0, 0), IPC_RMID, nullptr);
    foreign(second);
    EXPECT_EQ(run({}), 8);
    EXPECT_NE(output().find("Reach the max retry count of generate shm key!\n"), std::string::npos);
}

// A master file kept elsewhere and reached through a symbolic link: the key is saved into the
// file the link leads to, and the link stays a link.
TEST_F(ConfiguratorRun, AKeyIsSavedIntoTheFileAMasterFileLinkLeadsTo) {
    const std::string kept = tc.dir() + "/shared.cfg";
    ASSERT_EQ(rename(tc.masterFile().c_str(), kept.c_str()), 0);
    ASSERT_EQ(symlink(kept.c_str(), tc.masterFile().c_str()), 0);
    std::string before = TestCluster::readFile(kept);
    foreign(brev::generateShmKey(1));
    ASSERT_EQ(run({}), 0) << output();
    struct stat st {};
    ASSERT_EQ(lstat(tc.masterFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(TestCluster::readFile(kept), before + "BrevConfigShmKey = " + std::to_string(brev::generateShmKey(2)) + "\n");
}

TEST_F(ConfiguratorRun, DeleteRemovesOnlyThisSystemsSegmentsAndWaitsOnceForAReader) {
    ASSERT_EQ(run({}), 0);
    key_t key = brev::generateShmKey(1);
    int id = foreign(0x12345678);
    // A reader keeps the segment attached through the removal.
    void* p = shmat(shmget(key, 0, 0), nullptr, SHM_RDONLY);
    ASSERT_NE(p, (void*)-1);
    ASSERT_EQ(run({"-d"}), 0);
    shmdt(p);
    char host[257] = {0};
    gethostname(host, 256);
    EXPECT_NE(output().find(std::string("bvctl: 1 Brevane configuration semaphores and 1 Brevane shared memory "
                                        "segments have been removed from ") + host + ".\n"),
              std::string::npos)
        << output();
    EXPECT_EQ(modeOf(key), -1);
    EXPECT_LT(semget(key, 0, 0), 0);
    EXPECT_EQ(modeOf(0x12345678), 0600);
    shmctl(id, IPC_RMID, nullptr);
    // Nothing left: both counts are 0.
    ASSERT_EQ(run({"-d"}), 0);
    EXPECT_NE(output().find("bvctl: 0 Brevane configuration semaphores and 0 Brevane shared memory segments"),
              std::string::npos);
}

TEST_F(ConfiguratorRun, UpdateSignalsThisMachinesMasterNotADecoy) {
    // A decoy whose command line names the master, and a "master" whose program is named so.
    std::string master = tc.dir() + "/Brev_master";
    ASSERT_EQ(runProgram({"/bin/cp", "/bin/sleep", master}), 0);
    pid_t decoy = fork();
    if (decoy == 0) {
        execl("/bin/sleep", "Brev_master", "60", (char*)nullptr);
        _exit(127);
    }
    pid_t m = fork();
    if (m == 0) {
        execl(master.c_str(), master.c_str(), "60", (char*)nullptr);
        _exit(127);
    }
    ASSERT_TRUE(brevtest::waitUntil([&] { return BvConfigToShm::findMaster() == m; }));
    EXPECT_EQ(run({"-u", "reconfig"}), 0);
    EXPECT_EQ(output(), "Sending SIGHUP(reconfig) to Brev_master(" + std::to_string(m) + ")\n");
    int st = 0;
    ASSERT_EQ(waitpid(m, &st, 0), m);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGHUP);
    EXPECT_EQ(waitpid(decoy, &st, WNOHANG), 0);  // the decoy was not signalled
    kill(decoy, SIGKILL);
    waitpid(decoy, &st, 0);
}

// The installation updated while the master runs: its program file is replaced, the running
// master keeps the old one. It is still this machine's master, signalled, and the segments stay.
TEST_F(ConfiguratorRun, UpdateSignalsAMasterWhoseProgramWasReplacedWhileItRuns) {
    std::string master = tc.dir() + "/Brev_master";
    ASSERT_EQ(runProgram({"/bin/cp", "/bin/sleep", master}), 0);
    pid_t m = fork();
    if (m == 0) {
        execl(master.c_str(), master.c_str(), "60", (char*)nullptr);
        _exit(127);
    }
    ASSERT_GT(m, 1);
    ASSERT_TRUE(brevtest::waitUntil([&] { return BvConfigToShm::findMaster() == m; }));
    ASSERT_EQ(runProgram({"/bin/cp", "/bin/sleep", master + ".new"}), 0);
    ASSERT_EQ(rename((master + ".new").c_str(), master.c_str()), 0);
    EXPECT_EQ(run({"-u", "reconfig"}), 0);
    const bool signalled = output() == "Sending SIGHUP(reconfig) to Brev_master(" + std::to_string(m) + ")\n";
    EXPECT_TRUE(signalled) << output();
    if (!signalled) kill(m, SIGKILL);
    int st = 0;
    ASSERT_EQ(waitpid(m, &st, 0), m);
    if (signalled) {
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGHUP);
    }
}

// The configuration kept in the database (loaded with bvrconfig -i): -s registers this machine
// there, and -d removes its registration with its segment.
TEST_F(ConfiguratorRun, WithTheDatabaseRefreshRegistersThisMachineAndDeleteDeregistersIt) {
    const std::string d = tc.dir(), ini = d + "/odbc.ini", dbMaster = d + "/Brev.db.cfg";
    std::ofstream(ini) << "[brevcfgtor]\nDriver = SQLite3\nDatabase = " << d << "/cfg.db\n";
    std::ofstream(d + "/Brev.dsn") << "DSN = brevcfgtor\n";
    std::ofstream(dbMaster) << "BrevUserid = root\nBrevGroupid = root\n";
    const std::map<std::string, std::string> env{{"ODBCINI", ini}, {"BREV_DSN_FILE", d + "/Brev.dsn"}, {"BREV_CFG", dbMaster}};
    ASSERT_TRUE(ranOk(runProgram({std::string(BREV_BIN_DIR) + "/bvrconfig", "-i", "-q", "-f", tc.configFile()},
                                 d + "/init.out", env)))
        << TestCluster::readFile(d + "/init.out");
    auto registered = [&] {
        setenv("ODBCINI", ini.c_str(), 1);
        std::vector<std::string> hosts;
        if (DBLibrary::init("libodbc.so") != 0) return std::vector<std::string>{"<no database library>"};
        DBConnection c("brevcfgtor", nullptr, nullptr);
        brev::ConfigDatabase db(c);
        if (!c.ok() || db.registeredHosts(hosts) != 0) hosts.push_back("<no database: " + c.error() + ">");
        return hosts;
    };
    ASSERT_EQ(registered(), std::vector<std::string>{});
    EXPECT_EQ(run({"-s"}, env), 0) << output();
    EXPECT_EQ(modeOf(brev::generateShmKey(1)), 0744);
    EXPECT_EQ(registered(), std::vector<std::string>{"node1"});
    EXPECT_EQ(run({"-d"}, env), 0) << output();
    EXPECT_EQ(modeOf(brev::generateShmKey(1)), -1);
    EXPECT_EQ(registered(), std::vector<std::string>{});
}

TEST_F(ConfiguratorRun, RawBuffersForTheParentDecodeToTheSameConfiguration) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execl(kProgram.c_str(), kProgram.c_str(), "-r", (char*)nullptr);
        _exit(127);
    }
    close(fds[1]);
    BvStream in(new FileDesc(fds[0]), true);
    in.decode();
    int count = 0;
    ASSERT_TRUE(in.route(count));
    EXPECT_EQ(count, 8);
    ASSERT_TRUE(in.skiprecord());
    brev::RawConfigBuffers bufs;
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(in.route(bufs[i])) << i;
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    brev::RawConfig raw;
    std::string err;
    ASSERT_TRUE(brev::readRawConfigBuffers(bufs, raw, err)) << err;
    string e2;
    BvCluster* c = BvCluster::build(raw, e2);
    ASSERT_NE(c, nullptr) << e2.c_str();
    EXPECT_EQ(std::string(c->on(nullptr, "SCHEDD_INTERVAL").c_str()), "30");
    EXPECT_NE(c->machine("node1"), nullptr);
    c->get_ref("test");
    c->rel_ref("test");
}

// The configuration from a master's configuration service (79): eight buffers build the
// segment; a refusal, a failure or a short set of buffers fails the refresh and leaves no
// complete segment; the removal deregisters the machine there (224). Run in this process, whose
// configuration names the test's credential service.
TEST_F(ConfiguratorRun, AConfigurationServerGivesTheBuffersAndHearsTheDeregistration) {
    string err;
    ASSERT_EQ(BvConfig::readConfiguration(err), 0) << err.c_str();
    MachineQueue::setDefaultSynchronous(true);
    brev::RawConfigBuffers served;
    brev::prepareRawConfigBuffers(*BvConfig::this_cluster, served);
    struct Case {
        int ack, count;
        bool builds;
    } cases[] = {{0, 8, true}, {-1, 0, false}, {-2, 0, false}, {0, 7, false}};
    for (const Case& k : cases) {
        FakePeer server;
        server.on(79, [&](int, BvStream& s) {
            s.skiprecord();
            s.encode();
            int ack = k.ack, count = k.count;
            s.route(ack);
            if (ack == 0) {
                s.route(count);
                for (int i = 0; i < count; ++i) {
                    datum d = served[i];
                    s.route(d);
                }
            }
            s.endofrecord(TRUE);
        });
        server.on(224, [](int, BvStream& s) { s.skiprecord(); });
        std::ofstream(tc.masterFile()) << "BrevConfigServer = 127.0.0.1:" << server.port() << "\nBrevDB = none\n";
        bool built = true;
        try {
            BvConfigToShm(0).read();
        } catch (BvError* e) {
            built = false;
            delete e;
        }
        EXPECT_EQ(built, k.builds) << k.ack << " " << k.count;
        EXPECT_EQ(modeOf(brev::generateShmKey(1)), k.builds ? 0744 : 0700) << k.ack << " " << k.count;
        if (!k.builds) continue;
        // The programs read the served configuration from the segment.
        string why;
        std::unique_ptr<BvMasterConfig> master = BvMasterConfig::read(tc.masterFile(), err);
        ASSERT_TRUE(master) << err.c_str();
        BvCluster* c = brev::ShmConfigReader::fromSegment(*master, why);
        ASSERT_NE(c, nullptr) << why.c_str();
        EXPECT_EQ(std::string(c->on(nullptr, "SCHEDD_INTERVAL").c_str()), "30");
        c->get_ref("test");
        c->rel_ref("test");
        deregisterLocalHost(0);
        EXPECT_TRUE(server.waitFor(224));
        BvConfigToShm(0).deleteShm(0, nullptr, nullptr);
    }
    MachineQueue::setDefaultSynchronous(false);
}

TEST_F(ConfiguratorRun, MachineRecordsMadeWhileItReadsTheConfigurationAreConfiguratorMachines) {
    Machine* (*before)() = Machine::_allocFcn;
    {
        Configurator c;
        c.config();
        auto* m = dynamic_cast<BvCfgMachine*>(Machine::get_machine("localhost"));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->flags, 0);
        EXPECT_TRUE(m->plainStrings.entries.empty());
        EXPECT_TRUE(m->expandableStrings.entries.empty());
    }
    Machine::_allocFcn = before;
}

// A local user who makes the segment and the semaphore set of the first key before the
// configurator runs (open to everyone, with the system's mark) gets neither adopted: the
// configurator removes both and makes its own, which the user can neither write nor lock.
TEST_F(ConfiguratorRun, ASegmentAndSemaphoreSetPlantedByAUserAreReplacedNotAdopted) {
    struct passwd user = planter();
    ASSERT_NE(user.pw_uid, 0u) << "no test user";
    const key_t key = brev::generateShmKey(1);
    ASSERT_EQ(asUser(user, [key] {
                  int id = shmget(key, 1 << 20, IPC_CREAT | IPC_EXCL | 0666);
                  if (id < 0) return 1;
                  void* p = shmat(id, nullptr, 0);
                  if (p == (void*)-1) return 2;
                  memcpy(p, "BREVCFG1", 8);
                  shmdt(p);
                  // Free, so that root's configurator goes on and writes into the segment.
                  int sem = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
                  return sem < 0 || semctl(sem, 0, SETVAL, 1) != 0 ? 3 : 0;
              }),
              0);
    ASSERT_EQ(shmPerm(key).cuid, user.pw_uid);
    ASSERT_EQ(run({}), 0) << output();
    // The key stays the first one: nothing was saved into the master configuration file.
    EXPECT_EQ(TestCluster::readFile(tc.masterFile()).find("BrevConfigShmKey"), std::string::npos);
    struct ipc_perm perm = shmPerm(key);
    EXPECT_EQ(perm.cuid, 0u);
    EXPECT_EQ(perm.uid, 0u);
    EXPECT_EQ(perm.mode & 0777, 0744);
    struct semid_ds sd {};
    union {
        int val;
        struct semid_ds* buf;
    } arg;
    arg.buf = &sd;
    ASSERT_EQ(semctl(semget(key, 0, 0), 0, IPC_STAT, arg), 0);
    EXPECT_EQ(sd.sem_perm.cuid, 0u);
    // The user may read the configuration but neither change it, nor its mode, nor take the lock.
    EXPECT_EQ(asUser(user, [key] {
                  int id = shmget(key, 0, 0);
                  if (id < 0) return 1;
                  if (shmat(id, nullptr, 0) != (void*)-1) return 2;
                  void* p = shmat(id, nullptr, SHM_RDONLY);
                  if (p == (void*)-1) return 3;
                  shmdt(p);
                  struct shmid_ds ds {};
                  if (shmctl(id, IPC_STAT, &ds) != 0) return 4;
                  ds.shm_perm.mode = 0666;
                  if (shmctl(id, IPC_SET, &ds) == 0) return 5;
                  struct sembuf op = {0, -1, IPC_NOWAIT};
                  return semop(semget(key, 0, 0), &op, 1) == 0 ? 6 : 0;
              }),
              0);
    string err, why;
    std::unique_ptr<BvMasterConfig> master = BvMasterConfig::read(tc.masterFile(), err);
    ASSERT_TRUE(master) << err.c_str();
    BvCluster* c = brev::ShmConfigReader::fromSegment(*master, why);
    ASSERT_NE(c, nullptr) << why.c_str();
    EXPECT_EQ(std::string(c->on(nullptr, "SCHEDD_INTERVAL").c_str()), "30");
    c->get_ref("test");
    c->rel_ref("test");
}

// A complete configuration in a segment that a user made, or that a user owns, is not read: the
// readers take the files.
TEST_F(ConfiguratorRun, ReadersRefuseASegmentThatRootDidNotMakeOrDoesNotOwn) {
    struct passwd user = planter();
    ASSERT_NE(user.pw_uid, 0u) << "no test user";
    const key_t key = brev::generateShmKey(1);
    ASSERT_EQ(run({}), 0) << output();
    std::string source;
    std::vector<BvShmConfig::Buffer> bufs;
    {
        BvShmConfig seg(key, BvShmConfig::ATTACH_EXISTING);
        ASSERT_TRUE(seg.readAll(source, bufs));
    }
    string err;
    std::unique_ptr<BvMasterConfig> master = BvMasterConfig::read(tc.masterFile(), err);
    ASSERT_TRUE(master) << err.c_str();
    struct Case {
        const char* what;
        bool userMade, userOwned, read;
    } cases[] = {{"made by the user, given to root", true, false, false},
                 {"made by root, given to the user", false, true, false},
                 {"made and owned by root", false, false, true}};
    for (const Case& k : cases) {
        shmctl(shmget(key, 0, 0), IPC_RMID, nullptr);
        int id = -1;
        if (k.userMade) {
            ASSERT_EQ(asUser(user, [key] { return shmget(key, 1 << 20, IPC_CREAT | IPC_EXCL | 0600) < 0 ? 1 : 0; }), 0);
            id = shmget(key, 0, 0);
        } else {
            id = shmget(key, 1 << 20, IPC_CREAT | IPC_EXCL | 0700);
        }
        ASSERT_GE(id, 0) << k.what;
        {
            // The configuration as the configurator wrote it, complete (mode 0744).
            BvShmConfig seg(key, BvShmConfig::ATTACH_EXISTING);
            seg.updateConfigSourceData(source);
            for (const auto& b : bufs) seg.writeBuffer(datum{const_cast<char*>(b.bytes.data()), (int)b.bytes.size()}, b.type);
            seg.commit();
        }
        struct shmid_ds ds {};
        ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
        ds.shm_perm.uid = k.userOwned ? user.pw_uid : 0;
        ASSERT_EQ(shmctl(id, IPC_SET, &ds), 0);
        ASSERT_EQ(modeOf(key), 0744) << k.what;
        string why;
        BvCluster* c = brev::ShmConfigReader::fromSegment(*master, why);
        EXPECT_EQ(c != nullptr, k.read) << k.what << ": " << why.c_str();
        if (c) {
            c->get_ref("test");
            c->rel_ref("test");
        }
    }
}
