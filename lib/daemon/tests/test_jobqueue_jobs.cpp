// Jobs in the job queue: a job with two steps, machines, statuses and usage stored by one
// process and scanned by the next; step updates; stale step records; termination.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/BvCluster.h"
#include "config/ConfigReader.h"
#include "daemon/JobQueue.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Status.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "wire/BvStream.h"
#include "tests/support/TempDir.h"
#include "QueueJobs.h"

namespace {
using brevtest::TempDir;

}  // namespace

TEST(JobQueueJobs, StoredJobSurvivesARestartAndAScan) {
    installMachines();
    TempDir d;
    std::string path = d.path() + "/job_queue";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {  // the process that stores, then ends
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660);
        Job* job = makeJob(42);
        _exit(q.store(*job, 1) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660);
    std::vector<Job*> jobs = scanAll(q);
    ASSERT_EQ(jobs.size(), 1u);
    Job* job = jobs[0];
    EXPECT_EQ(job->number, 42);
    EXPECT_EQ(job->owner, "alice");
    ASSERT_EQ(job->stepCount(), 2);
    Step* s0 = job->findStep(string("node1.42.0"));
    Step* s1 = job->findStep(string("node1.42.1"));
    ASSERT_TRUE(s0 && s1);
    EXPECT_EQ(s0->state(), Step::RUNNING);
    EXPECT_EQ(s1->dispatchTime, 1700000001);
    ASSERT_EQ(s0->machineCount(), 2);
    EXPECT_EQ(s0->statusAt(1)->state(), Status::STATE_RUNNING);
    EXPECT_EQ(s1->statusAt(0)->state(), Status::STATE_COMPLETED);
    EXPECT_EQ(s0->statusAt(1)->messageText().str().find("started on node2"), 0u);
    MachineUsage* mu = s1->findMachineUsage(string("node2"));
    ASSERT_TRUE(mu && mu->lastDispatch());
    EXPECT_EQ(mu->lastDispatch()->jobUsage.usage.ru_utime_sec, 6);
    EXPECT_EQ(mu->lastDispatch()->starterUsage.usage.ru_stime_sec, 2);
    for (Job* j : jobs) delete j;
}

// The spool files that travel in the journal with a job's arrival go with the job when its
// removal names them: opening the queue after a crash writes them again only for a job that
// is still there, so a completed job's files do not come back without their job.
TEST(JobQueueJobs, FilesThatGoWithARemovedJobAreNotWrittenAgainAfterACrash) {
    installMachines();
    TempDir d;
    std::string path = d.path() + "/job_queue";
    auto filesOf = [&](int n) {
        std::string base = d.path() + "/job00000" + std::to_string(n);
        return std::vector<std::string>{base + ".ickpt.0", base + ".jcf"};
    };
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660);
        for (int n : {1, 2}) {
            std::unique_ptr<Job> job(makeJob(n));
            std::string mark = "A:" + std::to_string(n);
            if (q.storeRecord(mark, "mark", 0) != 0 || q.store(*job, 0) != 0) _exit(2);
            std::vector<JobQueue::WrittenFile> files;
            for (const std::string& f : filesOf(n)) {
                int fd = open(f.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0700);
                if (fd < 0 || write(fd, "#!/bin/sh\n", 10) != 10) _exit(3);
                files.push_back({fd, f});
            }
            if (q.removeRecord(mark, files) != 0) _exit(4);
        }
        // Job 1 completes: its files are removed, then the job with them.
        std::unique_ptr<Job> done(makeJob(1));
        for (const std::string& f : filesOf(1))
            if (unlink(f.c_str()) != 0) _exit(5);
        if (q.terminate(*done, filesOf(1)) != 0) _exit(6);
        kill(getpid(), SIGKILL);  // no checkpoint, no close
        _exit(7);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended with " << status;
    // The crash took job 2's files with it.
    for (const std::string& f : filesOf(2)) ASSERT_EQ(unlink(f.c_str()), 0);

    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660);
    EXPECT_FALSE(q.holdsJob(1));
    EXPECT_TRUE(q.holdsJob(2));
    for (const std::string& f : filesOf(1)) EXPECT_NE(access(f.c_str(), F_OK), 0) << f;
    for (const std::string& f : filesOf(2)) EXPECT_EQ(access(f.c_str(), F_OK), 0) << f;
}

