#include "negotiator/Negotiator.h"

#include "config/CmdParms.h"
#include "daemon/CommandDriver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/DaemonLog.h"
#include "core/Log.h"
#include "core/Version.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/Task.h"
#include "model/TaskInstance.h"
#include "wire/FieldIds.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "negotiator/NegotiatorCommandTable.h"
#include "negotiator/NegotiatorCommands.h"
#include "daemon/PeerCheck.h"
#include "daemon/MachineQueue.h"

namespace {
// The class a step counts against on its machines ("No_Class" when it names none).
std::string classOf(const Step* st) {
    std::string cls = st && st->stepVars() ? st->stepVars()->className.str() : std::string();
    return cls.empty() ? std::string("No_Class") : cls;
}

// The CLASS counts of a machine's stanza, read as its execution daemon reads them: words
// "name" or "name(count)", a missing count 1, a negative one 0, a name given twice counted
// at its first word. Empty when the machine lists no class (or is not configured).
std::map<std::string, int> configuredClassCounts(const string& machine) {
    std::map<std::string, int> out;
    BvCluster* c = BvConfig::this_cluster;
    BvMachineStanza* st = c ? c->machine(machine) : nullptr;
    if (!st) return out;
    for (const string& word : st->listValue("CLASS")) {
        std::string w = word.str();
        int count = 1;
        size_t open = w.find('(');
        if (open != std::string::npos) {
            count = std::max(0, std::atoi(w.c_str() + open + 1));
            w.resize(open);
        }
        if (!w.empty()) out.emplace(w, count);
    }
    return out;
}

// Counts a step given out to a machine (+1) or ended there (-1) against a class.
void countClass(NegotiatorMachine& m, const std::string& cls, int by) {
    int& n = m.classAssigned[cls];
    n = std::max(0, n + by);
}
}  // namespace

Negotiator* Negotiator::theNegotiator = nullptr;

using brev::DaemonKind;

namespace {
// Attribute ids of the execution daemon's report that matching reads.
constexpr int kState = 25091;
constexpr int kMaxStarters = 25087;
constexpr int kRunning = 25086;
constexpr int kRunClasses = 25034;

bool stateTakesWork(const string& s) { return s == "Idle" || s == "Running"; }
}  // namespace

void NegotiatorMatchTimer::IntervalAction() {
    if (!Negotiator::theNegotiator) return;
    Negotiator::theNegotiator->match();
    Negotiator::theNegotiator->orderRestedScaleAcross();
    // Every 15th round the members of scale-across are asked for their central managers.
    if (++ticks_ % 15 == 0) Negotiator::theNegotiator->probeMembers();
}

Negotiator::Negotiator() : BvNetProcess(0) { theNegotiator = this; }

Negotiator::~Negotiator() {
    timer_.update_interval(0);
    std::lock_guard<std::mutex> g(lock_);
    for (auto& [id, st] : steps_) st.job->rel_ref("Negotiator");
    steps_.clear();
    for (auto& [id, sa] : scaleAcross_)
        if (sa.job) sa.job->rel_ref("SA");
    scaleAcross_.clear();
    idle_.clear();
    idleAt_.clear();
    theNegotiator = nullptr;
}

int Negotiator::initialize(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (string(argv[i]) == "-v") {
            brev::printVersion("Brev_negotiator");
            std::exit(0);
        }
    }
    int rc = BvNetProcess::initialize(argc, argv);
    std::size_t rows = 0;
    const CommandRow* table = negotiatorCommandRows(rows);
    commands().add(table, rows);
    return rc;
}

