#pragma once
// The job manager as the parts it drives see it: its child processes, its status manager,
// the job environment and the messages to the execution daemon. They reach the manager
// through this base (the starter that runs the step, the step's job, the kind's answers and
// the handling of a child's start and end); the manager itself (JobMgr.h) includes them.
#include "core/String.h"
#include "starter/StarterLink.h"

class Job;
class StarterProcess;
class TaskProcess;

class JobMgrBase {
public:
    JobMgrBase(Job* j, const StarterLink& l) : link(l), job(j) {}
    virtual ~JobMgrBase() = default;

    // The kind of step ("SERIAL", "PARALLEL", ...), as the job environment names it.
    virtual const char* jobType() = 0;
    virtual void sendStartupMail() {}
    // In the child, before its program: the set-up of the process's kind.
    virtual void initChild(StarterProcess* p) = 0;
    // On the dispatcher once a child ended: what its kind's end does.
    virtual void childExited(StarterProcess* p) = 0;
    // Output of a task on its pipe.
    virtual void readPipeFromTask(TaskProcess*) {}
    // A child could not start its program: the failure goes to the starter's peer at `path`
    // and the child ends.
    [[noreturn]] virtual void startupFailure(string& message, const char* path) = 0;
    // What the step does after a checkpoint ended with `rc` (by the order's type).
    virtual void enforceActionAfterCkpt(int rc, int terminating) = 0;

    // `link` is the starter that runs the step; it outlives the manager.
    const StarterLink& link;
    Job* job;
    // The starter's name in messages.
    const char* programName = "Brev_starter";
};
