#pragma once
// The scheduler daemon's own records: its jobs and steps as they travel (SqJob, SqStep, made
// by the allocation hooks), the bookkeeping records beside them that never travel
// (ScheddJob, ScheddStep) and its machine record (ScheddMachine) with the machine's step
// queue and the daemon's figures that go to the managers.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "containers/UiList.h"
#include "core/String.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Status.h"
#include "model/Step.h"
#include "thread/Semaphore.h"

class BvMCluster;
class HeartbeatTimer;
class SqClusterAttribute;
class SqDaemon;
struct ScaleAcrossTimer;
struct ScheddServices;
class ScheddJob;
class ScheddStep;
class OutboundTransAction;
class RemoteCmdParms;
class TaskVars;
class BvCluster;

// Identifier of the system's own central manager in a job's scheduler identifier.
inline constexpr const char* kOwnSchedulerId = "_Brevnae_scheduler_ID_";

namespace brev {
// A dispatch time in local time as the log shows it; "UNKNOWN" for none (0).
std::string dispatchTimeText(int t);
}

// One cluster of a scale-across step and what it gave the step; the list holds a reference
// on each.
struct StepCluster {
    BvMCluster* cluster = nullptr;
    SqClusterAttribute* attribute = nullptr;
};

class SqStep : public Step {
public:
    SqStep();
    ~SqStep() override;
    static Step* createSqStep();

    // Forgets the dispatch: the machines with their statuses.
    void removeDispatchData() override;
    // 1 when the step's hard and soft wall-clock limits fit those of its class (else of the
    // default class); 0 with the message text, also when neither class stanza exists.
    int validWallClockLimit(string& message);
    // Whether the step's class takes scale-across jobs (its ALLOW_SCALE_ACROSS_JOBS); false
    // with "Class <name> does not allow jobs that require scale-across scheduling." in
    // `message`. No lock is taken: the caller holds the step's.
    bool validClass(string& message);
    // The class's default resources for a step that asks for none: its DEFAULT_NODE_RESOURCES
    // to every node when no node asks for a resource other than RDMA, its DEFAULT_RESOURCES to
    // every task (the master task of a parallel step aside) when no task asks for any. The
    // caller holds the step's write lock.
    void applyClassDefaultResources();

    Semaphore& executableLock() { return _execLock; }

    // ---- the clusters of a scale-across step (SqClusterAttribute.cpp, SqScaleAcross.cpp) -----
    // None of these takes a lock: the caller holds the step's (write for changes). A cursor is
    // an int the caller keeps; 0 stands before the first cluster.
    bool isScaleAcross();
    // The list, made empty when the step has none.
    std::vector<StepCluster>& getStepClusters();
    int stepClusterCount() const;
    // A cluster not listed yet is appended with a new, empty attribute.
    void addStepCluster(BvMCluster* c);
    void addStepClusters(const std::vector<BvMCluster*>& clusters);
    void removeStepCluster(BvMCluster* c);
    void removeStepClusters(const std::vector<BvMCluster*>& clusters);
    void removeAllStepClusters();
    // Removes every cluster whose attribute has no job map.
    void prepareStepClusters();
    BvMCluster* firstStepCluster(int& cursor);
    BvMCluster* nextStepCluster(int& cursor);
    SqClusterAttribute* clusterAttribute(int cursor);
    // The cluster of that exact name, the cursor left on it; null when none.
    BvMCluster* stepCluster(const string& name, int& cursor);
    SqClusterAttribute* stepClusterAttribute(const string& name);
    void markClusterStates(int state);
    // Whether there are clusters and each (up to the first without an attribute) has machines.
    bool everyClusterHasMachines();
    // The machine of the master task's first instance; null when there is none.
    BvMachine* masterMachine();
    // The master machine first in the step's machines, in its cluster's machines, and its
    // cluster first among the step's clusters; the others keep their order.
    void moveMasterMachineToFront();
    // The host names per cluster (a step that is no scale-across step: its machines in
    // element 0).
    void getStartdNodes(std::vector<std::vector<string>>& out);
    // Forgets what every cluster gave for the dispatch: machines, state, dispatch time.
    void removeClusterDispatchData();
    // Whether every cluster's dispatch time is the step's; each difference is logged.
    bool matchingDispatchTimes();
    // The step's machines become its clusters' machines in cluster order.
    void collectClusterMachines();
    // The time-out of a step that waits for its clusters' machines (SCALE_ACROSS_TIMEOUT
    // seconds): one thread per waiting step ("Scale across timer for step <id>") holds a
    // reference on the step's record; a later start while it waits re-arms it. When it runs
    // out and the step still waits with a cluster lacking machines, the step is vacated.
    void startSATimer(ScheddStep* rec, SqDaemon* d);
    void cancelSATimer();
    // Whether a timer thread waits for this step (tests).
    bool saTimerWaiting();