void Negotiator::config() {
    dprintf_init("Brev_negotiator");
    string error;
    if (BvConfig::readConfiguration(error) != 0 && !BvConfig::this_cluster) {
        std::fprintf(stderr, "Brev_negotiator: %s\n", error.c_str());
        std::exit(1);
    }
    BvCluster* c = BvConfig::this_cluster;
    // Peers are the configuration's machines, known by their ADDRESS (else the addresses
    // their names resolve to): the check asks the configuration in force.
    PeerCheck::instance().setLocalName(BvConfig::localHostName());
    PeerCheck::instance().clear();

    brev::openDaemonLog(DaemonKind::Negotiator);
    // The cluster stanzas and the TLS settings: a central manager is a gateway of its cluster,
    // and sets its TLS environment up while multicluster processing is on.
    initMulticlusterSsl("Brev_negotiator");

    port_ = c->streamPort(DaemonKind::Negotiator);
    long long iv = c->intValue("NEGOTIATOR_INTERVAL", 2);
    matchInterval_ = (int)std::clamp(iv, 1LL, 3600LL);
    long long to = c->intValue("NEGOTIATOR_MACHINE_TIMEOUT", 600);
    machineTimeout_ = (int)std::clamp(to, 0LL, 86400LL);
    // A step a machine rejected (its starter could not run it there) goes to other machines
    // first and back to that one only after a rest: offered again at once, it would come back
    // rejected at once, over and over.
    long long rd = c->intValue("NEGOTIATOR_REJECT_DEFER", 30);
    rejectDefer_ = (int)std::clamp(rd, 0LL, 86400LL);
    long long fs = c->intValue("FAIR_SHARE_INTERVAL", 0);
    fairShareInterval_ = (int)std::clamp(fs, 0LL, (long long)INT32_MAX);
    string spool = c->spoolDir();
    drainedPath_ = spool.empty() ? string() : spool + "/negotiator_drained";
}

void Negotiator::startThreads() {
    // A second central manager on this machine would match and start the steps the first one
    // runs once more.
    claimStreamPortOrEnd("Brev_negotiator", "central manager");
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "**        BREV_NEGOTIATOR STARTING UP         **\n");
    dprintfx(D_ALWAYS, "************************************************\n");
    // The drains of the manager that ran here before hold until their resumes.
    readDrained();
    if (startStreamConnectionThread() != 0) {
        dprintfx(D_ALWAYS, "Brev_negotiator: Cannot listen on port %d.\n", port_);
        exit(1);
        return;
    }
    timer_.update_interval(matchInterval_ * 1000);
    sendNotifyToMaster();
    startScaleAcross();
}

void Negotiator::handleSigterm() {
    dprintfx(D_ALWAYS, "Brev_negotiator: Shutting down.\n");
    exit(0);
}

void Negotiator::handleSighup() {
    dprintfx(D_ALWAYS, "Brev_negotiator: Rereading the configuration.\n");
    std::vector<string> names;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& [name, m] : machines_) names.push_back(name);
    }
    string error;
    std::set<std::string> gone;
    std::map<std::string, std::map<std::string, int>> classCounts;
    SemaphoreConfig::p();
    int rc = BvConfig::readConfiguration(error);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "Brev_negotiator: %s\n", error.c_str());
    } else {
        initMulticlusterSsl("Brev_negotiator");
        if (BvCluster* c = BvConfig::this_cluster)
            for (const string& n : names)
                if (!c->machine(n)) gone.insert(n.str());
        for (const string& n : names) classCounts[n.str()] = configuredClassCounts(n);
    }
    SemaphoreConfig::v();
    if (rc != 0) return;
    // A machine taken out of the configuration gets no new steps (what runs there ends as it
    // would); one put back takes work again at its next report.
    std::lock_guard<std::mutex> g(lock_);
    for (auto& [name, m] : machines_) {
        bool left = gone.count(name.str()) != 0;
        if (left && !m.left)
            dprintfx(D_ALWAYS, "STARTD_INFO: Machine %s is no longer in the configuration; it gets no new steps.\n",
                     name.c_str());
        m.left = left;
        // The new class counts bound the steps given out from now on; those given out before
        // stay counted until they end.
        m.classMax = classCounts[name.str()];
    }
}

// CM_Notify (67) without a name tells the local master that the central manager runs here.
void Negotiator::sendNotifyToMaster() {
    BvMachine* m = dynamic_cast<BvMachine*>(Machine::get_machine(BvConfig::localHostName()));
    if (m) queueStreamMaster(m, new NegotiatorPlainOutbound(Trans::CM_Notify, BV_MASTER, 0, 1));
}

