// JobRemove, JobTerminate and JobControlSigCmd.
#include "schedd/SqRemove.h"

#include <ctime>

#include "core/Log.h"
#include "model/Job.h"
#include "model/StepVars.h"
#include "schedd/SqCkpt.h"
#include "schedd/SqDaemon.h"
#include "schedd/SqJobCommands.h"

namespace sqremove {
namespace {
// Switches the stream to sending and writes one acknowledgement record. Callers must have read
// every field they need first, because the stream is left in encode mode. The record is closed
// only if the value was routed; a failed send is not reported to the caller.
void answer(BvStream& s, int value) {
    s.encode();
    if (s.route(value)) s.endofrecord(TRUE);
    dprintfx(D_FULLDEBUG, "%s, fd = %d.\n", "answer", s.get_fd());
}

// Accepts decimal digits only. An empty text is refused, so an identifier with nothing after its
// last dot, such as "hosta.12.", does not pass as having a number.
bool numeric(const string& t) {
    if (t.empty()) return false;
    for (int i = 0; i < t.length(); i++)
        if (t[i] < '0' || t[i] > '9') return false;
    return true;
}
}  // namespace

// Leaves in the step's messages who ended it. With job kind 1 that is a whole sentence with the
// time, written even for an empty user; otherwise it is the bare name, and an empty name is only
// logged. Both the remove and terminate paths call this with the step locked and before the step
// is acted on, so the name is there when the removal starts.
void recordCanceller(ScheddStep* s, const string& user, const char* what) {
    SqStep* st = s->step;
    Job* job = st->job();
    if (job && job->kind == 1) {
        char when[64] = "";
        time_t now = time(nullptr);
        ctime_r(&now, when);
        string text;
        dprintfToBuf(text, D_ALWAYS | D_PROCESS, 20, 47, "The job step was cancelled by %s at: %s\n", user.c_str(), when);
        st->messages(text);
    } else if (user.empty()) {
        // The first letter of `what` picks the log prefix: "cancelled" logs as REMOVE_STEP,
        // "terminated" as TERMINATE_STEP. A new caller's word has to fit this test.
        dprintfx(D_JOB, "%s: No user name stored for %s step %s.\n", what[0] == 'c' ? "REMOVE_STEP" : "TERMINATE_STEP",
                 what, s->stepId.c_str());
    } else {
        st->messages(user);
    }
}

// Tells the central manager, with a job status of 0, about a step this daemon does not know. It
// takes only the identifier because there is no step record to pass.
void reportUnknownStep(const ScheddServices& services, const string& id) {
    auto* tx = new JobStatusOutboundTransaction(Trans::CMJobStatus, id, 0);
    dprintfx(D_JOB, "JobStatusOutboundTransAction instantiated with STRING step id = %s.\n", id.c_str());
    services.queueToCm(tx);
}

// Carries out one order on a step the caller has found and locked. Returns 1, or -4 when an API
// signal order (type 4) brings no signal value. Unknown types change nothing and still return 1.
int terminateStep(SqDaemon* d, ScheddStep* s, TerminateOrder& o) {
    SqStep* st = s->step;
    Job* job = st->job();
    if (job && job->kind == 1 && o.type != 0) {
        // Every other order on an interactive step becomes a removal, including a hold (2, 3) or a
        // signal (4). The caller's order itself is changed, so when it is reused for the job's
        // next step the type is already 0 and the message is not logged again.
        o.type = 0;
        dprintfx(D_ALWAYS, "Interactive step %s can not be vacated, the step will be removed.\n", s->stepId.c_str());
    }
    // Null means the request chose no signal. Otherwise the pointer leads into the caller's order,
    // which must outlive the calls below.
    int* signal = (o.fromApi && o.sigFromUser) ? &o.signal : nullptr;
    switch (o.type) {
    case 0: {
        // An interactive step in the middle of a checkpoint it makes when vacated: the
        // checkpoint is stopped first, and the step removed once it has.
        StepVars* sv = st->stepVars();
        if (job && job->kind == 1 && sv && (sv->flags & StepVars::SV_SNAPWELL) && st->checkpointing == 1)
            ScheddCkptParms::abortForRemoval(s);
        else
            d->doJobRemoveCommand(s, signal);
        break;
    }
    case 1: d->vacateStep(s, signal); break;
    case 2:
    case 3: {
        // The hold is counted with the step's state: take it out of the counts while it changes.
        d->dequeueStep(s);
        // The two holds are separate bits, so one does not erase the other: a step with holdType 1
        // that gets a type 3 order ends with 3. Each kind keeps its own time.
        if (o.type == 2) {
            st->holdType |= 1;
            st->lastHoldTime = time(nullptr);
        } else {
            st->holdType |= 2;
            st->lastSystemHoldTime = time(nullptr);
        }
        d->enqueueStep(s);
        // The step is back in the counts with its new hold before it is vacated. No user signal is
        // passed on for a hold, even if the request had one.
        d->vacateStep(s, nullptr);
        break;
    }
    case 4:
        if (!o.fromApi) break;
        if (!o.sigFromUser) {
            dprintfx(D_JOB, "SIGNAL_STEP: Can not get signal value for step %s.\n", s->stepId.c_str());
            return -4;
        }
        SqJobCommands::sendCommands(s, st, transNumber(Trans::SignalJobCmd), &o.signal);
        break;
    default: break;
    }
    return 1;
}
}  // namespace sqremove

