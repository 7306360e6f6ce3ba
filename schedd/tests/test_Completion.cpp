// The end of a step, without a daemon: what each end state asks of the daemon and tells the
// central manager, and a step whose checkpoint is under way ending later.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/JobQueue.h"
#include "schedd/SqMail.h"
#include "schedd/SqTransactions.h"
#include "schedd/completion/ScheddCompletion.h"
#include "schedd/fairshare/ScheddFairShare.h"
#include "schedd/links/CmReports.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/records/ScheddServices.h"
#include "schedd/tests/SqStepFixture.h"
#include "model/Job.h"
#include "schedd/trees/ScheddTrees.h"
#include "thread/Semaphore.h"
#include "wire/Transactions.h"

namespace {

// Writes the calls that the completion makes into one list of strings, so a test compares content,
// order and the absence of other calls in a single step. queueCompleteJob and
// clusterOutputFilesAtEnd answer without leaving an entry.
struct Recorded : sqcompletion::CompletionActions {
    std::vector<std::string> calls;
    void requeueStep(ScheddStep*, int st) override { calls.push_back("requeue " + std::to_string(st)); }
    void removeStep(ScheddStep*) override { calls.push_back("removeStep"); }
    void doJobRemoveCommand(ScheddStep*) override { calls.push_back("remove"); }
    void notifyUser(ScheddStep*, int id, int st) override {
        calls.push_back("mail " + std::to_string(id) + " " + std::to_string(st));
    }
    void tellAPI(ScheddStep*) override { calls.push_back("api"); }
    void recordHistory(ScheddStep*) override { calls.push_back("history"); }
    // Only the command number and the count of destinations are kept; the job id and the last
    // argument are not checked by any test here.
    void sendHierJobCmd(const string&, int command, const std::vector<string>& dest, int) override {
        calls.push_back("files " + std::to_string(command) + " to " + std::to_string(dest.size()));
    }
    bool queueCompleteJob(ScheddStep*, int) override { return true; }
    // At a job's end: what became of its cluster output files, and whether its reservation
    // would run it again.
    sqcompletion::OutputsAtEnd outputs = sqcompletion::OutputsAtEnd::Done;
    bool runsAgain = false;
    sqcompletion::OutputsAtEnd clusterOutputFilesAtEnd(ScheddJob*) override { return outputs; }
    // Logs only when the answer is yes, so an empty list does not prove that the question was
    // never asked, while a missing entry with runsAgain set does.
    bool runAgainForReservation(ScheddJob*) override {
        if (runsAgain) calls.push_back("runs again");
        return runsAgain;
    }
    void deleteClusterFiles(Job*) override { calls.push_back("spool cleared"); }
};

// Members are built in the order they are declared. The completion takes the others in its
// constructor and so has to stay last, and the trees need their lock and services before them.
struct Part {
    Recorded actions;
    std::vector<int> reported;
    CmReports reports{[this](OutboundTransAction* tx) {
        // The number is copied out first because the get_ref and rel_ref pair below may destroy
        // the transaction; unlike Queued, nothing is held for later.
        reported.push_back(static_cast<JobStatusOutboundTransaction*>(tx)->number);
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
        return 1;
    }};
    JobQueue* queue = nullptr;
    // Sends of the fair share part are answered with 0 and recorded nowhere, so these tests say
    // nothing about them.
    ScheddFairShare fairShare{[](OutboundTransAction*) { return 0; }, &queue};
    Semaphore treeLock{1, 0, "test tree lock"};
    ScheddServices services;
    ScheddTrees trees{treeLock, &services, ScheddTrees::Hooks{}};
    string spool = "/nonexistent";
    sqcompletion::ScheddCompletion completion{actions, trees, reports, fairShare, queue, spool};
};

// The count of 2 fits steps built on two machines, as with {4, 4}; a step on another number of
// machines needs another string.
std::string files() { return "files " + std::to_string(transNumber(Trans::RmStartdFilesTx)) + " to 2"; }

}  // namespace

