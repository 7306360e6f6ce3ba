// The administrator's commands through the real Brev_schedd: Drain, Flush and Resume from the
// local master set the daemon's state, which the next machine record to the central manager
// carries at once; Purge drops what is queued to a machine and vacates the steps queued there.
#include <gtest/gtest.h>

#include <mutex>

#include "config/CmdParms.h"
#include "model/Machine.h"
#include "schedd/tests/SqRoadSupport.h"
#include "tests/support/Wait.h"
#include "wire/ManagerMessages.h"
#include "wire/ScheddAdminMessages.h"

using namespace sqtest;

namespace {
// The daemon's machine record as the central manager reads it: the daemon's state (25170).
class StateRecord : public BvMachine {
public:
    int state = -1;
    int insert(BV_Specification id, Element* e) override {
        if ((int)id != 25170) return BvMachine::insert(id, e);
        if (e) e->to_int(state);
        disposeElement(e);
        return 1;
    }
};

// The states of the machine records the fake central manager got, in order.
struct States {
    std::mutex mu;
    std::vector<int> seen;
    void attach(brevtest::FakePeer& cm) {
        cm.on(19, [this](int, BvStream& s) {
            brev::wire::ScheddReport r;
            if (r.decode(s)) {
                auto* m = new StateRecord();
                m->get_ref("test");
                if (r.read(*m)) {
                    std::lock_guard<std::mutex> g(mu);
                    seen.push_back(m->state);
                }
                m->rel_ref("test");
            }
            s.encode();
            brev::wire::ScheddReportAnswer{0}.encode(s);
            s.endofrecord(TRUE);
        });
    }
    size_t count() {
        std::lock_guard<std::mutex> g(mu);
        return seen.size();
    }
    int last() {
        std::lock_guard<std::mutex> g(mu);
        return seen.empty() ? -1 : seen.back();
    }
    // A record made after `after` records carries `state`.
    bool waitFor(int state, size_t after, int seconds = 20) {
        return brevtest::waitUntil(
            [&] {
                std::lock_guard<std::mutex> g(mu);
                for (size_t i = after; i < seen.size(); i++)
                    if (seen[i] == state) return true;
                return false;
            },
            std::chrono::seconds(seconds));
    }
};

// Sends Drain (45), Resume (46) or Flush (47) from `from` as the master does.
bool order(const char* from, int port, Trans t) {
    return sendFrom(from, port, BV_MASTER, transNumber(t), nullptr);
}

// A daemon whose records reach the central manager only when something wakes the timer.
struct StateSetup : RoadSetup {
    States states;
    StateSetup() : RoadSetup({{"SCHEDD_INTERVAL", "300"}, {"BREV_ADMIN", "root"}}) { states.attach(*cm); }
};

// Sends a purge of `hosts` naming user `user` (id `uid`); the answer, -99 when none came.
int purge(int port, int uid, const std::string& user, const std::vector<std::string>& hosts) {
    int code = -99;
    sendFrom("127.0.0.1", port, BV_QUERY_CLIENT, transNumber(Trans::Purge),
             [&](BvStream& s) {
                 CtlParms p(0);
                 p.uid = uid;
                 p.user = string(user.c_str());
                 for (auto& h : hosts) p.classNames.insert(string(h.c_str()));
                 Element* e = &p;
                 return s.route(e) != 0;
             },
             [&](BvStream& s) {
                 brev::wire::PurgeAnswer a;
                 if (!a.decode(s)) return false;
                 code = a.code;
                 return true;
             });
    return code;
}
}  // namespace

TEST(ScheddAdminCommands, DrainAndResumeWithNoStepAtWorkAndOnlyFromThisMachine) {
    StateSetup t;
    ASSERT_TRUE(t.run()) << t.logText();

    // Drain with nothing at work: Drained, carried by a record made at once.
    size_t before = t.states.count();
    ASSERT_TRUE(order("127.0.0.1", t.port, Trans::DrainSchedd));
    EXPECT_TRUE(t.states.waitFor(1, before)) << t.logText();
    EXPECT_TRUE(t.logHas("DRAIN_COMMAND: Schedd is draining."));
    std::string host;
    int n = 0;
    ASSERT_TRUE(getJobid(t.port, host, n));
    EXPECT_EQ(-1, n);
    EXPECT_EQ("Drained", host);

    // An order from another machine is refused and changes nothing.
    before = t.states.count();
    order(kStranger, t.port, Trans::ResumeSchedd);
    EXPECT_TRUE(t.logHas("(ResumeSchedd) from " + std::string(kStranger) + " refused")) << t.logText();
    ASSERT_TRUE(getJobid(t.port, host, n));
    EXPECT_EQ(-1, n);

    // Resume: Avail, and job numbers are handed out again.
    ASSERT_TRUE(order("127.0.0.1", t.port, Trans::ResumeSchedd));
    EXPECT_TRUE(t.states.waitFor(0, before)) << t.logText();
    ASSERT_TRUE(getJobid(t.port, host, n));
    EXPECT_GT(n, 0);
}

