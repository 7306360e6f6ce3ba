#include "startd/Startd.h"

#include <chrono>

#include "config/BvConfig.h"
#include "core/KernelPath.h"
#include "core/Printer.h"
#include "daemon/InstanceLock.h"
#include "daemon/LogControlCommands.h"

#include "startd/tree/HierStatus.h"
#include "startd/tree/HierTransactions.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "startd/network/AdapterHeartbeat.h"
#include "startd/steps/ExecuteDir.h"
#include "startd/steps/LimitTimers.h"
#include "startd/PollTimer.h"
#include "startd/machine/MachineSituation.h"
#include "startd/machine/StartExpr.h"
#include "startd/StartdLog.h"
#include "startd/StartdSpecific.h"
#include "startd/steps/StartdStep.h"
#include "startd/steps/StepTransactions.h"
#include "startd/steps/StepValues.h"
#include "startd/TimerPlan.h"

using namespace startd;

Startd::Startd(int)
    : services{params,
               terminatedDir,
               machine,
               table,
               shuttingDown,
               shutdownLock,
               [this] { forceUpdate(); },
               [this] { drainStartd(); },
               [this] { return globalStatus(); },
               [this](StartdStep* step) { return jobMatch(step); },
               [this](int pid) { clean_starter_log(pid); },
               [this](const std::string& id, bool terminated) { recoverStep(id, terminated); },
               [this] { handleIOerror(); },
               &affinity,
               &tracking,
               &network},
      table(services),
      heartbeats(std::make_unique<AdapterHeartbeats>()) {
    services.steps = &table;
    services.evalMachineBool = [this](const std::string& expr, int& result, StartdStep* step) {
        return evalMachineBool(expr, result, step);
    };
    services.heartbeats = heartbeats.get();
    services.reconstructTerminated = [this](const std::string& id, int fromHic, const char* host) {
        return reconstruct_terminated_step(id, fromHic, host);
    };
    installHierLinks(services);
}

void Startd::correctPrestarted() {
    int& n = params.prestartedStarters;
    if (n < 0) {
        dprintfx(D_ALWAYS, "Prestarted_starters value can't be negative( %d). The default(1) is used.\n", n);
        n = 1;
    }
    int dstg = 0;
    if (n > params.maxStarters + dstg) {
        dprintfx(D_ALWAYS,
                 "Prestarted_Starters value( %d) can't be more the Max_Starters( %d) and Dstg_Max_Starters(%d). "
                 "Prestarted_Starters are set to Max_Starters + Dstg_Max_Starters(%d).\n",
                 n, params.maxStarters, dstg, params.maxStarters + dstg);
        n = params.maxStarters + dstg;
    }
}

Startd::~Startd() {
    {
        std::lock_guard<std::mutex> g(reportsInFlight->lock);
        reportsInFlight->ended = nullptr;
    }
    if (pollTimer_) pollTimer_->stop();
    if (statusTimer) statusTimer->stop();
    for (std::thread& t : ioDrains) t.join();
    // Steps whose starters were never asked (the daemon did not get to listen).
    for (StartdStep* s : deferred_) s->job()->rel_ref("Startd::deferStatus");
    if (executeDirLockFd_ >= 0) ::close(executeDirLockFd_);
}

// ---------------------------------------------------------------------------------------------
// Start-up

bool Startd::lockExecuteDir() {
    return brev::InstanceLock::takeFor(params.executeDir, kExecuteDirLockName, "Brev_startd", "execution daemon",
                                       "execute directory", executeDirLockFd_);
}

