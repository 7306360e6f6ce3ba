// The scheduler daemon's requests to the managers and its reports of step states to the
// central manager.
#include <ctime>

#include "wire/Element.h"
#include "core/Log.h"
#include "model/JobStepsReadLock.h"
#include "schedd/SqDaemon.h"
#include "schedd/reservations/ScheddReservations.h"
#include "schedd/links/CmReports.h"
#include "schedd/SqFairShare.h"
#include "schedd/SqTransactions.h"

// ---------------------------------------------------------------- ScheddInfo

SendBvMachineOutboundTransaction::SendBvMachineOutboundTransaction(ScheddMachine* m, int to, ScheddServices* services)
    : SqOutbound(Trans::ScheddInfo, to), _services(services) {
    // The report is filled here, when the transaction is made, so what do_command sends is the
    // machine's state at that moment. A null machine also ends with _ok false; nothing throws, and
    // the failure shows later as status 0.
    _ok = m && _report.fill(m, to);
    if (!_ok) dprintfx(D_ALWAYS, "SendBvMachine: Failed to buffer machine context.\n");
}

// Sends the report filled by the constructor. Both receivers get the same record, but only the
// central manager is read from afterwards, so the two exchanges end at different places.
void SendBvMachineOutboundTransaction::do_command() {
    const char* who = receiverKind == BV_RESOURCE_MGR ? "resource manager" : "central manager";
    // A record that could not be encoded is not sent; the next tick sends a fresh one.
    if (!_ok) {
        status = 0;
        return;
    }
    stream->encode();
    if (!_report.encode(*stream)) {
        dprintfx(D_ALWAYS, "SendBvMachine: Failed to send machine context to %s.\n",
                 receiverKind == BV_RESOURCE_MGR ? "resouce manager" : "central manager");
        status = 0;
        return;
    }
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "SendBvMachine: Failed to send endofrecord to %s.\n", who);
        status = 0;
        return;
    }
    // The resource manager sends nothing back on this request. Going on to the decode below would
    // wait for an answer that this exchange does not have, so a written record is already success.
    if (receiverKind == BV_RESOURCE_MGR) {
        status = 1;
        return;
    }
    stream->decode();
    brev::wire::ScheddReportAnswer answer;
    if (!answer.decode(*stream)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive FAIR_SHARE_INTERVAL value from the CM.\n",
                 __PRETTY_FUNCTION__);
        // The report itself has gone out by now, yet the transaction counts as failed, because the
        // interval in the answer is part of the exchange.
        status = 0;
        return;
    }
    stream->skiprecord();
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: FAIR_SHARE_INTERVAL = %d in the CM.\n",
             __PRETTY_FUNCTION__, answer.fairShareInterval);
    // _services may be null, in which case the interval is read and logged but handed to nobody.
    if (_services) _services->fairShareInterval(answer.fairShareInterval, __PRETTY_FUNCTION__);
    status = 1;
}

// ---------------------------------------------------------------- ResetCM

void ResetCMOutboundTransaction::do_command() {
    // A one-way request: status 1 says that the request and its end of record were written, not
    // that the central manager has acted on them.
    stream->encode();
    status = brev::wire::ResetRequest().encode(*stream) && stream->endofrecord(TRUE) ? 1 : 0;
}

// Asks the resource manager for a key base and hands it to _keys. Status 0 covers a request that
// could not be sent and an answer that could not be read; once an answer was read the status is 1,
// whether or not its base is taken.
void ResetResMgrOutboundTransaction::do_command() {
    static const char* fn = __PRETTY_FUNCTION__;
    // The machine is optional here and serves only the log lines; without one the host is logged
    // as an empty name.
    string host = machine ? machine->name() : string("");
    dprintfx(D_JOB, "%s: Sending request for job key range to resource manager daemon on %s.\n",
             fn, host.c_str());
    stream->encode();
    if (!brev::wire::ResetRequest().encode(*stream) || !stream->endofrecord(TRUE)) {
        status = 0;
        return;
    }
    stream->decode();
    brev::wire::JobKeyRange range;
    if (!range.decode(*stream)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive job key range from resource manager daemon on %s.\n", fn,
                 host.c_str());
        status = 0;
        return;
    }
    stream->skiprecord();
    int base = range.base;
    // A key base that leaves no room for the daemon's range is refused.
    if (base < 0 || (unsigned)base > 0xFFFFFFFFu - 65536u) {
        dprintfx(D_ALWAYS, "%s: Job key range %08x from resource manager daemon on %s is not usable.\n",
                 fn, (unsigned)base, host.c_str());
        // The exchange itself worked, so this is not reported as a failed send. The key base held
        // by _keys stays as it was.
        status = 1;
        return;
    }
    dprintfx(D_ALWAYS, "%s: Setting job key range to %08x.\n", fn, (unsigned)base);
    _keys->setJobKeyBase((unsigned)base);
    status = 1;
}

