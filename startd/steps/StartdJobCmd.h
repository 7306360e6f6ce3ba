#pragma once
// A job command of the scheduler daemon that reached this machine in a hierarchical message
// (103): it finds the step here, carries the command out and sets this machine's result word.
#include "model/HierarchicalData.h"

namespace startd {
struct StartdServices;
}
class StartdStep;

class StartdJobCmd : public HierJobCmd {
public:
    // Result words of this machine.
    enum { DELIVERED = 3, NOT_HERE = 8, ALREADY_TERMINATED = 16, TERMINATED_MATCH = 17 };

    StartdJobCmd() = default;
    ~StartdJobCmd() override;
    static HierJobCmd* allocStartdJobCmd() { return new StartdJobCmd(); }

    void deliver(Semaphore* done, int& result, HierarchicalCommunique& hc) override;

    void completeJob(int& result);
    void killJob(int& result, int* signal);
    void vacateJob(int& result, int* signal);
    void verifyJob(int& result);
    void rmStartdFiles();
    void removeStep();

private:
    std::string id() const { return std::string(stepId.c_str()); }
    StartdStep* step_ = nullptr;  // the step here, referenced while the command holds it
    const startd::StartdServices* d_ = nullptr;  // of the daemon that received the command
};
