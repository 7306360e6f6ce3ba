#pragma once
// The variables of a step from its job description: class, account, standard files, initial
// directory, shell, job environment, notification, checkpoint settings, limits and flags.
#include <vector>

#include "core/String.h"
#include "model/BvLimit.h"
#include "model/StepResources.h"
#include "wire/Context.h"
#include "wire/FieldIds.h"
#include "model/FieldTable.h"

class StepVars : public Context {
public:
    // Bits of the flags word.
    enum {
        SV_RESTART = 0x2,          // restart from a checkpoint
        SV_DEFAULT_FLAGS = 0x10,
        SV_COSCHEDULE = 0x20,
        SV_MPICH = 0x40,
        SV_SNAPWELL = 0x100,       // checkpointed through the checkpoint/restart product
        SV_SCALE_ACROSS = 0x200,
        SV_DSTG_IN = 0x800,        // data-staging steps
        SV_DSTG_OUT = 0x1000,
        SV_DISTRIBUTING = 0x2000,  // the distributing copy of a scale-across job
    };
    // Notification settings.
    enum { NOTIFY_ALWAYS = 0, NOTIFY_ERROR = 1, NOTIFY_START = 2, NOTIFY_NEVER = 3, NOTIFY_COMPLETE = 4 };
    // Checkpoint settings.
    enum { CKPT_NOT_CHECKPOINTABLE = 2, CKPT_INTERVAL = 5 };
    // Resource numbers of the eleven process limits, in member order.
    static constexpr int kProcessLimitResources[11] = {4, 0, 2, 6, 10, 11, 12, 13, 1, 5, 3};
    enum { PROCESS_LIMITS = 11 };

    StepVars();
    int sub_type() const override { return BV_TYPE_STEPVARS; }
    const char* type_name() const override { return "StepVars"; }

    string className;
    string account;
    string input = "/dev/null";
    string output = "/dev/null";
    string error = "/dev/null";
    string iwd;                      // the initial working directory
    string shell;
    string jobName;
    string umask;                    // nine letters, "RWXRWXRWX" style; empty: umask 0
    string tracker;                  // the tracker program and its arguments; empty: none
    // The job environment: NAME=value texts, in the order of the job description.
    std::vector<string> environment;
    int notification = NOTIFY_NEVER;
    string notifyUser;
    int flags = SV_DEFAULT_FLAGS;
    // The step's flag word (Step::flags) as it was before a move to another cluster marked it;
    // the cluster that takes the moved job in gives it back to the step.
    int savedStepFlags = 0;
    int checkpoint = CKPT_NOT_CHECKPOINTABLE;
    string ckptDir;
    string ckptFile;
    string ckptExecDir;
    int ckptExecDirUsed = 0;
    int smt = 2;                     // 0 not requested, 1 requested, 2 as it is
    // 0 shared (the default); 2 and 3 do not share the machine, 3 being what the job command
    // file's not_shared asks for (the query shows it as not_shared).
    enum { NODE_SHARED = 0, NODE_NOT_SHARED = 3 };
    int nodeUsage = NODE_SHARED;
    // Whether the step has its machines to itself.
    bool notShared() const { return nodeUsage == 2 || nodeUsage == NODE_NOT_SHARED; }
    int execStaging = 0;
    // Deepgrid requests: a size, or a shape, or a partition by name; and the connection.
    int dgSize = 0;
    Size3D dgShape;
    int dgConnection = 0;
    string dgPartition;
    string clusterOption;
    // Sets the cluster option, and the scale-across flag with it: a step is a scale-across
    // step when its option is "scale_across" (in any case).
    void setClusterOption(const string& option);
    // The scale-across flag as the cluster option gives it.
    void flagFromClusterOption();
    // How the step's tasks are blocked on its machines: 0 unspecified, 1 unlimited, otherwise
    // the blocking factor.
    int blocking = 0;

    // The eleven process limits (resources 4, 0, 2, 6, 10, 11, 12, 13, 1, 5, 3).
    ProcessLimit processLimits[PROCESS_LIMITS];
    BvLimit ckptTimeLimit{BV_LIMIT_CKPT_TIME};
    BvLimit jobCpuLimit{BV_LIMIT_JOB_CPU};       // per task
    BvLimit wallClockLimit{BV_LIMIT_WALL_CLOCK};
    BvLimit wallClockRequested{BV_LIMIT_WALL_CLOCK};  // the value first asked for

    // The process limit of a resource number, or null.
    ProcessLimit* processLimit(int resource);
    // Every limit in member order (process limits, checkpoint, job CPU, two wall clocks).
    std::vector<BvLimit*> allLimits();
    // The limit at an index of that order, or null past its end (no list is built: the field
    // table asks for one limit per field).
    BvLimit* limitAt(int index);

    // The value of NAME in the job environment; false when it is not set.
    bool envValue(const char* name, string& value) const;

    // The step variables' fields, in the order of their form by specification.
    static const brev::FieldTable<StepVars>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    int decode(BV_Specification id, BvStream& s) override { return fields().decode(*this, id, s); }
    int decodeSpecifications(BvStream& s) override { return fields().decodeAll(*this, s); }
    Element* fetch(BV_Specification id) override { return fields().fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }
};
