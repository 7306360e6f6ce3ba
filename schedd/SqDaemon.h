#pragma once
// Brev_schedd: the scheduler daemon's process object. It keeps the job and step trees, the
// step counts, the job queue and the spool, drives each step through its state machine on
// the execution daemons' status reports, and talks to the central manager, the resource
// manager, the execution daemons and the starters.
//
// The daemon's code is split by area:
//   SqDaemon.cpp        start-up, configuration, signals, timers, manager resets, shutdown
//   SqCommandTable.cpp  the command table and the small inbound handlers
//   SqTrees.cpp         insertion into the trees (trees/), job numbers
//   SqTransitions.cpp   the one state setter, counts and composite transitions
//   SqStateMachine.cpp  status intake and the state-machine cells
//   SqArrival.cpp       job arrival and the job's files
//   SqCompletion.cpp    the step actions, the completion part's actions
//   SqDispatch.cpp      start orders, status and accounting transactions, starter requests
//   SqReports.cpp       reports to the central manager and the control transactions
//   SqRecovery.cpp      recovery from the job queue
//   SqReservations.cpp  the reservation transactions, the reservations part's actions
//
// Its parts and records, which reach the daemon only through what they are given (never
// through this header):
//   records/            the step and job records, the machine record, the step counts, and
//                       the services the daemon gives the records (ScheddServices.h)
//   fsm/                the state table and the step state machine over the daemon's actions
//   arrival/            the steps of an arrival that need no daemon (decode, check, store,
//                       files, answer), the spool directory
//   history/            the history file and its compaction
//   trees/              the job and step trees under the daemon's tree lock
//   fairshare/          the daemon's fair-share table, its store and its transfers
//   links/              the reports of step states to the central manager and its job
//                       control commands
//   reservations/       the reservation tree and queue, the requests and exchanges
//   completion/         a step's and a job's end, the job's move to history, the spool clean-up
// Handlers reach the daemon through the driver's argument (SqDaemon::of).
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/String.h"
#include "daemon/BvNetProcess.h"
#include "schedd/RmEventDelivery.h"
#include "schedd/RmEvents.h"
#include "schedd/SqApi.h"
#include "schedd/arrival/ArrivalFiles.h"
#include "schedd/SqMail.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/records/ScheddServices.h"
#include "schedd/records/StepCounts.h"
#include "thread/Thread.h"
#include "thread/IntervalTimer.h"
#include "schedd/SqCkptCleanup.h"
#include "thread/Semaphore.h"

class BvStream;
class ClusterInfo;
class FileDesc;
class BvError;
class JobQueue;
class ReservationQueue;
class Reservation;
class BvMCluster;
class BvCluster;
class OutboundTransAction;
class MachineQueue;
class FairShareHashtable;
class ScheddFairShare;
class CmReports;
class CmCommands;
class ScheddTrees;
class ScheddReservations;
class ReservationActions;
class QueryInboundTransaction;
class LocalResourcesInboundTransaction;
class SqDaemon;
namespace sqcompletion {
class CompletionActions;
class ScheddCompletion;
}  // namespace sqcompletion
namespace sqfsm {
class StepActions;
class StepStateMachine;
}  // namespace sqfsm

// The job-key allocator: a range of keys starting at the base the resource manager gives.
class JobKeys {
public:
    JobKeys();
    void setJobKeyBase(unsigned base);
    bool baseSet();
    unsigned createJobKey();
    void recordJobKey(Step* s, unsigned key);
    void returnJobKey(Step* s, unsigned key);
    unsigned base();

private:
    std::mutex _lock;
    unsigned _base = 0;
    bool _baseSet = false;
    std::vector<bool> _used;  // 65,536 keys
};

class ContextTimer : public IntervalTimer {
public:
    ~ContextTimer() override;
    void IntervalAction() override;
    SqDaemon* owner = nullptr;  // the daemon whose reports it paces
};