int Startd::config() {
    std::string err;
    if (loadStartdParams(params, err) != 0) {
        dprintfx(D_ALWAYS, "%s\n", err.c_str());
        return 1;
    }
    if (!options.commDir.empty()) params.commDir = options.commDir;
    affinity.setMode(params.affinity);
    std::string fatal = checkStartupParams(params, firstConfiguration != 0, nullptr);
    if (!fatal.empty()) {
        dprintfx(D_ALWAYS, "%s", fatal.c_str());
        return 1;
    }
    // Another execution daemon on this execute directory would have its steps taken for steps
    // of a daemon that ended, and its sockets too.
    if (!lockExecuteDir()) return 1;
    firstConfiguration = 0;
    correctPrestarted();
    merge_runpolicy();
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "**          BREV_STARTD STARTING UP          **\n");
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "\n");
    {
        std::lock_guard<std::mutex> g(machine.lock);
        machine.name = params.hostName;
        machine.address = params.address;
        machine.idleDevice1 = params.idleDevice1;
        machine.idleDevice2 = params.idleDevice2;
        machine.speed = params.speed;
        long now = time(nullptr);
        machine.reset(now);
        machine.initSmtState();
        std::string s = machine.getStateInfo();
        getGlobalStateInfo(s);
        machine.set_startd_state(s);
        dprintfx(D_FULLDEBUG, "StartdMachine: set state to %s\n", s.c_str());
        machine.set_startd_enteredstate((int)now);
        machine.set_startd_configtime((int)now);
    }
    makeMachineGroupInstance();
    // The adapters whose windows and tables the steps' network tables use.
    network.configure(BvConfig::this_cluster, string(params.hostName.c_str()),
                      std::string(brev::kernelPath("/run/brev_switch").c_str()));
    numberOfNetworks = -1;
    HierarchicalStatusOutboundTransaction::numberOfNetworks = getNumberOfNetworks();
    StarterTable::removeStaleSockets(params.commDir, params.executeDir);
    if (!reconstructStep) reconstructStep = [this](const char* n) { table.reconstruct_step(n); };
    if (!checkTerminatedDir) checkTerminatedDir = [this](int minutes) { table.check_terminated_dir(minutes); };
    askStartersForTheirSteps();
    const std::vector<StepWithoutFile> withoutFiles = stepDirectoriesWithoutFiles();
    int scanned = cleanup_execute_dir(
        params.executeDir, terminatedDir, [this](const char* name) { reconstructStep(name); },
        [this] { checkTerminatedDir(0); });
    endHandBacks();
    if (scanned != 0) return 1;
    reportStepsWithoutFiles(withoutFiles);
    init_environ();
    configTracking();
    // Steps that survived a restart and that the module holds stopped stay stopped.
    tracking.process_tracking_get_starter_list([this](int pid, bool stopped) {
        StartdStep* step = table.getEntry(pid);
        if (!step) return false;
        if (stopped) step->update_stop();
        StarterTable::release(step, "int Startd::process_tracking_get_starter_list()");
        return true;
    });
    return 0;
}

void Startd::startThreads() {
    hierListening();
    std::vector<StartdStep*> deferred;
    {
        std::lock_guard<std::mutex> g(deferredLock_);
        listensForStarters_ = true;
        deferred.swap(deferred_);
    }
    for (StartdStep* step : deferred) startDeferredStatus(step);
    if (peers) {
        peers->sendAllAdapters(3);
        peers->sendAllAdapters(12);
        if (!params.region.empty()) {
            peers->sendAllAdapters(11);
        } else {
            dprintfx(D_FULLDEBUG,
                     "%s: No previous region manager found; therefore, do not need to stop previous "
                     "region manager from monitoring. \n",
                     __PRETTY_FUNCTION__);
        }
    }
    init_wakeup_timers();
    table.startPrestartersThread();
}

// ---------------------------------------------------------------------------------------------
// Polling cycle

void Startd::init_wakeup_timers() {
    if (shuttingDown) return;
    TimerPlan plan = planTimers(params.poll, pollsPerUpdate);
    std::lock_guard<std::mutex> g(shutdownLock);
    if (shuttingDown) return;
    pollsPerUpdate = plan.pollsPerUpdate;
    if (!pollTimer_) {
        pollTimer_ = std::make_unique<PollTimer>([this] {
            check_orphan();
            updateContext();
        });
        std::lock_guard<std::mutex> r(reportsInFlight->lock);
        reportsInFlight->ended = [this] {
            if (updateRequested.load()) wakePollForReport();
        };
    }
    pollTimer_->update_interval(plan.pollMs);
    if (!statusTimer) statusTimer = std::make_unique<PollTimer>([this] { table.checkStatusUpdates(); }, false);
    statusTimer->update_interval(1000);
    {
        // The machine's readings of /proc serve one polling interval (a little less, so that
        // each poll of the timer finds the last one stale): every step that starts or ends
        // asks for a report, and those reports share the interval's reading.
        std::lock_guard<std::mutex> m(machine.lock);
        machine.proc.setFreshness((long long)plan.pollMs * 900);
        // A start or a reconfiguration takes the processor topology as it is now.
        machine.topologySec = machine.topologyUsec = 0;
    }
    // The job CPU limit check and the accounting report, on one timer when their intervals
    // are the same.
    if (!limitTimers_)
        limitTimers_ = std::make_unique<LimitTimers>([this] { table.job_limit_check(); }, [this] { send_acct_totals(); });
    limitTimers_->apply(plan);
    if (!terminatedTimer_)
        terminatedTimer_ = std::make_unique<PollTimer>(
            [this] {
                if (shuttingDown) return;
                table.check_terminated_dir(60);
                table.verifySteps();
            },
            false);
    terminatedTimer_->update_interval(plan.terminatedMs);
}

