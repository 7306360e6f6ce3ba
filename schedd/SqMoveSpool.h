#pragma once
// Taking over the jobs of a lost scheduler daemon's spool (MoveSpoolJobsCmd 156). The
// bvrmovespool command sends the jobs one transaction each; this daemon adopts each job under
// its identifier with a cluster number of its own job queue, makes itself the job's scheduler
// host, and tells the job's manager (the central manager for jobs of this system's scheduler,
// the resource manager for the others). The companions then tell the execution daemons of the
// job's active steps, settle the steps whose daemons cannot be told, tell an interactive job's
// parallel-environment process, report the job's outcome to the command, and reset the managers
// after the last job of a move when one of them did not know a job.
//
// Every companion holds a reference on its job, dropped by its destructor. The manager
// companion signals the handler's completion once, when it is done with the job (its
// outcome, or its last attempt), or when it is destroyed unsent; the handler gives the
// thread control up while it waits.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/String.h"
#include "daemon/TransAction.h"

class SqDaemon;
class SqJob;

namespace sqmovespool {

// The completion of a manager update, shared by the handler and its companion: the first
// signal ends the wait with its result; later ones change nothing.
class Completion {
public:
    void signal(int result);
    // The result, once signalled.
    int wait();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    int result_ = 0;
};

// The texts of the area, "bvrmovespool" as the command's name.
extern const char* const kCmdName;

}  // namespace sqmovespool

// 156 from bvrmovespool: one job of the lost daemon's spool.
class MoveSpoolJobsInboundTransaction : public InboundTransAction {
public:
    MoveSpoolJobsInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

// The base of the two manager companions: the job id, the lost daemon's host and this one's.
class MoveSpoolJobsManagerOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 3;
    ~MoveSpoolJobsManagerOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int attempt) override;
    int result = 0;  // 1 once the manager took the move

protected:
    MoveSpoolJobsManagerOutboundTransaction(SqDaemon& d, SqJob* job, const string& originalHost, int lastJob,
                                            std::shared_ptr<sqmovespool::Completion> done, int to);
    // The central manager's form or the resource manager's.
    virtual bool central() const = 0;
    void finish();

    SqDaemon& _d;
    SqJob* _job;
    string _jobId;
    string _originalHost;
    int _lastJob;
    int _retries = 0;
    std::shared_ptr<sqmovespool::Completion> _done;
};

class MoveSpoolJobsCMOutboundTransaction : public MoveSpoolJobsManagerOutboundTransaction {
public:
    MoveSpoolJobsCMOutboundTransaction(SqDaemon& d, SqJob* job, const string& originalHost, int lastJob,
                                       std::shared_ptr<sqmovespool::Completion> done);

protected:
    bool central() const override { return true; }
};

class MoveSpoolJobsResmgrOutboundTransaction : public MoveSpoolJobsManagerOutboundTransaction {
public:
    MoveSpoolJobsResmgrOutboundTransaction(SqDaemon& d, SqJob* job, const string& originalHost, int lastJob,
                                           std::shared_ptr<sqmovespool::Completion> done);

protected:
    bool central() const override { return false; }
};

// The new scheduler host for one step on one of its machines' execution daemons.
class MoveSpoolJobsStartdOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 3;
    // The dispatch time goes only to execution daemons of this protocol version or later.
    static constexpr int kDispatchTimeVersion = 160;
    MoveSpoolJobsStartdOutboundTransaction(SqDaemon& d, SqJob* job, const string& stepId, int dispatchTime,
                                           int lastJob);
    ~MoveSpoolJobsStartdOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int attempt) override;

private:
    SqDaemon& _d;
    SqJob* _job;
    string _jobId;
    string _stepId;
    int _dispatchTime;
    string _message;
    int _retries = 0;
    int _lastJob;
};

// The new scheduler host for an interactive job's parallel-environment process; given up
// after its retries, the job is completed.
class MoveSpoolJobsAPIOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 3;
    MoveSpoolJobsAPIOutboundTransaction(SqDaemon& d, SqJob* job);
    ~MoveSpoolJobsAPIOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int attempt) override;

private:
    SqDaemon& _d;
    SqJob* _job;
    string _jobId;
    int _retries = 0;
};
