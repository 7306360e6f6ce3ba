#pragma once
// The job manager of serial steps (and of single-partition steps run like them).
#include "starter/JobMgr.h"

class SerialMgr : public JobMgr {
public:
    SerialMgr(Job* job, const StarterLink& link) : JobMgr(job, link) {}
    const char* jobType() override { return "SERIAL"; }
    void sendStartupMail() override;
    void initMasterTask(StarterProcess* p) override;
    bool masterTaskPlannable() override { return true; }
    void updateTaskPids(int* pids, int count) override;
    void taskCompletes() override;
    void terminateTasks(int sig) override;
    void ckptOrder(CkptParms* p) override;
    void setCkptVars() override;
};