// Makes the job queue's writes that failed (a full file system, say) again, every few seconds,
// so that the queue catches up soon once it can be written even when nothing else is written.
class OwedWritesTimer : public IntervalTimer {
public:
    ~OwedWritesTimer() override;
    void IntervalAction() override;
    JobQueue* const* queue = nullptr;
};

class JobQueueTimer : public IntervalTimer {
public:
    explicit JobQueueTimer(int threshold);
    ~JobQueueTimer() override;
    void IntervalAction() override;
    void add(JobQueue* q) { _queues.push_back(q); }
    void clearQueues() { _queues.clear(); }
    int threshold = 50;

private:
    std::vector<JobQueue*> _queues;
};

class SqDaemon : public BvNetProcess {
public:
    explicit SqDaemon(int arg);
    ~SqDaemon() override;

    // The daemon's one object, set when it is made: only its own start-up and the tests read
    // it. Handlers reach the daemon through the driver's argument (`of`), records and parts
    // through the services they are given.
    static SqDaemon* theSqDaemon;
    // The daemon a handler serves: the driver's `arg` (the listener's process).
    static SqDaemon* of(void* process) { return static_cast<SqDaemon*>(static_cast<BvNetProcess*>(process)); }

    // ---- main sequence hooks ------------------------------------------------------------
    int initialize(int argc, char** argv) override;
    void config() override;
    void init_params() override;
    void set_sigs() override;
    void startThreads() override;
    void exit(int code) override;
    void shutdown() override;
    void handleSigterm() override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSighup() override;

    const char* myName() override { return "Brev_schedd"; }
    const char* myDebugName() override { return "schedd_debug"; }
    const char* netprocessService() override { return "ScheddService"; }
    int transactionOrigin() override { return BV_SCHEDD; }
    int netprocessStreamPort() override;
    int netprocessDgramPort() override { return 0; }
    int negotiatorPort() override;
    int resourceManagerPort() override;
    void drainNegotiator() override;
    void reset_cm_queues(BvMachine* cm) override;

    // ---- configuration ------------------------------------------------------------------
    BvError* createJobQueue();
    BvError* createFairShareQueue();
    void init_wakeup_timers();
    void readRejectLimit(BvCluster* c);
    const string& spoolDir() const { return _spool; }
    const string& localName() const { return _localName; }
    // The same for a handler that runs without the control.
    string localNameCopy() const {
        std::lock_guard<std::mutex> g(_localNameLock);
        return _localName;
    }

    // ---- other clusters (SqClusterState.cpp) --------------------------------------------
    // A cluster whose gateways stopped answering goes down, one that answers again comes up:
    // CLUSTER_UP cleared or set (BvMCluster::set_cluster_up). No thread is started.
    void startClusterDownThread(BvMCluster* cluster) override;
    void startClusterUpThread(BvMCluster* cluster) override;
    // At start and on every reconfiguration: on the main scale-across cluster, or on an
    // inbound scheduler daemon towards the main cluster, asks the other clusters for their
    // central managers (BvMCluster::requestRemoteCMContacts); otherwise nothing.
    void requestRemoteCMContacts();

    // ---- clusters that fail and come back (SqClusterFailure.cpp) -------------------------
    // RefetchJobsTx: with no list, a reset (RemoteResetCM) to the central manager of every
    // other cluster that takes part in scale-across, is up and whose central manager is known;
    // with a list, each listed cluster is marked up (one that was down is asked for its
    // central manager's contact) and reset when it is up with a known central manager.
    void refetchClusters(int which, const std::vector<string>& clusters);
    // ClusterFailure: the cluster, when it is configured, is marked down, and the steps are
    // vacated by the thread "SqDaemon::forceVacatesThread", which takes the list (freed here
    // when the thread cannot start).
    void clusterFailure(const string& cluster, std::vector<string>* stepIds);
    // The thread's body: each step found is vacated under its write lock.
    static void forceVacatesThread(void* args);
    // RemoteResetCM (180) to the central manager of another cluster.
    void queueRemoteReset(BvMCluster* cluster);
    // RemoteSendAllJobs: routes every job whose first step is a scale-across step with a step
    // cluster named `clusterName`, each with only that cluster's machines (the handler's
    // machine-name list) and the step cluster's job map and cred map; the number routed
    // before the first failure.
    int remoteSendAllJobs(BvStream& stream, const string& clusterName, std::vector<string>& machineNames);
    // The queue to another cluster's central manager, or null when none was made yet.
    MachineQueue* clusterCMQueue(BvMCluster* cluster);

