/*
 * Turns each inbound transaction into a call on the one Negotiator and carries the central
 * manager's own orders out to the daemons. An inbound handler decodes its message, replies where
 * the protocol has a reply, and passes the result on under the sender's machine name; setting
 * status to 0 marks the exchange as failed. The outbound classes write a request and read the
 * answer if one is due, while their reInit decides whether a failed attempt is repeated. Jobs and
 * other decoded elements are reference counted or disposed of by hand, so every early return has
 * to release what was decoded before it.
 */
#include "negotiator/NegotiatorCommands.h"

#include "config/CmdParms.h"
#include "config/HoldParms.h"
#include "daemon/CkptTransactions.h"
#include "daemon/CommandDriver.h"
#include "core/Log.h"
#include "wire/Element.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Step.h"
#include "negotiator/Negotiator.h"
#include "negotiator/NegotiatorRemoteCmds.h"
#include "wire/BvStream.h"
#include "wire/StepMessages.h"
#include "wire/FairShareMessages.h"
#include "wire/ManagerMessages.h"
#include "wire/QueryRecords.h"

namespace {

// Gives an empty name when the connection has no known machine, so log lines and Negotiator calls
// need no null test of their own.
string peerName(Machine* m) { return m ? m->name() : string(); }

// Answers one int and closes the reply record.
void answer(InboundTransAction& t, int value) {
    // The stream has been reading the request until here; it must be turned to encoding before the
    // reply is routed. The value is copied because route takes a variable it can also write to.
    t.stream.encode();
    int v = value;
    if (!t.stream.route(v) || !t.stream.endofrecord(TRUE)) t.status = 0;
}

// A scheduler daemon's machine record as it is read here: only the daemon's state is kept.
class ScheddStateRecord : public BvMachine {
public:
    // Stays -1 as well when the state element is there but does not convert to an int.
    int state = -1;  // -1: not reported
    // Takes over the element for the state id: it is disposed of here and 1 reports it as handled.
    // Other ids go to the base class, which then deals with their elements.
    int insert(BV_Specification id, Element* e) override {
        if (id != BV_MACHINE_SCHEDD_STATE) return BvMachine::insert(id, e);
        int v = 0;
        if (e && e->to_int(v)) state = v;
        if (e) disposeElement(e);
        return 1;
    }
};

// The state the report carries, -1 when it carries none.
int reportedScheddState(const brev::wire::ScheddReport& report) {
    // The record lives on the heap under a reference of its own, and the last rel_ref may destroy
    // it. That is why the state is copied to a local before the reference is dropped.
    ScheddStateRecord* r = new ScheddStateRecord();
    r->get_ref("ScheddInfo");
    int state = report.read(*r) ? r->state : -1;
    r->rel_ref("ScheddInfo");
    return state;
}

}  // namespace

namespace negotiator {

// --- from scheduler daemons ------------------------------------------------------------

// JobArrived (7): the job, then the ending integer element.
void JobArrivedIn::do_command() {
    // Two elements are read in order: the job, then an ending integer whose value is not used but
    // whose arrival shows that the job came whole. Until get_ref is called the element is freed
    // with deallocate, afterwards with rel_ref.
    Element* e = nullptr;
    if (!Element::route_decode(stream, e) || !e) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive job from %s.\n", peerName(peer).c_str());
        if (e) e->deallocate();
        status = 0;
        return;
    }
    Job* job = dynamic_cast<Job*>(e);
    if (!job) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: %s sent a %s where a job was expected.\n",
                 peerName(peer).c_str(), e->type_name());
        e->deallocate();
        status = 0;
        return;
    }
    // This reference goes along with the job into jobArrived and is not dropped here on success.
    // Only the path where the ending integer fails gives it back.
    job->get_ref("NegotiatorJobArrived");
    Element* ending = nullptr;
    int ok = Element::route_decode(stream, ending);
    if (ending) ending->deallocate();
    if (!ok) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive ending integer for job %s.\n",
                 job->id().c_str());
        job->rel_ref("NegotiatorJobArrived");
        status = 0;
        return;
    }
    // The scheduler daemon gets its 1 before the job is registered, so it does not wait for the
    // work jobArrived does.
    answer(*this, 1);
    Negotiator::theNegotiator->jobArrived(job, peerName(peer));
}

