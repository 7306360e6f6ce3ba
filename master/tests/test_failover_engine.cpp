// The failover engine of the manager roles against a fake clock and transport: each case runs
// for the three roles, whose differences are data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/DebugFlags.h"
#include "master/FailoverEngine.h"
#include "tests/support/LogCapture.h"

using failover::FailoverEngine;
using failover::Role;

namespace {

struct FakeHost : failover::FailoverHost {
    time_t clock = 1000;
    std::string here = "me";
    int valid = 1;
    int started = 0, stopped = 0;
    bool running = false;
    std::vector<std::string> sent;  // "hb X", "req X", "notice X=Y", "retire X", "local Y", "switch Y", "mail T"
    int timer = -1;
    int scheddTimer = -1;
    std::vector<std::string> scope;

    time_t now() override { return clock; }
    string localName() override { return string(here.c_str()); }
    bool isThisMachine(const string& n) override { return here == n.c_str(); }
    bool sameMachine(const string& a, const string& b) override { return a == b; }
    int validateDaemon() override { return valid; }
    void startDaemon() override { ++started, running = true; }
    void stopDaemon() override { ++stopped, running = false; }
    bool daemonRunning() override { return running; }
    bool shuttingDown() override { return false; }
    void sendHeartbeat(const string& to) override { sent.push_back("hb " + std::string(to.c_str())); }
    void sendRequest(const string& to) override { sent.push_back("req " + std::string(to.c_str())); }
    void sendNotice(const string& to, const string& m) override {
        sent.push_back("notice " + std::string(to.c_str()) + "=" + m.c_str());
    }
    void sendRetiring(const string& to) override { sent.push_back("retire " + std::string(to.c_str())); }
    void tellLocalDaemons(const string& m) override { sent.push_back("local " + std::string(m.c_str())); }
    void switchManager(const string& n) override { sent.push_back("switch " + std::string(n.c_str())); }
    void removeRecord() override {}
    void mail(const char*, const string& text, int) override { sent.push_back("mail " + std::string(text.c_str())); }
    void errorLog(unsigned, const string&) override {}
    void armTimer(int s) override { timer = s; }
    void armScheddTimer(int ms) override { scheddTimer = ms; }
    std::vector<string> announcementScope() override {
        std::vector<string> v;
        for (auto& s : scope) v.push_back(string(s.c_str()));
        return v;
    }
    string regionName() override { return string("r1"); }
    string daemonProgram() override { return string("/bin/daemon"); }

    int count(const std::string& s) const { return (int)std::count(sent.begin(), sent.end(), s); }
};

std::vector<string> names(std::initializer_list<const char*> l) {
    std::vector<string> v;
    for (const char* n : l) v.push_back(string(n));
    return v;
}

// Another master's engine, configured with a list and I = 10 s, count 3.
struct OtherMaster {
    FakeHost host;
    unsigned flags = 0;
    FailoverEngine e;
    OtherMaster(Role r, const char* here, std::initializer_list<const char*> list) : e(r, host, flags) {
        host.here = here;
        e.init(names(list));
        e.setTimes(10, 3);
    }
};

class FailoverEngineTest : public ::testing::TestWithParam<Role> {
protected:
    FakeHost host;
    unsigned flags = 0;
    FailoverEngine e{GetParam(), host, flags};

