// A step's usage in its dispatch usage: the accounting events recorded with the daemon's own
// totals (the master's AcctEvent, 61), and the best of the totals at the step's end with its
// last event.
#include <ctime>
#include <mutex>
#include <string>

#include "config/CmdParms.h"
#include "model/DispatchUsage.h"
#include "model/Status.h"
#include "startd/StartdParams.h"
#include "startd/StartdServices.h"
#include "startd/StartdLog.h"
#include "startd/steps/StartdStep.h"
#include "startd/steps/StarterTable.h"
#include "startd/steps/StepLimits.h"
#include "startd/steps/StepUsage.h"
#include "wire/BvStream.h"

using namespace startd;

namespace {

// The dispatch usage of the step's status on this machine, made when the status has none.
DispatchUsage* dispatchUsageOf(Status* st) {
    if (!st) return nullptr;
    if (!st->dispatchUsage()) st->dispatchUsage(new DispatchUsage());
    return st->dispatchUsage();
}

// Strictly less user time.
bool lessUserTime(const rusage64& a, const rusage64& b) {
    return a.ru_utime_sec < b.ru_utime_sec || (a.ru_utime_sec == b.ru_utime_sec && a.ru_utime_usec < b.ru_utime_usec);
}

}  // namespace

void StartdStep::recordUsageEvent(int code, const char* name, const rusage64& starter, const rusage64& job) {
    DispatchUsage* du = dispatchUsageOf(machineStatus());
    if (!du) return;
    Rusage s, j;
    s.usage = starter;
    j.usage = job;
    int before = (int)du->events.size();
    du->update_usage(code, string(name), &s, &j);
    // The event stays with the step: the starter's next report replaces the status.
    if ((int)du->events.size() > before) acctEvents.push_back({code, name, du->events.back()->time});
}

void StartdStep::set_best_usage() {
    DispatchUsage* du = dispatchUsageOf(machineStatus());
    if (!du) return;
    StepLimitState& ls = *limitState;
    std::lock_guard<std::mutex> g(ls.lock);
    // The usage saved when the daemon ended the processes counts when the final report has
    // less (processes killed before they were waited for take their time with them).
    if (ls.usageSaved && lessUserTime(du->jobUsage.usage, ls.savedJobUsage)) {
        du->jobUsage.usage = ls.savedJobUsage;
        du->starterUsage.usage = ls.savedStarterUsage;
    }
    // Then the starter's own snapshot of its step and itself.
    if (lessUserTime(du->jobUsage.usage, usageSnapshotA)) {
        du->jobUsage.usage = usageSnapshotA;
        du->starterUsage.usage = usageSnapshotB;
    }
}

const char* startd::lastEventName(int code, std::string& scratch) {
    switch (code) {
        case Status::STATE_COMPLETED: return "completed";
        case Status::STATE_REJECTED: return "rejected";
        case Status::STATE_REMOVED: return "removed";
        case Status::STATE_BACK_TO_IDLE: return "vacated";
        default: scratch = std::to_string(code); return scratch.c_str();
    }
}

void StartdStep::last_acct_event() {
    Status* st = machineStatus();
    DispatchUsage* du = dispatchUsageOf(st);
    if (!du) return;
    int now = (int)time(nullptr);
    dprintfx(D_JOB, "LAST_EVENT: Job %s Process %d Status = %s\n", stepId().c_str(), starterPid, st->stateName());
    std::string scratch;
    du->update_event(1, string(lastEventName(st->state(), scratch)), now);
}

void AcctEventCommand::do_command() {
    dprintfx(D_TRANSACTION, "@@@ AcctEventStartd\n");
    CtlParms* p = new CtlParms();
    p->get_ref("AcctEventCommand");
    Element* e = p;
    stream.decode();
    if (!Element::route_decode(stream, e)) {
        dprintfx(D_ALWAYS, "Startd: Cannot receive event parameters, command not executed.\n");
        p->rel_ref("AcctEventCommand");
        status = 0;
        return;
    }
    stream.skiprecord();
    status = 1;
    if (p->classNames.count() == 0) {
        dprintfx(D_ALWAYS, "Startd: No event specified, command not executed.\n");
    } else {
        std::string name(p->classNames[0].c_str());
        dprintfx(D_JOB, "Accounting event %s for every step.\n", name.c_str());
        daemonServices().table.job_usage(2, name.c_str());
    }
    p->rel_ref("AcctEventCommand");
}
