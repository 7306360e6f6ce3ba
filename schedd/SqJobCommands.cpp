// Job commands to the execution daemons of a step.
#include "schedd/SqJobCommands.h"

#include "core/Log.h"
#include "daemon/HierarchicalCommunique.h"
#include "model/HierarchicalData.h"
#include "model/Status.h"
#include "daemon/TransAction.h"
#include "schedd/ScheddRecords.h"
#include "schedd/SqDaemon.h"
#include "schedd/SqForce.h"
#include "thread/Thread.h"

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
    if (!dest.empty()) sendHierJobCmd(step->stepId, command, dest, &silent, st->dispatchTime, argument);
    return result;
}

void SqJobCommands::sendHierJobCmd(const string& stepId, int command, const std::vector<string>& dest,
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
    sendHierJobCmd(hc, stepId, command, silent, dispatchTime, 1, argument);
}

void SqJobCommands::sendHierJobCmd(HierarchicalCommunique* hc, const string& stepId, int command,
                                   const std::vector<string>* silent, int dispatchTime,
                                   int adapterPreemptable, int* argument) {
    HierJobCmd* cmd = HierJobCmd::createNew();
    cmd->get_ref(kHcForm);
    cmd->stepId = stepId;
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
    if (from.empty() && SqDaemon::theSqDaemon) from = SqDaemon::theSqDaemon->localName();
    hc->originator(from);
    dprintfx(D_HIERARCHICAL, "H_JOBCMD: %s: HC originator is %s for step %s.\n", kHcForm, from.c_str(),
             stepId.c_str());
    if (Thread::start(Thread::default_attrs, HierarchicalCommunique::rootSend, hc, 0,
                      "HierarchicalCommunique::rootSend") < 0) {
        dprintfx(D_ALWAYS, "%s: Step %s unable to send hierarchical command %d.\n", kListForm, stepId.c_str(),
                 command);
        delete hc;
    }
}

// ---------------------------------------------------------------- failed job commands

namespace {
// A job command as it comes back when it did not reach (or was not carried out on) some of
// its machines. A failed verification (code bit 0x8) moves the step on for that machine: a
// step waiting to start there is rejected, so that a start order lost in a crash does not
// leave it Pending for ever.
class ScheddJobCmd : public HierJobCmd {
public:
    static HierJobCmd* alloc() { return new ScheddJobCmd(); }

    void reportFailure() override {
        if (command != transNumber(Trans::VerifyJob)) return;
        static const char* label = "ScheddJobCmd::reportFailure";
        SqDaemon* d = SqDaemon::theSqDaemon;
        ScheddStep* s = d ? d->findStep(stepId, label) : nullptr;
        if (!s) return;
        s->Lock(label);
        SqStep* st = s->step;
        for (int i = 0; st && i < errorCount(); i++) {
            string m;
            int code = 0;
            if (!getErrorMachine(i, m, code) || !(code & 0x8)) continue;
            if (dispatchTime != 0 && dispatchTime != st->dispatchTime) {
                dprintfx(D_ALWAYS, "H_FAILURE: Verify (dispatched at %d) does not match the step dispatch time(%d) for step (%s).\n",
                         dispatchTime, st->dispatchTime, stepId.c_str());
                continue;
            }
            dprintfx(D_ALWAYS, "H_FAILURE: Verify failed for step %s at machine (%s).\n", stepId.c_str(), m.c_str());
            for (int k = 0; k < s->machineCount(); k++)
                if (s->machines[k] && s->machines[k]->nameCompare(m) == 0) d->noVerification(s, k);
        }
        s->UnLock(label);
        s->rel_stepRef(label);
    }
};

struct JobCmdHook {
    JobCmdHook() { HierJobCmd::_allocFcn = &ScheddJobCmd::alloc; }
} jobCmdHook;
}  // namespace

void SqDaemon::noVerification(ScheddStep* s, int index) {
    SqStep* st = s->step;
    BvMachine* m = index >= 0 && index < s->machineCount() ? s->machines[index] : nullptr;
    if (!st || !m) return;
    switch (st->state()) {
    case Step::PENDING:
    case Step::STARTING: {
        string reason = string::format("Verification of step %s on %s failed.", s->stepId.c_str(), m->name().c_str());
        SqForce::forceReject(s, m, reason);
        break;
    }
    case Step::RUNNING:
    case Step::COMPLETE_PENDING:
    case Step::REJECT_PENDING:
    case Step::VACATE_PENDING:
    case Step::PREEMPTED:
    case Step::PREEMPT_PENDING:
    case Step::RESUME_PENDING: SqForce::forceIdle(s, index); break;
    case Step::REMOVE_PENDING: SqForce::forceRemove(s, index); break;
    default: break;
    }
}