// Step reports: JobStatus 8 and its kin 9, 12, 98, 99, 114; CMReject 11 (with the machine);
// CMCompletion 10 (with the completion code).
void StepReportIn::do_command() {
    // One handler serves several reports, so the transaction number is taken from the route word
    // to know which fields follow. The step id and dispatch time are common to them all; at most
    // one further field comes after.
    Trans report = routeTrans(stream.routeWord());
    string stepId;
    int dispatchTime = 0;
    string machine;
    int hold = 0;  // a vacated step the scheduler daemon holds (its vacate-and-hold mark)
    if (!stream.route(stepId) || !stream.route(dispatchTime)) {
        dprintfx(D_ALWAYS, "STEP_REPORT(%d): Cannot receive step from %s.\n", transNumber(report),
                 peerName(peer).c_str());
        status = 0;
        return;
    }
    // The extra field depends on the report, and reading one that was not sent would put the
    // stream out of step. A JobVacated from a peer of version 201 has no hold mark, so hold stays
    // 0 and stepReport gets false; from version 202 a mark of 1 arrives as true. Reports with no
    // extra field leave extraOk at 1.
    int extraOk = 1;
    if (report == Trans::CMReject) {
        extraOk = stream.route(machine);
    } else if (report == Trans::CMCompletion) {
        int code = 0;
        // The completion code is read to take it off the stream; stepReport is not given it.
        extraOk = stream.route(code);
    } else if (report == Trans::JobVacated && stream.peerVersion() >= 202) {
        extraOk = stream.route(hold);
    }
    if (!extraOk) {
        status = 0;
        return;
    }
    answer(*this, 1);
    Negotiator::theNegotiator->stepReport(report, stepId, machine, hold != 0);
}

// ScheddInfo (19): the scheduler daemon's machine record, of which only the daemon's state is
// kept (its steps wait while it is not available); answered with the fair-share interval
// (FAIR_SHARE_INTERVAL; 0: fair share is off here).
void ScheddInfoIn::do_command() {
    // The report is decoded whole before anything is recorded, so a broken one changes no state.
    // scheddState may be given -1, which means the report carried no state. The answer goes out
    // even if the sender's machine is unknown.
    brev::wire::ScheddReport report;
    if (!report.decode(stream)) {
        status = 0;
        return;
    }
    if (peer && Negotiator::theNegotiator) {
        Negotiator::theNegotiator->scheddSeen(peer->name());
        Negotiator::theNegotiator->scheddState(peer->name(), reportedScheddState(report));
    }
    stream.encode();
    brev::wire::ScheddReportAnswer a{Negotiator::theNegotiator ? Negotiator::theNegotiator->fairShareInterval() : 0};
    if (!a.encode(stream) || !stream.endofrecord(TRUE)) status = 0;
}

// The usage records are only counted and logged. The rest of the request is skipped before the
// stream turns to encoding, and the reply is the interval, 0 when there is no Negotiator.
void FairShareDataIn::do_command() {
    brev::wire::FairShareDataRequest req;
    if (!req.decode(stream)) {
        dprintfx(D_ALWAYS, "FAIRSHARE: The fair-share data from %s cannot be read.\n", peerName(peer).c_str());
        status = 0;
        return;
    }
    stream.skiprecord();
    int interval = Negotiator::theNegotiator ? Negotiator::theNegotiator->fairShareInterval() : 0;
    dprintfx(D_ALWAYS, "FAIRSHARE: Received %d fair-share records in %s from %s; answered %d.\n",
             (int)req.table.records.size(), req.tableName.c_str(), peerName(peer).c_str(), interval);
    stream.encode();
    if (!stream.route(interval) || !stream.endofrecord(TRUE)) status = 0;
}

// ResetCM (22): no fields, no answer.
void ResetCMIn::do_command() {
    // The request has no fields, so the result of decode is not looked at; the sender's name is
    // all that resetSchedd needs.
    brev::wire::ResetRequest().decode(stream);
    dprintfx(D_ALWAYS, "RESET_CM: Scheduler daemon %s asks to be reset.\n", peerName(peer).c_str());
    Negotiator::theNegotiator->resetSchedd(peerName(peer));
}