TEST(JobQueueJobs, StepUpdatesAndStaleStepRecords) {
    installMachines();
    TempDir d;
    std::string path = d.path() + "/job_queue";
    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660);
    Job* job = makeJob(7);
    Step* s1 = job->findStep(string("node1.7.1"));
    ASSERT_TRUE(s1);
    EXPECT_LT(q.update(*s1), 0);  // a step of a job never stored
    ASSERT_EQ(q.store(*job), 0);

    s1->state(Step::COMPLETED);
    s1->completionCode = 256;
    ASSERT_EQ(q.update(*s1), 0);
    {
        std::vector<Job*> jobs = scanAll(q);
        ASSERT_EQ(jobs.size(), 1u);
        Step* back = jobs[0]->findStep(string("node1.7.1"));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->state(), Step::COMPLETED);
        EXPECT_EQ(back->completionCode, 256);
        EXPECT_EQ(jobs[0]->findStep(string("node1.7.0"))->state(), Step::RUNNING);
        for (Job* j : jobs) delete j;
    }

    // fetch reads the stored step back into a step object.
    s1->state(Step::IDLE);
    ASSERT_EQ(q.fetch(*s1), 0);
    EXPECT_EQ(s1->state(), Step::COMPLETED);

    // Storing the whole job makes the older step record void.
    s1->state(Step::REMOVED);
    ASSERT_EQ(q.store(*job), 0);
    {
        std::vector<Job*> jobs = scanAll(q);
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0]->findStep(string("node1.7.1"))->state(), Step::REMOVED);
        for (Job* j : jobs) delete j;
    }

    ASSERT_EQ(q.terminate(*job), 0);
    EXPECT_TRUE(scanAll(q).empty());
    EXPECT_LT(q.update(*s1), 0);
    delete job;
}

// A step record of an older generation of its job (an older copy of the queue's files brought
// back, a record a store did not reach) is void: the scan and fetch give the step as the
// newer job record holds it, also after a restart.
TEST(JobQueueJobs, AStepRecordOfAnOlderGenerationIsNotApplied) {
    installMachines();
    TempDir d;
    std::string path = d.path() + "/job_queue";
    Job* job = makeJob(9);
    Step* s1 = job->findStep(string("node1.9.1"));
    ASSERT_TRUE(s1);
    std::pair<std::string, std::string> stale;
    {
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660);
        ASSERT_EQ(q.store(*job), 0);
        s1->state(Step::COMPLETED);
        s1->completionCode = 256;
        ASSERT_EQ(q.update(*s1), 0);
        auto steps = q.scan_all("S:");
        ASSERT_EQ(steps.size(), 1u);
        stale = steps[0];
        s1->state(Step::REMOVED);
        s1->completionCode = 0;
        ASSERT_EQ(q.store(*job), 0);
        ASSERT_TRUE(q.scan_all("S:").empty());
        ASSERT_EQ(q.storeRecord(stale.first, stale.second), 0);  // the older step record is back
    }
    for (int pass = 0; pass < 2; ++pass) {
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660);
        std::vector<Job*> jobs = scanAll(q);
        ASSERT_EQ(jobs.size(), 1u);
        Step* back = jobs[0]->findStep(string("node1.9.1"));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->state(), Step::REMOVED) << "scan applied a step record of an older generation";
        EXPECT_EQ(back->completionCode, 0);
        for (Job* j : jobs) delete j;
        s1->state(Step::IDLE);
        ASSERT_EQ(q.fetch(*s1), 0);
        EXPECT_EQ(s1->state(), Step::REMOVED) << "fetch applied a step record of an older generation";
    }
    delete job;
}