int Negotiator::queueToSchedd(const string& schedd, OutboundTransAction* tx) {
    BvMachine* m = dynamic_cast<BvMachine*>(Machine::get_machine(schedd));
    BvCluster* c = BvConfig::this_cluster;
    int port = c ? c->streamPort(DaemonKind::Schedd, c->machine(schedd)) : 0;
    if (!m || port <= 0) {
        dprintfx(D_ALWAYS, "Brev_negotiator: No scheduler daemon known on %s; %s not sent.\n",
                 schedd.c_str(), transaction_name(tx->number));
        tx->get_ref("Negotiator::queueToSchedd");
        tx->rel_ref("Negotiator::queueToSchedd");
        return 0;
    }
    return queueTransaction(m, "schedd", port, tx, BV_SOCK_STREAM, 0);
}

namespace {
// A step on its way to machines or on them: it holds the machines its scheduler daemon names.
bool occupiesMachines(int state) {
    switch (state) {
    case Step::PENDING: case Step::STARTING: case Step::RUNNING: case Step::COMPLETE_PENDING:
    case Step::REJECT_PENDING: case Step::REMOVE_PENDING: case Step::VACATE_PENDING:
    case Step::PREEMPTED: case Step::PREEMPT_PENDING: case Step::RESUME_PENDING:
        return true;
    default: return false;
    }
}
// A step that has ended: nothing of it is held.
bool ended(int state) {
    switch (state) {
    case Step::COMPLETED: case Step::REMOVED: case Step::CANCELED: case Step::NOT_RUN:
    case Step::TERMINATED: case Step::SUBMISSION_ERROR:
        return true;
    default: return false;
    }
}

// A step that asked for its machines alone (node_usage = not_shared).
bool wantsMachinesAlone(const Step* st) {
    const StepVars* v = st ? st->stepVars() : nullptr;
    return v && v->notShared();
}
}  // namespace

// Every step that has not ended is held, not only the idle ones: after a reset the scheduler
// daemon resends steps that were on their way to a machine, and the reject or end it reports
// for them later must find them (a rejected step that was not held was never matched again).
// Such a step holds the machines its scheduler daemon names.
void Negotiator::jobArrived(Job* job, const string& schedd) {
    // A scale-across job of the main cluster is distributed, not matched here.
    if (distributeScaleAcross(job, schedd)) {
        job->rel_ref("NegotiatorJobArrived");
        return;
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        UiLink<JobStep>* cur = nullptr;
        int taken = 0;
        for (JobStep* js = job->getFirstJobStep(cur); js; js = job->getNextJobStep(cur)) {
            Step* st = dynamic_cast<Step*>(js);
            if (!st) continue;
            string id = st->id();
            auto held = steps_.find(id);
            if (held != steps_.end()) {
                // A resent job: a held step that was neither idle nor on machines (held by
                // its owner, say) and is idle now is matched again.
                NegotiatorStep& h = held->second;
                if (st->state() == Step::IDLE && !Step::heldFlags(st->flags) && h.machines.empty() &&
                    !isIdle(id)) {
                    h.step->state(Step::IDLE);
                    addIdle(id);
                    ++taken;
                }
                continue;
            }
            if (ended(st->state())) continue;
            NegotiatorStep ns;
            ns.id = id;
            ns.schedd = schedd;
            ns.job = job;
            ns.step = st;
            ns.seq = ++seq_;
            job->get_ref("Negotiator");
            if (st->state() == Step::IDLE && !Step::heldFlags(st->flags)) {
                addIdle(id);
                ++taken;
            } else if (occupiesMachines(st->state())) {
                for (const StepMachine& sm : st->machines()) {
                    if (!sm.machine) continue;
                    auto m = machines_.find(sm.machine->name());
                    if (m == machines_.end()) continue;
                    ++m->second.assigned;
                    countClass(m->second, ns.countedClass = classOf(st), +1);
                    if (wantsMachinesAlone(st)) ++m->second.notShared;
                    m->second.lastAssigned = time(nullptr);
                    ns.machines.push_back(sm.machine->name());
                }
            }
            steps_[id] = ns;
        }
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s from %s: %d idle steps.\n", job->id().c_str(),
                 schedd.c_str(), taken);
    }
    job->rel_ref("NegotiatorJobArrived");
    match();
}

