#pragma once
// The end of a step and of a job: a step's completion (its record stored, the user and the
// central manager told, its history record written), the end of a job whose steps have all
// ended (moved out of the job queue and the trees, its spool files removed), the API
// process's CompleteJob and JobCheck, and the spool clean-up of recovery. Owned by the
// daemon; it reaches the daemon only through what it is handed.
#include <ctime>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/String.h"

class Job;
class JobQueue;
class Step;
class ScheddJob;
class ScheddStep;
class ScheddTrees;
class ScheddFairShare;
class CmReports;

namespace sqcompletion {

// Releases a handler's reference on a job, logging the count (and the job's end at the last).
void dropJob(ScheddJob* j, const char* handler);

// What became of a job's cluster output files when its steps had ended.
enum class OutputsAtEnd {
    Done,       // none, or copied back on this cluster: the job ends (or runs again) as usual
    TakenOver,  // a transaction home took the job over and ends it itself
    EndNow,     // they cannot be sent home: the job ends now, whatever its reservation
};

// What the completion asks of the daemon.
class CompletionActions {
public:
    virtual ~CompletionActions() = default;
    virtual void requeueStep(ScheddStep* s, int newState) = 0;
    virtual void removeStep(ScheddStep* s) = 0;
    virtual void doJobRemoveCommand(ScheddStep* s) = 0;
    virtual void notifyUser(ScheddStep* s, int id, int state) = 0;
    virtual void tellAPI(ScheddStep* s) = 0;
    // Writes the step's history record (when job accounting is on).
    virtual void recordHistory(ScheddStep* s) = 0;
    // The order to remove the step's files on its machines.
    virtual void sendHierJobCmd(const string& stepId, int command, const std::vector<string>& dest,
                                int dispatchTime) = 0;
    // Whether the job runs again at its reservation's next occurrence (the job's lock held).
    virtual bool runAgainForReservation(ScheddJob* j) = 0;
    // Queues CompleteJob to the machine at `index` of the step; false when there is no machine
    // there or no port to reach it.
    virtual bool queueCompleteJob(ScheddStep* s, int index) = 0;
    // The job's cluster output files at the end of its steps (the job's lock not held).
    virtual OutputsAtEnd clusterOutputFilesAtEnd(ScheddJob* j) {
        (void)j;
        return OutputsAtEnd::Done;
    }
    // The copies of the job's cluster files go with its spool.
    virtual void deleteClusterFiles(Job* j) { (void)j; }
};

class ScheddCompletion {
public:
    // `jobQueue` and `spool` are the daemon's, read at each use (both are set after the part
    // is made).
    ScheddCompletion(CompletionActions& actions, ScheddTrees& trees, CmReports& reports, ScheddFairShare& fairShare,
                     JobQueue* const& jobQueue, const string& spool);
    ScheddCompletion(const ScheddCompletion&) = delete;
    ScheddCompletion& operator=(const ScheddCompletion&) = delete;

    // ---- a step's end
    // false when the completion is put off (a checkpoint's requester waits for the outcome)
    // or left to what follows the checkpoint (vacate, hold, remove).
    bool completeStep(ScheddStep* s, int state);
    // Writes the step's record to the job queue as if it were in `state` (its state is kept).
    void storeCompleteStepStatus(Step* s, int state);
    void completeNonRestartableJob(ScheddStep* s, int mail);
    // The messages of the machine at `index` join the step's.
    void setStepMessages(ScheddStep* s, int index);

    // ---- a job's end
    int startStepsTerminatedThread(ScheddJob* j);
    void stepsHaveTerminated(ScheddJob* j);
    int terminateJob(Job* j, int history, int ownOnly);
    void clearSpoolDirectory(Job* j, int terminate);

    // ---- the API process's requests: 0 done or found, else -1
    int completeJob(const string& jobId, time_t submitted);
    int jobCheck(const string& jobId, time_t submitted);
    // Frees a key of the job queue (keys below 1 are none).
    void clearJobQueueKey(int key);

    // ---- spool clean-up of recovery
    // Removes the job files of the spool directory whose job number is not in `owned`.
    int removeJobFilesFromSpool(const std::unordered_set<int>& owned);
    // Removes the spool files of a job that is not kept (logged).
    void removeJobFiles(Job* j, const char* why);

    // Removes the job from the job queue with the spool files its arrival kept there (0 or
    // negative, errno set).
    int removeFromQueue(Job* j);

    // ---- the job's spool files
    string jcfPath(int cluster) const;
    string executablePath(int cluster, int index) const;
    string checkpointPath(int cluster, int index) const;
    // The spool files of the job's arrival: its command file and its executables.
    std::vector<std::string> arrivedFiles(Job* j) const;

private:
    CompletionActions& _a;
    ScheddTrees& _trees;
    CmReports& _reports;
    ScheddFairShare& _fairShare;
    JobQueue* const& _jobQueue;
    const string& _spool;
};

}  // namespace sqcompletion