// ---------------------------------------------------------------- ScheddShutdown

ScheddShutdownOutboundTransaction::~ScheddShutdownOutboundTransaction() {
    // A notice dropped by its queue still lets the shutdown go on.
    if (_done) _done->do_post(0);
}

void ScheddShutdownOutboundTransaction::do_command() {
    stream->encode();
    status = stream->endofrecord(TRUE) ? 1 : 0;
    if (_done) _done->do_post(0);
}

// The shutdown goes on once the queue is done with the notice (the destructor posts), after it
// has logged the giving up; posted here, the daemon could end before that line.
OutboundTransAction::_reinit_rc ScheddShutdownOutboundTransaction::reInit(int) { return REINIT_GIVE_UP; }

// ---------------------------------------------------------------- CMtimeout

void CMtimeoutOutboundTransaction::do_command() {
    // The record holds just _cm and its end. No answer is read, and the && keeps the end of record
    // from being written after a failed route.
    stream->encode();
    status = (stream->route(_cm) && stream->endofrecord(TRUE)) ? 1 : 0;
}

// ---------------------------------------------------------------- JobArrived to the central manager

JobArrivedOutboundTransaction::JobArrivedOutboundTransaction(Trans number, ScheddJob* j)
    : SqOutbound(number, BV_NEGOTIATOR), _job(j) {
    // This reference keeps the job alive for as long as the transaction waits in a queue or is
    // resent; the destructor gives it back. The methods in between use _job without checks on the
    // strength of it.
    int n = _job->get_ref("JobArrivedOutboundTransaction::JobArrivedOutboundTransaction(int, ScheddJob*)");
    dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n",
             "JobArrivedOutboundTransaction::JobArrivedOutboundTransaction(int, ScheddJob*)",
             _job->jobId.c_str(), n);
}

JobArrivedOutboundTransaction::~JobArrivedOutboundTransaction() {
    // The identifier is copied first because rel_ref may delete the job, and the log line below
    // still needs it. With one reference left, n becomes 0 and the line is logged at D_ALWAYS as a
    // deletion; with two, n is 1 and it goes to D_LOCKING.
    string id = _job->jobId;
    int n = _job->rel_ref(__PRETTY_FUNCTION__);
    dprintfx(n == 0 ? D_ALWAYS : D_LOCKING, n == 0 ? "%s: Job %s, jobRef count decremented to %d. Job deleted.\n"
                                      : "%s: Job %s, jobRef count decremented to %d.\n",
             __PRETTY_FUNCTION__, id.c_str(), n);
}

// Sends the whole job with its steps, then the ending integer, and waits for one integer back.
// Each failure sets status 0 and returns at once, leaving it to reInit whether the job is sent
// again.
void JobArrivedOutboundTransaction::do_command() {
    const char* id = _job->jobId.c_str();
    dprintfx(D_JOB | D_TRANSACTION, "JOB_NEW: Job %s queued to CM.\n", id);
    stream->encode();
    // The route word has to be set before the job is routed, since it applies to the encoding that
    // follows.
    stream->setRouteWord(routeFlag());
    Element* e = _job->job;
    int routed;
    {
        // The steps may not change while they are being encoded. The lock ends with this block,
        // before the wait for the acknowledgement, so a slow central manager does not hold up
        // those who want to change the steps.
        JobStepsReadLock held(_job->job);
        routed = stream->route(e);
    }
    if (!routed) {
        dprintfx(D_ALWAYS, "JOB_NEW: Error sending job %s to CM.\n", id);
        status = 0;
        return;
    }
    if (!ScheddReservations::sendEndingInteger(*stream)) {
        dprintfx(D_ALWAYS, "JOB_NEW: Error sending ending integer for job %s to CM.\n", id);
        status = 0;
        return;
    }
    stream->decode();
    int ack = 0;
    if (!stream->route(ack)) {
        dprintfx(D_ALWAYS, "JOB_NEW: Cannot receive acknowledgement for job %s from central manager. Will retry.\n", id);
        status = 0;
        return;
    }
    // The value of ack is not examined: an acknowledgement that could be read is enough for
    // success, whatever number it carries.
    stream->skiprecord();
    status = 1;
}

