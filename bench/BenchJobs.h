// The trivial job the benchmarks store, send and recover: one serial step of one task that runs
// /bin/true from /tmp, owned by nobody on localhost. The caller holds one reference ("bench").
#pragma once

#include "model/Job.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/TaskVars.h"

inline Job* benchJob(int number) {
    Job* j = Job::createNew();
    j->get_ref("bench");
    j->number = number;
    j->submitHost = "localhost";
    j->scheddHost = "localhost";
    j->owner = "nobody";
    Step* st = Step::createNew();
    StepVars* v = new StepVars();
    v->iwd = "/tmp";
    st->stepVars(v);
    Node* n = new Node();
    Task* t = new Task();
    t->type = Task::TASK_MASTER;
    t->taskVars()->executable("/bin/true");
    t->taskVars()->spoolIndex = 0;
    n->addTask(t);
    st->addNode(n);
    j->addStep(st);
    st->number(0);
    return j;
}
