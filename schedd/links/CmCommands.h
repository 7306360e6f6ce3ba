#pragma once
// The central manager's job control at the scheduler daemon: preempt and resume with the
// orders they send on to the step's machines, the flag word and hold times, the priority and
// Not Run; and the vacate orders of a machine purge. Owned by the daemon; it reaches the
// daemon only through the services and the reports it is handed, and the job queue, which it
// reads at each use (the queue is made after the part).
#include "core/String.h"

class BvStream;
class CmReports;
class JobQueue;
class ScheddStep;
class SqStep;
struct ScheddServices;

class CmCommands {
public:
    CmCommands(ScheddServices& services, CmReports& reports, JobQueue* const& jobQueue);
    CmCommands(const CmCommands&) = delete;
    CmCommands& operator=(const CmCommands&) = delete;

    // JobPreempt (95), JobResume (96), JobFlags (4), JobPrio (5), JobNotRun (65). Each answers
    // 0 when the request could not be read whole (the connection is dropped).
    int jobPreemptCommand(BvStream& s);
    int jobResumeCommand(BvStream& s);
    int jobFlagsCommand(BvStream& s);
    int jobPrioCommand(BvStream& s);
    int jobNotrunCommand(BvStream& s);

    // Preempt Pending (or Resume Pending) and the order to the step's machines; the caller
    // holds the step's write lock. 0 when the step's state or its lack of machines refuses
    // the order (nothing changed but the adapter-preemptable flag), -1 when the hierarchical
    // message could not be made (the step stays in the pending state), else 1.
    static bool ordersReachStep(ScheddStep* s);
    int preemptStep(ScheddStep* s, const string& preemptingStepId, int adapterPreemptable);
    int resumeStepOrder(ScheddStep* s);
    // Sends the preempt (95) or resume (96) order to every machine of the step: one direct
    // order per machine while any of them speaks a protocol below 140, else one hierarchical
    // message carrying `flag` (adapter-preemptable). 0 when the message could not be made.
    int sendStepOrder(ScheddStep* s, int order, int flag, const char* handler);
    // A vacate order to each machine of the step (the per-step action of a machine purge); a
    // machine that does not run the step rejects it through the step's services.
    static void queueVacateOrder(ScheddStep* s);
    // Sets the flag word and hold times between leaving and re-entering the state counts.
    void requeueStepFlags(ScheddStep* s, int flags, long userHoldTime, long lastHoldTime, long lastSystemHoldTime);
    void withdrawStepClusters(ScheddStep* s);
    // Not Run as the central manager found: code 1002, the messages appended, no end report.
    void notRunStep(ScheddStep* s, const string& messages);
    // Sets the step's state record to Not Run in place (logged), leaving the state counts and
    // queues alone: the step of an interactive job is told, not completed.
    static void setNotRunInPlace(SqStep* st);

private:
    // The step's record in the job queue, with the job-queue traces; false when it failed
    // (errno set). Without a job queue there is nothing to write.
    bool writeStep(ScheddStep* s);

    ScheddServices& _sv;
    CmReports& _reports;
    JobQueue* const& _jobQueue;
};
