// The steps of a job's arrival without a daemon: which jobs are refused with what reason,
// which steps arrive held, what the request must hold to be a job, and what of the job's
// files is kept in the spool.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "schedd/arrival/ArrivalFiles.h"
#include "schedd/arrival/JobArrival.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/tests/SqTestSupport.h"
#include "tests/support/TempDir.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/NetFile.h"

namespace {

// Jobs and steps as the daemon makes them.
void scheddRecords() {
    // The tests cast jobs and steps to SqJob and SqStep, so each one calls this before it makes or
    // decodes a job. The hooks are static and keep their values from one test to the next.
    Job::_allocFcn = &SqJob::createSqJob;
    Step::_allocFcn = &SqStep::createSqStep;
}

}  // namespace

// Runs arrivalRefusal on a fresh two-step job per row. Blanks around a single address are
// accepted, while a blank, comma or line break between two names is refused.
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
        // The loop runs to the end of the list, so second is left on the last of the two steps. A
        // check that stopped at the first step would miss the PVM and notification rows.
        for (JobStep* js = job->getFirstJobStep(c); js; js = job->getNextJobStep(c)) second = dynamic_cast<Step*>(js);
        ASSERT_NE(second, nullptr);
        second->stepType = r.stepType;
        second->stepVars()->notifyUser = r.notify;
        std::vector<std::string> asked;
        // The callback stands in for the permission check: it records whom it was asked about and
        // gives the row's verdict.
        std::string why = sq::arrivalRefusal(job, [&](const string& user) {
            asked.push_back(user.c_str());
            return r.senderMayAct;
        });
        // The question is put exactly once, for the owner and not per step, even in rows that are
        // refused for another reason.
        EXPECT_EQ(asked, std::vector<std::string>{"ann"}) << r.what;
        if (*r.refusal == 0) {
            EXPECT_EQ(why, "") << r.what;
        } else {
            // A refusal must hold both the row's own reason and the common wording; for "ann bob"
            // that reason quotes the address as it was sent.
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
    // Flag 0x10 is the request for a hold. Only the second step carries it, so the first one shows
    // that holdOnArrival leaves other steps at hold type 0 and time 0.
    steps[1]->flags |= 0x10;
    // The time is passed in, so the test can expect exactly 1234 in both userHoldTime and
    // lastHoldTime.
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
    // Encodes an element into memory instead of a socket and returns the bytes. It takes any
    // Element, so a whole job and a lone step go through the same path.
    auto encoded = [](Element* e) {
        datum d{nullptr, 0};
        BvStream out(&d, XDR_ENCODE);
        EXPECT_TRUE(out.route(static_cast<Element* const&>(e)) && out.endofrecord(TRUE));
        return out.memoryBytes();
    };
    // The bytes are taken by value because datum needs a writable pointer, and the copy lives
    // until decodeArrival has returned.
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
    // The decoded job comes with a reference that the caller must drop; it is separate from the
    // one on the job made above.
    got->rel_ref("void SqDaemon::jobArrivedFromSubmit(BvStream&)");
    // A step alone, and a request cut short, are no job.
    EXPECT_EQ(decoded(encoded(job->firstStep())), nullptr);
    std::vector<char> cut = encoded(job);
    // Half of the bytes still begin like a job, so the decoder starts on one and runs out of data.
    // It must then return null and not a partly filled job.
    cut.resize(cut.size() / 2);
    EXPECT_EQ(decoded(cut), nullptr);
    job->rel_ref("test");
}

// Sends one small script through a socket pair for each row and lets receiveExecutables store it
// at the row's target, once in an existing directory and once in a missing one.
TEST(ArrivalChecks, AJobsFilesAreKeptOpenInTheSpoolOrNotAtAll) {
    scheddRecords();
    brevtest::TempDir dir("arrivalfiles");
    ASSERT_TRUE(dir.made());
    const std::string source = dir.file("sent");
    std::ofstream(source) << "#!/bin/sh\necho hello\n";
    // Where each row's executable goes (a missing directory: it cannot be made), and whether
    // the command file's step then finds a file there.
    const struct {
        const char* what;
        std::string target;
        int result;
    } rows[] = {
        {"a spool file of its own", dir.file("job.1.exe.0"), 1},
        {"a spool directory that is not there", dir.file("missing/job.1.exe.0"), 0},
    };
    for (const auto& r : rows) {
        // Both ends are used by this one thread, and the file is sent in full before anything is
        // read. The script must therefore stay small enough for the socket's buffer, or send()
        // would block for good.
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        {
            BvStream out(new FileDesc(sv[0]), true);
            BvStream in(new FileDesc(sv[1]), true);
            out.encode();
            FileDesc* f = FileDesc::open(source.c_str(), O_RDONLY, 0);
            ASSERT_NE(f, nullptr);
            NetFile sent(source.c_str(), f, out);
            ASSERT_GE(sent.send(), 0);
            delete f;
            Job* job = sqtest::makeJob(730, "ann", 1);
            sq::SpooledFiles spooled;
            // The receiving stream has to be set to decode before receiveExecutables reads from
            // it.
            in.decode();
            // The callback chooses the path in the spool; it ignores its two numbers, since the
            // row has a single target.
            int got = sq::receiveExecutables(
                in, static_cast<SqJob*>(job), [&](int, int) { return string(r.target.c_str()); }, spooled);
            EXPECT_EQ(got, r.result) << r.what;
            struct stat st {};
            // The file must exist exactly when the result is 1. In that case stat has also filled
            // st for the mode check below.
            EXPECT_EQ(stat(r.target.c_str(), &st) == 0, r.result == 1) << r.what;
            // This has to stop the test on a mismatch, because spooled[0] is read next. A failed
            // row must leave no entry at all.
            ASSERT_EQ(spooled.size(), (size_t)r.result) << r.what;
            if (r.result) {
                EXPECT_EQ(std::string(spooled[0].second.c_str()), r.target);
                // The stored executable can be read, written and run by its owner and by nobody
                // else.
                EXPECT_EQ(st.st_mode & 0777, 0700u) << r.what;
                std::ifstream back(r.target);
                std::stringstream text;
                text << back.rdbuf();
                EXPECT_EQ(text.str(), "#!/bin/sh\necho hello\n");
            }
            // Each entry pairs an open descriptor with its path, and the caller has to delete the
            // descriptors.
            for (auto& f : spooled) delete f.first;
            job->rel_ref("test");
        }
        // In the row with the missing directory there is nothing to remove, and the failure of
        // unlink is ignored.
        unlink(r.target.c_str());
    }
}