TEST(JobQueueJobs, KilledBurstOfJobStoresLosesNoneReportedDone) {
    installMachines();
    TempDir d;
    std::string path = d.path() + "/job_queue";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660);
        std::vector<std::thread> writers;
        for (int w = 0; w < 8; ++w)
            writers.emplace_back([&, w] {
                Job* job = makeJob(0);
                for (int i = 0;; ++i) {
                    job->number = w * 100000 + i;
                    if (q.store(*job, 1) != 0) _exit(3);
                    int n = job->number;
                    if (write(fds[1], &n, sizeof n) != sizeof n) _exit(4);
                }
            });
        for (auto& t : writers) t.join();
        _exit(0);
    }
    close(fds[1]);
    std::set<int> done;
    int n;
    while (done.size() < 300 && read(fds[0], &n, sizeof n) == sizeof n) done.insert(n);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_GE(done.size(), 300u);

    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660);
    std::set<int> found;
    q.scan([&](Job* j) {
        if (j->stepCount() == 2) found.insert(j->number);
        delete j;
        return 1;
    });
    size_t lost = 0;
    for (int num : done) lost += found.count(num) ? 0 : 1;
    EXPECT_EQ(lost, 0u) << "of " << done.size() << " jobs reported stored; records " << q.scan_all().size()
                        << ", found " << found.size();
}

namespace {
// A step as a queue of the earlier form held it in its step record: the whole step.
std::string wholeStep(Step& s) {
    datum d{nullptr, 0};
    BvStream bs(&d, XDR_ENCODE);
    bs.setRouteWord(BvStream::JobQueueRouteWord);
    Element* p = &s;
    EXPECT_TRUE(bs.route(static_cast<Element* const&>(p)) && bs.endofrecord(TRUE));
    return std::string(bs.memoryBytes().data(), bs.memoryBytes().size());
}

std::string generationOf(JobQueue& q, int number) {
    std::string rec;
    EXPECT_EQ(q.fetchRecord("J:" + std::to_string(number), rec), 0);
    return rec.substr(0, 4);
}

// One change of a step as the scheduler daemon makes it before it stores the step.
struct Change {
    Step::state_code state;
    int dispatchTime;
    bool clearMachines;
    int completionCode;
};
}  // namespace

// A step record holds the changes of a step, not its step variables and nodes; the job that a
// scan gives back is the job as it was in memory, for each sequence of stored changes.
TEST(JobQueueJobs, StepRecordsOfChangesGiveBackTheSameJob) {
    installMachines();
    const std::vector<std::vector<Change>> sequences = {
        {{Step::PENDING, 0, false, 0}, {Step::STARTING, 1700000100, false, 0}, {Step::RUNNING, 1700000100, false, 0},
         {Step::COMPLETED, 1700000100, false, 256}},
        {{Step::PENDING, 1700000200, false, 0}, {Step::IDLE, 0, true, 0}},
        {{Step::HOLD, 0, false, 0}},
        {{Step::RUNNING, 1700000300, false, 0}, {Step::REMOVE_PENDING, 1700000300, false, 0},
         {Step::REMOVED, 1700000300, true, 9}},
    };
    for (size_t row = 0; row < sequences.size(); row++) {
        SCOPED_TRACE("sequence " + std::to_string(row));
        TempDir d;
        std::string path = d.path() + "/job_queue";
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660);
        Job* job = makeJob(11);
        const char* iwd = "/home/alice/a/working/directory/longer/than/inline";
        Step* s = job->findStep(string("node1.11.1"));
        s->stepVars()->iwd = iwd;
        ASSERT_EQ(q.store(*job), 0);
        for (const Change& c : sequences[row]) {
            s->state(c.state);
            s->dispatchTime = c.dispatchTime;
            s->completionCode = c.completionCode;
            if (c.clearMachines) s->clearMachines();
            s->messages(string::format("now %s", s->stateName()));
            ASSERT_EQ(q.update(*s), 0);
        }
        std::string jobRec, stepRec;
        ASSERT_EQ(q.fetchRecord("J:11", jobRec), 0);
        ASSERT_EQ(q.fetchRecord("S:11:node1.11.1", stepRec), 0);
        // The step variables are the job record's, not written again with each change.
        EXPECT_NE(jobRec.find(iwd), std::string::npos);
        EXPECT_EQ(stepRec.find(iwd), std::string::npos);
        EXPECT_LT(stepRec.size(), wholeStep(*s).size());

        for (JobQueue* reader : {&q, static_cast<JobQueue*>(nullptr)}) {
            std::unique_ptr<JobQueue> reopened;
            if (!reader) {  // the next process
                reopened = std::make_unique<JobQueue>(path.c_str(), O_RDWR | O_CREAT, 0660);
                reader = reopened.get();
            }
            std::vector<Job*> jobs = scanAll(*reader);
            ASSERT_EQ(jobs.size(), 1u);
            for (const char* id : {"node1.11.0", "node1.11.1"}) {
                Step* back = jobs[0]->findStep(string(id));
                ASSERT_TRUE(back) << id;
                EXPECT_EQ(wholeStep(*back), wholeStep(*job->findStep(string(id)))) << id;
            }
            for (Job* j : jobs) delete j;
        }
        // fetch gives the same step back over one that changed since.
        std::string stored = wholeStep(*s);
        s->state(Step::VACATED);
        s->dispatchTime = 5;
        s->clearMessages();
        ASSERT_EQ(q.fetch(*s), 0);
        EXPECT_EQ(wholeStep(*s), stored);
        delete job;
    }
}