// The request is a flag of its own: a poll that was running while the counter was reset
// would otherwise count on from the old value and the forced report would wait for the next
// regular one.
// While a report to each manager is on its way the wake-up is left to the end of one of them
// (ReportsInFlight): a step's start and end each ask for a report, and on a busy machine the
// requests would otherwise each make an evaluation and a report of their own. The flag is set
// before the counts are read and a count dropped before the flag is read, so one of the two
// sides always wakes the poll.
//
// Nor does a forced report come sooner than forcedReportSpacingMs after the last report began:
// on a machine whose steps start and end hundreds of times a second, the requests of that
// time share one evaluation and one report to each manager, which then learn of the change
// within the spacing.
void Startd::forceUpdate() {
    updateRequested = true;
    if (reportsInFlight->holding()) return;
    wakePollForReport();
}

static long long steadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Startd::wakePollForReport() {
    if (shuttingDown || !pollTimer_) return;
    long long waitUs = lastReportAtUs_.load() + (long long)forcedReportSpacingMs * 1000 - steadyUs();
    if (waitUs > 0)
        pollTimer_->wakeupAfter((int)((waitUs + 999) / 1000));  // never before the spacing's end
    else
        pollTimer_->wakeup();
}

std::shared_ptr<void> ReportsInFlight::token(const std::shared_ptr<ReportsInFlight>& self, int target) {
    count[target].fetch_add(1);
    return std::shared_ptr<void>(nullptr, [self, target](void*) {
        if (self->count[target].fetch_sub(1) != 1) return;
        std::lock_guard<std::mutex> g(self->lock);
        if (self->ended) self->ended();
    });
}

void Startd::xEvent() {
    machine.lastInputTime = (int)time(nullptr);
    if (!shuttingDown && pollTimer_) pollTimer_->wakeup();
}

void Startd::cancelAllTimers() {
    // Every timer stops here, the accounting one included, so that nothing is sent for a
    // step after the shutdown has begun.
    if (pollTimer_) pollTimer_->stop();
    if (statusTimer) statusTimer->stop();
    if (limitTimers_) limitTimers_->stop();
    table.ckptQueues.stop();
    if (terminatedTimer_) terminatedTimer_->stop();
}

void Startd::check_orphan() {
    if (getppid() == 1) orphaned();
}

void Startd::orphaned() {
    if (shuttingDown) return;
    dprintfx(D_ALWAYS, "%s has been orphaned! startd will shutdown.\n", "Brev_startd");
    table.vacateAll();
    sigShutdown();
}

static long long calcDisk(const std::string& path) {
    struct statvfs sv;
    if (path.empty() || statvfs(path.c_str(), &sv) != 0) return -512;
    return (long long)((unsigned long long)sv.f_bavail * sv.f_frsize / 1024ULL) - 512;
}

static bool evalStartValue(const std::string& n, StartdMachine& m, double& v) {
        if (!strcasecmp(n.c_str(), "LoadAvg")) v = m.loadAverage;
        else if (!strcasecmp(n.c_str(), "KeyboardIdle")) v = m.keyboardIdle;
        else if (!strcasecmp(n.c_str(), "Memory")) v = (double)m.realMemory;
        else if (!strcasecmp(n.c_str(), "FreeRealMemory")) v = (double)m.freeRealMemory;
        else if (!strcasecmp(n.c_str(), "Cpus")) v = m.cpus;
        else if (!strcasecmp(n.c_str(), "Disk")) v = (double)m.disk;
        else if (!strcasecmp(n.c_str(), "CustomMetric")) v = m.customMetric;
        else return false;
        return true;
}

static int evalStart(const std::string& expr, StartdMachine& m, int& result) {
    return evaluate_bool(expr, result, [&m](const std::string& n, double& v) { return evalStartValue(n, m, v); });
}

bool Startd::startAllows() {
    int result = 0;
    if (evalStart(params.startExpr, machine, result) < 0) return false;
    return result != 0;
}

StartdStep* Startd::getStepFromPID(int pid) {
    if (pid <= 0) return nullptr;
    if (StartdStep* s = table.getEntry(pid)) return s;
    StartdStep* found = nullptr;
    for (StartdStep* s : table.snapshot()) {
        if (!found && s->starterPid > 0) {
            std::lock_guard<std::mutex> g(table.processTable.lock);
            for (const ProcEntry& e : table.processTable.get_child_pids(s->starterPid, 4096))
                if (e.pid == pid) found = s;
        }
        // The found step keeps the reference of the copy for the caller.
        if (s != found) StarterTable::release(s, "Startd::getStepFromPID");
    }
    return found;
}