void Negotiator::releaseMachines(NegotiatorStep& st) {
    const bool alone = wantsMachinesAlone(st.step);
    for (const string& m : st.machines) {
        auto it = machines_.find(m);
        if (it == machines_.end() || it->second.assigned <= 0) continue;
        --it->second.assigned;
        countClass(it->second, st.countedClass, -1);
        if (alone && it->second.notShared > 0) --it->second.notShared;
        // The end may be one counted as unheard (its scheduler daemon is back) or of a step
        // the machine still ran: either way a later report counts again, and until then no
        // starter is given out twice.
        if (it->second.endsUnheard > 0) --it->second.endsUnheard;
    }
    st.machines.clear();
}

void Negotiator::forgetStep(std::map<string, NegotiatorStep>::iterator it) {
    releaseMachines(it->second);
    dropIdle(it->first);
    it->second.job->rel_ref("Negotiator");
    steps_.erase(it);
}

int Negotiator::ckptUpdate(const CkptUpdateData& u, const string& schedd) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = steps_.find(u.stepId);
    dprintfx(D_JOB, "CKPT_UPDATE: %s for step %s from %s.\n", CkptUpdateData::eventName(u.event), u.stepId.c_str(),
             schedd.c_str());
    // Only the step's own scheduler daemon reports its checkpoints.
    if (it == steps_.end() || !it->second.step || it->second.schedd != schedd) return 0;
    Step* step = it->second.step;
    switch (u.event) {
    case CkptUpdateData::EVENT_STARTED: step->ckptStartTime = u.startTime; break;
    case CkptUpdateData::EVENT_COMPLETED:
        if (u.returnCode == 0) step->lastCkptTime = u.startTime;
        step->ckptStartTime = 0;
        break;
    case CkptUpdateData::EVENT_FAILED:
    case CkptUpdateData::EVENT_START_FAILED: step->ckptStartTime = 0; break;
    default: break;
    }
    return 1;
}

void Negotiator::stepReport(Trans report, const string& stepId, const string& machine, bool hold) {
    if (scaleAcrossReport(report, stepId)) return;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = steps_.find(stepId);
        dprintfx(D_JOB, "STEP_REPORT: %s for step %s.\n", transaction_name(report),
                 stepId.c_str());
        if (it == steps_.end()) return;
        switch (report) {
        case Trans::CMJobStatus:   // removed
        case Trans::CMCompletion:  // completed
            forgetStep(it);
            break;
        case Trans::CMReject:  // rejected: back to Idle at its scheduler daemon
        case Trans::JobVacated:  // vacated
            if (!machine.empty()) {
                bool rests = report == Trans::CMReject && rejectDefer_ > 0;
                time_t& from = it->second.rejectedOn[machine];
                from = std::max(from, time(nullptr) + (rests ? rejectDefer_ : 0));
                if (rests)
                    dprintfx(D_ALWAYS, "STEP_REPORT: Step %s was rejected on %s; it is not offered to %s again for %d seconds.\n",
                             stepId.c_str(), machine.c_str(), machine.c_str(), rejectDefer_);
            }
            releaseMachines(it->second);
            it->second.step->state(Step::IDLE);
            it->second.step->removeDispatchData();
            // Vacated under a user hold (a checkpoint-and-hold, for one): held here too.
            if (report == Trans::JobVacated && hold) {
                it->second.step->flags |= 0x10;
                dprintfx(D_ALWAYS, "STEP_REPORT: Step %s was vacated on hold; it waits for its release.\n",
                         stepId.c_str());
            }
            // A held step waits for its release; every other one goes back in its place by
            // arrival order.
            if (!Step::heldFlags(it->second.step->flags) &&
                !isIdle(stepId)) {
                auto pos = idle_.begin();
                while (pos != idle_.end() && steps_[*pos].seq < it->second.seq) ++pos;
                insertIdle(pos, stepId);
            }
            break;
        default:  // started, pending, resumed, preempted: the step keeps its machines
            break;
        }
    }
    if (report == Trans::CMJobStatus || report == Trans::CMCompletion || report == Trans::CMReject ||
        report == Trans::JobVacated)
        match();
}