    // The step's clusters: the job queue keeps them all (40121); the central manager hears
    // which take part (40120), a query also what each gave (40126).
    int encode(BvStream& s) override;
    int encodeOwnFields(BvStream& s) override;
    int decode(BV_Specification id, BvStream& s) override;

    // The rest of a state change (the state itself is Step's).
    int prevState = 0;
    int lastStateChange = 0;
    int state2 = 0;
    int dispatchCount = 0;
    int numberOfNetworks = -1;
    int historyWritten = 0;
    int holdType = 0;          // 1 user hold, 2 system hold
    int preemptedTime = 0;
    // What follows the running checkpoint: a vacate (an execution daemon's flush order), a
    // user hold (a checkpoint-and-hold order), a removal (a terminate that came meanwhile),
    // a completion put off while a requester waited, with the state it completes in.
    char vacateAfterCkpt = 0;
    char holdAfterCkpt = 0;
    char removeAfterCkpt = 0;
    char completeAfterCkpt = 0;
    int completeAfterCkptState = Step::COMPLETED;
    // Set by the vacate that brings a user-held step back to Idle: the vacated report tells
    // the central manager to keep the step held.
    char vacateAndHold = 0;
    // The machines a vacate found the step gone from while its checkpoint was under way: the
    // update that ends that checkpoint comes on a queue of its own and may come after the
    // vacated status; it is taken from them while the step is on no machine.
    std::vector<string> ckptLeftMachines;
    // The routing record of a running checkpoint ordered from another cluster (one reference
    // held, null for an order of this cluster): its outcome goes back that way.
    RemoteCmdParms* ckptRemoteParms = nullptr;
    void setCkptRemoteParms(RemoteCmdParms* r);  // takes a reference; drops the previous one

