// The checks of a job's arrival without a daemon: which jobs are refused with what reason,
// which steps arrive held, and what the request must hold to be a job.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "schedd/arrival/JobArrival.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/tests/SqTestSupport.h"
#include "wire/BvStream.h"

namespace {

// Jobs and steps as the daemon makes them.
void scheddRecords() {
    Job::_allocFcn = &SqJob::createSqJob;
    Step::_allocFcn = &SqStep::createSqStep;
}

}  // namespace

TEST(ArrivalChecks, AJobIsRefusedForItsSenderItsStepTypeOrANotificationOfSeveralRecipients) {
    scheddRecords();
    const struct {
        const char* what;
        bool senderMayAct;
        int stepType;
        const char* notify;
        const char* refusal;  // a part of the reason; empty: taken
    } rows[] = {
        {"the owner's own job", true, Step::STEP_SERIAL, "", ""},
        {"a parallel step", true, Step::STEP_PARALLEL, "", ""},
        {"one address with blanks around it", true, Step::STEP_SERIAL, "  ann@example.org\t", ""},
        {"another user's job", false, Step::STEP_SERIAL, "", "names the owner ann, but it was sent by the user"},
        {"a PVM step", true, Step::STEP_PVM, "", "is a PVM step"},
        {"two addresses", true, Step::STEP_SERIAL, "ann bob", "\"ann bob\" of job step"},
        {"a list", true, Step::STEP_SERIAL, "ann,bob", "is not one user name or mail address"},
        {"a line break", true, Step::STEP_SERIAL, "ann\nbob", "is not one user name or mail address"},
    };
    int number = 700;
    for (const auto& r : rows) {
        auto* job = static_cast<SqJob*>(sqtest::makeJob(number++, "ann", 2));
        // The second step carries what the row checks: every step is looked at.
        Step* second = nullptr;
        UiLink<JobStep>* c = nullptr;
        for (JobStep* js = job->getFirstJobStep(c); js; js = job->getNextJobStep(c)) second = dynamic_cast<Step*>(js);
        ASSERT_NE(second, nullptr);
        second->stepType = r.stepType;
        second->stepVars()->notifyUser = r.notify;
        std::vector<std::string> asked;
        std::string why = sq::arrivalRefusal(job, [&](const string& user) {
            asked.push_back(user.c_str());
            return r.senderMayAct;
        });
        EXPECT_EQ(asked, std::vector<std::string>{"ann"}) << r.what;
        if (*r.refusal == 0) {
            EXPECT_EQ(why, "") << r.what;
        } else {
            EXPECT_NE(why.find(r.refusal), std::string::npos) << r.what << ": " << why;
            EXPECT_NE(why.find("was not accepted"), std::string::npos) << r.what << ": " << why;
        }
        job->rel_ref("test");
    }
}

TEST(ArrivalChecks, OnlyStepsThatAskForAHoldArriveOnUserHold) {
    scheddRecords();
    auto* job = static_cast<SqJob*>(sqtest::makeJob(720, "ann", 2));
    std::vector<SqStep*> steps;
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = job->getFirstJobStep(c); js; js = job->getNextJobStep(c))
        steps.push_back(dynamic_cast<SqStep*>(js));
    ASSERT_EQ(steps.size(), 2u);
    steps[1]->flags |= 0x10;
    sq::holdOnArrival(job, 1234);
    EXPECT_EQ(steps[0]->holdType, 0);
    EXPECT_EQ(steps[0]->userHoldTime, 0);
    EXPECT_EQ(steps[1]->holdType, 1);
    EXPECT_EQ(steps[1]->userHoldTime, 1234);
    EXPECT_EQ(steps[1]->lastHoldTime, 1234);
    job->rel_ref("test");
}

TEST(ArrivalChecks, ARequestIsAJobOnlyWhenItsElementIsOne) {
    scheddRecords();
    auto encoded = [](Element* e) {
        datum d{nullptr, 0};
        BvStream out(&d, XDR_ENCODE);
        EXPECT_TRUE(out.route(static_cast<Element* const&>(e)) && out.endofrecord(TRUE));
        return out.memoryBytes();
    };
    auto decoded = [](std::vector<char> bytes) {
        datum r{bytes.data(), static_cast<int>(bytes.size())};
        BvStream in(&r, XDR_DECODE);
        return sq::decodeArrival(in);
    };
    Job* job = sqtest::makeJob(721, "ann", 1);
    SqJob* got = decoded(encoded(job));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->number, 721);
    EXPECT_EQ(std::string(got->owner.c_str()), "ann");
    got->rel_ref("void SqDaemon::jobArrivedFromSubmit(BvStream&)");
    // A step alone, and a request cut short, are no job.
    EXPECT_EQ(decoded(encoded(job->firstStep())), nullptr);
    std::vector<char> cut = encoded(job);
    cut.resize(cut.size() / 2);
    EXPECT_EQ(decoded(cut), nullptr);
    job->rel_ref("test");
}