// A reported value as text, whatever its kind.
static string valueText(const brev::wire::MachineValue& v) {
    switch (v.kind) {
        case brev::wire::MachineValue::Number: return string(v.number);
        case brev::wire::MachineValue::Real: return string::format("%g", v.real);
        default: return v.text;
    }
}

namespace {
// Whether what came on connection `order` is older than what the machine's record holds (then
// logged); the record takes the order when it is not.
bool olderThanTaken(NegotiatorMachine& m, unsigned long long order, const char* what) {
    if (!brev::olderThanTaken(m.lastOrder, order)) return false;
    dprintfx(D_ALWAYS, "STARTD_INFO: a %s of %s came after a later one; it is not taken.\n", what, m.name.c_str());
    return true;
}
}  // namespace

void Negotiator::machineReport(const string& name, const brev::wire::MachineReport& report,
                               unsigned long long order) {
    std::map<std::string, int> classCounts = configuredClassCounts(name);
    {
        std::lock_guard<std::mutex> g(lock_);
        NegotiatorMachine& m = machines_[name];
        m.name = name;
        if (olderThanTaken(m, order, "machine report")) return;
        m.classMax = std::move(classCounts);
        if (const auto* v = report.find(kState)) m.reported = valueText(*v);
        m.state = m.drained ? string("Drain") : m.reported;  // drained until its master resumes it
        if (const auto* v = report.find(kMaxStarters)) m.maxStarters = std::atoi(valueText(*v).c_str());
        if (const auto* v = report.find(kRunning)) {
            m.running = std::atoi(valueText(*v).c_str());
            m.runningReported = true;
        }
        // The run classes, when the report names them.
        const auto* v = report.find(kRunClasses);
        if (v && v->kind == brev::wire::MachineValue::Text) m.runClasses = v->text;
        m.up = true;
        m.lastReport = time(nullptr);
        countEndsUnheard(m, m.lastReport);
        dprintfx(D_JOB, "STARTD_INFO: %s state %s, %d of %d starters.\n", name.c_str(),
                 m.state.c_str(), m.running, m.maxStarters);
    }
    match();
}

void Negotiator::machineGone(const string& name, unsigned long long order) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = machines_.find(name);
    if (it == machines_.end()) return;
    if (olderThanTaken(it->second, order, "shutdown notice")) return;
    it->second.up = false;
    dprintfx(D_ALWAYS, "STARTD_SHUTDOWN: Machine %s is down.\n", name.c_str());
}

// SendAllJobs, then EnableNegotiatorQueue: the daemon holds its queue to this manager while it
// sends its jobs.
void Negotiator::askForJobs(const string& schedd) {
    queueToSchedd(schedd, new NegotiatorPlainOutbound(Trans::SendAllJobs, BV_SCHEDD, 2, 5));
    queueToSchedd(schedd, new NegotiatorPlainOutbound(Trans::EnableNegotiatorQueue, BV_SCHEDD, 1, 5));
}

void Negotiator::scheddSeen(const string& schedd) {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (std::find(activeSchedds_.begin(), activeSchedds_.end(), schedd) == activeSchedds_.end())
            activeSchedds_.push_back(schedd);
        if (!askedSchedds_.insert(schedd.str()).second) return;
    }
    // Its idle steps are known only to the manager that ran before this one.
    dprintfx(D_ALWAYS, "SCHEDD_INFO: Scheduler daemon %s is new to this central manager; its jobs are asked for.\n",
             schedd.c_str());
    askForJobs(schedd);
}

std::vector<string> Negotiator::activeSchedds() {
    std::lock_guard<std::mutex> g(lock_);
    return activeSchedds_;
}

