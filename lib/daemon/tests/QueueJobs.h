/*
 * Builds fixtures in memory: one function installs the configuration with node1 and node2, one
 * looks those machines up by name while it fills a job, and one collects what a queue's scan
 * passes to its callback. Install the machines before making a job, since the lookups go by the
 * same two names.
 */
#pragma once
// Jobs for the job queue's tests: two machines of a configuration, and a job of two steps
// (the first running on both machines, the second completed there) with messages and usage.
#include <gtest/gtest.h>

#include <vector>

#include "config/BvCluster.h"
#include "config/ConfigReader.h"
#include "daemon/JobQueue.h"
#include "model/DispatchUsage.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Status.h"
#include "model/Step.h"

inline void installMachines() {
    static bool done = false;
    if (done) return;
    string err;
    BvCluster* c = FileConfigReader::readText(
        "[machine node1]\nADDRESS = 127.0.0.1\n[machine node2]\nADDRESS = 127.0.0.2\n", "jobs-test", err);
    // A failed ASSERT returns from this function only, so `done` stays false and the next call
    // reads the text again.
    ASSERT_TRUE(c) << err.c_str();
    BvConfig::install(c);
    done = true;
}

inline Job* makeJob(int number) {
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
            // A machine not found fails the test but the loop goes on, so the job comes back
            // without that machine's status and usage.
            if (!m) continue;
            Status* st = s->addMachine(m, new Status(n == 0 ? Status::STATE_RUNNING : Status::STATE_COMPLETED));
            st->setMessage(string("started on ") + host, Status::MSG_INFO);
            DispatchUsage* du = new DispatchUsage();
            // User time tells the steps apart: 5 on each machine for step 0, 6 for step 1.
            du->jobUsage.usage.ru_utime_sec = 5 + n;
            du->starterUsage.usage.ru_stime_sec = 2;
            s->findMachineUsage(m)->addDispatchUsage(du);
        }
    }
    return job;
}

// Keeps the pointers in the order the scan hands them over and deletes none.
inline std::vector<Job*> scanAll(JobQueue& q) {
    std::vector<Job*> jobs;
    q.scan([&](Job* j) {
        jobs.push_back(j);
        return 1;
    });
    return jobs;
}