    // --- virtual addresses of a parallel step checkpointed through the checkpoint/restart
    // product (SqSnapwell.cpp). The caller holds the step's write lock unless told otherwise.
    struct VipNetwork {
        string name;
        std::vector<string> addresses;  // in the order the vipserver gave them
    };
    bool virtual_addresses_released = true;  // true while the step holds no addresses
    string snapwell_schedd_interface_name;   // the interface that routes to the vipserver
    string snapwell_schedd_vip;              // the address mounted on it
    string masterVirtualAddress;
    string snapwellNetwork;                  // the network whose vipserver serves the step
    string vipserverNetmask;
    // Whether the step is one whose start takes virtual addresses: parallel, checkpointed
    // through the product, checkpointable.
    bool takesVirtualAddresses() const;
    // Takes M + 2 addresses, mounts the last, writes "/tmp/.ckpt_vip.dat<step id>"; 0 (nothing
    // to do, or done: `vipFileName` names the file) or -1.
    int addSnapwellVirtualInfo(string& vipFileName, string& errorText, BvCluster* cluster);
    // Gives the step's addresses back once; unmounts the daemon's address.
    void releaseVirtualAddresses(BvCluster* cluster);
    void snapwell_get_and_set_interface_name(const string& vipserver);
    int snapwell_set_and_mount_schedd_virtual_interface(const string& vip, const string& netmask);
    int snapwell_unmout_schedd_virtual_interface();
    // "/tmp/.snapwell_job_id.dat<step id>": the job id and one NUL.
    int createSnapwellJobIdFile(string& jobIdFileName, string& errorText);
    // Copies into the checkpoint subdirectory as the owner (the step's lock not held).
    static int writeVipFile(const string& vipFileName, const string& ckptSubdir, const string& userName,
                            string& errorText);
    static int writeSnapwellJobIdFile(const string& jobIdFileName, const string& ckptSubdir, const string& userName,
                                      string& errorText);
    // The restart: the addresses and job id read back from the checkpoint subdirectory, as
    // `userName`.
    int addSnapwellVirtualRestartInfo(string& errorText, const string& userName, BvCluster* cluster);
    int addSnapwellJobIdInfo(string& errorText, const string& userName);
    // The checkpoint subdirectory: the checkpoint file name when absolute, else the checkpoint
    // directory, a slash and the name.
    string ckptSubdir() const;
    // The writer's walk: gives the machines their addresses from `addresses` (positions from
    // 0 on) and makes the file's lines after the header; -1 with `errorText` for a step whose
    // layout cannot be walked (no node, no machine list, an instance without a machine or
    // usage, more runs than machines). `used` is the number of positions taken.
    int assignVirtualAddresses(const std::vector<string>& addresses, int machineCount, std::vector<std::string>& lines,
                               int& used, string& errorText);
    // The reader: applies the text of a ".ckpt_vip.dat" to the step; 0, or -1 with the
    // message logged. `machineAddresses` gets each machine address once, in first-met order.
    int applyVipFile(const std::string& text, const string& path, std::vector<string>& machineAddresses);
    // The execution daemons of the step not yet told of a spool move (SqMoveSpool.h); the
    // caller holds the step's write lock.
    int movespoolMachineCount = 0;
    void incrementMoveSpoolMachineCount();
    void decrementMoveSpoolMachineCount();

private:
    Semaphore _execLock;
    std::unique_ptr<std::vector<StepCluster>> _stepClusters;
    std::shared_ptr<ScaleAcrossTimer> _saTimer;
};

class UserProxyProcess;
class SqDaemon;

// The daemon's fields of a job, beside the core library's: the flags of its multicluster
// files and the steps whose records are being moved to another scheduler daemon.
class SqJobStructure : public Job {
public:
    long long clusterFileFlags = 0;
    int movespoolStepCount = 0;
    // A job taken over from a lost scheduler daemon's spool: the port and host of the command
    // that moved it, where its outcome is reported, and whether that outcome was reported.
    int movespoolCommandPort = 0;
    string movespoolCommandHost;
    bool movespoolReported = false;

    void incrementMoveSpoolStepCount();
    void decrementMoveSpoolStepCount();

    // The bits of clusterFileFlags: the job is written to the job queue after each change of
    // the copies (0x1); copies of the input files (0x2), of the output files (0x4) exist on
    // this cluster and go with the job's spool. Bits above 31 are not the copies'.
    enum : long long { CF_REWRITE = 0x1, CF_INPUT_COPIES = 0x2, CF_OUTPUT_COPIES = 0x4 };

    // Whether the job has cluster input (output) files.
    bool hasClusterInputFiles() const { return !clusterInputFiles.empty(); }
    bool hasClusterOutputFiles() const { return !clusterOutputFiles.empty(); }
    // The remote paths are full paths as the job carries them: nothing to resolve (0).
    int resolveRemoteClusterFiles() { return 0; }

    int insert(BV_Specification id, Element* e) override;
};

class SqJob : public SqJobStructure {
public:
    SqJob();
    ~SqJob() override;
    static Job* createSqJob();

    // The re-parse of a job from another cluster: bvuserproxy reads the spooled job command
    // file again as the job's (mapped) owner and the result is merged into this job (the
    // user proxy, SqUserProxy.h); then the steps of a scale-across job are checked against
    // this cluster's classes. 0 on success; -2 the proxy could not be started; the merge's
    // result (-3 the re-parsed job could not be had); -4 a step's class takes no scale-across
    // jobs; -5 a step's wall-clock limit exceeds its class's. `*proxy` holds the process
    // object (one reference for the caller) as soon as it exists. The caller holds neither the
    // job's lock nor a step's.
    int startUserProxy(SqDaemon& d, BvStream& stream, string& errorText, UserProxyProcess** proxy,
                       const string& copyMode);

