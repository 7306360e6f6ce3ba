// The real master's own log dump, its protocol resets and its file-system monitors: the
// monitored spool and execute directories lie on a small file system of the test's own mount
// namespace, which the test fills and empties.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "MasterHarness.h"
#include "tests/support/Skip.h"
#include "tests/support/SmallFileSystem.h"
#include "wire/BvStream.h"
#include "wire/ManagerMessages.h"
#include "wire/ProtocolReset.h"
#include "wire/Transactions.h"

using mastertest::MasterHarness;
using mastertest::contains;

namespace {



std::string allMail(MasterHarness& h) {
    std::string all;
    for (const std::string& m : h.mails()) all += m + "\n====\n";
    return all;
}

// The daemons' ports chosen before the master starts; fakes bind them once it runs, after its
// check that no daemon holds them.
struct LatePeers {
    int cmPort = brevtest::freePort(), scheddPort = brevtest::freePort(), startdPort = brevtest::freePort();
    std::unique_ptr<brevtest::FakePeer> cm, schedd, startd;
    void configure(MasterHarness& h) {
        h.cluster().set("NEGOTIATOR_STREAM_PORT", std::to_string(cmPort));
        h.cluster().set("SCHEDD_STREAM_PORT", std::to_string(scheddPort));
        h.cluster().set("STARTD_STREAM_PORT", std::to_string(startdPort));
    }
    void bind() {
        cm = std::make_unique<brevtest::FakePeer>("127.0.0.1", cmPort);
        schedd = std::make_unique<brevtest::FakePeer>("127.0.0.1", scheddPort);
        startd = std::make_unique<brevtest::FakePeer>("127.0.0.1", startdPort);
        // The central manager is active here: its master asks it for the active schedulers at
        // once and every few seconds after, on the queue the dump goes on. A central manager
        // that did not answer would hold the dump back for the queue's whole read time-out.
        cm->on(transNumber(Trans::GetActiveSchedds), [](int, BvStream& s) {
            s.encode();
            brev::wire::ActiveScheddList{}.encode(s);
            s.endofrecord(TRUE);
        });
    }
};

bool daemonsStarted(MasterHarness& h) {
    return h.lastPid("negotiator") && h.lastPid("schedd") && h.lastPid("startd") && h.lastPid("resmgr");
}

TEST(MasterDumplogs, TheOwnBufferIsDumpedAndTheOrderStillGoesOn) {
    NEED_ROOT();
    for (int buffer : {0, 50}) {
        MasterHarness h;
        LatePeers peers;
        peers.configure(h);
        h.cluster().set("MASTER_LOG_BUFFER", std::to_string(buffer));
        h.write();
        ASSERT_TRUE(h.start({"-f"}));
        ASSERT_TRUE(MasterHarness::waitUntil([&] { return daemonsStarted(h); })) << h.masterLog();
        peers.bind();
        // Each fake holds its daemon's port (a port it could not take would look like a
        // daemon that is not there).
        ASSERT_EQ(peers.cm->port(), peers.cmPort);
        ASSERT_EQ(peers.schedd->port(), peers.scheddPort);
        int reply = -1;
        ASSERT_TRUE(mastertest::sendControl(h.streamPort(), 19, "root", reply));
        EXPECT_EQ(reply, 0);
        EXPECT_TRUE(peers.cm->waitFor(transNumber(Trans::Dumplogs))) << h.masterLog();
        EXPECT_TRUE(peers.schedd->waitFor(transNumber(Trans::Dumplogs)));
        if (buffer == 0) {
            EXPECT_TRUE(contains(h.masterLog(), "void Master::sendDumplogsCommand(): The logging buffer is disabled."))
                << h.masterLog();
        } else {
            EXPECT_TRUE(contains(h.masterLog(), "buffered log messages follow ===")) << h.masterLog();
            EXPECT_FALSE(contains(h.masterLog(), "The logging buffer is"));
        }
    }
}

TEST(MasterProtocolReset, APeersResetGoesToEachLocalDaemonOnce) {
    NEED_ROOT();
    MasterHarness h;
    brevtest::FakePeer startd;
    h.cluster().set("STARTD_STREAM_PORT", std::to_string(startd.port()));
    // Only the execution daemon runs here.
    h.cluster().set("CENTRAL_MANAGER_LIST", "node2");
    h.cluster().set("RESOURCE_MGR_LIST", "node2");
    h.cluster().machine("node1", "127.0.0.1", {"SCHEDD_RUNS_HERE = false"});
    h.cluster().machine("node2", "127.0.0.2");
    h.write();
    ASSERT_TRUE(h.start({"-f", "-n"}));
    ASSERT_TRUE(MasterHarness::waitUntil([&] { return contains(h.masterLog(), "fake_startd.sh\" because the -n option"); }))
        << h.masterLog();
    auto reset = [](const char* host) {
        return [host](BvStream& s) {
            brev::wire::ProtocolReset r;
            r.host = host;
            r.version = 150;
            return r.encode(s) != 0;
        };
    };
    // From a machine outside the cluster nothing is passed on.
    brevtest::sendTransactionFrom("127.0.0.9", h.streamPort(), BV_MASTER, BV_MASTER,
                                  transNumber(Trans::ProtocolReset), reset("node2"));
    ASSERT_TRUE(brevtest::sendTransactionFrom("127.0.0.2", h.streamPort(), BV_MASTER, BV_MASTER,
                                              transNumber(Trans::ProtocolReset), reset("node2")));
    ASSERT_TRUE(startd.waitFor(transNumber(Trans::ProtocolReset))) << h.masterLog();
    // A reset naming no machine of the configuration is not passed on either.
    brevtest::sendTransactionFrom("127.0.0.2", h.streamPort(), BV_MASTER, BV_MASTER,
                                  transNumber(Trans::ProtocolReset), reset("elsewhere"));
    ASSERT_TRUE(MasterHarness::waitUntil(
        [&] { return contains(h.masterLog(), "Protocol reset for \"elsewhere\" (version 150) ignored"); }))
        << h.masterLog();
    ASSERT_TRUE(brevtest::sendTransactionFrom("127.0.0.2", h.streamPort(), BV_MASTER, BV_MASTER,
                                              transNumber(Trans::ProtocolReset), reset("node2")));
    ASSERT_TRUE(startd.waitFor(transNumber(Trans::ProtocolReset), 2));
    EXPECT_EQ(startd.received(), (std::vector<int>{36, 36})) << h.masterLog();
}

// Writes `bytes` into a file (the file system's space goes down by that much).
void fill(const std::string& path, long long bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    std::string block(65536, 'x');
    for (long long n = 0; n < bytes; n += (long long)block.size()) f.write(block.data(), (std::streamsize)block.size());
}

TEST(MasterFsMonitor, ASmallFileSystemSuspendsResumesAndTerminates) {
    NEED_ROOT();
    // The test's own mount namespace: the small file system is seen by this process and the
    // master it starts, by nobody else.
    if (!brevtest::ownMountNamespace()) BREV_SKIP_UNLESS_CI("cannot make a mount namespace");
    MasterHarness h;
    std::string small = h.dir() + "/small";
    brevtest::SmallFileSystem fs(small, "size=8m,nr_inodes=4000");
    ASSERT_EQ(fs.error(), 0) << strerror(fs.error());
    for (const char* d : {"spool", "execute"}) mkdir((small + "/" + d).c_str(), 0755);
    LatePeers peers;
    peers.configure(h);
    h.cluster().set("SPOOL", small + "/spool");
    h.cluster().set("EXECUTE", small + "/execute");
    h.cluster().set("FS_INTERVAL", "1");
    h.cluster().set("FS_NOTIFY", "5M 6M");
    h.cluster().set("FS_SUSPEND", "4M 5M");
    h.cluster().set("FS_TERMINATE", "1M 2M");
    h.cluster().set("INODE_NOTIFY", "10 20");
    h.cluster().set("INODE_SUSPEND", "5 10");
    h.cluster().set("INODE_TERMINATE", "1 2");
    h.write();
    ASSERT_TRUE(h.start({"-f"}));
    ASSERT_TRUE(MasterHarness::waitUntil([&] { return daemonsStarted(h); })) << h.masterLog();
    peers.bind();
    EXPECT_TRUE(h.mails().empty()) << allMail(h);

    // Below the suspend mark: mail, and the drains of both daemons.
    fill(small + "/spool/ballast", 9LL << 19);  // 4.5 MB of 8
    kill(h.master().pid(), SIGHUP);
    ASSERT_TRUE(MasterHarness::waitUntil([&] {
        std::string m = allMail(h);
        return contains(m, "Brevane suspended") && contains(m, "File System Size Low");
    })) << h.masterLog();
    std::string mail = allMail(h);
    EXPECT_TRUE(contains(mail, "File System Size Low")) << mail;
    EXPECT_TRUE(contains(mail, "\nSchedd is being drained")) << mail;
    EXPECT_TRUE(contains(mail, "\nStartd is being drained")) << mail;
    EXPECT_TRUE(contains(mail, "Directory(ies) =" + small + "/spool, " + small + "/execute")) << mail;
    EXPECT_TRUE(peers.schedd->waitFor(transNumber(Trans::DrainSchedd))) << h.masterLog();
    EXPECT_TRUE(peers.cm->waitFor(transNumber(Trans::DrainSchedd))) << h.masterLog();

    // Space back, then a reconfiguration: the suspend in force is carried over and undone.
    unlink((small + "/spool/ballast").c_str());
    kill(h.master().pid(), SIGHUP);
    ASSERT_TRUE(MasterHarness::waitUntil([&] { return contains(allMail(h), "Brevane resumed"); })) << h.masterLog();
    EXPECT_TRUE(peers.schedd->waitFor(transNumber(Trans::ResumeSchedd))) << h.masterLog();
    EXPECT_TRUE(peers.cm->waitFor(transNumber(Trans::ResumeSchedd))) << h.masterLog();
    EXPECT_EQ(peers.schedd->count(transNumber(Trans::DrainSchedd)), 1);
    EXPECT_EQ(peers.cm->count(transNumber(Trans::DrainSchedd)), 1);

    // Below the terminate mark: mail, the daemons stop and the master exits 0.
    fill(small + "/execute/ballast", 15LL << 19);  // 7.5 MB of 8
    kill(h.master().pid(), SIGHUP);
    int st = h.master().waitExit(60);
    ASSERT_TRUE(WIFEXITED(st)) << st << h.masterLog();
    EXPECT_EQ(WEXITSTATUS(st), 0);
    mail = allMail(h);
    EXPECT_TRUE(contains(mail, "Brevane terminated")) << mail;
    EXPECT_TRUE(contains(mail, "Brevane is being terminated because Filesystem ID = ")) << mail;
}

// A file system already short of space and of inodes at the start: both terminate marks are
// crossed in the first pass, and each says so in its own whole mail before the master ends.
TEST(MasterFsMonitor, TwoTerminateMarksCrossedInOnePassEachMailBeforeTheMasterEnds) {
    NEED_ROOT();
    if (!brevtest::ownMountNamespace()) BREV_SKIP_UNLESS_CI("cannot make a mount namespace");
    MasterHarness h;
    std::string small = h.dir() + "/small";
    brevtest::SmallFileSystem fs(small, "size=8m,nr_inodes=4000");
    ASSERT_EQ(fs.error(), 0) << strerror(fs.error());
    for (const char* d : {"log", "spool", "execute"}) mkdir((small + "/" + d).c_str(), 0755);
    // Every monitored directory lies on the small file system: one monitor of each kind.
    h.cluster().set("LOG", small + "/log");
    h.cluster().set("SPOOL", small + "/spool");
    h.cluster().set("EXECUTE", small + "/execute");
    h.cluster().set("FS_INTERVAL", "1");
    h.cluster().set("FS_NOTIFY", "1K 2K");
    h.cluster().set("FS_SUSPEND", "1K 2K");
    h.cluster().set("FS_TERMINATE", "100M 200M");
    h.cluster().set("INODE_NOTIFY", "1 2");
    h.cluster().set("INODE_SUSPEND", "1 2");
    h.cluster().set("INODE_TERMINATE", "100000 200000");
    // A mail program that is slow to read its message: a master that ended while it mailed
    // would leave it an empty message.
    {
        std::ofstream slow(h.dir() + "/slowmail.sh");
        slow << "#!/bin/sh\nsleep 0.3\nexec " << h.dir() << "/mail.sh \"$@\"\n";
    }
    chmod((h.dir() + "/slowmail.sh").c_str(), 0755);
    h.cluster().set("MAIL", h.dir() + "/slowmail.sh");
    h.write();
    ASSERT_TRUE(h.start({"-f"}));
    int st = h.master().waitExit(60);
    ASSERT_TRUE(WIFEXITED(st)) << st << h.masterLog();
    EXPECT_EQ(WEXITSTATUS(st), 0) << h.masterLog();
    // A mail program still running after the master (there should be none) gets its time.
    MasterHarness::waitUntil([&] { return h.mails().size() >= 2; }, 10);
    std::vector<std::string> mails = h.mails();
    ASSERT_EQ(mails.size(), 2u) << allMail(h);
    for (const std::string& m : mails) {
        EXPECT_TRUE(contains(m, "Subject: Brevane terminated\n")) << m;
        EXPECT_TRUE(contains(m, "Brevane is being terminated because Filesystem ID = ")) << m;
    }
    std::string all = allMail(h);
    EXPECT_TRUE(contains(all, "File System Size has fallen below the specified lower Terminate threshhold")) << all;
    EXPECT_TRUE(contains(all, "Available Inodes has fallen below the specified lower Terminate threshhold")) << all;
    EXPECT_TRUE(h.starts("schedd").empty());
}

}  // namespace
