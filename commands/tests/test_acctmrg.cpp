// The history merge against a fake scheduler daemon: the acknowledgement that empties the
// daemon's file follows the bytes into the global file, a file without room is not
// acknowledged, and a second merge in the same minute adds to the global file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "QueryRun.h"
#include "commands/AcctMrgCommand.h"
#include "config/BvConfig.h"
#include "tests/support/FakeHistory.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/ScheddAdminMessages.h"

namespace {

unsigned long long noRoom(const char*) { return 10; }

// Bytes a process has written to files so far (its /proc io counter), -1 when unknown.
long long bytesWritten(pid_t p) {
    std::ifstream in("/proc/" + std::to_string(p) + "/io");
    for (std::string key; in >> key;) {
        long long v = 0;
        in >> v;
        if (key == "wchar:") return v;
    }
    return -1;
}

// The configuration of this machine, run as the administrator root, with the scheduler daemon
// of machine h1 (127.0.0.2) on `port`; read in.
void configureWithDaemon(brevtest::TestCluster& cluster, int port) {
    cluster.set("BREV_ADMIN", "root");
    cluster.machine("here", "127.0.0.1");
    cluster.machine("h1", "127.0.0.2", {"SCHEDD_STREAM_PORT = " + std::to_string(port)});
    cluster.write();
    for (auto& [k, v] : cluster.env("here")) setenv(k.c_str(), v.c_str(), 1);
    string why;
    ASSERT_EQ(BvConfig::readConfiguration(why), 0) << why.c_str();
}

}  // namespace

TEST(AcctMrg, TheGlobalFileIsAppendedToAndOnlySyncedBytesAreAcknowledged) {
    brevtest::TestCluster cluster;
    const std::string d = cluster.dir();
    std::ofstream(d + "/h1.history") << std::string(5000, 'r');
    brevtest::FakeHistory daemon(d + "/h1.history");
    ASSERT_NO_FATAL_FAILURE(configureWithDaemon(cluster, daemon.peer.port()));

    AcctMrgCommand cmd("bvracctmrg", 0);
    cmd.outputDir = d;
    cmd.buildFileName();
    EXPECT_EQ(cmd.outputFile.str().rfind(d + "/globalhist.", 0), 0u) << cmd.outputFile.c_str();
    EXPECT_EQ(cmd.outputFile.length(), (int)(d + "/globalhist.").size() + 12);
    std::ofstream(cmd.outputFile.str()) << "earlier run\n";

    ASSERT_EQ(cmd.sendTransaction(1, string("h1")), AcctMrgCommand::DONE);
    EXPECT_EQ(cmd.bytes, 5000);
    EXPECT_TRUE(daemon.peer.waitFor(49, 1));
    EXPECT_EQ(daemon.lastAck, 1);

    // No room: nothing is added and the daemon keeps its file.
    AcctMrgCommand::freeSpace = &noRoom;
    EXPECT_EQ(cmd.sendTransaction(1, string("h1")), AcctMrgCommand::NO_SPACE);
    AcctMrgCommand::freeSpace = nullptr;
    EXPECT_TRUE(daemon.peer.waitFor(49, 2));
    EXPECT_EQ(daemon.lastAck, -1);
    EXPECT_EQ(brevtest::TestCluster::readFile(cmd.outputFile.str()), "earlier run\n" + std::string(5000, 'r'));

    // The same minute's name again: the records are added after the others.
    AcctMrgCommand again("bvracctmrg", 0);
    again.outputDir = d;
    again.outputFile = cmd.outputFile;
    ASSERT_EQ(again.sendTransaction(1, string("h1")), AcctMrgCommand::DONE);
    EXPECT_EQ(brevtest::TestCluster::readFile(cmd.outputFile.str()), "earlier run\n" + std::string(10000, 'r'));

    AcctMrgCommand reservations("bvracctmrg", 1);
    reservations.outputDir = d;
    reservations.buildFileName();
    EXPECT_EQ(reservations.outputFile.str().rfind(d + "/reservation_globalhist.", 0), 0u);
}

