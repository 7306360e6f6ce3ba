// Brev_resource_mgr run for real: start-up and signals, job-key ranges over transaction 22
// and across restarts, the "keys" file's lock, the daemons' reports and the liveness cycle,
// and requests it must refuse.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <sstream>

#include "ResMgrRig.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "daemon/TransAction.h"
#include "model/Machine.h"
#include "resmgr/JobKeySetManager.h"
#include "wire/ManagerMessages.h"

using namespace rmtest;

namespace {
// Addresses the requests are sent from. The manager tells by them which machine is asking, so
// index 0 has to stay the one of machine rm.
const char* const rm = kAddress[0];
const char* const s1 = kAddress[1];
const char* const s2 = kAddress[2];
const char* const s3 = kAddress[3];

// Gives the "keys" file's expected content for these names and range starts, in the given order.
// It goes through the manager's own encoder, so comparing with it checks which entries are stored
// and in what order, not the byte layout itself.
std::string keysBytes(const std::vector<std::pair<const char*, int>>& sets) {
    std::vector<JobKeySet> v;
    for (auto& [n, s] : sets) {
        JobKeySet k;
        k._name = n;
        k._job_key_range_start = s;
        v.push_back(k);
    }
    std::vector<char> b = JobKeySetManager::encodeFile(v);
    return std::string(b.begin(), b.end());
}
}  // namespace

TEST(ResMgr, StartsTellsItsMasterRereadsOnHangupAndEndsOnTerm) {
    ResMgrRig r(300);
    ASSERT_TRUE(r.start());
    EXPECT_EQ(1, r.logCount("BREV_RESOURCE_MANAGER_DAEMON STARTING UP"));
    EXPECT_TRUE(r.master.waitFor(193));

    r.extra_ = {"MACHINE_UPDATE_INTERVAL = 7"};
    r.writeConfig(300);  // the extra line comes after, so it wins
    kill(r.pid(), SIGHUP);
    EXPECT_TRUE(r.waitLog("Re reading config file"));
    EXPECT_TRUE(r.waitLog("Machine Update Interval = 7"));
    EXPECT_EQ(1, r.logCount("Killed by SIGHUP"));
    // The first range is granted by the same process: the counts below show one start-up and one
    // message 193, so a reread repeats neither.
    EXPECT_EQ(0x10000, askRange(s1, r.port));  // still serving
    EXPECT_EQ(1, r.logCount("STARTING UP"));
    EXPECT_EQ(1, r.master.count(193));

    // stop() returns a wait status. WIFEXITED tells an exit with a status from death by the signal
    // itself, which would mean SIGTERM wasn't handled.
    int st = r.stop();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st));
    EXPECT_EQ(1, r.logCount("Killed by SIGTERM"));
}

TEST(ResMgr, KeyRangesAreLowestFreeAndSurviveARestart) {
    ResMgrRig r(300);
    // Ranges held before: s1 has the first, another machine the third.

    {
        std::string b = keysBytes({{"s1", 0x10000}, {"gone", 0x30000}});
        int fd = open(r.keys().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660);
        ASSERT_GE(fd, 0);
        ASSERT_EQ((ssize_t)b.size(), write(fd, b.data(), b.size()));
        close(fd);
    }
    ASSERT_TRUE(r.start());
    // 0x10000 and 0x30000 are held, so s2 gets the gap at 0x20000 and s3, two lines on, gets
    // 0x40000. The range of "gone" stays taken though that machine never asks. Asking again gives
    // the same range.
    EXPECT_EQ(0x20000, askRange(s2, r.port));
    EXPECT_EQ(0x10000, askRange(s1, r.port));
    EXPECT_EQ(0x40000, askRange(s3, r.port));
    EXPECT_EQ(0x20000, askRange(s2, r.port));
    EXPECT_TRUE(r.waitLog("Schedd on machine s2 is up"));
    EXPECT_EQ(1, r.logCount("Schedd on machine s2 is up"));  // only when it was down

    // New entries go to the end in the order they were granted: 0x20000 stands after 0x30000.
    std::string want = keysBytes({{"s1", 0x10000}, {"gone", 0x30000}, {"s2", 0x20000}, {"s3", 0x40000}});
    EXPECT_EQ(want, brevtest::TestCluster::readFile(r.keys()));

    // A wait status of 0 means a normal exit with status 0. The ranges below can then come only
    // from the file, since the new process starts with no memory of them.
    ASSERT_EQ(0, r.stop());
    ASSERT_TRUE(r.start());
    EXPECT_EQ(0x40000, askRange(s3, r.port));
    EXPECT_EQ(0x20000, askRange(s2, r.port));
    EXPECT_EQ(0x50000, askRange(rm, r.port));
    // Three requests came after the restart, but only the one from rm was new, so the file grows
    // by one entry, here 24 bytes.
    EXPECT_EQ(want.size() + 24, brevtest::TestCluster::readFile(r.keys()).size());
}

