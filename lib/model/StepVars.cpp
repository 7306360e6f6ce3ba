#include "model/StepVars.h"

#include <strings.h>

#include <cstring>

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
    // The limits are members: a reference each keeps a decoder from ever freeing them. (Walked
    // by index: a step's variables are made with every step decoded, and a list of the limits
    // would be one more allocation each time.)
    for (int i = 0; BvLimit* l = limitAt(i); i++) l->get_ref("StepVars::StepVars");
}

ProcessLimit* StepVars::processLimit(int resource) {
    for (ProcessLimit& l : processLimits)
        if (l.resource == resource) return &l;
    return nullptr;
}

BvLimit* StepVars::limitAt(int index) {
    if (index < 0) return nullptr;
    if (index < PROCESS_LIMITS) return &processLimits[index];
    switch (index - PROCESS_LIMITS) {
    case 0: return &ckptTimeLimit;
    case 1: return &jobCpuLimit;
    case 2: return &wallClockLimit;
    case 3: return &wallClockRequested;
    default: return nullptr;
    }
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

// The Deepgrid integer of an id: the size, the three extents of the shape, the connection.
static int* dgInt(StepVars& v, BV_Specification id) {
    switch (id) {
    case BV_STEPVARS_DG_SIZE: return &v.dgSize;
    case BV_STEPVARS_DG_SHAPE: return &v.dgShape.x;
    case BV_STEPVARS_DG_SHAPE + 1: return &v.dgShape.y;
    case BV_STEPVARS_DG_SHAPE + 2: return &v.dgShape.z;
    default: return &v.dgConnection;
    }
}

const brev::FieldTable<StepVars>& StepVars::fields() {
    using F = brev::Field<StepVars>;
    static const brev::FieldTable<StepVars> table{
        {BV_STEPVARS_CLASS, &StepVars::className},
        {BV_STEPVARS_ACCOUNT, &StepVars::account},
        {BV_STEPVARS_INPUT, &StepVars::input},
        {BV_STEPVARS_OUTPUT, &StepVars::output},
        {BV_STEPVARS_ERROR, &StepVars::error},
        {BV_STEPVARS_IWD, &StepVars::iwd},
        {BV_STEPVARS_SHELL, &StepVars::shell},
        {BV_STEPVARS_JOB_NAME, &StepVars::jobName},
        {BV_STEPVARS_ENVIRONMENT, &StepVars::environment},
        {BV_STEPVARS_NOTIFICATION, &StepVars::notification},
        {BV_STEPVARS_NOTIFY_USER, &StepVars::notifyUser},
        {BV_STEPVARS_FLAGS, &StepVars::flags},
        {BV_STEPVARS_CHECKPOINT, &StepVars::checkpoint},
        {BV_STEPVARS_CKPT_DIR, &StepVars::ckptDir},
        {BV_STEPVARS_CKPT_FILE, &StepVars::ckptFile},
        {BV_STEPVARS_CKPT_EXEC_DIR, &StepVars::ckptExecDir},
        {BV_STEPVARS_CKPT_EXEC_DIR_USED, &StepVars::ckptExecDirUsed},
        {BV_STEPVARS_SMT, &StepVars::smt},
        // Absent from the form while it holds the default.
        F::custom(BV_STEPVARS_NODE_USAGE,
                  {.get = [](StepVars& v, BV_Specification) {
                       return v.nodeUsage ? Element::allocate_int(v.nodeUsage) : nullptr;
                   },
                   .set = [](StepVars& v, BV_Specification, Element* e) {
                       brev::wire::takeInt(e, v.nodeUsage);
                       return 1;
                   }}),
        {BV_STEPVARS_EXEC_STAGING, &StepVars::execStaging},
        // Absent while 0: only a moved step carries it.
        F::custom(BV_STEPVARS_SAVED_FLAGS,
                  {.get = [](StepVars& v, BV_Specification) {
                       return v.savedStepFlags ? Element::allocate_int(v.savedStepFlags) : nullptr;
                   },
                   .set = [](StepVars& v, BV_Specification, Element* e) {
                       brev::wire::takeInt(e, v.savedStepFlags);
                       return 1;
                   }}),
        // Absent while 0 or empty.
        F::custom(BV_STEPVARS_DG_SIZE,
                  {.get = [](StepVars& v, BV_Specification id) -> Element* {
                       int x = *dgInt(v, id);
                       return x ? Element::allocate_int(x) : nullptr;
                   },
                   .set = [](StepVars& v, BV_Specification id, Element* e) {
                       brev::wire::takeInt(e, *dgInt(v, id));
                       return 1;
                   }},
                  BV_STEPVARS_DG_CONNECTION - BV_STEPVARS_DG_SIZE + 1),
        F::custom(BV_STEPVARS_DG_PARTITION,
                  {.get = [](StepVars& v, BV_Specification id) -> Element* {
                       string& x = id == BV_STEPVARS_DG_PARTITION ? v.dgPartition : v.clusterOption;
                       return x.empty() ? nullptr : Element::allocate_string(x);
                   },
                   .set = [](StepVars& v, BV_Specification id, Element* e) {
                       brev::wire::takeString(e, id == BV_STEPVARS_DG_PARTITION ? v.dgPartition : v.clusterOption);
                       return 1;
                   }},
                  2),
        // Absent while unspecified.
        F::custom(BV_STEPVARS_BLOCKING,
                  {.get = [](StepVars& v, BV_Specification) {
                       return v.blocking ? Element::allocate_int(v.blocking) : nullptr;
                   },
                   .set = [](StepVars& v, BV_Specification, Element* e) {
                       brev::wire::takeInt(e, v.blocking);
                       return 1;
                   }}),
        {BV_STEPVARS_UMASK, &StepVars::umask},
        {BV_STEPVARS_TRACKER, &StepVars::tracker},
        // The limits, one id each in member order (allLimits).
        F::object(BV_STEPVARS_LIMIT_FIRST,
                  [](StepVars& v, BV_Specification id) -> Context* {
                      return v.limitAt(id - BV_STEPVARS_LIMIT_FIRST);
                  },
                  BV_STEPVARS_LIMIT_LAST - BV_STEPVARS_LIMIT_FIRST + 1),
    };
    return table;
}

void StepVars::setClusterOption(const string& option) {
    clusterOption = option;
    flagFromClusterOption();
}

void StepVars::flagFromClusterOption() {
    if (strcasecmp(clusterOption.c_str(), "scale_across") == 0) flags |= SV_SCALE_ACROSS;
    else flags &= ~SV_SCALE_ACROSS;
}
