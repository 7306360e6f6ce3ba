#include "model/StepVars.h"

#include <cstring>

#include "model/ModelWire.h"

using namespace brev::wire;

constexpr int StepVars::kProcessLimitResources[11];

StepVars::StepVars() {
    brev::registerModelTypes();
    for (int i = 0; i < PROCESS_LIMITS; i++) {
        processLimits[i].resource = kProcessLimitResources[i];
        processLimits[i].setLabels();
    }
    ckptTimeLimit.setLabels();
    jobCpuLimit.setLabels();
    wallClockLimit.setLabels();
    wallClockRequested.setLabels();
    // The limits are members: a reference each keeps a decoder from ever freeing them.
    for (BvLimit* l : allLimits()) l->get_ref("StepVars::StepVars");
}

ProcessLimit* StepVars::processLimit(int resource) {
    for (ProcessLimit& l : processLimits)
        if (l.resource == resource) return &l;
    return nullptr;
}

std::vector<BvLimit*> StepVars::allLimits() {
    std::vector<BvLimit*> v;
    for (ProcessLimit& l : processLimits) v.push_back(&l);
    v.push_back(&ckptTimeLimit);
    v.push_back(&jobCpuLimit);
    v.push_back(&wallClockLimit);
    v.push_back(&wallClockRequested);
    return v;
}

bool StepVars::envValue(const char* name, string& value) const {
    size_t n = strlen(name);
    for (const string& e : environment) {
        const char* t = e.c_str();
        if (strncmp(t, name, n) == 0 && t[n] == '=') {
            value = string(t + n + 1);
            return true;
        }
    }
    return false;
}

namespace {
const BV_Specification kIds[] = {
    BV_STEPVARS_CLASS,         BV_STEPVARS_ACCOUNT,   BV_STEPVARS_INPUT,
    BV_STEPVARS_OUTPUT,        BV_STEPVARS_ERROR,     BV_STEPVARS_IWD,
    BV_STEPVARS_SHELL,         BV_STEPVARS_JOB_NAME,  BV_STEPVARS_ENVIRONMENT,
    BV_STEPVARS_NOTIFICATION,  BV_STEPVARS_NOTIFY_USER, BV_STEPVARS_FLAGS,
    BV_STEPVARS_CHECKPOINT,    BV_STEPVARS_CKPT_DIR,  BV_STEPVARS_CKPT_FILE,
    BV_STEPVARS_CKPT_EXEC_DIR, BV_STEPVARS_CKPT_EXEC_DIR_USED, BV_STEPVARS_SMT,
    BV_STEPVARS_EXEC_STAGING, BV_STEPVARS_UMASK,    BV_STEPVARS_TRACKER,
};
}  // namespace

int StepVars::encode(BvStream& s) {
    if (!encodeSpecifications(s, kIds)) return 0;
    for (int id = BV_STEPVARS_LIMIT_FIRST; id <= BV_STEPVARS_LIMIT_LAST; id++)
        if (!route_variable(s, id)) return 0;
    return 1;
}

int StepVars::decode(BV_Specification id, BvStream& s) {
    if (id >= BV_STEPVARS_LIMIT_FIRST && id <= BV_STEPVARS_LIMIT_LAST) {
        Element* target = allLimits()[id - BV_STEPVARS_LIMIT_FIRST];
        return Element::route_decode(s, target);
    }
    return Context::decode(id, s);
}

Element* StepVars::fetch(BV_Specification id) {
    if (id >= BV_STEPVARS_LIMIT_FIRST && id <= BV_STEPVARS_LIMIT_LAST)
        return allLimits()[id - BV_STEPVARS_LIMIT_FIRST];
    switch (id) {
    case BV_STEPVARS_CLASS: return Element::allocate_string(className);
    case BV_STEPVARS_ACCOUNT: return Element::allocate_string(account);
    case BV_STEPVARS_INPUT: return Element::allocate_string(input);
    case BV_STEPVARS_OUTPUT: return Element::allocate_string(output);
    case BV_STEPVARS_ERROR: return Element::allocate_string(error);
    case BV_STEPVARS_IWD: return Element::allocate_string(iwd);
    case BV_STEPVARS_SHELL: return Element::allocate_string(shell);
    case BV_STEPVARS_JOB_NAME: return Element::allocate_string(jobName);
    case BV_STEPVARS_ENVIRONMENT: return strings(environment);
    case BV_STEPVARS_NOTIFICATION: return Element::allocate_int(notification);
    case BV_STEPVARS_NOTIFY_USER: return Element::allocate_string(notifyUser);
    case BV_STEPVARS_FLAGS: return Element::allocate_int(flags);
    case BV_STEPVARS_CHECKPOINT: return Element::allocate_int(checkpoint);
    case BV_STEPVARS_CKPT_DIR: return Element::allocate_string(ckptDir);
    case BV_STEPVARS_CKPT_FILE: return Element::allocate_string(ckptFile);
    case BV_STEPVARS_CKPT_EXEC_DIR: return Element::allocate_string(ckptExecDir);
    case BV_STEPVARS_CKPT_EXEC_DIR_USED: return Element::allocate_int(ckptExecDirUsed);
    case BV_STEPVARS_SMT: return Element::allocate_int(smt);
    case BV_STEPVARS_EXEC_STAGING: return Element::allocate_int(execStaging);
    case BV_STEPVARS_UMASK: return Element::allocate_string(umask);
    case BV_STEPVARS_TRACKER: return Element::allocate_string(tracker);
    default: return nullptr;
    }
}

int StepVars::insert(BV_Specification id, Element* e) {
    switch (id) {
    case BV_STEPVARS_CLASS: takeString(e, className); break;
    case BV_STEPVARS_ACCOUNT: takeString(e, account); break;
    case BV_STEPVARS_INPUT: takeString(e, input); break;
    case BV_STEPVARS_OUTPUT: takeString(e, output); break;
    case BV_STEPVARS_ERROR: takeString(e, error); break;
    case BV_STEPVARS_IWD: takeString(e, iwd); break;
    case BV_STEPVARS_SHELL: takeString(e, shell); break;
    case BV_STEPVARS_JOB_NAME: takeString(e, jobName); break;
    case BV_STEPVARS_ENVIRONMENT: takeStrings(e, environment); break;
    case BV_STEPVARS_NOTIFICATION: takeInt(e, notification); break;
    case BV_STEPVARS_NOTIFY_USER: takeString(e, notifyUser); break;
    case BV_STEPVARS_FLAGS: takeInt(e, flags); break;
    case BV_STEPVARS_CHECKPOINT: takeInt(e, checkpoint); break;
    case BV_STEPVARS_CKPT_DIR: takeString(e, ckptDir); break;
    case BV_STEPVARS_CKPT_FILE: takeString(e, ckptFile); break;
    case BV_STEPVARS_CKPT_EXEC_DIR: takeString(e, ckptExecDir); break;
    case BV_STEPVARS_CKPT_EXEC_DIR_USED: takeInt(e, ckptExecDirUsed); break;
    case BV_STEPVARS_SMT: takeInt(e, smt); break;
    case BV_STEPVARS_EXEC_STAGING: takeInt(e, execStaging); break;
    case BV_STEPVARS_UMASK: takeString(e, umask); break;
    case BV_STEPVARS_TRACKER: takeString(e, tracker); break;
    default: disposeElement(e); break;
    }
    return 1;
}
