// One real Brev_startd: a terminated step's file that gives no terminated step after a
// restart, and the master's accounting event recorded in the running steps' usage.
#include "startd/tests/StartdRig.h"
#include "startd/steps/StepStatusFile.h"

using namespace startdrig;

TEST(StepRestartRoad, TerminatedFileOfALiveStatusIsReportedVacatedAndRemoved) {
    Rig r;
    ASSERT_EQ(mkdir(r.term.c_str(), 0777), 0);
    {
        // A terminated file whose step was suspended when it was written.
        startd::StepStatusFile f(r.term, kStep);
        ASSERT_EQ(f.create(), 0);
        f.save(startd::StepStatusFile::STATE, (long long)Status::STATE_SUSPENDED);
        f.save(StatusFile::SCHEDD_HOST, std::string("schedd1"));
        f.save(StatusFile::DISPATCH_TIME, kDispatch);
        std::ofstream(startd::usageFileName(r.term, kStep)) << "u";
    }
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_BACK_TO_IDLE)) << r.log();
    for (int c : r.schedd.codes()) EXPECT_EQ(c, (int)Status::STATE_BACK_TO_IDLE);
    EXPECT_TRUE(waitUntil([&] {
        return !exists(startd::statusFileName(r.term, kStep)) && !exists(startd::usageFileName(r.term, kStep));
    }));
}

TEST(StepRestartRoad, AccountingEventIsRecordedInEveryRunningStepsUsage) {
    // The accounting reports' events, by name (they outlive the rig's scheduler daemon).
    std::mutex mu;
    std::vector<std::pair<std::string, int>> events;
    Rig r(std::map<std::string, std::string>{{"ACCT", "true"}, {"JOB_ACCT_Q_POLICY", "1"}});
    r.schedd.peer.on(60, [&](BvStream& s) {
        Status st;
        brev::wire::AcctUpdate update;
        update.status = &st;
        if (update.decode(s) && st.dispatchUsage()) {
            std::lock_guard<std::mutex> g(mu);
            for (EventUsage* e : st.dispatchUsage()->events) events.emplace_back(e->name.c_str(), e->code);
        }
        s.encode();
        brev::wire::StepAnswer{1}.encode(s);
        s.endofrecord(TRUE);
    });
    auto acctEvent = [&](std::vector<const char*> names) {
        CtlParms p;
        for (const char* n : names) p.classNames.insert(string(n));
        request(r.port, "127.0.0.1", 61, [&](BvStream& s) {
            Element* e = &p;
            return s.route(e) != 0;
        }, nullptr);
    };
    ASSERT_TRUE(r.start());
    acctEvent({"idle_capture"});  // no step yet: nothing is recorded
    ASSERT_TRUE(r.logged("@@@ AcctEventStartd"));
    ASSERT_TRUE(r.runStep());
    acctEvent({});
    ASSERT_TRUE(r.logged("Startd: No event specified, command not executed."));
    acctEvent({"capture_one", "capture_two"});
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> g(mu);
        return std::find(events.begin(), events.end(), std::make_pair(std::string("capture_one"), 2)) != events.end();
    })) << r.log();
    std::lock_guard<std::mutex> g(mu);
    for (auto& [name, code] : events) {
        EXPECT_NE(name, "capture_two");
        EXPECT_NE(name, "idle_capture");
    }
}