TEST(ResMgr, AKeysFileLockedByAnotherProcessGivesNoRangeUntilFreed) {
    ResMgrRig r(300);
    ASSERT_TRUE(r.start());
    std::string before = brevtest::TestCluster::readFile(r.keys());
    EXPECT_EQ(keysBytes({}), before);
    struct stat st {};
    ASSERT_EQ(0, stat(r.keys().c_str(), &st));
    EXPECT_EQ(0660u, st.st_mode & 0777);
    ASSERT_EQ(0, stat((r.cluster.dir() + "/spool/scheduler_registrations").c_str(), &st));
    EXPECT_EQ(0660u, st.st_mode & 0777);

    // This test process is the other process.
    int fd = open(r.keys().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock fl {};
    // A zeroed start and length with SEEK_SET lock the whole file. Such locks belong to a process,
    // so this one stands in the daemon's way, and F_SETLK returns at once instead of waiting.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ASSERT_EQ(0, fcntl(fd, F_SETLK, &fl));
    EXPECT_EQ(-1, askRange(s1, r.port));
    EXPECT_EQ(1, r.logCount("Attempt 5 out of 5 to lock"));
    EXPECT_EQ(1, r.logCount("Failed to acquire a lock on"));
    EXPECT_EQ(1, r.logCount("Request for job key range for s1 failed."));
    // Closing any descriptor of a file drops the process's fcntl locks on it, and reading the file
    // opens and closes one. So this check has to come after the refused request; placed before, it
    // could free the lock too early.
    EXPECT_EQ(before, brevtest::TestCluster::readFile(r.keys()));
    close(fd);  // releases the lock

    EXPECT_EQ(0x10000, askRange(s1, r.port));
    EXPECT_EQ(keysBytes({{"s1", 0x10000}}), brevtest::TestCluster::readFile(r.keys()));
}

TEST(ResMgr, AMachineThatStopsReportingIsMarkedDownAndComesBackWithAReport) {
    // The short interval lets the liveness cycle come round within the test; with 300, as the
    // other tests start, a silent machine stays up while they run.
    ResMgrRig r(1);
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(startdReport(s1, r.port, "s1", "Idle"));
    EXPECT_TRUE(r.waitLog("Marking startd available in machine object for s1"));
    EXPECT_TRUE(r.waitLog("Send BVR_MACHINE_CONFIG_EVENT for machine s1"));
    // Granting a range marks the scheduler daemon up. Without it there would be nothing to take
    // down, and the "Schedd on machine s1 is down" line below would not come.
    ASSERT_EQ(0x10000, askRange(s1, r.port));

    EXPECT_TRUE(r.waitLog("resd_machine s1 down"));
    EXPECT_TRUE(r.waitLog("Startd on machine s1 is down"));
    EXPECT_TRUE(r.waitLog("Schedd on machine s1 is down"));
    EXPECT_TRUE(r.waitLog("Send BVR_MACHINE_DOWN_EVENT for machine s1"));
    EXPECT_TRUE(r.waitLog("Send BVR_JOB_MGR_DOWN_EVENT"));
    // Down once; a machine that stays silent is not declared down again.
    EXPECT_EQ(1, r.logCount("Startd on machine s1 is down"));

    // The counts of 2 show a full second round: the report makes the machine available again, also
    // with another state, and renewed silence takes it down again.
    ASSERT_TRUE(startdReport(s1, r.port, "s1", "Drain"));
    EXPECT_TRUE(r.waitLog("Marking startd available in machine object for s1", 2));
    EXPECT_TRUE(r.waitLog("Startd on machine s1 is down", 2));

    // A machine that never reported is never taken down.
    EXPECT_EQ(0, r.logCount("resd_machine s2 down"));
}

TEST(ResMgr, ShutdownNoticesTakeTheDaemonsDown) {
    ResMgrRig r(300);
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(startdReport(s2, r.port, "s2", "Idle"));
    EXPECT_TRUE(r.waitLog("Send BVR_MACHINE_CONFIG_EVENT for machine s2"));
    // The same configuration time again: an update, not a configuration.
    ASSERT_TRUE(startdReport(s2, r.port, "s2", "Idle"));
    EXPECT_TRUE(r.waitLog("Send BVR_MACHINE_UPDATE_EVENT for machine s2"));
    ASSERT_EQ(0x10000, askRange(s2, r.port));
    ASSERT_TRUE(sendFrom(s2, r.port, BV_SCHEDD, 24, nullptr));
    EXPECT_TRUE(r.waitLog("Schedd on machine s2 is down"));
    // The notice is sent twice and two machine-down events are awaited, so a repeated notice for a
    // daemon already down is passed on as well.
    ASSERT_TRUE(sendFrom(s2, r.port, BV_STARTD, 27, nullptr));
    ASSERT_TRUE(sendFrom(s2, r.port, BV_STARTD, 27, nullptr));
    EXPECT_TRUE(r.waitLog("Send BVR_MACHINE_DOWN_EVENT for machine s2", 2));
    // The next report is the first of an available daemon again.
    ASSERT_TRUE(startdReport(s2, r.port, "s2", "Idle"));
    EXPECT_TRUE(r.waitLog("Marking startd available in machine object for s2", 2));
}

TEST(ResMgr, ReconfigurationTakesDownAMachineThatLeftTheConfiguration) {
    ResMgrRig r(300, {"MACHINE_AUTHENTICATE = true"});
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(startdReport(s3, r.port, "s3", "Idle"));
    ASSERT_TRUE(r.waitLog("Marking startd available in machine object for s3"));
    // The new configuration leaves out s3, which has reported. Long silence plays no part, as the
    // interval is still 300.
    r.writeConfig(300, false);
    kill(r.pid(), SIGHUP);
    EXPECT_TRUE(r.waitLog("Startd on machine s3 is down"));
    kill(r.pid(), SIGHUP);
    // Waiting for the second reread gives the next count its meaning: s3, already gone, is not
    // taken down once more.
    EXPECT_TRUE(r.waitLog("Re reading config file", 2));
    EXPECT_EQ(1, r.logCount("Startd on machine s3 is down"));
}

TEST(ResMgr, BadRequestsAreRefusedAndTheDaemonGoesOn) {
    ResMgrRig r(300);
    ASSERT_TRUE(r.start());
    struct Case {
        const char* what;
        const char* from;
        int number;
        // Writes what follows the request's header. Left empty, as in the last case, the request
        // is sent without a body.
        std::function<bool(BvStream&)> body;
    };
    // The lambdas in the table hold references to this and to inst, so both have to outlive the
    // table.
    string junk("not a record");
    // Reports start with the machine's group instance.
    auto inst = [](BvStream& s) { return instanceOf("default", 1).encode(s) != 0; };
    // The bodies go wrong at different points. The huge count, 1 << 30, announces 1073741824
    // values and sends none; the one cut short announces 3 and ends after the first value's id;
    // the unknown kind is the 9 after an id.
    std::vector<Case> cases = {
        {"report with a negative count", s1, 20,
         [&](BvStream& s) { string n("s1"); int c = -1; return inst(s) && s.route(n) && s.route(c); }},
        {"report with a huge count", s1, 20,
         [&](BvStream& s) { string n("s1"); int c = 1 << 30; return inst(s) && s.route(n) && s.route(c); }},
        {"report with an unknown value kind", s1, 20,
         [&](BvStream& s) { string n("s1"); int c = 1, id = 25091, k = 9; return inst(s) && s.route(n) && s.route(c) && s.route(id) && s.route(k); }},
        {"report cut short", s1, 20,
         [&](BvStream& s) { string n("s1"); int c = 3, id = 25091; return inst(s) && s.route(n) && s.route(c) && s.route(id); }},
        {"report without its group instance", s1, 20,
         [](BvStream& s) { string n("s1"); int c = 0; return s.route(n) && s.route(c); }},
        {"report for another machine", s1, 20,
         [](BvStream& s) {
             // This body is well formed. It is refused because it comes from s1's address and
             // names s2.
             return brev::wire::MachineReport{"s2", {brev::wire::MachineValue::ofText(25091, "Idle")},
                                              instanceOf("default", 1)}
                        .encode(s) != 0;
         }},
        {"adapter list with a negative count", s1, 120,
         [](BvStream& s) { string n("s1"); int c = -5; return s.route(n) && s.route(c); }},
        {"schedd record that is no record", s1, 19,
         [&](BvStream& s) { datum d{const_cast<char*>(junk.c_str()), (int)junk.length()}; return s.route(d) != 0; }},
        {"schedd record missing", s1, 19, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        sendFrom(c.from, r.port, BV_STARTD, c.number, c.body);
        EXPECT_TRUE(r.running());
    }
    EXPECT_EQ(0x10000, askRange(s1, r.port));
    EXPECT_TRUE(r.waitLog("STARTD update from s1 names machine s2; discarded."));
    EXPECT_EQ(0, r.logCount("Marking startd available"));
    EXPECT_TRUE(r.running());
}

namespace {
// 206's buffer: n, then per machine its name and its record with that daemon state.
datum heartbeatBuffer(const std::vector<std::pair<std::string, std::string>>& machines, std::string& keep) {
    datum d{nullptr, 0};
    BvStream mem(&d, XDR_ENCODE);
    int n = (int)machines.size();
    mem.route(n);
    for (auto& [name, state] : machines) {
        string nm(name.c_str());
        mem.route(nm);
        BvMachine* m = new BvMachine(nm);
        // The test's own reference keeps the record alive while it is encoded; rel_ref gives it
        // up.
        m->get_ref("test");
        m->set_startd_state(string(state.c_str()));
        Element* e = m;
        mem.route(e);
        m->rel_ref("test");
    }
    mem.endofrecord(TRUE);
    std::vector<char> b = mem.memoryBytes();
    // The bytes are copied into keep and the returned datum points into it, so keep has to outlive
    // the datum and stay unchanged.
    keep.assign(b.begin(), b.end());
    return datum{const_cast<char*>(keep.data()), (int)keep.size()};
}

bool notify(const char* from, int port, const char* region, int interval, int retries) {
    brev::wire::RegionManagerNotice n{region, interval, retries};
    return sendFrom(from, port, BV_REGION_MGR, 189, [&](BvStream& s) { return n.encode(s) != 0; });
}
}  // namespace

TEST(ResMgr, RegionManagersAnnounceThemselvesReportMachinesAndAreLostWhenSilent) {
    ResMgrRig r(300);
    for (const char* m : {"s1", "s2"}) r.stanzaLines[m] = {"REGION = r1"};
    r.trailer = "\n[region r1]\nREGION_MGR_LIST = s2\n";
    // The region and the machines' stanza lines reach the daemon through the file, so it is
    // written after they are set and before the start.
    r.writeConfig(300);
    ASSERT_TRUE(r.start());

    // Only a configured region manager is heard.
    notify(s1, r.port, "r1", 5, 3);
    EXPECT_TRUE(r.waitLog("Transaction 189 (RegMgrNotify) from s1 refused"));
    ASSERT_TRUE(notify(s2, r.port, "r1", 0, 0));
    EXPECT_TRUE(r.waitLog("REGION_MGR_NOTIFY: region r1 : adapter_heartbeat_interval is 0"));
    ASSERT_TRUE(sendFrom(s2, r.port, BV_REGION_MGR, 208, nullptr));
    EXPECT_TRUE(r.waitLog("REGION_MGR_UPDATE: update timestamp for region manager machine s2"));

    // Its report of a machine whose daemon is down takes that machine down; a machine of
    // no region it manages is left alone.
    ASSERT_TRUE(startdReport(s1, r.port, "s1", "Idle"));
    // rm has to be available first, or the missing "down" line for it at the end would prove
    // nothing.
    ASSERT_TRUE(startdReport(rm, r.port, "rm", "Idle"));
    ASSERT_TRUE(r.waitLog("Marking startd available in machine object for rm"));
    ASSERT_TRUE(r.waitLog("Marking startd available in machine object for s1"));
    std::string keep;
    // rm stands first, so s1 going down also shows that a skipped machine doesn't end the reading
    // of the rest.
    datum d = heartbeatBuffer({{"rm", "Down"}, {"s1", "Down"}}, keep);
    int ack = 0;
    ASSERT_TRUE(sendFrom(s2, r.port, BV_REGION_MGR, 206, [&](BvStream& s) { return s.route(d) != 0; },
                         [&](BvStream& s) { return s.route(ack) != 0; }));
    EXPECT_EQ(1, ack);
    EXPECT_TRUE(r.waitLog("Routed machine count(2)"));
    EXPECT_TRUE(r.waitLog("rm is no machine of a region s2 manages; skipped."));
    EXPECT_TRUE(r.waitLog("Startd on machine s1 is down"));
    EXPECT_EQ(0, r.logCount("Startd on machine rm is down"));

    // Silent for longer than the interval: lost, and its keep-alives no longer count.
    r.writeConfig(1);
    kill(r.pid(), SIGHUP);
    EXPECT_TRUE(r.waitLog("Region manager s2 of region r1 is lost."));
    // Every machine of the region is told about, the others are not.
    EXPECT_TRUE(r.waitLog("Send BVR_MACHINE_UPDATE_ADAPTER_EVENT for machine s1"));
    EXPECT_TRUE(r.waitLog("Send BVR_MACHINE_UPDATE_ADAPTER_EVENT for machine s2"));
    EXPECT_EQ(0, r.logCount("Send BVR_MACHINE_UPDATE_ADAPTER_EVENT for machine rm"));
    // Sending still succeeds: the keep-alive is read, and only then turned down because of the
    // state s2 is in.
    ASSERT_TRUE(sendFrom(s2, r.port, BV_REGION_MGR, 208, nullptr));
    EXPECT_TRUE(r.waitLog("REGION_MGR_UPDATE: bad state! the machine s2 is in REGMGR_DOWN now."));
    EXPECT_TRUE(r.running());
}

TEST(ResMgr, AResetGivesTheSchedulerDaemonTheRegistrationListLedByTheResourceManager) {
    // Set up before the rig, because its port has to be in s1's stanza when the configuration is
    // written.
    brevtest::FakePeer schedd(s1);
    std::mutex mu;
    std::vector<std::string> got;
    schedd.on(210, [&](int, BvStream& s) {
        // Each compared field starts with a value other than the expected one, such as -1 for key
        // where 0 is wanted, so a field left unread can't pass. locate, owner and when are read to
        // keep the position but not compared.
        int locate = -1, owner = -1, merge = -1, keyTag = 0, key = -1, type = 0, port = 0, when = 0,
            flag = 0, endTag = 0, action = -1;
        string id("x"), host, marker;
        bool ok = s.route(locate) && s.route(owner) && s.route(merge) && s.route(keyTag) && s.route(key) &&
                  s.route(type) && s.route(id) && s.route(host) && s.route(port) && s.route(when) &&
                  s.route(flag) && s.route(endTag) && s.route(marker) && s.route(action);
        std::lock_guard<std::mutex> g(mu);
        got.push_back(ok ? string::format("%d %d %d %d %s|%s|%d|%d %d %s %d", merge, keyTag, key, type,
                                          id.c_str(), host.c_str(), port, flag, endTag, marker.c_str(),
                                          action).str()
                         : std::string("bad"));
    });
    ResMgrRig r(300);
    r.stanzaLines["s1"] = {"SCHEDD_STREAM_PORT = " + std::to_string(schedd.port())};
    r.writeConfig(300);
    ASSERT_TRUE(r.start());
    ASSERT_EQ(0x10000, askRange(s1, r.port));
    // The second request finds the daemon up already and still brings a full reset, so two equal
    // messages and two up events are expected.
    ASSERT_EQ(0x10000, askRange(s1, r.port));
    ASSERT_TRUE(schedd.waitFor(210, 2));
    std::string want = "1 29 0 186 |rm|" + std::to_string(r.port) + "|1 55 .end of context list. 0";
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(want, got[0]);
    EXPECT_EQ(want, got[1]);
    EXPECT_EQ(2, r.logCount("Send BVR_JOB_MGR_UP_EVENT"));
}

namespace {
// A scheduler daemon's record: the machine record and, when given, the daemon's state.
class ScheddRecord : public BvMachine {
public:
    ScheddRecord(const char* name, int state) : BvMachine(string(name)), state_(state) {}
    // Appends the state to the machine record as an id and an integer element. A negative state
    // adds neither and the record ends after the base part, which makes a report that says nothing
    // of the daemon's state.
    int encode(BvStream& s) override {
        if (!BvMachine::encode(s)) return 0;
        if (state_ < 0) return 1;
        int id = 25170;
        Element* e = Element::allocate_int(state_);
        int ok = s.route(id) && s.route(e);
        disposeElement(e);
        return ok;
    }

private:
    int state_;
};

// 19: the record in one counted byte string.
bool scheddInfo(const char* from, int port, const char* name, int state) {
    BvMachine* m = new ScheddRecord(name, state);
    m->get_ref("test");
    brev::wire::ScheddReport report;
    bool ok = report.fill(m, BV_RESOURCE_MGR);
    m->rel_ref("test");
    return ok && sendFrom(from, port, BV_SCHEDD, 19, [&](BvStream& s) { return report.encode(s) != 0; });
}
}  // namespace

// A column of the machine's line in bvrstatus (1: the scheduler daemon's, 4: the execution
// daemon's).
std::string statusColumn(ResMgrRig& r, const std::string& machine, int column) {
    std::string out = r.cluster.dir() + "/bvrstatus.out";
    brevtest::runProgram({std::string(BREV_BIN_DIR) + "/bvrstatus"}, out, r.cluster.env("rm"));
    std::istringstream lines(brevtest::TestCluster::readFile(out));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        // Word 0 is the machine's name, so column 4 needs five words. A line with fewer isn't
        // whole and is passed over, even if it starts with the right name.
        std::vector<std::string> w(column + 1);
        bool whole = true;
        for (std::string& x : w) whole = whole && static_cast<bool>(words >> x);
        if (whole && w[0] == machine) return w[column];
    }
    return "(no line)";
}
std::string scheddColumn(ResMgrRig& r, const std::string& machine) { return statusColumn(r, machine, 1); }

// An execution daemon sends its reports on connections it makes one after another, but they are
// read side by side here: a report read after a later one is older, and is not taken.
TEST(ResMgr, AMachineReportReadAfterALaterOneIsNotTaken) {
    ResMgrRig r(300);
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(startdReport(s1, r.port, "s1", "Idle"));
    ASSERT_TRUE(r.waitLog("Marking startd available in machine object for s1"));
    brev::wire::MachineReport busy{string("s1"),
                                   {brev::wire::MachineValue::ofText(25091, string("Busy")),
                                    brev::wire::MachineValue::ofNumber(25083, 1000)},
                                   instanceOf("default", 1)};
    std::string older = brevtest::requestBytes(BV_STARTD, BV_RESOURCE_MGR, 20,
                                               [&](BvStream& s) { return busy.encode(s) != 0; });
    ASSERT_GT(older.size(), 2u);
    // The earlier report stops halfway; the later one comes whole on a connection of its own.
    int fd = brevtest::connectFrom(s1, r.port);
    ASSERT_GE(fd, 0);
    const size_t half = older.size() / 2;
    ASSERT_EQ(write(fd, older.data(), half), (ssize_t)half);
    ASSERT_TRUE(startdReport(s1, r.port, "s1", "Drain"));
    // The later report has to be applied before the rest of the earlier one is sent; otherwise the
    // two could be taken in their normal order and nothing would be tested.
    ASSERT_TRUE(brevtest::waitUntil([&] { return statusColumn(r, "s1", 4) == "Drain"; }));
    ASSERT_EQ(write(fd, older.data() + half, older.size() - half), (ssize_t)(older.size() - half));
    EXPECT_TRUE(r.waitLog("STARTD update of s1 came after a later one; it is not taken."));
    EXPECT_EQ(statusColumn(r, "s1", 4), "Drain");
    ::close(fd);
    // A report on a new connection is taken again.
    ASSERT_TRUE(startdReport(s1, r.port, "s1", "Idle"));
    EXPECT_TRUE(brevtest::waitUntil([&] { return statusColumn(r, "s1", 4) == "Idle"; }));
}

TEST(ResMgr, ASchedulerRecordMovesItsDaemonUpAndDownByItsState) {
    ResMgrRig r(300);
    ASSERT_TRUE(r.start());
    // Brings the daemon up once, which is why ups is already 1 in the first row.
    ASSERT_EQ(0x10000, askRange(s1, r.port));
    ASSERT_TRUE(r.waitLog("Schedd on machine s1 is up"));
    struct Step {
        int state;
        const char* name;
        // Running totals of the log lines since the start, not the changes of one step. The row
        // with state 2 raises downs to 1, and 1 and 7 after it leave both totals alone.
        int ups, downs;
        const char* shown;  // in bvrstatus
    } steps[] = {
        {0, "s1", 1, 0, "Avail"},   // up already: nothing changes
        {2, "s1", 1, 1, "Drning"},  // Draining counts as down, and shows as it is
        {1, "s1", 1, 1, "Drned"},   // Drained: down already
        {7, "s1", 1, 1, "Down"},    // down already
        {-1, "s1", 1, 1, "Down"},   // no state in the record: as it was
        {0, "s2", 1, 1, "Down"},    // names another machine: discarded
        {0, "s1", 2, 1, "Avail"},   // back up
        {1, "s1", 2, 2, "Drned"},   // Drained from up
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(std::to_string(st.state) + " " + st.name);
        ASSERT_TRUE(scheddInfo(s1, r.port, st.name, st.state));
        // &st - steps is the row's index, so row 0 waits for one such line and row 7 for eight. It
        // needs st to be a reference into the array.
        ASSERT_TRUE(r.waitLog("SCHEDD update", 1 + (int)(&st - steps)));
        // Waiting gives a change time to arrive; the exact counts after it then show that no extra
        // one was logged.
        EXPECT_TRUE(r.waitLog("Schedd on machine s1 is up", st.ups));
        EXPECT_TRUE(r.waitLog("Schedd on machine s1 is down", st.downs));
        EXPECT_EQ(st.ups, r.logCount("Schedd on machine s1 is up"));
        EXPECT_EQ(st.downs, r.logCount("Schedd on machine s1 is down"));
        // The record is applied after its log line: the listing may need a moment.
        std::string shown;
        EXPECT_TRUE(brevtest::waitUntil([&] { return (shown = scheddColumn(r, "s1")) == st.shown; })) << shown;
    }
    EXPECT_EQ(1, r.logCount("SCHEDD update from s1 names machine s2; discarded."));
}

TEST(ResMgr, InterruptAndQuitEndItWithStatusZeroToo) {
    for (auto [sig, line] : {std::pair<int, const char*>{SIGINT, "Killed by SIGINT"}, {SIGQUIT, "Killed by SIGQUIT"}}) {
        SCOPED_TRACE(line);
        // A daemon of its own for each signal, since each one ends it.
        ResMgrRig r(300);
        ASSERT_TRUE(r.start());
        kill(r.pid(), sig);
        EXPECT_TRUE(r.waitLog(line));
        int st = r.stop();
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(0, WEXITSTATUS(st));
        EXPECT_EQ(1, r.logCount("Send BVR_RESOURCE_MGR_DOWN_EVENT"));
    }
}
