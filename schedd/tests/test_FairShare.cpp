// Fair share at the scheduler daemon: the central manager's interval turns it on and off,
// completed steps send their usage, the answers to a transfer take effect when the transfer
// ends, the central manager's orders clear or replace the daemon's data, and the data is kept
// across a kill.
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <mutex>

#include "schedd/SqDaemon.h"
#include "schedd/SqFairShare.h"
#include "model/DispatchUsage.h"
#include "schedd/tests/SqRoadSupport.h"
#include "schedd/tests/SqStepFixture.h"
#include "tests/support/LogCapture.h"
#include "wire/FairShareMessages.h"
#include "wire/ManagerMessages.h"

using namespace sqtest;

namespace {

// One daemon object serves every FairShareAnswers test. It is made on first use and never deleted,
// so its fair share table and the static FairShare settings carry over from one test to the next;
// each test therefore sets what it needs and switches fair share off again at its end.
SqDaemon* daemonObject() {
    static SqDaemon* d = new SqDaemon(1);
    return d;
}

// A table whose end the test sees.
struct WatchedTable : FairShareHashtable {
    // Points at a flag of the test, which must outlive the table because the destructor writes
    // through it.
    bool* gone;
    WatchedTable(const char* name, bool* g) : FairShareHashtable(name), gone(g) {}
    ~WatchedTable() override { *gone = true; }
};

// Drives the transaction without any connection: the answer is handed to the constructor, and
// dropping the last reference stands for the end of the transfer. The switch, the interval, the
// waiting mark and the fate of the table are then read back as the effects of that answer.
TEST(FairShareAnswers, TheAnswerTakesEffectWhenTheTransferEnds) {
    daemonObject();
    FairShareHashtable* global = SendFairShareDataOutboundTransaction::globalTable;
    ASSERT_NE(global, nullptr);
    // An answer of 0 means fair share is off at the central manager, a positive one is its
    // interval in force, and -1 means no answer came. waitAfter is checked only in the rows that
    // use the daemon's table; in the step rows it has no effect.
    struct Row {
        int answer;
        bool global;
        bool onAfter;
        int intervalAfter;
        bool waitAfter;
        const char* logged;
    } rows[] = {
        {0, false, false, 300, true,
         "FAIRSHARE_WARNING: Data in step.1 hasn't been accepted by the CM because Fair Share Scheduling is "
         "turned off in the CM. Turn off Fair Share Scheduling on this Schedd."},
        {600, false, true, 600, true,
         "FAIRSHARE_WARNING: FAIR_SHARE_INTERVAL has been changed from 300 to 600 to be consistent with the CM."},
        {300, false, true, 300, true, "FAIRSHARE: Data in step.1 has been sent successfully to the CM."},
        {-1, false, true, 300, true, "FAIRSHARE_WARNING: Failed to send data in step.1 to the CM."},
        {300, true, true, 300, false, "FAIRSHARE: wait_to_be_sent is set to false in globalScheddFairShareHashtable"},
        {0, true, false, 300, true, "hasn't been accepted by the CM"},
        {-1, true, true, 300, true, "FAIRSHARE_WARNING: Failed to send data in globalScheddFairShareHashtable"},
    };
    for (const Row& r : rows) {
        // A fresh capture for each row, so a message logged for an earlier row cannot satisfy this
        // one.
        brevtest::LogCapture log(D_FAIRSHARE);
        FairShare::isOn = true;
        // Set again for each row because a row may change it: after the answer 600 the interval is
        // 600, and the next row's 300 would then log a change instead of the plain success it
        // expects.
        FairShare::fair_share_interval = 300;
        global->wait_to_be_sent = true;
        bool gone = false;
        FairShareHashtable* table = r.global ? global : new WatchedTable("step.1", &gone);
        auto* tx = new SendFairShareDataOutboundTransaction(table, r.answer);
        EXPECT_EQ(SendFairShareDataOutboundTransaction::cur_total_transactions.load(), 1);
        // Taking and giving back the one reference ends the transaction, which brings the running
        // count from 1 to 0 and applies the answer. tx must not be touched after the release, and
        // neither must a step's table.
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
        EXPECT_EQ(SendFairShareDataOutboundTransaction::cur_total_transactions.load(), 0);
        EXPECT_TRUE(log.has("FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = 0"));
        EXPECT_EQ(FairShare::isOn.load(), r.onAfter) << r.answer;
        EXPECT_EQ(FairShare::fair_share_interval.load(), r.intervalAfter) << r.answer;
        EXPECT_TRUE(log.has(r.logged)) << r.answer << "\n" << log.text();
        // A step's table ends with its transfer; the daemon's table never does.
        if (r.global)
            EXPECT_EQ(global->wait_to_be_sent.load(), r.waitAfter) << r.answer;
        else
            EXPECT_TRUE(gone) << r.answer;
    }
    // The table and the switch are shared with the tests that follow, so neither a waiting mark
    // nor an active fair share may be left behind.
    global->wait_to_be_sent = false;
    FairShare::isOn = false;
}

// Unlike the transfer's answer, this interval can also switch fair share on. applyInterval runs
// directly on the shared daemon, and the log shows whether it started a transfer.
TEST(FairShareAnswers, TheIntervalOfTheMachineRecordAnswer) {
    SqDaemon* d = daemonObject();
    FairShareHashtable* global = d->fairShare().table();
    const char* fn = "test";
    // A transfer is expected exactly when fair share is on afterwards and the table was waiting.
    // With 600 while off, a waiting table is sent and an idle one is not; with -1 the switch keeps
    // its state, so the waiting table goes out only if fair share was already on.
    struct Row {
        bool onBefore, waiting;
        int answer;
        bool onAfter;
        int intervalAfter;
        bool transfer;
        std::vector<const char*> logged;
    } rows[] = {
        {true, true, 0, false, 300, false, {"FAIRSHARE_WARNING: test: Turn off Fair Share Scheduling on this Schedd."}},
        {false, false, 600, true, 600, false,
         {"FAIRSHARE_WARNING: test: FAIR_SHARE_INTERVAL has been changed from 300 to 600 to be consistent with the CM.",
          "FAIRSHARE_WARNING: test: Turn on Fair Share Scheduling on this Schedd."}},
        {false, true, 600, true, 600, true, {"Turn on Fair Share Scheduling"}},
        {true, true, -1, true, 300, true, {"FAIRSHARE_WARNING: test: Failed to receive FAIR_SHARE_INTERVAL value from the CM."}},
        {false, true, -1, false, 300, false, {"Failed to receive FAIR_SHARE_INTERVAL"}},
    };
    for (const Row& r : rows) {
        brevtest::LogCapture log(D_FAIRSHARE);
        FairShare::isOn = r.onBefore;
        FairShare::fair_share_interval = 300;
        global->wait_to_be_sent = r.waiting;
        d->fairShare().applyInterval(r.answer, fn);
        EXPECT_EQ(FairShare::isOn.load(), r.onAfter) << r.answer;
        EXPECT_EQ(FairShare::fair_share_interval.load(), r.intervalAfter) << r.answer;
        for (const char* l : r.logged) EXPECT_TRUE(log.has(l)) << r.answer << "\n" << log.text();
        // A transfer of the waiting table is made (and, with no central manager known here,
        // released at once).
        EXPECT_EQ(log.has("cur_total_transactions = 1"), r.transfer) << r.answer << "\n" << log.text();
        // Back at 0, so a transfer made for this row is gone before the next row looks for a count
        // of 1.
        EXPECT_EQ(SendFairShareDataOutboundTransaction::cur_total_transactions.load(), 0);
    }
    global->wait_to_be_sent = false;
    FairShare::isOn = false;
}

TEST(FairShareAnswers, EveryCompletionCountsButOnlyTheOwnSchedulersStepsAreSent) {
    SqDaemon* d = daemonObject();
    FairShareHashtable* global = d->fairShare().table();
    // Removes usage left by earlier tests, so the first row starts with no record for alice.
    global->clear_db("test");
    // added tells whether the usage reaches the daemon's table, sent whether a transfer is made
    // for the step. An empty scheduler name counts as the daemon's own scheduler; an external one
    // is counted but not sent.
    struct Row {
        bool on;
        const char* scheduler;
        bool added, sent;
    } rows[] = {
        {true, "", true, true},
        {true, "_Brevnae_scheduler_ID_", true, true},
        {true, "ext.sched.1", true, false},
        {false, "", false, false},
    };
    // Gives the four rows the numbers 900 to 903, so no two rows build the same step.
    int number = 900;
    for (const Row& r : rows) {
        brevtest::LogCapture log(D_FAIRSHARE);
        FairShare::isOn = r.on;
        StepOnMachines s({4}, number++, "127.0.8.");
        auto* job = static_cast<SqJob*>(s.job);
        job->owner = "alice";
        job->schedulerId = r.scheduler;
        auto* usage = new DispatchUsage();
        // Ten seconds of user time is the usage given to the step, so a row that counts must raise
        // alice's cpu by exactly 10.
        usage->jobUsage.usage.ru_utime_sec = 10;
        s.st->findMachineUsage(string("127.0.8.1"))->addDispatchUsage(usage);
        auto* sj = new ScheddJob(job);
        // The test's own reference keeps the job alive while the step record points at it,
        // whatever addStep takes and gives back.
        sj->get_ref("test");
        s.rec->job = sj;
        const FairShareData* before = global->find("USER:alice");
        // The value is saved as a number before addStep can change the record. The table is not
        // cleared between rows, so alice's cpu goes 0, 10, 20, 30 and stays at 30 in the last row;
        // the difference is what each row checks.
        double cpu = before ? before->cpu : 0;
        d->fairShare().addStep(s.rec, "SqDaemon::completeStep", 0);
        const FairShareData* after = global->find("USER:alice");
        EXPECT_EQ(after ? after->cpu - cpu : 0, r.added ? 10.0 : 0.0) << r.scheduler << " " << r.on;
        EXPECT_EQ(log.has("cur_total_transactions = 1"), r.sent) << r.scheduler << " " << r.on << "\n" << log.text();
        EXPECT_EQ(SendFairShareDataOutboundTransaction::cur_total_transactions.load(), 0);
        // Cleared before the reference is dropped, so the record does not keep a pointer to a job
        // that may be gone when the fixture is torn down.
        s.rec->job = nullptr;
        sj->rel_ref("test");
    }
    global->clear_db("test");
    FairShare::isOn = false;
}

// The fake central manager's side of 153: the tables it got, answered with `answer`, and
// the first `refuse` transfers cut off before an answer.
struct FairShareCm {
    // Guards got and seen, which the 153 handler changes while the test may be copying the tables.
    std::mutex mu;
    std::vector<brev::wire::FairShareDataRequest> got;
    int answer = 300, refuse = 0, seen = 0;
    // Calling it again puts new handlers in place, which is how a test changes the interval given
    // in the answer to 19. The 153 handler keeps a pointer to this object, so it has to outlive
    // the peer; the tests declare it before the RoadSetup for that reason.
    void attach(brevtest::FakePeer& cm, int interval) {
        cm.on(19, [interval](int, BvStream& s) {
            brev::wire::ScheddReport().decode(s);
            s.encode();
            brev::wire::ScheddReportAnswer{interval}.encode(s);
            s.endofrecord(TRUE);
        });
        cm.on(153, [this](int, BvStream& s) {
            brev::wire::FairShareDataRequest r;
            bool ok = r.decode(s) != 0;
            std::lock_guard<std::mutex> g(mu);
            // Refused requests count in seen but are not stored. With refuse = 1 the first request
            // finds 0 < 1 and is cut off, the second finds 1 < 1 false and is answered.
            if (seen++ < refuse) {
                // Ends the connection in both directions but leaves the descriptor open, since it
                // still belongs to the stream.
                shutdown(s.get_fd(), SHUT_RDWR);
                return;
            }
            // A request that fails to decode is answered all the same but not kept, so it shows up
            // as a missing table in the test's size check.
            if (ok) got.push_back(r);
            s.encode();
            int a = answer;
            s.route(a);
            s.endofrecord(TRUE);
        });
    }
    std::vector<brev::wire::FairShareDataRequest> tables() {
        std::lock_guard<std::mutex> g(mu);
        return got;
    }
};

// Completes a running step on both fake execution daemons.
void complete(RoadSetup& t, const std::string& step, int dt) {
    // dt has to be the dispatch time the step was started with, as in runningStep(t, 4000)
    // followed by complete(t, step, 4000).
    report(kExec1, t.port, step, dt, 11);
    report(kExec2, t.port, step, dt, 11);
}

// Returns the daemon's answer, or -99 if none was read. That keeps a refused order apart from one
// answered 0.
int order(RoadSetup& t, const char* from, const brev::wire::FairShareOrder& o) {
    int ack = -99;
    sendFrom(from, t.port, 3, 155, [&](BvStream& s) { return o.encode(s) != 0; },
             [&](BvStream& s) { return s.route(ack) != 0; });
    return ack;
}

// SendAllJobs, then the queue to the central manager let go again: the daemon's whole table
// follows.
void sendAllJobs(RoadSetup& t) {
    sendFrom(kCm, t.port, 3, 25, [](BvStream& s) { return brev::wire::SendAllJobsRequest().encode(s) != 0; },
             [](BvStream& s) {
                 brev::wire::JobListAnswer a;
                 bool ok = a.decode(s) != 0;
                 // The decoded jobs are left to the receiver, so they are released here; only the
                 // success of the decoding matters.
                 for (Element* e : a.jobs) disposeElement(e);
                 return ok;
             });
    sendFrom(kCm, t.port, 3, 118, [](BvStream& s) { return brev::wire::EnableQueueRequest().encode(s) != 0; },
             [](BvStream& s) { return brev::wire::EnableQueueAnswer().decode(s) != 0; });
}

TEST(FairShareRoad, CompletedStepsSendTheirUsageOnlyWithFairShareOn) {
    FairShareCm fs;
    // Set before the daemon runs, so that its very first transfer is the one cut off.
    fs.refuse = 1;
    RoadSetup t(std::vector<std::pair<std::string, std::string>>{{"SCHEDD_DEBUG", "D_FAIRSHARE"}});
    fs.attach(*t.cm, 300);
    ASSERT_TRUE(t.run()) << t.logText();
    // Completing the step before this message could find fair share still off, and then no usage
    // would be sent.
    ASSERT_TRUE(t.logHas("Turn on Fair Share Scheduling on this Schedd.")) << t.logText();
    std::string step = runningStep(t, 4000);
    ASSERT_FALSE(step.empty()) << t.logText();
    complete(t, step, 4000);
    // The first transfer is cut off; the table goes again and is taken.
    ASSERT_TRUE(t.cm->waitFor(153, 2)) << t.logText();
    ASSERT_TRUE(t.logHas("FAIRSHARE: Data in " + step + " has been sent successfully to the CM.")) << t.logText();
    std::vector<brev::wire::FairShareDataRequest> got = fs.tables();
    // Two requests arrived but one table was kept, because the one cut off is not stored.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].tableName.str(), step);
    ASSERT_FALSE(got[0].table.records.empty());
    EXPECT_EQ(got[0].table.records.back().key().str(), "USER:nobody");
    EXPECT_TRUE(t.logHas("FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = 0"));

    // The central manager turns fair share off: the next completion sends nothing. The queue
    // to the central manager is first in, first out: a machine record sent after the
    // completion's report would follow any transfer.
    fs.attach(*t.cm, 0);
    ASSERT_TRUE(t.logHas("Turn off Fair Share Scheduling on this Schedd.")) << t.logText();
    std::string second = runningStep(t, 4001);
    ASSERT_FALSE(second.empty());
    // waitFor takes a total since the start, so the count is read before the completion and one
    // more is awaited.
    int completions = t.cm->count(10);
    complete(t, second, 4001);
    ASSERT_TRUE(t.cm->waitFor(10, completions + 1)) << t.logText();
    // Read only after the completion's report has arrived, so the next record is one that was sent
    // behind it.
    int records = t.cm->count(19);
    ASSERT_TRUE(t.cm->waitFor(19, records + 1));
    // Still the two requests of the first step: the one cut off and its repeat.
    EXPECT_EQ(t.cm->count(153), 2);
}

TEST(FairShareRoad, OrdersClearOrReplaceTheDataAndItOutlivesAKill) {
    FairShareCm fs;
    RoadSetup t(std::vector<std::pair<std::string, std::string>>{{"SCHEDD_DEBUG", "D_FAIRSHARE"}});
    fs.attach(*t.cm, 300);
    ASSERT_TRUE(t.run()) << t.logText();
    ASSERT_TRUE(t.logHas("Turn on Fair Share Scheduling on this Schedd.")) << t.logText();

    brev::wire::FairShareOrder restore;
    restore.order = brev::wire::FairShareOrder::Restore;
    restore.restoreName = "saved";
    brev::wire::FairShareRecord alice;
    alice.name = "alice";
    alice.cpu = 42;
    alice.time = 1000;
    restore.table.records = {alice};
    EXPECT_EQ(order(t, kCm, restore), 0);
    // From another machine nothing is done.
    brev::wire::FairShareOrder clear;
    // The order is left at its default, which is the clearing one. No answer comes back, so the
    // -99 set in order() is what returns.
    EXPECT_EQ(order(t, kStranger, clear), -99);
    EXPECT_TRUE(t.logHas("Transaction 155 (FairShareOrderCmd) from 127.0.0.9 refused: only the central manager may send it.")) << t.logText();
    // An unknown order changes nothing and is answered 0.
    brev::wire::FairShareOrder other;
    other.order = 7;
    EXPECT_EQ(order(t, kCm, other), 0);

    // After kill -9 the replaced table is what the daemon sends.
    kill(t.schedd().pid(), SIGKILL);
    // The old process must be gone before a new one is started in its place.
    t.schedd().waitExit(20);
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.listening());
    sendAllJobs(t);
    // No step completes in this test, so the first 153 can only come from the request for the
    // whole table.
    ASSERT_TRUE(t.cm->waitFor(153, 1)) << t.logText();
    std::vector<brev::wire::FairShareDataRequest> got = fs.tables();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].tableName.str(), "globalScheddFairShareHashtable");
    // Exactly the restored record, which also shows that neither the stranger's clear nor the
    // unknown order 7 touched the table.
    ASSERT_EQ(got[0].table.records.size(), 1u);
    EXPECT_EQ(got[0].table.records[0], alice);

    // Order 0 empties it, also on disk.
    EXPECT_EQ(order(t, kCm, clear), 0);
    kill(t.schedd().pid(), SIGKILL);
    t.schedd().waitExit(20);
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.listening());
    sendAllJobs(t);
    // The total includes the transfer made after the first restart, so 2 means one from this run
    // of the daemon.
    ASSERT_TRUE(t.cm->waitFor(153, 2)) << t.logText();
    got = fs.tables();
    ASSERT_EQ(got.size(), 2u);
    // An empty table is still sent, so the clearing is seen in a request that arrived and not
    // merely in one that is absent.
    EXPECT_TRUE(got[1].table.records.empty());
}

}  // namespace