    // The job's cluster files (SqClusterFiles.cpp), each through a bvuserproxy child working
    // as the owner: 0 done or nothing to do; -1 a side gave a file up in an orderly way; -2 a
    // failure (also a job-queue update that failed before an input copy). The messages are in
    // `error`. The caller holds the job's write lock where it changes the job.
    // The input files out over the stream (the remote job's sender): from their local paths,
    // or from their remote paths when the job came here from another cluster.
    int sendClusterInputFiles(SqDaemon& d, BvStream& stream, string& error);
    // The input files in, written to their remote paths by the re-parse's child (bit 0x2).
    int receiveClusterInputFiles(SqDaemon& d, UserProxyProcess* proxy, BvStream& stream, string& error);
    // The output files out over the stream from their remote paths (bit 0x4 after).
    int sendClusterOutputFiles(SqDaemon& d, BvStream& stream, string& error);
    // The output files in, written to their local paths (no bit: they are the owner's now).
    int receiveClusterOutputFiles(SqDaemon& d, BvStream& stream, string& error);
    // The input files whose two paths differ, copied here from local to remote path (bit 0x2
    // before); with a proxy, its running child.
    int copyLocalClusterInputFiles(SqDaemon& d, UserProxyProcess* proxy, string& error);
    // The output files whose two paths differ, copied here back to their local paths (bit 0x4).
    int copyLocalClusterOutputFiles(SqDaemon& d, string& error);
    // The copies the bits name deleted; both bits cleared whatever the outcome.
    int deleteClusterFiles(SqDaemon& d, string& error);

    // Number of executables the submitter sends: one per spool index of the job's tasks.
    int executableCount() const;
    // 1 when the owner wants mail about the job: some step's notification setting is other
    // than Error and Never; 0 otherwise (also for a job without steps).
    int jobNotification();
    // The job-queue key naming the spool files and keying the job's records in the job queue;
    // the job number unless set (a job from another cluster keeps that cluster's number and
    // is given a key of this daemon's).
    int clusterNumber() const { return _cluster >= 0 ? _cluster : number; }
    void clusterNumber(int n) { _cluster = n; }
    int queueKey() const override { return clusterNumber(); }

    string schedulerId;
    // False while a job that another daemon's spool hands over is being taken in: the
    // resource manager knows it as the other daemon's job until the move has gone through, so
    // the job's end here tells it nothing.
    bool knownToResourceManager = true;

    int encode(BvStream& s) override;
    int insert(BV_Specification id, Element* e) override;

private:
    int _cluster = -1;
};

// The machine record: the step queue of a machine and, for this daemon's own machine, the
// figures the managers are sent.
class ScheddMachine : public BvMachine {
public:
    ScheddMachine();
    ~ScheddMachine() override;
    static Machine* allocateMachine();
    // Object lists of machines (a step's statuses by machine) find their members by name:
    // the process's record of that name, with a reference for the list.
    static ScheddMachine* locate(Element* key);
    static ScheddMachine* allocate(Element* key);
    // The record's name, by which such lists know it.
    Element* key() override { return Element::allocate_string(name()); }

    void enqueueStep(ScheddStep* s);
    void dequeueStep(ScheddStep* s);
    int queuedSteps();
    // Calls fn for every queued step without holding the queue lock.
    void scanQueuedSteps(void (*fn)(ScheddStep*));

    // Figures of the daemon's machine record (ScheddRunning ... TotalJobs).
    int scheddRunning = 0, pending = 0, starting = 0, idle = 0, unexpanded = 0, held = 0,
        removed = 0, removedPending = 0, completed = 0, notRun = 0, scheddState = 0,
        totalJobs = 0;

