#pragma once
#include <atomic>
// The execution daemon's orders to the starter of a step. Each travels on the step's own
// queue to the starter's Unix socket (StartdStep::unixStreamQueue). The orders that carry the
// step (StartdOutboundTransaction) keep its job alive until the queue is done with them, so
// that a step that ends while orders to its starter are queued is not freed under them. The
// signal, preempt and unpreempt orders carry only what they send and are tried up to four
// times.
#include <string>

#include "daemon/TransAction.h"

class Semaphore;
class StartdStep;

class StartdOutboundTransaction : public OutboundTransAction {
public:
    StartdOutboundTransaction(Trans t, StartdStep* step);
    ~StartdOutboundTransaction() override;
    StartdStep* step() const { return step_; }

protected:
    StartdStep* step_;
    std::string stepId_;
};

// An order with no step reference, sent again after a failure while its counter, before it is
// decreased, is above 0 (the daemon's shutdown gives it up).
class RetriedStarterOrder : public OutboundTransAction {
public:
    // `shuttingDown`: the daemon's flag (the step's services), or none.
    RetriedStarterOrder(Trans t, const std::string& stepId, const std::atomic<int>* shuttingDown);
    _reinit_rc reInit(int) override;
    int retries() const { return retries_; }

protected:
    std::string stepId_;

private:
    const std::atomic<int>* shuttingDown_;
    int retries_ = 3;
};

// 95: the step is stopped in place; it carries the step's adapter-preemptable flag.
class PreemptOutboundTransaction : public RetriedStarterOrder {
public:
    PreemptOutboundTransaction(const std::string& stepId, int adapterPreemptable,
                               const std::atomic<int>* shuttingDown = nullptr)
        : RetriedStarterOrder(Trans::JobPreempt, stepId, shuttingDown), adapterPreemptable_(adapterPreemptable) {}
    void do_command() override;

private:
    int adapterPreemptable_;
};

// 96: the preempted step goes on; the record holds nothing but its end.
class UnpreemptOutboundTransaction : public RetriedStarterOrder {
public:
    explicit UnpreemptOutboundTransaction(const std::string& stepId, const std::atomic<int>* shuttingDown = nullptr)
        : RetriedStarterOrder(Trans::JobResume, stepId, shuttingDown) {}
    void do_command() override;
};

// 219: a signal for the step's tasks, and what the starter does after it.
class SignalJobOutboundTransaction : public RetriedStarterOrder {
public:
    SignalJobOutboundTransaction(const std::string& stepId, int sig, int command, int mode, int first,
                                 const std::string& text, const std::atomic<int>* shuttingDown = nullptr)
        : RetriedStarterOrder(Trans::SignalJobCmd, stepId, shuttingDown), sig_(sig), command_(command), mode_(mode), first_(first),
          text_(text) {}
    void do_command() override;

private:
    int sig_, command_, mode_, first_;
    std::string text_;
};

// 75: after a restart, is the starter of a step whose status was deferred still there? An
// answering starter has its step counted for the shutdown wait and its status processed; a
// silent one has a final status processed all the same, or a recovery starter started. Never
// sent again. `done`, when given, is released when the transaction ends, whatever its outcome.
class PingOutboundTransaction : public StartdOutboundTransaction {
public:
    PingOutboundTransaction(StartdStep* step, Semaphore* done);
    ~PingOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override;

private:
    void collectStatus();
    Semaphore* done_;
};
