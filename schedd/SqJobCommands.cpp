// Job commands to the execution daemons of a step.
#include "schedd/SqJobCommands.h"

#include "core/Log.h"
#include "core/NlsTime.h"
#include "daemon/DaemonWorkers.h"
#include "daemon/HierarchicalCommunique.h"
#include "model/HierarchicalData.h"
#include "model/Status.h"
#include "daemon/TransAction.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/SqDaemon.h"
#include "schedd/SqForce.h"
#include "thread/Thread.h"
#include "wire/Transactions.h"

string SqJobCommands::originator;

namespace {
const char* kGdn =
    "int SqDaemon::getDestinationNodes(int, ScheddStep*, ScheddMachine*, Status*, Vector<string>&, "
    "Vector<string>&)";
const char* kListForm = "void SqDaemon::sendHierJobCmd(string&, int, Vector<string>&, Vector<string>*, time_t, int*)";
const char* kHcForm =
    "void SqDaemon::sendHierJobCmd(HierarchicalCommunique*, String&, int, Vector<string>*, time_t, "
    "Boolean, int*)";

bool active(int s) {
    return (s >= Status::STATE_PENDING && s <= Status::STATE_RUNNING) ||
           (s >= Status::STATE_PREEMPTED && s <= Status::STATE_RESUME_PENDING);
}
}  // namespace

int SqJobCommands::getDestinationNodes(int command, ScheddStep* step, BvMachine* machine, Status* status,
                                       std::vector<string>& dest, std::vector<string>& silent) {
    int s = status->state();
    const string& name = machine->name();
    auto set = [&](int code) { step->requeueStep(machine, status, code); };
    switch (static_cast<Trans>(command)) {
    case Trans::KillJob:
        if (s == Status::STATE_IDLE) { set(Status::STATE_REMOVED); silent.push_back(name); return 1; }
        if (s == Status::STATE_VACATED) { status->addVacateEvent(); set(Status::STATE_REMOVED); silent.push_back(name); return 1; }
        // Rejected or back to idle: nothing of the step runs there any more.
        if (s == Status::STATE_COMPLETED || s == Status::STATE_REMOVED || s == Status::STATE_REJECTED || s == Status::STATE_BACK_TO_IDLE) { silent.push_back(name); return 1; }
        if (step->step->flags & 0x20000) return 1;
        // A machine with a vacate order on its way still runs the step: it gets the kill too.
        if (active(s) || s == Status::STATE_CANCELED) {
            dprintfx(D_JOB, "%s: Step %s queueing remove order to %s.\n", kGdn, step->stepId.c_str(),
                     name.c_str());
            set(Status::STATE_REMOVE_PENDING);
            dest.push_back(name);
            return 0;
        }
        return 0;
    case Trans::VerifyJob:
        if (s == Status::STATE_IDLE || s == Status::STATE_COMPLETED || s == Status::STATE_REMOVED) silent.push_back(name);
        else dest.push_back(name);
        return 1;
    case Trans::VacateJob:
        if (s == Status::STATE_IDLE) { silent.push_back(name); return 1; }
        if (s == Status::STATE_COMPLETED) { set(Status::STATE_IDLE); silent.push_back(name); return 1; }
        if (s == Status::STATE_VACATED) { status->addVacateEvent(); set(Status::STATE_IDLE); silent.push_back(name); return 1; }
        if (active(s)) {
            dprintfx(D_JOB, "%s: Step %s queueing vacate order to %s.\n", kGdn, step->stepId.c_str(),
                     name.c_str());
            set(Status::STATE_CANCELED);
            dest.push_back(name);
            return 0;
        }
        // Rejected or back to idle: no answer will come, the machine needs nothing more.
        if (s == Status::STATE_REJECTED || s == Status::STATE_BACK_TO_IDLE) { silent.push_back(name); return 1; }
        return 0;
    case Trans::CompleteJob:
        if (s == Status::STATE_IDLE || s == Status::STATE_REMOVED) { set(Status::STATE_COMPLETED); return 1; }
        if (s == Status::STATE_COMPLETED) return 1;
        dest.push_back(name);
        return 0;
    case Trans::SignalJobCmd:
        dest.push_back(name);
        return 1;
    default: return 1;
    }
}

int SqJobCommands::sendCommands(ScheddStep* step, SqStep* st, int command, int* argument) {
    int result = 1;
    std::vector<string> dest, silent;
    for (int i = 0; i < st->machineCount(); i++) {
        BvMachine* m = st->machineAt(i);
        Status* x = st->statusAt(i);
        if (!m || !x) continue;
        result &= getDestinationNodes(command, step, m, x, dest, silent);
    }
    if (!dest.empty()) sendHierJobCmd(step->services, step->stepId, command, dest, &silent, st->dispatchTime, argument);
    return result;
}

