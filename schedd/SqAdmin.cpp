// Drain, Resume, Flush and Purge: the administrator's commands to the daemon as a whole.
#include "schedd/SqAdmin.h"

#include <pwd.h>

#include <cstdlib>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/CmdParms.h"
#include "core/Log.h"
#include "daemon/SenderRule.h"
#include "model/Credential.h"
#include "model/StepVars.h"
#include "schedd/SqDaemon.h"
#include "schedd/links/CmCommands.h"
#include "wire/Element.h"
#include "wire/RequestCredential.h"
#include "wire/ScheddAdminMessages.h"

// ---------------------------------------------------------------- the request's user

bool localUserName(int uid, string& name) {
    // On failure name is left as it was; callers must look at the result first.
    if (!brev::isId(uid)) return false;
    struct passwd pw {};
    // The buffer is handed over by address and whatever buf points to afterwards is freed, so it
    // has to come from malloc. The name is taken before the free because the strings of pw lie in
    // that buffer.
    char* buf = static_cast<char*>(std::malloc(128));
    int rc = getpwuid_bv((uid_t)uid, &pw, &buf, 128);
    if (rc == 0) name = string(pw.pw_name ? pw.pw_name : "");
    std::free(buf);
    return rc == 0;
}

// The first two checks only compare the request with the system's user table; the third ties it to
// the process that sent it. A request naming root with uid 0 but sent by another user passes the
// first two and ends as NotTheSender. localName is filled once the id is found, so a caller can
// report the name that differs.
RequestUser checkRequestUser(int uid, const string& user, string& localName) {
    if (!localUserName(uid, localName)) return RequestUser::UnknownId;
    if (localName != user) return RequestUser::NameDiffers;
    const brev::PeerIdentity& who = brev::requestIdentity();
    // A sender whose identity is not known is treated like a wrong one.
    if (!who.known || (int)who.uid != uid) return RequestUser::NotTheSender;
    return RequestUser::Matches;
}

// ---------------------------------------------------------------- Drain, Resume, Flush

void ScheddStateInboundTransaction::log_trans_start() {
    // The thread holds no share of "Configuration" while it serves a request: the write hold
    // is taken here and given up at the end.
    dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n",
             __PRETTY_FUNCTION__, SemaphoreConfig::state());
    SemaphoreConfig::p();
    // Set only once the lock is held, so that log_trans_end gives up nothing that was not taken.
    _held = true;
    dprintfx(D_LOCKING, "%s: Got Configuration write lock, (Current state is %s)\n", __PRETTY_FUNCTION__,
             SemaphoreConfig::state());
}

void ScheddStateInboundTransaction::log_trans_end() {
    if (!_held) return;
    // Cleared before the release, so a second call does not unlock again.
    _held = false;
    SemaphoreConfig::v();
    dprintfx(D_LOCKING, "LOCK: %s: Unlocked Configuration, (Current state is %s)\n", __PRETTY_FUNCTION__,
             SemaphoreConfig::state());
}

void DrainInboundTransaction::do_command() { SqDaemon::of(arg)->drainCommand(); }
void ResumeInboundTransaction::do_command() { SqDaemon::of(arg)->resumeCommand(); }
void FlushInboundTransaction::do_command() { SqDaemon::of(arg)->flushCommand(); }

namespace {
// The states a scale-across step keeps its clusters in when the daemon drains.
bool keepsClusters(int state) {
    // A state not listed here gives false, so a new step state would lose its clusters at a drain
    // unless it is added.
    switch (state) {
    case Step::PENDING: case Step::STARTING: case Step::RUNNING: case Step::COMPLETE_PENDING:
    case Step::REJECT_PENDING: case Step::REMOVE_PENDING: case Step::VACATE_PENDING:
    case Step::COMPLETED: case Step::REMOVED: case Step::CANCELED: case Step::NOT_QUEUED:
        return true;
    default:
        return false;
    }
}

// Whether this cluster is the main cluster of a scale-across configuration.
bool isScaleAcrossMain() { return BvConfig::this_cluster && BvConfig::this_cluster->isScaleAcrossMain(); }
}  // namespace

void SqDaemon::drainCommand() {
    dprintfx(D_TRANSACTION, "@@@ DrainSchedd\n");
    dprintfx(D_ALWAYS, "DRAIN_COMMAND: Schedd is draining.\n");
    if (isScaleAcrossMain()) {
        static const char* label = "void SqDaemon::drainCommand()";
        // Each step comes with a reference under this label, which the end of the loop body
        // releases after unlocking the step.
        for (ScheddStep* s : allSteps(label)) {
            s->Lock(label);
            // An entry may have no step object, and a step no variables; both are passed over, but
            // still unlocked and released.
            StepVars* v = s->step ? s->step->stepVars() : nullptr;
            if (v && (v->flags & StepVars::SV_SCALE_ACROSS) && !keepsClusters(s->step->state())) {
                dprintfx(D_JOB, "Remove scale-across step %s from all local clusters.\n", s->stepId.c_str());
                cmCommands().withdrawStepClusters(s);
            }
            s->UnLock(label);
            s->rel_stepRef(label);
        }
    }
    // 1 when the counts show no work left for a drain, 2 while there is some.
    setStateByWork(1, 2);
}