    // ---- jobs for another cluster (SqRemoteJob.cpp) ---------------------------------------
    // Hands the job to the first inbound scheduler daemon of the first cluster of its list
    // (RemoteJob 137; taken in here when that is this machine) and tells the submitter. 0 on
    // its way; 1 without cluster information; else the inbound lookup's failure (the
    // submitter was told, the caller removes the job).
    int sendRemoteJob(ClusterInfo* info, ScheddJob* job, string& commandName);
    // Asks the central manager to hold (or, with type 3, to release from the hold of a move) the
    // whole job (SqHold.cpp).
    void holdJob(const string& jobId, int type);

    // ---- manager traffic ----------------------------------------------------------------
    void updateBvMachine();
    void updateCentralManager();
    void updateResourceManager();
    void resetCM();
    void resetResMgr();
    void cmRecovery(const string& cmName, int seconds) override;
    int queueJobUpdateToNegotiator(OutboundTransAction* tx);
    // A new central manager: reports held while none was known go to it.
    void cmChange(const string& name) override;
    // A master named a new central manager or resource manager (CM_Notify, RESD_Notify): the
    // daemon's records go to it.
    void managerNamed(ManagerRole role, const string& name, Machine* peer) override;
    // Dumps of the trees (SqDumps.cpp). The file dumps write only while the reservation
    // debug flag is on and the tree holds something, to a new file, never through a link.
    void print_Step(const char* path);
    void print_Reservation(const char* path);
    void displayScheddStepTree(const char* label);
    void displayScheddJobTree(const char* label);
    // The job of an id with a reference of the caller's; a miss writes the job tree to the log.
    ScheddJob* fetchJob(const string& id);
    int switchTableIndex();

    // ---- administrator commands and job queries (SqAdmin.cpp, SqQuery.cpp) --------------
    void drainCommand();
    void flushCommand();
    void resumeCommand();
    // The state `idle` when no step is at work (Running, Pending, Starting, Remove Pending),
    // else `working`; the managers are sent it at once.
    void setStateByWork(int idle, int working);
    // Cancels what is queued to the machine and vacates the steps queued there.
    void purgeCommand(const char* host);
    // The jobs of the job tree that `pick` selects, in key order, each with a reference the
    // caller drops (under globalScheddTreeLock taken exclusive).
    std::vector<ScheddJob*> selectJobs(const std::function<bool(ScheddJob*)>& pick, const char* label);
    int queryAllCmd(BvStream& s, QueryInboundTransaction* t);
    int queryIdCmd(BvStream& s, QueryInboundTransaction* t);
    int queryCmd(BvStream& s, QueryInboundTransaction* t);

    // ---- trees --------------------------------------------------------------------------
    ScheddStep* findStep(const string& id, const char* label);
    ScheddStep* findStep(SqStep* s, const char* label);
    ScheddStep* getStep(SqStep* s, const char* label);
    ScheddJob* findJob(const string& id);
    void deleteJob(Job* j);
    // The trees themselves (trees/): the look-ups above forward to them; a caller that holds
    // globalScheddTreeLock uses their do* forms.
    ScheddTrees& trees() { return *_trees; }
    int insertJob(SqJob* job, int recovering);
    ScheddStep* insertStep(SqStep* step, int recovering);
    // The next job number, or -1 with the reason in `why` (for the submitter) when given.
    int createCluster(std::string* why = nullptr);
    int stepTreeSize();
    int jobTreeSize();
    // Every step record, each with a reference the caller drops.
    std::vector<ScheddStep*> allSteps(const char* label);

