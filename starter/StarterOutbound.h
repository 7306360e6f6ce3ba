#pragma once
// Transactions the starter sends: to the execution daemon (63, 88, 129, 117), to the
// scheduler daemon (88, 81, 59), and from a child to its parent starter (87).
#include "core/String.h"
#include "wire/BvStream.h"
#include "daemon/TransAction.h"
#include "wire/StepMessages.h"

class Job;
struct StarterLink;
class JobMgrBase;
class Step;

// The retry rule shared by the requests: `limit` retries, then the starter's exchange
// result tells the caller (1 over TCP, 2 over a Unix socket so that another queue may try).
// Where a transaction leaves its result for the one who queued it (read right after the
// queuing call) and the network count a job step brings; bound as it is queued.
struct StarterSinks {
    int* result = nullptr;
    int* networks = nullptr;
    void setResult(int r) const {
        if (result) *result = r;
    }
};
// Binds a transaction of the starter (one with sinks) to the queuing starter's fields.
void bindResult(OutboundTransAction* tx, int* result, int* networks);
// Runs a transaction to the job's scheduler daemon (it completes before this returns); its
// result is left in the link's transaction result.
void queueToSchedd(const StarterLink& link, Job* job, OutboundTransAction* tx);

class StarterOutboundTransaction : public OutboundTransAction, public StarterSinks {
public:
    StarterOutboundTransaction(Trans number, int receiver, int limit = 3);
    _reinit_rc reInit(int attempt) override;

    int retryCount = 0;
    int retryLimit;
};

class StarterStatusOutboundTransaction : public OutboundTransAction, public StarterSinks {
public:
    StarterStatusOutboundTransaction(Step* step, JobMgrBase* mgr);
    void do_command() override;
    _reinit_rc reInit(int attempt) override;

    // The step as it was when the report was made.
    brev::wire::StarterStatusReport report;
    int ack = -1;
    int retryCount = 0;
    int retryLimit = 3;
    JobMgrBase* jobMgr;
    Step* step;
    string stepId;
    string statusName;
};

class SendJobStepOutboundTransaction : public StarterOutboundTransaction {
public:
    // receiver: BV_STARTD (start-up) or BV_SCHEDD (the full job of a parallel step).
    SendJobStepOutboundTransaction(Job* job, const string& stepId, int receiver);
    void do_command() override;

    Job* job;
    string stepId;
};

class AvailableStarterOutboundTransaction : public StarterOutboundTransaction {
public:
    AvailableStarterOutboundTransaction() : StarterOutboundTransaction(Trans::AvailableStarterCmd, BV_STARTD) {}
    void do_command() override;
};

class UserTasksTerminatedOutboundTransaction : public StarterOutboundTransaction {
public:
    explicit UserTasksTerminatedOutboundTransaction(const string& stepId)
        : StarterOutboundTransaction(Trans::UserTasksTerminatedTx, BV_STARTD, 10), stepId(stepId) {}
    void do_command() override;
    string stepId;
};

class GetCredentialsOutboundTransaction : public StarterOutboundTransaction {
public:
    GetCredentialsOutboundTransaction(Job* job, const string& stepId)
        : StarterOutboundTransaction(Trans::SendCredentials, BV_SCHEDD), job(job), stepId(stepId) {}
    void do_command() override;
    Job* job;
    string stepId;
};

class GetExecutableOutboundTransaction : public StarterOutboundTransaction {
public:
    GetExecutableOutboundTransaction(Step* step, const string& path, string* error)
        : StarterOutboundTransaction(Trans::SendExecutable, BV_SCHEDD), step(step), path(path), error(error) {}
    void do_command() override;
    Step* step;
    string path;
    string* error;
    int openFailed = 0;
};

class StartupFailureOutboundTransaction : public OutboundTransAction {
public:
    StartupFailureOutboundTransaction(const string& message, JobMgrBase* mgr);
    void do_command() override;
    _reinit_rc reInit(int attempt) override;
    int triesLeft = 3;
    string message;
    JobMgrBase* jobMgr;
};
