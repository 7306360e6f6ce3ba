#pragma once
// The output files of a job that came from another cluster go home (CopyOutputFilesCmd 58).
// When every step has ended here, the job is sent to an inbound scheduler daemon of the
// cluster where it was submitted, over TLS; the two daemons relay the files between their
// bvuserproxy children (this one's reads each file as the owner here, the other's writes it at
// its local path as the owner there). This daemon then ends the job and mails the owner the
// outcome. Each machine of the submitting cluster is tried six times, then the next one; when
// none took the transaction the owner is told and the job ends here.
//
// The receiver takes 58 only from a gateway of the cluster that ran the job (the listener's
// rule, and the job's cluster record checked against the certificate's cluster), only for a
// job submitted in this cluster, and writes the files as this cluster's user that the job's
// cluster record names as its submitter: no credential from the wire is used, and root only
// when ALLOW_ROOT_JOBS is set.
#include <vector>

#include "core/String.h"
#include "daemon/TransAction.h"
#include "schedd/completion/ScheddCompletion.h"

class ClusterInfo;
class ScheddJob;
class SqDaemon;
class SqJob;

class CopyOutputFilesOutboundTx : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 5;

    // `machines`: the inbound scheduler daemons of the submitting cluster, in the order to be
    // tried; the creator queues the transaction on the first (queueOn(0)).
    CopyOutputFilesOutboundTx(SqDaemon& d, ScheddJob* job, const std::vector<string>& machines);
    ~CopyOutputFilesOutboundTx() override;

    void do_command() override;
    // 1 the same machine again (at most five times after the first attempt); 2 handed to the
    // next machine; 0 given up (mailed, job cleaned up).
    _reinit_rc reInit(int attempt) override;
    // The exchange runs without the global control; the clean-up and the mails take it.
    int set_thread_control() override;

    // Queues the transaction on the TLS queue of machine `index`; 1 queued, 0 refused.
    int queueOn(size_t index);
    // The job's spool and the copies of its cluster files removed, the job terminated.
    void cleanupJob();

    int tries = 0;
    int retryLimit = kRetryLimit;
    size_t machineIndex = 0;
    std::vector<string> machines;
    ScheddJob* scheddJob = nullptr;
    SqJob* job = nullptr;
    ClusterInfo* clusterInfo = nullptr;
    string message;
    string jobId;
    string destination;

private:
    // A mail to the job's submitting user through the submitting cluster.
    void mail(const string& text);
    SqDaemon& d_;
};

class CopyOutputFilesInboundTx : public InboundTransAction {
public:
    CopyOutputFilesInboundTx(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;

private:
    string localName_;
    string jobId_;
    string errorText_;
};

namespace sq {
// What the end of a job's steps does with its cluster output files: for a job from another
// cluster the transaction home is queued (TakenOver: it ends the job), or, when no machine of
// the submitting cluster is known to send it to, the owner is told (EndNow: the caller ends
// the job at once); for a job submitted here the files are copied back locally and the owner
// told (Done: the caller ends the job as usual). Done also for a job without output files.
sqcompletion::OutputsAtEnd clusterOutputFilesAtEnd(SqDaemon& d, ScheddJob* sj);
}  // namespace sq
