#pragma once
// The limits of a step that the operating system does not enforce: the job CPU limit, which
// the daemon checks itself against the CPU time of every process under the step's starter;
// the wall-clock limits, whose expiry goes to the central manager (90) and whose enforcement
// it orders back (90); the checkpoint time limit, timed by the checkpoint-limit queues. Every
// breach goes through StartdStep::redline_cpu, which tells the step's starter (78). Also the
// handlers that read or stretch a step: the job query (31) and the wall-clock extension of
// the scheduler daemon (35).
#include <sys/time.h>

#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <string>

#include "model/BvLimit.h"
#include "model/DispatchUsage.h"
#include "startd/InboundStartd.h"
#include "startd/steps/StepLimitState.h"
#include "startd/steps/StartdOutbound.h"

class StartdStep;

namespace startd {

// Scaling by the machine's speed factor: a time value (seconds or microseconds) times the
// factor, truncated, at most INT32_MAX; INT32_MAX and negative values stay. A usage record's
// user and system times are scaled part by part, with one carry of the microseconds.
long long limitsUnFactor(long long v, double factor);
void cpuscaleRusage(rusage64& r, double factor);

}  // namespace startd

// 78 to the step's starter: the kind and the limit breached; no reply is read.
class JobLimitOutboundTransaction : public StartdOutboundTransaction {
public:
    JobLimitOutboundTransaction(StartdStep* step, int kind, const BvLimit& lim);
    ~JobLimitOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override;

private:
    int kind_;
    BvLimit limit_;
    int retryCount_ = 0;
    int retryLimit_ = 3;
};

// 90 to the central manager: a wall-clock limit of a step ran out; one int answers it.
class StepLimitOutboundTransaction : public OutboundTransAction {
public:
    StepLimitOutboundTransaction(int kind, const std::string& stepId);
    void do_command() override;

private:
    int kind_;
    std::string stepId_;
};

// 90 from the central manager: enforce a wall-clock limit; answered 1, or 0 for a step that
// is not here.
class StepLimitCommand : public InboundStartd {
public:
    StepLimitCommand(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

// 35 from the step's scheduler daemon: stretch (or shorten) the step's wall-clock limits. No
// reply; from any other machine nothing changes.
class ExtendWallClockLimitsInboundTransaction : public InboundStartd {
public:
    ExtendWallClockLimitsInboundTransaction(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

// 31 from a job-query client: the jobs of the steps asked for, then the ending integer 9.
// Answered also while the daemon shuts down.
class QueryJobInboundTransaction : public InboundStartd {
public:
    QueryJobInboundTransaction(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    int commandFilter() override { return 0; }
    void do_command() override;
};

// 50 from the central manager: it lost track of this machine's steps; every step that is
// ready is verified with its scheduler daemon. No fields, no reply.
class VerifyActiveInboundTransaction : public InboundStartd {
public:
    VerifyActiveInboundTransaction(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

// 85, 86: drain or resume single classes; taken only from this machine or the central manager.
template <Trans N>
class ClassCommand : public InboundStartd {
public:
    ClassCommand(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};
