// The reports of step states to the central manager, without a daemon: which report each
// state is.
#include <gtest/gtest.h>

#include <vector>

#include "schedd/SqTransactions.h"
#include "schedd/links/CmReports.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/tests/SqStepFixture.h"
#include "wire/Transactions.h"

namespace {

struct Queued {
    std::vector<JobStatusOutboundTransaction*> sent;
    CmReports reports{[this](OutboundTransAction* tx) {
        sent.push_back(static_cast<JobStatusOutboundTransaction*>(tx));
        tx->get_ref(nullptr);
        return 1;
    }};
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
        s.rec->job = nullptr;
        sj->rel_ref("test");
    }
};

}  // namespace

TEST(CmReports, EachStateIsItsOwnReportAndOneWithoutAReportIsRemoved) {
    using K = JobStatusOutboundTransaction::Kind;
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
        ASSERT_EQ(q.sent.size(), 1u) << r.state;
        EXPECT_EQ(q.sent[0]->number, transNumber(r.report)) << r.state;
        EXPECT_EQ(q.sent[0]->kind, r.kind) << r.state;
        EXPECT_EQ(q.sent[0]->stepId, step.s.rec->stepId) << r.state;
    }
}
