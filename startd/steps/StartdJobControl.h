#pragma once
// Ending, vacating and completing the steps of this machine: the step-level operations that
// the job commands of the scheduler daemon (direct and down the tree), the machine policy and
// the shutdown use, the orders they queue to a step's starter, and the direct handlers of
// KillJob (53), VerifyJob (55), VacateJob (56) and CompleteJob (89).
#include <string>

#include "startd/InboundStartd.h"

class Machine;
class StartdStep;
namespace startd {
struct StartdServices;
}

class StartdJobControl {
public:
    enum Kind { NOT_OK = 0, OK = 1 };

    // Ends a listed step through its starter (kind OK: SIGINT, else SIGQUIT; with a job signal
    // the starter is sent SignalJob instead). A step that is not listed is only logged.
    static void terminate_job(const startd::StartdServices& svc, int kind, const std::string& stepId, int* signal);
    static void kill_job(StartdStep* step, int kind, int* signal);

    // Vacates one step: `sig` to its starter, or SignalJob with the job signal when one is
    // given; a step without a starter reports the vacated status itself.
    static void vacate_order(StartdStep* step, int sig, int* jobSignal);
    // The table's vacate: SIGTSTP (or the job signal).
    static void tableVacate(StartdStep* step, int* jobSignal);
    // No checkpoint product here: every step is vacated with SIGUSR2.
    static void ckpt_and_vacate_order(StartdStep* step);
    // The processes of a step stopped by a preemption go on, so that an end order reaches them.
    static void continueStopped(StartdStep* step);
    static void suspend_order(StartdStep* step);
    static void resume_order(StartdStep* step);

    // Orders on the step's starter queue.
    static void queueSignalJob(StartdStep* step, int sig, int command, int mode, int signalFirst,
                               const std::string& text = "0");
    static void queueCompleteJob(StartdStep* step);
    // Preempt (95, with the step's adapter_preemptable) and Unpreempt (96) to the starter.
    static void queuePreempt(StartdStep* step, int adapterPreemptable);
    static void queueUnpreempt(StartdStep* step);

    // The status file of a step that ended here, in the terminated directory.
    static std::string terminatedStatusPath(const startd::StartdServices& svc, const std::string& stepId);
    static bool terminatedFileExists(const startd::StartdServices& svc, const std::string& stepId);
    // Reports the end of a terminated step again from its status file.
    static void reconstruct_terminated_step(const startd::StartdServices& svc, const std::string& stepId);

    // `svc`: the daemon's services (its starter table, directories and parameters).
    // Who may give orders for a step: at the top of the tree (level 0, or a direct order) the
    // step's scheduler daemon, further down the step's parent in the tree. `peer` is the
    // machine of the connection. A step that is not listed here is judged by its status file
    // (execute or terminated directory); a step known nowhere has nothing to be ordered.
    static bool orderAllowed(const startd::StartdServices& svc, Machine* peer, StartdStep* step, const std::string& stepId, int level);
};

// An order for one step (53, 56, 89) that only the step's scheduler daemon may give. The
// filter reads the step identifier, the first field of each of them, so that an order from
// any other machine is refused before anything of it runs or is answered: the driver logs
// the refusal and the connection is closed, and the sender learns nothing of the step.
class StepOrderCommand : public InboundStartd {
public:
    StepOrderCommand(BvStream& s, Machine* m, const char* cantRead) : InboundStartd(s, m), cantRead_(cantRead) {}
    int commandFilter() override;

protected:
    std::string id_;
    bool idRead_ = false;

private:
    const char* cantRead_;
};

// 53: the scheduler daemon removes a step.
class KillJobCommand : public StepOrderCommand {
public:
    KillJobCommand(BvStream& s, Machine* m) : StepOrderCommand(s, m, "TERMINATE_JOB: Cannot read sid\n") {}
    void do_command() override;
};

// 56: the step is to leave this machine.
class VacateJobCommand : public StepOrderCommand {
public:
    VacateJobCommand(BvStream& s, Machine* m) : StepOrderCommand(s, m, "VACATE_JOB: Can't receive sid\n") {}
    void do_command() override;
};

// 55: what this machine knows of a step.  Answered to any peer; only the step's scheduler
// daemon makes it end a stray instance or report a terminated one again.
class VerifyJobCommand : public InboundStartd {
public:
    VerifyJobCommand(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

// 89: the step is to complete.
class CompleteJobInboundCommand : public StepOrderCommand {
public:
    CompleteJobInboundCommand(BvStream& s, Machine* m)
        : StepOrderCommand(s, m, "COMPLETE_JOB: Cannot read Step id.\n") {}
    void do_command() override;
};