using namespace sqremove;

// ---------------------------------------------------------------- JobRemove

void JobRemoveInboundTransaction::do_command() {
    SqDaemon* d = SqDaemon::of(arg);
    stream.decode();
    string id, user;
    if (!stream.route(id)) {
        dprintfx(D_ALWAYS, "REMOVE_STEP: Error receiving step id from CM.\n");
        answer(stream, -1);
        return;
    }
    dprintfx(D_JOB, "@@@ JobRemove stepid %s\n", id.c_str());
    if (!stream.route(user)) {
        dprintfx(D_ALWAYS, "REMOVE_STEP: Error receiving user name from CM.\n");
        answer(stream, -1);
        return;
    }
    if (id.empty()) {
        dprintfx(D_FULLDEBUG, "REMOVE_STEP: Step id sent by CM was NULL. Sending CM -1 ack.\n");
        answer(stream, -1);
        return;
    }
    dprintfx(D_JOB, "REMOVE_STEP: Step %s queueing remove.\n", id.c_str());
    ScheddStep* s = d->findStep(id, "jobRemoveCommand->findStep");
    if (!s) {
        dprintfx(D_JOB, "REMOVE_STEP: No ScheddStep found for step %s.\n", id.c_str());
        dprintfx(D_JOB, "REMOVE_STEP: Assuming step %s already removed.\n", id.c_str());
        answer(stream, 1);
        reportUnknownStep(d->services(), id);
        return;
    }
    // The state is read and the canceller recorded under the same lock as the removal, so the two
    // belong together. The reference from findStep is given back only after the unlock, with the
    // same tag it was taken with.
    s->Lock("jobRemoveCommand");
    // A removal that will be refused (the step is ending already) leaves the name of who
    // ended it as it is.
    int state = s->step->state();
    if (state != Step::REMOVE_PENDING && state != Step::COMPLETED && state != Step::REMOVED && state != Step::NOT_RUN)
        recordCanceller(s, user, "cancelled");
    // Called even for a step that is already ending; only the canceller's name is skipped above.
    // The acknowledgement is 1 in either case.
    d->doJobRemoveCommand(s, nullptr);
    s->UnLock("jobRemoveCommand");
    s->rel_stepRef("jobRemoveCommand->findStep");
    answer(stream, 1);
}

// ---------------------------------------------------------------- JobTerminate