// ScheddShutdown (24) and StartdShutdown (27): no fields, no answer.
void ShutdownIn::do_command() {
    // Both shutdowns share this handler and differ by route word alone. The connection order goes
    // with an execution daemon's shutdown, as it does with its machine reports, so the two can be
    // placed in sequence when they come over different connections.
    if (routeTrans(stream.routeWord()) == Trans::ScheddShutdown)
        Negotiator::theNegotiator->scheddGone(peerName(peer));
    else
        Negotiator::theNegotiator->machineGone(peerName(peer), brev::requestConnectionOrder());
}

// StartdInfo (20): the machine report. No answer.
void StartdInfoIn::do_command() {
    brev::wire::MachineReport report;
    if (!report.decode(stream)) {
        dprintfx(D_ALWAYS, "STARTD_INFO: Bad machine report from %s.\n", peerName(peer).c_str());
        status = 0;
        return;
    }
    // The report names its machine; it must be the machine that sent it.
    if (peer && peer->nameCompare(report.machine) != 0) {
        dprintfx(D_ALWAYS, "STARTD_INFO: %s reported for machine %s; ignored.\n",
                 peerName(peer).c_str(), report.machine.c_str());
        // The report itself was read correctly, so status is left alone; it is dropped without
        // counting as a failed exchange.
        return;
    }
    // The sender's known name is preferred; the name in the report is used only when the
    // connection has no machine to compare it with.
    Negotiator::theNegotiator->machineReport(peer ? peer->name() : report.machine, report,
                                             brev::requestConnectionOrder());
}

// Requests that are taken without a reply: SendAllAdapters (120).
void CkptUpdateIn::do_command() {
    // A result other than 0 from receiveCkptData means the update could not be read. An update
    // whose sender is unknown is read and then dropped, because it is kept under the sender's
    // name.
    CkptUpdateData u;
    if (receiveCkptData(stream, &u) != 0) {
        status = 0;
        return;
    }
    if (peer && Negotiator::theNegotiator) Negotiator::theNegotiator->ckptUpdate(u, peer->name());
}

// The body is not decoded; only the transaction's name and its sender are logged.
void DiscardIn::do_command() {
    dprintfx(D_JOB, "%s from %s taken.\n",
             transaction_name(routeNumber(stream.routeWord())), peerName(peer).c_str());
}

// ScheddHold (40): the hold parameters (BvHoldParms), answered with one int. The steps are
// held only when the parameters verify (where a verification key is configured) and only
// the sender's own steps are held.
void ScheddHoldIn::do_command() {
    // The type of the decoded element decides the path: QueryParms is a user's command from
    // another cluster, BvHoldParms a hold by the sending daemon, and anything else fails the
    // exchange. The element belongs to this method on all of these paths and is disposed of at the
    // end of each.
    Element* e = nullptr;
    if (!Element::route_decode(stream, e) || !e) {
        dprintfx(D_ALWAYS, "SCHEDD_HOLD: Cannot receive hold parameters from %s.\n", peerName(peer).c_str());
        disposeElement(e);
        status = 0;
        return;
    }
    // The hold of another cluster's user comes as command parameters through an inbound
    // scheduler daemon.
    if (auto* remote = dynamic_cast<QueryParms*>(e)) {
        serveUserCommand(*this, Trans::ScheddHold, remote);
        disposeElement(e);
        return;
    }
    auto* p = dynamic_cast<BvHoldParms*>(e);
    if (!p) {
        dprintfx(D_ALWAYS, "SCHEDD_HOLD: %s sent a %s where hold parameters were expected.\n",
                 peerName(peer).c_str(), e->type_name());
        disposeElement(e);
        status = 0;
        return;
    }
    // This 1 says that the parameters arrived, not that steps were held: verification comes after
    // it, and its outcome shows only in the log.
    answer(*this, 1);
    if (verifyHoldParms(p) < 0) {
        dprintfx(D_ALWAYS, "SCHEDD_HOLD: The hold parameters from %s do not verify; nothing is held.\n",
                 peerName(peer).c_str());
    } else {
        // The ids are copied out into vectors of their own for holdSteps. The sender's name goes
        // with them, since it limits the hold to that daemon's steps.
        std::vector<string> steps, jobs;
        for (int i = 0; i < p->stepIds().count(); i++) steps.push_back(p->stepIds()[i]);
        for (int i = 0; i < p->jobIds().count(); i++) jobs.push_back(p->jobIds()[i]);
        Negotiator::theNegotiator->holdSteps(peerName(peer), steps, jobs, p->holdType, p->requestTime);
    }
    disposeElement(e);
}