TEST(ScheddAdminCommands, DrainWaitsForTheRunningStepAndFlushingOutlivesIt) {
    StateSetup t;
    ASSERT_TRUE(t.run()) << t.logText();
    const int dt = 4000;
    std::string a = runningStep(t, dt);
    ASSERT_FALSE(a.empty()) << t.logText();

    // Drain while the step runs: Draining, then Drained when it ends.
    size_t before = t.states.count();
    ASSERT_TRUE(order("127.0.0.1", t.port, Trans::DrainSchedd));
    EXPECT_TRUE(t.states.waitFor(2, before)) << t.logText();
    before = t.states.count();
    for (const char* m : {kExec1, kExec2}) EXPECT_TRUE(accepted(report(m, t.port, a, dt, 11)));
    EXPECT_TRUE(t.states.waitFor(1, before)) << t.logText();

    // Resume, start another step and flush: Flushing, and it stays when the step ends.
    before = t.states.count();
    ASSERT_TRUE(order("127.0.0.1", t.port, Trans::ResumeSchedd));
    // The order has no answer: its effect is awaited before the next request.
    ASSERT_TRUE(t.states.waitFor(0, before)) << t.logText();
    std::string b = runningStep(t, dt + 1);
    ASSERT_FALSE(b.empty()) << t.logText();
    before = t.states.count();
    ASSERT_TRUE(order("127.0.0.1", t.port, Trans::FlushSchedd));
    EXPECT_TRUE(t.states.waitFor(4, before)) << t.logText();
    for (const char* m : {kExec1, kExec2}) EXPECT_TRUE(accepted(report(m, t.port, b, dt + 1, 11)));
    EXPECT_TRUE(t.waitStepState(b, "->Completed")) << t.logText();
    // A record made after the end still says Flushing; a second flush says Flushed.
    before = t.states.count();
    ASSERT_TRUE(order("127.0.0.1", t.port, Trans::FlushSchedd));
    EXPECT_TRUE(t.states.waitFor(3, before)) << t.logText();
    EXPECT_TRUE(t.logHas("->Completed"));
}

TEST(ScheddAdminCommands, PurgeByAnAdministratorVacatesTheStepsQueuedToAKnownMachine) {
    StateSetup t;
    ASSERT_TRUE(t.run()) << t.logText();
    const int dt = 5000;
    std::string step = runningStep(t, dt);
    ASSERT_FALSE(step.empty()) << t.logText();

    // Refused: a user who is no administrator, a name that is not the id's, an unknown id, a
    // request that names another user than its sender.
    struct Refusal {
        const char* sender;
        int uid;
        const char* user;
        const char* log;
    } refusals[] = {
        {"nobody", 65534, "nobody", "PURGE: Only BV admin is permitted to issue control commands."},
        {"root", 0, "nobody", "PURGE: Sender's nobody name does not match userid name root for id 0 on this system."},
        {"root", 4000321, "root", "PURGE: Invalid userid 4000321 specified by bvrctl."},
        {"nobody", 0, "root", "PURGE: The request names user root but does not come from that user."},
    };
    for (const Refusal& r : refusals) {
        int code = -99;
        ASSERT_TRUE(brevtest::runAsUser(r.sender, [&] { code = purge(t.port, r.uid, r.user, {kExec1}); }));
        EXPECT_EQ(brev::wire::PurgeAnswer::REFUSED, code) << r.log;
        EXPECT_TRUE(t.logHas(r.log)) << t.logText();
    }
    EXPECT_FALSE(t.logText().find("PURGE: Purging machine") != std::string::npos);

    // An administrator purges a known machine and an unknown one: every machine of the step
    // queued on the known one gets a vacate order.
    EXPECT_EQ(1, purge(t.port, 0, "root", {kExec1, "nosuch.example"}));
    EXPECT_TRUE(t.exec1->waitFor(56)) << t.logText();
    EXPECT_TRUE(t.exec2->waitFor(56)) << t.logText();
    EXPECT_TRUE(t.logHas("PURGE: All transactions to machine " + std::string(kExec1) + " are purged."));
    EXPECT_TRUE(t.logHas("PURGE: Machine nosuch.example not known. Purge complete."));
    EXPECT_EQ(1, brevtest::countOf(t.logText(), "PURGE: Purging machine"  + std::string(" ") + kExec1));
}