int Startd::jobMatch(StartdStep* step) {
    int result = 1;
    if (evalMachineBool(params.startExpr, result, step) < 0) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s Can't evaluate \"START\" expression.\n", step->stepId().c_str());
        return 0;
    }
    if (!result) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s \"START\" expression returns FALSE.\n", step->stepId().c_str());
        return 0;
    }
    return 1;
}

int Startd::evalMachineBool(const std::string& expr, int& result, StartdStep* step) {
    if (!step) {
        std::lock_guard<std::mutex> g(machine.lock);
        return evalStart(expr, machine, result);
    }
    StepValues v = stepValues(*step, MachineSituation::now());
    std::lock_guard<std::mutex> g(machine.lock);
    return evaluate_bool(expr, result, [&](const std::string& n, double& out) {
        if (v.lookup(n, out)) return true;
        return evalStartValue(n, machine, out);
    });
}

void Startd::evaluate_situation() {
    std::lock_guard<std::mutex> g(machine.lock);
    StartdMachine& m = machine;
    if (m.firstEvaluation || m.state == "Idle") m.memoryRealVirtual();
    m.set_disk(calcDisk(params.executeDir));
    m.set_tmp(calcDisk("/tmp"));
    long now = time(nullptr);
    m.set_keyboard_idle(m.userIdleTime(now));
    m.set_load_average(m.proc.load_avg());
    evaluateSwitch();
    if (!m.firstEvaluation) {
        int result = 0;
        int rc = evalStart(params.startExpr, m, result);
        if (rc < 0) {
            dprintfx(D_FULLDEBUG, "Can't evaluate START expression, forcing an update");
            forceUpdate();
        } else if (result != m.lastStartResult) {
            dprintfx(D_FULLDEBUG, "START expression evaluation changes from %s to %s\n",
                     m.lastStartResult ? "TRUE" : "FALSE", result ? "TRUE" : "FALSE");
            m.lastStartResult = result;
            forceUpdate();
        }
    }
    m.firstEvaluation = 0;
}

void Startd::updateContext() {
    if (shuttingDown) return;
    evaluate_situation();
    restoreWindows();
    MachineSituation::evaluate(services);
    int c = pollCounter;
    if (updateRequested.exchange(false)) c = 0;
    if (c == 0) {
        lastReportAtUs_ = steadyUs();
        checkReconfigAdapters();
        update_collector();
    }
    c = c + 1;
    if (c >= pollsPerUpdate) c = 0;
    pollCounter = c;
}

MachineReport Startd::buildReport(int target) {
    using brev::wire::MachineValue;
    MachineReport r;
    r.target = target;
    r.body.machine = string(params.hostName.c_str());
    std::lock_guard<std::mutex> g(machine.lock);
    r.body.group = groupInstance;
    machine.setChangebits();
    const StartdMachine& m = machine;
    for (int id : m.markedIds()) {
        MachineValue v = MachineValue::ofNumber(id, 0);
        switch (id) {
            case M_ARCH: v = MachineValue::ofText(id, m.arch); break;
            case M_OPSYS: v = MachineValue::ofText(id, m.opsys); break;
            case M_STATE: v = MachineValue::ofText(id, m.state); break;
            case M_SUBNET: v = MachineValue::ofText(id, m.subnet); break;
            case M_RUN_CLASSES: v = MachineValue::ofText(id, m.runClassesText()); break;
            case M_CPUS: v.number = m.cpus; break;
            case M_CUSTOM_METRIC: v.number = m.customMetric; break;
            case M_DISK: v.number = m.disk; break;
            case M_TMP: v.number = m.tmp; break;
            case M_KEYBOARD_IDLE: v.number = m.keyboardIdle; break;
            case M_LOAD_AVG: v = MachineValue::ofReal(id, m.loadAverage); break;
            case M_SPEED: v = MachineValue::ofReal(id, m.speed); break;
            case M_HIER_DELAY: v = MachineValue::ofReal(id, m.hierDelay); break;
            case M_REAL_MEMORY: v.number = m.realMemory; break;
            case M_TOTAL_REAL_MEMORY: v.number = m.totalRealMemory; break;
            case M_FREE_REAL_MEMORY: v.number = m.freeRealMemory; break;
            case M_SWAP: v.number = m.swapSpace; break;
            case M_PAGES_IN: v.number = m.pagesIn; break;
            case M_PAGES_OUT: v.number = m.pagesOut; break;
            case M_PAGES_FREED: v.number = m.pagesFreed; break;
            case M_PAGES_SCANNED: v.number = m.pagesScanned; break;
            case M_CONFIG_TIME: v.number = m.configTime; break;
            case M_CONFIG_MICROSEC: v.number = m.configMicrosec; break;
            case M_ENTERED_STATE: v.number = m.enteredState; break;
            case M_STARTERS_RUNNING: v.number = m.startersRunning; break;
            case M_RDMA: v.number = m.rdma; break;
            // The machine's maximum of starters (the model's BV_MACHINE_MAX_STARTERS).
            case M_CORE_25087: v.number = m.runpolicy().max_starters; break;
            // Processor topology: the model's wire forms of the managers.
            case M_CPU_SET: v = MachineValue::ofBytes(id, topologyBytes(*m.topology.cpuMgr)); break;
            case M_MCMS: v = MachineValue::ofBytes(id, topologyBytes(*m.topology.mcmMgr)); break;
            case M_PCORES: v = MachineValue::ofBytes(id, topologyBytes(*m.topology.pcoreMgr)); break;
            case M_SMT_STATE: v.number = m.topology.currentSmt; break;
            default: break;
        }
        r.body.values.push_back(v);
    }
    return r;
}

