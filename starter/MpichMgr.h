#pragma once
// The job manager of MPICH steps, one in every starter of the step. The starter that runs
// the master task opens the master port and tells the scheduler daemon (164); the others
// learn it from their execution daemon (163) and report each task end there (168). The
// master counts the ends: the first abnormal one asks the scheduler daemon to remove the
// step (166), the last normal one completes the step.
#include <mutex>
#include <vector>

#include "daemon/ListenInfo.h"
#include "starter/ParallelMgr.h"
#include "starter/StarterOutbound.h"

class BvMachine;

class MpichMgr : public ParallelMgr {
public:
    MpichMgr(Job* job, const StarterLink& link);
    ~MpichMgr() override;

    const char* jobType() override { return "MPICH PARALLEL"; }
    void sendStartupMail() override;
    void runSlaveTask(int fd, int command) override;
    void buildHostList() override;
    void initTask(StarterProcess* p) override;
    void setupIO(StepVars& sv) override { setStdio(sv, APPEND); }
    int masterSetup(BvMachine* schedd) override;
    int setupComplete() override;
    void taskExit(StarterProcess* p) override;
    void masterTaskExit(StarterProcess* p) override;
    void cleanupJob() override;

    // The master's listen socket; its port, or -1.
    int setupListenSocket();
    // One task end on machine `host` (the master's own or a 168 report).
    void processTaskStatus(unsigned taskId, unsigned status, const string& host, int limitFlag);
    // Asks the scheduler daemon, once, to end the step.
    void removeStep(const string& message);
    void completeMpichStep();
    // 164 and 166 are the starter's own requests to the scheduler daemon: they go (at once)
    // with the starter's identity, not the owner's, which is in force from the set-up on.
    void queueAsDaemon(OutboundTransAction* tx);
    void setupUserEnvironment();
    // The master starter's host and port (163).
    void setMasterHostPort(const string& host, int port);
    // Whether `machine` runs a task of the step (the machines a 168 may come from).
    bool stepMachine(const string& machine);

    int masterPort = -1;
    InetListenInfo* masterListen = nullptr;
    int totalTasks = 0;
    int finishedTasks = 0;
    int completed = 0;
    int managerPid = -1;
    BvMachine* masterMachine = nullptr;
    // Ends of tasks that came before the master starter's host and port (163): sent when they
    // arrive. Both under heldLock.
    struct HeldStatus {
        int taskId, status, limitFlag;
    };
    std::vector<HeldStatus> heldStatuses;
    std::mutex heldLock;
    void sendTaskStatus(const HeldStatus& h);
    int keptSocket = -1;
    int unforwardedTask = 0;
    int removed = 0;
    string hostFile;
};

// 164: the master port, to the scheduler daemon.
class MpichReadyOutboundTransaction : public StarterOutboundTransaction {
public:
    MpichReadyOutboundTransaction(const string& stepId, int port)
        : StarterOutboundTransaction(Trans::MpichReadyCmd, BV_SCHEDD, 4), stepId(stepId), port(port) {}
    void do_command() override;
    string stepId;
    int port;
};

// 166: the step is to be removed, with the reason.
class MpichTerminateStepOutboundTransaction : public StarterOutboundTransaction {
public:
    MpichTerminateStepOutboundTransaction(const string& stepId, const string& message)
        : StarterOutboundTransaction(Trans::MpichTerminateStepCmd, BV_SCHEDD, 3), stepId(stepId), message(message) {}
    void do_command() override;
    string stepId;
    string message;
};

// 168: a task's end, to the master starter. Every report is retried (a lost normal end
// would leave the master waiting for ever); one that cannot be delivered removes the step.
class SendTaskStatusOutboundTransaction : public StarterOutboundTransaction {
public:
    SendTaskStatusOutboundTransaction(JobMgr* mgr, int taskId, int status, int limitFlag)
        : StarterOutboundTransaction(Trans::SendTaskStatusCmd, BV_STARTER, 2), mgr(mgr), taskId(taskId),
          waitStatus(status), limitFlag(limitFlag) {}
    void do_command() override;
    _reinit_rc reInit(int attempt) override;
    JobMgr* mgr;
    int taskId, waitStatus, limitFlag;
};