void Negotiator::scheddGone(const string& schedd) {
    std::lock_guard<std::mutex> g(lock_);
    activeSchedds_.erase(std::remove(activeSchedds_.begin(), activeSchedds_.end(), schedd), activeSchedds_.end());
    askedSchedds_.erase(schedd.str());
    for (auto it = steps_.begin(); it != steps_.end();) {
        auto next = std::next(it);
        if (it->second.schedd == schedd) forgetStep(it);
        it = next;
    }
    dprintfx(D_ALWAYS, "SCHEDD_SHUTDOWN: Scheduler daemon %s is gone; its steps are forgotten.\n",
             schedd.c_str());
}

void Negotiator::resetSchedd(const string& schedd) {
    scheddGone(schedd);
    {
        std::lock_guard<std::mutex> g(lock_);
        askedSchedds_.insert(schedd.str());
    }
    askForJobs(schedd);
}

void Negotiator::jobStartAnswered(const string& stepId, int result, bool answered) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = steps_.find(stepId);
    if (it == steps_.end()) return;
    if (result == 1) return;  // started: the step keeps its machines until it ends
    if (result == -4) {
        // the scheduler daemon cannot start it yet: idle again
        releaseMachines(it->second);
        it->second.step->removeDispatchData();
        if (!Step::heldFlags(it->second.step->flags) && !isIdle(stepId)) addIdle(stepId);
        return;
    }
    if (result == -1 && answered) {
        // The scheduler daemon refused the order and says what became of the step: a step it
        // put back to Idle is reported Rejected, one it does not hold is reported removed,
        // and a step in another state is settled by its reset. Until then the step stays,
        // off the machines; forgotten here, a step put back to Idle would never be matched
        // again.
        if (isIdle(stepId)) return;  // its Rejected report came first
        releaseMachines(it->second);
        it->second.step->removeDispatchData();
        dprintfx(D_ALWAYS, "JOB_START: Step %s was not started (%d); its scheduler daemon's report follows.\n",
                 stepId.c_str(), result);
        return;
    }
    dprintfx(D_ALWAYS, "JOB_START: Step %s was not started (%d); it is forgotten.\n", stepId.c_str(),
             result);
    forgetStep(it);
}

void Negotiator::scheddState(const string& schedd, int state) {
    if (state < 0) return;  // not reported
    bool reopened = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (state == 0) {
            reopened = closedSchedds_.erase(schedd.str()) > 0;
        } else if (closedSchedds_.insert(schedd.str()).second) {
            dprintfx(D_ALWAYS, "SCHEDD_INFO: Scheduler daemon %s starts no steps now (state %d); its steps wait.\n",
                     schedd.c_str(), state);
        }
    }
    if (reopened) {
        dprintfx(D_ALWAYS, "SCHEDD_INFO: Scheduler daemon %s starts steps again.\n", schedd.c_str());
        match();
    }
}

// A machine that could start one more step now, whatever the step.
bool Negotiator::takesWork(const NegotiatorMachine& m, time_t now) const {
    if (!m.up || m.left || !stateTakesWork(m.state)) return false;
    if (machineTimeout_ > 0 && now - m.lastReport > machineTimeout_) return false;
    return m.assigned - m.endsUnheard < m.maxStarters;
}

void Negotiator::countEndsUnheard(NegotiatorMachine& m, time_t now) {
    if (!m.runningReported || now - m.lastAssigned < kMatchSettleSeconds) return;
    int unheard = std::max(0, m.assigned - std::max(0, m.running));
    if (unheard > m.endsUnheard)
        dprintfx(D_ALWAYS,
                 "STARTD_INFO: %s runs %d of the %d starters matches gave it; the other %d ended without word from "
                 "their scheduler daemons and are given out again.\n",
                 m.name.c_str(), m.running, m.assigned, unheard);
    m.endsUnheard = unheard;
}