    int encode(BvStream& s) override;

private:
    std::mutex _qLock;
    std::deque<ScheddStep*> _queue;
};

// The bookkeeping record of a step.
class ScheddStep {
public:
    explicit ScheddStep(SqStep* step);
    ~ScheddStep();

    int get_stepRef(const char* label);
    int rel_stepRef(const char* label);
    int refCount() const;

    void Lock(const char* label);
    void ShareLock(const char* label);
    void UnLock(const char* label);

    // Rebuilds the per-machine arrays from the step's machine list.
    void createMachineList();
    int machineCount() const { return (int)machines.size(); }
    int enqueueStep(BvMachine* m, Status* s, int x);
    void dequeueStep(BvMachine* m, Status* s);
    void requeueStep(BvMachine* m, Status* s, int x);
    int enqueueStep(int index, int x);
    void dequeueStep(int index);
    void requeueStep(int index, int x);

    void enqueued(OutboundTransAction* t);
    void dequeued(OutboundTransAction* t);
    void purgeTransActions();
    int activeTransactionCount();

    BvMachine* getPrimaryMachine();
    void initDispatchUsage(BvMachine* m, Status* s);
    // For a step read back from the job queue: each machine status's dispatch usage is again
    // the record of the machine's usage list that the status's reports fill.
    void reattachDispatchUsage();

    SqStep* step;
    string stepId;
    ScheddJob* job = nullptr;
    unsigned flags = 0;
    std::vector<BvMachine*> machines;
    std::vector<Status*> statuses;
    std::vector<unsigned> machineFlags;
    int rejectCount = 0;
    int rejectMachineIndex = -1;
    string rejectMachineName;  // kept when the dispatch's machines are forgotten
    int masterPort = -1;
    // The tasks' variables of the step as this daemon received them, saved by the re-parse of
    // a job from another cluster (one copy per task, in node and task order) and put back into
    // the re-parsed tasks; owned, replaced by a later re-parse.
    std::vector<TaskVars*> savedTaskVars;
    // What the record uses of the daemon (ScheddServices.h); set when it enters the step
    // tree, null for a record outside it.
    ScheddServices* services = nullptr;

    // Records alive in the process.
    static std::atomic<int> live;

    // Flags of the record.
    enum { NOT_RUN = 0x1, PURGING = 0x2, NO_MAIL = 0x8, RECOVERED = 0x20,
           COMPLETION_COUNTED = 0x100 };

private:
    mutable std::mutex _refLock;
    int _refs = 0;
    std::mutex _txLock;
    std::vector<OutboundTransAction*> _active;
};

// The bookkeeping record of a job.
class ScheddJob {
public:
    explicit ScheddJob(SqJob* job, ScheddServices* services = nullptr);
    virtual ~ScheddJob();

    virtual int get_ref(const char* label);
    // Returns the count left; at 0 the record is deleted.
    virtual int rel_ref(const char* label);
    virtual int display_ref();

    void Lock(const char* label);
    void ShareLock(const char* label);
    void UnLock(const char* label);

    // Raises the completed-step count; returns the steps still to end (0 after the last).
    int incrementCompletedCount();
    int completedCount();
    void restoreJobToIdle();
    // The job's remote cluster file names resolved (for a job from another cluster); 0.
    int resolvePathNames() { return job ? job->resolveRemoteClusterFiles() : 0; }

    static std::atomic<int> live;

    SqJob* job;
    string jobId;
    int stepCount = 0;
    int completionRequested = 0;
    // Set once a CompleteJob (or the heartbeat's forced completion) has begun; never cleared.
    int completing = 0;
    // A job of the API kind is watched by its heartbeat from creation (owned).
    HeartbeatTimer* heartbeat = nullptr;
    // Stops the heartbeat and waits until no tick of it runs.
    void stopHeartbeat();
    // What the record uses of the daemon (ScheddServices.h); set when it enters the job tree.
    ScheddServices* services = nullptr;

private:
    std::mutex _refLock;
    int _refs = 0;
    Semaphore _jobLock;
    std::mutex _completedLock;
    int _completed = 0;
};
