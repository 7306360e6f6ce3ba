// The adapter heartbeats of a real execution daemon with a real region manager: the daemon's
// adapter list (120) is answered by the heartbeat map (190); the daemon's heartbeats bring its
// adapter up, which the region manager reports (206) to the central and resource managers; a
// map with the interval 0 stops the heartbeats, and the adapter goes down again.
#include "startd/tests/StartdRig.h"
#include "model/BvAdapterHeartbeat.h"
#include "wire/ManagerMessages.h"

using namespace startdrig;

namespace {

// A manager that answers each 206 and counts them.
struct Manager {
    // The count is raised in the handler while the test body polls it, so it is atomic.
    FakeDaemon peer;
    std::atomic<int> reports{0};
    // The handler keeps this pointer, so a Manager has to stay where it was built; HeartbeatRig
    // therefore initialises its two in place.
    explicit Manager(const char* address) : peer(address) {
        peer.on(206, [this](BvStream& s) {
            brev::wire::HeartbeatStatusReport r;
            if (r.decode(s))
                r.read([](const string&, BvStream& in) {
                    // The machine is decoded only to take it off the stream. It is held by a
                    // reference while it is routed and given up afterwards, and the result of
                    // route goes back to read so that a failure is seen there.
                    BvMachine* m = new BvMachine();
                    m->get_ref("test");
                    int ok = in.route(*static_cast<Element*>(m));
                    m->rel_ref("test");
                    return ok;
                });
            // The stream is turned round for the acknowledgement even when decode failed, so a
            // sender gets its 1 in either case.
            s.encode();
            int ack = 1;
            s.route(ack);
            s.endofrecord(TRUE);
            // Counted only after the reply is written, and for each 206 received, whether or not
            // it decoded.
            ++reports;
        });
    }
};

// Members are destroyed in reverse order: the two daemons go first, then the managers they report
// to, and the cluster with its directory last. Keep the daemons at the end when adding members.
struct HeartbeatRig {
    brevtest::TestCluster tc;
    Manager cm{"127.0.0.3"}, rm{"127.0.0.5"};
    // The ports are chosen by these initialisers, so they are known when the constructor body
    // writes them into the configuration.
    int startdPort = brevtest::freePort(), regmgrPort = brevtest::freePort();
    brevtest::Daemon startd, regmgr;
    std::string startdLog() { return brevtest::TestCluster::readFile(tc.dir() + "/StartLog"); }
    std::string regmgrLog() { return brevtest::TestCluster::readFile(tc.dir() + "/RegLog"); }

    HeartbeatRig() {
        // mkdir makes one level at a time, so /root has to come before /root/proc.
        for (const char* d : {"/exec", "/comm", "/root", "/root/proc"}) mkdir((tc.dir() + d).c_str(), 0755);
        std::ofstream(tc.dir() + "/root/proc/meminfo") << "MemTotal: 2097152 kB\nMemFree: 1048576 kB\n";
        std::ofstream(tc.dir() + "/root/proc/loadavg") << "0.10 0.20 0.30 1/1 1\n";
        // This mailer reads its input and throws it away, so no mail leaves the test; it needs the
        // execute bit set below.
        std::ofstream(tc.dir() + "/mail.sh") << "#!/bin/sh\ncat > /dev/null\n";
        chmod((tc.dir() + "/mail.sh").c_str(), 0755);
        tc.set("CENTRAL_MANAGER_LIST", "cm1");
        tc.set("RESOURCE_MGR_LIST", "rm1");
        tc.set("RELEASEDIR", tc.dir());
        tc.set("BREV_ADMIN", "root");
        tc.set("MAIL", tc.dir() + "/mail.sh");
        tc.set("LOG", tc.dir());
        tc.set("SPOOL", tc.dir());
        tc.set("EXECUTE", tc.dir() + "/exec");
        tc.set("COMM", tc.dir() + "/comm");
        tc.set("STARTD_LOG", tc.dir() + "/StartLog");
        tc.set("STARTD_DEBUG", "D_ALL");
        tc.set("REGION_MGR_LOG", tc.dir() + "/RegLog");
        tc.set("REGM_DEBUG", "D_ALWAYS D_FULLDEBUG D_JOB D_TRANSACTION");
        tc.set("STARTER", selfExe());
        tc.set("POLLING_FREQUENCY", "1");
        tc.set("ADAPTER_HEARTBEAT_PORT", std::to_string(brevtest::freePort()));
        // A one-second interval with two retries lets a silent adapter be noticed well within the
        // 30 seconds the tests wait.
        tc.set("ADAPTER_HEARTBEAT_INTERVAL", "1");
        tc.set("ADAPTER_HEARTBEAT_RETRIES", "2");
        // The address is the one in the hbA stanza below, and the adapter is tied to the machine
        // by the name in ADAPTER_STANZAS; the two have to be changed together.
        tc.machine("A", "127.0.0.11",
                   {"REGION = r1", "PRESTARTED_STARTERS = 0", "STARTD_STREAM_PORT = " + std::to_string(startdPort),
                    "STARTD_DGRAM_PORT = " + std::to_string(brevtest::freePort()), "ADAPTER_STANZAS = hbA"});
        tc.machine("rg1", "127.0.0.20",
                   {"REGION = r1", "REGION_MGR_STREAM_PORT = " + std::to_string(regmgrPort), "ADAPTER_STANZAS = hbR"});
        // The managers are already listening as members of the rig, so their real ports go into
        // the stanzas, and the addresses are those passed to cm and rm.
        tc.machine("cm1", "127.0.0.3", {"NEGOTIATOR_STREAM_PORT = " + std::to_string(cm.peer.port())});
        tc.machine("rm1", "127.0.0.5", {"RESOURCE_MGR_STREAM_PORT = " + std::to_string(rm.peer.port())});
        tc.appendText("\n[region r1]\nREGION_MGR_LIST = rg1\n"
                      "\n[adapter hbA]\nINTERFACE_NAME = lo\nINTERFACE_ADDRESS = 127.0.0.11\nINTERFACE_NETMASK = 255.0.0.0\n"
                      "\n[adapter hbR]\nINTERFACE_NAME = lo\nINTERFACE_ADDRESS = 127.0.0.20\nINTERFACE_NETMASK = 255.0.0.0\n");
        tc.write();
        // The test process needs the configuration as well, and the variable has to name the
        // master file before readConfiguration looks for it.
        setenv("BREV_CFG", tc.masterFile().c_str(), 1);
        string err;
        BvConfig::readConfiguration(err);
    }
    bool start() {
        // The region manager goes first and must have logged its start before the execution daemon
        // is launched, so the daemon finds it running when it sends its adapter list. Any failed
        // step returns false.
        if (!regmgr.start("Brev_region_mgr", {"-f"}, tc.env("rg1"), tc.dir() + "/regmgr.out")) return false;
        if (!waitUntil([&] { return has(regmgrLog(), "STARTING UP"); }, std::chrono::seconds(30))) return false;
        auto env = tc.env("A");
        // Only the execution daemon gets the prefix, which points it at the meminfo and loadavg
        // written by the constructor.
        env["BREV_ROOT_PREFIX"] = tc.dir() + "/root";
        return startd.start("Brev_startd", {"-f", "-c", tc.dir() + "/comm"}, env, tc.dir() + "/startd.out");
    }
    // A heartbeat map as the region manager sends it.
    bool map(int interval) {
        // This message lives on the stack, and the reference taken on it is not released here,
        // unlike that of the heap-allocated machine in Manager.
        BvAdapterHeartbeat m;
        m.get_ref("test");
        m.interval = interval;
        m.port = 9;
        // Starting at -1 keeps a missing reply apart from the accepting 0: the function returns
        // true only if the daemon really answered 0.
        int ack = -1;
        int fd = -1;
        waitUntil([&] { return (fd = brevtest::connectFrom("127.0.0.20", startdPort)) >= 0; }, std::chrono::seconds(10));
        return fd >= 0 &&
               brevtest::exchangeOn(new FileDesc(fd), BV_REGION_MGR, BV_STARTD, 190,
                                    [&](BvStream& s) { return m.routeFastPath(s) && s.endofrecord(TRUE); },
                                    brevtest::skippingRest([&](BvStream& s) { return s.route(ack) != 0; }), 300) &&
               ack == 0;
    }
};

}  // namespace

