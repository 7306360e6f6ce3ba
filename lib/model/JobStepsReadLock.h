#pragma once
// Every step of a job held for reading while the job is encoded for a peer: status reports
// change a step's statuses under the step's lock, and an encoder reading them meanwhile would
// follow freed memory. Release it before the last reference on the steps goes.
#include <vector>

#include "model/Job.h"
#include "model/Step.h"

class JobStepsReadLock {
public:
    // One step alone.
    explicit JobStepsReadLock(Step* st) {
        if (!st) return;
        st->stepLock().pr();
        _held.push_back(st);
    }
    explicit JobStepsReadLock(Job* job) {
        if (!job) return;
        UiLink<JobStep>* c = nullptr;
        for (JobStep* js = job->getFirstJobStep(c); js; js = job->getNextJobStep(c))
            if (Step* st = dynamic_cast<Step*>(js)) {
                st->stepLock().pr();
                _held.push_back(st);
            }
    }
    ~JobStepsReadLock() {
        for (auto it = _held.rbegin(); it != _held.rend(); ++it) (*it)->stepLock().v();
    }
    JobStepsReadLock(const JobStepsReadLock&) = delete;
    JobStepsReadLock& operator=(const JobStepsReadLock&) = delete;

private:
    std::vector<Step*> _held;
};
