#pragma once
// The transactions of the central manager: what it takes from scheduler daemons, execution
// daemons, masters and region managers, and what it sends. Its command table is
// negotiator/NegotiatorCommandTable.cpp.
#include "core/String.h"
#include "daemon/TransAction.h"
#include "wire/CmJobMessages.h"

class Job;
class Step;

// The handlers of the command table; NegotiatorCommands.cpp says what each reads.
namespace negotiator {

// A job of a scheduler daemon.
class JobArrivedIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// A step's report: status, start, end, reject, vacate, preemption, resumption.
class StepReportIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// A scheduler daemon's machine record.
class ScheddInfoIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// A scheduler daemon's fair-share usage (SendFairShareData): taken and answered with the
// fair-share interval; no fair-share policy is kept here.
class FairShareDataIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// A scheduler daemon asks to be reset.
class ResetCMIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// A scheduler daemon or an execution daemon ends.
class ShutdownIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// An execution daemon's machine report.
class StartdInfoIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// CkptUpdate (93) from a scheduler daemon: a checkpoint of one of its steps started or ended;
// kept with the step, no reply.
class CkptUpdateIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// Taken without a reply.
class DiscardIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// ScheddHold: a scheduler daemon asks for a hold of its steps.
class ScheddHoldIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// GetActiveSchedds (14) from the master of this machine: the scheduler daemons heard from.
class ActiveScheddsIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// Answered with one int and not acted on here.
class AckIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// StepLimit (90) from an execution daemon: a wall-clock limit of a step expired; answered 1,
// and the step's execution daemon is ordered to enforce it.
class StepLimitIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// DrainSchedd (45) and ResumeSchedd (46) from a master: its machine's execution daemon is
// drained or resumed. No answer.
class MachineDrainIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// DrainClass (85) and ResumeClass (86) from a master: the control parameters go on to the
// execution daemon of the master's machine. No answer.
class ClassOrderIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

}  // namespace negotiator

// JobStart (3) to a scheduler daemon: the step id, then the step with the machines chosen
// for it; the daemon answers one int (1 started, -1 not startable, -4 try later).
class NegotiatorJobStartOutbound : public OutboundTransAction {
public:
    NegotiatorJobStartOutbound(Job* job, Step* step);
    ~NegotiatorJobStartOutbound() override;
    void do_command() override;
    _reinit_rc reInit(int attempt) override;
    // A busy cluster's start orders follow each other closely: the connection to the
    // scheduler daemon stays open a second after the last, for the next ones.
    int lingerMs() const override { return kBusyLingerMs; }

private:
    Job* job_;
    Step* step_;
    string stepId_;
    int answered_ = 0;
};

// A request without fields of its own: SendAllJobs (25) and EnableNegotiatorQueue (118) to a
// scheduler daemon, CM_Notify (67) to the local master.
class NegotiatorPlainOutbound : public OutboundTransAction {
public:
    // reads: 0 no answer; 1 one int answer; 2 the SendAllJobs reply (jobs, 29, count)
    NegotiatorPlainOutbound(Trans number, int receiver, int reads, int limit);
    void do_command() override;
    _reinit_rc reInit(int attempt) override;

private:
    int reads_;
    int limit_;
};

// JobFlags (4) to a scheduler daemon: a step's new flag word and hold times; answered by one
// int, which is not examined.
class NegotiatorJobFlagsOutbound : public OutboundTransAction {
public:
    explicit NegotiatorJobFlagsOutbound(const brev::wire::JobFlagsRequest& r);
    void do_command() override;
    _reinit_rc reInit(int attempt) override;

private:
    brev::wire::JobFlagsRequest request_;
};

// StepLimit (90) to an execution daemon: the step id and the limit kind; one int answers it.
class NegotiatorStepLimitOutbound : public OutboundTransAction {
public:
    NegotiatorStepLimitOutbound(const string& stepId, int kind);
    void do_command() override;
    _reinit_rc reInit(int attempt) override;

private:
    string stepId_;
    int kind_;
};
