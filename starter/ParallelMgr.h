#pragma once
// The job manager of parallel steps. The step's master task (on its first machine) is the
// parallel environment's launcher, started on the execution daemon's initiate-execution
// order once every machine is set up. The launcher asks the execution daemons of the step
// for the user's tasks (76, 130); each daemon hands the requester's connection to this
// starter, which starts the task on it as the job's owner.
#include "starter/JobMgr.h"

class BvStream;

class ParallelMgr : public JobMgr {
public:
    ParallelMgr(Job* job, const StarterLink& link) : JobMgr(job, link) {}

    const char* jobType() override { return "PARALLEL"; }
    void initiateExecOrder() override;
    void sendStartupMail() override;
    void runSlaveTask(int fd, int command) override;
    int hardLimitSignal() override { return 15; }
    void buildHostList() override;
    void initTask(StarterProcess* p) override;
    // Parallel steps are not suspended by the starter.
    void suspendOrder() override {}
    // Type 6 interrupts the product's checkpoint programs; any other type requests the
    // checkpoint and starts its program (the product's for a product step).
    void ckptOrder(CkptParms* p) override;
    void setCkptVars() override;
    int getFullJob() override;
    int prologsComplete() override;
    int setupComplete() override;
    void taskCompletes() override;
    void cleanupJob() override;

    // Every task instance of this machine without a process (and not ended) can be asked for
    // again.
    virtual void readyTasks();

    // "<execute>/<step id>.machinefile".
    string machineFilePath();
    // Writes the host list into the machine file (as root, mode 0644, under a temporary
    // name first); 0, or 1 after stepError.
    int writeMachineFile(const string& path);
    void removeMachineFile(const char* who);
    // The checkpoint control file of a blocked step, made by the owner before the privilege
    // check; 0, or 1 after stepError.
    int writeCkptCntlFile(Step* full);

    string machineFile;

protected:
    // The mail's body after the common header, with `type` as the step's kind.
    void parallelStartupMail(const char* type);
    // Starts `ti`'s task as the owner with "/bin/sh -c command", on the passed connection
    // (`fd` >= 0, which then carries the acknowledgement 0 from the started child) or
    // without descriptors; the process, or null with errno set.
    TaskProcess* startTask(TaskInstance* ti, const string& command, int fd, bool setPwd);
    bool ackInChild = false;
    bool ownerLookedUp = false;
    // Child side: the task's 0 on its connection (its descriptor 1) when it carries one.
    void answerFromChild(StarterProcess* p);
    // Child side: into the step's initial directory, or the start-up failure.
    void chdirToInitialDir();
    // The fork failure of a task: the step ends with the catalogued message.
    void taskForkFailed(int err);
    // Reads and drops the peer's pending record (one that starts with an int).
    static void discardRecord(BvStream& s);
    static bool reply(BvStream& s, int value);
    // Whether this machine's process of the step is under way: its status is terminated.
    bool stepTerminated();
    bool stepPreempted();
};