namespace {

// The job keys of the steps held here; preempted steps hold no resources and are left out.
struct CollectJobkeys : StarterTable::StepFunctor {
    std::string name;
    std::vector<int> keys;
    int operator()(StartdStep* s) override {
        Status* st = s->machineStatus();
        if (!st || st->state() != Status::STATE_PREEMPTED) keys.push_back(s->jobKey);
        return 1;
    }
};

}  // namespace

void Startd::evaluateConfig() {
    static const char* fn = "void StartdMachine::evaluateConfig()";
    table.display_table();
    CollectJobkeys collect;
    table.traverse(collect);
    int metric = 0;
    bool haveMetric = !params.customMetricCommand.empty();
    if (haveMetric) metric = forkCustomMetric(params.customMetricCommand);
    std::lock_guard<std::mutex> g(machine.lock);
    machine.memoryRealVirtual();
    // Like the readings of /proc, one evaluation of the topology in /sys serves the reports of
    // a polling interval.
    if (machine.proc.renew(machine.topologySec, machine.topologyUsec)) machine.evaluateTopology();
    std::string s = machine.getStateInfo();
    getGlobalStateInfo(s);
    machine.set_startd_state(s);
    dprintfx(D_FULLDEBUG, "%s: set state to %s\n", fn, s.c_str());
    machine.set_startd_running(machine.runpolicy().startersInUse);
    if (haveMetric) machine.set_custom_metric(metric);
    dprintfx(D_FULLDEBUG, "%s: Checking for RDMA resource. %d known jobs\n", fn, (int)collect.keys.size());
    machine.set_rdma(machine.getRDMA(collect.keys, network.allAdapters()));
}

void Startd::update_collector() {
    evaluateConfig();
    if (peers) {
        for (int target : {0, 1}) {
            MachineReport r = buildReport(target);
            r.inFlight = reportsInFlight->token(reportsInFlight, target);
            peers->sendMachineReport(r);
        }
    }
    ++reportsSent_;
    // A drain stays in force until a Resume: the managers see "Drain" in every report, and
    // local starts stay blocked, also for a drain caused by a prolog or an I/O error.
}

// ---------------------------------------------------------------------------------------------
// Machine-wide commands

bool Startd::getGlobalStateInfo(std::string& s) const {
    if (globalStatus_ & SUSPEND) s = "Suspend";
    else if (globalStatus_ & FLUSH) s = "Flush";
    else if (globalStatus_ & DRAIN) s = "Drain";
    else return false;
    return true;
}

void Startd::drainStartd() { drain(0); }

void Startd::drain(int type) {
    dprintfx(D_ALWAYS, "Got DRAIN command.\n");
    {
        std::lock_guard<std::mutex> g(tableLock);
        if (globalStatus_ & DRAIN) {
            dprintfx(D_FULLDEBUG, "Already drained. DRAIN command ignored.\n");
            return;
        }
        globalStatus_ |= DRAIN;
        if (type == 1) globalStatus_ |= SWT_DRAIN;
        else globalStatus_ &= ~SWT_DRAIN;
    }
    table.cleanPrestarters();
    forceUpdate();
}

void Startd::flush() {
    dprintfx(D_ALWAYS, "Got FLUSH command.\n");
    {
        std::lock_guard<std::mutex> g(tableLock);
        globalStatus_ |= FLUSH;
    }
    MachineSituation::flushSteps(services);
    table.cleanPrestarters();
    forceUpdate();
}

