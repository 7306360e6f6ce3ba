#pragma once
// The machine policy of every poll for the steps that have a starter: the run policy's
// SUSPEND, CONTINUE, VACATE and KILL expressions, a step that stays starting is verified with
// its scheduler daemon (or refused when its network tables are not there), a step that does
// not finish terminating is forced; and the steps' side of the machine-wide orders Suspend,
// Resume and Flush.
namespace startd {
struct StartdServices;
}
class StartdStep;

class MachineSituation {
public:
    // How long a step may stay starting before it is verified, and terminating before its
    // starter is forced.
    static constexpr int kPendingSeconds = 300;
    static constexpr int kForceSeconds = 240;

    // A step starting since `stateTime`: moves the timer up to the state time; true (and the
    // timer set to now) when more than kPendingSeconds have passed since the timer.
    static bool pendingVerifyDue(long now, int stateTime, int& pendingStateTimer);
    // A step terminating since `stateTime` is forced after more than kForceSeconds.
    static bool forceDue(long now, int stateTime) { return now - stateTime > kForceSeconds; }
    // This machine loads no network tables: a step that asks for networks never has them.
    static bool areNetworkTablesLoaded(const StartdStep* step);

    // One pass over the table (nothing while the machine is suspended).
    static void evaluate(const startd::StartdServices& d);
    // The run policy for one step with a starter, by its local state: KILL while it is being
    // vacated, VACATE and then CONTINUE while it is suspended, SUSPEND while it runs, and the
    // force of a step that stays terminating. 1 when the step is to be killed or vacated.
    static int evaluateStep(const startd::StartdServices& d, StartdStep* step, long now);
    // The policy's clock (seconds since the epoch).
    static long now();
    // The steps' side of Suspend (SIGUSR1 to every starter), Resume (SIGCONT when the machine
    // was suspended) and Flush (every step is vacated).
    static void suspendSteps(const startd::StartdServices& d);
    static void resumeSteps(const startd::StartdServices& d);
    static void flushSteps(const startd::StartdServices& d);
};