TEST(AdapterHeartbeats, TheRegionManagersMapStartsHeartbeatsThatBringTheAdapterUpAndZeroStopsThem) {
    HeartbeatRig r;
    ASSERT_TRUE(r.start());
    // This log line shows that the daemon received a map from the real region manager; no map has
    // been sent by the test itself yet.
    ASSERT_TRUE(waitUntil([&] { return has(r.startdLog(), "HB: Decoded AdapterHeartbeatInboundTransaction"); },
                          std::chrono::seconds(30)))
        << r.startdLog();
    // The timer is set after the map's acknowledgement has gone.
    EXPECT_TRUE(waitUntil([&] { return has(r.startdLog(), "HB: Starting heartbeat timer with interval 1"); },
                          std::chrono::seconds(30)));
    // The heartbeats from 127.0.0.11 bring A's adapter up; both managers hear of it.
    ASSERT_TRUE(waitUntil([&] { return r.cm.reports > 0 && r.rm.reports > 0; }, std::chrono::seconds(30)))
        << r.regmgrLog();
    // The count is taken before the map goes out, so a report that arrives while the log is still
    // being polled is not lost: with 1 here, a count of 2 passes the last check whenever it came.
    int before = r.cm.reports;
    // A map with the interval 0 stops them: the region manager misses them and reports the
    // adapter down.
    ASSERT_TRUE(r.map(0));
    EXPECT_TRUE(waitUntil([&] { return has(r.startdLog(), "HB: Starting heartbeat timer with interval 0"); },
                          std::chrono::seconds(30)));
    ASSERT_TRUE(waitUntil([&] { return r.cm.reports > before; }, std::chrono::seconds(30))) << r.regmgrLog();
}

// No region manager is started here, so a map can come only from the test; rg1 is still configured
// as the manager of region r1.
TEST(AdapterHeartbeats, AMapFromAnotherMachineIsRefused) {
    HeartbeatRig r;
    auto env = r.tc.env("A");
    env["BREV_ROOT_PREFIX"] = r.tc.dir() + "/root";
    ASSERT_TRUE(r.startd.start("Brev_startd", {"-f", "-c", r.tc.dir() + "/comm"}, env, r.tc.dir() + "/startd.out"));
    int fd = -1;
    waitUntil([&] { return (fd = brevtest::connectFrom("127.0.0.3", r.startdPort)) >= 0; }, std::chrono::seconds(10));
    ASSERT_GE(fd, 0);
    BvAdapterHeartbeat m;
    m.get_ref("test");
    m.interval = 1;
    // The result is ignored and no reply is read, because the refusal is judged by the daemon's
    // log alone.
    brevtest::exchangeOn(new FileDesc(fd), BV_REGION_MGR, BV_STARTD, 190,
                         [&](BvStream& s) { return m.routeFastPath(s) && s.endofrecord(TRUE); }, nullptr, 300);
    EXPECT_TRUE(waitUntil([&] { return has(r.startdLog(), "which is not the region manager of this machine, refused"); },
                          std::chrono::seconds(20)))
        << r.startdLog();
}