void SqDaemon::flushCommand() {
    dprintfx(D_TRANSACTION, "@@@ FlushSchedd\n");
    dprintfx(D_JOB, "FLUSH_COMMAND: Schedd is flushing.\n");
    // Chooses as a drain does, with 3 for no work left and 4 for work still going on.
    setStateByWork(3, 4);
}

void SqDaemon::setStateByWork(int idle, int working) {
    {
        // The read lock covers the look at the counts and the setting of the state together; it is
        // released before the timer is woken.
        ReadLock g(count_lock, "void SqDaemon::setStateByWork(int, int)", "count_lock");
        schedulerState = _counts.idleForDrain() ? idle : working;
    }
    contextTimer.wakeup();
}

void SqDaemon::resumeCommand() {
    dprintfx(D_ALWAYS, "RESUME_COMMAND: Schedd is resuming..\n");
    dprintfx(D_TRANSACTION, "@@@ ResumeSchedd\n");
    // Ends a drain or a flush in any of the states 1 to 4. The counts play no part, so count_lock
    // is not taken.
    schedulerState = 0;
    contextTimer.wakeup();
}

// ---------------------------------------------------------------- Purge

ControlInboundTransaction::~ControlInboundTransaction() {
    // Still null when the request could not be decoded.
    if (_parms) _parms->rel_ref("ControlInboundTransaction");
}

// Returns the log text of the first failed check, or an empty string when the purge is allowed.
// _parms must be set.
string ControlInboundTransaction::refusal() const {
    string local;
    switch (checkRequestUser(_parms->uid, _parms->user, local)) {
    case RequestUser::UnknownId:
        return string::format("PURGE: Invalid userid %d specified by bvrctl.\n", _parms->uid);
    case RequestUser::NameDiffers:
        return string::format("PURGE: Sender's %s name does not match userid name %s for id %d on this system.\n",
                              _parms->user.c_str(), local.c_str(), _parms->uid);
    case RequestUser::NotTheSender:
        return string::format("PURGE: The request names user %s but does not come from that user.\n",
                              _parms->user.c_str());
    case RequestUser::Matches:
        break;
    }
    // Checked last, because the name means something only once it is known to be the sender's.
    if (!senderIsAdministrator(_parms->user))
        return string("PURGE: Only BV admin is permitted to issue control commands.\n");
    return string("");
}

void ControlInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ Purge\n");
    stream.decode();
    Element* e = nullptr;
    // The stream may yield nothing or an object of another type; either way the request ends
    // without an answer.
    if (!Element::route_decode(stream, e) || !e || !dynamic_cast<CmdParms*>(e)) {
        dprintfx(D_ALWAYS, "PURGE: Cannot receive cmd parameters from bvrctl.\n");
        disposeElement(e);
        status = 0;
        return;
    }
    _parms = static_cast<CmdParms*>(e);
    _parms->get_ref("ControlInboundTransaction");
    string why = refusal();
    // The answer goes out before any machine is purged, so DONE says that the request was
    // accepted, not that the work is finished. A request without hosts gets DONE as well.
    brev::wire::PurgeAnswer answer{why.empty() ? brev::wire::PurgeAnswer::DONE : brev::wire::PurgeAnswer::REFUSED};
    stream.encode();
    // A failed send shows in status only; the purge below goes on.
    status = answer.encode(stream) && stream.endofrecord(TRUE);
    if (!why.empty()) {
        dprintfx(D_ALWAYS, "%s", why.c_str());
        return;
    }
    // The machines travel in the list of a control-parameter object.
    auto* ctl = dynamic_cast<CtlParms*>(_parms);
    // Plain command parameters without the machine list are handled like an empty list.
    if (!ctl || ctl->classNames.count() == 0) {
        dprintfx(D_ALWAYS, "PURGE: No host specified.\n");
        return;
    }
    for (int i = 0; i < ctl->classNames.count(); i++) {
        const string& host = ctl->classNames[i];
        dprintfx(D_ALWAYS, "PURGE: Purging machine %s.\n", host.c_str());
        SqDaemon::of(arg)->purgeCommand(host.c_str());
    }
}

void SqDaemon::purgeCommand(const char* host) {
    Machine* found = Machine::find_machine(host, 1);
    // A machine that is known but is not a ScheddMachine is reported as not known; the reference
    // from the lookup must be released in that case too.
    auto* m = dynamic_cast<ScheddMachine*>(found);
    if (!m) {
        if (found) found->rel_ref("find_machine");
        dprintfx(D_ALWAYS, "PURGE: Machine %s not known. Purge complete.\n", host);
        return;
    }
    m->cancelTransactions();
    // The queue is copied under its lock and each step is vacated without it: the vacate takes
    // the step's lock, which is never taken under a machine's queue lock.
    m->scanQueuedSteps(&CmCommands::queueVacateOrder);
    dprintfx(D_ALWAYS, "PURGE: All transactions to machine %s are purged.\n", host);
    // Released last, since m is used up to the vacating of its steps.
    m->rel_ref("find_machine");
}