    // ---- transitions --------------------------------------------------------------------
    void requeueStep(ScheddStep* s, int newState);
    void dequeueStep(ScheddStep* s);
    void enqueueStep(ScheddStep* s);
    void setStepCounts(Step* s);
    void syncNewStep(ScheddStep* s);
    void requeueAllSteps();
    int markStepPending(ScheddStep* s);
    void tryToEnqueue(ScheddStep* s);
    // An MPICH step whose machines are all set up: its master port goes to all of them
    // (SqMpich.cpp); the caller holds the step's lock.
    void tryToSendMasterPort(ScheddStep* s);
    // The other steps of a coscheduled step's job are vacated (code 15) or removed (13), each
    // in a thread of its own (SqCoschedule.cpp).
    void terminateCoscheduleSteps(ScheddStep* s, int code);
    void markStepRunning(ScheddStep* s);
    void switchToPreempted(ScheddStep* s);
    void resumeStep(ScheddStep* s);
    // Writes the step's new state to the job queue; `synced` false leaves the wait for the
    // disk to a later syncWrites() of the queue.
    int storeStep(ScheddStep* s, const char* label, bool synced = true);
    sq::StepCounts counts();

    // ---- state machine ------------------------------------------------------------------
    static int fsmCheck(int stepState, int current, int received);
    void jobStatusCommand(BvMachine* machine, ScheddStep* step);
    static void startJobStatusCommand(void* step, void* machine);
    int updateJobStatus(ScheddStep* step, int s, int index);
    void handleCompletion(ScheddStep* step);
    int purgeIdle(ScheddStep* step, int index) { return updateJobStatus(step, Status::STATE_BACK_TO_IDLE, index); }
    int purgeReject(ScheddStep* step, int index) { return updateJobStatus(step, Status::STATE_REJECTED, index); }
    // A verification that could not be made on the machine at `index` of the step.
    void noVerification(ScheddStep* step, int index);

    // ---- step actions -------------------------------------------------------------------
    void rejectStep(ScheddStep* s, int index);
    // Answers the requester that waits for the step's checkpoint (its reply port): the step
    // ended before the checkpoint's outcome was known.
    void tellCkptAPI(ScheddStep* s);
    // Asks the central manager to hold the step (0 user hold, 1 system hold).
    void holdStep(ScheddStep* s, int type);
    // The reject limit for a step whose reject count has just grown: at the limit it is held
    // (the count starts again) or cancelled. True when it was cancelled: nothing else is done.
    bool rejectLimit(ScheddStep* s);
    void vacateStep(ScheddStep* s, int* unused);
    void removeStep(ScheddStep* s, int* unused);
    void doJobRemoveCommand(ScheddStep* s, int* unused);
    int sendCommands(ScheddStep* s, SqStep* st, int command, int* result);
    void sendHierJobCmd(const string& stepId, int command, const std::vector<string>& dest,
                        int dispatchTime);
    void notifyUser(ScheddStep* s, int id, int state) { SqMail::notifyUser(s, id, state); }
    void tellAPI(ScheddStep* s) { SqApi::tellAPI(s); }

    // ---- the central manager's job control (links/CmCommands.h) ------------------------
    // Its commands, the preempt and resume orders, the flag word and Not Run; the API
    // processes' job control uses its orders too.
    CmCommands& cmCommands() { return *_cmCommands; }