// A queue written before step records held only a step's changes: its step records hold the
// whole step, and a scan and fetch read them as they did.
TEST(JobQueueJobs, StepRecordsOfTheWholeStepStillRecover) {
    installMachines();
    TempDir d;
    std::string path = d.path() + "/job_queue";
    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660);
    Job* job = makeJob(12);
    ASSERT_EQ(q.store(*job), 0);
    Step* s = job->findStep(string("node1.12.0"));
    s->state(Step::COMPLETED);
    s->completionCode = 512;
    s->clearMachines();
    s->stepVars()->iwd = "/home/alice/changed";
    ASSERT_EQ(q.storeRecord("S:12:node1.12.0", generationOf(q, 12) + wholeStep(*s)), 0);
    std::string expected = wholeStep(*s);

    std::vector<Job*> jobs = scanAll(q);
    ASSERT_EQ(jobs.size(), 1u);
    Step* back = jobs[0]->findStep(string("node1.12.0"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->state(), Step::COMPLETED);
    EXPECT_EQ(wholeStep(*back), expected);
    EXPECT_EQ(jobs[0]->findStep(string("node1.12.1"))->state(), Step::IDLE);
    for (Job* j : jobs) delete j;
    s->state(Step::IDLE);
    ASSERT_EQ(q.fetch(*s), 0);
    EXPECT_EQ(wholeStep(*s), expected);
    delete job;
}

// The scan decodes on several threads and hands the jobs on in the order of one thread: job
// numbers in key order, each job's steps in its order, across batches and with step records.
TEST(JobQueueJobs, ParallelScanKeepsTheOrderOfJobsAndSteps) {
    installMachines();
    TempDir d;
    std::string path = d.path() + "/job_queue";
    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660);
    q.setSync(false);
    const int jobs = 4500;  // more than two batches
    for (int n = 1; n <= jobs; n++) {
        Job* job = makeJob(n);
        ASSERT_EQ(q.store(*job, 0), 0);
        if (n % 3 == 0) {
            Step* s = job->findStep(string::format("node1.%d.1", n));
            s->state(Step::COMPLETED);
            s->completionCode = n;
            ASSERT_EQ(q.update(*s), 0);
        }
        delete job;
    }
    auto order = [&](int threads) {
        q.setScanThreads(threads);
        std::vector<std::string> seen;
        q.scan([&](Job* j) {
            std::string line = std::to_string(j->number);
            UiLink<JobStep>* c = nullptr;
            for (JobStep* js = j->getFirstJobStep(c); js; js = j->getNextJobStep(c)) {
                Step* s = dynamic_cast<Step*>(js);
                line += " " + s->id().str() + "=" + std::to_string(s->state()) + "/" + std::to_string(s->completionCode);
            }
            seen.push_back(line);
            delete j;
            return 1;
        });
        return seen;
    };
    std::vector<std::string> one = order(1), many = order(8);
    ASSERT_EQ(one.size(), (size_t)jobs);
    EXPECT_EQ(many, one);
    std::vector<std::string> keys;
    for (int n = 1; n <= jobs; n++) keys.push_back("J:" + std::to_string(n));
    std::sort(keys.begin(), keys.end());
    for (size_t i = 0; i < keys.size(); i++)
        ASSERT_EQ(one[i].substr(0, one[i].find(' ')), keys[i].substr(2)) << i;
    EXPECT_EQ(one[3].substr(0, one[3].find(' ')), "1000");
    EXPECT_NE(many[keys.size() - 1].find("node1.999.1=8/999"), std::string::npos) << many.back();
}
