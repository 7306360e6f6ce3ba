// Jobs in the job queue: a job with two steps, machines, statuses and usage stored by one
// process and scanned by the next; step updates; stale step records; termination.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "tests/support/TempDir.h"

namespace {
using brevtest::TempDir;

void installMachines() {
    static bool done = false;
    if (done) return;
    string err;
    BvCluster* c = FileConfigReader::readText(
        "[machine node1]\nADDRESS = 127.0.0.1\n[machine node2]\nADDRESS = 127.0.0.2\n", "jobs-test", err);
    ASSERT_TRUE(c) << err.c_str();
    BvConfig::install(c);
    done = true;
}

Job* makeJob(int number) {
    Job* job = Job::createNew();
    job->number = number;
    job->submitHost = "node1";
    job->scheddHost = "node1";
    job->owner = "alice";
    job->uid = 1000;
    for (int n = 0; n < 2; ++n) {
        Step* s = Step::createNew();
        job->addStep(s);
        s->number(n);
        s->state(n == 0 ? Step::RUNNING : Step::IDLE);
        s->dispatchTime = 1700000000 + n;
        for (const char* host : {"node1", "node2"}) {
            BvMachine* m = dynamic_cast<BvMachine*>(Machine::get_machine(host));
            EXPECT_TRUE(m) << host;
            if (!m) continue;
            Status* st = s->addMachine(m, new Status(n == 0 ? Status::STATE_RUNNING : Status::STATE_COMPLETED));
            st->setMessage(string("started on ") + host, Status::MSG_INFO);
            DispatchUsage* du = new DispatchUsage();
            du->jobUsage.usage.ru_utime_sec = 5 + n;
            du->starterUsage.usage.ru_stime_sec = 2;
            s->findMachineUsage(m)->addDispatchUsage(du);
        }
    }
    return job;
}

std::vector<Job*> scanAll(JobQueue& q) {
    std::vector<Job*> jobs;
    q.scan([&](Job* j) {
        jobs.push_back(j);
        return 1;
    });
    return jobs;
}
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
