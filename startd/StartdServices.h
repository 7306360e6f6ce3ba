#pragma once
// What the machine's step records and the starter table use of the execution daemon. The
// daemon makes it once, before any step exists, and hands it to the table and to each step
// it makes; the references stay valid for the daemon's life (a reconfiguration changes the
// parameters in place).
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class StarterTable;
class StartdStep;

namespace startd {

struct StartdParams;
class StartdMachine;
class StartdLinuxCpuAffinity;
class ProcessTracking;
class StartdNetworkManager;
class StepTable;
struct AdapterHeartbeats;

// The bits of the machine-wide status word (globalStatus below).
enum GlobalStatusBits : int { GS_FLUSH = 0x100, GS_DRAIN = 0x200, GS_SUSPEND = 0x400, GS_SWT_DRAIN = 0x2000 };

struct StartdServices {
    const StartdParams& params;
    const std::string& terminatedDir;
    StartdMachine& machine;  // its own lock guards it
    StarterTable& table;
    const std::atomic<int>& shuttingDown;
    std::mutex& shutdownLock;  // held while a step is started and while the shutdown begins

    // A machine report at the next poll.
    std::function<void()> forceUpdate;
    // The machine stops taking steps (as the Drain command).
    std::function<void()> drain;
    // The machine-wide status word (drain, flush, suspend bits).
    std::function<int()> globalStatus;
    // The START expression with the step's values and the machine's of this moment (1 lets
    // the step start); the caller does not hold the machine lock.
    std::function<int(StartdStep*)> jobMatch;
    // Merges a finished starter's own log files into the starter log.
    std::function<void(int pid)> cleanStarterLog;
    // Takes back the step of a status file (from the terminated directory when `terminated`).
    std::function<void(const std::string& stepId, bool terminated)> recoverStep;
    // A status file could not be written: the administrators hear of it and the machine
    // drains (Startd::handleIOerror).
    std::function<void()> ioError;
    // The CPU affinity table (used only when its mode is on) and the process-tracking module.
    StartdLinuxCpuAffinity* affinity;
    ProcessTracking* tracking;
    // The machine's network adapters and their services (SwitchTableFunctors.h).
    StartdNetworkManager* network = nullptr;
    // Set by the daemon once its parts are made (its constructor's body):
    // the starter table as the step records call it (steps/StepHooks.h), the same table.
    StepTable* steps = nullptr;
    // The region manager's adapter heartbeat map and the timer of the heartbeats.
    AdapterHeartbeats* heartbeats = nullptr;
    // One machine expression of the run policy with the step's values (Startd::evalMachineBool):
    // -1 when it cannot be evaluated, else 0 and the result.
    std::function<int(const std::string& expr, int& result, StartdStep* step)> evalMachineBool = nullptr;
    // A terminated step rebuilt from the terminated directory and its final status reported
    // again (Startd::reconstruct_terminated_step); 1 when a terminated step was rebuilt.
    std::function<int(const std::string& stepId, int fromHic, const char* scheddHost)> reconstructTerminated = nullptr;
};

}  // namespace startd