    // ---- API processes' job control (SqJobControl.cpp, SqCompleteJob.cpp) ----------------
    // DeleteJob, JobIdle, JobControlResumeCmd, JobControlPreempt: each answers the API
    // process with one code; 0 when the request could not be read whole (nothing answered).
    int jobDeleteCommand(BvStream& s);
    int jobIdleCommand(BvStream& s);
    int jobControlResumeCommand(BvStream& s);
    int jobControlPreemptCommand(BvStream& s);
    // CompleteJob of a job and its submission time (0: any): 0 done, else -1. Also called by
    // the heartbeat's forced completion.
    int completeJobCommand(const string& jobId, time_t submitted);

    // ---- completion ---------------------------------------------------------------------
    // The completion part (completion/): a step's and a job's end, JobCheck, the job queue's
    // keys and the spool clean-up; the members below forward to it.
    sqcompletion::ScheddCompletion& completion() { return *_completion; }
    void completeStep(ScheddStep* s, int state);
    void completeNonRestartableJob(ScheddStep* s, int mail);
    int terminateJob(Job* j, int history, int ownOnly);
    void clearSpoolDirectory(Job* j, int terminate);
    // The spool directory exists (made when missing) and no one but root or an administrator
    // can write it; false, with the reason logged, otherwise.
    bool checkSpool();
    // Takes the spool directory for this daemon alone (a lock on its "schedd_lock" file, held
    // while the process lives); false, with the reason logged, when another scheduler daemon
    // has it: that daemon's queue and files are left as they are.
    bool lockSpool();
    int spoolLockFd_ = -1;

    // ---- arrival ------------------------------------------------------------------------
    // decode, check, store, files, answer: the daemon's steps (SqArrival.cpp) around the
    // arrival part's (arrival/).
    void jobArrivedFromSubmit(BvStream& s);
    void putJobOnUserHold(Job* job);
    void dontRun(Job* job, const string& text);
    // Job numbers handed out by GetJobid and not yet used by an arrival.
    int takeIssuedNumber(int n);
    // The admission of a job from another cluster (SqRemoteArrival.cpp), its job's lock held:
    // its checkpointable steps' programs, the job queue, the report "Job <id> has been
    // submitted to cluster "<name>"" to its submitter and the announcement to the central
    // manager and the registered schedulers. 0, or -1 with the reason in `message` (the job is
    // then not stored). A distributing copy of a scale-across job is announced only.
    int processRemoteJob(ScheddJob* job, string& message);

    // ---- dispatch -----------------------------------------------------------------------
    void jobStartCommand(BvStream& s);
    int initiateStepStart(ScheddStep* s, SqStep* st);
    void scheddRejectStep(ScheddStep* s);
    void sendStartOrders(ScheddStep* s, SqStep* st);
    void sendScaleAcrossStartOrders(ScheddStep* s, SqStep* st);
    void verifyJobStatus(ScheddStep* s);
    int sendAllJobs(BvStream& s);

    // ---- scale-across steps (SqScaleAcross.cpp) -------------------------------------------
    // The start order's part for a scale-across step (110), the step's write lock held: the
    // clusters the order does not name leave the step; 1 when the step now waits for machines
    // (the time-out armed), else the start's result.
    int dispatchScaleAcross(BvStream& s, ScheddStep* rec, SqStep* st, const std::vector<string>& clusters);
    // LocalResources (109): the answer was sent (non-zero), or 0 when the request could not be
    // read or the answer not sent.
    int receiveLocalResources(BvStream& s, Machine* peer, LocalResourcesInboundTransaction* t);
    // Every cluster's machines are there: -1 when a dispatch time differs (the step is
    // vacated), else initiateStepStart's result on the clusters' machines, master first.
    int startScaleAcrossStep(ScheddStep* rec, SqStep* st);
    // A report of a step's state (its number for this cluster's central manager) goes also to
    // the central manager of each other cluster of a scale-across step, as its remote report
    // (174-179); a report with no remote form (Preempted) goes to none.
    void tellStepClusters(ScheddStep* rec, int localReport);
    // The remote report of that number to one cluster's central manager, queued only while
    // the cluster is up and its central manager known.
    void tellCM(ScheddStep* rec, Trans remoteReport, BvMCluster* cluster);
    // The Removed report (176) for a step id alone (dispatch time 0) to a cluster's central
    // manager, for resources of a step this daemon does not hold.
    void tellCMUnknownStep(const string& stepId, BvMCluster* cluster);

