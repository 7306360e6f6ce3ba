#pragma once
// Parallel steps on this machine: the scheduler daemon's order to start a parallel step's
// executable (64), relayed to the step's starter; the requests of the parallel environment
// for the step's tasks (76, 130, 167), whose connection is handed on to the step's starter;
// and the master port of an MPICH step, which reaches this machine down the step's tree and
// goes to the starter with SendMasterPort (163).
#include <string>

#include "model/HierarchicalData.h"
#include "startd/InboundStartd.h"

class BvStream;
class StartdStep;

namespace startd {
struct StartdServices;

// The starter's socket that takes open connections of the parallel environment.
std::string posSocketPath(const std::string& commDir, int starterPid);
// Finds the step and hands the connection of a request to its starter, or answers -8.
void passOpenSocket(const StartdServices& d, BvStream& s, const std::string& stepId, int command);
// Hands the connection to the step's starter: the command as 4 bytes, then the descriptor
// with two zero bytes. The daemon's copy is closed whatever happens.
void passOpenSocket(const StartdServices& d, StartdStep* step, BvStream& s, int command);
}  // namespace startd

// 64: the step's scheduler daemon starts the executable of a parallel step.
class InitiateExecInboundCommand : public InboundStartd {
public:
    InitiateExecInboundCommand(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    int commandFilter() override;
    void do_command() override;

private:
    std::string id_;
    bool idRead_ = false;
};

// 76, 130, 167: a process of the parallel environment on this machine (root or the step's
// owner) asks for a task of a step.
class ParallelTaskRequest : public InboundUserCmd {
public:
    ParallelTaskRequest(BvStream& s, Machine* m, int command) : InboundUserCmd(s, m), command_(command) {}
    void do_command() override;

private:
    int command_;
};

class PassOpenSocketCommand : public ParallelTaskRequest {
public:
    PassOpenSocketCommand(BvStream& s, Machine* m) : ParallelTaskRequest(s, m, 76) {}
};
class SpawnParallelTaskManagerInboundTransaction : public ParallelTaskRequest {
public:
    SpawnParallelTaskManagerInboundTransaction(BvStream& s, Machine* m) : ParallelTaskRequest(s, m, 130) {}
};
class SpawnMpichParallelTaskInboundTransaction : public ParallelTaskRequest {
public:
    SpawnMpichParallelTaskInboundTransaction(BvStream& s, Machine* m) : ParallelTaskRequest(s, m, 167) {}
};

// The master port of an MPICH step as this machine decodes it.
class StartdMasterPort : public HierMasterPort {
public:
    StartdMasterPort() = default;
    static HierMasterPort* allocStartdMasterPort() { return new StartdMasterPort(); }
    void deliver(Semaphore* done, int& status, HierarchicalCommunique& hc) override;
};
