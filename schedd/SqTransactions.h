#pragma once
// The scheduler daemon's transactions: the outbound ones to the managers and the inbound
// handler classes of its command table.
#include <vector>

#include "core/String.h"
#include "wire/BvStream.h"
#include "daemon/TransAction.h"
#include "thread/Event.h"
#include "wire/ManagerMessages.h"

class JobKeys;
class ScheddJob;
class ScheddMachine;
class ScheddStep;
class SqJob;
class Semaphore;
struct ScheddServices;

// ---------------------------------------------------------------- outbound

// Base of the daemon's requests: route kinds from the scheduler daemon to `to`.
class SqOutbound : public OutboundTransAction {
public:
    SqOutbound(Trans number, int to) : OutboundTransAction(number, BV_SOCK_STREAM) {
        senderKind = BV_SCHEDD;
        receiverKind = to;
    }
};

// ScheddInfo: the daemon's machine record, encoded once at construction.
class SendBvMachineOutboundTransaction : public SqOutbound {
public:
    // `services` takes the central manager's fair-share interval from its answer.
    SendBvMachineOutboundTransaction(ScheddMachine* m, int to, ScheddServices* services);
    void do_command() override;
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
    int encoded() const { return _ok; }

private:
    brev::wire::ScheddReport _report;
    int _ok = 0;
    ScheddServices* _services;
};

// ResetCM to the central manager: the frame alone.
class ResetCMOutboundTransaction : public SqOutbound {
public:
    // RemoteResetCM to another cluster's central manager, through its cluster (BvMCluster::queueCM).
    explicit ResetCMOutboundTransaction(Trans number = Trans::ResetCM) : SqOutbound(number, BV_NEGOTIATOR) {}
    void do_command() override;
};

// ResetCM to the resource manager: answers the start of the daemon's job-key range.
class ResetResMgrOutboundTransaction : public SqOutbound {
public:
    explicit ResetResMgrOutboundTransaction(JobKeys* k) : SqOutbound(Trans::ResetCM, BV_RESOURCE_MGR), _keys(k) {}
    void do_command() override;

private:
    JobKeys* _keys;
};

// ScheddShutdown: posts the event when sent or given up.
class ScheddShutdownOutboundTransaction : public SqOutbound {
public:
    ScheddShutdownOutboundTransaction(Event* done, int to) : SqOutbound(Trans::ScheddShutdown, to), _done(done) {}
    ~ScheddShutdownOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override;

private:
    Event* _done;
};

// CMtimeout to the local master.
class CMtimeoutOutboundTransaction : public SqOutbound {
public:
    explicit CMtimeoutOutboundTransaction(const string& cm) : SqOutbound(Trans::CMtimeout, BV_MASTER), _cm(cm) {}
    void do_command() override;

private:
    string _cm;
};

// JobArrived: a new job for the central manager.
class JobArrivedOutboundTransaction : public SqOutbound {
public:
    explicit JobArrivedOutboundTransaction(ScheddJob* j) : JobArrivedOutboundTransaction(Trans::CMJobArrived, j) {}
    ~JobArrivedOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int attempt) override;
    // Notices come several to a job: the connection stays open for the next ones, which then
    // need no new connection, credential check and serving thread at the manager.
    int lingerMs() const override { return kBusyLingerMs; }

protected:
    // A whole job for the central manager under another number (RecurringJobArrived).
    JobArrivedOutboundTransaction(Trans number, ScheddJob* j);
    ScheddJob* _job;
    int _attempts = 0;
    int _limit = 5;
};

// A step's state for the central manager (CMJobStatus, JobStarted, JobVacated, JobPreempted,
// JobResumed, JobPending); CMCompletion with the completion code; CMReject with the
// rejecting machine.
class JobStatusOutboundTransaction : public SqOutbound {
public:
    enum Kind { STATUS, COMPLETION, REJECT };
    JobStatusOutboundTransaction(Trans number, const string& stepId, int dispatchTime,
                                 Kind kind = STATUS);
    void do_command() override;
    _reinit_rc reInit(int attempt) override;
    // Several to a job, as the arrivals: the connection stays open for the next ones.
    int lingerMs() const override { return kBusyLingerMs; }

    string stepId;
    int dispatchTime;
    Kind kind;
    int vacateHold = 0;
    int completionCode = 0;
    string rejectMachine;
    int ack = -2;

private:
    const char* tag() const;
    int _attempts = 0;
};

// ---------------------------------------------------------------- inbound

// Who may send each of these is the command table's column (schedd/SqCommandTable.cpp);
// checks that need the message (the step's machines, the job's owner) are the handlers'.

#define SQ_INBOUND(Name, Base)                                      \
    class Name : public Base {                                      \
    public:                                                         \
        Name(BvStream& s, Machine* m) : Base(s, m) {}               \
        void do_command() override;                                 \
    }

SQ_INBOUND(GetJobidInboundTransaction, InboundTransAction);
SQ_INBOUND(JobArrivedInboundTransaction, InboundTransAction);
SQ_INBOUND(JobStartInboundTransaction, InboundTransAction);
SQ_INBOUND(EnableNegotiatorQueueInboundTransaction, InboundTransAction);
SQ_INBOUND(SendJobStepInboundTransaction, InboundTransAction);
SQ_INBOUND(SendExecutableInboundTransaction, InboundTransAction);
SQ_INBOUND(SendCredentialsInboundTransaction, InboundTransAction);
SQ_INBOUND(AcctUpdateInboundTransaction, InboundTransAction);

// SendAllJobs: every job of the daemon for the central manager. RemoteSendAllJobs: the
// scale-across jobs with a step cluster of the requesting cluster for its central manager,
// each with that cluster's machines only (SqClusterFailure.cpp).
class SendAllJobsInboundTransaction : public InboundTransAction {
public:
    SendAllJobsInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
    // For 181, a machine goes out only when it is one of machineNames.
    int enableRoute(Element* e) override;
    std::vector<string> machineNames;

private:
    void remoteSendAllJobs();
    bool remote = false;  // routing for 181
};

// JobStatus: a step's status from an execution daemon. Its row runs it without the global
// thread control: it relies on the step's lock.
SQ_INBOUND(StatusUpdateInboundTransaction, InboundTransAction);

// HierarchicalStatusCmd: the statuses of a step in a subtree of execution daemons; runs
// without the global thread control, as JobStatus does.
class HierarchicalStatusUpdateInboundTransaction : public InboundTransAction {
public:
    HierarchicalStatusUpdateInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
    // A report of a step this daemon does not know (or of another dispatch of it): the
    // machines of the report are told to remove the step of the report's dispatch.
    void stepNotFound();

private:
    string stepId;
    int dispatchTime = 0;
    std::vector<string> reportedMachines;
};

// MachineFailure: machines of a step that failed, from the central manager.
SQ_INBOUND(MachineFailureInboundTransaction, InboundTransAction);

// ControlAccounting and ControlReservationAccounting: accounting on or off, from the local
// master.
SQ_INBOUND(ControlAccountingCommand, InboundTransAction);

// A number whose handler this daemon does not serve yet: logged and refused.
class RefusedInboundTransaction : public InboundTransAction {
public:
    RefusedInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    int commandFilter() override;
    void do_command() override {}
};