// Counts failed sends in _attempts and ignores its argument. The failure that takes _attempts past
// _limit ends the retries; with a _limit of 2 and a count from 0, that is the third. Giving up
// also queues a reset to the central manager, provided the job has its services.
OutboundTransAction::_reinit_rc JobArrivedOutboundTransaction::reInit(int) {
    _attempts++;
    if (_attempts <= _limit) return REINIT_RETRY;
    ScheddServices* sv = _job->services;
    string n = sv ? sv->cmName() : string("");
    dprintfx(D_ALWAYS, "JOB_NEW(%s): Job %s tried to send to central manager %d times. Giving up.\n",
             n.c_str(), _job->jobId.c_str(), _attempts);
    dprintfx(D_ALWAYS, "JOB_NEW(%s): Queuing ResetCMOutboundTransaction to central manager.\n", n.c_str());
    if (sv) sv->resetCM();
    return REINIT_GIVE_UP;
}

// ---------------------------------------------------------------- step reports to the central manager

JobStatusOutboundTransaction::JobStatusOutboundTransaction(Trans n, const string& id, int dt, Kind k)
    : SqOutbound(n, BV_NEGOTIATOR), stepId(id), dispatchTime(dt), kind(k) {}

// The prefix of the log lines below. Any kind other than COMPLETION and REJECT is logged as a
// plain status report.
const char* JobStatusOutboundTransaction::tag() const {
    return kind == COMPLETION ? "CMCompletionOutTx" : kind == REJECT ? "CMRejectOutTx" : "JobStatusOutTx";
}

// The record is the step id, the dispatch time and at most one further field chosen by kind. The
// receiver reads them in this order, so a new field needs a matching change there or a version
// test like the one for vacateHold.
void JobStatusOutboundTransaction::do_command() {
    stream->encode();
    if (!stream->route(stepId)) {
        dprintfx(D_ALWAYS, "%s: Cannot send step id %s to central manager. Will retry.\n", tag(), stepId.c_str());
        status = 0;
        return;
    }
    if (!stream->route(dispatchTime)) {
        dprintfx(D_ALWAYS, "%s: Cannot send dispatch time, %d, for step id %s to central manager. Will retry.\n",
                 tag(), dispatchTime, stepId.c_str());
        status = 0;
        return;
    }
    // Starts at 1 because most plain status reports add no field. vacateHold goes only with
    // JobVacated and only to a peer of version 202 or later: version 201 gets the same report
    // ending after the dispatch time.
    int ok = 1;
    if (kind == COMPLETION) ok = stream->route(completionCode);
    else if (kind == REJECT) ok = stream->route(rejectMachine);
    else if (number == transNumber(Trans::JobVacated) && remoteVersion() >= 202) ok = stream->route(vacateHold);
    if (!ok) {
        dprintfx(D_ALWAYS, "%s: Cannot send step id %s to central manager. Will retry.\n", tag(), stepId.c_str());
        status = 0;
        return;
    }
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Cannot send endofrecord for step %s to central manager. Will retry.\n", tag(),
                 stepId.c_str());
        status = 0;
        return;
    }
    stream->decode();
    int a = 0;
    if (!stream->route(a)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive acknowledgement for step %s from central manager. Will retry.\n",
                 tag(), stepId.c_str());
        status = 0;
        return;
    }
    stream->skiprecord();
    // Kept in the member so that the central manager's answer outlasts this call; it is set only
    // when an answer was really read.
    ack = a;
    // A refusal is the central manager's answer, not a lost report: it is logged, not resent.
    if (a < 0)
        dprintfx(D_ALWAYS, "%s: Central manager refused report %d for step %s (%d).\n", tag(), number,
                 stepId.c_str(), a);
    status = 1;
}

// The count is raised before the test: from 0, failures one to five ask for another send and the
// sixth gives up, which makes six sends in all. Refusals never get here, as they end with status
// 1.
OutboundTransAction::_reinit_rc JobStatusOutboundTransaction::reInit(int) {
    return ++_attempts <= 5 ? REINIT_RETRY : REINIT_GIVE_UP;
}

// ---------------------------------------------------------------- reports (links/)

void SqDaemon::tellCM(ScheddStep* s, int state) { _reports->tellCM(s, state); }
// Like its neighbours, this only passes the call on. _reports is used without a test, so it has to
// be set before the first report of a step.
void SqDaemon::tellCMRejected(ScheddStep* s, const string& machine) { _reports->tellCMRejected(s, machine); }
void SqDaemon::tellCMCompletion(ScheddStep* s, int state, int code) { _reports->tellCMCompletion(s, state, code); }
void SqDaemon::tellCMRunning(ScheddStep* s, int state, int previous) { _reports->tellCMRunning(s, state, previous); }
