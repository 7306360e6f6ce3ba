#pragma once
// Jobs from another cluster at this cluster's inbound scheduler daemon (SqRemoteArrival.cpp).
//
// RemoteJob (137) comes from an outbound gateway of another cluster over TLS (the command
// table's rule; the cluster is the one its certificate and address name): the job with its
// cluster record, its executables and the user's job command file. The handler checks the job
// and this daemon, takes the job into its trees with a job-queue key of its own, receives the
// files into the spool, maps the owner to a user of this cluster, has bvuserproxy read the job
// command file again as that user, and takes the job in (SqDaemon::processRemoteJob): stored,
// reported to its submitter in the other cluster and announced to the central manager. The
// job keeps the identifier it had in the submitting cluster. Up to three acknowledgements go
// back (lib/wire/RemoteJob.h); each refusal is also told to the submitter as return data.
//
// ForwardRemoteJob (138) comes from a scheduler daemon of this cluster that is no outbound
// daemon: the job-arrival exchange of a submitting command, at this outbound daemon.
#include "core/String.h"
#include "daemon/TransAction.h"

class BvMachine;
class ClusterInfo;
class ScheddJob;
class SqDaemon;
class SqJob;
class UserProxyProcess;

class RemoteJobInboundTransaction : public InboundTransAction {
public:
    RemoteJobInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~RemoteJobInboundTransaction() override;
    void do_command() override;

    // The received job's spool files removed and the job taken out of the job queue and the
    // trees.
    void cleanupJob();

private:
    // An acknowledgement in a record of its own; false when it could not be sent.
    bool sendAck(int value);
    // The error text to the command that submitted or moved the job (not for a distributing
    // copy): data type 1, return code -1, as an error; or as information (data type 0, 0).
    void tellError(int command);
    void tellInfo();
    // Ends a reception that failed after the first acknowledgement: the second one (0), the
    // text logged and told, the job cleaned up; the lock and the reference are the caller's.
    void failReception();
    void releaseJob();
    void releaseProxy();
    void process();

    SqDaemon* d_ = nullptr;
    int ack_ = 1;
    int originCmd_ = -1;
    string command_ = "bvsubmit";
    string myName_;
    string jobId_;
    string errorText_;
    BvMachine* ownMachine_ = nullptr;
    ScheddJob* sj_ = nullptr;
    SqJob* job_ = nullptr;
    ClusterInfo* ci_ = nullptr;
    UserProxyProcess* proxy_ = nullptr;
    // The user mapper's answer for the owner, taken before the job enters the trees.
    int mapRc_ = 0;
    string mapped_, mapMessage_;
    bool distributing_ = false;
    bool locked_ = false;
};

class ForwardRemoteJobInboundTransaction : public InboundTransAction {
public:
    ForwardRemoteJobInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

namespace sq {

// A job for another cluster whose first inbound scheduler daemon there is this daemon's own
// machine (`own`): what an inbound daemon does for a job received with RemoteJob, for a job
// that is already in this daemon's trees, job queue and spool. Nothing is read from or
// answered to a peer; the submitter hears every failure (data type 1, rc -1) and at the end
// "Job <id> assigned to remote inbound Schedd <own>.". 0 when the job is queued here; -1 when
// it failed and the caller is to clean it up (with the job's lock released).
int processRemoteOnLocal(SqDaemon& d, SqJob* job, BvStream* stream, BvMachine* own, int originCmd, string& errorText);

}  // namespace sq