void Startd::suspend() {
    dprintfx(D_ALWAYS, "Got SUSPEND command.\n");
    {
        std::lock_guard<std::mutex> g(tableLock);
        globalStatus_ |= SUSPEND;
    }
    MachineSituation::suspendSteps(services);
    forceUpdate();
}

void Startd::resume() {
    dprintfx(D_ALWAYS, "Got RESUME command.\n");
    bool wasSuspended;
    {
        std::lock_guard<std::mutex> g(tableLock);
        wasSuspended = (globalStatus_ & SUSPEND) != 0;
        globalStatus_ = 0;
    }
    if (wasSuspended) {
        MachineSituation::resumeSteps(services);
        // The run policy applies again at once: a machine that is still busy suspends its
        // running steps again here.
        MachineSituation::evaluate(services);
    }
    table.postPrestarters();
    ioErrorHandled = 0;
    swtErrorHandled = 0;
    forceUpdate();
}

void Startd::resumeStartdOnDrain() {
    std::lock_guard<std::mutex> g(tableLock);
    if (globalStatus_ & (DRAIN | SWT_DRAIN)) globalStatus_ &= ~(DRAIN | SWT_DRAIN);
}

// Sets or clears the drained mark of the named classes ("allclasses": every class).
static void setClassBit(BvRunpolicy& policy, const std::vector<std::string>& names, bool drain) {
    bool all = !names.empty() && names[0] == "allclasses";
    for (const auto& c : policy.runclasses()) {
        bool hit = all;
        for (const auto& n : names)
            if (n == c->name) hit = true;
        if (!hit) continue;
        if (drain) c->flags |= BvRunclass::DRAINED;
        else c->flags &= ~BvRunclass::DRAINED;
    }
}

void Startd::merge_runpolicy() {
    auto fresh = std::make_unique<BvRunpolicy>(params.maxStarters, 0);
    for (size_t i = 0; i < params.classes.size(); ++i)
        fresh->append_runclass_list(std::make_unique<BvRunclass>(
            fresh.get(), params.classes[i], i < params.classMax.size() ? params.classMax[i] : 1));
    std::lock_guard<std::mutex> g(machine.lock);
    machine.replaceRunpolicy(std::move(fresh));
}

void Startd::drain_class(const std::vector<std::string>& classes) {
    dprintfx(D_ALWAYS, "Got DRAIN_CLASS command.\n");
    if (classes.empty()) return;
    {
        std::lock_guard<std::mutex> g(machine.lock);
        setClassBit(machine.runpolicy(), classes, true);
        machine.setChangebit(M_RUN_CLASSES);
        machine.set_startd_configtime((int)time(nullptr));
    }
    forceUpdate();
}

void Startd::resume_class(const std::vector<std::string>& classes) {
    dprintfx(D_ALWAYS, "Got RESUMECLASS command.\n");
    if (classes.empty()) return;
    {
        std::lock_guard<std::mutex> g(machine.lock);
        setClassBit(machine.runpolicy(), classes, false);
        machine.setChangebit(M_RUN_CLASSES);
        machine.set_startd_configtime((int)time(nullptr));
    }
    forceUpdate();
}

// ---------------------------------------------------------------------------------------------
// Custom metric

