// The reports of step states to the central manager, without a daemon: which report each
// state is, and which steps are reported at all.
#include <gtest/gtest.h>

#include <vector>

#include "schedd/SqTransactions.h"
#include "schedd/links/CmReports.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/tests/SqStepFixture.h"
#include "wire/Transactions.h"

namespace {

// Stands in for the daemon on both sides of CmReports: the first callback takes what would be
// queued for the central manager, the second what the other clusters hear. Both capture this, so a
// Queued must stay where it was built; a copy would go on recording into the original and release
// the same references twice.
struct Queued {
    std::vector<JobStatusOutboundTransaction*> sent;
    std::vector<int> heard;  // the reports the step's other clusters are told of
    CmReports reports{[this](OutboundTransAction* tx) {
        // The cast is unchecked: it holds only while CmReports hands over nothing but job status
        // transactions.
        sent.push_back(static_cast<JobStatusOutboundTransaction*>(tx));
        // This reference keeps the transaction readable after the callback returns; the destructor
        // gives back one for each entry of sent.
        tx->get_ref(nullptr);
        return 1;
    }, [this](ScheddStep*, int report) { heard.push_back(report); }};
    ~Queued() {
        for (auto* tx : sent) tx->rel_ref(nullptr);
    }
};

// A step record whose job belongs to `scheduler` (empty: the own scheduler).
struct ReportedStep {
    sqtest::StepOnMachines s;
    ScheddJob* sj;
    ReportedStep(const char* scheduler, int number) : s({4}, number, "127.0.9.") {
        auto* job = static_cast<SqJob*>(s.job);
        job->schedulerId = scheduler;
        sj = new ScheddJob(job);
        sj->get_ref("test");
        s.rec->job = sj;
    }
    ~ReportedStep() {
        // The fixture member is destroyed after this body, so the record must let go of the job
        // before the reference that keeps it is dropped.
        s.rec->job = nullptr;
        sj->rel_ref("test");
    }
};

}  // namespace

TEST(CmReports, EachStateIsItsOwnReportAndOneWithoutAReportIsRemoved) {
    using K = JobStatusOutboundTransaction::Kind;
    // REMOVED, NOT_RUN and IDLE share the number of CMJobStatus, and REJECTED alone has the kind
    // REJECT, so number and kind are both compared.
    struct Row {
        int state;
        Trans report;
        K kind;
    } rows[] = {
        {Step::PENDING, Trans::JobPending, K::STATUS},     {Step::RUNNING, Trans::JobStarted, K::STATUS},
        {Step::COMPLETED, Trans::CMCompletion, K::STATUS}, {Step::REJECTED, Trans::CMReject, K::REJECT},
        {Step::REMOVED, Trans::CMJobStatus, K::STATUS},    {Step::VACATED, Trans::JobVacated, K::STATUS},
        {Step::PREEMPTED, Trans::JobPreempted, K::STATUS}, {Step::NOT_RUN, Trans::CMJobStatus, K::STATUS},
        {Step::IDLE, Trans::CMJobStatus, K::STATUS},
    };
    ReportedStep step("", 950);
    for (const Row& r : rows) {
        Queued q;
        q.reports.tellCM(step.s.rec, r.state);
        // Stops the test on a wrong count, since the lines below index sent[0].
        ASSERT_EQ(q.sent.size(), 1u) << r.state;
        EXPECT_EQ(q.sent[0]->number, transNumber(r.report)) << r.state;
        EXPECT_EQ(q.sent[0]->kind, r.kind) << r.state;
        EXPECT_EQ(q.sent[0]->stepId, step.s.rec->stepId) << r.state;
    }
}

TEST(CmReports, OnlyTheOwnSchedulersStepsInTheRightStateAreReported) {
    struct Row {
        const char* scheduler;
        int call;  // 0 tellCM, 1 completion, 2 running, 3 rejected
        // For a completion extra is the completion code, for running it is the third argument that
        // picks the report: with state RUNNING, RESUME_PENDING gives JobResumed and STARTING gives
        // JobStarted. A rejection uses neither field.
        int state, extra;
        int sent;  // the report number, or 0 for none
        int code;
    } rows[] = {
        {"ext.sched.1", 0, Step::RUNNING, 0, 0, 0},
        {"ext.sched.1", 1, Step::COMPLETED, 7, 0, 0},
        {"_Brevnae_scheduler_ID_", 1, Step::COMPLETED, 7, transNumber(Trans::CMCompletion), 7},
        {"", 1, Step::REMOVED, 7, 0, 0},
        {"", 2, Step::RUNNING, Step::RESUME_PENDING, transNumber(Trans::JobResumed), 0},
        {"", 2, Step::RUNNING, Step::STARTING, transNumber(Trans::JobStarted), 0},
        {"", 2, Step::PENDING, Step::STARTING, 0, 0},
        {"", 3, 0, 0, transNumber(Trans::CMReject), 0},
        {"ext.sched.1", 3, 0, 0, 0, 0},
    };
    // Each row builds its step under a number of its own, 960 to 968.
    int number = 960;
    for (const Row& r : rows) {
        ReportedStep step(r.scheduler, number++);
        Queued q;
        switch (r.call) {
        case 0: q.reports.tellCM(step.s.rec, r.state); break;
        case 1: q.reports.tellCMCompletion(step.s.rec, r.state, r.extra); break;
        case 2: q.reports.tellCMRunning(step.s.rec, r.state, r.extra); break;
        default: q.reports.tellCMRejected(step.s.rec, string("127.0.9.1")); break;
        }
        ASSERT_EQ(q.sent.size(), r.sent ? 1u : 0u) << r.scheduler << " " << r.call << " " << r.state;
        // A scale-across step's other clusters hear what this cluster's central manager hears.
        EXPECT_EQ(q.heard, r.sent ? std::vector<int>{r.sent} : std::vector<int>{}) << r.call;
        // Rows that expect no report end here, as sent is empty and has no first element to look
        // at.
        if (!r.sent) continue;
        EXPECT_EQ(q.sent[0]->number, r.sent) << r.call;
        EXPECT_EQ(q.sent[0]->completionCode, r.code) << r.call;
        if (r.call == 3) {
            EXPECT_EQ(q.sent[0]->rejectMachine, string("127.0.9.1"));
        }
    }
}
