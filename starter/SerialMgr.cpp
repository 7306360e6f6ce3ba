#include "starter/SerialMgr.h"

#include <signal.h>
#include <unistd.h>

#include "core/Log.h"
#include "model/Task.h"
#include "starter/StarterProcess.h"
#include "starter/StatusMgr.h"
#include "starter/StepAccess.h"

void SerialMgr::initMasterTask(StarterProcess* p) {
    int pid = ::getpid();
    updateTaskPids(&pid, 1);
    JobMgr::initMasterTask(p);
}

void SerialMgr::updateTaskPids(int* pids, int) {
    TaskInstance* ti = masterTask ? masterTask->firstInstance() : nullptr;
    if (ti && pids) stepaccess::setTaskPid(ti, pids[0]);
}

void SerialMgr::taskCompletes() {
    if (!statusMgr->ckptProcessRunning) cleanupJob();
}

void SerialMgr::terminateTasks(int sig) {
    for (StarterProcess* p : processes) {
        if (p->kind != StarterProcess::MASTER_TASK) continue;
        dprintfx(D_ALWAYS, "%s Sending signal %d to the serial process (%d).\n", sid(), sig,
                 (int)p->pid());
        // signalProcessGroup sends SIGCONT first, so a stopped program gets the signal.
        p->signalProcessGroup(sig);
        return;
    }
}