void JobTerminateInboundTransaction::do_command() {
    SqDaemon* d = SqDaemon::of(arg);
    const char* fn = __PRETTY_FUNCTION__;
    stream.decode();
    string id;
    TerminateOrder o;
    if (!stream.route(id)) {
        dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving step id from CM.\n");
        answer(stream, -1);
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ TERMINATE_JOB from CM stepid %s\n", id.c_str());
    if (!stream.route(o.userName)) {
        dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving user name from CM.\n");
        answer(stream, -1);
        return;
    }
    if (!stream.route(o.type)) {
        dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving terminate type from CM.\n");
        answer(stream, -1);
        return;
    }
    if (id.empty()) {
        dprintfx(D_FULLDEBUG, "TERMINATE_STEP: Step id sent by CM was NULL. Sending CM -1 ack.\n");
        answer(stream, -1);
        return;
    }
    dprintfx(D_JOB, "TERMINATE_STEP: Step %s will be terminated by %d.\n", id.c_str(), o.type);
    ScheddStep* s = d->findStep(id, fn);
    if (!s) {
        dprintfx(D_JOB, "TERMINATE_STEP: No ScheddStep found for step %s.\n", id.c_str());
        dprintfx(D_JOB, "TERMINATE_STEP: Assuming step %s already removed.\n", id.c_str());
        // A step not found counts as already gone, so the central manager gets the same 1 as for a
        // success, and then a separate status report. The API handler below answers -2 instead.
        answer(stream, 1);
        reportUnknownStep(d->services(), id);
        return;
    }
    s->Lock(fn);
    recordCanceller(s, o.userName, "terminated");
    terminateStep(d, s, o);
    s->UnLock(fn);
    s->rel_stepRef(fn);
    answer(stream, 1);
}

// ---------------------------------------------------------------- JobControlSigCmd

void JobControlSignalInboundTransaction::do_command() {
    SqDaemon* d = SqDaemon::of(arg);
    const char* fn = __PRETTY_FUNCTION__;
    stream.decode();
    string id, verify;
    TerminateOrder o;
    o.fromApi = true;
    if (!stream.route(id)) {
        dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving step id from API.\n");
        answer(stream, -1);
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ TERMINATE_JOB from API stepid %s\n", id.c_str());
    // The table order is the order of the fields on the wire, after the step id. Reading stops at
    // the first failure, and the name in the table goes into the log.
    struct {
        const char* what;
        std::function<bool()> read;
    } fields[] = {
        {"user name", [&] { return (bool)stream.route(o.userName); }},
        {"terminate type", [&] { return (bool)stream.route(o.type); }},
        {"verify user name", [&] { return (bool)stream.route(verify); }},
        {"signal", [&] { return (bool)stream.route(o.signal); }},
        {"sig_from_user", [&] { return (bool)stream.route(o.sigFromUser); }},
    };
    for (auto& f : fields)
        if (!f.read()) {
            dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving %s from API.\n", f.what);
            answer(stream, -1);
            return;
        }
    if (id.empty()) {
        dprintfx(D_FULLDEBUG, "TERMINATE_STEP: Step id sent by API was NULL. Sending API -1 ack.\n");
        answer(stream, -1);
        return;
    }
    dprintfx(D_JOB, "TERMINATE_STEP: Step %s will be terminated by %d.\n", id.c_str(), o.type);
    // A job identifier (host.job) names every step of the job; a step identifier ends in the
    // step number after the job number.
    int last = id.rfind('.');
    // Refuses an id with no dot, with its only dot at the start, or with a tail that is not a
    // number.
    if (last <= 0 || !numeric(id.substr(last + 1))) {
        dprintfx(D_ALWAYS, "TERMINATE: Can not get proc id %s.\n", id.c_str());
        answer(stream, -2);
        return;
    }
    std::vector<string> ids;
    if (ScheddJob* j = d->findJob(id)) {
        UiLink<JobStep>* c = nullptr;
        // The identifiers are copied first and the job released, so ending a step below cannot
        // disturb this walk. Each step is looked up again by its identifier.
        for (JobStep* js = j->job->getFirstJobStep(c); js; js = j->job->getNextJobStep(c)) ids.push_back(js->id());
        j->rel_ref(fn);
    } else {
        // No such job, so the id must have the form of a step: "hosta.12.3" leaves "hosta.12",
        // whose tail 12 is a number, and is taken as one step. "hosta.12" leaves "hosta" with no
        // number and is answered -2.
        string head = id.substr(0, last);
        int prev = head.rfind('.');
        if (prev <= 0 || !numeric(head.substr(prev + 1))) {
            dprintfx(D_JOB, "TERMINATE_STEP: No ScheddJob found for job %s.\n", id.c_str());
            dprintfx(D_JOB, "TERMINATE_STEP: Assuming job %s already removed.\n", id.c_str());
            answer(stream, -2);
            return;
        }
        ids.push_back(id);
    }
    int result = 1;
    for (const string& sid : ids) {
        ScheddStep* s = d->findStep(sid, fn);
        if (!s) {
            dprintfx(D_JOB, "TERMINATE_STEP: No ScheddStep found for step %s.\n", sid.c_str());
            dprintfx(D_JOB, "TERMINATE_STEP: Assuming step %s already removed.\n", sid.c_str());
            answer(stream, -2);
            reportUnknownStep(d->services(), sid);
            // A negative result stays for the rest of the loop. If the second of three steps is
            // unknown, the answers are 1, -2, -2, although the third step is still ended.
            result = -2;
            continue;
        }
        // Only the job's owner may end it; a request that names nobody is refused.
        Job* job = s->step->job();
        string owner = job ? job->owner : string();
        // A step without a job has an empty owner; the test for an empty name keeps an empty
        // request from matching it. A mismatch ends the whole request, before the step is locked.
        if (verify.empty() || verify != owner) {
            dprintfx(D_ALWAYS, "TERMINATE: User %s can not terminate step %s\n", verify.c_str(), sid.c_str());
            answer(stream, -3);
            s->rel_stepRef(fn);
            return;
        }
        s->Lock(fn);
        recordCanceller(s, o.userName, "terminated");
        int r = terminateStep(d, s, o);
        if (r < 0) result = r;
        s->UnLock(fn);
        s->rel_stepRef(fn);
        answer(stream, result);
    }
}
