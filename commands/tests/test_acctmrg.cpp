// The history merge against a fake scheduler daemon: the acknowledgement that empties the
// daemon's file follows the bytes into the global file, a file without room is not
// acknowledged, and a second merge in the same minute adds to the global file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "commands/AcctMrgCommand.h"
#include "config/BvConfig.h"
#include "tests/support/FakeHistory.h"

namespace {

unsigned long long noRoom(const char*) { return 10; }

}  // namespace

TEST(AcctMrg, TheGlobalFileIsAppendedToAndOnlySyncedBytesAreAcknowledged) {
    brevtest::TestCluster cluster;
    const std::string d = cluster.dir();
    std::ofstream(d + "/h1.history") << std::string(5000, 'r');
    brevtest::FakeHistory daemon(d + "/h1.history");
    cluster.set("BREV_ADMIN", "root");
    cluster.machine("here", "127.0.0.1");
    cluster.machine("h1", "127.0.0.2", {"SCHEDD_STREAM_PORT = " + std::to_string(daemon.peer.port())});
    cluster.write();
    for (auto& [k, v] : cluster.env("here")) setenv(k.c_str(), v.c_str(), 1);
    string why;
    ASSERT_EQ(BvConfig::readConfiguration(why), 0) << why.c_str();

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