TEST(AcctMrg, CommandLinesAndTheirAnswersToTheByte) {
    const std::string usage = "bvracctmrg: Usage: bvracctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n";
    const std::string version = "bvracctmrg       4.1.0.7  brev-0  2010/07/31  RHEL  5.0  203\n";
    // A command line that passes the options goes on to the configuration, absent here.
    const std::string noConfig = "bvracctmrg: 2512-023 Could not obtain configuration data.\n";
    const std::vector<querytest::Line> lines = {
        {{}, 1, noConfig, ""},
        {{"-R"}, 1, noConfig, ""},
        {{"-h", "a", "b", "-d", "/tmp"}, 1, noConfig, ""},
        {{"-ha", "-R", "-d/tmp"}, 1, noConfig, ""},
        {{"-v"}, 0, version, ""},
        {{"-R", "-v", "-x"}, 0, version, ""},
        {{"-?"}, 0, usage, ""},
        {{"-x", "-?x"}, 0, usage, ""},
        {{"-h"}, 1, usage, ""},
        {{"-d"}, 1, usage, ""},
        {{"-x"}, 1, usage, ""},
        {{"stray"}, 1, usage, ""},
        {{"-R", "stray"}, 1, usage, ""},
        {{"-h", "a", "", "b"}, 1, usage, ""},
        {{"-h", "h\xc3\xa9"}, 1,
         "bvracctmrg: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
         "Exiting.\n",
         ""},
    };
    querytest::expectLines("bvracctmrg", {{"BREV_CFG", "/nonexistent/Brev.cfg"}}, lines);
    querytest::Run h = querytest::runCommand("bvracctmrg", {"-H"}, {{"BREV_CFG", "/nonexistent/Brev.cfg"}});
    EXPECT_EQ(h.exitCode, 0);
    EXPECT_EQ(h.out.rfind("bvracctmrg: Usage: bvracctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>]\n\nOptions:", 0), 0u);
}

// A merge that is killed in the middle of a transfer adds nothing to the global file: the
// daemon, unacknowledged, keeps its file and sends it whole to the next merge, which then adds
// it once.
TEST(AcctMrg, AMergeKilledMidTransferLeavesTheGlobalFileAsItWas) {
    namespace bw = brev::wire;
    brevtest::TestCluster cluster;
    const std::string d = cluster.dir();
    const unsigned block = 64 * 1024, blocks = 8;
    std::atomic<bool> halfSent{false}, release{false};
    brevtest::FakePeer daemon("127.0.0.2");
    std::atomic<int> served{0};
    daemon.on(49, [&](int, BvStream& s) {
        brevtest::FakeHistory::announceFile(s);
        std::string bytes(block, 'r');
        unsigned long long size = (unsigned long long)block * blocks;
        s.route(size);
        // The first connection stops half way until the test has killed the merge.
        bool stall = served++ == 0;
        for (unsigned i = 0; i < blocks; ++i) {
            if (stall && i == blocks / 2) {
                halfSent = true;
                brevtest::waitUntil([&] { return release.load(); }, std::chrono::seconds(60));
                return;
            }
            datum dt = {bytes.data(), (int)block};
            s.route(dt);
        }
        s.endofrecord(TRUE);
        s.decode();
        bw::HistoryAck ack{-1};
        ack.decode(s);
    });
    ASSERT_NO_FATAL_FAILURE(configureWithDaemon(cluster, daemon.port()));

    AcctMrgCommand cmd("bvracctmrg", 0);
    cmd.outputDir = d;
    cmd.buildFileName();
    const std::string global = cmd.outputFile.str();
    std::ofstream(global) << "earlier run\n";
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) _exit(cmd.sendTransaction(1, string("h1")) == AcctMrgCommand::DONE ? 0 : 1);
    ASSERT_GT(child, 1);
    // Killed once it has stored most of what the daemon sent.
    bool midway = brevtest::waitUntil(
        [&] { return halfSent.load() && bytesWritten(child) >= (long long)block * (blocks / 2 - 1); });
    kill(child, SIGKILL);
    int st = 0;
    waitpid(child, &st, 0);
    release = true;
    ASSERT_TRUE(midway);
    // (Sizes compared first: a failure does not print the bytes.)
    std::string after = brevtest::TestCluster::readFile(global);
    EXPECT_EQ(after.size(), 12u);
    EXPECT_EQ(after.substr(0, 12), "earlier run\n");

    ASSERT_EQ(cmd.sendTransaction(1, string("h1")), AcctMrgCommand::DONE);
    after = brevtest::TestCluster::readFile(global);
    EXPECT_EQ(after.size(), 12u + block * blocks);
    EXPECT_TRUE(after == "earlier run\n" + std::string(block * blocks, 'r'));
    // Nothing of the killed run's transfer is left beside the global file.
    std::ostringstream names;
    if (DIR* dir = opendir(d.c_str())) {
        while (struct dirent* e = readdir(dir))
            if (std::string(e->d_name).rfind(".bvracctmrg", 0) == 0) names << e->d_name << " ";
        closedir(dir);
    }
    EXPECT_EQ(names.str(), "");
}