    void configure(std::initializer_list<const char*> list, int interval = 10, int count = 3) {
        e.init(names(list));
        e.setTimes(interval, count);
    }
};

INSTANTIATE_TEST_SUITE_P(Roles, FailoverEngineTest, ::testing::Values(Role::Central, Role::Resource, Role::Region),
                         [](const auto& info) {
                             return std::string(info.param == Role::Central    ? "Central"
                                                : info.param == Role::Resource ? "Resource"
                                                                               : "Region");
                         });

TEST_P(FailoverEngineTest, AnEmptyListTakesNoPartAndArmsNoTimer) {
    configure({});
    EXPECT_EQ(e.state, failover::NotCandidate);
    EXPECT_EQ(e.current, string());
    EXPECT_EQ(e.period, 0);
    EXPECT_EQ(flags, 0u);
    host.clock += 10000;
    e.tick();
    EXPECT_TRUE(host.sent.empty());
}

// Flags and state come from the first place of a name listed twice, the own index from its last.
TEST_P(FailoverEngineTest, ANameListedTwiceTakesItsRoleFromTheFirstPlaceAndItsIndexFromTheLast) {
    const failover::RoleTraits& traits = e.traits;
    configure({"p", "me", "x", "me"});
    EXPECT_EQ(e.state, failover::StandBy);
    EXPECT_EQ(flags, traits.alternateFlag);
    EXPECT_EQ(e.own, 3);
    EXPECT_EQ(e.period, 30);
    configure({"me", "x", "me"});
    EXPECT_EQ(e.state, failover::Active);
    EXPECT_EQ(flags, traits.primaryFlag);
    EXPECT_EQ(e.own, 2);
    EXPECT_EQ(e.period, 10);
}

// A silent primary counts as dead T seconds after its last heartbeat; the believed-active index
// moves one place per check, and the own place reached takes the role.
TEST_P(FailoverEngineTest, ASilentPrimaryIsDeadAtTheTimeoutAndTheActiveIndexMovesOnePlacePerCheck) {
    configure({"p", "a1", "me", "later"});
    host.clock += 29;
    e.check(host.clock);
    EXPECT_EQ(e.active, 0);  // 29 s of silence is not yet T
    host.clock += 1;
    e.check(host.clock);
    // Both earlier candidates are silent, but the index moves one place per check.
    EXPECT_EQ(e.active, 1);
    EXPECT_EQ(e.state, failover::StandBy);
    EXPECT_EQ(host.started, 0);
    e.check(host.clock);
    EXPECT_EQ(e.state, failover::Active);
    EXPECT_EQ(e.active, 2);
    EXPECT_EQ(host.started, 1);
    EXPECT_EQ(e.current, string("me"));
    EXPECT_EQ(host.count("hb later"), 1);
    EXPECT_EQ(host.count("mail " + std::string(e.traits.takeoverText)), 1);
    EXPECT_EQ(e.period, 10);
    EXPECT_EQ(host.scheddTimer, e.traits.scheddTimer ? 5000 : -1);
}

// The timer's own ticks check at exactly T after the last check: a primary silent since the
// list was read is dead at the tick T seconds later, not at the next one.
TEST_P(FailoverEngineTest, AStandByTickChecksAtExactlyTheTimeout) {
    configure({"p", "me"});
    e.tick();  // the first tick checks; the primary is alive
    EXPECT_EQ(e.state, failover::StandBy);
    host.clock += e.timeoutSec - 1;
    e.tick();
    EXPECT_EQ(e.state, failover::StandBy);
    host.clock += 1;
    e.tick();
    EXPECT_EQ(e.state, failover::Active);
    EXPECT_EQ(e.current, string("me"));
    EXPECT_EQ(host.started, 1);
}

// The first tick after a read always checks (stand-by) or sends (active).
TEST_P(FailoverEngineTest, TheFirstTickChecksOrSends) {
    configure({"me", "a1", "a2"});
    e.tick();
    EXPECT_EQ(host.count("hb a1") + host.count("hb a2"), 2);
    e.tick();
    EXPECT_EQ(host.sent.size(), 2u);  // no interval has passed
}

TEST_P(FailoverEngineTest, TimesFromTheSettings) {
    struct Case {
        long long interval, count;
        int I, T;
        bool warned;
    } cases[] = {
        {10, 1, 10, 10, false},
        {0, 0, 300, 1800, true},
        {-5, 2, 300, 600, true},
        {5, 0, 5, 30, true},
        {3000000, 1, 2147483, 2147483, false},  // beyond what a timer holds
        {100000, 100000, 100000, 2147483, false},
    };
    const char* key = e.traits.intervalKey;
    for (const Case& c : cases) {
        e.init(names({"me", "x"}));
        brevtest::LogCapture log(D_ALWAYS);
        e.setTimes(c.interval, c.count);
        EXPECT_EQ(e.interval, c.I) << c.interval << "x" << c.count;
        EXPECT_EQ(e.timeoutSec, c.T) << c.interval << "x" << c.count;
        EXPECT_EQ(log.has(std::string("WARNING: Value specified for ") + key), c.interval < 1);
        EXPECT_EQ(log.has("WARNING: Value specified for "), c.warned);
    }
}

TEST_P(FailoverEngineTest, NoticesFollowTheListOrder) {
    // A stand-by alternate ignores a later candidate's claim entirely.
    configure({"p", "me", "later"});
    e.noticeFrom(string("later"));
    EXPECT_EQ(e.current, string("p"));
    EXPECT_EQ(host.count("switch later"), 0);
    // An earlier one is taken and passed to the local daemons.
    e.noticeFrom(string("p"));
    EXPECT_EQ(host.count("local p"), 1);
    // The primary ignores every notice and heartbeat.
    OtherMaster primary(GetParam(), "p", {"p", "me"});
    primary.e.noticeFrom(string("me"));
    primary.e.heartbeat(string("me"));
    EXPECT_EQ(primary.e.current, string("p"));
    EXPECT_EQ(primary.e.state, failover::Active);
    EXPECT_EQ(primary.host.count("switch me"), 0);
    // A machine that is no candidate switches only to a candidate's name.
    OtherMaster other(GetParam(), "c", {"p", "me"});
    other.e.noticeFrom(string("intruder"));
    EXPECT_EQ(other.e.current, string("p"));
    other.e.noticeFrom(string("me"));
    EXPECT_EQ(other.e.current, string("me"));
    EXPECT_EQ(other.host.count("local me"), 1);
}

// A notice naming the alternate itself, from another machine, is no news: only the alternate's
// own take-over makes it the manager. Neither its belief nor the local daemons change.
TEST_P(FailoverEngineTest, AStandByAlternateIgnoresANoticeNamingItself) {
    configure({"p", "me", "later"});
    e.noticeFrom(string("me"));
    EXPECT_EQ(e.current, string("p"));
    EXPECT_EQ(e.active, 0);
    EXPECT_EQ(e.state, failover::StandBy);
    EXPECT_EQ(host.count("switch me"), 0);
    EXPECT_EQ(host.count("local me"), 0);
}

// An active alternate that hears an earlier candidate again hands the role back: the retiring
// notice goes before the daemon stops, the mail after.
TEST_P(FailoverEngineTest, AnActiveAlternateStepsDownForAnEarlierCandidate) {
    configure({"p", "me", "later"});
    host.clock += 30;
    e.check(host.clock);
    ASSERT_EQ(e.state, failover::Active);
    host.sent.clear();
    e.heartbeat(string("p"));
    EXPECT_EQ(e.state, failover::StandBy);
    EXPECT_EQ(host.stopped, 1);
    ASSERT_GE(host.sent.size(), 3u);
    EXPECT_EQ(host.sent[0], "retire p");
    EXPECT_EQ(host.sent[1], "mail " + std::string(e.traits.standbyText));
    EXPECT_EQ(e.current, string("p"));
    EXPECT_EQ(e.period, 30);
}

TEST_P(FailoverEngineTest, ARetiringNoticeWithinTheIntervalKeepsTheDaemonALaterOneRecyclesIt) {
    configure({"me", "a1"});
    host.clock += 10;  // not more than I after the state time
    e.retiring(string("a1"));
    EXPECT_EQ(host.stopped + host.started, 0);
    host.clock += 1;
    e.retiring(string("a1"));
    EXPECT_EQ(host.stopped, 1);
    EXPECT_EQ(host.started, 1);
}

TEST_P(FailoverEngineTest, RequestsAndTimeoutReports) {
    configure({"p", "me"});
    e.request(string("c"));
    EXPECT_TRUE(host.sent.empty());  // a stand-by master leaves a request unanswered
    e.timeout(string("other"));
    EXPECT_EQ(host.count("local p"), 1);  // another name: the local daemons are told again
    e.timeout(string("p"));
    EXPECT_EQ(host.count("req p") + host.count("req me"), 2);
    // Active with its daemon running, a report only mails; without it, requests go out.
    host.clock += 30;
    e.check(host.clock);
    host.sent.clear();
    e.timeout(string("me"));
    EXPECT_EQ(host.count("req p"), 0);
    host.running = false;
    e.timeout(string("me"));
    EXPECT_EQ(host.count("req me"), 1);
    e.request(string("c"));
    EXPECT_EQ(host.count("notice c=me"), 1);
}

TEST_P(FailoverEngineTest, AnAnnouncementReachesLaterCandidatesAndEveryOtherMachine) {
    configure({"p", "me", "a2"});
    host.scope = {"p", "me", "a2", "c1", "c2"};
    host.clock += 30;
    e.check(host.clock);
    host.sent.clear();
    brevtest::LogCapture log(D_ALWAYS | D_FULLDEBUG);
    e.announceLocal();
    std::vector<std::string> want{"notice a2=me", "local me", "notice c1=me", "notice c2=me"};
    EXPECT_EQ(host.sent, want);
    if (GetParam() == Role::Region) {
        EXPECT_TRUE(log.has("REGION: region=r1,active_region_manager=me,region_manager_list=[p,me,a2],"
                            "machine_list=[p,me,a2,c1,c2]"))
            << log.text();
    }
}

// An alternate whose daemon cannot run here takes no part.
TEST_P(FailoverEngineTest, AnAlternateThatCannotServeStaysOut) {
    host.valid = -1;
    configure({"p", "me"});
    EXPECT_EQ(e.state, failover::NotCandidate);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(host.count("mail Machine is unable to serve as an alternate " + std::string(e.traits.roleText)), 1);
    host.clock += 1000;
    e.tick();
    EXPECT_EQ(host.started, 0);
}

// A daemon that no longer validates when the role falls to this machine: no take-over, and
// the machine leaves the role as one that cannot serve.
TEST_P(FailoverEngineTest, ATakeOverWhoseDaemonCannotRunLeavesTheRole) {
    configure({"p", "me"});
    host.valid = -1;
    host.clock += 30;
    e.check(host.clock);
    EXPECT_EQ(e.state, failover::NotCandidate);
    EXPECT_EQ(host.started, 0);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(host.count("hb p"), 0);
    EXPECT_EQ(host.count("mail Machine is unable to serve as an alternate " + std::string(e.traits.roleText)), 1);
    host.clock += 1000;
    e.tick();
    EXPECT_EQ(host.started, 0);
}

TEST(FailoverEngineRegion, AnotherRegionsHeartbeatOrNoticeIsLoggedAsBad) {
    OtherMaster m(Role::Region, "me", {"p", "me"});
    FailoverEngine& e = m.e;
    brevtest::LogCapture log(D_ALWAYS);
    e.heartbeat(string("elsewhere"));
    e.noticeFrom(string("elsewhere"));
    EXPECT_TRUE(log.has("BAD_REGMGR_HEARTBEAT: Received a bad RegMgrheartbeat from machine elsewhere")) << log.text();
    EXPECT_TRUE(log.has("BAD_REGMGR_NOTIFY: Received a bad region manager notify from machine elsewhere")) << log.text();
    EXPECT_EQ(e.current, string("p"));
    // A machine outside its region's list ignores its own region manager's announcement.
    OtherMaster outside(Role::Region, "c", {"p", "me"});
    EXPECT_FALSE(outside.e.announceLocal());
    EXPECT_TRUE(outside.host.sent.empty());
}

}  // namespace