    // ---- reports to the central manager -------------------------------------------------
    // The reports part (links/CmReports.h), through queueJobUpdateToNegotiator.
    CmReports& reports() { return *_reports; }
    void tellCM(ScheddStep* s, int state);
    void tellCMCompletion(ScheddStep* s, int state, int code);
    void tellCMRunning(ScheddStep* s, int state, int previous);
    void tellCMRejected(ScheddStep* s, const string& machine);

    // ---- recovery -----------------------------------------------------------------------
    void readJobQueue();
    int jobFromSpool(Job* j);
    void doScanQueueJob(Job* j);
    // The job numbers of the arrival marks left in the job queue (the marks' keys in `marks`).
    std::set<int> unfinishedArrivals(std::vector<std::string>& marks);
    void dropUnfinishedArrival(Job* j);

    // ---- files --------------------------------------------------------------------------
    string jcfPath(int cluster) const;
    string executablePath(int cluster, int index) const;
    string checkpointPath(int cluster, int index) const;

    // ---- members ------------------------------------------------------------------------
    Semaphore globalScheddTreeLock;
    Semaphore count_lock;
    Semaphore ckpt_cleanup_lock;
    Semaphore schedulerRegistrationsLock;
    std::atomic<int> number_of_networks{-1};
    std::atomic<int> schedulerState{0};  // 0 Avail, 1 Drained, 2 Draining, 3 Flushed, 4 Flushing
    std::atomic<int> shutdownFlag{0};
    int exitCode = 0;
    int accountingOn = 0;
    // The reject limit (MAX_STEP_REJECTS, REJECT_LIMIT_ACTION; the hold kind is
    // SqMail::holdKind): the reject count at which a step of the own scheduler is held or
    // cancelled (negative: never), and 0 to cancel it, anything else to hold it.
    int maxRejects = -1;
    int actionAtMaxRejects = 1;
    JobQueue* jobQueue = nullptr;
    JobQueue* fairShareQueue = nullptr;
    // The daemon's fair share: its usage table, kept in the fair-share queue, and the
    // transfers to the central manager (fairshare/).
    ScheddFairShare& fairShare() { return *_fairShare; }
    string jobQueuePath, fairShareQueuePath;
    JobKeys jobKeys;
    ContextTimer contextTimer;
    JobQueueTimer jobQueueTimer{75};
    OwedWritesTimer owedWritesTimer;
    std::vector<Job*> spoolJobList;
    InetListenInfo statusListen;

