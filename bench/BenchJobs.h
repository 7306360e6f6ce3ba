// The trivial job the benchmarks store, send and recover: one serial step of one task that runs
// /bin/true from /tmp, owned by nobody on localhost. The caller holds one reference ("bench").
#pragma once

#include "model/Job.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/TaskVars.h"

// Adds to `j` the trivial job's step, numbered `number`; `spoolIndex` is where its executable
// is staged (-1: not staged).
inline Step* addBenchStep(Job* j, int number, int spoolIndex) {
    Step* st = Step::createNew();
    StepVars* v = new StepVars();
    v->iwd = "/tmp";
    st->stepVars(v);
    Node* n = new Node();
    Task* t = new Task();
    t->type = Task::TASK_MASTER;
    t->taskVars()->executable("/bin/true");
    t->taskVars()->spoolIndex = spoolIndex;
    n->addTask(t);
    st->addNode(n);
    j->addStep(st);
    st->number(number);
    return st;
}

inline Job* benchJob(int number) {
    Job* j = Job::createNew();
    j->get_ref("bench");
    j->number = number;
    j->submitHost = "localhost";
    j->scheddHost = "localhost";
    j->owner = "nobody";
    addBenchStep(j, 0, 0);
    return j;
}