// The mail, requeue, history and file entries are compared as one sequence. Reports to the central
// manager go to a separate list, so their position among those entries is not covered. A NOT_RUN
// step is mailed and requeued like the others but reported to nobody.
TEST(Completion, EachEndStateTellsTheUserTheManagerAndTheHistoryInOrder) {
    struct Row {
        int state;
        int mail;
        std::vector<int> reported;
    } rows[] = {
        {Step::COMPLETED, SqMail::JOB_COMPLETION, {transNumber(Trans::CMCompletion)}},
        {Step::REMOVED, SqMail::JOB_COMPLETION, {transNumber(Trans::CMJobStatus)}},
        {Step::NOT_RUN, SqMail::JOB_NOT_RUNNABLE, {}},
    };
    int number = 960;
    for (const Row& r : rows) {
        // A fresh Part for each row keeps the calls of one end state out of the next comparison.
        Part p;
        sqtest::StepOnMachines s({4, 4}, number++, "127.0.9.");
        p.completion.completeStep(s.rec, r.state);
        std::vector<std::string> want{"mail " + std::to_string(r.mail) + " " + std::to_string(r.state),
                                      "requeue " + std::to_string(r.state), "history", files()};
        EXPECT_EQ(p.actions.calls, want) << r.state;
        EXPECT_EQ(p.reported, r.reported) << r.state;
        // The completion time is set for a step that never ran, too.
        EXPECT_NE(s.st->completionTime, 0) << r.state;
    }
}

// With a checkpoint under way completeStep only leaves a note in the step: a flag and the end
// state to apply later. No mail, requeue, history entry or report may happen yet.
TEST(Completion, AStepWhoseCheckpointIsUnderWayEndsWhenTheCheckpointDoes) {
    Part p;
    sqtest::StepOnMachines s({4, 4}, 970, "127.0.9.");
    s.st->ckptPort = 4000;  // a requester waits
    p.completion.completeStep(s.rec, Step::REMOVED);
    EXPECT_TRUE(p.actions.calls.empty());
    EXPECT_TRUE(p.reported.empty());
    EXPECT_EQ(s.st->completeAfterCkpt, 1);
    // The state is kept beside the flag, so the later end can still be REMOVED rather than a plain
    // completion.
    EXPECT_EQ(s.st->completeAfterCkptState, Step::REMOVED);

    // A checkpoint order still out: its outcome decides, nothing is marked.
    Part q;
    sqtest::StepOnMachines t({4}, 971, "127.0.9.");
    t.st->ckptPort = 4000;
    // Together with the port this turns the postponed end into one that is not noted: COMPLETED is
    // passed in below, yet completeAfterCkpt stays 0.
    t.st->vacateAfterCkpt = 1;
    q.completion.completeStep(t.rec, Step::COMPLETED);
    EXPECT_TRUE(q.actions.calls.empty());
    EXPECT_EQ(t.st->completeAfterCkpt, 0);
}

// Output files that cannot be sent home end the job at once: a job of a recurring reservation
// does not run again over them, and a job of another scheduler is not left in the spool.
TEST(Completion, AJobWhoseOutputsCannotGoHomeEndsWhateverItsReservationOrScheduler) {
    using sqcompletion::OutputsAtEnd;
    // The outcome of the output files is decided before the reservation is asked. With EndNow and
    // runsAgain true the list is just "spool cleared"; had the reservation been asked, "runs
    // again" would stand in it as well. TakenOver with the same setting gives an empty list:
    // neither a new run nor a cleared spool.
    struct Row {
        OutputsAtEnd outputs;
        bool runsAgain;
        const char* scheduler;
        std::vector<std::string> want;
    } rows[] = {
        {OutputsAtEnd::Done, true, kOwnSchedulerId, {"runs again"}},
        {OutputsAtEnd::Done, false, "other", {}},
        {OutputsAtEnd::EndNow, true, kOwnSchedulerId, {"spool cleared"}},
        {OutputsAtEnd::EndNow, false, "other", {"spool cleared"}},
        {OutputsAtEnd::TakenOver, true, kOwnSchedulerId, {}},
    };
    int number = 980;
    for (const Row& r : rows) {
        Part p;
        p.actions.outputs = r.outputs;
        p.actions.runsAgain = r.runsAgain;
        sqtest::StepOnMachines s({}, number++, "127.0.9.");
        auto* job = static_cast<SqJob*>(s.job);
        job->schedulerId = r.scheduler;
        auto* sj = new ScheddJob(job);
        // Held across the call so that the job object stays valid until the release at the end of
        // the row, whatever stepsHaveTerminated does with it.
        sj->get_ref("test");
        p.completion.stepsHaveTerminated(sj);
        EXPECT_EQ(p.actions.calls, r.want) << static_cast<int>(r.outputs) << " " << r.scheduler;
        sj->rel_ref("test");
    }
}