    // ---- other clusters (SqMulticluster.cpp) -------------------------------------------
    // The TLS listener for the gateways of other clusters (SCHEDD_SSL_PORT of this cluster's
    // stanza), started when the TLS environment is set up.
    InetListenInfo sslListen;
    std::atomic<bool> sslListenerStarted{false};
    // The TLS environment at start and on every reconfiguration (init_params).
    void initMulticluster();
    void startSslListener();
    // The mail to the administrators when the TLS environment cannot be set up.
    void sslFailure(const string& reason) override;
    void sendSslFailureMail();
    // The multicluster answer (QueryMClusterCmd) written on the stream; `asking` is the
    // machine that asks (null when it is not known), which gets the version line when its
    // protocol version is above 131.
    void queryMClusterCommand(BvStream& stream, Machine* asking = nullptr);
    // The text job query for another cluster (SqRemoteTarget.cpp): runs <BIN>/bvrq -s with
    // one argument per identifier of `steps` (blank-separated, each a well-formed step or job
    // id) as the administrator account, and appends its standard output, then its standard
    // error, to `output`; 0 when it ran (whatever its exit), else non-zero with a text in
    // `output`. The global control is given up while it waits; a program still running after
    // bvqsTimeLimit seconds is killed and answered with a text.
    int bvqsProcess(const string& steps, const string& cluster, string& output);
    int bvqsTimeLimit = 60;
    // The user mapping between clusters (SqUserMapper.cpp). Whether this cluster names a
    // cluster_user_mapper installation exit.
    bool userMapperConfigured();
    // Runs the exit for one user name of another cluster, as the administrator account, with
    // the arguments path, user, cluster and "1"; its first output line is the mapped name.
    // 0 with `mapped` set, or -1 with a text in `message` (the exit missing, unreadable or
    // not executable, not started, silent, ended by a signal or past CLUSTER_EXIT_TIMEOUT,
    // or an exit code of 129-255). The global control is given up while it runs.
    int userMapperProcess(string& user, string& cluster, string& mapped, string& message);
    // Sets the credential an arriving job runs with, after userMapperProcess (rc 0 and empty
    // texts without the exit): the mapped user's (its owner's without the exit); a name that
    // is no user here, or root unless ALLOW_ROOT_JOBS, gives 2539-829, another rc a copy of
    // `message`. Null when set, else a new text the caller deletes.
    string* mapUserCredential(ScheddJob* job, int rc, string mapped, string message);
    // The choice of a cluster by the cluster_metric installation exit (SqClusterMetric.cpp).
    // For an arriving job that asks for it: checks CLUSTER_METRIC (set, existing, readable,
    // executable) and starts the metric thread; 0 when it runs (the job's fate is decided
    // there), 3 with the text for the submitter in `message` (2539-828, 2539-826, 2539-827).
    int processClusterMetric(ScheddJob* job, string& message);
    // Starts the thread "metricThread" with a reference on the job's record; 0 started, 1 not.
    int invokeClusterMetric(ScheddJob* job);
    // The thread: metricProcess, then the reference goes.
    static void metricThread(void* daemon, void* job);
    // Runs the exit as the administrator account with the job id, the number of candidate
    // clusters and their names, each one word, within CLUSTER_EXIT_TIMEOUT (the global control
    // given up meanwhile); the first line of its output names the cluster. The job's cluster
    // record takes the choice under the job's write lock, and the job leaves through this
    // daemon (when it is outbound for that cluster) or through the first outbound daemon of this
    // cluster (ForwardRemoteJob 138). Every failure is told to the submitter and removes the job.
    void metricProcess(ScheddJob* job);
    // Mail to a user of this or another cluster, and the administrators' mail about a
    // cluster that could not be contacted (SqClusterMail.cpp). The administrators' mail
    // carries at most kAdminMailTextLength characters of the undelivered text.
    void sendRemoteMail(const string& user, const string& submitHost, const string& subject, const string& message,
                        const string* cluster) override;
    void sendLocalMailAdmin(const string& cluster, const string& user, const string& submitHost, const string& text,
                            const string& undelivered) override;
    static constexpr size_t kAdminMailTextLength = 4095;
    ScheddMachine* ownMachine();
    // What the records, the outbound transactions and their threads use of the daemon.
    ScheddServices& services() { return _services; }
    SchedulerRegistrationManager schedulerRegistrations;
    // The schedulers registered through the resource manager (SchedulerRegistrationCmd) and the delivery of events.
    ScheddRegistrations rmRegistrations;
    // Queues an event for the registered schedulers under "scheduler_registrations".
    void queueRmEvent(RmEvent* e, const char* label);