void SqJobCommands::sendHierJobCmd(const ScheddServices* services, const string& stepId, int command,
                                   const std::vector<string>& dest,
                                   const std::vector<string>* silent, int dispatchTime, int* argument) {
    const char* tname = transaction_name(command);
    auto* hc = new HierarchicalCommunique(BV_SCHEDD, BV_STARTD, 0);
    if (dprintf_flag_is_set(D_HIERARCHICAL)) {
        string list;
        for (size_t i = 0; i < dest.size(); i++) list += string::format("[%d] %s ", (int)i, dest[i].c_str());
        dprintfx(D_HIERARCHICAL,
                 "%s: Instantiated Hierachical Communique with transaction %s for step %s. destination list = \" %s\"\n",
                 kListForm, tname, stepId.c_str(), list.c_str());
    }
    Vector<string> list;
    for (const string& d : dest) list.insert(d);
    hc->destination(list);
    sendHierJobCmd(services, hc, stepId, command, silent, dispatchTime, 1, argument);
}

void SqJobCommands::sendHierJobCmd(const ScheddServices* services, HierarchicalCommunique* hc,
                                   const string& stepId, int command,
                                   const std::vector<string>* silent, int dispatchTime,
                                   int adapterPreemptable, int* argument) {
    HierJobCmd* cmd = HierJobCmd::createNew();
    cmd->get_ref(kHcForm);
    cmd->stepId = stepId;
    if (services) cmd->owner(services->process);
    cmd->command = command;
    cmd->dispatchTime = dispatchTime;
    cmd->value = argument ? *argument : 0;
    cmd->valueGiven = argument ? 1 : 0;
    if (silent && !silent->empty()) cmd->failedHosts = *silent;
    if (command == transNumber(Trans::JobPreempt)) cmd->adapterPreemptable = adapterPreemptable;
    dprintfx(D_HIERARCHICAL, "H_JOBCMD: %s: Set ScheddJobCmd as data for HierarchicalCommunique for step %s.\n",
             kHcForm, stepId.c_str());
    hc->data(cmd);
    cmd->rel_ref(kHcForm);
    string from = originator;
    if (from.empty() && services) from = services->localName();
    hc->originator(from);
    dprintfx(D_HIERARCHICAL, "H_JOBCMD: %s: HC originator is %s for step %s.\n", kHcForm, from.c_str(),
             stepId.c_str());
    if (brev::runOnWorker([hc] { HierarchicalCommunique::rootSend(hc); }) < 0) {
        dprintfx(D_ALWAYS, "%s: Step %s unable to send hierarchical command %d.\n", kListForm, stepId.c_str(),
                 command);
        delete hc;
    }
}

// ---------------------------------------------------------------- failed job commands

namespace {
// A dispatch time as the failure reports write it; "UNKNOWN" for none.
std::string dispatchText(int t) {
    if (t == 0) return "UNKNOWN";
    char buf[64];
    return NLS_Time_r(buf, sizeof buf, (time_t)t);
}

// The machine's status in the step set as if the machine had reported `code`, so that the
// step goes on without an answer that will not come; a machine whose part has ended keeps it.
void settleStatus(SqDaemon* d, ScheddStep* s, BvMachine* m, int code) {
    Status* x = s->step ? s->step->findStatus(m) : nullptr;
    if (!x) {
        dprintfx(D_ALWAYS, "H_FAILURE: Status requested for machine %s not allocated to step %s.\n",
                 m->name().c_str(), s->stepId.c_str());
        return;
    }
    if (x->isTerminated()) return;
    x->state((Status::state_code)code);
    d->jobStatusCommand(m, s);
}

int machineIndex(ScheddStep* s, BvMachine* m) {
    for (int k = 0; k < s->machineCount(); k++)
        if (s->machines[k] && s->machines[k]->nameCompare(m->name()) == 0) return k;
    return -1;
}
}  // namespace

bool SqJobCommands::failureReportTaken(ScheddStep* s, const HierarchicalData& report, const string& localName) {
    if (!report.reportedByPeer()) return true;
    const string& from = report.reporter();
    bool taken = false;
    if (!from.empty()) {
        Machine* local = Machine::find_machine(localName.c_str());
        taken = local && local->nameCompare(from) == 0;
        s->ShareLock("SqJobCommands::failureReportTaken");
        for (BvMachine* m : s->machines)
            if (!taken && m && m->nameCompare(from) == 0) taken = true;
        s->UnLock("SqJobCommands::failureReportTaken");
    }
    if (!taken)
        dprintfx(D_ALWAYS, "H_FAILURE: The failure report of %s for step %s from %s, which is not a machine of the step, is ignored.\n",
                 report.type_name(), s->stepId.c_str(), from.empty() ? "an unknown machine" : from.c_str());
    return taken;
}

HierJobCmd* ScheddJobCmd::allocScheddJobCmd() { return new ScheddJobCmd(); }