int Startd::forkCustomMetric(const std::string& command) {
    static const char* fn = __PRETTY_FUNCTION__;
    std::vector<std::string> words;
    size_t i = 0;
    while (i < command.size()) {
        while (i < command.size() && isspace((unsigned char)command[i])) ++i;
        size_t b = i;
        while (i < command.size() && !isspace((unsigned char)command[i])) ++i;
        if (i > b) words.push_back(command.substr(b, i - b));
    }
    if (words.empty()) return 1;
    dprintfx(D_FULLDEBUG, "%s:Forking Custom Metric Process Command =%s\n", fn, command.c_str());
    uid_t runUid = 0;
    gid_t runGid = 0;
    if (getuid() == 0 && !params.customMetricAsRoot) {
        struct passwd* pw = getpwnam("nobody");
        runUid = pw ? pw->pw_uid : 65534;
        runGid = pw ? pw->pw_gid : 65534;
    }
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        dprintfx(D_ALWAYS, "%s:Cannot spawn new CustomMetric Process Command =%s\n", fn, words[0].c_str());
        return 1;
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        setpgid(0, 0);  // its own group, so that a time-out ends what it started as well
        if (runUid != 0) {
            if (setgid(runGid) != 0 || setuid(runUid) != 0) _exit(1);
        }
        execv(argv[0], argv.data());
        _exit(1);
    }
    dprintfx(D_FULLDEBUG, "%s:%s started, pid = %d\n", fn, words[0].c_str(), (int)pid);
    int status = 0;
    long waitedMs = 0;
    long limitMs = (long)params.customMetricTimeout * 1000;
    while (true) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return 1;
        if (limitMs > 0 && waitedMs >= limitMs) {
            dprintfx(D_ALWAYS, "%s:Custom Metric Process %d did not end within %d seconds; killed.\n", fn,
                     (int)pid, params.customMetricTimeout);
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return 1;
        }
        usleep(20000);
        waitedMs += 20;
    }
    if (WIFEXITED(status)) {
        dprintfx(D_FULLDEBUG, "%s:Setting Custom Metric Value to %d \n", fn, WEXITSTATUS(status));
        return WEXITSTATUS(status);
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Signals and shutdown

void Startd::sigShutdown() {
    std::thread([this] { shutdown(); }).detach();
}

void Startd::shutdown() {
    shutdownLock.lock();
    if (shuttingDown) {
        shutdownLock.unlock();
        return;
    }
    dprintfx(D_ALWAYS, "%s shutting down now.\n", "Brev_startd");
    shuttingDown = 1;
    table.kill_starters(SIGTERM);
    // The central manager hears of the shutdown first, the resource manager once that notice
    // is done with and the starters have ended (or the wait ran out).
    std::thread cmNotice([this] {
        if (peers) peers->sendShutdown(0);
    });
    shutdownLock.unlock();
    table.active_starters_wait(60);
    table.cleanPrestarters();
    table.stopPrestarters();
    cancelAllTimers();
    cmNotice.join();
    if (peers) {
        peers->sendShutdown(1);
        peers->stop();
    }
    dprintfx(D_ALWAYS, "Shutdown completed. Exiting now.\n");
    std::fflush(nullptr);
    _exit(0);
}

void Startd::reconfig() {
    if (shuttingDown) return;
    dprintfx(D_JOB, "Rereading configuration files.\n");
    std::string err;
    StartdParams fresh;
    if (loadStartdParams(fresh, err) != 0) {
        dprintfx(D_ALWAYS, "%s\n", err.c_str());
        std::fflush(nullptr);
        _exit(1);
    }
    if (!options.commDir.empty()) fresh.commDir = options.commDir;
    std::vector<std::string> drains;
    std::string fatal = checkStartupParams(fresh, false, &drains);
    if (!fatal.empty()) {
        dprintfx(D_ALWAYS, "%s", fatal.c_str());
        std::fflush(nullptr);
        _exit(1);
    }
    params = fresh;
    correctPrestarted();
    merge_runpolicy();
    table.postPrestarters(StarterTable::POST_RECONFIG);
    for (const auto& d : drains) {
        dprintfx(D_ALWAYS, "%s", d.c_str());
        drainStartd();
    }
    if (!drains.empty()) mailPrologErrors();
    configTracking();
    {
        std::lock_guard<std::mutex> g(machine.lock);
        machine.speed = params.speed;
        machine.idleDevice1 = params.idleDevice1;
        machine.idleDevice2 = params.idleDevice2;
        machine.setChangebits();
    }
    makeMachineGroupInstance();
    network.configure(BvConfig::this_cluster, string(params.hostName.c_str()),
                      std::string(brev::kernelPath("/run/brev_switch").c_str()));
    numberOfNetworks = -1;
    HierarchicalStatusOutboundTransaction::numberOfNetworks = getNumberOfNetworks();
    reviewWindows();
    init_wakeup_timers();
    // The heartbeats wait for the map the region manager answers the new adapter list with.
    if (!params.region.empty()) heartbeats->timer.setInterval(0);
    if (peers) {
        peers->sendAllAdapters(3);
        peers->sendAllAdapters(12);
        if (!params.region.empty()) peers->sendAllAdapters(11);
    }
}

int Startd::handleSighup() {
    dprintfx(D_JOB, "SIGHUP occurred.\n");
    reconfig();
    if (!shuttingDown) forceUpdate();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Main sequence

int Startd::main(const StartdOptions& opts) {
    options = opts;
    // Signals are taken by one thread; every other thread keeps them blocked.
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGUSR2}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (options.drain) drainStartd();
    if (config() != 0) return 1;
    startThreads();

    while (true) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        switch (sig) {
            case SIGQUIT:
                dprintfx(D_JOB, "SIGQUIT occurred, shutting down startd.\n");
                std::fflush(nullptr);
                _exit(1);
            case SIGINT:
                dprintfx(D_JOB, "Received SIGINT.\n");
                std::fflush(nullptr);
                _exit(1);
            case SIGTERM:
                dprintfx(D_JOB, "Received SIGTERM, killing child processes.\n");
                sigShutdown();
                break;
            case SIGHUP:
                handleSighup();
                break;
            case SIGUSR2:
                dprintfx(D_JOB, "SIGUSR2 received .\n");
                table.displayNetworkTables();
                break;
            default:
                break;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The starters' own log files, merged into the starter log as each starter ends.

// The printer of the configured starter log, opened anew when the name or the limit changes;
// null without a starter log or when it cannot be opened.
std::shared_ptr<Printer> Startd::starterLogPrinter() {
    std::lock_guard<std::mutex> g(starterLogLock_);
    const std::string& log = params.starterLogFile;
    if (log.empty()) return nullptr;
    if (!starterLog_ || std::string(starterLog_->logPath().c_str()) != log ||
        starterLog_->maxSize() != params.starterLogMax) {
        auto p = std::make_shared<Printer>(nullptr, 0x1);
        if (p->openLog(log.c_str(), params.starterLogMax, 0) != 0) {
            dprintfx(D_ALWAYS, "%s: Cannot open the starter log %s: %s.\n", dprintf_command(), log.c_str(),
                     std::strerror(errno));
            return nullptr;
        }
        starterLogSaving_ = true;
        starterLog_ = std::move(p);
    }
    starterLog_->setSaveDirectory(params.saveLogsDir);
    // Saving follows the daemon's switch. A save that failed turned the printer's own
    // saving off; it stays off until the switch changes.
    bool saving = brev::savingLogs();
    if (saving != starterLogSaving_) {
        starterLog_->enableSave(saving);
        starterLogSaving_ = saving;
    }
    return starterLog_;
}

// Copies one starter's own log file into the starter log (under the printer's lock, which
// keeps the merges of several ending starters apart) and removes it; waits for the file up to
// `tries` checks, 100 ms apart. A file that could not be copied stays.
static void mergeStarterLog(Printer& into, const std::string& from, int tries) {
    const char* log = into.logPath().c_str();
    struct stat st;
    int i = 0;
    for (; i < tries; ++i) {
        if (lstat(from.c_str(), &st) == 0) break;
        dprintfx(D_JOB, "Log file %s does not exist, cannot merge with %s. Retry count = %d\n", from.c_str(), log, i);
        if (i + 1 < tries) usleep(100000);
    }
    if (i == tries || !S_ISREG(st.st_mode)) return;
    dprintfx(D_JOB, "Initiating merge of starter log %s with %s.\n", from.c_str(), log);
    if (into.dcopy(from.c_str()) == 0) unlink(from.c_str());
}

void Startd::clean_starter_log(int pid) {
    std::shared_ptr<Printer> into = starterLogPrinter();
    if (!into) return;
    std::string own = std::string(into->logPath().c_str()) + "." + std::to_string(pid);
    mergeStarterLog(*into, own + ".old", 1);
    mergeStarterLog(*into, own, 10);
}

// ---------------------------------------------------------------------------------------------
// The configuration's error number of the calling thread, and the process-tracking module's
// settings.

int Startd::cfgErrno() { return startd::StartdSpecific::current().cfgErrno(); }
void Startd::cfgErrno(int e) { startd::StartdSpecific::current().cfgErrno(e); }

void Startd::configTracking() {
    tracking.settings.on = params.processTracking;
    tracking.settings.extensionDir = params.processTrackingExtension;
    tracking.settings.loader = params.processTrackingLoader;
    tracking.settings.hostName = params.hostName;
    tracking.process_tracking_start();
}

// The daemon's accounting reports of its running steps (60).
void Startd::send_acct_totals() {
    if (shuttingDown) return;
    for (StartdStep* s : table.snapshot()) {
        {
            std::lock_guard<std::mutex> g(s->statusLock);
            Status* st = s->machineStatus();
            if (s->starterPid > 0 && st && !st->isTerminated() && s->job() && s->inTree()) {
                std::lock_guard<std::mutex> c(s->childrenStatusLock);
                s->updateHierarchicalAcct(*st);
            } else if (s->starterPid > 0 && st && !st->isTerminated() && s->job()) {
                Machine* schedd = Machine::get_machine(s->job()->scheddHost);
                if (schedd) queueToSchedd(services, schedd, new AcctUpdateCommand(s->stepId(), st));
            }
        }
        StarterTable::release(s, "StarterTable::send_acct_totals");
    }
}