bool Negotiator::fits(const NegotiatorStep& st, std::vector<NegotiatorMachine*>& chosen) {
    int wanted = 0;
    UiLink<Node>* cur = nullptr;
    for (Node* n = st.step->nodes().next(cur); n; n = st.step->nodes().next(cur))
        wanted += std::max(1, n->minimum);
    wanted = std::max(1, wanted);
    const std::string cls = classOf(st.step);
    const bool alone = wantsMachinesAlone(st.step);
    time_t now = time(nullptr);
    for (int pass = 0; pass < 2 && (int)chosen.size() < wanted; ++pass) {
        chosen.clear();
        for (auto& [name, m] : machines_) {
            if (!takesWork(m, now)) continue;
            // A machine that runs a step asking for its machines alone takes no other; such a
            // step takes only a machine that runs nothing.
            if (m.notShared > 0 || (alone && m.assigned - m.endsUnheard > 0)) continue;
            // Machines that refused the step are taken only when no other fits, and only
            // once they have rested.
            auto refused = st.rejectedOn.find(name);
            if (refused != st.rejectedOn.end() && (pass == 0 || now < refused->second)) continue;
            if (!m.runClasses.empty()) {
                std::istringstream in(m.runClasses.str());
                string word;
                bool ok = false;
                for (std::string w; in >> w;)
                    if (w == cls) ok = true;
                if (!ok) continue;
            }
            // The machine's count of the class bounds the class's steps there; a class it no
            // longer lists (or lists with count 0) takes none.
            if (!m.classMax.empty()) {
                auto most = m.classMax.find(cls);
                auto held = m.classAssigned.find(cls);
                if (most == m.classMax.end() || (held != m.classAssigned.end() && held->second >= most->second))
                    continue;
            }
            chosen.push_back(&m);
            if ((int)chosen.size() == wanted) break;
        }
    }
    return (int)chosen.size() == wanted;
}

// A serial step's placement on its machine: the node's master task (its first task when the
// job named none) gets one instance there, and the node records the machine.
static void placeSerialStep(Step* step, const string& machine) {
    if (step->stepType != Step::STEP_SERIAL) return;
    UiLink<Node>* nc = nullptr;
    Node* node = step->nodes().next(nc);
    if (!node) return;
    Task* master = node->masterTask();
    if (!master) {
        UiLink<Task>* tc = nullptr;
        master = node->tasks().next(tc);
        if (!master) return;
        master->type = Task::TASK_MASTER;
    }
    node->machines().clear();
    node->addMachine(machine, 1);
    while (TaskInstance* old = master->instances().delete_first()) old->rel_ref("placeSerialStep");
    auto* ti = new TaskInstance();
    ti->machineName = machine;
    master->addInstance(ti);
}

// A parallel step's placement on its machines, in the start order's form: the master task
// (the launcher) gets one instance on the first machine, the other task its instances on
// every machine, numbered from 0 in machine order.
static void placeParallelStep(Step* step, const std::vector<string>& machines) {
    if (step->stepType != Step::STEP_PARALLEL || machines.empty()) return;
    UiLink<Node>* nc = nullptr;
    Node* node = step->nodes().next(nc);
    if (!node) return;
    Task* master = node->masterTask();
    Task* tasks = node->getAnyNonMasterTask();
    if (!master || !tasks) return;
    node->machines().clear();
    for (const string& m : machines) node->addMachine(m, 1);
    for (Task* t : {master, tasks})
        while (TaskInstance* old = t->instances().delete_first()) old->rel_ref("placeParallelStep");
    auto* mi = new TaskInstance();
    mi->machineName = machines.front();
    mi->taskId = -1;
    master->addInstance(mi);
    int id = 0;
    for (const string& m : machines)
        for (int k = 0; k < std::max(1, tasks->instanceCount); ++k) {
            auto* ti = new TaskInstance();
            ti->machineName = m;
            ti->taskId = id++;
            ti->index = k;
            tasks->addInstance(ti);
        }
}