// A job command as it comes back when it did not reach (or was not carried out on) some of
// its machines (codes 0x4 and 0x8: not delivered, or the machine has no record of the step).
// An unreachable machine is taken as having completed, vacated or removed the step as the
// command asked; a failed verification moves the step on for that machine, so that a start
// order lost in a crash does not leave the step Pending for ever.
void ScheddJobCmd::reportFailure() {
    static const char* label = "ScheddJobCmd::reportFailure";
    SqDaemon* d = SqDaemon::of(owner());
    ScheddStep* s = d ? d->findStep(stepId, "HierarchicalJobStartFailed") : nullptr;
    if (!s) {
        dprintfx(D_ALWAYS, "H_FAILURE: The schedd Step is not found for the step (%s).\n", stepId.c_str());
        return;
    }
    if (!SqJobCommands::failureReportTaken(s, *this, d->localNameCopy())) {
        s->rel_stepRef(label);
        return;
    }
    const char* id = stepId.c_str();
    for (int i = 0; i < errorCount(); i++) {
        string name;
        int code = 0;
        if (!getErrorMachine(i, name, code)) continue;
        auto* m = dynamic_cast<BvMachine*>(Machine::find_machine(name.c_str()));
        if (!m) {
            dprintfx(D_ALWAYS, "H_FAILURE:The Machine object for machine(%s) is NOT found.\n", name.c_str());
            continue;
        }
        string text;
        hicErrorString(code, text);
        dprintfx(D_ALWAYS,
                 "H_FAILURE:The Hierarchical communication failed on node %s for step %s with error %s.Error code(%d)\n",
                 name.c_str(), id, text.c_str(), code);
        const char* host = name.c_str();
        bool undelivered = (code & (0x4 | 0x8)) != 0;
        s->Lock(label);
        SqStep* st = s->step;
        bool sameDispatch = st && (dispatchTime == 0 || dispatchTime == st->dispatchTime);
        switch (static_cast<Trans>(command)) {
        case Trans::CompleteJob:
            dprintfx(D_ALWAYS, "H_FAILURE: Complete failed for step %s at machine (%s).\n", id, host);
            if (undelivered) settleStatus(d, s, m, Status::STATE_COMPLETED);
            break;
        case Trans::KillJob:
            dprintfx(D_ALWAYS, "H_FAILURE: Remove failed for step %s at machine (%s).\n", id, host);
            if (undelivered && st) SqForce::forceRemoveByMachine(s, m);
            break;
        case Trans::RmStartdFilesTx:
            dprintfx(D_ALWAYS, "H_FAILURE: RmStartdFiles for for step %s at machine (%s).\n", id, host);
            break;
        case Trans::VerifyJob:
            if (!sameDispatch) {
                dprintfx(D_ALWAYS,
                         "H_FAILURE: Verify (dispatched at %s) does not match the step dispatch time(%s) for step (%s).\n",
                         dispatchText(dispatchTime).c_str(), dispatchText(st ? st->dispatchTime : 0).c_str(), id);
                break;
            }
            dprintfx(D_ALWAYS, "H_FAILURE: Verify (dispatched at %s) failed for step %s at machine (%s).\n",
                     dispatchText(dispatchTime).c_str(), id, host);
            if ((code & 0x8) && s->machineCount() > 0) {
                int k = machineIndex(s, m);
                if (k >= 0) d->noVerification(s, k);
            }
            break;
        case Trans::VacateJob:
            if (!sameDispatch) {
                dprintfx(D_ALWAYS,
                         "H_FAILURE: Vacate (dispatched at %s) does not match the step dispatch time(%s) for step (%s).\n",
                         dispatchText(dispatchTime).c_str(), dispatchText(st ? st->dispatchTime : 0).c_str(), id);
                break;
            }
            dprintfx(D_ALWAYS, "H_FAILURE: Vacate (dispatched at %s) failed for step %s at machine (%s).\n",
                     dispatchText(dispatchTime).c_str(), id, host);
            if (undelivered) settleStatus(d, s, m, Status::STATE_BACK_TO_IDLE);
            break;
        case Trans::JobResume:
            dprintfx(D_ALWAYS, "H_FAILURE: JobResumeCmd for for step %s at machine (%s).\n", id, host);
            break;
        case Trans::JobPreempt:
            dprintfx(D_ALWAYS, "H_FAILURE: JobPreemptCmd for for step %s at machine (%s).\n", id, host);
            break;
        case Trans::RemoveStep:
            dprintfx(D_ALWAYS, "H_FAILURE: HierarchicalRemoveStepCmd for for step %s at machine (%s).\n", id, host);
            break;
        case Trans::SignalJobCmd:
            dprintfx(D_ALWAYS, "H_FAILURE: SignalJobCmd for for step %s at machine (%s).\n", id, host);
            break;
        default:
            dprintfx(D_ALWAYS, "H_FAILURE: received unknown command code for step %s from machine (%s).\n", id, host);
            break;
        }
        s->UnLock(label);
    }
    s->rel_stepRef(label);
}

namespace {
struct JobCmdHook {
    JobCmdHook() { HierJobCmd::_allocFcn = &ScheddJobCmd::allocScheddJobCmd; }
} jobCmdHook;
}  // namespace

void SqDaemon::noVerification(ScheddStep* s, int index) {
    SqStep* st = s->step;
    BvMachine* m = index >= 0 && index < s->machineCount() ? s->machines[index] : nullptr;
    if (!st || !m) return;
    SqForce::forceByState(s, index, m,
                          string::format("Verification of step %s on %s failed.", s->stepId.c_str(), m->name().c_str()));
}
