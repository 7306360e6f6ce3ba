#pragma once
// RmJobStepStartCmd (217): an external scheduler registered with the resource manager starts
// an Idle step on machines, tasks, CPUs and networks of its own choosing. The placement
// becomes the step's nodes, tasks, machines, CPU sets and network usages, and the step then
// goes the ordinary dispatch path (SqDaemon::initiateStepStart). Taken only from the host of
// a registered outside scheduler. Answer: one int (-5 fenced, -2 unknown step, -3 not Idle,
// -1 a placement that does not fit, else the start's result); none when the request cannot
// be read.
#include "core/String.h"
#include "daemon/TransAction.h"

class RmStartJobStepParms;
class SqStep;

class RmStartJobStepInboundTransaction : public InboundTransAction {
public:
    RmStartJobStepInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    int commandFilter() override;
    void do_command() override;

    // Empty when the placement fits the step and the daemon's machines; else why not: no
    // machines, an unknown machine, a task count that does not match its task entries, or a
    // CPU number outside a 128-byte mask.
    static string placementFault(const RmStartJobStepParms& p);
    // The placement as the step's job model; the caller holds the step's write lock and has
    // checked the placement.
    static void assign_resources(SqStep* st, RmStartJobStepParms* p);
};
