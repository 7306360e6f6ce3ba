// Notifications to API processes.
#include "schedd/SqApi.h"

#include <cerrno>
#include <cstring>

#include "core/Log.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "daemon/MachineQueue.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/SqForce.h"

namespace {
// Queues notices about a job step to the API process on the job's submitting host and carries them
// out. tellAPI and tellISS find that host's machine and queue a transaction on the job's API port;
// do_command later sends the job id, the step id and the step, then reads an answer. The
// transaction counts itself as a user of the step and its job from construction to destruction, so
// both outlast the wait in the queue. The transaction of tellISS also removes the step from the
// machine when it is destroyed.
const char* kLabel = "PexaEventOutboundTransaction";

string apiHostOf(ScheddStep* s) { return SqApi::apiHost(s && s->step ? s->step->job() : nullptr); }
int apiPort(ScheddStep* s) {
    Job* j = s && s->step ? s->step->job() : nullptr;
    return j ? j->apiPort : -1;
}
}  // namespace

PexaEventOutboundTransaction::PexaEventOutboundTransaction(ScheddStep* s) : SqOutbound(Trans::PexaEvent, BV_API_PROCESS), _step(s) {
    if (_step) {
        _step->get_stepRef(kLabel);
        if (_step->job) _step->job->get_ref(kLabel);
    }
}

PexaEventOutboundTransaction::~PexaEventOutboundTransaction() {
    if (!_step) return;
    // The job is reached through the step, so its reference goes first; once the step's is given
    // up, _step may no longer be used.
    if (_step->job) _step->job->rel_ref(kLabel);
    _step->rel_stepRef(kLabel);
}

// Needs a step record with a step in it, which tellAPI and tellISS check before they queue. Every
// early return sets status to 0 first.
void PexaEventOutboundTransaction::do_command() {
    string host = apiHostOf(_step);
    SqStep* st = _step->step;
    Job* j = st->job();
    string jobId = j ? j->id() : string();
    string stepId = st->id();
    BvStream& s = *stream;
    s.encode();
    // The API port is one the job's owner chose: under the thread control the record is
    // encoded whole (the step's share lock held only meanwhile) and written once the control
    // is given back, so that a process that reads slowly, or not at all, holds only this
    // queue. The bytes are the same.
    HeldOutput held(s);
    if (!s.route(jobId)) {
        dprintfx(D_ALWAYS, "API_EVENT: Cannot send job id %s to API on %s.\n", jobId.c_str(), host.c_str());
        status = 0;
        return;
    }
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "API_EVENT: Cannot send step id %s to API on %s.\n", stepId.c_str(), host.c_str());
        status = 0;
        return;
    }
    _step->ShareLock(kLabel);
    Element* e = st;
    int ok = s.route(e);
    // Unlocked before the result is looked at, so the failure return below cannot leave the step
    // locked.
    _step->UnLock(kLabel);
    if (!ok) {
        dprintfx(D_ALWAYS, "API_EVENT: Cannot send step %s to API on %s.\n", stepId.c_str(), host.c_str());
        status = 0;
        return;
    }
    if (!s.endofrecord(TRUE)) {
        status = 0;
        return;
    }
    if (!held.send()) {
        // Saved at once, because the calls that build the log line may change errno.
        int err = errno;
        dprintfx(D_ALWAYS, "API_EVENT: Cannot send step %s to API on %s port %d: %s.\n", stepId.c_str(), host.c_str(),
                 apiPort(_step), strerror(err));
        status = 0;
        return;
    }
    dprintfx(D_FULLDEBUG, "API_EVENT: Sent step %s to API on %s successfully.\n", stepId.c_str(), host.c_str());
    s.decode();
    int reply = -1;
    // Success means that an integer could be read back; its value does not affect status.
    status = s.route(reply);
    s.skiprecord();
}

// Counts its own calls and ignores the argument. With _limit at 2, the first and second calls ask
// for a retry and the third gives up, so a notice gets at most two retries.
OutboundTransAction::_reinit_rc PexaEventOutboundTransaction::reInit(int) {
    const char* id = _step ? _step->stepId.c_str() : "unknown";
    string host = _step ? apiHostOf(_step) : string("unknown");
    int port = _step ? apiPort(_step) : -1;
    if (++_retries > _limit) {
        dprintfx(D_ALWAYS, "API_EVENT: Maximum retries exceeded for step %s on %s to port %d. Cancelling notification.\n",
                 id, host.c_str(), port);
        return REINIT_GIVE_UP;
    }
    dprintfx(D_ALWAYS, "API_EVENT: Step %s cannot notify API on %s port %d. Retrying notification.\n", id, host.c_str(),
             port);
    return REINIT_RETRY;
}

// Runs whether the notice was delivered or given up, so an API process that never answers does not
// keep the step on its machine. The base destructor runs afterwards, so the step and job
// references are still held here.
APINotifyOutboundTransaction::~APINotifyOutboundTransaction() {
    if (!_step || !machine) return;
    for (int i = 0; i < (int)_step->machines.size(); i++) {
        if (_step->machines[i] != machine) continue;
        if (_step->job) _step->job->completionRequested = 1;
        SqForce::forceRemove(_step, i);
        // Stops at the first match: the index was good for the list as it stood before the
        // removal.
        break;
    }
}

string SqApi::apiHost(const Job* j) { return j ? j->submitHost : string(); }

void SqApi::tellAPI(ScheddStep* s) {
    if (!s || !s->step) return;
    const char* state = s->step->stateName();
    string host = apiHostOf(s);
    // An empty host is not looked up, and a machine that is not a BvMachine comes out null as
    // well; both end in the log line below.
    BvMachine* m = host.empty() ? nullptr : dynamic_cast<BvMachine*>(Machine::get_machine(host));
    if (!m) {
        dprintfx(D_ALWAYS, "tellAPI: Unable to send state %s to %s.\n", state, host.c_str());
        return;
    }
    queueTransaction(m, "API", apiPort(s), new PexaEventOutboundTransaction(s), BV_SOCK_STREAM, 0);
    dprintfx(D_FULLDEBUG, "tellAPI: Sent state %s to %s.\n", state, host.c_str());
}

// Without a machine no transaction is made, and so the removal in its destructor does not happen
// either.
void SqApi::tellISS(ScheddStep* s) {
    if (!s || !s->step) return;
    string host = apiHostOf(s);
    BvMachine* m = host.empty() ? nullptr : dynamic_cast<BvMachine*>(Machine::get_machine(host));
    if (!m) {
        dprintfx(D_ALWAYS, "tellISS: Unable to queue APINotifyOutboundTx to %s.\n", host.c_str());
        return;
    }
    dprintfx(D_FULLDEBUG, "tellISS: Sending APINotifyOutboundTx to %s.\n", host.c_str());
    queueTransaction(m, "API", apiPort(s), new APINotifyOutboundTransaction(s), BV_SOCK_STREAM, 0);
}