    // ---- the jobs of a lost scheduler daemon's spool (SqMoveSpool.cpp) ------------------
    // The execution daemons of the job's active steps are told this daemon is the job's
    // scheduler host (each step with an update queued is counted); the caller holds the job's
    // lock.
    void sendMoveSpoolStartdUpdates(SqJob* job, int lastJob);
    // Once no step of the job waits: the managers' resets after the last job of a move, an
    // interactive job's parallel-environment process, and the report of success to the
    // command. The caller holds the job's lock.
    void checkMoveSpoolStartdCompletion(SqJob* job, int lastJob);
    // A step whose execution daemon on `machine` was not told: rejected, back to Idle or
    // removed on that machine, and counted off.
    void moveSpoolStartdRecovery(const string& stepId, BvMachine* machine);
    // One result of the job's move to its command (data type 1).
    void moveSpoolReport(SqJob* job, int rc, const string& text, int final);
    // Whether the central manager (and the resource manager) are to be reset after the last
    // job of a move.
    void pleaseSendResetCM() { _sendResetCM = true; }
    bool doISendResetCM() const { return _sendResetCM; }
    void resetSendResetCM() { _sendResetCM = false; }
    void pleaseSendResetResmgr() { _sendResetResmgr = true; }
    bool doISendResetResmgr() const { return _sendResetResmgr; }
    void resetSendResetResmgr() { _sendResetResmgr = false; }

    // ---- reservations (SqReservations.cpp) ----------------------------------------------
    // The reservation tree and queue, the reservation requests and exchanges (reservations/).
    ScheddReservations& reservations() { return *_reservations; }

private:
    // The step state machine over the daemon's actions (SqStateMachine.cpp).
    void makeStateMachine();
    std::unique_ptr<sqfsm::StepActions> _stepActions;
    std::unique_ptr<sqfsm::StepStateMachine> _stateMachine;
    // The completion part over the daemon's actions (SqCompletion.cpp), made after the trees,
    // the reports and the fair share it is handed.
    void makeCompletion();
    std::unique_ptr<sqcompletion::CompletionActions> _completionActions;
    std::unique_ptr<sqcompletion::ScheddCompletion> _completion;
    ScheddServices _services;
    std::unique_ptr<ScheddFairShare> _fairShare;
    std::unique_ptr<CmReports> _reports;
    std::unique_ptr<CmCommands> _cmCommands;
    // The reservations part over the daemon's actions (SqReservations.cpp).
    void makeReservations();
    std::unique_ptr<ReservationActions> _reservationActions;
    std::unique_ptr<ScheddReservations> _reservations;
    std::unique_ptr<ScheddTrees> _trees;
    sq::StepCounts _counts;
    std::mutex _switchLock;
    int _switchCount = 0;
    string _spool;
    string _localName;
    mutable std::mutex _localNameLock;  // for writes of _localName and localNameCopy
    static constexpr int kClusterBlock = 64;
    std::mutex _clusterLock;
    int _nextCluster = 0, _clusterLimit = 0;
    std::mutex _issuedLock;
    std::set<int> _issued;
    std::mutex _shutdownLock;
    std::mutex _machineLock;                 // the machine record's figures
    std::mutex _heldLock;
    std::vector<OutboundTransAction*> _heldForCm;  // reports made while no central manager was known

public:
    // ---- checkpointed parallel steps: virtual addresses, subdirectory files, restart, and
    // the checkpoint file list (SqSnapwellStart.cpp, SqCkptCleanup.cpp) -------------------
    // The start's part for a parallel step checkpointed through the checkpoint/restart
    // product: 0 to go on, -1 when the step was rejected. The caller holds the step's lock.
    int startSnapwellStep(ScheddStep* s, SqStep* st);
    // At completion, vacate and reject: the step's addresses go back (once).
    void releaseStepVirtualAddresses(ScheddStep* s);
    // A completed step's checkpoint file, appended to "<spool>/ckpt_file_list".
    void recordCkptFileName(Step* step);
    string ckptFileListPath() const { return _spool + "/ckpt_file_list"; }
    // Destroyed first of the members: its pass uses the daemon.
    CkptCleanupTimer ckptCleanupTimer{*this};
    std::atomic<bool> _sendResetCM{false}, _sendResetResmgr{false};  // the spool move's resets
};
