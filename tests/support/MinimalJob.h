#pragma once
// The smallest job the model takes for a test: a job of `steps` steps numbered from 0, with
// a submitting host, a number and an owner, each step with a node of one master task of one
// instance on `machine` (no statuses, no usage). Tests add what their rule needs to it.
// Header only, as WireRoundTrip.h.
#include "model/Job.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/Task.h"
#include "model/TaskInstance.h"

namespace brevtest {

struct MinimalJobSpec {
    const char* submitHost = "submit.example.org";
    int number = 1;
    const char* owner = "alice";
    int steps = 1;
    const char* machine = "node1";  // null: steps without a node
};

// The job holds one reference for the caller (`label`).
inline Job* minimalJob(const MinimalJobSpec& spec = {}, const char* label = "test") {
    Job* job = new Job();
    job->get_ref(label);
    job->submitHost = spec.submitHost;
    job->number = spec.number;
    job->owner = spec.owner;
    for (int i = 0; i < spec.steps; i++) {
        Step* st = new Step();
        job->addStep(st);
        st->number(i);
        if (!spec.machine) continue;
        Node* n = st->addNode(new Node());
        n->addMachine(string(spec.machine));
        Task* t = n->addTask(new Task());
        t->type = Task::TASK_MASTER;
        TaskInstance* ti = t->addInstance(new TaskInstance());
        ti->machineName = spec.machine;
    }
    return job;
}

// One job of one serial step as a scheduler daemon announces it to its central manager: made
// by `host`, owned by nobody, its one task not the master task. The caller holds one
// reference (`label`).
inline Job* serialJob(int number, const char* host, const char* label, Step::state_code state = Step::IDLE) {
    Job* job = Job::createNew();
    job->get_ref(label);
    job->number = number;
    job->submitHost = host;
    job->scheddHost = host;
    job->owner = "nobody";
    Step* step = Step::createNew();
    Node* node = new Node();
    node->addTask(new Task());
    step->addNode(node);
    job->addStep(step);
    step->state(state);
    return job;
}

// The first step of the job.
inline Step* firstStep(Job* job) {
    return job ? job->findStep(string(job->id().str() + ".0")) : nullptr;
}

}  // namespace brevtest
