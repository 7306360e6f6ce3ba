#pragma once
// The status of the step on this machine, the states of its task instances, the step's
// status-file records and the status reports (63) to the execution daemon.
#include <vector>

#include "core/String.h"
#include "model/Status.h"
#include "model/TaskInstance.h"

class CkptUpdateData;
class Environment;
class JobMgrBase;
class StarterProcess;
class StatusFile;
class Step;
class TaskProcess;

class StatusMgr {
public:
    enum { PROLOG_NOT_ENDED = 0, PROLOG_NOT_STARTED = 1, PROLOG_ENDED = 2 };

    StatusMgr(Step* step, StatusFile* sf, JobMgrBase* mgr);

    Status* statusRec();
    void stepInitialization();

    void prologProcessingStarted();
    void uePrologProcessingStarted();
    void runEpilog(int value);
    void runUeEpilog(int value);
    int saveScheddHost(string* host);

    // ---- step status ----------------------------------------------------------------
    void changeStepState(Status::state_code code);
    void stepSuspended();
    void stepResumed();
    void stepPreempt();
    void stepUnpreempt();
    void stepTerminated(Status::state_code code);
    void stepTerminated(string& message, Status::state_code code);
    // true when the READY report could not be delivered.
    bool setupComplete();
    void stepComplete();
    // Reads back what a previous starter of the step recorded in the status file.
    void restore();
    // Sends the current status; true when it could not be delivered.
    bool sendStatusStartd();

    // ---- task instances ---------------------------------------------------------------
    void changeTaskState(TaskInstance* ti, TaskInstance::state_code s);
    void setTasksStatus(TaskInstance::state_code s);
    void taskStarted(TaskInstance* ti);
    void masterRunning(TaskInstance* ti);

    // ---- process ends ------------------------------------------------------------------
    int prologComplete(StarterProcess* p, Environment* env);
    int uePrologComplete(StarterProcess* p, Environment* env);
    void epilogComplete(StarterProcess* p);
    void epilogComplete(string& message);
    void ueEpilogComplete(StarterProcess* p);
    void ueEpilogComplete(string& message);
    void taskCompleted(TaskProcess* p);
    void masterTaskCompleted(TaskProcess* p);
    Status::state_code processStartupFailed(StarterProcess* p, string& message);
    void softLimitExceeded(string& message, int active);

    // Every task instance of the step, in node, task and instance order.
    std::vector<TaskInstance*> taskInstances();

    int prologResult = PROLOG_NOT_ENDED;
    int uePrologResult = PROLOG_NOT_ENDED;
    int prologStatus = 0;
    int uePrologStatus = 0;
    int epilogOwed = 0;
    int ueEpilogOwed = 0;
    int switchTableLoaded = 0;
    int rsetAllocatedFlag = 0;
    int runningTasks = 0;
    int softLimitFlag = 0;
    int setupErrorFlag = 0;
    Step* step;
    Status* status = nullptr;
    Status::state_code preemptedSaved = Status::STATE_IDLE;
    Status::state_code suspendedFrom = Status::STATE_IDLE;
    StatusFile* statusFile;
    JobMgrBase* jobMgr;
    // ---- checkpoints (StarterCkpt.cpp) -------------------------------------------------------
    // 1 when a checkpoint may start now; else the refusal is reported.
    int okayToCkpt();
    // Asks the execution daemon; 1 accepted, else 0 with the reason.
    int requestCkpt(int requestTime, string& reason);
    void reportCkptStartFailure(string& reason);
    void ckptFailed(string& reason);
    // The checkpoint program runs: the execution daemon is told (event 1).
    void ckptStarted();
    void ckptStarterCompleted(StarterProcess* p);
    // The product's checkpoint program (kind 11) has ended: its end goes to the daemon.
    void swcrCkptCompleted(StarterProcess* p);
    // The end report of a checkpoint program (event 3, with one reference), the text of the
    // step's exceeded soft or hard checkpoint limit, and the report's sending with what
    // follows it (the step's marks, the status file's record, the action after it).
    CkptUpdateData* newCkptEnd(int start, int end);
    string ckptLimitText(bool hard);
    // The message of a checkpoint program (kind 7 or, with `product`, 11) that ended on signal
    // `sig`: the hard limit's text when the limit killed it, else the abnormal end's.
    string ckptAbnormalEndText(int code, int sig, bool product);
    void finishCkptEnd(CkptUpdateData* u);
    void saveCkptStartData();
    void saveCkptEndData(int endTime, int rc);
    // Sends an update to the execution daemon; true when it could not be delivered.
    bool sendCkptUpdate(CkptUpdateData* u);
    int terminatePending = 0;
    int ckptProcessRunning = 0;
    int softCkptLimit = 0;
    int hardCkptLimit = 0;
    int vacateAfterCkpt = 0;
    string rsetName;

private:
    // The step's log prefix, from the starter that runs the manager.
    const char* sid() const;
    int prologEnd(StarterProcess* p, Environment* env, bool user);
    void epilogEnd(StarterProcess* p, bool user);
    void taskEnd(TaskProcess* p, bool master);
};