void Negotiator::match() {
    std::vector<std::pair<string, OutboundTransAction*>> sends;
    std::vector<std::function<void()>> deferred;
    {
        std::lock_guard<std::mutex> g(lock_);
        time_t now = time(nullptr);
        auto anyTakesWork = [&] {
            for (auto& [name, m] : machines_)
                if (takesWork(m, now)) return true;
            return false;
        };
        // Once no machine can take a step, no further idle step is looked at: a long queue
        // costs nothing while the machines are full.
        for (auto id = idle_.begin(); id != idle_.end() && anyTakesWork();) {
            NegotiatorStep& st = steps_[*id];
            std::vector<NegotiatorMachine*> chosen;
            if (closedSchedds_.count(st.schedd.str()) || !fits(st, chosen)) {
                ++id;
                continue;
            }
            st.step->removeDispatchData();
            for (NegotiatorMachine* m : chosen) {
                BvMachine* bm = dynamic_cast<BvMachine*>(Machine::get_machine(m->name));
                if (!bm) continue;
                st.step->addMachine(bm);
                st.machines.push_back(m->name);
                ++m->assigned;
                countClass(*m, st.countedClass = classOf(st.step), +1);
                if (wantsMachinesAlone(st.step)) ++m->notShared;
                m->lastAssigned = now;
            }
            if (!st.machines.empty()) placeSerialStep(st.step, st.machines.front());
            placeParallelStep(st.step, st.machines);
            st.step->dispatchTime = (int)time(nullptr);
            dprintfx(D_ALWAYS, "MATCH: Step %s goes to %s%s.\n", st.id.c_str(), chosen[0]->name.c_str(),
                     chosen.size() > 1 ? " and others" : "");
            if (std::function<void()> sa = sendLocalResources(st)) deferred.push_back(std::move(sa));
            else sends.push_back({st.schedd, new NegotiatorJobStartOutbound(st.job, st.step)});
            id = eraseIdle(id);
        }
    }
    for (auto& [schedd, tx] : sends) queueToSchedd(schedd, tx);
    for (auto& send : deferred) send();
}

// The hold a scheduler daemon asks for: its own steps named, or every step of its jobs named,
// are held here (not matched until released) and the daemon is sent their new flag words.
void Negotiator::holdSteps(const string& schedd, const std::vector<string>& stepIds,
                           const std::vector<string>& jobIds, int holdType, int requestTime) {
    // Hold type 3 ends the hold of a move (NegotiatorMove.cpp).
    if (holdType == 3) return endMoveHold(schedd, stepIds, jobIds);
    std::vector<brev::wire::JobFlagsRequest> flags;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto hold = [&](NegotiatorStep& ns) {
            Step* st = ns.step;
            // A user hold is bit 0x10; a system hold (and the hold of a moved job) bit 0x08.
            if (holdType == 0) {
                st->flags |= 0x10;
                st->userHoldTime = requestTime;
            } else {
                st->flags |= 0x08;
                // Held for its own sake: the end of a move under way leaves this hold.
                ns.moveSetHold = false;
                st->lastSystemHoldTime = requestTime;
            }
            st->lastHoldTime = requestTime;
            dropIdle(ns.id);
            dprintfx(D_ALWAYS, "SCHEDD_HOLD: Step %s of %s is held (flags %d).\n", ns.id.c_str(), schedd.c_str(),
                     st->flags);
            brev::wire::JobFlagsRequest r;
            r.stepId = ns.id;
            r.flags = st->flags & ~kMoveBit;  // the move hold is this manager's own
            r.userHoldTime = st->userHoldTime;
            r.lastHoldTime = st->lastHoldTime;
            r.lastSystemHoldTime = st->lastSystemHoldTime;
            flags.push_back(r);
        };
        for (const string& id : stepIds) {
            auto it = steps_.find(id);
            if (it == steps_.end() || it->second.schedd != schedd) {
                dprintfx(D_ALWAYS, "SCHEDD_HOLD: %s asked to hold step %s, which it does not own here.\n",
                         schedd.c_str(), id.c_str());
                continue;
            }
            hold(it->second);
        }
        for (const string& job : jobIds)
            for (auto& [id, ns] : steps_)
                if (ns.schedd == schedd && ns.job && ns.job->id() == job) hold(ns);
    }
    for (const auto& r : flags) queueToSchedd(schedd, new NegotiatorJobFlagsOutbound(r));
}

int Negotiator::idleCount() {
    std::lock_guard<std::mutex> g(lock_);
    return (int)idle_.size();
}

int Negotiator::machineCountUp() {
    std::lock_guard<std::mutex> g(lock_);
    int n = 0;
    for (auto& [name, m] : machines_) n += m.up ? 1 : 0;
    return n;
}
