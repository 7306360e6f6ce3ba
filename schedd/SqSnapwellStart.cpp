// The step start's part for a parallel step checkpointed through the checkpoint/restart
// product: its virtual addresses and the two files of its checkpoint subdirectory at a first
// start, the addresses and the job id read back at a restart; and the give-back at its end.
#include <arpa/inet.h>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/Log.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/StepVars.h"
#include "schedd/SqDaemon.h"
#include "schedd/records/ScheddRecords.h"

namespace {

const char* const kStartOp = "int SqDaemon::initiateStepStart(ScheddStep*, SqStep*)";

// The user name of the job owner's credential (the owner's name when the job has none).
string ownerName(SqStep* st) {
    Job* j = st->job();
    if (!j) return string();
    if (j->credential() && !j->credential()->userName().empty()) return j->credential()->userName();
    return j->owner;
}

// The host of the step's parallel master: the master task's machine, else the first machine.
string masterHost(SqStep* st) {
    Task* t = st->masterTask();
    TaskInstance* ti = t ? t->firstInstance() : nullptr;
    if (ti && !ti->machineName.empty()) return ti->machineName;
    BvMachine* m = st->getFirstMachine();
    return m ? m->name() : string();
}

}  // namespace

int SqDaemon::startSnapwellStep(ScheddStep* s, SqStep* st) {
    StepVars* v = st->stepVars();
    if (!st->takesVirtualAddresses()) return 0;
    BvCluster* c = BvConfig::this_cluster;
    const char* sid = s->stepId.c_str();
    string user = ownerName(st);
    string errorText;
    const char* failure = nullptr;
    if (v->flags & StepVars::SV_RESTART) {
        if (st->addSnapwellVirtualRestartInfo(errorText, user, c) != 0)
            failure = "%s: %s: Errors encountered while adding Snapwell virtual IP addresses to job step on restart from a checkpoint.\n";
        else if (st->addSnapwellJobIdInfo(errorText, user) != 0)
            failure = "%s: %s: Errors encountered while adding Snapwell job id to job step on restart from a checkpoint.\n";
    } else {
        string vipFileName, jobIdFileName;
        string subdir = st->ckptSubdir();
        const char* label = "int SqDaemon::initiateStepStart(ScheddStep*, SqStep*)";
        int rc = st->addSnapwellVirtualInfo(vipFileName, errorText, c);
        if (rc == 0 && !vipFileName.empty()) {
            // The copies wait for children run as the owner: the step is not held meanwhile.
            s->UnLock(label);
            rc = SqStep::writeVipFile(vipFileName, subdir, user, errorText);
            s->Lock(label);
            if (rc != 0)
                failure = "%s: %s: Errors encountered while adding Snapwell virtual IP addresses to job step.\n";
        } else if (rc != 0) {
            failure = "%s: %s: Errors encountered while adding Snapwell virtual IP addresses to job step.\n";
        }
        if (!failure && !vipFileName.empty()) {
            rc = st->createSnapwellJobIdFile(jobIdFileName, errorText);
            if (rc == 0) {
                s->UnLock(label);
                rc = SqStep::writeSnapwellJobIdFile(jobIdFileName, subdir, user, errorText);
                s->Lock(label);
            }
            if (rc != 0) failure = "%s: %s: Errors encountered while saving Snapwell Job Id for job step.\n";
        }
    }
    if (failure) {
        string message = string::format(failure, kStartOp, sid);
        dprintfx(D_ALWAYS, "%s", message.c_str());
        st->messages(errorText + message);
        st->releaseVirtualAddresses(c);
        st->removeDispatchData();
        scheddRejectStep(s);
        return -1;
    }
    if (st->masterVirtualAddress.empty()) return 0;
    in_addr a;
    string host = masterHost(st);
    if (inet_pton(AF_INET, st->masterVirtualAddress.c_str(), &a) != 1)
        dprintfx(D_ALWAYS, "PEXA: %s: ERROR: inet_pton call failed for step %s\n", kStartOp, sid);
    else if (!Machine::add_aux_in_addr(host.c_str(), &a))
        dprintfx(D_ALWAYS, "PEXA: %s: ERROR: Cannot add address to Machine BTrees for step %s\n", kStartOp, sid);
    return 0;
}

void SqDaemon::releaseStepVirtualAddresses(ScheddStep* s) {
    SqStep* st = s ? s->step : nullptr;
    if (!st || !st->takesVirtualAddresses()) return;
    st->releaseVirtualAddresses(BvConfig::this_cluster);
}