// Requests answered with one int and otherwise not acted on here:
// HeartbeatStatus (206), the passed-on commands and the masters' questions.
void ActiveScheddsIn::do_command() {
    // Without a Negotiator the list stays empty and is still sent, so the master gets a reply
    // either way.
    brev::wire::ActiveScheddList list;
    if (Negotiator::theNegotiator) list.names = Negotiator::theNegotiator->activeSchedds();
    stream.encode();
    if (!list.encode(stream) || !stream.endofrecord(TRUE)) status = 0;
}

// Answers 0, where the handlers that act on their request answer 1.
void AckIn::do_command() {
    dprintfx(D_ALWAYS, "%s (%d) from %s is not served by this central manager; acknowledged.\n",
             transaction_name(routeNumber(stream.routeWord())),
             routeNumber(stream.routeWord()), peerName(peer).c_str());
    answer(*this, 0);
}

}  // namespace negotiator

// --- outbound ------------------------------------------------------------------------------

NegotiatorJobStartOutbound::NegotiatorJobStartOutbound(Job* job, Step* step)
    : OutboundTransAction(Trans::JobStart, BV_SOCK_STREAM), job_(job), step_(step), stepId_(step->id()) {
    // The reference keeps the job alive while the order waits or is repeated, and the destructor
    // returns it. The step id is copied at construction, so logging and the final outcome do not
    // have to go through the step.
    senderKind = BV_NEGOTIATOR;
    receiverKind = BV_SCHEDD;
    job_->get_ref("NegotiatorJobStartOutbound");
}

// If no answer was ever read, the Negotiator is told -1 here, with false as third argument to set
// it apart from a -1 the daemon itself sent. Each order therefore ends in one jobStartAnswered
// call, either from here or from do_command.
NegotiatorJobStartOutbound::~NegotiatorJobStartOutbound() {
    if (!answered_) Negotiator::theNegotiator->jobStartAnswered(stepId_, -1, false);
    job_->rel_ref("NegotiatorJobStartOutbound");
}

// A failed send or a missing answer only sets status to 0; the Negotiator is not told yet, because
// reInit may still allow another attempt.
void NegotiatorJobStartOutbound::do_command() {
    BvStream& s = *stream;
    s.encode();
    s.setRouteWord(routeFlag());
    brev::wire::JobStartRequest order;
    order.stepId = stepId_;
    order.step = step_;
    if (!order.encode(s) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "JOB_START: Cannot send step %s to %s. Will retry.\n", stepId_.c_str(),
                 machine ? machine->name().c_str() : "?");
        status = 0;
        return;
    }
    s.decode();
    brev::wire::StepAnswer answer{-1};
    if (!answer.decode(s)) {
        dprintfx(D_ALWAYS, "JOB_START: Cannot receive answer for step %s. Will retry.\n",
                 stepId_.c_str());
        status = 0;
        return;
    }
    int result = answer.value;
    s.skiprecord();
    // Set before the result is handed over, so that the destructor does not report the same step a
    // second time as unanswered.
    answered_ = 1;
    dprintfx(D_JOB, "JOB_START: Step %s answered %d.\n", stepId_.c_str(), result);
    Negotiator::theNegotiator->jobStartAnswered(stepId_, result);
}

// Attempts 1 and 2 lead to a retry; at 3 the order is given up, and its destructor then reports
// the step as not started.
OutboundTransAction::_reinit_rc NegotiatorJobStartOutbound::reInit(int attempt) {
    if (attempt < 3) return REINIT_RETRY;
    dprintfx(D_ALWAYS, "JOB_START: Step %s could not be sent %d times. Giving up.\n", stepId_.c_str(),
             attempt);
    return REINIT_GIVE_UP;
}

// The caller fixes the shape of the exchange: reads says what kind of answer to wait for and limit
// how many attempts reInit grants. Both have to suit the transaction number.
NegotiatorPlainOutbound::NegotiatorPlainOutbound(Trans number, int receiver, int reads, int limit)
    : OutboundTransAction(number, BV_SOCK_STREAM), reads_(reads), limit_(limit) {
    senderKind = BV_NEGOTIATOR;
    receiverKind = receiver;
}

