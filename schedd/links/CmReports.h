#pragma once
// The daemon's reports of step states to the central manager: which report a state is, and
// the report made for a step of the own scheduler (a step of another scheduler is not
// reported). Owned by the daemon; the reports reach the central manager only through the
// queueing it is handed (which keeps them while no central manager is known).
#include <functional>

#include "core/String.h"

class OutboundTransAction;
class ScheddStep;

class CmReports {
public:
    // `toStepClusters`, when given, also hears each report (the step and the report's number),
    // for the central managers of a scale-across step's other clusters.
    explicit CmReports(std::function<int(OutboundTransAction*)> queueToCm,
                       std::function<void(ScheddStep*, int)> toStepClusters = nullptr);

    // The report of a step's new state: the state's own report, Reject for a rejected
    // step, and Removed for a state the central manager has no report for.
    void tellCM(ScheddStep* s, int state);
    // A rejection naming the machine that rejected the step.
    void tellCMRejected(ScheddStep* s, const string& machine);
    // The completion with its code; `state` must be Completed (else logged, nothing sent).
    void tellCMCompletion(ScheddStep* s, int state, int code);
    // Started, or Resumed after Resume Pending; `state` must be Running.
    void tellCMRunning(ScheddStep* s, int state, int previous);

    // The report number of a state (the state's own, Reject or Removed), as tellCM sends it.
    static int reportNumber(int state);

private:
    std::function<int(OutboundTransAction*)> _queueToCm;
    std::function<void(ScheddStep*, int)> _toStepClusters;
    int queue(ScheddStep* s, OutboundTransAction* tx, int number);
};