void NegotiatorPlainOutbound::do_command() {
    BvStream& s = *stream;
    s.encode();
    Trans t = static_cast<Trans>(number);
    // Any number other than SendAllJobs and EnableNegotiatorQueue is sent as the manager's
    // announcement.
    int written = t == Trans::SendAllJobs             ? brev::wire::SendAllJobsRequest().encode(s)
                  : t == Trans::EnableNegotiatorQueue ? brev::wire::EnableQueueRequest().encode(s)
                                                      : brev::wire::ManagerAnnouncement().encode(s);
    if (!written || !s.endofrecord(TRUE)) {
        status = 0;
        return;
    }
    if (reads_ == 0) return;
    s.decode();
    if (reads_ == 1) {
        brev::wire::EnableQueueAnswer ack;
        // Only the arrival of the answer counts; its value is not looked at.
        if (!ack.decode(s)) {
            status = 0;
            return;
        }
        s.skiprecord();
        return;
    }
    // SendAllJobs: every job, then their number.
    brev::wire::JobListAnswer list;
    if (!list.decode(s)) {
        status = 0;
        return;
    }
    // The whole list is checked before any job is registered. If one of three elements is no job,
    // jobs holds 2 against 3 in the list, all three are disposed of and the exchange fails, so
    // half a list is never taken over.
    std::vector<Job*> jobs;
    for (Element* e : list.jobs)
        if (Job* job = dynamic_cast<Job*>(e)) jobs.push_back(job);
    if (jobs.size() != list.jobs.size()) {
        dprintfx(D_ALWAYS, "SEND_ALL_JOBS: %s sent an object that is no job.\n", machine ? machine->name().c_str() : "?");
        for (Element* e : list.jobs) disposeElement(e);
        status = 0;
        return;
    }
    s.skiprecord();
    for (Job* job : jobs) {
        // As for a single arriving job, a reference is taken before jobArrived and left with it.
        job->get_ref("NegotiatorSendAllJobs");
        Negotiator::theNegotiator->jobArrived(job, machine ? machine->name() : string());
    }
    dprintfx(D_ALWAYS, "SEND_ALL_JOBS: %d jobs received from %s.\n", list.count,
             machine ? machine->name().c_str() : "?");
}

// With a limit of 3, attempts 1 and 2 are repeated and 3 gives up; a limit of 1 means no retry.
OutboundTransAction::_reinit_rc NegotiatorPlainOutbound::reInit(int attempt) {
    return attempt < limit_ ? REINIT_RETRY : REINIT_GIVE_UP;
}

// Keeps its own copy of the request, so a retry sends the same flags whatever the caller has done
// with its object since.
NegotiatorJobFlagsOutbound::NegotiatorJobFlagsOutbound(const brev::wire::JobFlagsRequest& r)
    : OutboundTransAction(Trans::JobFlags, BV_SOCK_STREAM), request_(r) {
    senderKind = BV_NEGOTIATOR;
    receiverKind = BV_SCHEDD;
}

void NegotiatorJobFlagsOutbound::do_command() {
    BvStream& s = *stream;
    s.encode();
    // The peer's version is passed to encode, which lets the message be written in the form that
    // daemon reads.
    if (!request_.encode(s, s.peerVersion()) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Cannot send the flags of step %s. Will retry.\n", request_.stepId.c_str());
        status = 0;
        return;
    }
    s.decode();
    brev::wire::StepAnswer ack{-1};
    if (!ack.decode(s)) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Cannot receive the answer for step %s. Will retry.\n", request_.stepId.c_str());
        status = 0;
        return;
    }
    s.skiprecord();
}

// Grants more attempts than a start order does: 4 is still retried, 5 gives up. Giving up is only
// logged; the Negotiator is not called.
OutboundTransAction::_reinit_rc NegotiatorJobFlagsOutbound::reInit(int attempt) {
    if (attempt < 5) return REINIT_RETRY;
    dprintfx(D_ALWAYS, "JOB_FLAGS: The flags of step %s could not be sent %d times. Giving up.\n",
             request_.stepId.c_str(), attempt);
    return REINIT_GIVE_UP;
}
